#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::enrichment {

// The one error of sign-in and of the configuration of name finding's services. what() is the
// plain lower-case sentence shown to the owner and logged; it never holds a token.
class GraphAuthError : public std::exception {
public:
    enum class Kind {
        missingEnvironment,
        invalidConfiguration,
        tokenRequestFailed,
        authorizationDenied,
        invalidTokenResponse,
        notSignedIn,
        signInCancelled,
        stateMismatch,
    };

    // "missing environment variables: " and the names joined by ", ", with a hint.
    static GraphAuthError missingEnvironment(std::vector<std::string> names);
    // "invalid Microsoft 365 configuration: " and the reason.
    static GraphAuthError invalidConfiguration(std::string reason);
    // The code of a refusal whose answer named none, and of a request that got no answer.
    static constexpr std::string_view noCode = "error";
    static constexpr std::string_view noAnswerCode = "transport";

    // Then ": " and the detail when any: "the token request got no answer" for status 0 (code
    // "transport"); "Microsoft 365's sign-in service had a problem on its side (HTTP <status>)"
    // for a status of 500 or more; "the token request was answered, but its reply could not be
    // read (HTTP <status>)" for another 2xx; else "the token request failed (HTTP <status>,
    // <code>)", without ", <code>" when the answer named none.
    static GraphAuthError tokenRequestFailed(int status, std::string code, std::string detail);
    // The code of tokenRequestFailed as the server sent it; none for the two stand-ins above.
    std::optional<std::string> serverCode() const;
    // "Microsoft 365 refused the sign-in (<text>)".
    static GraphAuthError authorizationDenied(std::string text);
    static GraphAuthError invalidTokenResponse();
    static GraphAuthError notSignedIn();
    static GraphAuthError signInCancelled();
    static GraphAuthError stateMismatch();

    Kind kind() const { return kind_; }
    // The reason of invalidConfiguration, the text of authorizationDenied, the code of
    // tokenRequestFailed; else empty.
    const std::string& text() const { return text_; }
    const std::vector<std::string>& names() const { return names_; }
    int status() const { return status_; }
    const std::string& detail() const { return detail_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const GraphAuthError& left, const GraphAuthError& right) {
        return left.kind_ == right.kind_ && left.text_ == right.text_ && left.names_ == right.names_ &&
               left.status_ == right.status_ && left.detail_ == right.detail_;
    }

private:
    GraphAuthError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

    Kind kind_;
    std::string description_;
    std::string text_{};
    std::vector<std::string> names_{};
    int status_ = 0;
    std::string detail_{};
};

}  // namespace cobaltmere::enrichment
