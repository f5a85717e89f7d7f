#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

// Reading the size values of the search language ("size:>5mb"): a comparison and a byte
// count for the total of a message's visible attachments.
namespace cobaltmere::search {

struct SearchSizeFilter {
    enum class Comparison { greater, greaterOrEqual, less, lessOrEqual, equal };

    Comparison comparison = Comparison::greaterOrEqual;
    std::int64_t bytes = 0;  // never negative

    friend bool operator==(const SearchSizeFilter&, const SearchSizeFilter&) = default;
};

// ">", ">=", "<", "<=", "=": also the SQL operator of the comparison.
std::string_view rawValue(SearchSizeFilter::Comparison comparison);
// Exact match against the five raw values.
std::optional<SearchSizeFilter::Comparison> comparisonFromRawValue(std::string_view text);

namespace SearchSize {

// Unit words and their factors: no unit, "b", "byte", "bytes" (1); "k", "kb" (1,000);
// "m", "mb" (1,000,000); "g", "gb" (1,000,000,000); "kib", "mib", "gib" (powers of 1,024).
std::span<const std::pair<std::string_view, double>> multipliers();

// The filter a size value gives, or nothing. An optional comparison (">=", "<=", ">", "<",
// "=", tested in that order; none means at least), spaces, a decimal number of ASCII digits
// with at most one inner ".", then an optional unit in any case, e.g. ">= 1.5 GB" or "<2MiB".
// The byte count is rounded to the nearest integer, halves away from zero; a count of 2^63
// or more gives nothing.
std::optional<SearchSizeFilter> parse(std::string_view text);

}  // namespace SearchSize

}  // namespace cobaltmere::search
