// The local name-finding places over an archive of realistic size, each against a baseline
// measured in the same run:
//   unnamedHandles over 10,000 handles, half of them named, against the same GROUP BY without
//     the filter. Target: at most 3x and under 300 ms.
//   textCorpus for 10,000 handles over 1,000,000 messages, against the first of its reads (the
//     person's own texts) alone. Target: at most 5x and under 60 s.
//   The message-text place over 1,000,000 samples against one ICU match of the introduction
//     pattern per sample. Target: under 10 s.
//   10,000 cards of 4 KiB against splitting the same bytes into lines (target under 200 ms), and
//     the worst of a few hostile 256 KiB cards (target under 50 ms).
#include "Enrichment/Sources/ArchiveCorpus.h"
#include "Enrichment/Sources/MessageTextSource.h"
#include "Enrichment/Sources/VCardParser.h"
#include "GeneratedArchive.h"
#include "Measuring.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;
using sqlitekit::Connection;

// Handles get ids 1 to 10,000, and the rest of the program counts on that. The count must stay a
// multiple of 20, because the group chats are cut from it in twenties, and it should divide
// kMessages evenly: 1,000,000 / 10,000 gives each handle 100 samples.
constexpr int kHandles = 10'000;
constexpr int kMessages = 1'000'000;
constexpr int kCards = 10'000;

// Both the archive and the in-memory samples pick from this list with random() % size. Adding or
// removing an entry therefore changes which text every message gets, and times from before and
// after are no longer comparable.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> list{
        "ok see you at six", "Hi, this is Anna from the school. Can you call me back?", "Thanks,\nBo",
        "running late, sorry!!", "my name is Cy Park and I found your dog", "Hey Dee, lunch tomorrow?",
        "lol", "Can you send me the address of the place we talked about on Friday?", "It's Tom",
        "Sounds good\n- Eve", "What time does the game start tonight? I think we should leave early.",
        "Call me when you land"};
    return list;
}

// Fills the empty archive in dependency order: the import that every row refers to as 1, then
// handles, chats with their members, and last the messages, each with one version. The chat and
// handle ids are not looked up again but computed from the insertion order, so the loops cannot be
// reordered freely.
void addRows(archive::Archive& archive) {
    Connection& db = archive.connection;
    // A fixed seed, used with % rather than a library distribution, gives the same rows on every
    // build. The order of the draws in the message loop is part of that.
    std::mt19937_64 random(7);
    bench::addFirstBackupImport(db);
    bench::addNumberedHandles(db, kHandles, [](int) { return "iMessage"; }, [](int h) { return h % 2 == 0; });
    auto chat = db.prepare("INSERT INTO chat (guid, chat_identifier, service, style, display_name, "
                           "first_import_id) VALUES (?, ?, 'iMessage', ?, ?, 1)");
    auto member = db.prepare("INSERT INTO chat_handle (chat_id, handle_id) VALUES (?, ?)");
    // One one-to-one chat per person, then a group for every 20 people.
    for (int h = 1; h <= kHandles; ++h) {
        // These chats go in first, so chat h belongs to handle h and the message loop can use the
        // person's number as the chat id. Every seventh chat has a display name (7, 14, 21 and so
        // on); the others have none.
        chat.bind("c" + std::to_string(h), "+" + bench::numberedPhone(h), 45,
                  h % 7 == 0 ? std::optional<std::string>("Person " + std::to_string(h)) : std::nullopt)
            .run();
        member.bind(db.lastInsertRowID(), static_cast<std::int64_t>(h)).run();
    }
    // 500 groups without overlap: group 0 holds handles 1 to 20 and group 499 holds 9,981 to
    // 10,000.
    constexpr int kGroups = kHandles / 20;
    for (int g = 0; g < kGroups; ++g) {
        chat.bind("g" + std::to_string(g), "chat" + std::to_string(g), 43, std::optional<std::string>()).run();
        // Kept in a variable before the member rows are inserted, since those inserts can change
        // what lastInsertRowID returns.
        const std::int64_t chatID = db.lastInsertRowID();
        for (int k = 1; k <= 20; ++k) member.bind(chatID, static_cast<std::int64_t>(g * 20 + k)).run();
    }
    auto message = db.prepare(
        "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
        "associated_type, item_type, group_action_type, is_audio_message, error, source_rowid, first_import_id) "
        "VALUES (?, ?, ?, ?, 'iMessage', ?, 0, 'text', 0, 0, 0, 0, 0, ?, 1)");
    auto version = db.prepare("INSERT INTO message_version (message_id, import_id, seq, text, body_state) "
                              "VALUES (?, 1, 0, ?, 'ok')");
    for (int m = 1; m <= kMessages; ++m) {
        const int person = 1 + static_cast<int>(random() % kHandles);
        const bool inGroup = random() % 5 == 0;
        const bool fromMe = random() % 2 == 0;
        // Groups follow the 10,000 one-to-one chats, so their ids start at 10,001. Persons 1 to 20
        // give 10,001, person 21 gives 10,002 and person 10,000 gives 10,500, which is always a
        // group that person belongs to.
        const std::int64_t chatID = inGroup ? kHandles + 1 + (person - 1) / 20 : person;
        // A message from the owner has no sender handle. Dates are one second apart and rise with
        // m, so date order and insertion order agree.
        message
            .bind("m" + std::to_string(m), chatID,
                  fromMe ? std::optional<std::int64_t>() : std::optional<std::int64_t>(person), fromMe, 1.6e9 + m,
                  static_cast<std::int64_t>(m))
            .run();
        // The row id must be read right after the message insert, before this insert replaces it.
        version.bind(db.lastInsertRowID(), texts()[random() % texts().size()]).run();
    }
}

// Built on the first call and kept until the program ends. main makes that call, so no benchmark
// pays for it.
const bench::GeneratedArchive& generated() {
    static const bench::GeneratedArchive archive("cobaltmere-local-sources-bench", addRows);
    return archive;
}

// Each benchmark opens its own read-only connection before its timed loop, so opening is not
// measured and no benchmark can alter the rows the next one reads.
std::unique_ptr<archive::Archive> openArchive() {
    return archive::Archive::open(generated().path(), archive::Archive::Mode::readOnly, "bench");
}

const messagesource::PhoneNumberNormalizer normalizer("1");

// Describes the same handles as the archive without reading it: entry h repeats the address made
// from numberedPhone(h) and assumes that its row id is h. The key also indexes the map in
// samples(), so both have to come from here.
std::vector<enrichment::EnrichmentHandle> allHandles() {
    std::vector<enrichment::EnrichmentHandle> handles;
    for (int h = 1; h <= kHandles; ++h) {
        const std::string address = "+" + bench::numberedPhone(h);
        handles.push_back({bench::numberedPhone(h), address, normalizer.identity(address), {h}});
    }
    return handles;
}

void groupByWithoutFilter(benchmark::State& state) {
    auto archive = openArchive();
    for (auto _ : state) {
        // Prepared inside the loop, so compiling the statement counts as well. Stepping through
        // every row makes SQLite finish the grouping and the sort.
        auto statement = archive->connection.prepare(
            "SELECT h.normalized AS key, min(h.address) AS address, group_concat(h.id) AS ids\n"
            "FROM handle h\nGROUP BY h.normalized\nORDER BY h.normalized");
        std::size_t rows = 0;
        while (statement.step()) ++rows;
        benchmark::DoNotOptimize(rows);
    }
}

void unnamedHandles(benchmark::State& state) {
    auto archive = openArchive();
    for (auto _ : state) benchmark::DoNotOptimize(enrichment::ArchiveCorpus::unnamedHandles(*archive, normalizer));
}

void personTextsAlone(benchmark::State& state) {
    auto archive = openArchive();
    const auto handles = allHandles();
    for (auto _ : state) {
        std::size_t rows = 0;
        for (const auto& handle : handles) {
            // The ids are written into the SQL text, so each handle needs a statement of its own.
            // One iteration thus includes 10,000 prepares as well as the reading.
            auto statement =
                archive->connection.prepare(enrichment::ArchiveCorpus::personTextsSQL(enrichment::ArchiveCorpus::idList(handle.handleIDs)));
            while (statement.step()) ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
}

void textCorpus(benchmark::State& state) {
    auto archive = openArchive();
    // Made before the loop, as in personTextsAlone, so that the two times differ only by the work
    // on the archive.
    const auto handles = allHandles();
    for (auto _ : state) benchmark::DoNotOptimize(enrichment::ArchiveCorpus::textCorpus(*archive, handles));
}

// 10,000 handles with 100 samples each, half from them.
const enrichment::TextCorpus& samples() {
    static const enrichment::TextCorpus corpus = [] {
        enrichment::TextCorpus made;
        std::mt19937_64 random(3);
        for (const auto& handle : allHandles()) {
            auto& list = made.samples[handle.key];
            // 1,000,000 / 10,000 = 100 samples for each handle. Odd s are from them and even s are
            // to them, so the split is exactly half.
            for (int s = 0; s < kMessages / kHandles; ++s) {
                list.push_back({texts()[random() % texts().size()], {},
                                s % 2 ? enrichment::TextSample::Role::fromThem : enrichment::TextSample::Role::toThem,
                                false});
            }
        }
        return made;
    }();
    return corpus;
}

void oneMatchPerSample(benchmark::State& state) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    const std::string_view source = enrichment::TextHeuristics::introductionPattern;
    // The pattern is a string_view, so its length is passed along instead of relying on a
    // terminating zero.
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(source.data(), static_cast<int32_t>(source.size()))), 0, where,
        status));
    // One matcher serves all samples, so compiling stays out of the measurement. It refers to the
    // pattern, which is declared earlier and therefore destroyed later.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto& [key, list] : samples().samples) {
            for (const auto& sample : list) {
                // The conversion to UTF-16 is part of the baseline. The matcher keeps a reference
                // to this string rather than a copy, so the string must live until find() has
                // returned.
                const icu::UnicodeString text = icu::UnicodeString::fromUTF8(sample.text);
                matcher->reset(text);
                found += matcher->find() ? 1 : 0;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}

void messageTextPlace(benchmark::State& state) {
    // Built outside the loop, so only lookUp is timed. The function runs anew for each repetition,
    // and so each repetition gets a fresh source.
    enrichment::MessageTextSource source(samples(), {"Sam Owner"});
    const auto handles = allHandles();
    for (auto _ : state) benchmark::DoNotOptimize(source.lookUp(handles, {}));
}

const std::vector<std::string>& cards() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> made;
        for (int c = 0; c < kCards; ++c) {
            // A small contact followed by a photo value folded over many lines, where a line break
            // plus a space continues the value. Each fold adds 71 bytes until the card reaches
            // 4,000, so with its ending a card has at most 4,083 bytes, just under 4 KiB.
            std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Person;Number " + std::to_string(c) +
                               ";;;\r\nFN:Number " + std::to_string(c) + " Person\r\nTEL;TYPE=CELL:+" +
                               bench::numberedPhone(c) + "\r\nEMAIL;TYPE=INTERNET:p" + std::to_string(c) +
                               "@example.com\r\nPHOTO;ENCODING=b;TYPE=JPEG:";
            while (card.size() < 4000) card += "\r\n /9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8U";
            card += "\r\nEND:VCARD\r\n";
            made.push_back(std::move(card));
        }
        return made;
    }();
    return list;
}

void splitCardsIntoLines(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t lines = 0;
        for (const std::string& card : cards()) {
            std::vector<std::string_view> split;
            std::size_t start = 0;
            // Every card ends in a newline, so no tail is left over after the last find. The
            // carriage return stays in the piece: for "BEGIN:VCARD\r\n" the newline is at 12, the
            // piece is the 12 characters before it, and the next search starts at 13.
            for (std::size_t at = card.find('\n'); at != std::string::npos; at = card.find('\n', start)) {
                split.push_back(std::string_view(card).substr(start, at - start));
                start = at + 1;
            }
            lines += split.size();
        }
        benchmark::DoNotOptimize(lines);
    }
}

void parseCards(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t parsed = 0;
        for (const std::string& card : cards()) parsed += enrichment::VCardParser::parse(card).size();
        benchmark::DoNotOptimize(parsed);
    }
}

// Cards of 256 KiB built to be slow: one logical line of soft breaks, escapes everywhere, one
// long folded value, and lines of nothing but colons and semicolons.
void parseHostileCards(benchmark::State& state) {
    constexpr std::size_t size = 256 * 1024;
    std::vector<std::string> hostile(4);
    // In quoted-printable a "=" at the end of a line joins it to the next, so about 65,500 short
    // lines form a single value.
    hostile[0] = "BEGIN:VCARD\nFN;QUOTED-PRINTABLE:";
    while (hostile[0].size() < size) hostile[0] += "=4=\n";
    // Each round adds eight characters that make four escapes: \n, \, \; and \\. There is no real
    // line break among them.
    hostile[1] = "BEGIN:VCARD\nTEL:1\nFN:";
    while (hostile[1].size() < size) hostile[1] += "\\n\\,\\;\\\\";
    // Unfolded, each round leaves two semicolons, so the name has about 105,000 separators spread
    // over some 52,000 folds.
    hostile[2] = "BEGIN:VCARD\nTEL:1\nN:";
    while (hostile[2].size() < size) hostile[2] += ";\r\n ;";
    // Some 7,500 cards are opened one inside another, and only the single END added below closes
    // any.
    hostile[3] = "BEGIN:VCARD\n";
    while (hostile[3].size() < size) hostile[3] += "BEGIN:VCARD\n;;;;:\nitem.TEL;a;b;c:1\n";
    // The leading newline puts END on a line of its own. The first card ends in a soft break,
    // which would otherwise pull END into the value.
    for (std::string& card : hostile) card += "\nEND:VCARD\n";
    for (auto _ : state) {
        for (const std::string& card : hostile) benchmark::DoNotOptimize(enrichment::VCardParser::parse(card));
    }
    state.counters["cards"] = static_cast<double>(hostile.size());
}

// The statistic must be called "min", the name MeasuringReporter looks for when it picks the
// fastest repetition. Wall time is used because the ratios in main divide realTime.
void configure(benchmark::internal::Benchmark* benchmark, int iterations) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(iterations)
        ->Repetitions(3)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

// Benchmarks with targets in milliseconds run five iterations per repetition, those with targets
// in seconds only one. The function name becomes the benchmark's name, which main looks up as a
// string, so a rename has to be made in both places.
BENCHMARK(groupByWithoutFilter)->Apply([](auto* b) { configure(b, 5); });
BENCHMARK(unnamedHandles)->Apply([](auto* b) { configure(b, 5); });
BENCHMARK(personTextsAlone)->Apply([](auto* b) { configure(b, 1); });
BENCHMARK(textCorpus)->Apply([](auto* b) { configure(b, 1); });
BENCHMARK(oneMatchPerSample)->Apply([](auto* b) { configure(b, 1); });
BENCHMARK(messageTextPlace)->Apply([](auto* b) { configure(b, 1); });
BENCHMARK(splitCardsIntoLines)->Apply([](auto* b) { configure(b, 5); });
BENCHMARK(parseCards)->Apply([](auto* b) { configure(b, 5); });
BENCHMARK(parseHostileCards)->Apply([](auto* b) { configure(b, 5); });

int main(int argc, char** argv) {
    std::printf("making an archive of %d handles and %d messages, %d samples and %d cards...\n", kHandles,
                kMessages, kMessages, kCards);
    // These three calls build the data up front. Several benchmarks call samples() or cards()
    // inside their timed loop, and the first of them would otherwise include the building.
    generated();
    samples();
    cards();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter)) return 1;
    // Prints nothing if either benchmark was left out by a command-line filter. As an example, 240
    // ms against a baseline of 100 ms prints 2.40. A missed target is only visible in the text and
    // does not change the exit code.
    const auto ratio = [&](const char* measured, const char* baseline, const char* target) {
        const auto* a = reporter.find(measured);
        const auto* b = reporter.find(baseline);
        if (a == nullptr || b == nullptr) return;
        std::printf("%s: %.2f ms; / %s (%.2f ms): %.2f (target: %s)\n", measured, a->realTime, baseline, b->realTime,
                    a->realTime / b->realTime, target);
    };
    ratio("unnamedHandles", "groupByWithoutFilter", "under 300 ms, at most 3");
    ratio("textCorpus", "personTextsAlone", "under 60 s, at most 5");
    ratio("messageTextPlace", "oneMatchPerSample", "under 10 s");
    ratio("parseCards", "splitCardsIntoLines", "under 200 ms");
    if (const auto* hostile = reporter.find("parseHostileCards")) {
        // One iteration parses all four hostile cards, so the second figure is their mean. The 4
        // has to follow the size of the list in parseHostileCards.
        std::printf("parseHostileCards: %.2f ms for 4 cards of 256 KiB, %.2f ms each (target: under 50 ms each)\n",
                    hostile->realTime, hostile->realTime / 4);
    }
    return 0;
}
