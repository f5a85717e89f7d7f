/*
 * Runs one save, load and delete against the given keyring and turns each outcome into a number.
 * Save and load go through KeychainTokenItem, so they exercise the token store's own path, while
 * the delete goes to the keyring directly. A failed save ends the run early, leaving the later
 * statuses empty, which succeeded() counts as failure.
 */
#include "Enrichment/Graph/KeychainAccessProbe.h"

#include "Enrichment/Graph/GraphTokenStore.h"
#include "Enrichment/Graph/PKCE.h"

#include <cstdio>
#include <memory>

namespace cobaltmere::enrichment::KeychainAccessProbe {

namespace {

// Must not be 0, which stands for success.
constexpr std::int32_t kOtherFailure = -50;

// The keyring is the caller's; the item only borrows it for the run.
std::shared_ptr<keychain::SecretStore> borrowed(keychain::SecretStore& keyring) {
    // The empty deleter keeps the shared pointer from destroying the caller's object, so no copy
    // of it may outlive that object.
    return std::shared_ptr<keychain::SecretStore>(&keyring, [](keychain::SecretStore*) {});
}

// Two error types are caught because the item throws the token store's and a direct keyring call
// throws the keychain's.
template <typename Work>
std::int32_t statusOf(Work&& work) {
    try {
        work();
        return 0;
    } catch (const KeychainError& error) {
        return error.status();
    } catch (const keychain::KeychainError& error) {
        return error.status();
    } catch (...) {
        return kOtherFailure;
    }
}

std::string statusText(const std::optional<std::int32_t>& status) { return status ? std::to_string(*status) : "not run"; }

}  // namespace

// An empty optional never equals 0, so a step that was not run fails the probe.
bool Result::succeeded() const { return saveStatus == 0 && loadStatus == 0 && matched && deleteStatus == 0; }

std::string Result::summary() const {
    return std::string("keychain probe ") + (succeeded() ? "PASS" : "FAIL") + ": data protection keychain, access group " +
           accessGroup.value_or("default") + "; save " + std::to_string(saveStatus) + ", load " + statusText(loadStatus) +
           ", matched " + (matched ? "true" : "false") + ", delete " + statusText(deleteStatus);
}

std::string newUUID() {
    std::vector<std::uint8_t> bytes = PKCE::systemRandomBytes(16);
    // Version 4 goes in the high half of byte 6 (AB becomes 4B) and the variant in the top two
    // bits of byte 8 (FF becomes BF).
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    // 32 digits, 4 hyphens and the final null.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12],
                  bytes[13], bytes[14], bytes[15]);
    return text;
}

Result run(const std::optional<std::string>& accessGroup, const std::string& service, keychain::SecretStore& keyring) {
    Result result;
    result.accessGroup = accessGroup;
    KeychainTokenItem item(service, account, KeychainTokenItem::Keychain::dataProtection, accessGroup, borrowed(keyring));
    // The random token tells this run's item from a leftover one. The expiry is a whole second, so
    // it survives the JSON unchanged and equality is a fair test.
    const StoredGraphTokens written{"probe-" + newUUID(), "probe", std::chrono::system_clock::time_point{}, std::nullopt,
                                    std::nullopt};
    result.saveStatus = statusOf([&] { item.save(written); });
    if (result.saveStatus != 0) return result;

    std::optional<StoredGraphTokens> read;
    result.loadStatus = statusOf([&] { read = item.load(); });
    if (result.loadStatus == 0) {
        if (read) {
            result.matched = *read == written;
        } else {
            // A load that succeeds but finds nothing is reported as not found, so the summary
            // shows why the match failed.
            result.loadStatus = keychain::KeychainError::itemNotFound;
        }
    }
    const std::int32_t deleted = statusOf([&] { keyring.remove(service, account); });
    // An item already gone is what the delete was meant to achieve.
    result.deleteStatus = deleted == keychain::KeychainError::itemNotFound ? 0 : deleted;
    return result;
}

}  // namespace cobaltmere::enrichment::KeychainAccessProbe
