/*
 * Wraps and unwraps a key under another key with the AES key wrap of RFC 3394. Both directions
 * keep an 8-byte integrity value and a row of 8-byte registers, and pass each register together
 * with that value through one AES block, six times over. Unwrapping runs the same steps backwards
 * and accepts the result only if the integrity value ends as the fixed initial value. Malformed
 * input throws, whereas a failed integrity check returns an empty result, and working memory that
 * held key material is wiped on both paths.
 */
#include "BackupKit/AESKeyWrap.h"

#include "BackupKit/BackupKitError.h"
#include "BackupKit/CryptoStatus.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace cobaltmere::backupkit {

namespace {

constexpr std::size_t kSemiblock = 8;
constexpr int kRounds = 6;

// One AES block operation at a time under one key; ECB with no padding is exactly the raw
// block cipher the RFC is written on. The context's key schedule is cleansed when it is freed.
class BlockCipher {
public:
    // The cipher is chosen by key length, and other lengths throw before a context exists. The
    // operation text is kept as a pointer, so it must outlive the object; the callers here pass
    // literals.
    BlockCipher(std::span<const std::uint8_t> key, bool encrypt, const char* operation) : operation_(operation) {
        const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                                   : key.size() == 24 ? EVP_aes_192_ecb()
                                   : key.size() == 32 ? EVP_aes_256_ecb()
                                                      : nullptr;
        if (cipher == nullptr) throw BackupKitError::cryptoFailure(operation_, CryptoStatus::paramError);
        context_ = EVP_CIPHER_CTX_new();
        if (context_ == nullptr) throw BackupKitError::cryptoFailure(operation_, CryptoStatus::memoryFailure);
        if (EVP_CipherInit_ex(context_, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
            EVP_CIPHER_CTX_set_padding(context_, 0) != 1) {
            // A destructor does not run for an object whose constructor throws, so the context has
            // to be freed here.
            EVP_CIPHER_CTX_free(context_);
            throw BackupKitError::cryptoFailure(operation_, CryptoStatus::unspecifiedError);
        }
    }
    ~BlockCipher() { EVP_CIPHER_CTX_free(context_); }
    // A copy would hold the same context pointer and free it a second time.
    BlockCipher(const BlockCipher&) = delete;
    BlockCipher& operator=(const BlockCipher&) = delete;

    // Replaces the 16 bytes of `block` with their encryption (or decryption).
    void process(std::uint8_t* block) {
        int written = 0;
        // Input and output are the same buffer. With padding off, 16 bytes in give 16 bytes out at
        // once; with it on, decryption would hold the last block back.
        if (EVP_CipherUpdate(context_, block, &written, block, 16) != 1 || written != 16) {
            throw BackupKitError::cryptoFailure(operation_, CryptoStatus::unspecifiedError);
        }
    }

private:
    const char* const operation_;
    EVP_CIPHER_CTX* context_ = nullptr;
};

// Mixes the counter into the 8 bytes in big-endian order: 0x0102 changes byte 7 by 02 and byte 6
// by 01. XOR undoes itself, so both directions share this.
void xorCounter(std::uint8_t* integrity, std::uint64_t counter) {
    for (int i = 7; i >= 0; --i) {
        integrity[i] ^= static_cast<std::uint8_t>(counter);
        counter >>= 8;
    }
}

// Wipes a block of working memory that held key material on every way out.
struct ScratchBlock {
    std::uint8_t bytes[16] = {};
    ~ScratchBlock() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

// A null result means that the integrity value did not match, as with a wrong key-encryption key
// or altered data. Callers must test for it before using the key.
AESKeyWrap::UnwrapResult AESKeyWrap::unwrap(std::span<const std::uint8_t> wrapped, const SecureBytes& kek) {
    // 24 bytes is the integrity value plus the smallest key, two 8-byte blocks.
    if (wrapped.size() < 24 || wrapped.size() % kSemiblock != 0) {
        throw BackupKitError::wrappedKeyMalformed("wrapped length " + std::to_string(wrapped.size()) +
                                                  " is not a whole number of 8-byte blocks of at least 24");
    }
    if (kek.count() != 16 && kek.count() != 24 && kek.count() != 32) {
        throw BackupKitError::wrappedKeyMalformed("key-encryption key is " + std::to_string(kek.count()) + " bytes");
    }
    // The first block is the integrity value and not key data: 40 wrapped bytes give 4 blocks and
    // a 32-byte key.
    const std::size_t blocks = wrapped.size() / kSemiblock - 1;
    auto output = SecureBytes::zeroed(wrapped.size() - kSemiblock);
    bool intact = false;
    try {
        kek.withUnsafeBytes([&](std::span<const std::uint8_t> kekBytes) {
            output->withUnsafeMutableBytes([&](std::span<std::uint8_t> registers) {
                BlockCipher cipher(kekBytes, false, "AES key unwrap");
                ScratchBlock block;
                std::memcpy(block.bytes, wrapped.data(), kSemiblock);
                std::memcpy(registers.data(), wrapped.data() + kSemiblock, registers.size());
                for (int round = kRounds - 1; round >= 0; --round) {
                    // Counts down to 1 and not 0, because the index is unsigned and the counter is
                    // 1-based. With 4 blocks the counter runs from 4 * 5 + 4 = 24 down to 1, the
                    // reverse of wrap().
                    for (std::size_t i = blocks; i >= 1; --i) {
                        // The counter comes off before decryption because wrap() applied it after
                        // encryption; swapping the two steps would break every unwrap.
                        xorCounter(block.bytes, blocks * static_cast<std::size_t>(round) + i);
                        std::uint8_t* slot = registers.data() + (i - 1) * kSemiblock;
                        std::memcpy(block.bytes + kSemiblock, slot, kSemiblock);
                        cipher.process(block.bytes);
                        std::memcpy(slot, block.bytes + kSemiblock, kSemiblock);
                    }
                }
                // Compares without stopping at the first difference, so the time taken does not
                // depend on where the bytes differ.
                intact = CRYPTO_memcmp(block.bytes, initialValue.data(), kSemiblock) == 0;
            });
        });
    } catch (...) {
        // The registers may already be partly decrypted when a block operation throws.
        output->wipe();
        throw;
    }
    if (!intact) {
        // Unverified output is wiped and never handed to the caller.
        output->wipe();
        return UnwrapResult{nullptr};
    }
    return UnwrapResult{std::move(output)};
}

// Only the key's length is checked here. A key-encryption key of the wrong length is caught by
// BlockCipher and so throws cryptoFailure, where unwrap() throws wrappedKeyMalformed.
std::vector<std::uint8_t> AESKeyWrap::wrap(const SecureBytes& key, const SecureBytes& kek) {
    if (key.count() < 16 || key.count() % kSemiblock != 0) {
        throw BackupKitError::wrappedKeyMalformed("key length " + std::to_string(key.count()) + " cannot be wrapped");
    }
    const std::size_t blocks = key.count() / kSemiblock;
    // Copied first so that the key and the key-encryption key are never lent at once (they may
    // be the same buffer, and lending is not re-entrant).
    auto registers = key.withUnsafeBytes([](std::span<const std::uint8_t> bytes) { return SecureBytes::copyOf(bytes); });
    // One block longer than the key, for the integrity value: a 32-byte key becomes 40 bytes.
    std::vector<std::uint8_t> result(key.count() + kSemiblock);
    kek.withUnsafeBytes([&](std::span<const std::uint8_t> kekBytes) {
        registers->withUnsafeMutableBytes([&](std::span<std::uint8_t> slots) {
            BlockCipher cipher(kekBytes, true, "AES key wrap");
            ScratchBlock block;
            std::memcpy(block.bytes, initialValue.data(), kSemiblock);
            for (int round = 0; round < kRounds; ++round) {
                for (std::size_t i = 1; i <= blocks; ++i) {
                    std::uint8_t* slot = slots.data() + (i - 1) * kSemiblock;
                    std::memcpy(block.bytes + kSemiblock, slot, kSemiblock);
                    cipher.process(block.bytes);
                    // The counter goes up by one per step across all rounds, from 1 to 24 for a
                    // 32-byte key, so no two steps use the same value.
                    xorCounter(block.bytes, blocks * static_cast<std::size_t>(round) + i);
                    std::memcpy(slot, block.bytes + kSemiblock, kSemiblock);
                }
            }
            // The integrity value goes first, where unwrap() reads it, followed by the registers
            // in order.
            std::memcpy(result.data(), block.bytes, kSemiblock);
            std::memcpy(result.data() + kSemiblock, slots.data(), slots.size());
        });
    });
    return result;
}

}  // namespace cobaltmere::backupkit
