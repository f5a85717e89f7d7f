#pragma once

#include "Enrichment/Network/Secret.h"

#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::enrichment {

// Where the Graph client gets its bearer tokens. Implementations are safe to call from several
// threads; every failure of a token operation is a GraphAuthError.
class GraphTokenProvider {
public:
    virtual ~GraphTokenProvider() = default;

    // The mailbox's path prefix in every Graph request: "/me" for the signed-in owner,
    // "/users/<encoded address>" for one named mailbox.
    virtual std::string mailboxPath() const = 0;
    // A bearer token. Without `forceRefresh` the provider may answer from its cache; with it,
    // it obtains a fresh token. Blocks while a request is under way.
    virtual Secret accessToken(bool forceRefresh) = 0;
    // A token to retry with after the server refused `replacing`. By default a forced refresh.
    virtual Secret accessToken(const Secret& replacing);
};

// The signed-in owner as Microsoft 365 names them.
struct GraphAccount {
    std::optional<std::string> name{};
    std::optional<std::string> email{};
    friend bool operator==(const GraphAccount&, const GraphAccount&) = default;
};

// What the delegated sign-in asks for. No checks here: the delegated provider refuses an unusable
// configuration when it is made.
struct DelegatedAuthConfiguration {
    std::string clientID{};
    std::string tenant{};
    // Where the sign-in page sends the browser back, with its query.
    std::string redirectURI{};
    std::vector<std::string> scopes{};

    // "msauth.app.cobaltmere.Cobaltmere://auth".
    static const std::string& defaultRedirectURI();
    // "offline_access", "Contacts.Read", "Mail.Read", "User.Read".
    static const std::vector<std::string>& defaultScopes();

    friend bool operator==(const DelegatedAuthConfiguration&, const DelegatedAuthConfiguration&) = default;
};

}  // namespace cobaltmere::enrichment
