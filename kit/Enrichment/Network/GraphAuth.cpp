/*
 * Builds each kind of sign-in error through its own factory, which sets the description and keeps
 * the parts callers may need. Most texts are complete when the constructor runs;
 * tokenRequestFailed instead fills in its fields first, because its wording depends on serverCode.
 */
#include "Enrichment/Network/GraphAuth.h"

namespace cobaltmere::enrichment {

GraphAuthError GraphAuthError::missingEnvironment(std::vector<std::string> names) {
    std::string joined;
    // The comma is added only once joined holds something, so A and B give "A, B". The names are
    // moved into the error after this loop has read them.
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
    GraphAuthError error(Kind::tokenRequestFailed, {});
    error.status_ = status;
    error.text_ = std::move(code);
    error.detail_ = std::move(detail);
    const std::string http = "HTTP " + std::to_string(status);
    const auto serverCode = error.serverCode();
    // Status 0 with a real code skips this branch and ends in the last one, as "HTTP 0" and the
    // code. From 500 up the text leaves the code out, though serverCode still returns it.
    if (status == 0 && !serverCode) {
        error.description_ = "the token request got no answer";
    } else if (status >= 500) {
        error.description_ = "Microsoft 365's sign-in service had a problem on its side (" + http + ")";
    } else if (status >= 200 && status < 300) {
        error.description_ = "the token request was answered, but its reply could not be read (" + http + ")";
    } else {
        error.description_ = "the token request failed (" + http + (serverCode ? ", " + *serverCode : "") + ")";
    }
    if (!error.detail_.empty()) error.description_ += ": " + error.detail_;
    return error;
}

std::optional<std::string> GraphAuthError::serverCode() const {
    // Filters out the placeholder codes. noAnswerCode counts as one only with status 0; under
    // another status the same text is returned as the server's code.
    if (kind_ != Kind::tokenRequestFailed || text_.empty() || text_ == noCode || (status_ == 0 && text_ == noAnswerCode)) {
        return std::nullopt;
    }
    return text_;
}

GraphAuthError GraphAuthError::authorizationDenied(std::string text) {
    GraphAuthError error(Kind::authorizationDenied, "Microsoft 365 refused the sign-in (" + text + ")");
    // Moved only after the description has been built from it.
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
