/*
 * Answers two questions about a photo or video, its upright size and the picture to show, from
 * memory when it can and otherwise through the media helpers or the thumbnail cache. A picture
 * request passes the memory look-up, the one job per key, a second look-up and a decode slot, in
 * that order, before any decoding starts. Sizes and pictures have a lock each, and neither is held
 * while a file is read, so look-ups do not wait for slow work. Prewarms send their pictures down
 * the same path from the media workers and are counted, so that destruction can wait for them.
 */
#include "Views/Attachments/InlineMediaCache.h"

#include "Media/MediaHelperPool.h"
#include "Support/WorkerPools.h"
#include "Views/Attachments/AttachmentFiles.h"
#include "Views/Attachments/ThumbnailCache.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>
#include <utility>

namespace cobaltmere::app {

namespace {

using archive::AttachmentInfo;

// The UTI wins over the MIME type; with neither, the hint is empty.
std::string typeHint(const AttachmentInfo& attachment) {
    return attachment.uti.value_or(attachment.mimeType.value_or(std::string()));
}

// Gives the three answers pixelSize() tells apart: a real size, nothing for a file that cannot be
// read (remembered), and the invalid QSize() for a timeout (asked again).
std::optional<QSize> sizeThroughHelper(const AttachmentInfo& attachment, const std::filesystem::path& storedFile) {
    bool timedOut = false;
    const std::optional<media::MediaReply> reply = media::MediaHelperPool::measurements().call(
        {.operation = media::Operation::size, .path = storedFile.string(), .kind = attachment.kind,
         .typeHint = typeHint(attachment), .digest = attachment.sha256.value_or(std::string())},
        timedOut);
    // Tested before the reply, so that running out of time is never remembered as an unreadable
    // file.
    if (timedOut) return QSize();
    if (!reply || !reply->ok || reply->size.isEmpty()) return std::nullopt;
    return reply->size;
}

std::optional<QImage> decodeThroughHelper(const AttachmentInfo& attachment, const std::filesystem::path& storedFile,
                                          int maxPixel) {
    return InlineMediaCache::decodeThrough(media::MediaHelperPool::pictures(), attachment, storedFile, maxPixel);
}

// Runs `work` for each item on at most `threads` threads and returns when all are done.
template <typename Item, typename Work>
void forEachConcurrently(const std::vector<Item>& items, std::size_t threads, Work work) {
    // Threads draw the next index from this shared counter, so a slow item holds up only its own
    // thread. With 3 items and a limit of 4, three threads start. `work` must not throw: an
    // exception leaving a std::thread ends the process.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t index = 0; index < std::min(threads, items.size()); ++index) {
        workers.emplace_back([&] {
            for (std::size_t item = next++; item < items.size(); item = next++) work(items[item]);
        });
    }
    // The threads use `next`, `items` and `work` by reference, so they must all end before this
    // returns.
    for (auto& worker : workers) worker.join();
}

// The lock guards the map, not the caches in it. Each cache sits behind a pointer because it can
// be neither copied nor moved.
struct SharedCaches {
    std::mutex lock;
    std::map<std::filesystem::path, std::unique_ptr<InlineMediaCache>> caches;
};

SharedCaches& sharedCaches() {
    static SharedCaches shared;
    return shared;
}

}  // namespace

InlineMediaCache& InlineMediaCache::shared(const std::filesystem::path& root) {
    SharedCaches& shared = sharedCaches();
    // Fetched before the lock is taken, so setting up the thumbnail cache does not hold up callers
    // who want another root.
    ThumbnailCache& thumbnails = ThumbnailCache::shared(root);
    const std::lock_guard guard(shared.lock);
    auto& cache = shared.caches[root];
    if (!cache) {
        // The look-up above has already added the new root's empty entry, so a size of 1 means the
        // first root: the quit hook is connected then and not again for a second root.
        if (shared.caches.size() == 1 && QCoreApplication::instance() != nullptr) {
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { stopWarmingShared(); });
        }
        cache = std::make_unique<InlineMediaCache>(root, sizeThroughHelper, decodeThroughHelper, thumbnails);
        media::MediaHelperPool::measurements().warm();
        media::MediaHelperPool::pictures().warm();
    }
    return *cache;
}

// Answers like the size reader: a picture, nothing when it cannot be decoded, a null image on a
// timeout. A `maxPixel` of 0 or less is sent as 1, and one above kMaximumPixelSide as that limit;
// image() still files the result under the side its caller asked for.
std::optional<QImage> InlineMediaCache::decodeThrough(media::MediaHelperPool& pool, const AttachmentInfo& attachment,
                                                     const std::filesystem::path& storedFile, int maxPixel) {
    bool timedOut = false;
    const std::optional<media::MediaReply> reply = pool.call(
        {.operation = media::Operation::decode, .path = storedFile.string(), .kind = attachment.kind,
         .typeHint = typeHint(attachment), .maxPixel = std::clamp(maxPixel, 1, media::kMaximumPixelSide),
         .digest = attachment.sha256.value_or(std::string())},
        timedOut);
    if (timedOut) return QImage();
    if (!reply || !reply->ok || reply->image.isNull()) return std::nullopt;
    return reply->image;
}

// Does not wait: the lock on the map is held only while the flags are set, and the quitting thread
// is not blocked by decodes.
void InlineMediaCache::stopWarmingShared() {
    SharedCaches& shared = sharedCaches();
    const std::lock_guard guard(shared.lock);
    for (const auto& [root, cache] : shared.caches) cache->stopWarming(false);
}

// `intervals` must not be null, as it is called without a test.
InlineMediaCache::InlineMediaCache(std::filesystem::path root, SizeReader readSize, Decoder decode,
                                   ThumbnailCache& thumbnails, std::shared_ptr<archive::IntervalSink> intervals)
    : root_(std::move(root)),
      readSize_(std::move(readSize)),
      decode_(std::move(decode)),
      thumbnails_(thumbnails),
      intervals_(std::move(intervals)) {}

// Queued prewarm work holds a bare pointer to this cache, so the members must outlive the last of
// it.
InlineMediaCache::~InlineMediaCache() { stopWarming(); }

// Nothing sets the flag back, so a stopped cache stays stopped for prewarms; image() and
// pixelSize() do not look at it and go on working.
void InlineMediaCache::stopWarming(bool wait) {
    stopping_ = true;
    if (!wait) return;
    const auto began = std::chrono::steady_clock::now();
    intervals_->began("stopWarming");
    std::unique_lock lock(warmingLock_);
    // Returns at once when no prewarm is counted. Called from a prewarm's own decode it would wait
    // for itself, since that prewarm keeps the count above 0.
    warmingEnded_.wait(lock, [&] { return warming_ == 0; });
    intervals_->ended("stopWarming", std::chrono::steady_clock::now() - began);
}

// The digest test is what lets the other methods dereference `sha256` once this has returned true.
bool InlineMediaCache::qualifies(const AttachmentInfo& attachment) {
    return attachment.isVerified && attachment.state != "missing" && attachment.sha256.has_value() &&
           (attachment.kind == "image" || attachment.kind == "video");
}

// Digest "ab12" at side 640 gives "ab12@640". Each side is an entry of its own; a larger picture
// in memory does not serve a smaller request.
std::string InlineMediaCache::imageKey(const std::string& sha256, int maxPixel) {
    return sha256 + "@" + std::to_string(maxPixel);
}

// Returns a QImage that shares the cached pixels, so it stays valid if the entry is evicted
// afterwards.
std::optional<QImage> InlineMediaCache::cachedImage(const AttachmentInfo& attachment, int maxPixel) const {
    if (!attachment.sha256) return std::nullopt;
    const std::lock_guard lock(imagesLock_);
    if (const QImage* image = images_.object(QString::fromStdString(imageKey(*attachment.sha256, maxPixel)))) {
        return *image;
    }
    return std::nullopt;
}

// Unknown and known to be unreadable look the same here: both give nothing, and neither starts a
// read.
std::optional<QSize> InlineMediaCache::cachedPixelSize(const AttachmentInfo& attachment) const {
    if (!attachment.sha256) return std::nullopt;
    const std::lock_guard lock(sizesLock_);
    const auto found = sizes_.find(*attachment.sha256);
    if (found == sizes_.end() || found->second.isEmpty()) return std::nullopt;
    return found->second;
}

// The lock is released during the read, so two callers asking for one digest at the same moment
// may both measure it; the later result replaces the earlier.
std::optional<QSize> InlineMediaCache::pixelSize(const AttachmentInfo& attachment) {
    if (!qualifies(attachment)) return std::nullopt;
    {
        const std::lock_guard lock(sizesLock_);
        if (const auto found = sizes_.find(*attachment.sha256); found != sizes_.end()) {
            // An empty size in the map is the mark for unreadable.
            if (found->second.isEmpty()) return std::nullopt;
            return found->second;
        }
    }
    std::optional<QSize> size;
    if (const auto storedFile = AttachmentFiles::blobURL(attachment, root_)) size = readSize_(attachment, *storedFile);
    // A reader that could not tell this time is asked again next time.
    if (size && !size->isValid()) return std::nullopt;
    // An invalid size is also empty, so this must follow the test above. What is left here is a
    // valid size with a zero side, such as 0 x 100, which counts as unreadable.
    if (size && size->isEmpty()) size.reset();
    const std::lock_guard lock(sizesLock_);
    sizes_[*attachment.sha256] = size.value_or(QSize(0, 0));
    return size;
}

std::optional<QImage> InlineMediaCache::image(const AttachmentInfo& attachment, int maxPixel) {
    if (!qualifies(attachment)) return std::nullopt;
    if (std::optional<QImage> image = cachedImage(attachment, maxPixel)) return image;
    const std::string key = imageKey(*attachment.sha256, maxPixel);
    return inFlight_.run(key, [&]() -> std::optional<QImage> {
        // A caller can miss in memory, then arrive just after the job for its key has ended and
        // been forgotten; this second look finds that job's picture instead of decoding again.
        if (std::optional<QImage> image = cachedImage(attachment, maxPixel)) return image;
        // Taken inside the job, so callers who only wait for another's result use no slot. It is
        // held through the thumbnail fallback too, and the interval below leaves out the time
        // spent queuing.
        const LimiterSlot slot(limiter_);
        const auto began = std::chrono::steady_clock::now();
        intervals_->began("decode");
        std::optional<QImage> image;
        bool tryAgainLater = false;
        if (attachment.kind == "image") {
            if (const auto storedFile = AttachmentFiles::blobURL(attachment, root_)) {
                image = decode_(attachment, *storedFile, maxPixel);
                // A null image means a timeout. It is cleared so that the thumbnail steps in
                // below, while the flag keeps that thumbnail out of memory.
                tryAgainLater = image && image->isNull();
                if (tryAgainLater) image.reset();
            }
        }
        if (!image) {
            // Videos, and photos the decoder cannot read, show their thumbnail.
            image = thumbnails_.thumbnail(attachment);
            if (image) {
                *image = image->convertToFormat(image->hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                         : QImage::Format_RGB32);
            }
        }
        // The stand-in for a decode that ran out of time is shown, not kept: the photo itself
        // comes when it is next asked for.
        if (image && !tryAgainLater) {
            const std::lock_guard lock(imagesLock_);
            // QCache owns the new QImage and deletes it on eviction. The cost is its bytes: 1000 x
            // 800 at 4 bytes a pixel costs 3,200,000, so about 98 such pictures fit.
            images_.insert(QString::fromStdString(key), new QImage(*image),
                           std::max<qsizetype>(1, image->bytesPerLine() * image->height()));
        }
        intervals_->ended("decode", std::chrono::steady_clock::now() - began);
        return image;
    });
}

void InlineMediaCache::prefetchSizes(const std::vector<AttachmentInfo>& attachments) {
    std::vector<AttachmentInfo> kept;
    std::set<std::string> seen;
    for (const AttachmentInfo& attachment : attachments) {
        // The test for qualifying comes first because the digest is dereferenced right after it.
        if (!qualifies(attachment) || !seen.insert(*attachment.sha256).second) continue;
        const std::lock_guard lock(sizesLock_);
        // Sizes remembered as unreadable are in the map as well, so they are not measured again.
        if (!sizes_.contains(*attachment.sha256)) kept.push_back(attachment);
    }
    if (kept.empty()) return;
    const auto began = std::chrono::steady_clock::now();
    intervals_->began("prefetchSizes");
    // The helpers that measure are few; more threads than that would only wait for them.
    forEachConcurrently(kept, 4, [this](const AttachmentInfo& attachment) { pixelSize(attachment); });
    intervals_->ended("prefetchSizes", std::chrono::steady_clock::now() - began);
}

void InlineMediaCache::prewarm(const std::vector<AttachmentInfo>& attachments, int maxPixel,
                               std::chrono::milliseconds budget) {
    std::vector<AttachmentInfo> kept;
    std::set<std::string> seen;
    for (const AttachmentInfo& attachment : attachments) {
        if (qualifies(attachment) && seen.insert(*attachment.sha256).second && !cachedImage(attachment, maxPixel)) {
            kept.push_back(attachment);
        }
    }
    if (kept.empty() || stopping_) return;
    struct Progress {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
    };
    // Shared with the work object, which may still be running after the budget has passed and this
    // call has returned.
    auto progress = std::make_shared<Progress>();
    // Counts the prewarm as running until its work has ended or the workers dropped it unstarted
    // (at the exit they drop what is queued): either way the work object goes, and this with it.
    struct Running {
        // Counts from the hand-over, not from the start of the work, so a stop also waits for
        // prewarms still in the queue.
        explicit Running(InlineMediaCache& cache) : cache(&cache) {
            const std::lock_guard lock(cache.warmingLock_);
            ++cache.warming_;
        }
        Running(Running&& other) noexcept : cache(std::exchange(other.cache, nullptr)) {}
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        Running& operator=(Running&&) = delete;
        ~Running() {
            if (cache == nullptr) return;
            const std::lock_guard lock(cache->warmingLock_);
            // Signalled under the lock: the waiter may be the destructor, and it cannot go on to
            // destroy the condition variable until the lock is released.
            if (--cache->warming_ == 0) cache->warmingEnded_.notify_all();
        }
        InlineMediaCache* cache;
    };
    // Running cannot be copied; behind a shared_ptr the work object can be, and the count still
    // drops once, with the last copy.
    mediaPool().start([this, kept = std::move(kept), maxPixel, progress, running = std::make_shared<Running>(*this)] {
        forEachConcurrently(kept, decodeLimit, [&](const AttachmentInfo& attachment) {
            // Asked before each item, so a stop skips the rest but lets a decode already begun
            // finish. The result is dropped here because image() has put it in memory.
            if (!stopping_) image(attachment, maxPixel);
        });
        {
            const std::lock_guard lock(progress->lock);
            progress->done = true;
        }
        progress->finished.notify_all();
    });
    std::unique_lock lock(progress->lock);
    // Returns at once if the work is already done; a timeout is no error and cancels nothing.
    progress->finished.wait_for(lock, budget, [&] { return progress->done; });
}

}  // namespace cobaltmere::app
