#pragma once

#include "Importer/ImportEvent.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace cobaltmere::importer {

// The events of one engine's runs, for one consumer. The engine sends without ever waiting for
// the consumer: at most `capacity` events wait, and when the consumer falls behind the oldest
// waiting one is dropped to make room, never the newest. The stream is never finished; the
// consumer stops reading when it is done (its stop token, or simply not calling next()).
//
// Thread safety: send() and the reading operations may be called from any thread at once.
class ImportEventStream {
public:
    static constexpr std::size_t capacity = 256;

    ImportEventStream() = default;
    ImportEventStream(const ImportEventStream&) = delete;
    ImportEventStream& operator=(const ImportEventStream&) = delete;

    // Queues the event, dropping the oldest waiting one when `capacity` are waiting.
    void send(ImportEvent event);

    // Waits for the next event and takes it. Returns nothing once `stop` is requested, whether
    // it was before the call or while waiting; events still waiting then stay for a later call.
    std::optional<ImportEvent> next(std::stop_token stop);
    // The next event if one is waiting, without waiting.
    std::optional<ImportEvent> tryNext();
    // Every waiting event, oldest first.
    std::vector<ImportEvent> drain();

    // How many events were dropped because the consumer fell behind.
    std::int64_t droppedCount() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any arrived_;
    std::deque<ImportEvent> waiting_;
    std::int64_t dropped_ = 0;
};

}  // namespace cobaltmere::importer
