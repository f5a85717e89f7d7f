#pragma once

#include "Keychain/KeychainError.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Where the bearer tokens of assistant connections are kept, apart from the connections file.
namespace cobaltmere::mcp {

// A failure of the keyring, with its status code. what() is the keyring's own phrase, such as
// "no keyring answered on this desktop", never the code.
class KeychainStatus : public std::runtime_error {
public:
    // Statuses of the Secret Service implementation, in the keychain's numbering so that the
    // owner reads the same sentence whatever the platform.
    static constexpr std::int32_t notAvailable = keychain::KeychainError::notAvailable;
    static constexpr std::int32_t interactionNotAllowed = keychain::KeychainError::interactionNotAllowed;
    static constexpr std::int32_t internalError = keychain::KeychainError::internalError;

    explicit KeychainStatus(std::int32_t code) : KeychainStatus(keychain::KeychainError(code)) {}
    explicit KeychainStatus(const keychain::KeychainError& cause) : std::runtime_error(cause.what()), code_(cause.status()) {}

    std::int32_t code() const { return code_; }

    friend bool operator==(const KeychainStatus& lhs, const KeychainStatus& rhs) { return lhs.code_ == rhs.code_; }

private:
    std::int32_t code_;
};

// Tokens kept under account texts ("connection.<uuid>", or the earlier version's
// "bearer-token"). Implementations are safe to call from any thread.
class MCPTokenStore {
public:
    virtual ~MCPTokenStore() = default;

    // The token kept under the account; nothing when there is none. Throws KeychainStatus (or
    // another std::exception) when the store cannot be read.
    virtual std::optional<std::string> load(std::string_view account) = 0;
    // Keeps the token under the account, replacing any earlier one. Throws as load() does.
    virtual void save(std::string_view token, std::string_view account) = 0;
    // Removes the account's token; removing what is not there succeeds. Throws as load() does.
    virtual void clear(std::string_view account) = 0;
};

// Tokens in memory for the life of the object: for tests and probe launches. Never fails.
class MemoryMCPTokenStore final : public MCPTokenStore {
public:
    explicit MemoryMCPTokenStore(std::map<std::string, std::string, std::less<>> tokens = {});
    MemoryMCPTokenStore(const MemoryMCPTokenStore&) = delete;
    MemoryMCPTokenStore& operator=(const MemoryMCPTokenStore&) = delete;

    std::optional<std::string> load(std::string_view account) override;
    void save(std::string_view token, std::string_view account) override;
    void clear(std::string_view account) override;

    // Every account held, sorted ascending.
    std::vector<std::string> accounts() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> tokens_;
};

}  // namespace cobaltmere::mcp
