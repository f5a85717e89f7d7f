#include "Archive/Search/SearchFolding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace cobaltmere::search {
namespace {

struct FoldCase {
    const char* input;
    const char* folded;
};

TEST(SearchFolding, IgnoresCaseDiacriticsAndWidth) {
    const FoldCase cases[] = {
        {"Hello", "hello"},
        {"CAF\xC3\x89", "cafe"},                          // CAFÉ, precomposed
        {"Cafe\xCC\x81", "cafe"},                          // Café with a combining acute
        {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3", "abc"},  // full-width ＡＢＣ
        {"\xEF\xBD\xB6\xEF\xBE\x9E", "\xE3\x82\xAC"},      // half-width ｶﾞ: full width, the voicing mark kept (ガ)
        {"Stra\xC3\x9F" "e", "strasse"},                   // ß folds to ss
        {"\xC4\xB0stanbul", "istanbul"},                   // İ, with no Turkish locale
        {"\xEF\xAC\x81le", "file"},                        // the ﬁ ligature
        {"\xC3\x85ngstr\xC3\xB6m", "angstrom"},
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},  // conjoining jamo recompose to 한
        {"a\xE2\x80\x8D" "b", "ab"},                       // a zero-width joiner is ignorable
        {"", ""},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(foldForSearch(std::string_view(c.input)), c.folded);
    }
}

TEST(SearchFolding, KeepsSpacingMarksAndPunctuation) {
    // A Devanagari vowel sign that takes space of its own is part of the word, not a diacritic.
    EXPECT_EQ(foldForSearch(std::string_view("\xE0\xA4\x95\xE0\xA4\xBE")), "\xE0\xA4\x95\xE0\xA4\xBE");  // का
    EXPECT_EQ(foldForSearch(std::string_view("Hi, \"you\"!")), "hi, \"you\"!");
}

TEST(SearchFolding, UTF16AndUTF8FormsAgree) {
    EXPECT_EQ(foldForSearch(std::u16string_view(u"\xFF21\x00E9\xD83D\xDE00")), std::u16string(u"ae\xD83D\xDE00"));
    EXPECT_EQ(foldForSearch(std::string_view("\xFF" "A")), "\xEF\xBF\xBD" "a");
}

// Plain ASCII takes a shortcut; it must fold exactly as the full path does.
TEST(SearchFolding, ASCIIFoldsAsTheFullPathDoes) {
    std::u16string everyASCII;
    for (char16_t unit = 0; unit < 0x80; ++unit) {
        everyASCII += unit;
    }
    // A trailing é sends the same characters down the full path.
    const std::u16string full = foldForSearch(everyASCII + u"\u00E9");
    EXPECT_EQ(foldForSearch(everyASCII) + u"e", full);
}

// A text that no normalisation changes takes a shortcut; every scalar beyond ASCII must fold
// as it does on the full path, where a space and an é that it folds send it.
TEST(SearchFolding, EveryScalarFoldsAsTheFullPathDoes) {
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::u16string scalar;
        if (c < 0x10000) {
            scalar += static_cast<char16_t>(c);
        } else {
            scalar += static_cast<char16_t>(0xD7C0 + (c >> 10));
            scalar += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        }
        ASSERT_EQ(foldForSearch(scalar + scalar) + u" e", foldForSearch(scalar + scalar + u" \u00E9")) << std::hex
                                                                                                     << static_cast<std::uint32_t>(c);
    }
}

TEST(SearchFolding, IsIdempotent) {
    const char* samples[] = {"\xC3\x89t\xC3\xA9 \xEF\xBC\xA1", "\xE1\xBA\x9E", "\xC7\x84", "\xE2\x84\xAB"};
    for (const char* sample : samples) {
        const std::string once = foldForSearch(std::string_view(sample));
        EXPECT_EQ(foldForSearch(std::string_view(once)), once) << sample;
    }
}

}  // namespace
}  // namespace cobaltmere::search
