/*
 * Finds the files lying beside an attachment in the manifest, plans what to do with each, and
 * carries the plan out against the blob store. CompanionFolders cheaply rules out folders,
 * companionEntries lists one folder, planCompanion turns an entry into a job, and companion turns
 * the job into a result. A job is settled already, a re-check of a blob stored earlier, or a copy;
 * a re-check that doesn't hold falls back to the copy. Read errors travel as states and details in
 * the job or result, so one bad file need not stop the rest.
 */
#include "Importer/CompanionFiles.h"
#include "Importer/ByteCount.h"

#include "Archive/FileNameTypes.h"
#include "BackupKit/BackupKitError.h"
#include "BackupKit/FileRecord.h"
#include "Importer/AttachmentCopy.h"

#include <algorithm>
#include <cctype>
#include <exception>

namespace cobaltmere::importer {

namespace {

// The closing slash keeps a sibling such as "Library/SMS/AttachmentsOld/" from matching as a
// prefix.
constexpr std::string_view kAttachmentsFolder = "Library/SMS/Attachments/";

// Each byte goes through unsigned char because std::tolower is undefined for negative values,
// which bytes of UTF-8 names can be where char is signed.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Empty pieces are kept: "a//b" gives "a", "", "b", and a trailing slash gives a last empty piece.
// companionEntries relies on that to refuse such paths. The views point into `path`, which must
// outlive them.
std::vector<std::string_view> pieces(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

CompanionResult::State companionState(CopyOutcome::Kind kind) {
    switch (kind) {
        case CopyOutcome::Kind::stored: return CompanionResult::State::verified;
        case CopyOutcome::Kind::zeroBytes: return CompanionResult::State::zeroBytes;
        case CopyOutcome::Kind::hashMismatch: return CompanionResult::State::hashMismatch;
        case CopyOutcome::Kind::failed: return CompanionResult::State::copyFailed;
    }
    // Reached only by a value outside the enumerators; it counts as a failure so that it can never
    // pass for verified.
    return CompanionResult::State::copyFailed;
}

std::string withLabel(const std::string& text, CompanionRole role) {
    return text + " (" + std::string(label(role)) + ")";
}

// Runs a planned copy and translates its outcome into a companion's result. Also the fallback of a
// failed re-check, so it depends on nothing from that attempt.
CompanionResult copyCompanion(const CompanionJob& job, const backupkit::BackupFile& planned,
                              const archive::BlobStore& store, const backupkit::BackupReader* reader) {
    // Optional so that the file can be opened inside the try and still be used after it.
    std::optional<backupkit::BackupFile> opened;
    try {
        // The planned file had its key removed, so the file to read is obtained here, just before
        // the copy. A failure becomes a copyFailed result with a warning.
        opened = fileToRead(planned, reader);
    } catch (const std::exception& e) {
        CompanionResult result{.name = job.name, .role = job.role, .declaredBytes = job.declaredBytes};
        result.state = CompanionResult::State::copyFailed;
        result.detail = std::string("cannot read: ") + e.what();
        result.problems.emplace_back(ProblemSeverity::warning, withLabel(*result.detail, job.role));
        return result;
    }
    const backupkit::BackupFile& file = *opened;
    // The source is handed over as a function that feeds a sink, and the kind as a function of the
    // first bytes, so both are worked out while the data streams through.
    CopyOutcome outcome =
        copyAndVerify([&](const CopySink& sink) { return readBackupFile(file, sink); }, store,
                      [&](std::span<const std::uint8_t> header) { return companionKind(job.name, header); });
    CompanionResult result{.name = job.name, .role = job.role, .declaredBytes = job.declaredBytes};
    result.state = companionState(outcome.kind);
    result.detail = std::move(outcome.detail);
    // Only a stored copy names a blob; after any other outcome the result must not point at one.
    if (outcome.kind == CopyOutcome::Kind::stored) {
        result.blob = outcome.blob;
        result.deduplicated = outcome.deduplicated;
    }
    result.bytesCopied = outcome.bytesCopied;
    for (auto& [severity, text] : outcome.problems) result.problems.emplace_back(severity, withLabel(text, job.role));
    return result;
}

}  // namespace

std::string_view toText(CompanionRole role) {
    switch (role) {
        case CompanionRole::livePhotoMotion: return "live_photo_motion";
        case CompanionRole::pvt: return "pvt";
        case CompanionRole::other: return "other";
    }
    return "other";
}

std::string_view label(CompanionRole role) {
    switch (role) {
        case CompanionRole::livePhotoMotion: return "Live Photo motion";
        case CompanionRole::pvt: return "Live Photo bundle file";
        case CompanionRole::other: return "file beside the attachment";
    }
    return "file beside the attachment";
}

// For "Library/SMS/Attachments/ab/11/G/IMG.HEIC" the prefix is "Library/SMS/Attachments/ab/11/G/",
// and an entry "…/G/IMG.pvt/a.mov" is returned under the name "IMG.pvt/a.mov". A path of another
// shape gives an empty list, not an error.
std::vector<std::pair<std::string, backupkit::ManifestEntry>> companionEntries(std::string_view path,
                                                                             const backupkit::Manifest& manifest) {
    std::vector<std::pair<std::string, backupkit::ManifestEntry>> out;
    if (path.rfind(kAttachmentsFolder, 0) != 0) return out;
    const auto parts = pieces(path);
    // Three pieces of the fixed folder, two folder levels, the attachment's own folder and the
    // file make seven. An attachment one level deeper has eight and gets no companions.
    if (parts.size() != 7) return out;
    for (const auto piece : parts) {
        if (piece.empty() || piece == "." || piece == "..") return out;
    }
    std::string prefix;
    for (std::size_t i = 0; i < 6; ++i) {
        prefix.append(parts[i]);
        prefix.push_back('/');
    }
    for (auto& entry : manifest.entries("MediaDomain", prefix)) {
        // Rows that are not regular files, such as folders, are dropped here, as is the attachment
        // itself.
        if (entry.flags != 1 || entry.relativePath == path) continue;
        // The manifest's prefix match is its own business; only what truly lies below counts.
        if (entry.relativePath.size() <= prefix.size() || entry.relativePath.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // The name is cut out before the entry is moved: std::move is only a cast, and the pair is
        // built after both arguments have been evaluated.
        out.emplace_back(entry.relativePath.substr(prefix.size()), std::move(entry));
    }
    return out;
}

namespace {

// The folder of a path as companionEntries lists it: everything up to its sixth "/", or nothing.
std::optional<std::string_view> folderOf(std::string_view path) {
    // `end` stays one past the last slash found, so the result keeps its closing slash, as the
    // prefix in companionEntries does. Files in subfolders map to the same folder as the
    // attachment.
    std::size_t end = 0;
    for (int slashes = 0; slashes < 6; ++slashes) {
        end = path.find('/', end);
        if (end == std::string_view::npos) return std::nullopt;
        ++end;
    }
    return path.substr(0, end);
}

}  // namespace

// Counts rows of every type, so a subfolder's row raises the count too; that costs at most a
// needless listing. The row of the attachment's folder itself has only five slashes and is not
// counted.
CompanionFolders::CompanionFolders(const backupkit::Manifest& manifest) {
    try {
        // Counted in a local map and moved in at the end, so a listing that fails midway cannot
        // leave counts that are too low.
        std::map<std::string, int, std::less<>> rows;
        for (const auto& entry : manifest.entries("MediaDomain", kAttachmentsFolder)) {
            if (const auto folder = folderOf(entry.relativePath)) ++rows[std::string(*folder)];
        }
        rowsByFolder_ = std::move(rows);
    } catch (const std::exception&) {
        rowsByFolder_.reset();
    }
}

bool CompanionFolders::mayHoldCompanions(std::string_view path) const {
    if (!rowsByFolder_) return true;
    const auto folder = folderOf(path);
    // Fewer than six slashes means fewer than seven pieces, which companionEntries refuses as
    // well.
    if (!folder) return false;
    const auto found = rowsByFolder_->find(*folder);
    // A single row is taken to be the attachment's own, so a companion needs a second one.
    return found != rowsByFolder_->end() && found->second > 1;
}

// The bundle folder is tested before the extension, so "IMG.pvt/a.mov" is a bundle file and not
// Live Photo motion. Only the first folder of the name is looked at, in any letter case.
CompanionRole companionRole(std::string_view name, bool attachmentIsVideo) {
    if (const auto slash = name.find('/'); slash != std::string_view::npos) {
        const std::string folder = lowered(name.substr(0, slash));
        if (folder.size() >= 4 && folder.compare(folder.size() - 4, 4, ".pvt") == 0) return CompanionRole::pvt;
    }
    std::string_view last = name;
    // The extension is sought in the last piece alone, so that a dot in a folder name isn't taken
    // for one: "a.mov/data" has no extension.
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) last = name.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string_view::npos) return CompanionRole::other;
    const std::string extension = lowered(last.substr(dot + 1));
    // A video beside a video is not the motion part of a still, so it stays "other".
    if ((extension == "mov" || extension == "mp4" || extension == "m4v") && !attachmentIsVideo) {
        return CompanionRole::livePhotoMotion;
    }
    return CompanionRole::other;
}

CompanionJob planCompanion(const std::string& name, const backupkit::ManifestEntry& entry, bool attachmentIsVideo,
                           const backupkit::BackupReader& reader, const std::map<std::string, StoredCompanion>* stored,
                           std::int64_t& expected) {
    // The initial action is a placeholder; each way through the second try block or its handlers
    // replaces it.
    CompanionJob job{.name = name, .role = companionRole(name, attachmentIsVideo), .declaredBytes = std::nullopt,
                     .action = CompanionJob::Settled{CompanionResult::State::copyFailed, ""}};
    if (entry.recordData) {
        try {
            // Read from the record apart from opening the file, so that a companion whose file is
            // missing can still report its size.
            job.declaredBytes = declaredBytes(backupkit::MBFileRecord(*entry.recordData).size);
        } catch (...) {
            // An undecodable record only means the size is unknown.
        }
    }
    try {
        backupkit::BackupFile file = reader.file(entry);
        const std::int64_t declared = declaredBytes(file.declaredSize.value_or(0));
        // Added before the choice between re-check and copy, so both count toward the expected
        // total.
        expected = addedBytes(expected, declared);
        if (stored) {
            // An earlier copy is reused only when its size equals the one declared now; a changed
            // size leads to a new copy. A file without a declared size compares as 0.
            if (const auto it = stored->find(name); it != stored->end() && it->second.second == declared) {
                // The file goes along with the digest so that companion() can still copy it if the
                // re-check fails.
                job.action = CompanionJob::Recheck{withoutKey(std::move(file)), it->second.first, it->second.second};
                return job;
            }
        }
        job.action = CompanionJob::Copy{withoutKey(std::move(file))};
    } catch (const backupkit::BackupKitError& e) {
        // Missing gets a state of its own because companion() reports it without a warning, unlike
        // the other failures.
        if (e.errorCase() == backupkit::BackupKitError::Case::contentFileMissing) {
            job.action = CompanionJob::Settled{CompanionResult::State::missing,
                                               "listed in the manifest but its file is not in the backup folder"};
        } else {
            job.action = CompanionJob::Settled{CompanionResult::State::copyFailed, std::string("cannot read: ") + e.what()};
        }
    } catch (const std::exception& e) {
        job.action = CompanionJob::Settled{CompanionResult::State::copyFailed, std::string("cannot read: ") + e.what()};
    }
    return job;
}

archive::BlobKind companionKind(std::string_view name, std::span<const std::uint8_t> header) {
    return archive::detectBlobKind(archive::FileNameTypes::typeIdentifier(name), std::nullopt, header);
}

CompanionResult companion(const CompanionJob& job, const archive::BlobStore& store,
                          const backupkit::BackupReader* reader) {
    if (const auto* settled = std::get_if<CompanionJob::Settled>(&job.action)) {
        CompanionResult result{.name = job.name, .role = job.role, .declaredBytes = job.declaredBytes};
        result.state = settled->state;
        result.detail = settled->detail;
        if (settled->state != CompanionResult::State::missing) {
            result.problems.emplace_back(ProblemSeverity::warning, withLabel(settled->detail, job.role));
        }
        return result;
    }
    if (const auto* copy = std::get_if<CompanionJob::Copy>(&job.action)) return copyCompanion(job, copy->file, store, reader);
    // Settled and Copy have returned above, so the job must hold a Recheck here; std::get would
    // throw for anything else.
    const auto& recheck = std::get<CompanionJob::Recheck>(job.action);
    try {
        const auto found = store.recheck(recheck.digest);
        // The blob must exist, match its digest and have the planned length; if one of these
        // fails, the file is copied anew.
        if (found && found->matches && found->byteCount == recheck.byteCount) {
            CompanionResult result{.name = job.name, .role = job.role, .declaredBytes = job.declaredBytes};
            result.state = CompanionResult::State::verified;
            result.detail = "already archived; the stored copy re-read and matched";
            // No bytes of the file are at hand here, so the kind rests on the name alone.
            result.blob = StoredBlob{recheck.digest, recheck.byteCount, companionKind(job.name, {})};
            result.alreadyArchived = true;
            return result;
        }
    } catch (...) {
        // A failing re-read only means the file is copied again.
    }
    return copyCompanion(job, recheck.file, store, reader);
}

}  // namespace cobaltmere::importer
