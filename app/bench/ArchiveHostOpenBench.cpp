// From configuring the archive host to its open state (reader opened on a worker, summary read
// from the reader: statistics, section counts, import runs;
// results posted back) over an archive of 1,000,000 messages, against the same opening and
// summary done directly on the calling thread in the same run; prints the ratio.
// Target: under 1 s.
#include "App/ArchiveHost.h"
#include "Archive/Archive.h"
#include "Archive/Reader/ArchiveReader.h"
#include "../../bench/GeneratedArchive.h"
#include "../../bench/Measuring.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

using namespace cobaltmere;
using sqlitekit::Connection;

constexpr int kChats = 10'000;
constexpr int kMessages = 1'000'000;

// Inserts the import run and the handle first, because later rows refer to both by the literal id
// 1. The fixed seed makes the random draws repeat from run to run.
void addRows(archive::Archive& archive) {
    Connection& db = archive.connection;
    std::mt19937_64 random(7);
    db.run("INSERT INTO import_run (started_at, status, backup_path, backup_udid, backup_encrypted, "
           "app_version, finished_at) VALUES (1.7e9, 'completed', '/b', 'u', 0, 'bench', 1.7e9)");
    db.run("INSERT INTO handle (address, service, normalized, first_import_id) "
           "VALUES ('+14155550000', 'iMessage', '14155550000', 1)");
    auto chat = db.prepare("INSERT INTO chat (guid, chat_identifier, service, style, first_import_id) "
                           "VALUES (?, ?, 'iMessage', 45, 1)");
    // Chats are inserted into a new archive in order, so their ids run from 1 to `kChats`, the
    // range that the messages draw from.
    for (int c = 1; c <= kChats; ++c) {
        const std::string identifier = "+" + bench::numberedPhone(c);
        chat.bind("iMessage;-;" + identifier, identifier).run();
    }
    auto message = db.prepare(
        "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
        "associated_type, item_type, group_action_type, is_audio_message, error, source_rowid, "
        "first_import_id) VALUES (?, ?, 1, ?, 'iMessage', ?, 0, 'text', 0, 0, 0, 0, 0, ?, 1)");
    // Messages spread at random over the chats, about 100 in each, and about half are outgoing.
    // Dates are one second apart, from 1.6e9 + 1 to 1.6e9 + 1,000,000, all before the import at
    // 1.7e9.
    for (int m = 1; m <= kMessages; ++m) {
        message
            .bind("m-" + std::to_string(m), static_cast<std::int64_t>(1 + random() % kChats),
                  random() % 2 == 0, 1.6e9 + m, static_cast<std::int64_t>(m))
            .run();
    }
}

struct BenchArchive {
    BenchArchive() : folder("cobaltmere-bench-host", addRows) {}
    bench::GeneratedArchive folder;
};

// The archive is built on the first call and shared by both benchmarks. `main` makes that call
// before running them, so the building is not timed.
BenchArchive& benchArchive() {
    static BenchArchive instance;
    return instance;
}

// The baseline: the reader opened and the same summary read, on this thread, nothing posted.
void directOpen(benchmark::State& state) {
    for (auto _ : state) {
        auto reader = std::make_shared<archive::ArchiveReader>(benchArchive().folder.path());
        benchmark::DoNotOptimize(reader->stats().messages);
        benchmark::DoNotOptimize(reader->sectionCounts().conversations);
        benchmark::DoNotOptimize(reader->importRuns().size());
        // Closing the reader is kept off the clock, as it is in `hostOpen`.
        state.PauseTiming();
        reader->close();
        reader.reset();
        state.ResumeTiming();
    }
}

void hostOpen(benchmark::State& state) {
    for (auto _ : state) {
        app::ArchiveHost host;
        host.configure(benchArchive().folder.path(), true, {});
        // The host's results are posted to this thread, so events must be processed here for its
        // state to change. Checking for failed as well ends the wait when opening does not
        // succeed.
        while (host.state().kind() != app::ArchiveHost::State::Kind::open &&
               host.state().kind() != app::ArchiveHost::State::Kind::failed) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        // Reaching the open state is not enough for a fair ratio: the host must also hold the
        // statistics, section counts and last run, matching what `directOpen` reads. `stats()` is
        // tested before it is dereferenced.
        if (!host.stats() || host.stats()->messages != kMessages || !host.counts() || !host.lastRun()) {
            state.SkipWithError("the host did not open");
        }
        state.PauseTiming();
        host.reader()->close();
        state.ResumeTiming();
    }
}

// Applied to both benchmarks so that their figures compare: five repetitions of three openings,
// reported as aggregates that include the fastest. Real time is needed because the host works on
// another thread, which this thread's CPU time would miss.
void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(directOpen)->Apply(configure);
BENCHMARK(hostOpen)->Apply(configure);

// The application object comes first, since the host's posted results need its event processing.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    std::printf("building an archive of %d messages in %d chats...\n", kMessages, kChats);
    benchArchive();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("directOpen");
    const auto* measured = reporter.find("hostOpen");
    // The ratio needs both results, so nothing is printed if either is absent. For example, 500 ms
    // through the host against 400 ms directly prints 1.25x. The target is only printed; it does
    // not affect the exit code.
    if (baseline && measured) {
        std::printf("host open: %.1f ms, %.2fx the direct opening (%.1f ms); target under 1000 ms\n",
                    measured->realTime, measured->realTime / baseline->realTime, baseline->realTime);
    }
    return 0;
}
