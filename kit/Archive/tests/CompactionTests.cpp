#include "Archive/Compaction.h"

#include "Archive/Archive.h"
#include "SQLiteKit/Connection.h"
#include "SQLiteKit/SQLiteError.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cobaltmere::archive {
namespace {

using testsupport::FixtureArchive;
using testsupport::thrown;
namespace fs = std::filesystem;

fs::path copyPath(FixtureArchive& fixture) { return fixture.root() / preCompactCopyName; }

CompactionEnvironment withSpace(std::optional<std::int64_t> bytes) {
    CompactionEnvironment environment;
    environment.availableSpace = [bytes](const fs::path&) { return bytes; };
    return environment;
}

void addMessages(FixtureArchive& fixture, int count) {
    for (int i = 0; i < count; ++i) {
        fixture.addMessage({.guid = "m" + std::to_string(i), .sourceRowID = i + 1,
                            .text = std::u16string(200, u'x')});
    }
}

TEST(Compaction, ReadOnlyArchiveIsRefusedBeforeAnythingElse) {
    FixtureArchive fixture;
    fixture.close();
    auto readOnly = fixture.openReadOnly();
    const auto error = thrown<CompactError>([&] { compact(*readOnly, withSpace(0)); });
    EXPECT_EQ(error, CompactError::notWritable());
    EXPECT_STREQ(error.what(), "the archive was opened read-only");
}

TEST(Compaction, NeedsTwiceTheDatabasePlusFiftyMillionBytes) {
    FixtureArchive fixture;
    addMessages(fixture, 50);
    const std::int64_t needed = 2 * databaseBytes(fixture.archive().layout) + 50'000'000;

    const auto error = thrown<CompactError>([&] { compact(fixture.archive(), withSpace(needed - 1)); });
    EXPECT_EQ(error, CompactError::notEnoughSpace(needed, needed - 1));
    EXPECT_FALSE(fs::exists(copyPath(fixture)));

    const auto done = compact(fixture.archive(), withSpace(needed));
    EXPECT_GT(done.bytesBefore, 0);
    EXPECT_FALSE(fs::exists(copyPath(fixture)));
}

// The database files' sizes as the file system reports them.
std::int64_t filesOnDisk(FixtureArchive& fixture) {
    std::int64_t total = 0;
    for (const char* name : {"archive.sqlite", "archive.sqlite-wal"}) {
        std::error_code error;
        const auto size = fs::file_size(fixture.root() / name, error);
        if (!error) total += static_cast<std::int64_t>(size);
    }
    return total;
}

// Statistics rows interleaved with messages, then dropped as a rebuild drops them: the freed
// pages lie between pages still in use, and only a compaction gives them back. Free space
// that cannot be asked for does not stop it.
TEST(Compaction, ReclaimsTheSpaceOfDeletedRowsWhateverTheFreeSpace) {
    FixtureArchive fixture;
    const std::string longName(3000, 'n');
    fixture.defaultImportID();  // its run is written in a transaction of its own
    fixture.connection().execute("BEGIN IMMEDIATE");
    for (int i = 0; i < 300; ++i) {
        const std::int64_t chat = fixture.addChat({.guid = "chat-" + std::to_string(i)});
        fixture.addMessage({.guid = "m" + std::to_string(i), .chatID = chat, .sourceRowID = i + 1,
                            .text = std::u16string(300, u'x')});
        fixture.connection().run(
            "INSERT INTO conversation_stats (chat_id, name, message_count, bytes_verified, bytes_on_phone, "
            "missing_count) VALUES (?, ?, 1, 0, 0, 0)",
            chat, longName + std::to_string(i));
    }
    fixture.connection().execute("COMMIT");
    fixture.connection().execute("DELETE FROM conversation_stats");
    fixture.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::int64_t pageSize = *fixture.connection().scalarInt("PRAGMA page_size");
    const std::int64_t freePages = *fixture.connection().scalarInt("PRAGMA freelist_count");
    // At least the statistics' own bytes were freed.
    ASSERT_GE(freePages * pageSize, 300 * 3000);
    const std::int64_t before = filesOnDisk(fixture);

    const auto result = compact(fixture.archive(), withSpace(std::nullopt));
    fixture.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(result.bytesBefore, before);
    EXPECT_LE(result.bytesAfter, before - freePages * pageSize);
    EXPECT_LE(filesOnDisk(fixture), result.bytesAfter);
    EXPECT_EQ(fixture.connection().scalarInt("PRAGMA freelist_count"), 0);
    EXPECT_EQ(fixture.connection().scalarInt("SELECT count(*) FROM message"), 300);
    EXPECT_FALSE(fs::exists(copyPath(fixture)));
}

TEST(Compaction, ReplacesAStaleCopyAndKeepsEveryRow) {
    FixtureArchive fixture;
    addMessages(fixture, 200);
    fixture.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    testsupport::writeFile(copyPath(fixture), "left by an earlier failed run");
    const std::int64_t before = filesOnDisk(fixture);

    const auto result = compact(fixture.archive(), withSpace(std::nullopt));
    EXPECT_EQ(result.bytesBefore, before);
    EXPECT_EQ(result.bytesAfter, filesOnDisk(fixture));
    EXPECT_FALSE(fs::exists(copyPath(fixture)));
    EXPECT_EQ(fixture.connection().scalarInt("SELECT count(*) FROM message"), 200);
    EXPECT_EQ(fixture.connection().integrityCheck(), std::vector<std::string>{"ok"});
}

// A compacted copy that fails its own check is no copy to restore: it goes, and the archive,
// which never took its pages, is as it was.
TEST(Compaction, ACopyThatFailsItsCheckIsRemovedAndTheArchiveLeftAsItWas) {
    FixtureArchive fixture;
    addMessages(fixture, 3);
    fixture.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto pagesBefore = fixture.connection().scalarInt("PRAGMA page_count");
    CompactionEnvironment environment = withSpace(std::nullopt);
    environment.copyIntegrityCheck = [](sqlitekit::Connection&) {
        return std::vector<std::string>{"row 3 missing from index x", "wrong # of entries in index x"};
    };
    const auto error = thrown<CompactError>([&] { compact(fixture.archive(), environment); });
    EXPECT_EQ(error.kind(), CompactError::Kind::integrityFailed);
    EXPECT_STREQ(error.what(),
                 "the compacted copy failed its integrity check (row 3 missing from index x; wrong # of entries "
                 "in index x); the archive was left as it was");
    EXPECT_FALSE(fs::exists(copyPath(fixture)));
    EXPECT_EQ(fixture.connection().scalarInt("PRAGMA page_count"), pagesBefore);
    EXPECT_EQ(fixture.connection().scalarInt("SELECT count(*) FROM message"), 3);
}

// The archive failing its check after taking the copy's pages: the copy, which passed its own,
// stays, and the sentence says it is the compacted copy, not one from before compacting.
TEST(Compaction, AnArchiveThatFailsItsCheckAfterwardsKeepsTheCheckedCompactedCopyAndSaysWhatItIs) {
    FixtureArchive fixture;
    addMessages(fixture, 3);
    CompactionEnvironment environment = withSpace(std::nullopt);
    environment.integrityCheck = [](sqlitekit::Connection&) {
        return std::vector<std::string>{"row 3 missing from index x", "wrong # of entries in index x"};
    };
    const auto error = thrown<CompactError>([&] { compact(fixture.archive(), environment); });
    EXPECT_EQ(error.kind(), CompactError::Kind::archiveIntegrityFailed);
    EXPECT_STREQ(error.what(),
                 "the archive failed its integrity check after compacting (row 3 missing from index x; wrong # of "
                 "entries in index x); archive.sqlite.pre-compact.bak is the compacted copy, which passed its check");
    ASSERT_TRUE(fs::exists(copyPath(fixture)));
    struct stat info;
    ASSERT_EQ(::stat(copyPath(fixture).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // What the sentence says it is: the archive's rows, compacted, and whole.
    sqlitekit::Connection copy(copyPath(fixture).string(), sqlitekit::OpenOptions::immutableReader());
    EXPECT_EQ(copy.scalarInt("SELECT count(*) FROM message"), 3);
    EXPECT_EQ(copy.scalarInt("PRAGMA freelist_count"), 0);
    EXPECT_EQ(copy.integrityCheck(), std::vector<std::string>{"ok"});
}

// What a compaction killed midway leaves beside the archive: a copy torn during VACUUM INTO,
// with the journal SQLite keeps beside it meanwhile, or a whole one when it was killed later.
// The archive itself is whole either way.
class CompactionLeftover : public ::testing::TestWithParam<bool> {
protected:
    void leave(FixtureArchive& fixture) {
        addMessages(fixture, 200);
        if (!GetParam()) fixture.connection().run("VACUUM INTO ?", copyPath(fixture).string());
        fixture.close();
        if (GetParam()) killedWhileCopying(fixture);
        ASSERT_TRUE(fs::exists(copyPath(fixture)));
    }

    // A process that compacts and ends, as if killed, once SQLite has begun writing the copy and
    // its journal.
    static void killedWhileCopying(FixtureArchive& fixture) {
        const std::string database = ArchiveLayout(fixture.root()).database().string();
        const std::string copy = copyPath(fixture).string();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            sqlite3* connection = nullptr;
            if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(2);
            // A small cache makes SQLite write the copy as it goes.
            sqlite3_exec(connection, "PRAGMA cache_size = 2", nullptr, nullptr, nullptr);
            static std::string journal;
            static std::string copied;
            journal = copy + "-journal";
            copied = copy;
            sqlite3_progress_handler(
                connection, 100,
                [](void*) {
                    struct stat info {};
                    if (::access(journal.c_str(), F_OK) == 0 && ::stat(copied.c_str(), &info) == 0 && info.st_size > 0) {
                        ::_exit(0);
                    }
                    return 0;
                },
                nullptr);
            const std::string vacuum = "VACUUM INTO '" + copy + "'";
            sqlite3_exec(connection, vacuum.c_str(), nullptr, nullptr, nullptr);
            ::_exit(3);  // it finished: nothing was torn
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the compacting process ended with " << status;
    }

    static std::vector<fs::path> leftoversThere(FixtureArchive& fixture) {
        std::vector<fs::path> there;
        for (const auto& entry : fs::directory_iterator(fixture.root())) {
            if (entry.path().filename().string().starts_with(preCompactCopyName)) there.push_back(entry.path());
        }
        return there;
    }
};

TEST_P(CompactionLeftover, GoesWithItsJournalAtTheNextWritableOpenOnceTheArchivePassesItsCheck) {
    FixtureArchive fixture;
    ASSERT_NO_FATAL_FAILURE(leave(fixture));
    if (GetParam()) {
        ASSERT_TRUE(fs::exists(fixture.root() / (std::string(preCompactCopyName) + "-journal")));
    }
    const auto left = leftoversThere(fixture);
    // A read-only open changes nothing.
    Archive::open(fixture.root(), Archive::Mode::readOnly, "0.0.0-test")->close();
    EXPECT_EQ(leftoversThere(fixture), left);

    auto archive = Archive::open(fixture.root(), Archive::Mode::readWrite, "0.0.0-test");
    EXPECT_EQ(leftoversThere(fixture), std::vector<fs::path>{});
    EXPECT_EQ(archive->connection.scalarInt("SELECT count(*) FROM message"), 200);
    archive->close();
}

// An archive that fails its check may need the copy: it stays, journal and all.
TEST_P(CompactionLeftover, StaysBesideAnArchiveThatFailsItsCheck) {
    FixtureArchive fixture;
    ASSERT_NO_FATAL_FAILURE(leave(fixture));
    {
        // An index whose entries are no longer those of its table.
        sqlite3* connection = nullptr;
        ASSERT_EQ(sqlite3_open(ArchiveLayout(fixture.root()).database().c_str(), &connection), SQLITE_OK);
        for (const char* statement :
             {"CREATE TABLE scratch (a, b)", "CREATE INDEX scratch_a ON scratch (a)",
              "INSERT INTO scratch VALUES (1, -1), (2, -2), (3, -3)", "PRAGMA writable_schema = ON",
              "UPDATE sqlite_schema SET sql = 'CREATE INDEX scratch_a ON scratch (b)' WHERE name = 'scratch_a'"}) {
            EXPECT_EQ(sqlite3_exec(connection, statement, nullptr, nullptr, nullptr), SQLITE_OK) << statement;
        }
        sqlite3_close(connection);
    }
    const auto left = leftoversThere(fixture);
    auto archive = Archive::open(fixture.root(), Archive::Mode::readWrite, "0.0.0-test");
    ASSERT_NE(archive->connection.integrityCheck(), std::vector<std::string>{"ok"});
    EXPECT_EQ(leftoversThere(fixture), left);
    archive->close();
}

// A compaction running in another process holds the import lock while it writes its copy: an
// open meanwhile leaves the copy alone.
TEST_P(CompactionLeftover, StaysWhileACompactionHoldsTheImportLock) {
    FixtureArchive fixture;
    ASSERT_NO_FATAL_FAILURE(leave(fixture));
    const auto left = leftoversThere(fixture);
    const int held = ::open(ArchiveLayout(fixture.root()).importLock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    Archive::open(fixture.root(), Archive::Mode::readWrite, "0.0.0-test")->close();
    EXPECT_EQ(leftoversThere(fixture), left);
    ::close(held);
    Archive::open(fixture.root(), Archive::Mode::readWrite, "0.0.0-test")->close();
    EXPECT_EQ(leftoversThere(fixture), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(WholeOrTorn, CompactionLeftover, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Torn" : "Whole"); });

// A small memory file system mounted over a folder for one test, unmounted when it ends.
// Mounting needs root; the test says so and stops without it.
class SmallDisk {
public:
    SmallDisk(const fs::path& folder, std::int64_t bytes) : folder_(folder) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        error_ = mounted_ ? 0 : errno;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    std::string why() const { return "cannot mount a small disk: " + std::string(std::strerror(error_)); }

private:
    fs::path folder_;
    bool mounted_ = false;
    int error_ = 0;
};

// SQLite's temporary folder for the connections of this process, for the duration of one test.
class SQLiteTemporaryFolder {
public:
    explicit SQLiteTemporaryFolder(const fs::path& folder) : previous_(sqlite3_temp_directory) {
        sqlite3_temp_directory = sqlite3_mprintf("%s", folder.c_str());
    }
    ~SQLiteTemporaryFolder() {
        sqlite3_free(sqlite3_temp_directory);
        sqlite3_temp_directory = previous_;
    }
    SQLiteTemporaryFolder(const SQLiteTemporaryFolder&) = delete;
    SQLiteTemporaryFolder& operator=(const SQLiteTemporaryFolder&) = delete;

private:
    char* previous_;
};

// The system's temporary folder may lie on a small or nearly full disk while the archive's has
// room: compacting needs room only where its space was checked.
TEST(Compaction, NeedsNoRoomInTheSystemsTemporaryFolder) {
    FixtureArchive fixture;
    addMessages(fixture, 400);
    fixture.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    // A page cache of a few pages stands in for an archive many times larger than the cache:
    // SQLite writes a temporary database to its folder only once the cache cannot hold it.
    fixture.connection().execute("PRAGMA cache_size = 20");
    const testsupport::TempDirectory temporary;
    const SmallDisk small(temporary.path(), 8192);
    if (!small.mounted()) GTEST_SKIP() << small.why();
    const SQLiteTemporaryFolder redirected(temporary.path());

    compact(fixture.archive(), withSpace(std::nullopt));
    EXPECT_FALSE(fs::exists(copyPath(fixture)));
    EXPECT_EQ(fixture.connection().scalarInt("SELECT count(*) FROM message"), 400);
    EXPECT_EQ(fixture.connection().integrityCheck(), std::vector<std::string>{"ok"});
}

// A disk that fills while compacting (the free-space figure was wrong, or something else wrote
// meanwhile) ends the compaction with SQLite's disk-full error, the archive as it was and no
// full-size copy left to fill it further.
TEST(Compaction, ADiskThatFillsLeavesTheArchiveAsItWasAndNoCopy) {
    const testsupport::TempDirectory parent;
    const fs::path disk = parent / "disk";
    fs::create_directory(disk);
    std::int64_t databaseSize = 0;
    {
        FixtureArchive fixture;
        addMessages(fixture, 600);
        fixture.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
        databaseSize = databaseBytes(fixture.archive().layout);
        fixture.close();
        // Every connection is closed: a plain file copy is a whole archive.
        const SmallDisk small(disk, databaseSize + databaseSize / 2);
        if (!small.mounted()) GTEST_SKIP() << small.why();
        fs::copy(fixture.root(), disk / "Archive", fs::copy_options::recursive);
        auto archive = Archive::open(disk / "Archive", Archive::Mode::readWrite, "0.0.0-test");
        const auto error = thrown<sqlitekit::SQLiteError>([&] { compact(*archive, withSpace(std::nullopt)); });
        EXPECT_EQ(error.code(), SQLITE_FULL) << error.what();
        EXPECT_FALSE(fs::exists(disk / "Archive" / std::string(preCompactCopyName)));
        EXPECT_EQ(archive->connection.scalarInt("SELECT count(*) FROM message"), 600);
        EXPECT_EQ(archive->connection.integrityCheck(), std::vector<std::string>{"ok"});
        archive->close();
    }
}

TEST(Compaction, DatabaseSizeCountsTheMainFileAndTheLogButNotSharedMemory) {
    testsupport::TempDirectory folder;
    const ArchiveLayout layout(folder.path());
    testsupport::writeFile(layout.database(), std::string(1000, 'd'));
    testsupport::writeFile(folder / "archive.sqlite-shm", std::string(300, 's'));
    EXPECT_EQ(databaseBytes(layout), 1000);
    testsupport::writeFile(folder / "archive.sqlite-wal", std::string(24, 'w'));
    EXPECT_EQ(databaseBytes(layout), 1024);
    EXPECT_EQ(databaseBytes(ArchiveLayout(folder / "absent")), 0);
}

TEST(Compaction, FoldingTheLogEmptiesItUnlessAnotherConnectionIsReading) {
    FixtureArchive fixture;
    addMessages(fixture, 300);
    const ArchiveLayout& layout = fixture.archive().layout;
    const fs::path log = layout.root() / "archive.sqlite-wal";
    ASSERT_GT(fs::file_size(log), 0u);
    {
        // Another reader in the midst of a read holds the log: the fold gives up at once, and
        // nothing is thrown, lost or taken from the reader.
        sqlitekit::Connection reader(layout.database().string(),
                                     sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readOnly, false, false, 5'000));
        reader.execute("BEGIN");
        EXPECT_EQ(reader.scalarInt("SELECT count(*) FROM message"), 300);
        EXPECT_FALSE(foldLog(layout));
        EXPECT_GT(fs::file_size(log), 0u);
        EXPECT_EQ(reader.scalarInt("SELECT count(*) FROM message"), 300);
        reader.execute("COMMIT");
    }
    EXPECT_TRUE(foldLog(layout));
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(fixture.connection().scalarInt("SELECT count(*) FROM message"), 300);
    EXPECT_EQ(fixture.connection().integrityCheck(), std::vector<std::string>{"ok"});
    // No archive there: nothing to fold, nothing made.
    testsupport::TempDirectory empty;
    EXPECT_FALSE(foldLog(ArchiveLayout(empty.path())));
    EXPECT_FALSE(fs::exists(ArchiveLayout(empty.path()).database()));
}

TEST(Compaction, ByteCountsReadLikeFileSizes) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "Zero KB"},          {1, "1 byte"},          {999, "999 bytes"},        {1000, "1 KB"},
        {1'500, "2 KB"},         {999'499, "999 KB"},    {1'500'000, "1.5 MB"},     {50'000'000, "50 MB"},
        {2'050'000'000, "2.05 GB"}, {2'000'000'000, "2 GB"}, {1'234'567'890'123, "1.23 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
    EXPECT_STREQ(CompactError::notEnoughSpace(2'050'000'000, 1'500'000).what(),
                 "compacting needs 2.05 GB free and the disk has 1.5 MB");
}

}  // namespace
}  // namespace cobaltmere::archive
