/*
 * Imitates the Microsoft identity and Graph endpoints on a loopback server, so that sign-in and
 * contact reading can run without the real service. authorize stores a code with its PKCE
 * challenge, token exchanges that code for tokens, and graph accepts only access tokens still in
 * the issued set. The setters change what later requests get, and lock_ guards the state they
 * share with the request handlers. FollowingPresenter plays the browser: it requests the authorize
 * URL and hands back the redirect's address.
 */
#include "TestSupport/FakeMicrosoft365.h"

#include "Enrichment/Graph/GraphTokenProvider.h"
#include "Enrichment/Graph/PKCE.h"
#include "Enrichment/Network/GraphAuth.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace cobaltmere::testsupport {

namespace {

// Decodes form text, where a plus sign means a space. A percent sign with fewer than two
// characters after it is kept as it is.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%' && index + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(index + 1, 2), nullptr, 16));
            index += 2;
        } else if (text[index] == '+') {
            out += ' ';
        } else {
            out += text[index];
        }
    }
    return out;
}

// The first match wins. A missing name gives an empty string, so callers cannot tell it from a
// name sent with an empty value.
std::string value(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& name) {
    for (const auto& [key, text] : pairs) {
        if (key == name) return text;
    }
    return {};
}

// error_codes and trace_id are the same for every token error, so only the status, error and
// error_description tell them apart.
LoopbackAnswer tokenError(int status, const std::string& code, const std::string& description) {
    return LoopbackAnswer::json(status, nlohmann::json{{"error", code},
                                                       {"error_description", description},
                                                       {"error_codes", {70008}},
                                                       {"trace_id", "00000000-0000-0000-0000-000000000000"}}
                                            .dump());
}

// Here error is an object with a code and a message, whereas the token endpoint's error is a plain
// string.
LoopbackAnswer graphError(int status, const std::string& code, const std::string& message) {
    return LoopbackAnswer::json(status, nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump());
}

}  // namespace

std::vector<std::pair<std::string, std::string>> formPairs(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // For "a=1&b=2" the pieces start at 0 and 4, then start becomes 8, past the size of 7, and the
    // loop ends. A trailing & leaves start equal to the size and yields one last empty pair. Empty
    // text yields no pairs.
    while (start <= text.size() && !text.empty()) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string piece = text.substr(start, end - start);
        const std::size_t equals = piece.find('=');
        // Decoding comes after splitting, so an encoded & or = stays inside its name or value.
        // Only the first = separates, and a piece without one becomes a name with an empty value.
        pairs.emplace_back(percentDecoded(piece.substr(0, equals)),
                           equals == std::string::npos ? std::string() : percentDecoded(piece.substr(equals + 1)));
        start = end + 1;
    }
    return pairs;
}

FakeMicrosoft365::FakeMicrosoft365(std::optional<LoopbackCertificate> tls) : server_(std::move(tls)) {
    const std::string base = std::string("/") + tenant + "/oauth2/v2.0/";
    // The handlers capture this, so the object must stay at its address for as long as the server
    // can call them.
    server_.answerWith("POST", base + "token", [this](const LoopbackRequest& request) { return token(request); });
    server_.answerWith("GET", base + "authorize", [this](const LoopbackRequest& request) { return authorize(request); });
    for (const char* path : {"/v1.0/me", "/v1.0/me/contacts"}) {
        server_.answerWith("GET", path, [this](const LoopbackRequest& request) { return graph(request); });
    }
}

// Sign-in and Graph share one server; their paths keep them apart.
enrichment::GraphEndpoints FakeMicrosoft365::endpoints() const { return {server_.baseURL(), server_.baseURL()}; }

std::string FakeMicrosoft365::tokenPath() { return std::string("/") + tenant + "/oauth2/v2.0/token"; }

// The text goes into the token answer as raw JSON, so a test can send 3600 as a number, a quoted
// string or something malformed. Without a value, both expiry fields are left out.
void FakeMicrosoft365::setLifetime(std::optional<std::string> expiresInJSON) {
    std::lock_guard guard(lock_);
    lifetime_ = std::move(expiresInJSON);
}

// Applies to the code and refresh grants; client_credentials answers carry no refresh token either
// way.
void FakeMicrosoft365::setIssuesRefreshTokens(bool issues) {
    std::lock_guard guard(lock_);
    issuesRefresh_ = issues;
}

void FakeMicrosoft365::setAuthorizeError(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    authorizeError_ = std::move(error);
}

// Replaces the state sent back in the redirect, so a test can provoke a mismatch; without a value
// the request's own state is returned.
void FakeMicrosoft365::setAuthorizeState(std::optional<std::string> state) {
    std::lock_guard guard(lock_);
    authorizeState_ = std::move(state);
}

// Later refresh attempts get invalid_grant, while access tokens already issued keep working.
void FakeMicrosoft365::revokeRefreshTokens() {
    std::lock_guard guard(lock_);
    refreshTokens_.clear();
}

// Graph requests then get 401, but the refresh tokens remain, so a client can still recover by
// refreshing.
void FakeMicrosoft365::revokeAccessTokens() {
    std::lock_guard guard(lock_);
    accessTokens_.clear();
}

void FakeMicrosoft365::setProfile(std::string json) {
    std::lock_guard guard(lock_);
    profile_ = std::move(json);
}

// Contacts are generated on request from these two numbers. pageSize must be above zero, or the
// next link would lead back to the same page.
void FakeMicrosoft365::setContacts(int count, int pageSize) {
    std::lock_guard guard(lock_);
    contacts_ = count;
    pageSize_ = pageSize;
}

// Grant types in order of arrival, refused requests included.
std::vector<std::string> FakeMicrosoft365::grants() const {
    std::lock_guard guard(lock_);
    return grants_;
}

// Counts by path alone, whatever the method or the answer.
int FakeMicrosoft365::requestsTo(const std::string& path) const {
    const auto all = server_.requests();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const LoopbackRequest& r) { return r.path == path; }));
}

// Takes no lock itself: token calls it with lock_ already held. Both tokens share one number, so
// access-3 is issued together with refresh-3.
std::string FakeMicrosoft365::issueTokens(bool withRefresh) {
    const int number = ++issued_;
    const std::string access = "access-" + std::to_string(number);
    accessTokens_.insert(access);
    // The body is joined as text rather than through the JSON library, so that the lifetime can go
    // in exactly as the test gave it.
    std::string body = R"({"token_type":"Bearer","scope":"Contacts.Read Mail.Read User.Read","access_token":")" + access + "\"";
    if (lifetime_) body += R"(,"expires_in":)" + *lifetime_ + R"(,"ext_expires_in":)" + *lifetime_;
    if (withRefresh) {
        const std::string refresh = "refresh-" + std::to_string(number);
        refreshTokens_.insert(refresh);
        body += R"(,"refresh_token":")" + refresh + "\"";
    }
    return body + "}";
}

LoopbackAnswer FakeMicrosoft365::token(const LoopbackRequest& request) {
    const auto form = formPairs(request.body.value_or(""));
    const std::string grant = value(form, "grant_type");
    std::lock_guard guard(lock_);
    // Recorded before the checks, so a request refused below still shows up in grants().
    grants_.push_back(grant);
    // The comparison is exact: a content type with a charset parameter added is refused too.
    if (request.headers.count("content-type") == 0 ||
        request.headers.at("content-type") != "application/x-www-form-urlencoded") {
        return tokenError(400, "invalid_request", "AADSTS900144: The request body must contain the 'grant_type' parameter.");
    }
    if (value(form, "client_id") != clientID) {
        return tokenError(400, "unauthorized_client", "AADSTS700016: Application with identifier was not found in the directory.");
    }
    if (grant == "authorization_code") {
        const auto found = codes_.find(value(form, "code"));
        if (found == codes_.end()) return tokenError(400, "invalid_grant", "AADSTS70000: The provided authorization code is invalid.");
        // Copies both strings, which is what keeps them usable after the erase.
        const auto [challenge, redirect] = found->second;
        // Erased before the verifier and redirect are checked, so a code works once at most, and a
        // failed attempt uses it up as well.
        codes_.erase(found);
        if (enrichment::PKCE::challenge(value(form, "code_verifier")) != challenge) {
            return tokenError(400, "invalid_grant", "AADSTS501481: The Code_Verifier does not match the code_challenge.");
        }
        if (value(form, "redirect_uri") != redirect) return tokenError(400, "invalid_grant", "AADSTS50148: redirect_uri mismatch.");
        return LoopbackAnswer::json(200, issueTokens(issuesRefresh_));
    }
    if (grant == "refresh_token") {
        const std::string refresh = value(form, "refresh_token");
        if (!refreshTokens_.contains(refresh)) {
            return tokenError(400, "invalid_grant",
                              "AADSTS70008: The provided authorization code or refresh token has expired due to inactivity.\r\n"
                              "Trace ID: 00000000-0000-0000-0000-000000000000");
        }
        // The refresh token just used is not withdrawn; it stays valid beside any new one until
        // revokeRefreshTokens.
        return LoopbackAnswer::json(200, issueTokens(issuesRefresh_));
    }
    if (grant == "client_credentials") {
        if (value(form, "client_secret") != clientSecret) {
            return tokenError(401, "invalid_client", "AADSTS7000215: Invalid client secret provided.");
        }
        return LoopbackAnswer::json(200, issueTokens(false));
    }
    return tokenError(400, "unsupported_grant_type", "AADSTS70003: The app requested an unsupported grant type.");
}

// Answers at once with a redirect, with no sign-in page. The challenge and redirect address are
// stored with the code so that token can compare them later. The address must have no query of its
// own, since a question mark is appended to it.
LoopbackAnswer FakeMicrosoft365::authorize(const LoopbackRequest& request) {
    const auto query = request.queryPairs();
    const std::string redirect = value(query, "redirect_uri");
    std::lock_guard guard(lock_);
    const std::string state = authorizeState_.value_or(value(query, "state"));
    std::string location = redirect + "?";
    if (authorizeError_) {
        // The description is already percent-encoded, so only the error and the state are encoded
        // here.
        location += "error=" + enrichment::QueryEncoding::percentEncoded(*authorizeError_) +
                    "&error_description=AADSTS65004%3A%20User%20declined&state=" + enrichment::QueryEncoding::percentEncoded(state);
    } else {
        // Redeemed codes leave the map, so its size alone would repeat. The first code is code-1-0
        // if nothing has been issued; once it is redeemed, the next is code-1-1.
        const std::string code = "code-" + std::to_string(codes_.size() + 1) + "-" + std::to_string(issued_);
        codes_[code] = {value(query, "code_challenge"), redirect};
        location += "code=" + code + "&state=" + enrichment::QueryEncoding::percentEncoded(state) + "&session_state=s";
    }
    return LoopbackAnswer{.status = 302, .headers = {{"Location", location}}};
}

LoopbackAnswer FakeMicrosoft365::graph(const LoopbackRequest& request) {
    const auto header = request.headers.find("authorization");
    std::lock_guard guard(lock_);
    // The prefix is checked before substr(7) cuts off its seven characters, and a short header
    // stops at that check.
    if (header == request.headers.end() || !header->second.starts_with("Bearer ") ||
        !accessTokens_.contains(header->second.substr(7))) {
        return graphError(401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid.");
    }
    if (request.path == "/v1.0/me") return LoopbackAnswer::json(200, profile_);
    const auto query = request.queryPairs();
    const std::string skipText = value(query, "$skip");
    // Absent on the first page; later pages carry the offset from the next link.
    const int skip = skipText.empty() ? 0 : std::stoi(skipText);
    nlohmann::json page{{"@odata.context", server_.baseURL() + "/v1.0/$metadata#users('me')/contacts"}, {"value", nlohmann::json::array()}};
    // With 5 contacts and pages of 2, offsets 0, 2 and 4 give contacts 1-2, 3-4 and 5. The last
    // page has no next link, because 4 + 2 is not below 5.
    for (int index = skip; index < std::min(contacts_, skip + pageSize_); ++index) {
        page["value"].push_back({{"id", "contact-" + std::to_string(index + 1)},
                                 {"displayName", "Contact " + std::to_string(index + 1)},
                                 {"mobilePhone", "+1 555 01" + std::to_string(10 + index % 90)}});
    }
    if (skip + pageSize_ < contacts_) {
        page["@odata.nextLink"] = server_.baseURL() + "/v1.0/me/contacts?%24skip=" + std::to_string(skip + pageSize_);
    }
    return LoopbackAnswer::json(200, page.dump());
}

std::string FollowingPresenter::authorize(const std::string& url, const std::string&) {
    {
        // The lock covers only the list, so urls() is not held up while the request runs.
        std::lock_guard guard(lock_);
        urls_.push_back(url);
    }
    const enrichment::HTTPResponse response = transport_->send(enrichment::HTTPRequest{.method = "GET", .url = url});
    const auto location = response.headers.find("location");
    // The transport must not follow redirects itself, or the 302 would not be seen here. A
    // redirect that carries an error is returned like one with a code; any other answer counts as
    // a cancelled sign-in.
    if (response.status != 302 || location == response.headers.end()) throw enrichment::GraphAuthError::signInCancelled();
    return location->second;
}

// Includes addresses whose request failed, since each is stored before it is sent.
std::vector<std::string> FollowingPresenter::urls() const {
    std::lock_guard guard(lock_);
    return urls_;
}

}  // namespace cobaltmere::testsupport
