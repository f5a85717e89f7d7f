// The Imports section over an archive of 1,000 import runs, and a run's report with 50,000
// problem rows, drawn at the main window's default size:
//  - listFirstPaint: from the reader's list of runs to the first painted Imports list (the
//    model applies the runs, the delegate-painted list lays out and draws); target under
//    150 ms. Baseline: a QStringListModel of the same rows' texts in a plain QListView.
//  - reportFirstPaint: from the reader's report and problems (grouped on the reader's thread)
//    to the first painted report screen (tiles, counts, the problem groups, the timeline);
//    target under 300 ms. Baseline: a QStringListModel of the 50,000 problems' texts in a plain
//    QListView.
// Runs interleave and the fastest repetition counts; the ratios are printed at the end.
#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Archive/ImportReport.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"
#include "Views/Imports/ImportReportView.h"
#include "Views/Imports/ImportWording.h"
#include "Views/Imports/ImportsList.h"
#include "../../bench/Measuring.h"
#include "FirstFrame.h"

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QStringListModel>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using namespace cobaltmere;

constexpr int kRuns = 1'000;
constexpr int kProblems = 50'000;
constexpr int kListWidth = 320;
constexpr int kDetailWidth = 900;
constexpr int kHeight = 800;

archive::ImportReport reportOf(std::int64_t run) {
    archive::ImportReport::Backup backup;
    backup.udid = "00008110-000A1B2C3D4E5F60";
    backup.deviceName = "Bench iPhone";
    backup.iosVersion = "17.4";
    archive::ImportReport report(run, archive::Date(std::chrono::seconds(1'700'000'000 + run * 3600)),
                                 archive::ImportReport::Status::completed, "1.0", 8, backup);
    report.counts.messagesNew = 1000 + run;
    report.counts.attachmentsVerified = run;
    return report;
}

// The archive, the host over it and the screens' companions, made once.
struct Bench {
    Bench() {
        for (int run = 1; run <= kRuns; ++run) {
            testsupport::ImportRunFixture row;
            row.status = run % 17 == 0 ? "failed" : run % 11 == 0 ? "cancelled" : "completed";
            row.startedAt = 1'600'000'000.0 + run * 3600.0;
            row.finishedAt = row.startedAt + 60 + run % 300;
            row.iosVersion = "17.4";
            row.reportJSON = reportOf(run).json();
            lastRun = fixture.addImportRun(row);
        }
        fixture.connection().execute("BEGIN");
        // Problems of the newest run: a few hundred kinds, most of them large groups.
        for (int index = 0; index < kProblems; ++index) {
            fixture.addProblem({.importID = lastRun,
                                .stage = index % 3 == 0 ? "attachments" : "messages",
                                .severity = index % 50 == 0 ? "error" : "warning",
                                .sourceTable = index % 3 == 0 ? "attachment" : "message",
                                .sourceRowID = index,
                                .reason = "reason_" + std::to_string(index % 400)});
        }
        fixture.connection().execute("COMMIT");
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        environment.refusal = [](const std::filesystem::path&) { return std::optional<app::ArchiveLocation::Refusal>(); };
        host = std::make_unique<app::ArchiveHost>(std::move(environment), app::ArchiveHost::Services{});
        host->configure(fixture.root(), false, {});
        while (host->state().kind() != app::ArchiveHost::State::Kind::open || !host->stats()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    using ArchiveHost = app::ArchiveHost;

    testsupport::FixtureArchive fixture;
    std::int64_t lastRun = 0;
    app::SettingsStore settings{std::filesystem::path()};
    app::NavigationModel navigation{settings};
    app::CommandRouter router{navigation, false};
    app::ToastCenter toasts;
    std::unique_ptr<app::ArchiveHost> host;
};

std::unique_ptr<Bench> theBench;
Bench& fixtures() {
    if (!theBench) theBench = std::make_unique<Bench>();
    return *theBench;
}


void listFirstPaint(benchmark::State& state) {
    QImage canvas(kListWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        app::ManualReadExecutor executor;
        fixtures().navigation.setSelectedImportRunID(std::nullopt);
        auto list = std::make_unique<app::ImportsListView>(*fixtures().host, fixtures().navigation, fixtures().router, executor);
        list->resize(kListWidth, kHeight);
        executor.runAll();  // the reader's read, not measured here
        state.ResumeTiming();
        QCoreApplication::processEvents();  // the result arrives and applies
        bench::paintFrame(*list, canvas);
        state.PauseTiming();
        if (list->model().rowCount() != kRuns) state.SkipWithError("the list is not whole");
        list.reset();
        state.ResumeTiming();
    }
}

QStringList runTexts() {
    QStringList texts;
    for (const auto& run : fixtures().host->reader()->importRuns()) {
        const auto row = app::importRunTexts(run, false);
        texts << row.started + '\n' + row.deviceLine + '\n' + row.resultLine;
    }
    return texts;
}

void plainListFirstPaint(benchmark::State& state) {
    static const QStringList texts = runTexts();
    bench::bareListFirstFrame(state, texts, QSize(kListWidth, kHeight));
}

void reportFirstPaint(benchmark::State& state) {
    QImage canvas(kDetailWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        app::ManualReadExecutor executor;
        fixtures().navigation.setSelectedImportRunID(fixtures().lastRun);
        auto view = std::make_unique<app::ImportReportView>(*fixtures().host, fixtures().navigation, fixtures().toasts, executor,
                                                            app::systemReportFileChooser());
        view->resize(kDetailWidth, kHeight);
        executor.runAll();  // the reader's reads and the grouping, on the reader's side
        state.ResumeTiming();
        QCoreApplication::processEvents();
        bench::paintFrame(*view, canvas);
        state.PauseTiming();
        if (view->face() != QStringLiteral("report") || view->model().problems().size() != kProblems) {
            state.SkipWithError("the report is not whole");
        }
        view.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

QStringList problemTexts() {
    QStringList texts;
    for (const auto& problem : fixtures().host->reader()->problems(fixtures().lastRun, "info")) {
        texts << QString::fromStdString(problem.reason) + '\n' + app::problemLocation(problem);
    }
    return texts;
}

void plainReportFirstPaint(benchmark::State& state) {
    static const QStringList texts = problemTexts();
    bench::bareListFirstFrame(state, texts, QSize(kDetailWidth, kHeight));
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(10)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(plainListFirstPaint)->Apply(configure);
BENCHMARK(listFirstPaint)->Apply(configure);
BENCHMARK(plainReportFirstPaint)->Apply(configure);
BENCHMARK(reportFirstPaint)->Apply(configure);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(app::applicationPalette(false));
    std::printf("building an archive of %d import runs, the newest with %d problems...\n", kRuns, kProblems);
    fixtures();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto report = [&](const char* what, const char* measuredName, const char* baselineName, double target) {
        const auto* measured = reporter.find(measuredName);
        const auto* baseline = reporter.find(baselineName);
        if (!measured || !baseline) return;
        std::printf("%s: %.2f ms, %.2fx the baseline (%.2f ms); target under %.0f ms\n", what, measured->realTime,
                    measured->realTime / baseline->realTime, baseline->realTime, target);
    };
    report("Imports list, result to first paint (1,000 runs)", "listFirstPaint", "plainListFirstPaint", 150);
    report("report, result to first paint (50,000 problems)", "reportFirstPaint", "plainReportFirstPaint", 300);
    theBench.reset();
    return 0;
}
