/*
 * Checks how typed free text becomes an FTS5 match expression and a list of highlight terms, and
 * how text is cut into tokens. Tables of inputs fix the exact output of sanitize and
 * highlightTerms, and the sanitize table is then run through SQLite to show that its expressions
 * parse. The later tests put rows into an in-memory message_fts and compare the rowids that match,
 * so they check what an expression selects and not just how it is spelled. Each test that searches
 * fills its own table first, so no rows carry over between tests.
 */
#include "Archive/Search/FTSQuerySanitizer.h"

#include "Archive/Search/tests/FullTextTable.h"
#include "MessageSource/UnicodeText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::search {
namespace {

using FTSQuerySanitizer::HighlightTerm;
using messagesource::toUTF16;

struct SanitizeCase {
    const char* freeText;
    // nullopt when the input leaves nothing to search for, as `***` and `( ) ,` do; sanitize must
    // then give no expression rather than an empty one.
    std::optional<std::string> expression;
};

// Operands are written folded, so upper case and accents never reach the expression.
const SanitizeCase sanitizeCases[] = {
    {"hello world", R"("hello" "world")"},
    {"photo*", R"("photo"*)"},
    {"a or b", R"("a" "or" "b")"},
    {"a OR b", R"("a" OR "b")"},
    {"(a OR b) c", R"("a" OR "b" "c")"},
    {"NOT a", R"("a")"},
    {"a NOT b", R"("a" NOT "b")"},
    {"a AND OR b", R"("a" OR "b")"},
    {"a AND", R"("a")"},
    {"a NEAR b", R"(NEAR("a" "b"))"},
    {"NEAR(a b, 5)", R"(NEAR("a" "b", 5))"},
    {"NEAR(a b, 5000)", R"(NEAR("a" "b", 1000))"},
    {"NEAR(a b, -3)", R"("a" "b" "-3")"},
    {"NEAR(a b, -0)", R"("a" "b" "-0")"},
    {"NEAR(a b, +7)", R"(NEAR("a" "b", 7))"},
    {"NEAR(a b, x)", R"("a" "b" "x")"},
    {"NEAR(a b, 5 c)", R"(NEAR("a" "b" "c", 5))"},
    {"NEAR(a b, \xEF\xBC\x95)", R"("a" "b" "5")"},  // a full-width digit is no distance
    {"NEAR(a b, 99999999999999999999)", R"("a" "b" "99999999999999999999")"},
    {"NEAR(a b,", R"("a" "b")"},
    {"NEAR(a b,)", R"("a" "b")"},
    {"NEAR(a)", R"("a")"},
    {"NEAR a", R"("a")"},
    {"NEAR(a AND b)", R"(NEAR("a" "and" "b"))"},
    {"NEAR(a (b) c)", R"("a" "b" "c")"},
    {"NEAR(", std::nullopt},
    {"a NEAR", R"("a")"},
    {"a NEAR b NEAR c", R"(NEAR("a" "b") "c")"},
    {"a NOT NEAR b", R"("a" NOT "b")"},
    {"NOT spam eggs", R"("spam" "eggs")"},
    {"\"big dog\"*", R"("big dog"*)"},
    {"\"big dog\"***x", R"("big dog"* "x")"},
    {"col:value", R"("col:value")"},
    {"\"a b", R"("a b")"},
    {"***", std::nullopt},
    {"\"\"", std::nullopt},
    {"( ) ,", std::nullopt},
    {"foo*bar", R"("foo*bar")"},
    {"*foo", R"("*foo")"},
    {"dog dog*", R"("dog" "dog"*)"},
    {"Caf\xC3\xA9 CAF\xC3\x89", R"("cafe" "cafe")"},
    {"\xEF\xBD\x81\xEF\xBC\x82\xEF\xBD\x82", R"("a b")"},  // ａ＂ｂ: the folded quote parts two words
    {"a\x01" "b\r\nc", R"("a" "b" "c")"},
    {"\x01\x02\x7F", std::nullopt},
    {"?!.;", std::nullopt},
    {"a NOT b NOT c", R"("a" NOT ("b" OR "c"))"},
    {"a NOT b NOT NEAR(c d) e", R"("a" NOT ("b" OR NEAR("c" "d")) AND "e")"},
    {"x y NOT b c NOT d OR e", R"("x" "y" NOT "b" AND "c" NOT "d" OR "e")"},
    {"dinner NOT pizza tonight", R"("dinner" NOT "pizza" AND "tonight")"},
    {"a NOT b OR c", R"("a" NOT "b" OR "c")"},
};

// Operands come out in double quotes, so FTS5 reads `col:value` as text and not as a column
// filter. A NEAR distance is capped, 5000 becoming 1000, and one that is not accepted stays as a
// word: `NEAR(a b, x)` turns into three plain terms.
TEST(FTSQuerySanitizer, SanitizesFreeText) {
    for (const SanitizeCase& c : sanitizeCases) {
        SCOPED_TRACE(c.freeText);
        EXPECT_EQ(FTSQuerySanitizer::sanitize(c.freeText), c.expression);
    }
}

TEST(FTSQuerySanitizer, EveryExpressionIsAcceptedByFTS5) {
    testing::FullTextTable table;
    table.insert(1, "hello world");
    for (const SanitizeCase& c : sanitizeCases) {
        if (c.expression) {
            // The rows found do not matter here: match throws when SQLite refuses an expression,
            // and that alone fails the case.
            EXPECT_NO_THROW(table.match(*c.expression)) << c.freeText;
        }
    }
}

TEST(FTSQuerySanitizer, BuildsNodesWithTermsAsTyped) {
    using namespace FTSQuerySanitizer;
    // Nodes keep the accent and capital of the typed word, which sanitize folds away. Inside the
    // parentheses of NEAR the word NOT is a term, while outside it is an operator, and the two
    // stars of `x**` set a single prefix flag.
    const std::vector<Node> expected = {
        Term{"Caf\xC3\xA9", false},
        Operator{"OR"},
        Near{{Term{"big dog", true}, Term{"NOT", false}}, 3},
        Operator{"NOT"},
        Term{"x", true},
    };
    EXPECT_EQ(nodes("Caf\xC3\xA9 OR NEAR(\"big dog\"* NOT, 3) NOT x**"), expected);
}

struct HighlightCase {
    const char* freeText;
    std::vector<HighlightTerm> terms;
};

// Terms are folded tokens, each listed once: two spellings of café give one `cafe`, but `dog` and
// `dog*` both stay because the prefix flag differs. A phrase is split and only its last token
// takes the star. A leading NOT still removes its operand, so `NOT spam eggs` marks only `eggs`
// although sanitize searches for both words.
TEST(FTSQuerySanitizer, HighlightsWhatIsSearchedLessWhatIsExcluded) {
    const HighlightCase cases[] = {
        {"a NEAR b NEAR c", {{u"a", false}, {u"b", false}, {u"c", false}}},
        {"a NOT NEAR b", {{u"a", false}}},
        {"NEAR(a AND b)", {{u"a", false}, {u"and", false}, {u"b", false}}},
        {"NEAR(a b, 5 c)", {{u"a", false}, {u"b", false}, {u"c", false}}},
        {"NEAR(a b, x)", {{u"a", false}, {u"b", false}, {u"x", false}}},
        {"NEAR(a b, +7)", {{u"a", false}, {u"b", false}}},
        {"NEAR(a (b) c)", {{u"a", false}, {u"b", false}, {u"c", false}}},
        {"NEAR(", {}},
        {"a NEAR", {{u"a", false}}},
        {"NOT spam eggs", {{u"eggs", false}}},
        {"a NOT NEAR(b c) d", {{u"a", false}, {u"d", false}}},
        {"a NOT b NOT c", {{u"a", false}}},
        {"Caf\xC3\xA9 CAF\xC3\x89", {{u"cafe", false}}},
        {"\"big dog\"*", {{u"big", false}, {u"dog", true}}},
        {"foo*bar", {{u"foo", false}, {u"bar", false}}},
        {"dog dog*", {{u"dog", false}, {u"dog", true}}},
        {"\xEF\xBC\xA1\xEF\xBC\xA2", {{u"ab", false}}},  // full-width ＡＢ
        {"\x01\x02", {}},
        {"?! ...", {}},
    };
    for (const HighlightCase& c : cases) {
        SCOPED_TRACE(c.freeText);
        EXPECT_EQ(FTSQuerySanitizer::highlightTerms(c.freeText), c.terms);
    }
}

TEST(FTSQuerySanitizer, TokensAreRunsOfLettersAndNumbersByUserPerceivedCharacter) {
    // Ranges are a start and a length in UTF-16 units. The e, its combining accent, t and é fill
    // units 0 to 3, giving {0, 4}; the emoji is a surrogate pair, giving {10, 2}.
    const std::u16string text = u"e\u0301t\u00E9, x2\u00BD \U0001F600ok-go";
    // The emoji is a token of its own.
    const std::vector<TextRange> expected = {{0, 4}, {6, 3}, {10, 2}, {12, 2}, {15, 2}};
    EXPECT_EQ(FTSQuerySanitizer::tokenRanges(text), expected);
    EXPECT_TRUE(FTSQuerySanitizer::tokenRanges(u"").empty());
    EXPECT_TRUE(FTSQuerySanitizer::tokenRanges(u" ,.!").empty());
}

// Text whose every character is one code unit joining no neighbour is tokenized unit by unit;
// every such unit, between letters, splits as it does where a letter beyond the first plane
// elsewhere in the text sends the whole through the break rules.
TEST(FTSQuerySanitizer, TokensByUnitAgreeWithTheBreakRulesForEveryUnit) {
    const std::u16string joined = u" \U00010400";
    for (char32_t c = 0; c <= 0xFFFF; ++c) {
        // A lone surrogate is no character, so these units are left out.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::u16string text = std::u16string(u"a") + static_cast<char16_t>(c) + u"b" + static_cast<char16_t>(c);
        // The text has four units and the suffix starts with a space, so the added letter's token
        // must be {5, 2}: start 5, two units for its surrogate pair.
        std::vector<TextRange> expected = FTSQuerySanitizer::tokenRanges(text + joined);
        if (expected.empty() || expected.back() != TextRange{text.size() + 1, 2}) continue;  // c joins the letter
        // Drops the added letter's token. The suffix comes last, so the ranges before it hold for
        // the bare text too.
        expected.pop_back();
        ASSERT_EQ(FTSQuerySanitizer::tokenRanges(text), expected) << "U+" << std::hex << static_cast<unsigned>(c);
    }
}

// What the owner types finds what the archive indexed, whatever the case, accents or width.
TEST(FTSQuerySanitizer, FindsIndexedMessagesThroughTheSharedFolding) {
    testing::FullTextTable table;
    table.insert(1, "Caf\xC3\xA9 au lait");
    table.insert(2, "\xEF\xBC\xA6\xEF\xBC\xB5\xEF\xBC\xAC\xEF\xBC\xAC width text");  // ＦＵＬＬ
    table.insert(3, "big dogs bark");
    table.insert(4, "spam and eggs");
    table.insert(5, "eggs only");
    struct Case {
        const char* freeText;
        std::vector<std::int64_t> rows;
    };
    // Row 3 has one word between `big` and `bark`, so a NEAR distance of 1 finds it and 0 does
    // not. The phrase `big dog` needs its star to reach `dogs`.
    const Case cases[] = {
        {"cafe", {1}},
        {"CAF\xC3\x89", {1}},
        {"full", {2}},
        {"\xEF\xBD\x86\xEF\xBD\x95\xEF\xBD\x8C\xEF\xBD\x8C", {2}},  // ｆｕｌｌ
        {"\"big dog\"*", {3}},
        {"\"big dog\"", {}},
        {"eggs NOT spam", {5}},
        // The NOT takes "spam" only: eggs, not spam, and "only" too.
        {"eggs NOT spam only", {5}},
        {"eggs NOT and", {5}},
        {"spam OR only", {4, 5}},
        {"NEAR(big bark, 1)", {3}},
        {"NEAR(big bark, 0)", {}},
        {"eggs NOT spam NOT only", {}},
        {"col:value", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freeText);
        const std::optional<std::string> expression = FTSQuerySanitizer::sanitize(c.freeText);
        ASSERT_TRUE(expression);
        EXPECT_EQ(table.match(*expression), c.rows);
    }
}

// The grouped form of a NOT chain must select exactly what the chain does, written plainly
// with one NOT per excluded operand (an operand right after an excluded one joins with AND).
TEST(FTSQuerySanitizer, GroupedNotChainMeansTheSameAsTheChain) {
    testing::FullTextTable table;
    const char* rows[] = {"a", "a b", "a c", "a d", "b c", "a e", "d e", "a b c d e"};
    for (std::int64_t i = 0; i < 8; ++i) {
        table.insert(i + 1, rows[i]);
    }
    const char* chains[] = {
        "a NOT b NOT c", "a NOT b NOT c NOT d", "e OR a NOT b NOT c", "a NOT b NOT c OR e", "d a NOT b NOT c e", "a NOT b NOT c AND d", "a NOT b NOT c e OR d",
    };
    for (const char* chain : chains) {
        SCOPED_TRACE(chain);
        std::string plain;
        // afterNot says that the node just read was NOT, so the next term is excluded; excluded
        // says that the last term written was such an operand.
        bool afterNot = false;
        bool excluded = false;
        for (const FTSQuerySanitizer::Node& node : FTSQuerySanitizer::nodes(chain)) {
            if (const auto* t = std::get_if<FTSQuerySanitizer::Term>(&node)) {
                // FTS5 binds an implicit AND tighter than NOT, so `"a" NOT "c" "e"` would exclude
                // rows with both c and e. The written AND keeps e as a requirement of its own.
                if (excluded && !afterNot) plain += " AND";
                plain += (plain.empty() ? "\"" : " \"") + t->text + "\"";
                excluded = afterNot;
                afterNot = false;
            } else {
                // The chains hold no NEAR, so a node that is not a term is an operator; a Near
                // here would make std::get throw.
                const std::string& word = std::get<FTSQuerySanitizer::Operator>(node).word;
                plain += " " + word;
                afterNot = word == "NOT";
                excluded = false;
            }
        }
        const std::optional<std::string> grouped = FTSQuerySanitizer::sanitize(chain);
        ASSERT_TRUE(grouped);
        // Each chain has at least two NOTs, so sanitize must have regrouped it. Without this check
        // the next line could compare an expression with itself.
        EXPECT_NE(*grouped, plain);
        EXPECT_EQ(table.match(*grouped), table.match(plain)) << *grouped << " vs " << plain;
    }
}

// FTS5 nests a plain NOT chain one level per NOT, and its recursive parser runs out of
// stack somewhere past a hundred thousand; the grouped form holds one NOT however long.
TEST(FTSQuerySanitizer, LongNotChainIsWrittenAsOneNot) {
    using namespace FTSQuerySanitizer;
    // The nodes are built by hand and given straight to render, so the test does not depend on
    // parsing.
    std::vector<Node> chain = {Term{"a", false}};
    for (int i = 0; i < 2000; ++i) {
        chain.emplace_back(Operator{"NOT"});
        chain.emplace_back(Term{"b" + std::to_string(i), false});
    }
    const std::optional<std::string> expression = render(chain);
    ASSERT_TRUE(expression);
    // The first and last NOT are at the same place, so there is at most one; the next check shows
    // that there is one.
    EXPECT_EQ(expression->find(" NOT "), expression->rfind(" NOT "));
    EXPECT_TRUE(expression->starts_with(R"("a" NOT ("b0" OR "b1" OR )"));
    testing::FullTextTable table;
    table.insert(1, "a");
    // Holds the last excluded term, so it is found if the end of the long group is lost.
    table.insert(2, "a b1999");
    EXPECT_EQ(table.match(*expression), std::vector<std::int64_t>{1});
}

}  // namespace
}  // namespace cobaltmere::search
