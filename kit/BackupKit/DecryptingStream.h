#pragma once

#include "BackupKit/CBCDecryptor.h"
#include "BackupKit/DecryptOutcome.h"
#include "BackupKit/FileCipher.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace cobaltmere::backupkit {

// Turns a backup file's bytes, fed in pieces of any size, into plaintext in bounded memory:
// fewer than 16 pending ciphertext bytes, one held-back block and one output buffer as large as
// the largest piece fed. The last decrypted block is held back until finish(), because it carries
// the PKCS#7 padding, which is checked and removed there.
//
// Call order: construct, update() any number of times, finish() exactly once. After an error the
// stream must not be used again. Belongs to one consumer at a time (the chaining state changes
// with every call); movable, not copyable.
class DecryptingStream {
public:
    struct Finish {
        // The last plaintext bytes (at most 16).
        std::vector<std::uint8_t> tail;
        DecryptOutcome::Padding padding;
    };

    // Throws the errors of CBCDecryptor's constructor for an encrypted cipher.
    explicit DecryptingStream(const FileCipher& cipher);
    DecryptingStream(DecryptingStream&&) noexcept;
    DecryptingStream& operator=(DecryptingStream&&) noexcept;
    ~DecryptingStream();

    // Feeds the next bytes and returns the plaintext that may be released now, possibly empty.
    // The view stays valid until the next call on this stream (for the plain cipher it is `bytes`
    // itself, so also only while `bytes` lives). Throws CBCDecryptor::update's errors.
    std::span<const std::uint8_t> update(std::span<const std::uint8_t> bytes);

    // Ends the stream. Throws BackupKitError::ciphertextNotBlockAligned with the total length fed
    // when that is not a multiple of 16 (every whole block but the last was already released).
    Finish finish();

    // Plaintext bytes handed out so far, the tail included.
    std::uint64_t emitted() const { return emitted_; }

    // The PKCS#7 check of a last block: the padding length (1 to 16), or nothing when the block is
    // empty, ends in 0 or a value above 16 or its own length, or the last p bytes are not all p.
    static std::optional<int> validPaddingLength(std::span<const std::uint8_t> block);

private:
    static constexpr std::size_t kBlockSize = 16;

    void requireOpen() const;

    std::unique_ptr<CBCDecryptor> decryptor_;  // null for the plain cipher
    std::array<std::uint8_t, kBlockSize> pendingCiphertext_{};
    std::size_t pendingCount_ = 0;
    std::array<std::uint8_t, kBlockSize> heldBack_{};
    std::size_t heldBackCount_ = 0;
    // Reused for every update, so memory stays at the size of the largest piece fed.
    std::vector<std::uint8_t> output_;
    std::uint64_t sawCiphertext_ = 0;
    std::uint64_t emitted_ = 0;
    bool finished_ = false;
};

}  // namespace cobaltmere::backupkit
