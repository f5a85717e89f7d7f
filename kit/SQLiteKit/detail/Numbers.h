#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The one set of conversion rules for reading cells as numbers.
namespace cobaltmere::sqlitekit::detail {

// An optional "+" or "-" and one or more decimal digits, wholly, within the 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text);
// A text that is wholly a floating-point number; locale-independent.
std::optional<double> parseReal(std::string_view text);
// Truncated toward zero when within [-2^63, 2^63); absent otherwise and for NaN.
std::optional<std::int64_t> truncatedReal(double value);

}  // namespace cobaltmere::sqlitekit::detail
