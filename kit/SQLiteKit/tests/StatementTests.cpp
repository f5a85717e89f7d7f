/*
 * Checks the path of a value into SQLite and back: C++ values become bindables, are bound to a
 * prepared statement, stepped, and read from rows through typed accessors. The tests pin down how
 * long bound memory must last, when a statement is reset, and which conversions yield nothing
 * rather than a wrong value. Error objects are compared as a whole, including codes, message and
 * SQL text. Statements are declared after their connection, so they are destroyed before it.
 */
#include "SQLiteKit/Connection.h"
#include "SQLiteKit/WALFileUnavailable.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_set>

namespace cobaltmere::sqlitekit {
namespace {

using testsupport::thrown;
using Kind = SQLiteValue::Kind;

// Every call opens a separate, empty database that vanishes with its connection, so tests share no
// tables.
Connection memory() { return Connection(":memory:", OpenOptions(OpenOptions::Mode::readWriteCreate, false, false, 5000)); }

// Comparison here is stricter than in SQL, where 1 = 1.0 holds: values of different kinds are
// never equal, and empty text, empty blob and null are three different things. Reals follow C++
// rules, so the two zeros are equal and NaN differs even from itself.
TEST(SQLiteValue, EqualityFollowsKindAndPayload) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(SQLiteValue::real(0.0), SQLiteValue::real(-0.0));
    EXPECT_NE(SQLiteValue::real(nan), SQLiteValue::real(nan));
    EXPECT_NE(SQLiteValue::integer(1), SQLiteValue::real(1.0));
    EXPECT_NE(SQLiteValue::text(""), SQLiteValue::null());
    EXPECT_NE(SQLiteValue::blob({}), SQLiteValue::text(""));
    EXPECT_EQ(SQLiteValue::blob({1, 2}), SQLiteValue::blob({1, 2}));
    EXPECT_EQ(SQLiteValue(), SQLiteValue::null());
    EXPECT_TRUE(SQLiteValue().isNull());
    EXPECT_FALSE(SQLiteValue::integer(0).isNull());

    // Equal values must have equal hashes, or unordered containers would lose them. The two zeros
    // differ in their sign bit, so hashing the raw bytes would break that rule.
    const std::hash<SQLiteValue> hash;
    EXPECT_EQ(hash(SQLiteValue::real(0.0)), hash(SQLiteValue::real(-0.0)));
    const std::unordered_set<SQLiteValue> set{SQLiteValue::text("a"), SQLiteValue::text("a"), SQLiteValue::integer(1)};
    EXPECT_EQ(set.size(), 2u);
}

TEST(SQLiteBindable, BindsAsItsStorageClass) {
    // Booleans become the integers 1 and 0, and an empty optional becomes null while a filled one
    // binds as its content. The shifted value needs more than 32 bits, so it exposes any narrowing
    // on the way.
    const struct {
        SQLiteBindable bindable;
        SQLiteValue expected;
    } cases[] = {
        {SQLiteBindable(7), SQLiteValue::integer(7)},
        {SQLiteBindable(std::int64_t{1} << 40), SQLiteValue::integer(std::int64_t{1} << 40)},
        {SQLiteBindable(std::int32_t{-3}), SQLiteValue::integer(-3)},
        {SQLiteBindable(true), SQLiteValue::integer(1)},
        {SQLiteBindable(false), SQLiteValue::integer(0)},
        {SQLiteBindable(2.5), SQLiteValue::real(2.5)},
        {SQLiteBindable("text"), SQLiteValue::text("text")},
        {SQLiteBindable(std::string("string")), SQLiteValue::text("string")},
        {SQLiteBindable(Bytes{0, 255}), SQLiteValue::blob({0, 255})},
        {SQLiteBindable(SQLiteValue::real(1.5)), SQLiteValue::real(1.5)},
        {SQLiteBindable(std::optional<int>()), SQLiteValue::null()},
        {SQLiteBindable(std::optional<std::string>("some")), SQLiteValue::text("some")},
        {SQLiteBindable(std::nullopt), SQLiteValue::null()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bindable.sqliteValue(), c.expected);
    // These types are refused at compile time. A 64-bit unsigned value may exceed SQLite's signed
    // integers, and a pointer converts to bool in C++, so without the refusal it could end up
    // bound as 1.
    static_assert(!std::is_constructible_v<SQLiteBindable, unsigned>);
    static_assert(!std::is_constructible_v<SQLiteBindable, std::uint64_t>);
    static_assert(!std::is_constructible_v<SQLiteBindable, float>);
    static_assert(!std::is_constructible_v<SQLiteBindable, char>);
    static_assert(!std::is_constructible_v<SQLiteBindable, const int*>);
    static_assert(!std::is_constructible_v<SQLiteBindable, std::nullptr_t>);
}

TEST(Statement, BoundValuesRoundTripThroughTheDatabase) {
    Connection connection = memory();
    // The column has no declared type, so SQLite applies no conversion on insert and typeof
    // reports the class that was actually bound.
    connection.execute("CREATE TABLE t (v)");
    Statement insert = connection.prepare("INSERT INTO t VALUES (?)");
    // Empty text, empty blob and null sit side by side because they are easily confused: SQLite
    // stores null when a text or blob is bound through a null pointer, even if its length is zero.
    const SQLiteValue values[] = {
        SQLiteValue::integer(-42),        SQLiteValue::real(0.5),    SQLiteValue::text(""),
        SQLiteValue::text("h\xC3\xA9llo"), SQLiteValue::blob({}),     SQLiteValue::blob({0, 1, 2}),
        SQLiteValue::null(),
    };
    for (const SQLiteValue& value : values) insert.bind(value).run();
    const std::vector<Row> rows = connection.query("SELECT v, typeof(v) AS type FROM t ORDER BY rowid");
    ASSERT_EQ(rows.size(), std::size(values));
    const char* types[] = {"integer", "real", "text", "text", "blob", "blob", "null"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["v"], values[i]) << i;
        EXPECT_EQ(rows[i].string("type"), types[i]) << i;
    }
}

// SQLite reads bound texts and blobs without a copy of its own, so the statement must keep
// them: here every caller's value is gone, and the heap reused, before the step.
TEST(Statement, BoundValuesOutliveTheCallersCopies) {
    Connection connection = memory();
    connection.execute("CREATE TABLE t (a, b, c, d)");
    const std::string longText(300, 'x');
    const Bytes bytes{7, 8, 9};
    Statement insert = connection.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
    // Allocates 64 strings of the same length as the bound text, so that memory freed too early is
    // likely to be overwritten with y before the step reads it.
    const auto churn = [] {
        std::vector<std::string> reused;
        for (int i = 0; i < 64; ++i) reused.emplace_back(300, 'y');
    };
    // The arguments are temporaries that die at the end of this line. Copies of longText are
    // passed, not longText itself, since a bound pointer into a living variable would hide the
    // mistake this test looks for.
    insert.bind(std::string(longText), std::optional<std::string>("short"), Bytes(bytes), std::string());
    churn();
    insert.run();
    insert.bind(std::vector<SQLiteBindable>{std::string(longText), "short", Bytes(bytes), ""});
    churn();
    // The move falls between binding and stepping. Short text may be stored inside its string
    // object, so the kept values must not change address when the statement changes hands, or
    // SQLite would read from the old place.
    Statement moved = std::move(insert);
    moved.run();
    // In SQLite a numbered parameter carries its question mark and digits as its name, which is
    // why the INSERT uses ?1 to ?4 and can be bound both ways.
    moved.bindNamed({{"?1", std::string(longText)}, {"?2", "short"}, {"?3", Bytes(bytes)}, {"?4", ""}});
    churn();
    moved.run();
    const std::vector<SQLiteValue> expected{SQLiteValue::text(longText), SQLiteValue::text("short"),
                                            SQLiteValue::blob(bytes), SQLiteValue::text("")};
    const std::vector<Row> rows = connection.query("SELECT a, b, c, d FROM t ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3u);
    for (const Row& row : rows) EXPECT_EQ(row.values(), expected);
}

TEST(Statement, PositionalBindingChecksTheCount) {
    Connection connection = memory();
    Statement statement = connection.prepare("SELECT ?, ?");
    // A surplus value is an error and not silently dropped. The statement remains usable, as the
    // correct bind after it shows.
    const SQLiteError error = thrown<SQLiteError>([&] { statement.bind(1, 2, 3); });
    EXPECT_EQ(error, SQLiteError(25, 25, "statement takes 2 parameters, 3 given", "SELECT ?, ?"));
    EXPECT_EQ(statement.bind(std::vector<SQLiteBindable>{1, "b"}).step()->values(),
              (std::vector<SQLiteValue>{SQLiteValue::integer(1), SQLiteValue::text("b")}));
}

TEST(Statement, NamedBindingLeavesOthersNullAndRejectsUnknownNames) {
    Connection connection = memory();
    // The prefix belongs to the name: :a, @b and $c have to be given with it. @b is left out below
    // and reads as null.
    Statement statement = connection.prepare("SELECT :a AS a, @b AS b, $c AS c");
    const Row row = *statement.bindNamed({{":a", 1}, {"$c", "see"}}).step();
    EXPECT_EQ(row.values(), (std::vector<SQLiteValue>{SQLiteValue::integer(1), SQLiteValue::null(), SQLiteValue::text("see")}));

    const SQLiteError error = thrown<SQLiteError>([&] { statement.bindNamed({{":a", 2}, {":zz", 3}}); });
    EXPECT_EQ(error, SQLiteError(25, 25, "no parameter named :zz", "SELECT :a AS a, @b AS b, $c AS c"));
}

TEST(Statement, RebindingRestartsFromTheFirstRow) {
    Connection connection = memory();
    connection.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);");
    Statement statement = connection.prepare("SELECT x FROM t WHERE x >= ? ORDER BY x");
    statement.bind(1);
    EXPECT_EQ(statement.step()->int64("x"), 1);
    EXPECT_EQ(statement.step()->int64("x"), 2);
    // Binding while rows are still outstanding restarts the query. The next row is 2 because the
    // new bound is 2, not because the old run continues; that run would have given 3.
    statement.bind(2);
    EXPECT_EQ(statement.step()->int64("x"), 2);
    EXPECT_EQ(statement.step()->int64("x"), 3);
    EXPECT_EQ(statement.step(), std::nullopt);

    // run() and all() reset the statement but keep its bindings.
    EXPECT_EQ(statement.all().size(), 2u);
    EXPECT_EQ(statement.all().size(), 2u);
}

TEST(Statement, StepFailureCarriesTheMessageAndResets) {
    Connection connection = memory();
    connection.execute("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1);");
    Statement insert = connection.prepare("INSERT INTO t VALUES (?)");
    const SQLiteError error = thrown<SQLiteError>([&] { insert.bind(1).run(); });
    // The extended code holds the primary one in its low byte: 2067 is 8 * 256 + 19. Both are
    // kept, so callers can test for the broad class or the exact constraint.
    EXPECT_EQ(error, SQLiteError(19, 2067, "UNIQUE constraint failed: t.x", "INSERT INTO t VALUES (?)"));
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this succeeds
    // only if a reset followed the failure.
    EXPECT_NO_THROW(insert.bind(2).run());
    EXPECT_EQ(connection.scalarInt("SELECT count(*) FROM t"), 2);
}

TEST(Statement, InvalidUTF8TextIsRepaired) {
    Connection connection = memory();
    const Row row = connection.query("SELECT CAST(x'61FF62E282' AS TEXT) AS t, x'FF' AS b, x'C3A9' AS ok").front();
    // FF is no valid byte and becomes one replacement character; E2 82 is the start of a
    // three-byte sequence cut short and also becomes just one. The literal is split before b
    // because b is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(row["t"], SQLiteValue::text("a\xEF\xBF\xBD" "b\xEF\xBF\xBD"));
    // Only text is repaired. A blob is read as a string if its bytes are valid UTF-8, and
    // otherwise gives nothing.
    EXPECT_EQ(row.string("b"), std::nullopt);
    EXPECT_EQ(row.string("ok"), "\xC3\xA9");
}

// One row stepped into again and again holds what a fresh row of each step holds, whatever kind
// each cell had in the row before (a long text after a short one, ill-formed bytes, a null).
TEST(Statement, SteppingIntoOneRowGivesEachStepsRow) {
    Connection connection = memory();
    connection.execute("CREATE TABLE t (a, b)");
    connection.execute("INSERT INTO t VALUES (1, 'short'), ('a much longer text than the one before it', x'00'), "
                       "(CAST(x'61FF62' AS TEXT), NULL), (NULL, 2.5), ('z', 'back to text')");
    const std::vector<Row> fresh = connection.query("SELECT a, b FROM t ORDER BY rowid");
    Statement statement = connection.prepare("SELECT a, b FROM t ORDER BY rowid");
    // Each step overwrites the one row, so a copy is stored. Anything left over from the previous
    // row would show up as a difference from the fresh rows.
    std::vector<Row> stepped;
    Row row;
    while (statement.step(row)) stepped.push_back(row);
    EXPECT_EQ(stepped, fresh);
    ASSERT_EQ(stepped.size(), 5u);
    EXPECT_EQ(stepped[2]["a"], SQLiteValue::text("a\xEF\xBF\xBD" "b"));
    // After the step that finds no more rows, the row object still knows its columns.
    EXPECT_EQ(row.columns(), (std::vector<std::string>{"a", "b"}));
}

TEST(Row, DuplicateColumnNamesResolveToTheFirst) {
    Connection connection = memory();
    const Row row = connection.query("SELECT 1 AS x, 2 AS x").front();
    EXPECT_EQ(row.columns(), (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(row.int64("x"), 1);
    // The second x can be reached only by position, since a lookup by name stops at the first
    // match.
    EXPECT_EQ(row[1], SQLiteValue::integer(2));
}

TEST(Row, TypedAccessorsConvertCells) {
    const Row row({"i", "neg", "r", "big", "t", "plus", "tneg", "tdec", "tempty", "tspace", "tyes", "b", "bad", "n"},
                  {SQLiteValue::integer(3), SQLiteValue::integer(-7), SQLiteValue::real(2.75), SQLiteValue::real(9.9e18),
                   SQLiteValue::text("42"), SQLiteValue::text("+42"), SQLiteValue::text("-42"), SQLiteValue::text("4.2"),
                   SQLiteValue::text(""), SQLiteValue::text(" 4"), SQLiteValue::text("yes"), SQLiteValue::blob({0x68, 0x69}),
                   SQLiteValue::blob({0xFF}), SQLiteValue::null()});

    EXPECT_EQ(row.string("i"), "3");
    EXPECT_EQ(row.string("neg"), "-7");
    EXPECT_EQ(row.string("r"), "2.75");
    EXPECT_EQ(row.string("b"), "hi");
    EXPECT_EQ(row.string("bad"), std::nullopt);
    EXPECT_EQ(row.string("n"), std::nullopt);
    EXPECT_EQ(row.string("missing"), std::nullopt);

    EXPECT_EQ(row.int64("i"), 3);
    // Reals are cut toward zero, so 2.75 gives 2. 9.9e18 lies above the largest 64-bit integer,
    // about 9.22e18, and gives nothing, as converting it would be undefined in C++. Text must be
    // an integer from end to end: a sign is allowed, but not a fraction, a leading space or an
    // empty string.
    EXPECT_EQ(row.int64("r"), 2);
    EXPECT_EQ(row.int64("big"), std::nullopt);
    EXPECT_EQ(row.int64("t"), 42);
    EXPECT_EQ(row.int64("plus"), 42);
    EXPECT_EQ(row.int64("tneg"), -42);
    EXPECT_EQ(row.int64("tdec"), std::nullopt);
    EXPECT_EQ(row.int64("tempty"), std::nullopt);
    EXPECT_EQ(row.int64("tspace"), std::nullopt);
    EXPECT_EQ(row.int64("b"), std::nullopt);
    EXPECT_EQ(row.integer("tneg"), -42);

    EXPECT_EQ(row.real("i"), 3.0);
    EXPECT_EQ(row.real("tdec"), 4.2);
    EXPECT_EQ(row.real("tspace"), std::nullopt);
    EXPECT_EQ(row.real("b"), std::nullopt);

    EXPECT_EQ(row.data("t"), (Bytes{'4', '2'}));
    EXPECT_EQ(row.data("b"), (Bytes{0x68, 0x69}));
    EXPECT_EQ(row.data("i"), std::nullopt);

    // Truth follows the integer reading: 3 and "42" are true, "yes" is no number and gives
    // nothing, and 0.5 is cut to 0 and is false.
    EXPECT_EQ(row.boolean("i"), true);
    EXPECT_EQ(row.boolean("t"), true);
    EXPECT_EQ(row.boolean("tyes"), std::nullopt);
    EXPECT_EQ(row.boolean("n"), std::nullopt);
    EXPECT_EQ(Row({"z"}, {SQLiteValue::real(0.5)}).boolean("z"), false);

    EXPECT_TRUE(row.isNull("n"));
    // A missing column looks the same as a null cell through isNull and lookup by name, whereas a
    // position outside the row throws.
    EXPECT_TRUE(row.isNull("missing"));
    EXPECT_FALSE(row.isNull("tempty"));
    EXPECT_EQ(row["missing"], SQLiteValue::null());
    EXPECT_THROW(row[99], std::out_of_range);

    // By a position found once, the same answers; a column the row lacks has none.
    EXPECT_EQ(row.position("missing"), Row::noColumn);
    for (const std::string name : {"i", "r", "big", "t", "tdec", "b", "bad", "n", "missing"}) {
        // For the name missing, this yields the noColumn marker, so the accessors by position must
        // accept it and answer like their named counterparts.
        const std::size_t at = row.position(name);
        EXPECT_EQ(row.stringAt(at), row.string(name)) << name;
        EXPECT_EQ(row.int64At(at), row.int64(name)) << name;
        EXPECT_EQ(row.realAt(at), row.real(name)) << name;
        EXPECT_EQ(row.booleanAt(at), row.boolean(name)) << name;
        EXPECT_EQ(row.cellAt(at), row[name]) << name;
    }
}

TEST(Row, ValueNamedReportsTheColumnsItHas) {
    const Row row({"a", "b"}, {SQLiteValue::integer(1), SQLiteValue::null()});
    EXPECT_EQ(row.value("b"), SQLiteValue::null());
    // Unlike the lookup in brackets, value treats an absent column as an error, while a column
    // that holds null is returned normally.
    const SQLiteError error = thrown<SQLiteError>([&] { row.value("c"); });
    EXPECT_EQ(error, SQLiteError(25, 25, "no column named c in [\"a\", \"b\"]"));
}

TEST(SQLiteError, PrintsCodesMessageAndCutSQL) {
    // Without an extended code the primary one stands in for it, which is why 19 is printed twice.
    const SQLiteError constraint(19, std::nullopt, "failed");
    EXPECT_EQ(constraint.extendedCode(), 19);
    EXPECT_TRUE(constraint.isConstraint());
    EXPECT_FALSE(constraint.isInterrupted());
    EXPECT_STREQ(constraint.what(), "SQLite error 19 (19): failed");

    // The two-byte é is the 200th character but takes up bytes 200 and 201. The expected text ends
    // with it intact, so the SQL is cut after 200 characters, not bytes; a cut by bytes would
    // leave half a character.
    const std::string longSQL = std::string(199, 'x') + "\xC3\xA9" + std::string(300, 'y');
    const SQLiteError withSQL(23, 1, "denied", longSQL);
    EXPECT_TRUE(withSQL.isAuthorizationDenied());
    EXPECT_EQ(withSQL.description(), "SQLite error 23 (1): denied [" + std::string(199, 'x') + "\xC3\xA9]");
    EXPECT_TRUE(SQLiteError(9, 521, "interrupted").isInterrupted());
}

TEST(WALFileUnavailable, PrintsPathSentenceAndSystemText) {
    // The last part of the message is the operating system's own text for EROFS, so the expected
    // string relies on the platform's wording.
    const WALFileUnavailable error("/archive/db.sqlite", EROFS);
    EXPECT_STREQ(error.what(),
                 "/archive/db.sqlite is a WAL database with no -wal file, and one cannot be created beside it: "
                 "Read-only file system");
    EXPECT_EQ(error, WALFileUnavailable("/archive/db.sqlite", EROFS));
}

}  // namespace
}  // namespace cobaltmere::sqlitekit
