/*
 * Turns texts and reals into numbers, giving an absent result instead of a partial or clamped one.
 */
#include "SQLiteKit/detail/Numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace cobaltmere::sqlitekit::detail {

std::optional<std::int64_t> parseInteger(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // std::from_chars takes a leading "-" but no "+", so the plus is stripped above, and "+-5" is
    // refused here.
    if (text.front() == '-' ? plus : (text.front() < '0' || text.front() > '9')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses leftovers as in "12x", a lone "-", and overflow such as "9223372036854775808".
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Locale-independent, so a desktop locale with a decimal comma cannot change what is read.
std::optional<double> parseReal(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this test "+-1.5" would be read as -1.5.
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> truncatedReal(double value) {
    // -2^63 is representable exactly; 2^63 is the first value past the range.
    constexpr double lowest = -9223372036854775808.0;
    constexpr double pastHighest = 9223372036854775808.0;
    // NaN compares false with both bounds, so it needs its own test. Casting a value outside them
    // would be undefined; inside, -2.9 becomes -2.
    if (std::isnan(value) || value < lowest || value >= pastHighest) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace cobaltmere::sqlitekit::detail
