/*
 * Prepares the statements for storing messages once for a connection, so that they can be reused
 * from message to message, and gathers search rows when asked to. In holding mode writeSearchRow
 * only collects, and writeHeldSearchRows must follow before the transaction ends, or the rows are
 * not committed with their messages.
 */
#include "Importer/MessageStatements.h"

namespace cobaltmere::importer {

MessageStatements::MessageStatements(sqlitekit::Connection& connection)
    : lookup(connection.prepare(lookupSQL)),
      insertMessage(connection.prepare(insertMessageSQL)),
      insertVersion(connection.prepare(insertVersionSQL)),
      insertPart(connection.prepare(insertPartSQL)),
      insertLink(connection.prepare(insertLinkSQL)),
      sightingExists(connection.prepare(sightingExistsSQL)),
      insertSighting(connection.prepare(insertSightingSQL)),
      insertFTS(connection),
      lookupAttachment(connection.prepare(lookupAttachmentSQL)),
      lookupAlias(connection.prepare(lookupAliasSQL)),
      insertAlias(connection.prepare(insertAliasSQL)),
      attachmentsOfMessage(connection.prepare(attachmentsOfMessageSQL)),
      aliasesOfMessage(connection.prepare(aliasesOfMessageSQL)),
      placeholdersOfVersion(connection.prepare(placeholdersOfVersionSQL)),
      insertRecentlyDeleted(connection.prepare(insertRecentlyDeletedSQL)),
      lookupDeletedPart(connection.prepare(lookupDeletedPartSQL)),
      insertDeletedPart(connection.prepare(insertDeletedPartSQL)),
      insertAttachment(connection.prepare(insertAttachmentSQL)) {}

// Takes the row by value so that a held one can be moved into the list without a copy.
void MessageStatements::writeSearchRow(search::FullTextRow row) {
    if (holdingSearchRows_) {
        heldSearchRows_.push_back(std::move(row));
    } else {
        insertFTS.insert(row);
    }
}

// The list is emptied before the first insert, so rows are not written twice by a later call, even
// if an insert throws. They go in in the order they were held.
void MessageStatements::writeHeldSearchRows() {
    std::vector<search::FullTextRow> rows = std::move(heldSearchRows_);
    heldSearchRows_.clear();
    for (const search::FullTextRow& row : rows) insertFTS.insert(row);
}

}  // namespace cobaltmere::importer
