#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Archive/Reader/IntervalSink.h"
#include "Views/Attachments/MediaJobs.h"

#include <QCache>
#include <QImage>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

class QObject;

namespace cobaltmere::app::media {
class MediaHelperPool;
}

namespace cobaltmere::app {

// A small picture of every verified attachment of one archive, of any kind that the media helper
// can draw (photos, videos, PDFs), at most 320 pixels on a side. Looked for in memory (up to
// memoryBytes of pixels), then as "<digest>.jpg" or "<digest>.png" in the archive's "thumbnails"
// folder, then made by the media helper from the stored file itself; a new one is kept in memory
// and written to the folder by the cache's writer thread, after it has been handed out (to a
// temporary name, renamed into place, mode 0600; a file that lacks its format's end marker
// counts as missing, and one larger than a thumbnail can be, more than maxPixel on a side or
// over maximumFileBytes, is removed and made again). A picture larger than a thumbnail is
// neither kept nor written nor handed out. At most four are made at once per archive, first come first served, and
// at most one per digest: by the cache's own limit, or, for a cache that draws through a pool of
// media helpers, by the pool's four children and its queue.
//
// Threads: thumbnail() blocks and is called from worker threads; cached() and request() are
// for any thread, the GUI thread included. Failures give nothing and are not remembered.
class ThumbnailCache {
public:
    // Makes a thumbnail from the verified stored file; nothing when it cannot.
    using Generator = std::function<std::optional<QImage>(const archive::AttachmentInfo&, const std::filesystem::path&)>;

    // The pixels kept in memory: some four hundred photos' thumbnails, more than the largest
    // screen of gallery tiles shows.
    static constexpr qsizetype memoryBytes = 128 * 1024 * 1024;
    static constexpr int generationLimit = 4;
    static constexpr int maxPixel = 320;
    // More than either format makes of a picture of maxPixel on a side, alpha and all.
    static constexpr qint64 maximumFileBytes = 1024 * 1024;

    // The cache of a root for the life of the process, made on first request.
    static ThumbnailCache& shared(const std::filesystem::path& root);
    // The media helpers' thumbnail of the stored file, through the process-wide thumbnail pool.
    static std::optional<QImage> generateWithHelper(const archive::AttachmentInfo& attachment,
                                                    const std::filesystem::path& storedFile);
    // The same through any pool (the pool-drawing cache and benchmarks).
    static std::optional<QImage> generateThrough(media::MediaHelperPool& pool, const archive::AttachmentInfo& attachment,
                                                    const std::filesystem::path& storedFile);

    // A cache of its own, for tests: `generator` in place of the media helper.
    ThumbnailCache(std::filesystem::path root, Generator generator,
                   std::shared_ptr<archive::IntervalSink> intervals = archive::noIntervals());
    // A cache that draws through `pool`, as shared() makes one: the pool's children bound the
    // work and keep its order, so that a child is given its next request before it has
    // answered the current one.
    ThumbnailCache(std::filesystem::path root, media::MediaHelperPool& pool,
                   std::shared_ptr<archive::IntervalSink> intervals = archive::noIntervals());
    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;
    // Writes not yet begun are dropped: those thumbnails are made again when next asked for.
    ~ThumbnailCache();

    // The thumbnail, or nothing for an attachment without a verified digest or one that cannot
    // be drawn. Blocks.
    std::optional<QImage> thumbnail(const archive::AttachmentInfo& attachment);
    // The picture in memory for a digest, without touching the disk.
    std::optional<QImage> cached(const std::string& sha256) const;
    // Runs thumbnail() on a worker thread and calls `done` with its result on the GUI thread,
    // where `context` lives, unless `context` has gone by then.
    void request(const archive::AttachmentInfo& attachment, QObject* context,
                 std::function<void(std::optional<QImage>)> done);

    const std::filesystem::path& folder() const { return folder_; }
    // Callers waiting their turn to make a thumbnail: for a test that queues them in an order.
    int waitingToGenerate() const;
    // Returns once every thumbnail made so far has been written, or has failed to be.
    void waitForWrites();
    // Writes what is queued, then writes nothing more: pictures made later are handed out and
    // kept in memory only. The shared caches do this when the application object ends.
    void finishWriting();
    // The same, waiting at most `within` for the disk: false when what is queued has not been
    // written by then (its disk hangs), and the writer is left as it is.
    bool finishWriting(std::chrono::milliseconds within);
    // finishWriting(within) of every shared cache, `within` for them all: the program's exit
    // asks this first, so it never waits on a disk that hangs.
    static bool finishSharedWriting(std::chrono::milliseconds within);

    // Stands in for the writing of one picture (a test's disk that hangs); empty, the picture is
    // written to the folder. Set before the first thumbnail is made.
    std::function<void(const QImage& image, const std::string& sha256)> writeStandIn;

private:
    std::optional<QImage> readDisk(const std::string& sha256) const;
    void writeDisk(const QImage& image, const std::string& sha256) const;
    std::optional<QImage> generate(const archive::AttachmentInfo& attachment);
    void remember(const std::string& sha256, const QImage& image);
    void queueWrite(const std::string& sha256, const QImage& image);
    void writeQueued();
    void stopWriting();

    const std::filesystem::path root_;
    const std::filesystem::path folder_;
    const Generator generator_;
    const std::shared_ptr<archive::IntervalSink> intervals_;
    mutable std::mutex memoryLock_;
    // Each picture costs its bytes.
    QCache<QString, QImage> memory_{memoryBytes};
    // Null when the generator is a pool of media helpers, which limits itself.
    const std::unique_ptr<AsyncLimiter> limiter_;
    InFlight inFlight_;
    // Encoding and writing a file takes a quarter of a millisecond: done on a thread of its own,
    // it neither delays the picture nor keeps a helper waiting. Started with the first write.
    std::mutex writesLock_;
    std::condition_variable writesChanged_;
    std::deque<std::pair<std::string, QImage>> writes_;
    static constexpr std::size_t kMaximumQueuedWrites = 64;
    bool isWriting_ = false;
    bool isStopping_ = false;
    std::thread writer_;
};

// Runs `work` on the media caches' worker threads and hands its result to `done` on the GUI
// thread, where `context` lives, unless `context` has gone by then.
void runOffTheGUIThread(QObject* context, std::function<std::optional<QImage>()> work,
                        std::function<void(std::optional<QImage>)> done);

}  // namespace cobaltmere::app
