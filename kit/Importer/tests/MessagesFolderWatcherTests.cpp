#include "Importer/MessagesFolderWatcher.h"

#include "TestSupport/MacMessagesFolderBuilder.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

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

// Makes every later poll() of the calling thread, and of no other, fail with EINVAL, as the
// kernel answers a wait it refuses. A seccomp filter installed without thread synchronisation
// belongs to its thread alone and ends with it. False where the filter cannot be installed.
bool refuseWaitingOnThisThread() {
#if defined(__x86_64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
#ifdef __NR_poll
    constexpr std::uint32_t poll = __NR_poll;
#else
    constexpr std::uint32_t poll = __NR_ppoll;  // no poll of its own: glibc asks ppoll
#endif
    constexpr std::uint32_t refused = SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, poll, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ppoll, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, refused),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // No new privileges is what lets a process without CAP_SYS_ADMIN install a filter; it too
    // is an attribute of this thread only.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#endif
}

// The watcher's callback runs on its own thread: there it makes that thread's next wait fail.
// The restarted watcher runs on a new thread, which waits as usual.
TEST_F(WatcherFixture, AWatchThatFailsSaysSoAndStartsAgain) {
    std::atomic<bool> refuseNext{true};
    std::atomic<int> refusal{0};  // 0 not yet asked, 1 in place, -1 could not be installed
    MessagesFolderWatcher failing(MacMessagesFolder(mac.folder()), [&] {
        calls();
        if (refuseNext.exchange(false)) refusal = refuseWaitingOnThisThread() ? 1 : -1;
    });
    ASSERT_TRUE(failing.start(kLatency));
    append(mac.folder() / "chat.db-wal");
    ASSERT_TRUE(calls.awaitCount(1));
    for (int n = 0; n < 300 && refusal == 0; ++n) std::this_thread::sleep_for(10ms);
    if (refusal != 1) GTEST_SKIP() << "this system does not let a thread refuse itself a system call";

    for (int n = 0; n < 300 && failing.isRunning(); ++n) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(failing.isRunning()) << "the failed watcher still says it runs";
    EXPECT_EQ(failing.failure(), std::optional<std::string>("waiting for changes failed: Invalid argument"));
    append(mac.folder() / "chat.db-wal");
    settle();
    EXPECT_EQ(calls.count(), 1) << "a failed watcher still calls back";

    ASSERT_TRUE(failing.start(kLatency));
    EXPECT_TRUE(failing.isRunning());
    EXPECT_EQ(failing.failure(), std::nullopt) << "a running watcher still tells a failure";
    settle();
    const int before = calls.count();
    append(mac.folder() / "chat.db-wal");
    EXPECT_TRUE(calls.awaitCount(before + 1)) << "the restarted watcher saw no change";
    failing.stop();
}

TEST(MessagesFolderWatcher, AFolderThatDoesNotExistCannotBeWatched) {
    testsupport::TempDirectory home;
    MessagesFolderWatcher watcher(MacMessagesFolder(home / "Library" / "Messages"), [] {});
    EXPECT_FALSE(watcher.start(kLatency));
    EXPECT_FALSE(watcher.isRunning());
}

}  // namespace
}  // namespace cobaltmere::importer
