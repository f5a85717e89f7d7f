/*
 * Saves, reads and deletes assistant tokens as items of a secret store, converting between token
 * text and raw bytes. The three operations pass the same service name and the caller's account to
 * that store, and each runs inside one wrapper that converts the store's exceptions. No token is
 * cached here, so a load asks the store again.
 */
#include "MCP/KeychainMCPTokenStore.h"

#include "BuildInfo.h"
#include "Keychain/LibsecretSecretStore.h"
#include "SQLiteKit/UTF8.h"

namespace cobaltmere::mcp {

namespace {

constexpr std::string_view kLabel = "Cobaltmere assistant connection";

// Runs a keychain call, turning its failure into the status the connection store reports.
template <typename Call>
decltype(auto) throughKeychain(Call&& call) {
    // decltype(auto) lets this one wrapper pass back load's value as well as the void of save and
    // clear. Exceptions of other types go through unchanged.
    try {
        return std::forward<Call>(call)();
    } catch (const keychain::KeychainError& error) {
        throw KeychainStatus(error);
    }
}

}  // namespace

std::string KeychainMCPTokenStore::defaultService() { return std::string(buildinfo::kBundleIdentifier) + ".mcp"; }

KeychainMCPTokenStore::KeychainMCPTokenStore(std::string service, std::shared_ptr<keychain::SecretStore> secrets)
    : service_(std::move(service)),
      secrets_(secrets ? std::move(secrets) : std::make_shared<keychain::LibsecretSecretStore>()) {}

std::optional<std::string> KeychainMCPTokenStore::load(std::string_view account) {
    const auto secret = throughKeychain([&] { return secrets_->load(service_, account); });
    if (!secret) return std::nullopt;
    return secret->withUnsafeBytes([](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // A token is text; anything else under the account is not one of ours.
        if (!sqlitekit::isValidUTF8(text)) return std::nullopt;
        // Makes an owning copy, so the result does not depend on the secret's bytes once the
        // callback returns.
        return std::string(text);
    });
}

void KeychainMCPTokenStore::save(std::string_view token, std::string_view account) {
    throughKeychain([&] {
        // The length comes from the view, so a token "abc" is stored as exactly 3 bytes with no
        // terminator.
        secrets_->save(service_, account,
                       std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()),
                       kLabel, {});
    });
}

void KeychainMCPTokenStore::clear(std::string_view account) {
    throughKeychain([&] { secrets_->remove(service_, account); });
}

}  // namespace cobaltmere::mcp
