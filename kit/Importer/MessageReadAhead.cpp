/*
 * Reads and interprets messages on its own thread and passes them to the caller through a bounded
 * queue. The reader waits in hand while the queue is full, and next waits while it is empty; one
 * lock and one condition serve both directions. The end is marked by a batch without messages, a
 * failure by a stored exception.
 */
#include "Importer/MessageReadAhead.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace cobaltmere::importer {

// At least one batch of room, since with 0 the reader could never hand anything over.
MessageReadAhead::MessageReadAhead(messagesource::SMSDatabase& sms, int batchLimit, std::size_t batchesAhead)
    : batchesAhead_(std::max<std::size_t>(batchesAhead, 1)),
      reader_([this, &sms, batchLimit](std::stop_token stop) { readAll(stop, sms, batchLimit); }) {}

// The wait for the thread comes after this body, when reader_ is destroyed. A database read
// already under way is finished first.
MessageReadAhead::~MessageReadAhead() {
    reader_.request_stop();
    changed_.notify_all();
}

InterpretedBatch MessageReadAhead::next() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return !ready_.empty() || failure_; });
    // Batches read before the failure are still delivered, because the exception is thrown only
    // once the queue is empty. It stays stored, so each further call throws it again.
    if (ready_.empty()) std::rethrow_exception(failure_);
    InterpretedBatch batch = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return batch;
}

// A failure waits for room like a batch does. A stop gives false only if the queue is still full;
// with room the item is accepted even then.
bool MessageReadAhead::hand(std::stop_token stop, InterpretedBatch batch, std::exception_ptr failure) {
    std::unique_lock guard(lock_);
    if (!changed_.wait(guard, stop, [&] { return ready_.size() < batchesAhead_; })) return false;
    if (failure) {
        failure_ = std::move(failure);
    } else {
        ready_.push_back(std::move(batch));
    }
    changed_.notify_all();
    return true;
}

void MessageReadAhead::readAll(std::stop_token stop, messagesource::SMSDatabase& sms, int batchLimit) {
    std::int64_t start = std::numeric_limits<std::int64_t>::min();
    while (!stop.stop_requested()) {
        InterpretedBatch batch;
        try {
            batch.messages = sms.messages(start, batchLimit);
            if (!batch.messages.empty()) {
                batch.attachments = sms.attachments({batch.messages.front().rowID, batch.messages.back().rowID});
            }
            batch.interpreted.reserve(batch.messages.size());
            std::vector<messagesource::AttachmentGUID> attachmentGUIDs;
            for (const messagesource::SourceMessage& message : batch.messages) {
                if (stop.stop_requested()) return;
                attachmentGUIDs.clear();
                if (const auto joined = batch.attachments.find(message.rowID); joined != batch.attachments.end()) {
                    for (const messagesource::SourceAttachment& attachment : joined->second) {
                        attachmentGUIDs.push_back(attachment.guid);
                    }
                }
                batch.interpreted.push_back(messagesource::MessageInterpreter::interpret(message, attachmentGUIDs));
            }
        } catch (...) {
            hand(stop, {}, std::current_exception());
            return;
        }
        // No row id lies beyond the largest, and the next start would overflow.
        const bool empty = batch.messages.empty();
        // A short batch is not taken for the end. With ids 1 to 5 and a limit of 2, the batches
        // are 1-2, 3-4, 5 and then an empty one, which is handed on as the end mark.
        const bool last = empty || batch.messages.back().rowID == std::numeric_limits<std::int64_t>::max();
        if (!last) start = batch.messages.back().rowID + 1;
        if (!hand(stop, std::move(batch), nullptr)) return;
        if (last) {
            // The batch with the largest possible id was not empty, so the end mark has to be sent
            // separately.
            if (!empty) hand(stop, {}, nullptr);
            return;
        }
    }
}

}  // namespace cobaltmere::importer
