/*
 * Makes UUIDs from random bytes and converts them to and from their hyphenated text. Both
 * directions work on the same 16 bytes in order, two hexadecimal digits each, high digit first.
 * Reading accepts either case, while writing gives upper case, so a lower-case text does not come
 * back unchanged.
 */
#include "Archive/UUID.h"

#include <openssl/rand.h>

#include <ostream>
#include <stdexcept>

namespace cobaltmere::archive {

namespace {

// 32 digits and 4 hyphens.
constexpr std::size_t kTextLength = 36;

bool isHyphenPosition(std::size_t index) {
    return index == 8 || index == 13 || index == 18 || index == 23;
}

int hexValue(char character) {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
}

}  // namespace

UUID UUID::random() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no random bytes are available");
    }
    // The upper four bits give way to the version and the rest stay random: 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::fromText(std::string_view text) {
    if (text.size() != kTextLength) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t byteIndex = 0;
    // The step varies: one character for a hyphen, two for a byte. The length check above keeps
    // index + 1 in range, as the last pair starts at 34.
    for (std::size_t index = 0; index < kTextLength;) {
        if (isHyphenPosition(index)) {
            if (text[index] != '-') return std::nullopt;
            ++index;
            continue;
        }
        const int high = hexValue(text[index]);
        const int low = hexValue(text[index + 1]);
        if (high < 0 || low < 0 || isHyphenPosition(index + 1)) return std::nullopt;
        bytes[byteIndex++] = static_cast<std::uint8_t>(high * 16 + low);
        index += 2;
    }
    return UUID(bytes);
}

std::string UUID::text() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(kTextLength);
    for (std::size_t index = 0; index < bytes_.size(); ++index) {
        // These count bytes, not characters: byte 4 follows eight digits, which puts the first
        // hyphen at position 8.
        if (index == 4 || index == 6 || index == 8 || index == 10) text.push_back('-');
        text.push_back(kDigits[bytes_[index] >> 4]);
        text.push_back(kDigits[bytes_[index] & 0x0F]);
    }
    return text;
}

std::ostream& operator<<(std::ostream& out, const UUID& uuid) { return out << uuid.text(); }

}  // namespace cobaltmere::archive
