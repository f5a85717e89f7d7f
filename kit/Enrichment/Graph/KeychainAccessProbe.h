#pragma once

#include "Keychain/SecretStore.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cobaltmere::enrichment {

// Answers whether this process can write, read back and delete an item of the kind the
// Microsoft 365 token store keeps, under a throw-away service, in the keyring given. Run by a
// probe launch, on its main thread, which does nothing else.
namespace KeychainAccessProbe {

inline constexpr const char* account = "keychain-probe";

struct Result {
    std::optional<std::string> accessGroup{};
    std::int32_t saveStatus = 0;
    // None when not run.
    std::optional<std::int32_t> loadStatus{};
    bool matched = false;
    std::optional<std::int32_t> deleteStatus{};

    bool succeeded() const;
    // "keychain probe PASS: data protection keychain, access group default; save 0, load 0,
    // matched true, delete 0": one line without a line break.
    std::string summary() const;
    friend bool operator==(const Result&, const Result&) = default;
};

// Saves a fresh document, loads it back, compares, and deletes the item whatever the load
// gave. Every failure becomes a status (-50 for one that is not the keyring's); never throws.
Result run(const std::optional<std::string>& accessGroup, const std::string& service, keychain::SecretStore& keyring);

// A new random UUID in upper-case text, for the probe's service and token.
std::string newUUID();

}  // namespace KeychainAccessProbe

}  // namespace cobaltmere::enrichment
