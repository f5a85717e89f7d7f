/*
 * Parses a line of search text into a query and writes single filters back as text. In parse, lex
 * cuts the line into tokens, splitToken separates key from value, and apply stores the value in
 * the query. Tokens that are no filter become free text, and values that are empty or refused
 * become issues. The constant word tables serve lookups in both directions, and nothing here keeps
 * state between calls. lex, splitToken and filterText share one escaping rule, so a change to it
 * in one has to be made in all three.
 */
#include "Archive/Search/SearchQuery.h"

#include "Archive/Search/FTSQuerySanitizer.h"
#include "Archive/Search/SearchCharacters.h"
#include "MessageSource/UnicodeText.h"

#include <algorithm>

namespace cobaltmere::search {

namespace {

using messagesource::toUTF16;
using messagesource::toUTF8;

// One word for each key, so lookUp and wordOf undo each other. The words must stay lower case,
// because splitToken lower-cases what was typed before looking it up.
constexpr std::array<std::pair<std::string_view, SearchQuery::Key>, 10> keyWords = {{
    {"from", SearchQuery::Key::from},
    {"in", SearchQuery::Key::in},
    {"is", SearchQuery::Key::is},
    {"has", SearchQuery::Key::has},
    {"service", SearchQuery::Key::service},
    {"before", SearchQuery::Key::before},
    {"after", SearchQuery::Key::after},
    {"on", SearchQuery::Key::on},
    {"size", SearchQuery::Key::size},
    {"missing", SearchQuery::Key::missing},
}};

// Holds a single word per flag, unlike flagAliasTable, so rawValue has one answer for each.
constexpr std::array<std::pair<std::string_view, SearchQuery::Flag>, 6> flagWords = {{
    {"sent", SearchQuery::Flag::sent},
    {"received", SearchQuery::Flag::received},
    {"edited", SearchQuery::Flag::edited},
    {"unsent", SearchQuery::Flag::unsent},
    {"reply", SearchQuery::Flag::reply},
    {"tapback", SearchQuery::Flag::tapback},
}};

constexpr std::array<std::pair<std::string_view, SearchQuery::Content>, 7> contentWords = {{
    {"attachment", SearchQuery::Content::attachment},
    {"image", SearchQuery::Content::image},
    {"video", SearchQuery::Content::video},
    {"audio", SearchQuery::Content::audio},
    {"pdf", SearchQuery::Content::pdf},
    {"link", SearchQuery::Content::link},
    {"sticker", SearchQuery::Content::sticker},
}};

// Used both for the stored words and for what "service:" accepts, so a word added here changes
// both.
constexpr std::array<std::pair<std::string_view, SearchQuery::Service>, 3> serviceWords = {{
    {"imessage", SearchQuery::Service::imessage},
    {"sms", SearchQuery::Service::sms},
    {"rcs", SearchQuery::Service::rcs},
}};

// What "is:" accepts: several words may mean one flag, as "reply" and "replies" do. These extra
// words are not read by flagFromRawValue, which uses flagWords.
constexpr std::array<std::pair<std::string_view, SearchQuery::Flag>, 9> flagAliasTable = {{
    {"sent", SearchQuery::Flag::sent},
    {"received", SearchQuery::Flag::received},
    {"edited", SearchQuery::Flag::edited},
    {"unsent", SearchQuery::Flag::unsent},
    {"reply", SearchQuery::Flag::reply},
    {"replies", SearchQuery::Flag::reply},
    {"tapback", SearchQuery::Flag::tapback},
    {"tapbacks", SearchQuery::Flag::tapback},
    {"reaction", SearchQuery::Flag::tapback},
}};

// What "has:" accepts, compared in lower case: "photo" and "images" both give Content::image.
// rawValue still answers "image", since it reads contentWords.
constexpr std::array<std::pair<std::string_view, SearchQuery::Content>, 20> contentAliasTable = {{
    {"attachment", SearchQuery::Content::attachment},
    {"attachments", SearchQuery::Content::attachment},
    {"file", SearchQuery::Content::attachment},
    {"files", SearchQuery::Content::attachment},
    {"image", SearchQuery::Content::image},
    {"images", SearchQuery::Content::image},
    {"photo", SearchQuery::Content::image},
    {"photos", SearchQuery::Content::image},
    {"video", SearchQuery::Content::video},
    {"videos", SearchQuery::Content::video},
    {"movie", SearchQuery::Content::video},
    {"audio", SearchQuery::Content::audio},
    {"voice", SearchQuery::Content::audio},
    {"pdf", SearchQuery::Content::pdf},
    {"pdfs", SearchQuery::Content::pdf},
    {"link", SearchQuery::Content::link},
    {"links", SearchQuery::Content::link},
    {"url", SearchQuery::Content::link},
    {"sticker", SearchQuery::Content::sticker},
    {"stickers", SearchQuery::Content::sticker},
}};

template <typename Value, std::size_t Count>
std::optional<Value> lookUp(const std::array<std::pair<std::string_view, Value>, Count>& table, std::string_view word) {
    for (const auto& [text, value] : table) {
        if (text == word) {
            return value;
        }
    }
    return std::nullopt;
}

// The reverse of lookUp. Gives the first word listed for the value, and an empty text when the
// table lacks it.
template <typename Value, std::size_t Count>
std::string_view wordOf(const std::array<std::pair<std::string_view, Value>, Count>& table, Value value) {
    for (const auto& [text, candidate] : table) {
        if (candidate == value) {
            return text;
        }
    }
    return {};
}

// Searches the whole list for each value, which keeps first-seen order without a second container.
template <typename Value>
void appendDistinct(std::vector<Value>& values, Value value) {
    if (std::find(values.begin(), values.end(), value) == values.end()) {
        values.push_back(std::move(value));
    }
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Looks at the first character alone: "5mb" passes, "mb5" and an empty token do not.
bool startsWithNumber(std::string_view token) {
    const std::u16string text = toUTF16(token);
    const std::vector<TextRange> characters = characterRanges(text);
    return !characters.empty() && isNumber(std::u16string_view(text).substr(characters[0].location, characters[0].length));
}

// Applies one non-empty filter value; false when the key does not accept it.
bool apply(SearchQuery& query, SearchQuery::Key key, const std::string& value, SearchInstant now, const SearchCalendar& calendar) {
    using Key = SearchQuery::Key;
    // Only for comparing with fixed words. Names and conversations are stored from `value` as
    // typed, so "from:ME" is the owner while "from:Anna" keeps its capital.
    const std::string v = lowercased(value);
    switch (key) {
    case Key::from:
        appendDistinct(query.senders, v == "me" ? SearchQuery::Sender::me() : SearchQuery::Sender::named(value));
        return true;
    case Key::in:
        appendDistinct(query.conversations, value);
        return true;
    case Key::is:
        if (const auto flag = lookUp(flagAliasTable, v)) {
            appendDistinct(query.flags, *flag);
            return true;
        }
        return false;
    case Key::has:
        if (const auto content = lookUp(contentAliasTable, v)) {
            appendDistinct(query.contents, *content);
            return true;
        }
        return false;
    case Key::service:
        if (const auto service = lookUp(serviceWords, v)) {
            appendDistinct(query.services, *service);
            return true;
        }
        return false;
    case Key::before:
    case Key::after:
    case Key::on: {
        const std::optional<DateInterval> interval = SearchDate::interval(value, now, calendar);
        if (!interval) {
            return false;
        }
        // Bounds only ever move inward, so repeated dates narrow one range.
        if (key == Key::after || key == Key::on) {
            // The later start wins: "after:" with 1 March and then 10 March leaves 10 March, in
            // either order. The start is inclusive, so the named day itself matches.
            query.dateFrom = query.dateFrom ? std::max(*query.dateFrom, interval->start) : interval->start;
        }
        if (key == Key::before || key == Key::on) {
            // "before:" ends where the named period starts and so leaves all of it out; "on:" ends
            // where the period ends and so keeps it. As the bound is exclusive, one day's "on:"
            // runs from its start up to its end.
            const SearchInstant until = key == Key::before ? interval->start : interval->end;
            query.dateUntil = query.dateUntil ? std::min(*query.dateUntil, until) : until;
        }
        return true;
    }
    case Key::size:
        if (const std::optional<SearchSizeFilter> filter = SearchSize::parse(value)) {
            appendDistinct(query.sizes, *filter);
            return true;
        }
        return false;
    case Key::missing:
        if (isOneOf(v, {"yes", "true", "1"})) {
            // Unlike the dates, a repeated "missing:" overwrites the earlier one, so the last
            // accepted value counts.
            query.missing = true;
            return true;
        }
        if (isOneOf(v, {"no", "false", "0"})) {
            query.missing = false;
            return true;
        }
        return false;
    }
    // Every key returns inside the switch; this serves only a value outside the enumeration.
    return false;
}

}  // namespace

std::string_view rawValue(SearchQuery::Key key) {
    return wordOf(keyWords, key);
}
std::string_view rawValue(SearchQuery::Flag flag) {
    return wordOf(flagWords, flag);
}
std::string_view rawValue(SearchQuery::Content content) {
    return wordOf(contentWords, content);
}
std::string_view rawValue(SearchQuery::Service service) {
    return wordOf(serviceWords, service);
}
std::optional<SearchQuery::Key> keyFromRawValue(std::string_view text) {
    return lookUp(keyWords, text);
}
std::optional<SearchQuery::Flag> flagFromRawValue(std::string_view text) {
    return lookUp(flagWords, text);
}
std::optional<SearchQuery::Content> contentFromRawValue(std::string_view text) {
    return lookUp(contentWords, text);
}
std::optional<SearchQuery::Service> serviceFromRawValue(std::string_view text) {
    return lookUp(serviceWords, text);
}

std::span<const std::pair<std::string_view, SearchQuery::Flag>> SearchQuery::flagAliases() {
    return flagAliasTable;
}
std::span<const std::pair<std::string_view, SearchQuery::Content>> SearchQuery::contentAliases() {
    return contentAliasTable;
}
std::span<const std::pair<std::string_view, SearchQuery::Service>> SearchQuery::serviceAliases() {
    return serviceWords;
}

// Walks the text by whole characters, collecting a token until white space outside quotes ends it.
// The quotes stay in the token, so from:"Ann Lee" hi gives two tokens, the first with its quotes
// and its space.
std::vector<std::string> SearchQuery::lex(std::string_view text) {
    const std::u16string utf16 = toUTF16(text);
    const std::vector<TextRange> ranges = characterRanges(utf16);
    const auto characterAt = [&](std::size_t index) {
        return std::u16string_view(utf16).substr(ranges[index].location, ranges[index].length);
    };
    // Quotes and backslashes count by the character's first scalar, so a combining mark after
    // one changes nothing.
    const auto startsWith = [&](std::size_t index, char16_t unit) { return characterAt(index).front() == unit; };
    std::vector<std::string> tokens;
    std::u16string current;
    bool insideQuotes = false;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const std::u16string_view character = characterAt(i);
        // Tested before the plain quote, or an escaped quote would toggle insideQuotes. A
        // backslash before anything else, or at the end of the text, falls through and is kept as
        // an ordinary character.
        if (startsWith(i, u'\\') && i + 1 < ranges.size() && (startsWith(i + 1, u'"') || startsWith(i + 1, u'\\'))) {
            // An escaped quote or backslash belongs to the word as it stands and never toggles
            // the quotes; splitToken takes the escape away.
            current += character;
            // Taking the second character here keeps it from starting another pair: after two
            // backslashes, a following quote does open or close.
            current += characterAt(++i);
        } else if (startsWith(i, u'"')) {
            insideQuotes = !insideQuotes;
            current += character;
        } else if (!insideQuotes && isWhitespace(character)) {
            // A run of white space, or white space at the start, adds no empty token.
            if (!current.empty()) {
                tokens.push_back(toUTF8(current));
                current.clear();
            }
        } else {
            current += character;
        }
    }
    // The last token has no white space after it to end it, and an unclosed quote leaves
    // everything after it here as well.
    if (!current.empty()) {
        tokens.push_back(toUTF8(current));
    }
    return tokens;
}

// Splits at the first colon, so "in:a:b" has the value "a:b".
std::optional<std::pair<SearchQuery::Key, std::string>> SearchQuery::splitToken(std::string_view token) {
    // The colon is found by itself: a combining mark after it still leaves a key before it.
    const std::size_t colon = token.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    // The key is compared with its quotes still on, so a token that opens with a quote, such as
    // "from:me" typed inside quotes, is no filter and stays free text.
    const std::optional<Key> key = keyFromRawValue(lowercased(std::string(token.substr(0, colon))));
    if (!key) {
        return std::nullopt;
    }
    const std::string_view written = token.substr(colon + 1);
    std::string value;
    // Going byte by byte is sound in UTF-8, where a quote or backslash byte is never part of a
    // longer sequence. A backslash before any other byte is kept.
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '\\' && i + 1 < written.size() && (written[i + 1] == '"' || written[i + 1] == '\\')) {
            value += written[++i];
        } else if (written[i] != '"') {
            value += written[i];
        }
    }
    // Trimmed after the quotes are gone, so a value of only quoted spaces comes out empty and
    // parse reports it as such.
    return std::make_pair(*key, trimmingSpacesAndTabs(value));
}

// Escapes first and adds the outer quotes last, so those stay unescaped and lex sees them as real
// quotes. The value a "b" for Key::in becomes in:"a \"b\"".
std::string SearchQuery::filterText(Key key, std::string_view value) {
    std::string escaped;
    for (const char byte : value) {
        if (byte == '"' || byte == '\\') escaped += '\\';
        escaped += byte;
    }
    const std::u16string utf16 = toUTF16(value);
    // Asks the same isWhitespace over the same character ranges as lex, so quotes are added
    // exactly where lex would otherwise cut the value.
    const bool hasWhitespace = std::ranges::any_of(characterRanges(utf16), [&](const TextRange& range) {
        return isWhitespace(std::u16string_view(utf16).substr(range.location, range.length));
    });
    std::string text(rawValue(key));
    text += ':';
    text += hasWhitespace ? "\"" + escaped + "\"" : escaped;
    return text;
}

// Goes through the tokens once, left to right; a filter may take the token after it as part of its
// value. Issues and free words therefore keep the order of the input.
SearchQuery SearchQuery::parse(std::string_view text, SearchInstant now, const SearchCalendar& calendar) {
    SearchQuery query;
    std::vector<std::string> freeWords;
    const std::vector<std::string> tokens = lex(text);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::optional<std::pair<Key, std::string>> filter = splitToken(tokens[i]);
        if (!filter) {
            freeWords.push_back(tokens[i]);
            continue;
        }
        // These are references into `filter`, so appending to `value` below changes what apply
        // receives.
        auto& [key, value] = *filter;
        const bool hasNext = i + 1 < tokens.size();
        // "before:last week" arrives as two tokens because of its space. They are joined only when
        // both halves fit, and advancing `i` keeps "week" out of the free text. Otherwise "last"
        // is tried alone and the next token is handled by itself.
        if ((key == Key::before || key == Key::after || key == Key::on) && hasNext && isOneOf(lowercased(value), {"last", "this"}) &&
            isOneOf(lowercased(tokens[i + 1]), {"week", "month", "year"})) {
            // The space is put back because lex dropped it.
            value += " " + tokens[++i];
        } else if (key == Key::size && hasNext && isOneOf(value, {">", ">=", "<", "<=", "="}) && startsWithNumber(tokens[i + 1])) {
            // Joined without a space: "size:> 5mb" is tried as ">5mb". The number test leaves an
            // ordinary word after a lone operator in the free text.
            value += tokens[++i];
        }
        // Must come before apply, which would take an empty text as a sender's name or a
        // conversation.
        if (value.empty()) {
            query.issues.push_back(Issue::emptyValue(key));
        } else if (!apply(query, key, value, now, calendar)) {
            query.issues.push_back(Issue::invalidValue(key, value));
        }
    }
    for (std::size_t i = 0; i < freeWords.size(); ++i) {
        query.freeText += (i == 0 ? "" : " ") + freeWords[i];
    }
    return query;
}

// The dates and `missing` are tested for being set, not for their value, so "missing:no" counts as
// a filter.
bool SearchQuery::hasFilters() const {
    return !senders.empty() || !conversations.empty() || !flags.empty() || !contents.empty() || !services.empty() || !sizes.empty() ||
           dateFrom || dateUntil || missing;
}

// Free text without a searchable term counts as empty too. The expression is built only when there
// is no filter.
bool SearchQuery::isEmpty() const {
    return !hasFilters() && !ftsExpression();
}

// Built anew on each call, so it follows later changes to freeText; a caller that needs it
// repeatedly can keep the result.
std::optional<std::string> SearchQuery::ftsExpression() const {
    return FTSQuerySanitizer::sanitize(freeText);
}

}  // namespace cobaltmere::search
