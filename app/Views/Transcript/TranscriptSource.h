#pragma once

#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/TranscriptModels.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace cobaltmere::app {

// What the transcript loader reads: windows of one conversation's messages and its date range.
// The loader calls these on a worker thread, one call at a time per loader; an implementation
// that several loaders share must allow calls from several threads (the archive reader takes
// turns itself). Failures are thrown as the reader throws them.
class TranscriptSource {
public:
    virtual ~TranscriptSource() = default;

    virtual archive::TranscriptWindow transcriptWindow(std::span<const std::int64_t> chatIDs,
                                                       const archive::TranscriptAnchor& anchor,
                                                       archive::TranscriptDirection direction, std::int64_t count) = 0;
    virtual std::optional<archive::ArchiveReader::DateRange> dateRange(std::span<const std::int64_t> chatIDs) = 0;
    // The archive folder, fixed for the source's life; readable from any thread.
    virtual const std::filesystem::path& root() const = 0;
};

// The archive reader as a transcript source; keeps the reader alive as long as it lives.
class ArchiveTranscriptSource final : public TranscriptSource {
public:
    explicit ArchiveTranscriptSource(std::shared_ptr<archive::ArchiveReader> reader) : reader_(std::move(reader)) {}

    archive::TranscriptWindow transcriptWindow(std::span<const std::int64_t> chatIDs, const archive::TranscriptAnchor& anchor,
                                               archive::TranscriptDirection direction, std::int64_t count) override {
        return reader_->transcriptWindow(chatIDs, anchor, direction, count);
    }
    std::optional<archive::ArchiveReader::DateRange> dateRange(std::span<const std::int64_t> chatIDs) override {
        return reader_->dateRange(chatIDs);
    }
    const std::filesystem::path& root() const override { return reader_->root(); }

private:
    const std::shared_ptr<archive::ArchiveReader> reader_;
};

}  // namespace cobaltmere::app
