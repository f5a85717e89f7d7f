// The clock that live capture waits on: the real one runs actions through QTimers, the manual one
// at exact times as tests move it.
#include "Import/TimerClock.h"
#include "AppTestEnvironment.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace cobaltmere::app {
namespace {

using std::chrono::milliseconds;
using Repeat = TimerClock::Repeat;

using testing::waitFor;

TEST(QtTimerClock, RunsOnceOrRepeatsUntilTheHandleGoes) {
    QtTimerClock clock;
    const auto started = clock.now();
    int once = 0;
    auto single = clock.schedule(milliseconds(5), Repeat::once, [&] { ++once; });
    int every = 0;
    // Declared ahead of schedule() so that the action can reach its own handle through the
    // reference.
    std::unique_ptr<TimerClock::Timer> repeating;
    // Cancelling from inside its own action is allowed.
    repeating = clock.schedule(milliseconds(5), Repeat::every, [&] {
        if (++every == 3) repeating.reset();
    });
    int cancelled = 0;
    // The handle is a temporary dropped at once, and no event loop runs in between, so even a 1 ms
    // timer has no chance to fire.
    clock.schedule(milliseconds(1), Repeat::once, [&] { ++cancelled; }).reset();
    waitFor([&] { return once == 1 && every == 3; });
    EXPECT_GE(clock.now() - started, milliseconds(5));
    // Nothing more comes afterwards.
    testing::letTimersRun(milliseconds(60));
    EXPECT_EQ(once, 1);
    EXPECT_EQ(every, 3);
    EXPECT_EQ(cancelled, 0);
}

TEST(ManualTimerClock, RunsEachActionAtItsOwnTimeInOrder) {
    ManualTimerClock clock;
    std::vector<std::pair<std::string, milliseconds>> ran;
    // The name is copied because the parameter is gone when the action runs. The time is read at
    // the run itself.
    auto record = [&](std::string name) { return [&, name] { ran.emplace_back(name, clock.now()); }; };
    auto every = clock.schedule(milliseconds(300), Repeat::every, record("every"));
    auto once = clock.schedule(milliseconds(450), Repeat::once, record("once"));
    auto gone = clock.schedule(milliseconds(100), Repeat::once, record("gone"));
    gone.reset();
    EXPECT_EQ(clock.pending(), 2u);
    EXPECT_EQ(clock.nextDue(), milliseconds(300));
    // One millisecond short of the first due time.
    clock.advance(milliseconds(299));
    EXPECT_TRUE(ran.empty());
    // 299 + 701 makes 1000. A single advance stops at each due time on the way, so actions see
    // 300, 450, 600 and 900 rather than 1000; the next repeat, at 1200, is not reached.
    clock.advance(milliseconds(701));
    const std::vector<std::pair<std::string, milliseconds>> expected = {
        {"every", milliseconds(300)}, {"once", milliseconds(450)}, {"every", milliseconds(600)}, {"every", milliseconds(900)}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(clock.now(), milliseconds(1000));
    // The handle for the single action still exists, so this counts actions to come, not handles.
    EXPECT_EQ(clock.pending(), 1u) << "the single action is spent";
    every.reset();
    EXPECT_EQ(clock.pending(), 0u);
    clock.advance(milliseconds(5000));
    EXPECT_EQ(ran.size(), 4u);
}

}  // namespace
}  // namespace cobaltmere::app
