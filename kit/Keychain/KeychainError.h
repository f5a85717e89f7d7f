#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace cobaltmere::keychain {

// A failed call of the keyring. The status keeps the keychain's numbering, so that callers tell
// the failures apart the same way on every platform, but it is never shown: what() is a plain
// lower-case phrase about the keyring ("the keyring is locked"), followed by ": " and the
// Secret Service's own message when it gave a readable one. Two errors are equal when their
// statuses are.
class KeychainError : public std::exception {
public:
    static constexpr std::int32_t itemNotFound = -25300;
    // No Secret Service answered on the session bus.
    static constexpr std::int32_t notAvailable = -25291;
    // The keyring is locked and could not be unlocked without asking.
    static constexpr std::int32_t interactionNotAllowed = -25308;
    // The service answered with some other failure, or with something that was not a secret.
    static constexpr std::int32_t internalError = -26276;

    // `serviceMessage` is the Secret Service's (libsecret's) message, kept when it is readable:
    // one line of printable UTF-8 of at most 200 bytes, without the D-Bus error name in front.
    explicit KeychainError(std::int32_t status, std::string_view serviceMessage = {});

    std::int32_t status() const { return status_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // The phrase of a status; "the keyring reported an error" for a status we do not name.
    static std::string message(std::int32_t status);

    friend bool operator==(const KeychainError& left, const KeychainError& right) {
        return left.status_ == right.status_;
    }

private:
    std::int32_t status_;
    std::string description_;
};

}  // namespace cobaltmere::keychain
