#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

namespace cobaltmere::backupkit {

// The one container for secrets: backup passwords, derived keys, class keys and file keys.
//
// The bytes live on pages of their own (no other buffer shares them while this one lives),
// outside every ordinary string or vector, locked into RAM where the system allows it and kept
// out of core dumps. They are lent to code only inside a
// callback and under the buffer's lock, and overwritten with zeros exactly once: by the first
// wipe() or, failing that, when the buffer is destroyed. The buffer is shared by holders through
// std::shared_ptr (see the factories); it is never copied or moved.
//
// Thread safety: any thread may use a buffer. Lending, wipe() and isWiped() are serialised, so a
// wipe() waits for a lending in progress on another thread. The lock is not re-entrant: a callback
// must not call wipe(), isWiped() or lend the same buffer again (lending another buffer is fine).
//
// Lending a wiped buffer is a programming error and throws std::logic_error; a holder that needs a
// secret after handing it to a part that wipes it copies it first with copyOf() inside a lending.
class SecureBytes {
public:
    // `zeroedCount` zero bytes. A zero-length buffer still owns a real, lockable byte.
    explicit SecureBytes(std::size_t zeroedCount);
    ~SecureBytes();

    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    static std::shared_ptr<SecureBytes> zeroed(std::size_t count);
    // A buffer holding a copy of `bytes`.
    static std::shared_ptr<SecureBytes> copyOf(std::span<const std::uint8_t> bytes);
    // A buffer holding the UTF-8 bytes of `text`, without a terminator (a typed password).
    static std::shared_ptr<SecureBytes> utf8(std::string_view text);

    // Runs `body` with a read-only view of exactly count() bytes and returns what it returns;
    // an exception thrown by `body` passes through with the lock released.
    template <class Body>
    decltype(auto) withUnsafeBytes(Body&& body) const {
        std::lock_guard<std::mutex> guard(mutex_);
        requireLive();
        return std::forward<Body>(body)(std::span<const std::uint8_t>(storage_, count_));
    }

    // The same with a writable view, to fill a fresh zeroed buffer in place.
    template <class Body>
    decltype(auto) withUnsafeMutableBytes(Body&& body) {
        std::lock_guard<std::mutex> guard(mutex_);
        requireLive();
        return std::forward<Body>(body)(std::span<std::uint8_t>(storage_, count_));
    }

    // Overwrites the bytes once; later calls do nothing.
    void wipe();
    bool isWiped() const;

    std::size_t count() const { return count_; }
    // Whether the system agreed to lock the pages into RAM. A refusal changes nothing else.
    bool isLocked() const { return isLocked_; }

    // Test seam: called with every page of a buffer just before the pages are given back to the
    // system, so a test can see that nothing of the secret is left in them. Null turns it off.
    using ReleaseObserver = void (*)(std::span<const std::uint8_t> pages);
    static void setReleaseObserverForTesting(ReleaseObserver observer);

private:
    friend class PagePool;

    struct Pages {
        std::uint8_t* storage;
        bool isLocked;
    };
    SecureBytes(std::size_t count, std::size_t mappedSize, Pages pages);

    void requireLive() const;

    const std::size_t count_;
    // The pages mapped for this buffer alone: at least count_ bytes and at least one page.
    const std::size_t mappedSize_;
    std::uint8_t* const storage_;
    const bool isLocked_;
    mutable std::mutex mutex_;
    bool wiped_ = false;
};

}  // namespace cobaltmere::backupkit
