#pragma once

#include "BackupKit/SecureBytes.h"
#include "Keychain/KeychainError.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace cobaltmere::keychain {

// One item of the keychain as a listing shows it: no secret.
struct SecretItem {
    std::string account;
    std::string label;
    // Empty when the item has none.
    std::string description;
    friend bool operator==(const SecretItem&, const SecretItem&) = default;
};

// The program's one keychain: secrets kept per service (the bundle identifier and a suffix
// such as ".backup" or ".mcp") and account, at most one item for each pair. Secrets are bytes,
// kept exactly: a zero byte or bytes that are not UTF-8 come back as they went in.
//
// Calls may block (a desktop keyring may ask to be unlocked), so they are made on worker
// threads, never on the GUI thread. Implementations are safe to call from any thread. Every
// failure throws KeychainError.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret of the item, in a wipeable buffer, or null when there is no item.
    virtual std::shared_ptr<backupkit::SecureBytes> load(std::string_view service, std::string_view account) = 0;
    // Whether an item exists, without fetching its secret.
    virtual bool contains(std::string_view service, std::string_view account) = 0;
    // Keeps the secret with the label and description: an existing item is updated in place,
    // otherwise one is added.
    virtual void save(std::string_view service, std::string_view account, std::span<const std::uint8_t> secret,
                      std::string_view label, std::string_view description) = 0;
    // Removes the item; removing what is not there succeeds.
    virtual void remove(std::string_view service, std::string_view account) = 0;
    // Every item of the service, in no particular order.
    virtual std::vector<SecretItem> items(std::string_view service) = 0;
};

// Secrets in memory for the life of the object, each in its own wipeable buffer: for tests and
// test runs. A test can make an operation fail with a status to see how callers cope.
class MemorySecretStore final : public SecretStore {
public:
    enum class Operation { load, contains, save, remove, items };

    MemorySecretStore() = default;
    MemorySecretStore(const MemorySecretStore&) = delete;
    MemorySecretStore& operator=(const MemorySecretStore&) = delete;

    std::shared_ptr<backupkit::SecureBytes> load(std::string_view service, std::string_view account) override;
    bool contains(std::string_view service, std::string_view account) override;
    void save(std::string_view service, std::string_view account, std::span<const std::uint8_t> secret,
              std::string_view label, std::string_view description) override;
    void remove(std::string_view service, std::string_view account) override;
    std::vector<SecretItem> items(std::string_view service) override;

    // From now on the operation throws KeychainError with `status`; none lets it succeed again.
    void failWith(Operation operation, std::optional<std::int32_t> status);
    // How many times save() stored a secret.
    int saveCount() const;

private:
    struct Stored {
        std::shared_ptr<backupkit::SecureBytes> secret;
        SecretItem item;
    };
    void throwIfFailing(Operation operation) const;

    mutable std::mutex mutex_;
    std::map<std::tuple<std::string, std::string>, Stored> items_;
    std::map<Operation, std::int32_t> failures_;
    int saveCount_ = 0;
};

}  // namespace cobaltmere::keychain
