#pragma once

#include "Archive/Search/SearchQuery.h"
#include "Archive/Search/SearchSnippet.h"
#include "MessageSource/Identifiers.h"
#include "SQLiteKit/Row.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cobaltmere::search {

// One matching message, as one of its stored versions. An immutable value; safe to share
// between threads.
struct SearchHit {
    // Microseconds reach every date the archive can hold (years 0000 to 9999), which the
    // clock's own nanoseconds do not.
    using Instant = std::chrono::sys_time<std::chrono::microseconds>;

    std::int64_t messageID = 0;
    messagesource::MessageGUID guid{};
    std::optional<std::int64_t> chatID{};
    Instant date{};  // 1970-01-01 00:00:00 UTC when the row has none
    bool isFromMe = false;
    std::optional<std::int64_t> senderHandleID{};
    std::string service{};
    std::string kind{};
    std::optional<std::int64_t> versionID{};
    std::optional<std::string> bodyState{};
    // The message reads as unsent (the archive's one rule, TranscriptSQL::unsent).
    bool isUnsent = false;
    // The version's text without attachment placeholders (U+FFFC).
    std::optional<std::u16string> text{};
    SearchSnippet snippet{};
    // BM25 score, smaller for better matches; absent for a filters-only search.
    std::optional<double> rank{};

    friend bool operator==(const SearchHit&, const SearchHit&) = default;

    // A hit from one row of a search statement, reading its columns by name (a column the row
    // lacks reads as null), with the snippet of its text for `terms` in a window of
    // SearchSnippet::windowTokens tokens. Never fails: a cell that does not convert reads as
    // null, and a date outside the representable range is clamped to it.
    static SearchHit read(const sqlitekit::Row& row, std::span<const FTSQuerySanitizer::HighlightTerm> terms);

    // Where a statement's rows hold each column a hit reads, found once for all its rows.
    struct Columns {
        explicit Columns(const sqlitekit::Row& row);
        std::size_t messageID, guid, chatID, date, isFromMe, senderHandleID, service, kind, versionID, bodyState,
            unsent, text, rank;
    };
    // The same with the row's columns found beforehand, and no snippet yet: a page makes the
    // snippets of only the hits it keeps.
    static SearchHit read(const sqlitekit::Row& row, const Columns& columns);
    // Makes the snippet of the hit's text for `terms`, as `read` with terms does.
    void makeSnippet(std::span<const FTSQuerySanitizer::HighlightTerm> terms);
};

// One page of results. An immutable value; safe to share between threads.
struct SearchPage {
    SearchQuery query{};
    // At most the number asked for, in the statement's order.
    std::vector<SearchHit> hits{};
    // The offset the page was asked for (never negative); 0 on the empty page.
    std::int64_t offset = 0;
    // The statement returned more rows than were asked for.
    bool hasMore = false;
    // Preparing, stepping and building the hits; the wait for earlier searches is not counted.
    std::chrono::nanoseconds elapsed{0};
    // The words were looked up in an index that another splitting wrote and that waits for its
    // rebuild: whoever shows the hits says oldIndexNotice (FullTextRow.h) beside them.
    bool mayBeIncomplete = false;

    friend bool operator==(const SearchPage&, const SearchPage&) = default;

    // The offset of the following page.
    std::int64_t nextOffset() const { return offset + static_cast<std::int64_t>(hits.size()); }

    // The page of `query` with no hits, offset 0, no more and no time spent.
    static SearchPage empty(SearchQuery query) {
        SearchPage page;
        page.query = std::move(query);
        return page;
    }
};

}  // namespace cobaltmere::search
