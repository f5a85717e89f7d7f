#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Views/Attachments/AttachmentOpener.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace cobaltmere::app {

class AudioPlayback;
class InlineMediaCache;
class ReadExecutor;
class ThumbnailCache;

// What the attachment views of one screen share: the open archive's root, the actions the
// screen offers on a file, and where pictures, durations and sound come from. Views hold it by
// shared pointer; it never changes once made. GUI thread.
struct AttachmentEnvironment {
    // Reads the playing time of a verified audio file in seconds; nothing when it cannot.
    using DurationReader =
        std::function<std::optional<double>(const archive::AttachmentInfo&, const std::filesystem::path& storedFile)>;

    // Absent while no archive is open: every view then keeps its placeholder.
    std::optional<std::filesystem::path> root;
    AttachmentActions actions;
    // Left empty, the shared ones of `root`, the one shared player, the media helper's
    // durations and the global thread pool are used. Tests put their own in.
    ThumbnailCache* thumbnails = nullptr;
    InlineMediaCache* media = nullptr;
    AudioPlayback* playback = nullptr;
    DurationReader readDuration;
    ReadExecutor* executor = nullptr;

    // The caches of the root; null without a root.
    ThumbnailCache* thumbnailCache() const;
    InlineMediaCache* mediaCache() const;
    AudioPlayback& audioPlayback() const;
    ReadExecutor& readExecutor() const;
    std::optional<double> duration(const archive::AttachmentInfo& attachment,
                                   const std::filesystem::path& storedFile) const;
};

}  // namespace cobaltmere::app
