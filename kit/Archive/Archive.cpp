#include "Archive/Archive.h"

#include "Archive/ArchiveError.h"
#include "Archive/Search/FullTextRow.h"
#include "Archive/ArchiveResources.h"
#include "Archive/Compaction.h"
#include "Archive/ProtectedTables.h"
#include "BuildInfo.h"
#include "SQLiteKit/WALFileUnavailable.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Connection;
using sqlitekit::OpenOptions;
using sqlitekit::SQLiteValue;

constexpr std::int32_t kBusyTimeoutMilliseconds = 5000;
constexpr std::string_view kArchiveIDKey = "archive_id";
constexpr std::string_view kCreatedAtKey = "created_at";
constexpr std::string_view kSchemaVersionKey = "schema_version";
constexpr std::string_view kAppVersionCreatedKey = "app_version_created";
constexpr std::string_view kPreMigrationPrefix = "archive.sqlite.pre-v";
constexpr std::string_view kPreMigrationSuffix = ".bak";
constexpr std::string_view kDevelopmentVersion = "0.0.0-dev";

constexpr const char* kReadMetaSQL = "SELECT value FROM archive_meta WHERE key = ?";
constexpr const char* kInsertMetaSQL = "INSERT INTO archive_meta (key, value) VALUES (?, ?)";
constexpr const char* kUpsertSchemaVersionSQL =
    "INSERT INTO archive_meta (key, value) VALUES ('schema_version', ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Backup tools on Linux skip a folder holding this tag (https://bford.info/cachedir/).
constexpr std::string_view kCacheDirectoryTagName = "CACHEDIR.TAG";
constexpr std::string_view kCacheDirectoryTag =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This file is a cache directory tag created by Cobaltmere: thumbnails are rebuilt from the archive.\n"
    "# For information about cache directory tags, see https://bford.info/cachedir/\n";


std::filesystem::path standardized(const std::filesystem::path& root) {
    std::filesystem::path path = std::filesystem::absolute(root).lexically_normal();
    // "a/b/" normalizes to "a/b/"; its folder is "a/b".
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    return path;
}

bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

OpenOptions readerOptions() {
    return OpenOptions(OpenOptions::Mode::readOnly, false, true, kBusyTimeoutMilliseconds,
                       ProtectedTables::readerPolicy());
}

OpenOptions writerOptions() {
    return OpenOptions(OpenOptions::Mode::readWrite, true, true, kBusyTimeoutMilliseconds,
                       ProtectedTables::writerPolicy());
}

double dateSeconds(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// The years 0000 to 9999 in seconds since 1970: what an identity file can hold, and far inside
// what microseconds in 64 bits can count.
constexpr double kEarliestSeconds = -62167219200.0;
constexpr double kLatestSeconds = 253402300800.0;

Date dateFromSeconds(double seconds) {
    return Date(std::chrono::floor<Date::duration>(std::chrono::duration<double>(seconds)));
}

Date now() { return std::chrono::floor<Date::duration>(std::chrono::system_clock::now()); }

// Seconds with their fraction, always with a decimal point ("1740821400.25", "1740821400.0").
std::string decimalText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

std::optional<double> parseSeconds(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::string> readMeta(Connection& connection, std::string_view key) {
    // Only a missing row or a null counts as absent; any other value is judged as text.
    const SQLiteValue value = connection.scalar(kReadMetaSQL, std::string(key));
    if (const std::string* text = value.asText()) return *text;
    if (value.isNull()) return std::nullopt;
    return value.description();
}

void createFolder(const std::filesystem::path& folder) {
    if (pathExists(folder)) return;
    std::filesystem::create_directories(folder);  // throws std::filesystem::filesystem_error
    Archive::setMode(Archive::directoryMode, folder);
}

void createLayout(const ArchiveLayout& layout) {
    for (const auto& folder : {layout.root(), layout.attachments(), layout.blobStore(), layout.inFlight(),
                               layout.staging(), layout.imports(), layout.thumbnails()}) {
        createFolder(folder);
    }
}

// An exclusive flock on the archive folder, held while a read-write open creates, migrates and
// reconciles, so that two processes opening the same new or older archive at once (the
// application and the assistants' server on a first run) take turns instead of both creating
// it. The folder itself is locked, so no file is added to the layout; a process that dies
// releases it.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder)
        : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
        while (::flock(descriptor_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            // A file system without locks (some network and FUSE mounts) still holds archives;
            // there the open goes ahead unlocked, as it would have before.
            if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) break;
            ::close(descriptor_);
            throw std::system_error(error, std::generic_category(), "cannot lock " + folder.string());
        }
    }
    ~FolderLock() { ::close(descriptor_); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int descriptor_;
};

// Creates an empty file with mode 0600 unless something is already there; false when it
// could not be created.
bool createPrivateFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Archive::fileMode);
    if (fd < 0) return errno == EEXIST;
    ::close(fd);
    return true;
}

void verifySchema(Connection& connection) {
    const std::vector<std::string> tableList = connection.tableNames();
    const std::vector<std::string> triggerList = connection.triggerNames();
    const std::set<std::string> tables(tableList.begin(), tableList.end());
    const std::set<std::string> triggers(triggerList.begin(), triggerList.end());
    std::vector<std::string> missing;
    for (const std::string_view table : ProtectedTables::all) {
        if (!tables.contains(std::string(table))) missing.push_back("table " + std::string(table));
        for (const std::string& trigger : ProtectedTables::triggerNames(table)) {
            if (!triggers.contains(trigger)) missing.push_back("trigger " + trigger);
        }
    }
    if (!missing.empty()) throw ArchiveError::schemaTampered(std::move(missing));
}

// A database at schema version 0 that already holds tables belongs to some other program;
// migrating it would mix our tables into its data.
void refuseForeignDatabase(Connection& connection, const ArchiveLayout& layout) {
    if (connection.userVersion() == 0 && !connection.tableNames().empty()) {
        throw ArchiveError::notAnArchive(layout.root().string());
    }
}

ArchiveInfo reconcileIdentity(Connection& connection, const ArchiveLayout& layout, bool writable,
                              std::string_view appVersion) {
    std::optional<std::string> storedID = readMeta(connection, kArchiveIDKey);
    if (!storedID) {
        if (!writable) throw ArchiveError::notAnArchive(layout.root().string());
        const UUID newID = UUID::random();
        const double createdAt = dateSeconds(now());
        const int version = connection.userVersion();
        connection.transaction(Connection::TransactionKind::immediate, [&] {
            connection.run(kInsertMetaSQL, std::string(kArchiveIDKey), newID.text());
            connection.run(kInsertMetaSQL, std::string(kCreatedAtKey), decimalText(createdAt));
            connection.run(kInsertMetaSQL, std::string(kSchemaVersionKey), std::to_string(version));
            connection.run(kInsertMetaSQL, std::string(kAppVersionCreatedKey), std::string(appVersion));
            // Its index is written by this version from the first message on.
            search::markIndexCurrent(connection);
        });
        storedID = newID.text();
    }
    const std::optional<UUID> databaseID = UUID::fromText(*storedID);
    if (!databaseID) throw ArchiveError::infoUnreadable("archive_meta.archive_id is not a UUID");

    if (writable) connection.run(kUpsertSchemaVersionSQL, std::to_string(connection.userVersion()));

    if (!pathExists(layout.info())) {
        const std::optional<std::string> createdText = readMeta(connection, kCreatedAtKey);
        // Absent or no number reads as NaN, which no range holds.
        const double createdSeconds =
            createdText ? parseSeconds(*createdText).value_or(std::numeric_limits<double>::quiet_NaN())
                        : std::numeric_limits<double>::quiet_NaN();
        const std::optional<std::string> createdBy = readMeta(connection, kAppVersionCreatedKey);
        // A creation time the identity file cannot hold counts as absent, like one that is no
        // number: the file must always read back.
        const bool usable = createdSeconds >= kEarliestSeconds && createdSeconds < kLatestSeconds;
        ArchiveInfo info{ArchiveLayout::formatVersion, *databaseID,
                         usable ? dateFromSeconds(createdSeconds) : now(),
                         createdBy.value_or(std::string(appVersion))};
        if (writable) info.write(layout.info());
        return info;
    }

    ArchiveInfo info = [&] {
        try {
            return ArchiveInfo::read(layout.info());
        } catch (const std::system_error& error) {
            throw ArchiveError::infoUnreadable(error.code().message());
        } catch (const ArchiveInfoDecodingError& error) {
            throw ArchiveError::infoUnreadable(error.what());
        }
    }();
    if (info.archiveID != *databaseID) throw ArchiveError::mixedArchive(info.archiveID, *storedID);
    return info;
}

void removeOldPreMigrationCopies(const ArchiveLayout& layout) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(layout.root(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(kPreMigrationPrefix) && name.ends_with(kPreMigrationSuffix)) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

// A compaction that ended midway (its process killed) leaves its copy, whole or torn (with its
// journal), beside an archive that is whole: the archive never took the copy's pages, or took
// all of them in one transaction. The copy goes once the archive passes its check. Not while a
// compaction may be writing it: the import lock, held by every compaction, is looked at without
// waiting.
void removeCompactionLeftover(const ArchiveLayout& layout, Connection& connection) {
    const auto leftovers = compactionLeftovers(layout.root());
    if (std::none_of(leftovers.begin(), leftovers.end(), [](const auto& file) { return pathExists(file); })) return;
    // Opened for reading only, never created: without the file nobody holds the lock.
    const int descriptor = ::open(layout.importLock().c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 && errno != ENOENT) return;
    struct Release {
        int descriptor;
        ~Release() {
            if (descriptor >= 0) ::close(descriptor);
        }
    } release{descriptor};
    if (descriptor >= 0) {
        int locked;
        do {
            locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        // Without locks on this file system no compaction runs at all.
        if (locked != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return;
    }
    // An archive that failed its check keeps the copy, and is not checked again by every later
    // open of this process (each kept decision opens it).
    static std::mutex failedMutex;
    static std::set<std::string> failed;
    {
        const std::lock_guard lock(failedMutex);
        if (failed.contains(layout.root().string())) return;
    }
    if (connection.integrityCheck() != std::vector<std::string>{"ok"}) {
        const std::lock_guard lock(failedMutex);
        failed.insert(layout.root().string());
        return;
    }
    removeCompactionLeftovers(layout.root());
}

void excludeThumbnailsFromBackups(const ArchiveLayout& layout) {
    const std::filesystem::path tag = layout.thumbnails() / kCacheDirectoryTagName;
    if (pathExists(tag)) return;
    const int fd = ::open(tag.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Archive::fileMode);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, kCacheDirectoryTag.data(), kCacheDirectoryTag.size());
    ::fchmod(fd, Archive::fileMode);
    ::close(fd);
}

void checkItem(const std::filesystem::path& path, const std::string& relativePath,
               std::vector<PermissionDeviation>& deviations, bool& isFolder) {
    isFolder = false;
    struct stat attributes {};
    if (::lstat(path.c_str(), &attributes) != 0 || S_ISLNK(attributes.st_mode)) return;
    isFolder = S_ISDIR(attributes.st_mode);
    const auto expected = isFolder ? Archive::directoryMode : Archive::fileMode;
    const auto actual = static_cast<std::uint16_t>(attributes.st_mode & 07777);
    if (actual != expected) deviations.push_back({relativePath, expected, actual});
}

void walk(const std::filesystem::path& folder, const std::string& relativeFolder, bool deep,
          std::vector<PermissionDeviation>& deviations) {
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    if (error) return;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string relativePath = relativeFolder.empty() ? name : relativeFolder + "/" + name;
        bool isFolder = false;
        checkItem(folder / name, relativePath, deviations, isFolder);
        if (!isFolder) continue;
        // One file per stored attachment or thumbnail: only a deep audit looks at each.
        if (!deep && (relativePath == "attachments/sha256" || relativePath == "thumbnails")) continue;
        walk(folder / name, relativePath, deep, deviations);
    }
}

}  // namespace

Archive::Archive(ArchiveLayout layout, ArchiveInfo info, Mode mode, std::vector<int> migrationsApplied,
                 std::vector<PermissionDeviation> permissionDeviations, sqlitekit::Connection connection)
    : layout(std::move(layout)),
      info(std::move(info)),
      mode(mode),
      migrationsApplied(std::move(migrationsApplied)),
      permissionDeviations(std::move(permissionDeviations)),
      connection(std::move(connection)) {}

std::string Archive::currentAppVersion() {
    const std::string_view version = buildinfo::kShortVersion;
    if (version.empty() || version.starts_with("$(") || version.starts_with("@")) return std::string(kDevelopmentVersion);
    return std::string(version);
}

std::unique_ptr<Archive> Archive::open(const std::filesystem::path& root, Mode mode, std::string_view appVersion) {
    const std::optional<std::filesystem::path> folder = ArchiveResources::migrationsDirectory();
    if (!folder) throw ArchiveError::migrationsNotBundled();
    const sqlitekit::Migrator migrator(sqlitekit::Migrator::load(*folder));
    return open(root, mode, appVersion, migrator);
}

std::unique_ptr<Archive> Archive::open(const std::filesystem::path& root, Mode mode, std::string_view appVersion,
                                       const sqlitekit::Migrator& migrator, bool fullTextSearchAvailable) {
    const ArchiveLayout layout(standardized(root));
    const std::string rootPath = layout.root().string();

    std::error_code statusError;
    const auto rootStatus = std::filesystem::status(layout.root(), statusError);
    if (std::filesystem::exists(rootStatus) && !std::filesystem::is_directory(rootStatus)) {
        throw ArchiveError::rootIsNotAFolder(rootPath);
    }
    bool hasDatabase = pathExists(layout.database());
    if (pathExists(layout.info()) && !hasDatabase) throw ArchiveError::databaseMissing(rootPath);

    if (mode == Mode::readOnly) {
        if (!hasDatabase) throw ArchiveError::notAnArchive(rootPath);
        Connection connection = [&] {
            try {
                return Connection(layout.database().string(), readerOptions());
            } catch (const sqlitekit::WALFileUnavailable&) {
                throw ArchiveError::walFileUnavailable(rootPath);
            }
        }();
        refuseForeignDatabase(connection, layout);
        connection.execute(connectionTuningSQL);
        const std::vector<sqlitekit::Migration> pending = migrator.pending(connection);
        if (!pending.empty()) throw ArchiveError::needsMigration(connection.userVersion(), pending.back().version);
        verifySchema(connection);
        ArchiveInfo info = reconcileIdentity(connection, layout, false, currentAppVersion());
        std::vector<PermissionDeviation> deviations = assertPermissions(layout, false);
        return std::unique_ptr<Archive>(
            new Archive(layout, std::move(info), mode, {}, std::move(deviations), std::move(connection)));
    }

    if (!fullTextSearchAvailable) throw ArchiveError::searchUnavailable();
    createFolder(layout.root());
    const FolderLock lock(layout.root());
    // Looked at again under the lock: another process may have created it meanwhile.
    hasDatabase = pathExists(layout.database());
    if (hasDatabase) {
        // Looked at before anything is created beside it, and without switching its journal.
        Connection existing(layout.database().string(),
                            OpenOptions(OpenOptions::Mode::readWrite, false, true, kBusyTimeoutMilliseconds,
                                        ProtectedTables::writerPolicy()));
        refuseForeignDatabase(existing, layout);
    }
    createLayout(layout);
    if (!hasDatabase) {
        if (!createPrivateFile(layout.database())) throw ArchiveError::notAnArchive(rootPath);
        setMode(fileMode, layout.database());
    }
    Connection connection(layout.database().string(), writerOptions());
    connection.execute(connectionTuningSQL);
    const std::vector<sqlitekit::Migration> pending = migrator.pending(connection);
    if (connection.userVersion() > 0 && !pending.empty()) {
        const std::filesystem::path copy = layout.preMigrationCopy(pending.back().version);
        std::filesystem::remove(copy);  // a failure to remove ends the open
        // Created private first, so the copy is never readable by others, not even briefly.
        if (!createPrivateFile(copy)) {
            throw std::system_error(errno, std::generic_category(), "cannot create " + copy.string());
        }
        connection.backup(copy.string());
        setMode(fileMode, copy);
    }
    std::vector<int> applied = migrator.migrate(connection);
    verifySchema(connection);
    ArchiveInfo info = reconcileIdentity(connection, layout, true, appVersion);

    if (applied.empty()) removeOldPreMigrationCopies(layout);
    removeCompactionLeftover(layout, connection);
    excludeThumbnailsFromBackups(layout);

    std::vector<PermissionDeviation> deviations = assertPermissions(layout, false);
    return std::unique_ptr<Archive>(new Archive(layout, std::move(info), mode, std::move(applied),
                                                std::move(deviations), std::move(connection)));
}

void Archive::setMode(std::uint16_t mode, const std::filesystem::path& path) {
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set the mode of " + path.string());
    }
}

std::vector<PermissionDeviation> Archive::assertPermissions(bool deep) const { return assertPermissions(layout, deep); }

std::vector<PermissionDeviation> Archive::assertPermissions(const ArchiveLayout& layout, bool deep) {
    std::vector<PermissionDeviation> deviations;
    bool rootIsFolder = false;
    checkItem(layout.root(), "", deviations, rootIsFolder);
    walk(layout.root(), "", deep, deviations);
    std::sort(deviations.begin(), deviations.end(),
              [](const PermissionDeviation& left, const PermissionDeviation& right) {
                  return left.relativePath < right.relativePath;
              });
    return deviations;
}

}  // namespace cobaltmere::archive
