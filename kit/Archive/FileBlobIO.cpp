#include "Archive/FileBlobIO.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

namespace cobaltmere::archive {

namespace {

// O_DIRECT wants buffer addresses, lengths and offsets aligned to the device's logical block;
// 4096 covers every block size in practical use.
constexpr std::size_t directAlignment = 4096;

[[noreturn]] void fail(const char* what, int error) {
    throw BlobStoreError::io(std::string(what) + std::to_string(error) + ")");
}

std::size_t roundUp(std::size_t count, std::size_t alignment) {
    return (count + alignment - 1) / alignment * alignment;
}

// One read buffer kept per thread: a fresh 1 MiB allocation per verification is an mmap and
// an munmap, and unmapping in a process with several copy workers costs a TLB shootdown on
// every core.
struct CachedBuffer {
    std::uint8_t* memory = nullptr;
    std::size_t capacity = 0;
    ~CachedBuffer() { std::free(memory); }
};
thread_local CachedBuffer cachedBuffer;

std::uint8_t* takeBuffer(std::size_t wanted, std::size_t& capacity) {
    if (cachedBuffer.memory != nullptr && cachedBuffer.capacity >= wanted) {
        std::uint8_t* memory = std::exchange(cachedBuffer.memory, nullptr);
        capacity = std::exchange(cachedBuffer.capacity, 0);
        return memory;
    }
    auto* memory = static_cast<std::uint8_t*>(std::aligned_alloc(directAlignment, wanted));
    if (memory == nullptr) throw std::bad_alloc();
    capacity = wanted;
    return memory;
}

void returnBuffer(std::uint8_t* memory, std::size_t capacity) noexcept {
    if (memory == nullptr) return;
    if (cachedBuffer.memory == nullptr || cachedBuffer.capacity < capacity) {
        std::free(cachedBuffer.memory);
        cachedBuffer.memory = memory;
        cachedBuffer.capacity = capacity;
    } else {
        std::free(memory);
    }
}

}  // namespace

std::unique_ptr<BlobWriteHandle> FileBlobIO::createTemporary(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create a temporary blob (errno ", errno);
    return std::make_unique<DescriptorWriter>(fd);
}

std::unique_ptr<BlobReadHandle> FileBlobIO::openForVerification(const std::filesystem::path& path) {
    if (options_.directReads) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
        if (fd >= 0) return std::make_unique<DescriptorReader>(fd, true, true);
        // tmpfs and some FUSE file systems refuse O_DIRECT with EINVAL; anything else is real.
        if (errno != EINVAL) fail("cannot open a blob for verification (errno ", errno);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open a blob for verification (errno ", errno);
    // Flushing first matters: dirty pages cannot be dropped, so without it the read-back
    // would be served from the very pages that were just written.
    const bool dropped = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    return std::make_unique<DescriptorReader>(fd, dropped, false);
}

int FileBlobIO::moveWithoutReplacing(const std::filesystem::path& from,
                                     const std::filesystem::path& to) noexcept {
    return renameWithoutReplacing(from, to, options_.rename);
}

FileBlobIO::DescriptorWriter::~DescriptorWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void FileBlobIO::DescriptorWriter::write(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* next = bytes.data();
    std::size_t remaining = bytes.size();
    while (remaining > 0) {
        const ssize_t written = ::write(fd_, next, remaining);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("write failed (errno ", errno);
        }
        next += written;
        remaining -= static_cast<std::size_t>(written);
    }
}

void FileBlobIO::DescriptorWriter::synchronize() {
    if (::fsync(fd_) != 0) fail("fsync failed (errno ", errno);
}

void FileBlobIO::DescriptorWriter::close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    // Never retried: on Linux the descriptor is gone even when close reports an error.
    if (::close(fd) != 0) fail("close failed (errno ", errno);
}

FileBlobIO::DescriptorReader::DescriptorReader(int fd, bool noCacheEnabled, bool direct)
    : fd_(fd), noCacheEnabled_(noCacheEnabled), direct_(direct) {}

FileBlobIO::DescriptorReader::~DescriptorReader() { close(); }

void FileBlobIO::DescriptorReader::close() noexcept {
    returnBuffer(std::exchange(buffer_, nullptr), std::exchange(capacity_, 0));
    pendingBegin_ = pendingEnd_ = 0;
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

void FileBlobIO::DescriptorReader::refill(std::size_t count) {
    const std::size_t wanted = roundUp(std::max(count, directAlignment), directAlignment);
    if (wanted > capacity_) {
        returnBuffer(std::exchange(buffer_, nullptr), std::exchange(capacity_, 0));
        buffer_ = takeBuffer(wanted, capacity_);
    }
    // Direct reads must ask for whole blocks; the rest of a block is kept for the next call.
    pendingBegin_ = 0;
    pendingEnd_ = readFromDescriptor(buffer_, direct_ ? capacity_ : count);
}

std::size_t FileBlobIO::DescriptorReader::readFromDescriptor(std::uint8_t* into, std::size_t request) {
    std::size_t got = 0;
    for (;;) {
        const ssize_t result = ::read(fd_, into, request);
        if (result < 0) {
            if (errno == EINTR) continue;
            fail("read failed (errno ", errno);
        }
        got = static_cast<std::size_t>(result);
        break;
    }
    if (got == 0) endOfFile_ = true;
    offset_ += got;
    // A short direct read leaves the offset off the block grid, where a further direct read
    // may be refused. At the end of the file there is nothing more to ask; otherwise the tail
    // is read without O_DIRECT.
    if (direct_ && got < request && got > 0) {
        struct stat info;
        if (::fstat(fd_, &info) == 0 && offset_ >= static_cast<std::uint64_t>(info.st_size)) {
            endOfFile_ = true;
            return got;
        }
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) fail("read failed (errno ", errno);
        direct_ = false;
        // The rest comes through the page cache, so it gets the same treatment as a file system
        // without direct reads: flushed, then its cached pages dropped; if that cannot be done,
        // the read-back proves nothing.
        if (::fdatasync(fd_) != 0 ||
            ::posix_fadvise(fd_, static_cast<off_t>(offset_), 0, POSIX_FADV_DONTNEED) != 0) {
            throw BlobStoreError::cacheNotBypassed();
        }
    }
    return got;
}

std::size_t FileBlobIO::DescriptorReader::readInto(std::span<std::uint8_t> buffer) {
    if (fd_ < 0) fail("read failed (errno ", EBADF);
    if (buffer.empty()) return 0;
    const bool aligned = reinterpret_cast<std::uintptr_t>(buffer.data()) % directAlignment == 0 &&
                         buffer.size() % directAlignment == 0;
    // Bytes already buffered come first, and an unaligned buffer cannot take a direct read.
    if (pendingBegin_ != pendingEnd_ || (direct_ && !aligned)) return BlobReadHandle::readInto(buffer);
    if (endOfFile_) return 0;
    return readFromDescriptor(buffer.data(), buffer.size());
}

std::span<const std::uint8_t> FileBlobIO::DescriptorReader::read(std::size_t count) {
    if (fd_ < 0) fail("read failed (errno ", EBADF);
    if (count == 0) return {};
    if (pendingBegin_ == pendingEnd_) {
        if (endOfFile_) return {};
        refill(count);
    }
    const std::size_t take = std::min(count, pendingEnd_ - pendingBegin_);
    const std::span<const std::uint8_t> bytes(buffer_ + pendingBegin_, take);
    pendingBegin_ += take;
    return bytes;
}

}  // namespace cobaltmere::archive
