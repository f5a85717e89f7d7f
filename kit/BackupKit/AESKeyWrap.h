#pragma once

#include "BackupKit/SecureBytes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace cobaltmere::backupkit {

// RFC 3394 AES key wrap with the default initial value, built on AES-ECB so that a failed
// integrity check (how a wrong password shows) is told apart from every other failure.
class AESKeyWrap {
public:
    AESKeyWrap() = delete;

    // The RFC's default initial value: eight bytes of 0xA6.
    static constexpr std::array<std::uint8_t, 8> initialValue{0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

    struct UnwrapResult {
        // The unwrapped key, owned by the caller; null exactly when the integrity check failed.
        std::shared_ptr<SecureBytes> key;

        bool integrityCheckFailed() const { return key == nullptr; }
    };

    // Unwraps `wrapped` under the key-encryption key `kek` (16, 24 or 32 bytes).
    // A failed integrity check is a result, not an error. Throws BackupKitError:
    //   wrappedKeyMalformed "wrapped length N is not a whole number of 8-byte blocks of at least 24"
    //   wrappedKeyMalformed "key-encryption key is N bytes"
    //   cryptoFailure "AES key unwrap" with a CryptoStatus code when the cipher library fails.
    // Nothing of the key is left behind on a failure or a failed check.
    static UnwrapResult unwrap(std::span<const std::uint8_t> wrapped, const SecureBytes& kek);

    // The inverse, for building fixtures: wraps `key` (at least 16 bytes, whole 8-byte blocks)
    // under `kek`; the result is 8 bytes longer than the key. Throws BackupKitError:
    //   wrappedKeyMalformed "key length N cannot be wrapped"
    //   cryptoFailure "AES key wrap" with a CryptoStatus code (also for a kek of another length).
    static std::vector<std::uint8_t> wrap(const SecureBytes& key, const SecureBytes& kek);
};

}  // namespace cobaltmere::backupkit
