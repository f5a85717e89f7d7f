#include "MCP/KeychainMCPTokenStore.h"

#include "BuildInfo.h"
#include "Logging/Log.h"

#include <libsecret/secret.h>

namespace cobaltmere::mcp {

namespace {

using logging::publicArgument;

const SecretSchema* schema() {
    static const SecretSchema kSchema = {
        "app.cobaltmere.Cobaltmere.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &kSchema;
}

constexpr const char* kLabel = "Cobaltmere assistant connection";

// Logs the service's reason and throws the status the owner sees.
[[noreturn]] void fail(const char* operation, GError* error) {
    std::int32_t code = KeychainStatus::internalError;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        code = KeychainStatus::interactionNotAllowed;
    } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
        code = KeychainStatus::notAvailable;
    }
    logging::Logger("mcp").error("mcp token store: {} failed: {} ({} {})",
                                 {publicArgument(operation), publicArgument(error->message),
                                  publicArgument(g_quark_to_string(error->domain)), publicArgument(error->code)});
    g_error_free(error);
    throw KeychainStatus(code);
}

}  // namespace

std::string KeychainMCPTokenStore::defaultService() { return std::string(buildinfo::kBundleIdentifier) + ".mcp"; }

KeychainMCPTokenStore::KeychainMCPTokenStore(std::string service) : service_(std::move(service)) {}

std::optional<std::string> KeychainMCPTokenStore::load(std::string_view account) {
    const std::string accountText(account);
    GError* error = nullptr;
    SecretValue* secret = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                             "account", accountText.c_str(), nullptr);
    if (error != nullptr) fail("load", error);
    if (secret == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    // A token is text; anything else under the account is not one of ours.
    std::optional<std::string> token;
    if (bytes != nullptr && g_utf8_validate_len(bytes, length, nullptr)) token.emplace(bytes, length);
    secret_value_unref(secret);  // wipes the copy libsecret made
    return token;
}

void KeychainMCPTokenStore::save(std::string_view token, std::string_view account) {
    const std::string accountText(account);
    const std::string tokenText(token);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, tokenText.c_str(), nullptr, &error,
                                   "service", service_.c_str(), "account", accountText.c_str(), nullptr);
    if (error != nullptr) fail("save", error);
    if (!stored) throw KeychainStatus(KeychainStatus::internalError);
}

void KeychainMCPTokenStore::clear(std::string_view account) {
    const std::string accountText(account);
    GError* error = nullptr;
    // False without an error means there was nothing to remove, which is success.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account", accountText.c_str(),
                               nullptr);
    if (error != nullptr) fail("clear", error);
}

}  // namespace cobaltmere::mcp
