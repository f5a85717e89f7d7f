/*
 * Builds the text of a keyring failure. The constructor starts with the fixed phrase for the
 * status and adds the service's message only if the filter returns something. The status itself
 * never enters the text.
 */
#include "Keychain/KeychainError.h"

namespace cobaltmere::keychain {

namespace {

// Counted in bytes after trimming, so accented text reaches it with fewer characters.
constexpr std::size_t kLongestServiceMessage = 200;

// The message without "GDBus.Error:<name>: " in front and without a final full stop, or empty
// when it is not one short line of printable UTF-8 (the phrase alone says enough then).
std::string readable(std::string_view message) {
    constexpr std::string_view remote = "GDBus.Error:";
    if (message.starts_with(remote)) {
        // The prefix's own colon has no space after it, so this finds the end of the error name:
        // "GDBus.Error:a.b.C: No reply." leaves "No reply." here, and "No reply" after trimming.
        // Without a ": " nothing is kept.
        const auto end = message.find(": ");
        message = end == std::string_view::npos ? std::string_view() : message.substr(end + 2);
    }
    while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.remove_suffix(1);
    while (!message.empty() && message.front() == ' ') message.remove_prefix(1);
    if (message.empty() || message.size() > kLongestServiceMessage) return {};
    for (std::size_t index = 0; index < message.size();) {
        const auto byte = static_cast<unsigned char>(message[index]);
        // Line breaks fall in this range, which is what holds the message to one line.
        if (byte < 0x20 || byte == 0x7f) return {};
        std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 && byte < 0xf5 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
        if (length == 0 || index + length > message.size()) return {};
        for (std::size_t next = 1; next < length; ++next) {
            // Bytes after the first must have 10 as their top bits: 0xa9 & 0xc0 is 0x80, so it
            // passes.
            if ((static_cast<unsigned char>(message[index + next]) & 0xc0) != 0x80) return {};
        }
        index += length;
    }
    return std::string(message);
}

}  // namespace

KeychainError::KeychainError(std::int32_t status, std::string_view serviceMessage)
    : status_(status), description_(message(status)) {
    if (const std::string detail = readable(serviceMessage); !detail.empty()) description_ += ": " + detail;
}

// internalError has no case of its own and shares the default phrase.
std::string KeychainError::message(std::int32_t status) {
    switch (status) {
    case itemNotFound:
        return "the item is not in the keyring";
    case notAvailable:
        return "no keyring answered on this desktop";
    case interactionNotAllowed:
        return "the keyring is locked";
    default:
        return "the keyring reported an error";
    }
}

}  // namespace cobaltmere::keychain
