#pragma once

#include "Archive/Search/SearchQuery.h"
#include "SQLiteKit/SQLiteValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::search {

// One search as a single SQL statement over the archive and the values to bind to its
// placeholders, for one page window. Building never touches the database and never fails.
// User text reaches SQLite only as bound values (the excluded chat ids, integers the caller
// chose, are the one thing written into the text), and free text reaches FTS5 only as the
// sanitizer's expression.
//
// Two shapes:
// - with free text, the statement matches message_fts, ranks with BM25 weighted by column
//   (bm25Weights) and keeps only hits on a message's latest version, best first, ties newest
//   first;
// - without (filters only), every message with its latest version (or none), newest first.
//
// Result columns, by name, in both shapes: message_id, guid, chat_id, date, is_from_me,
// sender_handle_id, service, kind, version_id, text, body_state, rank. In the filters-only
// shape rank is null, and the version columns are null for a message without a version.
//
// A plain value; every function is pure and safe on any thread.
struct SearchSQL {
    std::string sql;
    // One value per "?" placeholder, in placeholder order.
    std::vector<sqlitekit::SQLiteValue> bindings;
    // True when the query's free text gave a full-text expression and the statement reads
    // message_fts.
    bool usesFullText = false;

    // At most `limit` rows of the ordered result, after skipping `offset`; negative values
    // are taken as 0.
    SearchSQL(const SearchQuery& query, std::int64_t limit, std::int64_t offset);

    friend bool operator==(const SearchSQL&, const SearchSQL&) = default;

    // The full-text shape for reading in rank order, best first: the same rows and columns,
    // read from the index in FTS5's own rank order (the same weighted BM25) with no further
    // order and an open window ("LIMIT ? OFFSET ?" bound to -1 and 0). Rows of equal rank come
    // in no particular order, so a reader that wants the full order completes the last group
    // of equal rank it needs and orders it by date, newest first, then by id, highest first.
    // A search's first page then costs the index's own ranking and the few rows it keeps,
    // instead of joining and sorting every match. Nothing without a full-text expression.
    //
    // With `best` at 0 or more, only the `best` best-ranked matches of the index are read (a
    // second binding, after the expression), the score worked out once for each match: every
    // match ranked better than the worst of them is among them, but of the matches that share
    // that worst rank, some may be left out.
    static std::optional<SearchSQL> rankOrdered(const SearchQuery& query, std::int64_t best = -1);

    // The BM25 weights of message_fts's columns text, sender, chat_name, attachment_names.
    static constexpr std::string_view bm25Weights = "4.0, 1.0, 1.0, 2.0";

    // `text` with a backslash before every "%", "_" and backslash, for LIKE ... ESCAPE '\'.
    static std::string likeEscaped(std::string_view text);

    // The ASCII digits of a text made only of ASCII digits, "+", "-", "(", ")", "." and
    // spaces, when there are more than two of them; nothing otherwise.
    static std::optional<std::string> phoneDigits(std::string_view text);

    // The condition that a message comes from the named sender (an address beginning with the
    // name, a contact name or a word of one beginning with it, or, for a phone number, a
    // normalized address containing its digits); appends its values to `bindings`.
    static std::string senderPredicate(std::string_view name, std::vector<sqlitekit::SQLiteValue>& bindings);

    // The condition for one "has:" content; it takes no values.
    static std::string contentPredicate(SearchQuery::Content content);

    // Appends every filter of the query as one condition each (several senders, several
    // conversations and several services count as one: any of them) with its values, in a
    // fixed order: excluded chats, unfiled, senders, conversations, flags, contents, services,
    // dates, sizes, missing attachments.
    static void appendFilters(const SearchQuery& query, std::vector<std::string>& conditions,
                              std::vector<sqlitekit::SQLiteValue>& bindings);
};

}  // namespace cobaltmere::search
