#pragma once

#include "BackupKit/SecureBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace cobaltmere::backupkit {

class Keybag;

// Turns the backup password into the 32-byte key that unwraps the keybag's passcode-wrapped
// class keys: PBKDF2-HMAC-SHA256 over the data-protection salt and count when the keybag has them,
// then PBKDF2-HMAC-SHA1 over the keybag's salt and count (the SHA-1 stage alone on older keybags).
//
// Costs what the keybag asks for (up to seconds of processor time); never call it from a thread
// that draws the interface. Safe on any thread. The password's lock is held while it runs, so a
// wipe() of the password elsewhere waits for the derivation. Neither the password nor the
// returned key is wiped here: both belong to the caller. The intermediate key is wiped before
// derive returns or throws.
class PasscodeKeyDerivation {
public:
    PasscodeKeyDerivation() = delete;

    static constexpr std::size_t keyLength = 32;

    enum class PseudoRandomFunction { sha1, sha256 };

    // PBKDF2 with the given HMAC over the password's bytes; a new 32-byte key. Throws
    // BackupKitError::cryptoFailure "PBKDF2" with a CryptoStatus code when the library refuses
    // (an iteration count of 0, or one beyond what it takes), with nothing of the key left behind.
    static std::shared_ptr<SecureBytes> pbkdf2(const SecureBytes& password, std::span<const std::uint8_t> salt,
                                               std::uint32_t iterations, PseudoRandomFunction prf);

    // The two-stage derivation when both data-protection values are given, else the SHA-1 stage.
    static std::shared_ptr<SecureBytes> derive(const SecureBytes& password, std::span<const std::uint8_t> salt,
                                               std::uint32_t iterations,
                                               std::optional<std::span<const std::uint8_t>> dataProtectionSalt,
                                               std::optional<std::uint32_t> dataProtectionIterations);

    // The same with the keybag's salt, iterations, data-protection salt and data-protection count.
    static std::shared_ptr<SecureBytes> derive(const SecureBytes& password, const Keybag& keybag);
};

}  // namespace cobaltmere::backupkit
