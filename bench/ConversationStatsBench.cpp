// Rebuilding the conversation statistics of an archive of 1,000,000 messages (2,000 chats,
// 200,000 attachments with states, stored contents and companions) against one grouped scan of
// the same tables, in the same run; prints the ratio of their times. Target: at most 3.
#include "Archive/Archive.h"
#include "Archive/ConversationStats.h"
#include "TestSupport/TempDirectory.h"

#include "GeneratedArchive.h"
#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace cobaltmere;
using sqlitekit::Connection;

constexpr int kChats = 2'000;
// More handles than chats, so members can be spread without every chat sharing the same few.
constexpr int kHandles = 3'000;
constexpr int kMessages = 1'000'000;
// 1,000,000 / 5 = 200,000 attachments.
constexpr int kAttachmentEvery = 5;

// The grouped scan: every message of a chat with its attachments and their states in the run,
// grouped once by chat.
constexpr const char* kGroupedScan =
    "SELECT m.chat_id, max(m.date), sum(m.kind != 'tapback'), sum(a.total_bytes), count(s.id), count(l.id)\n"
    "FROM message m\n"
    "LEFT JOIN attachment a ON a.message_id = m.id\n"
    "LEFT JOIN attachment_state s ON s.attachment_id = a.id AND s.import_id = ?1\n"
    "LEFT JOIN attachment_blob_link l ON l.attachment_id = a.id\n"
    "WHERE m.chat_id IS NOT NULL\n"
    "GROUP BY m.chat_id";

// One archive for the whole run, filled once in a single transaction.
struct BenchArchive {
    BenchArchive() : folder("cobaltmere-bench-stats") {
        archive = archive::Archive::open(folder.path(), archive::Archive::Mode::readWrite, "bench");
        Connection& db = archive->connection;
        // A fixed seed repeats the same sequence of draws whenever the archive is built.
        std::mt19937_64 random(7);
        // One transaction around all inserts avoids a commit per row, which would dominate the
        // building time with well over a million rows.
        db.transaction(Connection::TransactionKind::immediate, [&] {
            // Two completed imports are needed so that an attachment can have one state in the
            // first and another in the latest.
            for (int run = 0; run < 2; ++run) {
                db.run("INSERT INTO import_run (started_at, status, backup_path, backup_udid, backup_encrypted, "
                       "app_version) VALUES (1.7e9, 'completed', '/b', 'u', 0, 'bench')");
                // The run's id is read as an argument, before this insert executes and changes the
                // last row id.
                db.run("INSERT INTO import_source (import_id, source) VALUES (?, 'iphone_backup')",
                       db.lastInsertRowID());
            }
            // The benchmarks measure against this run. Handles, chats, messages and attachments
            // name import 1 as their first, while contacts and companions belong to this one.
            latestRun = *db.scalarInt("SELECT max(id) FROM import_run");

            auto handle = db.prepare("INSERT INTO handle (address, service, normalized, first_import_id) "
                                     "VALUES (?, 'iMessage', ?, 1)");
            auto contact = db.prepare("INSERT INTO contact (import_id, ab_record_id, display_name, normalized_value, "
                                      "kind) VALUES (?, 1, ?, ?, 'phone')");
            for (int h = 1; h <= kHandles; ++h) {
                // The LL suffix makes the sum 64-bit, as the number does not fit in 32 bits.
                // Handle 1 becomes 14155500001.
                const std::string number = std::to_string(14155500000LL + h);
                handle.bind("+" + number, number).run();
                // Every third handle, 1,000 of 3,000, gets a contact with the same normalized
                // number, so names can be found for some members and not for others.
                if (h % 3 == 0) contact.bind(latestRun, "Person " + std::to_string(h), number).run();
            }
            auto chat = db.prepare("INSERT INTO chat (guid, chat_identifier, service, style, display_name, "
                                   "first_import_id) VALUES (?, ?, 'iMessage', ?, NULL, 1)");
            auto member = db.prepare("INSERT INTO chat_handle (chat_id, handle_id) VALUES (?, ?)");
            for (int c = 1; c <= kChats; ++c) {
                // Every tenth chat is a group with six members, 200 in all; the other 1,800 have
                // one member each.
                const bool group = c % 10 == 0;
                chat.bind("chat-" + std::to_string(c), "id-" + std::to_string(c), group ? 43 : 45).run();
                const std::int64_t chatID = db.lastInsertRowID();
                for (int k = 0; k < (group ? 6 : 1); ++k) {
                    // Steps of 97 give a group six different handles: chat 10 gets 11, 108, 205,
                    // 302, 399 and 496. The remainder plus 1 keeps the ids within 1 to 3,000, and
                    // it relies on handles being numbered from 1 in insertion order.
                    member.bind(chatID, static_cast<std::int64_t>(1 + (c + k * 97) % kHandles)).run();
                }
            }

            auto message = db.prepare(
                "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
                "associated_type, item_type, group_action_type, is_audio_message, error, source_rowid, "
                "first_import_id) VALUES (?, ?, NULL, 0, 'iMessage', ?, 0, ?, 0, 0, 0, 0, 0, ?, 1)");
            auto attachment = db.prepare(
                "INSERT INTO attachment (guid, message_id, transfer_name, total_bytes, is_sticker, hide_attachment, "
                "is_outgoing, first_import_id) VALUES (?, ?, 'IMG.HEIC', ?, 0, ?, 0, 1)");
            auto state = db.prepare("INSERT INTO attachment_state (attachment_id, import_id, state) VALUES (?, ?, ?)");
            auto blob = db.prepare("INSERT INTO attachment_blob (sha256, byte_count, stored_at, import_id, "
                                   "verified_at, kind) VALUES (?, ?, 1.7e9, 1, 1.7e9, 'image')");
            auto link = db.prepare("INSERT INTO attachment_blob_link (attachment_id, sha256, import_id) VALUES (?, ?, 1)");
            auto companion = db.prepare(
                "INSERT INTO attachment_companion (attachment_id, import_id, name, role, state, sha256, "
                "declared_bytes) VALUES (?, ?, 'IMG.MOV', 'live_photo_motion', 'verified', ?, 100)");
            std::int64_t blobs = 0;
            for (int m = 1; m <= kMessages; ++m) {
                // Messages arrive in date order across all chats, as imports write them.
                const std::int64_t chatID = 1 + static_cast<std::int64_t>(random() % kChats);
                // About one message in eight is a tapback, the kind that the grouped scan leaves
                // out of its sum.
                const char* kind = random() % 8 == 0 ? "tapback" : "text";
                message.bind("m-" + std::to_string(m), chatID, 1.6e9 + m, kind, static_cast<std::int64_t>(m)).run();
                if (m % kAttachmentEvery != 0) continue;
                // Taken before the attachment is inserted, because that insert changes the last
                // row id.
                const std::int64_t messageID = db.lastInsertRowID();
                attachment.bind("a-" + std::to_string(m), messageID, static_cast<std::int64_t>(random() % 5'000'000),
                                random() % 50 == 0)
                    .run();
                const std::int64_t attachmentID = db.lastInsertRowID();
                // One draw decides the whole history of the attachment. 0 to 4 is verified in both
                // runs, 5 and 6 was verified in the first but is missing in the latest, 7 and 8 is
                // only ever missing, and 9 is a failed copy. With 5 or 6 the stored content and
                // its link remain, so a missing state does not imply that nothing is stored.
                const auto roll = random() % 10;
                if (roll < 7) {
                    // The counter is shared with the companions below, so no number is used for
                    // two contents. This insert has no conflict clause, so a repeated digest would
                    // not be skipped.
                    const std::string sha = bench::numberedDigest(++blobs);
                    blob.bind(sha, static_cast<std::int64_t>(random() % 5'000'000)).run();
                    link.bind(attachmentID, sha).run();
                    state.bind(attachmentID, std::int64_t{1}, "verified").run();
                    state.bind(attachmentID, latestRun, roll < 5 ? "verified" : "missing").run();
                    // One attachment in ten also has a companion with content of its own. Its 100
                    // bytes match the size declared in the companion row.
                    if (roll == 0) {
                        const std::string motion = bench::numberedDigest(++blobs);
                        blob.bind(motion, std::int64_t{100}).run();
                        companion.bind(attachmentID, latestRun, motion).run();
                    }
                } else {
                    state.bind(attachmentID, latestRun, roll == 9 ? "copy_failed" : "missing").run();
                }
            }
        });
        // Gathers statistics for SQLite's query planner once all rows are in. Both the scan and
        // the rebuild are then planned with knowledge of the real table sizes.
        db.execute("ANALYZE");
    }

    // Declared before the archive so that it is destroyed after it; the database is closed before
    // its folder goes.
    testsupport::TempDirectory folder;
    std::unique_ptr<archive::Archive> archive;
    std::int64_t latestRun = 0;
};

BenchArchive& benchArchive() {
    static BenchArchive instance;
    return instance;
}

void groupedScan(benchmark::State& state) {
    Connection& db = benchArchive().archive->connection;
    const std::int64_t run = benchArchive().latestRun;
    for (auto _ : state) {
        // Prepared inside the loop, so each turn pays for planning the query as well as running
        // it. All rows are fetched, since stopping at the first would leave work undone.
        auto statement = db.prepare(kGroupedScan);
        benchmark::DoNotOptimize(statement.bind(run).all().size());
    }
}

void statsRebuild(benchmark::State& state) {
    Connection& db = benchArchive().archive->connection;
    const std::int64_t run = benchArchive().latestRun;
    // Each turn rebuilds the statistics for the same run on the same connection that the scan
    // uses, so both sides work under equal conditions.
    for (auto _ : state) archive::ConversationStats::rebuild(db, run);
    // Exactly one row per chat is expected, 2,000 in all. The check stands after the loop and adds
    // nothing to the time; an empty result also counts as different.
    if (db.scalarInt("SELECT count(*) FROM conversation_stats") != kChats) state.SkipWithError("wrong row count");
}

}  // namespace

// Three turns without repetitions, so the ratio rests on the average turn and not on the fastest.
BENCHMARK(groupedScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(statsRebuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
    std::printf("building an archive of %d messages...\n", kMessages);
    // Fills the archive before the benchmarks start; otherwise the first one to ask for it would
    // do so.
    benchArchive();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter)) return 1;
    const auto* baseline = reporter.find("groupedScan");
    const auto* rebuild = reporter.find("statsRebuild");
    // The ratio needs both results, so nothing is printed if either was not found. A rebuild of
    // 1,500 ms over a scan of 600 ms, for example, prints 2.50 and meets the target.
    if (baseline != nullptr && rebuild != nullptr) {
        std::printf("statistics rebuild / grouped scan: %.2f in real time, %.2f in CPU time (target: at most 3)\n",
                    rebuild->realTime / baseline->realTime, rebuild->cpuTime / baseline->cpuTime);
    }
    return 0;
}
