/*
 * Builds the errors that an archive open throws, one factory for each kind. A factory first
 * composes the full sentence from its arguments, then moves those arguments into the fields its
 * kind uses, so callers can inspect the parts without parsing the text. Equality compares the kind
 * and those parts but not the sentence.
 */
#include "Archive/ArchiveError.h"

#include <ostream>

namespace cobaltmere::archive {

ArchiveError::ArchiveError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

ArchiveError ArchiveError::rootIsNotAFolder(std::string path) {
    // The sentence must be built before the move below, which leaves path unspecified; the other
    // factories that move an argument keep the same order.
    ArchiveError error(Kind::rootIsNotAFolder, path + " is a file, not a folder");
    error.detail_ = std::move(path);
    return error;
}

ArchiveError ArchiveError::databaseMissing(std::string path) {
    ArchiveError error(Kind::databaseMissing, "the archive at " + path + " has ARCHIVE_INFO.json but no archive.sqlite");
    error.detail_ = std::move(path);
    return error;
}

ArchiveError ArchiveError::notAnArchive(std::string path) {
    ArchiveError error(Kind::notAnArchive, path + " is not a Cobaltmere archive");
    error.detail_ = std::move(path);
    return error;
}

ArchiveError ArchiveError::mixedArchive(const UUID& infoID, std::string databaseID) {
    ArchiveError error(Kind::mixedArchive,
                       "ARCHIVE_INFO.json names archive " + infoID.text() + " but archive.sqlite is archive " + databaseID);
    error.infoID_ = infoID;
    // The database's id stays text, exactly as archive_meta holds it, while the identity file's id
    // is kept as a UUID.
    error.detail_ = std::move(databaseID);
    return error;
}

ArchiveError ArchiveError::infoUnreadable(std::string reason) {
    ArchiveError error(Kind::infoUnreadable, "ARCHIVE_INFO.json cannot be read: " + reason);
    error.detail_ = std::move(reason);
    return error;
}

ArchiveError ArchiveError::schemaTampered(std::vector<std::string> missing) {
    std::string joined;
    for (const std::string& item : missing) {
        // The separator goes before every item but the first, so "table a" and "trigger b" give
        // "table a, trigger b". An empty list would leave the sentence unfinished; verifySchema
        // throws only when something is missing.
        if (!joined.empty()) joined += ", ";
        joined += item;
    }
    ArchiveError error(Kind::schemaTampered, "the archive database is missing " + joined);
    error.missing_ = std::move(missing);
    return error;
}

ArchiveError ArchiveError::needsMigration(int from, int to) {
    ArchiveError error(Kind::needsMigration, "the archive needs migrating from version " + std::to_string(from) +
                                                 " to " + std::to_string(to));
    // The open passes the database's user version and the last pending migration's version: 3 and
    // 5 read "from version 3 to 5".
    error.from_ = from;
    error.to_ = to;
    return error;
}

ArchiveError ArchiveError::walFileUnavailable(std::string path) {
    ArchiveError error(Kind::walFileUnavailable,
                       "the archive database needs a file named archive.sqlite-wal beside it, and Cobaltmere cannot "
                       "create one in " +
                           path +
                           ". Make the archive folder writable, or copy the whole archive "
                           "folder to a place you can write to");
    error.detail_ = std::move(path);
    return error;
}

ArchiveError ArchiveError::searchUnavailable() {
    // Nothing varies here, so detail stays empty and two such errors compare equal.
    return ArchiveError(Kind::searchUnavailable, "this Mac's SQLite has no FTS5, so the search index cannot be built");
}

ArchiveError ArchiveError::migrationsNotBundled() {
    return ArchiveError(Kind::migrationsNotBundled, "the schema migrations are missing from the app bundle");
}

std::ostream& operator<<(std::ostream& out, const ArchiveError& error) { return out << error.description(); }

}  // namespace cobaltmere::archive
