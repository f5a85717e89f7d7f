#pragma once

#include "BackupKit/SecureBytes.h"
#include "Keychain/SecretStore.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::app {

// The passwords of encrypted iPhone backups, one keychain item per device (the account is the
// backup's udid) under the service `service`, so an encrypted backup can be imported again,
// also automatically, without asking. Items carry the label "Cobaltmere backup password" (with
// " (device name)" when the name is known) and the device name as description.
//
// Every call may block on the keychain: call it from a worker thread, never the GUI thread.
// Safe from any thread; the object holds nothing but the service and the store.
class BackupPasswordKeychain {
public:
    using KeychainError = keychain::KeychainError;

    struct SavedItem {
        std::string udid;
        std::optional<std::string> deviceName;
        friend bool operator==(const SavedItem&, const SavedItem&) = default;
    };

    // The application's service: the bundle identifier followed by ".backup".
    static std::string defaultService();

    explicit BackupPasswordKeychain(std::shared_ptr<keychain::SecretStore> secrets,
                                    std::string service = defaultService());

    const std::string& service() const { return service_; }

    // Keeps the password's bytes exactly (the buffer must not be wiped; it stays unwiped),
    // replacing the device's earlier item. Throws KeychainError.
    void save(const backupkit::SecureBytes& password, const std::string& udid,
              const std::optional<std::string>& deviceName) const;
    // The device's password in a new buffer, or null when none is saved. Throws KeychainError.
    std::shared_ptr<backupkit::SecureBytes> password(const std::string& udid) const;
    // Whether a password is saved for the device; any failure of the keychain counts as none.
    bool hasPassword(const std::string& udid) const noexcept;
    // The saved items, sorted by device name where there is one and by udid otherwise, in one
    // order of normalised code points (case-sensitive); a keychain that fails lists nothing.
    std::vector<SavedItem> savedItems() const noexcept;
    // Removes the device's item; one that is not there counts as removed. Throws KeychainError
    // when the deletion failed, so nobody is told a password was forgotten that is still kept.
    void remove(const std::string& udid) const;
    // Removes every saved item. Throws KeychainError when the listing fails, at the first
    // deletion that fails (those made stay made), or when items remain afterwards: success
    // means no backup password is kept.
    void removeAll() const;

private:
    std::vector<SavedItem> listed() const;

    const std::shared_ptr<keychain::SecretStore> secrets_;
    const std::string service_;
};

}  // namespace cobaltmere::app
