#pragma once

#include "Archive/ArchiveInfo.h"
#include "Archive/ArchiveLayout.h"
#include "Archive/BodyRebuild.h"
#include "Archive/Compaction.h"
#include "Archive/PermissionDeviation.h"
#include "Archive/PresenceCheck.h"
#include "SQLiteKit/Connection.h"
#include "SQLiteKit/Migrator.h"
#include "SQLiteKit/SQLiteLibrary.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::archive {

// One open archive: its layout, identity, open mode, the migrations this open applied, the
// permission deviations found, and its database connection. Archive::open is the only way to
// get one; every connection it opens carries the archive's authorizer policy, so history can
// only grow through it.
//
// Each writing operation opens its own read-write Archive and closes it when done; readers
// open read-only ones. An Archive is not shared between concurrent writers; its connection
// serialises its own calls.
class Archive {
public:
    enum class Mode { readWrite, readOnly };

    // Every file the archive creates gets 0600 and every folder 0700.
    static constexpr std::uint16_t fileMode = 0600;
    static constexpr std::uint16_t directoryMode = 0700;

    // Run on every connection an open makes, read-only and read-write. SQLite's default page
    // cache of 2 MB thrashes once an archive outgrows it: an import's inserts touch index pages
    // all over the file. 64 MiB is a ceiling, reached only by an archive that large, and keeps
    // an import of a million messages inside the 256 MiB it may use. No memory map: its pages
    // count as the process's own memory, and the statistics rebuild, once the reason for one,
    // now reads each table once in order.
    static constexpr std::string_view connectionTuningSQL = "PRAGMA cache_size = -65536; PRAGMA mmap_size = 0";

    // The program's short version ("0.0.0-dev" when the build has none), recorded in a new
    // archive; what callers pass as `appVersion`.
    static std::string currentAppVersion();

    // Opens the archive in `root` with the migrations found by ArchiveResources; throws
    // ArchiveError::migrationsNotBundled when there are none, and the migrator's errors when
    // they cannot be loaded.
    //
    // Read-write creates a new archive in a missing or empty folder (the layout's folders,
    // the database, every migration, its identity rows and ARCHIVE_INFO.json), or migrates an
    // existing one, first copying its database to "archive.sqlite.pre-v<N>.bak" (removed by
    // the next read-write open that migrates nothing). Read-only never writes, and refuses an
    // archive that still needs migrating.
    //
    // Throws ArchiveError for every refusal (see ArchiveError.h); sqlitekit::SQLiteError,
    // sqlitekit::MigratorError and std::system_error pass through unchanged. After a failure,
    // nothing is undone: folders, the empty database file, the pre-migration copy and
    // migrations already committed stay.
    //
    // A read-write open holds an exclusive flock on the archive folder until it returns, so
    // processes opening the same archive at once create or migrate it one after the other.
    static std::unique_ptr<Archive> open(const std::filesystem::path& root, Mode mode, std::string_view appVersion);

    // The same with an explicit migrator. `fullTextSearchAvailable` says whether the linked
    // SQLite has FTS5; a read-write open refuses without it.
    static std::unique_ptr<Archive> open(const std::filesystem::path& root, Mode mode, std::string_view appVersion,
                                         const sqlitekit::Migrator& migrator,
                                         bool fullTextSearchAvailable = sqlitekit::SQLiteLibrary::hasFTS5());

    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // The root is the standardized form of the one passed to open.
    const ArchiveLayout layout;
    // The identity as the open reconciled it.
    const ArchiveInfo info;
    const Mode mode;
    // Versions this open applied, in order; empty for read-only opens and current archives.
    const std::vector<int> migrationsApplied;
    // The open's permission audit (not deep), sorted by relative path.
    const std::vector<PermissionDeviation> permissionDeviations;
    // The archive's database connection; other parts of the program run their statements on
    // it directly. Read-only archives get a connection that refuses every write.
    sqlitekit::Connection connection;

    const UUID& archiveID() const { return info.archiveID; }

    // Closes the connection; harmless when repeated. Destroying the Archive closes it too.
    void close() { connection.close(); }

    // Sets the permission bits of a file or folder; throws std::system_error when refused.
    static void setMode(std::uint16_t mode, const std::filesystem::path& path);

    // Every file and folder of this archive whose mode differs from 0600 (files) or 0700
    // (folders), sorted by relative path. Symbolic links are never reported or followed;
    // items that cannot be examined are skipped. Unless `deep`, the stored attachments and
    // the thumbnails are not examined one by one (their folders themselves are). Never fails
    // and never changes a mode.
    std::vector<PermissionDeviation> assertPermissions(bool deep) const;
    static std::vector<PermissionDeviation> assertPermissions(const ArchiveLayout& layout, bool deep);

    // The whole-archive operations, as members (see PresenceCheck.h, Compaction.h and
    // BodyRebuild.h for what each does and throws).
    PresenceReport verifyPresence(std::span<const std::int64_t> messageIDs, BlobIO& io) {
        return archive::verifyPresence(*this, messageIDs, io);
    }
    Compaction compact() { return archive::compact(*this); }
    BodyRebuild rebuildBodies(std::string_view appVersion, const messagesource::BodyResolver::Decoder& decode,
                              const BodyRebuildProgress& progress = {}) {
        return archive::rebuildBodies(*this, appVersion, decode, progress);
    }

private:
    Archive(ArchiveLayout layout, ArchiveInfo info, Mode mode, std::vector<int> migrationsApplied,
            std::vector<PermissionDeviation> permissionDeviations, sqlitekit::Connection connection);
};

}  // namespace cobaltmere::archive
