#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace cobaltmere::backupkit {

// A file's (or the manifest database's) key as the backup stores it: wrapped (RFC 3394) under
// the key of a data-protection class, with that class's number. Nothing in it is secret by
// itself; ClassKeys::unwrap turns it into the key.
//
// Stored form, 44 bytes: the class as an unsigned 32-bit little-endian number (unlike the
// big-endian numbers of keybags and property lists), then the 40 wrapped bytes.
struct WrappedKey {
    static constexpr std::size_t encodedLength = 44;

    std::uint32_t protectionClass = 0;
    // 40 bytes when parsed; a value built otherwise is checked again before unwrapping.
    std::vector<std::uint8_t> wrapped;

    WrappedKey() = default;
    WrappedKey(std::uint32_t protectionClass, std::vector<std::uint8_t> wrapped);
    // Parses the stored form. Throws BackupKitError::wrappedKeyMalformed
    // (N " bytes, expected 44") unless `parsing` is exactly 44 bytes.
    explicit WrappedKey(std::span<const std::uint8_t> parsing);

    // The stored form again: the class as 4 little-endian bytes, then `wrapped` unchanged.
    std::vector<std::uint8_t> encoded() const;

    friend bool operator==(const WrappedKey&, const WrappedKey&) = default;
};

}  // namespace cobaltmere::backupkit
