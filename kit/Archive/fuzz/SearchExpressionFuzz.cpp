// Any search text must give an FTS5 expression that SQLite accepts, and a snippet whose
// parts keep their promises.
#include "Archive/Search/FTSQuerySanitizer.h"
#include "Archive/Search/SearchQuery.h"
#include "Archive/Search/SearchSnippet.h"
#include "Archive/Search/tests/FullTextTable.h"
#include "MessageSource/UnicodeText.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace cobaltmere::search;

namespace {

// The detail is printed with an explicit length because a string_view need not end in a zero byte.
// The abort is what makes the fuzzer record the input as a crash.
[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

sqlite3* database() {
    // Built on first use and kept for the life of the process, so inputs don't each pay for
    // creating the index. Sharing it is possible because match only reads from it.
    static sqlite3* db = [] {
        sqlite3* opened = nullptr;
        if (sqlite3_open(":memory:", &opened) != SQLITE_OK ||
            sqlite3_exec(opened, cobaltmere::search::testing::fullTextTableSQL().c_str(), nullptr, nullptr, nullptr) !=
                SQLITE_OK ||
            sqlite3_exec(opened,
                         "INSERT INTO message_fts(rowid, text, sender, chat_name, attachment_names) "
                         "VALUES (1, 'hello world cafe', 'anna', 'book club', 'a.jpg');",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            fail("cannot set up the index", sqlite3_errmsg(opened));
        }
        return opened;
    }();
    return db;
}

void match(const std::string& expression) {
    sqlite3* db = database();
    sqlite3_stmt* statement = nullptr;
    // The expression is a bound value, so a malformed one passes this prepare and shows up as an
    // error from sqlite3_step. A failure here therefore concerns the statement or the table, not
    // the input.
    if (sqlite3_prepare_v2(db, "SELECT rowid, bm25(message_fts, 4.0, 1.0, 1.0, 2.0) FROM message_fts WHERE message_fts MATCH ?", -1,
                           &statement, nullptr) != SQLITE_OK) {
        fail("prepare failed", sqlite3_errmsg(db));
    }
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so the statement has
    // to be finalized before the expression goes away.
    sqlite3_bind_text(statement, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_STATIC);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        // Copied before the finalize, since the text behind sqlite3_errmsg belongs to the
        // connection and later calls may overwrite it.
        const std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(statement);
        fail(message.c_str(), expression);
    }
    sqlite3_finalize(statement);
}

void checkSnippet(const std::u16string& body, const SearchSnippet& snippet) {
    const auto& parts = snippet.parts();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Parts have to alternate between match and non-match. Two neighbours of the same kind
        // should have been one part, and an empty part would show nothing.
        if (parts[i].text.empty() || (i > 0 && parts[i].isMatch == parts[i - 1].isMatch)) {
            fail("malformed snippet parts", cobaltmere::messagesource::toUTF8(body));
        }
    }
    if (!body.empty() && parts.empty()) {
        fail("a non-empty text gave no snippet", cobaltmere::messagesource::toUTF8(body));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const std::optional<std::string> expression = FTSQuerySanitizer::sanitize(text)) {
        match(*expression);
    }

    static const SearchCalendar calendar("en_US", "Europe/Berlin");
    // The current time, locale and time zone are all fixed, so a saved input parses the same way
    // on every replay.
    const SearchQuery query = SearchQuery::parse(text, SearchInstant(std::chrono::seconds(1711872000)), calendar);
    if (const std::optional<std::string> expression = query.ftsExpression()) {
        match(*expression);
    }

    // The text as a message: the index's splitting into words keeps every word character, and
    // a query never splits into more than the index holds of the same text.
    const std::string indexed = foldForIndex(text);
    const QueryWords queried = foldForQuery(cobaltmere::messagesource::toUTF16(text));
    // The folded index text is UTF-8 and is converted first. Counted in bytes, an "é" would weigh
    // two instead of one and could hide a query that grew too long.
    if (queried.text.size() > cobaltmere::messagesource::toUTF16(indexed).size()) {
        fail("a query split into more than the index holds", text);
    }

    const std::vector<FTSQuerySanitizer::HighlightTerm> terms = FTSQuerySanitizer::highlightTerms(text);
    for (const FTSQuerySanitizer::HighlightTerm& term : terms) {
        if (term.token.empty()) {
            fail("an empty highlight term", text);
        }
    }
    // The text searched for is also a message that must show its own terms.
    const std::u16string body = cobaltmere::messagesource::toUTF16(text);
    // The limit follows the input's size and runs from 1 to 16: 35 bytes give 1 + 3 = 4, and 16
    // bytes give 1.
    const SearchSnippet snippet = SearchSnippet::make(body, terms, 1 + static_cast<int>(size % 16));
    checkSnippet(body, snippet);
    if (SearchSnippet::make(body, terms, 1 << 20).plain() != body) {
        fail("a whole-text snippet lost characters", text);
    }

    // Any name written as a filter reads back as one token holding that name.
    const bool validUTF8 = cobaltmere::messagesource::toUTF8(body) == text;
    // Names with blanks at either end are left out, because the comparison below demands the exact
    // text. An empty name counts as trimmed, and testing it first keeps front() and back() off an
    // empty view.
    const bool trimmed = text.empty() || (text.front() != ' ' && text.front() != '\t' && text.back() != ' ' && text.back() != '\t');
    if (validUTF8 && trimmed) {
        const std::string filter = SearchQuery::filterText(SearchQuery::Key::from, text);
        const std::vector<std::string> words = SearchQuery::lex(filter);
        // More than one word means a space or quote in the name broke out of the filter, so only a
        // single word is split into key and value.
        const auto split = words.size() == 1 ? SearchQuery::splitToken(words[0]) : std::nullopt;
        if (!split || split->first != SearchQuery::Key::from || split->second != text) {
            fail("a filter did not read back", filter);
        }
    }
    return 0;
}
