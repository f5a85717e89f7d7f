#include "Keychain/KeychainError.h"

namespace cobaltmere::keychain {

KeychainError::KeychainError(std::int32_t status)
    : status_(status), description_(message(status) + " (" + std::to_string(status) + ")") {}

std::string KeychainError::message(std::int32_t status) {
    switch (status) {
    case itemNotFound:
        return "The item could not be found in the keyring.";
    case notAvailable:
        return "No keyring is available on this desktop.";
    case interactionNotAllowed:
        return "The keyring is locked.";
    case internalError:
        return "The keyring reported an error.";
    default:
        return "unknown error";
    }
}

}  // namespace cobaltmere::keychain
