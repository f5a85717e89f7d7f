/*
 * Copies attachment files from this Mac's Messages folder into the archive's blob store, for newly
 * merged messages and for older attachments whose file was absent before. The work is first
 * reduced to one task per attachment, then run by a few workers, and the results are tallied into
 * the run. Messages may change a file at any moment, so a copy counts only if the file had settled
 * beforehand and looks the same afterwards. A file that cannot be had yet becomes a result with a
 * reason, not a failure of the run.
 */
#include "Archive/BlobStore.h"
#include "Importer/ByteCount.h"
#include "Importer/AttachmentCopy.h"
#include "Importer/AttachmentResults.h"
#include "Importer/CopyWorkers.h"
#include "Importer/ImportEngine.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace cobaltmere::importer {

namespace {

using WallTime = std::chrono::system_clock::time_point;

// Attachments that are verified or hidden; importMacAttachments never plans a copy for these.
constexpr const char* kNeedNothingMore =
    "SELECT attachment_id FROM attachment_current WHERE verified = 1 OR state = 'hidden'";
// Messages may still be writing a file it touched more recently than this.
constexpr std::chrono::milliseconds kSettleTime{2000};
constexpr const char* kWhose = "this Mac's file";

// What lstat tells of a file: never follows a link, so a link is judged as itself.
struct FileFacts {
    std::int64_t size = 0;
    WallTime modified;
    bool isRegular = false;
    bool isLink = false;
};

// Nothing when lstat fails, for whatever reason. The modification time is cut to the system
// clock's own tick, which does not disturb the before-and-after comparison, as both sides are cut
// alike.
std::optional<FileFacts> factsOf(const std::filesystem::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) return std::nullopt;
    FileFacts facts;
    facts.size = static_cast<std::int64_t>(status.st_size);
    facts.modified = WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    facts.isRegular = S_ISREG(status.st_mode);
    facts.isLink = S_ISLNK(status.st_mode);
    return facts;
}

// For any other transfer state copyFromMac reports the file as still downloading and does not open
// it.
bool allowsCopy(std::int64_t transferState) { return transferState == 0 || transferState == 5; }

// A file modified 1.5 s ago is not settled, one modified 2 s ago is. A modification time in the
// future gives a negative age and so counts as not settled.
bool isSettled(const FileFacts& facts, WallTime now) { return now - facts.modified >= kSettleTime; }

// A hidden attachment stays hidden here, and as hidden it is not planned again. Any other becomes
// missing with notOnThisMac set, which tells it apart from other missing files.
AttachmentResult notOnThisMac(const AttachmentWork& work, const std::string& reason) {
    AttachmentResult result;
    result.work = work;
    if (work.source.hideAttachment) {
        result.state = AttachmentResult::State::hidden;
        result.detail = "not on this Mac: " + reason;
    } else {
        result.state = AttachmentResult::State::missing;
        result.detail = "not_on_this_mac: " + reason;
        result.notOnThisMac = true;
    }
    return result;
}

// The view borrows the string inside the optional, so it must not outlive it; a temporary must not
// be passed.
std::optional<std::string_view> viewOf(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

// Decides whether a recheck is worth a run. It is stricter than copyFromMac, which also takes an
// empty file: without the size check, an empty file could make every pass record a run. A link
// fails too, since lstat does not report it as regular.
bool ImportEngine::macFileIsReady(const messagesource::SourceAttachment& attachment,
                                  const messagesource::MacMessagesFolder& folder, WallTime now) {
    if (!allowsCopy(attachment.transferState)) return false;
    const auto file = folder.attachmentURL(attachment.filename);
    if (!file) return false;
    const auto facts = factsOf(*file);
    return facts && facts->isRegular && facts->size > 0 && isSettled(*facts, now);
}

// Checks state and age again although macFileIsReady may have done so, because new messages'
// attachments come here without that check and time has passed for the others.
AttachmentResult ImportEngine::copyFromMac(const AttachmentWork& work, const messagesource::MacMessagesFolder& folder,
                                           const archive::BlobStore& store,
                                           const std::function<WallTime()>& now) {
    const messagesource::SourceAttachment& source = work.source;
    const auto file = folder.attachmentURL(source.filename);
    if (!file) {
        return notOnThisMac(work, source.filename ? "its file is outside the Messages folder"
                                                  : "Messages on this Mac has no file for it");
    }
    const auto before = factsOf(*file);
    if (!before) return notOnThisMac(work, "this Mac has not downloaded it");
    if (!allowsCopy(source.transferState) || !isSettled(*before, now())) return notOnThisMac(work, "still downloading");

    // A plain file read the way backup files are, with the size just seen as its declared one.
    const backupkit::BackupFile planned{
        .entry = backupkit::ManifestEntry{.fileID = backupkit::BackupFileID("", file->string()),
                                          .domain = {}, .relativePath = file->string(), .flags = 1,
                                          .recordData = std::nullopt},
        .url = *file,
        .cipher = backupkit::FileCipher::plain(),
        .declaredSize = static_cast<std::uint64_t>(std::max<std::int64_t>(before->size, 0)),
    };
    CopyOutcome outcome = copyAndVerify(
        [&](const CopySink& sink) {
            // Refused before it is opened: opening a device may itself do something.
            if (before->isLink) throw std::runtime_error(std::string(kWhose) + " is a symbolic link");
            if (!before->isRegular) throw std::runtime_error(std::string(kWhose) + " is not a regular file");
            return readRegularFile(planned, sink, kWhose);
        },
        store,
        [&](std::span<const std::uint8_t> header) {
            return archive::detectBlobKind(viewOf(source.uti), viewOf(source.mimeType), header);
        });

    // Compared with the facts taken before the copy, and whatever the copy came to is dropped if
    // they differ. A file of 4096 bytes that has 8192 afterwards was still being written, so its
    // bytes may be a mixture.
    const auto after = factsOf(*file);
    if (!after || after->size != before->size || after->modified != before->modified) {
        return notOnThisMac(work, "changed while it was read");
    }

    // Read before outcome is moved from on the next line.
    const bool empty = outcome.kind == CopyOutcome::Kind::zeroBytes;
    AttachmentResult result = resultOf(work, std::move(outcome));
    if (empty) result.detail = "the file on this Mac is empty";
    return result;
}

void ImportEngine::importMacAttachments(RunState& run, const messagesource::MacMessagesFolder& folder,
                                        const std::vector<AttachmentWork>& recheck) {
    reportStage(ImportStage::attachments, 0.0);
    // Declared before the store and the tally because both keep a pointer to it.
    archive::DeferredFolderSyncs folderSyncs;
    const archive::BlobStore store(archive.layout, *options.blobIO, &folderSyncs);

    std::set<std::int64_t> taken;
    for (const sqlitekit::Row& row : connection().query(kNeedNothingMore)) {
        if (const auto id = row.int64("attachment_id")) taken.insert(*id);
    }

    StageTally tally;
    tally.folderSyncs = &folderSyncs;
    std::vector<CopyTask> tasks;
    // Each task points at its AttachmentWork in the caller's vectors, so neither vector may change
    // until runCopies returns. The insert into taken also removes duplicates: an attachment in
    // both lists is copied once, with the new message's record, since run.attachmentWork is
    // planned first.
    const auto plan = [&](const AttachmentWork& work) {
        if (!taken.insert(work.attachmentID).second) return;
        tally.expected = addedBytes(tally.expected, work.source.totalBytes);
        tasks.push_back(CopyTask{&work, [&work, &folder, &store, this] {
                                     return copyFromMac(work, folder, store, options.wallClock);
                                 }});
    };
    for (const AttachmentWork& work : run.attachmentWork) plan(work);
    for (const AttachmentWork& work : recheck) plan(work);

    // A setting of 0 still gets one worker, and 16 is cut to 4.
    const auto workers = static_cast<std::size_t>(std::clamp<std::int64_t>(options.copyConcurrency, 1, LiveCapture::maxCopyWorkers));
    runCopies(std::move(tasks), workers, *cancelFlag,
              [&](AttachmentResult result) { accept(*this, std::move(result), tally, run); },
              copiesBeforeCancelAfterAttachments(*this, tally, workers));
    // Also done after a cancel, so that results already accepted are not left behind in the tally.
    flush(*this, tally, run);
    if (cancelFlag->isRaised()) run.cancelled = true;
    reportStage(ImportStage::attachments, 1.0);
}

}  // namespace cobaltmere::importer
