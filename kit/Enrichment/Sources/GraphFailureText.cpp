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

// " (<code>)" for a code without parentheses of its own; nothing for an empty one.
std::string codeInParentheses(const std::string& code) {
    if (code.empty() || code.find_first_of("()") != std::string::npos) return {};
    return " (" + code + ")";
}

// Why the sign-in gave no token, in words of this sentence.
std::string authCause(const GraphError& error) {
    const auto& cause = error.authError();
    if (!cause) return "Microsoft 365 did not accept the sign-in";
    switch (cause->kind()) {
    case GraphAuthError::Kind::notSignedIn: return "you are not signed in to Microsoft 365";
    case GraphAuthError::Kind::tokenRequestFailed:
        return "Microsoft 365 refused to renew the sign-in (HTTP " + std::to_string(cause->status()) +
               (cause->text().empty() ? std::string() : ", " + cause->text()) + ")";
    default: return "the saved sign-in could not be used";
    }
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
        return SourceStatus::unavailable(start + authCause(error) + "; sign in again " + std::string(kSettings) + ".");
    case GraphError::Kind::unauthorized:
        return SourceStatus::failed(start + "Microsoft 365 did not accept the sign-in (HTTP 401); sign in again " +
                                    std::string(kSettings) + ".");
    case GraphError::Kind::throttled:
        return SourceStatus::failed(start + "Microsoft 365 kept asking to slow down (HTTP 429); look again later.");
    case GraphError::Kind::http:
        return SourceStatus::failed(start + "Microsoft 365 answered with an error (HTTP " + std::to_string(error.number()) +
                                    (error.code().empty() || error.code().find_first_of("()") != std::string::npos
                                         ? std::string()
                                         : ", " + error.code()) +
                                    "); look again later.");
    case GraphError::Kind::transport:
        return SourceStatus::failed(start + "Microsoft 365 could not be reached" + codeInParentheses(error.code()) +
                                    "; check the network connection and look again.");
    case GraphError::Kind::requestBudgetExhausted:
        return SourceStatus::failed(start + "this pass has used all the requests it may make; look again to go on.");
    case GraphError::Kind::invalidNextLink:
        return SourceStatus::failed(start + "Microsoft 365 sent a next-page link to another host; look again later.");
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
