#include "Archive/Search/FullTextRow.h"

#include "Archive/Search/SearchFolding.h"
#include "MessageSource/UnicodeText.h"

namespace cobaltmere::search {

FullTextRowWriter::FullTextRowWriter(sqlitekit::Connection& connection) : statement_(connection.prepare(insertSQL)) {}

void FullTextRowWriter::insert(const FullTextRow& row) {
    statement_
        .bind(row.versionID, messagesource::toUTF8(foldForSearch(std::u16string_view(row.text))),
              foldForSearch(std::string_view(row.sender)), foldForSearch(std::string_view(row.chatName)),
              foldForSearch(std::string_view(row.attachmentNames)))
        .run();
}

}  // namespace cobaltmere::search
