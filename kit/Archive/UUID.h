#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace cobaltmere::archive {

// A 128-bit universally unique identifier, such as the identity of an archive. A plain
// value; safe to share between threads.
class UUID {
public:
    // A new random (version 4) identifier from the system's secure random source. Throws
    // std::runtime_error "no random bytes are available" when that source fails.
    static UUID random();

    // The standard 36-character form (8-4-4-4-12 hexadecimal digits with hyphens), in either
    // case; anything else (braces, no hyphens, surrounding spaces) gives nothing.
    static std::optional<UUID> fromText(std::string_view text);

    // The standard 36-character form in upper case, as archives store it.
    std::string text() const;

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
    std::array<std::uint8_t, 16> bytes_;
};

std::ostream& operator<<(std::ostream& out, const UUID& uuid);

}  // namespace cobaltmere::archive
