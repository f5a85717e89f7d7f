// Verify Now over an archive of 50,000 attachment files, run as the application runs it: through
// the archive host's storage operations, started from the Settings window's Storage pane, which is
// left for General and shown again while the verify runs (its progress hopping to the GUI thread
// and re-attached to the new pane), against a direct ArchiveVerifier::verify of the same archive
// in the same run (target: at most 1.05x), while a 10 ms timer on the GUI thread records its
// longest gap (target: under 50 ms). Prints the ratio and the gap; a run whose bar does not reach
// its end is an error.
#include "GuiTicker.h"
#include "App/ArchiveHost.h"
#include "Storage/StorageOperationsModel.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Settings/SettingsPane.h"
#include "Views/Settings/SettingsView.h"
#include "../../bench/Measuring.h"

#include "Archive/FileBlobIO.h"
#include "TestSupport/FixtureArchive.h"

#include <QApplication>
#include <QThreadPool>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using namespace cobaltmere;

constexpr int kFiles = 50'000;
double longestGap = 0;

testsupport::FixtureArchive& fixture() {
    static testsupport::FixtureArchive* made = [] {
        auto* archive = new testsupport::FixtureArchive;
        const archive::ArchiveLayout layout(archive->root());
        archive->defaultImportID();
        archive->connection().run("BEGIN");
        for (int index = 0; index < kFiles; ++index) {
            const std::string content = "attachment number " + std::to_string(index) + std::string(900, 'x');
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
            const auto sha = *messagesource::SHA256Digest::fromBytes(std::span<const std::uint8_t>(digest, sizeof digest));
            const auto file = layout.blob(sha);
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << content;
            archive->addBlob(sha.hex(), static_cast<std::int64_t>(content.size()));
        }
        archive->connection().run("COMMIT");
        archive->archive().close();
        return archive;
    }();
    return *made;
}

void directVerify(benchmark::State& state) {
    for (auto _ : state) {
        const auto opened = archive::Archive::open(fixture().root(), archive::Archive::Mode::readOnly,
                                                   archive::Archive::currentAppVersion());
        archive::FileBlobIO io;
        const auto report = archive::ArchiveVerifier::verify(*opened, io);
        if (report.blobsOK != kFiles) state.SkipWithError("the archive did not verify");
    }
}

void verifyNow(benchmark::State& state) {
    app::ToastCenter toasts;
    app::SettingsStore settings{std::filesystem::path()};
    app::ArchiveHost::Environment environment = app::ArchiveHost::Environment::standard();
    environment.refusal = [](const std::filesystem::path&) { return std::optional<app::ArchiveLocation::Refusal>(); };
    app::ArchiveHost host(environment, {});
    host.configure(fixture().root(), false, {"/bin/cobaltmere"});
    while (host.state().kind() != app::ArchiveHost::State::Kind::open) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    host.setStorage(std::make_unique<app::StorageOperationsModel>(app::StorageOperationsModel::Host::of(host, settings),
                                                                  toasts));
    app::StorageOperationsModel& model = *host.storage();
    app::SettingsView::Context context;
    context.settings = &settings;
    context.host = &host;
    context.toasts = &toasts;
    app::SettingsView view(context);
    view.resize(760, 660);
    view.QWidget::show();
    bench::GuiTicker ticker;
    for (auto _ : state) {
        view.select(app::SettingsPane::storage);
        ticker.start();
        model.verify();
        bool switched = false;
        // The bar reaches its end before the database check: its last report is shown.
        int furthest = 0;
        const auto watching = QObject::connect(&model, &app::StorageOperationsModel::changed, [&] {
            if (model.running() && model.running()->total == kFiles) furthest = std::max(furthest, model.running()->done);
        });
        while (model.running()) {
            // Once the bar moves, the owner looks at General and comes back.
            if (!switched && model.running()->done > 0) {
                view.select(app::SettingsPane::general);
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                view.select(app::SettingsPane::storage);
                switched = true;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        longestGap = std::max(longestGap, ticker.stop());
        QObject::disconnect(watching);
        if (furthest != kFiles) state.SkipWithError("the bar did not reach its end");
        if (!switched) state.SkipWithError("the pane was never switched");
        if (!model.outcome() || !model.outcome()->succeeded) state.SkipWithError("Verify Now did not succeed");
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5)
        ->UseRealTime()
        ->ComputeStatistics("min", bench::fastest)
        ->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(directVerify)->Apply(configure);
BENCHMARK(verifyNow)->Apply(configure);

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    fixture();
    bench::MeasuringReporter reporter;
    if (!bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* direct = reporter.find("directVerify");
    const auto* ours = reporter.find("verifyNow");
    if (direct && ours) {
        std::printf("Verify Now over %d files: %.0f ms, %.3fx a direct ArchiveVerifier::verify (%.0f ms); target at "
                    "most 1.05x. Longest gap of a 10 ms GUI timer: %.1f ms (target: under 50 ms)\n",
                    kFiles, ours->realTime, ours->realTime / direct->realTime, direct->realTime, longestGap);
    }
    bench::printLoad();
    return 0;
}
