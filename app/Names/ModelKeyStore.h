#pragma once

#include "Enrichment/Network/Secret.h"
#include "Keychain/SecretStore.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cobaltmere::app {

// The optional API key of the owner's language-model endpoint, which never goes into the
// settings. One store for the life of the application (the archive host's).
//
// The keyring's calls may block (a locked keyring prompts its owner): every call of the keyring
// store is made on a worker, never on the GUI thread. Safe from any thread.
class ModelKeyStore {
public:
    virtual ~ModelKeyStore() = default;

    // The stored key, or none. Never fails: a keyring that refuses, is locked or holds
    // something unusable reads as no key.
    virtual std::optional<enrichment::Secret> load() = 0;
    // The stored key as text, only to show it to the owner on request; none as for load().
    virtual std::optional<std::string> reveal() = 0;
    // Stores the key trimmed of spaces, tabs and line breaks; a blank key removes it. Throws
    // keychain::KeychainError ("<the status's message> (<status>)"); a failed save leaves what
    // was stored as it was.
    virtual void save(std::string_view key) = 0;
    // Removes the key; removing none succeeds. Throws keychain::KeychainError.
    virtual void clear() = 0;
};

// The key as one keyring item: service `service`, account "default", label "Cobaltmere
// language model API key"; saving again updates the one item in place. Holds no cache: each
// read asks the keyring again.
class KeychainModelKeyStore final : public ModelKeyStore {
public:
    static constexpr std::string_view kAccount = "default";
    static constexpr std::string_view kLabel = "Cobaltmere language model API key";
    // The application's service: "app.cobaltmere.Cobaltmere.model-key".
    static const std::string& defaultService();

    explicit KeychainModelKeyStore(std::shared_ptr<keychain::SecretStore> keyring,
                                   std::string service = defaultService());

    const std::string& service() const { return service_; }

    std::optional<enrichment::Secret> load() override;
    // None also for an item whose bytes are empty or not UTF-8.
    std::optional<std::string> reveal() override;
    void save(std::string_view key) override;
    void clear() override;

private:
    const std::shared_ptr<keychain::SecretStore> keyring_;
    const std::string service_;
};

// The key in memory for the life of the object: the store of test runs. Never fails.
class MemoryModelKeyStore final : public ModelKeyStore {
public:
    explicit MemoryModelKeyStore(std::optional<std::string> key = std::nullopt);

    std::optional<enrichment::Secret> load() override;
    std::optional<std::string> reveal() override;
    void save(std::string_view key) override;
    void clear() override;

private:
    std::mutex lock_;
    std::optional<std::string> value_;
};

// The key as save() keeps it: trimmed of spaces, tabs, carriage returns and line feeds; none
// when nothing is left.
std::optional<std::string> trimmedModelKey(std::string_view key);

}  // namespace cobaltmere::app
