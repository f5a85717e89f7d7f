// The inline media cache: upright pixel sizes, decodes by size, the thumbnail fallback and a
// prewarm that waits no longer than its budget.
#include "Views/Attachments/InlineMediaCache.h"

#include "AppTestEnvironment.h"
#include "Media/MediaHelperPool.h"
#include "Views/Attachments/ThumbnailCache.h"
#include "Support/WorkerPools.h"
#include "MediaFixtures.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <new>
#include <QThreadPool>
#include <mutex>
#include <thread>

namespace cobaltmere::app {
namespace {

using namespace std::chrono_literals;
using archive::AttachmentInfo;
namespace fixtures = cobaltmere::app::testing;

class InlineMediaCacheTest : public ::testing::Test {
protected:
    AttachmentInfo stored(std::int64_t id, const std::string& bytes, std::string kind = "image") {
        return fixtures::storedAttachment(id, fixtures::storeBlob(root, bytes), std::move(kind));
    }

    testsupport::TempDirectory archiveFolder{"cobaltmere-inline"};
    std::filesystem::path root = archiveFolder.path();
    std::atomic<int> thumbnailsMade{0};
    ThumbnailCache thumbnails{root, [this](const AttachmentInfo&, const std::filesystem::path&) {
                                  ++thumbnailsMade;
                                  QImage image(32, 18, QImage::Format_ARGB32);
                                  image.fill(Qt::yellow);
                                  return std::optional<QImage>(image);
                              }};
};

TEST_F(InlineMediaCacheTest, SizesFromTheHelperAreUpright) {
    ::setenv("COBALTMERE_MEDIA_HELPER", COBALTMERE_MEDIA_HELPER_HOOKED, 1);
    const auto videoPath = archiveFolder / "video.mp4";
    fixtures::writeRotatedMP4(videoPath, 320, 176, -90);
    struct Case {
        std::string name;
        AttachmentInfo attachment;
        std::optional<QSize> expected;
    };
    AttachmentInfo missing = stored(6, fixtures::png(10, 10, false));
    missing.state = "missing";
    AttachmentInfo unverified = stored(7, fixtures::png(11, 10, false));
    unverified.isVerified = false;
    const Case cases[] = {
        {"JPEG orientation 6", stored(1, fixtures::jpegWithOrientation(4032, 3024, 6, 30)), QSize(3024, 4032)},
        {"JPEG orientation 3", stored(2, fixtures::jpegWithOrientation(4032, 3024, 3, 30)), QSize(4032, 3024)},
        {"HEIC with irot", stored(3, fixtures::heic(640, 480, 6, 0)), QSize(480, 640)},
        {"video turned -90", stored(4, testsupport::readFile(videoPath), "video"), QSize(176, 320)},
        {"audio", stored(5, "audio bytes", "audio"), std::nullopt},
        {"missing", missing, std::nullopt},
        {"unverified", unverified, std::nullopt},
    };
    InlineMediaCache& cache = InlineMediaCache::shared(root);
    for (const Case& test : cases) {
        EXPECT_EQ(cache.pixelSize(test.attachment), test.expected) << test.name;
        EXPECT_EQ(cache.cachedPixelSize(test.attachment), test.expected) << test.name;
    }
}

TEST_F(InlineMediaCacheTest, UnreadableSizeIsRememberedAndNeverReadAgain) {
    std::atomic<int> reads{0};
    InlineMediaCache cache(root, [&](const AttachmentInfo& attachment, const std::filesystem::path&) -> std::optional<QSize> {
        ++reads;
        if (attachment.id == 1) return std::nullopt;
        return QSize(30, 20);
    }, nullptr, thumbnails);
    const AttachmentInfo corrupt = stored(1, "corrupt");
    EXPECT_EQ(cache.pixelSize(corrupt), std::nullopt);
    EXPECT_EQ(cache.cachedPixelSize(corrupt), std::nullopt);
    EXPECT_EQ(cache.pixelSize(corrupt), std::nullopt);
    EXPECT_EQ(reads, 1);

    const AttachmentInfo photo = stored(2, "photo");
    AttachmentInfo sameContent = photo;
    sameContent.id = 3;
    cache.prefetchSizes({photo, sameContent, corrupt, stored(4, "sound", "audio")});
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(cache.cachedPixelSize(sameContent), QSize(30, 20));
}

// A reader or decoder that ran out of time on a busy machine says nothing about the file: the
// size is read again and the photo decoded again when next asked, the thumbnail standing in.
TEST_F(InlineMediaCacheTest, WhatTimedOutIsAskedAgainWhenNextShown) {
    std::atomic<int> reads{0};
    std::atomic<int> decodes{0};
    InlineMediaCache cache(
        root,
        [&](const AttachmentInfo&, const std::filesystem::path&) -> std::optional<QSize> {
            return ++reads == 1 ? QSize() : QSize(30, 20);
        },
        [&](const AttachmentInfo&, const std::filesystem::path&, int maxPixel) {
            return std::optional<QImage>(++decodes == 1 ? QImage() : QImage(maxPixel, maxPixel, QImage::Format_RGB32));
        },
        thumbnails);
    const AttachmentInfo photo = stored(1, "photo");

    EXPECT_EQ(cache.pixelSize(photo), std::nullopt);
    EXPECT_EQ(cache.cachedPixelSize(photo), std::nullopt);
    EXPECT_EQ(cache.pixelSize(photo), QSize(30, 20));
    EXPECT_EQ(reads, 2);

    const std::optional<QImage> standIn = cache.image(photo, 64);
    ASSERT_TRUE(standIn);
    EXPECT_EQ(standIn->size(), QSize(32, 18)) << "the thumbnail stands in";
    EXPECT_EQ(cache.cachedImage(photo, 64), std::nullopt) << "and is not kept as the photo";
    const std::optional<QImage> decoded = cache.image(photo, 64);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), QSize(64, 64));
    EXPECT_EQ(decodes, 2);
}

TEST_F(InlineMediaCacheTest, DecodesAreKeptPerSizeAndVideosShowTheirThumbnail) {
    std::atomic<int> decodes{0};
    InlineMediaCache cache(root, nullptr, [&](const AttachmentInfo&, const std::filesystem::path&, int maxPixel) {
        ++decodes;
        return std::optional<QImage>(QImage(maxPixel, maxPixel / 2, QImage::Format_RGB32));
    }, thumbnails);
    const AttachmentInfo photo = stored(1, "photo");
    EXPECT_EQ(cache.image(photo, 320)->width(), 320);
    EXPECT_EQ(cache.image(photo, 640)->width(), 640);
    EXPECT_EQ(cache.image(photo, 320)->width(), 320);
    EXPECT_EQ(decodes, 2);
    EXPECT_EQ(cache.cachedImage(photo, 640)->width(), 640);
    EXPECT_EQ(cache.cachedImage(photo, 1024), std::nullopt);

    const AttachmentInfo video = stored(2, "video", "video");
    const std::optional<QImage> frame = cache.image(video, 640);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), QSize(32, 18));
    EXPECT_EQ(frame->format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(decodes, 2) << "a video is never given to the photo decoder";
    EXPECT_EQ(thumbnailsMade, 1);
    EXPECT_EQ(cache.image(stored(3, "song", "audio"), 320), std::nullopt);
}

TEST_F(InlineMediaCacheTest, PrewarmWaitsOnlyItsBudgetWhileDecodesGoOn) {
    // Every decode waits at the gate until the test opens it: prewarm can only come back by its
    // budget, and it must do so while all of them are still running.
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        std::atomic<int> decodes{0};
        std::atomic<int> running{0};
        std::atomic<int> mostAtOnce{0};
        void openIt() {
            {
                const std::lock_guard guard(lock);
                open = true;
            }
            opened.notify_all();
        }
    };
    // Shared with the decodes, which may outlive a test that failed.
    const auto gate = std::make_shared<Gate>();
    // The decodes go on after prewarm returns and the cache must outlive them: like the shared
    // caches, this one lives for the process.
    InlineMediaCache& cache = *new InlineMediaCache(root, nullptr, [gate](const AttachmentInfo&, const std::filesystem::path&, int maxPixel) {
        ++gate->decodes;
        const int now = ++gate->running;
        for (int seen = gate->mostAtOnce; now > seen && !gate->mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        {
            std::unique_lock lock(gate->lock);
            gate->opened.wait(lock, [&] { return gate->open; });
        }
        --gate->running;
        return std::optional<QImage>(QImage(maxPixel, maxPixel, QImage::Format_RGB32));
    }, thumbnails);
    // However the test ends, no decode is left waiting at the gate.
    const std::shared_ptr<void> openedAtTheEnd(nullptr, [gate](void*) { gate->openIt(); });
    std::vector<AttachmentInfo> photos;
    for (int id = 0; id < 20; ++id) photos.push_back(stored(id, "photo " + std::to_string(id)));
    const auto ready = [&] {
        return std::count_if(photos.begin(), photos.end(), [&](const auto& photo) { return cache.cachedImage(photo, 640).has_value(); });
    };

    const auto started = std::chrono::steady_clock::now();
    cache.prewarm(photos, 640, 300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(ready(), 0);
    // The decodes go on without the caller, four at a time.
    testing::waitFor([&] { return gate->running == 4; });
    gate->openIt();
    testing::waitFor([&] { return ready() == 20; });
    EXPECT_EQ(gate->mostAtOnce, 4);
    EXPECT_EQ(gate->decodes, 20);

    // Everything in memory: nothing is decoded again.
    cache.prewarm(photos, 640, 300ms);
    EXPECT_EQ(gate->decodes, 20);
}


// The window in which a detached warm-up could touch a cache that had gone: its decodes are
// held mid-work while the cache is destroyed. The cache must give up the decodes not begun and
// wait for the running ones before it goes; the gate opens only once it is waiting.
TEST_F(InlineMediaCacheTest, ACacheThatGoesGivesUpItsWarmUpAndWaitsForTheRunningDecodes) {
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        std::atomic<int> running{0};
        std::atomic<int> decodes{0};
        std::atomic<bool> destroyed{false};
        std::atomic<int> endedAfterDestruction{0};
        void openIt() {
            {
                const std::lock_guard guard(lock);
                open = true;
            }
            opened.notify_all();
        }
    };
    // Opens the gate when the going cache starts waiting for its warm-up.
    struct OpensWhenStopping final : archive::IntervalSink {
        explicit OpensWhenStopping(std::shared_ptr<Gate> gate) : gate(std::move(gate)) {}
        void began(std::string_view name) noexcept override {
            if (name == "stopWarming") gate->openIt();
        }
        void ended(std::string_view, std::chrono::nanoseconds) noexcept override {}
        std::shared_ptr<Gate> gate;
    };
    const auto gate = std::make_shared<Gate>();
    const std::shared_ptr<void> openedAtTheEnd(nullptr, [gate](void*) { gate->openIt(); });
    // The cache's memory is kept unless the test passes: a cache that does not wait fails at
    // the checks below, though the decodes that then run on in its destroyed parts may still end
    // the test program.
    auto* storage = static_cast<InlineMediaCache*>(::operator new(sizeof(InlineMediaCache)));
    InlineMediaCache* cache = new (storage) InlineMediaCache(
        root, nullptr,
        [gate](const AttachmentInfo&, const std::filesystem::path&, int maxPixel) {
            ++gate->decodes;
            ++gate->running;
            {
                std::unique_lock lock(gate->lock);
                gate->opened.wait(lock, [&] { return gate->open; });
            }
            --gate->running;
            if (gate->destroyed) ++gate->endedAfterDestruction;
            return std::optional<QImage>(QImage(maxPixel, maxPixel, QImage::Format_RGB32));
        },
        thumbnails, std::make_shared<OpensWhenStopping>(gate));
    std::vector<AttachmentInfo> photos;
    for (int id = 0; id < 20; ++id) photos.push_back(stored(id, "large photo " + std::to_string(id)));

    cache->prewarm(photos, 2048, 0ms);
    testing::waitFor([&] { return gate->running == InlineMediaCache::decodeLimit; });
    std::thread([cache, gate] {
        std::destroy_at(cache);
        gate->destroyed = true;
    }).detach();
    testing::waitFor([&] { return gate->destroyed.load(); });

    EXPECT_EQ(gate->running, 0) << "decodes still ran when the cache was gone";
    EXPECT_EQ(gate->endedAfterDestruction, 0);
    EXPECT_EQ(gate->decodes, InlineMediaCache::decodeLimit) << "the warm-up went on past its cache";
    // Nothing of the warm-up is left on the media workers.
    mediaPool().waitForDone();
    EXPECT_EQ(gate->decodes, InlineMediaCache::decodeLimit);
    if (gate->endedAfterDestruction == 0 && gate->running == 0) ::operator delete(storage);
}

// The program's exit: warming stops, later prewarms decode nothing, and what runs ends.
TEST_F(InlineMediaCacheTest, AStoppedCacheWarmsNothingMore) {
    std::atomic<int> decodes{0};
    InlineMediaCache cache(root, nullptr, [&](const AttachmentInfo&, const std::filesystem::path&, int maxPixel) {
        ++decodes;
        return std::optional<QImage>(QImage(maxPixel, maxPixel, QImage::Format_RGB32));
    }, thumbnails);
    const AttachmentInfo photo = stored(1, "photo");
    cache.stopWarming();
    cache.prewarm({photo}, 320, 0ms);
    mediaPool().waitForDone();
    EXPECT_EQ(decodes, 0);
    EXPECT_EQ(cache.image(photo, 320)->width(), 320) << "a picture asked for is still decoded";
}

// A helper taken over by the file it decoded, played by a stand-in that answers every request
// with a picture of 8192 pixels a side: refused from its header, and the helper replaced.
TEST_F(InlineMediaCacheTest, APictureLargerThanTheSideAskedForIsRefusedAndNothingIsKept) {
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    media::MediaHelperPool pool{COBALTMERE_MEDIA_STAND_IN, 1, fixtures::patience, 1, {"--image-side=8192"}};
    ThumbnailCache refusedThumbnails(root, pool);
    InlineMediaCache cache(
        root, nullptr,
        [&](const AttachmentInfo& attachment, const std::filesystem::path& storedFile, int maxPixel) {
            return InlineMediaCache::decodeThrough(pool, attachment, storedFile, maxPixel);
        },
        refusedThumbnails);
    const AttachmentInfo photo = stored(1, fixtures::png(64, 48, false));
    pool.warm();
    const fixtures::PeakMemory peak;
    EXPECT_EQ(cache.image(photo, 640), std::nullopt);
    EXPECT_LT(peak.growth(), 4 * mebibyte) << "the reply cost " << peak.growth() / mebibyte << " MiB";
    EXPECT_EQ(cache.cachedImage(photo, 640), std::nullopt);
    refusedThumbnails.waitForWrites();
    EXPECT_FALSE(std::filesystem::exists(root / "thumbnails"));
    // The decode and the thumbnail it fell back on each met a helper of their own.
    EXPECT_EQ(pool.starts(), 2);
}

}  // namespace
}  // namespace cobaltmere::app
