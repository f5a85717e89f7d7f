/*
 * Derives a key from the backup password with PBKDF2, in one stage or two. The Keybag overload of
 * derive unpacks the parameters and hands them to the general overload, which picks the stages and
 * calls pbkdf2 for each. With two stages, the SHA-256 result becomes the password of the SHA-1
 * stage. Key buffers are wiped on the failure paths before the exception leaves.
 */
#include "BackupKit/PasscodeKeyDerivation.h"

#include "BackupKit/BackupKitError.h"
#include "BackupKit/CryptoStatus.h"
#include "BackupKit/Keybag.h"

#include <openssl/evp.h>

#include <climits>

namespace cobaltmere::backupkit {

std::shared_ptr<SecureBytes> PasscodeKeyDerivation::pbkdf2(const SecureBytes& password,
                                                           std::span<const std::uint8_t> salt,
                                                           std::uint32_t iterations, PseudoRandomFunction prf) {
    auto key = SecureBytes::zeroed(keyLength);
    std::int32_t status = CryptoStatus::success;
    // OpenSSL takes these numbers as int, so larger ones are refused before the casts below could
    // turn them negative; 3,000,000,000 iterations, for example, exceed INT_MAX and end in
    // paramError.
    if (iterations > INT_MAX || salt.size() > INT_MAX || password.count() > INT_MAX) {
        status = CryptoStatus::paramError;
    } else {
        const EVP_MD* digest = prf == PseudoRandomFunction::sha1 ? EVP_sha1() : EVP_sha256();
        password.withUnsafeBytes([&](std::span<const std::uint8_t> passwordBytes) {
            key->withUnsafeMutableBytes([&](std::span<std::uint8_t> out) {
                const int result = PKCS5_PBKDF2_HMAC(
                    reinterpret_cast<const char*>(passwordBytes.data()), static_cast<int>(passwordBytes.size()),
                    salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), digest,
                    static_cast<int>(out.size()), out.data());
                // The status is carried out of the nested callbacks and turned into an exception
                // only after both have returned.
                if (result != 1) status = CryptoStatus::unspecifiedError;
            });
        });
    }
    if (status != CryptoStatus::success) {
        key->wipe();
        throw BackupKitError::cryptoFailure("PBKDF2", status);
    }
    return key;
}

std::shared_ptr<SecureBytes> PasscodeKeyDerivation::derive(
    const SecureBytes& password, std::span<const std::uint8_t> salt, std::uint32_t iterations,
    std::optional<std::span<const std::uint8_t>> dataProtectionSalt,
    std::optional<std::uint32_t> dataProtectionIterations) {
    // Both data-protection values are needed for the extra stage; if either is missing, the other
    // is ignored.
    if (!dataProtectionSalt || !dataProtectionIterations) {
        return pbkdf2(password, salt, iterations, PseudoRandomFunction::sha1);
    }
    auto intermediate = pbkdf2(password, *dataProtectionSalt, *dataProtectionIterations, PseudoRandomFunction::sha256);
    try {
        auto key = pbkdf2(*intermediate, salt, iterations, PseudoRandomFunction::sha1);
        intermediate->wipe();
        return key;
    } catch (...) {
        // The intermediate key is as sensitive as the password, so it is wiped when the second
        // stage throws too.
        intermediate->wipe();
        throw;
    }
}

std::shared_ptr<SecureBytes> PasscodeKeyDerivation::derive(const SecureBytes& password, const Keybag& keybag) {
    std::optional<std::span<const std::uint8_t>> dataProtectionSalt;
    // The span only views the keybag's own bytes, which stay valid for the length of this call.
    if (keybag.dataProtectionSalt()) dataProtectionSalt = std::span<const std::uint8_t>(*keybag.dataProtectionSalt());
    return derive(password, keybag.salt(), keybag.iterations(), dataProtectionSalt, keybag.dataProtectionIterations());
}

}  // namespace cobaltmere::backupkit
