/*
 * Runs an action on a thread of its own once signals have been quiet for a while, or once a burst
 * has lasted `maxWait`. signal() moves the deadline in `pending_`, and work() sleeps until it
 * passes and fires. Signals arriving during the action are remembered as one and start a new burst
 * afterwards.
 */
#include "Importer/Debouncer.h"

#include "Logging/Log.h"

#include <algorithm>
#include <exception>
#include <pthread.h>
#include <utility>

namespace cobaltmere::importer {

namespace {

std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

// `maxWait` is raised to at least `quiet`: 5 and 2 become 5 and 5. The body reads this->label
// because the parameter of that name has been moved from.
Debouncer::Debouncer(double quiet, double maxWait, std::string label, Action fire)
    : quiet(std::max(quiet, 0.0)),
      maxWait(std::max(maxWait, std::max(quiet, 0.0))),
      label(std::move(label)),
      fire_(std::move(fire)),
      thread_([this] { work(); }) {
    // Thread names are limited to 15 bytes; the end of a label is its most telling part.
    const std::string name = this->label.size() > 15 ? this->label.substr(this->label.size() - 15) : this->label;
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

// A waiting burst is dropped, while a running action is waited for. The action must not destroy
// its own Debouncer, as a thread cannot join itself.
Debouncer::~Debouncer() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        closing_ = true;
        pending_.reset();
    }
    wake_.notify_all();
    thread_.join();
}

void Debouncer::signal() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (running_) {
            signalledWhileRunning_ = true;
            return;
        }
        schedule(Clock::now());
    }
    wake_.notify_all();
}

// Does not stop a running action, but forgets signals that came during it.
void Debouncer::cancel() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        pending_.reset();
        burstStarted_.reset();
        signalledWhileRunning_ = false;
    }
    wake_.notify_all();
}

// Called with the lock held.
void Debouncer::schedule(Clock::time_point now) {
    if (!burstStarted_) burstStarted_ = now;
    // With quiet 2 and maxWait 5, signals at 0, 1.5, 3 and 4.5 seconds set deadlines of 2, 3.5, 5
    // and 5.
    const Clock::time_point latest = *burstStarted_ + seconds(maxWait);
    const Clock::duration left = latest > now ? latest - now : Clock::duration::zero();
    pending_ = now + std::min(seconds(quiet), left);
}

void Debouncer::work() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (closing_) return;
        if (!pending_) {
            wake_.wait(guard);
            continue;
        }
        // Waking doesn't mean the time has come: the deadline may have moved or been cleared, so
        // everything is tested again.
        if (Clock::now() < *pending_) {
            wake_.wait_until(guard, *pending_);
            continue;
        }
        pending_.reset();
        burstStarted_.reset();
        running_ = true;
        // Unlocked so that signal() and cancel() don't block while the action runs.
        guard.unlock();
        try {
            fire_();
        } catch (const std::exception& error) {
            logging::Logger("Import").error("the debounced action of {} failed: {}",
                                            {logging::publicArgument(label), logging::privateArgument(error.what())});
        } catch (...) {
            logging::Logger("Import").error("the debounced action of {} failed", {logging::publicArgument(label)});
        }
        guard.lock();
        running_ = false;
        if (signalledWhileRunning_) {
            signalledWhileRunning_ = false;
            // The new burst counts from the action's end, so a full quiet time passes before the
            // next run.
            schedule(Clock::now());
        }
    }
}

}  // namespace cobaltmere::importer
