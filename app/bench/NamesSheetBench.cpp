// The Names sheet's first paint over 5,000 review groups already loaded by the names model: the
// sheet made, its events run once and one frame painted. Target: under 300 ms. The ratio is
// printed against a bare QListView over a QStringListModel of the same names, in the same run.
#include "App/ArchiveHost.h"
#include "Names/NamesModel.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "TestSupport/FixtureArchive.h"
#include "Views/Names/NameSuggestionList.h"
#include "Views/Names/NamesSheet.h"

#include <QListView>
#include "FirstFrame.h"
#include "GuiTicker.h"
#include "../../bench/Measuring.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace cobaltmere;

constexpr int kAddresses = 5'000;
constexpr int kWidth = 720;
constexpr int kHeight = 640;

// One handle per address, each with one to three suggestions. Address 21, divisible by both 3 and
// 7, gets all three kinds, while address 1 gets only the one from a text.
struct BenchArchive {
    BenchArchive() {
        fixture.connection().execute("PRAGMA synchronous=OFF");
        for (int address = 0; address < kAddresses; ++address) {
            // Consecutive numbers keep the addresses distinct. The suggestions carry the
            // normalized form without the plus sign, the same value the handle is stored under.
            // The LL suffix matters because the number does not fit in 32 bits.
            const std::string number = std::to_string(14'155'500'000LL + address);
            fixture.addHandle({.address = "+" + number, .normalized = number});
            const std::string name = "Person " + std::to_string(address);
            // The confidence cycles from 0.50 to 0.99 every 50 addresses, so the suggestions are
            // not all alike.
            fixture.addSuggestion({.normalizedValue = number, .displayName = name, .source = "text",
                                   .evidence = "“Hi, it’s " + name + " from the club, this is my new number”",
                                   .confidence = 0.5 + (address % 50) / 100.0});
            // Repeats the name from the text, with higher confidence and an exact match, for 1,667
            // of the addresses.
            if (address % 3 == 0)
                fixture.addSuggestion({.normalizedValue = number, .displayName = name, .source = "addressbook",
                                       .evidence = "On a contact card in the iPhone’s address book",
                                       .confidence = 0.95, .exactMatch = true});
            // Adds a second, conflicting name for 715 addresses. It must still land in the same
            // group as the first, since main() expects exactly one group per address.
            if (address % 7 == 0)
                fixture.addSuggestion({.normalizedValue = number, .displayName = "Other " + std::to_string(address),
                                       .source = "vcard", .evidence = "A contact card sent in a message",
                                       .confidence = 0.5});
        }
    }
    testsupport::FixtureArchive fixture;
};

// Made on first use and never deleted, so no destructor runs for it at exit. The host below is
// opened on its root.
BenchArchive& benchArchive() {
    static BenchArchive* made = new BenchArchive;
    return *made;
}

// The first call opens the archive and loads the names, running the event loop while it waits, so
// the application must exist by then. Later calls return the same loaded host.
app::ArchiveHost& host() {
    static app::ArchiveHost* made = [] {
        app::ArchiveHost::Environment environment = app::ArchiveHost::Environment::standard();
        // Returns an empty optional for every path, so the fixture's folder is not refused as an
        // archive location.
        environment.refusal = [](const std::filesystem::path&) { return std::optional<app::ArchiveLocation::Refusal>(); };
        auto* host = new app::ArchiveHost(environment, {});
        host->configure(benchArchive().fixture.root(), false, {});
        bench::runEventsUntil([&] { return host->state().kind() == app::ArchiveHost::State::Kind::open; });
        bool loaded = false;
        // Loading starts only after the host has reported open. Completion arrives through the
        // callback while events run, and main() then checks the number of groups before measuring
        // anything.
        host->names().load(*host, true, [&] { loaded = true; });
        bench::runEventsUntil([&] { return loaded; });
        return host;
    }();
    return *made;
}

app::SettingsStore& settings() {
    static app::SettingsStore* made = new app::SettingsStore(std::filesystem::path());
    return *made;
}

void sheetFirstPaint(benchmark::State& state) {
    // Allocated outside the loop so that its cost is not part of the measured frame.
    QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        // Construction is inside the timing. The names are not loaded here: main() has already
        // called host(), so the sheet starts from finished groups.
        auto sheet = std::make_unique<app::NamesSheet>(
            app::NamesSheet::Services{host(), settings(), {}, [] { return true; }}, std::nullopt);
        sheet->resize(kWidth, kHeight);
        sheet->show();
        // Until the first rows are laid out: a frame of an empty list would not count.
        for (int round = 0; round < 1000 && !sheet->list()->indexAt(QPoint(40, 40)).isValid(); ++round)
            QCoreApplication::processEvents();
        // Painting follows the wait for the first rows. That wait gives up after 1000 rounds, in
        // which case the check below rejects the run rather than reporting an empty frame as a
        // fast one.
        bench::paintFrame(*sheet, canvas);
        state.PauseTiming();
        if (sheet->listModel()->rowCount() != kAddresses || !sheet->list()->indexAt(QPoint(40, 40)).isValid()) {
            state.SkipWithError("the frame held no rows");
            break;
        }
        // Destroyed while the timer is paused, so that tearing down the sheet does not count
        // towards its first paint.
        sheet.reset();
        state.ResumeTiming();
    }
}

QStringList allNames() {
    QStringList names;
    for (const auto& group : host().names().groups()) names << QString::fromStdString(group.name);
    return names;
}

// The names are collected as an argument, before the callee's timing loop starts, so converting
// 5,000 strings is not charged to the bare list.
void plainFirstPaint(benchmark::State& state) { bench::bareListFirstFrame(state, allNames(), QSize(kWidth, kHeight)); }

// Each of the 5 repetitions makes 5 sheets or lists. Wall time is used, so time spent waiting
// counts as well as the GUI thread's CPU time.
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
BENCHMARK(sheetFirstPaint)->Apply(configure);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(app::applicationPalette(false));
    std::printf("building an archive of %d addresses with suggested names...\n", kAddresses);
    benchArchive();
    // The first call to host() does the opening and loading here, ahead of the benchmarks. A wrong
    // count stops the run, because the printed figure claims this many groups.
    if (host().names().groups().size() != static_cast<std::size_t>(kAddresses)) {
        std::fprintf(stderr, "the names model holds %zu groups\n", host().names().groups().size());
        return 1;
    }
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* measured = reporter.find("sheetFirstPaint");
    const auto* baseline = reporter.find("plainFirstPaint");
    // Either result can be absent, for example when a filter selects only one benchmark, and then
    // there is no ratio to print.
    if (measured && baseline)
        std::printf("Names sheet first paint of %d groups: %.2f ms, %.2fx a bare QListView over a QStringListModel of "
                    "the same names (%.2f ms); target under 300 ms\n",
                    kAddresses, measured->realTime, measured->realTime / baseline->realTime, baseline->realTime);
    return 0;
}
