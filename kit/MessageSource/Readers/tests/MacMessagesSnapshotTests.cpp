/*
 * Takes snapshots of a made-up live Messages database and checks which copies are accepted, which
 * are retried and what stays on disk. The database builder plays the part of Messages and, where a
 * test needs it, stays open to write during a copy. Two callbacks passed to take() steer the
 * tests: the fourth argument runs once in each attempt and can disturb it, and the fifth records
 * the number of the attempt that is about to be followed by another. Failures are judged by the
 * kind, attempt count and reason in MacSnapshotError.
 */
#include "MessageSource/Readers/MacMessagesSnapshot.h"

#include "TestSupport/MessagesDatabaseBuilder.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

namespace cobaltmere::messagesource {
namespace {

using testsupport::FixtureJournal;
using testsupport::MessagesDatabaseBuilder;
using testsupport::TempDirectory;

constexpr const char* wroteDuringCopy = "Messages wrote to the database during the copy";

class MacMessagesSnapshotTest : public ::testing::Test {
protected:
    TempDirectory home;
    // These paths are built from home, so home has to be declared before them.
    std::filesystem::path messagesFolder = home / "Library" / "Messages";
    std::filesystem::path staging = home / "Archive" / "staging";
    std::vector<int> pauses;
    // Records the attempt number and returns at once, so retries cost the tests no waiting time.
    MacMessagesSnapshot::Pause recordPause = [this](int attempt) { pauses.push_back(attempt); };

    void SetUp() override { std::filesystem::create_directories(messagesFolder); }

    MacMessagesFolder folder() const { return MacMessagesFolder(messagesFolder); }
    std::filesystem::path live() const { return messagesFolder / "chat.db"; }

    std::size_t stagedFolders() const {
        // Staging may not exist yet, and iterating over a missing folder would throw, so that
        // counts as zero.
        if (!std::filesystem::exists(staging)) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(staging), {}));
    }

    // Runs a snapshot that has to fail as unstable. Only the start of the reason is compared, so
    // it may carry further detail, but the full sentence must repeat that reason word for word.
    // Staging must be empty afterwards.
    void expectUnstable(const std::function<void()>& take, int attempts, const std::string& reasonPrefix) {
        try {
            take();
            ADD_FAILURE() << "took a snapshot";
        } catch (const MacSnapshotError& error) {
            EXPECT_EQ(error.kind(), MacSnapshotError::Kind::unstable);
            EXPECT_EQ(error.attempts(), attempts);
            EXPECT_EQ(error.lastReason().substr(0, reasonPrefix.size()), reasonPrefix);
            EXPECT_EQ(std::string(error.what()), "no consistent copy of this Mac's Messages database after " +
                                                     std::to_string(attempts) + " attempts (" + error.lastReason() +
                                                     ")");
        }
        EXPECT_EQ(stagedFolders(), 0u) << "failed attempts leave their folders behind";
    }
};

TEST_F(MacMessagesSnapshotTest, CopiesTheLiveDatabaseWithItsLogFoldedIn) {
    // The writer stays open through the copy, because closing the last connection to a write-ahead
    // database normally folds in and removes its log.
    MessagesDatabaseBuilder writer(live(), MessagesDatabaseBuilder::currentLayout(), FixtureJournal::writeAheadLog);
    writer.addMessage("m1", 1);
    writer.checkpoint();
    writer.addMessage("m2", 2);  // only in the live "-wal"
    auto walSize = static_cast<std::int64_t>(std::filesystem::file_size(live().string() + "-wal"));
    ASSERT_GT(walSize, 0);

    auto snapshot = MacMessagesSnapshot::take(folder(), staging, 6, {}, recordPause);
    EXPECT_EQ(snapshot->attempts(), 1);
    // walBytes() keeps the size of the live log as measured before the copy, although the staged
    // log has been folded by now.
    EXPECT_EQ(snapshot->walBytes(), walSize);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(snapshot->folder().parent_path(), staging);
    std::string name = snapshot->folder().filename().string();
    EXPECT_EQ(name.substr(0, 4), "mac-");
    EXPECT_EQ(name.size(), 4u + 36u);
    // The comparison is exact, so any permission bit for group or others fails the test.
    EXPECT_EQ(std::filesystem::status(snapshot->folder()).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(staging).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(snapshot->databaseURL(), snapshot->folder() / "chat.db");
    EXPECT_TRUE(snapshot->database().walReplayed());
    EXPECT_EQ(snapshot->database().messageCount(), 2);
    EXPECT_EQ(snapshot->database().messageGUID(2), "m2");

    // The path is kept because it is looked up again after the snapshot has been discarded.
    std::filesystem::path taken = snapshot->folder();
    snapshot->discard();
    EXPECT_FALSE(std::filesystem::exists(taken));
    EXPECT_EQ(writer.insert("message", {{"guid", "m3"}, {"date", 3}}), 3) << "the live database stays writable";
}

TEST_F(MacMessagesSnapshotTest, WithoutLogOnlyTheDatabaseIsCopied) {
    { MessagesDatabaseBuilder writer(live()); writer.addMessage("m1", 1); }
    auto snapshot = MacMessagesSnapshot::take(folder(), staging, 6, {}, recordPause);
    EXPECT_EQ(snapshot->walBytes(), 0);
    EXPECT_FALSE(snapshot->database().walReplayed());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(snapshot->folder())) {
        names.push_back(entry.path().filename().string());
    }
    // The snapshot's database is still open here, so this also shows that reading it leaves no
    // "-wal" or "-shm" file beside the copy.
    EXPECT_EQ(names, std::vector<std::string>{"chat.db"});
    EXPECT_EQ(std::filesystem::status(snapshot->databaseURL()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    snapshot->discard();
}

TEST_F(MacMessagesSnapshotTest, FileAppearingDuringTheCopyIsRetried) {
    { MessagesDatabaseBuilder writer(live()); writer.addMessage("m1", 1); }
    int checks = 0;
    auto snapshot = MacMessagesSnapshot::take(
        folder(), staging, 6,
        [&] {
            // Even an empty new file beside the database spoils the first attempt. On the second
            // it is there from the start, nothing changes during the copy, and the snapshot is
            // accepted.
            if (++checks == 1) testsupport::writeFile(live().string() + "-shm", "");
        },
        recordPause);
    EXPECT_EQ(snapshot->attempts(), 2);
    EXPECT_EQ(pauses, std::vector<int>{1});
    // The one folder left is the accepted copy's; the rejected attempt's folder is already gone.
    EXPECT_EQ(stagedFolders(), 1u);
    snapshot->discard();
}

TEST_F(MacMessagesSnapshotTest, WritesDuringEveryAttemptEndUnstable) {
    MessagesDatabaseBuilder writer(live());
    int written = 0;
    // Unlike written, this count is never reset, so guids stay distinct across the several calls
    // of take() against the same database.
    int total = 0;
    auto write = [&] {
        ++written;
        ++total;
        writer.addMessage("w" + std::to_string(total), total);
    };
    expectUnstable([&] { MacMessagesSnapshot::take(folder(), staging, 3, write, recordPause); }, 3, wroteDuringCopy);
    // Pauses fall between attempts only: three attempts record 1 and 2, and nothing follows the
    // last.
    EXPECT_EQ(pauses, (std::vector<int>{1, 2}));
    EXPECT_EQ(written, 3);

    pauses.clear();
    // Limits below one are treated as one, so a single attempt is made and no pause is recorded.
    for (int maxAttempts : {0, -2}) {
        written = 0;
        expectUnstable([&] { MacMessagesSnapshot::take(folder(), staging, maxAttempts, write, recordPause); }, 1,
                       wroteDuringCopy);
        EXPECT_EQ(written, 1) << "exactly one attempt";
    }
    EXPECT_TRUE(pauses.empty());
}

TEST_F(MacMessagesSnapshotTest, CopyFailingTheQuickCheckIsUnreadable) {
    {
        // The rows go in while the column still allows NULL; the stored schema text is then
        // rewritten, since a real NOT NULL column would refuse them.
        MessagesDatabaseBuilder writer(live());
        // A NOT NULL column that holds NULLs: quick_check reports one line per row.
        writer.execute(
            "CREATE TABLE broken (x); INSERT INTO broken VALUES (NULL), (NULL), (NULL), (NULL);"
            "PRAGMA writable_schema = ON;"
            "UPDATE sqlite_schema SET sql = 'CREATE TABLE broken (x NOT NULL)' WHERE name = 'broken';"
            "PRAGMA writable_schema = OFF;");
    }
    try {
        MacMessagesSnapshot::take(folder(), staging, 2, {}, recordPause);
        FAIL() << "accepted a copy that fails the quick check";
    } catch (const MacSnapshotError& error) {
        ASSERT_EQ(error.kind(), MacSnapshotError::Kind::unstable);
        const std::string& reason = error.lastReason();
        EXPECT_EQ(reason.substr(0, 13), "quick_check: ");
        EXPECT_EQ(std::count(reason.begin(), reason.end(), ';'), 2) << reason;  // three of the four problems
    }
    // A copy that fails its check is retried like one disturbed by a write: two attempts with one
    // pause between them.
    EXPECT_EQ(pauses, std::vector<int>{1});
    EXPECT_EQ(stagedFolders(), 0u);
}

TEST_F(MacMessagesSnapshotTest, FileThatCannotBeOpenedAfterItsStampIsRetried) {
    { MessagesDatabaseBuilder writer(live()); writer.addMessage("m1", 1); }
    // The stamp sees the link; opening it finds nothing, as when Messages removes its log
    // between the two.
    std::filesystem::create_symlink(messagesFolder / "gone", live().string() + "-wal");
    // The dangling link is still there on the second try, so both attempts fail, and with the same
    // reason as a write during the copy.
    expectUnstable([&] { MacMessagesSnapshot::take(folder(), staging, 2, {}, recordPause); }, 2, wroteDuringCopy);
    EXPECT_EQ(pauses, std::vector<int>{1});
}

TEST_F(MacMessagesSnapshotTest, MissingDatabaseCreatesNothing) {
    try {
        MacMessagesSnapshot::take(folder(), staging, 6, {}, recordPause);
        FAIL() << "took a snapshot of nothing";
    } catch (const MacSnapshotError& error) {
        EXPECT_EQ(error, MacSnapshotError::noDatabase(live().string()));
        EXPECT_EQ(std::string(error.what()), "no Messages database at " + live().string());
    }
    // The missing database has to be noticed before the staging folder is created.
    EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST_F(MacMessagesSnapshotTest, UnreadableDatabaseNeedsFullDiskAccess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    { MessagesDatabaseBuilder writer(live()); }
    // The folders are opened up so that the child can reach chat.db; the file's own mode 0600 is
    // then what refuses it.
    for (auto path : {home.path(), home / "Library", messagesFolder}) ::chmod(path.c_str(), 0755);
    ::chmod(live().c_str(), 0600);
    // The child reports through its exit status: 0 for the expected error, 1 for a
    // MacSnapshotError of another kind or wording, 2 for no error or a different exception, and
    // 100 when privileges could not be dropped.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        try {
            // The child could not create this staging path, so the refusal has to come before
            // staging is set up.
            MacMessagesSnapshot::take(folder(), "/nonexistent/staging", 6);
        } catch (const MacSnapshotError& error) {
            bool expected = error.kind() == MacSnapshotError::Kind::needsFullDiskAccess &&
                            std::string(error.what()) ==
                                "macOS does not let Cobaltmere read this Mac's Messages without Full Disk Access";
            ::_exit(expected ? 0 : 1);
        } catch (...) {
        }
        ::_exit(2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Messages writes into its log while the first copy is made: that copy is thrown away and
// the next one holds every message written so far, in order, with the log folded in.
TEST_F(MacMessagesSnapshotTest, WritesDuringACopyAreInTheNextCopy) {
    MessagesDatabaseBuilder writer(live(), MessagesDatabaseBuilder::currentLayout(), FixtureJournal::writeAheadLog);
    for (int i = 1; i <= 200; ++i) writer.addMessage("m" + std::to_string(i), i);
    writer.checkpoint();
    int attempt = 0;
    const auto writeOnce = [&] {
        // Only the first attempt is disturbed; the second finds a quiet database and can succeed.
        if (++attempt != 1) return;
        for (int i = 201; i <= 210; ++i) writer.addMessage("m" + std::to_string(i), i);
    };
    auto snapshot = MacMessagesSnapshot::take(folder(), staging, 6, writeOnce, recordPause);
    EXPECT_EQ(snapshot->attempts(), 2);
    EXPECT_EQ(pauses, std::vector<int>{1});
    SMSDatabase& copy = snapshot->database();
    EXPECT_EQ(copy.quickCheck(), std::vector<std::string>{"ok"});
    std::int64_t expected = 1;
    // The lowest possible row id and a limit far above 210 fetch the whole table in one batch.
    for (const auto& message : copy.messages(std::numeric_limits<std::int64_t>::min(), 1'000'000)) {
        ASSERT_EQ(message.rowID, expected);
        ASSERT_EQ(message.guid, MessageGUID("m" + std::to_string(expected)));
        ++expected;
    }
    // The count starts at 1 and moves on once per matching row, so ending at 211 means that rows 1
    // to 210 were all present, without gaps and in order.
    EXPECT_EQ(expected, 211);
    snapshot->discard();
    EXPECT_EQ(stagedFolders(), 0u);
}

}  // namespace
}  // namespace cobaltmere::messagesource
