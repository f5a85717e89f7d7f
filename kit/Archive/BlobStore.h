#pragma once

#include "Archive/ArchiveLayout.h"
#include "Archive/BlobIO.h"
#include "MessageSource/Identifiers.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

namespace cobaltmere::archive {

// Folders whose new entries must reach stable storage before anything relying on them is
// recorded. A store given one hands its folder syncs here instead of having every placement wait
// for a sync of its own; the owner syncs them all at once, several side by side, before it
// records the results. A folder named by many placements is synced once.
//
// Thread safety: add() and syncAll() may be called from any threads at once.
class DeferredFolderSyncs {
public:
    // How many folders syncAll() syncs at once: each sync mostly waits on the device.
    static constexpr std::size_t parallelSyncs = 8;

    void add(const std::filesystem::path& folder);
    // A file found already in the store: its folder is added unless a sync of that folder,
    // begun after this file was noted here, has completed; a file many look-ups find is then
    // synced for once, not once each.
    void addHeld(const std::filesystem::path& file);
    // Syncs every folder added before the call and forgets it. Throws the BlobStoreError of a
    // folder that cannot be synced; the folders not synced stay to be synced by the next call.
    void syncAll();
    // The folders added and not yet synced.
    std::set<std::filesystem::path> pending() const;

private:
    mutable std::mutex lock_;
    std::set<std::filesystem::path> folders_;
    // Files noted by addHeld() whose folder is pending, by folder; and those made durable.
    std::map<std::filesystem::path, std::vector<std::filesystem::path>> heldFiles_;
    std::set<std::filesystem::path> durableFiles_;
};

// The content-addressed attachment store of one archive: every distinct content is kept once,
// as attachments/sha256/ab/cd/<64-hex digest>, and enters the store only after its bytes were
// read back from the disk and matched what was streamed. A stored file is never rewritten,
// moved or deleted here; a damaged one is left as it is and the good copy set aside beside it
// as attachments/.tmp/keep-<digest>-<UUID>.
//
// Threading: the store holds no mutable state; any number of placements may run at once from
// any threads (the importer's copy workers), each with its own TemporaryBlob. The file system
// arbitrates: temporary names are fresh UUIDs created exclusively, and the final rename never
// replaces a file, so of two writers of the same content one ends `Stored` and the other
// `AlreadyStored`. Every call blocks on file I/O.
//
// Durability: a placed file is synced before it is read back, and the folders given new
// entries (the shard folders, the file's name) are synced before the placement returns, or,
// with DeferredFolderSyncs, handed to it for the caller to sync before it records anything.
//
// Errors: BlobStoreError (file access through BlobIO), std::filesystem::filesystem_error
// (creating folders, setting modes).
class BlobStore {
public:
    // The size of every verification read.
    static constexpr std::size_t chunkSize = 1'048'576;

    // Content streamed into a temporary file in attachments/.tmp, hashed as it is written.
    // Created only by begin(); used by one writer at a time. Destroying it closes its file but
    // removes nothing from the disk: callers discard() what they do not place.
    class TemporaryBlob {
    public:
        ~TemporaryBlob();
        TemporaryBlob(const TemporaryBlob&) = delete;
        TemporaryBlob& operator=(const TemporaryBlob&) = delete;

        // Appends bytes to the file, the digest and the count. Throws std::logic_error after
        // finish() (nothing reaches the file then), or the handle's BlobStoreError; in that
        // case the digest and count already include the bytes and the caller discards.
        void write(std::span<const std::uint8_t> bytes);
        // Flushes to stable storage, closes the file and returns the digest of every byte
        // written. Further writes are refused even when this throws. Calling it again after a
        // success returns the same digest.
        messagesource::SHA256Digest finish();
        // Closes the file and removes it, ignoring every failure. Never throws.
        void discard() noexcept;

        // attachments/.tmp/<UUID>.
        const std::filesystem::path& url() const { return url_; }
        // Bytes written so far.
        std::int64_t byteCount() const { return byteCount_; }
        // The first 32 bytes of the stream (fewer when it is shorter), for BlobKind detection.
        const std::vector<std::uint8_t>& header() const { return header_; }
        bool isFinished() const { return finished_; }

    private:
        friend class BlobStore;
        struct Hasher;
        TemporaryBlob(std::filesystem::path url, std::unique_ptr<BlobWriteHandle> handle);

        const std::filesystem::path url_;
        const std::unique_ptr<BlobWriteHandle> handle_;
        const std::unique_ptr<Hasher> hasher_;
        std::int64_t byteCount_ = 0;
        std::vector<std::uint8_t> header_;
        bool finished_ = false;
        std::optional<messagesource::SHA256Digest> digest_;
    };

    // The content was new and now lies in the store under its digest.
    struct Stored {
        messagesource::SHA256Digest digest;
        std::int64_t byteCount;
        friend bool operator==(const Stored&, const Stored&) = default;
    };
    // The store already held this digest with matching bytes; the temporary file was removed.
    struct AlreadyStored {
        messagesource::SHA256Digest digest;
        std::int64_t byteCount;
        friend bool operator==(const AlreadyStored&, const AlreadyStored&) = default;
    };
    // The temporary file read back from the disk differs from what was streamed (digest or
    // length); the temporary file was removed and nothing was stored.
    struct Mismatch {
        messagesource::SHA256Digest source;
        messagesource::SHA256Digest disk;
        std::int64_t sourceBytes;
        std::int64_t diskBytes;
        friend bool operator==(const Mismatch&, const Mismatch&) = default;
    };
    // The stored file of this digest is damaged (another digest or length). It was left
    // untouched; the verified new copy now lies at `keptCopy` in attachments/.tmp ("keep-"
    // name, or the temporary name when setting it aside failed).
    struct ExistingCorrupt {
        messagesource::SHA256Digest digest;
        messagesource::SHA256Digest found;
        std::filesystem::path keptCopy;
        friend bool operator==(const ExistingCorrupt&, const ExistingCorrupt&) = default;
    };
    using Placement = std::variant<Stored, AlreadyStored, Mismatch, ExistingCorrupt>;

    struct Recheck {
        bool matches;
        messagesource::SHA256Digest found;
        std::int64_t byteCount;
        friend bool operator==(const Recheck&, const Recheck&) = default;
    };
    struct Rehash {
        messagesource::SHA256Digest digest;
        std::int64_t byteCount;
        friend bool operator==(const Rehash&, const Rehash&) = default;
    };

    // `io` must outlive the store and every TemporaryBlob it begins; so must `deferredSyncs`,
    // when given, which then takes the folder syncs of placements (see DeferredFolderSyncs).
    BlobStore(ArchiveLayout layout, BlobIO& io, DeferredFolderSyncs* deferredSyncs = nullptr);

    const ArchiveLayout& layout() const { return layout_; }
    BlobIO& io() const { return *io_; }

    // Creates attachments/.tmp when missing (0700) and a new temporary file in it.
    std::unique_ptr<TemporaryBlob> begin() const;

    // Reads the finished blob back from the disk, bypassing the page cache, and places it
    // under `sourceDigest` when it matches. Outcomes other than errors are described by the
    // Placement cases. On an error the temporary file is left for the caller to discard,
    // except for a failed rename, which discards it first and throws "rename into the store
    // failed (errno N)". Throws std::logic_error for a blob that is not finished.
    Placement verifyAndPlace(TemporaryBlob& blob, const messagesource::SHA256Digest& sourceDigest) const;

    // Content known before it is written (held in memory, say): when the store already holds
    // `digest` and its stored file, read back past the page cache, has that digest and
    // `byteCount` bytes, returns AlreadyStored, its folder synced or handed on as a placement's
    // would be, and nothing needs writing. Nothing otherwise (absent or damaged): the content
    // then goes through begin() and verifyAndPlace(), which tell the cases apart. Throws
    // BlobStoreError when the stored file cannot be read back.
    std::optional<AlreadyStored> alreadyHolds(const messagesource::SHA256Digest& digest, std::int64_t byteCount) const;

    // The digest the store files `bytes` under.
    static messagesource::SHA256Digest digestOf(std::span<const std::uint8_t> bytes);

    // Re-hashes the stored file of `digest`; nothing when no file is stored. The length is
    // reported, not judged: callers compare it with what they expect.
    std::optional<Recheck> recheck(const messagesource::SHA256Digest& digest) const;

    // The digest and length of any file, read through `io` in chunkSize reads with the page
    // cache bypassed. Throws BlobStoreError::cacheNotBypassed when the handle cannot bypass it.
    Rehash rehash(const std::filesystem::path& file) const;

private:
    Placement place(TemporaryBlob& blob, const messagesource::SHA256Digest& sourceDigest, int attempt) const;
    void createShardFolders(const std::filesystem::path& target) const;
    void syncOrDefer(const std::filesystem::path& folder) const;
    void syncOrDeferHeld(const std::filesystem::path& file) const;

    const ArchiveLayout layout_;
    BlobIO* const io_;
    DeferredFolderSyncs* const deferredSyncs_;
};

// "keep-" + digest + "-" + UUID: the name of a verified good copy set aside because the
// stored file of that digest is damaged. Leftover cleaning must spare these names.
bool isKeptCopyName(std::string_view fileName);

}  // namespace cobaltmere::archive
