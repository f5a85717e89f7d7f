/*
 * Pins down how a typed size such as ">5mb" becomes a filter of comparison and byte count, and
 * which spellings are refused. One table feeds SearchSize::parse, where an empty optional stands
 * for refusal. A second test checks that each comparison and its symbol convert into each other.
 */
#include "Archive/Search/SearchSize.h"

#include <gtest/gtest.h>

#include <optional>

namespace cobaltmere::search {
namespace {

using Comparison = SearchSizeFilter::Comparison;

struct SizeCase {
    const char* value;
    std::optional<SearchSizeFilter> filter;
};

TEST(SearchSize, ReadsComparisonsNumbersAndDecimalOrBinaryUnits) {
    // A missing comparison means greaterOrEqual, and a missing unit means bytes. Units with an "i"
    // count in powers of 1024, the others in powers of 1000. Rounding comes after the unit is
    // applied: 1.2345k is 1234.5 bytes, which becomes 1235. 8000000000gb is 8 * 10^18 bytes, still
    // under the limit of 2^63 - 1.
    const SizeCase cases[] = {
        {">5mb", SearchSizeFilter{Comparison::greater, 5000000}},
        {"5mb", SearchSizeFilter{Comparison::greaterOrEqual, 5000000}},
        {">= 1.5 GB", SearchSizeFilter{Comparison::greaterOrEqual, 1500000000}},
        {"<2MiB", SearchSizeFilter{Comparison::less, 2097152}},
        {"<=3kib", SearchSizeFilter{Comparison::lessOrEqual, 3072}},
        {"1gib", SearchSizeFilter{Comparison::greaterOrEqual, 1073741824}},
        {"=0", SearchSizeFilter{Comparison::equal, 0}},
        {"1.2345k", SearchSizeFilter{Comparison::greaterOrEqual, 1235}},
        {"0.5b", SearchSizeFilter{Comparison::greaterOrEqual, 1}},  // halves round away from zero
        {"2.5", SearchSizeFilter{Comparison::greaterOrEqual, 3}},
        {"10", SearchSizeFilter{Comparison::greaterOrEqual, 10}},
        {"10 Bytes", SearchSizeFilter{Comparison::greaterOrEqual, 10}},
        {"1byte", SearchSizeFilter{Comparison::greaterOrEqual, 1}},
        {"7K", SearchSizeFilter{Comparison::greaterOrEqual, 7000}},
        {"2g", SearchSizeFilter{Comparison::greaterOrEqual, 2000000000}},
        {" \t> 5 m ", SearchSizeFilter{Comparison::greater, 5000000}},
        {"8000000000gb", SearchSizeFilter{Comparison::greaterOrEqual, 8000000000000000000}},
        {".5mb", std::nullopt},
        {"1.2.3mb", std::nullopt},
        {"5 tb", std::nullopt},
        {"mb", std::nullopt},
        {"", std::nullopt},
        {">", std::nullopt},
        {"==5", std::nullopt},
        {"=>5", std::nullopt},
        {"-5", std::nullopt},
        {">\t5", std::nullopt},  // only spaces may follow the comparison
        {"20000000000gb", std::nullopt},  // beyond 2^63 - 1 bytes
        {"9300000000000000000", std::nullopt},
        {"\xEF\xBC\x95mb", std::nullopt},  // a full-width digit is not part of a number
        {"5 mb s", std::nullopt},
    };
    for (const SizeCase& c : cases) {
        // All rows share one expectation, so the trace is what names the failing text.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SearchSize::parse(c.value), c.filter);
    }
}

TEST(SearchSize, ComparisonsRoundTripThroughTheirWords) {
    // The two arrays pair up by index, so a new comparison needs an entry at the same place in
    // both and a higher loop bound.
    const Comparison all[] = {Comparison::greater, Comparison::greaterOrEqual, Comparison::less, Comparison::lessOrEqual, Comparison::equal};
    const char* words[] = {">", ">=", "<", "<=", "="};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rawValue(all[i]), words[i]);
        EXPECT_EQ(comparisonFromRawValue(words[i]), all[i]);
    }
    EXPECT_EQ(comparisonFromRawValue("=>"), std::nullopt);
}

}  // namespace
}  // namespace cobaltmere::search
