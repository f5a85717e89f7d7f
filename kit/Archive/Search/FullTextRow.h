#pragma once

#include "SQLiteKit/Connection.h"
#include "SQLiteKit/Statement.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cobaltmere::search {

// One row of the full-text index message_fts: the searchable values of one message version,
// as display text. The row id is the version's id.
struct FullTextRow {
    std::int64_t versionID = 0;
    // The body's display text (no attachment placeholders), UTF-16 as message text is held.
    std::u16string text{};
    std::string sender{};
    std::string chatName{};
    std::string attachmentNames{};
};

// Writes rows into message_fts, each value passed through foldForIndex first, so the index
// and every search term are always folded and split into words alike. The statement is prepared once; the
// connection must outlive the writer. Used by one thread at a time.
// The archive_meta rows that say how the index was split into words: the splitting's own
// version, and the version of ICU whose tables it read. An index without them, or with others,
// was written by another version or over other tables, and is rebuilt once; a new archive starts
// with the current ones. The splitting's version is a number, so that earlier versions, which
// read it as one, do not rebuild an index a later one wrote.
inline constexpr std::string_view indexVersionKey = "search_index_version";
inline constexpr std::string_view indexUnicodeKey = "search_index_icu_version";
inline constexpr int currentIndexVersion = 3;

// The version of ICU in use, as "72.1".
std::string unicodeLibraryVersion();

// Whether the connection's index was written as this version writes it, over these tables.
// Throws SQLiteError.
bool indexIsCurrent(sqlitekit::Connection& connection);
// Records that it was; in the transaction that wrote it. Throws SQLiteError.
void markIndexCurrent(sqlitekit::Connection& connection);

// Said beside search results while the index is not current: an older archive's index is
// rebuilt once, and until then a search reads the old one.
inline constexpr std::string_view oldIndexNotice = "Results may be incomplete until the search index has been rebuilt.";

class FullTextRowWriter {
public:
    explicit FullTextRowWriter(sqlitekit::Connection& connection);

    // Throws the connection's SQLiteError. The index itself does not refuse a row id it already
    // holds, so callers write each version's row once, in the transaction that adds the version.
    void insert(const FullTextRow& row);

    static constexpr std::string_view insertSQL =
        "INSERT INTO message_fts (rowid, text, sender, chat_name, attachment_names) VALUES (?, ?, ?, ?, ?)";

private:
    sqlitekit::Statement statement_;
};

}  // namespace cobaltmere::search
