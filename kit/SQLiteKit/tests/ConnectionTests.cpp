/*
 * Exercises Connection against real SQLite databases, in memory or in a temporary folder: opening
 * in each mode, running scripts and prepared statements, transactions, backup, integrity checks,
 * interruption and closing. Much of it concerns write-ahead-log databases, where the -wal and -shm
 * files beside the database and the locks of the open connections decide whether a reader can
 * work. Errors are compared by code, message and quoted SQL, since callers can see all three. The
 * connections here carry no authorizer policy except where the immutable reader preset is used.
 */
#include "SQLiteKit/Connection.h"
#include "SQLiteKit/SQLiteLibrary.h"
#include "SQLiteKit/WALFileUnavailable.h"
#include "TestSupport/OutsideSQLite.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cobaltmere::sqlitekit {
namespace {

using testsupport::TempDirectory;
using testsupport::thrown;
using Mode = OpenOptions::Mode;

// Defaults to a rollback journal, foreign keys off and no policy, so a test names only the setting
// it depends on.
OpenOptions options(Mode mode, bool wal = false, bool foreignKeys = false) {
    return OpenOptions(mode, wal, foreignKeys, 5000);
}

// A file database in write-ahead-log mode with one row, closed again.
std::string makeWALDatabase(const TempDirectory& folder, const std::string& name = "wal.sqlite") {
    const std::string path = folder / name;
    Connection writer(path, options(Mode::readWriteCreate, true));
    writer.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    // Closing comes before the removals: the last connection to close moves the log's contents
    // into the main file, and deleting the log earlier could lose the row.
    writer.close();
    // SQLite normally deletes both files on the last close, and remove() on a missing file is not
    // an error. Either way the result is a database marked as WAL with no log beside it, the state
    // the read-only tests start from.
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    return path;
}

TEST(SQLiteLibrary, IsThreadSafeAndHasFTS5) {
    EXPECT_TRUE(SQLiteLibrary::isThreadSafe());
    EXPECT_TRUE(SQLiteLibrary::hasFTS5());
    // SQLite packs its version as major * 1000000 + minor * 1000 + patch, so this asks for 3.40.0
    // or newer.
    EXPECT_GE(SQLiteLibrary::versionNumber(), 3040000);
    EXPECT_FALSE(SQLiteLibrary::version().empty());
}

// The values are sums of SQLite's public flags. Each has 0x10000, the full mutex; 0x10006 adds
// read-write (2) and create (4), and 0x10041 adds read-only (1) and URI names (0x40), which
// immutable mode needs because it is requested through a URI parameter.
TEST(OpenOptions, ModesUseTheirSQLiteFlags) {
    EXPECT_EQ(sqliteOpenFlags(Mode::readWriteCreate), 0x10006);
    EXPECT_EQ(sqliteOpenFlags(Mode::readWrite), 0x10002);
    EXPECT_EQ(sqliteOpenFlags(Mode::readOnly), 0x10001);
    EXPECT_EQ(sqliteOpenFlags(Mode::immutable), 0x10041);
}

TEST(OpenOptions, ImmutableReaderPreset) {
    EXPECT_EQ(OpenOptions::immutableReader(),
              OpenOptions(Mode::immutable, false, false, 5000, AuthorizerPolicy::readOnly()));
    // The same options without the policy must differ, so the comparison takes the policy into
    // account.
    EXPECT_NE(OpenOptions::immutableReader(), OpenOptions(Mode::immutable, false, false, 5000));
}

TEST(Connection, OpensWithFixedSettings) {
    TempDirectory folder;
    Connection connection(folder / "a.sqlite", options(Mode::readWriteCreate, true, true));
    // Not among the options passed in: the connection turns this on itself. Delete triggers that
    // guard against REPLACE depend on it.
    EXPECT_EQ(connection.scalarInt("PRAGMA recursive_triggers"), 1);
    EXPECT_EQ(connection.scalarInt("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(connection.journalMode(), "wal");
    EXPECT_EQ(connection.path(), (folder / "a.sqlite").string());
    EXPECT_FALSE(connection.authorizerPolicy().has_value());

    // With neither option set, a new file keeps SQLite's rollback journal, reported as "delete",
    // and foreign keys stay off.
    Connection plain(folder / "b.sqlite", options(Mode::readWriteCreate));
    EXPECT_EQ(plain.scalarInt("PRAGMA foreign_keys"), 0);
    EXPECT_EQ(plain.journalMode(), "delete");
}

TEST(Connection, ReadWriteNeedsAnExistingFile) {
    TempDirectory folder;
    const std::string path = folder / "missing.sqlite";
    // readWrite lacks the create flag, so SQLite answers 14, SQLITE_CANTOPEN. The path is added to
    // the message, no SQL is attached because no statement was involved, and no empty file may be
    // left behind.
    const SQLiteError error = thrown<SQLiteError>([&] { Connection(path, options(Mode::readWrite)); });
    EXPECT_EQ(error.code(), 14);
    EXPECT_EQ(error.extendedCode(), 14);
    EXPECT_EQ(error.message(), "unable to open database file: " + path);
    EXPECT_FALSE(error.sql().has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Connection, WALSwitchThatIsRefusedFailsTheOpen) {
    // An in-memory database cannot use a write-ahead log. SQLite reports no error for the request
    // but answers with the mode still in force, "memory", so the refusal is noticed only by
    // looking at that answer.
    const SQLiteError error = thrown<SQLiteError>([] { Connection(":memory:", options(Mode::readWriteCreate, true)); });
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.extendedCode(), 1);
    EXPECT_EQ(error.message(), "could not switch to WAL (got text(\"memory\"))");
}

// Changing the journal mode writes to the database, which these modes may not do, so the request
// for WAL is passed over instead of failing the open.
TEST(Connection, WALSwitchIsNotAttemptedInReadOnlyModes) {
    TempDirectory folder;
    const std::string path = folder / "rollback.sqlite";
    Connection(path, options(Mode::readWriteCreate)).execute("CREATE TABLE t (x)");
    for (const Mode mode : {Mode::readOnly, Mode::immutable}) {
        Connection reader(path, options(mode, true));
        EXPECT_EQ(reader.journalMode(), "delete");
    }
}

TEST(Connection, ReadOnlyOpenCreatesAMissingWALFileWithTheDatabaseBits) {
    TempDirectory folder;
    const std::string path = makeWALDatabase(folder);
    // 0640 differs from the 0644 a new file commonly gets, so the check below can tell copied bits
    // from default ones.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    {
        // The inner block closes the reader before the log is examined, so the file has to outlast
        // the connection that created it.
        Connection reader(path, options(Mode::readOnly));
        EXPECT_EQ(reader.scalarInt("SELECT count(*) FROM t"), 1);
    }
    struct stat log {};
    ASSERT_EQ(::stat((path + "-wal").c_str(), &log), 0);
    EXPECT_EQ(log.st_mode & 0777, 0640u);
    // An empty log is a valid one with no frames, so creating it changes nothing about the
    // database's contents.
    EXPECT_EQ(log.st_size, 0);

    // A second open finds the file and leaves it as it is.
    ASSERT_EQ(::chmod((path + "-wal").c_str(), 0600), 0);
    // The log now has 0600 while the database has 0640. A second open that recreated the file or
    // copied the bits again would show 0640.
    Connection again(path, options(Mode::readOnly));
    ASSERT_EQ(::stat((path + "-wal").c_str(), &log), 0);
    EXPECT_EQ(log.st_mode & 0777, 0600u);
}

// Only a file whose header marks it as a WAL database may get a log. The three others are a
// rollback-journal database, a file cut off after the signature, and plain text.
TEST(Connection, ReadOnlyOpenCreatesNoWALFileForOtherFiles) {
    TempDirectory folder;
    const std::string rollback = folder / "rollback.sqlite";
    Connection(rollback, options(Mode::readWriteCreate)).execute("CREATE TABLE t (x)");
    const std::string shortFile = folder / "short.sqlite";
    // The explicit length keeps the signature's closing zero byte. The file ends after these 16
    // bytes, before the header bytes that tell the journal mode.
    testsupport::writeFile(shortFile, std::string("SQLite format 3\0", 16));
    const std::string notSQLite = folder / "text.sqlite";
    // Long enough to hold a whole 100-byte header, so this one must be turned away by its
    // signature and not by its size.
    testsupport::writeFile(notSQLite, std::string(200, 'x'));

    EXPECT_NO_THROW(Connection(rollback, options(Mode::readOnly)));
    for (const std::string& path : {shortFile, notSQLite}) {
        try {
            Connection reader(path, options(Mode::readOnly));
            // SQLite reads the file lazily, so a query is needed to make it look at the contents
            // at all.
            reader.scalar("SELECT count(*) FROM sqlite_schema");
        } catch (const SQLiteError&) {
            // Not a database: SQLite's own error is fine; only the log file matters here.
        }
    }
    for (const std::string& path : {rollback, shortFile, notSQLite}) {
        EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << path;
    }
}

// The open has to fail with its own error type that names the path and the errno, instead of a
// general SQLite error.
TEST(Connection, ReadOnlyOpenReportsAWALFileThatCannotBeCreated) {
    TempDirectory folder;
    const std::string path = makeWALDatabase(folder);
    // Root may write anywhere; the refusal is shown by a child that gives up root. An ordinary
    // user is refused by a folder made read-only.
    const bool asRoot = ::geteuid() == 0;
    // With 0755 the child that gave up root can enter the folder but not write in it; with 0555
    // even the owner cannot create files there.
    ASSERT_EQ(::chmod(folder.path().c_str(), asRoot ? 0755 : 0555), 0);
    // The database has to stay readable for the child, so that the missing log is the only
    // obstacle.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    // Giving up root cannot be undone in a process, so it happens in a child. The parent keeps its
    // rights, which it needs to restore the folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. The
        // child leaves only through _exit, so it runs neither the folder's destructor nor the rest
        // of the test run.
        if (asRoot && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        try {
            // Exit codes tell the parent what happened: 10 ids not changed, 11 the open succeeded,
            // 12 the right error with wrong contents, 13 another exception, 0 as expected.
            Connection reader(path, options(Mode::readOnly));
            ::_exit(11);
        } catch (const WALFileUnavailable& error) {
            const bool expected = error.databasePath() == path && error.errorNumber() == EACCES &&
                                  std::string(error.what()) ==
                                      path + " is a WAL database with no -wal file, and one cannot be created "
                                             "beside it: Permission denied";
            ::_exit(expected ? 0 : 12);
        } catch (...) {
            ::_exit(13);
        }
    }
    int status = 0;
    // Has to finish before the folder's bits are restored, or the child might find it writable.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(folder.path().c_str(), 0700);
    // Separates a child that crashed from one that exited, since an exit status means something
    // only in the second case.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// Another program may read the database whenever it likes (the owner's sqlite3 shell, a backup
// script). While this process has it open, the connections' locks keep that program from
// checkpointing and deleting the log under them, however many more connections come and go here.
struct HeldLockCase {
    // The connection that stays open throughout and whose lock is being tested.
    Mode first;
    // The connection that is opened beside it and closed halfway through.
    Mode second;
};

class ConnectionLocks : public testing::TestWithParam<HeldLockCase> {};

// POSIX file locks belong to the process, and closing any descriptor of a file drops all of that
// process's locks on it. Closing the second connection is therefore the moment when the first
// could lose its protection unnoticed.
TEST_P(ConnectionLocks, AnotherProgramCannotTakeTheDatabaseFromUnderOpenConnections) {
    using testsupport::OutsideSQLite;
    TempDirectory folder;
    const std::string path = makeWALDatabase(folder);
    Connection first(path, options(GetParam().first, true));
    // SQLite takes its lock at the first read and not at the open, so without this query the
    // connection would hold nothing to test.
    ASSERT_EQ(first.scalarInt("SELECT count(*) FROM t"), 1);
    // Held in an optional so that it can be destroyed in the middle of the test.
    std::optional<Connection> second(std::in_place, path, options(GetParam().second, true));
    ASSERT_EQ(second->scalarInt("SELECT count(*) FROM t"), 1);

    // The same checks run twice. The reset at the end of the first round closes the second
    // connection; in the second round it finds the optional empty and does nothing.
    for (const char* moment : {"with both open", "after the second closed"}) {
        SCOPED_TRACE(moment);
        // Exclusive access has to be refused while ordinary reading, checked next, still works:
        // the locks are shared and do not shut other readers out.
        EXPECT_EQ(OutsideSQLite::run(OutsideSQLite::Act::exclusiveLock, path), SQLITE_BUSY);
        EXPECT_EQ(OutsideSQLite::run(OutsideSQLite::Act::read, path), SQLITE_OK);
        EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
        EXPECT_TRUE(std::filesystem::exists(path + "-shm"));
        EXPECT_EQ(first.scalarInt("SELECT count(*) FROM t"), 1);
        second.reset();
    }
}

// Immutable mode appears only as the second connection: SQLite takes no locks in that mode, so it
// could not be the one that protects the database.
INSTANTIATE_TEST_SUITE_P(EveryKind, ConnectionLocks,
                         testing::Values(HeldLockCase{Mode::readWriteCreate, Mode::readWriteCreate},
                                         HeldLockCase{Mode::readWriteCreate, Mode::readWrite},
                                         HeldLockCase{Mode::readWriteCreate, Mode::readOnly},
                                         HeldLockCase{Mode::readWriteCreate, Mode::immutable},
                                         HeldLockCase{Mode::readWrite, Mode::readOnly},
                                         HeldLockCase{Mode::readWrite, Mode::immutable},
                                         HeldLockCase{Mode::readOnly, Mode::readWrite},
                                         HeldLockCase{Mode::readOnly, Mode::readOnly},
                                         HeldLockCase{Mode::readOnly, Mode::immutable}),
                         [](const testing::TestParamInfo<HeldLockCase>& info) {
                             // Produces names such as ReadOnlyThenImmutable. GoogleTest needs them
                             // to be unique and made of letters, digits and underscores.
                             const auto name = [](Mode mode) {
                                 switch (mode) {
                                     case Mode::readWriteCreate:
                                         return "ReadWriteCreate";
                                     case Mode::readWrite:
                                         return "ReadWrite";
                                     case Mode::readOnly:
                                         return "ReadOnly";
                                     case Mode::immutable:
                                         break;
                                 }
                                 return "Immutable";
                             };
                             // The first name is made a std::string because two character pointers
                             // cannot be joined with +.
                             return std::string(name(info.param.first)) + "Then" + name(info.param.second);
                         });

TEST(Connection, ImmutableModeOpensPathsWithURICharacters) {
    TempDirectory folder;
    // In a URI, ? starts the parameters, # the fragment and % an escape. Immutable mode opens
    // through a URI, so these characters have to be escaped on the way.
    const std::string path = folder / "odd ?#% name.sqlite";
    Connection(path, options(Mode::readWriteCreate)).execute("CREATE TABLE t (x); INSERT INTO t VALUES (7);");
    Connection reader(path, OpenOptions::immutableReader());
    EXPECT_EQ(reader.scalarInt("SELECT x FROM t"), 7);
    // path() gives back the plain path, not the URI built from it.
    EXPECT_EQ(reader.path(), path);
    // An unescaped question mark would have cut the name to "odd ".
    EXPECT_FALSE(std::filesystem::exists(folder / "odd "));
}

TEST(Connection, ExecuteRunsScriptsAndSkipsEmptyText) {
    Connection connection(":memory:", options(Mode::readWriteCreate));
    EXPECT_NO_THROW(connection.execute(""));
    EXPECT_NO_THROW(connection.execute("  -- only a comment\n"));
    // Rows of a SELECT inside a script are discarded, and a comment after the last statement is
    // not an error. Text without any statement is accepted here, while prepare() rejects it.
    connection.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1); SELECT * FROM t; -- trailing\n");
    EXPECT_EQ(connection.scalarInt("SELECT count(*) FROM t"), 1);
}

TEST(Connection, ScriptFailureKeepsEarlierStatementsAndQuotesTheRest) {
    Connection connection(":memory:", options(Mode::readWriteCreate));
    // Puts more than 300 characters after the failure point. The first statement and its blank
    // take 32, so the quote must be those 32 followed by 268 of the 400 spaces: it is cut at a
    // fixed length and its end is not trimmed.
    const std::string rest = "INSERT INTO nowhere VALUES (1); " + std::string(400, ' ') + "SELECT 1;" + std::string(400, 'x');
    // The line break and two spaces before the failing statement must not appear in the quote,
    // which starts at INSERT.
    const SQLiteError error = thrown<SQLiteError>([&] { connection.execute("CREATE TABLE t (x);\n  " + rest + "\n"); });
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.message(), "no such table: nowhere");
    EXPECT_EQ(error.sql(), rest.substr(0, 300));
    // A script is not wrapped in a transaction, so what ran before the failure stays.
    EXPECT_EQ(connection.tableNames(), std::vector<std::string>{"t"});
}

// A statement that compiles but fails while running is quoted alone, unlike a compile failure,
// which quotes the rest of the script.
TEST(Connection, ScriptStepFailureCarriesTheStatementSQL) {
    Connection connection(":memory:", options(Mode::readWriteCreate));
    const SQLiteError error = thrown<SQLiteError>([&] {
        connection.execute("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
    });
    EXPECT_TRUE(error.isConstraint());
    // 2067 is the extended code for a UNIQUE violation. Its low byte, 2067 - 2048 = 19, is the
    // general constraint code.
    EXPECT_EQ(error.extendedCode(), 2067);
    // SQLite's own text of the statement, from just after the previous one.
    EXPECT_EQ(error.sql(), " INSERT INTO t VALUES (1);");
    // The first row stays and the fourth statement is not reached, so one row is left.
    EXPECT_EQ(connection.scalarInt("SELECT count(*) FROM t"), 1);
}

TEST(Connection, PrepareCompilesOnlyTheFirstStatement) {
    Connection connection(":memory:", options(Mode::readWriteCreate));
    connection.execute("CREATE TABLE t (x)");
    // The text after the first statement is ignored without an error; a script with several
    // statements belongs in execute().
    connection.run("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
    EXPECT_EQ(connection.scalarInt("SELECT count(*) FROM t"), 1);

    for (const std::string text : {"", "   ", "-- nothing"}) {
        const SQLiteError error = thrown<SQLiteError>([&] { connection.prepare(text); });
        // 21 is SQLITE_MISUSE. SQLite itself compiles such text to nothing without complaint, so
        // this error is raised by the connection, with the text attached as it was given.
        EXPECT_EQ(error, SQLiteError(21, 21, "empty statement", text));
    }
    const SQLiteError error = thrown<SQLiteError>([&] { connection.prepare("SELEC 1"); });
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.sql(), "SELEC 1");
}

// The counter lets a caller see whether statements are reused or compiled anew.
TEST(Connection, CountsTheStatementsItCompiles) {
    Connection connection(":memory:", options(Mode::readWriteCreate));
    connection.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    // The two statements that execute() ran are not counted.
    EXPECT_EQ(connection.preparedStatementCount(), 0u);
    Statement statement = connection.prepare("SELECT x FROM t WHERE x = ?");
    // Binding new values and running again reuses the compiled statement, so two runs count once.
    statement.bind(1).all();
    statement.bind(2).all();
    EXPECT_EQ(connection.preparedStatementCount(), 1u);
    connection.query("SELECT x FROM t");
    connection.scalarInt("SELECT count(*) FROM t");
    connection.run("INSERT INTO t VALUES (?)", 3);
    // One prepare(), then one each for query(), scalarInt() and run(), gives 4.
    EXPECT_EQ(connection.preparedStatementCount(), 4u);
    // A statement that does not compile is not counted.
    EXPECT_THROW(connection.prepare("SELEC 1"), SQLiteError);
    EXPECT_EQ(connection.preparedStatementCount(), 4u);
}

TEST(Connection, ScalarIntConvertsTheFirstValue) {
    Connection connection(":memory:", options(Mode::readWriteCreate));
    // Integers pass unchanged and reals lose their fraction towards zero, so -2.9 gives -2. Text
    // counts only if all of it is an optional sign and digits: ' 12' and '12x' give nothing.
    // Values outside 64 bits, such as the twenty nines or 1e300, give nothing instead of being
    // clamped, as do NULL, blobs and an empty result.
    const struct {
        const char* sql;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"SELECT 12", 12},
        {"SELECT '12'", 12},
        {"SELECT '-12'", -12},
        {"SELECT '+12'", 12},
        {"SELECT ' 12'", std::nullopt},
        {"SELECT '12x'", std::nullopt},
        {"SELECT ''", std::nullopt},
        {"SELECT '99999999999999999999'", std::nullopt},
        {"SELECT 2.9", 2},
        {"SELECT -2.9", -2},
        {"SELECT 1e300", std::nullopt},
        {"SELECT NULL", std::nullopt},
        {"SELECT x'01'", std::nullopt},
        {"SELECT 1 WHERE 0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(connection.scalarInt(c.sql), c.expected) << c.sql;
    // scalar() gives null when there is no row, so its result does not tell a missing row from a
    // stored NULL.
    EXPECT_EQ(connection.scalar("SELECT 1 WHERE 0"), SQLiteValue::null());
    EXPECT_EQ(connection.scalar("SELECT ?, 2", "a"), SQLiteValue::text("a"));
}

TEST(Connection, UserVersionAndSchemaQueries) {
    Connection connection(":memory:", options(Mode::readWriteCreate));
    EXPECT_EQ(connection.userVersion(), 0);
    connection.setUserVersion(7);
    EXPECT_EQ(connection.userVersion(), 7);

    connection.execute(
        "CREATE TABLE b (id INTEGER PRIMARY KEY, name TEXT, name2);"
        "CREATE TABLE a (x);"
        "CREATE VIRTUAL TABLE f USING fts5(body);"
        "CREATE TRIGGER b_no_delete BEFORE DELETE ON b BEGIN SELECT RAISE(ABORT, 'no'); END;"
        "CREATE TRIGGER a_touch AFTER INSERT ON a BEGIN SELECT 1; END;");
    // Sorted by name, not by creation: b was created before a. The tables that FTS5 makes for f
    // are listed too, so a caller that expects only declared tables has to filter them.
    EXPECT_EQ(connection.tableNames(),
              (std::vector<std::string>{"a", "b", "f", "f_config", "f_content", "f_data", "f_docsize", "f_idx"}));
    EXPECT_EQ(connection.triggerNames(), (std::vector<std::string>{"a_touch", "b_no_delete"}));
    // Columns keep their declared order. An unknown table gives an empty list and not an error, as
    // the next check shows.
    EXPECT_EQ(connection.columnNames("b"), (std::vector<std::string>{"id", "name", "name2"}));
    EXPECT_TRUE(connection.columnNames("missing").empty());
    EXPECT_EQ(connection.integrityCheck(), std::vector<std::string>{"ok"});
}

TEST(Connection, TransactionCommitsTheBodyAndReturnsItsValue) {
    Connection connection(":memory:", options(Mode::readWriteCreate));
    connection.execute("CREATE TABLE t (x)");
    const std::int64_t id = connection.transaction(Connection::TransactionKind::immediate, [&] {
        EXPECT_TRUE(connection.isInTransaction());
        connection.run("INSERT INTO t VALUES (?)", 5);
        return connection.lastInsertRowID();
    });
    // The body's result is handed out after the commit; it is the first row id of an empty table.
    EXPECT_EQ(id, 1);
    EXPECT_FALSE(connection.isInTransaction());
    // COMMIT does not reset SQLite's change count, so the body's one INSERT can still be read
    // afterwards.
    EXPECT_EQ(connection.changes(), 1);
    EXPECT_EQ(connection.scalarInt("SELECT x FROM t"), 5);
}

TEST(Connection, TransactionRollsBackAndRethrowsTheBodyError) {
    Connection connection(":memory:", options(Mode::readWriteCreate));
    connection.execute("CREATE TABLE t (x)");
    // The exception leaves with its own type after the rollback, so callers can still catch what
    // the body threw.
    EXPECT_THROW(connection.transaction(Connection::TransactionKind::deferred,
                                        [&] {
                                            connection.run("INSERT INTO t VALUES (1)");
                                            throw std::runtime_error("body failed");
                                        }),
                 std::runtime_error);
    EXPECT_FALSE(connection.isInTransaction());
    EXPECT_EQ(connection.scalarInt("SELECT count(*) FROM t"), 0);

    // The body ended the transaction itself: no ROLLBACK follows, and the body's error stands.
    const SQLiteError error = thrown<SQLiteError>([&] {
        connection.transaction(Connection::TransactionKind::exclusive, [&] {
            // After this, SQLite is no longer in a transaction. A second ROLLBACK would fail with
            // an error of its own and hide the one from the next line.
            connection.execute("ROLLBACK");
            connection.execute("SELECT * FROM nowhere");
        });
    });
    EXPECT_EQ(error.message(), "no such table: nowhere");
}

TEST(Connection, TransactionReportsAFailedCommit) {
    TempDirectory folder;
    // Foreign keys have to be on, or the orphaned child row would be accepted and the commit would
    // succeed.
    Connection connection(folder / "fk.sqlite", options(Mode::readWriteCreate, false, true));
    connection.execute(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (parent_id REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    bool bodyRan = false;
    const SQLiteError error = thrown<SQLiteError>([&] {
        connection.transaction(Connection::TransactionKind::immediate, [&] {
            // There is no parent 9. Because the reference is deferred, the INSERT succeeds and the
            // violation comes up only at COMMIT.
            connection.run("INSERT INTO child VALUES (9)");
            bodyRan = true;
            return 1;
        });
    });
    EXPECT_TRUE(bodyRan);
    EXPECT_TRUE(error.isConstraint());
    EXPECT_EQ(error.sql(), "COMMIT");
    // SQLite leaves the transaction open when a COMMIT fails for this reason, so the rollback has
    // to be done by transaction() or the connection would stay inside it.
    EXPECT_FALSE(connection.isInTransaction());
    EXPECT_EQ(connection.scalarInt("SELECT count(*) FROM child"), 0);
}

TEST(Connection, TransactionKindTexts) {
    using Kind = Connection::TransactionKind;
    for (const Kind kind : {Kind::deferred, Kind::immediate, Kind::exclusive}) {
        EXPECT_EQ(transactionKindFromText(toText(kind)), kind);
    }
    EXPECT_EQ(toText(Kind::immediate), "IMMEDIATE");
    // Only the upper-case form that toText() writes is read back.
    EXPECT_EQ(transactionKindFromText("immediate"), std::nullopt);
}

// The journal mode is stored in the database header, so a page-by-page copy of a WAL source would
// be a WAL database as well; the backup switches it back.
TEST(Connection, BackupWritesARollbackJournalCopy) {
    TempDirectory folder;
    Connection connection(folder / "source.sqlite", options(Mode::readWriteCreate, true));
    connection.execute("CREATE TABLE t (x); INSERT INTO t VALUES ('kept');");
    connection.backup(folder / "copy.sqlite");

    // Opened without asking for WAL, so the mode read next is the one stored in the file.
    Connection copy(folder / "copy.sqlite", options(Mode::readWrite));
    EXPECT_EQ(copy.journalMode(), "delete");
    EXPECT_EQ(copy.scalar("SELECT x FROM t"), SQLiteValue::text("kept"));
}

// In steps, the copy is still one state of the source: a write by another connection between
// two steps is not in it, nor does it start the copy over.
TEST(Connection, BackupInStepsCopiesOneStateAndReportsItsPages) {
    TempDirectory folder;
    Connection connection(folder / "source.sqlite", options(Mode::readWriteCreate, true));
    // 200 rows of 3000 random bytes come to about 600,000 bytes. With SQLite's default pages of
    // 4096 bytes that is far more than the ten pages of one step, so several reports are certain.
    connection.execute("CREATE TABLE t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                       "INSERT INTO t SELECT randomblob(3000) FROM n;");
    Connection writer(folder / "source.sqlite", options(Mode::readWrite, true));
    std::vector<std::pair<int, int>> reports;
    connection.backup(folder / "copy.sqlite", 10, [&](int done, int total) {
        // Writes once, after the first ten pages have been copied and while more are left. The
        // source is in WAL mode, so the writer is not blocked by the copy's read.
        if (reports.empty()) writer.execute("INSERT INTO t VALUES ('late')");
        reports.emplace_back(done, total);
    });
    ASSERT_GE(reports.size(), 3u);
    const int pages = reports.back().second;
    // The first report already carries the final total, so the late row did not make the copy
    // larger.
    EXPECT_EQ(reports.front(), std::make_pair(10, pages));
    EXPECT_EQ(reports.back(), std::make_pair(pages, pages));
    // Progress must rise with every report; a copy that started over would fall back.
    for (std::size_t index = 1; index < reports.size(); ++index) EXPECT_GT(reports[index].first, reports[index - 1].first);
    // Holding one state of the source takes an open read transaction, which has to be ended once
    // the copy is done.
    EXPECT_FALSE(connection.isInTransaction());
    Connection copy(folder / "copy.sqlite", options(Mode::readWrite));
    // 200 and not 201: the late row is missing from the copy.
    EXPECT_EQ(copy.scalar("SELECT count(*) FROM t"), SQLiteValue::integer(200));
    EXPECT_EQ(copy.integrityCheck(), std::vector<std::string>{"ok"});

    // What the callback throws stops the copy and comes out of it.
    int calls = 0;
    const auto stopped = thrown<std::out_of_range>([&] {
        connection.backup(folder / "stopped.sqlite", 10, [&](int, int) {
            if (++calls == 2) throw std::out_of_range("stop");
        });
    });
    EXPECT_STREQ(stopped.what(), "stop");
    // The throw at the second report ends the copy, so there is no third call, and the transaction
    // is closed on this path as well.
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(connection.isInTransaction());
}

TEST(Connection, AnIntegrityCheckStopsWithWhatItsStepThrows) {
    TempDirectory folder;
    Connection connection(folder / "source.sqlite", options(Mode::readWriteCreate));
    // 5000 rows and an index give the check enough work to call the step more than once.
    connection.execute("CREATE TABLE t (x); CREATE INDEX tx ON t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                       "SELECT i + 1 FROM n WHERE i < 5000) INSERT INTO t SELECT i FROM n;");
    int steps = 0;
    EXPECT_EQ(connection.integrityCheck([&] { ++steps; }), std::vector<std::string>{"ok"});
    EXPECT_GT(steps, 1);
    const auto stopped = thrown<std::out_of_range>([&] {
        // Unlike a finding of the check, which comes back as text, the step's exception ends the
        // check and reaches the caller with its own type.
        connection.integrityCheck([] { throw std::out_of_range("stop"); });
    });
    EXPECT_STREQ(stopped.what(), "stop");
    // The step is gone with its check.
    EXPECT_EQ(connection.integrityCheck(), std::vector<std::string>{"ok"});
}

TEST(Connection, BackupIntoAMissingFolderFails) {
    TempDirectory folder;
    Connection connection(folder / "source.sqlite", options(Mode::readWriteCreate));
    const std::string target = folder / "no such folder" / "copy.sqlite";
    const SQLiteError error = thrown<SQLiteError>([&] { connection.backup(target); });
    // The message names the target, because the failure concerns the copy and not the connection
    // the call was made on.
    EXPECT_EQ(error, SQLiteError(14, 14, "cannot create backup at " + target));
}

// A destination in write-ahead-log mode cannot take another page size, so the copy itself
// fails; one that another connection still reads cannot leave that mode afterwards.
TEST(Connection, BackupFailuresNameTheirStep) {
    TempDirectory folder;
    Connection source(folder / "source.sqlite", options(Mode::readWriteCreate));
    // The page size has to be set before the first table is created; after that SQLite keeps the
    // size the file has.
    source.execute("PRAGMA page_size = 8192; CREATE TABLE t (x); INSERT INTO t VALUES ('kept');");

    const std::string otherPageSize = folder / "other-page-size.sqlite";
    {
        Connection destination(otherPageSize, options(Mode::readWriteCreate));
        // The inner block closes this connection, so what stops the copy is the file's own WAL
        // mode and its 1024-byte pages against the source's 8192.
        destination.execute("PRAGMA page_size = 1024; PRAGMA journal_mode = WAL; CREATE TABLE u (y);");
    }
    const SQLiteError copyFailed = thrown<SQLiteError>([&] { source.backup(otherPageSize); });
    EXPECT_EQ(copyFailed.code(), 8) << copyFailed.what();  // SQLITE_READONLY
    EXPECT_TRUE(copyFailed.message().starts_with("backup failed: ")) << copyFailed.what();

    const std::string stillRead = folder / "still-read.sqlite";
    {
        Connection destination(stillRead, options(Mode::readWriteCreate));
        // The same page size as the source, so the copy succeeds and the failure moves to the step
        // after it.
        destination.execute("PRAGMA page_size = 8192; PRAGMA journal_mode = WAL; CREATE TABLE u (y);");
    }
    Connection reader(stillRead, options(Mode::readOnly, true));
    // The query makes the reader really attach to the log. Leaving WAL mode needs the database to
    // oneself, which this open connection prevents.
    EXPECT_EQ(reader.scalar("SELECT count(*) FROM u"), SQLiteValue::integer(0));
    const SQLiteError switchFailed = thrown<SQLiteError>([&] { source.backup(stillRead); });
    EXPECT_EQ(switchFailed.code(), 5) << switchFailed.what();  // SQLITE_BUSY
    EXPECT_TRUE(switchFailed.message().starts_with("backup journal switch failed: ")) << switchFailed.what();
    // The copy itself is whole; only its journal mode stayed.
    EXPECT_EQ(reader.scalar("SELECT x FROM t"), SQLiteValue::text("kept"));
}

TEST(Connection, InterruptStopsARunningStatement) {
    Connection connection(":memory:", options(Mode::readWriteCreate));
    std::atomic<bool> started = false;
    std::thread interrupter([&] {
        while (!started) std::this_thread::yield();
        // An interrupt that arrives before the statement runs has no effect on it, so the flag
        // alone is not enough; the pause gives step() time to begin.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        connection.interrupt();
    });
    const SQLiteError error = thrown<SQLiteError>([&] {
        // The recursion has no end and count(*) gives no row until it is finished, so only the
        // interrupt can make step() return.
        Statement endless = connection.prepare(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
        started = true;
        endless.step();
    });
    // Joined before anything is checked, so the thread is done with the connection and the flag
    // before they go out of scope.
    interrupter.join();
    EXPECT_TRUE(error.isInterrupted());
    // The interrupt ends the running statement only; the connection can still be used.
    EXPECT_EQ(connection.scalarInt("SELECT 1"), 1);
}

TEST(Connection, ClosesOnceAndFailsCleanlyAfterwards) {
    Connection connection(":memory:", options(Mode::readWriteCreate));
    connection.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);");
    Statement statement = connection.prepare("SELECT x FROM t");

    // Two threads close at the same moment, and both calls have to return normally whichever comes
    // first. Closing again or interrupting afterwards does nothing.
    std::thread other([&] { connection.close(); });
    connection.close();
    other.join();
    connection.close();
    connection.interrupt();

    const SQLiteError closed(21, 21, "the connection is closed");
    EXPECT_EQ(thrown<SQLiteError>([&] { connection.execute("SELECT 1"); }), closed);
    EXPECT_EQ(thrown<SQLiteError>([&] { connection.lastInsertRowID(); }), closed);
    // The statement was prepared before the close and still exists, so it has to notice the closed
    // connection and report it instead of stepping.
    const SQLiteError fromStatement = thrown<SQLiteError>([&] { statement.step(); });
    EXPECT_EQ(fromStatement.code(), 21);
    EXPECT_EQ(fromStatement.message(), "the connection is closed");
}

// Destroying the connection counts as closing it: a statement that is still around gives the same
// error.
TEST(Connection, StatementOutlivingItsConnectionFailsCleanly) {
    std::optional<Statement> statement;
    {
        Connection connection(":memory:", options(Mode::readWriteCreate));
        statement.emplace(connection.prepare("SELECT 1"));
    }
    EXPECT_EQ(thrown<SQLiteError>([&] { statement->all(); }).message(), "the connection is closed");
    // Binding fails as well, even with no values, so the error does not wait for the first step.
    EXPECT_EQ(thrown<SQLiteError>([&] { statement->bind({}); }).message(), "the connection is closed");
}

TEST(Connection, MovedConnectionKeepsWorking) {
    Connection first(":memory:", options(Mode::readWriteCreate));
    first.execute("CREATE TABLE t (x)");
    Connection second = std::move(first);
    second.run("INSERT INTO t VALUES (1)");
    EXPECT_EQ(second.scalarInt("SELECT count(*) FROM t"), 1);
    // A moved-from connection behaves like a closed one and gives an ordinary error, so using it
    // by mistake does not crash.
    EXPECT_EQ(thrown<SQLiteError>([&] { first.execute("SELECT 1"); }).message(), "the connection is closed");
}

}  // namespace
}  // namespace cobaltmere::sqlitekit
