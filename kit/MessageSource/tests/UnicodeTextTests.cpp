/*
 * Checks the conversions between UTF-8 and UTF-16 and the cleaning of names, comparing exact code
 * units or bytes rather than what a reader would see. The first tests use hand-written strings for
 * well-formed and ill-formed text. A sweep over generated byte sequences then takes ICU as the
 * reference for both the decoder and the validity check. The last test is a table of names run
 * through the cleaner twice, because cleaning must settle in one pass. The tests share no state
 * and can run in any order.
 */
#include "MessageSource/UnicodeText.h"
#include "SQLiteKit/UTF8.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <optional>
#include <vector>

namespace cobaltmere::messagesource {

TEST(UnicodeText, RoundTripsTextOutsideTheBasicPlane) {
    const std::string utf8 = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
    const std::u16string utf16 = toUTF16(utf8);
    // U+1F600 lies above 0xFFFF, so it takes two units: 0x1F600 - 0x10000 = 0xF600, whose upper
    // ten bits give 0xD83D and lower ten 0xDE00. The eight bytes of input thus become five units.
    EXPECT_EQ(utf16, (std::u16string{u'a', 0x00E9, 0xD83D, 0xDE00, u'z'}));
    EXPECT_EQ(toUTF8(utf16), utf8);
}

TEST(UnicodeText, ReplacesIllFormedInput) {
    // The literal is split because a \x escape takes as many hex digits as follow it; "\xFFb"
    // would read the "b" as part of the number.
    EXPECT_EQ(toUTF16(std::string("a\xFF" "b")), (std::u16string{u'a', 0xFFFD, u'b'}));
    EXPECT_EQ(toUTF8(std::u16string{u'a', 0xD800, u'b'}), "a\xEF\xBF\xBD" "b");
    // The length is passed because a string built from the bare literal would end at the NUL and
    // hold only "a".
    EXPECT_EQ(toUTF16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

// Every lead byte with second bytes at the edges of each lead's range, then a third and a fourth
// byte or none, alone and after eight ASCII letters: the decoding and the validity check agree
// with ICU's on what is well formed and on the text it gives.
TEST(UnicodeText, DecodingAndValidityAgreeWithICUAtEveryEdgeOfTheSequences) {
    // Besides the general range 0x80 to 0xBF, these sit on the limits of special leads: E0 needs
    // at least A0, ED at most 9F, F0 at least 90 and F4 at most 8F.
    const std::vector<int> seconds = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    const std::vector<std::optional<int>> thirds = {std::nullopt, 0x41, 0x80, 0xBF, 0xC0};
    const std::vector<std::optional<int>> fourths = {std::nullopt, 0x41, 0x80, 0xBF};
    std::size_t wellFormed = 0;
    // Each sequence is tried at offset 0 and at offset 8, 128 x 11 x 17 = 23,936 inputs for each
    // prefix.
    for (const std::string prefix : {"", "abcdefgh"}) {
        for (int lead = 0x80; lead <= 0xFF; ++lead) {
            for (const int second : seconds) {
                for (const auto third : thirds) {
                    for (const auto fourth : fourths) {
                        // A fourth byte without a third would only repeat an input, since each
                        // fourth value is also among the thirds.
                        if (!third && fourth) continue;
                        std::string bytes = prefix;
                        bytes += static_cast<char>(lead);
                        bytes += static_cast<char>(second);
                        if (third) bytes += static_cast<char>(*third);
                        if (fourth) bytes += static_cast<char>(*fourth);
                        // A letter after a cut-off sequence shows whether the decoder swallows the
                        // byte that follows it.
                        bytes += 'z';
                        // One unit per byte is always room enough: no UTF-8 sequence gives more
                        // units than it has bytes, and a replaced one uses up at least one byte.
                        std::u16string expected(bytes.size(), u'\0');
                        std::int32_t length = 0;
                        std::int32_t substitutions = 0;
                        UErrorCode status = U_ZERO_ERROR;
                        u_strFromUTF8WithSub(expected.data(), static_cast<std::int32_t>(expected.size()), &length, bytes.data(),
                                             static_cast<std::int32_t>(bytes.size()), 0xFFFD, &substitutions, &status);
                        // When the text fills the buffer exactly, ICU warns that it left no
                        // terminator; a warning still counts as success.
                        ASSERT_TRUE(U_SUCCESS(status));
                        expected.resize(static_cast<std::size_t>(length));
                        SCOPED_TRACE(::testing::PrintToString(bytes));
                        EXPECT_EQ(toUTF16(bytes), expected);
                        // The count of substitutions decides, not a search for U+FFFD in the text,
                        // which well-formed input may contain itself.
                        EXPECT_EQ(sqlitekit::isValidUTF8(bytes), substitutions == 0);
                        if (substitutions == 0) ++wellFormed;
                    }
                }
            }
        }
    }
    // Two-, three- and four-byte sequences were among them.
    EXPECT_GT(wellFormed, 1000U);
}

// Characters that draw nothing leave a name, and a name of nothing else is no name; the joiners
// and selectors a real name needs stay where it needs them.
TEST(UnicodeText, CleaningDropsWhatDrawsNothingAndKeepsTheJoinersANameNeeds) {
    struct Case {
        // Printed when a case fails, since many of these names differ only in characters that do
        // not show.
        const char* label;
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"zero-width space", "\u200B", ""},
        {"word joiner", "\u2060", ""},
        {"Hangul filler", "\u3164", ""},
        {"Hangul choseong and jungseong fillers", "\u115F\u1160", ""},
        {"halfwidth Hangul filler", "\uFFA0", ""},
        {"soft hyphen", "\u00AD", ""},
        {"byte-order mark", "\uFEFF", ""},
        {"invisible operators", "\u2061\u2062\u2063\u2064", ""},
        {"a joiner alone", "\u200D", ""},
        {"a non-joiner alone", "\u200C", ""},
        {"a selector alone", "\uFE0F", ""},
        {"a combining grapheme joiner alone", "\u034F", ""},
        {"tags alone", "\U000E0067\U000E0062\U000E007F", ""},
        {"a mix between spaces", " \u200B \u3164\uFEFF\u00AD ", ""},
        {"inside a Latin name", "An\u00ADna\u200B Be\u2060rg\uFEFF", "Anna Berg"},
        {"a joiner between Latin letters", "An\u200Dna Be\u200Crg", "Anna Berg"},
        {"a filler before a name", "\u3164Anna", "Anna"},
        {"a selector after a space", "Anna \uFE0F", "Anna"},
        {"Devanagari's joiner", "\u0905\u0928\u093F\u200D\u0932", "\u0905\u0928\u093F\u200D\u0932"},
        {"Devanagari's half form", "\u0915\u094D\u200D\u0937", "\u0915\u094D\u200D\u0937"},
        {"Malayalam's non-joiner", "\u0D15\u0D4D\u200C\u0D15", "\u0D15\u0D4D\u200C\u0D15"},
        {"Persian's non-joiner", "\u0645\u06CC\u200C\u0631\u0632\u0627", "\u0645\u06CC\u200C\u0631\u0632\u0627"},
        {"a joiner at a name's end", "\u0645\u06CC\u200C", "\u0645\u06CC"},
        {"an emoji sequence", "Zo\u00EB \U0001F469\u200D\U0001F4BB", "Zo\u00EB \U0001F469\u200D\U0001F4BB"},
        {"an emoji with a tone and a selector",
         "\U0001F3C3\U0001F3FD\u200D\u2640\uFE0F Ana", "\U0001F3C3\U0001F3FD\u200D\u2640\uFE0F Ana"},
        {"a heart's selector", "Ana \u2764\uFE0F", "Ana \u2764\uFE0F"},
        {"a flag's tags", "Ana \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F",
         "Ana \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"},
        {"tags outside a flag", "Ana\U000E0041", "Ana"},
        {"Mongolian's selector", "\u182D\u180B\u1820", "\u182D\u180B\u1820"},
        {"Mongolian's selector after a Latin letter", "A\u180Bna", "Ana"},
        // A joiner stays or goes by what follows it once cleaned, so a cleaned name cleans alike.
        {"a joiner before a mark that goes, at the end", "\u0628\u200D\u061C", "\u0628"},
        {"a joiner before a mark that goes, then a space", "\u0628\u200D\u200F Ana", "\u0628 Ana"},
        {"a joiner before a mark that goes, then a letter", "\u0628\u200D\u061C\u0628", "\u0628\u200D\u0628"},
        {"a joiner before another joiner, then a letter", "\u0628\u200D\u200C\u0628", "\u0628\u200D\u0628"},
        {"a joiner before a zero-width space, then an emoji", "\U0001F469\u200D\u200B\U0001F4BB",
         "\U0001F469\u200D\U0001F4BB"},
        {"a joiner before a grapheme joiner and nothing", "\u0628\u200D\u034F", "\u0628\u034F"},
        {"a non-joiner before a selector", "\u0628\u200C\uFE0F\u0628", "\u0628\uFE0F\u0628"},
    };
    for (const Case& c : cases) {
        const std::string cleaned = cleanedName(c.name);
        EXPECT_EQ(cleaned, c.expected) << c.label;
        // Cleaning twice must change nothing more. Had the joiner in U+0628 U+200D U+200F " Ana"
        // been kept for the mark after it, the first pass would leave it before a space and the
        // second would remove it.
        EXPECT_EQ(cleanedName(cleaned), cleaned) << c.label;
    }
}

}  // namespace cobaltmere::messagesource
