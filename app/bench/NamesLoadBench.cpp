// The names model's load of 30,000 pending suggestions for 10,000 addresses (three places each),
// from load() until the groups are installed: the reads and the grouping run off the GUI thread,
// and only the finished groups are installed on it. Target: the GUI thread is never held 16 ms or
// more while it loads (a 10 ms timer runs throughout; its lateness is the hold). The total is printed beside the reader's
// pendingContactSuggestions() alone, in the same run, and the gap beside the machine's own gap
// with the bare read on a worker.
#include "App/ArchiveHost.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Names/NamesModel.h"
#include "Support/SettingsStore.h"
#include "TestSupport/FixtureArchive.h"
#include "GuiTicker.h"
#include "../../bench/Measuring.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace cobaltmere;

constexpr int kAddresses = 10'000;
constexpr const char* kSources[] = {"addressbook", "vcard", "text"};
constexpr const char* kNames[] = {"Dee Lane", "Dee Lane", "Dee"};

struct BenchArchive {
    BenchArchive() {
        auto& connection = fixture.connection();
        // Generated, not kept: no need to wait for the disk after each row.
        connection.execute("PRAGMA synchronous=OFF");
        for (int address = 0; address < kAddresses; ++address) {
            const std::string number = std::to_string(14'155'500'000LL + address);
            fixture.addHandle({.address = "+" + number, .normalized = number});
            for (int place = 0; place < 3; ++place) {
                fixture.addSuggestion({.normalizedValue = number,
                                       .displayName = std::string(kNames[place]) + " " + std::to_string(address % 97),
                                       .source = kSources[place],
                                       .confidence = 0.5 + 0.1 * place,
                                       .exactMatch = place == 0});
            }
        }
        reader = std::make_shared<archive::ArchiveReader>(fixture.root());
    }
    testsupport::FixtureArchive fixture;
    std::shared_ptr<archive::ArchiveReader> reader;
};

BenchArchive& benchArchive() {
    static BenchArchive* made = new BenchArchive;
    return *made;
}

app::ArchiveHost& host() {
    static app::ArchiveHost* made = [] {
        app::ArchiveHost::Environment environment = app::ArchiveHost::Environment::standard();
        environment.refusal = [](const std::filesystem::path&) { return std::optional<app::ArchiveLocation::Refusal>(); };
        auto* host = new app::ArchiveHost(environment, {});
        host->configure(benchArchive().fixture.root(), false, {});
        bench::runEventsUntil([&] { return host->state().kind() == app::ArchiveHost::State::Kind::open; });
        return host;
    }();
    return *made;
}

double longestGap = 0;
double baselineGap = 0;

void pendingSuggestionsAlone(benchmark::State& state) {
    auto& reader = *benchArchive().reader;
    for (auto _ : state) benchmark::DoNotOptimize(reader.pendingContactSuggestions().size());
}

void loadToInstalledGroups(benchmark::State& state) {
    app::NamesModel& names = host().names();
    for (auto _ : state) {
        bench::GuiTicker ticker;
        bool done = false;
        ticker.start();
        names.load(host(), true, [&] { done = true; });
        bench::runEventsUntil([&] { return done; });
        state.PauseTiming();
        longestGap = std::max(longestGap, ticker.stopLateness());
        if (names.groups().size() != static_cast<std::size_t>(kAddresses)) state.SkipWithError("not every address has a group");
        state.ResumeTiming();
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(pendingSuggestionsAlone)->Apply(configure);
BENCHMARK(loadToInstalledGroups)->Apply(configure);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchArchive();
    host();
    baselineGap = std::max(0.0, bench::longestGapBeside([] { benchArchive().reader->pendingContactSuggestions(); }) -
                                      bench::GuiTicker::kIntervalMilliseconds);
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* bare = reporter.find("pendingSuggestionsAlone");
    const auto* load = reporter.find("loadToInstalledGroups");
    if (bare && load) {
        std::printf("load of %d pending suggestions for %d addresses: %.0f ms in all, %.2fx pendingContactSuggestions() "
                    "alone (%.0f ms); GUI thread held at most %.1f ms beyond its 10 ms tick (target under 16 ms; %.1f ms "
                    "beside the bare read on a worker)\n",
                    kAddresses * 3, kAddresses, load->realTime, load->realTime / bare->realTime, bare->realTime,
                    longestGap, baselineGap);
    }
    bench::printLoad();
    return 0;
}
