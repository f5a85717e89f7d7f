#pragma once

#include "Keychain/SecretStore.h"

namespace cobaltmere::keychain {

// The desktop's keyring through the Secret Service (libsecret): one item per service and
// account, with the attributes "service", "account" and, when given, "description", in the
// default collection. Failures throw KeychainError: notAvailable when no Secret Service answers
// on the session bus, interactionNotAllowed when the keyring is locked, internalError
// otherwise; each is logged with the service's own reason (never the secret). Calls block on
// the session bus and may wait for an unlock prompt.
class LibsecretSecretStore final : public SecretStore {
public:
    LibsecretSecretStore() = default;
    LibsecretSecretStore(const LibsecretSecretStore&) = delete;
    LibsecretSecretStore& operator=(const LibsecretSecretStore&) = delete;

    std::shared_ptr<backupkit::SecureBytes> load(std::string_view service, std::string_view account) override;
    bool contains(std::string_view service, std::string_view account) override;
    void save(std::string_view service, std::string_view account, std::span<const std::uint8_t> secret,
              std::string_view label, std::string_view description) override;
    void remove(std::string_view service, std::string_view account) override;
    std::vector<SecretItem> items(std::string_view service) override;
};

}  // namespace cobaltmere::keychain
