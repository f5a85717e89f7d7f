/*
 * Holds the base fallback and the delegated sign-in's fixed defaults; the fallback ignores the
 * refused token, so a provider that can tell it from a newer cached one should override it.
 */
#include "Enrichment/Graph/GraphTokenProvider.h"

#include "BuildInfo.h"

namespace cobaltmere::enrichment {

Secret GraphTokenProvider::accessToken(const Secret&) { return accessToken(true); }

const std::string& DelegatedAuthConfiguration::defaultRedirectURI() {
    static const std::string uri = std::string("msauth.") + buildinfo::kBundleIdentifier + "://auth";
    return uri;
}

const std::vector<std::string>& DelegatedAuthConfiguration::defaultScopes() {
    static const std::vector<std::string> scopes{"offline_access", "Contacts.Read", "Mail.Read", "User.Read"};
    return scopes;
}

}  // namespace cobaltmere::enrichment
