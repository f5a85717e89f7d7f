#pragma once

#include "Archive/BlobKind.h"
#include "BackupKit/BackupReader.h"
#include "Importer/ImportProblem.h"
#include "Importer/RunState.h"
#include "MessageSource/Identifiers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cobaltmere::importer {

using AttachmentProblem = std::pair<ProblemSeverity, std::string>;

// The role of a file lying beside an attachment in the backup.
enum class CompanionRole { livePhotoMotion, pvt, other };
// "live_photo_motion", "pvt", "other": the word stored in attachment_companion.role.
std::string_view toText(CompanionRole role);
// "Live Photo motion", "Live Photo bundle file", "file beside the attachment": what problem
// texts end with, in parentheses.
std::string_view label(CompanionRole role);

// Verified content in the attachment store.
struct StoredBlob {
    messagesource::SHA256Digest digest;
    std::int64_t byteCount = 0;
    archive::BlobKind kind = archive::BlobKind::other;
    friend bool operator==(const StoredBlob&, const StoredBlob&) = default;
};

// What became of one file beside an attachment.
struct CompanionResult {
    // A companion is never "hidden".
    enum class State { verified, missing, zeroBytes, hashMismatch, copyFailed };

    std::string name{};
    CompanionRole role = CompanionRole::other;
    std::optional<std::int64_t> declaredBytes;
    State state = State::copyFailed;
    std::optional<std::string> detail{};
    std::optional<StoredBlob> blob{};
    bool deduplicated = false;
    bool alreadyArchived = false;
    std::int64_t bytesCopied = 0;
    std::vector<AttachmentProblem> problems{};
};
// "verified", "missing", "zero_bytes", "hash_mismatch", "copy_failed".
std::string_view toText(CompanionResult::State state);

// What the attachment stage knows about one attachment once it copied it or found it cannot.
struct AttachmentResult {
    enum class State { verified, missing, hidden, zeroBytes, hashMismatch, copyFailed };
    using Blob = StoredBlob;

    AttachmentWork work{};
    State state = State::copyFailed;
    // How the state came about; stored with it.
    std::optional<std::string> detail{};
    // Present only for verified and hidden results whose content is stored.
    std::optional<Blob> blob{};
    // The content was already in the store when this copy was placed.
    bool deduplicated = false;
    // The archive already held the content; the stored blob was re-read instead of copying.
    bool alreadyArchived = false;
    // Bytes streamed into temporary blobs, every attempt counted.
    std::int64_t bytesCopied = 0;
    std::vector<AttachmentProblem> problems{};
    std::vector<CompanionResult> companions{};
    // Set only by the capture pass of this Mac's Messages, for a file not on this Mac.
    bool notOnThisMac = false;
};
// "verified", "missing", "hidden", "zero_bytes", "hash_mismatch", "copy_failed": the word
// stored in attachment_state.state.
std::string_view toText(AttachmentResult::State state);

// One file beside an attachment, planned.
struct CompanionJob {
    struct Copy {
        backupkit::BackupFile file;
    };
    // An earlier run verified a companion of this name and size: re-read the stored blob first.
    struct Recheck {
        backupkit::BackupFile file;
        messagesource::SHA256Digest digest;
        std::int64_t byteCount = 0;
    };
    // Nothing can be copied; the state and detail are final.
    struct Settled {
        CompanionResult::State state{};
        std::string detail{};
    };
    using Action = std::variant<Copy, Recheck, Settled>;

    // The path relative to the attachment's folder; may contain "/".
    std::string name{};
    CompanionRole role = CompanionRole::other;
    std::optional<std::int64_t> declaredBytes;
    Action action;
};

// One attachment to copy, with the files beside it in manifest order.
struct AttachmentJob {
    struct Copy {
        backupkit::BackupFile file;
    };
    // The archive holds a verified copy with this digest, size and kind: re-read it first and
    // copy only if it no longer matches.
    struct Recheck {
        backupkit::BackupFile file;
        messagesource::SHA256Digest digest;
        std::int64_t byteCount = 0;
        archive::BlobKind kind = archive::BlobKind::other;
    };
    using Still = std::variant<Copy, Recheck>;

    AttachmentWork work{};
    Still still;
    std::vector<CompanionJob> companions{};
    // When set, the planned files carry no key: the worker that copies a file asks the reader
    // for it again, so a file's key exists only while that file is copied.
    const backupkit::BackupReader* reader = nullptr;
};

// The file as planned, or, when the job has a reader, the same entry's file with its key.
// Throws the reader's errors.
backupkit::BackupFile fileToRead(const backupkit::BackupFile& planned, const backupkit::BackupReader* reader);

// The planned form of a file kept in a queued job: without its key.
backupkit::BackupFile withoutKey(backupkit::BackupFile file);

}  // namespace cobaltmere::importer
