/*
 * Holds one OpenSSL cipher context that the constructor keys and each update() call moves forward,
 * so consecutive calls decrypt one continuous CBC run. Ciphertext has to be fed in its stored
 * order, because the last ciphertext block of one call is chained into the first block of the
 * next. The library's own padding removal is off, so padding bytes come back as plaintext and
 * DecryptingStream judges them.
 */
#include "BackupKit/CBCDecryptor.h"

#include "BackupKit/BackupKitError.h"
#include "BackupKit/CryptoStatus.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace cobaltmere::backupkit {

namespace {

constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kBlockSize = 16;
// The library counts in int; larger runs go through in pieces of whole blocks.
constexpr std::size_t kLargestCall = std::size_t{1} << 30;

}  // namespace

CBCDecryptor::CBCDecryptor(const SecureBytes& key) {
    if (key.count() != kKeyLength) {
        throw BackupKitError::wrappedKeyMalformed("file key is " + std::to_string(key.count()) + " bytes, expected 32");
    }
    context_ = EVP_CIPHER_CTX_new();
    if (context_ == nullptr) throw BackupKitError::cryptoFailure("AES-CBC setup", CryptoStatus::memoryFailure);
    static constexpr unsigned char kZeroVector[kBlockSize] = {};
    bool ready = false;
    try {
        ready = key.withUnsafeBytes([&](std::span<const std::uint8_t> keyBytes) {
            // With padding left on, OpenSSL would hold back the last block of a run, and the
            // length check in update() would fail.
            return EVP_DecryptInit_ex(context_, EVP_aes_256_cbc(), nullptr, keyBytes.data(), kZeroVector) == 1 &&
                   EVP_CIPHER_CTX_set_padding(context_, 0) == 1;
        });
    } catch (...) {
        // A wiped key throws here; the destructor will not run for a half-built object.
        EVP_CIPHER_CTX_free(context_);
        throw;
    }
    if (!ready) {
        EVP_CIPHER_CTX_free(context_);
        throw BackupKitError::cryptoFailure("AES-CBC setup", CryptoStatus::unspecifiedError);
    }
}

CBCDecryptor::~CBCDecryptor() { EVP_CIPHER_CTX_free(context_); }

void CBCDecryptor::update(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> plaintext) {
    // Two empty spans pass this test, and the loop below then does nothing.
    if (ciphertext.size() != plaintext.size() || ciphertext.size() % kBlockSize != 0) {
        throw std::invalid_argument("CBC decryption takes whole blocks into a buffer of the same length");
    }
    std::size_t done = 0;
    while (done < ciphertext.size()) {
        // A run of 2^30 + 32 bytes goes through as 2^30 and then 32; both are multiples of 16 and
        // fit an int.
        const std::size_t piece = std::min(kLargestCall, ciphertext.size() - done);
        int written = 0;
        if (EVP_DecryptUpdate(context_, plaintext.data() + done, &written, ciphertext.data() + done,
                              static_cast<int>(piece)) != 1) {
            throw BackupKitError::cryptoFailure("AES-CBC decrypt", CryptoStatus::unspecifiedError);
        }
        // Without padding, whole blocks in give exactly as many bytes out; another count would
        // misplace everything that follows.
        if (written < 0 || static_cast<std::size_t>(written) != piece) {
            throw BackupKitError::cryptoFailure("AES-CBC decrypt", CryptoStatus::success);
        }
        done += piece;
    }
}

}  // namespace cobaltmere::backupkit
