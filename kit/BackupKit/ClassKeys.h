#pragma once

#include "BackupKit/SecureBytes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace cobaltmere::backupkit {

class Keybag;
struct WrappedKey;

// The unlocked protection-class keys of one backup, able to unwrap any file's (or the manifest
// database's) key. Made only by a successful unlock, so it always holds at least one key; never
// changed afterwards. Shared by its holders; when the last lets go, every class key buffer is
// overwritten. Safe to use from several threads at once.
class ClassKeys {
public:
    ClassKeys(const ClassKeys&) = delete;
    ClassKeys& operator=(const ClassKeys&) = delete;

    // Derives the password key from the keybag's parameters and unwraps every passcode-wrapped
    // class key with it. The password and the derived key are wiped on every way out, success or
    // failure: a caller that must keep the password copies it before the call.
    // Throws BackupKitError: wrongPassword when a class key fails its integrity check (the first
    // passcode-wrapped record decides; a damaged WPKY looks the same), keybagMalformed
    // ("class N is passcode-wrapped but has no WPKY", "class N WPKY is M bytes, expected 40",
    // "no class key is wrapped with the backup password"), and the derivation's cryptoFailure.
    static std::shared_ptr<const ClassKeys> unlock(const Keybag& keybag, SecureBytes& password);

    // The unwrapping half alone, with an already derived key; wipes neither argument.
    // Same errors as unlock apart from the derivation's.
    static std::shared_ptr<const ClassKeys> unwrap(const Keybag& keybag, const SecureBytes& passcodeKey);

    // The unwrapped file (or manifest) key, owned by the caller. Throws BackupKitError:
    // missingClassKey (no key for the wrapped key's class), wrappedKeyMalformed
    // ("N wrapped bytes, expected 40"), keyUnwrapFailed (the key does not belong to its class
    // key: a damaged record, the password having been proven already), cryptoFailure.
    std::shared_ptr<SecureBytes> unwrap(const WrappedKey& wrappedKey) const;

    // The key of a protection class, or null.
    std::shared_ptr<SecureBytes> classKey(std::uint32_t protectionClass) const;
    // The classes held, ascending.
    std::vector<std::uint32_t> protectionClasses() const;

private:
    explicit ClassKeys(std::map<std::uint32_t, std::shared_ptr<SecureBytes>> keys) : keys_(std::move(keys)) {}

    const std::map<std::uint32_t, std::shared_ptr<SecureBytes>> keys_;
};

}  // namespace cobaltmere::backupkit
