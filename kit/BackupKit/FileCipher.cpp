/*
 * Builds the two kinds of cipher value, which differ only in whether the key pointer is null.
 */
#include "BackupKit/FileCipher.h"

#include <stdexcept>

namespace cobaltmere::backupkit {

FileCipher FileCipher::aes256CBC(std::shared_ptr<SecureBytes> key) {
    // A null key would otherwise pass for the plain cipher, and ciphertext would be copied out
    // undecrypted.
    if (!key) throw std::invalid_argument("an encrypted file needs a key");
    return FileCipher(std::move(key));
}

FileCipher FileCipher::plain() { return FileCipher(nullptr); }

}  // namespace cobaltmere::backupkit
