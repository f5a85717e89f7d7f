#include "Enrichment/Sources/GraphFailureText.h"

namespace cobaltmere::enrichment::GraphFailureText {

namespace {

constexpr std::string_view kSettings = "(Settings \u203A Names)";

// "Microsoft 365 contacts could not be read" or "Microsoft 365 mail could not be searched",
// with how far the place got.
std::string opening(ContactSourceID place, std::optional<std::pair<std::int64_t, std::size_t>> progress) {
    std::string text = place == ContactSourceID::m365Mail ? "Microsoft 365 mail could not be searched"
                                                          : "Microsoft 365 contacts could not be read";
    if (progress) {
        text = place == ContactSourceID::m365Mail ? "Microsoft 365 mail search ended" : "Microsoft 365 contacts ended";
        text += " after " + std::to_string(progress->first) + " of " + std::to_string(progress->second) +
                (progress->second == 1 ? " address" : " addresses");
    }
    return text;
}

// " (<code>)" for a code without parentheses of its own; nothing for an empty one or the
// stand-in for an answer that named none.
std::string codeInParentheses(const std::string& code) {
    if (code.empty() || code == GraphError::noErrorCode || code.find_first_of("()") != std::string::npos) return {};
    return " (" + code + ")";
}

// " (HTTP <status>)", or " (HTTP <status>, <code>)" for a code the service named: a stand-in
// for none tells the owner nothing.
std::string statusInParentheses(int status, const std::string& code, std::string_view standIn) {
    const bool named = !code.empty() && code != standIn && code.find_first_of("()") == std::string::npos;
    return " (HTTP " + std::to_string(status) + (named ? ", " + code : std::string()) + ")";
}

// The sign-in service could not be reached or had a problem of its own: nothing the owner did.
bool isSignInServiceTrouble(const GraphError& error) {
    const auto& cause = error.authError();
    return cause && cause->kind() == GraphAuthError::Kind::tokenRequestFailed &&
           (cause->status() == 0 || cause->status() >= 500);
}

// Why the sign-in gave no token, in words of this sentence, and what to do about it: a service
// that could not be reached or had a problem of its own needs time, not a new sign-in.
std::string authCause(const GraphError& error) {
    const std::string signInAgain = "; sign in again " + std::string(kSettings) + ".";
    const auto& cause = error.authError();
    if (!cause) return "Microsoft 365 did not accept the sign-in" + signInAgain;
    switch (cause->kind()) {
    case GraphAuthError::Kind::notSignedIn: return "you are not signed in to Microsoft 365" + signInAgain;
    case GraphAuthError::Kind::tokenRequestFailed:
        if (cause->status() == 0) {
            return "Microsoft 365's sign-in service could not be reached; check the network connection and look again.";
        }
        if (cause->status() >= 500) {
            return "Microsoft 365's sign-in service had a problem on its side" +
                   statusInParentheses(cause->status(), {}, {}) + "; look again later.";
        }
        return "Microsoft 365 refused to renew the sign-in" +
               statusInParentheses(cause->status(), cause->text(), GraphAuthError::noCode) + signInAgain;
    default: return "the saved sign-in could not be used" + signInAgain;
    }
}

// What an answer that was neither a page nor one of the refusals above means.
std::string httpCause(const GraphError& error) {
    const int status = error.number();
    if (status >= 200 && status < 300) return "Microsoft 365 answered, but its reply could not be read";
    const std::string http = statusInParentheses(status, error.code(), GraphError::noErrorCode);
    if (status >= 500) return "Microsoft 365 had a problem on its side" + http;
    if (status >= 400) return "Microsoft 365 refused the request" + http;
    return "Microsoft 365 gave an answer Cobaltmere does not understand" + http;
}

SourceStatus statusOf(ContactSourceID place, const GraphError& error, const std::string& permission,
                      std::optional<std::pair<std::int64_t, std::size_t>> progress) {
    const std::string start = opening(place, progress) + ": ";
    switch (error.kind()) {
    case GraphError::Kind::forbidden:
        return SourceStatus::permissionNotGranted(start + "this app registration is not granted " + permission +
                                                  codeInParentheses(error.code()) +
                                                  "; ask your Microsoft 365 administrator to grant it.");
    case GraphError::Kind::auth:
        return isSignInServiceTrouble(error) ? SourceStatus::failed(start + authCause(error))
                                             : SourceStatus::unavailable(start + authCause(error));
    case GraphError::Kind::unauthorized:
        return SourceStatus::failed(start + "Microsoft 365 did not accept the sign-in (HTTP 401); sign in again " +
                                    std::string(kSettings) + ".");
    case GraphError::Kind::throttled:
        return SourceStatus::failed(start + "Microsoft 365 kept asking to slow down (HTTP 429); look again later.");
    case GraphError::Kind::http:
        return SourceStatus::failed(start + httpCause(error) + "; look again later.");
    case GraphError::Kind::transport:
        return SourceStatus::failed(start + "Microsoft 365 could not be reached" + codeInParentheses(error.code()) +
                                    "; check the network connection and look again.");
    case GraphError::Kind::requestBudgetExhausted:
        return SourceStatus::failed(start + "this pass has used all the requests it may make; look again to go on.");
    case GraphError::Kind::invalidNextLink:
        return SourceStatus::failed(start +
                                    "Microsoft 365 sent a link to the next page that leads away from Microsoft Graph; "
                                    "look again later.");
    }
    return SourceStatus::failed(start + "look again later.");
}

}  // namespace

SourceStatus status(ContactSourceID place, const GraphError& error, const std::string& permission) {
    return statusOf(place, error, permission, std::nullopt);
}

SourceStatus status(ContactSourceID place, const GraphError& error, const std::string& permission, std::int64_t done,
                    std::size_t total) {
    return statusOf(place, error, permission, std::pair{done, total});
}

SourceStatus stopped(ContactSourceID place, std::int64_t done, std::size_t total) {
    return SourceStatus::failed(opening(place, std::pair{done, total}) +
                                " because the pass was stopped; look again to do the rest.");
}

}  // namespace cobaltmere::enrichment::GraphFailureText
