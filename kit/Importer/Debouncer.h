#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace cobaltmere::importer {

// Turns a stream of signals into runs of one action: the action runs once the signals have
// stayed quiet for `quiet` seconds, or at the latest `maxWait` seconds after the first signal of
// a burst; never two runs at once, and exactly one more run, `quiet` seconds after a run ends,
// when signals arrived during it. Knows nothing of what the action does.
//
// The state lives on the debouncer's own thread (named after `label`), which also runs the
// action; an exception the action throws is logged and goes no further.
//
// Threads: signal() and cancel() may be called from any thread and return at once. The
// destructor drops a pending run and waits for a running action to end, so the action must not
// destroy its own debouncer.
class Debouncer {
public:
    using Action = std::function<void()>;

    // `maxWait` is raised to `quiet` when smaller. Nothing is pending at first.
    Debouncer(double quiet, double maxWait, std::string label, Action fire);
    ~Debouncer();
    Debouncer(const Debouncer&) = delete;
    Debouncer& operator=(const Debouncer&) = delete;

    // Opens a burst when none is open and schedules the run `quiet` seconds from now, or sooner
    // when the burst's `maxWait` ends first. During a run it only asks for the one follow-up.
    void signal();
    // Drops the pending run, closes the burst and forgets a follow-up asked for during a run; a
    // run already under way is not stopped.
    void cancel();

    const double quiet;
    const double maxWait;
    const std::string label;

private:
    using Clock = std::chrono::steady_clock;

    void schedule(Clock::time_point now);
    void work();

    const Action fire_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::optional<Clock::time_point> pending_;
    std::optional<Clock::time_point> burstStarted_;
    bool running_ = false;
    bool signalledWhileRunning_ = false;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace cobaltmere::importer
