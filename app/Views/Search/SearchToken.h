#pragma once

#include "Archive/Search/SearchDate.h"
#include "Archive/Search/SearchQuery.h"

#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::app {

// One filter of a search, shown as a chip in the search field, as a suggestion and in the filter
// popover: a key of the search language and its value as typed or chosen (case kept, spaces
// allowed). Two tokens are equal when key and value are exactly equal; `id` ignores the value's
// case. A plain value.
struct SearchToken {
    search::SearchQuery::Key key = search::SearchQuery::Key::from;
    std::string value;

    bool operator==(const SearchToken&) const = default;

    // "from:sam": the key word, a colon and the value in lower case.
    std::string id() const;
    // "From Sam", "From me", "Has photo", "Via SMS", "Missing attachments".
    QString label() const;
    // The symbol drawn before the label ("person", "calendar", …).
    QString symbol() const;
    // The token in the search language, its value quoted when it holds white space and its
    // quotes and backslashes escaped, so the search reads back exactly this value.
    std::string queryText() const;

    // "iMessage", "SMS", "RCS" for those services in any case; any other value unchanged.
    static QString serviceName(std::string_view value);
};

// Turns finished filter words of the search field's text into tokens, and joins tokens and text
// into one search. Pure functions; GUI thread (they read the current calendar when not given one).
namespace SearchTokenizer {

struct Extraction {
    std::vector<SearchToken> tokens;  // in the order their words appear
    std::string remainder;            // the words that stay text, single-spaced
};

// Lifts finished key:value words that the search language accepts out of `text`. A word is
// finished when another word follows it, when the text ends in white space, or when
// `includeTrailing` is set (the owner pressed Return). "before:last week" and the like join
// their two words. Never fails; without tokens the remainder is not meant to be applied.
Extraction extract(std::string_view text, bool includeTrailing, search::SearchInstant now,
                   const search::SearchCalendar& calendar);
Extraction extract(std::string_view text, bool includeTrailing);

// The tokens' query texts in order, then the text trimmed, joined with single spaces.
std::string queryText(const std::vector<SearchToken>& tokens, std::string_view text);

// `text` without its last word when that word is a half-typed filter (a key:value word with
// nothing after it), so a token chosen from a suggestion or the popover replaces what the owner
// had begun to type; text that ends in white space is returned unchanged.
std::string droppingUnfinishedFilter(std::string_view text);

// True when the text's last character is white space.
bool endsWithWhitespace(std::string_view text);

}  // namespace SearchTokenizer

// The text in lower case, by Unicode's rules.
std::string lowercasedText(std::string_view text);

}  // namespace cobaltmere::app
