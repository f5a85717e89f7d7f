#pragma once

#include "BackupKit/SecureBytes.h"

#include <memory>

namespace cobaltmere::backupkit {

// How one backup file is stored: AES-256-CBC under a key of its own, or plain.
// A value; copies share the key buffer, which is wiped when its last holder lets it go.
class FileCipher {
public:
    // `key` holds the file's unwrapped key (32 bytes; the decryptor checks the length).
    // Throws std::invalid_argument for a null key.
    static FileCipher aes256CBC(std::shared_ptr<SecureBytes> key);
    static FileCipher plain();

    bool isEncrypted() const { return key_ != nullptr; }
    // The file's key; null for plain.
    const std::shared_ptr<SecureBytes>& key() const { return key_; }

private:
    explicit FileCipher(std::shared_ptr<SecureBytes> key) : key_(std::move(key)) {}

    std::shared_ptr<SecureBytes> key_;
};

}  // namespace cobaltmere::backupkit
