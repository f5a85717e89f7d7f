#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace cobaltmere::enrichment {

// The clock on which the runner measures a stopped place's grace. The application uses the
// steady clock; tests substitute one they move by hand, so a grace of a second costs them
// nothing and a loaded machine cannot make it run out early.
class StopClock {
public:
    using Duration = std::chrono::steady_clock::duration;

    virtual ~StopClock() = default;
    // Returns once `duration` has passed on this clock (true), or earlier when `cancel` is
    // requested (false). Safe to call from several threads at once.
    virtual bool sleepFor(Duration duration, std::stop_token cancel) = 0;
};

// The steady clock: unaffected by changes of the wall-clock time.
std::shared_ptr<StopClock> steadyStopClock();

}  // namespace cobaltmere::enrichment
