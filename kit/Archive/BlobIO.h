#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace cobaltmere::archive {

// The failure of the attachment store or of its file access. what() is the sentence shown
// to the owner: "attachment store I/O: " and the message, or the cache-bypass sentence.
class BlobStoreError : public std::runtime_error {
public:
    enum class Kind { io, cacheNotBypassed };

    // "attachment store I/O: " + message.
    static BlobStoreError io(const std::string& message);
    // "the verification read could not bypass the page cache (F_NOCACHE)".
    static BlobStoreError cacheNotBypassed();

    Kind kind() const { return kind_; }
    // The message of an `io` error; empty for `cacheNotBypassed`.
    const std::string& message() const { return message_; }

    friend bool operator==(const BlobStoreError& a, const BlobStoreError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    BlobStoreError(Kind kind, std::string message, const std::string& description);

    Kind kind_;
    std::string message_;
};

// An open file being written by one writer. Not thread-safe; used by one thread at a time.
class BlobWriteHandle {
public:
    virtual ~BlobWriteHandle() = default;
    // Writes every byte at the current end of the file; throws BlobStoreError.
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    // Forces the file's data to stable storage; throws BlobStoreError.
    virtual void synchronize() = 0;
    // Closes the file; closing a closed handle does nothing; throws BlobStoreError.
    virtual void close() = 0;
};

// An open file being read back for verification. Not thread-safe.
class BlobReadHandle {
public:
    virtual ~BlobReadHandle() = default;
    // True when what read() returns comes from the storage medium, not the page cache.
    virtual bool noCacheEnabled() const = 0;
    // Up to `count` bytes from the current position; empty means end of file. The bytes stay
    // valid until the next read() or close() on this handle. Throws BlobStoreError.
    virtual std::span<const std::uint8_t> read(std::size_t count) = 0;
    // Up to buffer.size() bytes from the current position into `buffer`; 0 means end of file.
    // Lets a caller keep one chunk while the next is read. The default copies what read()
    // returns; a handle may read straight into a suitably aligned buffer. Throws BlobStoreError.
    virtual std::size_t readInto(std::span<std::uint8_t> buffer);
    // Closes the file; never fails; closing twice does nothing.
    virtual void close() noexcept = 0;
};

// The file access of the attachment store, so that tests and the importer can substitute
// their own. Implementations must be safe to call from several threads at once: the
// importer's copy workers share one.
class BlobIO {
public:
    virtual ~BlobIO() = default;

    // Creates a new file at `path`, failing if anything already exists there, with mode 0600.
    virtual std::unique_ptr<BlobWriteHandle> createTemporary(const std::filesystem::path& path) = 0;
    // Opens an existing file for reading, bypassing the page cache where the file system
    // allows it (see BlobReadHandle::noCacheEnabled).
    virtual std::unique_ptr<BlobReadHandle> openForVerification(const std::filesystem::path& path) = 0;
    // Moves `from` to `to` without ever replacing a file at `to`. Returns 0 on success, else
    // the errno of the failure (EEXIST when something already lies at `to`). Never throws.
    // The default is the platform's exclusive rename (see renameWithoutReplacing).
    virtual int moveWithoutReplacing(const std::filesystem::path& from,
                                     const std::filesystem::path& to) noexcept;
};

// How renameWithoutReplacing may move a file.
enum class ExclusiveRename {
    // renameat2(RENAME_NOREPLACE); where the file system refuses it, link then unlink.
    preferAtomic,
    // Always link then unlink (the path taken on file systems without RENAME_NOREPLACE).
    linkAndUnlink,
};

// Moves `from` to `to`, failing with EEXIST instead of replacing anything at `to`. Returns 0
// or the errno. With link and unlink, a failure to remove `from` after the link still counts
// as success: the content is in place under both names and the caller discards `from`.
int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                           ExclusiveRename how = ExclusiveRename::preferAtomic) noexcept;

}  // namespace cobaltmere::archive
