// The reader's figures over a 1,000,000-message archive with 200,000 attachments: attachment
// health, archive statistics, live capture status and the whole gallery newest first on a
// fresh reader. Baselines, in the same run:
//  - attachment health: the same counts with each state worked out for every CASE that reads
//    it (the join with attachment_current, unmaterialized); target under 1 s;
//  - statistics: one pass of the current-state view ("SELECT count(*), sum(verified) FROM
//    attachment_current"), the unit the figures are made of; target under 1.5 s;
//  - live capture status: the same captured-message counts with the message index refused
//    (NOT INDEXED), as they ran before the reader's index; target under 350 ms;
//  - gallery: the bare attachment statement read in full on a fresh connection; target under
//    2.5 s with a fresh reader (empty caches).
#include "Archive/Archive.h"
#include "Archive/AttachmentStateSQL.h"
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

constexpr int kMessages = 1'000'000;
constexpr int kAttachmentEvery = 5;  // 200,000 attachments
constexpr int kChats = 1'000;
constexpr int kPasses = 20;
// Pass p starts p hours after this. The capture benchmarks count from pass 10 on (1.7e9 + 36,000),
// which takes in ten of the twenty passes.
constexpr double kFirstPassStart = 1.7e9;

// Fills an empty archive, parents before children. Later inserts rely on the ids that this order
// gives: run 1 is the first backup, runs 2 to 21 are the capture passes, run 22 is the later
// backup, and the chats are 1 to 1,000. Moving an insert shifts those ids and changes what the
// rows mean.
void addRows(archive::Archive& archive) {
    Connection& db = archive.connection;
    std::mt19937_64 random(19);
    auto run = db.prepare("INSERT INTO import_run (started_at, status, backup_path, backup_udid, "
                          "backup_encrypted, app_version, finished_at, backup_date) "
                          "VALUES (?, 'completed', '/b', 'u', 0, 'bench', ?, ?)");
    auto source = db.prepare("INSERT INTO import_source (import_id, source) VALUES (?, ?)");
    // Run 1: the first backup; runs 2 to kPasses + 1: capture passes; the last: a later
    // backup that no longer holds some files.
    run.bind(1.6e9, 1.6e9 + 60, 1.6e9 - 600).run();
    source.bind(1, "iphone_backup").run();
    for (int p = 0; p < kPasses; ++p) {
        const double start = kFirstPassStart + p * 3'600.0;
        // A capture pass has no backup behind it, hence the empty backup date.
        run.bind(start, start + 30, std::optional<double>()).run();
        source.bind(db.lastInsertRowID(), "mac_messages").run();
    }
    run.bind(1.8e9, 1.8e9 + 60, 1.8e9 - 600).run();
    // Kept now because the next insert, into import_source, can replace the connection's last row
    // id. The attachments below need this run for files that it no longer holds.
    const std::int64_t laterBackup = db.lastInsertRowID();
    source.bind(laterBackup, "iphone_backup").run();

    auto chat = db.prepare("INSERT INTO chat (guid, chat_identifier, service, style, first_import_id) "
                           "VALUES (?, ?, 'iMessage', 45, 1)");
    for (int c = 1; c <= kChats; ++c) chat.bind("chat-" + std::to_string(c), "id-" + std::to_string(c)).run();

    auto message = db.prepare(
        "INSERT INTO message (guid, chat_id, is_from_me, service, date, date_raw, kind, associated_type, "
        "item_type, group_action_type, is_audio_message, error, source_rowid, first_import_id) "
        "VALUES (?, ?, 1, 'iMessage', ?, 0, ?, 0, 0, 0, 0, 0, ?, ?)");
    auto attachment = db.prepare(
        "INSERT INTO attachment (guid, message_id, transfer_name, uti, total_bytes, is_sticker, "
        "hide_attachment, is_outgoing, first_import_id) VALUES (?, ?, ?, 'public.heic', ?, 0, ?, 0, 1)");
    auto state = db.prepare("INSERT INTO attachment_state (attachment_id, import_id, state) VALUES (?, ?, ?)");
    auto blob = db.prepare("INSERT INTO attachment_blob (sha256, byte_count, stored_at, import_id, "
                           "verified_at, kind) VALUES (?, ?, 1.7e9, 1, 1.7e9, 'image')");
    auto link = db.prepare("INSERT INTO attachment_blob_link (attachment_id, sha256, import_id) VALUES (?, ?, 1)");
    auto companion = db.prepare("INSERT INTO attachment_companion (attachment_id, import_id, name, role, state, "
                                "sha256) VALUES (?, 1, 'IMG.MOV', 'live_photo_motion', ?, ?)");
    // Numbers every stored file, main files and motion files alike, so no two blobs get the same
    // digest and each insert makes a new blob row.
    std::int64_t blobs = 0;
    for (int m = 1; m <= kMessages; ++m) {
        // One message in twenty came in through a capture pass; one in ten is a reaction.
        const std::int64_t firstRun = m % 20 == 0 ? 2 + static_cast<std::int64_t>(random() % kPasses) : 1;
        const std::int64_t chatID = 1 + static_cast<std::int64_t>(random() % kChats);
        // Every 97th message has no chat, which fills the -1 group of the health counts. Dates are
        // one second apart, so newest first is the reverse of insertion order. Reactions have m
        // ending in 3, whereas captured messages end in 0 and messages with attachments in 0 or 5.
        // So no reaction is captured or has an attachment, and all 50,000 captured messages pass
        // the "not a tapback" condition.
        message
            .bind("m-" + std::to_string(m), m % 97 == 0 ? std::optional<std::int64_t>() : std::optional(chatID),
                  1.6e9 + m, m % 10 == 3 ? "tapback" : "text", static_cast<std::int64_t>(m), firstRun)
            .run();
        if (m % kAttachmentEvery != 0) continue;
        // Read before the attachment insert, which moves the last row id on to the attachment.
        const std::int64_t messageID = db.lastInsertRowID();
        // One roll of 0 to 19 settles the attachment's whole history, 5% for each value: 0 and 1
        // missing from the first backup, 2 missing in a capture pass, 3 stored but gone from the
        // later backup, 4 stored with its motion file, 5 stored without it, 19 stored but hidden,
        // and the rest simply stored.
        const auto roll = random() % 20;
        attachment
            .bind("a-" + std::to_string(m), messageID, "IMG_" + std::to_string(random() % 100'000) + ".HEIC",
                  static_cast<std::int64_t>(random() % 5'000'000), roll == 19)
            .run();
        const std::int64_t attachmentID = db.lastInsertRowID();
        if (roll < 2) {
            state.bind(attachmentID, 1, "missing").run();
        } else if (roll == 2) {
            // The miss has to belong to a capture run, not to a backup. A message from the first
            // backup gets the first pass, run 2; a captured one gets the pass that brought it in.
            state.bind(attachmentID, firstRun == 1 ? 2 : firstRun, "missing").run();
        } else {
            // Rolls 3 to 19 come here, so about 170,000 of the 200,000 attachments have a stored
            // file. The blob row goes in before the link that names its digest.
            const std::string sha = bench::numberedDigest(++blobs);
            blob.bind(sha, static_cast<std::int64_t>(random() % 5'000'000)).run();
            link.bind(attachmentID, sha).run();
            state.bind(attachmentID, 1, "verified").run();
            // A second state row under a later run. The blob and its link stay, so the attachment
            // is archived although the newest backup lacks it.
            if (roll == 3) state.bind(attachmentID, laterBackup, "missing").run();
            if (roll == 4) {
                const std::string motion = bench::numberedDigest(++blobs);
                blob.bind(motion, 1'000'000).run();
                companion.bind(attachmentID, "verified", motion).run();
            }
            // A missing companion has no digest. The health query counts a verified attachment as
            // partial when its newest companion is neither empty nor verified with a digest, so
            // roll 5 meets that companion condition and roll 4 does not.
            if (roll == 5) companion.bind(attachmentID, "missing", std::optional<std::string>()).run();
        }
    }
}

// The reader is made in the constructor's body, after the folder is complete. Members are
// destroyed in reverse order, so the reader goes before the folder it reads from; keep them
// declared this way round.
struct BenchArchive {
    BenchArchive() : folder("cobaltmere-bench-counts", addRows) {
        reader = std::make_unique<archive::ArchiveReader>(folder.path());
    }

    bench::GeneratedArchive folder;
    std::unique_ptr<archive::ArchiveReader> reader;
};

// Built on the first call. main makes that call before the benchmarks run, so filling a million
// messages is in no measured time.
BenchArchive& benchArchive() {
    static BenchArchive instance;
    return instance;
}

// The attachment counts as first written: the joined view's state read by every CASE.
const std::string kUnmaterializedHealth =
    "SELECT COALESCE(m.chat_id, -1) AS chat_id, count(*) AS total,\n"
    "  sum(cur.verified) AS verified,\n"
    "  sum(CASE WHEN cur.state = 'missing' THEN 1 ELSE 0 END) AS missing,\n"
    "  sum(CASE WHEN cur.state = 'not_on_this_mac' THEN 1 ELSE 0 END) AS not_on_mac,\n"
    "  sum(CASE WHEN cur.state = 'archived_not_on_phone' THEN 1 ELSE 0 END) AS not_on_phone,\n"
    "  sum(CASE WHEN cur.verified = 1 AND EXISTS (\n"
    "  SELECT 1 FROM attachment_companion x\n"
    "  WHERE x.attachment_id = a.id\n"
    "  AND x.import_id = (SELECT max(y.import_id) FROM attachment_companion y WHERE y.attachment_id = a.id)\n"
    "  AND NOT (x.state = 'zero_bytes' OR (x.state = 'verified' AND x.sha256 IS NOT NULL)))\n"
    "  THEN 1 ELSE 0 END) AS partial\n"
    "FROM attachment a JOIN message m ON m.id = a.message_id\n"
    "JOIN attachment_current cur ON cur.attachment_id = a.id\n"
    "WHERE a.hide_attachment = 0\n"
    "GROUP BY COALESCE(m.chat_id, -1)";

// Returns one row per chat that has visible attachments, plus the -1 row for messages without a
// chat: at most 1,001 rows. The cost is therefore in working out the states, not in handing over
// rows.
void unmaterializedHealth(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    for (auto _ : state) {
        const auto rows = reader.withConnection([](Connection& db) { return db.prepare(kUnmaterializedHealth).bind({}).all(); });
        benchmark::DoNotOptimize(rows.size());
    }
}

void attachmentHealth(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    for (auto _ : state) benchmark::DoNotOptimize(reader.attachmentHealth().size());
}

// The two figures are added so that a single scalar carries both. The sum makes SQLite work out
// the verified column for every attachment, which a bare count might not need.
void onePassOfStates(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.withConnection(
            [](Connection& db) { return db.scalarInt("SELECT count(*) + sum(verified) FROM attachment_current"); }));
    }
}

void stats(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    for (auto _ : state) benchmark::DoNotOptimize(reader.stats().messages);
}

// Runs four reads in one iteration: the finish of the newest completed pass, the messages captured
// since a date, all captured messages, and the visible attachments that are not on this Mac.
void unindexedCaptureCounts(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    // NOT INDEXED keeps SQLite from using any index on message. The text ends inside its WHERE
    // clause, so the dated count below can add a condition to it.
    const std::string count = "SELECT count(*) FROM message m NOT INDEXED JOIN mac_import_run r ON r.id = m.first_import_id\n"
                              "WHERE m.kind != 'tapback'";
    for (auto _ : state) {
        reader.withConnection([&](Connection& db) {
            benchmark::DoNotOptimize(db.scalarInt("SELECT finished_at FROM mac_import_run WHERE status = 'completed' "
                                                  "ORDER BY id DESC LIMIT 1"));
            // The same date as liveCaptureStatus is given, so both sides count from the same pass.
            // About half of the 50,000 captured messages qualify.
            benchmark::DoNotOptimize(db.scalarInt(count + " AND r.started_at >= ?", kFirstPassStart + 3'600.0 * 10));
            benchmark::DoNotOptimize(db.scalarInt(count));
            benchmark::DoNotOptimize(db.scalarInt(
                "SELECT count(*) FROM attachment_current cur JOIN attachment a ON a.id = cur.attachment_id\n"
                "WHERE cur.state = 'not_on_this_mac' AND a.hide_attachment = 0"));
        });
    }
}

void liveCaptureStatus(benchmark::State& state) {
    archive::ArchiveReader& reader = *benchArchive().reader;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.liveCaptureStatus(archive::archiveDate(kFirstPassStart + 3'600.0 * 10)));
    }
}

// Opens a new reader in every iteration, inside the timing, just as the gallery benchmark does, so
// the cost of opening is on both sides of the ratio. The condition drops the hidden attachments,
// about one in twenty, and leaves some 190,000 rows.
void bareAttachmentStatement(benchmark::State& state) {
    const auto root = benchArchive().folder.path();
    for (auto _ : state) {
        archive::ArchiveReader fresh(root);
        const auto rows = fresh.withConnection([](Connection& db) {
            return db.prepare(archive::TranscriptSQL::attachments("a.hide_attachment = 0")).bind({}).all();
        });
        benchmark::DoNotOptimize(rows.size());
    }
}

// A reader kept from the iteration before could answer from what it had already loaded. The new
// one starts with empty caches of its own, though the system may still hold the file's pages in
// memory.
void galleryNewestCold(benchmark::State& state) {
    const auto root = benchArchive().folder.path();
    for (auto _ : state) {
        archive::ArchiveReader fresh(root);
        benchmark::DoNotOptimize(
            fresh.attachments(std::nullopt, archive::GallerySort::newest, false, std::nullopt, std::nullopt).size());
    }
}

}  // namespace

// One iteration per repetition, since a single call can take seconds, and the fastest of three
// repetitions is what main compares. The macro has no closing semicolon; each use supplies it.
#define COUNTS_BENCHMARK(name)                                                                                \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)                            \
        ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)->UseRealTime()

COUNTS_BENCHMARK(unmaterializedHealth);
COUNTS_BENCHMARK(attachmentHealth);
COUNTS_BENCHMARK(onePassOfStates);
COUNTS_BENCHMARK(stats);
COUNTS_BENCHMARK(unindexedCaptureCounts);
COUNTS_BENCHMARK(liveCaptureStatus);
COUNTS_BENCHMARK(bareAttachmentStatement);
COUNTS_BENCHMARK(galleryNewestCold);

int main(int argc, char** argv) {
    std::printf("building an archive of %d messages and %d attachments...\n", kMessages, kMessages / kAttachmentEvery);
    benchArchive();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    // Baseline over measured, the inverse of a slowdown, so higher is better: a baseline of 800 ms
    // against 400 ms prints 2.00. The line is skipped when either benchmark was not run.
    const auto ratio = [&](const char* name, const char* baseline, double targetMs) {
        const auto* measured = reporter.find(name);
        const auto* base = reporter.find(baseline);
        if (!measured || !base) return;
        std::printf("%s: %.0f ms (target under %.0f ms); %s: %.0f ms; ratio baseline / measured %.2f\n", name,
                    measured->realTime, targetMs, baseline, base->realTime, base->realTime / measured->realTime);
    };
    ratio("attachmentHealth", "unmaterializedHealth", 1'000);
    ratio("stats", "onePassOfStates", 1'500);
    ratio("liveCaptureStatus", "unindexedCaptureCounts", 350);
    ratio("galleryNewestCold", "bareAttachmentStatement", 2'500);
    return 0;
}
