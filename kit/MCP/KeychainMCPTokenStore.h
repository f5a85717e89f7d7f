#pragma once

#include "MCP/MCPTokenStore.h"

#include <string>
#include <string_view>

namespace cobaltmere::mcp {

// Tokens kept in the desktop's keyring through the Secret Service (libsecret), one item per
// account with the attributes "service" and "account" and the label "Cobaltmere assistant
// connection", in the default collection. Failures throw KeychainStatus: notAvailable when no
// Secret Service answers on the session bus, interactionNotAllowed when the keyring is locked,
// internalError otherwise; each is logged with the service's own reason. An item whose secret
// is not UTF-8 text loads as nothing. Calls block on the session bus; safe from any thread,
// never from a thread that must stay responsive.
class KeychainMCPTokenStore final : public MCPTokenStore {
public:
    // The service of the application's items: the bundle identifier followed by ".mcp".
    static std::string defaultService();

    explicit KeychainMCPTokenStore(std::string service = defaultService());
    KeychainMCPTokenStore(const KeychainMCPTokenStore&) = delete;
    KeychainMCPTokenStore& operator=(const KeychainMCPTokenStore&) = delete;

    std::optional<std::string> load(std::string_view account) override;
    void save(std::string_view token, std::string_view account) override;
    void clear(std::string_view account) override;

    const std::string& service() const { return service_; }

private:
    const std::string service_;
};

}  // namespace cobaltmere::mcp
