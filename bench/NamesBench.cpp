// The reader's two name questions over an archive of 10,000 handles (9,000 people, 100,000
// messages, address-book names for a third of them, renames for a tenth) and 10,000 name
// suggestions (some rejected, some of named addresses):
//   - handle search by a name that finds a few people, and by digits that find every one,
//     against the bare reads of the same rows (every handle, every newest rename, the whole
//     name view) that the search cannot do without. Target: under 50 ms.
//   - the pending suggestions, against reading every suggestion row through the same row rule
//     without the conditions. Target: under 100 ms.
// Both sides run on the reader's own connection, in the same run, interleaved; prints the ratios.
#include "Archive/Archive.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/NameStatements.h"
#include "GeneratedArchive.h"
#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace cobaltmere;
using sqlitekit::Connection;

constexpr int kHandles = 10'000;
constexpr int kMessages = 100'000;
constexpr int kSuggestions = 10'000;

void addRows(archive::Archive& archive) {
    Connection& db = archive.connection;
    std::mt19937_64 random(11);
    bench::addFirstBackupImport(db);
    auto handle = db.prepare("INSERT INTO handle (address, service, normalized, first_import_id) "
                             "VALUES (?, ?, ?, 1)");
    auto chat = db.prepare("INSERT INTO chat (guid, chat_identifier, service, style, first_import_id) "
                           "VALUES (?, ?, 'iMessage', 45, 1)");
    auto member = db.prepare("INSERT INTO chat_handle (chat_id, handle_id) VALUES (?, ?)");
    auto contact = db.prepare("INSERT INTO contact (import_id, ab_record_id, display_name, normalized_value, "
                              "kind) VALUES (1, 1, ?, ?, 'phone')");
    auto rename = db.prepare("INSERT INTO contact_override (normalized_value, display_name, created_at) "
                             "VALUES (?, ?, 1.7e9)");
    // 8,000 phone numbers on iMessage; every fourth has a second handle: an SMS handle of
    // the same number, or an e-mail address that is a person of its own.
    int person = 0;
    for (int h = 1; h <= kHandles; ++h) {
        const bool second = h % 5 == 0;
        if (!second) ++person;
        const std::string number = bench::numberedPhone(person);
        const std::string address = second && person % 2 == 0 ? "p" + std::to_string(person) + "@example.com"
                                                               : "+" + number;
        handle.bind(address, second ? "SMS" : "iMessage", second && person % 2 == 0 ? address : number).run();
        const std::int64_t handleID = db.lastInsertRowID();
        chat.bind("chat-" + std::to_string(h), address).run();
        member.bind(db.lastInsertRowID(), handleID).run();
        if (second) continue;
        if (person % 3 == 0) contact.bind("Person " + std::to_string(person), number).run();
        if (person % 10 == 0) rename.bind(number, "Renamed " + std::to_string(person)).run();
    }
    auto message = db.prepare(
        "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
        "associated_type, item_type, group_action_type, is_audio_message, error, source_rowid, "
        "first_import_id) VALUES (?, ?, ?, ?, 'iMessage', ?, 0, 'text', 0, 0, 0, 0, 0, ?, 1)");
    for (int m = 1; m <= kMessages; ++m) {
        const auto h = static_cast<std::int64_t>(1 + random() % kHandles);
        message.bind("m-" + std::to_string(m), h, h, random() % 2 == 0, 1.6e9 + m, std::int64_t{m}).run();
    }
}

void afterRows(archive::Archive& archive) {
    // Ten suggestions for each of 1,000 people; a tenth of the names are rejected, and a
    // third of the people already have an address-book name.
    const std::vector<archive::NewContactSuggestion> suggestions = [&] {
        std::vector<archive::NewContactSuggestion> made;
        for (int s = 0; s < kSuggestions; ++s) {
            const int who = 1 + (s / 10) * 8;
            made.push_back({.normalizedValue = bench::numberedPhone(who),
                            .displayName = "Suggested " + std::to_string(s),
                            .source = s % 2 == 0 ? "text" : "llm",
                            .evidence = "signed a message",
                            .confidence = 0.5,
                            .exactMatch = false});
        }
        return made;
    }();
    const auto at = archive::archiveDate(1.8e9);
    const std::vector<std::int64_t> ids = archive::addContactSuggestions(archive, suggestions, "bench-run", at);
    std::vector<std::int64_t> rejected;
    for (std::size_t index = 0; index < ids.size(); index += 10) rejected.push_back(ids[index]);
    archive::rejectContactSuggestions(archive, rejected, at);
}

// One archive for the whole run, filled once in a single transaction (the suggestions in their
// own), then read by one reader.
struct BenchArchive {
    BenchArchive() : folder("cobaltmere-bench-names", addRows, afterRows) {
        reader = std::make_unique<archive::ArchiveReader>(folder.path());
    }

    bench::GeneratedArchive folder;
    std::unique_ptr<archive::ArchiveReader> reader;
};

BenchArchive& benchArchive() {
    static BenchArchive instance;
    return instance;
}

// The reads the search cannot avoid, into rows, without any matching.
void bareNameReads(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    for (auto _ : state) {
        const std::size_t rows = reader.withConnection([](Connection& db) {
            return db.prepare(archive::NameSQL::handles).all().size() +
                   db.prepare(archive::NameSQL::newestOverrides).all().size() +
                   db.prepare(archive::NameSQL::allContactNames).all().size();
        });
        benchmark::DoNotOptimize(rows);
    }
}

void searchByName(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    std::size_t found = 0;
    for (auto _ : state) found = reader.handles("person 12", 50, archive::HiddenConversations::none()).size();
    if (found == 0) state.SkipWithError("nobody found");
}

void searchByDigits(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    std::size_t found = 0;
    for (auto _ : state) found = reader.handles("(415) 55", 50, archive::HiddenConversations::none()).size();
    if (found != 50) state.SkipWithError("the digits should find more than 50 people");
}

void bareSuggestionRows(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    for (auto _ : state) {
        const std::size_t records = reader.withConnection([](Connection& db) {
            std::size_t made = 0;
            for (const auto& row : db.prepare(archive::NameSQL::allSuggestions).all()) {
                made += archive::suggestionRecord(row).has_value();
            }
            return made;
        });
        benchmark::DoNotOptimize(records);
    }
}

void pendingSuggestions(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    std::size_t pending = 0;
    for (auto _ : state) pending = reader.pendingContactSuggestions().size();
    // Rejected names and named addresses are left out.
    if (pending == 0 || pending >= static_cast<std::size_t>(kSuggestions)) state.SkipWithError("wrong pending count");
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(5)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(bareNameReads)->Apply(configure);
BENCHMARK(searchByName)->Apply(configure);
BENCHMARK(searchByDigits)->Apply(configure);
BENCHMARK(bareSuggestionRows)->Apply(configure);
BENCHMARK(pendingSuggestions)->Apply(configure);

int main(int argc, char** argv) {
    std::printf("building an archive of %d handles and %d suggestions...\n", kHandles, kSuggestions);
    benchArchive();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto ratio = [&](const char* measured, const char* baseline, const char* target) {
        const auto* a = reporter.find(measured);
        const auto* b = reporter.find(baseline);
        if (a == nullptr || b == nullptr) return;
        std::printf("%s: %.2f ms; / %s (%.2f ms): %.2f (target: %s)\n", measured, a->realTime, baseline, b->realTime,
                    a->realTime / b->realTime, target);
    };
    ratio("searchByName", "bareNameReads", "under 50 ms");
    ratio("searchByDigits", "bareNameReads", "under 50 ms");
    ratio("pendingSuggestions", "bareSuggestionRows", "under 100 ms");
    return 0;
}
