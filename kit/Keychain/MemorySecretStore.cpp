/*
 * Keeps secrets in a map keyed by service and account, guarded by one mutex. Each operation takes
 * the lock, then lets throwIfFailing() raise a failure planned through failWith(), and touches the
 * items only after that, so a planned failure changes nothing. Buffers are copied on the way in
 * and out, which lets save() and remove() wipe their own without touching a caller's.
 */
#include "Keychain/SecretStore.h"

namespace cobaltmere::keychain {

namespace {

std::tuple<std::string, std::string> key(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
}

}  // namespace

// Callers hold mutex_ already: failures_ is read here without locking, and taking the
// non-recursive mutex again would deadlock.
void MemorySecretStore::throwIfFailing(Operation operation) const {
    if (const auto found = failures_.find(operation); found != failures_.end()) throw KeychainError(found->second);
}

std::shared_ptr<backupkit::SecureBytes> MemorySecretStore::load(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::load);
    const auto found = items_.find(key(service, account));
    if (found == items_.end()) return nullptr;
    // Hands out a copy, because a later save() or remove() wipes the stored buffer, and a caller
    // sharing it would see its secret vanish.
    return found->second.secret->withUnsafeBytes(
        [](std::span<const std::uint8_t> bytes) { return backupkit::SecureBytes::copyOf(bytes); });
}

bool MemorySecretStore::contains(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::contains);
    return items_.contains(key(service, account));
}

void MemorySecretStore::save(std::string_view service, std::string_view account, std::span<const std::uint8_t> secret,
                             std::string_view label, std::string_view description) {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::save);
    auto& stored = items_[key(service, account)];
    // A new entry has no buffer yet, hence the check; a replaced secret is wiped before its buffer
    // is let go.
    if (stored.secret) stored.secret->wipe();
    stored.secret = backupkit::SecureBytes::copyOf(secret);
    stored.item = SecretItem{std::string(account), std::string(label), std::string(description)};
    ++saveCount_;
}

void MemorySecretStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::remove);
    const auto found = items_.find(key(service, account));
    if (found == items_.end()) return;
    found->second.secret->wipe();
    items_.erase(found);
}

std::vector<SecretItem> MemorySecretStore::items(std::string_view service) {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::items);
    std::vector<SecretItem> listed;
    for (const auto& [itemKey, stored] : items_) {
        // The key's first half is the service, so equal account names under another service stay
        // out.
        if (std::get<0>(itemKey) == service) listed.push_back(stored.item);
    }
    return listed;
}

void MemorySecretStore::failWith(Operation operation, std::optional<std::int32_t> status) {
    std::lock_guard lock(mutex_);
    if (status) {
        failures_[operation] = *status;
    } else {
        failures_.erase(operation);
    }
}

int MemorySecretStore::saveCount() const {
    std::lock_guard lock(mutex_);
    return saveCount_;
}

}  // namespace cobaltmere::keychain
