/*
 * Folds the searchable values of a message version into one full-text row, and keeps two
 * archive_meta entries that tell whether the index matches this code and its ICU tables. The check
 * compares for equality what the marking step stores. Both must therefore format the versions
 * alike.
 */
#include "Archive/Search/FullTextRow.h"

#include "Archive/Search/SearchFolding.h"
#include "MessageSource/UnicodeText.h"

#include <unicode/uversion.h>

#include <optional>
#include <string>

namespace cobaltmere::search {

std::string unicodeLibraryVersion() {
    UVersionInfo version;
    u_getVersion(version);
    char text[U_MAX_VERSION_STRING_LENGTH] = {};
    u_versionToString(version, text);
    return text;
}

bool indexIsCurrent(sqlitekit::Connection& connection) {
    const auto recorded = [&connection](std::string_view key) {
        // The cast lets a version stored as the integer 3 equal the text "3".
        const sqlitekit::SQLiteValue value =
            connection.scalar("SELECT CAST(value AS TEXT) FROM archive_meta WHERE key = ?", std::string(key));
        // A value without text becomes nullopt, which equals no string, so a missing entry makes
        // the index not current.
        return value.asText() ? std::optional<std::string>(*value.asText()) : std::nullopt;
    };
    return recorded(indexVersionKey) == std::to_string(currentIndexVersion) && recorded(indexUnicodeKey) == unicodeLibraryVersion();
}

void markIndexCurrent(sqlitekit::Connection& connection) {
    static constexpr std::string_view statement =
        "INSERT INTO archive_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
    connection.run(statement, std::string(indexVersionKey), std::to_string(currentIndexVersion));
    connection.run(statement, std::string(indexUnicodeKey), unicodeLibraryVersion());
}

FullTextRowWriter::FullTextRowWriter(sqlitekit::Connection& connection) : statement_(connection.prepare(insertSQL)) {}

void FullTextRowWriter::insert(const FullTextRow& row) {
    // Values bind in insertSQL's column order; the body is folded as UTF-16, then converted to
    // UTF-8.
    statement_
        .bind(row.versionID, messagesource::toUTF8(foldForIndex(std::u16string_view(row.text))),
              foldForIndex(std::string_view(row.sender)), foldForIndex(std::string_view(row.chatName)),
              foldForIndex(std::string_view(row.attachmentNames)))
        .run();
}

}  // namespace cobaltmere::search
