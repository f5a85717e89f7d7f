#pragma once

#include "Archive/Search/SearchDate.h"
#include "Archive/Search/SearchSize.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cobaltmere::search {

// One line of search text, parsed: the free text that goes to the full-text index and the
// filters written as key, colon and value in one token ("from:me", "has:photo",
// "before:last week", "size:>5mb"). Parsing never fails: a token with an unknown key stays
// free text, and a known key whose value is empty or unreadable is left out and recorded in
// `issues`, so the caller can tell the owner what was ignored.
//
// A plain value: every operation is a pure function of its arguments and safe on any thread.
// All text is UTF-8.
struct SearchQuery {
    enum class Key { from, in, is, has, service, before, after, on, size, missing };
    enum class Flag { sent, received, edited, unsent, reply, tapback };
    enum class Content { attachment, image, video, audio, pdf, link, sticker };
    enum class Service { imessage, sms, rcs };
    using SizeFilter = SearchSizeFilter;

    // In the order the search screen offers them.
    static constexpr std::array<Key, 10> allKeys = {Key::from, Key::in,     Key::is,    Key::has,  Key::service,
                                                    Key::before, Key::after, Key::on, Key::size, Key::missing};
    static constexpr std::array<Flag, 6> allFlags = {Flag::sent, Flag::received, Flag::edited, Flag::unsent, Flag::reply, Flag::tapback};
    static constexpr std::array<Content, 7> allContents = {Content::attachment, Content::image, Content::video, Content::audio,
                                                           Content::pdf,        Content::link,  Content::sticker};
    static constexpr std::array<Service, 3> allServices = {Service::imessage, Service::sms, Service::rcs};

    // A "from:" value: the owner ("me", in any case) or a name, address or number as typed.
    struct Sender {
        static Sender me() { return Sender{true, {}}; }
        static Sender named(std::string name) { return Sender{false, std::move(name)}; }

        bool isMe = false;
        std::string name;  // empty for the owner

        friend bool operator==(const Sender&, const Sender&) = default;
        friend auto operator<=>(const Sender&, const Sender&) = default;
    };

    // A filter token that was left out of the query.
    struct Issue {
        enum class Kind { emptyValue, invalidValue };

        // The token has a known key and nothing after the colon.
        static Issue emptyValue(Key key) { return Issue{Kind::emptyValue, key, {}}; }
        // The key does not accept the value; `value` is as it was tried, with any absorbed
        // next token ("last week", ">5mb").
        static Issue invalidValue(Key key, std::string value) { return Issue{Kind::invalidValue, key, std::move(value)}; }

        Kind kind = Kind::emptyValue;
        Key key = Key::from;
        std::string value;  // empty for emptyValue

        friend bool operator==(const Issue&, const Issue&) = default;
    };

    // The tokens that are not filters, in input order, joined with one space; quotes kept.
    std::string freeText;
    std::vector<Sender> senders;             // distinct, first-seen order; any one may match
    std::vector<std::string> conversations;  // distinct (case-sensitive); any one may match
    std::vector<Flag> flags;                 // distinct; all must hold
    std::vector<Content> contents;           // distinct; all must hold
    std::vector<Service> services;           // distinct; any one may match
    std::optional<SearchInstant> dateFrom;   // inclusive lower bound of the message date
    std::optional<SearchInstant> dateUntil;  // exclusive upper bound of the message date
    std::vector<SizeFilter> sizes;           // distinct; all must hold
    std::optional<bool> missing;             // absent: no filter
    std::vector<Issue> issues;               // the ignored filter tokens, in input order
    // Never set by parsing: callers leave out chats (the assistant server hides some) and
    // messages that belong to no chat.
    std::set<std::int64_t> excludedChatIDs;
    bool excludesUnfiled = false;

    friend bool operator==(const SearchQuery&, const SearchQuery&) = default;

    // Parses one line of search text; `now` and `calendar` resolve relative dates.
    static SearchQuery parse(std::string_view text, SearchInstant now, const SearchCalendar& calendar);

    // Splits text into tokens at white space (line breaks included), keeping double-quoted
    // runs together with their quotes; an unbalanced quote runs to the end of the text. A
    // backslash before a double quote or a backslash escapes it: the pair stays in the token
    // as written and the quote opens or closes nothing.
    static std::vector<std::string> lex(std::string_view text);

    // The key and cleaned value of a filter token (every unescaped double quote removed, the
    // escapes \" and \\ read as the character they stand for, spaces and tabs trimmed);
    // nothing when the token has no colon or its key is not one of the ten (compared in lower
    // case). An empty value is returned as it is.
    static std::optional<std::pair<Key, std::string>> splitToken(std::string_view token);
    // A filter written as one token: the key word, a colon and the value with its double quotes
    // and backslashes escaped, the value in double quotes when it holds white space. For a value
    // without surrounding spaces and tabs, splitToken(lex(text)[0]) gives back key and value.
    static std::string filterText(Key key, std::string_view value);

    // The accepted "is:", "has:" and "service:" words (lower case) and what each means.
    static std::span<const std::pair<std::string_view, Flag>> flagAliases();
    static std::span<const std::pair<std::string_view, Content>> contentAliases();
    static std::span<const std::pair<std::string_view, Service>> serviceAliases();

    // True when there is neither a full-text expression nor a filter.
    bool isEmpty() const;
    // True when any filter is set; issues and the callers' exclusions do not count.
    bool hasFilters() const;
    // The safe FTS5 expression of `freeText`, or nothing when it holds no searchable term.
    std::optional<std::string> ftsExpression() const;
};

// The stored words of the language, and exact, case-sensitive construction from them.
std::string_view rawValue(SearchQuery::Key key);
std::string_view rawValue(SearchQuery::Flag flag);
std::string_view rawValue(SearchQuery::Content content);
std::string_view rawValue(SearchQuery::Service service);
std::optional<SearchQuery::Key> keyFromRawValue(std::string_view text);
std::optional<SearchQuery::Flag> flagFromRawValue(std::string_view text);
std::optional<SearchQuery::Content> contentFromRawValue(std::string_view text);
std::optional<SearchQuery::Service> serviceFromRawValue(std::string_view text);

}  // namespace cobaltmere::search
