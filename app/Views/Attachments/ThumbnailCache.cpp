#include "Views/Attachments/ThumbnailCache.h"

#include "Archive/ArchiveLayout.h"
#include "Logging/Log.h"
#include "Media/MediaHelperPool.h"
#include "Support/BackgroundRead.h"
#include "Support/WorkerPools.h"
#include "Views/Attachments/AttachmentFiles.h"
#include "Integrations/CrashCapture.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QPointer>
#include <QThreadPool>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace cobaltmere::app {

namespace {

using archive::AttachmentInfo;

const logging::Logger& thumbnailLog() {
    static const logging::Logger log("thumbnails");
    return log;
}

// The cache directory tag of the thumbnails folder, which keeps it out of backups.
constexpr std::string_view kCacheDirectoryTag =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This file is a cache directory tag created by Cobaltmere.\n"
    "# For information about cache directory tags, see https://bford.info/cachedir/\n";

bool writeWhole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string temporarySuffix() {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(random, &now, sizeof random);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : random) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0F]);
    }
    return text;
}

bool isThumbnailSized(QSize size) {
    return size.width() <= ThumbnailCache::maxPixel && size.height() <= ThumbnailCache::maxPixel;
}

}  // namespace

std::optional<QImage> ThumbnailCache::generateWithHelper(const AttachmentInfo& attachment,
                                                         const std::filesystem::path& storedFile) {
    return generateThrough(media::MediaHelperPool::thumbnails(), attachment, storedFile);
}

std::optional<QImage> ThumbnailCache::generateThrough(media::MediaHelperPool& pool, const AttachmentInfo& attachment,
                                                         const std::filesystem::path& storedFile) {
    const std::optional<media::MediaReply> reply = pool.call(
        {.operation = media::Operation::thumbnail,
         .path = storedFile.string(),
         .kind = attachment.kind,
         .typeHint = attachment.uti.value_or(attachment.mimeType.value_or(std::string())),
         .maxPixel = ThumbnailCache::maxPixel,
         .digest = attachment.sha256.value_or(std::string())});
    if (!reply || !reply->ok || reply->image.isNull()) return std::nullopt;
    return reply->image;
}

namespace {

struct SharedThumbnailCaches {
    std::mutex lock;
    std::map<std::filesystem::path, std::unique_ptr<ThumbnailCache>> caches;
};

// Never destroyed: the caches' writers are stopped when the application object ends, while
// Qt's image writers still stand; a writer still encoding among the static destructors would
// crash the program on its way out.
SharedThumbnailCaches& sharedThumbnailCaches() {
    static auto* shared = new SharedThumbnailCaches();
    return *shared;
}

void finishSharedWrites() {
    auto& shared = sharedThumbnailCaches();
    const std::lock_guard guard(shared.lock);
    for (auto& [root, cache] : shared.caches) cache->finishWriting();
}

}  // namespace

void runOffTheGUIThread(QObject* context, std::function<std::optional<QImage>()> work,
                        std::function<void(std::optional<QImage>)> done) {
    // The pointer is read only on the GUI thread, where the context lives and dies: read here,
    // it could be deleted between the look and the call (a tile scrolled away does that).
    QPointer<QObject> guard(context);
    mediaPool().start([guard, work = std::move(work), done = std::move(done)]() mutable {
        std::optional<QImage> result = work();
        postToGuiThread([guard, done = std::move(done), result = std::move(result)] {
            if (guard) done(result);
        });
    });
}

ThumbnailCache& ThumbnailCache::shared(const std::filesystem::path& root) {
    auto& shared = sharedThumbnailCaches();
    const std::lock_guard guard(shared.lock);
    static const bool finishesWithTheApplication = [] {
        qAddPostRoutine(finishSharedWrites);
        return true;
    }();
    (void)finishesWithTheApplication;
    auto& cache = shared.caches[root];
    if (!cache) {
        cache = std::make_unique<ThumbnailCache>(root, media::MediaHelperPool::thumbnails());
        // A helper takes tens of milliseconds to start: they do so now, while the archive's
        // screens are still loading, instead of in front of the first thumbnails.
        media::MediaHelperPool::thumbnails().warm();
    }
    return *cache;
}

ThumbnailCache::ThumbnailCache(std::filesystem::path root, Generator generator,
                               std::shared_ptr<archive::IntervalSink> intervals)
    : root_(std::move(root)),
      folder_(archive::ArchiveLayout(root_.lexically_normal()).thumbnails()),
      generator_(std::move(generator)),
      intervals_(std::move(intervals)),
      limiter_(std::make_unique<AsyncLimiter>(generationLimit)) {}

ThumbnailCache::ThumbnailCache(std::filesystem::path root, media::MediaHelperPool& pool,
                               std::shared_ptr<archive::IntervalSink> intervals)
    : root_(std::move(root)),
      folder_(archive::ArchiveLayout(root_.lexically_normal()).thumbnails()),
      generator_([&pool](const AttachmentInfo& attachment, const std::filesystem::path& storedFile) {
          return generateThrough(pool, attachment, storedFile);
      }),
      intervals_(std::move(intervals)) {}

std::optional<QImage> ThumbnailCache::cached(const std::string& sha256) const {
    const std::lock_guard lock(memoryLock_);
    if (const QImage* image = memory_.object(QString::fromStdString(sha256))) return *image;
    return std::nullopt;
}

void ThumbnailCache::remember(const std::string& sha256, const QImage& image) {
    const std::lock_guard lock(memoryLock_);
    memory_.insert(QString::fromStdString(sha256), new QImage(image), std::max<qsizetype>(1, image.sizeInBytes()));
}

int ThumbnailCache::waitingToGenerate() const { return limiter_ ? limiter_->waiting() : 0; }

std::optional<QImage> ThumbnailCache::thumbnail(const AttachmentInfo& attachment) {
    if (!attachment.sha256 || !attachment.isVerified) return std::nullopt;
    const std::string& sha256 = *attachment.sha256;
    if (std::optional<QImage> image = cached(sha256)) return image;
    return inFlight_.run(sha256, [&]() -> std::optional<QImage> {
        if (std::optional<QImage> image = readDisk(sha256)) {
            remember(sha256, *image);
            return image;
        }
        std::optional<QImage> image;
        if (limiter_) {
            // The slot bounds the generator's work; encoding and writing the file need none.
            const LimiterSlot slot(*limiter_);
            image = generate(attachment);
        } else {
            image = generate(attachment);
        }
        if (!image || !isThumbnailSized(image->size())) return std::nullopt;
        // In memory before the digest's job ends, so a caller that comes next finds it there
        // while the file is still being written.
        remember(sha256, *image);
        queueWrite(sha256, *image);
        return image;
    });
}

ThumbnailCache::~ThumbnailCache() { stopWriting(); }

void ThumbnailCache::stopWriting() {
    {
        const std::lock_guard lock(writesLock_);
        isStopping_ = true;
        writes_.clear();
    }
    writesChanged_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void ThumbnailCache::finishWriting() {
    waitForWrites();
    stopWriting();
}

bool ThumbnailCache::finishWriting(std::chrono::milliseconds within) {
    {
        std::unique_lock lock(writesLock_);
        if (!writesChanged_.wait_for(lock, within, [&] { return isStopping_ || (writes_.empty() && !isWriting_); })) {
            return false;
        }
    }
    stopWriting();
    return true;
}

bool ThumbnailCache::finishSharedWriting(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    auto& shared = sharedThumbnailCaches();
    const std::lock_guard guard(shared.lock);
    for (auto& [root, cache] : shared.caches) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!cache->finishWriting(std::max(left, std::chrono::milliseconds::zero()))) return false;
    }
    return true;
}

void ThumbnailCache::queueWrite(const std::string& sha256, const QImage& image) {
    {
        std::unique_lock lock(writesLock_);
        if (isStopping_) return;
        if (!writer_.joinable()) writer_ = std::thread([this] {
            CrashCapture::prepareThread();
            writeQueued();
        });
        // Pictures made faster than the disk takes them wait here, on the worker that made
        // them, rather than pile up in memory while a long gallery scrolls by.
        writesChanged_.wait(lock, [&] { return isStopping_ || writes_.size() < kMaximumQueuedWrites; });
        if (isStopping_) return;
        writes_.emplace_back(sha256, image);
    }
    writesChanged_.notify_all();
}

void ThumbnailCache::writeQueued() {
    std::unique_lock lock(writesLock_);
    while (true) {
        writesChanged_.wait(lock, [&] { return isStopping_ || !writes_.empty(); });
        if (isStopping_) return;
        auto [sha256, image] = std::move(writes_.front());
        writes_.pop_front();
        isWriting_ = true;
        lock.unlock();
        if (writeStandIn) {
            writeStandIn(image, sha256);
        } else {
            writeDisk(image, sha256);
        }
        lock.lock();
        isWriting_ = false;
        writesChanged_.notify_all();
    }
}

void ThumbnailCache::waitForWrites() {
    std::unique_lock lock(writesLock_);
    writesChanged_.wait(lock, [&] { return isStopping_ || (writes_.empty() && !isWriting_); });
}

void ThumbnailCache::request(const AttachmentInfo& attachment, QObject* context,
                             std::function<void(std::optional<QImage>)> done) {
    runOffTheGUIThread(context, [this, attachment] { return thumbnail(attachment); }, std::move(done));
}

std::optional<QImage> ThumbnailCache::readDisk(const std::string& sha256) const {
    for (const char* extension : {"jpg", "png"}) {
        const std::filesystem::path path = folder_ / (sha256 + "." + extension);
        QFile file(QString::fromStdString(path.string()));
        if (!file.open(QIODevice::ReadOnly)) continue;
        // A file larger than a thumbnail can be was not written by an honest helper's picture:
        // it goes, unread, and is made again.
        if (file.size() > maximumFileBytes) {
            ::unlink(path.c_str());
            continue;
        }
        QByteArray bytes = file.readAll();
        // A file cut short (by a power loss before the disk had it all) lacks its end marker:
        // it is made again rather than shown half grey for ever.
        const bool whole = extension == std::string_view("jpg") ? bytes.endsWith("\xFF\xD9")
                                                                : bytes.endsWith("IEND\xAE\x42\x60\x82");
        if (!whole) continue;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, extension);
        // Its header says its size before a pixel is decoded; the picture is checked as well.
        if (const QSize size = reader.size(); size.isValid() && !isThumbnailSized(size)) {
            ::unlink(path.c_str());
            continue;
        }
        QImage image = reader.read();
        if (image.isNull()) continue;
        if (!isThumbnailSized(image.size())) {
            ::unlink(path.c_str());
            continue;
        }
        return image;
    }
    return std::nullopt;
}

void ThumbnailCache::writeDisk(const QImage& image, const std::string& sha256) const {
    std::error_code error;
    if (!std::filesystem::is_directory(folder_, error)) {
        std::filesystem::create_directories(folder_, error);
        if (!error) {
            const std::filesystem::path tag = folder_ / "CACHEDIR.TAG";
            const int fd = ::open(tag.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                if (!writeWhole(fd, kCacheDirectoryTag.data(), kCacheDirectoryTag.size())) {
                    error = std::error_code(errno, std::generic_category());
                }
                ::close(fd);
            } else if (errno != EEXIST) {
                error = std::error_code(errno, std::generic_category());
            }
        }
        if (error) {
            thumbnailLog().error("thumbnail folder not created: {}", {logging::publicArgument(error.message())});
            return;
        }
    }

    const bool opaque = !image.hasAlphaChannel();
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, opaque ? "jpg" : "png");
    writer.setQuality(82);
    const std::string name = sha256 + (opaque ? ".jpg" : ".png");
    const std::filesystem::path partial = folder_ / (".partial-" + sha256.substr(0, 16) + "-" + temporarySuffix());
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Not synced: a file the disk did not get whole lacks its end marker, and readDisk makes
    // it again; the rename keeps a crash of this process from leaving anything half-written.
    const bool written = writer.write(image) &&
                         writeWhole(fd, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    ::close(fd);
    if (!written || ::rename(partial.c_str(), (folder_ / name).c_str()) != 0) {
        ::unlink(partial.c_str());
        thumbnailLog().error("thumbnail not written for one blob");
    }
}

std::optional<QImage> ThumbnailCache::generate(const AttachmentInfo& attachment) {
    const std::optional<std::filesystem::path> storedFile = AttachmentFiles::blobURL(attachment, root_);
    if (!storedFile) return std::nullopt;
    const auto began = std::chrono::steady_clock::now();
    intervals_->began("generate");
    std::optional<QImage> image = generator_(attachment, *storedFile);
    intervals_->ended("generate", std::chrono::steady_clock::now() - began);
    return image;
}

}  // namespace cobaltmere::app
