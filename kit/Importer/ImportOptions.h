#pragma once

#include "Archive/Archive.h"
#include "Archive/BlobIO.h"
#include "Archive/FileBlobIO.h"
#include "Archive/Reader/IntervalSink.h"
#include "MessageSource/Contacts/ContactNormalizer.h"
#include "MessageSource/PhoneNumberNormalizer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cobaltmere::importer {

// The settings of one import run or capture pass. A plain value: build it with the defaults,
// change the fields you need, hand a copy to the engine.
struct ImportOptions {
    // Source messages read and merged per transaction in the messages stage.
    std::int64_t batchSize = 2000;
    // Attachment copies that run at once; also written into the run's report.
    std::int64_t copyConcurrency = 8;
    // Leave the run's staging folder in place when it ends (the next run's recovery removes it).
    bool keepStaging = false;
    // Written into the run's row and report.
    std::string appVersion = archive::Archive::currentAppVersion();
    // Test hooks for stopping at a reproducible point; the application never sets them. The
    // engine raises its own cancel flag once this many message batches have been merged, or
    // this many attachment results accepted.
    std::optional<std::int64_t> cancelAfterMessageBatches = std::nullopt;
    std::optional<std::int64_t> cancelAfterAttachments = std::nullopt;
    // The file access of the attachment store; shared by the copy workers, so it must be safe
    // from several threads (FileBlobIO is).
    std::shared_ptr<archive::BlobIO> blobIO = std::make_shared<archive::FileBlobIO>();
    // Turns handle addresses into phone identities.
    messagesource::PhoneNumberNormalizer phones = messagesource::ContactNormalizer::localPhones();
    // Where the run's timing intervals go ("import", "messageBatch"); nowhere by default.
    std::shared_ptr<archive::IntervalSink> intervals = archive::noIntervals();
    // The clock against which a capture pass judges how long ago a file on this Mac last
    // changed; tests set their own.
    std::function<std::chrono::system_clock::time_point()> wallClock = [] { return std::chrono::system_clock::now(); };
};

}  // namespace cobaltmere::importer
