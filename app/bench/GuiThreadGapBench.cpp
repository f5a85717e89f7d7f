// The GUI thread's longest gap while work that once ran there happens: the worst lateness of a
// 10 ms timer's ticks. Two pieces of work, each beside the same work run on a thread of its own
// while the GUI thread only ticks the timer, in the same run:
// - the backup watcher's re-check of a backup folder holding 20 backups after one of them
//   changed (listing the folder and reading every backup's property lists); with, for scale,
//   the same look made on the GUI thread as it once was;
// - the assistant access model's start over a keyring that answers slowly (every token read
//   takes 100 ms, as a Secret Service under load or a prompt answered at once).
// Target: under 50 ms of lateness for both.
#include "Agents/AgentAccessModel.h"
#include "Import/BackupLocation.h"
#include "Import/BackupWatcher.h"

#include "MCP/MCPConnectionStore.h"
#include "MCP/MCPTokenStore.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"
#include "TestSupport/SyntheticBackup.h"
#include "TestSupport/TempDirectory.h"
#include "../../bench/Measuring.h"
#include "GuiTicker.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using namespace cobaltmere;
using Clock = std::chrono::steady_clock;

constexpr int kBackups = 20;
constexpr int kConnections = 5;
constexpr auto kTokenRead = std::chrono::milliseconds(100);

// A gap as this program prints it: the lateness of the tick that came last, beyond the interval.
double lateness(double gap) { return std::max(0.0, gap - bench::GuiTicker::kIntervalMilliseconds); }

// A keyring whose every call takes a while.
class SlowTokens final : public mcp::MCPTokenStore {
public:
    std::optional<std::string> load(std::string_view account) override {
        std::this_thread::sleep_for(kTokenRead);
        return inner.load(account);
    }
    void save(std::string_view token, std::string_view account) override {
        std::this_thread::sleep_for(kTokenRead);
        inner.save(token, account);
    }
    void clear(std::string_view account) override {
        std::this_thread::sleep_for(kTokenRead);
        inner.clear(account);
    }
    mcp::MemoryMCPTokenStore inner;
};

struct Fixture {
    Fixture() {
        for (int index = 0; index < kBackups; ++index) {
            backups.emplace_back();
            testsupport::SyntheticBackup& backup = backups.back();
            backup.udid = "00008030-0000000000000" + std::to_string(100 + index);
            backup.deviceName = "iPhone " + std::to_string(index);
            backup.lastBackupDate = messagesource::Date(std::chrono::seconds(1'700'000'000 + index * 3'600));
            backup.build(root() / backup.udid);
        }
        auto memory = std::make_shared<mcp::MemoryMCPTokenStore>();
        {
            mcp::MCPConnectionStore store(connections(), memory);
            for (int index = 0; index < kConnections; ++index) {
                store.add("Assistant " + std::to_string(index), {}, std::chrono::system_clock::now());
            }
        }
        for (const auto& account : memory->accounts()) tokens[account] = *memory->load(account);
    }
    std::filesystem::path root() const { return folder.path() / "Backups"; }
    std::filesystem::path connections() const { return folder.path() / "Agent connections.json"; }
    app::BackupLocation location() const { return app::BackupLocation::custom(root()); }
    std::shared_ptr<SlowTokens> slowKeyring() const {
        auto slow = std::make_shared<SlowTokens>();
        for (const auto& [account, token] : tokens) slow->inner.save(token, account);
        return slow;
    }
    // Rewrites the first backup with a new date: the change the watcher notices.
    void change(int round) {
        testsupport::SyntheticBackup backup = backups.front();
        backup.lastBackupDate = messagesource::Date(std::chrono::seconds(1'800'000'000 + round));
        backup.build(root() / backup.udid);
    }
    static bool shows(const std::optional<app::BackupAvailability>& availability, int round) {
        if (!availability || availability->kind() != app::BackupAvailability::Kind::ready) return false;
        const auto& newest = availability->backups().front();
        return newest.lastBackupDate &&
               *newest.lastBackupDate == backupkit::Date(std::chrono::seconds(1'800'000'000 + round));
    }

    testsupport::TempDirectory folder{"cobaltmere-bench-gui-gap"};
    std::vector<testsupport::SyntheticBackup> backups;
    std::map<std::string, std::string> tokens;
    int round = 0;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

double worstWatcher = 0;
double worstWatcherWorker = 0;
double worstWatcherGuiLook = 0;
double worstAgents = 0;
double worstAgentsWorker = 0;

// The watcher as the application runs it: inotify on the folder, a settle delay (shortened to
// 50 ms here), the look on a worker and the result applied on the GUI thread.
void watcherRecheck(benchmark::State& state) {
    app::SettingsStore settings{std::filesystem::path()};
    app::BackupWatcher watcher(settings, fixture().folder.path() / "none", {50, 3'600'000}, false);
    app::BackupWatcherService::ArchiveFacts facts;
    facts.location = [] { return fixture().location(); };
    facts.hasArchiveContent = [] { return true; };
    watcher.start(facts);
    bench::runEventsUntil([&] { return watcher.availability().has_value() && !watcher.isChecking(); });
    for (auto _ : state) {
        const int round = ++fixture().round;
        bench::GuiTicker ticker;
        ticker.start();
        std::thread change([round] { fixture().change(round); });
        bench::runEventsUntil([&] { return Fixture::shows(watcher.availability(), round); });
        change.join();
        worstWatcher = std::max(worstWatcher, ticker.stopLateness());
        if (!Fixture::shows(watcher.availability(), round)) state.SkipWithError("the change was never seen");
    }
}

// The same change and look on a thread of its own; the GUI thread only ticks.
void watcherWorkOnAWorker(benchmark::State& state) {
    for (auto _ : state) {
        const int round = ++fixture().round;
        bool seen = false;
        const double gap = bench::longestGapBeside([&] {
            fixture().change(round);
            seen = Fixture::shows(app::BackupLocator::availability(fixture().location()), round);
        });
        worstWatcherWorker = std::max(worstWatcherWorker, lateness(gap));
        if (!seen) state.SkipWithError("the change was never seen");
    }
}

// For scale: the look made on the GUI thread once the change is written, as it once was.
void watcherLookOnTheGuiThread(benchmark::State& state) {
    for (auto _ : state) {
        const int round = ++fixture().round;
        bench::GuiTicker ticker;
        ticker.start();
        bool changed = false;
        std::thread change([&] {
            fixture().change(round);
            QMetaObject::invokeMethod(QCoreApplication::instance(), [&changed] { changed = true; }, Qt::QueuedConnection);
        });
        bench::runEventsUntil([&] { return changed; });
        const bool seen = Fixture::shows(app::BackupLocator::availability(fixture().location()), round);
        QCoreApplication::processEvents();
        change.join();
        worstWatcherGuiLook = std::max(worstWatcherGuiLook, ticker.stopLateness());
        if (!seen) state.SkipWithError("the change was never seen");
    }
}

// The assistant access model made over the slow keyring, until its connections are read.
void agentsOverASlowKeyring(benchmark::State& state) {
    for (auto _ : state) {
        app::AgentAccessModel::Dependencies deps;
        deps.defaults = std::make_shared<app::SettingsStore>(std::filesystem::path());
        deps.tokens = fixture().slowKeyring();
        deps.connectionsFile = fixture().connections();
        bench::GuiTicker ticker;
        ticker.start();
        auto model = std::make_unique<app::AgentAccessModel>(std::move(deps));
        bench::runEventsUntil([&] { return model->isLoaded(); });
        worstAgents = std::max(worstAgents, ticker.stopLateness());
        if (model->connections().size() != kConnections || !model->unreadable().empty()) {
            state.SkipWithError("the connections were not all read");
        }
        model.reset();
        app::waitForBackgroundWork();
    }
}

// The same reads (the store over the slow keyring, and the legacy token's look-up) on a thread of
// their own; the GUI thread only ticks.
void keyringReadsOnAWorker(benchmark::State& state) {
    for (auto _ : state) {
        auto tokens = fixture().slowKeyring();
        std::size_t read = 0;
        const double gap = bench::longestGapBeside([&] {
            mcp::MCPConnectionStore store(fixture().connections(), tokens);
            (void)tokens->load(mcp::MCPConnectionStore::legacyAccount);
            read = store.all().size() - store.unreadable().size();
        });
        worstAgentsWorker = std::max(worstAgentsWorker, lateness(gap));
        if (read != kConnections) state.SkipWithError("the connections were not all read");
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(5)
        ->Repetitions(4)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(watcherRecheck)->Apply(configure);
BENCHMARK(watcherWorkOnAWorker)->Apply(configure);
BENCHMARK(watcherLookOnTheGuiThread)->Apply(configure);
BENCHMARK(agentsOverASlowKeyring)->Apply(configure);
BENCHMARK(keyringReadsOnAWorker)->Apply(configure);

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    std::printf("writing %d backups...\n", kBackups);
    fixture();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    if (reporter.find("watcherRecheck") && reporter.find("watcherWorkOnAWorker")) {
        std::printf("GUI thread's worst lateness of a 10 ms timer while the watcher re-checks %d backups after one "
                    "changed: %.1f ms, beside %.1f ms with the same work on a worker and an idle GUI thread "
                    "(%.2fx); %.1f ms when the look ran on the GUI thread; target under 50 ms\n",
                    kBackups, worstWatcher, worstWatcherWorker, worstWatcher / std::max(worstWatcherWorker, 0.1),
                    worstWatcherGuiLook);
    }
    if (reporter.find("agentsOverASlowKeyring") && reporter.find("keyringReadsOnAWorker")) {
        std::printf("GUI thread's worst lateness while the assistant access model starts over a keyring taking "
                    "%lld ms a token (%d connections): %.1f ms, beside %.1f ms with the reads on a worker and an "
                    "idle GUI thread (%.2fx); target under 50 ms\n",
                    static_cast<long long>(kTokenRead.count()), kConnections, worstAgents, worstAgentsWorker,
                    worstAgents / std::max(worstAgentsWorker, 0.1));
    }
    bench::printLoad();
    return 0;
}
