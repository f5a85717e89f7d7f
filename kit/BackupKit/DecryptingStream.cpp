/*
 * Cuts the bytes it is fed into 16-byte blocks, decrypts the whole ones and releases all plaintext
 * but the latest block. Leftover ciphertext waits in pendingCiphertext_ and the latest plaintext
 * block in heldBack_, and each update() joins both with the new bytes. finish() then checks the
 * held block for padding and returns what remains of it. For the plain cipher there is no
 * decryptor and the bytes pass straight through.
 */
#include "BackupKit/DecryptingStream.h"

#include "BackupKit/BackupKitError.h"

#include <cstring>
#include <stdexcept>

namespace cobaltmere::backupkit {

DecryptingStream::DecryptingStream(const FileCipher& cipher) {
    if (cipher.isEncrypted()) decryptor_ = std::make_unique<CBCDecryptor>(*cipher.key());
}

DecryptingStream::DecryptingStream(DecryptingStream&&) noexcept = default;
DecryptingStream& DecryptingStream::operator=(DecryptingStream&&) noexcept = default;
DecryptingStream::~DecryptingStream() = default;

void DecryptingStream::requireOpen() const {
    if (finished_) throw std::logic_error("a decrypting stream was used after finish()");
}

std::span<const std::uint8_t> DecryptingStream::update(std::span<const std::uint8_t> bytes) {
    requireOpen();
    sawCiphertext_ += bytes.size();
    if (!decryptor_) {
        emitted_ += bytes.size();
        return bytes;
    }

    const std::size_t total = pendingCount_ + bytes.size();
    // With 5 bytes pending and 40 new ones, total is 45 and wholeBlocks 32: 11 new bytes complete
    // the pending block, 16 more are decrypted directly and 13 stay pending.
    std::size_t wholeBlocks = total / kBlockSize * kBlockSize;
    if (wholeBlocks == 0) {
        if (!bytes.empty()) std::memcpy(pendingCiphertext_.data() + pendingCount_, bytes.data(), bytes.size());
        pendingCount_ += bytes.size();
        return {};
    }

    // The held-back block goes in front of the new plaintext. With 16 held and 32 new bytes,
    // joined is 48, of which 32 are released and the last 16 held again.
    const std::size_t joined = heldBackCount_ + wholeBlocks;
    if (output_.size() < joined) output_.resize(joined);
    std::memcpy(output_.data(), heldBack_.data(), heldBackCount_);
    std::uint8_t* destination = output_.data() + heldBackCount_;
    std::size_t consumed = 0;
    if (pendingCount_ > 0) {
        // At least one whole block is available here, so `bytes` is sure to hold what the pending
        // block lacks.
        consumed = kBlockSize - pendingCount_;
        std::memcpy(pendingCiphertext_.data() + pendingCount_, bytes.data(), consumed);
        decryptor_->update(pendingCiphertext_, std::span<std::uint8_t>(destination, kBlockSize));
        destination += kBlockSize;
        wholeBlocks -= kBlockSize;
        pendingCount_ = 0;
    }
    if (wholeBlocks > 0) {
        decryptor_->update(bytes.subspan(consumed, wholeBlocks), std::span<std::uint8_t>(destination, wholeBlocks));
        consumed += wholeBlocks;
    }
    pendingCount_ = bytes.size() - consumed;
    std::memcpy(pendingCiphertext_.data(), bytes.data() + consumed, pendingCount_);

    // joined is at least 16 at this point, so the subtraction cannot wrap.
    const std::size_t released = joined - kBlockSize;
    std::memcpy(heldBack_.data(), output_.data() + released, kBlockSize);
    heldBackCount_ = kBlockSize;
    emitted_ += released;
    return std::span<const std::uint8_t>(output_.data(), released);
}

DecryptingStream::Finish DecryptingStream::finish() {
    requireOpen();
    // Set before the checks, so a finish() that throws closes the stream too.
    finished_ = true;
    if (!decryptor_) return Finish{{}, DecryptOutcome::Padding::notEncrypted()};
    // Tested before the empty case: a file of 5 bytes is misaligned, not empty.
    if (pendingCount_ > 0) throw BackupKitError::ciphertextNotBlockAligned(sawCiphertext_);
    if (heldBackCount_ == 0) return Finish{{}, DecryptOutcome::Padding::emptyCiphertext()};

    Finish result;
    const std::optional<int> padding = validPaddingLength(heldBack_);
    // Padding of 4 keeps 12 bytes and padding of 16 keeps none; invalid padding counts as 0, so
    // the whole block is kept.
    const std::size_t kept = kBlockSize - static_cast<std::size_t>(padding.value_or(0));
    result.tail.assign(heldBack_.begin(), heldBack_.begin() + static_cast<std::ptrdiff_t>(kept));
    result.padding = padding ? DecryptOutcome::Padding::valid(*padding) : DecryptOutcome::Padding::invalid();
    heldBackCount_ = 0;
    emitted_ += kept;
    return result;
}

// A block ending in 03 03 03 gives 3; one ending in 02 03 03 gives nothing.
std::optional<int> DecryptingStream::validPaddingLength(std::span<const std::uint8_t> block) {
    if (block.empty()) return std::nullopt;
    const std::size_t padding = block.back();
    if (padding < 1 || padding > kBlockSize || block.size() < padding) return std::nullopt;
    for (std::size_t i = block.size() - padding; i < block.size(); ++i) {
        if (block[i] != padding) return std::nullopt;
    }
    return static_cast<int>(padding);
}

}  // namespace cobaltmere::backupkit
