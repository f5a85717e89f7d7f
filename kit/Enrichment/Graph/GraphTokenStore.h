#pragma once

#include "Enrichment/Graph/GraphTokenProvider.h"
#include "Keychain/SecretStore.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cobaltmere::enrichment {

// The owner's Microsoft 365 tokens as kept between launches.
struct StoredGraphTokens {
    std::string accessToken{};
    std::optional<std::string> refreshToken{};
    std::chrono::system_clock::time_point expiresAt{};
    std::optional<std::string> accountName{};
    std::optional<std::string> accountEmail{};

    // The name and address, or none when both are absent.
    std::optional<GraphAccount> account() const;
    // "StoredGraphTokens(<redacted>, expires 2024-03-05 10:00:00 +0000)": never a token.
    std::string description() const;

    // The compact JSON document kept in the keyring: "accessToken", "refreshToken",
    // "expiresAt" (seconds since 2001-01-01 00:00:00 UTC, fractions kept), "accountName",
    // "accountEmail", absent ones left out. Throws TokenDocumentError for an expiry that is
    // not a finite number.
    std::string json() const;
    // Reads that document; "accessToken" and "expiresAt" are required. Throws
    // TokenDocumentError.
    static StoredGraphTokens fromJSON(std::string_view text);

    friend bool operator==(const StoredGraphTokens&, const StoredGraphTokens&) = default;
};
// Both print description(), so a failing test never shows a token.
std::ostream& operator<<(std::ostream& out, const StoredGraphTokens& tokens);
void PrintTo(const StoredGraphTokens& tokens, std::ostream* out);

// The saved sign-in is not a document this program wrote.
class TokenDocumentError : public std::runtime_error {
public:
    TokenDocumentError() : std::runtime_error("the saved Microsoft 365 sign-in could not be read") {}
};

// A failed keyring call of the token store, in the keychain's numbering; its description is the
// keyring's own ("the keyring is locked", with the Secret Service's message when it gave one).
// Equal when the statuses are.
class KeychainError : public std::exception {
public:
    static constexpr std::int32_t missingEntitlement = -34018;

    explicit KeychainError(std::int32_t status) : KeychainError(keychain::KeychainError(status)) {}
    explicit KeychainError(const keychain::KeychainError& cause) : status_(cause.status()), description_(cause.what()) {}
    std::int32_t status() const { return status_; }
    bool isMissingEntitlement() const { return status_ == missingEntitlement; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const KeychainError& left, const KeychainError& right) { return left.status_ == right.status_; }

private:
    std::int32_t status_;
    std::string description_;
};

// Where the tokens are kept. Implementations are safe from several threads; calls may block on
// the keyring, so they never run on the GUI thread.
class GraphTokenStore {
public:
    virtual ~GraphTokenStore() = default;
    // The stored tokens, or none. Throws KeychainError or TokenDocumentError.
    virtual std::optional<StoredGraphTokens> load() = 0;
    // Replaces what was stored. Throws KeychainError or TokenDocumentError.
    virtual void save(const StoredGraphTokens& tokens) = 0;
    // Removes the tokens; removing nothing succeeds. Throws KeychainError.
    virtual void clear() = 0;
};

// One keyring item holding the tokens' JSON document: service and account as given, the label
// "Cobaltmere Microsoft 365 sign-in". The desktop has one keyring, so both kinds of keychain
// name the same item, and an access group does not exist there.
class KeychainTokenItem final : public GraphTokenStore {
public:
    enum class Keychain { dataProtection, legacyFile };
    static constexpr std::string_view label = "Cobaltmere Microsoft 365 sign-in";

    // The keyring must outlive the item.
    KeychainTokenItem(std::string service, std::string account, Keychain keychain,
                      std::optional<std::string> accessGroup, std::shared_ptr<keychain::SecretStore> keyring);

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }
    Keychain keychain() const { return keychain_; }
    const std::optional<std::string>& accessGroup() const { return accessGroup_; }

    std::optional<StoredGraphTokens> load() override;
    void save(const StoredGraphTokens& tokens) override;
    void clear() override;

private:
    const std::string service_;
    const std::string account_;
    const Keychain keychain_;
    const std::optional<std::string> accessGroup_;
    const std::shared_ptr<keychain::SecretStore> keyring_;
};

// The store the application uses: a preferred store, and a legacy one whose tokens are moved
// into the preferred one when found. A preferred store that answers missingEntitlement is
// skipped from then on and the legacy one used instead; that status is never reported.
class KeychainGraphTokenStore final : public GraphTokenStore {
public:
    enum class Location { unknown, dataProtection, legacyFile };
    // The service of the Microsoft 365 item: "app.cobaltmere.Cobaltmere.m365".
    static const std::string& service();

    KeychainGraphTokenStore(std::shared_ptr<GraphTokenStore> preferred, std::shared_ptr<GraphTokenStore> legacy,
                            std::optional<std::string> accessGroup);
    // The application's store: one keyring item, account the client ID. There is no second
    // keychain on the desktop, so the legacy store finds and clears nothing (were it the same
    // item, the first save would delete what it had just written).
    KeychainGraphTokenStore(const std::string& clientID, const std::string& service,
                            std::optional<std::string> accessGroup, std::shared_ptr<keychain::SecretStore> keyring);

    const std::optional<std::string>& accessGroup() const { return accessGroup_; }
    Location location() const;

    std::optional<StoredGraphTokens> load() override;
    void save(const StoredGraphTokens& tokens) override;
    void clear() override;

private:
    void markPreferredUnavailable();

    const std::shared_ptr<GraphTokenStore> preferred_;
    const std::shared_ptr<GraphTokenStore> legacy_;
    const std::optional<std::string> accessGroup_;
    mutable std::mutex lock_;
    bool preferredUnavailable_ = false;
    bool legacyCleared_ = false;
    Location where_ = Location::unknown;
};

// Tokens in memory, for tests; never fails.
class MemoryGraphTokenStore final : public GraphTokenStore {
public:
    explicit MemoryGraphTokenStore(std::optional<StoredGraphTokens> tokens = std::nullopt) : tokens_(std::move(tokens)) {}
    std::optional<StoredGraphTokens> load() override;
    void save(const StoredGraphTokens& tokens) override;
    void clear() override;

private:
    std::mutex lock_;
    std::optional<StoredGraphTokens> tokens_;
};

// Keyring calls begun and not yet ended, and since when the current stretch of them runs: the
// names model tells the owner how long a run has waited for the keyring. Safe from any thread.
class TokenStoreActivity {
public:
    void begin(std::chrono::system_clock::time_point at);
    void end();
    // When the current stretch began; none while nothing is in flight.
    std::optional<std::chrono::system_clock::time_point> waitingSince() const;

private:
    mutable std::mutex lock_;
    int inFlight_ = 0;
    std::optional<std::chrono::system_clock::time_point> since_;
};

}  // namespace cobaltmere::enrichment
