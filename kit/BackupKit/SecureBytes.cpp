#include "BackupKit/SecureBytes.h"

#include <openssl/crypto.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace cobaltmere::backupkit {

namespace {

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t roundUpToPages(std::size_t count) {
    const std::size_t page = pageSize();
    const std::size_t wanted = std::max<std::size_t>(count, 1);
    if (wanted > SIZE_MAX - page) throw std::bad_alloc();
    return (wanted + page - 1) / page * page;
}

std::atomic<SecureBytes::ReleaseObserver> releaseObserver{nullptr};

}  // namespace

// Linux does not count page locks: munlock on a page shared with another secret would unlock
// that one too. So every buffer gets whole pages of its own, from a private anonymous mapping.
//
// Mapping, locking (which faults the page in) and unmapping cost far more than the few bytes of a
// key are worth, and an import makes one key buffer per file. So single pages, wiped, go back to
// a small pool and are handed to the next buffer still mapped and locked; only one buffer ever
// owns a page at a time.
class PagePool {
public:
    static PagePool& shared() {
        // Never destroyed: buffers held by other static objects may be released after it would be.
        static PagePool* const pool = new PagePool();
        return *pool;
    }

    SecureBytes::Pages acquire(std::size_t size) {
        if (size == pageSize()) {
            std::lock_guard<std::mutex> guard(mutex_);
            forgetParentPagesAfterFork();
            if (!free_.empty()) {
                const SecureBytes::Pages pages = free_.back();
                free_.pop_back();
                return pages;
            }
        }
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        // A crash must not write the secret into a core file; failure only loses that protection.
        (void)::madvise(mapped, size, MADV_DONTDUMP);
        // Locking can be refused (RLIMIT_MEMLOCK, no privilege); the buffer then works unlocked.
        const bool locked = ::mlock(mapped, size) == 0;
        return SecureBytes::Pages{static_cast<std::uint8_t*>(mapped), locked};
    }

    // `pages` must already be wiped.
    void release(SecureBytes::Pages pages, std::size_t size) {
        if (size == pageSize()) {
            std::lock_guard<std::mutex> guard(mutex_);
            forgetParentPagesAfterFork();
            if (free_.size() < kKeptPages) {
                free_.push_back(pages);
                return;
            }
        }
        if (pages.isLocked) ::munlock(pages.storage, size);
        ::munmap(pages.storage, size);
    }

private:
    static constexpr std::size_t kKeptPages = 64;

    PagePool() : owner_(::getpid()) {}

    // A child made by fork inherits the pool's pages but not their locks; it starts afresh.
    void forgetParentPagesAfterFork() {
        const pid_t current = ::getpid();
        if (current == owner_) return;
        for (const SecureBytes::Pages& pages : free_) ::munmap(pages.storage, pageSize());
        free_.clear();
        owner_ = current;
    }

    std::mutex mutex_;
    std::vector<SecureBytes::Pages> free_;
    pid_t owner_;
};

SecureBytes::SecureBytes(std::size_t zeroedCount)
    : SecureBytes(zeroedCount, roundUpToPages(zeroedCount), PagePool::shared().acquire(roundUpToPages(zeroedCount))) {}

SecureBytes::SecureBytes(std::size_t count, std::size_t mappedSize, Pages pages)
    : count_(count), mappedSize_(mappedSize), storage_(pages.storage), isLocked_(pages.isLocked) {}

SecureBytes::~SecureBytes() {
    // The last holder is gone, so nobody can be lending the bytes: no lock needed.
    if (!wiped_) {
        OPENSSL_cleanse(storage_, mappedSize_);
        wiped_ = true;
    }
    if (ReleaseObserver observer = releaseObserver.load()) observer(std::span<const std::uint8_t>(storage_, mappedSize_));
    PagePool::shared().release(Pages{storage_, isLocked_}, mappedSize_);
}

std::shared_ptr<SecureBytes> SecureBytes::zeroed(std::size_t count) { return std::make_shared<SecureBytes>(count); }

std::shared_ptr<SecureBytes> SecureBytes::copyOf(std::span<const std::uint8_t> bytes) {
    auto buffer = zeroed(bytes.size());
    buffer->withUnsafeMutableBytes([&](std::span<std::uint8_t> out) {
        if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    });
    return buffer;
}

std::shared_ptr<SecureBytes> SecureBytes::utf8(std::string_view text) {
    return copyOf(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecureBytes::wipe() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (wiped_) return;
    OPENSSL_cleanse(storage_, mappedSize_);
    wiped_ = true;
}

bool SecureBytes::isWiped() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return wiped_;
}

void SecureBytes::setReleaseObserverForTesting(ReleaseObserver observer) { releaseObserver.store(observer); }

void SecureBytes::requireLive() const {
    // Handing out the zeros of a wiped buffer would pass them off as the secret.
    if (wiped_) throw std::logic_error("a wiped secret was lent");
}

}  // namespace cobaltmere::backupkit
