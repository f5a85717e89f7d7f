// Listing the conversations of an archive of 1,000,000 messages in 10,000 conversations, plain
// and filtered, with a fresh reader (cold: nothing cached, the connection's page cache empty)
// and with a reader that listed before (warm), against one bare grouped scan of the same
// messages in the same run; prints each ratio. Targets: under 300 ms cold, under 150 ms warm.
#include "Archive/Archive.h"
#include "Archive/ConversationStats.h"
#include "Archive/Reader/ArchiveReader.h"
#include "GeneratedArchive.h"
#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace {

using namespace cobaltmere;
using archive::ArchiveReader;
using archive::ConversationSort;
using sqlitekit::Connection;

constexpr int kChats = 10'000;
constexpr int kHandles = 14'000;
constexpr int kMessages = 1'000'000;
// These come on top of kMessages and get no chat, so the baseline's WHERE clause leaves them out.
constexpr int kUnfiled = 2'000;
// Sets the spacing of title changes: 1,000,000 / 3,000 is 333 in whole numbers, so every 333rd
// message may be one, and addRows() makes it one only when its random chat is a group.
constexpr int kRenames = 3'000;

// The baseline: every message of every chat, grouped once by chat, as the list's figures would
// be found without the statistics table.
constexpr const char* kGroupedScan =
    "SELECT chat_id, max(date), count(*) FROM message WHERE chat_id IS NOT NULL GROUP BY chat_id";

// Inserts rows before those that refer to them: handles, chats with their members, then each
// message with its version and attachment. The fixed seed gives the same random sequence in each
// run. Messages name their chats as 1 to kChats, so the chat inserts must have received those row
// ids, and no chat may exist before this runs.
void addRows(archive::Archive& archive) {
    Connection& db = archive.connection;
    std::mt19937_64 random(11);
    bench::addFirstBackupImport(db);
    bench::addNumberedHandles(
        db, kHandles, [](int h) { return h % 4 == 0 ? "SMS" : "iMessage"; }, [](int h) { return h % 3 != 0; });
    auto chat = db.prepare("INSERT INTO chat (guid, chat_identifier, service, style, display_name, "
                           "first_import_id) VALUES (?, ?, ?, ?, ?, 1)");
    auto member = db.prepare("INSERT INTO chat_handle (chat_id, handle_id) VALUES (?, ?)");
    for (int c = 1; c <= kChats; ++c) {
        const bool group = c % 10 == 0;
        // Every 50th one-to-one chat has an SMS twin that the list merges.
        const bool twin = !group && c % 50 == 1 && c > 1;
        const int person = twin ? c - 1 : c;
        const std::string identifier = group ? "chat" + std::to_string(c) : "+" + bench::numberedPhone(person);
        // Half of the 1,000 groups have a name: chat 20 is "Group 20", while chat 30, like every
        // one-to-one chat, has NULL.
        const std::optional<std::string> name =
            group && c % 20 == 0 ? std::optional<std::string>("Group " + std::to_string(c)) : std::nullopt;
        chat.bind((twin ? "SMS;-;" : "iMessage;-;") + identifier + "-" + std::to_string(c), identifier,
                  twin ? "SMS" : "iMessage", group ? 43 : 45, name)
            .run();
        const std::int64_t chatID = db.lastInsertRowID();
        for (int k = 0; k < (group ? 6 : 1); ++k) {
            // The step of 97 gives a group six different handles, and the remainder keeps them
            // within 1 to kHandles: chat 10 gets 11, 108, 205, 302, 399 and 496.
            member.bind(chatID, static_cast<std::int64_t>(1 + (person + k * 97) % kHandles)).run();
        }
    }

    auto message = db.prepare(
        "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
        "associated_type, item_type, group_action_type, group_title, is_audio_message, error, source_rowid, "
        "first_import_id) VALUES (?, ?, ?, ?, 'iMessage', ?, 0, ?, 0, ?, 0, ?, 0, 0, ?, 1)");
    auto version = db.prepare("INSERT INTO message_version (message_id, import_id, seq, text, body_state) "
                              "VALUES (?, 1, 0, ?, 'ok')");
    auto attachment = db.prepare(
        "INSERT INTO attachment (guid, message_id, transfer_name, total_bytes, is_sticker, hide_attachment, "
        "is_outgoing, first_import_id) VALUES (?, ?, 'IMG.HEIC', 1000, 0, 0, 0, 1)");
    auto blob = db.prepare("INSERT INTO attachment_blob (sha256, byte_count, stored_at, import_id, "
                           "verified_at, kind) VALUES (?, 1000, 1.7e9, 1, 1.7e9, 'image')");
    auto link = db.prepare("INSERT INTO attachment_blob_link (attachment_id, sha256, import_id) VALUES (?, ?, 1)");
    for (int m = 1; m <= kMessages + kUnfiled; ++m) {
        const bool unfiled = m > kMessages;
        // Chats are drawn evenly, about 100 messages for each. An unfiled message draws one too,
        // but the insert below binds NULL instead.
        const std::int64_t chatID = 1 + static_cast<std::int64_t>(random() % kChats);
        // The test on chatID has to match the one that made c a group above: message 333 is a
        // title change if it lands in chat 20, and an ordinary message in chat 21.
        const bool rename = !unfiled && m % (kMessages / kRenames) == 0 && chatID % 10 == 0;
        const char* kind = rename ? "system" : random() % 8 == 0 ? "tapback" : "text";
        const std::optional<std::string> title =
            rename ? std::optional<std::string>("Title " + std::to_string(m)) : std::nullopt;
        // The date grows by one second with each message, so a chat's latest message is the one
        // inserted last.
        message
            .bind("m-" + std::to_string(m), unfiled ? std::optional<std::int64_t>() : std::optional(chatID),
                  static_cast<std::int64_t>(1 + random() % kHandles), random() % 2 == 0, 1.6e9 + m, kind,
                  rename ? 2 : 0, title, static_cast<std::int64_t>(m))
            .run();
        const std::int64_t messageID = db.lastInsertRowID();
        // A title change has no text: its version stores NULL, and the new title is in the message
        // row alone.
        version.bind(messageID, rename ? std::optional<std::string>() : std::optional<std::string>(
                                                                            "message text " + std::to_string(m)))
            .run();
        if (m % 20 == 0) {
            attachment.bind("a-" + std::to_string(m), messageID).run();
            const std::string sha = bench::numberedDigest(m);
            blob.bind(sha).run();
            link.bind(db.lastInsertRowID(), sha).run();
        }
    }
}

// Members are set up in the order they are declared, and listed is counted from the folder, so
// folder has to stay first. The reader that counts is a temporary, gone before a benchmark begins.
struct BenchArchive {
    BenchArchive()
        : folder("cobaltmere-bench-reader", addRows,
                 [](archive::Archive& archive) { archive::ConversationStats::rebuild(archive.connection, 1); }),
          listed(ArchiveReader(folder.path()).conversations(ConversationSort::lastMessage).size()) {}

    bench::GeneratedArchive folder;
    std::size_t listed = 0;
};

// Builds the archive on the first call and returns the same one afterwards. main() makes that call
// before the benchmarks run, which keeps the building out of their times.
BenchArchive& benchArchive() {
    static BenchArchive instance;
    return instance;
}

const std::optional<std::string> kNoFilter;
// A name filter that keeps about one conversation in ten, and a number filter that is matched
// against every participant's matching form.
const std::optional<std::string> kNameFilter = "son 1";
const std::optional<std::string> kNumberFilter = "555 12";

void groupedScan(benchmark::State& state) {
    auto archive = archive::Archive::open(benchArchive().folder.path(), archive::Archive::Mode::readOnly, "bench");
    // The same page cache as the reader's, so neither side reads from the file more than the other.
    archive->connection.execute(ArchiveReader::readerCacheSQL);
    // One untimed pass fills the page cache, so the baseline is measured warm.
    archive->connection.prepare(kGroupedScan).all();
    for (auto _ : state) {
        // Preparing the statement is part of the time, and all() fetches every group, so the
        // figure covers the whole query.
        auto statement = archive->connection.prepare(kGroupedScan);
        benchmark::DoNotOptimize(statement.all().size());
    }
}

// Each pass makes a new reader, as a second call on the same one would be a warm listing. The
// system's own file cache is not emptied, so cold refers to the reader and its connection only.
void listCold(benchmark::State& state, const std::optional<std::string>& filter) {
    for (auto _ : state) {
        // Opening the reader is kept out of the time, and so is closing it below.
        state.PauseTiming();
        auto reader = std::make_unique<ArchiveReader>(benchArchive().folder.path());
        state.ResumeTiming();
        benchmark::DoNotOptimize(reader->conversations(ConversationSort::lastMessage, filter, true).size());
        state.PauseTiming();
        reader.reset();
        state.ResumeTiming();
    }
}

void listWarm(benchmark::State& state, const std::optional<std::string>& filter) {
    ArchiveReader reader(benchArchive().folder.path());
    // This untimed call uses the same filter as the timed ones, so whatever the reader keeps from
    // a listing is there before the clock starts.
    reader.conversations(ConversationSort::lastMessage, filter, true);
    std::size_t count = 0;
    for (auto _ : state) count = reader.conversations(ConversationSort::lastMessage, filter, true).size();
    state.counters["listed"] = static_cast<double>(count);
}

// The library passes a benchmark its state alone, so these wrappers fix the filter. main() finds
// the results by the same names; a wrapper renamed only here would drop out of its printed ratios.
void listColdPlain(benchmark::State& state) { listCold(state, kNoFilter); }
void listColdByName(benchmark::State& state) { listCold(state, kNameFilter); }
void listWarmPlain(benchmark::State& state) { listWarm(state, kNoFilter); }
void listWarmByName(benchmark::State& state) { listWarm(state, kNameFilter); }
void listWarmByNumber(benchmark::State& state) { listWarm(state, kNumberFilter); }

// Each benchmark runs 3 x 5 = 15 timed passes. A repetition's time is the mean of its three, and
// "min" is computed from the five repetitions.
void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(groupedScan)->Apply(configure);
BENCHMARK(listColdPlain)->Apply(configure);
BENCHMARK(listColdByName)->Apply(configure);
BENCHMARK(listWarmPlain)->Apply(configure);
BENCHMARK(listWarmByName)->Apply(configure);
BENCHMARK(listWarmByNumber)->Apply(configure);

int main(int argc, char** argv) {
    std::printf("building an archive of %d messages in %d chats...\n", kMessages, kChats);
    // Asking for the count builds the archive here, outside every measurement.
    std::printf("%zu conversations listed\n", benchArchive().listed);
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("groupedScan");
    // Without the baseline there is nothing to divide by, so no ratio is printed, and the run
    // still counts as a success.
    if (baseline == nullptr) return 0;
    for (const char* name : {"listColdPlain", "listColdByName", "listWarmPlain", "listWarmByName", "listWarmByNumber"}) {
        if (const auto* measured = reporter.find(name)) {
            std::printf("%s: %.1f ms, %.2f x the grouped scan (%.1f ms)\n", name, measured->realTime,
                        measured->realTime / baseline->realTime, baseline->realTime);
        }
    }
    // The targets are only printed, not enforced: a slow run also ends with 0.
    std::printf("targets: cold under 300 ms, warm under 150 ms\n");
    return 0;
}
