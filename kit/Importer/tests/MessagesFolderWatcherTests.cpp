#include "Importer/MessagesFolderWatcher.h"

#include "TestSupport/MacMessagesFolderBuilder.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cobaltmere::importer {
namespace {

using namespace std::chrono_literals;
using messagesource::MacMessagesFolder;

constexpr double kLatency = 0.05;

TEST(MessagesFolderWatcherRelevance, OnlyTheDatabaseAndAttachmentsOfThisFolderCount) {
    testsupport::TempDirectory home;
    const auto real = home / "Real Messages";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, home / "Messages");
    const MacMessagesFolder throughLink(home / "Messages");
    const std::string named = (home / "Messages").string();
    struct Case {
        std::string path;
        bool relevant;
    };
    const Case cases[] = {
        {named + "/chat.db", true},
        {named + "/chat.db-wal", true},
        {named + "/chat.db-shm", true},
        {named + "/Attachments", true},
        {named + "/Attachments/ab/cd/photo.jpg", true},
        {named + "//chat.db", true},
        {real.string() + "/chat.db-wal", true},
        {real.string() + "/Attachments/0f/x.heic", true},
        {named + "/prefs.db", false},
        {named + "/NickNameCache/chat.db", false},
        {named, false},
        {home.path().string() + "/Other/chat.db", false},
        {named + "2/chat.db", false},
        {named + "chat.db", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessagesFolderWatcher::isRelevant(c.path, throughLink), c.relevant) << c.path;
    }
}

// Counts the watcher's calls and lets a test wait for the next one.
class Calls {
public:
    void operator()() {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            ++count_;
        }
        changed_.notify_all();
    }
    int count() {
        const std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }
    bool awaitCount(int n, std::chrono::milliseconds limit = 3000ms) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return count_ >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

class WatcherFixture : public ::testing::Test {
protected:
    testsupport::TempDirectory home;
    testsupport::MacMessagesFolderBuilder mac{home.path()};
    Calls calls;
    MessagesFolderWatcher watcher{MacMessagesFolder(mac.folder()), [this] { calls(); }};

    void append(const std::filesystem::path& file, const std::string& bytes = "page") {
        std::ofstream(file, std::ios::app | std::ios::binary) << bytes;
    }
    // Waits long enough for a group of events to have been delivered.
    void settle() { std::this_thread::sleep_for(300ms); }
};

TEST_F(WatcherFixture, ABurstOfWritesToTheLogCallsBackOnce) {
    ASSERT_TRUE(watcher.start(kLatency));
    EXPECT_TRUE(watcher.isRunning());
    for (int n = 0; n < 20; ++n) append(mac.folder() / "chat.db-wal");
    ASSERT_TRUE(calls.awaitCount(1));
    settle();
    EXPECT_EQ(calls.count(), 1);

    append(mac.folder() / "prefs.db");
    settle();
    EXPECT_EQ(calls.count(), 1) << "another database of the folder is not a change";
}

TEST_F(WatcherFixture, FilesDeepUnderAttachmentsCountAlsoInFoldersMadeAfterTheStart) {
    std::filesystem::create_directories(mac.folder() / "Attachments" / "ab" / "cd");
    ASSERT_TRUE(watcher.start(kLatency));
    testsupport::writeFile(mac.folder() / "Attachments" / "ab" / "cd" / "photo.jpg", "photo");
    ASSERT_TRUE(calls.awaitCount(1));
    settle();

    std::filesystem::create_directories(mac.folder() / "Attachments" / "ef" / "gh");
    ASSERT_TRUE(calls.awaitCount(2)) << "a new folder under Attachments is a change";
    settle();
    const int before = calls.count();
    testsupport::writeFile(mac.folder() / "Attachments" / "ef" / "gh" / "video.mov", "video");
    EXPECT_TRUE(calls.awaitCount(before + 1)) << "the new folders were not watched";
}

TEST_F(WatcherFixture, StartingTwiceKeepsOneStreamAndARestartReplaysNothing) {
    ASSERT_TRUE(watcher.start(kLatency));
    ASSERT_TRUE(watcher.start(kLatency));
    append(mac.folder() / "chat.db");
    ASSERT_TRUE(calls.awaitCount(1));
    settle();
    EXPECT_EQ(calls.count(), 1) << "two streams would call twice";

    watcher.stop();
    EXPECT_FALSE(watcher.isRunning());
    watcher.stop();
    append(mac.folder() / "chat.db-wal");
    settle();
    ASSERT_TRUE(watcher.start(kLatency));
    settle();
    EXPECT_EQ(calls.count(), 1) << "a change made while stopped was replayed";
    append(mac.folder() / "chat.db-shm");
    EXPECT_TRUE(calls.awaitCount(2));
}

TEST_F(WatcherFixture, ACallbackThatThrowsDoesNotEndTheWatch) {
    MessagesFolderWatcher throwing(MacMessagesFolder(mac.folder()), [&] {
        calls();
        throw std::runtime_error("the owner's callback failed");
    });
    ASSERT_TRUE(throwing.start(kLatency));
    append(mac.folder() / "chat.db-wal");
    ASSERT_TRUE(calls.awaitCount(1));
    settle();
    append(mac.folder() / "chat.db-wal");
    EXPECT_TRUE(calls.awaitCount(2));
}

// The kernel refuses to wait on more descriptors than the process may hold, so a soft limit of
// one makes the watcher's wait fail as soon as a change wakes it. In a child process, so the
// limit touches nothing else.
TEST_F(WatcherFixture, AWatchThatFailsSaysSoAndStartsAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open descriptors (a pipe to test whether memory is readable), so
    // with a limit of one they report errors that are not there. Normal builds run this test.
    GTEST_SKIP() << "a descriptor limit of one leaves the sanitizers' own checks without descriptors";
#endif
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto fail = [](const char* what) {
            std::fprintf(stderr, "%s\n", what);
            std::_Exit(1);
        };
        // Started here: a thread of the parent would not exist in the child.
        if (!watcher.start(kLatency)) fail("the watcher did not start");
        // Once a change has come through, the watcher's thread is in its loop: nothing of it starts
        // while the limit is low, where the sanitizers' own checks, which need descriptors, would
        // misfire.
        const int first = calls.count();
        append(mac.folder() / "chat.db-wal");
        if (!calls.awaitCount(first + 1)) fail("the watcher saw no change");
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t usual = limit.rlim_cur;
        limit.rlim_cur = 1;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("could not lower the limit");
        ::mkdir((mac.folder() / "Attachments").c_str(), 0700);
        for (int n = 0; n < 300 && watcher.isRunning(); ++n) std::this_thread::sleep_for(10ms);
        if (watcher.isRunning()) fail("the failed watcher still says it runs");
        if (watcher.failure() != "waiting for changes failed: Invalid argument") fail("the failure was not told");
        limit.rlim_cur = usual;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        const int before = calls.count();
        if (!watcher.start(kLatency) || !watcher.isRunning()) fail("the watcher did not start again");
        if (watcher.failure()) fail("a running watcher still tells a failure");
        append(mac.folder() / "chat.db-wal");
        if (!calls.awaitCount(before + 1)) fail("the restarted watcher saw no change");
        watcher.stop();
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MessagesFolderWatcher, AFolderThatDoesNotExistCannotBeWatched) {
    testsupport::TempDirectory home;
    MessagesFolderWatcher watcher(MacMessagesFolder(home / "Library" / "Messages"), [] {});
    EXPECT_FALSE(watcher.start(kLatency));
    EXPECT_FALSE(watcher.isRunning());
}

}  // namespace
}  // namespace cobaltmere::importer
