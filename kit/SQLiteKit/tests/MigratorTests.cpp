#include "SQLiteKit/Connection.h"
#include "SQLiteKit/Migrator.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace cobaltmere::sqlitekit {
namespace {

using testsupport::TempDirectory;
using testsupport::thrown;
using testsupport::writeFile;

// The file name is derived from the version, so migration(1) is called 0001_step.sql, the name the
// expected error texts below quote. The buffer holds seven characters and a terminator, ample for
// the four-digit versions used here. The default script changes nothing, which suits steps that
// only have to occupy a number.
Migration migration(int version, std::string sql = "SELECT 1;") {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%04d", version);
    return Migration{version, std::string(prefix) + "_step.sql", std::move(sql)};
}

// The archive's shape in miniature: message is append-only and guarded by a trigger, a view
// and a child table name it.
AuthorizerPolicy policy() { return AuthorizerPolicy({"message", "part"}, {}, false); }

// The ids are sparse on purpose: three rows with a highest id of 4501 let a test tell lost rows
// from renumbered ones. The parts point at messages 3 and 7 and none at 4501, so changing either
// of the first two ids leaves a dangling reference. Expected values such as 3/4501 further down
// depend on these rows.
constexpr const char* kBaseSchema = R"sql(
    CREATE TABLE message (id INTEGER PRIMARY KEY, text TEXT);
    CREATE TABLE part (id INTEGER PRIMARY KEY, message_id INTEGER NOT NULL REFERENCES message(id));
    CREATE TRIGGER message_no_delete BEFORE DELETE ON message BEGIN SELECT RAISE(ABORT, 'append-only'); END;
    CREATE VIEW message_with_parts AS
        SELECT message.id, message.text, count(part.id) AS parts FROM message LEFT JOIN part ON part.message_id = message.id
        GROUP BY message.id;
    INSERT INTO message (id, text) VALUES (3, 'a'), (7, 'b'), (4501, 'c');
    INSERT INTO part (message_id) VALUES (3), (7);
)sql";

// Copies every row into a new table with one more column, puts it in place of the old one and
// re-creates the trigger; %s is spliced into the copy's SELECT to break it on purpose.
std::string rebuild(const std::string& selection = "SELECT id, text, NULL FROM message") {
    // The directive has to remain the whole first line, because one test strips it by erasing up
    // to the first newline. Dropping a table takes its triggers with it, hence the last statement.
    // Between the DROP and the RENAME the view names a table that does not exist, which matters to
    // how SQLite checks a rename.
    return "-- cobaltmere:rebuilds message\n"
           "CREATE TABLE message_new (id INTEGER PRIMARY KEY, text TEXT, edited_at REAL);\n"
           "INSERT INTO message_new (id, text, edited_at) " + selection + ";\n"
           "DROP TABLE message;\n"
           "ALTER TABLE message_new RENAME TO message;\n"
           "CREATE TRIGGER message_no_delete BEFORE DELETE ON message BEGIN SELECT RAISE(ABORT, 'append-only'); END;\n";
}

// Member order matters: path is built from folder, and connection is opened from path. Destruction
// runs the other way, so the connection is closed before the folder object goes.
struct Database {
    TempDirectory folder;
    std::string path = folder / "archive.sqlite";
    Connection connection;

    Database()
        : connection([this] {
              // The schema is created through a temporary connection without a policy, which is
              // destroyed at the end of this statement. Only the second connection, the one the
              // tests keep, carries the authorizer.
              Connection(path, OpenOptions(OpenOptions::Mode::readWriteCreate, true, true, 5000)).execute(kBaseSchema);
              return Connection(path, OpenOptions(OpenOptions::Mode::readWrite, true, true, 5000, policy()));
          }()) {}
};

TEST(Migration, RebuildDirectivesAreReadLineByLine) {
    // The keyword must be in lower case and start its line, apart from leading blanks; a directive
    // behind a statement, like the one for d, is ignored. Table names are lower-cased and lose
    // surrounding spaces, so "  Message  " becomes "message", while "b c" stays one name. Order
    // and repeats are kept, a directive without a name yields nothing, and a carriage return
    // counts as part of the name.
    const struct {
        const char* sql;
        std::vector<std::string> tables;
    } cases[] = {
        {"  -- cobaltmere:rebuilds  Message  \nSELECT 1;", {"message"}},
        {"-- COBALTMERE:REBUILDS message", {}},
        {"-- cobaltmere:rebuilds ", {}},
        {"-- cobaltmere:rebuilds", {}},
        {"\t-- cobaltmere:rebuilds a\n\n-- cobaltmere:rebuilds b c\nSELECT 1; -- cobaltmere:rebuilds d\n"
         "-- cobaltmere:rebuilds a",
         {"a", "b c", "a"}},
        {"-- cobaltmere:rebuilds chat\r\n", {"chat\r"}},
    };
    for (const auto& c : cases) EXPECT_EQ((Migration{1, "0001_x.sql", c.sql}.rebuilds()), c.tables) << c.sql;
}

// The second script is written first, yet the result must come back by version. The two other
// files lack the .sql ending and are passed over without an error, unlike a misnamed .sql file.
TEST(Migrator, LoadsNumberedFilesAndIgnoresOthers) {
    TempDirectory folder;
    writeFile(folder / "0002_fts.sql", "CREATE TABLE b (x);");
    writeFile(folder / "0001_init.sql", "CREATE TABLE a (x);");
    writeFile(folder / "notes.txt", "not a migration");
    writeFile(folder / "README", "");
    const Migrator migrator(folder.path());
    EXPECT_EQ(migrator.migrations(), (std::vector<Migration>{{1, "0001_init.sql", "CREATE TABLE a (x);"},
                                                             {2, "0002_fts.sql", "CREATE TABLE b (x);"}}));
    EXPECT_EQ(migrator.latestVersion(), 2);
}

// The names have too few digits, too many, no underscore after the number, and letters in place of
// digits. Each gets a folder of its own, so the error can come from that name alone.
TEST(Migrator, RefusesFilesNotNamedByTheirNumber) {
    for (const char* name : {"1_init.sql", "00001_init.sql", "0001init.sql", "abcd_init.sql"}) {
        TempDirectory folder;
        writeFile(folder / name, "SELECT 1;");
        const auto error = thrown<MigratorError>([&] { Migrator::load(folder.path()); });
        EXPECT_EQ(error.kind(), MigratorError::Kind::badNumbering);
        EXPECT_STREQ(error.what(),
                     ("migration files are misnumbered: " + std::string(name) + " is not named NNNN_description.sql").c_str());
    }
}

TEST(Migrator, RefusesGapsAndDuplicates) {
    // Versions must run 1, 2, 3 and so on, and the first mismatch is reported. With two files
    // numbered 1, the first satisfies position one and the second is then found where 2 was
    // expected, so files with equal numbers have to keep their given order for 0001_b.sql to be
    // the one named. The empty scripts show that numbering is judged without regard to content.
    const struct {
        std::vector<Migration> migrations;
        const char* detail;
    } cases[] = {
        {{{1, "0001_a.sql", ""}, {1, "0001_b.sql", ""}}, "expected version 2, found 1 (0001_b.sql)"},
        {{{2, "0002_x.sql", ""}}, "expected version 1, found 2 (0002_x.sql)"},
        {{{0, "0000_x.sql", ""}}, "expected version 1, found 0 (0000_x.sql)"},
        {{{1, "0001_a.sql", ""}, {3, "0003_c.sql", ""}}, "expected version 2, found 3 (0003_c.sql)"},
    };
    for (const auto& c : cases) {
        const auto error = thrown<MigratorError>([&] { Migrator migrator(c.migrations); });
        EXPECT_EQ(error, MigratorError::badNumbering(c.detail));
        EXPECT_EQ(std::string(error.what()), std::string("migration files are misnumbered: ") + c.detail);
    }
    // Order of the input is no error: the constructor sorts before it checks for gaps.
    EXPECT_EQ(Migrator({migration(2), migration(1)}).migrations(), (std::vector<Migration>{migration(1), migration(2)}));
}

TEST(Migrator, ReportsUnreadableFolders) {
    TempDirectory folder;
    const auto missing = thrown<MigratorError>([&] { Migrator::load(folder / "absent"); });
    EXPECT_EQ(missing.kind(), MigratorError::Kind::unreadable);
    EXPECT_EQ(std::string(missing.what()),
              "cannot read migrations: " + (folder / "absent").string() + ": No such file or directory");

    // The byte 0xFF cannot occur in UTF-8, so the script fails as text although the file itself
    // opens. The error then names the file rather than the folder.
    writeFile(folder / "0001_bad.sql", "SELECT '\xFF';");
    const auto notText = thrown<MigratorError>([&] { Migrator::load(folder.path()); });
    EXPECT_EQ(notText, MigratorError::unreadable((folder / "0001_bad.sql").string()));

    // A folder under a migration's name would otherwise read as an empty script, applied and
    // recorded without doing anything.
    TempDirectory other;
    std::filesystem::create_directory(other / "0001_folder.sql");
    EXPECT_EQ(thrown<MigratorError>([&] { Migrator::load(other.path()); }),
              MigratorError::unreadable((other / "0001_folder.sql").string()));
}

TEST(Migrator, EmptyFolderMigratesNothingAndOpensNoTransaction) {
    TempDirectory folder;
    const Migrator migrator(folder.path());
    EXPECT_EQ(migrator.latestVersion(), 0);

    const std::string path = folder / "db.sqlite";
    Connection connection(path, OpenOptions(OpenOptions::Mode::readWriteCreate, true, false, 0));
    Connection other(path, OpenOptions(OpenOptions::Mode::readWrite, true, false, 0));
    // Holding the write lock here makes a needless transaction visible: SQLite still lets the
    // first connection read the version, but a second write transaction could not begin. Both
    // calls below must therefore finish with reads alone.
    other.execute("BEGIN IMMEDIATE");
    EXPECT_TRUE(migrator.pending(connection).empty());
    EXPECT_EQ(migrator.migrate(connection), std::vector<int>{});
}

// Version 7 against five scripts means that a newer build has written the database. The refusal
// leaves the version as it was, since lowering it would make later scripts run again over a schema
// that already has them.
TEST(Migrator, RefusesADatabaseNewerThanItsFiles) {
    Connection connection(":memory:", OpenOptions(OpenOptions::Mode::readWriteCreate, false, false, 5000));
    connection.setUserVersion(7);
    const Migrator migrator({migration(1), migration(2), migration(3), migration(4), migration(5)});
    const auto error = thrown<MigratorError>([&] { migrator.migrate(connection); });
    EXPECT_EQ(error, MigratorError::databaseNewerThanApp(7, 5));
    EXPECT_STREQ(error.what(), "the archive is at schema version 7 but this build only knows up to 5");
    EXPECT_EQ(connection.userVersion(), 7);
}

TEST(Migrator, AppliesOnlyPendingMigrationsAndStopsAtAFailure) {
    Database database;
    Connection& connection = database.connection;
    connection.setUserVersion(3);
    // With the version at 3, only steps 4 and 5 are due, and the table called never would betray a
    // run of step 1. Step 5 fails in its second statement, after its CREATE TABLE has already
    // taken effect inside the transaction.
    const Migrator migrator({migration(1, "CREATE TABLE never (x);"), migration(2), migration(3),
                             migration(4, "CREATE TABLE four (x); INSERT INTO four VALUES (4);"),
                             migration(5, "CREATE TABLE five (x); INSERT INTO nowhere VALUES (5);")});
    EXPECT_EQ(migrator.pending(connection), (std::vector<Migration>{migrator.migrations()[3], migrator.migrations()[4]}));

    Database healthy;
    healthy.connection.setUserVersion(3);
    const Migrator good({migration(1, "CREATE TABLE never (x);"), migration(2), migration(3), migration(4),
                         migration(5, "CREATE TABLE five (x);")});
    EXPECT_EQ(good.migrate(healthy.connection), (std::vector<int>{4, 5}));
    EXPECT_EQ(healthy.connection.userVersion(), 5);
    EXPECT_EQ(healthy.connection.tableNames(), (std::vector<std::string>{"five", "message", "part"}));

    // Step 4 keeps its table and its version, while table five disappears along with the failed
    // INSERT. Every step thus commits its script and its version together, and a failure undoes
    // only its own step.
    const auto error = thrown<SQLiteError>([&] { migrator.migrate(connection); });
    EXPECT_EQ(error.message(), "no such table: nowhere");
    EXPECT_EQ(connection.userVersion(), 4);
    EXPECT_EQ(connection.tableNames(), (std::vector<std::string>{"four", "message", "part"}));

    // A corrected script resumes at step 5 without repeating step 4, whose CREATE TABLE has been
    // committed. The final call finds nothing pending and returns an empty list.
    const Migrator fixed({migration(1), migration(2), migration(3), migration(4), migration(5, "CREATE TABLE five (x);")});
    EXPECT_EQ(fixed.migrate(connection), std::vector<int>{5});
    EXPECT_EQ(connection.userVersion(), 5);
    EXPECT_EQ(fixed.migrate(connection), std::vector<int>{});
}

// Two processes opening one database: the second may look at the version before the first
// commits. What it then finds under the write lock decides, so nothing is applied twice.
TEST(Migrator, SkipsWhatAnotherConnectionAppliedWhileItWaited) {
    Database database;
    const Migrator migrator({migration(1, "CREATE TABLE one (x);"), migration(2, rebuild())});
    // The other process applies both steps by hand inside the write lock it already holds.
    Connection other(database.path, OpenOptions(OpenOptions::Mode::readWrite, true, false, 5000));
    // While message is dropped, the view still names it. Without the legacy setting, SQLite would
    // check the view during the RENAME and fail on the missing table.
    other.execute("PRAGMA legacy_alter_table = ON");
    other.execute("BEGIN IMMEDIATE");

    // Starts with a value migrate cannot return here, so an empty list at the end proves that the
    // call came back with one.
    std::vector<int> applied{-1};
    // An exception leaving the thread's function would terminate the process. It is carried over
    // instead and rethrown after the join, where the test framework can report it.
    std::exception_ptr failure;
    std::thread waiting([&] {
        try {
            applied = migrator.migrate(database.connection);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Gives the waiting connection time to read version 0 and block on the write lock; were it
    // slower, it would find version 2 at once and the outcome would be the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.execute(migrator.migrations()[0].sql);
    other.execute(migrator.migrations()[1].sql);
    // Migrator decides by this number alone, so it has to be set in the same transaction as the
    // two scripts; otherwise the waiting connection could see the tables but still count the steps
    // as pending.
    other.execute("PRAGMA user_version = 2");
    other.execute("COMMIT");
    // The join has to come before applied and failure are read, as both are written by the other
    // thread without a lock.
    waiting.join();

    if (failure) std::rethrow_exception(failure);
    EXPECT_EQ(applied, std::vector<int>{});
    EXPECT_EQ(database.connection.userVersion(), 2);
    EXPECT_EQ(database.connection.tableNames(), (std::vector<std::string>{"message", "one", "part"}));
    EXPECT_EQ(database.connection.scalarInt("SELECT count(*) FROM message"), 3);
}

TEST(Migrator, DropOfAnAppendOnlyTableNeedsADeclaredRebuild) {
    Database database;
    Connection& connection = database.connection;
    std::string undeclared = rebuild();
    // Erases the directive together with its newline and leaves the SQL unchanged, so the missing
    // declaration is the sole reason for the refusal.
    undeclared.erase(0, undeclared.find('\n') + 1);
    const Migrator migrator({migration(1, undeclared)});
    const auto error = thrown<SQLiteError>([&] { migrator.migrate(connection); });
    EXPECT_TRUE(error.isAuthorizationDenied());
    EXPECT_EQ(error.message(),
              "cobaltmere: DROP of message denied: message is append-only and this migration does not declare a "
              "rebuild of it");
    EXPECT_EQ(connection.userVersion(), 0);
    // By the time the DROP is denied, message_new has been created and filled. Its absence here
    // shows that the whole step was undone.
    EXPECT_EQ(connection.tableNames(), (std::vector<std::string>{"message", "part"}));

    // Outside a migration the same connection may not drop anything.
    EXPECT_THROW(connection.execute("DROP TABLE part"), SQLiteError);
}

TEST(Migrator, DeclaredRebuildKeepsRowsAndTheViewThatNamesTheTable) {
    Database database;
    Connection& connection = database.connection;
    const Migrator migrator({migration(1, rebuild())});
    EXPECT_EQ(migrator.migrate(connection), std::vector<int>{1});

    EXPECT_EQ(connection.userVersion(), 1);
    EXPECT_EQ(connection.columnNames("message"), (std::vector<std::string>{"id", "text", "edited_at"}));
    EXPECT_EQ(connection.triggerNames(), std::vector<std::string>{"message_no_delete"});
    // Reading through the view proves that it binds to the new table. Message 3 has one part, and
    // 4501 is still listed although it has none, thanks to the LEFT JOIN.
    const std::vector<Row> rows = connection.query("SELECT id, parts FROM message_with_parts ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].int64("parts"), 1);
    EXPECT_EQ(rows[2].int64("id"), 4501);
    EXPECT_EQ(connection.scalarInt("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(connection.scalarInt("PRAGMA legacy_alter_table"), 0);
    EXPECT_EQ(connection.integrityCheck(), std::vector<std::string>{"ok"});
    EXPECT_TRUE(connection.query("PRAGMA foreign_key_check").empty());
}

TEST(Migrator, RebuildThatChangesRowsIsRolledBack) {
    // Count and highest id are compared because each misses what the other catches. Leaving out id
    // 7 gives 2/4501, where only the count moves; renumbering gives 3/3, where only the id moves;
    // an empty table has no highest id and prints none. All three cases also orphan at least one
    // part, so this comparison must come before the foreign key check for these errors to appear.
    const struct {
        std::string selection;
        const char* description;
    } cases[] = {
        {"SELECT id, text, NULL FROM message WHERE id <> 7",
         "0001_step.sql rebuilt message from 3/4501 to 2/4501 (rows, highest id); it was rolled back"},
        {"SELECT row_number() OVER (ORDER BY id), text, NULL FROM message",
         "0001_step.sql rebuilt message from 3/4501 to 3/3 (rows, highest id); it was rolled back"},
        {"SELECT id, text, NULL FROM message WHERE 0",
         "0001_step.sql rebuilt message from 3/4501 to 0/none (rows, highest id); it was rolled back"},
    };
    for (const auto& c : cases) {
        Database database;
        Connection& connection = database.connection;
        const Migrator migrator({migration(1, rebuild(c.selection))});
        const auto error = thrown<MigratorError>([&] { migrator.migrate(connection); });
        EXPECT_EQ(error.kind(), MigratorError::Kind::rebuildLostRows);
        EXPECT_STREQ(error.what(), c.description);
        EXPECT_EQ(connection.userVersion(), 0);
        EXPECT_EQ(connection.columnNames("message"), (std::vector<std::string>{"id", "text"}));
        EXPECT_EQ(connection.scalarInt("SELECT count(*) FROM message"), 3);
        EXPECT_EQ(connection.scalarInt("PRAGMA foreign_keys"), 1);
        EXPECT_EQ(connection.scalarInt("PRAGMA legacy_alter_table"), 0);
    }
}

TEST(Migrator, RebuildThatBreaksForeignKeysIsRolledBack) {
    Database database;
    Connection& connection = database.connection;
    // Part is declared as well, yet the declaration covers only dropping the table, not deleting
    // its rows. The schema has no trigger on part, so the refusal comes from the policy, and the
    // UPDATE after it is never reached.
    const Migrator migrator({migration(1, rebuild() + "-- cobaltmere:rebuilds part\nINSERT INTO part (message_id) VALUES (99);\n"
                                                      "DELETE FROM part WHERE id = (SELECT max(id) FROM part);\n"
                                                      "UPDATE part SET message_id = 98 WHERE message_id = 7;\n")});
    const auto error = thrown<SQLiteError>([&] { migrator.migrate(connection); });
    // Rows of an append-only table stay untouchable even in a rebuild.
    EXPECT_EQ(error.message(), "cobaltmere: part is append-only (DELETE denied)");

    // Moves ids 3 and 7 to 4 and 8 but keeps 4501, so the table still measures 3/4501 and passes
    // the row comparison. The parts that name 3 and 7 are now orphans, which gives the two
    // violations expected below.
    const Migrator dangling({migration(1, rebuild("SELECT id + 1, text, NULL FROM message WHERE id <> 4501 UNION ALL "
                                                  "SELECT 4501, 'c', NULL"))});
    const auto broken = thrown<MigratorError>([&] { dangling.migrate(connection); });
    EXPECT_EQ(broken, MigratorError::foreignKeyViolations("0001_step.sql", 2));
    EXPECT_STREQ(broken.what(), "0001_step.sql left 2 rows with a broken foreign key; it was rolled back");
    EXPECT_EQ(connection.userVersion(), 0);
    EXPECT_EQ(connection.scalarInt("SELECT count(*) FROM message WHERE id IN (3, 7)"), 2);
    EXPECT_EQ(connection.scalarInt("PRAGMA foreign_keys"), 1);
}

TEST(Migrator, RebuildOfAMissingTableFailsWithSQLitesError) {
    Database database;
    // The script itself would succeed, since it mentions ghost only in the directive. The error
    // must therefore come from looking at the declared table.
    const Migrator migrator({migration(1, "-- cobaltmere:rebuilds ghost\nSELECT 1;")});
    const auto error = thrown<SQLiteError>([&] { migrator.migrate(database.connection); });
    EXPECT_EQ(error.message(), "no such table: ghost");
    EXPECT_EQ(database.connection.scalarInt("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(database.connection.userVersion(), 0);
}

TEST(Migrator, RunsWithoutAnAuthorizer) {
    TempDirectory folder;
    Connection(folder / "plain.sqlite", OpenOptions(OpenOptions::Mode::readWriteCreate, false, false, 5000))
        .execute(kBaseSchema);
    Connection connection(folder / "plain.sqlite", OpenOptions(OpenOptions::Mode::readWrite, false, false, 5000));
    const Migrator migrator({migration(1, rebuild()), migration(2, "DROP VIEW message_with_parts;")});
    EXPECT_EQ(migrator.migrate(connection), (std::vector<int>{1, 2}));
    // Foreign keys were off when the migration began and must be off afterwards: a rebuild
    // restores the earlier setting instead of switching enforcement on.
    EXPECT_EQ(connection.scalarInt("PRAGMA foreign_keys"), 0);
    EXPECT_EQ(connection.scalarInt("SELECT count(*) FROM message"), 3);
}

}  // namespace
}  // namespace cobaltmere::sqlitekit
