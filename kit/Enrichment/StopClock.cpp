/*
 * Waits out a duration on the steady clock, or until a stop is requested, behind one shared
 * StopClock.
 */
#include "Enrichment/StopClock.h"

#include <condition_variable>
#include <mutex>

namespace cobaltmere::enrichment {

namespace {

class SteadyStopClock final : public StopClock {
public:
    bool sleepFor(Duration duration, std::stop_token cancel) override {
        // Mutex and condition are local to the call, so concurrent sleepers share nothing.
        std::mutex lock;
        std::condition_variable_any never;
        std::unique_lock guard(lock);
        // condition_variable_any measures a wait_for on the steady clock.
        return !never.wait_for(guard, cancel, duration, [] { return false; }) && !cancel.stop_requested();
    }
};

}  // namespace

std::shared_ptr<StopClock> steadyStopClock() {
    static const std::shared_ptr<StopClock> clock = std::make_shared<SteadyStopClock>();
    return clock;
}

}  // namespace cobaltmere::enrichment
