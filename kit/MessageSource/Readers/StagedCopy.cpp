/*
 * Folds a staged database's write-ahead log into the database file through a short-lived
 * read-write connection, and measures that log so callers can tell whether bytes remain.
 */
#include "MessageSource/Readers/StagedCopy.h"

#include "SQLiteKit/AuthorizerPolicy.h"
#include "SQLiteKit/Connection.h"
#include "SQLiteKit/OpenOptions.h"

#include <sys/stat.h>

namespace cobaltmere::messagesource::stagedcopy {

std::optional<std::uintmax_t> logSize(const std::filesystem::path& database) {
    struct stat status {};
    if (::stat((database.string() + "-wal").c_str(), &status) != 0) return std::nullopt;
    return static_cast<std::uintmax_t>(status.st_size);
}

bool foldLogIfPresent(const std::filesystem::path& database, std::int32_t busyTimeoutMilliseconds) {
    std::optional<std::uintmax_t> size = logSize(database);
    // A missing log and a zero-byte one both end here, before any connection is opened.
    if (!size || *size < 1) return false;
    sqlitekit::Connection folding(database.string(),
                                  sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false,
                                                         busyTimeoutMilliseconds,
                                                         sqlitekit::AuthorizerPolicy::schemaGuardOnly()));
    // A completed TRUNCATE checkpoint leaves the log at zero bytes, so logSize() afterwards
    // distinguishes it from a blocked one.
    folding.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    folding.close();
    return true;
}

}  // namespace cobaltmere::messagesource::stagedcopy
