#pragma once

#include "Enrichment/Graph/GraphEndpoints.h"
#include "Enrichment/Graph/GraphTokenProvider.h"
#include "Enrichment/Network/GraphAuth.h"
#include "Enrichment/Network/EnrichmentLog.h"
#include "Enrichment/Network/HTTPTransport.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::enrichment {

// Tokens for one named mailbox without a signed-in user (the client-credentials grant with a
// client secret), for a developer's command-line use; the application itself never makes one.
// The token is kept in memory only, until two minutes before it runs out. Safe from several
// threads; callers that find no valid token each send their own request.
class ClientCredentialsTokenProvider final : public GraphTokenProvider {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // "GRAPH_TENANT_ID", "GRAPH_CLIENT_ID", "GRAPH_CLIENT_SECRET".
    static const std::vector<std::string>& environmentNames();

    // Throws GraphAuthError::invalidConfiguration: "tenant ID", "client ID or secret is empty",
    // "--mailbox must be the mailbox's email address".
    ClientCredentialsTokenProvider(std::string tenantID, std::string clientID, Secret clientSecret, const std::string& mailbox,
                                   std::shared_ptr<HTTPTransport> transport, std::shared_ptr<EnrichmentLog> log,
                                   GraphEndpoints endpoints = GraphEndpoints::publicCloud(), Clock now = {});
    // Throws GraphAuthError::missingEnvironment naming every absent or empty variable, in order.
    static std::unique_ptr<ClientCredentialsTokenProvider> fromEnvironment(const std::map<std::string, std::string>& environment,
                                                                           const std::string& mailbox,
                                                                           std::shared_ptr<HTTPTransport> transport,
                                                                           std::shared_ptr<EnrichmentLog> log,
                                                                           GraphEndpoints endpoints = GraphEndpoints::publicCloud());

    // "/users/" and the lower-cased, percent-encoded address.
    std::string mailboxPath() const override { return mailboxPath_; }
    using GraphTokenProvider::accessToken;
    // Throws GraphAuthError: tokenRequestFailed (status 0 and "transport" when no answer came)
    // or invalidTokenResponse; the secret never appears in a text.
    Secret accessToken(bool forceRefresh) override;

private:
    const std::string tenantID_;
    const std::string clientID_;
    const Secret clientSecret_;
    const std::shared_ptr<HTTPTransport> transport_;
    const std::shared_ptr<EnrichmentLog> log_;
    const GraphEndpoints endpoints_;
    const Clock now_;
    std::string mailboxPath_;

    std::mutex lock_;
    std::optional<std::pair<Secret, std::chrono::system_clock::time_point>> cached_;
};

}  // namespace cobaltmere::enrichment
