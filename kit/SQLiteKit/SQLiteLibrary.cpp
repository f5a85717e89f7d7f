/*
 * Asks the SQLite library in use at run time, not the version macros of the header compiled
 * against.
 */
#include "SQLiteKit/SQLiteLibrary.h"

#include <sqlite3.h>

namespace cobaltmere::sqlitekit {

std::string SQLiteLibrary::version() { return sqlite3_libversion(); }

int SQLiteLibrary::versionNumber() { return sqlite3_libversion_number(); }

// SQLite accepts option names without their SQLITE_ prefix.
bool SQLiteLibrary::hasFTS5() { return sqlite3_compileoption_used("ENABLE_FTS5") == 1; }

bool SQLiteLibrary::isThreadSafe() { return sqlite3_threadsafe() != 0; }

}  // namespace cobaltmere::sqlitekit
