// The search screen's work per keystroke and per page, in the same run as a bare baseline:
// - the suggestions for a typed "from:" value over 20,000 people and 2,000 conversation names,
//   against a bare loop that lower-cases each name and tests its prefix (target: under 3 ms);
// - a page of 500 hits grouped by conversation into the results list's rows, against a bare
//   loop that buckets the same hits by chat (target: under 15 ms).
// Prints each time and its ratio.
#include "Views/Search/SearchModel.h"
#include "Views/Search/SearchResultsList.h"
#include "Views/Search/SearchSuggestions.h"
#include "../../bench/Measuring.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;
using namespace std::chrono_literals;

// Page pairs conversation i with person i, so kConversations must not exceed kPeople. It must also
// stay at 200 or more, because the hits are spread over chats 1 to 200.
constexpr int kPeople = 20'000;
constexpr int kConversations = 2'000;
constexpr int kHits = 500;

// Builds two capitalised words of two to four syllables each, so the same name can occur more than
// once. Plain remainders of the generator's output, not a library distribution, make a given seed
// yield the same names with any standard library. The 12 below must match the number of syllables
// in the array.
std::string syllableName(std::mt19937_64& random) {
    static const char* syllables[] = {"sa", "ma", "li", "ro", "ta", "ne", "ko", "bi", "de", "lu", "mi", "jo"};
    std::string name;
    for (int part = 0; part < 2; ++part) {
        std::string word;
        const int length = 2 + static_cast<int>(random() % 3);
        for (int i = 0; i < length; ++i) word += syllables[random() % 12];
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
        name += (part == 0 ? "" : " ") + word;
    }
    // Some names carry letters beyond ASCII, as real address books do.
    if (random() % 10 == 0) name += " \xC3\x89lise";
    return name;
}

struct Names {
    Names() {
        // One generator fills both lists in turn, so a change to kPeople also changes which
        // conversation names follow.
        std::mt19937_64 random(5);
        for (int i = 0; i < kPeople; ++i) people.push_back(syllableName(random));
        for (int i = 0; i < kConversations; ++i) conversations.push_back(syllableName(random));
    }
    std::vector<std::string> people;
    std::vector<std::string> conversations;
};

// Built on the first call and shared from then on. main calls it before the benchmarks run, which
// keeps the generation out of their times.
const Names& names() {
    static const Names shared;
    return shared;
}

const search::SearchCalendar& calendar() {
    static const search::SearchCalendar shared("en_US", "UTC");
    return shared;
}

// The typed text grows as the owner types it.
const char* const kTyped[] = {"from:s", "from:sa", "from:sam", "from:samo"};

void bareSuggestions(benchmark::State& state) {
    std::size_t which = 0;
    for (auto _ : state) {
        // Drops the five characters of "from:", so "from:sam" leaves "sam". The typed texts are
        // already lower case, so only the names need folding.
        const std::string typed = std::string(kTyped[which++ % 4]).substr(5);
        std::vector<const std::string*> matching;
        for (const std::string& name : names().people) {
            std::string lower = name;
            for (char& c : lower) {
                // Folds ASCII letters only; the bytes of an accented letter pass through
                // unchanged.
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            // Tests the start of the whole name, so a match in the second word does not count. The
            // pointers stay valid because the names live in a static.
            if (lower.starts_with(typed)) matching.push_back(&name);
        }
        benchmark::DoNotOptimize(matching.data());
    }
}

void suggestions(benchmark::State& state) {
    std::size_t which = 0;
    // Read once, so that every pass works with the same moment and the clock call stays out of the
    // loop.
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        auto offered =
            app::SearchSuggestions::suggestions(kTyped[which++ % 4], names().people, names().conversations, now, calendar());
        benchmark::DoNotOptimize(offered.data());
    }
}

// Prepares the input of both grouping benchmarks: conversations with ids from 1, then one page of
// hits, which is passed through a real SearchModel because the list's rebuild takes its results
// from one.
struct Page {
    Page() {
        std::mt19937_64 random(9);
        for (int i = 0; i < kConversations; ++i) {
            archive::ConversationSummary summary;
            summary.id = i + 1;
            summary.chatIDs = {i + 1};
            summary.name = names().conversations[static_cast<std::size_t>(i)];
            summary.isGroup = i % 10 == 0;
            summary.participants = {{.handleID = i + 1, .address = "+1415555" + std::to_string(1000 + i), .service = "iMessage",
                                     .contactName = names().people[static_cast<std::size_t>(i)]}};
            conversations.push_back(std::move(summary));
        }
        for (int i = 0; i < kHits; ++i) {
            search::SearchHit hit;
            hit.messageID = i + 1;
            // Only the first 200 conversations receive hits, on average 2.5 each, so grouping has
            // several hits to gather per chat.
            hit.chatID = 1 + static_cast<std::int64_t>(random() % 200);
            // Conversation n has a single participant whose handle is also n, so the chat's id
            // names a sender who belongs to it.
            hit.senderHandleID = hit.chatID;
            hit.date = search::SearchHit::Instant(std::chrono::seconds(1'700'000'000 + i));
            const std::u16string text = u"shall we have dinner at the usual place tonight or tomorrow";
            hit.text = text;
            hit.snippet = search::SearchSnippet::make(text, search::FTSQuerySanitizer::highlightTerms("dinner"), 12);
            page.hits.push_back(std::move(hit));
        }
        page.hasMore = true;
        page.elapsed = 20ms;
        // With no debounce and an executor driven by hand, the search finishes inside this
        // constructor; the loop below alternates between running the queued work and delivering
        // events until the model is done.
        model = std::make_unique<app::SearchModel>(0ms, executor);
        model->submit("dinner", [this](const std::string&, std::int64_t, std::stop_token) { return page; });
        while (model->isSearching()) {
            executor.runAll();
            QCoreApplication::processEvents();
        }
    }
    // Declared before the model, which is given this executor, so that it is destroyed after it.
    app::ManualReadExecutor executor;
    search::SearchPage page;
    std::vector<archive::ConversationSummary> conversations;
    std::unique_ptr<app::SearchModel> model;
};

// The first call processes events, so it must come after the application object exists; main makes
// it before any measuring.
Page& page() {
    static Page shared;
    return shared;
}

void bareGrouping(benchmark::State& state) {
    for (auto _ : state) {
        std::map<std::int64_t, std::vector<const search::SearchHit*>> groups;
        // Hits without a chat would share the key -1, which no generated chat uses, since their
        // ids start at 1.
        for (const search::SearchHit& hit : page().model->hits()) groups[hit.chatID.value_or(-1)].push_back(&hit);
        benchmark::DoNotOptimize(groups.size());
    }
}

void grouping(benchmark::State& state) {
    // Kept across passes, so each rebuild after the first also replaces the rows of the one
    // before.
    app::SearchResultsListModel rows;
    for (auto _ : state) {
        rows.rebuild(*page().model, page().conversations);
        benchmark::DoNotOptimize(rows.rowCount());
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);
}

}  // namespace

// The function names registered here are the strings main looks up in the reporter, so renaming
// one means changing both places.
BENCHMARK(bareSuggestions)->Apply(configure);
BENCHMARK(suggestions)->Apply(configure);
BENCHMARK(bareGrouping)->Apply(configure);
BENCHMARK(grouping)->Apply(configure);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    names();
    page();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto print = [&](const char* what, const char* measuredName, const char* baselineName, double target) {
        const auto* measured = reporter.find(measuredName);
        const auto* baseline = reporter.find(baselineName);
        // Without both results there is no ratio to give, so the line is left out.
        if (!measured || !baseline) return;
        // The target is only printed and does not affect the exit code. A measured 2 ms against a
        // bare 0.5 ms would read as 4.0x.
        std::printf("%s: %.3f ms, %.1fx the bare loop (%.3f ms); target under %.0f ms\n", what, measured->realTime,
                    measured->realTime / baseline->realTime, baseline->realTime, target);
    };
    print("suggestions over 20,000 names", "suggestions", "bareSuggestions", 3);
    print("500 hits grouped into rows", "grouping", "bareGrouping", 15);
    return 0;
}
