// The search engine's first page (500 hits with their snippets) over an archive of 1,000,000
// messages, against the bare ranked full-text query on the same index in the same run, for a
// rare, a common and a very common term, and the same over an archive of 200,000 messages in
// Chinese and Japanese; prints each ratio and whether the first page came within 1.5 × the bare
// query + 1 ms. Beside them, the engine's own statement stepped through the page's rows with
// nothing made of them: what SQLite itself spends on the rows a page must hold. Then the
// time from a cancellation to the search's return while a slow statement steps (target: under
// 50 ms).
#include "Archive/Archive.h"
#include "Archive/Search/SearchEngine.h"
#include "Archive/Search/SearchSQL.h"
#include "TestSupport/TempDirectory.h"

#include "Measuring.h"
#include "SearchArchive.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cobaltmere;
using namespace cobaltmere::bench;

constexpr const char* kBareQuery = "SELECT rowid FROM message_fts WHERE message_fts MATCH ? ORDER BY rank LIMIT 501";

struct BenchArchive {
    explicit BenchArchive(const ArchiveText& text = latinText(), const char* subfolder = "")
        : folder("cobaltmere-bench-search"), root(archiveFolder(folder) / subfolder) {
        if (!std::filesystem::exists(root / "archive.sqlite")) generateSearchArchive(root, text);
        engineArchive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "bench");
        bareArchive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "bench");
        engine = std::make_unique<search::SearchEngine>(engineArchive->connection);
    }

    testsupport::TempDirectory folder;
    std::filesystem::path root;
    std::unique_ptr<archive::Archive> engineArchive;
    std::unique_ptr<archive::Archive> bareArchive;
    std::unique_ptr<search::SearchEngine> engine;
};

BenchArchive& benchArchive() {
    static BenchArchive instance;
    return instance;
}

// The Chinese and Japanese archive, in a folder of its own beside the other.
BenchArchive& cjkArchive() {
    static BenchArchive instance(cjkText(), "cjk");
    return instance;
}

using ArchiveOf = BenchArchive& (*)();

search::SearchQuery queryOf(const char* text) {
    return search::SearchQuery::parse(text, std::chrono::system_clock::now(), search::SearchCalendar("en_US", "UTC"));
}

// The ranked full-text query alone: prepared once, then bound and stepped each time, as the
// engine does with the statements it keeps.
void bare(benchmark::State& state, const Term term, ArchiveOf archive = &benchArchive) {
    Connection& db = archive().bareArchive->connection;
    const std::string expression = *queryOf(term.word).ftsExpression();
    auto statement = db.prepare(kBareQuery);
    std::size_t rows = 0;
    for (auto _ : state) {
        rows = statement.bind(expression).all().size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void engine(benchmark::State& state, const Term term, ArchiveOf archive = &benchArchive) {
    search::SearchEngine& engine = *archive().engine;
    const search::SearchQuery query = queryOf(term.word);
    std::size_t hits = 0;
    for (auto _ : state) {
        const search::SearchPage page = engine.search(query, 0, search::SearchEngine::pageSize);
        hits = page.hits.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["rows"] = static_cast<double>(hits);
}

// The statement the engine steps for the term's first page, taken from one search, stepped on
// the other connection as far as the page's rows and the one after them, reading nothing.
void statementAlone(benchmark::State& state, const Term term, ArchiveOf archive = &benchArchive) {
    search::SearchEngine& engine = *archive().engine;
    std::optional<search::SearchSQL> taken;
    engine.setStatementRewriter([&taken](search::SearchSQL& statement) { taken = statement; });
    engine.search(queryOf(term.word), 0, search::SearchEngine::pageSize);
    engine.setStatementRewriter({});
    std::vector<sqlitekit::SQLiteBindable> bindings(taken->bindings.begin(), taken->bindings.end());
    // The rank-ordered statement's last two values are its LIMIT and OFFSET.
    bindings[bindings.size() - 2] = sqlitekit::SQLiteValue::integer(search::SearchEngine::pageSize + 1);
    auto statement = archive().bareArchive->connection.prepare(taken->sql);
    for (auto _ : state) statement.bind(bindings).run();
}

// From the cancellation to the search's return, while a statement that needs far longer
// steps: the very common term behind a filter that keeps the first page from filling early.
void cancelLatency(benchmark::State& state) {
    search::SearchEngine& engine = *benchArchive().engine;
    const search::SearchQuery query = queryOf("okay OR holiday OR cafe has:pdf");
    double slowest = 0;
    for (auto _ : state) {
        std::promise<void> stepping;
        engine.setWillStep([&] { stepping.set_value(); });
        std::stop_source stop;
        auto search = std::async(std::launch::async, [&] {
            try {
                engine.search(query, 0, search::SearchEngine::pageSize, stop.get_token());
                return false;
            } catch (const search::CancellationError&) {
                return true;
            }
        });
        stepping.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const auto cancelled = std::chrono::steady_clock::now();
        stop.request_stop();
        const bool wasCancelled = search.get();
        const auto returned = std::chrono::steady_clock::now();
        engine.setWillStep({});
        if (!wasCancelled) state.SkipWithError("the statement ended before the cancellation");
        const double seconds = std::chrono::duration<double>(returned - cancelled).count();
        slowest = std::max(slowest, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["slowest_ms"] = slowest * 1000;
}

// How long that statement takes when nobody cancels it, to show it is slow enough.
void slowStatement(benchmark::State& state) {
    search::SearchEngine& engine = *benchArchive().engine;
    const search::SearchQuery query = queryOf("okay OR holiday OR cafe has:pdf");
    for (auto _ : state) benchmark::DoNotOptimize(engine.search(query, 0, search::SearchEngine::pageSize));
}

}  // namespace

#define SEARCH_RUN(function, name, ...)                                                                      \
    BENCHMARK_CAPTURE(function, name, __VA_ARGS__)                                                           \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->Repetitions(7)                                                                                     \
        ->ComputeStatistics("min", cobaltmere::bench::fastest)                                               \
        ->ReportAggregatesOnly(true)                                                                         \
        ->UseRealTime();

#define SEARCH_PAIR(name, ...)                                                                               \
    SEARCH_RUN(bare, name, __VA_ARGS__)                                                                      \
    SEARCH_RUN(engine, name, __VA_ARGS__)                                                                    \
    SEARCH_RUN(statementAlone, name, __VA_ARGS__)

SEARCH_PAIR(rare, kRare)
SEARCH_PAIR(common, kCommon)
SEARCH_PAIR(veryCommon, kVeryCommon)
SEARCH_PAIR(cjkRare, kCJKRare, &cjkArchive)
SEARCH_PAIR(cjkCommon, kCJKCommon, &cjkArchive)
SEARCH_PAIR(cjkVeryCommon, kCJKVeryCommon, &cjkArchive)

BENCHMARK(slowStatement)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(cancelLatency)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

int main(int argc, char** argv) {
    std::printf("building an archive of %d messages...\n", kMessages);
    const auto start = std::chrono::steady_clock::now();
    benchArchive();
    std::printf("built in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::printf("building a Chinese and Japanese archive of %d messages...\n", kCJKMessages);
    const auto cjkStart = std::chrono::steady_clock::now();
    cjkArchive();
    std::printf("built in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - cjkStart).count());
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    for (const char* name : {"rare", "common", "veryCommon", "cjkRare", "cjkCommon", "cjkVeryCommon"}) {
        const auto* baseline = reporter.find(std::string("bare/") + name);
        const auto* measured = reporter.find(std::string("engine/") + name);
        if (baseline != nullptr && measured != nullptr) {
            const double limit = 1.5 * baseline->realTime + 1.0;
            std::printf("first page / bare ranked query, %s term: %.2f (%.2f ms / %.2f ms; target: within 1.5 x bare + 1 ms "
                        "= %.2f ms: %s)\n",
                        name, measured->realTime / baseline->realTime, measured->realTime, baseline->realTime, limit,
                        measured->realTime <= limit ? "held" : "missed");
        }
        if (const auto* alone = reporter.find(std::string("statementAlone/") + name)) {
            std::printf("  the engine's statement alone, through the page's rows: %.2f ms\n", alone->realTime);
        }
    }
    if (const auto* latency = reporter.find("cancelLatency")) {
        std::printf("cancel to return: %.2f ms on average, %.2f ms at most (target: under 50 ms)\n", latency->realTime,
                    latency->counters.count("slowest_ms") ? latency->counters.at("slowest_ms") : 0.0);
    }
    return 0;
}
