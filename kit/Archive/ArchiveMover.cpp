#include "Archive/ArchiveMover.h"

#include "Archive/Archive.h"
#include "Archive/ArchiveError.h"
#include "Archive/ArchiveResources.h"
#include "Archive/Compaction.h"
#include "Archive/FailureWords.h"
#include "Archive/AtomicFile.h"
#include "Archive/FileBlobIO.h"
#include "Archive/Joined.h"
#include "Archive/ProtectedTables.h"
#include "Archive/UUID.h"
#include "SQLiteKit/Connection.h"
#include "SQLiteKit/Migrator.h"
#include "SQLiteKit/SQLiteError.h"

#include <algorithm>
#include <map>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace cobaltmere::archive {

namespace fs = std::filesystem;
using sqlitekit::Connection;
using sqlitekit::OpenOptions;
using MoveError = ArchiveMover::MoveError;

namespace {

constexpr const char* databaseName = "archive.sqlite";

fs::path standardizedPath(const fs::path& path) {
    fs::path normal = fs::absolute(path).lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

bool somethingExistsAt(const fs::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

std::set<std::string> protectedTableNames() {
    std::set<std::string> names;
    for (const auto name : ProtectedTables::all) names.emplace(name);
    return names;
}

Connection openSourceReadOnly(const ArchiveLayout& layout) {
    return Connection(layout.database().string(),
                      OpenOptions(OpenOptions::Mode::readOnly, false, true, 5000,
                                  sqlitekit::AuthorizerPolicy(protectedTableNames(), {}, true)));
}

Connection openReadWrite(const ArchiveLayout& layout) {
    return Connection(layout.database().string(),
                      OpenOptions(OpenOptions::Mode::readWrite, false, true, 5000,
                                  sqlitekit::AuthorizerPolicy(protectedTableNames(),
                                                              {{"import_run", ProtectedTables::importRunUpdatableColumns()}},
                                                              false)));
}

// The archive id stored in a database, which must name an archive.
UUID sourceIdentity(const ArchiveLayout& layout, const std::string& rootPath) {
    Connection connection = openSourceReadOnly(layout);
    const auto value = connection.scalar("SELECT value FROM archive_meta WHERE key = 'archive_id'");
    connection.close();
    const std::string* text = value.asText();
    const auto identity = text != nullptr ? UUID::fromText(*text) : std::nullopt;
    if (!identity) throw MoveError::sourceIsNotAnArchive(rootPath);
    return *identity;
}

std::int64_t fileSize(const fs::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

void copyFile(const fs::path& source, const fs::path& target, ArchiveMover::Result& result) {
    if (!somethingExistsAt(source)) return;
    fs::copy_file(source, target, fs::copy_options::none);
    Archive::setMode(Archive::fileMode, target);
    ++result.filesCopied;
    result.bytesCopied += fileSize(target);
}

// Every regular file below `folder`, hidden ones included, sorted by path. A folder that
// cannot be listed gives nothing; symbolic links are not followed.
std::vector<fs::path> blobFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    fs::recursive_directory_iterator entries(folder, error);
    if (error) return files;
    for (; entries != fs::recursive_directory_iterator(); entries.increment(error)) {
        if (error) break;
        std::error_code statusError;
        if (entries->symlink_status(statusError).type() == fs::file_type::regular && !statusError) {
            files.push_back(entries->path().lexically_normal());
        }
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return files;
}

bool hasPendingMigrations(const ArchiveLayout& layout) {
    const auto directory = ArchiveResources::migrationsDirectory();
    if (!directory) throw ArchiveError::migrationsNotBundled();
    Connection connection = openSourceReadOnly(layout);
    const sqlitekit::Migrator migrator(*directory);
    const bool pending = !migrator.pending(connection).empty();
    connection.close();
    return pending;
}

void settleMigratedCopy(const ArchiveLayout& layout) {
    Connection connection = openReadWrite(layout);
    connection.execute("PRAGMA journal_mode = DELETE");
    connection.close();
    std::vector<fs::path> leftovers;
    std::error_code error;
    for (fs::directory_iterator entries(layout.root(), error); !error && entries != fs::directory_iterator();
         entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (name.starts_with("archive.sqlite.pre-v") || name == "archive.sqlite-shm" || name == "archive.sqlite-wal") {
            leftovers.push_back(entries->path());
        }
    }
    for (const auto& leftover : leftovers) fs::remove(leftover);
}

bool passes(const ArchiveVerifier::Report& report) {
    return report.mismatched.empty() && report.missing.empty() &&
           report.integrity == std::vector<std::string>{"ok"} && report.blobsOK == report.blobsChecked;
}

// Makes what was copied durable before the owner is told it is safe to switch over.
void syncFileSystemOf(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
    const int result = ::syncfs(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) throw std::system_error(error, std::generic_category(), "cannot sync " + folder.string());
}

// The import runs of the old copy that the kept copy lacks: runs it has no trace of, and runs
// that went further in the old folder than the kept copy knows (finished there while the kept
// copy still has them running, or completed there but not in the kept copy). A run the kept copy
// closed as failed on its own, while the old copy still calls it running, lost nothing: whatever
// it wrote after the copy shows up as rows.
std::int64_t runsMissingFromKept(Archive& old, Archive& kept) {
    struct Run {
        double startedAt;
        std::string status;
    };
    const auto runsOf = [](Archive& archive) {
        std::map<std::int64_t, Run> runs;
        for (const auto& row : archive.connection.query("SELECT id, started_at, status FROM import_run")) {
            runs[row.int64("id").value_or(0)] = Run{row.real("started_at").value_or(0), row.string("status").value_or("")};
        }
        return runs;
    };
    const auto keptRuns = runsOf(kept);
    std::int64_t missing = 0;
    for (const auto& [id, run] : runsOf(old)) {
        const auto found = keptRuns.find(id);
        if (found == keptRuns.end() || found->second.startedAt != run.startedAt) {
            ++missing;
        } else if ((run.status != "running" && found->second.status == "running") ||
                   (run.status == "completed" && found->second.status != "completed")) {
            ++missing;
        }
    }
    return missing;
}

// What the kept copy lacks of one table of the old copy: the old rows for which the kept copy
// has no identical row with the same id. Both are walked in id order side by side, so a table of
// any size costs one pass, small next to re-hashing every stored file.
std::int64_t rowsMissingFromKept(Archive& old, Archive& kept, const std::string& table) {
    const std::vector<std::string> columns = old.connection.columnNames(table);
    std::string list;
    for (const auto& column : columns) list += (list.empty() ? "\"" : ", \"") + column + "\"";
    const std::string sql = "SELECT " + list + " FROM \"" + table + "\" ORDER BY id";
    sqlitekit::Statement oldRows = old.connection.prepare(sql);
    sqlitekit::Statement keptRows = kept.connection.prepare(sql);
    std::int64_t missing = 0;
    std::optional<sqlitekit::Row> keptRow = keptRows.step();
    while (const std::optional<sqlitekit::Row> oldRow = oldRows.step()) {
        const std::int64_t id = oldRow->int64("id").value_or(0);
        while (keptRow && keptRow->int64("id").value_or(0) < id) keptRow = keptRows.step();
        if (!keptRow || keptRow->values() != oldRow->values()) ++missing;
    }
    return missing;
}

bool isSameOrInside(const fs::path& inner, const fs::path& outer) {
    const std::string& innerText = inner.native();
    const std::string& outerText = outer.native();
    return innerText == outerText || innerText.starts_with(outerText.ends_with('/') ? outerText : outerText + "/");
}

// What the copy will occupy: every file rounded up to whole 4 KiB blocks, the block most file
// systems allocate, so an archive of many small attachments is not undercounted.
std::int64_t bytesNeeded(const std::vector<fs::path>& files) {
    constexpr std::int64_t block = 4096;
    std::int64_t total = 0;
    for (const fs::path& file : files) total += (fileSize(file) + block - 1) / block * block;
    return total;
}

// What could not be removed of a copy: the first failure, with its place.
struct UndoFailure {
    fs::path place;
    std::error_code error;
};

// Writes the unfinished mark into `root` and makes it durable before anything else of the copy
// is written, so that no part of a copy can outlive a crash without it.
void markUnfinished(const fs::path& root) {
    const fs::path mark = root / ArchiveMover::unfinishedCopyMark;
    createEmptyFileExclusively(mark, Archive::fileMode);
    for (const fs::path& each : {mark, root}) {
        const int fd = ::open(each.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + each.string());
        const int result = ::fsync(fd);
        const int error = errno;
        ::close(fd);
        if (result != 0) throw std::system_error(error, std::generic_category(), "cannot sync " + each.string());
    }
}

// Puts the destination back as it was before a copy: removed when it did not exist, emptied to
// what the file manager keeps there when it did. Goes on past a failure and answers the first;
// the unfinished mark goes last, and only when everything else went.
std::optional<UndoFailure> undoCopy(const fs::path& root, bool existed) {
    std::optional<UndoFailure> failure;
    const auto removeAll = [&failure](const fs::path& place) {
        std::error_code error;
        fs::remove_all(place, error);
        if (error && !failure) failure = UndoFailure{place, error};
    };
    // Part by part, so one that cannot be removed leaves the others removed all the same.
    for (const char* name : {"archive.sqlite", "ARCHIVE_INFO.json", "attachments", "staging", "imports", "thumbnails"}) {
        removeAll(root / name);
    }
    std::vector<fs::path> leftovers;
    std::error_code listing;
    for (fs::directory_iterator entries(root, listing); !listing && entries != fs::directory_iterator();
         entries.increment(listing)) {
        if (entries->path().filename().string().starts_with(databaseName)) leftovers.push_back(entries->path());
    }
    if (listing && listing != std::errc::no_such_file_or_directory && !failure) failure = UndoFailure{root, listing};
    for (const auto& leftover : leftovers) removeAll(leftover);
    if (!failure) removeAll(root / ArchiveMover::unfinishedCopyMark);
    if (!existed && !failure) removeAll(root);
    return failure;
}

void throwIfLeft(const std::optional<UndoFailure>& failure) {
    if (failure) throw fs::filesystem_error("cannot remove the copy", failure->place, failure->error);
}

// The stop ended the database check of the copy (SQLite's interruption), not a fault of its own.
bool isInterruption(const std::exception& error) {
    const auto* sqlite = dynamic_cast<const sqlitekit::SQLiteError*>(&error);
    return sqlite != nullptr && sqlite->isInterrupted();
}

// The destination folder may not exist yet: its nearest existing parent tells the volume.
std::optional<std::int64_t> freeSpaceAt(const fs::path& destination, const ArchiveMover::FreeSpace& probe) {
    fs::path folder = destination;
    while (!somethingExistsAt(folder) && folder.has_parent_path() && folder.parent_path() != folder) {
        folder = folder.parent_path();
    }
    return probe ? probe(folder) : availableSpace(folder);
}

// `failure` as a move's error of the kind `make` makes: a library's failure in the owner's
// words, with its own text kept for the log; any other with its own sentence.
MoveError failedAs(MoveError (*make)(const std::string&), const std::exception& failure,
                   const FailureWords::Places& places) {
    if (const auto words = FailureWords::of(failure, places)) return make(*words).withCause(failure.what());
    return make(failure.what());
}

}  // namespace

MoveError::MoveError(Kind kind, std::string detail, const std::string& description)
    : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}

MoveError MoveError::sourceIsNotAnArchive(const std::string& path) {
    return MoveError(Kind::sourceIsNotAnArchive, path, "there is no archive at " + path);
}
MoveError MoveError::destinationNotEmpty(const std::string& path) {
    return MoveError(Kind::destinationNotEmpty, path, "the folder " + path + " is not empty");
}
MoveError MoveError::copyFailed(const std::string& reason) {
    return MoveError(Kind::copyFailed, reason, "the copy failed: " + reason);
}
MoveError MoveError::verificationFailed(const std::string& reason) {
    return MoveError(Kind::verificationFailed, reason, "the copy did not verify: " + reason);
}
MoveError MoveError::destinationInsideSource() {
    return MoveError(Kind::destinationInsideSource, {}, "the new location is inside the archive itself");
}
MoveError MoveError::oldCopyChangedSinceMove(int importsMissingFromKeptCopy) {
    const std::string count = std::to_string(importsMissingFromKeptCopy);
    return MoveError(Kind::oldCopyChangedSinceMove, count,
                     "the old copy holds " + count + (importsMissingFromKeptCopy == 1 ? " import" : " imports") +
                         " that the current copy lacks; nothing was deleted");
}

MoveError MoveError::notEnoughSpace(std::int64_t needed, std::int64_t free) {
    return MoveError(Kind::notEnoughSpace, std::to_string(needed),
                     "the new place has " + formatByteCount(free) + " free, and the archive needs " +
                         formatByteCount(needed));
}

MoveError MoveError::cancelled() { return MoveError(Kind::cancelled, {}, "the move was cancelled"); }

MoveError MoveError::withCause(std::string libraryText) const {
    MoveError error = *this;
    error.cause_ = std::move(libraryText);
    return error;
}

MoveError MoveError::withCopyLeftAt(fs::path folder) const {
    MoveError error = *this;
    error.copyLeftAt_ = std::move(folder);
    return error;
}

MoveError MoveError::oldCopyWrittenSinceMove(std::int64_t recordsMissingFromKeptCopy) {
    const std::string count = std::to_string(recordsMissingFromKeptCopy);
    return MoveError(Kind::oldCopyWrittenSinceMove, count,
                     "the old copy holds " + count + (recordsMissingFromKeptCopy == 1 ? " record" : " records") +
                         " that the current copy lacks; nothing was deleted");
}

ArchiveMover::Result ArchiveMover::copy(const fs::path& from, const fs::path& to, const Progress& progress) {
    Options options;
    options.progress = progress;
    return copy(from, to, options);
}

ArchiveMover::Result ArchiveMover::copy(const fs::path& from, const fs::path& to, const Options& options) {
    const Progress& progress = options.progress;
    const auto stopIfAsked = [&] {
        if (options.stop.stop_requested()) throw MoveError::cancelled();
    };
    const ArchiveLayout source(standardizedPath(from));
    const ArchiveLayout destination(standardizedPath(to));
    const std::string sourcePath = source.root().string();
    const std::string destinationPath = destination.root().string();

    if (!somethingExistsAt(source.database())) throw MoveError::sourceIsNotAnArchive(sourcePath);
    if (isSameOrInside(fs::weakly_canonical(destination.root()), fs::weakly_canonical(source.root()))) {
        throw MoveError::destinationInsideSource();
    }
    const bool destinationExisted = somethingExistsAt(destination.root());
    if (destinationExisted) {
        std::error_code error;
        for (fs::directory_iterator entries(destination.root(), error); !error && entries != fs::directory_iterator();
             entries.increment(error)) {
            if (entries->path().filename() != ".DS_Store") throw MoveError::destinationNotEmpty(destinationPath);
        }
    }

    // A copy that fills the disk fails late, after minutes, and leaves the volume full while it
    // undoes itself: the room is checked before anything is written.
    const fs::path sourceStore = source.blobStore().lexically_normal();
    const auto files = blobFiles(sourceStore);
    {
        std::vector<fs::path> everything = files;
        everything.push_back(source.database());
        everything.push_back(fs::path(source.database().string() + "-wal"));
        everything.push_back(source.info());
        std::error_code listing;
        for (fs::directory_iterator entries(source.imports(), listing); !listing && entries != fs::directory_iterator();
             entries.increment(listing)) {
            everything.push_back(entries->path());
        }
        const std::int64_t needed = bytesNeeded(everything);
        if (const auto free = freeSpaceAt(destination.root(), options.freeSpace); free && *free < needed) {
            throw MoveError::notEnoughSpace(needed, *free);
        }
    }
    stopIfAsked();
    if (options.beginning) options.beginning(destination.root());

    // Undoes the copy, and throws `error` saying where a copy was left when it could not be.
    const auto undoAndThrow = [&](const MoveError& error) {
        if (undoCopy(destination.root(), destinationExisted)) throw error.withCopyLeftAt(destination.root());
        throw error;
    };

    Result result;
    result.destination = destination.root();
    result.destinationExisted = destinationExisted;
    try {
        fs::create_directories(destination.root());
        markUnfinished(destination.root());
        for (const fs::path& folder : {destination.root(), destination.attachments(), destination.blobStore(),
                                       destination.inFlight(), destination.staging(), destination.imports(),
                                       destination.thumbnails()}) {
            fs::create_directories(folder);
            Archive::setMode(Archive::directoryMode, folder);
        }
        Connection sourceConnection = openSourceReadOnly(source);
        createEmptyFileExclusively(destination.database(), Archive::fileMode);
        // In steps, so a stop is seen within one step rather than after the whole database.
        sourceConnection.backup(destination.database().string(), options.databasePagesPerStep, [&](int done, int total) {
            stopIfAsked();
            if (progress) progress("database", done, total);
        });
        Archive::setMode(Archive::fileMode, destination.database());
        result.filesCopied = 1;
        result.bytesCopied = fileSize(destination.database());

        copyFile(source.info(), destination.info(), result);

        std::vector<fs::path> reports;
        std::error_code listing;
        for (fs::directory_iterator entries(source.imports(), listing); !listing && entries != fs::directory_iterator();
             entries.increment(listing)) {
            if (entries->path().filename().string().ends_with(".json")) reports.push_back(entries->path());
        }
        std::sort(reports.begin(), reports.end());
        for (const auto& report : reports) copyFile(report, destination.imports() / report.filename(), result);

        const int total = static_cast<int>(files.size());
        for (int i = 0; i < total; ++i) {
            const fs::path relative = files[static_cast<std::size_t>(i)].lexically_relative(sourceStore);
            const fs::path target = destination.blobStore() / relative;
            if (!somethingExistsAt(target.parent_path())) {
                fs::create_directories(target.parent_path());
                Archive::setMode(Archive::directoryMode, target.parent_path());
                Archive::setMode(Archive::directoryMode, target.parent_path().parent_path());
            }
            stopIfAsked();
            copyFile(files[static_cast<std::size_t>(i)], target, result);
            if (progress) progress("copy", i + 1, total);
        }
        sourceConnection.close();
        stopIfAsked();
        if (progress) progress("sync", 0, 0);
        // The sync itself cannot be interrupted: a stop asked during it is seen right after.
        syncFileSystemOf(destination.root());
        stopIfAsked();
    } catch (const MoveError& error) {
        undoAndThrow(error);
    } catch (const std::exception& error) {
        // A stop is seen only as MoveError cancelled here: anything else failed on its own,
        // whatever stop came after it.
        undoAndThrow(failedAs(MoveError::copyFailed, error, {destination.root(), source.root()}));
    }

    std::unique_ptr<Archive> copyArchive;
    try {
        if (hasPendingMigrations(destination)) {
            Archive::open(destination.root(), Archive::Mode::readWrite, Archive::currentAppVersion())->close();
            settleMigratedCopy(destination);
            stopIfAsked();
        }
        copyArchive = Archive::open(destination.root(), Archive::Mode::readOnly, Archive::currentAppVersion());
        if (copyArchive->archiveID() != sourceIdentity(source, sourcePath)) {
            throw MoveError::verificationFailed("the copy has a different archive identity");
        }
        FileBlobIO io;
        ArchiveVerifier::Progress verifyProgress;
        verifyProgress = [&](int done, int total) {
            stopIfAsked();
            if (progress) progress("verify", done, total);
        };
        // The database check is one statement: a stop from another thread interrupts it at once
        // (SQLite looks at an interrupt even inside its walk of the tree pages), and the checking
        // callback also looks between steps, for a stop that came just before it began.
        int checkSteps = 0;
        std::function<void()> checking;
        if (progress || options.stop.stop_possible()) {
            checking = [&] {
                stopIfAsked();
                if (progress) progress("databaseCheck", checkSteps, 0);
                ++checkSteps;
            };
        }
        ArchiveVerifier::Report report = [&] {
            Connection& connection = copyArchive->connection;
            const std::stop_callback interrupting(options.stop, [&connection] { connection.interrupt(); });
            return ArchiveVerifier::verify(*copyArchive, io, verifyProgress, checking);
        }();
        stopIfAsked();
        if (!passes(report)) {
            throw MoveError::verificationFailed(std::to_string(report.mismatched.size()) + " attachment files differ, " +
                                                std::to_string(report.missing.size()) + " are missing, " +
                                                "and the database check reported " + joined(report.integrity, "; "));
        }
        result.verification = std::move(report);
        copyArchive->close();
    } catch (const MoveError& error) {
        if (copyArchive) copyArchive->close();
        undoAndThrow(error);
    } catch (const std::exception& error) {
        if (copyArchive) copyArchive->close();
        // An interrupted check fails as a database error: it was the stop.
        undoAndThrow(options.stop.stop_requested() && isInterruption(error)
                         ? MoveError::cancelled()
                         : failedAs(MoveError::verificationFailed, error, {destination.root(), {}}));
    }
    return result;
}

void ArchiveMover::discardCopy(const Result& copied) {
    throwIfLeft(undoCopy(copied.destination, copied.destinationExisted));
}

void ArchiveMover::finishCopy(const fs::path& destination) {
    std::error_code error;
    fs::remove(standardizedPath(destination) / unfinishedCopyMark, error);
    if (error) throw fs::filesystem_error("cannot mark the copy finished", destination, error);
}

bool ArchiveMover::isUnfinishedCopy(const fs::path& folder) {
    struct stat info;
    return ::lstat((standardizedPath(folder) / unfinishedCopyMark).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool ArchiveMover::removeLeftCopy(const fs::path& folder) {
    // A folder without the mark is no copy of ours, or one that was finished and may be in use.
    if (!isUnfinishedCopy(folder)) return false;
    throwIfLeft(undoCopy(folder, true));
    // The folder goes too once nothing else is in it (the file manager's own file aside).
    std::error_code error;
    bool empty = true;
    for (fs::directory_iterator entries(folder, error); !error && entries != fs::directory_iterator();
         entries.increment(error)) {
        if (entries->path().filename() != ".DS_Store") empty = false;
    }
    if (error == std::errc::no_such_file_or_directory) return true;
    if (error) throw fs::filesystem_error("cannot list the copy", folder, error);
    if (empty) {
        fs::remove_all(folder, error);
        if (error) throw fs::filesystem_error("cannot remove the copy", folder, error);
    }
    return true;
}

void ArchiveMover::removeOldCopy(const fs::path& at, const fs::path& keeping) {
    const fs::path oldRoot = standardizedPath(at);
    const fs::path keptRoot = standardizedPath(keeping);
    // Deleting a folder that holds (or is) the archive in use would delete that archive.
    if (isSameOrInside(fs::weakly_canonical(keptRoot), fs::weakly_canonical(oldRoot))) {
        throw MoveError::destinationInsideSource();
    }

    auto old = Archive::open(oldRoot, Archive::Mode::readOnly, Archive::currentAppVersion());
    auto kept = Archive::open(keptRoot, Archive::Mode::readOnly, Archive::currentAppVersion());
    struct Closer {
        Archive& old;
        Archive& kept;
        ~Closer() {
            old.close();
            kept.close();
        }
    } closer{*old, *kept};
    if (kept->archiveID() != old->archiveID()) {
        throw MoveError::verificationFailed("the two folders hold different archives");
    }

    FileBlobIO io;
    const auto report = ArchiveVerifier::verify(*kept, io);
    if (!passes(report)) throw MoveError::verificationFailed("the current copy does not verify; the old copy is kept");

    // Looked at last, right before deleting: an import, a capture pass or a decision of the
    // owner that still went to the old folder after the copy (even during the verification)
    // left rows that exist nowhere else.
    const std::int64_t runs = runsMissingFromKept(*old, *kept);
    if (runs > 0) throw MoveError::oldCopyChangedSinceMove(static_cast<int>(runs));
    std::int64_t records = 0;
    for (const std::string_view table : ProtectedTables::all) {
        if (table != "import_run") records += rowsMissingFromKept(*old, *kept, std::string(table));
    }
    if (records > 0) throw MoveError::oldCopyWrittenSinceMove(records);
    old->close();
    fs::remove_all(oldRoot);
}

}  // namespace cobaltmere::archive
