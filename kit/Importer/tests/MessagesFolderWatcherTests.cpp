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
#include <functional>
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

// How long a test waits for what should come: long enough for a loaded two-core machine.
constexpr auto kPatience = 60s;

// Polls `condition` until it holds or the patience runs out; says whether it held.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Counts the watcher's calls and lets a test wait for the next one. Held, each call stays in
// the callback until the test lets it go: what the test changes meanwhile queues up for the
// watcher's next group, however slowly the machine runs the test.
class Calls {
public:
    void operator()() {
        std::unique_lock<std::mutex> guard(lock_);
        ++count_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return !holding_ || released_ >= count_; });
    }
    int count() {
        const std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }
    bool awaitCount(int n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kPatience, [&] { return count_ >= n; });
    }
    // From now on each call waits for release().
    void holdEach() {
        const std::lock_guard<std::mutex> guard(lock_);
        holding_ = true;
    }
    // Lets the calls made so far return.
    void release() {
        const std::lock_guard<std::mutex> guard(lock_);
        released_ = count_;
        changed_.notify_all();
    }
    // Lets every call return, now and later.
    void stopHolding() {
        const std::lock_guard<std::mutex> guard(lock_);
        holding_ = false;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
    int released_ = 0;
    bool holding_ = false;
};

class WatcherFixture : public ::testing::Test {
protected:
    testsupport::TempDirectory home;
    testsupport::MacMessagesFolderBuilder mac{home.path()};
    Calls calls;
    MessagesFolderWatcher watcher{MacMessagesFolder(mac.folder()), [this] { calls(); }};

    // A held call would keep the watcher's thread from ending.
    void TearDown() override { calls.stopHolding(); }

    void append(const std::filesystem::path& file, const std::string& bytes = "page") {
        std::ofstream(file, std::ios::app | std::ios::binary) << bytes;
    }
    // Gives a wrong call time to show before a test says none came. On a slow machine a wrong
    // call may come later and go unseen; a right outcome never fails for it.
    void settle() { std::this_thread::sleep_for(300ms); }
};

// Writes that fit in the window are one group, whoever is kept from running meanwhile. A writer
// kept from running for longer than the window rightly makes two groups; such a burst proves
// nothing and is written again.
TEST_F(WatcherFixture, ABurstOfWritesToTheLogCallsBackOnce) {
    constexpr double window = 1.0;
    const auto quiet = [&] { std::this_thread::sleep_for(std::chrono::duration<double>(window) + 300ms); };
    ASSERT_TRUE(watcher.start(window));
    EXPECT_TRUE(watcher.isRunning());
    for (int attempt = 1;; ++attempt) {
        const int before = calls.count();
        const auto began = std::chrono::steady_clock::now();
        // Spread over a fifth of the window, as Messages writes its log, so the watcher sees
        // the burst in several looks.
        for (int n = 0; n < 20; ++n) {
            append(mac.folder() / "chat.db-wal");
            std::this_thread::sleep_for(10ms);
        }
        const bool fitted = std::chrono::steady_clock::now() - began < std::chrono::duration<double>(window);
        ASSERT_TRUE(calls.awaitCount(before + 1));
        quiet();
        if (fitted) {
            EXPECT_EQ(calls.count(), before + 1) << "a burst within the window called more than once";
            break;
        }
        ASSERT_LT(attempt, 5) << "twenty writes never fitted in a second";
    }

    const int before = calls.count();
    append(mac.folder() / "prefs.db");
    quiet();
    EXPECT_EQ(calls.count(), before) << "another database of the folder is not a change";
}

// Each change is made while the watcher is busy with the call before it, so each group holds
// exactly the change the test means, and a new folder is watched before anything is written in it.
TEST_F(WatcherFixture, FilesDeepUnderAttachmentsCountAlsoInFoldersMadeAfterTheStart) {
    std::filesystem::create_directories(mac.folder() / "Attachments" / "ab" / "cd");
    calls.holdEach();
    ASSERT_TRUE(watcher.start(kLatency));
    testsupport::writeFile(mac.folder() / "Attachments" / "ab" / "cd" / "photo.jpg", "photo");
    ASSERT_TRUE(calls.awaitCount(1));

    std::filesystem::create_directories(mac.folder() / "Attachments" / "ef" / "gh");
    calls.release();
    ASSERT_TRUE(calls.awaitCount(2)) << "a new folder under Attachments is a change";
    testsupport::writeFile(mac.folder() / "Attachments" / "ef" / "gh" / "video.mov", "video");
    calls.release();
    ASSERT_TRUE(calls.awaitCount(3)) << "the new folders were not watched";
    calls.stopHolding();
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
    ASSERT_TRUE(eventually([&] { return refusal != 0; })) << "the callback never came back";
    if (refusal != 1) GTEST_SKIP() << "this system does not let a thread refuse itself a system call";

    EXPECT_TRUE(eventually([&] { return !failing.isRunning(); })) << "the failed watcher still says it runs";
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
