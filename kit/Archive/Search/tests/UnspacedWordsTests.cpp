#include "Archive/Search/FTSQuerySanitizer.h"
#include "Archive/Search/SearchFolding.h"
#include "Archive/Search/SearchSnippet.h"
#include "Archive/Search/tests/FullTextTable.h"
#include "MessageSource/UnicodeText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Words of scripts written without spaces (Chinese, Japanese, Thai) and emoji: found by the
// index wherever they stand, in order, and marked in the text.
namespace cobaltmere::search {
namespace {

using messagesource::toUTF16;
using messagesource::toUTF8;

// The messages every case searches; a row's id is its place here, from 1.
const char* const kMessages[] = {
    "我们明天去北京吃饭",                    // 1: Chinese, 北京 in the middle
    "北京的天气很好",                        // 2: 北京 at the start
    "明天我们一起去北京",                    // 3: 北京 at the end
    "東京タワーに行きました",                // 4: Japanese, kanji with kana
    "ありがとうございます",                  // 5: hiragana only
    "Meet me at 東京駅 tomorrow",            // 6: Latin around kanji
    "新しいiPhone手机很贵",                  // 7: Latin glued between CJK
    "สวัสดีครับ วันนี้อากาศดีมาก",                // 8: Thai
    "ผมชอบกินข้าวผัด",                        // 9: Thai, another sentence
    "南北朝",                                // 10: 北 inside a word that is not 北京
    "happy birthday 🎂🎉 see you",          // 11: emoji between words
    "👍🏽 sounds good",                       // 12: emoji with a skin tone
    "dinner in Beijing",                     // 13: Latin only
};

struct Case {
    const char* query;
    std::vector<std::int64_t> rows;
};

const Case kCases[] = {
    // A Chinese word in the middle, at the start and at the end of a message.
    {"北京", {1, 2, 3}},
    {"天气", {2}},
    {"明天", {1, 3}},
    {"吃饭", {1}},
    // A phrase matches only with its words in that order and adjacent.
    {"北京吃饭", {1}},
    {"\"去北京\"", {1, 3}},
    {"京北", {}},
    {"吃饭北京", {}},
    // Two words searched apart match each wherever it stands.
    {"北京 吃饭", {1}},
    // Prefixes: one character finds every word that holds it at that place.
    {"北*", {1, 2, 3, 10}},
    {"北", {1, 2, 3, 10}},
    {"朝", {10}},
    {"京*", {1, 2, 3, 4, 6}},
    // Japanese: katakana with its prolonged sound mark, hiragana, kanji beside kana.
    {"タワー", {4}},
    {"東京", {4, 6}},
    {"ありがとう", {5}},
    {"ございます", {5}},
    {"行きました", {4}},
    {"東京駅", {6}},
    // Latin beside CJK with no space between them.
    {"iphone", {7}},
    {"手机", {7}},
    {"iPhone手机", {7}},
    {"tomorrow 東京", {6}},
    // Thai, split at its dictionary's word boundaries.
    {"สวัสดี", {8}},
    {"อากาศ", {8}},
    {"ข้าวผัด", {9}},
    {"กิน", {9}},
    // A piece of Thai that parts a letter from its vowel mark is no match (ร of รั).
    {"ดีคร", {}},
    // Emoji are words of their own; a skin tone folds away.
    {"🎂", {11}},
    {"🎉", {11}},
    {"🎂🎉", {11}},
    {"🎉🎂", {}},
    {"👍", {12}},
    {"👍🏿", {12}},
    {"birthday 🎂", {11}},
    // Latin is split as before.
    {"beijing", {13}},
    {"dinner", {13}},
};

TEST(UnspacedWords, EveryWordIsFoundWhereItStandsAndInOrder) {
    testing::FullTextTable table;
    std::int64_t id = 0;
    for (const char* message : kMessages) table.insert(++id, message);
    for (const Case& c : kCases) {
        const auto expression = FTSQuerySanitizer::sanitize(c.query);
        ASSERT_TRUE(expression) << c.query;
        EXPECT_EQ(table.match(*expression), c.rows) << c.query << " as " << *expression;
    }
}

TEST(UnspacedWords, IndexAndQueryAreSplitAlike) {
    struct Split {
        const char* text;
        const char* index;
        const char* query;
        bool prefix;
    };
    const Split splits[] = {
        {"北京市", "北京 京市 市 ", "北京 京市 ", false},
        {"北", "北 ", "北 ", true},
        {"ＡＢＣ北京", "abc 北京 京 ", "abc 北京 ", false},
        {"北京 abc", "北京 京 abc", "北京 京 abc", false},
        // A symbol beside a run is no part of a word on either side.
        {"北京₽", "北京 京 ", "北京 ", false},
        {"plain latin text", "plain latin text", "plain latin text", false},
    };
    for (const Split& s : splits) {
        EXPECT_EQ(foldForIndex(std::string_view(s.text)), s.index) << s.text;
        const QueryWords words = foldForQuery(toUTF16(s.text));
        EXPECT_EQ(toUTF8(words.text), s.query) << s.text;
        EXPECT_EQ(words.prefix, s.prefix) << s.text;
    }
}

TEST(UnspacedWords, SnippetsAndTheTranscriptMarkTheWordFound) {
    struct Mark {
        const char* text;
        const char* query;
        const char* marked;
    };
    const Mark marks[] = {
        {"我们明天去北京吃饭", "北京", "我们明天去⟦北京⟧吃饭"},
        {"北京的天气很好", "天气", "北京的⟦天气⟧很好"},
        {"明天我们一起去北京", "北*", "明天我们一起去⟦北⟧京"},
        {"東京タワーに行きました", "タワー", "東京⟦タワー⟧に行きました"},
        {"新しいiPhone手机很贵", "iphone手机", "新しい⟦iPhone手机⟧很贵"},
        {"สวัสดีครับ วันนี้อากาศดีมาก", "อากาศ", "สวัสดีครับ วันนี้⟦อากาศ⟧ดีมาก"},
        {"happy birthday 🎂🎉 see you", "🎂", "happy birthday ⟦🎂⟧🎉 see you"},
        {"👍🏽 sounds good", "👍", "⟦👍🏽⟧ sounds good"},
        // Characters that fold to others: half-width Kana, a compatibility ideograph (U+F963).
        {"東京ﾀﾜｰに行きました", "タワー", "東京⟦ﾀﾜｰ⟧に行きました"},
        {"我们明天去\uF963京吃饭", "北京", "我们明天去⟦\uF963京⟧吃饭"},
        // A row of characters that only spells the word across other text is no match.
        {"北 京", "北京", "北 京"},
    };
    for (const Mark& m : marks) {
        const auto terms = FTSQuerySanitizer::highlightTerms(m.query);
        EXPECT_EQ(toUTF8(SearchSnippet::make(toUTF16(m.text), terms, 1000).marked()), m.marked) << m.query;
    }
}

TEST(UnspacedWords, AQueryOfEmojiAloneIsAQuery) {
    EXPECT_TRUE(FTSQuerySanitizer::sanitize("🎂"));
    EXPECT_TRUE(FTSQuerySanitizer::sanitize("👍🏽"));
    EXPECT_FALSE(FTSQuerySanitizer::sanitize("!?"));
}

}  // namespace
}  // namespace cobaltmere::search
