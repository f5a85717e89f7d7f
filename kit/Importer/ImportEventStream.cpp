/*
 * Passes events from the engine to its consumer through a bounded queue. One mutex guards both the
 * queue and the drop counter, and send() wakes a reader blocked in next().
 */
#include "Importer/ImportEventStream.h"

#include <utility>

namespace cobaltmere::importer {

void ImportEventStream::send(ImportEvent event) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // With 256 events waiting, the next send removes the oldest and counts one drop, so the
        // queue stays at 256.
        if (waiting_.size() >= capacity) {
            waiting_.pop_front();
            ++dropped_;
        }
        waiting_.push_back(std::move(event));
    }
    arrived_.notify_one();
}

std::optional<ImportEvent> ImportEventStream::next(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait(lock, stop, [this] { return !waiting_.empty(); })) return std::nullopt;
    // The wait also returns true when events are queued although a stop was requested, so the stop
    // is checked again before anything is taken.
    if (stop.stop_requested()) return std::nullopt;
    ImportEvent event = std::move(waiting_.front());
    waiting_.pop_front();
    return event;
}

std::optional<ImportEvent> ImportEventStream::tryNext() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (waiting_.empty()) return std::nullopt;
    ImportEvent event = std::move(waiting_.front());
    waiting_.pop_front();
    return event;
}

std::vector<ImportEvent> ImportEventStream::drain() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<ImportEvent> events(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
    // Moving the events out leaves emptied elements in the queue, so they must be cleared under
    // the same lock.
    waiting_.clear();
    return events;
}

std::int64_t ImportEventStream::droppedCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_;
}

}  // namespace cobaltmere::importer
