// The Cleanup screen over an archive of 10,000 chats seen by one completed backup import (one
// in three with a message that is not archived): from the model's result (the ranking and the
// conversation list, read beforehand) to the first painted frame of the screen (rows built,
// table model reset and sorted, table and summary drawn). Baseline: a QStringListModel of the
// same names in a plain QListView, drawn at the same size. Target: under 300 ms.
#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Archive/Archive.h"
#include "Archive/ConversationStats.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Cleanup/BackupFreshness.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Cleanup/CleanupModel.h"
#include "Views/Cleanup/CleanupView.h"
#include "Views/Conversations/MessagesLink.h"
#include "../../bench/GeneratedArchive.h"
#include "../../bench/Measuring.h"
#include "CleanupArchive.h"
#include "ScreenArchive.h"
#include "FirstFrame.h"

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QStringListModel>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace cobaltmere;
constexpr int kChats = 10'000;
constexpr int kWidth = 1240;
constexpr int kHeight = 800;

bench::GeneratedArchive& benchArchive() { return bench::cleanupArchive(kChats); }

// Made after the application object and gone before it.
std::unique_ptr<bench::OpenArchiveScreen> theScreen;

bench::OpenArchiveScreen& screen() {
    if (!theScreen) theScreen = std::make_unique<bench::OpenArchiveScreen>(benchArchive().path());
    return *theScreen;
}


std::size_t rowsShown = 0;

void firstPaint(benchmark::State& state) {
    QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    const auto probe = std::make_shared<cleanup::StaticFreshnessProbe>(cleanup::BackupFreshness::current());
    for (auto _ : state) {
        state.PauseTiming();
        app::ManualReadExecutor executor;
        auto view = std::make_unique<app::CleanupView>(
            app::CleanupScreenServices{screen().host, screen().navigation, screen().router, screen().toasts,
                                       screen().settings, screen().links, probe},
            executor);
        view->resize(kWidth, kHeight);
        executor.runAll();  // the ranking and the conversation list: not the screen's own work
        state.ResumeTiming();
        QCoreApplication::processEvents();  // the result arrives and applies
        bench::paintFrame(*view, canvas);
        state.PauseTiming();
        rowsShown = view->model().rows().size();
        if (rowsShown != kChats) state.SkipWithError("the list is not whole");
        view.reset();
        state.ResumeTiming();
    }
}

const QStringList& names() {
    static const QStringList list = [] {
        QStringList made;
        auto reader = std::make_shared<archive::ArchiveReader>(benchArchive().path());
        for (const auto& conversation : reader->conversations(archive::ConversationSort::size, std::nullopt, false)) {
            made << QString::fromStdString(conversation.name);
        }
        reader->close();
        return made;
    }();
    return list;
}

void plainFirstPaint(benchmark::State& state) {
    bench::bareListFirstFrame(state, names(), QSize(kWidth, kHeight));
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(5)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(plainFirstPaint)->Apply(configure);
BENCHMARK(firstPaint)->Apply(configure);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(app::applicationPalette(false));
    std::printf("building an archive of %d chats...\n", kChats);
    benchArchive();
    screen();
    names();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* measured = reporter.find("firstPaint");
    const auto* baseline = reporter.find("plainFirstPaint");
    if (measured != nullptr && baseline != nullptr) {
        std::printf("%zu rows, result to first painted frame: %.2f ms, %.2fx the baseline (%.2f ms); target under 300 ms\n",
                    rowsShown, measured->realTime, measured->realTime / baseline->realTime, baseline->realTime);
    }
    theScreen.reset();
    return 0;
}
