#pragma once

#include <exception>
#include <string>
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
    // "the token request failed (HTTP <status>, <code>)", then ": " and the detail when any.
    static GraphAuthError tokenRequestFailed(int status, std::string code, std::string detail);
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
