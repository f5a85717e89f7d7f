/*
 * Streams an attachment's bytes into the blob store and turns every way that can end into an
 * AttachmentResult. A job first goes through still, which re-reads an archived blob where one is
 * expected and otherwise copies; the files beside the attachment follow. Copying is push-driven:
 * readRegularFile reads and decrypts chunks and hands them to a sink belonging to copyAndVerify,
 * which buffers them or writes them to a temporary blob. The store's verdict on that blob becomes
 * a CopyOutcome, which resultOf maps to the states the archive records. The only state shared
 * between workers here is the lock inside keepOnePerDigest.
 */
#include "Importer/AttachmentCopy.h"

#include "BackupKit/DecryptingStream.h"
#include "Importer/CompanionFiles.h"
#include "MessageSource/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace cobaltmere::importer {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1'048'576;

// Content up to this size is read into memory before anything is written: when the store
// already holds it (a photo sent again, say), it needs no temporary file, sync or read-back of
// its own. The eight copy workers hold at most 2 MiB this way.
constexpr std::size_t kHeldInMemory = 256 * 1024;

// Shared by the two places a duplicate shows up: the lookup made from memory, and the placing of a
// finished temporary blob.
constexpr const char* kSameContentDetail = "same content as a blob already in the store (re-checked)";

// Thrown out of a read's sink when no temporary blob could be begun for content that outgrew
// the memory buffer; the copy then ends as one that could not start.
struct CopyNotStarted {};

// The clamp is needed because span::first with a count above the size is undefined, and content
// can be as short as one byte.
std::span<const std::uint8_t> firstBytes(std::span<const std::uint8_t> bytes) {
    return bytes.first(std::min<std::size_t>(bytes.size(), 32));
}

// An exception_ptr has no text of its own, so the error is rethrown and caught by type; anything
// not derived from std::exception gets a fixed text.
std::string printed(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Of the copies set aside for one damaged digest, only the first stays: a damaged blob met by
// every later import would otherwise leave one more full copy each time. One lock for the
// process is enough, since the archive lock keeps other processes out.
void keepOnePerDigest(const fs::path& keptCopy, const messagesource::SHA256Digest& digest) {
    // Without the lock, two workers holding copies for the same digest could each see the other's
    // file and both remove their own, leaving none.
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard(lock);
    const std::string prefix = "keep-" + digest.hex() + "-";
    // A path not named for this digest is left alone, so only a file set aside for it can be
    // removed below.
    if (keptCopy.filename().string().rfind(prefix, 0) != 0) return;
    std::error_code error;
    // The error_code forms keep a directory that cannot be listed from throwing, as a range-for's
    // increment could; the loop then ends and the new copy stays.
    for (fs::directory_iterator it(keptCopy.parent_path(), error), end; !error && it != end; it.increment(error)) {
        const fs::path other = it->path();
        if (other != keptCopy && other.filename().string().rfind(prefix, 0) == 0) {
            fs::remove(keptCopy, error);
            return;
        }
    }
}

// The hidden flag changes only a stored outcome: a hidden attachment whose copy failed still
// reports the failure.
AttachmentResult::State attachmentState(CopyOutcome::Kind kind, bool hidden) {
    switch (kind) {
        case CopyOutcome::Kind::stored: return hidden ? AttachmentResult::State::hidden : AttachmentResult::State::verified;
        case CopyOutcome::Kind::zeroBytes: return AttachmentResult::State::zeroBytes;
        case CopyOutcome::Kind::hashMismatch: return AttachmentResult::State::hashMismatch;
        case CopyOutcome::Kind::failed: return AttachmentResult::State::copyFailed;
    }
    return AttachmentResult::State::copyFailed;
}

}  // namespace

// Each attempt reads the whole source again into fresh locals. Only a Mismatch reaches the end of
// the loop body; every other ending returns from inside it. The outcome's kind starts as failed,
// so the failing returns set just the detail and a problem.
CopyOutcome copyAndVerify(const CopyRead& read, const archive::BlobStore& store, const KindOfHeader& kind) {
    CopyOutcome outcome;
    // Bytes of the attempts already finished: a 5,000,000-byte source that mismatches once and
    // then verifies reports 10,000,000 bytes copied.
    std::int64_t total = 0;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Small content stays in memory until the store is known not to hold it already; larger
        // content goes on to a temporary blob as soon as it outgrows the buffer.
        std::vector<std::uint8_t> held;
        std::unique_ptr<archive::BlobStore::TemporaryBlob> tmp;
        std::optional<std::string> startFailure;
        // Catches the store's error itself and keeps the text, so a blob that could not be begun
        // is told apart from a write that failed midway.
        const auto begin = [&] {
            try {
                tmp = store.begin();
            } catch (...) {
                startFailure = "cannot start a copy: " + printed(std::current_exception());
            }
            return tmp != nullptr;
        };
        // Once a temporary blob exists its count stands alone, since the buffered bytes were
        // written into it first; adding both would count them twice.
        const auto streamedBytes = [&] { return tmp ? tmp->byteCount() : static_cast<std::int64_t>(held.size()); };
        // Reads startFailure without a check, so it belongs only after a begin that failed. It
        // leaves bytesCopied as it finds it.
        const auto cannotStart = [&] {
            outcome.detail = *startFailure;
            outcome.problems.emplace_back(ProblemSeverity::warning, *outcome.detail);
            return outcome;
        };
        // Must be called from inside a catch block: the text comes from std::current_exception,
        // which is null anywhere else.
        const auto copyFailed = [&] {
            if (tmp) tmp->discard();
            outcome.bytesCopied = total + streamedBytes();
            outcome.detail = "copy failed: " + printed(std::current_exception());
            outcome.problems.emplace_back(ProblemSeverity::warning, *outcome.detail);
            return outcome;
        };
        backupkit::DecryptOutcome read_;
        std::optional<messagesource::SHA256Digest> streamed;
        try {
            read_ = read([&](std::span<const std::uint8_t> bytes) {
                // The sum is tested before inserting, so the buffer never exceeds 262,144 bytes:
                // with 200,000 held, a piece of 62,144 still fits and one of 62,145 starts a
                // temporary blob. Once that exists, later pieces go straight to it.
                if (!tmp && held.size() + bytes.size() <= kHeldInMemory) {
                    held.insert(held.end(), bytes.begin(), bytes.end());
                    return;
                }
                if (!tmp) {
                    if (!begin()) throw CopyNotStarted();
                    // The buffered bytes must go in before the current piece, or the blob's
                    // content and digest would be out of order.
                    if (!held.empty()) tmp->write(held);
                    // Swapping with an empty vector gives the memory back at once; clear() would
                    // keep the capacity for the rest of the copy.
                    std::vector<std::uint8_t>().swap(held);
                }
                tmp->write(bytes);
            });
            // Content that stayed in memory has no streamed digest yet; it gets one from the later
            // finish, if it has to be written at all.
            if (tmp) streamed = tmp->finish();
        } catch (const CopyNotStarted&) {
            return cannotStart();
        } catch (...) {
            return copyFailed();
        }
        outcome.bytesCopied = total + streamedBytes();
        // The read's own verdict comes before any lookup or placing, so content it objects to
        // never gets a digest name in the store. This ending is not retried.
        if (const auto word = read_.problemReason()) {
            if (tmp) tmp->discard();
            // A file longer than declared is read only until that shows; its length is then
            // told as far as it is known, never as the count read.
            std::string length = std::to_string(read_.plaintextLength);
            if (read_.cutShort) {
                length = read_.cutShort->length ? std::to_string(*read_.cutShort->length)
                                                : "more than " + std::to_string(read_.plaintextLength);
            }
            outcome.detail = *word + ": read " + length + " bytes, the manifest says " +
                             (read_.declaredSize ? std::to_string(*read_.declaredSize) : std::string("nothing"));
            outcome.problems.emplace_back(ProblemSeverity::warning, *outcome.detail);
            return outcome;
        }
        // No temporary blob can exist here, since one is begun only for content above the buffer's
        // size, so there is nothing to discard. An empty source is reported without a problem
        // entry.
        if (streamedBytes() == 0) {
            outcome.kind = CopyOutcome::Kind::zeroBytes;
            outcome.detail = "the backup's file is empty";
            return outcome;
        }
        if (!tmp) {
            const auto digest = archive::BlobStore::digestOf(held);
            std::optional<archive::BlobStore::AlreadyStored> already;
            try {
                already = store.alreadyHolds(digest, static_cast<std::int64_t>(held.size()));
            } catch (...) {
                // The placement below reads the stored file again and tells what it finds.
            }
            if (already) {
                outcome.kind = CopyOutcome::Kind::stored;
                outcome.blob = StoredBlob{already->digest, already->byteCount, kind(firstBytes(held))};
                outcome.deduplicated = true;
                outcome.detail = kSameContentDetail;
                return outcome;
            }
            if (!begin()) {
                // The buffer was counted above, but nothing reached a temporary blob, so the count
                // goes back to that of the earlier attempts.
                outcome.bytesCopied = total;
                return cannotStart();
            }
            try {
                tmp->write(held);
                streamed = tmp->finish();
            } catch (...) {
                return copyFailed();
            }
        }
        total = outcome.bytesCopied;
        const archive::BlobKind k = kind(tmp->header());
        std::optional<archive::BlobStore::Placement> placement;
        try {
            // An exception here ends the copy at once; only a read-back that differs earns the
            // second attempt.
            placement = store.verifyAndPlace(*tmp, *streamed);
        } catch (...) {
            tmp->discard();
            outcome.detail = "verification failed: " + printed(std::current_exception());
            outcome.problems.emplace_back(ProblemSeverity::warning, *outcome.detail);
            return outcome;
        }
        if (const auto* stored = std::get_if<archive::BlobStore::Stored>(&*placement)) {
            outcome.kind = CopyOutcome::Kind::stored;
            outcome.blob = StoredBlob{stored->digest, stored->byteCount, k};
            // Also clears the mismatch text left by the first attempt. That attempt's warning
            // stays in the problems, so a copy can be stored and still carry one.
            outcome.detail = attempt == 2 ? std::optional<std::string>("verified on the second attempt") : std::nullopt;
            return outcome;
        }
        if (const auto* already = std::get_if<archive::BlobStore::AlreadyStored>(&*placement)) {
            outcome.kind = CopyOutcome::Kind::stored;
            outcome.blob = StoredBlob{already->digest, already->byteCount, k};
            outcome.deduplicated = true;
            outcome.detail = kSameContentDetail;
            return outcome;
        }
        if (const auto* corrupt = std::get_if<archive::BlobStore::ExistingCorrupt>(&*placement)) {
            keepOnePerDigest(corrupt->keptCopy, corrupt->digest);
            // No blob is set, so the result never points at the damaged content.
            outcome.kind = CopyOutcome::Kind::hashMismatch;
            outcome.detail = "the stored blob " + corrupt->digest.hex() + " now reads as " + corrupt->found.hex() +
                             "; it was not replaced and is not verified";
            // The one ending told as an error, because the damage lies in the store and not in
            // this copy; the others give warnings.
            outcome.problems.emplace_back(ProblemSeverity::error,
                                          "store damaged: blob " + corrupt->digest.hex() + " reads as " +
                                              corrupt->found.hex() +
                                              "; left untouched, a good copy is kept in attachments/.tmp");
            return outcome;
        }
        const auto& mismatch = std::get<archive::BlobStore::Mismatch>(*placement);
        outcome.problems.emplace_back(ProblemSeverity::warning,
                                      "hash_mismatch on attempt " + std::to_string(attempt) + ": the source gave " +
                                          mismatch.source.hex() + " (" + std::to_string(mismatch.sourceBytes) +
                                          " bytes), the disk gave " + mismatch.disk.hex() + " (" +
                                          std::to_string(mismatch.diskBytes) + " bytes)");
        // Written after the first mismatch too, but each way out of the second attempt sets its
        // own detail, so the text survives only when both attempts differed.
        outcome.detail = "hash_mismatch twice: the copy read back from disk differed from the source; nothing stored";
    }
    return outcome;
}

backupkit::DecryptOutcome readBackupFile(const backupkit::BackupFile& file, const CopySink& sink) {
    return readRegularFile(file, sink, "the backup's file");
}

// Fixes an upper limit from the file's size and the declared size before reading, pushes each
// decrypted piece to the sink, then notes whether the limit stopped it early. An exception from
// the sink passes through to the caller.
backupkit::DecryptOutcome readRegularFile(const backupkit::BackupFile& file, const CopySink& sink,
                                          std::string_view whose) {
    const std::string name(whose);
    const messagesource::FileDescriptor source(::open(file.url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0) {
        // Saved first, because building the message may allocate and change errno.
        const int code = errno;
        if (code == ELOOP) throw std::runtime_error(name + " is a symbolic link");
        throw std::runtime_error("cannot open " + name + " (errno " + std::to_string(code) + ")");
    }
    struct stat status {};
    // Examines the open descriptor rather than the path, so the file checked is the one read even
    // if the path is replaced meanwhile.
    if (::fstat(source.get(), &status) != 0) {
        throw std::runtime_error("cannot examine " + name + " (errno " + std::to_string(errno) + ")");
    }
    if (!S_ISREG(status.st_mode)) throw std::runtime_error(name + " is not a regular file");

    // Enough to see that a file is longer than declared, never more: plain files one byte past
    // the declared size, encrypted ones the padded length and one block more.
    auto limit = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    if (file.declaredSize) {
        // A declared size near the top of the range leaves the file's own size as the limit.
        const std::uint64_t declared = *file.declaredSize;
        // For a declared size of 100, a plain file gets 101. An encrypted one gets 100 + 28 = 128:
        // 112 bytes padded to whole blocks, and 16 more. A declared 96 also gives 128, since
        // padding adds a full block to an exact multiple.
        const std::uint64_t past = file.isEncrypted() ? 32 - declared % 16 : 1;
        if (declared <= std::numeric_limits<std::uint64_t>::max() - past) limit = std::min(limit, declared + past);
    }

    backupkit::DecryptingStream stream(file.cipher);
    // A small file is read through a buffer of its own size, not a zeroed MiB.
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(limit, 1))));
    std::uint64_t consumed = 0;
    while (consumed < limit) {
        // The loop condition keeps limit - consumed above zero, so the subtraction cannot wrap.
        // With a limit of 2,500,000, full reads take 1,048,576 twice and then 402,848.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - consumed));
        const ssize_t count = ::read(source.get(), chunk.data(), want);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("read failed (errno " + std::to_string(errno) + ")");
        }
        // A file that shrank after fstat ends here with consumed below the limit, so it is not
        // reported as cut short.
        if (count == 0) break;
        consumed += static_cast<std::uint64_t>(count);
        const auto plaintext = stream.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(count)));
        if (!plaintext.empty()) sink(plaintext);
    }
    backupkit::DecryptingStream::Finish finish = stream.finish();
    // Bytes the cipher held back come out only now; without this write the copy would lack its
    // end.
    if (!finish.tail.empty()) sink(finish.tail);
    backupkit::DecryptOutcome outcome{stream.emitted(), file.declaredSize, finish.padding};
    // A plain file of 5,000 bytes declared as 1,000 stops at 1,001 and reports a length of 5,000.
    // An encrypted one stops at 1,024 with its length left unknown.
    if (consumed == limit && limit < static_cast<std::uint64_t>(status.st_size)) {
        // Stopped at the limit with more in the file. A plain file's length is its size; an
        // encrypted one's plaintext is only known to be longer than what was decrypted.
        outcome.cutShort = backupkit::DecryptOutcome::CutShort{
            file.isEncrypted() ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(status.st_size))};
    }
    return outcome;
}

// Both lambdas capture by reference, which holds because copyAndVerify calls them only before it
// returns.
AttachmentResult copyAttachment(const AttachmentWork& work, const backupkit::BackupFile& file,
                                const archive::BlobStore& store) {
    const auto& source = work.source;
    CopyOutcome outcome = copyAndVerify(
        [&](const CopySink& sink) { return readBackupFile(file, sink); }, store,
        [&](std::span<const std::uint8_t> header) {
            return archive::detectBlobKind(source.uti ? std::optional<std::string_view>(*source.uti) : std::nullopt,
                                           source.mimeType ? std::optional<std::string_view>(*source.mimeType)
                                                           : std::nullopt,
                                           header);
        });
    return resultOf(work, std::move(outcome));
}

// The blob and the deduplicated flag are carried over only for stored content, so no other state
// can come with a blob. The companions stay empty for the caller to fill.
AttachmentResult resultOf(const AttachmentWork& work, CopyOutcome outcome) {
    AttachmentResult result;
    result.work = work;
    result.state = attachmentState(outcome.kind, work.source.hideAttachment);
    result.detail = std::move(outcome.detail);
    if (outcome.kind == CopyOutcome::Kind::stored) {
        result.blob = outcome.blob;
        result.deduplicated = outcome.deduplicated;
    }
    result.bytesCopied = outcome.bytesCopied;
    result.problems = std::move(outcome.problems);
    return result;
}

backupkit::BackupFile fileToRead(const backupkit::BackupFile& planned, const backupkit::BackupReader* reader) {
    return reader ? reader->file(planned.entry) : planned;
}

// Such a file has to go through fileToRead with a reader before it is copied; read as it stands,
// encrypted content would not be decrypted.
backupkit::BackupFile withoutKey(backupkit::BackupFile file) {
    file.cipher = backupkit::FileCipher::plain();
    return file;
}

namespace {

// Only the reader's lookup is guarded here, since copyAndVerify turns its own failures into an
// outcome. The optional lets the file outlive the try block.
AttachmentResult copyPlanned(const AttachmentJob& job, const backupkit::BackupFile& planned,
                             const archive::BlobStore& store) {
    std::optional<backupkit::BackupFile> file;
    try {
        file = fileToRead(planned, job.reader);
    } catch (const std::exception& e) {
        // The state is left at its default, copyFailed.
        AttachmentResult result;
        result.work = job.work;
        result.detail = std::string("cannot read: ") + e.what();
        result.problems.emplace_back(ProblemSeverity::warning, std::string("cannot read the attachment: ") + e.what());
        return result;
    }
    return copyAttachment(job.work, *file, store);
}

}  // namespace

AttachmentResult still(const AttachmentJob& job, const archive::BlobStore& store) {
    if (const auto* copy = std::get_if<AttachmentJob::Copy>(&job.still)) return copyPlanned(job, copy->file, store);
    const auto& recheck = std::get<AttachmentJob::Recheck>(job.still);
    try {
        const auto found = store.recheck(recheck.digest);
        // A blob that is absent, differs or has another size than the archive recorded falls
        // through to a fresh copy.
        if (found && found->matches && found->byteCount == recheck.byteCount) {
            AttachmentResult result;
            result.work = job.work;
            result.state = job.work.source.hideAttachment ? AttachmentResult::State::hidden
                                                          : AttachmentResult::State::verified;
            result.detail = "already archived; the stored copy re-read and matched";
            // The recorded kind is used again, since no header is read on this path. bytesCopied
            // stays 0.
            result.blob = StoredBlob{recheck.digest, recheck.byteCount, recheck.kind};
            result.alreadyArchived = true;
            return result;
        }
    } catch (...) {
        // A failing re-read only means the file is copied again.
    }
    return copyPlanned(job, recheck.file, store);
}

// The companions are handled even when the attachment's own copy failed, one after another, so the
// results keep the jobs' order.
AttachmentResult performAttachmentJob(const AttachmentJob& job, const archive::BlobStore& store) {
    AttachmentResult result = still(job, store);
    for (const CompanionJob& companionJob : job.companions) {
        result.companions.push_back(companion(companionJob, store, job.reader));
    }
    return result;
}

}  // namespace cobaltmere::importer
