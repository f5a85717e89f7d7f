// Forty thumbnails that are already in the archive's thumbnails folder, read by a thumbnail
// cache whose memory is empty (the gallery's first screen after a launch), against
// QImageReader reading the same forty files in a loop on the same thread; prints the ratio.
// Target: under 200 ms.
#include "Views/Attachments/ThumbnailCache.h"
#include "MediaFixtures.h"
#include "TestSupport/TempDirectory.h"
#include "../../bench/Measuring.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;

constexpr int kThumbnails = 40;

// Writes the thumbnails and keeps two parallel lists of them: attachments for the cache, file
// paths for the plain reader. The fixed seed gives the same sequence of random numbers on every
// run.
struct Gallery {
    Gallery() {
        std::mt19937 random(11);
        const auto folder = archiveFolder.path() / "thumbnails";
        std::filesystem::create_directories(folder);
        for (int index = 0; index < kThumbnails; ++index) {
            // The text differs per index, so each blob gets its own hash and no thumbnail
            // overwrites another.
            const std::string sha = app::testing::storeBlob(archiveFolder.path(), "photo " + std::to_string(index));
            attachments.push_back(app::testing::storedAttachment(index, sha, "image"));
            // Something like a photo: gradients and shapes, not a flat colour JPEG makes tiny.
            QImage image(320, 240, QImage::Format_RGB32);
            QPainter painter(&image);
            QLinearGradient gradient(0, 0, 320, 240);
            gradient.setColorAt(0, QColor::fromRgb(random() % 256, random() % 256, random() % 256));
            gradient.setColorAt(1, QColor::fromRgb(random() % 256, random() % 256, random() % 256));
            painter.fillRect(image.rect(), gradient);
            for (int shape = 0; shape < 30; ++shape) {
                painter.setBrush(QColor::fromRgb(random() % 256, random() % 256, random() % 256));
                painter.drawEllipse(random() % 320, random() % 240, 10 + random() % 60, 10 + random() % 60);
            }
            // Painting must be finished before the image is saved.
            painter.end();
            // The file is named after the attachment's hash, which is how the cache can find it
            // from the attachment alone.
            const std::filesystem::path file = folder / (sha + ".jpg");
            image.save(QString::fromStdString(file.string()), "JPG", 82);
            files.push_back(QString::fromStdString(file.string()));
        }
    }
    // Members are initialised before the constructor's body runs, so the folder already exists
    // when the body asks for its path.
    testsupport::TempDirectory archiveFolder{"cobaltmere-bench-thumbnails"};
    std::vector<archive::AttachmentInfo> attachments;
    std::vector<QString> files;
};

Gallery& gallery() {
    static Gallery instance;
    return instance;
}

void readerLoop(benchmark::State& state) {
    for (auto _ : state) {
        for (const QString& file : gallery().files) {
            QImageReader reader(file);
            // Using the width keeps the compiler from discarding the decoded image.
            benchmark::DoNotOptimize(reader.read().width());
        }
    }
}

// Each iteration gets a new cache, so nothing is remembered from the one before. Making and
// destroying it happen with the timer paused, leaving only the forty lookups in the result.
void coldCache(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // The function passed in returns no image, so a thumbnail can't be made afresh and has to
        // come from its file.
        auto cache = std::make_unique<app::ThumbnailCache>(
            gallery().archiveFolder.path(),
            [](const archive::AttachmentInfo&, const std::filesystem::path&) { return std::optional<QImage>(); });
        state.ResumeTiming();
        for (const auto& attachment : gallery().attachments) {
            // An empty result marks the run as failed, so a quick miss is not reported as a quick
            // read.
            if (!cache->thumbnail(attachment)) state.SkipWithError("a thumbnail was not read from its file");
        }
        state.PauseTiming();
        cache.reset();
        // The timer has to be running again when the loop comes round, because the library stops
        // it itself after the last iteration.
        state.ResumeTiming();
    }
}

// Ten iterations of forty thumbnails make 400 reads per repetition. Wall-clock time is used, so
// waiting on the disk counts too.
void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(10)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(readerLoop)->Apply(configure);
BENCHMARK(coldCache)->Apply(configure);

int main(int argc, char** argv) {
    // Created first because Qt looks up its image format plugins through the application's library
    // paths, and the gallery already saves JPEGs.
    QCoreApplication application(argc, argv);
    // Builds the files now, so that the first benchmark to call gallery() is not charged for
    // drawing and saving them.
    gallery();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("readerLoop");
    const auto* measured = reporter.find("coldCache");
    // Both results are needed for the ratio, so nothing is printed when either is absent.
    if (baseline && measured) {
        std::printf("%d thumbnails from their files, memory empty: %.1f ms, %.2fx QImageReader alone (%.1f ms); "
                    "target under 200 ms\n",
                    kThumbnails, measured->realTime, measured->realTime / baseline->realTime, baseline->realTime);
    }
    return 0;
}
