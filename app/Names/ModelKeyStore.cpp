/*
 * Keeps the language-model key either as one keyring item or in memory. Both stores pass a key
 * through trimmedModelKey() before keeping it, so a blank key ends as no key in either. Reading
 * the keyring goes through reveal(), which turns refusals and unusable bytes into none, while
 * saving and clearing let the keyring's errors reach the caller.
 */
#include "Names/ModelKeyStore.h"

#include <unicode/utf8.h>

#include <span>

namespace cobaltmere::app {

namespace {

// U8_NEXT moves `offset` past one character and gives a negative value for an ill-formed sequence.
// Empty text passes, which is why reveal() tests for it separately.
bool isUTF8(std::string_view text) {
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (offset < length) {
        UChar32 character = 0;
        U8_NEXT(text.data(), offset, length, character);
        if (character < 0) return false;
    }
    return true;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Blanks inside the key stay: for " ab c\n" begin is 1 and end is 4, so four characters are kept,
// "ab c".
std::optional<std::string> trimmedModelKey(std::string_view key) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto begin = key.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return std::nullopt;
    const auto end = key.find_last_not_of(blanks);
    return std::string(key.substr(begin, end - begin + 1));
}

const std::string& KeychainModelKeyStore::defaultService() {
    static const std::string service = "app.cobaltmere.Cobaltmere.model-key";
    return service;
}

KeychainModelKeyStore::KeychainModelKeyStore(std::shared_ptr<keychain::SecretStore> keyring, std::string service)
    : keyring_(std::move(keyring)), service_(std::move(service)) {}

std::optional<std::string> KeychainModelKeyStore::reveal() {
    std::shared_ptr<backupkit::SecureBytes> stored;
    try {
        stored = keyring_->load(service_, kAccount);
    } catch (const keychain::KeychainError&) {
        return std::nullopt;
    }
    if (!stored) return std::nullopt;
    // The bytes are copied out inside the callback, so no view of the secure buffer is kept after
    // it.
    std::string text = stored->withUnsafeBytes([](std::span<const std::uint8_t> bytes) {
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    if (text.empty() || !isUTF8(text)) return std::nullopt;
    return text;
}

std::optional<enrichment::Secret> KeychainModelKeyStore::load() {
    auto text = reveal();
    if (!text) return std::nullopt;
    return enrichment::Secret(std::move(*text));
}

void KeychainModelKeyStore::save(std::string_view key) {
    const auto trimmed = trimmedModelKey(key);
    if (!trimmed) {
        clear();
        return;
    }
    keyring_->save(service_, kAccount, bytesOf(*trimmed), kLabel, {});
}

void KeychainModelKeyStore::clear() { keyring_->remove(service_, kAccount); }

MemoryModelKeyStore::MemoryModelKeyStore(std::optional<std::string> key) : value_(std::move(key)) {}

std::optional<enrichment::Secret> MemoryModelKeyStore::load() {
    std::lock_guard guard(lock_);
    if (!value_) return std::nullopt;
    return enrichment::Secret(*value_);
}

std::optional<std::string> MemoryModelKeyStore::reveal() {
    std::lock_guard guard(lock_);
    return value_;
}

void MemoryModelKeyStore::save(std::string_view key) {
    auto trimmed = trimmedModelKey(key);
    std::lock_guard guard(lock_);
    // A blank key arrives here as none and so clears the value without a branch of its own.
    value_ = std::move(trimmed);
}

void MemoryModelKeyStore::clear() {
    std::lock_guard guard(lock_);
    value_.reset();
}

}  // namespace cobaltmere::app
