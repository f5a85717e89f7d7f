// The search engine's first page (500 hits with their snippets) over an archive of 1,000,000
// messages, against the bare ranked full-text query on the same index in the same run, for a
// rare, a common and a very common term; prints each ratio (target: at most 1.5). Then the
// time from a cancellation to the search's return while a slow statement steps (target: under
// 50 ms).
#include "Archive/Archive.h"
#include "Archive/Search/FullTextRow.h"
#include "Archive/Search/SearchEngine.h"
#include "MessageSource/UnicodeText.h"
#include "TestSupport/TempDirectory.h"

#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cobaltmere;
using sqlitekit::Connection;

constexpr int kMessages = 1'000'000;
constexpr int kChats = 2'000;
constexpr int kHandles = 3'000;
constexpr int kVocabulary = 20'000;

// One message in this many holds the term.
struct Term {
    const char* word;
    int every;
};
constexpr Term kRare{"quokka", 20'000};       // about 50 messages
constexpr Term kCommon{"holiday", 50};        // about 20,000
constexpr Term kVeryCommon{"okay", 3};        // about 333,000

constexpr const char* kBareQuery = "SELECT rowid FROM message_fts WHERE message_fts MATCH ? ORDER BY rank LIMIT 501";

// Pronounceable words that never spell one of the terms above.
std::vector<std::u16string> vocabulary() {
    static const char16_t* syllables[] = {u"ba", u"de", u"fi", u"go", u"lu", u"ma", u"ne", u"pi",
                                          u"ro", u"su", u"te", u"vi", u"wa", u"xe", u"zu", u"ri"};
    std::vector<std::u16string> words;
    for (int i = 0; i < kVocabulary; ++i) {
        std::u16string word;
        int n = i + 16;
        while (n > 0) {
            word += syllables[n % 16];
            n /= 16;
        }
        words.push_back(word);
    }
    return words;
}

// COBALTMERE_SEARCH_BENCH_ARCHIVE names a folder that keeps the generated archive between
// runs (it takes minutes to build); without it, a temporary folder is used and removed.
std::filesystem::path archiveFolder(const testsupport::TempDirectory& temporary) {
    const char* kept = std::getenv("COBALTMERE_SEARCH_BENCH_ARCHIVE");
    return kept != nullptr && *kept != '\0' ? std::filesystem::path(kept) : temporary.path();
}

struct BenchArchive {
    BenchArchive() : folder("cobaltmere-bench-search"), root(archiveFolder(folder)) {
        if (!std::filesystem::exists(root / "archive.sqlite")) generate();
        engineArchive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "bench");
        bareArchive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "bench");
        engine = std::make_unique<search::SearchEngine>(engineArchive->connection);
    }

    void generate() {
        auto writable = archive::Archive::open(root, archive::Archive::Mode::readWrite, "bench");
        Connection& db = writable->connection;
        const std::vector<std::u16string> words = vocabulary();
        std::mt19937_64 random(11);
        // Word frequencies fall off like a natural language's: a few very frequent words.
        std::vector<double> weights;
        for (int i = 1; i <= kVocabulary; ++i) weights.push_back(1.0 / i);
        std::discrete_distribution<int> pick(weights.begin(), weights.end());
        db.transaction(Connection::TransactionKind::immediate, [&] {
            db.run("INSERT INTO import_run (started_at, status, backup_path, backup_udid, backup_encrypted, app_version) "
                   "VALUES (1.7e9, 'completed', '/b', 'u', 0, 'bench')");
            db.run("INSERT INTO import_source (import_id, source) VALUES (1, 'iphone_backup')");
            auto handle = db.prepare("INSERT INTO handle (address, service, normalized, first_import_id) VALUES (?, 'iMessage', ?, 1)");
            auto contact = db.prepare("INSERT INTO contact (import_id, ab_record_id, display_name, normalized_value, kind) "
                                      "VALUES (1, 1, ?, ?, 'phone')");
            for (int h = 1; h <= kHandles; ++h) {
                const std::string number = std::to_string(14155500000LL + h);
                handle.bind("+" + number, number).run();
                contact.bind("Person " + std::to_string(h), number).run();
            }
            auto chat = db.prepare("INSERT INTO chat (guid, chat_identifier, service, style, display_name, first_import_id) "
                                   "VALUES (?, ?, 'iMessage', 45, ?, 1)");
            for (int c = 1; c <= kChats; ++c) {
                chat.bind("chat-" + std::to_string(c), "id-" + std::to_string(c),
                          c % 10 == 0 ? std::optional<std::string>("Group " + std::to_string(c)) : std::nullopt)
                    .run();
            }
            auto message = db.prepare(
                "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
                "associated_type, item_type, group_action_type, is_audio_message, error, source_rowid, first_import_id) "
                "VALUES (?, ?, ?, ?, 'iMessage', ?, 0, 'text', 0, 0, 0, 0, 0, ?, 1)");
            auto version = db.prepare("INSERT INTO message_version (message_id, import_id, seq, text, body_state) "
                                      "VALUES (?, 1, ?, ?, 'ok')");
            search::FullTextRowWriter index(db);
            for (int m = 1; m <= kMessages; ++m) {
                const std::int64_t chatID = 1 + static_cast<std::int64_t>(random() % kChats);
                const bool fromMe = random() % 2 == 0;
                const std::int64_t sender = 1 + static_cast<std::int64_t>(random() % kHandles);
                message.bind("m-" + std::to_string(m), chatID, fromMe ? std::optional<std::int64_t>() : sender, fromMe,
                             1.5e9 + 60.0 * m, static_cast<std::int64_t>(m))
                    .run();
                const std::int64_t messageID = db.lastInsertRowID();
                std::u16string text;
                const int length = 4 + static_cast<int>(random() % 16);
                for (int w = 0; w < length; ++w) {
                    if (!text.empty()) text += u' ';
                    text += words[static_cast<std::size_t>(pick(random))];
                }
                for (const Term& term : {kRare, kCommon, kVeryCommon}) {
                    if (random() % static_cast<unsigned>(term.every) == 0) {
                        const std::string word = term.word;
                        text.insert(random() % 2 == 0 ? 0 : text.size(), u" " + std::u16string(word.begin(), word.end()) + u" ");
                    }
                }
                if (random() % 10 == 0) text += u" Caf\u00E9";
                // One message in twenty was edited once: the older version stays searchable
                // by rowid but is never a hit.
                const int versions = random() % 20 == 0 ? 2 : 1;
                for (int seq = 0; seq < versions; ++seq) {
                    const std::u16string body = seq + 1 == versions ? text : u"draft " + text;
                    version.bind(messageID, static_cast<std::int64_t>(seq), messagesource::toUTF8(body)).run();
                    index.insert({.versionID = db.lastInsertRowID(),
                                  .text = body,
                                  .sender = fromMe ? std::string() : "Person " + std::to_string(sender),
                                  .chatName = chatID % 10 == 0 ? "Group " + std::to_string(chatID) : std::string(),
                                  .attachmentNames = std::string()});
                }
            }
        });
        db.execute("ANALYZE");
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

search::SearchQuery queryOf(const char* text) {
    return search::SearchQuery::parse(text, std::chrono::system_clock::now(), search::SearchCalendar("en_US", "UTC"));
}

// The ranked full-text query alone: prepared, bound and stepped each time, as the engine does.
void bare(benchmark::State& state, const Term term) {
    Connection& db = benchArchive().bareArchive->connection;
    const std::string expression = *queryOf(term.word).ftsExpression();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto statement = db.prepare(kBareQuery);
        rows = statement.bind(expression).all().size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void engine(benchmark::State& state, const Term term) {
    search::SearchEngine& engine = *benchArchive().engine;
    const search::SearchQuery query = queryOf(term.word);
    std::size_t hits = 0;
    for (auto _ : state) {
        const search::SearchPage page = engine.search(query, 0, search::SearchEngine::pageSize);
        hits = page.hits.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["rows"] = static_cast<double>(hits);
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

#define SEARCH_PAIR(name, term)                                                                              \
    BENCHMARK_CAPTURE(bare, name, term)                                                                      \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->Repetitions(7)                                                                                     \
        ->ComputeStatistics("min", cobaltmere::bench::fastest)                                               \
        ->ReportAggregatesOnly(true)                                                                         \
        ->UseRealTime();                                                                                     \
    BENCHMARK_CAPTURE(engine, name, term)                                                                    \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->Repetitions(7)                                                                                     \
        ->ComputeStatistics("min", cobaltmere::bench::fastest)                                               \
        ->ReportAggregatesOnly(true)                                                                         \
        ->UseRealTime();

SEARCH_PAIR(rare, kRare)
SEARCH_PAIR(common, kCommon)
SEARCH_PAIR(veryCommon, kVeryCommon)

BENCHMARK(slowStatement)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(cancelLatency)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

int main(int argc, char** argv) {
    std::printf("building an archive of %d messages...\n", kMessages);
    const auto start = std::chrono::steady_clock::now();
    benchArchive();
    std::printf("built in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    for (const char* name : {"rare", "common", "veryCommon"}) {
        const auto* baseline = reporter.find(std::string("bare/") + name);
        const auto* measured = reporter.find(std::string("engine/") + name);
        if (baseline != nullptr && measured != nullptr) {
            std::printf("first page / bare ranked query, %s term: %.2f (%.2f ms / %.2f ms; target: at most 1.5)\n", name,
                        measured->realTime / baseline->realTime, measured->realTime, baseline->realTime);
        }
    }
    if (const auto* latency = reporter.find("cancelLatency")) {
        std::printf("cancel to return: %.2f ms on average, %.2f ms at most (target: under 50 ms)\n", latency->realTime,
                    latency->counters.count("slowest_ms") ? latency->counters.at("slowest_ms") : 0.0);
    }
    return 0;
}
