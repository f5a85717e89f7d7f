#include "Archive/BlobStore.h"
#include "BackupKit/BackupKitError.h"
#include "Importer/AttachmentCopy.h"
#include "Importer/AttachmentResults.h"
#include "Importer/CompanionFiles.h"
#include "Importer/ImportEngine.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cobaltmere::importer {

namespace {

struct StoredAttachment {
    messagesource::SHA256Digest digest;
    std::int64_t byteCount;
    archive::BlobKind kind;
};

// A fixed set of copy threads. Jobs are handed in one at a time by the run's thread, which also
// takes the finished results, so that every archive write stays on the run's thread. Going out
// of scope lets running copies finish (their results are dropped) and joins every thread.
class CopyWorkers {
public:
    CopyWorkers(std::size_t width, const archive::BlobStore& store) : width_(width), store_(store) {}
    ~CopyWorkers() {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            closing_ = true;
            toDo_.clear();
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
    }
    CopyWorkers(const CopyWorkers&) = delete;
    CopyWorkers& operator=(const CopyWorkers&) = delete;

    void hand(AttachmentJob job) {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            toDo_.push_back(std::move(job));
        }
        if (threads_.size() < width_) threads_.emplace_back([this] { work(); });
        wake_.notify_one();
    }

    // Waits for the next finished copy, in the order they finish.
    AttachmentResult next() {
        std::unique_lock<std::mutex> guard(lock_);
        finishedCondition_.wait(guard, [&] { return !finished_.empty(); });
        AttachmentResult result = std::move(finished_.front());
        finished_.pop_front();
        return result;
    }

private:
    void work() {
        for (;;) {
            std::optional<AttachmentJob> job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [&] { return closing_ || !toDo_.empty(); });
                if (toDo_.empty()) return;
                job.emplace(std::move(toDo_.front()));
                toDo_.pop_front();
            }
            AttachmentResult result;
            try {
                result = performAttachmentJob(*job, store_);
            } catch (const std::exception& e) {
                // Only running out of memory gets here; the stage must still hear of this job.
                result.work = job->work;
                result.detail = std::string("copy failed: ") + e.what();
                result.problems.emplace_back(ProblemSeverity::warning, *result.detail);
            }
            {
                const std::lock_guard<std::mutex> guard(lock_);
                finished_.push_back(std::move(result));
            }
            finishedCondition_.notify_one();
        }
    }

    const std::size_t width_;
    const archive::BlobStore& store_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable finishedCondition_;
    std::deque<AttachmentJob> toDo_;
    std::deque<AttachmentResult> finished_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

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
    return settled(work, work.source.hideAttachment ? AttachmentResult::State::hidden : AttachmentResult::State::missing,
                   std::move(detail));
}

}  // namespace

void ImportEngine::importAttachments(RunState& run, const backupkit::BackupReader& reader) {
    emit(ImportStage::attachments, 0.0);
    if (!run.manifest) return;
    const archive::BlobStore store(archive.layout, *options.blobIO);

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

    // Plan.
    const CompanionFolders companionFolders(*run.manifest);
    std::set<std::int64_t> seen;
    std::vector<AttachmentJob> jobs;
    std::vector<AttachmentResult> settledResults;
    std::vector<std::pair<AttachmentWork, std::string>> companionFailures;
    std::int64_t expected = 0;
    for (const AttachmentWork& work : run.attachmentWork) {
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
        const auto declared = static_cast<std::int64_t>(file->declaredSize.value_or(0));
        expected += declared;
        // The file's key is unwrapped again by the worker that copies it, and wiped after.
        AttachmentJob job{.work = work, .still = AttachmentJob::Copy{withoutKey(*file)}, .companions = {},
                          .reader = &reader};
        if (const auto it = storedAttachments.find(work.attachmentID);
            it != storedAttachments.end() && it->second.byteCount == declared) {
            job.still = AttachmentJob::Recheck{withoutKey(*file), it->second.digest, it->second.byteCount, it->second.kind};
        }
        file.reset();
        try {
            const auto entries = companionFolders.mayHoldCompanions(*path)
                                     ? companionEntries(*path, *run.manifest)
                                     : std::vector<std::pair<std::string, backupkit::ManifestEntry>>{};
            if (!entries.empty()) {
                const auto& source = work.source;
                const bool isVideo =
                    archive::detectBlobKind(source.uti ? std::optional<std::string_view>(*source.uti) : std::nullopt,
                                            source.mimeType ? std::optional<std::string_view>(*source.mimeType)
                                                            : std::nullopt,
                                            {}) == archive::BlobKind::video;
                const auto stored = storedCompanions.find(work.attachmentID);
                for (const auto& [name, companionEntry] : entries) {
                    job.companions.push_back(planCompanion(name, companionEntry, isVideo, reader,
                                                           stored == storedCompanions.end() ? nullptr : &stored->second,
                                                           expected));
                }
            }
        } catch (const std::exception& e) {
            job.companions.clear();
            companionFailures.emplace_back(work,
                                           std::string("manifest lookup of the files beside it failed: ") + e.what());
        }
        jobs.push_back(std::move(job));
    }

    StageTally tally;
    tally.expected = expected;
    for (AttachmentResult& result : settledResults) accept(*this, std::move(result), tally, run);
    for (const auto& [work, text] : companionFailures) {
        problem(run, ImportStage::attachments, ProblemSeverity::warning, std::string("attachment"), work.source.rowID,
                work.source.guid.rawValue(), text);
    }

    // Copy, at most `width` at a time, accepting results as they finish.
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(1, options.copyConcurrency));
    {
        CopyWorkers workers(width, store);
        std::size_t index = 0;
        std::size_t inFlight = 0;
        const auto fill = [&] {
            while (inFlight < width) {
                if (cancelFlag->isRaised() || index >= jobs.size()) return;
                workers.hand(std::move(jobs[index]));
                ++index;
                ++inFlight;
            }
        };
        fill();
        while (inFlight > 0) {
            AttachmentResult result = workers.next();
            --inFlight;
            accept(*this, std::move(result), tally, run);
            fill();
        }
    }
    flush(*this, tally, run);
    if (cancelFlag->isRaised()) run.cancelled = true;
    emit(ImportStage::attachments, 1.0);
}

}  // namespace cobaltmere::importer
