/*
 * Keeps secrets in the desktop keyring through libsecret's blocking calls, each item found by its
 * service and account. Loading, removing and storing a new item use libsecret's password calls,
 * while checking, listing and updating search for items and work on those. Every GError goes to
 * one function that logs it, frees it and throws a KeychainError, so a return value means the call
 * went through. An item that does not exist is not an error: loading gives null and removing does
 * nothing.
 */
#include "Keychain/LibsecretSecretStore.h"

#include "Logging/Log.h"

#include <libsecret/secret.h>

#include <memory>

namespace cobaltmere::keychain {

namespace {

using logging::publicArgument;

// The static keeps the pointer valid for the life of the program. With SECRET_SCHEMA_NONE
// libsecret matches the schema's name as well as the attributes, so a changed name would no longer
// find items stored under the old one. The null entry ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema kSchema = {
        "app.cobaltmere.Cobaltmere.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"description", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &kSchema;
}

// Logs the service's reason and throws the status with the service's message.
[[noreturn]] void fail(const char* operation, GError* error) {
    // Takes ownership of the error, which must not be null. A status that neither test below
    // replaces stays internalError.
    std::int32_t status = KeychainError::internalError;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        status = KeychainError::interactionNotAllowed;
    } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
        // A D-Bus or I/O error means that the service could not be reached or did not answer
        // properly, so it counts as no keyring.
        status = KeychainError::notAvailable;
    }
    logging::Logger("keychain").error("keychain {} failed: {} ({} {})",
                                      {publicArgument(operation), publicArgument(error->message),
                                       publicArgument(g_quark_to_string(error->domain)), publicArgument(error->code)});
    // Copied before the error is freed, because the message belongs to it.
    const std::string message = error->message != nullptr ? error->message : "";
    g_error_free(error);
    throw KeychainError(status, message);
}

// Lets unique_ptr drop the table's reference, also when a call in between throws.
struct HashTableRelease {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableRelease>;

// Builds the query for a search. A null account leaves that attribute out, so the query matches
// every account of the service.
Attributes attributes(const std::string& service, const std::string* account) {
    // The table frees its keys and values with g_free, so everything put into it must be allocated
    // by GLib; even the constant names are copied.
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
    if (account != nullptr) g_hash_table_insert(table, g_strdup("account"), g_strdup(account->c_str()));
    return Attributes(table);
}

// The items matching the attributes (secrets not loaded, locked ones included); the list owns
// a reference to each item.
struct ItemList {
    // Null is GLib's empty list, so it stands both for "not searched yet" and for "nothing found".
    GList* items = nullptr;
    ItemList() = default;
    // A copy would release the same list and items a second time.
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Fills the caller's list or throws. SECRET_SEARCH_ALL asks for every match; without it libsecret
// returns one at most.
void search(const char* operation, GHashTable* query, ItemList& found, SecretSearchFlags flags = SECRET_SEARCH_ALL) {
    GError* error = nullptr;
    found.items = secret_service_search_sync(nullptr, schema(), query, flags, nullptr, &error);
    if (error != nullptr) fail(operation, error);
}

// Gives an empty string for an attribute that the item does not have.
std::string attribute(::SecretItem* item, const char* name) {
    GHashTable* values = secret_item_get_attributes(item);
    std::string value;
    if (values != nullptr) {
        // The text belongs to the table, so it is copied before the table is released.
        if (const auto* text = static_cast<const char*>(g_hash_table_lookup(values, name))) value = text;
        g_hash_table_unref(values);
    }
    return value;
}

// Binary secrets are kept as such; a password that is plain text is marked as text so that the
// desktop's keyring manager can show it.
const char* contentType(std::span<const std::uint8_t> secret) {
    for (const std::uint8_t byte : secret) {
        // A zero byte would end the text early wherever it is handled as a C string, so one is
        // enough to make the secret binary.
        if (byte == 0) return "application/octet-stream";
    }
    const char* begin = reinterpret_cast<const char*>(secret.data());
    // The length is passed because a span has no terminating zero. The bytes c3 a9 are text, while
    // c3 alone is an unfinished character and so binary.
    return g_utf8_validate_len(begin, secret.size(), nullptr) ? "text/plain" : "application/octet-stream";
}

}  // namespace

std::shared_ptr<backupkit::SecureBytes> LibsecretSecretStore::load(std::string_view service,
                                                                  std::string_view account) {
    // A string_view need not end in a zero byte, and libsecret takes C strings, hence the copies
    // here and in the other methods.
    const std::string serviceText(service);
    const std::string accountText(account);
    GError* error = nullptr;
    // The attributes are passed as name and value pairs, and the list must end with a null.
    SecretValue* secret = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                             serviceText.c_str(), "account", accountText.c_str(), nullptr);
    // The error is tested first, because a null result alone can mean a failure or simply that no
    // item matches.
    if (error != nullptr) fail("load", error);
    if (secret == nullptr) return nullptr;
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    if (bytes == nullptr) {
        // Released by hand here, since the throw below skips the release at the end.
        secret_value_unref(secret);
        throw KeychainError(KeychainError::internalError);
    }
    // The bytes belong to the secret value, so they are copied before it is released.
    auto copy = backupkit::SecureBytes::copyOf(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length));
    secret_value_unref(secret);  // libsecret keeps its copy in memory it wipes on release
    return copy;
}

bool LibsecretSecretStore::contains(std::string_view service, std::string_view account) {
    const std::string serviceText(service);
    const std::string accountText(account);
    const auto query = attributes(serviceText, &accountText);
    ItemList found;
    // Searches without loading secrets or unlocking, so a locked item counts as present and the
    // user is not asked for anything.
    search("contains", query.get(), found);
    return found.items != nullptr;
}

void LibsecretSecretStore::save(std::string_view service, std::string_view account,
                                std::span<const std::uint8_t> secret, std::string_view label,
                                std::string_view description) {
    const std::string serviceText(service);
    const std::string accountText(account);
    const std::string labelText(label);
    const std::string descriptionText(description);
    // secret_value_new copies the bytes into memory that libsecret wipes when it lets go.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), contentType(secret));
    // Releases the value on every way out, including the throws below.
    const auto release = std::unique_ptr<SecretValue, void (*)(gpointer)>(value, secret_value_unref);

    // An item is updated in place, never stored beside the old one: the keyring would match
    // an item by every attribute, and a changed description would make a second item.
    const auto query = attributes(serviceText, &accountText);
    // An empty result leads to the store calls further down; any match leads to the update.
    ItemList found;
    // Unlocking here lets the keyring ask once, instead of failing the update of a locked item.
    search("save", query.get(), found, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
    GError* error = nullptr;
    if (found.items != nullptr) {
        // If several items match, the first one is updated. The list still owns it, so it is not
        // released here.
        auto* item = static_cast<::SecretItem*>(found.items->data);
        // Setting attributes replaces the whole set, so service and account have to be given
        // again. With an empty description the old one is dropped.
        auto updated = attributes(serviceText, &accountText);
        if (!descriptionText.empty()) {
            g_hash_table_insert(updated.get(), g_strdup("description"), g_strdup(descriptionText.c_str()));
        }
        // The calls stop at the first that fails, and what went before stays: if the label cannot
        // be set, the new secret is already stored.
        if (!secret_item_set_secret_sync(item, value, nullptr, &error) ||
            !secret_item_set_label_sync(item, labelText.c_str(), nullptr, &error) ||
            !secret_item_set_attributes_sync(item, schema(), updated.get(), nullptr, &error)) {
            if (error != nullptr) fail("save", error);
            // A call that fails without giving an error still must not pass for a successful save.
            throw KeychainError(KeychainError::internalError);
        }
        return;
    }
    // The attributes are a fixed argument list, so storing with and without a description takes
    // two calls. An empty description is left out instead of being stored as an empty attribute.
    gboolean stored = FALSE;
    if (descriptionText.empty()) {
        stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, labelText.c_str(), value,
                                                   nullptr, &error, "service", serviceText.c_str(), "account",
                                                   accountText.c_str(), nullptr);
    } else {
        stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, labelText.c_str(), value,
                                                   nullptr, &error, "service", serviceText.c_str(), "account",
                                                   accountText.c_str(), "description", descriptionText.c_str(),
                                                   nullptr);
    }
    if (error != nullptr) fail("save", error);
    // Reached without an error, yet nothing was stored, so the caller must be told.
    if (!stored) throw KeychainError(KeychainError::internalError);
}

void LibsecretSecretStore::remove(std::string_view service, std::string_view account) {
    const std::string serviceText(service);
    const std::string accountText(account);
    GError* error = nullptr;
    // False without an error means there was nothing to remove, which is success.
    secret_password_clear_sync(schema(), nullptr, &error, "service", serviceText.c_str(), "account",
                               accountText.c_str(), nullptr);
    if (error != nullptr) fail("remove", error);
}

std::vector<SecretItem> LibsecretSecretStore::items(std::string_view service) {
    const std::string serviceText(service);
    // No account in the query, so the items of every account of this service are listed.
    const auto query = attributes(serviceText, nullptr);
    ItemList found;
    search("list", query.get(), found);
    std::vector<SecretItem> listed;
    for (GList* entry = found.items; entry != nullptr; entry = entry->next) {
        auto* item = static_cast<::SecretItem*>(entry->data);
        // The label is a fresh copy that must be freed, unlike the item, which stays with the
        // list.
        gchar* label = secret_item_get_label(item);
        // Missing labels and attributes become empty strings, so an item lacking them is still
        // listed. The secrets themselves are not loaded.
        listed.push_back(SecretItem{attribute(item, "account"), label != nullptr ? label : "",
                                    attribute(item, "description")});
        g_free(label);
    }
    return listed;
}

}  // namespace cobaltmere::keychain
