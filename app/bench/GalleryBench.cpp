// The Attachments and Links screens' work in memory, each against a bare baseline in the same
// run, over 50,000 attachments and 100,000 links:
// - the kind filter and the date and size orders (target under 25 ms) and the conversation order
//   (under 60 ms), against a bare stable sort of the same positions by date;
// - a 1240x800 grid painted from memory (under 8 ms), against drawing the same pictures alone;
// - after a fast scroll from the top to the end, the last screen filled with pictures made
//   anew (under 1.5 s), against filling that screen when the grid is opened right there;
// - the links' domain filter per keystroke (under 10 ms), against a bare substring scan.
#include "Views/Attachments/ThumbnailCache.h"
#include "Views/Gallery/GalleryGrid.h"
#include "Views/Gallery/GalleryModel.h"
#include "Views/Gallery/GallerySelection.h"
#include "Views/Links/LinksModel.h"
#include "TestSupport/TempDirectory.h"
#include "../../bench/Measuring.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QScrollBar>
#include <QThread>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;
using app::GalleryModel;

constexpr int kAttachments = 50'000;
constexpr int kChats = 400;
constexpr int kLinks = 100'000;

std::string digestOf(int i) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", i + 1);
    return text;
}

GalleryModel::Snapshot makeSnapshot() {
    static const char* kinds[] = {"image", "image", "image", "video", "audio", "pdf", "contact", "other"};
    static const char* states[] = {"verified", "verified", "verified", "verified", "missing", "zero_bytes"};
    std::mt19937 random(11);
    GalleryModel::Snapshot snapshot;
    for (int chat = 1; chat <= kChats; ++chat)
        snapshot.conversationNames[chat] = (chat % 3 == 0 ? "group " : "Friend ") + std::to_string(random() % 5000);
    for (int i = 0; i < kAttachments; ++i) {
        archive::AttachmentInfo::Fields fields;
        fields.id = i + 1;
        fields.messageID = i + 1;
        fields.kind = kinds[random() % std::size(kinds)];
        // The newest screenful is verified, so its tiles show pictures.
        fields.state = i < 200 ? "verified" : states[random() % std::size(states)];
        fields.isVerified = *fields.state == "verified";
        fields.totalBytes = static_cast<std::int64_t>(random() % 20'000'000);
        if (random() % 4 != 0) fields.byteCount = fields.totalBytes;
        fields.sha256 = digestOf(i);
        fields.transferName = "IMG_" + std::to_string(i) + ".jpg";
        archive::GalleryItem item{archive::AttachmentInfo(fields)};
        item.chatID = random() % 50 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(1 + random() % kChats);
        item.date = archive::ArchiveDate(std::chrono::duration<double>(1.6e9 - i * 600.0 + (random() % 3) * 60));
        snapshot.attachments.push_back(std::move(item));
    }
    return snapshot;
}

struct Loaded {
    Loaded() : model(executor) {
        auto snapshot = makeSnapshot();
        model.load(std::function<GalleryModel::Snapshot()>([snapshot] { return snapshot; }));
        executor.runAll();
        QCoreApplication::processEvents();
    }
    app::ManualReadExecutor executor;
    GalleryModel model;
};

// Kept for the whole process: they hold widgets, which must not outlive the application object.
Loaded& loaded() {
    static Loaded* instance = new Loaded;
    return *instance;
}

void bareDateSort(benchmark::State& state) {
    const auto& all = loaded().model.all();
    for (auto _ : state) {
        std::vector<std::size_t> positions(all.size());
        for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
        std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) { return all[a].date > all[b].date; });
        benchmark::DoNotOptimize(positions.data());
    }
}

void kindFilter(benchmark::State& state) {
    auto& model = loaded().model;
    model.setSort(GalleryModel::Sort::newest);
    bool photos = false;
    for (auto _ : state) {
        photos = !photos;
        model.setKind(photos ? GalleryModel::KindFilter::photos : GalleryModel::KindFilter::all);
    }
    model.setKind(GalleryModel::KindFilter::all);
}

void sortBy(benchmark::State& state, GalleryModel::Sort sort) {
    auto& model = loaded().model;
    model.setKind(GalleryModel::KindFilter::all);
    for (auto _ : state) {
        state.PauseTiming();
        model.setSort(sort == GalleryModel::Sort::newest ? GalleryModel::Sort::largest : GalleryModel::Sort::newest);
        state.ResumeTiming();
        model.setSort(sort);
    }
}
void newestSort(benchmark::State& state) { sortBy(state, GalleryModel::Sort::newest); }
void largestSort(benchmark::State& state) { sortBy(state, GalleryModel::Sort::largest); }
void conversationSort(benchmark::State& state) { sortBy(state, GalleryModel::Sort::conversation); }

// The grid at 1240x800 with every visible tile's picture in the cache's memory.
struct Grid {
    Grid() : folder("cobaltmere-bench-gallery"), cache(folder.path(), [](const archive::AttachmentInfo& attachment, const std::filesystem::path&) {
                 QImage image(320, 240, QImage::Format_RGB32);
                 image.fill(QColor::fromHsv(static_cast<int>(attachment.id % 360), 120, 200));
                 return std::optional<QImage>(image);
             }),
             grid(loaded().model, selection) {
        loaded().model.setSort(GalleryModel::Sort::newest);
        grid.resize(1240, 800);
        grid.show();
        QCoreApplication::processEvents();
        // The pictures lie in the thumbnails folder as the cache writes them; asking reads them
        // into its memory.
        std::filesystem::create_directories(cache.folder());
        for (int row = 0; row < 60; ++row) {
            const auto& attachment = loaded().model.item(static_cast<std::size_t>(row)).attachment;
            QImage image(320, 240, QImage::Format_RGB32);
            image.fill(QColor::fromHsv(static_cast<int>(attachment.id % 360), 120, 200));
            image.save(QString::fromStdString((cache.folder() / (*attachment.sha256 + ".png")).string()));
            cache.thumbnail(attachment);
        }
        grid.setThumbnailCache(&cache);
        grid.doItemsLayout();
        QCoreApplication::processEvents();
        target = QPixmap(grid.viewport()->size());
    }
    testsupport::TempDirectory folder;
    app::ThumbnailCache cache;
    app::GallerySelection selection;
    app::GalleryGrid grid;
    QPixmap target;
};

Grid& gridBench() {
    static Grid* instance = new Grid;
    return *instance;
}

// The other benchmarks change the order; the grid's pictures belong to the newest screenful.
void showNewest(Grid& bench) {
    loaded().model.setKind(GalleryModel::KindFilter::all);
    loaded().model.setSort(GalleryModel::Sort::newest);
    bench.grid.doItemsLayout();
    QCoreApplication::processEvents();
}

void paintViewport(benchmark::State& state) {
    auto& bench = gridBench();
    showNewest(bench);
    for (auto _ : state) {
        bench.grid.viewport()->render(&bench.target);
        benchmark::DoNotOptimize(bench.target.cacheKey());
    }
}

void barePictures(benchmark::State& state) {
    auto& bench = gridBench();
    showNewest(bench);
    const int tile = bench.grid.tileSide();
    const int columns = bench.grid.columns();
    for (auto _ : state) {
        QPainter painter(&bench.target);
        for (int i = 0; i < columns * (800 / tile + 1); ++i) {
            const auto image = bench.cache.cached(loaded().model.item(static_cast<std::size_t>(i)).attachment.sha256.value());
            if (image) painter.drawImage(QRectF((i % columns) * (tile + 8), (i / columns) * (tile + 8), tile, tile), *image);
        }
    }
}

// Making one thumbnail costs the media helper tens of milliseconds (a HEIC decode); the stand-in
// spends that long and draws a small picture, which the cache then writes to its folder.
constexpr int kGenerationMilliseconds = 30;

std::optional<QImage> slowThumbnail(const archive::AttachmentInfo& attachment, const std::filesystem::path&) {
    QThread::msleep(kGenerationMilliseconds);
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(static_cast<int>(attachment.id % 360), 120, 200));
    return image;
}

// The time from the moment the grid shows its last screen until every tile there that can
// have a picture has it, each picture made anew. With `scrollFirst` the grid is flung from the
// top to the end in 60 painted frames of 16 ms, as a fast scroll does, asking for the pictures
// of every screen it passes.
// The stored files of every verified attachment, made once: a tile whose file is absent would
// fail at once and make the scroll look cheaper than it is.
const std::filesystem::path& attachmentStore() {
    static testsupport::TempDirectory* store = [] {
        auto* folder = new testsupport::TempDirectory("cobaltmere-bench-gallery-store");
        for (const auto& item : loaded().model.all()) {
            if (!item.attachment.isVerified) continue;
            const std::string& digest = *item.attachment.sha256;
            const auto file = folder->path() / "sha256" / digest.substr(0, 2) / digest.substr(2, 2) / digest;
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << "stored";
        }
        return folder;
    }();
    return store->path();
}

// Each run's archive root (sharing the stored files, with a thumbnails folder of its own) and
// cache, kept until the end: work queued for the old screens may still run when a run ends.
struct ScrollCache {
    ScrollCache() { std::filesystem::create_directory_symlink(attachmentStore(), root.path() / "attachments"); }
    testsupport::TempDirectory root{"cobaltmere-bench-gallery-scroll"};
    app::ThumbnailCache cache{root.path(), slowThumbnail};
};
std::vector<std::unique_ptr<ScrollCache>>& scrollCaches() {
    static std::vector<std::unique_ptr<ScrollCache>> caches;
    return caches;
}

double lastScreenFilled(bool scrollFirst) {
    loaded().model.setKind(GalleryModel::KindFilter::all);
    loaded().model.setSort(GalleryModel::Sort::newest);
    app::ThumbnailCache& cache = scrollCaches().emplace_back(std::make_unique<ScrollCache>())->cache;
    app::GallerySelection selection;
    app::GalleryGrid grid(loaded().model, selection);
    grid.resize(1240, 800);
    grid.show();
    grid.setThumbnailCache(&cache);
    grid.doItemsLayout();
    QCoreApplication::processEvents();
    QPixmap frame(grid.viewport()->size());
    QScrollBar* bar = grid.verticalScrollBar();
    if (scrollFirst) {
        constexpr int kFrames = 60;
        for (int step = 0; step <= kFrames; ++step) {
            QElapsedTimer frameClock;
            frameClock.start();
            bar->setValue(static_cast<int>(static_cast<long long>(bar->maximum()) * step / kFrames));
            grid.viewport()->render(&frame);
            while (frameClock.elapsed() < 16) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        }
    } else {
        bar->setValue(bar->maximum());
    }
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        grid.viewport()->render(&frame);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        if (grid.pendingRequests() == 0) break;
        QThread::msleep(1);
    }
    const double seconds = clock.nsecsElapsed() / 1e9;
    // Work still queued for the old screens ends before the next run starts afresh.
    grid.setThumbnailCache(nullptr);
    QThread::msleep(300);
    QCoreApplication::processEvents();
    return seconds;
}

void lastScreenOpenedThere(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(lastScreenFilled(false));
}

void lastScreenAfterFastScroll(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(lastScreenFilled(true));
}

std::vector<archive::LinkItem>& links() {
    static std::vector<archive::LinkItem> made = [] {
        static const char* hosts[] = {"example.com", "news.example.com", "www.youtube.com", "maps.google.com", "github.com",
                                      "en.wikipedia.org", "nytimes.com", "open.spotify.com"};
        std::mt19937 random(3);
        std::vector<archive::LinkItem> result;
        for (int i = 0; i < kLinks; ++i) {
            archive::LinkItem link;
            link.id = std::to_string(i) + "-0";
            const std::string host = random() % 5 == 0 ? "site" + std::to_string(random() % 3000) + ".org" : hosts[random() % std::size(hosts)];
            link.url = "https://" + host + "/page/" + std::to_string(i);
            link.host = host;
            result.push_back(std::move(link));
        }
        return result;
    }();
    return made;
}

void linksFilter(benchmark::State& state) {
    const QString typed[] = {QStringLiteral("w"), QStringLiteral("wi"), QStringLiteral("wik"), QStringLiteral("wiki")};
    int next = 0;
    for (auto _ : state) benchmark::DoNotOptimize(app::LinksModel::filteredIndexes(links(), typed[next++ % 4]).size());
}

void bareLinkScan(benchmark::State& state) {
    const std::string typed[] = {"w", "wi", "wik", "wiki"};
    int next = 0;
    for (auto _ : state) {
        const std::string& wanted = typed[next++ % 4];
        std::vector<std::size_t> kept;
        const auto& all = links();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].host && all[i].host->find(wanted) != std::string::npos) kept.push_back(i);
        benchmark::DoNotOptimize(kept.size());
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->MinTime(0.2)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true);
}

void configureScroll(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(4)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(lastScreenOpenedThere)->Apply(configureScroll);
BENCHMARK(lastScreenAfterFastScroll)->Apply(configureScroll);
BENCHMARK(bareDateSort)->Apply(configure);
BENCHMARK(kindFilter)->Apply(configure);
BENCHMARK(newestSort)->Apply(configure);
BENCHMARK(largestSort)->Apply(configure);
BENCHMARK(conversationSort)->Apply(configure);
BENCHMARK(barePictures)->Apply(configure);
BENCHMARK(paintViewport)->Apply(configure);
BENCHMARK(bareLinkScan)->Apply(configure);
BENCHMARK(linksFilter)->Apply(configure);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    loaded();
    gridBench();
    links();
    attachmentStore();
    if (const char* look = std::getenv("COBALTMERE_GALLERY_BENCH_PICTURE")) {
        gridBench().grid.viewport()->render(&gridBench().target);
        gridBench().target.save(QString::fromUtf8(look));
    }
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* bare = reporter.find("bareDateSort");
    const auto print = [&](const char* name, const char* what, double target, const cobaltmere::bench::Measured* baseline) {
        const auto* measured = reporter.find(name);
        if (!measured || !baseline) return;
        std::printf("%s: %.2f ms (target under %.0f ms), %.2fx the baseline (%.2f ms)\n", what, measured->realTime, target,
                    measured->realTime / baseline->realTime, baseline->realTime);
    };
    print("kindFilter", "kind filter over 50,000", 25, bare);
    print("newestSort", "newest order of 50,000", 25, bare);
    print("largestSort", "largest order of 50,000", 25, bare);
    print("conversationSort", "conversation order of 50,000", 60, bare);
    print("paintViewport", "1240x800 grid painted from memory", 8, reporter.find("barePictures"));
    print("linksFilter", "domain filter of 100,000 links per keystroke", 10, reporter.find("bareLinkScan"));
    print("lastScreenAfterFastScroll", "last screen filled after a fast scroll to the end of 50,000", 1500,
          reporter.find("lastScreenOpenedThere"));
    QThread::msleep(1000);
    scrollCaches().clear();
    return 0;
}
