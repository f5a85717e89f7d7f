// Reading 100-message transcript windows, resolved, from a 1,000,000-message archive: the newest
// page of a long conversation, a page around a message in its middle, and a page deep in its
// past, all on one warm reader. Baseline, in the same run: the bare window statement of the
// newest page (the same 101 rows, unresolved). Prints each window's time, the deep and around
// pages against the newest (target: within 25%), and the newest against the bare statement.
// Target: every window under 15 ms warm.
#include "Archive/Archive.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/TranscriptSQL.h"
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

// Chat 1 takes each multiple of 3, so it ends with 333,333 messages, and the other 666,667 spread
// over 999 chats at about 667 each. The windows are therefore read from a conversation roughly 500
// times longer than its neighbours.
constexpr int kMessages = 1'000'000;
constexpr int kChats = 1'000;
constexpr int kHandles = 2'000;
// One message in three belongs to the long conversation the windows read.
constexpr int kLongEvery = 3;
// Keep this even: the around benchmark expects its anchor at exactly kWindow / 2.
constexpr std::int64_t kWindow = 100;

// Fills the empty archive in dependency order: import, handles and chats first, then each message
// with the rows that hang off it. The message loop refers to chats, handles and the import by
// number, counting on ids that start at 1.
void addRows(archive::Archive& archive) {
    Connection& db = archive.connection;
    // The fixed seed, with plain remainders instead of library distributions, gives the same rows
    // on each build. Adding, removing or reordering a draw changes the rows that follow it.
    std::mt19937_64 random(11);
    bench::addFirstBackupImport(db);
    bench::addNumberedHandles(
        db, kHandles, [](int) { return "iMessage"; }, [](int h) { return h % 2 == 0; });
    auto chat = db.prepare("INSERT INTO chat (guid, chat_identifier, service, style, first_import_id) "
                           "VALUES (?, ?, 'iMessage', ?, 1)");
    for (int c = 1; c <= kChats; ++c) {
        // Chat 1, the long conversation, is the only one with style 43.
        chat.bind("chat-" + std::to_string(c), "id-" + std::to_string(c), c == 1 ? 43 : 45).run();
    }

    auto message = db.prepare(
        "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
        "associated_guid, associated_type, reply_to_guid, item_type, group_action_type, is_audio_message, "
        "error, source_rowid, first_import_id) "
        "VALUES (?, ?, ?, ?, 'iMessage', ?, 0, ?, ?, ?, ?, 0, 0, 0, 0, ?, 1)");
    auto version = db.prepare("INSERT INTO message_version (message_id, import_id, seq, text, body_state) "
                              "VALUES (?, 1, 0, ?, 'ok')");
    auto part = db.prepare("INSERT INTO message_part (message_version_id, part_index, kind, "
                           "text_range_location, text_range_length) VALUES (?, 0, 'text', 0, ?)");
    auto attachment = db.prepare(
        "INSERT INTO attachment (guid, message_id, transfer_name, uti, total_bytes, is_sticker, "
        "hide_attachment, is_outgoing, first_import_id) VALUES (?, ?, 'IMG.HEIC', 'public.heic', ?, 0, 0, 0, 1)");
    auto state = db.prepare("INSERT INTO attachment_state (attachment_id, import_id, state) VALUES (?, 1, ?)");
    auto blob = db.prepare("INSERT INTO attachment_blob (sha256, byte_count, stored_at, import_id, "
                           "verified_at, kind) VALUES (?, ?, 1.7e9, 1, 1.7e9, 'image')");
    auto link = db.prepare("INSERT INTO attachment_blob_link (attachment_id, sha256, import_id) VALUES (?, ?, 1)");

    // The guids of each chat's latest messages, for reactions and replies to point at.
    std::vector<std::string> lastGUID(kChats + 1);
    // Counts up for each attachment, so no two attachments share a digest.
    std::int64_t blobs = 0;
    for (int m = 1; m <= kMessages; ++m) {
        // Messages arrive in date order across all chats, as imports write them.
        const std::int64_t chatID =
            m % kLongEvery == 0 ? 1 : 2 + static_cast<std::int64_t>(random() % (kChats - 1));
        const std::string guid = "m-" + std::to_string(m);
        // One draw out of 20 settles several traits at once. Even values are sent by the user; 1
        // makes a reaction, 3 a reply, 5 adds a text part, and 7 and 8 add an attachment. Each
        // value covers about 50,000 messages, so roughly 100,000 have attachments, half of them
        // incoming (7) and half outgoing (8).
        const auto roll = random() % 20;
        const bool fromMe = roll % 2 == 0;
        // Drawn even for the user's own messages, where a null is stored instead, so the draw
        // sequence does not depend on who sent the message.
        const std::int64_t sender = 1 + static_cast<std::int64_t>(random() % kHandles);
        // A reference into the table, not a copy: it must be bound below before this message's own
        // guid overwrites the slot.
        const std::string& previous = lastGUID[static_cast<std::size_t>(chatID)];
        // The first message in a chat has nothing to point at, so a roll of 1 or 3 there leaves an
        // ordinary text message.
        const bool reaction = roll == 1 && !previous.empty();
        const bool reply = roll == 3 && !previous.empty();
        // A reaction carries the earlier guid in associated_guid with a type from 2000 to 2005; a
        // reply carries it in reply_to_guid. Dates rise by one second per message, so date order
        // and insertion order agree and no two messages tie.
        message
            .bind(guid, chatID, fromMe ? std::optional<std::int64_t>() : std::optional(sender), fromMe,
                  1.6e9 + m, reaction ? "tapback" : "text",
                  reaction ? std::optional(previous) : std::nullopt,
                  reaction ? std::int64_t{2000 + static_cast<std::int64_t>(random() % 6)} : std::int64_t{0},
                  reply ? std::optional(previous) : std::nullopt, static_cast<std::int64_t>(m))
            .run();
        // Read before the version is inserted, because that insert replaces the connection's last
        // row id.
        const std::int64_t messageID = db.lastInsertRowID();
        const std::string text = "Message number " + std::to_string(m) + " of the benchmark archive";
        version.bind(messageID, text).run();
        // Here the last row id is the version's, so this has to directly follow its insert. The
        // text is ASCII, so its byte count is also its character count: message 7 has 41, and the
        // part spans all of it.
        if (roll == 5) part.bind(db.lastInsertRowID(), static_cast<std::int64_t>(text.size())).run();
        // Reactions are not remembered, so later reactions and replies always point at a message
        // that is not itself a reaction.
        if (!reaction) lastGUID[static_cast<std::size_t>(chatID)] = guid;
        if (roll != 7 && roll != 8) continue;
        attachment.bind("a-" + std::to_string(m), messageID, static_cast<std::int64_t>(random() % 5'000'000)).run();
        // Saved now because the blob and link inserts move the last row id on.
        const std::int64_t attachmentID = db.lastInsertRowID();
        const std::string sha = bench::numberedDigest(++blobs);
        blob.bind(sha, static_cast<std::int64_t>(random() % 5'000'000)).run();
        link.bind(attachmentID, sha).run();
        state.bind(attachmentID, roll == 7 ? "verified" : "missing").run();
    }
}

// One archive for the whole run, filled once in a single transaction, then read by one reader.
struct BenchArchive {
    BenchArchive() : folder("cobaltmere-bench-transcript", addRows) {
        reader = std::make_unique<archive::ArchiveReader>(folder.path());

        // Anchors in the long conversation (chat 1), by position from its oldest message.
        const auto idAt = [&](std::int64_t offset) {
            // The offset counts from zero and must be below the chat's message count, since the
            // result is dereferenced without a check. Chat 1 holds the multiples of 3, so offset
            // 1,000 lands on m-3003.
            return reader->withConnection([&](Connection& connection) {
                return *connection.scalarInt(
                    "SELECT id FROM message WHERE chat_id = 1 ORDER BY date, id LIMIT 1 OFFSET ?", offset);
            });
        };
        const std::int64_t longCount = reader->withConnection(
            [](Connection& connection) { return *connection.scalarInt("SELECT count(*) FROM message WHERE chat_id = 1"); });
        // 333,333 / 2 gives offset 166,666, which is m-500001.
        middle = idAt(longCount / 2);
        // Leaves 1,000 older messages before the anchor, enough to fill a window of 100, and
        // 332,332 newer ones that a slow read might have to pass over.
        deep = idAt(1'000);
        std::printf("the long conversation holds %lld of %d messages\n", static_cast<long long>(longCount), kMessages);
    }

    // Declared before the reader so that it is destroyed after it: the reader goes first, while
    // the archive's folder still exists.
    bench::GeneratedArchive folder;
    std::unique_ptr<archive::ArchiveReader> reader;
    std::int64_t middle = 0;
    std::int64_t deep = 0;
};

// Built on the first call, which main makes before the benchmarks run, so building is never timed.
// Every benchmark then shares the one reader.
BenchArchive& benchArchive() {
    static BenchArchive instance;
    return instance;
}

const std::vector<std::int64_t> kLongChat{1};

// A short window would be quicker to read and flatter the figures, so it marks the run as failed.
void check(benchmark::State& state, const archive::TranscriptWindow& window) {
    if (static_cast<std::int64_t>(window.messages.size()) != kWindow) state.SkipWithError("wrong window size");
}

// The SQL text is put together once outside the loop, leaving the concatenation out of the timing.
void bareNewestStatement(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    const std::string sql = archive::TranscriptSQL::windowHead(kLongChat) + std::string(archive::TranscriptSQL::newestFirst);
    for (auto _ : state) {
        const auto rows = reader.withConnection([&](Connection& db) { return db.query(sql, kWindow + 1); });
        if (static_cast<std::int64_t>(rows.size()) != kWindow + 1) state.SkipWithError("wrong row count");
    }
}

void newestWindow(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    for (auto _ : state) {
        check(state, reader.transcriptWindow(kLongChat, archive::TranscriptAnchor::newest(),
                                             archive::TranscriptDirection::before, kWindow));
    }
}

void aroundWindow(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    const std::int64_t anchor = benchArchive().middle;
    for (auto _ : state) {
        const auto window = reader.transcriptWindow(kLongChat, archive::TranscriptAnchor::message(anchor),
                                                    archive::TranscriptDirection::around, kWindow);
        check(state, window);
        // The index counts from zero: 50 messages before the anchor, the anchor itself and 49
        // after it make 100.
        if (window.anchorIndex != kWindow / 2) state.SkipWithError("anchor not in the middle");
    }
}

// Reads in the same direction and size as the newest window, so a difference between the two comes
// from where the anchor lies.
void deepWindow(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    const std::int64_t anchor = benchArchive().deep;
    for (auto _ : state) {
        check(state, reader.transcriptWindow(kLongChat, archive::TranscriptAnchor::message(anchor),
                                             archive::TranscriptDirection::before, kWindow));
    }
}

}  // namespace

// The four registrations share their settings so that their ratios compare like with like. main
// looks results up by function name, so renaming a benchmark means changing the string there too.
BENCHMARK(bareNewestStatement)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(newestWindow)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(aroundWindow)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(deepWindow)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();

int main(int argc, char** argv) {
    std::printf("building an archive of %d messages...\n", kMessages);
    benchArchive();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* bare = reporter.find("bareNewestStatement");
    const auto* newest = reporter.find("newestWindow");
    const auto* around = reporter.find("aroundWindow");
    const auto* deep = reporter.find("deepWindow");
    // A command-line filter can leave some benchmarks out, and the summary is printed only when
    // all four have results.
    if (bare && newest && around && deep) {
        // The times print as milliseconds without conversion because each benchmark is registered
        // with that unit.
        std::printf("100-message windows, warm: newest %.2f ms, around %.2f ms, deep %.2f ms (target: under 15 ms)\n",
                    newest->realTime, around->realTime, deep->realTime);
        std::printf("deep / newest: %.2f, around / newest: %.2f (target: at most 1.25)\n",
                    deep->realTime / newest->realTime, around->realTime / newest->realTime);
        std::printf("newest window / bare window statement: %.2f\n", newest->realTime / bare->realTime);
    }
    return 0;
}
