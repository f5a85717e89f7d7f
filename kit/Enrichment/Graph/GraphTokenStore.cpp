/*
 * Turns the owner's tokens into a JSON document and back, and keeps that document in the keyring.
 * KeychainGraphTokenStore puts two stores behind one interface: it asks the preferred one first,
 * moves tokens over from the legacy one, and stays with the legacy one once the preferred lacks
 * its entitlement. Its mutex guards only the flags and the location, and is released before either
 * store is called, because those calls may block. KeychainTokenItem translates keyring errors into
 * this namespace's KeychainError, which the fallback tests for.
 */
#include "Enrichment/Graph/GraphTokenStore.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>
#include <algorithm>
#include <ostream>
#include <span>

namespace cobaltmere::enrichment {

namespace {

using Clock = std::chrono::system_clock;
// The reference date of the document's dates, 2001-01-01 00:00:00 UTC.
constexpr std::chrono::seconds kReferenceDate{978'307'200};

// Negative before 2001. For example 2024-03-05 10:00:00 UTC is 1709632800 in Unix time, and less
// 978307200 that gives 731325600.
double referenceSeconds(Clock::time_point date) {
    return std::chrono::duration<double>(date.time_since_epoch() - kReferenceDate).count();
}

// A missing member and a JSON null both mean none, but a member of another type, such as a number,
// condemns the whole document.
std::optional<std::string> optionalText(const nlohmann::ordered_json& document, const char* name) {
    const auto found = document.find(name);
    if (found == document.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw TokenDocumentError();
    return found->get<std::string>();
}

// A keyring refusal in the token store's own numbering.
template <typename Work>
auto inKeychainTerms(Work&& work) {
    // Only the keyring's own error type is translated; anything else that the work throws passes
    // through unchanged.
    try {
        return work();
    } catch (const keychain::KeychainError& error) {
        throw KeychainError(error);
    }
}

// What the desktop does not have: a second keychain. Finds and clears nothing.
class AbsentTokenStore final : public GraphTokenStore {
public:
    std::optional<StoredGraphTokens> load() override { return std::nullopt; }
    void save(const StoredGraphTokens&) override {}
    void clear() override {}
};

}  // namespace

std::optional<GraphAccount> StoredGraphTokens::account() const {
    if (!accountName && !accountEmail) return std::nullopt;
    return GraphAccount{accountName, accountEmail};
}

std::string StoredGraphTokens::description() const {
    // Floor drops the fraction downwards, so 10:00:00.7 prints as 10:00:00, and a time before 1970
    // also lands on the second it belongs to.
    const std::time_t seconds = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(expiresAt));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return std::string("StoredGraphTokens(<redacted>, expires ") + text + ")";
}

std::string StoredGraphTokens::json() const {
    const double expiry = referenceSeconds(expiresAt);
    if (!std::isfinite(expiry)) throw TokenDocumentError();
    nlohmann::ordered_json document;
    document["accessToken"] = accessToken;
    if (refreshToken) document["refreshToken"] = *refreshToken;
    // Whole seconds as an integer, as other readers of the document write them.
    if (expiry == std::floor(expiry) && std::fabs(expiry) < 9e15) {
        // Below 9e15 a double still holds each whole number exactly and the value fits 64 bits.
        // The library would write the double 731325600 as 731325600.0, hence the cast.
        document["expiresAt"] = static_cast<std::int64_t>(expiry);
    } else {
        document["expiresAt"] = expiry;
    }
    if (accountName) document["accountName"] = *accountName;
    if (accountEmail) document["accountEmail"] = *accountEmail;
    return document.dump();
}

StoredGraphTokens StoredGraphTokens::fromJSON(std::string_view text) {
    // The last argument turns the parser's exceptions off; malformed text then gives a discarded
    // value, which becomes a TokenDocumentError like the other refusals.
    const auto document = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) throw TokenDocumentError();
    const auto access = document.find("accessToken");
    const auto expiry = document.find("expiresAt");
    if (access == document.end() || !access->is_string() || expiry == document.end() || !expiry->is_number()) {
        throw TokenDocumentError();
    }
    // Reads both forms that json() writes, since the library converts an integer to double here.
    const double seconds = expiry->get<double>();
    // Dates the clock cannot hold are not a document of ours.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e11) throw TokenDocumentError();
    StoredGraphTokens tokens;
    tokens.accessToken = access->get<std::string>();
    tokens.refreshToken = optionalText(document, "refreshToken");
    // The reverse of referenceSeconds: a stored 0 is the reference date itself. The cast cuts off
    // what is finer than the clock's tick.
    tokens.expiresAt = Clock::time_point(kReferenceDate) +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    tokens.accountName = optionalText(document, "accountName");
    tokens.accountEmail = optionalText(document, "accountEmail");
    return tokens;
}

std::ostream& operator<<(std::ostream& out, const StoredGraphTokens& tokens) { return out << tokens.description(); }
void PrintTo(const StoredGraphTokens& tokens, std::ostream* out) { *out << tokens.description(); }

KeychainTokenItem::KeychainTokenItem(std::string service, std::string account, Keychain keychain,
                                     std::optional<std::string> accessGroup, std::shared_ptr<keychain::SecretStore> keyring)
    : service_(std::move(service)),
      account_(std::move(account)),
      keychain_(keychain),
      accessGroup_(std::move(accessGroup)),
      keyring_(std::move(keyring)) {}

std::optional<StoredGraphTokens> KeychainTokenItem::load() {
    // Only the keyring call is wrapped. The parsing below stays outside, so a damaged document
    // surfaces as TokenDocumentError and not as a keyring failure.
    const auto bytes = inKeychainTerms([&] { return keyring_->load(service_, account_); });
    if (!bytes) return std::nullopt;
    return bytes->withUnsafeBytes([](std::span<const std::uint8_t> data) {
        // The view is good only inside this callback; fromJSON copies what it keeps into strings
        // of its own.
        return StoredGraphTokens::fromJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    });
}

void KeychainTokenItem::save(const StoredGraphTokens& tokens) {
    // Serialised before the keyring is touched, so tokens that cannot be written leave the stored
    // item as it was.
    std::string text = tokens.json();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    try {
        inKeychainTerms([&] {
            keyring_->save(service_, account_, bytes, label, "");
            return 0;
        });
    } catch (...) {
        std::fill(text.begin(), text.end(), '\0');
        throw;
    }
    std::fill(text.begin(), text.end(), '\0');
}

void KeychainTokenItem::clear() {
    inKeychainTerms([&] {
        keyring_->remove(service_, account_);
        return 0;
    });
}

const std::string& KeychainGraphTokenStore::service() {
    static const std::string name = "app.cobaltmere.Cobaltmere.m365";
    return name;
}

KeychainGraphTokenStore::KeychainGraphTokenStore(std::shared_ptr<GraphTokenStore> preferred,
                                                 std::shared_ptr<GraphTokenStore> legacy,
                                                 std::optional<std::string> accessGroup)
    : preferred_(std::move(preferred)), legacy_(std::move(legacy)), accessGroup_(std::move(accessGroup)) {}

// The client ID is the item's account, so sign-ins for different registrations do not overwrite
// each other under one service.
KeychainGraphTokenStore::KeychainGraphTokenStore(const std::string& clientID, const std::string& service,
                                                 std::optional<std::string> accessGroup,
                                                 std::shared_ptr<keychain::SecretStore> keyring)
    : KeychainGraphTokenStore(std::make_shared<KeychainTokenItem>(service, clientID, KeychainTokenItem::Keychain::dataProtection,
                                                                  accessGroup, std::move(keyring)),
                              std::make_shared<AbsentTokenStore>(), accessGroup) {}

// Where load() or save() last settled. It stays unknown after a load that found nothing, and also
// when legacy tokens were found but could not be copied, unless the preferred store was marked
// unavailable.
KeychainGraphTokenStore::Location KeychainGraphTokenStore::location() const {
    std::lock_guard guard(lock_);
    return where_;
}

// One-way: nothing resets the flag, so the preferred store is tried for loading and saving again
// only by a new object.
void KeychainGraphTokenStore::markPreferredUnavailable() {
    std::lock_guard guard(lock_);
    preferredUnavailable_ = true;
    where_ = Location::legacyFile;
}

std::optional<StoredGraphTokens> KeychainGraphTokenStore::load() {
    bool skipPreferred = false;
    {
        // The flag is copied and the lock let go before the store is called, so location() never
        // waits for the keyring.
        std::lock_guard guard(lock_);
        skipPreferred = preferredUnavailable_;
    }
    if (!skipPreferred) {
        try {
            // An empty preferred store is not the final answer; control falls through to the
            // legacy one.
            if (auto tokens = preferred_->load()) {
                std::lock_guard guard(lock_);
                where_ = Location::dataProtection;
                return tokens;
            }
        } catch (const KeychainError& error) {
            // Other failures, such as a locked keyring, must reach the caller. Falling through
            // would make them look like a signed-out state.
            if (!error.isMissingEntitlement()) throw;
            markPreferredUnavailable();
        }
    }
    auto tokens = legacy_->load();
    if (!tokens) return std::nullopt;
    {
        std::lock_guard guard(lock_);
        // Read again because the attempt above may just have set it. The tokens then stay where
        // they are.
        if (preferredUnavailable_) return tokens;
    }
    try {
        // Copy first, clear second: if either step fails, the tokens are still in at least one
        // store.
        preferred_->save(*tokens);
        {
            std::lock_guard guard(lock_);
            where_ = Location::dataProtection;
        }
        try {
            // A failed clear is swallowed, as the move itself worked. legacyCleared_ stays false,
            // so the next save() tries again.
            legacy_->clear();
            std::lock_guard guard(lock_);
            legacyCleared_ = true;
        } catch (...) {
        }
    } catch (const KeychainError& error) {
        // A failed copy does not fail the load, for the tokens are in hand and still in the legacy
        // store.
        if (error.isMissingEntitlement()) markPreferredUnavailable();
    } catch (...) {
    }
    return tokens;
}

void KeychainGraphTokenStore::save(const StoredGraphTokens& tokens) {
    bool skipPreferred = false;
    {
        std::lock_guard guard(lock_);
        skipPreferred = preferredUnavailable_;
    }
    if (!skipPreferred) {
        try {
            preferred_->save(tokens);
            bool cleared = false;
            {
                std::lock_guard guard(lock_);
                where_ = Location::dataProtection;
                cleared = legacyCleared_;
            }
            // Cleared once per object. A stale legacy copy left behind would be taken up by load()
            // as soon as the preferred store was empty.
            if (!cleared) {
                try {
                    legacy_->clear();
                    std::lock_guard guard(lock_);
                    legacyCleared_ = true;
                } catch (...) {
                }
            }
            return;
        } catch (const KeychainError& error) {
            if (!error.isMissingEntitlement()) throw;
            markPreferredUnavailable();
        }
    }
    // Reached only when the preferred store was skipped or has just reported the missing
    // entitlement.
    legacy_->save(tokens);
    std::lock_guard guard(lock_);
    where_ = Location::legacyFile;
}

void KeychainGraphTokenStore::clear() {
    // Both stores are cleared even if the first fails, so one error does not leave the other's
    // tokens in place. The preferred store's failure is the one reported when both fail.
    std::exception_ptr first;
    try {
        preferred_->clear();
    } catch (const KeychainError& error) {
        if (error.isMissingEntitlement()) {
            markPreferredUnavailable();
        } else {
            first = std::current_exception();
        }
    } catch (...) {
        first = std::current_exception();
    }
    std::exception_ptr legacyFailure;
    try {
        legacy_->clear();
    } catch (...) {
        legacyFailure = std::current_exception();
    }
    if (first) std::rethrow_exception(first);
    if (legacyFailure) std::rethrow_exception(legacyFailure);
}

std::optional<StoredGraphTokens> MemoryGraphTokenStore::load() {
    std::lock_guard guard(lock_);
    return tokens_;
}

void MemoryGraphTokenStore::save(const StoredGraphTokens& tokens) {
    std::lock_guard guard(lock_);
    tokens_ = tokens;
}

void MemoryGraphTokenStore::clear() {
    std::lock_guard guard(lock_);
    tokens_.reset();
}

void TokenStoreActivity::begin(std::chrono::system_clock::time_point at) {
    std::lock_guard guard(lock_);
    // Only the call that ends an idle spell sets the start. Begun at 10 and 12, the stretch still
    // counts from 10 after one end(), and is none after the second.
    if (inFlight_ == 0) since_ = at;
    ++inFlight_;
}

void TokenStoreActivity::end() {
    std::lock_guard guard(lock_);
    // An end() without a matching begin() is ignored, so the count cannot go negative and swallow
    // a later begin().
    if (inFlight_ > 0) --inFlight_;
    if (inFlight_ == 0) since_.reset();
}

std::optional<std::chrono::system_clock::time_point> TokenStoreActivity::waitingSince() const {
    std::lock_guard guard(lock_);
    return since_;
}

}  // namespace cobaltmere::enrichment
