/*
 * Reads a typed size condition into a comparison and a byte count, and gives the comparison its
 * SQL spelling. parse strips the text from the left, first the comparison, then the number, and
 * looks up what remains as a unit; a part that does not fit makes the whole text give nothing. The
 * two tables drive the reading, so a new unit or spelling starts there.
 */
#include "Archive/Search/SearchSize.h"

#include "Archive/Search/SearchCharacters.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace cobaltmere::search {

namespace {

using Comparison = SearchSizeFilter::Comparison;

// Words are compared whole, so "m" cannot hide "mb" and order does not matter. They must be lower
// case, because parse lower-cases the typed unit; the empty word makes a bare number count bytes.
constexpr std::array<std::pair<std::string_view, double>, 13> unitFactors = {{
    {"", 1.0},
    {"b", 1.0},
    {"byte", 1.0},
    {"bytes", 1.0},
    {"k", 1e3},
    {"kb", 1e3},
    {"m", 1e6},
    {"mb", 1e6},
    {"g", 1e9},
    {"gb", 1e9},
    {"kib", 1024.0},
    {"mib", 1048576.0},
    {"gib", 1073741824.0},
}};

// Longer prefixes first, so ">=" is never read as ">" followed by "=".
constexpr std::array<std::pair<std::string_view, Comparison>, 5> comparisonPrefixes = {{
    {">=", Comparison::greaterOrEqual},
    {"<=", Comparison::lessOrEqual},
    {">", Comparison::greater},
    {"<", Comparison::less},
    {"=", Comparison::equal},
}};

}  // namespace

std::string_view rawValue(Comparison comparison) {
    switch (comparison) {
    case Comparison::greater:
        return ">";
    case Comparison::greaterOrEqual:
        return ">=";
    case Comparison::less:
        return "<";
    case Comparison::lessOrEqual:
        return "<=";
    case Comparison::equal:
        return "=";
    }
    // Reached only by a value outside the enum, which is then treated like the default comparison.
    return ">=";
}

std::optional<Comparison> comparisonFromRawValue(std::string_view text) {
    for (const auto& [prefix, comparison] : comparisonPrefixes) {
        if (text == prefix) {
            return comparison;
        }
    }
    return std::nullopt;
}

namespace SearchSize {

std::span<const std::pair<std::string_view, double>> multipliers() {
    return unitFactors;
}

std::optional<SearchSizeFilter> parse(std::string_view text) {
    // Owns the characters that rest and number point into, so it has to outlive both.
    const std::string trimmed = trimmingSpacesAndTabs(text);
    std::string_view rest = trimmed;

    Comparison comparison = Comparison::greaterOrEqual;
    for (const auto& [prefix, candidate] : comparisonPrefixes) {
        if (rest.starts_with(prefix)) {
            comparison = candidate;
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    // Skips spaces only; a tab between the comparison and the number leaves the number empty and
    // gives nothing.
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }

    std::size_t numberLength = 0;
    while (numberLength < rest.size() && ((rest[numberLength] >= '0' && rest[numberLength] <= '9') || rest[numberLength] == '.')) {
        ++numberLength;
    }
    const std::string_view number = rest.substr(0, numberLength);
    // Refuses ".5" and "1.2.3". A minus sign is not collected either, so "-5" has an empty number
    // and the count cannot be negative.
    if (number.empty() || number.front() == '.' || number.find('.') != number.rfind('.')) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
    // A number too large for a double ends here as an error.
    if (error != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }

    const std::string unit = lowercased(trimmingSpacesAndTabs(rest.substr(numberLength)));
    for (const auto& [word, factor] : unitFactors) {
        if (unit != word) {
            continue;
        }
        // "<2MiB" gives 2 * 1048576 = 2097152, and "1.5kib" gives 1536. The range test must come
        // before the cast, which is undefined for a value that does not fit.
        const double bytes = std::round(value * factor);
        // 2^63 itself does not fit a signed 64-bit count.
        if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return SearchSizeFilter{comparison, static_cast<std::int64_t>(bytes)};
    }
    // An unknown unit lands here: "1e3" reads as the number 1 with the unit "e3".
    return std::nullopt;
}

}  // namespace SearchSize

}  // namespace cobaltmere::search
