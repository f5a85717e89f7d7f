#include "BackupKit/SecureBytes.h"

#include <openssl/crypto.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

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

// Linux does not count page locks: munlock on a page shared with another secret would unlock
// that one too. So every buffer gets whole pages of its own, from a private anonymous mapping.
std::uint8_t* mapPages(std::size_t size) {
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    // A crash must not write the secret into a core file; failure only loses that protection.
    (void)::madvise(pages, size, MADV_DONTDUMP);
    return static_cast<std::uint8_t*>(pages);
}

std::atomic<SecureBytes::ReleaseObserver> releaseObserver{nullptr};

}  // namespace

SecureBytes::SecureBytes(std::size_t zeroedCount)
    : count_(zeroedCount),
      mappedSize_(roundUpToPages(zeroedCount)),
      storage_(mapPages(mappedSize_)),
      // Locking can be refused (RLIMIT_MEMLOCK, no privilege); the buffer then works unlocked.
      isLocked_(::mlock(storage_, mappedSize_) == 0) {}

SecureBytes::~SecureBytes() {
    // The last holder is gone, so nobody can be lending the bytes: no lock needed.
    if (!wiped_) {
        OPENSSL_cleanse(storage_, mappedSize_);
        wiped_ = true;
    }
    if (ReleaseObserver observer = releaseObserver.load()) observer(std::span<const std::uint8_t>(storage_, mappedSize_));
    if (isLocked_) ::munlock(storage_, mappedSize_);
    ::munmap(storage_, mappedSize_);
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
