#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace cobaltmere::keychain {

// A failed call of the keychain, with its status in the keychain's own numbering, so that the
// owner reads the same codes whatever the platform. what() is the status's message (or
// "unknown error"), a space and the status in parentheses: "The keyring is locked. (-25308)".
// Two errors are equal when their statuses are.
class KeychainError : public std::exception {
public:
    static constexpr std::int32_t itemNotFound = -25300;
    // No Secret Service answered on the session bus.
    static constexpr std::int32_t notAvailable = -25291;
    // The keyring is locked and could not be unlocked without asking.
    static constexpr std::int32_t interactionNotAllowed = -25308;
    // The service answered with some other failure, or with something that was not a secret.
    static constexpr std::int32_t internalError = -26276;

    explicit KeychainError(std::int32_t status);

    std::int32_t status() const { return status_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // The message of a status without the code; "unknown error" for a status we do not name.
    static std::string message(std::int32_t status);

    friend bool operator==(const KeychainError& left, const KeychainError& right) {
        return left.status_ == right.status_;
    }

private:
    std::int32_t status_;
    std::string description_;
};

}  // namespace cobaltmere::keychain
