#pragma once

#include "Archive/BlobStore.h"
#include "BackupKit/DecryptOutcome.h"
#include "Importer/AttachmentJob.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Copying one attachment into the store and proving it by reading it back. Every function here
// holds no state, never throws (each failure becomes part of the outcome) and runs on the
// stage's copy workers, several at once.
namespace cobaltmere::importer {

// The result of one copy.
struct CopyOutcome {
    enum class Kind {
        // The content is in the store and verified (`blob`); `deduplicated` when an identical
        // blob was already there.
        stored,
        // The source gave no bytes.
        zeroBytes,
        // The store's existing blob for this digest is damaged; it was left untouched.
        hashMismatch,
        // Anything else that left nothing stored.
        failed,
    };

    Kind kind = Kind::failed;
    std::optional<StoredBlob> blob;
    bool deduplicated = false;
    std::optional<std::string> detail;
    // Bytes streamed into temporary blobs, summed over the attempts.
    std::int64_t bytesCopied = 0;
    std::vector<AttachmentProblem> problems;
};

using CopySink = std::function<void(std::span<const std::uint8_t>)>;
// Feeds the whole source, in order, to the sink and reports how the read came out; may throw.
using CopyRead = std::function<backupkit::DecryptOutcome(const CopySink&)>;
// The kind of the content from its first bytes (at most 32).
using KindOfHeader = std::function<archive::BlobKind(std::span<const std::uint8_t>)>;

// Streams the source into a temporary blob, has the store read it back and place it under its
// digest. A read-back that differs from what was streamed is retried once from the start; two
// differences end as a failure, not as hashMismatch. A damaged stored blob is never replaced; the
// good copy is set aside in attachments/.tmp under a "keep-" name, at most one per digest.
CopyOutcome copyAndVerify(const CopyRead& read, const archive::BlobStore& store, const KindOfHeader& kind);

// The read step over a backup file: 1 MiB reads through the file's cipher. The content file is
// opened without following a link and without blocking, must be a regular file, and is never
// read past what its declared size (or, without one, its size on disk) allows, so a FIFO, a
// device or a growing file can neither hang a worker nor fill the disk.
backupkit::DecryptOutcome readBackupFile(const backupkit::BackupFile& file, const CopySink& sink);
// The same read of any file (one in this Mac's Messages folder, say); `whose` names the file in
// the error texts ("the backup's file" for readBackupFile).
backupkit::DecryptOutcome readRegularFile(const backupkit::BackupFile& file, const CopySink& sink,
                                          std::string_view whose);

// Copies the attachment's own file: verified (hidden when the phone hides it), zero_bytes,
// hash_mismatch or copy_failed, with the copy's detail and problems.
AttachmentResult copyAttachment(const AttachmentWork& work, const backupkit::BackupFile& file,
                                const archive::BlobStore& store);

// The result of one copy: verified (hidden when the source hides the attachment) with the
// stored blob, zero_bytes, hash_mismatch or copy_failed, with the copy's detail, bytes and
// problems.
AttachmentResult resultOf(const AttachmentWork& work, CopyOutcome outcome);

// The attachment's own file: a re-check of the stored copy that copies only when it no longer
// matches, or a copy.
AttachmentResult still(const AttachmentJob& job, const archive::BlobStore& store);

// One whole job: the attachment, then each file beside it in order.
AttachmentResult performAttachmentJob(const AttachmentJob& job, const archive::BlobStore& store);

}  // namespace cobaltmere::importer
