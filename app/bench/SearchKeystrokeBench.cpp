// From a keystroke in the search field to the painted results, over an archive of 1,000,000
// messages: the text is set as the field sets it, the screen waits out its 150 ms debounce,
// searches on a worker, groups the first 500 hits and paints its list. Measured in the same run
// against the reader's own search of the same text (target: no more than the debounce, the
// engine's time and 30 ms); prints both and what the screen adds.
//
// The archive is the one the search engine's benchmark builds (same rows from the same seeds);
// COBALTMERE_SEARCH_BENCH_ARCHIVE names a folder that keeps it between runs of either.
#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "Archive/Archive.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/SettingsStore.h"
#include "TestSupport/TempDirectory.h"
#include "Views/Search/SearchResultsView.h"
#include "../../bench/Measuring.h"
#include "../../bench/SearchArchive.h"

#include <QApplication>
#include <QListView>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;
using namespace cobaltmere::bench;
using namespace std::chrono_literals;

struct BenchArchive {
    BenchArchive() : folder("cobaltmere-bench-search"), root(archiveFolder(folder)) {
        if (!std::filesystem::exists(root / "archive.sqlite")) generateSearchArchive(root);
    }

    testsupport::TempDirectory folder;
    std::filesystem::path root;
};

BenchArchive& benchArchive() {
    static BenchArchive instance;
    return instance;
}

// The words typed, one search each: a common and a rare term.
const char* const kTexts[] = {"holiday", "quokka"};

struct Screen {
    Screen() : navigation(settings) {
        host.configure(benchArchive().root, true, {});
        while (host.state().kind() != app::ArchiveHost::State::Kind::open &&
               host.state().kind() != app::ArchiveHost::State::Kind::failed) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        view = std::make_unique<app::SearchResultsView>(host, navigation, settings);
        view->resize(1000, 760);
        view->show();
        settle();
    }
    void settle() {
        while (view->isLoading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    app::SettingsStore settings{std::filesystem::path()};
    app::NavigationModel navigation;
    app::ArchiveHost host;
    std::unique_ptr<app::SearchResultsView> view;
};

// Made and ended in main, while the application lives.
std::unique_ptr<Screen> shown;

Screen& screen() {
    return *shown;
}

// The baseline: the reader's own search of the same text, waited for on this thread.
void readerSearch(benchmark::State& state) {
    std::size_t which = 0;
    double engine = 0;
    for (auto _ : state) {
        const auto page = screen().host.reader()->search(kTexts[which++ % 2], 0, app::SearchResultsView::kPageSize);
        engine += std::chrono::duration<double, std::milli>(page.elapsed).count();
        benchmark::DoNotOptimize(page.hits.size());
    }
    state.counters["engineMs"] = engine / static_cast<double>(state.iterations());
}

void keystrokeToPaint(benchmark::State& state) {
    Screen& screen = ::screen();
    std::size_t which = 0;
    double engine = 0;
    for (auto _ : state) {
        state.PauseTiming();
        screen.navigation.setSearchText("");
        screen.settle();
        QCoreApplication::processEvents();
        state.ResumeTiming();
        screen.navigation.setSearchText(kTexts[which++ % 2]);
        screen.settle();
        screen.view->list()->viewport()->repaint();
        engine += std::chrono::duration<double, std::milli>(screen.view->model().elapsed()).count();
        if (screen.view->model().hits().empty()) state.SkipWithError("the search found nothing");
    }
    state.counters["engineMs"] = engine / static_cast<double>(state.iterations());
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(4)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(readerSearch)->Apply(configure);
BENCHMARK(keystrokeToPaint)->Apply(configure);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    std::printf("building or opening an archive of %d messages...\n", kMessages);
    shown = std::make_unique<Screen>();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("readerSearch");
    const auto* measured = reporter.find("keystrokeToPaint");
    if (baseline && measured) {
        const double debounce = std::chrono::duration<double, std::milli>(app::SearchResultsView::kDebounce).count();
        const double added = measured->realTime - debounce - baseline->realTime;
        std::printf("keystroke to painted results: %.1f ms; debounce %.0f ms + the reader's search %.1f ms + %.1f ms "
                    "(%.2fx debounce and search); target: what the screen adds under 30 ms\n",
                    measured->realTime, debounce, baseline->realTime, added,
                    measured->realTime / (debounce + baseline->realTime));
    }
    std::fflush(stdout);
    shown->view.reset();
    shown.reset();
    return 0;
}
