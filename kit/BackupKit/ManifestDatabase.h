#pragma once

#include "BackupKit/BackupFileID.h"
#include "BackupKit/FileRecord.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::sqlitekit {
class Connection;
}

namespace cobaltmere::backupkit {

// One row of the backup manifest's Files table. A plain value, equal when every field is.
struct ManifestEntry {
    // What the row's flags say the entry is: 1 a regular file, 2 a directory, 4 a symbolic link,
    // anything else `other` with the flags.
    struct Kind {
        enum class Case { file, directory, symlink, other };
        Case kindCase = Case::other;
        // The flags, for `other` only (0 otherwise).
        std::int64_t otherFlags = 0;

        static Kind of(std::int64_t flags);
        friend bool operator==(const Kind&, const Kind&) = default;
    };

    BackupFileID fileID;
    std::string domain;        // "HomeDomain", "MediaDomain", ...
    std::string relativePath;  // "Library/SMS/sms.db"
    // 0 when the column is NULL or not an integer.
    std::int64_t flags = 0;
    // The row's `file` column: the keyed archive of the file's record; absent when NULL.
    std::optional<std::vector<std::uint8_t>> recordData;

    Kind kind() const { return Kind::of(flags); }
    // Whether fileID is the identifier of the entry's own domain and path.
    bool fileIDMatchesPath() const;
    // The parsed record, nothing without record data. Throws what MBFileRecord's parse throws.
    std::optional<MBFileRecord> record() const;

    friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// A staged copy of a backup's Manifest.db, opened immutable and read-only. The copy must stay in
// place and unchanged while the manifest is open. Every query prepares its own statement; nothing
// is cached. One operation at a time (it has no lock of its own); a failed query leaves the
// manifest usable. Owns its connection, which closes when the manifest goes.
//
// Every failure is a BackupKitError; a database error becomes manifestDatabase with the error's
// description, and a row that cannot be read fails the whole query (no partial list):
// "a Files row has a malformed fileID", "a Files row has no domain or path".
class Manifest {
public:
    // Opens the file and checks that table Files has the columns fileID, domain, relativePath,
    // flags and file (case significant). Throws manifestDatabase: "the Files table lacks
    // [\"flags\", \"file\"]" (the missing ones, in that order), or "cannot be read (" and the
    // database error's description and ")".
    explicit Manifest(const std::filesystem::path& stagedDatabase);
    ~Manifest();
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;

    const std::filesystem::path& url() const { return url_; }

    // The number of rows in Files.
    std::int64_t fileCount() const;

    // The row for one exact path: of several, the first whose fileID matches its path, else the
    // first SQLite returns; nothing when there is none.
    std::optional<ManifestEntry> lookup(std::string_view domain, std::string_view relativePath) const;

    // The row of a file the caller cannot do without. Throws fileNotInManifest (the domain),
    // notARegularFile (flags other than 1), fileIDMismatch (expected: computed from the path asked
    // for; found: the row's).
    ManifestEntry database(std::string_view domain, std::string_view relativePath) const;

    // Every row of a domain whose path begins with the prefix (compared by Unicode code points),
    // in ascending order of path. The empty prefix gives the whole domain.
    std::vector<ManifestEntry> entries(std::string_view domain, std::string_view relativePathPrefix) const;

    // How many rows entries() would give; with flags, only those with exactly those flags.
    std::int64_t count(std::string_view domain, std::string_view relativePathPrefix,
                       std::optional<std::int64_t> flags = std::nullopt) const;

private:
    const std::filesystem::path url_;
    const std::unique_ptr<sqlitekit::Connection> connection_;
};

}  // namespace cobaltmere::backupkit
