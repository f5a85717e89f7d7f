#pragma once

#include "Enrichment/Graph/GraphEndpoints.h"
#include "Enrichment/Network/GraphAuth.h"
#include "Enrichment/Network/HTTPTransport.h"
#include "Enrichment/Network/Secret.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace cobaltmere::enrichment {

// A usable answer of the token endpoint.
struct TokenResponse {
    Secret accessToken;
    // Present only when the answer held a text value for it.
    std::optional<Secret> refreshToken{};
    // Seconds; 3600 when the answer gave none that is finite and within a year.
    double expiresIn = 3600;
};

// The Microsoft identity platform's addresses and answers; stateless, safe from any thread.
namespace Authority {

// "<authority>/<tenant>/oauth2/v2.0/token" and ".../authorize"; the tenant goes in unchanged,
// so callers pass only tenants validTenant accepts.
std::string tokenURL(std::string_view tenant, const GraphEndpoints& endpoints = GraphEndpoints::publicCloud());
std::string authorizeURL(std::string_view tenant, const GraphEndpoints& endpoints = GraphEndpoints::publicCloud());

// "common", "organizations", "consumers": authorities that name no one directory.
const std::set<std::string>& sharedAuthorities();

// 1 to 128 characters, each an ASCII letter, digit, "-" or ".": a directory GUID, a domain
// or a shared authority's name.
bool validTenant(std::string_view tenant);

// The token endpoint's answer. A 200 gives the tokens or throws invalidTokenResponse; any
// other status throws tokenRequestFailed with the "error" code (else "error") and the first
// non-empty line of "error_description", with `redacting` taken out of both before the detail
// is cut to 200 characters. A body that is not JSON never fails by itself.
TokenResponse parseTokenResponse(const HTTPResponse& response, const std::optional<Secret>& redacting);

// When a token with this lifetime, received at `now`, is to be replaced: two minutes early,
// never before `now`.
std::chrono::system_clock::time_point expiryDate(std::chrono::system_clock::time_point now, double expiresIn);

}  // namespace Authority

}  // namespace cobaltmere::enrichment
