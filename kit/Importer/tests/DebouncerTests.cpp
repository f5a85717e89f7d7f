/*
 * Runs a debouncer against the real steady clock and checks when, and how often, its action
 * starts. The action is a recorder's closure that notes each start under a lock, and the tests
 * read those notes from their own thread. Timings are checked mostly as lower bounds, since a slow
 * machine can delay a run but must not make one early; that no further run comes is checked by
 * sleeping past the quiet period. Whatever the action touches is declared before the debouncer, so
 * it is destroyed after it.
 */
#include "Importer/Debouncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace cobaltmere::importer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the runs of a debounced action, when each began, and how many ever overlapped.
class Runs {
public:
    // The closure holds a bare pointer to this object, so the object has to outlive every run. The
    // lock is released during the sleep: held through it, a second run would block at the first
    // guard and an overlap could never be seen.
    std::function<void()> action(std::chrono::milliseconds takes = 0ms) {
        return [this, takes] {
            {
                const std::lock_guard<std::mutex> guard(lock_);
                starts_.push_back(Clock::now());
                if (++running_ > 1) overlapped_ = true;
            }
            changed_.notify_all();
            std::this_thread::sleep_for(takes);
            const std::lock_guard<std::mutex> guard(lock_);
            --running_;
        };
    }
    std::size_t count() {
        const std::lock_guard<std::mutex> guard(lock_);
        return starts_.size();
    }
    // Waits up to `limit` for at least `n` runs to have started.
    bool awaitCount(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
        // The predicate is tested before the first wait, so runs that started earlier count too; a
        // timeout gives false.
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return starts_.size() >= n; });
    }
    std::vector<Clock::time_point> starts() {
        const std::lock_guard<std::mutex> guard(lock_);
        return starts_;
    }
    bool overlapped() {
        const std::lock_guard<std::mutex> guard(lock_);
        return overlapped_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> starts_;
    int running_ = 0;
    bool overlapped_ = false;
};

TEST(Debouncer, AMaximumWaitShorterThanTheQuietPeriodIsRaisedToIt) {
    Runs runs;
    const Debouncer debouncer(2, 1, "test.debounce", runs.action());
    EXPECT_EQ(debouncer.quiet, 2);
    EXPECT_EQ(debouncer.maxWait, 2);
}

TEST(Debouncer, OneSignalRunsOnceAfterTheQuietPeriod) {
    Runs runs;
    Debouncer debouncer(0.05, 1, "test.debounce", runs.action());
    // Taken before the signal, so the measured gap can only be longer than the real one.
    const auto signalled = Clock::now();
    debouncer.signal();
    ASSERT_TRUE(runs.awaitCount(1));
    EXPECT_GE(runs.starts()[0] - signalled, 50ms);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(runs.count(), 1u);
}

TEST(Debouncer, ASteadyStreamOfSignalsRunsAtTheLatestAfterTheMaximumWait) {
    Runs runs;
    Debouncer debouncer(0.08, 0.2, "test.debounce", runs.action());
    const auto first = Clock::now();
    auto last = first;
    // Signals come about 20 ms apart, well inside the 80 ms quiet period. With a 200 ms maximum
    // wait, 700 ms leave room for about three runs, and the bounds of two and four allow for slow
    // scheduling.
    while (Clock::now() - first < 700ms) {
        last = Clock::now();
        debouncer.signal();
        std::this_thread::sleep_for(20ms);
    }
    // Quiet never came during the stream, so only the maximum wait ran the action there.
    const std::size_t during = runs.count();
    EXPECT_GE(during, 2u);
    EXPECT_LE(during, 4u);
    ASSERT_TRUE(runs.awaitCount(during + 1));
    EXPECT_GE(runs.starts().back() - last, 80ms) << "the last run waits for the quiet period";
    EXPECT_GE(runs.starts()[0] - first, 200ms);
    EXPECT_FALSE(runs.overlapped());
}

TEST(Debouncer, SignalsDuringARunGiveExactlyOneMoreRun) {
    Runs runs;
    Debouncer debouncer(0.03, 1, "test.debounce", runs.action(150ms));
    debouncer.signal();
    ASSERT_TRUE(runs.awaitCount(1));
    // These five signals take about 50 ms, so they fall inside the first run's 150 ms.
    for (int n = 0; n < 5; ++n) {
        debouncer.signal();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(runs.awaitCount(2));
    const auto starts = runs.starts();
    EXPECT_GE(starts[1] - starts[0], 150ms + 30ms) << "the follow-up waits for the run to end and then the quiet";
    // Longer than another quiet period and run together (30 ms + 150 ms), so a third run would
    // have started by now.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(runs.count(), 2u);
    EXPECT_FALSE(runs.overlapped());
}

TEST(Debouncer, CancelRightAfterASignalPreventsTheRun) {
    Runs runs;
    Debouncer debouncer(0.05, 1, "test.debounce", runs.action());
    debouncer.signal();
    debouncer.cancel();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runs.count(), 0u);
    debouncer.signal();
    EXPECT_TRUE(runs.awaitCount(1)) << "a cancelled debouncer still takes new signals";
}

TEST(Debouncer, AnActionThatThrowsDoesNotStopLaterRuns) {
    std::atomic<int> calls = 0;
    Debouncer debouncer(0.01, 1, "test.debounce", [&] {
        ++calls;
        throw std::runtime_error("the pass failed");
    });
    debouncer.signal();
    // Polls for at most 300 × 10 ms, or 3 s, and goes on as soon as the call is counted. The
    // second signal therefore comes after the first call has begun.
    for (int waited = 0; calls < 1 && waited < 300; ++waited) std::this_thread::sleep_for(10ms);
    debouncer.signal();
    for (int waited = 0; calls < 2 && waited < 300; ++waited) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), 2);
}

TEST(Debouncer, DestroyingItDropsThePendingRun) {
    Runs runs;
    {
        // The scope ends right after the signal, long before the 50 ms are over, while the
        // recorder lives on to show a run that came too late.
        Debouncer debouncer(0.05, 1, "test.debounce", runs.action());
        debouncer.signal();
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs.count(), 0u);
}

}  // namespace
}  // namespace cobaltmere::importer
