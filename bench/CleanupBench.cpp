// The cleanup advisor on an archive of 1,000,000 messages in 10,000 chats with 50,000
// attachments, all sighted by one completed backup import:
//   - ranking every chat (a fresh reader each time, as every load makes one, and a look at
//     each of the 40,000 stored files) against one grouped scan of the sighting table by chat
//     in the same run; target: under 1 s;
//   - the deletion gate on the whole of one conversation of 10,000 messages, re-reading the
//     stored files of its 500 attachments (4 KiB each); target: under 500 ms.
// Prints the ranking's ratio to the scan and both times.
#include "Archive/Archive.h"
#include "Archive/BlobStore.h"
#include "Archive/FileBlobIO.h"
#include "Cleanup/Cleanup.h"
#include "Cleanup/CleanupRanker.h"
#include "Cleanup/CleanupReader.h"
#include "Cleanup/DeletionRoute.h"

#include "GeneratedArchive.h"
#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>

namespace {

using namespace cobaltmere;
using sqlitekit::Connection;

constexpr int kChats = 10'000;
constexpr int kMessages = 1'000'000;
// Every twentieth message gets an attachment, 1,000,000 / 20 = 50,000 in all. The same step gives
// the big conversation its 500, 10,000 / 20.
constexpr int kAttachmentEvery = 20;  // 50,000 attachments
constexpr int kBigConversation = 10'000;
constexpr int kBigConversationFileEvery = 20;  // 500 stored files read back by the gate
// Has to match the import id that addRows writes as a literal 1 into the sightings. With another
// value the grouped scan would match no rows and the ratio would mean nothing.
constexpr std::int64_t kRun = 1;

constexpr const char* kGroupedScan =
    "SELECT m.chat_id, count(*) FROM sighting s JOIN message m ON m.id = s.message_id\n"
    "WHERE s.import_id = ?1 GROUP BY m.chat_id";

// A stand-in digest for generated content `number`, spread over the store's folders as real
// digests are.
std::string spreadDigest(std::uint64_t number) {
    // Four parts of 16 hex digits make up the 64 digits of a SHA-256 digest.
    std::string hex;
    for (int part = 0; part < 4; ++part) {
        // Each part of each number gets its own input: number 1 uses 4 to 7 and number 2 uses 8 to
        // 11, before the constant is added. The shifts and multiplications are the SplitMix64
        // finaliser, which scatters neighbouring inputs over the whole 64-bit range.
        std::uint64_t z = number * 4 + static_cast<std::uint64_t>(part) + 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        // Room for 16 digits and the terminating zero. The format pads with leading zeros, because
        // a small value would otherwise shorten the digest.
        char buffer[17];
        std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(z));
        hex += buffer;
    }
    return hex;
}

// A file in the store under a stand-in digest: the ranking only looks whether it is there.
void placeStandIn(const archive::ArchiveLayout& layout, const std::string& hex) {
    // The parsed digest is dereferenced unchecked, so hex must be a well-formed digest, as
    // spreadDigest makes it.
    const auto path = layout.blob(*messagesource::SHA256Digest::fromHex(hex));
    // fopen does not create folders, so the parent has to exist first. Calling this again for an
    // existing folder does no harm.
    std::filesystem::create_directories(path.parent_path());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) std::fclose(file);
}

// Fills the archive in dependency order: the import, then handles and chats, then each message
// with its version, sighting and possible attachment. Statements are prepared once and bound again
// for every row, which matters at a million messages.
void addRows(archive::Archive& archive) {
    Connection& db = archive.connection;
    // The fixed seed repeats the same sequence of draws in every run, so times from different runs
    // describe the same kind of archive.
    std::mt19937_64 random(47);
    bench::addFirstBackupImport(db);
    auto handle = db.prepare("INSERT INTO handle (address, service, normalized, first_import_id) VALUES (?, 'iMessage', ?, 1)");
    auto chat = db.prepare("INSERT INTO chat (guid, chat_identifier, service, style, first_import_id) "
                           "VALUES (?, ?, 'iMessage', 45, 1)");
    auto member = db.prepare("INSERT INTO chat_handle (chat_id, handle_id) VALUES (?, ?)");
    for (int c = 1; c <= kChats; ++c) {
        const std::string number = bench::numberedPhone(c);
        handle.bind("+" + number, number).run();
        chat.bind("iMessage;-;+" + number, "+" + number).run();
        // Uses the loop counter as both chat id and handle id. This relies on both tables starting
        // empty and numbering their rows from 1 in insertion order; chat c then has handle c as
        // its one member.
        member.bind(static_cast<std::int64_t>(c), static_cast<std::int64_t>(c)).run();
    }

    auto message = db.prepare(
        "INSERT INTO message (guid, chat_id, is_from_me, service, date, date_raw, kind, associated_type, item_type, "
        "group_action_type, is_audio_message, error, source_rowid, first_import_id) "
        "VALUES (?, ?, 0, 'iMessage', ?, 0, 'text', 0, 0, 0, 0, 0, ?, 1)");
    auto version = db.prepare("INSERT INTO message_version (message_id, import_id, seq, text, body_state) "
                              "VALUES (?, 1, 0, 'hello', ?)");
    auto sighting = db.prepare("INSERT INTO sighting (import_id, message_id) VALUES (1, ?)");
    auto attachment = db.prepare(
        "INSERT INTO attachment (guid, message_id, total_bytes, is_sticker, hide_attachment, is_outgoing, "
        "first_import_id) VALUES (?, ?, ?, 0, 0, 0, 1)");
    auto state = db.prepare("INSERT INTO attachment_state (attachment_id, import_id, state) VALUES (?, 1, ?)");
    // The digest identifies the content, so a second row for the same digest is dropped and the
    // first one stays.
    auto blob = db.prepare("INSERT INTO attachment_blob (sha256, byte_count, stored_at, import_id, verified_at, kind) "
                           "VALUES (?, ?, 1.7e9, 1, 1.7e9, 'image') ON CONFLICT DO NOTHING");
    auto link = db.prepare("INSERT INTO attachment_blob_link (attachment_id, sha256, import_id) VALUES (?, ?, 1)");

    archive::FileBlobIO io;
    const archive::BlobStore store(archive.layout, io);
    std::int64_t blobs = 0;
    std::int64_t attachments = 0;
    for (int m = 1; m <= kMessages; ++m) {
        // The first 10,000 messages are one conversation, chat 1; the rest spread over all chats.
        const bool big = m <= kBigConversation;
        // The remainder runs from 0 to 9,998, so adding 2 gives chats 2 to 10,000. Chat 1 is left
        // out to keep it at exactly 10,000 messages, which the gate benchmark checks.
        const std::int64_t chatID = big ? 1 : 2 + static_cast<std::int64_t>(random() % (kChats - 1));
        message.bind("m-" + std::to_string(m), chatID, 1.6e9 + m, static_cast<std::int64_t>(m)).run();
        // Read before the next insert, since the version and sighting rows would replace the
        // connection's last row id.
        const std::int64_t messageID = db.lastInsertRowID();
        // About one message in 1,000 outside the big conversation is stored without a body.
        // Messages of chat 1 always get "ok", and the short circuit takes no random draw for them.
        version.bind(messageID, !big && random() % 1000 == 0 ? "no_body" : "ok").run();
        sighting.bind(messageID).run();
        if (m % kAttachmentEvery != 0) continue;
        ++attachments;
        if (big) {
            // A real stored file, so that the gate has something to read back.
            std::string content(4096, '\0');
            // Random bytes make the contents differ, so the 500 attachments become separate files
            // instead of sharing one digest.
            for (char& c : content) c = static_cast<char>(random());
            auto temporary = store.begin();
            temporary->write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
            // The digest is known only once writing has finished. The file is then checked and
            // placed under it before any row names it.
            const auto digest = temporary->finish();
            store.verifyAndPlace(*temporary, digest);
            attachment.bind("a-" + std::to_string(m), messageID, std::int64_t{4096}).run();
            const std::int64_t attachmentID = db.lastInsertRowID();
            blob.bind(digest.hex(), std::int64_t{4096}).run();
            link.bind(attachmentID, digest.hex()).run();
            state.bind(attachmentID, "verified").run();
            continue;
        }
        // Only the declared size varies, up to 4,999,999 bytes; the file placed on disk for it is
        // empty.
        const auto size = static_cast<std::int64_t>(random() % 5'000'000);
        attachment.bind("a-" + std::to_string(m), messageID, size).run();
        const std::int64_t attachmentID = db.lastInsertRowID();
        // Eight in ten of these attachments count as stored. With 49,500 outside chat 1 that is
        // about 39,600 files, and the 500 real ones bring it to roughly 40,000.
        if (random() % 10 < 8) {
            const std::string sha = spreadDigest(static_cast<std::uint64_t>(++blobs));
            placeStandIn(archive.layout, sha);
            blob.bind(sha, size).run();
            link.bind(attachmentID, sha).run();
            state.bind(attachmentID, "verified").run();
        } else {
            // A missing attachment gets a state but neither a blob nor a link, so no file is
            // expected for it.
            state.bind(attachmentID, "missing").run();
        }
    }
    // Runs after the loop because the attachment total is counted there. It sets the import's
    // source counts equal to the rows actually written.
    db.run("UPDATE import_run SET source_message_count = ?, source_attachment_count = ? WHERE id = 1",
           static_cast<std::int64_t>(kMessages), attachments);
}

bench::GeneratedArchive& generated() {
    // Built on the first call and shared by all three benchmarks. main makes that call before any
    // timing starts.
    static bench::GeneratedArchive instance("cobaltmere-bench-cleanup", addRows);
    return instance;
}

std::filesystem::path databaseFile() { return generated().path() / "archive.sqlite"; }

void groupedScan(benchmark::State& state) {
    for (auto _ : state) {
        // A new reader is opened in every turn, as in the ranking, so both sides of the ratio pay
        // for opening the database.
        cleanup::CleanupReader reader(databaseFile());
        auto statement = reader.connection.prepare(kGroupedScan);
        benchmark::DoNotOptimize(statement.bind(kRun).all().size());
    }
}

void ranking(benchmark::State& state) {
    const cleanup::StaticFreshnessProbe probe(cleanup::BackupFreshness::current());
    std::size_t safe = 0;
    for (auto _ : state) {
        cleanup::CleanupReader reader(databaseFile());
        const cleanup::CleanupRanking ranking = cleanup::CleanupRanker(reader, probe).rank();
        if (ranking.conversations.size() != static_cast<std::size_t>(kChats)) state.SkipWithError("wrong chat count");
        // Reset in every turn, so the counter shows the safe conversations of one ranking and not
        // the sum over all turns.
        safe = 0;
        for (const auto& entry : ranking.conversations) safe += entry.isSafe() ? 1 : 0;
    }
    state.counters["safe"] = static_cast<double>(safe);
}

void gate(benchmark::State& state) {
    const cleanup::StaticFreshnessProbe probe(cleanup::BackupFreshness::current());
    auto archive = archive::Archive::open(generated().path(), archive::Archive::Mode::readOnly, "bench");
    archive::FileBlobIO io;
    cleanup::DeletionRequest request;
    {
        // This reader only builds the request and is closed before timing begins, which keeps that
        // work out of the gate's time.
        cleanup::CleanupReader reader(*archive);
        request = reader.wholeConversationRequest({1});
    }
    if (request.messages.size() != static_cast<std::size_t>(kBigConversation)) state.SkipWithError("wrong request");
    for (auto _ : state) {
        cleanup::CleanupReader reader(*archive);
        try {
            const auto approval = cleanup::Cleanup::gate(request, reader, probe, cleanup::currentDate(), *archive, io);
            benchmark::DoNotOptimize(approval.items.size());
        } catch (const cleanup::GateRefusal& refusal) {
            // A refusal is reported as an error, since a gate that stops early would otherwise
            // show a misleadingly short time.
            state.SkipWithError(refusal.what());
        }
    }
}

}  // namespace

// Three repetitions of three turns each, reduced to the fastest repetition to lessen the effect of
// other work on the machine. Wall-clock time is used so that waiting for the disk counts too.
BENCHMARK(groupedScan)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ComputeStatistics("min", bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(ranking)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ComputeStatistics("min", bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(gate)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ComputeStatistics("min", bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();

int main(int argc, char** argv) {
    std::printf("building an archive of %d messages...\n", kMessages);
    generated();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("groupedScan");
    const auto* ranked = reporter.find("ranking");
    // Either result can be absent, so both are checked before dividing. A ranking of 600 ms over a
    // scan of 300 ms, for example, prints 2.00.
    if (baseline != nullptr && ranked != nullptr) {
        std::printf("ranking / grouped scan of the sightings: %.2f in real time, %.2f in CPU time\n",
                    ranked->realTime / baseline->realTime, ranked->cpuTime / baseline->cpuTime);
        std::printf("ranking 10,000 chats: %.0f ms (target: under 1000 ms)\n", ranked->realTime);
    }
    if (const auto* gated = reporter.find("gate")) {
        std::printf("gate for one 10,000-message conversation, files re-read: %.0f ms (target: under 500 ms)\n",
                    gated->realTime);
    }
    return 0;
}
