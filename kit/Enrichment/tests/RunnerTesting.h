#pragma once

#include "Enrichment/ContactSource.h"
#include "Enrichment/StopClock.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace cobaltmere::enrichment::testing {

// How long a test waits for something that should come at once before it fails.
inline constexpr std::chrono::seconds patience{60};

// A clock that moves only when the test moves it.
class ManualStopClock final : public StopClock {
public:
    bool sleepFor(Duration duration, std::stop_token cancel) override {
        std::unique_lock guard(lock_);
        const Duration deadline = now_ + duration;
        ++sleepers_;
        changed_.notify_all();
        const bool elapsed = changed_.wait(guard, cancel, [&] { return now_ >= deadline; });
        --sleepers_;
        changed_.notify_all();
        return elapsed;
    }

    void advance(Duration duration) {
        {
            std::lock_guard guard(lock_);
            now_ += duration;
        }
        changed_.notify_all();
    }

    // Waits until `count` threads sleep on the clock; false when they never do.
    bool waitForSleepers(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, patience, [&] { return sleepers_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable_any changed_;
    Duration now_{};
    int sleepers_ = 0;
};

// A one-way signal between threads.
class Signal {
public:
    void raise() {
        {
            std::lock_guard guard(lock_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, patience, [&] { return raised_; });
    }
    bool raised() {
        std::lock_guard guard(lock_);
        return raised_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// A place whose look-up is the test's function; it remembers what it was asked.
class FakePlace final : public ContactSource {
public:
    using Body = std::function<SourceOutcome(const std::vector<EnrichmentHandle>&, std::stop_token)>;

    FakePlace(ContactSourceID id, Body body) : id_(id), body_(std::move(body)) {}

    ContactSourceID id() const override { return id_; }

    SourceOutcome lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) override {
        {
            std::lock_guard guard(lock_);
            asked_.push_back(handles);
        }
        started.raise();
        SourceOutcome outcome = body_(handles, stop);
        finished.raise();
        return outcome;
    }

    std::vector<std::vector<EnrichmentHandle>> asked() {
        std::lock_guard guard(lock_);
        return asked_;
    }

    Signal started;
    Signal finished;

private:
    const ContactSourceID id_;
    const Body body_;
    std::mutex lock_;
    std::vector<std::vector<EnrichmentHandle>> asked_;
};

}  // namespace cobaltmere::enrichment::testing
