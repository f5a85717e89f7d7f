/*
 * Checks how search text becomes filter tokens, how tokens turn back into query text, and which
 * completions are offered while typing. Most tests walk a table of literal rows and name the
 * current row with SCOPED_TRACE, so a failure points at its input. The extraction and suggestion
 * tests share one fixed instant and one calendar, which keeps relative dates and year lists the
 * same on every run. Token ids ignore letter case while token equality does not, and several
 * expectations depend on that difference.
 */
#include "Support/Symbols.h"
#include "Views/Search/SearchSuggestions.h"
#include "Views/Search/SearchToken.h"

#include <gtest/gtest.h>

#include <chrono>

namespace cobaltmere::app {
namespace {

using Key = search::SearchQuery::Key;

// 2026-06-15 12:00 UTC.
const search::SearchInstant kSearchNow = std::chrono::sys_days(std::chrono::year(2026) / 6 / 15) + std::chrono::hours(12);
// Built on first use and then shared by the tests that pass it. The explicit locale and time zone
// keep the machine's own settings out of date results; the year rows below, such as 2026 for on:
// and 2025 for before:, follow from pairing it with kSearchNow.
const search::SearchCalendar& calendar() {
    static const search::SearchCalendar shared("en_US", "UTC");
    return shared;
}

// The label keeps the value as typed ("Is Received"), while the symbol is chosen without regard to
// case. Exceptions are "me", which is lowered in the label, known services, which get their usual
// spelling ("sms" gives "Via SMS"), and missing:yes, which reads "Missing attachments". An
// unlisted service such as "Signal" keeps its text and falls back to the plain message symbol.
TEST(SearchToken, LabelsAndSymbols) {
    struct Case {
        SearchToken token;
        const char* label;
        const char* symbol;
    };
    const Case cases[] = {
        {{Key::from, "me"}, "From me", "arrow.up.right"},
        {{Key::from, "Me"}, "From me", "arrow.up.right"},
        {{Key::from, "Sam"}, "From Sam", "person"},
        {{Key::in, "Family"}, "In Family", "bubble.left.and.bubble.right"},
        {{Key::is, "sent"}, "Is sent", "arrow.up.right"},
        {{Key::is, "Received"}, "Is Received", "arrow.down.left"},
        {{Key::is, "reply"}, "Is reply", "arrowshape.turn.up.left"},
        {{Key::is, "edited"}, "Is edited", "pencil"},
        {{Key::is, "unsent"}, "Is unsent", "trash.slash"},
        {{Key::is, "tapback"}, "Is tapback", "tag"},
        {{Key::has, "image"}, "Has image", "photo"},
        {{Key::has, "photo"}, "Has photo", "photo"},
        {{Key::has, "video"}, "Has video", "video"},
        {{Key::has, "audio"}, "Has audio", "waveform"},
        {{Key::has, "PDF"}, "Has PDF", "doc.richtext"},
        {{Key::has, "link"}, "Has link", "link"},
        {{Key::has, "sticker"}, "Has sticker", "face.smiling"},
        {{Key::has, "file"}, "Has file", "paperclip"},
        {{Key::service, "sms"}, "Via SMS", "message"},
        {{Key::service, "imessage"}, "Via iMessage", "message.fill"},
        {{Key::service, "RCS"}, "Via RCS", "message.badge.waveform"},
        {{Key::service, "Signal"}, "Via Signal", "message"},
        {{Key::before, "2024"}, "Before 2024", "calendar"},
        {{Key::after, "last week"}, "After last week", "calendar"},
        {{Key::on, "today"}, "On today", "calendar"},
        {{Key::size, ">10MB"}, "Size >10MB", "internaldrive"},
        {{Key::missing, "yes"}, "Missing attachments", "icloud.slash"},
        {{Key::missing, "YES"}, "Missing attachments", "icloud.slash"},
        {{Key::missing, "no"}, "Missing no", "icloud.slash"},
    };
    for (const Case& c : cases) {
        // Rows that differ only in case, such as "me" and "Me", trace as the same id, so the
        // compared label has to tell them apart.
        SCOPED_TRACE(c.token.id());
        EXPECT_EQ(c.token.label(), QString::fromUtf8(c.label));
        EXPECT_EQ(c.token.symbol(), QString::fromUtf8(c.symbol));
        // Matching the expected name does not show that the symbol table has an entry for it, so
        // that is checked separately.
        EXPECT_TRUE(hasSymbol(c.token.symbol()));
    }
    // And every other symbol the search screen draws.
    for (Key key : SearchSuggestions::vocabulary) EXPECT_TRUE(hasSymbol(SearchSuggestions::keySymbol(key)));
    // These names are written out by hand, so a symbol newly used by the search screen is covered
    // only once it is added here.
    for (const char* name : {"checkmark", "line.3.horizontal.decrease.circle", "line.3.horizontal.decrease.circle.fill",
                             "text.magnifyingglass", "magnifyingglass", "exclamationmark.triangle", "arrow.down.left"}) {
        EXPECT_TRUE(hasSymbol(QString::fromUtf8(name))) << name;
    }
}

// Both spellings give the id "from:sam", so code that compares ids treats them as one filter,
// while == still sees two different values.
TEST(SearchToken, IdentityIgnoresCaseButEqualityDoesNot) {
    const SearchToken upper{Key::from, "Sam"};
    const SearchToken lower{Key::from, "sam"};
    EXPECT_EQ(upper.id(), "from:sam");
    EXPECT_EQ(upper.id(), lower.id());
    EXPECT_NE(upper, lower);
}

// A name with quotes, backslashes or a lone quote character reads back as the same token.
TEST(SearchToken, QueryTextReadsBackAsTheSameToken) {
    const SearchToken tokens[] = {
        {Key::from, "Sam"},
        {Key::from, "Robert \"Bob\" Smith"},
        {Key::from, "O'Brien"},
        {Key::in, "'"},
        {Key::in, "\""},
        {Key::in, "back\\slash"},
        {Key::in, "trailing \\"},
        {Key::before, "last week"},
        {Key::in, "Caf\u00e9 \u00e0 Paris"},
    };
    for (const SearchToken& token : tokens) {
        SCOPED_TRACE(token.value);
        // Quoting has to keep the value in one piece: without it, before:last week would lex as
        // two words and fail the size check. The check is an ASSERT because words[0] is read next.
        const std::vector<std::string> words = search::SearchQuery::lex(token.queryText());
        ASSERT_EQ(words.size(), 1u);
        const auto split = search::SearchQuery::splitToken(words[0]);
        ASSERT_TRUE(split);
        // The extra parentheses keep the commas inside the braces from being taken as macro
        // argument separators.
        EXPECT_EQ((SearchToken{split->first, split->second}), token);
    }
    // Reading back would also succeed if every value were quoted, so these two lines pin the exact
    // text: quotes for a value with a space, none for a plain word.
    EXPECT_EQ((SearchToken{Key::before, "last week"}.queryText()), "before:\"last week\"");
    EXPECT_EQ((SearchToken{Key::from, "Sam"}.queryText()), "from:Sam");
}

TEST(SearchTokenizer, Extract) {
    struct Case {
        const char* text;
        // When false, a filter that touches the end of the text stays as text because it may still
        // be growing: "from:Sam" is kept but "from:Sam " is taken. When true, the end of the text
        // also finishes a filter, though an unclosed quote still does not.
        bool includeTrailing;
        std::vector<SearchToken> tokens;
        const char* remainder;
    };
    // Where no token is found, the remainder equals the input, spaces included. Where one is
    // taken, the gap closes to a single space: "dinner  from:Sam  plans " leaves "dinner plans ".
    // Date values may span two words, so before:last waits for "week", whereas in:Family Chat
    // takes only "Family". Unknown keys, empty values and values the key does not accept stay as
    // text, and repeated tokens are kept.
    const Case cases[] = {
        {"from:Sam", false, {}, "from:Sam"},
        {"from:Sam ", false, {{Key::from, "Sam"}}, ""},
        {"from:Sam", true, {{Key::from, "Sam"}}, ""},
        {"dinner from:Sam plans", false, {{Key::from, "Sam"}}, "dinner plans"},
        {"dinner from:Sam", true, {{Key::from, "Sam"}}, "dinner"},
        {"dinner  from:Sam  plans ", false, {{Key::from, "Sam"}}, "dinner plans "},
        {"from:\"Sam Smith", true, {}, "from:\"Sam Smith"},
        {"from:\"Sam Smith\" ", false, {{Key::from, "Sam Smith"}}, ""},
        {"before:last ", false, {}, "before:last "},
        {"before:last", true, {}, "before:last"},
        {"before:last week ", false, {{Key::before, "last week"}}, ""},
        {"before:last Week ", false, {{Key::before, "last Week"}}, ""},
        {"before:last week", false, {}, "before:last week"},
        {"on:this month", true, {{Key::on, "this month"}}, ""},
        {"after:last fortnight ", false, {}, "after:last fortnight "},
        {"from: ", false, {}, "from: "},
        {"from:\"\" ", false, {}, "from:\"\" "},
        {"foo:bar ", false, {}, "foo:bar "},
        {"is:foo ", false, {}, "is:foo "},
        {"size:abc x", false, {}, "size:abc x"},
        {"in:Family Chat ", false, {{Key::in, "Family"}}, "Chat "},
        {"   ", false, {}, "   "},
        {"", true, {}, ""},
        {"has:photo from:Sa", false, {{Key::has, "photo"}}, "from:Sa"},
        {"from:Sam from:Sam ", false, {{Key::from, "Sam"}, {Key::from, "Sam"}}, ""},
        {"from:\"Robert \\\"Bob\\\" Smith\" ", false, {{Key::from, "Robert \"Bob\" Smith"}}, ""},
    };
    for (const Case& c : cases) {
        // The added quotes make leading and trailing spaces visible in the failure message, and
        // those spaces decide many of the rows.
        SCOPED_TRACE(std::string("\"") + c.text + "\" " + (c.includeTrailing ? "trailing" : ""));
        const SearchTokenizer::Extraction found = SearchTokenizer::extract(c.text, c.includeTrailing, kSearchNow, calendar());
        EXPECT_EQ(found.tokens, c.tokens);
        EXPECT_EQ(found.remainder, c.remainder);
    }
}

TEST(SearchTokenizer, QueryTextPutsTokensBeforeTheTrimmedText) {
    // Tokens keep their given order, and only the outer whitespace of the text is removed.
    EXPECT_EQ(SearchTokenizer::queryText({{Key::from, "Sam"}, {Key::has, "photo"}}, "  dinner \n"),
              "from:Sam has:photo dinner");
    EXPECT_EQ(SearchTokenizer::queryText({}, " \t "), "");
    // Empty text adds no separator, so the query does not end in a space.
    EXPECT_EQ(SearchTokenizer::queryText({{Key::on, "last week"}}, ""), "on:\"last week\"");
}

// The space before the dropped filter goes too, so "dinner from:Sa" becomes "dinner". A trailing
// space marks the filter as finished, which leaves "dinner has:ph " untouched.
TEST(SearchTokenizer, DropsOnlyAHalfTypedFilterAtTheEnd) {
    EXPECT_EQ(SearchTokenizer::droppingUnfinishedFilter("dinner from:Sa"), "dinner");
    EXPECT_EQ(SearchTokenizer::droppingUnfinishedFilter("has:ph"), "");
    EXPECT_EQ(SearchTokenizer::droppingUnfinishedFilter("dinner has:ph "), "dinner has:ph ");
    EXPECT_EQ(SearchTokenizer::droppingUnfinishedFilter("dinner plans"), "dinner plans");
    EXPECT_EQ(SearchTokenizer::droppingUnfinishedFilter(""), "");
}

// Flattens each suggestion to "id=text" so whole lists compare as strings. The id is lower case,
// so the part after = is what shows the spelling offered: the completed text for a key, the value
// for a token.
std::vector<std::string> suggestionIds(const std::vector<SearchSuggestion>& suggestions) {
    std::vector<std::string> result;
    for (const SearchSuggestion& suggestion : suggestions) {
        result.push_back(suggestion.kind == SearchSuggestion::Kind::key ? suggestion.id() + "=" + suggestion.completedText
                                                                        : suggestion.id() + "=" + suggestion.token.value);
    }
    return result;
}

TEST(SearchSuggestions, Cases) {
    // "sam smith" repeats an earlier name in another case and "Me" collides with the built-in
    // "me", so both drop out. With "me" placed first, that leaves nine candidates for from:, and
    // the limit of eight cuts off "Fay".
    const std::vector<std::string> people = {"Sam Smith", "Lisa Sanders", "Alex", "sam smith", "Me", "Bea", "Cy",
                                             "Dee",       "Eve",          "Fay"};
    const std::vector<std::string> conversations = {"Family", "Book club", "family"};
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    };
    // All ten keys are expected for empty text, so the limit of eight seen for values does not
    // apply to keys.
    const std::vector<std::string> allKeys = {"key-from=from:",       "key-in=in:",       "key-has=has:",
                                              "key-is=is:",           "key-before=before:", "key-after=after:",
                                              "key-on=on:",           "key-service=service:", "key-size=size:",
                                              "key-missing=missing:"};
    std::vector<std::string> spacedKeys;
    // Leading spaces survive in the completed text: "key-in=in:" becomes "key-in=  in:".
    for (const std::string& key : allKeys) spacedKeys.push_back(key.substr(0, key.find('=') + 1) + "  " + key.substr(key.find('=') + 1));
    // Keys complete from the word being typed and keep the text before it, so "hello fr" gives
    // "hello from:". A key typed in full without its colon offers nothing. After the colon, a name
    // matches at the start of any of its words: "sa" finds both "Sam Smith" and "Lisa Sanders".
    const Case cases[] = {
        {"", allKeys},
        {"  ", spacedKeys},
        {"i", {"key-in=in:", "key-is=is:"}},
        {"s", {"key-service=service:", "key-size=size:"}},
        {"hello fr", {"key-from=hello from:"}},
        {"FR", {"key-from=from:"}},
        {"from", {}},
        {"hello", {}},
        {"foo:", {}},
        {"xyz:abc", {}},
        {"dinner ", {}},
        {"from:", {"token-from:me=me", "token-from:sam smith=Sam Smith", "token-from:lisa sanders=Lisa Sanders",
                   "token-from:alex=Alex", "token-from:bea=Bea", "token-from:cy=Cy", "token-from:dee=Dee",
                   "token-from:eve=Eve"}},
        {"from:sa", {"token-from:sam smith=Sam Smith", "token-from:lisa sanders=Lisa Sanders"}},
        {"from:\"Lisa S", {"token-from:lisa sanders=Lisa Sanders"}},
        {"in:fam", {"token-in:family=Family"}},
        {"before:", {"token-before:today=today", "token-before:yesterday=yesterday", "token-before:last week=last week",
                     "token-before:last month=last month", "token-before:this year=this year",
                     "token-before:last year=last year", "token-before:2025=2025", "token-before:2024=2024"}},
        {"on:", {"token-on:today=today", "token-on:yesterday=yesterday", "token-on:this week=this week",
                 "token-on:last week=last week", "token-on:this month=this month", "token-on:last month=last month",
                 "token-on:2026=2026"}},
        {"has:p", {"token-has:photo=photo", "token-has:pdf=pdf"}},
        {"is:", {"token-is:sent=sent", "token-is:received=received", "token-is:edited=edited", "token-is:unsent=unsent",
                 "token-is:reply=reply", "token-is:tapback=tapback"}},
        {"size:>1", {"token-size:>1mb=>1MB", "token-size:>10mb=>10MB", "token-size:>100mb=>100MB"}},
        {"missing:", {"token-missing:yes=yes"}},
        {"service:i", {"token-service:imessage=iMessage"}},
        {"has:zip", {}},
        {"dinner has:", {"token-has:photo=photo", "token-has:video=video", "token-has:audio=audio", "token-has:pdf=pdf",
                         "token-has:link=link", "token-has:sticker=sticker", "token-has:attachment=attachment"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(suggestionIds(SearchSuggestions::suggestions(c.text, people, conversations, kSearchNow, calendar())), c.expected);
    }
    // Before and after have four past years beyond the eight shown.
    EXPECT_EQ(SearchSuggestions::values(Key::after, "20", {}, {}, kSearchNow, calendar()),
              (std::vector<std::string>{"2025", "2024", "2023", "2022"}));
    // The hint stops after five values; "tapback", the sixth offered for is:, is left out.
    EXPECT_EQ(SearchSuggestions::hint(Key::is), "sent, received, edited, unsent, reply");
}

}  // namespace
}  // namespace cobaltmere::app
