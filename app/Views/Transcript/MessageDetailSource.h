#pragma once

#include "Archive/Reader/TranscriptModels.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace cobaltmere::archive {
class ArchiveReader;
}

namespace cobaltmere::app {

// What a message row reads on demand for one message: its kept raw body bytes and its captured
// versions. Called on a worker thread; failures are thrown.
class MessageDetailSource {
public:
    virtual ~MessageDetailSource() = default;
    // The raw body bytes, or nothing when none were kept.
    virtual std::optional<std::vector<std::uint8_t>> rawBody(std::int64_t messageID) = 0;
    virtual archive::MessageVersions versions(std::int64_t messageID) = 0;
};

// The archive reader as a detail source; keeps the reader alive while a read runs.
class ArchiveMessageDetails final : public MessageDetailSource {
public:
    explicit ArchiveMessageDetails(std::shared_ptr<archive::ArchiveReader> reader) : reader_(std::move(reader)) {}
    std::optional<std::vector<std::uint8_t>> rawBody(std::int64_t messageID) override;
    archive::MessageVersions versions(std::int64_t messageID) override;

private:
    const std::shared_ptr<archive::ArchiveReader> reader_;
};

// The source of the host's reader now, asked at the moment of each read (rows outlive the
// host's generations, so a source kept from when the row was made could be a closed reader).
// Returns null while no archive is open.
using CurrentDetailSource = std::function<std::shared_ptr<MessageDetailSource>()>;

}  // namespace cobaltmere::app
