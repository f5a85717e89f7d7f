// The GUI thread's share of one monitoring tick of the first-run model, with a chosen backup
// folder of 5 backups: the tick's dispatch to its worker plus the delivery that applies the
// result, against the synchronous refresh() that probes on the GUI thread, in the same run.
// Prints the ratio. Target: the tick under 2 ms on the GUI thread.
#include "Views/Onboarding/OnboardingModel.h"

#include "Import/BackupLocation.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "TestSupport/SyntheticBackup.h"
#include "TestSupport/TempDirectory.h"
#include "../../bench/Measuring.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace cobaltmere;
using Clock = std::chrono::steady_clock;

// Runs each piece of work on a thread of its own, which the benchmark joins before it lets the
// GUI thread take the result: the worker's time is kept apart from the GUI thread's.
class JoinableExecutor final : public app::ReadExecutor {
public:
    void run(std::function<void()> work) override { worker_ = std::thread(std::move(work)); }
    void join() {
        if (worker_.joinable()) worker_.join();
    }
    ~JoinableExecutor() override { join(); }

private:
    std::thread worker_;
};

struct Fixture {
    Fixture() {
        for (int index = 0; index < 5; ++index) {
            testsupport::SyntheticBackup backup;
            backup.udid = "00008030-00000000000000" + std::to_string(10 + index);
            backup.build(folder.path() / "Backups" / backup.udid);
        }
        std::filesystem::create_directories(folder.path() / "Archive");
        settings.set(app::BackupLocation::kSourceKey, "custom");
        settings.set(app::BackupLocation::kBookmarkKey, app::FolderBookmark::of(folder.path() / "Backups")->toJSON());
    }
    app::OnboardingModel::Probes probes() {
        app::OnboardingModel::Probes probes;
        const std::filesystem::path finderRoot = folder.path() / "no-finder-folder";
        probes.probe = [this, finderRoot] {
            const auto location = app::BackupLocation::current(settings, finderRoot);
            return std::make_pair(app::BackupLocator::availability(location),
                                  location.kind() == app::BackupLocation::Kind::custom);
        };
        const auto root = folder.path() / "Archive";
        probes.archiveRoot = [root] { return std::optional(root); };
        const messagesource::MacMessagesFolder messages(folder.path() / "Library/Messages");
        probes.messagesAccess = [messages] { return std::optional(messages.access()); };
        return probes;
    }
    testsupport::TempDirectory folder{"cobaltmere-bench-first-run"};
    app::SettingsStore settings{std::filesystem::path()};
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void synchronousRefresh(benchmark::State& state) {
    JoinableExecutor executor;
    app::OnboardingModel model(fixture().probes(), executor);
    for (auto _ : state) model.refresh();
    if (model.backup().kind() != app::OnboardingModel::BackupStep::Kind::ready) state.SkipWithError("no backup found");
}

void monitoringTick(benchmark::State& state) {
    JoinableExecutor executor;
    app::OnboardingModel model(fixture().probes(), executor);
    for (auto _ : state) {
        const auto dispatched = Clock::now();
        model.refreshInBackground();
        const auto dispatchTime = Clock::now() - dispatched;
        executor.join();
        const auto applied = Clock::now();
        QCoreApplication::processEvents();
        const auto applyTime = Clock::now() - applied;
        state.SetIterationTime(std::chrono::duration<double>(dispatchTime + applyTime).count());
    }
    if (model.backup().kind() != app::OnboardingModel::BackupStep::Kind::ready) state.SkipWithError("no backup found");
    if (model.probes() != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a tick was not applied");
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMicrosecond)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(synchronousRefresh)->Apply(configure)->UseRealTime();
BENCHMARK(monitoringTick)->Apply(configure)->UseManualTime();

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    fixture();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("synchronousRefresh");
    const auto* measured = reporter.find("monitoringTick");
    if (baseline && measured) {
        std::printf("GUI thread per monitoring tick (5 backups in a chosen folder): %.1f us, %.3fx the synchronous "
                    "refresh (%.1f us); target under 2000 us\n",
                    measured->realTime, measured->realTime / baseline->realTime, baseline->realTime);
    }
    return 0;
}
