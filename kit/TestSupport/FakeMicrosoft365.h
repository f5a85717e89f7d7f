#pragma once

#include "Enrichment/Graph/AuthorizationSessionPresenter.h"
#include "Enrichment/Graph/GraphEndpoints.h"
#include "Enrichment/Network/HTTPTransport.h"
#include "TestSupport/LoopbackHTTPServer.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The Microsoft identity platform and Microsoft Graph as their public documentation shows them,
// on a loopback server: the authorize page, which redirects at once with "code" and "state"; the
// token endpoint for the authorization-code (with PKCE), refresh-token and client-credentials
// grants with their error bodies; and Graph's "/me" and paged "/me/contacts", which refuse an
// unknown bearer token with 401. Tokens are "access-<n>" and "refresh-<n>", counted from 1.
namespace cobaltmere::testsupport {

class FakeMicrosoft365 {
public:
    static constexpr const char* tenant = "contoso.onmicrosoft.com";
    static constexpr const char* clientID = "client-1";
    static constexpr const char* clientSecret = "app-secret-value";

    explicit FakeMicrosoft365(std::optional<LoopbackCertificate> tls = std::nullopt);

    LoopbackHTTPServer& server() { return server_; }
    // Both origins on this server.
    enrichment::GraphEndpoints endpoints() const;
    // "/contoso.onmicrosoft.com/oauth2/v2.0/token".
    static std::string tokenPath();

    // What the next token answers carry. Unset lifetime leaves "expires_in" out.
    void setLifetime(std::optional<std::string> expiresInJSON);
    void setIssuesRefreshTokens(bool issues);
    // The authorize page answers "error" instead of a code; or a state other than the one sent.
    void setAuthorizeError(std::optional<std::string> error);
    void setAuthorizeState(std::optional<std::string> state);
    // Refresh tokens issued so far stop working ("invalid_grant").
    void revokeRefreshTokens();
    // Access tokens issued so far stop working (Graph answers 401).
    void revokeAccessTokens();
    // The profile "/me" returns, as a JSON object's text.
    void setProfile(std::string json);
    // How many contacts "/me/contacts" holds, served `pageSize` a page.
    void setContacts(int count, int pageSize);

    // Token requests by grant type, in arrival order.
    std::vector<std::string> grants() const;
    // Requests that reached a path, in arrival order.
    int requestsTo(const std::string& path) const;

private:
    LoopbackAnswer token(const LoopbackRequest& request);
    LoopbackAnswer authorize(const LoopbackRequest& request);
    LoopbackAnswer graph(const LoopbackRequest& request);
    std::string issueTokens(bool withRefresh);

    LoopbackHTTPServer server_;
    mutable std::mutex lock_;
    int issued_ = 0;
    std::optional<std::string> lifetime_ = "3600";
    bool issuesRefresh_ = true;
    std::optional<std::string> authorizeError_;
    std::optional<std::string> authorizeState_;
    std::set<std::string> accessTokens_;
    std::set<std::string> refreshTokens_;
    // Each code with the challenge and redirect it was issued for.
    std::map<std::string, std::pair<std::string, std::string>> codes_;
    std::string profile_ = R"({"displayName":"Ann Example","mail":"ann@contoso.com","userPrincipalName":"ann@contoso.onmicrosoft.com"})";
    int contacts_ = 0;
    int pageSize_ = 10;
    std::vector<std::string> grants_;
};

// Signs in the way a browser would on the fake: fetches the authorize address without following
// its redirect and returns the "Location" it names.
class FollowingPresenter final : public enrichment::AuthorizationSessionPresenter {
public:
    explicit FollowingPresenter(std::shared_ptr<enrichment::HTTPTransport> transport) : transport_(std::move(transport)) {}
    std::string authorize(const std::string& url, const std::string& callbackScheme) override;
    // The addresses it was asked to show.
    std::vector<std::string> urls() const;

private:
    const std::shared_ptr<enrichment::HTTPTransport> transport_;
    mutable std::mutex lock_;
    std::vector<std::string> urls_;
};

// Decodes a form body or query: pairs split at "&" and "=", percent-decoded.
std::vector<std::pair<std::string, std::string>> formPairs(const std::string& text);

}  // namespace cobaltmere::testsupport
