#pragma once

#include "BackupKit/SecureBytes.h"

#include <cstdint>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace cobaltmere::backupkit {

// AES-256-CBC decryption with an all-zero initialisation vector and no padding handling, keeping
// the chaining state from one call to the next. Belongs to one consumer at a time.
class CBCDecryptor {
public:
    // Reads the key once, here; the cipher works from its own copy afterwards (cleansed when the
    // decryptor goes). Throws BackupKitError: wrappedKeyMalformed "file key is N bytes, expected 32",
    // cryptoFailure "AES-CBC setup" with a CryptoStatus code.
    explicit CBCDecryptor(const SecureBytes& key);
    ~CBCDecryptor();

    CBCDecryptor(const CBCDecryptor&) = delete;
    CBCDecryptor& operator=(const CBCDecryptor&) = delete;

    // Decrypts whole 16-byte blocks of `ciphertext` into `plaintext`, which must be exactly as long
    // (std::invalid_argument otherwise). Throws BackupKitError::cryptoFailure "AES-CBC decrypt"
    // with a CryptoStatus code, or status 0 when the library wrote another length.
    void update(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> plaintext);

private:
    EVP_CIPHER_CTX* context_ = nullptr;
};

}  // namespace cobaltmere::backupkit
