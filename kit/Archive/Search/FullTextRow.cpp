#include "Archive/Search/FullTextRow.h"

#include "Archive/Search/SearchFolding.h"
#include "MessageSource/UnicodeText.h"

#include <optional>
#include <string>

namespace cobaltmere::search {

bool indexIsCurrent(sqlitekit::Connection& connection) {
    const std::optional<std::int64_t> version =
        connection.scalarInt("SELECT CAST(value AS INTEGER) FROM archive_meta WHERE key = ?", std::string(indexVersionKey));
    return version && *version >= currentIndexVersion;
}

void markIndexCurrent(sqlitekit::Connection& connection) {
    connection.run("INSERT INTO archive_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   std::string(indexVersionKey), std::to_string(currentIndexVersion));
}

FullTextRowWriter::FullTextRowWriter(sqlitekit::Connection& connection) : statement_(connection.prepare(insertSQL)) {}

void FullTextRowWriter::insert(const FullTextRow& row) {
    statement_
        .bind(row.versionID, messagesource::toUTF8(foldForIndex(std::u16string_view(row.text))),
              foldForIndex(std::string_view(row.sender)), foldForIndex(std::string_view(row.chatName)),
              foldForIndex(std::string_view(row.attachmentNames)))
        .run();
}

}  // namespace cobaltmere::search
