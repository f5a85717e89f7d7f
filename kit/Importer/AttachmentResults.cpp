/*
 * Turns finished attachment results into database rows and report counters. Results enter through
 * accept, which gathers them in the tally and calls flush when a group is full; flush syncs the
 * blob folders, opens one transaction and calls record for each result. Inside it, record writes
 * the blob, link, state and problem rows and hands the files beside the attachment to
 * recordCompanions. Each insert of a blob, link, state or companion row follows a count on the
 * same key, so a row that already exists is left as it is. The caller must flush once more at the
 * end, since a last group that is not full stays in memory.
 */
#include "Importer/AttachmentResults.h"
#include "Importer/ByteCount.h"

#include "Archive/BlobStore.h"
#include "Importer/ImportEngine.h"
#include "Importer/ImportEvent.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

namespace cobaltmere::importer {

namespace {

double secondsSince1970() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first column of the statement's one row as an integer, nothing without a row.
std::optional<std::int64_t> countOf(sqlitekit::Statement& statement) {
    // The value is taken out before the reset, which ends the read so that the same prepared
    // statement can serve the next result. A row without columns gives nothing, just like no row,
    // and callers then skip their insert instead of treating it as a count of zero.
    const std::optional<sqlitekit::Row> row = statement.step();
    std::optional<std::int64_t> count;
    if (row && !row->values().empty()) count = row->values().front().asInteger();
    statement.reset();
    return count;
}

void recordProblem(ImportEngine& engine, RunState& run, const AttachmentWork& work, const AttachmentProblem& problem,
                   const char* table) {
    // The problem is tied to the attachment's source row and GUID even when it concerns a
    // companion; only the table name tells the two apart.
    engine.problem(run, ImportStage::attachments, problem.first, std::string(table), work.source.rowID,
                   work.source.guid.rawValue(), problem.second);
}

}  // namespace

// The statements that record results, prepared once for a stage: tens of thousands of results
// would otherwise parse the same eight statements each time.
struct ResultStatements {
    explicit ResultStatements(sqlitekit::Connection& db)
        : blobCount(db.prepare("SELECT count(*) FROM attachment_blob WHERE sha256 = ?")),
          blobInsert(db.prepare("INSERT INTO attachment_blob (sha256, byte_count, stored_at, import_id, verified_at, kind)\n"
                                "VALUES (?, ?, ?, ?, ?, ?)")),
          linkCount(db.prepare("SELECT count(*) FROM attachment_blob_link WHERE attachment_id = ? AND sha256 = ?")),
          linkInsert(db.prepare("INSERT INTO attachment_blob_link (attachment_id, sha256, import_id) VALUES (?, ?, ?)")),
          stateCount(db.prepare("SELECT count(*) FROM attachment_state WHERE attachment_id = ? AND import_id = ?")),
          stateInsert(db.prepare("INSERT INTO attachment_state (attachment_id, import_id, state, detail) VALUES (?, ?, ?, ?)")),
          companionCount(db.prepare(
              "SELECT count(*) FROM attachment_companion WHERE attachment_id = ? AND import_id = ? AND name = ?")),
          companionInsert(db.prepare("INSERT INTO attachment_companion (attachment_id, import_id, name, role, state, sha256, "
                                     "declared_bytes, detail)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?)")) {}

    // The statements work in pairs: the count runs first with the key of the row to be written,
    // and the insert follows only when it finds zero. A new column in an insert needs its value at
    // the same position in the matching bind call.
    sqlitekit::Statement blobCount;
    sqlitekit::Statement blobInsert;
    sqlitekit::Statement linkCount;
    sqlitekit::Statement linkInsert;
    sqlitekit::Statement stateCount;
    sqlitekit::Statement stateInsert;
    sqlitekit::Statement companionCount;
    sqlitekit::Statement companionInsert;
};

// These words are stored in attachment_state, and the attachment stage selects 'verified' and
// 'hidden' by text to find content it can recheck. Changing either word here without that query
// would make a later run treat archived files as new.
std::string_view toText(AttachmentResult::State state) {
    switch (state) {
        case AttachmentResult::State::verified: return "verified";
        case AttachmentResult::State::missing: return "missing";
        case AttachmentResult::State::hidden: return "hidden";
        case AttachmentResult::State::zeroBytes: return "zero_bytes";
        case AttachmentResult::State::hashMismatch: return "hash_mismatch";
        case AttachmentResult::State::copyFailed: return "copy_failed";
    }
    // Reached only by a value outside the enumerators; it counts as a failed copy, never as
    // verified content. The switch has no default, so compilers can warn when a new state is not
    // handled.
    return "copy_failed";
}

// The companion query of the attachment stage looks for the stored word 'verified', so that word
// has to stay the same in both places.
std::string_view toText(CompanionResult::State state) {
    switch (state) {
        case CompanionResult::State::verified: return "verified";
        case CompanionResult::State::missing: return "missing";
        case CompanionResult::State::zeroBytes: return "zero_bytes";
        case CompanionResult::State::hashMismatch: return "hash_mismatch";
        case CompanionResult::State::copyFailed: return "copy_failed";
    }
    return "copy_failed";
}

void accept(ImportEngine& engine, AttachmentResult result, StageTally& tally, RunState& run) {
    // Taken before the push, so before + 1 is the group's size with this result: 255 waiting
    // results plus this one make 256 and trigger the flush.
    const std::size_t before = tally.pending.size();
    std::int64_t done = result.bytesCopied;
    // An already archived file is re-read, not copied, so its blob size is added to keep progress
    // moving. A run that copies 300 bytes and rechecks a 700-byte blob advances done by 1000.
    if (result.alreadyArchived && result.blob) done += result.blob->byteCount;
    for (const CompanionResult& companion : result.companions) {
        done += companion.bytesCopied;
        if (companion.alreadyArchived && companion.blob) done += companion.blob->byteCount;
    }
    tally.pending.push_back(std::move(result));
    tally.done = addedBytes(tally.done, done);
    tally.recorded += 1;
    if (before + 1 >= kResultsPerTransaction) flush(engine, tally, run);
    // The count covers every accepted result, including those settled without a copy. Raising the
    // flag writes nothing: results still pending wait for the stage's last flush.
    if (engine.options.cancelAfterAttachments && tally.recorded >= *engine.options.cancelAfterAttachments) {
        engine.cancelFlag->raise();
    }
    engine.events().send(ImportEvent::bytes(tally.done, tally.expected));
    // Nothing expected means the work is complete, hence 1.0. The declared sizes are only a
    // forecast, so the fraction can pass one: 250 done of 200 expected gives 1.25 and is sent as
    // 1.0. The negated comparison also turns a NaN into zero, which a plain less-than test would
    // let through.
    double progress = tally.expected > 0 ? static_cast<double>(tally.done) / static_cast<double>(tally.expected) : 1.0;
    if (!(progress >= 0.0)) progress = 0.0;
    engine.events().send(ImportEvent::stage(ImportStage::attachments, std::min(progress, 1.0)));
}

std::optional<std::size_t> copiesBeforeCancelAfterAttachments(const ImportEngine& engine, const StageTally& tally,
                                                               std::size_t width) {
    const auto& after = engine.options.cancelAfterAttachments;
    if (!after) return std::nullopt;
    if (tally.recorded >= *after) return 0;
    // With a limit of 10, 4 results recorded and a width of 3, this gives 6 + 3 - 1 = 8 copies.
    // The check above keeps the subtraction positive before it becomes unsigned, and a width of
    // zero counts as one so that the final minus one cannot wrap.
    return static_cast<std::size_t>(*after - tally.recorded) + std::max<std::size_t>(width, 1) - 1;
}

void flush(ImportEngine& engine, StageTally& tally, RunState& run) {
    if (tally.pending.empty()) return;
    // Must come before the transaction: once committed, the rows name these blobs, so their folder
    // entries have to be durable first.
    if (tally.folderSyncs) tally.folderSyncs->syncAll();
    std::vector<AttachmentResult> taken = std::move(tally.pending);
    tally.pending.clear();
    engine.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        // Prepared on the first flush that has something to write and kept in the tally for the
        // later ones. The header only declares the struct, which a shared_ptr allows because it
        // learns how to delete the object here, where the type is complete.
        if (!tally.statements) tally.statements = std::make_shared<ResultStatements>(engine.connection());
        for (const AttachmentResult& result : taken) record(engine, *tally.statements, result, run);
    });
}

void insertBlob(ResultStatements& statements, const StoredBlob& blob, RunState& run) {
    const auto count = countOf(statements.blobCount.bind(blob.digest.hex()));
    // Content shared by several attachments or by earlier runs keeps its first row, with that
    // run's ID and times. An unreadable count also skips the insert.
    if (!count || *count != 0) return;
    const double now = secondsSince1970();
    // One clock reading fills both stored_at and verified_at, so they are equal in a new row.
    statements.blobInsert.bind({blob.digest.hex(), blob.byteCount, now, run.runID, now, archive::toText(blob.kind)}).run();
}

void record(ImportEngine& engine, ResultStatements& statements, const AttachmentResult& result, RunState& run) {
    const std::int64_t attachmentID = result.work.attachmentID;
    // The blob and link rows depend on the result carrying a blob, not on its state. The link is
    // unique per attachment and digest, so a later run that finds the same content adds no second
    // link, while changed content gets a new one.
    if (result.blob) {
        insertBlob(statements, *result.blob, run);
        const auto links = countOf(statements.linkCount.bind(attachmentID, result.blob->digest.hex()));
        if (links && *links == 0) statements.linkInsert.bind({attachmentID, result.blob->digest.hex(), run.runID}).run();
    }
    // The key includes the run, so each import adds its own state row for an attachment and keeps
    // those of earlier imports.
    const auto states = countOf(statements.stateCount.bind(attachmentID, run.runID));
    if (states && *states == 0) {
        statements.stateInsert.bind({attachmentID, run.runID, toText(result.state), result.detail}).run();
    }
    for (const AttachmentProblem& problem : result.problems) recordProblem(engine, run, result.work, problem, "attachment");
    recordCompanions(engine, statements, result, run);

    auto& counts = run.report.counts;
    counts.bytesCopied += result.bytesCopied;
    // Shared by verified and hidden results, as both can hold content. Bytes count as verified
    // only when the file was not archived before; a deduplicated file still adds its full size,
    // because its content was checked in this run.
    const auto archivedContent = [&] {
        if (result.alreadyArchived) {
            counts.attachmentsAlreadyArchived += 1;
        } else {
            counts.bytesVerified += result.blob ? result.blob->byteCount : 0;
        }
        if (result.deduplicated) counts.attachmentsDeduplicated += 1;
    };
    switch (result.state) {
        case AttachmentResult::State::verified:
            counts.attachmentsVerified += 1;
            archivedContent();
            break;
        case AttachmentResult::State::hidden:
            counts.attachmentsHidden += 1;
            archivedContent();
            break;
        case AttachmentResult::State::missing:
            if (result.notOnThisMac) {
                // This counter stays absent until the first such result, so the report can tell
                // "not counted" from a number. These files are kept out of attachmentsMissing and
                // bytesMissing.
                counts.attachmentsNotOnThisMac = counts.attachmentsNotOnThisMac.value_or(0) + 1;
            } else {
                counts.attachmentsMissing += 1;
                counts.bytesMissing = addedBytes(counts.bytesMissing, result.work.source.totalBytes);
            }
            break;
        case AttachmentResult::State::zeroBytes: counts.attachmentsZeroBytes += 1; break;
        case AttachmentResult::State::hashMismatch: counts.attachmentsHashMismatch += 1; break;
        case AttachmentResult::State::copyFailed: counts.attachmentsCopyFailed += 1; break;
    }
}

void recordCompanions(ImportEngine& engine, ResultStatements& statements, const AttachmentResult& result, RunState& run) {
    if (result.companions.empty()) return;
    // Works on a copy that is stored back at the end. The early return above leaves the report's
    // companion section absent when no result had any companions.
    archive::ImportReport::CompanionCounts counts = run.report.counts.companions.value_or(archive::ImportReport::CompanionCounts{});
    const std::int64_t attachmentID = result.work.attachmentID;
    bool livePhoto = false;
    bool allGood = true;
    for (const CompanionResult& companion : result.companions) {
        if (companion.blob) insertBlob(statements, *companion.blob, run);
        const auto existing = countOf(statements.companionCount.bind(attachmentID, run.runID, companion.name));
        if (existing && *existing == 0) {
            std::optional<std::string> digest;
            // The digest column is filled only for a verified companion; otherwise it stays null
            // even if a blob is present. The next run joins on this column to find content it can
            // recheck.
            if (companion.state == CompanionResult::State::verified && companion.blob) digest = companion.blob->digest.hex();
            statements.companionInsert
                .bind({attachmentID, run.runID, companion.name, toText(companion.role), toText(companion.state), digest,
                       companion.declaredBytes, companion.detail})
                .run();
        }
        for (const AttachmentProblem& problem : companion.problems) {
            recordProblem(engine, run, result.work, problem, "attachment_companion");
        }
        counts.bytesCopied += companion.bytesCopied;
        switch (companion.state) {
            case CompanionResult::State::verified:
                counts.verified += 1;
                if (companion.alreadyArchived) {
                    counts.alreadyArchived += 1;
                } else {
                    counts.bytesVerified += companion.blob ? companion.blob->byteCount : 0;
                }
                break;
            case CompanionResult::State::missing: counts.missing += 1; break;
            case CompanionResult::State::zeroBytes: counts.zeroBytes += 1; break;
            case CompanionResult::State::hashMismatch: counts.hashMismatch += 1; break;
            case CompanionResult::State::copyFailed: counts.copyFailed += 1; break;
        }
        if (companion.role == CompanionRole::livePhotoMotion) livePhoto = true;
        // An empty companion does not spoil the set, but a missing, mismatched or failed one does.
        // All companions of the attachment count here, not just the motion file.
        if (companion.state != CompanionResult::State::verified && companion.state != CompanionResult::State::zeroBytes) {
            allGood = false;
        }
    }
    counts.found += static_cast<std::int64_t>(result.companions.size());
    if (livePhoto) {
        counts.livePhotos += 1;
        // A hidden still counts as good because hidden attachments can be archived too. For
        // example, a verified still with a verified motion file and an empty third file is
        // complete; if that third file is missing, only livePhotos rises.
        const bool stillGood =
            result.state == AttachmentResult::State::verified || result.state == AttachmentResult::State::hidden;
        if (stillGood && allGood) counts.livePhotosComplete += 1;
    }
    run.report.counts.companions = counts;
}

}  // namespace cobaltmere::importer
