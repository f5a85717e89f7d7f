/*
 * Checks the text helpers of the archive reader against literal UTF-8 strings. Two orders are kept
 * apart: the localized one, reachable by direct comparison or by sort key, and a plain one by code
 * point after composition. The remaining cases cover trimming, picking out number characters,
 * folded search and joining a list of names. Expected values assume an English (US) locale.
 */
#include "Archive/Reader/ReaderText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace cobaltmere::archive {
namespace {

TEST(ReaderText, OrdersNamesLikeFileNamesAndSortKeysAgree) {
    // In the order the file browser shows them (en_US).
    const std::vector<std::string> ordered = {"alpha", "Alpha", "Beta", "Chat 2", "Chat 10", "Chat 100",
                                              "Éclair", "zebra", "Zoë"};
    // All 81 pairs are compared, in both directions and with themselves, so a comparison that
    // isn't antisymmetric fails too.
    for (std::size_t left = 0; left < ordered.size(); ++left) {
        for (std::size_t right = 0; right < ordered.size(); ++right) {
            const int expected = left < right ? -1 : left > right ? 1 : 0;
            EXPECT_EQ(ReaderText::localizedStandardCompare(ordered[left], ordered[right]), expected)
                << ordered[left] << " / " << ordered[right];
            const std::string leftKey = ReaderText::localizedSortKey(ordered[left]);
            const std::string rightKey = ReaderText::localizedSortKey(ordered[right]);
            // Keys are compared as plain bytes, so a key must already carry the numeric order that
            // puts "Chat 2" before "Chat 10".
            EXPECT_EQ(leftKey < rightKey, expected < 0) << ordered[left] << " / " << ordered[right];
            EXPECT_EQ(leftKey == rightKey, expected == 0) << ordered[left] << " / " << ordered[right];
        }
    }
}

TEST(ReaderText, PlainOrderIsCodePointOrderOfComposedText) {
    EXPECT_TRUE(ReaderText::plainTextLess("B", "a"));   // case-sensitive, not the locale's
    EXPECT_TRUE(ReaderText::plainTextLess("z", "\xC3\xA9"));  // é after z
    // A decomposed é equals the composed one.
    EXPECT_FALSE(ReaderText::plainTextLess("e\xCC\x81", "\xC3\xA9"));
    // Neither side being less than the other is what makes the two spellings equal in a sort.
    EXPECT_FALSE(ReaderText::plainTextLess("\xC3\xA9", "e\xCC\x81"));
    EXPECT_EQ(ReaderText::canonicallyComposed("e\xCC\x81"), "\xC3\xA9");
}

TEST(ReaderText, TrimsWhiteSpaceAndFindsNumbersAndFoldedText) {
    EXPECT_EQ(ReaderText::trimmedWhitespace("\xC2\xA0 \t\n hi there \xE2\x80\xA8\r\n"), "hi there");
    EXPECT_EQ(ReaderText::trimmedWhitespace(" \n\t "), "");
    // ASCII digits, Arabic-Indic three, vulgar one half.
    EXPECT_EQ(ReaderText::numberCharacters("a1-2 \xD9\xA3x\xC2\xBD"), "12\xD9\xA3\xC2\xBD");
    // Four bytes but three characters: the Arabic-Indic digit takes two bytes.
    EXPECT_EQ(ReaderText::characterCount("12\xD9\xA3"), 3u);
    EXPECT_TRUE(ReaderText::containsIgnoringCaseAndDiacritics("Zoë’s Crew", "ZOE"));
    EXPECT_TRUE(ReaderText::containsIgnoringCaseAndDiacritics("ＡＢＣ", "abc"));
    // Folding turns ü into u, not ue, so "muller" doesn't contain "mueller".
    EXPECT_FALSE(ReaderText::containsIgnoringCaseAndDiacritics("Müller", "mueller"));
    EXPECT_TRUE(ReaderText::containsIgnoringCaseAndDiacritics("anything", ""));
}

TEST(ReaderText, JoinsListsAsTheLocaleDoes) {
    EXPECT_EQ(ReaderText::localizedList({}), "");
    EXPECT_EQ(ReaderText::localizedList({"Ann"}), "Ann");
    EXPECT_EQ(ReaderText::localizedList({"Ann", "Bob"}), "Ann and Bob");
    EXPECT_EQ(ReaderText::localizedList({"Ann", "Bob", "Cat"}), "Ann, Bob, and Cat");
}

}  // namespace
}  // namespace cobaltmere::archive
