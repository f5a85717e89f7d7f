#include "Enrichment/Network/GraphAuth.h"

namespace cobaltmere::enrichment {

GraphAuthError GraphAuthError::missingEnvironment(std::vector<std::string> names) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    GraphAuthError error(Kind::missingEnvironment, "missing environment variables: " + joined +
                                                       " (run the program under the secrets runner that supplies them)");
    error.names_ = std::move(names);
    return error;
}

GraphAuthError GraphAuthError::invalidConfiguration(std::string reason) {
    GraphAuthError error(Kind::invalidConfiguration, "invalid Microsoft 365 configuration: " + reason);
    error.text_ = std::move(reason);
    return error;
}

GraphAuthError GraphAuthError::tokenRequestFailed(int status, std::string code, std::string detail) {
    std::string description = "the token request failed (HTTP " + std::to_string(status) + ", " + code + ")";
    if (!detail.empty()) description += ": " + detail;
    GraphAuthError error(Kind::tokenRequestFailed, std::move(description));
    error.status_ = status;
    error.text_ = std::move(code);
    error.detail_ = std::move(detail);
    return error;
}

GraphAuthError GraphAuthError::authorizationDenied(std::string text) {
    GraphAuthError error(Kind::authorizationDenied, "Microsoft 365 refused the sign-in (" + text + ")");
    error.text_ = std::move(text);
    return error;
}

GraphAuthError GraphAuthError::invalidTokenResponse() {
    return GraphAuthError(Kind::invalidTokenResponse, "the token response could not be read");
}

GraphAuthError GraphAuthError::notSignedIn() { return GraphAuthError(Kind::notSignedIn, "not signed in to Microsoft 365"); }

GraphAuthError GraphAuthError::signInCancelled() { return GraphAuthError(Kind::signInCancelled, "sign-in was cancelled"); }

GraphAuthError GraphAuthError::stateMismatch() {
    return GraphAuthError(Kind::stateMismatch,
                          "the sign-in response did not match the request (state mismatch); nothing was stored");
}

}  // namespace cobaltmere::enrichment
