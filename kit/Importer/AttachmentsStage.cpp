/*
 * Plans and runs the attachment stage of an import. It first loads what earlier runs archived,
 * then walks the run's work list and either settles an item at once, when there is nothing to
 * read, or queues a job that copies the file or rechecks archived content. Jobs run in a bounded
 * queue while planning goes on, unless a planned cancel holds them back. Settled results are
 * accepted before those of the queue, and all of them pass through one tally, whose last flush
 * writes the remainder. The store and the deferred folder syncs are shared by the jobs, so they
 * must outlive the queue.
 */
#include "Archive/BlobStore.h"
#include "Importer/ByteCount.h"
#include "BackupKit/BackupKitError.h"
#include "Importer/AttachmentCopy.h"
#include "Importer/AttachmentResults.h"
#include "Importer/CompanionFiles.h"
#include "Importer/CopyWorkers.h"
#include "Importer/ImportEngine.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cobaltmere::importer {

namespace {

struct StoredAttachment {
    messagesource::SHA256Digest digest;
    std::int64_t byteCount;
    archive::BlobKind kind;
};

// Builds the result of an item that needs no job; without a blob or copied bytes it adds nothing
// to the stage's done bytes.
AttachmentResult settled(const AttachmentWork& work, AttachmentResult::State state, std::string detail,
                         std::vector<AttachmentProblem> problems = {}) {
    AttachmentResult result;
    result.work = work;
    result.state = state;
    result.detail = std::move(detail);
    result.problems = std::move(problems);
    return result;
}

AttachmentResult notPresent(const AttachmentWork& work, std::string detail) {
    // An attachment the source marks as hidden is expected to have no file, so its absence is
    // recorded as hidden and does not raise the missing count.
    return settled(work, work.source.hideAttachment ? AttachmentResult::State::hidden : AttachmentResult::State::missing,
                   std::move(detail));
}

}  // namespace

void ImportEngine::importAttachments(RunState& run, const backupkit::BackupReader& reader) {
    reportStage(ImportStage::attachments, 0.0);
    if (!run.manifest) return;
    // The message merge filled the page cache with pages this stage never reads again; released,
    // their memory serves the plan of a large backup instead of the heap growing by as much.
    connection().execute("PRAGMA shrink_memory");
    // Declared before the store and the queue, so it is destroyed after both: the store keeps its
    // address, and the queued tasks use the store.
    archive::DeferredFolderSyncs folderSyncs;
    const archive::BlobStore store(archive.layout, *options.blobIO, &folderSyncs);

    // Rows arrive in import order and each replaces the one before, so the link with the highest
    // import ID wins: with links from imports 3 and 7, the content of 7 is kept. A row with a
    // missing value or an unreadable digest is skipped, and that attachment is then planned as an
    // ordinary copy.
    std::map<std::int64_t, StoredAttachment> storedAttachments;
    for (const auto& row : connection().query(
             "SELECT l.attachment_id AS id, l.sha256 AS sha, b.byte_count AS bytes, b.kind AS kind\n"
             "FROM attachment_blob_link l JOIN attachment_blob b ON b.sha256 = l.sha256\n"
             "WHERE EXISTS (SELECT 1 FROM attachment_state s WHERE s.attachment_id = l.attachment_id\n"
             "              AND s.state IN ('verified', 'hidden'))\n"
             "ORDER BY l.import_id")) {
        const auto id = row.int64("id");
        const auto bytes = row.int64("bytes");
        const auto sha = row.string("sha");
        if (!id || !bytes || !sha) continue;
        const auto digest = messagesource::SHA256Digest::fromHex(*sha);
        if (!digest) continue;
        const auto kindWord = row.string("kind");
        const auto kind = kindWord ? archive::blobKindFromText(*kindWord) : std::nullopt;
        storedAttachments.insert_or_assign(*id, StoredAttachment{*digest, *bytes, kind.value_or(archive::BlobKind::other)});
    }
    // Keyed by attachment and then by file name, since one attachment can have several companions.
    // The highest import ID wins here as well.
    std::map<std::int64_t, std::map<std::string, StoredCompanion>> storedCompanions;
    for (const auto& row : connection().query(
             "SELECT x.attachment_id AS id, x.name AS name, x.sha256 AS sha, b.byte_count AS bytes\n"
             "FROM attachment_companion x JOIN attachment_blob b ON b.sha256 = x.sha256\n"
             "WHERE x.state = 'verified' ORDER BY x.import_id")) {
        const auto id = row.int64("id");
        const auto name = row.string("name");
        const auto sha = row.string("sha");
        const auto bytes = row.int64("bytes");
        if (!id || !name || !sha || !bytes) continue;
        const auto digest = messagesource::SHA256Digest::fromHex(*sha);
        if (!digest) continue;
        storedCompanions[*id].insert_or_assign(*name, StoredCompanion{*digest, *bytes});
    }

    // Plan, the copies starting as soon as their tasks are planned. A planned cancel
    // (options.cancelAfterAttachments) counts the results settled by the plan, so then nothing
    // starts before the plan is whole.
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(1, options.copyConcurrency));
    CopyQueue copies(width, *cancelFlag, options.cancelAfterAttachments.has_value());
    const CompanionFolders companionFolders(*run.manifest);
    std::set<std::int64_t> seen;
    // Each planned job is made once, shared by its task, and holds the only copy of its work:
    // with tens of thousands of attachments every copy of a job counts.
    std::vector<AttachmentResult> settledResults;
    std::vector<std::pair<AttachmentWork, std::string>> companionFailures;
    std::int64_t expected = 0;
    for (AttachmentWork& work : run.attachmentWork) {
        // The first item with an ID is planned and later ones are dropped without a result, so
        // each attachment is counted once and its size enters the expected total once.
        if (!seen.insert(work.attachmentID).second) continue;
        const auto path = work.source.mediaDomainRelativePath();
        if (!path) {
            settledResults.push_back(notPresent(work, work.source.filename ? "its file name is outside the Messages folder"
                                                                           : "the phone has no file for it"));
            continue;
        }
        std::optional<backupkit::ManifestEntry> entry;
        try {
            entry = run.manifest->lookup("MediaDomain", *path);
        } catch (const std::exception& e) {
            // A failed lookup settles only this attachment, with a warning, and the loop goes on
            // with the next one.
            const std::string text = std::string("manifest lookup failed: ") + e.what();
            settledResults.push_back(
                settled(work, AttachmentResult::State::copyFailed, text, {{ProblemSeverity::warning, text}}));
            continue;
        }
        if (!entry || entry->flags != 1) {
            settledResults.push_back(notPresent(work, "not in the backup"));
            continue;
        }
        std::optional<backupkit::BackupFile> file;
        try {
            file = reader.file(*entry);
        } catch (const backupkit::BackupKitError& e) {
            // A file the manifest lists but the folder lacks is an absence, so it becomes missing
            // or hidden without a warning. Other errors mean the content may exist but could not
            // be read, which is a failed copy.
            if (e.errorCase() == backupkit::BackupKitError::Case::contentFileMissing) {
                settledResults.push_back(notPresent(work, "listed in the manifest but its file is not in the backup folder"));
            } else {
                settledResults.push_back(settled(work, AttachmentResult::State::copyFailed,
                                                 std::string("cannot read: ") + e.what(),
                                                 {{ProblemSeverity::warning,
                                                   std::string("cannot read the attachment: ") + e.what()}}));
            }
            continue;
        } catch (const std::exception& e) {
            settledResults.push_back(settled(
                work, AttachmentResult::State::copyFailed, std::string("cannot read: ") + e.what(),
                {{ProblemSeverity::warning, std::string("cannot read the attachment: ") + e.what()}}));
            continue;
        }
        // A file without a declared size adds zero to the expected total. The same value is
        // compared with the archived size below.
        const std::int64_t declared = declaredBytes(file->declaredSize.value_or(0));
        expected = addedBytes(expected, declared);
        // The file's key is unwrapped again by the worker that copies it, and wiped after.
        AttachmentJob job{.work = std::move(work), .still = AttachmentJob::Copy{withoutKey(std::move(*file))},
                          .companions = {}, .reader = &reader};
        file.reset();
        // Equal size is the cheap test for a recheck: an archived blob of 4096 bytes and a
        // declared size of 4096 lead to one, while a declared 5000 keeps the plain copy. Size
        // alone proves nothing, so the stored digest goes along with the job.
        if (const auto it = storedAttachments.find(job.work.attachmentID);
            it != storedAttachments.end() && it->second.byteCount == declared) {
            auto& copy = std::get<AttachmentJob::Copy>(job.still);
            // The new value is built completely, taking the file out of the old alternative,
            // before the assignment destroys that alternative. The reference above must not be
            // used after this line.
            job.still = AttachmentJob::Recheck{std::move(copy.file), it->second.digest, it->second.byteCount,
                                               it->second.kind};
        }
        try {
            // The folder check comes first and spares a manifest query for attachments whose
            // folder cannot hold companions.
            const auto entries = companionFolders.mayHoldCompanions(*path)
                                     ? companionEntries(*path, *run.manifest)
                                     : std::vector<std::pair<std::string, backupkit::ManifestEntry>>{};
            if (!entries.empty()) {
                const auto& source = job.work.source;
                // The kind is judged from the declared type identifiers alone, because no content
                // has been read at this point.
                const bool isVideo =
                    archive::detectBlobKind(source.uti ? std::optional<std::string_view>(*source.uti) : std::nullopt,
                                            source.mimeType ? std::optional<std::string_view>(*source.mimeType)
                                                            : std::nullopt,
                                            {}) == archive::BlobKind::video;
                const auto stored = storedCompanions.find(job.work.attachmentID);
                for (const auto& [name, companionEntry] : entries) {
                    job.companions.push_back(planCompanion(name, companionEntry, isVideo, reader,
                                                           stored == storedCompanions.end() ? nullptr : &stored->second,
                                                           expected));
                }
            }
        } catch (const std::exception& e) {
            // A partly planned list is dropped, but the attachment itself is still queued. The
            // work is copied for the warning because the job is moved away just below.
            job.companions.clear();
            companionFailures.emplace_back(job.work,
                                           std::string("manifest lookup of the files beside it failed: ") + e.what());
        }
        // The task's pointer to the work points into this shared job, and the lambda holds the
        // reference that keeps it alive, so the two must stay together in one task.
        auto planned = std::make_shared<const AttachmentJob>(std::move(job));
        copies.add(CopyTask{&planned->work, [planned, &store] { return performAttachmentJob(*planned, store); }});
    }
    // Planning took what it needed from the queued work.
    std::vector<AttachmentWork>().swap(run.attachmentWork);

    StageTally tally;
    tally.expected = expected;
    tally.folderSyncs = &folderSyncs;
    // Comes after the planning loop so that progress is measured against the full expected total.
    // It must also precede the call that computes the copy limit, which subtracts the results
    // recorded here: with a limit of 10 and 4 settled results, 6 are left for the queue.
    for (AttachmentResult& result : settledResults) accept(*this, std::move(result), tally, run);
    for (const auto& [work, text] : companionFailures) {
        problem(run, ImportStage::attachments, ProblemSeverity::warning, std::string("attachment"), work.source.rowID,
                work.source.guid.rawValue(), text);
    }

    // The rest of the copies, at most `width` at a time, accepting results as they finish.
    copies.planned(copiesBeforeCancelAfterAttachments(*this, tally, width));
    // Each result goes through the same tally as the settled ones, so both kinds share groups and
    // count toward the same cancel limit.
    copies.acceptAll([&](AttachmentResult result) { accept(*this, std::move(result), tally, run); });
    // Writes the group that never filled up: of 600 results, accept writes 512 in two groups and
    // this call the last 88. It runs after a cancel too, so results already accepted are not lost.
    flush(*this, tally, run);
    // Read after the flush, so it covers a cancel raised at any point of the stage, including the
    // one accept raises at its limit.
    if (cancelFlag->isRaised()) run.cancelled = true;
    reportStage(ImportStage::attachments, 1.0);
}

}  // namespace cobaltmere::importer
