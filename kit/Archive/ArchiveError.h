#pragma once

#include "Archive/UUID.h"

#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::archive {

// Why an archive cannot be opened. what() is the sentence shown to the owner; paths in it
// are the standardized root folder's. Errors of the migrator, of SQLite and of the file
// system are not wrapped: they reach the caller as they are.
class ArchiveError : public std::exception {
public:
    enum class Kind {
        rootIsNotAFolder,      // "<path> is a file, not a folder"
        databaseMissing,       // "the archive at <path> has ARCHIVE_INFO.json but no archive.sqlite"
        notAnArchive,          // "<path> is not a Cobaltmere archive"
        mixedArchive,          // "ARCHIVE_INFO.json names archive <UUID> but archive.sqlite is archive <id>"
        infoUnreadable,        // "ARCHIVE_INFO.json cannot be read: <reason>"
        schemaTampered,        // "the archive database is missing <items joined by ", ">"
        needsMigration,        // "the archive needs migrating from version <from> to <to>"
        walFileUnavailable,    // "the archive database needs a file named archive.sqlite-wal beside it, …"
        searchUnavailable,     // "this Mac's SQLite has no FTS5, so the search index cannot be built"
        migrationsNotBundled,  // "the schema migrations are missing from the app bundle"
    };

    static ArchiveError rootIsNotAFolder(std::string path);
    static ArchiveError databaseMissing(std::string path);
    static ArchiveError notAnArchive(std::string path);
    static ArchiveError mixedArchive(const UUID& infoID, std::string databaseID);
    static ArchiveError infoUnreadable(std::string reason);
    static ArchiveError schemaTampered(std::vector<std::string> missing);
    static ArchiveError needsMigration(int from, int to);
    static ArchiveError walFileUnavailable(std::string path);
    static ArchiveError searchUnavailable();
    static ArchiveError migrationsNotBundled();

    Kind kind() const { return kind_; }
    // The root path, the reason or the database's id, by kind; empty where the kind has none.
    const std::string& detail() const { return detail_; }
    // The missing tables and triggers of schemaTampered, in the order found.
    const std::vector<std::string>& missing() const { return missing_; }
    // The identity file's id of mixedArchive.
    const std::optional<UUID>& infoID() const { return infoID_; }
    // The versions of needsMigration.
    int fromVersion() const { return from_; }
    int toVersion() const { return to_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ArchiveError& lhs, const ArchiveError& rhs) {
        return lhs.kind_ == rhs.kind_ && lhs.detail_ == rhs.detail_ && lhs.missing_ == rhs.missing_ &&
               lhs.infoID_ == rhs.infoID_ && lhs.from_ == rhs.from_ && lhs.to_ == rhs.to_;
    }

private:
    ArchiveError(Kind kind, std::string description);

    Kind kind_;
    std::string detail_;
    std::vector<std::string> missing_;
    std::optional<UUID> infoID_;
    int from_ = 0;
    int to_ = 0;
    std::string description_;
};

std::ostream& operator<<(std::ostream& out, const ArchiveError& error);

}  // namespace cobaltmere::archive
