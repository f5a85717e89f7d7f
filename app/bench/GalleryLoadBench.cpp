// From a new archive generation to the first painted Attachments grid, over an archive of
// 50,000 attachments in 25,000 messages of 300 conversations: the model's load off the GUI thread
// (every attachment, every conversation's name, ranked), its filter step and a painted
// 1240x800 grid, against the reader's two bare calls in the same run.
// Targets: under 1.2 s, within 1.25x the bare calls, and no GUI gap over 50 ms while it loads
// (a 5 ms timer runs throughout; the longest gap between its ticks is printed). The same is
// measured again over a grid that already shows the archive, as after a generation change.
#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/FixtureArchive.h"
#include "Views/Gallery/GalleryGrid.h"
#include "Views/Gallery/GalleryModel.h"
#include "Views/Gallery/GallerySelection.h"
#include "../../bench/Measuring.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace cobaltmere;

constexpr int kChats = 300;
constexpr int kMessages = 25'000;
constexpr int kAttachments = 50'000;

struct BenchArchive {
    BenchArchive() {
        auto& connection = fixture.connection();
        // Generated, not kept: no need to wait for the disk after each row.
        connection.execute("PRAGMA synchronous=OFF");
        std::vector<std::int64_t> chats;
        for (int chat = 0; chat < kChats; ++chat) {
            const auto handle = fixture.addHandle({.address = "+1555" + std::to_string(1'000'000 + chat)});
            chats.push_back(fixture.addChat({.guid = "iMessage;-;chat" + std::to_string(chat),
                                             .chatIdentifier = "chat" + std::to_string(chat),
                                             .handleIDs = {handle}}));
        }
        int attachment = 0;
        for (int message = 0; message < kMessages; ++message) {
            const auto id = fixture.addMessage({.guid = "m" + std::to_string(message),
                                                .chatID = chats[static_cast<std::size_t>(message % kChats)],
                                                .date = 1'600'000'000.0 + message * 60,
                                                .text = u"look"});
            for (int each = 0; each < kAttachments / kMessages; ++each, ++attachment) {
                const auto added = fixture.addAttachment({.guid = "a" + std::to_string(attachment),
                                                          .messageID = id,
                                                          .transferName = "IMG_" + std::to_string(attachment) + ".jpg",
                                                          .mimeType = "image/jpeg",
                                                          .totalBytes = 1000 + attachment});
                fixture.addAttachmentState(added, attachment % 20 == 0 ? "missing" : "verified");
            }
        }
        fixture.rebuildStats();
        reader = std::make_shared<archive::ArchiveReader>(fixture.root());
    }
    testsupport::FixtureArchive fixture;
    std::shared_ptr<archive::ArchiveReader> reader;
};

BenchArchive& benchArchive() {
    static BenchArchive* made = new BenchArchive;
    return *made;
}

double longestGap = 0;
double longestGapOverShownGrid = 0;

void bareReaderCalls(benchmark::State& state) {
    auto& reader = *benchArchive().reader;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.attachments(std::nullopt, archive::GallerySort::newest, false, std::nullopt, std::nullopt).size());
        benchmark::DoNotOptimize(reader.conversations(archive::ConversationSort::lastMessage, std::nullopt, false).size());
    }
}

// From load() to the painted grid; `overShownGrid` first loads and paints the same archive once
// untimed, as when a new generation arrives while the section shows the last one (the lists
// are compared and the old ones let go).
void loadToPaintedGrid(benchmark::State& state, bool overShownGrid, double& longest) {
    for (auto _ : state) {
        state.PauseTiming();
        app::GalleryModel model;
        app::GallerySelection selection;
        app::GalleryGrid grid(model, selection);
        grid.resize(1240, 800);
        grid.show();
        QPixmap target(grid.viewport()->size());
        if (overShownGrid) {
            bool shown = false;
            const auto connection = QObject::connect(&model, &app::GalleryModel::loadEnded, [&] { shown = true; });
            model.load(benchArchive().reader);
            while (!shown) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            QObject::disconnect(connection);
            grid.doItemsLayout();
            grid.viewport()->render(&target);
        }
        QElapsedTimer sinceTick;
        double gap = 0;
        QTimer ticks;
        ticks.setInterval(5);
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            gap = std::max(gap, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
            sinceTick.restart();
        });
        bool ended = false;
        QObject::connect(&model, &app::GalleryModel::loadEnded, [&] { ended = true; });
        QCoreApplication::processEvents();
        state.ResumeTiming();

        sinceTick.start();
        ticks.start();
        model.load(benchArchive().reader);
        // Waits as the application's event loop does, in the poll: with a time limit,
        // processEvents spins instead and competes with the read for a core.
        while (!ended) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        grid.doItemsLayout();
        grid.viewport()->render(&target);
        // The stretch from the last tick through the layout and the first paint counts as a gap too.
        gap = std::max(gap, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
        ticks.stop();

        state.PauseTiming();
        longest = std::max(longest, gap);
        if (model.itemCount() != static_cast<std::size_t>(kAttachments)) state.SkipWithError("the load did not list every attachment");
        state.ResumeTiming();
    }
}

void generationToPaintedGrid(benchmark::State& state) { loadToPaintedGrid(state, false, longestGap); }
void generationOverShownGrid(benchmark::State& state) { loadToPaintedGrid(state, true, longestGapOverShownGrid); }

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(bareReaderCalls)->Apply(configure);
BENCHMARK(generationToPaintedGrid)->Apply(configure);
BENCHMARK(generationOverShownGrid)->Apply(configure);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchArchive();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* bare = reporter.find("bareReaderCalls");
    const auto* screen = reporter.find("generationToPaintedGrid");
    if (bare && screen) {
        std::printf("generation to painted grid over %d attachments: %.0f ms (target under 1200 ms), %.2fx the reader's bare "
                    "calls (%.0f ms; target within 1.25x); longest GUI gap %.1f ms (target under 50 ms)\n",
                    kAttachments, screen->realTime, screen->realTime / bare->realTime, bare->realTime, longestGap);
    }
    const auto* again = reporter.find("generationOverShownGrid");
    if (bare && again) {
        std::printf("the same over a grid showing the last generation: %.0f ms, %.2fx the reader's bare calls; longest GUI "
                    "gap %.1f ms\n",
                    again->realTime, again->realTime / bare->realTime, longestGapOverShownGrid);
    }
    return 0;
}
