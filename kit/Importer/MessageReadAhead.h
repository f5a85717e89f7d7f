#pragma once

#include "MessageSource/Body/MessageInterpreter.h"
#include "MessageSource/Readers/SMSDatabase.h"
#include "MessageSource/SourceRecords.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace cobaltmere::importer {

// One batch of a Messages database's messages in row-id order, with the attachments joined to
// them and each message already interpreted (body decoded, kind classified).
struct InterpretedBatch {
    std::vector<messagesource::SourceMessage> messages;
    std::map<std::int64_t, std::vector<messagesource::SourceAttachment>> attachments;
    // One per message, in the same order.
    std::vector<messagesource::MessageInterpreter::Result> interpreted;
};

// Reads a Messages database's messages in batches by row id and interprets them on a thread of
// its own, at most `batchesAhead` batches ahead of the caller, so that the thread which writes
// the archive only writes. The database is used by that thread alone from construction until
// destruction, which stops the thread and waits for it.
class MessageReadAhead {
public:
    MessageReadAhead(messagesource::SMSDatabase& sms, int batchLimit, std::size_t batchesAhead);
    ~MessageReadAhead();
    MessageReadAhead(const MessageReadAhead&) = delete;
    MessageReadAhead& operator=(const MessageReadAhead&) = delete;

    // The next batch; one without messages after the last. Throws, in that batch's place, what
    // reading or interpreting it threw; nothing follows a failed batch.
    InterpretedBatch next();

private:
    void readAll(std::stop_token stop, messagesource::SMSDatabase& sms, int batchLimit);
    // Waits for room, unless stopped; false when stopped.
    bool hand(std::stop_token stop, InterpretedBatch batch, std::exception_ptr failure);

    const std::size_t batchesAhead_;
    std::mutex lock_;
    std::condition_variable_any changed_;
    std::deque<InterpretedBatch> ready_;
    std::exception_ptr failure_;
    // Declared last: started once the members above exist, stopped and joined first.
    std::jthread reader_;
};

}  // namespace cobaltmere::importer
