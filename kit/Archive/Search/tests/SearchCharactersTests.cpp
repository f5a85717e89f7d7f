#include "Archive/Search/SearchCharacters.h"

#include <gtest/gtest.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <memory>
#include <string>
#include <vector>

namespace cobaltmere::search {
namespace {

// What ICU's own character break rules make of `text`.
std::vector<TextRange> breakRuleRanges(icu::BreakIterator& iterator, const std::u16string& text) {
    const icu::UnicodeString shown(false, text.data(), static_cast<int32_t>(text.size()));
    iterator.setText(shown);
    std::vector<TextRange> ranges;
    int32_t start = iterator.first();
    for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; start = end, end = iterator.next()) {
        ranges.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)});
    }
    return ranges;
}

// Text of scalars that join nothing takes a shortcut past the break rules; every scalar, beside
// letters, itself, a line break and a lone surrogate, must still split as the rules split it.
TEST(SearchCharacters, EveryScalarSplitsAsTheBreakRulesSplitIt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    ASSERT_TRUE(U_SUCCESS(status));
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c)) continue;
        std::u16string scalar;
        if (U_IS_BMP(c)) {
            scalar += static_cast<char16_t>(c);
        } else {
            scalar += static_cast<char16_t>(U16_LEAD(c));
            scalar += static_cast<char16_t>(U16_TRAIL(c));
        }
        const std::u16string text = u"a" + scalar + scalar + u"\r\n" + scalar + u"\xD800" + u"b\r" + scalar;
        ASSERT_EQ(characterRanges(text), breakRuleRanges(*iterator, text)) << std::hex << c;
    }
}

}  // namespace
}  // namespace cobaltmere::search
