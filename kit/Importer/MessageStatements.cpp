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

}  // namespace cobaltmere::importer
