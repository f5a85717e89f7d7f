/*
 * Gets an application's own token from the token endpoint with a client ID and secret and keeps
 * the last one in memory. The constructor refuses unusable settings, so accessToken works with
 * values already checked. accessToken looks in the cache under the lock, sends its request without
 * the lock, and takes the lock again to store the answer. When several requests overlap, the one
 * that stores last decides what stays cached.
 */
#include "Enrichment/Graph/ClientCredentialsTokenProvider.h"

#include "Enrichment/Graph/Authority.h"

namespace cobaltmere::enrichment {

const std::vector<std::string>& ClientCredentialsTokenProvider::environmentNames() {
    static const std::vector<std::string> names{"GRAPH_TENANT_ID", "GRAPH_CLIENT_ID", "GRAPH_CLIENT_SECRET"};
    return names;
}

ClientCredentialsTokenProvider::ClientCredentialsTokenProvider(std::string tenantID, std::string clientID, Secret clientSecret,
                                                               const std::string& mailbox, std::shared_ptr<HTTPTransport> transport,
                                                               std::shared_ptr<EnrichmentLog> log, GraphEndpoints endpoints,
                                                               Clock now)
    : tenantID_(std::move(tenantID)),
      clientID_(std::move(clientID)),
      clientSecret_(std::move(clientSecret)),
      transport_(std::move(transport)),
      log_(std::move(log)),
      endpoints_(std::move(endpoints)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
    if (!Authority::validTenant(tenantID_)) throw GraphAuthError::invalidConfiguration("tenant ID");
    if (clientID_.empty() || clientSecret_.isEmpty()) throw GraphAuthError::invalidConfiguration("client ID or secret is empty");
    // A directory object ID has no "@" and is refused here; the mailbox is named by its address
    // alone.
    if (mailbox.find('@') == std::string::npos || mailbox.find('/') != std::string::npos) {
        throw GraphAuthError::invalidConfiguration("--mailbox must be the mailbox's email address");
    }
    std::string lower = mailbox;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    mailboxPath_ = "/users/" + QueryEncoding::percentEncoded(lower);
}

std::unique_ptr<ClientCredentialsTokenProvider> ClientCredentialsTokenProvider::fromEnvironment(
    const std::map<std::string, std::string>& environment, const std::string& mailbox, std::shared_ptr<HTTPTransport> transport,
    std::shared_ptr<EnrichmentLog> log, GraphEndpoints endpoints) {
    // All names are checked before throwing, so one error lists everything that has to be set;
    // past that point the at() calls below cannot fail.
    std::vector<std::string> missing;
    for (const std::string& name : environmentNames()) {
        const auto found = environment.find(name);
        if (found == environment.end() || found->second.empty()) missing.push_back(name);
    }
    if (!missing.empty()) throw GraphAuthError::missingEnvironment(missing);
    return std::make_unique<ClientCredentialsTokenProvider>(environment.at("GRAPH_TENANT_ID"), environment.at("GRAPH_CLIENT_ID"),
                                                            Secret(environment.at("GRAPH_CLIENT_SECRET")), mailbox,
                                                            std::move(transport), std::move(log), std::move(endpoints));
}

Secret ClientCredentialsTokenProvider::accessToken(bool forceRefresh) {
    if (!forceRefresh) {
        std::lock_guard guard(lock_);
        // The stored moment already lies ahead of the real expiry by the margin of expiryDate, so
        // a plain comparison is enough.
        if (cached_ && cached_->second > now_()) return cached_->first;
    }
    const HTTPRequest request{.method = "POST",
                              .url = Authority::tokenURL(tenantID_, endpoints_),
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                              .body = QueryEncoding::form({{"client_id", clientID_},
                                                           {"scope", endpoints_.graph + "/.default"},
                                                           {"client_secret", std::string(clientSecret_.exposed())},
                                                           {"grant_type", "client_credentials"}})};
    HTTPResponse response;
    try {
        response = transport_->send(request);
    } catch (const HTTPTransportError& error) {
        log_->record("token POST " + endpoints_.authorityHost() + " failed before a response");
        // Status 0 marks that no HTTP answer came. The transport's text is redacted because it
        // leaves this class inside the exception.
        throw GraphAuthError::tokenRequestFailed(0, std::string(GraphAuthError::noAnswerCode), clientSecret_.redact(error.what()));
    }
    log_->record("token POST " + endpoints_.authorityHost() + " " + std::to_string(response.status) + " (client credentials)");
    // Throws for an answer without usable tokens before the cache is touched, so a failed request
    // leaves the earlier entry in place.
    const TokenResponse tokens = Authority::parseTokenResponse(response, clientSecret_);
    // The clock is read after the answer, so the lifetime counts from its arrival.
    const auto expiresAt = Authority::expiryDate(now_(), tokens.expiresIn);
    std::lock_guard guard(lock_);
    cached_.emplace(tokens.accessToken, expiresAt);
    return tokens.accessToken;
}

}  // namespace cobaltmere::enrichment
