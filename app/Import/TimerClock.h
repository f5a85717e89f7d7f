#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace cobaltmere::app {

// A clock that also runs actions later: what a model that waits (a retry, a periodic pass)
// needs of time, so tests can move it by hand instead of sleeping.
//
// Actions run on the thread that scheduled them (the GUI thread in the application), never
// inside `schedule` itself, and never after their handle has gone.
class TimerClock {
public:
    using Duration = std::chrono::milliseconds;

    // A scheduled action; destroying the handle cancels it (also from inside its own action).
    class Timer {
    public:
        virtual ~Timer() = default;
    };

    enum class Repeat { once, every };

    virtual ~TimerClock() = default;

    // Time since an arbitrary start; it never goes back. Safe to call from any thread.
    virtual Duration now() const = 0;
    // Runs `action` `delay` from now: once, or every `delay` until the handle goes.
    [[nodiscard]] virtual std::unique_ptr<Timer> schedule(Duration delay, Repeat repeat,
                                                          std::function<void()> action) = 0;
};

// The real clock: the monotonic clock and precise QTimers on the scheduling thread, which must
// run a Qt event loop.
class QtTimerClock final : public TimerClock {
public:
    Duration now() const override;
    std::unique_ptr<Timer> schedule(Duration delay, Repeat repeat, std::function<void()> action) override;
};

// A clock for tests that stands still until `advance` moves it: every action falls due at its
// exact time and runs, in order of time, inside `advance`.
class ManualTimerClock final : public TimerClock {
public:
    ManualTimerClock();
    ~ManualTimerClock() override;
    ManualTimerClock(const ManualTimerClock&) = delete;
    ManualTimerClock& operator=(const ManualTimerClock&) = delete;

    Duration now() const override;
    std::unique_ptr<Timer> schedule(Duration delay, Repeat repeat, std::function<void()> action) override;

    // Moves time on by `step`, running each action that falls due on the way, at its own time.
    void advance(Duration step);
    // How many actions are scheduled and not cancelled.
    std::size_t pending() const;
    // When the next scheduled action falls due, if one is.
    std::optional<Duration> nextDue() const;

private:
    struct Entry;
    class Handle;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace cobaltmere::app
