#pragma once

#include "Views/Search/SearchToken.h"

#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::app {

// One row of the search field's suggestion list: a filter key to complete the typed word with,
// or a finished token to add.
struct SearchSuggestion {
    enum class Kind { key, token };

    Kind kind = Kind::key;
    search::SearchQuery::Key key = search::SearchQuery::Key::from;
    // For a key: the field's whole text after the choice (the text before the typed word, the
    // key word and a colon).
    std::string completedText;
    // For a token: the filter to add.
    SearchToken token;

    static SearchSuggestion forKey(search::SearchQuery::Key key, std::string completedText) {
        return SearchSuggestion{Kind::key, key, std::move(completedText), {}};
    }
    static SearchSuggestion forToken(SearchToken token) { return SearchSuggestion{Kind::token, token.key, {}, std::move(token)}; }

    // "key-from", or "token-from:sam".
    std::string id() const;

    bool operator==(const SearchSuggestion&) const = default;
};

// What the search field offers while the owner types: every key on an empty field, the keys
// that begin with the typed word, and up to eight values once a key and its colon are typed.
// Pure functions over lists already in memory; GUI thread.
namespace SearchSuggestions {

inline constexpr std::size_t kMaximumValues = 8;

// The keys in the order they are offered.
inline constexpr std::array<search::SearchQuery::Key, 10> vocabulary = {
    search::SearchQuery::Key::from,   search::SearchQuery::Key::in,    search::SearchQuery::Key::has,
    search::SearchQuery::Key::is,     search::SearchQuery::Key::before, search::SearchQuery::Key::after,
    search::SearchQuery::Key::on,     search::SearchQuery::Key::service, search::SearchQuery::Key::size,
    search::SearchQuery::Key::missing};

std::vector<SearchSuggestion> suggestions(std::string_view text, const std::vector<std::string>& people,
                                          const std::vector<std::string>& conversations, search::SearchInstant now,
                                          const search::SearchCalendar& calendar);

// The candidates of `key` that match the typed beginning (case and quotes ignored), in candidate
// order, each once ignoring case (the first as written wins), without a limit.
std::vector<std::string> values(search::SearchQuery::Key key, std::string_view typed, const std::vector<std::string>& people,
                                const std::vector<std::string>& conversations, search::SearchInstant now,
                                const search::SearchCalendar& calendar);

// The short hint beside a key suggestion ("a person, or me").
QString hint(search::SearchQuery::Key key);
// The symbol of a key suggestion.
QString keySymbol(search::SearchQuery::Key key);

}  // namespace SearchSuggestions

}  // namespace cobaltmere::app
