// The GUI thread's share of an import: a generated encrypted backup of 200,000 messages imported
// through the import coordinator, with the time the GUI thread spends on each queued delivery of
// import events (one or more events each) and the longest gap between ticks of a 10 ms timer on
// that thread; against the importer run alone on a thread into a fresh archive while the GUI
// thread only ticks the same timer, in the same run. Prints the ratio of the two import times
// and both gaps (the baseline's gap is the machine's own scheduling jitter).
// Targets: under 1 ms per delivery at the 99th percentile, no timer gap over 50 ms, and the
// import through the coordinator at most 1.05 times as long as the importer alone.
//
// Sizes can be made smaller for a quick look: COBALTMERE_BENCH_MESSAGES, _ATTACHMENTS.
#include "Importer/ImportEngine.h"

#include "Import/ImportCoordinator.h"

#include "Archive/Archive.h"
#include "Keychain/SecretStore.h"
#include "Support/SettingsStore.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"
#include "../../bench/Measuring.h"
#include "GuiTicker.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace cobaltmere;
using Clock = std::chrono::steady_clock;

std::int64_t sizeFromEnvironment(const char* name, std::int64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoll(value) : fallback;
}

// Times every event the GUI thread delivers to one receiver.
class TimingApplication final : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (receiver != watched || event->type() != QEvent::MetaCall) return QCoreApplication::notify(receiver, event);
        const auto started = Clock::now();
        const bool handled = QCoreApplication::notify(receiver, event);
        deliveries.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        return handled;
    }
    QObject* watched = nullptr;
    std::vector<double> deliveries;
};

TimingApplication* application = nullptr;
// Every delivery and the longest gaps over all repetitions: the worst of them counts.
std::vector<double> allDeliveries;
double worstGap = 0;
double worstBaselineGap = 0;
double worstLead = 0;
double worstTail = 0;

struct Fixture {
    Fixture() {
        testsupport::GeneratedBackupPlan plan;
        plan.messages = sizeFromEnvironment("COBALTMERE_BENCH_MESSAGES", 200'000);
        plan.attachments = sizeFromEnvironment("COBALTMERE_BENCH_ATTACHMENTS", 2'000);
        plan.chats = 400;
        plan.seed = 35;
        facts = testsupport::GeneratedBackup::write(plan, folder / "backup", folder / "scratch");
        backup = backupkit::BackupDescriptor::read(folder / "backup");
    }
    testsupport::TempDirectory folder{"cobaltmere-bench-coordinator"};
    testsupport::GeneratedBackupFacts facts;
    backupkit::BackupDescriptor backup;
    int archives = 0;
    std::filesystem::path freshArchive() { return folder / ("archive-" + std::to_string(++archives)); }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

// Untimed, after every run: its archive goes and the disk writes what it still holds, so the
// next run, of either kind, starts from the same disk and never pays for the one before.
void settleDisk(const std::filesystem::path& root) {
    std::filesystem::remove_all(root);
    ::sync();
}

// The baseline: the importer alone on a thread of its own, its events unread, while the GUI
// thread does nothing but tick the same timer (the machine's own jitter).
void importerAlone(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto root = fixture().freshArchive();
        bench::GuiTicker ticker;
        state.ResumeTiming();
        ticker.start();
        std::int64_t read = 0;
        QEventLoop loop;
        std::thread run([&] {
            const auto archive =
                archive::Archive::open(root, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
            importer::ImportEngine engine(*archive, importer::ImportOptions{});
            read = engine.run(fixture().backup, backupkit::SecureBytes::utf8("generated backup")).counts.messagesRead;
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        // The GUI thread sleeps in its event loop, as the application's does.
        loop.exec();
        run.join();
        state.PauseTiming();
        worstBaselineGap = std::max(worstBaselineGap, ticker.stop());
        if (read != fixture().facts.messages) state.SkipWithError("the import read too little");
        settleDisk(root);
        state.ResumeTiming();
    }
}

void throughCoordinator(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto root = fixture().freshArchive();
        auto secrets = std::make_shared<keychain::MemorySecretStore>();
        auto keychain = std::make_shared<app::BackupPasswordKeychain>(secrets);
        keychain->save(*backupkit::SecureBytes::utf8("generated backup"), fixture().backup.udid, std::nullopt);
        app::SettingsStore settings{std::filesystem::path()};
        app::ImportCoordinator coordinator(keychain, settings, fixture().folder / "none");
        coordinator.archiveRoot = [root] { return std::optional(root); };
        application->watched = &coordinator;
        application->deliveries.clear();
        bench::GuiTicker ticker;
        state.ResumeTiming();

        QEventLoop loop;
        QObject::connect(&coordinator, &app::ImportCoordinator::isRunningChanged, &loop, [&] {
            if (!coordinator.isRunning()) loop.quit();
        });
        ticker.start();
        // The time around the engine's events: until the first is applied (the password's
        // look-up, the archive's opening), and from the last until the run has ended here.
        const auto begun = Clock::now();
        Clock::time_point firstEvent{};
        Clock::time_point lastEvent{};
        coordinator.eventObserver = [&](const importer::ImportEvent&) {
            lastEvent = Clock::now();
            if (firstEvent == Clock::time_point{}) firstEvent = lastEvent;
        };
        coordinator.start(fixture().backup);
        if (coordinator.isRunning()) loop.exec();
        const auto ended = Clock::now();

        state.PauseTiming();
        const double gap = ticker.stop();
        if (!coordinator.lastFinished() ||
            coordinator.lastFinished()->status != archive::ImportReport::Status::completed) {
            state.SkipWithError("the import did not complete");
        }
        application->watched = nullptr;
        allDeliveries.insert(allDeliveries.end(), application->deliveries.begin(), application->deliveries.end());
        worstGap = std::max(worstGap, gap);
        worstLead = std::max(worstLead, std::chrono::duration<double, std::milli>(firstEvent - begun).count());
        worstTail = std::max(worstTail, std::chrono::duration<double, std::milli>(ended - lastEvent).count());
        settleDisk(root);
        state.ResumeTiming();
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        // Six each, taking turns: the disk of a shared machine drifts by a tenth over minutes.
        ->Repetitions(6)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(importerAlone)->Apply(configure);
BENCHMARK(throughCoordinator)->Apply(configure);

int main(int argc, char** argv) {
    TimingApplication app(argc, argv);
    application = &app;
    std::printf("generating a backup...\n");
    fixture();
    std::printf("%lld messages, %lld attachments\n", static_cast<long long>(fixture().facts.messages),
                static_cast<long long>(fixture().facts.attachments));
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("importerAlone");
    const auto* measured = reporter.find("throughCoordinator");
    if (baseline && measured) {
        std::printf("through the coordinator: %.0f ms, %.3fx the importer alone (%.0f ms); target at most 1.05x\n",
                    measured->realTime, measured->realTime / baseline->realTime, baseline->realTime);
        const double longest = allDeliveries.empty() ? 0 : *std::max_element(allDeliveries.begin(), allDeliveries.end());
        std::printf("GUI thread per delivery of events: %.3f ms at the 99th percentile, %.3f ms at most "
                    "(%zu deliveries in all runs); target under 1 ms\n",
                    percentile(allDeliveries, 0.99), longest, allDeliveries.size());
        std::printf("longest gap of the 10 ms timer: %.1f ms through the coordinator, %.1f ms beside the "
                    "importer alone; target at most 50 ms\n",
                    worstGap, worstBaselineGap);
        std::printf("around the engine's events: at most %.1f ms from the start to the first event applied (the "
                    "password's look-up and the archive's opening included), %.1f ms from the last to the run's end\n",
                    worstLead, worstTail);
        bench::printLoad();
    }
    return 0;
}
