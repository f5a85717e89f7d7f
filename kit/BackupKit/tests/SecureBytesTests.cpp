/*
 * Exercises the life of a SecureBytes buffer: its first contents, lending its bytes to a callback,
 * wiping, and the overwriting that must happen before its pages are released. Two tests start a
 * wipe on a second thread to observe the lock around a lending, one expecting the wipe to finish
 * and the other expecting it to wait. ReleaseWatch installs the release observer for one scope and
 * reports through static counters.
 */
#include "BackupKit/SecureBytes.h"
#include "BackupKit/tests/BackupTestValues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace cobaltmere::backupkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testvalues::contents;

// Counts what the release seam saw, for as long as the guard lives.
struct ReleaseWatch {
    // The observer lambda captures nothing, so the counters are static. Two watches alive at once
    // would share them, and the first one destroyed would remove the observer for both.
    static inline std::atomic<int> released{0};
    static inline std::atomic<int> releasedWithSecret{0};

    // The counters are cleared before the observer goes in, so nothing counted by an earlier test
    // carries over.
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
    // There are no bytes to overwrite, but the buffer must still change to its wiped state.
    empty->wipe();
    EXPECT_TRUE(empty->isWiped());
}

TEST(SecureBytes, WipesOnceAndThenRefusesToLend) {
    const auto secret = SecureBytes::utf8("secret");
    secret->withUnsafeMutableBytes([](std::span<std::uint8_t> bytes) { bytes[0] = 'S'; });
    EXPECT_EQ(contents(*secret), Bytes({'S', 'e', 'c', 'r', 'e', 't'}));
    EXPECT_FALSE(secret->isWiped());
    secret->wipe();
    // A second wipe must do no harm.
    secret->wipe();
    EXPECT_TRUE(secret->isWiped());
    // Reading after a wipe throws instead of lending zeros, which a caller could take for a real
    // key.
    EXPECT_THROW(contents(*secret), std::logic_error);
}

TEST(SecureBytes, BodyThatThrowsLeavesTheLockReleased) {
    const auto secret = SecureBytes::utf8("secret");
    EXPECT_THROW(secret->withUnsafeBytes([](std::span<const std::uint8_t>) -> int { throw std::runtime_error("body"); }),
                 std::runtime_error);
    // The wipe needs the lock that the lending held. Had the exception left it locked, the wait
    // below would time out.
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
            // The bytes are copied only after the main thread has seen the wipe waiting, so
            // finding "secret" intact shows that the wipe did not touch them during the lending.
            release.get_future().wait();
            seenAfterWait.assign(bytes.begin(), bytes.end());
        });
    });
    // Makes sure the reader is inside the lending first. Otherwise the wipe could win the lock,
    // and withUnsafeBytes would throw on the reader thread.
    lent.get_future().wait();
    auto wiping = std::async(std::launch::async, [&] { secret->wipe(); });
    EXPECT_EQ(wiping.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    // seenAfterWait is written by the reader thread without a lock of its own; the join is what
    // makes reading it below well ordered.
    reader.join();
    wiping.get();
    EXPECT_EQ(seenAfterWait, Bytes({'s', 'e', 'c', 'r', 'e', 't'}));
    EXPECT_TRUE(secret->isWiped());
}

TEST(SecureBytes, BufferDroppedWithoutWipeIsOverwrittenBeforeItsPagesGoBack) {
    // Declared outside the inner block so that the observer is still in place when both buffers
    // are released at its closing brace.
    ReleaseWatch watch;
    {
        auto secret = SecureBytes::utf8("never wiped by hand");
        auto other = SecureBytes::utf8("wiped by hand");
        other->wipe();
    }
    EXPECT_EQ(ReleaseWatch::released, 2);
    EXPECT_EQ(ReleaseWatch::releasedWithSecret, 0);
}

}  // namespace
}  // namespace cobaltmere::backupkit
