/*
 * Opens the keybag's passcode-wrapped class keys with a key derived from the password, then uses
 * them to unwrap the keys of single files. unlock() derives the password key, hands it to the
 * static unwrap() and wipes both secrets. The static unwrap() builds the map in which the member
 * unwrap() later finds a class key by protection class.
 */
#include "BackupKit/ClassKeys.h"

#include "BackupKit/AESKeyWrap.h"
#include "BackupKit/BackupKitError.h"
#include "BackupKit/Keybag.h"
#include "BackupKit/PasscodeKeyDerivation.h"
#include "BackupKit/WrappedKey.h"

#include <string>

namespace cobaltmere::backupkit {

namespace {

// AES key wrap adds 8 bytes to what it wraps, so 40 bytes carry a 32-byte key.
constexpr std::size_t kWrappedKeyLength = 40;

// Wipes each key before dropping the pointer, so that a half-built set leaves no key behind when a
// later record fails.
void wipeAll(std::map<std::uint32_t, std::shared_ptr<SecureBytes>>& keys) {
    for (auto& [protectionClass, key] : keys) key->wipe();
    keys.clear();
}

}  // namespace

std::shared_ptr<const ClassKeys> ClassKeys::unlock(const Keybag& keybag, SecureBytes& password) {
    std::shared_ptr<SecureBytes> passcodeKey;
    try {
        passcodeKey = PasscodeKeyDerivation::derive(password, keybag);
    } catch (...) {
        // No derived key exists yet when the derivation throws, so the password is all there is to
        // wipe.
        password.wipe();
        throw;
    }
    try {
        auto keys = unwrap(keybag, *passcodeKey);
        passcodeKey->wipe();
        password.wipe();
        return keys;
    } catch (...) {
        passcodeKey->wipe();
        password.wipe();
        throw;
    }
}

std::shared_ptr<const ClassKeys> ClassKeys::unwrap(const Keybag& keybag, const SecureBytes& passcodeKey) {
    std::map<std::uint32_t, std::shared_ptr<SecureBytes>> keys;
    try {
        for (const Keybag::ClassKeyRecord& record : keybag.classKeys()) {
            // Keys wrapped only with the device's key cannot be opened away from the device.
            if (!record.isWrappedWithPasscode()) continue;
            const std::string name = "class " + std::to_string(record.protectionClass);
            if (!record.wrappedKey) throw BackupKitError::keybagMalformed(name + " is passcode-wrapped but has no WPKY");
            if (record.wrappedKey->size() != kWrappedKeyLength) {
                throw BackupKitError::keybagMalformed(name + " WPKY is " + std::to_string(record.wrappedKey->size()) +
                                                      " bytes, expected 40");
            }
            AESKeyWrap::UnwrapResult result = AESKeyWrap::unwrap(*record.wrappedKey, passcodeKey);
            if (result.integrityCheckFailed()) throw BackupKitError::wrongPassword();
            // emplace keeps the first key of a class; a later record of the same class is still
            // unwrapped and checked, but its key is not kept.
            keys.emplace(record.protectionClass, std::move(result.key));
        }
    } catch (...) {
        wipeAll(keys);
        throw;
    }
    // A keybag whose records are all wrapped with the device's key alone skips every record and
    // ends here.
    if (keys.empty()) throw BackupKitError::keybagMalformed("no class key is wrapped with the backup password");
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<const ClassKeys>(new ClassKeys(std::move(keys)));
}

// The class is looked up before the length is checked. MBFileRecord::fileKey() relies on
// missingClassKey and keyUnwrapFailed being distinct from the length error, since only those two
// lead it to try another class.
std::shared_ptr<SecureBytes> ClassKeys::unwrap(const WrappedKey& wrappedKey) const {
    auto classKey = keys_.find(wrappedKey.protectionClass);
    if (classKey == keys_.end()) throw BackupKitError::missingClassKey(wrappedKey.protectionClass);
    if (wrappedKey.wrapped.size() != kWrappedKeyLength) {
        throw BackupKitError::wrappedKeyMalformed(std::to_string(wrappedKey.wrapped.size()) +
                                                  " wrapped bytes, expected 40");
    }
    AESKeyWrap::UnwrapResult result = AESKeyWrap::unwrap(wrappedKey.wrapped, *classKey->second);
    if (result.integrityCheckFailed()) throw BackupKitError::keyUnwrapFailed(wrappedKey.protectionClass);
    return std::move(result.key);
}

// Hands out the very buffer this object uses, not a copy: a caller that wipes it also breaks
// unwrap() for that class.
std::shared_ptr<SecureBytes> ClassKeys::classKey(std::uint32_t protectionClass) const {
    auto found = keys_.find(protectionClass);
    return found == keys_.end() ? nullptr : found->second;
}

std::vector<std::uint32_t> ClassKeys::protectionClasses() const {
    std::vector<std::uint32_t> classes;
    for (const auto& entry : keys_) classes.push_back(entry.first);
    return classes;
}

}  // namespace cobaltmere::backupkit
