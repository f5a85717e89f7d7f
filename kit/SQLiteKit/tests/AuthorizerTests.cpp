/*
 * Checks which SQL statements a Connection opened with an AuthorizerPolicy lets through, and the
 * exact refusal text for the others. Most of it is a table of statements, each run on a freshly
 * built database under one policy and one schema-change mode; a helper turns the result into
 * either no value or the refusal message, which is compared with the row. The later tests cover
 * what one row cannot express: the write-attempt observer, nesting and unwinding of the
 * schema-change mode, recursive triggers, and statements compiled again after a schema change. The
 * schema is created through a connection without a policy, so the setup itself is not judged.
 */
#include "SQLiteKit/Connection.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <mutex>

namespace cobaltmere::sqlitekit {
namespace {

using testsupport::TempDirectory;

// message and import_run are append-only; import_run.status may still be set. stats, audit
// and purge are ordinary tables; the triggers on audit and purge write to message.
constexpr const char* kSchema = R"sql(
    CREATE TABLE message (id INTEGER PRIMARY KEY, guid TEXT UNIQUE, text TEXT);
    CREATE INDEX message_text ON message (text);
    CREATE TABLE import_run (id INTEGER PRIMARY KEY, status TEXT, backup_path TEXT);
    CREATE TABLE stats (x);
    CREATE TABLE audit (x);
    CREATE TABLE purge (x);
    CREATE VIEW recent AS SELECT * FROM message;
    CREATE TRIGGER audit_rewrites AFTER INSERT ON audit BEGIN UPDATE message SET text = 'changed'; END;
    CREATE TRIGGER purge_deletes AFTER INSERT ON purge BEGIN DELETE FROM message; END;
    INSERT INTO message (id, guid, text) VALUES (1, 'g1', 'hello');
    INSERT INTO import_run (id, status) VALUES (1, 'running');
    INSERT INTO stats VALUES (1);
)sql";

// The arguments are the append-only tables, the columns of such tables that may still be updated,
// and whether the connection refuses writes. The reader lists no column exceptions, which is why
// UPDATE of import_run.status passes here and is refused there.
AuthorizerPolicy writerPolicy() { return AuthorizerPolicy({"message", "import_run"}, {{"import_run", {"status"}}}, false); }
AuthorizerPolicy readerPolicy() { return AuthorizerPolicy({"message", "import_run"}, {}, true); }

// Rows of the rule table name a policy rather than hold one; policyFor builds it when the case
// runs.
enum class PolicyName { writer, reader, readOnly, schemaGuardOnly };
// How outcome() runs the statement: directly, inside a schema-change body that declares no
// rebuild, or inside one that declares a rebuild of message. Only the last lets the writer drop
// message.
enum class AuthorizerMode { normal, migration, rebuildingMessage };

AuthorizerPolicy policyFor(PolicyName name) {
    switch (name) {
        case PolicyName::writer:
            return writerPolicy();
        case PolicyName::reader:
            return readerPolicy();
        case PolicyName::readOnly:
            return AuthorizerPolicy::readOnly();
        // Leaves the switch for the return below, so the function returns a policy on every path.
        // Without a default label, a compiler that checks switches over enums can point out a name
        // added later.
        case PolicyName::schemaGuardOnly:
            break;
    }
    return AuthorizerPolicy::schemaGuardOnly();
}

// One temporary database per test. Tests declare the fixture before their connection, so the
// connection is destroyed first and the folder after it.
struct Fixture {
    TempDirectory folder;
    // Must stay below folder: members are initialised in declaration order, and this initialiser
    // reads folder.
    std::string path = folder / "policy.sqlite";

    // The connection is a temporary that is gone at the end of this statement, so the schema is
    // complete before open() is called. It needs the creating mode, because open() uses readWrite,
    // which fails on a missing file.
    Fixture() { Connection(path, OpenOptions(OpenOptions::Mode::readWriteCreate, false, true, 5000)).execute(kSchema); }

    Connection open(const AuthorizerPolicy& policy) const {
        return Connection(path, OpenOptions(OpenOptions::Mode::readWrite, false, true, 5000, policy));
    }
};

// The refusal text, or absent when the statement ran. Failures other than a refusal fail the test.
std::optional<std::string> outcome(Connection& connection, const std::string& sql, AuthorizerMode mode) {
    // A refusal arrives as an exception from execute, so the mode only decides what surrounds the
    // call. When a row holds several statements, the first one refused ends the script and
    // supplies the text.
    try {
        switch (mode) {
            case AuthorizerMode::normal:
                connection.execute(sql);
                break;
            case AuthorizerMode::migration:
                connection.withSchemaChangesAllowed({}, [&] { connection.execute(sql); });
                break;
            case AuthorizerMode::rebuildingMessage:
                // The capital M is deliberate input: the declared name has to match the table
                // message regardless of case, or the rows that drop it in this mode would be
                // refused.
                connection.withSchemaChangesAllowed({"Message"}, [&] { connection.execute(sql); });
                break;
        }
    } catch (const SQLiteError& error) {
        if (error.isAuthorizationDenied()) return error.message();
        // ADD_FAILURE records the failure but does not leave the function, so a value is still
        // needed. The "unexpected: " prefix cannot equal an expected denial, since those all begin
        // with "cobaltmere: ".
        ADD_FAILURE() << "not a refusal: " << error.what();
        return "unexpected: " + error.message();
    }
    return std::nullopt;
}

// One statement and its verdict. An empty denial means the statement must run; otherwise the whole
// message has to match, not just a part of it.
struct RuleCase {
    const char* sql;
    PolicyName policy;
    AuthorizerMode mode;
    std::optional<std::string> denial;
};

// Lets GoogleTest print the SQL as the parameter instead of the raw bytes of the struct. It has to
// be in the namespace of RuleCase to be found.
std::ostream& operator<<(std::ostream& out, const RuleCase& c) { return out << c.sql; }

class AuthorizerRules : public testing::TestWithParam<RuleCase> {};

// Builds a new fixture for each row, so a row that drops or rewrites a table cannot change the
// verdict of another and rows may stand in any order.
TEST_P(AuthorizerRules, AllowsOrRefusesWithTheExactText) {
    const RuleCase& c = GetParam();
    Fixture fixture;
    Connection connection = fixture.open(policyFor(c.policy));
    EXPECT_EQ(outcome(connection, c.sql, c.mode), c.denial) << c.sql;
}

using P = PolicyName;
using M = AuthorizerMode;
// Converts to an empty denial in a RuleCase, so an allowed row reads as a verdict.
constexpr auto allowed = std::nullopt;

const RuleCase kRules[] = {
    // Append-only tables under the writer policy.
    {"SELECT * FROM message", P::writer, M::normal, allowed},
    {"INSERT INTO message (guid, text) VALUES ('g2', 'new')", P::writer, M::normal, allowed},
    {"UPDATE import_run SET status = 'done'", P::writer, M::normal, allowed},
    {"UPDATE message SET text = 'edited'", P::writer, M::normal, "cobaltmere: message is append-only (UPDATE of text denied)"},
    {"UPDATE MeSsAgE SET TEXT = 'edited'", P::writer, M::normal, "cobaltmere: message is append-only (UPDATE of text denied)"},
    {"UPDATE import_run SET backup_path = '/x'", P::writer, M::normal,
     "cobaltmere: import_run is append-only (UPDATE of backup_path denied)"},
    {"DELETE FROM message", P::writer, M::normal, "cobaltmere: message is append-only (DELETE denied)"},
    {"DELETE FROM message", P::writer, M::migration, "cobaltmere: message is append-only (DELETE denied)"},
    {"DELETE FROM stats", P::writer, M::normal, allowed},
    {"UPDATE stats SET x = 2", P::writer, M::normal, allowed},
    {"CREATE TABLE extra (x); CREATE INDEX extra_x ON extra (x)", P::writer, M::normal, allowed},
    // Writes made by triggers are judged when the outer statement is compiled.
    {"INSERT INTO audit VALUES (1)", P::writer, M::normal, "cobaltmere: message is append-only (UPDATE of text denied)"},
    {"INSERT INTO purge VALUES (1)", P::writer, M::normal, "cobaltmere: message is append-only (DELETE denied)"},
    // REPLACE's hidden delete is not an authorizer action; the archive's triggers catch it.
    {"INSERT OR REPLACE INTO message (id, guid, text) VALUES (1, 'g1', 'over')", P::writer, M::normal, allowed},
    {"VACUUM", P::writer, M::normal, allowed},
    // Pragmas.
    {"PRAGMA writable_schema", P::writer, M::normal, allowed},
    {"PRAGMA writable_schema = ON", P::writer, M::normal, "cobaltmere: PRAGMA writable_schema denied"},
    {"PRAGMA writable_schema = 0", P::writer, M::rebuildingMessage, "cobaltmere: PRAGMA writable_schema denied"},
    {"PRAGMA recursive_triggers = OFF", P::writer, M::normal, "cobaltmere: PRAGMA recursive_triggers = OFF denied"},
    {"PRAGMA recursive_triggers = false", P::writer, M::rebuildingMessage,
     "cobaltmere: PRAGMA recursive_triggers = false denied"},
    {"PRAGMA recursive_triggers = ON", P::writer, M::normal, allowed},
    {"PRAGMA foreign_keys = 0", P::writer, M::normal, "cobaltmere: PRAGMA foreign_keys = 0 denied"},
    {"PRAGMA foreign_keys = OFF", P::writer, M::migration, "cobaltmere: PRAGMA foreign_keys = OFF denied"},
    {"PRAGMA foreign_keys = OFF", P::writer, M::rebuildingMessage, allowed},
    {"PRAGMA Foreign_Keys = No", P::schemaGuardOnly, M::normal, "cobaltmere: PRAGMA foreign_keys = No denied"},
    {"PRAGMA foreign_keys = 1", P::writer, M::normal, allowed},
    // SQLite reads these as off too: a number cut to eight bits, or a word it does not know.
    {"PRAGMA foreign_keys = 00", P::writer, M::normal, "cobaltmere: PRAGMA foreign_keys = 00 denied"},
    {"PRAGMA foreign_keys = 256", P::writer, M::normal, "cobaltmere: PRAGMA foreign_keys = 256 denied"},
    {"PRAGMA foreign_keys = -1", P::writer, M::normal, "cobaltmere: PRAGMA foreign_keys = -1 denied"},
    {"PRAGMA foreign_keys = none", P::writer, M::normal, "cobaltmere: PRAGMA foreign_keys = none denied"},
    {"PRAGMA recursive_triggers = 'off '", P::writer, M::normal,
     "cobaltmere: PRAGMA recursive_triggers = off  denied"},
    {"PRAGMA foreign_keys = yes", P::writer, M::normal, allowed},
    {"PRAGMA recursive_triggers = TRUE", P::writer, M::normal, allowed},
    {"PRAGMA user_version", P::reader, M::normal, allowed},
    // Schema changes outside a migration.
    {"DROP TABLE message", P::writer, M::normal, "cobaltmere: DROP of message denied outside a migration"},
    {"DROP TABLE stats", P::writer, M::normal, "cobaltmere: DROP of stats denied outside a migration"},
    {"DROP INDEX message_text", P::writer, M::normal, "cobaltmere: DROP of message_text denied outside a migration"},
    {"DROP TRIGGER audit_rewrites", P::writer, M::normal, "cobaltmere: DROP of audit_rewrites denied outside a migration"},
    {"DROP VIEW recent", P::writer, M::normal, "cobaltmere: DROP of recent denied outside a migration"},
    {"ALTER TABLE stats ADD COLUMN y", P::writer, M::normal, "cobaltmere: ALTER TABLE stats denied outside a migration"},
    {"ALTER TABLE Message RENAME TO old_message", P::writer, M::normal,
     "cobaltmere: ALTER TABLE message denied outside a migration"},
    // Inside a migration.
    {"DROP TABLE stats", P::writer, M::migration, allowed},
    {"DROP INDEX message_text; DROP TRIGGER audit_rewrites; DROP VIEW recent", P::writer, M::migration, allowed},
    {"ALTER TABLE message ADD COLUMN extra", P::writer, M::migration, allowed},
    {"DROP TABLE message", P::writer, M::migration,
     "cobaltmere: DROP of message denied: message is append-only and this migration does not declare a rebuild of it"},
    {"DROP TABLE import_run", P::writer, M::rebuildingMessage,
     "cobaltmere: DROP of import_run denied: import_run is append-only and this migration does not declare a "
     "rebuild of it"},
    {"DROP TABLE message", P::writer, M::rebuildingMessage, allowed},
    // The legacy rename leaves the view that names message alone (see the migrator).
    {"PRAGMA legacy_alter_table = ON; CREATE TABLE message_new AS SELECT * FROM message; DROP TABLE message; "
     "ALTER TABLE message_new RENAME TO message",
     P::writer, M::rebuildingMessage, allowed},
    // The drop's own delete passes once; a later delete in the same migration does not.
    {"PRAGMA legacy_alter_table = ON; CREATE TABLE message_new AS SELECT * FROM message; DROP TABLE message; "
     "ALTER TABLE message_new RENAME TO message; DELETE FROM message",
     P::writer, M::rebuildingMessage, "cobaltmere: message is append-only (DELETE denied)"},
    {"DELETE FROM message", P::writer, M::rebuildingMessage, "cobaltmere: message is append-only (DELETE denied)"},
    // The reader policy: nothing is written, append-only texts win for protected tables.
    {"SELECT count(*) FROM recent", P::reader, M::normal, allowed},
    {"INSERT INTO stats VALUES (2)", P::reader, M::normal, "cobaltmere: read-only connection (INSERT into stats denied)"},
    {"INSERT INTO message (text) VALUES ('x')", P::reader, M::normal,
     "cobaltmere: read-only connection (INSERT into message denied)"},
    {"UPDATE stats SET x = 2", P::reader, M::normal, "cobaltmere: read-only connection (UPDATE on stats denied)"},
    {"DELETE FROM stats", P::reader, M::normal, "cobaltmere: read-only connection (DELETE on stats denied)"},
    {"UPDATE message SET text = 'x'", P::reader, M::normal, "cobaltmere: message is append-only (UPDATE of text denied)"},
    {"UPDATE import_run SET status = 'x'", P::reader, M::normal,
     "cobaltmere: import_run is append-only (UPDATE of status denied)"},
    {"DELETE FROM message", P::reader, M::normal, "cobaltmere: message is append-only (DELETE denied)"},
    {"CREATE TEMP TABLE scratch (x)", P::reader, M::normal, allowed},
    // VACUUM copies the schema through inserts that the read-only rule refuses.
    {"VACUUM", P::reader, M::normal, "cobaltmere: read-only connection (INSERT into sqlite_master denied)"},
    {"DROP TABLE stats", P::reader, M::migration, "cobaltmere: DROP of stats denied outside a migration"},
    {"DROP VIEW recent", P::reader, M::rebuildingMessage, "cobaltmere: DROP of recent denied outside a migration"},
    {"DROP TABLE message", P::reader, M::rebuildingMessage, "cobaltmere: DROP of message denied outside a migration"},
    {"ALTER TABLE stats ADD COLUMN y", P::reader, M::migration, "cobaltmere: ALTER TABLE stats denied outside a migration"},
    {"PRAGMA foreign_keys = OFF", P::reader, M::rebuildingMessage, "cobaltmere: PRAGMA foreign_keys = OFF denied"},
    {"INSERT INTO audit VALUES (1)", P::reader, M::normal, "cobaltmere: read-only connection (INSERT into audit denied)"},
    // The two presets.
    {"INSERT INTO message (text) VALUES ('x')", P::readOnly, M::normal,
     "cobaltmere: read-only connection (INSERT into message denied)"},
    {"UPDATE message SET text = 'x'", P::readOnly, M::normal, "cobaltmere: read-only connection (UPDATE on message denied)"},
    {"DELETE FROM message", P::readOnly, M::migration, "cobaltmere: read-only connection (DELETE on message denied)"},
    {"SELECT * FROM message", P::readOnly, M::normal, allowed},
    {"UPDATE message SET text = 'x'; DELETE FROM message; INSERT INTO purge VALUES (1)", P::schemaGuardOnly, M::normal,
     allowed},
    {"DROP TABLE stats", P::schemaGuardOnly, M::normal, "cobaltmere: DROP of stats denied outside a migration"},
    {"ALTER TABLE stats ADD COLUMN y", P::schemaGuardOnly, M::normal,
     "cobaltmere: ALTER TABLE stats denied outside a migration"},
};

// Each row becomes a test of its own, so a new row needs no other change. No name generator is
// given, so the tests are numbered by position and the printed SQL tells them apart.
INSTANTIATE_TEST_SUITE_P(StatementByPolicy, AuthorizerRules, testing::ValuesIn(kRules));

// Collects observer calls as text. The returned closure points at this object, so the recorder has
// to exist for as long as statements run on the connection; its mutex also makes it impossible to
// copy or move, which keeps that pointer valid.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> attempts;
    WriteAttemptObserver observer() {
        return [this](const WriteAttempt& attempt) {
            std::lock_guard guard(lock);
            attempts.push_back(attempt.description());
        };
    }
};

// The observer hears about allowed and denied attempts alike, in the order SQLite judges them
// while compiling.
TEST(Authorizer, ObserverSeesEveryUpdateAndDeleteJudged) {
    Fixture fixture;
    Connection connection = fixture.open(writerPolicy());
    Recorder recorder;
    connection.setWriteAttemptObserver(recorder.observer());
    // Confirms that the observer was kept, which depends on the connection having a policy.
    ASSERT_TRUE(connection.writeAttemptObserver());

    connection.run("UPDATE import_run SET status = 'done'");
    // Each column set is judged; SQLite stops judging at the first refusal.
    EXPECT_THROW(connection.run("UPDATE import_run SET status = 'a', backup_path = 'b'"), SQLiteError);
    // The column text is judged first and refused, so guid is not reached and this statement adds
    // one entry, not two.
    EXPECT_THROW(connection.run("UPDATE message SET text = 'a', guid = 'b'"), SQLiteError);
    EXPECT_THROW(connection.run("DELETE FROM message"), SQLiteError);
    // stats is not protected, yet its DELETE is reported too: observation does not depend on the
    // table being append-only.
    connection.run("DELETE FROM stats");
    // An INSERT passes the authorizer without reaching the observer, so this line must leave no
    // entry.
    connection.run("INSERT INTO message (guid) VALUES ('not observed')");
    // Five statements give six entries, because the UPDATE with two columns adds one for status
    // and one for backup_path. Its first entry says "allowed" although the statement as a whole
    // never runs, so an entry is a verdict on one column and no proof of a write.
    EXPECT_EQ(recorder.attempts, (std::vector<std::string>{
                                     "UPDATE import_run.status allowed",
                                     "UPDATE import_run.status allowed",
                                     "UPDATE import_run.backup_path denied",
                                     "UPDATE message.text denied",
                                     "DELETE message denied",
                                     "DELETE stats allowed",
                                 }));
}

// Without a policy there is nothing to judge statements, so setting an observer has no effect and
// reading it back gives an empty one.
TEST(Authorizer, ObserverIsAbsentWithoutAPolicy) {
    Connection connection(":memory:", OpenOptions(OpenOptions::Mode::readWriteCreate, false, false, 5000));
    connection.setWriteAttemptObserver([](const WriteAttempt&) {});
    EXPECT_FALSE(connection.writeAttemptObserver());
    EXPECT_FALSE(connection.authorizerPolicy().has_value());
}

// A refusal must carry the policy's text in place of SQLite's general one, and that text must not
// stick to the next, unrelated error.
TEST(Authorizer, DenialTextIsReportedOnce) {
    Fixture fixture;
    Connection connection = fixture.open(writerPolicy());
    // Returns the error instead of letting it pass, so that whole errors can be compared. If
    // nothing is thrown, the code 0 and "none" match neither expectation below.
    const auto failure = [&](const char* sql) -> SQLiteError {
        try {
            connection.execute(sql);
        } catch (const SQLiteError& error) {
            return error;
        }
        return SQLiteError(0, 0, "none");
    };
    const SQLiteError denied = failure("DELETE FROM message");
    // 23 is SQLITE_AUTH, here both as the plain and the extended code. The error also keeps the
    // SQL that was refused.
    EXPECT_EQ(denied, SQLiteError(23, 23, "cobaltmere: message is append-only (DELETE denied)", "DELETE FROM message"));
    // Runs right after a refusal on the same connection, so a denial text left behind would show
    // up here instead of SQLite's own message.
    EXPECT_EQ(failure("SELECT * FROM nowhere").message(), "no such table: nowhere");
}

TEST(Authorizer, SchemaChangeModeIsRestoredAfterTheBody) {
    Fixture fixture;
    Connection connection = fixture.open(writerPolicy());
    // The body's exception has to come out unchanged, and the permission has to be withdrawn on
    // the way.
    EXPECT_THROW(connection.withSchemaChangesAllowed({"message"}, [] { throw std::runtime_error("migration failed"); }),
                 std::runtime_error);
    // Uses the normal mode so that outcome() grants nothing itself. Had the earlier permission
    // survived the exception, the DROP would run and this would be empty.
    EXPECT_EQ(outcome(connection, "DROP TABLE stats", AuthorizerMode::normal),
              "cobaltmere: DROP of stats denied outside a migration");

    // A nested call restores the outer declaration when it ends.
    connection.withSchemaChangesAllowed({"message"}, [&] {
        connection.withSchemaChangesAllowed({}, [] {});
        EXPECT_EQ(outcome(connection, "PRAGMA foreign_keys = OFF", AuthorizerMode::normal), std::nullopt);
    });
}

// Shows the second line of defence for REPLACE, which the policy lets through: a delete trigger
// inside the database.
TEST(Authorizer, RecursiveTriggersLetDeleteTriggersSeeReplacements) {
    // The append-only guard inside the database relies on this: a REPLACE deletes the old row,
    // and only with recursive triggers does that delete fire the table's delete trigger.
    Fixture fixture;
    Connection connection = fixture.open(writerPolicy());
    connection.withSchemaChangesAllowed({}, [&] {
        connection.execute(
            "CREATE TRIGGER message_no_delete BEFORE DELETE ON message "
            "BEGIN SELECT RAISE(ABORT, 'message rows are never deleted'); END");
    });
    try {
        // Collides with the seeded row in both id and guid, so SQLite has to delete that row
        // first. The writer policy allows this statement, as the rule table shows, so the refusal
        // can only come from the trigger.
        connection.execute("INSERT OR REPLACE INTO message (id, guid, text) VALUES (1, 'g1', 'over')");
        FAIL() << "the replacement went through";
    } catch (const SQLiteError& error) {
        // RAISE(ABORT) is reported as a constraint failure, which tells the trigger's refusal
        // apart from one by the authorizer.
        EXPECT_TRUE(error.isConstraint());
        EXPECT_EQ(error.message(), "message rows are never deleted");
    }
    // ABORT undoes the statement's changes, so the seeded text is still there.
    EXPECT_EQ(connection.scalar("SELECT text FROM message WHERE id = 1"), SQLiteValue::text("hello"));
}

// A verdict given when a statement was compiled must not outlive a schema change that alters what
// the statement does.
TEST(Authorizer, StatementsAreJudgedAgainAfterASchemaChange) {
    Fixture fixture;
    Connection connection = fixture.open(writerPolicy());
    Statement insert = connection.prepare("INSERT INTO stats VALUES (?)");
    // Passes, because at this point an INSERT into stats touches nothing else.
    insert.bind(1).run();
    connection.withSchemaChangesAllowed({}, [&] {
        // Changing the schema makes SQLite compile the prepared INSERT again at its next step. The
        // new program includes the trigger's DELETE on message, so the authorizer now sees it.
        connection.execute("CREATE TRIGGER stats_deletes AFTER INSERT ON stats BEGIN DELETE FROM message; END");
    });
    try {
        insert.bind(2).run();
        FAIL() << "the recompiled statement was not judged";
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.code(), 23);
        EXPECT_EQ(error.message(), "cobaltmere: message is append-only (DELETE denied)");
    }
    // The refusal comes while compiling, before any row is touched, so the seeded message is still
    // the only one.
    EXPECT_EQ(connection.scalarInt("SELECT count(*) FROM message"), 1);
}

// The description joins the operation, the table, the column if there is one, and the verdict:
// update, message, text and false give "UPDATE message.text denied". With no column, the dot goes
// as well.
TEST(WriteAttempt, DescriptionAndOperationTexts) {
    EXPECT_EQ((WriteAttempt{WriteAttempt::Operation::update, "message", "text", false}).description(),
              "UPDATE message.text denied");
    EXPECT_EQ((WriteAttempt{WriteAttempt::Operation::remove, "stats", std::nullopt, true}).description(),
              "DELETE stats allowed");
    EXPECT_EQ(writeAttemptOperationFromText("DELETE"), WriteAttempt::Operation::remove);
    // Parsing is case-sensitive, and unknown text gives no value rather than an error.
    EXPECT_EQ(writeAttemptOperationFromText("delete"), std::nullopt);
}

}  // namespace
}  // namespace cobaltmere::sqlitekit
