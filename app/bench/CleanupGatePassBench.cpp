// The GUI thread while the Cleanup screen's gate pass runs over 10,000 conversations (about
// two in three ranked safe, each confirmed by the deletion gate on a worker): the longest gap
// between ticks of a 10 ms timer on the GUI thread, from the moment the rows are shown until
// the last row has its verdict, with the screen shown and one row's checklist open. Baseline:
// the same gate runs, one after another on a worker, while the GUI thread only ticks the timer
// (the machine's own jitter). Target: a gap under 50 ms.
//
// The size can be made smaller for a quick look: COBALTMERE_BENCH_CHATS.
#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Cleanup/BackupFreshness.h"
#include "Cleanup/DeletionRoute.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Cleanup/CleanupModel.h"
#include "Views/Cleanup/CleanupView.h"
#include "Views/Conversations/MessagesLink.h"
#include "../../bench/Measuring.h"
#include "CleanupArchive.h"
#include "ScreenArchive.h"
#include "GuiTicker.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace cobaltmere;

int chatCount() {
    const char* value = std::getenv("COBALTMERE_BENCH_CHATS");
    return value != nullptr ? std::atoi(value) : 10'000;
}

std::shared_ptr<const cleanup::BackupFreshnessProbe> probe() {
    static const auto made = std::make_shared<cleanup::StaticFreshnessProbe>(cleanup::BackupFreshness::current());
    return made;
}

// Made after the application object and gone before it.
std::unique_ptr<bench::OpenArchiveScreen> theScreen;

bench::OpenArchiveScreen& screen() {
    if (!theScreen) theScreen = std::make_unique<bench::OpenArchiveScreen>(bench::cleanupArchive(chatCount()).path());
    return *theScreen;
}

// The chats of every row the ranker calls safe, in row order: what the pass gives the gate.
std::vector<std::set<std::int64_t>> safeChats;
std::size_t rowsChecked = 0;
double worstGap = 0;
double worstBaselineGap = 0;

void throughTheScreen(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto view = std::make_unique<app::CleanupView>(
            app::CleanupScreenServices{screen().host, screen().navigation, screen().router, screen().toasts,
                                       screen().settings, screen().links, probe()});
        view->resize(1240, 800);
        view->show();
        bench::runEventsUntil([&] { return !view->model().isLoading(); });
        if (!view->model().rows().empty()) screen().navigation.setSelectedCleanupChatID(view->model().rows().back().id);
        bench::GuiTicker ticker;
        ticker.start();
        state.ResumeTiming();
        bench::runEventsUntil([&] { return view->model().tally().checking == 0; });
        state.PauseTiming();
        worstGap = std::max(worstGap, ticker.stop());
        rowsChecked = static_cast<std::size_t>(view->model().tally().safeCount);
        if (safeChats.empty()) {
            for (const auto& row : view->model().rows()) {
                if (row.gate.kind != app::GateCheck::Kind::notNeeded) safeChats.push_back(row.chatsOnPhone());
            }
        }
        view.reset();
        state.ResumeTiming();
    }
}

// The same gate runs on a worker, with nothing for the GUI thread to do but tick.
void onAWorker(benchmark::State& state) {
    const std::filesystem::path root = bench::cleanupArchive(chatCount()).path();
    for (auto _ : state) {
        state.PauseTiming();
        if (safeChats.empty()) {
            state.SkipWithError("the pass through the screen runs first and names the rows");
            break;
        }
        state.ResumeTiming();
        const double gap = bench::longestGapBeside([&] {
            archive::PresenceCheckOptions files;
            files.depth = archive::PresenceCheckOptions::Depth::sizeOnly;
            for (const auto& chats : safeChats) {
                benchmark::DoNotOptimize(app::CleanupModel::gateVerdict(root, chats, *probe(), cleanup::currentDate(), files));
            }
        });
        state.PauseTiming();
        worstBaselineGap = std::max(worstBaselineGap, gap);
        state.ResumeTiming();
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1)->UseRealTime();
}

}  // namespace

BENCHMARK(throughTheScreen)->Apply(configure);
BENCHMARK(onAWorker)->Apply(configure);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(app::applicationPalette(false));
    std::printf("building an archive of %d chats...\n", chatCount());
    bench::cleanupArchive(chatCount());
    screen();
    cobaltmere::bench::MeasuringReporter reporter;
    // The screen's pass runs first: it names the rows the baseline gives the gate.
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, false)) return 1;
    const auto* measured = reporter.find("throughTheScreen");
    const auto* baseline = reporter.find("onAWorker");
    if (measured != nullptr && baseline != nullptr) {
        std::printf("gate pass over %zu safe rows: %.0f ms through the screen, %.2fx the gate runs alone (%.0f ms)\n",
                    rowsChecked, measured->realTime, measured->realTime / baseline->realTime, baseline->realTime);
        std::printf("longest gap of the 10 ms timer: %.1f ms through the screen, %.1f ms beside the gate runs on a "
                    "worker; target under 50 ms\n",
                    worstGap, worstBaselineGap);
        bench::printLoad();
    }
    theScreen.reset();
    return 0;
}
