#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Archive/Reader/IntervalSink.h"
#include "Views/Attachments/MediaJobs.h"

#include <QCache>
#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace cobaltmere::app::media {
class MediaHelperPool;
}

namespace cobaltmere::app {

class ThumbnailCache;

// Pixel sizes and decoded pictures of the photos and videos shown inside messages, for one
// archive. Sizes are read by the media helper from headers, track metadata and orientations
// (upright), kept for the process by digest; an unreadable one is remembered as unreadable and
// never read again, one the helper ran out of time on is read again when next asked. Pictures are decoded by the media helper from the stored file, upright, in
// sRGB, downsampled to the longest side asked for, and kept in memory up to 300 MiB of pixels
// under "<digest>@<side>". Videos, and photos the decoder cannot read, get the thumbnail cache's
// picture instead. At most four decodes run at once, first come first served, one per key.
//
// An attachment qualifies when it is verified, not "missing", has a digest and is of the kind
// "image" or "video"; others get nothing from every operation.
//
// Threads: the cached… look-ups are safe from any thread, the GUI thread included; the others
// block and are for worker threads.
class InlineMediaCache {
public:
    // Reads the upright size of the stored file; nothing when it cannot (remembered), a size that
    // is not valid (QSize()) when it could not tell this time (the helper ran out of time on a
    // busy machine: not remembered, read again when next asked).
    using SizeReader = std::function<std::optional<QSize>(const archive::AttachmentInfo&, const std::filesystem::path&)>;
    // Decodes a photo's stored file to at most `maxPixel` on its longest side; nothing when it
    // cannot, a null image when it could not this time (the thumbnail is shown, not kept).
    using Decoder =
        std::function<std::optional<QImage>(const archive::AttachmentInfo&, const std::filesystem::path&, int maxPixel)>;

    static constexpr qsizetype memoryBytes = 314'572'800;
    static constexpr int decodeLimit = 4;

    // The cache of a root for the life of the process, made on first request.
    static InlineMediaCache& shared(const std::filesystem::path& root);
    // The decoder of the shared caches, through any pool of media helpers (tests give their own).
    static std::optional<QImage> decodeThrough(media::MediaHelperPool& pool, const archive::AttachmentInfo& attachment,
                                               const std::filesystem::path& storedFile, int maxPixel);

    // A cache of its own, for tests. `thumbnails` must outlive it.
    InlineMediaCache(std::filesystem::path root, SizeReader readSize, Decoder decode, ThumbnailCache& thumbnails,
                     std::shared_ptr<archive::IntervalSink> intervals = archive::noIntervals());
    // Stops warming (below) and waits for the decodes of prewarms still running.
    ~InlineMediaCache();
    InlineMediaCache(const InlineMediaCache&) = delete;
    InlineMediaCache& operator=(const InlineMediaCache&) = delete;

    static bool qualifies(const archive::AttachmentInfo& attachment);

    std::optional<QImage> cachedImage(const archive::AttachmentInfo& attachment, int maxPixel) const;
    std::optional<QSize> cachedPixelSize(const archive::AttachmentInfo& attachment) const;

    std::optional<QSize> pixelSize(const archive::AttachmentInfo& attachment);
    std::optional<QImage> image(const archive::AttachmentInfo& attachment, int maxPixel);
    // Measures every qualifying attachment whose size is not known yet, each digest once, and
    // returns when all are measured.
    void prefetchSizes(const std::vector<archive::AttachmentInfo>& attachments);
    // Starts decoding every qualifying attachment not yet in memory at `maxPixel`, and returns
    // when they are done or `budget` has passed, whichever comes first; the decodes go on after
    // it returns, on the media workers (mediaPool()), which the program waits for at its exit.
    void prewarm(const std::vector<archive::AttachmentInfo>& attachments, int maxPixel,
                 std::chrono::milliseconds budget);
    // Gives up the prewarms' decodes that have not begun and makes later prewarms do nothing;
    // with `wait`, returns once the decodes already running have ended (the interval
    // "stopWarming" spans that wait). Any thread but one of a prewarm's own decodes.
    void stopWarming(bool wait = true);
    // stopWarming(false) of every shared cache: when the program heads for its exit, so that it
    // waits for a few running decodes, not for a whole conversation of photos.
    static void stopWarmingShared();

private:
    static std::string imageKey(const std::string& sha256, int maxPixel);

    const std::filesystem::path root_;
    const SizeReader readSize_;
    const Decoder decode_;
    ThumbnailCache& thumbnails_;
    const std::shared_ptr<archive::IntervalSink> intervals_;
    mutable std::mutex sizesLock_;
    std::map<std::string, QSize> sizes_;
    mutable std::mutex imagesLock_;
    QCache<QString, QImage> images_{memoryBytes};
    AsyncLimiter limiter_{decodeLimit};
    InFlight inFlight_;
    // Prewarms handed to the media workers and not yet ended (or dropped unstarted).
    std::mutex warmingLock_;
    std::condition_variable warmingEnded_;
    int warming_ = 0;
    std::atomic<bool> stopping_{false};
};

}  // namespace cobaltmere::app
