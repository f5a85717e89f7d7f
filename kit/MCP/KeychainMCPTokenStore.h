#pragma once

#include "Keychain/SecretStore.h"
#include "MCP/MCPTokenStore.h"

#include <memory>
#include <string>
#include <string_view>

namespace cobaltmere::mcp {

// Tokens kept in the program's keychain (by default the desktop's keyring through the Secret
// Service), one item per account under the service, with the label "Cobaltmere assistant
// connection". Failures throw KeychainStatus with the keychain's status (notAvailable when no
// Secret Service answers, interactionNotAllowed when the keyring is locked, internalError
// otherwise). An item whose secret is not UTF-8 text loads as nothing. Calls block on the
// session bus; safe from any thread, never from a thread that must stay responsive.
class KeychainMCPTokenStore final : public MCPTokenStore {
public:
    // The service of the application's items: the bundle identifier followed by ".mcp".
    static std::string defaultService();

    explicit KeychainMCPTokenStore(std::string service = defaultService(),
                                   std::shared_ptr<keychain::SecretStore> secrets = nullptr);
    KeychainMCPTokenStore(const KeychainMCPTokenStore&) = delete;
    KeychainMCPTokenStore& operator=(const KeychainMCPTokenStore&) = delete;

    std::optional<std::string> load(std::string_view account) override;
    void save(std::string_view token, std::string_view account) override;
    void clear(std::string_view account) override;

    const std::string& service() const { return service_; }

private:
    const std::string service_;
    const std::shared_ptr<keychain::SecretStore> secrets_;
};

}  // namespace cobaltmere::mcp
