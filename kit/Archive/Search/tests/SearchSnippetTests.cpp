/*
 * Checks which stretch of a text a search snippet shows and which words in it are marked.
 * SearchSnippet::make takes the text, the terms and a window counted in tokens; the result is read
 * as parts, as plain text, or as marked text with brackets around matches. An ellipsis stands
 * where text was cut off. The cases cover the window's place, the choice between rival windows,
 * folding and prefixes, and empty or very narrow input.
 */
#include "Archive/Search/SearchSnippet.h"

#include "MessageSource/UnicodeText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobaltmere::search {
namespace {

using FTSQuerySanitizer::HighlightTerm;
using Part = SearchSnippet::Part;
using messagesource::toUTF16;
using messagesource::toUTF8;

// "t0 t1 … t<count-1>." : tokens that name their own index.
std::u16string numberedTokens(int count) {
    std::u16string text;
    for (int i = 0; i < count; ++i) {
        text += (i == 0 ? u"t" : u" t") + toUTF16(std::to_string(i));
    }
    // The closing period shows whether punctuation after the last token survives: it appears only
    // when the window reaches the end of the text.
    return text + u".";
}

std::string markedFor(std::u16string_view text, const std::vector<HighlightTerm>& terms, int window) {
    return toUTF8(SearchSnippet::make(text, terms, window).marked());
}

TEST(SearchSnippet, WindowFollowsTheMatch) {
    const std::u16string text = numberedTokens(100);
    struct Case {
        const char* term;
        std::string marked;
    };
    // With a window of 12, a match normally has two tokens before it, so t40 shows t38 to t49.
    // Near the start the window stops at t0. Near the end it moves back to stay full: t98 shows
    // t88 to t99, not just t96 to t99. Without a match the first 12 tokens are shown.
    const Case cases[] = {
        {"t40", "\xE2\x80\xA6t38 t39 \xE2\x9F\xA6t40\xE2\x9F\xA7 t41 t42 t43 t44 t45 t46 t47 t48 t49\xE2\x80\xA6"},
        {"t1", "t0 \xE2\x9F\xA6t1\xE2\x9F\xA7 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11\xE2\x80\xA6"},
        {"t98", "\xE2\x80\xA6t88 t89 t90 t91 t92 t93 t94 t95 t96 t97 \xE2\x9F\xA6t98\xE2\x9F\xA7 t99."},
        {"nothing", "t0 t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11\xE2\x80\xA6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term);
        EXPECT_EQ(markedFor(text, {{toUTF16(c.term), false}}, SearchSnippet::windowTokens), c.marked);
    }
}

TEST(SearchSnippet, PrefersMoreDifferentTermsThenMoreMatchesThenTheEarlierWindow) {
    const std::vector<HighlightTerm> a = {{u"a", false}};
    // In the first text below, "a a a" has three matches but one term, while "a z b" has two
    // matches of two terms and wins. These windows start right at the match, since two tokens of
    // lead-in would push the second match out of a window of three.
    const std::vector<HighlightTerm> ab = {{u"a", false}, {u"b", false}};
    // Three a's in a row lose to a window holding both a and b.
    EXPECT_EQ(markedFor(u"a a a z b a z z", ab, 3), "\xE2\x80\xA6\xE2\x9F\xA6" "a\xE2\x9F\xA7 z \xE2\x9F\xA6" "b\xE2\x9F\xA7\xE2\x80\xA6");
    // With one term each, the window with two matches wins.
    EXPECT_EQ(markedFor(u"a z z z z a z a z z", a, 3), "\xE2\x80\xA6\xE2\x9F\xA6" "a\xE2\x9F\xA7 z \xE2\x9F\xA6" "a\xE2\x9F\xA7\xE2\x80\xA6");
    // Equal windows: the first found stays.
    EXPECT_EQ(markedFor(u"a z z z a z z z", a, 3), "\xE2\x9F\xA6" "a\xE2\x9F\xA7 z z\xE2\x80\xA6");
}

TEST(SearchSnippet, MatchesFoldedTokensWholeOrByPrefix) {
    // The flag makes a term a prefix: "photo" matches Photos and photographer, but not telephoto,
    // where it stands at the end. Without the flag the whole folded token must be equal, so "cafe"
    // matches Café and CAFE but not cafes.
    const std::vector<HighlightTerm> terms = {{u"photo", true}, {u"cafe", false}};
    const SearchSnippet snippet =
        SearchSnippet::make(u"Photos, photographer, telephoto; Caf\u00E9 CAFE cafes", terms, 1000);
    const std::vector<Part> expected = {
        {u"Photos", true}, {u", ", false}, {u"photographer", true}, {u", telephoto; ", false},
        {u"Caf\u00E9", true}, {u" ", false},  {u"CAFE", true},         {u" cafes", false},
    };
    EXPECT_EQ(snippet.parts(), expected);
    EXPECT_EQ(snippet.plain(), u"Photos, photographer, telephoto; Caf\u00E9 CAFE cafes");
}

TEST(SearchSnippet, ShowsShortTextsWholeWithTheirPunctuation) {
    // Two tokens fit within a window of 12, so nothing is cut, and even the outer spaces and
    // quotation marks stay in the unmarked parts.
    const SearchSnippet snippet = SearchSnippet::make(u"  \u00ABHello\u00BB, world!  ", std::vector<HighlightTerm>{{u"hello", false}}, 12);
    const std::vector<Part> expected = {{u"  \u00AB", false}, {u"Hello", true}, {u"\u00BB, world!  ", false}};
    EXPECT_EQ(snippet.parts(), expected);
    EXPECT_TRUE(snippet.hasMatch());

    const SearchSnippet fox = SearchSnippet::make(u"the quick fox", std::vector<HighlightTerm>{{u"fox", false}}, 12);
    EXPECT_EQ(fox.marked(), u"the quick \u27E6fox\u27E7");
    EXPECT_EQ(fox.plain(), u"the quick fox");

    // Two matches with a space between are three parts.
    EXPECT_EQ(SearchSnippet::make(u"big dog", std::vector<HighlightTerm>{{u"big", false}, {u"dog", false}}, 12).parts(),
              (std::vector<Part>{{u"big", true}, {u" ", false}, {u"dog", true}}));
}

TEST(SearchSnippet, HandlesTextsWithoutTokensOrTerms) {
    const std::vector<HighlightTerm> terms = {{u"a", false}};
    EXPECT_EQ(SearchSnippet::make(std::nullopt, terms, 12), SearchSnippet::empty());
    EXPECT_EQ(SearchSnippet::make(u"", terms, 12), SearchSnippet::empty());
    EXPECT_TRUE(SearchSnippet::empty().parts().empty());
    EXPECT_EQ(SearchSnippet::make(u"?! \u2026", terms, 12).parts(), (std::vector<Part>{{u"?! \u2026", false}}));

    // Without terms the window starts at the first token, and the ellipsis belongs to the unmarked
    // part instead of forming its own.
    const SearchSnippet unmarked = SearchSnippet::make(u"one two three four", {}, 3);
    EXPECT_EQ(unmarked.parts(), (std::vector<Part>{{u"one two three\u2026", false}}));
    EXPECT_FALSE(unmarked.hasMatch());
}

// A window narrower than the usual lead-in of two tokens still shows the match.
TEST(SearchSnippet, NarrowWindowsStillShowTheMatch) {
    // Widths of 0 and -5 act like 1, leaving room for the match alone. A width of 2 leaves one
    // token of lead-in.
    const std::vector<HighlightTerm> c = {{u"c", false}};
    EXPECT_EQ(markedFor(u"a b c d e", c, 0), "\xE2\x80\xA6\xE2\x9F\xA6" "c\xE2\x9F\xA7\xE2\x80\xA6");
    EXPECT_EQ(markedFor(u"a b c d e", c, -5), "\xE2\x80\xA6\xE2\x9F\xA6" "c\xE2\x9F\xA7\xE2\x80\xA6");
    EXPECT_EQ(markedFor(u"a b c d e", c, 2), "\xE2\x80\xA6" "b \xE2\x9F\xA6" "c\xE2\x9F\xA7\xE2\x80\xA6");
    EXPECT_EQ(markedFor(u"c", c, 0), "\xE2\x9F\xA6" "c\xE2\x9F\xA7");
}

}  // namespace
}  // namespace cobaltmere::search
