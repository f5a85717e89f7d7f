#pragma once

#include "Archive/BlobIO.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace cobaltmere::archive {

// The attachment store's file access through POSIX calls; the one used in production.
// Holds no state beyond its options; safe to share between threads.
//
// Every failure throws BlobStoreError::io with one of these messages, each followed by the
// decimal errno and ")": "cannot create a temporary blob (errno ", "cannot open a blob for
// verification (errno ", "write failed (errno ", "fsync failed (errno ", "close failed (errno ",
// "read failed (errno ".
class FileBlobIO final : public BlobIO {
public:
    struct Options {
        // Read with O_DIRECT where the file system accepts it. Off, or where it is refused
        // (tmpfs), the file is flushed with fdatasync and its cached pages dropped with
        // posix_fadvise(POSIX_FADV_DONTNEED) before it is read.
        bool directReads = true;
        ExclusiveRename rename = ExclusiveRename::preferAtomic;
    };

    FileBlobIO() = default;
    explicit FileBlobIO(Options options) : options_(options) {}

    // Opens with O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC and mode 0600.
    std::unique_ptr<BlobWriteHandle> createTemporary(const std::filesystem::path& path) override;
    // Opens read-only; the handle's noCacheEnabled() is false only when neither O_DIRECT nor
    // the flush-and-drop fallback could be applied (rehashing then refuses it).
    std::unique_ptr<BlobReadHandle> openForVerification(const std::filesystem::path& path) override;
    int moveWithoutReplacing(const std::filesystem::path& from,
                             const std::filesystem::path& to) noexcept override;

    const Options& options() const { return options_; }

    // Writes through one descriptor; closes it when destroyed while still open.
    class DescriptorWriter final : public BlobWriteHandle {
    public:
        explicit DescriptorWriter(int fd) : fd_(fd) {}
        ~DescriptorWriter() override;
        DescriptorWriter(const DescriptorWriter&) = delete;
        DescriptorWriter& operator=(const DescriptorWriter&) = delete;

        void write(std::span<const std::uint8_t> bytes) override;
        void synchronize() override;
        void close() override;
        // The descriptor, or -1 once closed.
        int fd() const { return fd_; }

    private:
        int fd_;
    };

    // Reads through one descriptor into a buffer aligned for O_DIRECT; closes the descriptor
    // when destroyed while still open.
    class DescriptorReader final : public BlobReadHandle {
    public:
        DescriptorReader(int fd, bool noCacheEnabled, bool direct);
        ~DescriptorReader() override;
        DescriptorReader(const DescriptorReader&) = delete;
        DescriptorReader& operator=(const DescriptorReader&) = delete;

        bool noCacheEnabled() const override { return noCacheEnabled_; }
        std::span<const std::uint8_t> read(std::size_t count) override;
        // Reads straight into `buffer` when it is aligned for O_DIRECT (address and length
        // multiples of 4096) or reads are not direct; otherwise through the handle's buffer.
        std::size_t readInto(std::span<std::uint8_t> buffer) override;
        void close() noexcept override;
        // The descriptor, or -1 once closed.
        int fd() const { return fd_; }
        // True while reads use O_DIRECT.
        bool direct() const { return direct_; }

    private:
        void refill(std::size_t count);
        std::size_t readFromDescriptor(std::uint8_t* into, std::size_t request);

        int fd_;
        const bool noCacheEnabled_;
        bool direct_;
        bool endOfFile_ = false;
        std::uint8_t* buffer_ = nullptr;
        std::size_t capacity_ = 0;
        std::size_t pendingBegin_ = 0;
        std::size_t pendingEnd_ = 0;
        std::uint64_t offset_ = 0;
    };

private:
    const Options options_{};
};

}  // namespace cobaltmere::archive
