#include "BackupKit/SecureBytes.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace cobaltmere::backupkit {
namespace {

// AddressSanitizer replaces mlock and munlock with calls that do nothing and report success, so
// what the kernel locked cannot be observed in such a build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryLocksAreReal = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryLocksAreReal = false;
#else
constexpr bool kMemoryLocksAreReal = true;
#endif
#else
constexpr bool kMemoryLocksAreReal = true;
#endif

using Bytes = std::vector<std::uint8_t>;

Bytes contents(const SecureBytes& buffer) {
    return buffer.withUnsafeBytes([](std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); });
}

const std::uint8_t* address(const SecureBytes& buffer) {
    return buffer.withUnsafeBytes([](std::span<const std::uint8_t> bytes) { return bytes.data(); });
}

// Counts what the release seam saw, for as long as the guard lives.
struct ReleaseWatch {
    static inline std::atomic<int> released{0};
    static inline std::atomic<int> releasedWithSecret{0};

    ReleaseWatch() {
        released = 0;
        releasedWithSecret = 0;
        SecureBytes::setReleaseObserverForTesting([](std::span<const std::uint8_t> pages) {
            ++released;
            if (std::any_of(pages.begin(), pages.end(), [](std::uint8_t byte) { return byte != 0; })) ++releasedWithSecret;
        });
    }
    ~ReleaseWatch() { SecureBytes::setReleaseObserverForTesting(nullptr); }
};

// The kilobytes the kernel reports locked for the mapping that holds `pointer`.
long lockedKilobytesAround(const void* pointer) {
    std::ifstream maps("/proc/self/smaps");
    const auto target = reinterpret_cast<std::uintptr_t>(pointer);
    std::string line;
    bool inside = false;
    while (std::getline(maps, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= target && target < end;
        } else if (inside && line.rfind("Locked:", 0) == 0) {
            return std::stol(line.substr(7));
        }
    }
    return -1;
}

TEST(SecureBytes, HoldsTheBytesItWasMadeFrom) {
    // Pages of a dropped buffer are reused; the next buffer must still start as zeros.
    SecureBytes::utf8("dropped secret").reset();
    const auto zeroes = SecureBytes::zeroed(5);
    EXPECT_EQ(contents(*zeroes), Bytes(5, 0));

    // "pässwörd": two letters of two UTF-8 bytes each.
    const auto password = SecureBytes::utf8("p\xC3\xA4ssw\xC3\xB6rd");
    EXPECT_EQ(password->count(), 10u);
    EXPECT_EQ(contents(*password), Bytes({'p', 0xC3, 0xA4, 's', 's', 'w', 0xC3, 0xB6, 'r', 'd'}));

    const Bytes source{1, 2, 3};
    EXPECT_EQ(contents(*SecureBytes::copyOf(source)), source);
}

TEST(SecureBytes, EmptyBufferLendsAnEmptyViewAndWipes) {
    const auto empty = SecureBytes::zeroed(0);
    EXPECT_EQ(empty->count(), 0u);
    EXPECT_TRUE(contents(*empty).empty());
    empty->wipe();
    EXPECT_TRUE(empty->isWiped());
}

TEST(SecureBytes, WipesOnceAndThenRefusesToLend) {
    const auto secret = SecureBytes::utf8("secret");
    secret->withUnsafeMutableBytes([](std::span<std::uint8_t> bytes) { bytes[0] = 'S'; });
    EXPECT_EQ(contents(*secret), Bytes({'S', 'e', 'c', 'r', 'e', 't'}));
    EXPECT_FALSE(secret->isWiped());
    secret->wipe();
    secret->wipe();
    EXPECT_TRUE(secret->isWiped());
    EXPECT_THROW(contents(*secret), std::logic_error);
}

TEST(SecureBytes, BodyThatThrowsLeavesTheLockReleased) {
    const auto secret = SecureBytes::utf8("secret");
    EXPECT_THROW(secret->withUnsafeBytes([](std::span<const std::uint8_t>) -> int { throw std::runtime_error("body"); }),
                 std::runtime_error);
    auto wiping = std::async(std::launch::async, [&] { secret->wipe(); });
    ASSERT_EQ(wiping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(secret->isWiped());
}

TEST(SecureBytes, WipeWaitsForALendingOnAnotherThread) {
    const auto secret = SecureBytes::utf8("secret");
    std::promise<void> lent;
    std::promise<void> release;
    Bytes seenAfterWait;
    std::thread reader([&] {
        secret->withUnsafeBytes([&](std::span<const std::uint8_t> bytes) {
            lent.set_value();
            release.get_future().wait();
            seenAfterWait.assign(bytes.begin(), bytes.end());
        });
    });
    lent.get_future().wait();
    auto wiping = std::async(std::launch::async, [&] { secret->wipe(); });
    EXPECT_EQ(wiping.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    reader.join();
    wiping.get();
    EXPECT_EQ(seenAfterWait, Bytes({'s', 'e', 'c', 'r', 'e', 't'}));
    EXPECT_TRUE(secret->isWiped());
}

TEST(SecureBytes, BufferDroppedWithoutWipeIsOverwrittenBeforeItsPagesGoBack) {
    ReleaseWatch watch;
    {
        auto secret = SecureBytes::utf8("never wiped by hand");
        auto other = SecureBytes::utf8("wiped by hand");
        other->wipe();
    }
    EXPECT_EQ(ReleaseWatch::released, 2);
    EXPECT_EQ(ReleaseWatch::releasedWithSecret, 0);
}

TEST(SecureBytes, EachBufferHasPagesOfItsOwnSoUnlockingOneKeepsTheOtherLocked) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto first = SecureBytes::utf8("first");
    const auto second = SecureBytes::utf8("second");
    const auto firstPage = reinterpret_cast<std::uintptr_t>(address(*first));
    const auto secondPage = reinterpret_cast<std::uintptr_t>(address(*second));
    EXPECT_EQ(firstPage % page, 0u);
    EXPECT_EQ(secondPage % page, 0u);
    EXPECT_NE(firstPage, secondPage);
    if (!kMemoryLocksAreReal) GTEST_SKIP() << "memory locks are not real in this build";
    if (!second->isLocked()) GTEST_SKIP() << "this system refuses to lock memory";

    first.reset();
    EXPECT_GT(lockedKilobytesAround(address(*second)), 0);
}

// Runs `body` in a child process that may not lock memory (no privilege, a lock limit of 0);
// the child's exit status is body's result.
int inChildThatCannotLockMemory(int (*body)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(SecureBytes, WorksTheSameWhenTheSystemRefusesToLockIt) {
    if (!kMemoryLocksAreReal) GTEST_SKIP() << "memory locks are not real in this build";
    // A locked page kept for reuse by this process must not pass for locked in the child.
    ASSERT_TRUE(SecureBytes::utf8("parent").get() != nullptr);
    const int result = inChildThatCannotLockMemory([] {
        const auto secret = SecureBytes::utf8("secret");
        if (secret->isLocked()) return 1;
        secret->withUnsafeMutableBytes([](std::span<std::uint8_t> bytes) { bytes[0] = 'S'; });
        if (contents(*secret) != Bytes({'S', 'e', 'c', 'r', 'e', 't'})) return 2;
        secret->wipe();
        return secret->isWiped() ? 0 : 3;
    });
    if (result == 100) GTEST_SKIP() << "could not drop privileges in a child process";
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace cobaltmere::backupkit
