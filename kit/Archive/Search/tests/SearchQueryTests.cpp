/*
 * Checks how typed search text becomes a SearchQuery, and how a filter is written back as text.
 * The lexer cuts text into tokens at white space outside quotes, splitToken turns a token into a
 * key and a value, and parse fills the fields of the query. A known key with a bad value becomes
 * an issue, while a token without a known key stays free text. filterText goes the other way and
 * must produce text that lex and splitToken read back unchanged. The parsing tests share one fixed
 * instant and calendar, so relative dates have fixed answers.
 */
#include "Archive/Search/SearchQuery.h"

#include "Archive/Search/tests/SearchTestTime.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cobaltmere::search {
namespace {

using testing::utc;
using Key = SearchQuery::Key;
using Issue = SearchQuery::Issue;
using Sender = SearchQuery::Sender;
using Comparison = SearchSizeFilter::Comparison;

// Wednesday 6 March 2024 in a Sunday-first calendar: last week began on 25 February.
const SearchInstant now = utc(2024, 3, 6, 15, 30);

// The instant, locale and time zone are passed in, so neither the clock nor the settings of the
// machine can shift a date bound.
SearchQuery parse(std::string_view text) {
    return SearchQuery::parse(text, now, SearchCalendar("en_US", "UTC"));
}

// The function changes a default query, and the whole result is compared with it. A field it does
// not set must therefore stay at its default, so a stray issue or leftover free text fails the
// case.
struct ParseCase {
    const char* text;
    std::function<void(SearchQuery&)> expect;  // the fields that differ from the default
};

// Repeated filters combine by kind. Names, flags and sizes collect without exact repeats:
// from:Anna from:anna keeps both, but size:>5mb size:>5MB keeps one, as both are 5000000 bytes.
// Date bounds narrow, the latest start and the earliest end winning: on:2024-03 on:today leaves 6
// March up to 7 March. A start after the end is kept as typed, without an issue. For missing, the
// last value wins.
TEST(SearchQuery, ParsesFiltersAndFreeText) {
    // Some values reach into the next token. before:last takes "week" because the two name a
    // period, but with "weeks" it is refused alone and "weeks" becomes free text. A size that is
    // only an operator takes a next token starting with a number, so size:> 5mb works and size:>
    // mb does not. size:5 mb is complete at 5 bytes and leaves "mb" as free text. An empty value,
    // as in "before: last week", takes nothing.
    const ParseCase cases[] = {
        {"", [](SearchQuery&) {}},
        {"  \t ", [](SearchQuery&) {}},
        {"dinner from:me", [](SearchQuery& q) { q.freeText = "dinner", q.senders = {Sender::me()}; }},
        {"From:ME", [](SearchQuery& q) { q.senders = {Sender::me()}; }},
        {"from:Anna from:anna", [](SearchQuery& q) { q.senders = {Sender::named("Anna"), Sender::named("anna")}; }},
        {"from:Anna from:Anna", [](SearchQuery& q) { q.senders = {Sender::named("Anna")}; }},
        {"from:\"Anna Berg\"", [](SearchQuery& q) { q.senders = {Sender::named("Anna Berg")}; }},
        {"from:\"Anna pizza", [](SearchQuery& q) { q.senders = {Sender::named("Anna pizza")}; }},
        {"in:\"Book club\" pizza", [](SearchQuery& q) { q.conversations = {"Book club"}, q.freeText = "pizza"; }},
        {"in:Family in:family in:Family", [](SearchQuery& q) { q.conversations = {"Family", "family"}; }},
        {"from:", [](SearchQuery& q) { q.issues = {Issue::emptyValue(Key::from)}; }},
        {"from:\"\"", [](SearchQuery& q) { q.issues = {Issue::emptyValue(Key::from)}; }},
        {"is:replies is:reply", [](SearchQuery& q) { q.flags = {SearchQuery::Flag::reply}; }},
        {"is:REACTION", [](SearchQuery& q) { q.flags = {SearchQuery::Flag::tapback}; }},
        {"is:starred", [](SearchQuery& q) { q.issues = {Issue::invalidValue(Key::is, "starred")}; }},
        {"has:Photos service:iMessage",
         [](SearchQuery& q) { q.contents = {SearchQuery::Content::image}, q.services = {SearchQuery::Service::imessage}; }},
        {"has:movie has:voice has:url has:files",
         [](SearchQuery& q) {
             using C = SearchQuery::Content;
             // The words typed are other names for these four kinds, and the query holds the kind,
             // not the word.
             q.contents = {C::video, C::audio, C::link, C::attachment};
         }},
        {"service:whatsapp", [](SearchQuery& q) { q.issues = {Issue::invalidValue(Key::service, "whatsapp")}; }},
        {"before:last week", [](SearchQuery& q) { q.dateUntil = utc(2024, 2, 25); }},
        {"BEFORE:Last Week", [](SearchQuery& q) { q.dateUntil = utc(2024, 2, 25); }},
        {"after:this month", [](SearchQuery& q) { q.dateFrom = utc(2024, 3, 1); }},
        // Past what an instant holds, so refused as a value rather than overflowing.
        {"before:7777", [](SearchQuery& q) { q.issues = {Issue::invalidValue(Key::before, "7777")}; }},
        {"before:last weeks", [](SearchQuery& q) { q.issues = {Issue::invalidValue(Key::before, "last")}, q.freeText = "weeks"; }},
        {"before: last week", [](SearchQuery& q) { q.issues = {Issue::emptyValue(Key::before)}, q.freeText = "last week"; }},
        {"on:2024-02-30", [](SearchQuery& q) { q.issues = {Issue::invalidValue(Key::on, "2024-02-30")}; }},
        {"size:> 5mb", [](SearchQuery& q) { q.sizes = {{Comparison::greater, 5000000}}; }},
        {"size:5 mb", [](SearchQuery& q) { q.sizes = {{Comparison::greaterOrEqual, 5}}, q.freeText = "mb"; }},
        {"size:>", [](SearchQuery& q) { q.issues = {Issue::invalidValue(Key::size, ">")}; }},
        {"size:> mb", [](SearchQuery& q) { q.issues = {Issue::invalidValue(Key::size, ">")}, q.freeText = "mb"; }},
        // The next token starts with a number in Unicode's sense, so it is taken, yet a
        // size needs ASCII digits.
        {"size:>= \xEF\xBC\x95mb", [](SearchQuery& q) { q.issues = {Issue::invalidValue(Key::size, ">=\xEF\xBC\x95mb")}; }},
        {"size:>5mb size:>5MB size:<1gib",
         [](SearchQuery& q) { q.sizes = {{Comparison::greater, 5000000}, {Comparison::less, 1073741824}}; }},
        {"after:2024-03-01 after:2024-01-01", [](SearchQuery& q) { q.dateFrom = utc(2024, 3, 1); }},
        {"before:2024-01-01 before:2024-03-01", [](SearchQuery& q) { q.dateUntil = utc(2024, 1, 1); }},
        {"on:2024-03-05", [](SearchQuery& q) { q.dateFrom = utc(2024, 3, 5), q.dateUntil = utc(2024, 3, 6); }},
        {"on:2024-03 on:today", [](SearchQuery& q) { q.dateFrom = utc(2024, 3, 6), q.dateUntil = utc(2024, 3, 7); }},
        {"after:2024 before:2023", [](SearchQuery& q) { q.dateFrom = utc(2024, 1, 1), q.dateUntil = utc(2023, 1, 1); }},
        {"missing:yes missing:no", [](SearchQuery& q) { q.missing = false; }},
        {"missing:TRUE", [](SearchQuery& q) { q.missing = true; }},
        {"missing:maybe", [](SearchQuery& q) { q.issues = {Issue::invalidValue(Key::missing, "maybe")}; }},
        {"note:x time:noon :x", [](SearchQuery& q) { q.freeText = "note:x time:noon :x"; }},
        {"(from:me) \"a b\"*", [](SearchQuery& q) { q.freeText = "(from:me) \"a b\"*"; }},
        {"hello\nfrom:me\tworld", [](SearchQuery& q) { q.freeText = "hello world", q.senders = {Sender::me()}; }},
        {"is:x has:y from:", [](SearchQuery& q) {
             // One bad filter does not stop the reading: each leaves its own issue, and a key with
             // nothing after it is told apart from a value that is not known.
             q.issues = {Issue::invalidValue(Key::is, "x"), Issue::invalidValue(Key::has, "y"), Issue::emptyValue(Key::from)};
         }},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        SearchQuery expected;
        c.expect(expected);
        EXPECT_EQ(parse(c.text), expected);
    }
}

// A query is empty when it has neither a word to match nor a valid filter. Issues do not count, so
// is:starred alone is empty, while "*** has:link" is not, because its filter is enough without any
// word.
TEST(SearchQuery, TellsEmptyQueriesAndFiltersApart) {
    struct Case {
        const char* text;
        bool isEmpty;
        bool hasFilters;
        // Null, not an empty string, when the free text has no word to match. Otherwise the words
        // are folded and quoted, while OR and the prefix star stay outside the quotes.
        std::optional<std::string> expression;
    };
    const Case cases[] = {
        {"", true, false, std::nullopt},
        {"from:", true, false, std::nullopt},
        {"*** ( )", true, false, std::nullopt},
        {"is:starred", true, false, std::nullopt},
        {"*** has:link", false, true, std::nullopt},
        {"missing:no", false, true, std::nullopt},
        {"Hello from:me", false, true, R"("hello")"},
        {"\"big dog\"* OR cat", false, false, R"("big dog"* OR "cat")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SearchQuery query = parse(c.text);
        EXPECT_EQ(query.isEmpty(), c.isEmpty);
        EXPECT_EQ(query.hasFilters(), c.hasFilters);
        EXPECT_EQ(query.ftsExpression(), c.expression);
    }
    // Exclusions are set on the query after parsing, not typed, and they alone do not make it
    // count as a search.
    SearchQuery excluded = parse("");
    excluded.excludedChatIDs = {3, 7};
    excluded.excludesUnfiled = true;
    EXPECT_TRUE(excluded.isEmpty());
}

// Tokens keep their quotes and backslashes, which splitToken removes later. A quote that is never
// closed runs to the end of the text, inner spaces included.
TEST(SearchQuery, LexesAtWhiteSpaceOutsideQuotes) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    // In the case a\\" b" c the two backslashes pair up, so the quote after them is bare and
    // opens. The space before b is then inside quotes, and the tokens are a\\" b" and c.
    const Case cases[] = {
        {"", {}},
        {"a  \"b c\"\td", {"a", "\"b c\"", "d"}},
        {"a\r\n\u2003b", {"a", "b"}},
        {"in:\"Book club\" x", {"in:\"Book club\"", "x"}},
        {"x \"open y  z", {"x", "\"open y  z"}},
        {"\xE2\x80\x9C" "a b\xE2\x80\x9D", {"\xE2\x80\x9C" "a", "b\xE2\x80\x9D"}},  // typographic quotes are ordinary
        {"from:\"A \\\"B\\\" C\" x", {"from:\"A \\\"B\\\" C\"", "x"}},             // escaped quotes open nothing
        {"a\\\\\" b\" c", {"a\\\\\" b\"", "c"}},                                   // an escaped backslash leaves the quote bare
        {"a\\ b", {"a\\", "b"}},                                                      // a lone backslash is ordinary
        {"\"\u0301a b\" c", {"\"\u0301a b\"", "c"}},                                  // a quote with a mark still opens
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SearchQuery::lex(c.text), c.tokens);
    }
}

// Null means that the token is no filter and belongs to the free text. A known key with an empty
// value is still a filter, which parse reports as an issue.
TEST(SearchQuery, SplitsFilterTokens) {
    using Split = std::optional<std::pair<Key, std::string>>;
    // The parentheses around each expected value keep the commas inside its braces from splitting
    // the macro's arguments.
    EXPECT_EQ(SearchQuery::splitToken("In:\"Book club\""), (Split{{Key::in, "Book club"}}));
    EXPECT_EQ(SearchQuery::splitToken("from:"), (Split{{Key::from, ""}}));
    EXPECT_EQ(SearchQuery::splitToken("size:\t>5 "), (Split{{Key::size, ">5"}}));
    // Only the first colon separates, so a value may hold colons of its own.
    EXPECT_EQ(SearchQuery::splitToken("from:a:b"), (Split{{Key::from, "a:b"}}));
    // Bare quotes are dropped wherever they stand, not just as a pair around the value.
    EXPECT_EQ(SearchQuery::splitToken("from:\"An\"na\""), (Split{{Key::from, "Anna"}}));
    EXPECT_EQ(SearchQuery::splitToken("nokey"), std::nullopt);
    EXPECT_EQ(SearchQuery::splitToken(":x"), std::nullopt);
    EXPECT_EQ(SearchQuery::splitToken("(from:me"), std::nullopt);
    EXPECT_EQ(SearchQuery::splitToken("note:x"), std::nullopt);
    EXPECT_EQ(SearchQuery::splitToken("from:\"Robert \\\"Bob\\\" Smith\""), (Split{{Key::from, "Robert \"Bob\" Smith"}}));
    EXPECT_EQ(SearchQuery::splitToken("in:a\\\\b"), (Split{{Key::in, "a\\b"}}));
    // A backslash escapes only a quote or another backslash. Before x and at the end of the token
    // it is an ordinary character and stays.
    EXPECT_EQ(SearchQuery::splitToken("in:C:\\x\\"), (Split{{Key::in, "C:\\x\\"}}));
}

// Whatever a name holds, the filter written for it reads back as one token with that name.
TEST(SearchQuery, FilterTextRoundTripsThroughTheLexer) {
    struct Case {
        Key key;
        const char* value;
        const char* text;
    };
    // Quotes are added only when the value holds white space, but quotes and backslashes inside it
    // are escaped either way. In "ends with \" the last backslash has to be doubled, or it would
    // escape the closing quote and the token would run on.
    const Case cases[] = {
        {Key::from, "Sam", "from:Sam"},
        {Key::before, "last week", "before:\"last week\""},
        {Key::from, "Robert \"Bob\" Smith", "from:\"Robert \\\"Bob\\\" Smith\""},
        {Key::from, "O'Brien", "from:O'Brien"},
        {Key::in, "'", "in:'"},
        {Key::in, "\"", "in:\\\""},
        {Key::in, "a\\b", "in:a\\\\b"},
        {Key::in, "ends with \\", "in:\"ends with \\\\\""},
        {Key::in, "\\\"", "in:\\\\\\\""},
        {Key::in, "tab\there", "in:\"tab\there\""},
        {Key::size, ">10MB", "size:>10MB"},
        {Key::in, "a:b \u00e9", "in:\"a:b \u00e9\""},
        {Key::from, "\u0591x", "from:\u0591x"},                     // a combining mark joins the colon
        {Key::in, "\u0301a b", "in:\"\u0301a b\""},                // and the opening quote
        {Key::in, "\\\u0301\"", "in:\\\\\u0301\\\""},              // and an escaping backslash
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string text = SearchQuery::filterText(c.key, c.value);
        EXPECT_EQ(text, c.text);
        // The extra word shows that the filter ends where it should: a quote left open would
        // swallow it and give one token instead of two.
        const std::vector<std::string> tokens = SearchQuery::lex(text + " next");
        // Asserted, not expected, because tokens[0] is read next and must exist.
        ASSERT_EQ(tokens.size(), 2u);
        EXPECT_EQ(SearchQuery::splitToken(tokens[0]), (std::optional<std::pair<Key, std::string>>{{c.key, c.value}}));
    }
}

TEST(SearchQuery, StoredWordsRoundTrip) {
    // Paired with allKeys by position. The loop counts by allKeys, so a new key needs its word
    // here at the same place.
    const char* keyWords[] = {"from", "in", "is", "has", "service", "before", "after", "on", "size", "missing"};
    for (std::size_t i = 0; i < SearchQuery::allKeys.size(); ++i) {
        EXPECT_EQ(rawValue(SearchQuery::allKeys[i]), keyWords[i]);
        EXPECT_EQ(keyFromRawValue(keyWords[i]), SearchQuery::allKeys[i]);
    }
    // Stored words are matched exactly, unlike typed keys, where From:ME is accepted.
    EXPECT_EQ(keyFromRawValue("From"), std::nullopt);
    // Reading every value back from its own word also shows that no two values of a kind share
    // one.
    for (const SearchQuery::Flag flag : SearchQuery::allFlags) {
        EXPECT_EQ(flagFromRawValue(rawValue(flag)), flag);
    }
    for (const SearchQuery::Content content : SearchQuery::allContents) {
        EXPECT_EQ(contentFromRawValue(rawValue(content)), content);
    }
    for (const SearchQuery::Service service : SearchQuery::allServices) {
        EXPECT_EQ(serviceFromRawValue(rawValue(service)), service);
    }
}

}  // namespace
}  // namespace cobaltmere::search
