// Forty 12-megapixel HEIC photos (each with a 320-pixel embedded thumbnail, as a phone writes
// them) made into thumbnails cold (nothing in memory, no file) through the thumbnail cache and
// its four media helpers, running as they do once an archive is open; timed until every caller
// has its picture, the files being written behind them; against libheif doing the same
// decoding in this process on four threads; prints the ratio. Target: under 2 s, within 1.3
// times the baseline. Also printed: the same until the last file is written, the helpers'
// part alone, and the whole with helpers that start only when first asked.
#include "Media/MediaHelperPool.h"
#include "Views/Attachments/ThumbnailCache.h"
#include "MediaFixtures.h"
#include "TestSupport/TempDirectory.h"
#include "../../bench/Measuring.h"

#include <QCoreApplication>
#include <QImage>

#include <libheif/heif.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cobaltmere;

constexpr int kPhotos = 40;

// An ISO box the readers skip: it gives each copy of the photo a content of its own.
std::string freeBox(int index) {
    const std::string payload = "copy " + std::to_string(index);
    const auto size = static_cast<std::uint32_t>(8 + payload.size());
    std::string box{static_cast<char>(size >> 24), static_cast<char>((size >> 16) & 0xFF),
                    static_cast<char>((size >> 8) & 0xFF), static_cast<char>(size & 0xFF)};
    return box + "free" + payload;
}

struct Photos {
    Photos() {
        std::printf("encoding a 4032 x 3024 HEIC...\n");
        const std::string photo = app::testing::heic(4032, 3024, 6, 320);
        for (int index = 0; index < kPhotos; ++index) {
            const std::string bytes = photo + freeBox(index);
            const std::string sha = app::testing::storeBlob(archiveFolder.path(), bytes);
            attachments.push_back(app::testing::storedAttachment(index, sha, "image", "IMG.HEIC", "public.heic"));
        }
    }
    testsupport::TempDirectory archiveFolder{"cobaltmere-bench-heic"};
    std::vector<archive::AttachmentInfo> attachments;
};

Photos& photos() {
    static Photos instance;
    return instance;
}

std::filesystem::path storedFile(const archive::AttachmentInfo& attachment) {
    const std::string& sha = *attachment.sha256;
    return photos().archiveFolder.path() / "attachments" / "sha256" / sha.substr(0, 2) / sha.substr(2, 2) / sha;
}

// What the helper does for one photo, in this process: the embedded thumbnail, decoded to RGB
// and made into a picture.
QImage thumbnailInProcess(const std::filesystem::path& file) {
    heif_context* context = heif_context_alloc();
    QImage image;
    heif_image_handle* primary = nullptr;
    if (heif_context_read_from_file(context, file.c_str(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &primary).code == heif_error_Ok) {
        heif_item_id thumbnailID = 0;
        heif_image_handle* thumbnail = nullptr;
        if (heif_image_handle_get_list_of_thumbnail_IDs(primary, &thumbnailID, 1) == 1 &&
            heif_image_handle_get_thumbnail(primary, thumbnailID, &thumbnail).code == heif_error_Ok) {
            heif_image* decoded = nullptr;
            if (heif_decode_image(thumbnail, &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
                heif_error_Ok) {
                int stride = 0;
                const std::uint8_t* plane = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
                image = QImage(plane, heif_image_get_width(decoded, heif_channel_interleaved),
                               heif_image_get_height(decoded, heif_channel_interleaved), stride, QImage::Format_RGB888)
                            .convertToFormat(QImage::Format_RGB32);
                heif_image_release(decoded);
            }
            heif_image_handle_release(thumbnail);
        }
        heif_image_handle_release(primary);
    }
    heif_context_free(context);
    return image;
}

void libheifOnFourThreads(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 4; ++thread) {
            threads.emplace_back([&] {
                for (int index = next++; index < kPhotos; index = next++) {
                    if (thumbnailInProcess(storedFile(photos().attachments[static_cast<std::size_t>(index)])).isNull()) {
                        std::abort();
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
}

void cacheThroughHelpers(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(photos().archiveFolder.path() / "thumbnails");
        // A cache as shared() makes it, with its memory empty; the helpers stay running.
        auto cache = std::make_unique<app::ThumbnailCache>(photos().archiveFolder.path(),
                                                           app::media::MediaHelperPool::thumbnails());
        state.ResumeTiming();
        // The gallery asks for all of them at once; the cache runs four at a time.
        std::vector<std::thread> callers;
        std::atomic<int> failed{0};
        for (const auto& attachment : photos().attachments) {
            callers.emplace_back([&, attachment] {
                if (!cache->thumbnail(attachment)) ++failed;
            });
        }
        for (auto& caller : callers) caller.join();
        if (failed > 0) state.SkipWithError("a thumbnail was not made");
        state.PauseTiming();
        // The files, written behind the pictures, are in place before the next round.
        cache->waitForWrites();
        cache.reset();
        state.ResumeTiming();
    }
}

// As the Attachments grid asks: request() for all forty at once from the GUI thread, each
// answer delivered there through its event loop.
void cacheAsTheGalleryAsks(benchmark::State& state) {
    QObject context;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(photos().archiveFolder.path() / "thumbnails");
        auto cache = std::make_unique<app::ThumbnailCache>(photos().archiveFolder.path(),
                                                           app::media::MediaHelperPool::thumbnails());
        state.ResumeTiming();
        int delivered = 0;
        int failed = 0;
        for (const auto& attachment : photos().attachments) {
            cache->request(attachment, &context, [&](std::optional<QImage> image) {
                ++delivered;
                if (!image) ++failed;
            });
        }
        while (delivered < kPhotos) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        if (failed > 0) state.SkipWithError("a thumbnail was not made");
        state.PauseTiming();
        cache->waitForWrites();
        cache.reset();
        state.ResumeTiming();
    }
}

// The same until the last file is written as well.
void cacheThroughHelpersFilesWritten(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(photos().archiveFolder.path() / "thumbnails");
        auto cache = std::make_unique<app::ThumbnailCache>(photos().archiveFolder.path(),
                                                           app::media::MediaHelperPool::thumbnails());
        state.ResumeTiming();
        std::vector<std::thread> callers;
        std::atomic<int> failed{0};
        for (const auto& attachment : photos().attachments) {
            callers.emplace_back([&, attachment] {
                if (!cache->thumbnail(attachment)) ++failed;
            });
        }
        for (auto& caller : callers) caller.join();
        cache->waitForWrites();
        if (failed > 0) state.SkipWithError("a thumbnail was not made");
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
}

// The same with four helpers that have not started yet when the thumbnails are asked for: what
// the first screen would wait without the pool's warming at archive open.
void cacheThroughFreshHelpers(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(photos().archiveFolder.path() / "thumbnails");
        state.ResumeTiming();
        auto pool = std::make_unique<app::media::MediaHelperPool>(
            app::media::MediaHelperPool::defaultExecutable(), 4, app::media::MediaHelperPool::defaultTimeLimit,
            app::media::MediaHelperPool::thumbnails().depth());
        auto cache = std::make_unique<app::ThumbnailCache>(photos().archiveFolder.path(), *pool);
        std::vector<std::thread> callers;
        std::atomic<int> failed{0};
        for (const auto& attachment : photos().attachments) {
            callers.emplace_back([&, attachment] {
                if (!cache->thumbnail(attachment)) ++failed;
            });
        }
        for (auto& caller : callers) caller.join();
        if (failed > 0) state.SkipWithError("a thumbnail was not made");
        state.PauseTiming();
        cache->waitForWrites();
        cache.reset();
        pool.reset();
        state.ResumeTiming();
    }
}

// The helpers' part alone, nothing kept or written: where the time of the cache goes.
void helpersOnly(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 4; ++thread) {
            threads.emplace_back([&] {
                for (int index = next++; index < kPhotos; index = next++) {
                    const auto& attachment = photos().attachments[static_cast<std::size_t>(index)];
                    if (!app::ThumbnailCache::generateWithHelper(attachment, storedFile(attachment))) std::abort();
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->Repetitions(9)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(libheifOnFourThreads)->Apply(configure);
BENCHMARK(cacheThroughHelpers)->Apply(configure);
BENCHMARK(cacheThroughHelpersFilesWritten)->Apply(configure);
BENCHMARK(cacheAsTheGalleryAsks)->Apply(configure);
BENCHMARK(helpersOnly)->Apply(configure);
BENCHMARK(cacheThroughFreshHelpers)->Apply(configure);

int main(int argc, char** argv) {
    ::setenv("COBALTMERE_MEDIA_HELPER", COBALTMERE_MEDIA_HELPER_PROGRAM, 0);
    QCoreApplication application(argc, argv);
    photos();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("libheifOnFourThreads");
    const auto* measured = reporter.find("cacheThroughHelpers");
    if (baseline && measured) {
        std::printf("%d HEIC thumbnails made cold through 4 helpers: %.1f ms, %.2fx libheif in process on 4 threads "
                    "(%.1f ms); target under 2000 ms and 1.3x\n",
                    kPhotos, measured->realTime, measured->realTime / baseline->realTime, baseline->realTime);
    }
    if (const auto* helpers = reporter.find("helpersOnly"); baseline && helpers) {
        std::printf("of which the helpers alone: %.1f ms, %.2fx\n", helpers->realTime, helpers->realTime / baseline->realTime);
    }
    if (const auto* gallery = reporter.find("cacheAsTheGalleryAsks"); baseline && gallery) {
        std::printf("asked as the Attachments grid asks, answered on the GUI thread: %.1f ms, %.2fx\n", gallery->realTime,
                    gallery->realTime / baseline->realTime);
    }
    if (const auto* written = reporter.find("cacheThroughHelpersFilesWritten"); baseline && written) {
        std::printf("until their files are written as well: %.1f ms, %.2fx\n", written->realTime,
                    written->realTime / baseline->realTime);
    }
    if (const auto* fresh = reporter.find("cacheThroughFreshHelpers"); baseline && fresh) {
        std::printf("with helpers started only when asked (no warming): %.1f ms, %.2fx\n", fresh->realTime,
                    fresh->realTime / baseline->realTime);
    }
    return 0;
}
