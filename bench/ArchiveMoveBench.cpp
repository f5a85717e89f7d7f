// Moving a 2 GB archive: the copy as the application runs it (the database copied in steps, a
// stop looked at between steps, between files and while the database is checked) against the
// same copy with none of that (the database in one step, no stop, no progress), in one run, with
// the ratio printed (target: at most 1.05). Then how long a stop takes to undo the copy, asked
// from another thread at each long phase: the time from the request to copy() throwing
// "cancelled", which is most of what Quit Anyway waits for.
//
// The archive is made here: about 1 GB of database (message-like rows with an index, and large
// rows in overflow pages) and about 1 GB of attachment files.

#include "Archive/Archive.h"
#include "Archive/ArchiveMover.h"
#include "Measuring.h"
#include "SQLiteKit/Connection.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

namespace cobaltmere {
namespace {

namespace fs = std::filesystem;
using archive::ArchiveMover;

constexpr int kRows = 2'500'000;           // about 500 MB with their index
constexpr int kLargeRows = 256;            // 2 MiB each: 512 MB of overflow pages
constexpr int kAttachmentFiles = 1'000;    // 1 MiB each
constexpr std::size_t kAttachmentBytes = 1 << 20;

testsupport::FixtureArchive& source() {
    static testsupport::FixtureArchive* made = [] {
        auto* fixture = new testsupport::FixtureArchive();
        std::mt19937_64 random(7);
        std::string content(kAttachmentBytes, '\0');
        for (int file = 0; file < kAttachmentFiles; ++file) {
            for (auto& byte : content) byte = static_cast<char>(random());
            fixture->storeBlob(content);
        }
        fixture->close();
        sqlitekit::Connection connection((fixture->root() / "archive.sqlite").string(),
                                         sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, true, false, 5000));
        connection.execute(
            "CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, guid TEXT NOT NULL, body TEXT);"
            "CREATE INDEX bench_rows_guid ON bench_rows (guid);"
            "CREATE TABLE bench_large (id INTEGER PRIMARY KEY, bytes BLOB NOT NULL);");
        connection.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
            auto insert = connection.prepare("INSERT INTO bench_rows (guid, body) VALUES (?, ?)");
            for (int row = 0; row < kRows; ++row) {
                const std::string guid = std::to_string(random()) + "-" + std::to_string(row);
                insert.bind(guid, "A message of an ordinary length, as most of them are, number " + std::to_string(row))
                    .run();
            }
            for (int row = 0; row < kLargeRows; ++row) {
                connection.run("INSERT INTO bench_large (bytes) VALUES (randomblob(2097152))");
            }
        });
        connection.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        connection.close();
        return fixture;
    }();
    return *made;
}

std::int64_t archiveBytes() {
    std::int64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source().root())) {
        if (entry.is_regular_file()) total += static_cast<std::int64_t>(entry.file_size());
    }
    return total;
}

void copyOnce(benchmark::State& state, const ArchiveMover::Options& options) {
    for (auto _ : state) {
        testsupport::TempDirectory parent;
        const auto result = ArchiveMover::copy(source().root(), parent.path() / "Archive", options);
        benchmark::DoNotOptimize(result.bytesCopied);
        state.PauseTiming();
        fs::remove_all(parent.path() / "Archive");
        state.ResumeTiming();
    }
}

void copyWithoutStops(benchmark::State& state) {
    ArchiveMover::Options options;
    options.databasePagesPerStep = 0;
    copyOnce(state, options);
}

void copyWithStops(benchmark::State& state) {
    const auto stop = std::make_unique<std::stop_source>();
    ArchiveMover::Options options;
    options.stop = stop->get_token();
    std::atomic<int> reports{0};
    options.progress = [&reports](std::string_view, int, int) { reports.fetch_add(1, std::memory_order_relaxed); };
    copyOnce(state, options);
    state.counters["reports"] = static_cast<double>(reports.load());
}

// Asks for a stop from another thread `delay` after `phase` began, and returns the seconds from
// that request until copy() threw "cancelled" (negative when it did not).
double secondsToStop(std::string_view phase, std::chrono::milliseconds delay) {
    testsupport::TempDirectory parent;
    const auto stop = std::make_unique<std::stop_source>();
    std::atomic<bool> began{false};
    ArchiveMover::Options options;
    options.stop = stop->get_token();
    options.progress = [&](std::string_view reported, int, int) {
        if (reported == phase) began = true;
    };
    std::chrono::steady_clock::time_point asked;
    std::thread stopper([&] {
        while (!began.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(delay);
        asked = std::chrono::steady_clock::now();
        stop->request_stop();
    });
    bool cancelled = false;
    try {
        ArchiveMover::copy(source().root(), parent.path() / "Archive", options);
    } catch (const ArchiveMover::MoveError& error) {
        cancelled = error.kind() == ArchiveMover::MoveError::Kind::cancelled;
    }
    const auto returned = std::chrono::steady_clock::now();
    if (!began.load()) {
        began = true;  // the phase never came: let the stopper end
    }
    stopper.join();
    const bool undone = !fs::exists(parent.path() / "Archive");
    if (!cancelled || !undone) return -1;
    return std::chrono::duration<double>(returned - asked).count();
}

// The seconds that removing a whole copy takes: the part of a stop late in the move that is the
// file system's, not the mover's.
double secondsToRemoveACopy() {
    testsupport::TempDirectory parent;
    ArchiveMover::copy(source().root(), parent.path() / "Archive");
    const auto started = std::chrono::steady_clock::now();
    fs::remove_all(parent.path() / "Archive");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace
}  // namespace cobaltmere

BENCHMARK(cobaltmere::copyWithoutStops)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(cobaltmere::copyWithStops)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();

int main(int argc, char** argv) {
    std::printf("building an archive of about 2 GB...\n");
    cobaltmere::source();
    std::printf("archive: %.2f GB\n", static_cast<double>(cobaltmere::archiveBytes()) / 1e9);
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* without = reporter.find("cobaltmere::copyWithoutStops");
    const auto* with = reporter.find("cobaltmere::copyWithStops");
    if (without != nullptr && with != nullptr) {
        std::printf("copy with stop checks / without: %.3f (%.0f ms / %.0f ms; target: at most 1.05)\n",
                    with->realTime / without->realTime, with->realTime, without->realTime);
    }
    using namespace std::chrono_literals;
    const struct {
        const char* phase;
        const char* what;
    } phases[] = {
        {"database", "mid database copy"},
        {"copy", "mid attachment files"},
        {"verify", "mid attachment check"},
        {"databaseCheck", "mid database check"},
    };
    for (const auto& each : phases) {
        const double seconds = cobaltmere::secondsToStop(each.phase, 300ms);
        if (seconds < 0) {
            std::printf("stop %s: the copy was not cancelled and undone\n", each.what);
        } else {
            std::printf("stop %s: cancelled and undone %.0f ms after the request (target: a few seconds)\n", each.what,
                        seconds * 1000);
        }
    }
    std::printf("removing a whole copy (part of every stop after the database copy): %.0f ms\n",
                cobaltmere::secondsToRemoveACopy() * 1000);
    return 0;
}
