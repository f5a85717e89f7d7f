/*
 * Stores, finds, lists and deletes backup passwords in a secret store, with the service name and a
 * device's udid together identifying an item. The device name travels in the item's description,
 * from which the listing recovers it for display and sorting. One private listing lets failures
 * through; the public listing turns them into an empty result, while removing everything relies on
 * the throwing one.
 */
#include "Import/BackupPasswordKeychain.h"

#include "BuildInfo.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace cobaltmere::app {

namespace {

constexpr const char* kLabel = "Cobaltmere backup password";

// The canonical composition of a text, as UTF-8; its bytes order like its code points.
std::string normalised(const std::string& text) {
    // If ICU fails, the text is used as it came, so sorting still works. Composition turns "e"
    // plus U+0301 into the single U+00E9, so both spellings of a name sort alike.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString composed = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string result;
    composed.toUTF8String(result);
    return result;
}

}  // namespace

std::string BackupPasswordKeychain::defaultService() { return std::string(buildinfo::kBundleIdentifier) + ".backup"; }

BackupPasswordKeychain::BackupPasswordKeychain(std::shared_ptr<keychain::SecretStore> secrets, std::string service)
    : secrets_(std::move(secrets)), service_(std::move(service)) {}

void BackupPasswordKeychain::save(const backupkit::SecureBytes& password, const std::string& udid,
                                  const std::optional<std::string>& deviceName) const {
    std::string label = kLabel;
    if (deviceName) label += " (" + *deviceName + ")";
    // The bytes go to the store straight from the buffer: no plain copy is made here.
    password.withUnsafeBytes([&](std::span<const std::uint8_t> bytes) {
        // An unknown name is stored as an empty description, which listed() reads back as no name.
        secrets_->save(service_, udid, bytes, label, deviceName.value_or(""));
    });
}

std::shared_ptr<backupkit::SecureBytes> BackupPasswordKeychain::password(const std::string& udid) const {
    return secrets_->load(service_, udid);
}

bool BackupPasswordKeychain::hasPassword(const std::string& udid) const noexcept {
    // The function is noexcept, so an exception that escaped here would end the program.
    try {
        return secrets_->contains(service_, udid);
    } catch (...) {
        return false;
    }
}

std::vector<BackupPasswordKeychain::SavedItem> BackupPasswordKeychain::listed() const {
    std::vector<SavedItem> items;
    for (auto& item : secrets_->items(service_)) {
        std::optional<std::string> deviceName;
        if (!item.description.empty()) deviceName = std::move(item.description);
        items.push_back(SavedItem{std::move(item.account), std::move(deviceName)});
    }
    std::vector<std::pair<std::string, SavedItem>> keyed;
    // The key is finished as a separate string before the pair's constructor moves the item, so
    // the name is still intact when it is read.
    for (auto& item : items) keyed.emplace_back(normalised(item.deviceName.value_or(item.udid)), std::move(item));
    // Comparison is by bytes, so "Work" (0x57) comes before "home" (0x68). Devices with equal
    // names keep the store's order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SavedItem> sorted;
    for (auto& entry : keyed) sorted.push_back(std::move(entry.second));
    return sorted;
}

std::vector<BackupPasswordKeychain::SavedItem> BackupPasswordKeychain::savedItems() const noexcept {
    try {
        return listed();
    } catch (...) {
        return {};
    }
}

void BackupPasswordKeychain::remove(const std::string& udid) const { secrets_->remove(service_, udid); }

void BackupPasswordKeychain::removeAll() const {
    // listed() is used rather than savedItems(), whose empty answer to a failure would look like
    // nothing left to delete.
    for (const auto& item : listed()) secrets_->remove(service_, item.udid);
    // A keyring may refuse silently (a locked item it would not delete): only an empty listing
    // proves that nothing is kept.
    if (!secrets_->items(service_).empty()) throw KeychainError(KeychainError::internalError);
}

}  // namespace cobaltmere::app
