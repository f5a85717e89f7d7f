// Name finding's three pieces of work that grow with the archive:
//   - the review's grouping of 30,000 pending suggestions for 10,000 addresses, against a
//     baseline that only tokenises each row's name once, into one reused buffer (the least any
//     grouping by name must do). Target: under 150 ms and at most 2x the baseline.
//   - recording a run of 10,000 candidates into an archive that already holds 100,000
//     suggestions, against storing the same 10,000 with addContactSuggestions alone. Each turn
//     starts from a fresh copy of the same archive, made untimed. Target: at most 1.3x. The run
//     asks for exact matches to be applied; 100 of its addresses have one. The same record
//     without applying them is printed too.
//   - the name tokens of 1,000,000 names, against the shared search folding of the same names.
//     Target: at most 1.5x. A fifth of the names carry letters outside ASCII; the same ratio is
//     printed for those alone.
// Both sides of each pair run in the same program, interleaved, the fastest of five turns.
#include "Archive/Archive.h"
#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "Archive/Search/SearchFolding.h"
#include "Enrichment/EnrichmentRunner.h"
#include "Enrichment/NameText.h"
#include "Enrichment/SuggestionReview.h"
#include "Measuring.h"
#include "TestSupport/TempDirectory.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;
using enrichment::ContactSourceID;
using enrichment::NameCandidate;

constexpr int kPendingRows = 30'000;
constexpr int kAddresses = 10'000;
constexpr int kStored = 100'000;
constexpr int kCandidates = 10'000;
constexpr int kExactMatches = 100;
constexpr int kNames = 1'000'000;

const std::array<const char*, 24> firstNames{
    "Anna", "Ben",   "Chloé", "David",   "Emma", "Farid", "Greta", "Hugo",  "Ingrid", "José", "Karin", "Liam",
    "Maria", "Nils", "Olivia", "Pedro",  "Zoë",  "Rafael", "Sofia", "Tomás", "Åsa",    "Victor", "Wei", "Yusuf"};
const std::array<const char*, 24> lastNames{
    "Berg",  "Smith",  "Müller", "O'Brien", "García", "Lindqvist", "Nguyen", "Rossi", "Dubois", "Kowalski",
    "Sato",  "Larsen", "Øberg",  "Okafor",  "Patel",  "Fernández", "Chen",   "Brown", "Novak",  "Svensson",
    "Ahmed", "Kim",    "Moreau", "Weber"};

std::string nameOf(std::mt19937_64& random, bool fullName) {
    std::string name = firstNames[random() % firstNames.size()];
    if (fullName) name += std::string(" ") + lastNames[random() % lastNames.size()];
    return name;
}

// The name of generated person `person`, full or the first name alone.
std::string personName(int person, bool fullName) {
    std::string name = firstNames[static_cast<std::size_t>(person) % firstNames.size()];
    if (fullName) name += std::string(" ") + lastNames[static_cast<std::size_t>(person / 24) % lastNames.size()];
    return name;
}

std::string keyOf(int address) { return "+1415" + std::to_string(5'000'000 + address); }

const std::array<ContactSourceID, 5> places{ContactSourceID::macContacts, ContactSourceID::vCard,
                                            ContactSourceID::m365Mail, ContactSourceID::messageText,
                                            ContactSourceID::llm};

// ---- Review grouping --------------------------------------------------------------------------

// Three rows per address from three places: mostly agreeing forms of one name (a first name,
// the full name), one address in five with a dissenting name.
const std::vector<archive::PendingContactSuggestion>& pendingRows() {
    static const std::vector<archive::PendingContactSuggestion> rows = [] {
        std::mt19937_64 random(5);
        std::vector<archive::PendingContactSuggestion> made;
        made.reserve(kPendingRows);
        std::int64_t id = 0;
        for (int address = 0; address < kAddresses; ++address) {
            const std::string full = nameOf(random, true);
            const std::string first = full.substr(0, full.find(' '));
            for (int row = 0; row < kPendingRows / kAddresses; ++row) {
                const bool dissent = row == 2 && address % 5 == 0;
                const ContactSourceID place = places[(address + row) % places.size()];
                made.push_back({.record = {.id = ++id,
                                           .normalizedValue = keyOf(address),
                                           .displayName = dissent ? nameOf(random, true) : (row == 0 ? full : first),
                                           .source = std::string(enrichment::rawValue(place)),
                                           .evidence = "Signed a message",
                                           .confidence = 0.2 + 0.1 * static_cast<double>(random() % 7),
                                           .exactMatch = place == ContactSourceID::macContacts,
                                           .runID = "bench-run",
                                           .createdAt = 1.8e9},
                                .address = "(415) " + std::to_string(5'000'000 + address)});
            }
        }
        return made;
    }();
    return rows;
}

// Each row's name tokenised once into one buffer kept from row to row, as the grouping does:
// without a vector per name, this is the fastest tokenising the kit offers.
void tokeniseEachPendingRowOnce(benchmark::State& state) {
    const auto& rows = pendingRows();
    enrichment::NameText::TokenSets sets;
    for (auto _ : state) {
        std::size_t named = 0;
        for (const auto& row : rows) {
            sets.clear();
            named += sets.empty(sets.add(row.record.displayName)) ? 0 : 1;
        }
        benchmark::DoNotOptimize(named);
    }
}

void reviewGroups(benchmark::State& state) {
    const auto& rows = pendingRows();
    std::size_t groups = 0;
    for (auto _ : state) {
        groups = enrichment::SuggestionReview::groups(rows).size();
        benchmark::DoNotOptimize(groups);
    }
    if (groups != static_cast<std::size_t>(kAddresses)) state.SkipWithError("one group per address expected");
}

// ---- Recording a run --------------------------------------------------------------------------

const archive::ArchiveDate recordedAt = archive::archiveDate(1.8e9);

// An archive holding 100,000 suggestions for 50,000 addresses, made once; every turn copies it.
struct StoredArchive {
    StoredArchive() {
        auto made = archive::Archive::open(folder.path() / "archive", archive::Archive::Mode::readWrite, "bench");
        std::vector<archive::NewContactSuggestion> stored;
        for (int s = 0; s < kStored; ++s) {
            stored.push_back({.normalizedValue = keyOf(100'000 + s / 2),
                              .displayName = personName(100'000 + s / 2, s % 2 == 0),
                              .source = s % 2 == 0 ? "text" : "llm",
                              .evidence = "Signed a message",
                              .confidence = 0.5,
                              .exactMatch = false});
        }
        archive::addContactSuggestions(*made, stored, "earlier-run", recordedAt);
        made->connection.run("ANALYZE");
    }
    testsupport::TempDirectory folder;
};

StoredArchive& storedArchive() {
    static StoredArchive instance;
    return instance;
}

// 10,000 candidates of a new run: a tenth repeat stored suggestions, the rest are new names for
// 5,000 unnamed addresses; 100 addresses have an exact match from Mac Contacts, which the
// message text agrees with.
const enrichment::EnrichmentResult& runResult() {
    static const enrichment::EnrichmentResult result = [] {
        std::vector<NameCandidate> candidates;
        for (int c = 0; c < kCandidates; ++c) {
            const bool repeat = c % 10 == 0;
            const int address = repeat ? 100'000 + c / 2 : c / 2;
            const ContactSourceID place = c < 2 * kExactMatches && c % 2 == 1 ? ContactSourceID::macContacts
                                                                             : ContactSourceID::messageText;
            candidates.emplace_back(keyOf(address), personName(address, repeat || c % 2 == 1), place,
                                    "Introduced themselves",
                                    place == ContactSourceID::macContacts ? 0.95 : 0.5,
                                    place == ContactSourceID::macContacts);
        }
        enrichment::EnrichmentResult made;
        made.outcomes.push_back({ContactSourceID::messageText, enrichment::SourceStatus::ran(), candidates,
                                 kCandidates / 2, 0});
        made.resolved = enrichment::SuggestionResolver::resolve(candidates);
        return made;
    }();
    return result;
}

std::vector<archive::NewContactSuggestion> storedForm(const std::vector<NameCandidate>& candidates) {
    std::vector<archive::NewContactSuggestion> suggestions;
    for (const NameCandidate& candidate : candidates) {
        suggestions.push_back({.normalizedValue = candidate.handleKey,
                               .displayName = candidate.name,
                               .source = std::string(enrichment::rawValue(candidate.source)),
                               .evidence = candidate.evidence,
                               .confidence = candidate.confidence,
                               .exactMatch = candidate.exactMatch});
    }
    return suggestions;
}

// A fresh copy of the stored archive, opened read-write, untimed.
std::unique_ptr<archive::Archive> freshCopy(benchmark::State& state, testsupport::TempDirectory& scratch) {
    state.PauseTiming();
    std::filesystem::remove_all(scratch.path() / "archive");
    std::filesystem::copy(storedArchive().folder.path() / "archive", scratch.path() / "archive",
                          std::filesystem::copy_options::recursive);
    auto opened = archive::Archive::open(scratch.path() / "archive", archive::Archive::Mode::readWrite, "bench");
    state.ResumeTiming();
    return opened;
}

void addSuggestionsAlone(benchmark::State& state) {
    const std::vector<archive::NewContactSuggestion> suggestions = storedForm(runResult().candidates());
    testsupport::TempDirectory scratch;
    for (auto _ : state) {
        auto archive = freshCopy(state, scratch);
        benchmark::DoNotOptimize(archive::addContactSuggestions(*archive, suggestions, "bench-run", recordedAt));
        state.PauseTiming();
        archive.reset();
        state.ResumeTiming();
    }
}

void recordRunStoringOnly(benchmark::State& state) {
    const enrichment::EnrichmentResult& result = runResult();
    testsupport::TempDirectory scratch;
    for (auto _ : state) {
        auto archive = freshCopy(state, scratch);
        benchmark::DoNotOptimize(enrichment::EnrichmentRunner::record(result, *archive, false, "bench-run", recordedAt));
        state.PauseTiming();
        archive.reset();
        state.ResumeTiming();
    }
}

void recordRun(benchmark::State& state) {
    const enrichment::EnrichmentResult& result = runResult();
    testsupport::TempDirectory scratch;
    std::size_t applied = 0;
    for (auto _ : state) {
        auto archive = freshCopy(state, scratch);
        applied = enrichment::EnrichmentRunner::record(result, *archive, true, "bench-run", recordedAt).applied.size();
        state.PauseTiming();
        archive.reset();
        state.ResumeTiming();
    }
    if (applied != static_cast<std::size_t>(kExactMatches)) state.SkipWithError("every exact match should apply");
}

// ---- Tokens -----------------------------------------------------------------------------------

const std::vector<std::string>& names(bool onlyOutsideASCII) {
    static const std::vector<std::string> all = [] {
        std::mt19937_64 random(3);
        std::vector<std::string> made;
        made.reserve(kNames);
        while (made.size() < static_cast<std::size_t>(kNames)) made.push_back(nameOf(random, random() % 3 != 0));
        return made;
    }();
    static const std::vector<std::string> outside = [] {
        std::vector<std::string> picked;
        for (const std::string& name : all) {
            for (char byte : name) {
                if (static_cast<unsigned char>(byte) >= 0x80) {
                    picked.push_back(name);
                    break;
                }
            }
        }
        return picked;
    }();
    return onlyOutsideASCII ? outside : all;
}

void foldNames(benchmark::State& state, bool onlyOutsideASCII) {
    const auto& list = names(onlyOutsideASCII);
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const std::string& name : list) bytes += search::foldForSearch(std::string_view(name)).size();
        benchmark::DoNotOptimize(bytes);
    }
}

void tokeniseNames(benchmark::State& state, bool onlyOutsideASCII) {
    const auto& list = names(onlyOutsideASCII);
    for (auto _ : state) {
        std::size_t tokens = 0;
        for (const std::string& name : list) tokens += enrichment::NameText::tokens(name).size();
        benchmark::DoNotOptimize(tokens);
    }
}

void foldAllNames(benchmark::State& state) { foldNames(state, false); }
void tokeniseAllNames(benchmark::State& state) { tokeniseNames(state, false); }
void foldNamesOutsideASCII(benchmark::State& state) { foldNames(state, true); }
void tokeniseNamesOutsideASCII(benchmark::State& state) { tokeniseNames(state, true); }

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(tokeniseEachPendingRowOnce)->Apply(configure);
BENCHMARK(reviewGroups)->Apply(configure);
BENCHMARK(addSuggestionsAlone)->Apply(configure);
BENCHMARK(recordRun)->Apply(configure);
BENCHMARK(recordRunStoringOnly)->Apply(configure);
BENCHMARK(foldAllNames)->Apply(configure);
BENCHMARK(tokeniseAllNames)->Apply(configure);
BENCHMARK(foldNamesOutsideASCII)->Apply(configure);
BENCHMARK(tokeniseNamesOutsideASCII)->Apply(configure);

int main(int argc, char** argv) {
    std::printf("making %d pending rows, an archive of %d suggestions and %d names...\n", kPendingRows, kStored,
                kNames);
    pendingRows();
    storedArchive();
    runResult();
    names(false);
    names(true);
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto ratio = [&](const char* measured, const char* baseline, const char* target) {
        const auto* a = reporter.find(measured);
        const auto* b = reporter.find(baseline);
        if (a == nullptr || b == nullptr) return;
        std::printf("%s: %.2f ms; / %s (%.2f ms): %.2f (target: %s)\n", measured, a->realTime, baseline, b->realTime,
                    a->realTime / b->realTime, target);
    };
    ratio("reviewGroups", "tokeniseEachPendingRowOnce", "under 150 ms, at most 2");
    ratio("recordRun", "addSuggestionsAlone", "at most 1.3");
    ratio("recordRunStoringOnly", "addSuggestionsAlone", "without applying exact matches");
    ratio("tokeniseAllNames", "foldAllNames", "at most 1.5");
    ratio("tokeniseNamesOutsideASCII", "foldNamesOutsideASCII", "names outside ASCII alone; no target");
    // Other work on the machine slows both sides of a pair, but not always alike.
    if (std::FILE* load = std::fopen("/proc/loadavg", "r")) {
        double lastMinute = 0;
        if (std::fscanf(load, "%lf", &lastMinute) == 1) std::printf("load average of the last minute: %.2f\n", lastMinute);
        std::fclose(load);
    }
    return 0;
}
