/*
 * Runs delayed and repeating actions, either on Qt timers in real time or on a clock moved by
 * hand. In both, the caller owns a handle, and destroying it cancels the action. The manual clock
 * keeps its entries in a state that handles reach weakly; advance repeatedly picks the earliest
 * due entry, moves time to it and runs it, until none is due by the target.
 */
#include "Import/TimerClock.h"

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace cobaltmere::app {

namespace {

class QtTimer final : public TimerClock::Timer {
public:
    QtTimer(TimerClock::Duration delay, TimerClock::Repeat repeat, std::function<void()> action) {
        // Retries and periodic passes are promised at their time, not somewhere near it.
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setSingleShot(repeat == TimerClock::Repeat::once);
        // The connection belongs to timer_, so it ends with this object and the action does not
        // fire afterwards.
        QObject::connect(&timer_, &QTimer::timeout, std::move(action));
        timer_.start(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    }

private:
    QTimer timer_;
};

}  // namespace

TimerClock::Duration QtTimerClock::now() const {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

std::unique_ptr<TimerClock::Timer> QtTimerClock::schedule(Duration delay, Repeat repeat, std::function<void()> action) {
    return std::make_unique<QtTimer>(delay, repeat, std::move(action));
}

struct ManualTimerClock::Entry {
    Duration due;
    Duration interval;
    bool repeating = false;
    std::uint64_t order = 0;
    std::function<void()> action;
};

struct ManualTimerClock::State {
    // Atomic so that now() can be read from other threads; the entries have no lock, so
    // scheduling, cancelling and advancing belong on one thread.
    std::atomic<std::int64_t> now{0};
    std::uint64_t nextOrder = 0;
    std::vector<std::shared_ptr<Entry>> entries;

    void remove(const std::shared_ptr<Entry>& entry) { std::erase(entries, entry); }
};

class ManualTimerClock::Handle final : public TimerClock::Timer {
public:
    Handle(std::weak_ptr<State> state, std::shared_ptr<Entry> entry) : state_(std::move(state)), entry_(std::move(entry)) {}
    ~Handle() override {
        // A handle may outlive its clock; then there is no list left to leave.
        if (const auto state = state_.lock()) state->remove(entry_);
    }

private:
    std::weak_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
};

ManualTimerClock::ManualTimerClock() : state_(std::make_shared<State>()) {}

ManualTimerClock::~ManualTimerClock() = default;

TimerClock::Duration ManualTimerClock::now() const { return Duration(state_->now.load()); }

std::unique_ptr<TimerClock::Timer> ManualTimerClock::schedule(Duration delay, Repeat repeat, std::function<void()> action) {
    auto entry = std::make_shared<Entry>();
    // A repeating action of no interval would fall due forever at one instant.
    entry->interval = repeat == Repeat::every ? std::max(delay, Duration(1)) : std::max(delay, Duration(0));
    entry->due = now() + entry->interval;
    entry->repeating = repeat == Repeat::every;
    entry->order = state_->nextOrder++;
    entry->action = std::move(action);
    state_->entries.push_back(entry);
    return std::make_unique<Handle>(state_, std::move(entry));
}

void ManualTimerClock::advance(Duration step) {
    const Duration target = now() + std::max(step, Duration(0));
    for (;;) {
        std::shared_ptr<Entry> next;
        for (const auto& entry : state_->entries) {
            if (entry->due > target) continue;
            // Ties go to the lower order number, so actions due at one instant run in the order
            // they were queued.
            if (!next || entry->due < next->due || (entry->due == next->due && entry->order < next->order)) next = entry;
        }
        if (!next) break;
        // Time moves before the action runs, so a schedule call inside it counts from the due
        // time. With an action every 10 ms from 0, advance(25) runs it at 10 and 20, leaves it due
        // at 30 and ends at 25.
        state_->now = next->due.count();
        if (next->repeating) {
            // Requeued before the action runs, so an action that drops its own handle removes this
            // next turn too. The new order number puts it behind others already waiting for the
            // same instant.
            next->due += next->interval;
            next->order = state_->nextOrder++;
        } else {
            state_->remove(next);
        }
        // The entry stays alive while its action runs, even if the action cancels it.
        const auto action = next->action;
        action();
    }
    state_->now = target.count();
}

std::size_t ManualTimerClock::pending() const { return state_->entries.size(); }

std::optional<TimerClock::Duration> ManualTimerClock::nextDue() const {
    std::optional<Duration> earliest;
    for (const auto& entry : state_->entries) {
        if (!earliest || entry->due < *earliest) earliest = entry->due;
    }
    return earliest;
}

}  // namespace cobaltmere::app
