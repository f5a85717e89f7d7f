/*
 * Converts a wrapped key to and from its stored form; a key parsed by the constructor and passed
 * through encoded() gives back the same 44 bytes.
 */
#include "BackupKit/WrappedKey.h"

#include "BackupKit/BackupKitError.h"

#include <algorithm>
#include <string>
#include <utility>

namespace cobaltmere::backupkit {

WrappedKey::WrappedKey(std::uint32_t protectionClass, std::vector<std::uint8_t> wrapped)
    : protectionClass(protectionClass), wrapped(std::move(wrapped)) {}

WrappedKey::WrappedKey(std::span<const std::uint8_t> parsing) {
    if (parsing.size() != encodedLength) {
        throw BackupKitError::wrappedKeyMalformed(std::to_string(parsing.size()) + " bytes, expected " +
                                                  std::to_string(encodedLength));
    }
    // Each byte is widened before its shift, since a top byte of 0x80 or more would overflow a
    // signed int. Bytes 03 00 00 00 give class 3.
    protectionClass = static_cast<std::uint32_t>(parsing[0]) | static_cast<std::uint32_t>(parsing[1]) << 8 |
                      static_cast<std::uint32_t>(parsing[2]) << 16 | static_cast<std::uint32_t>(parsing[3]) << 24;
    wrapped.assign(parsing.begin() + 4, parsing.end());
}

std::vector<std::uint8_t> WrappedKey::encoded() const {
    // The size follows `wrapped`, so a value built with other than 40 bytes encodes to a length
    // the parsing constructor refuses.
    std::vector<std::uint8_t> bytes(4 + wrapped.size());
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(protectionClass >> (8 * i));
    std::copy(wrapped.begin(), wrapped.end(), bytes.begin() + 4);
    return bytes;
}

}  // namespace cobaltmere::backupkit
