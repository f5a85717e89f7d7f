#pragma once

#include "Archive/ArchiveLayout.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::sqlitekit {
class Connection;
}

namespace cobaltmere::archive {

class Archive;

// The sizes of the database files before and after a compaction.
struct Compaction {
    std::int64_t bytesBefore = 0;
    std::int64_t bytesAfter = 0;
    friend bool operator==(const Compaction&, const Compaction&) = default;
};

// Why a compaction did not run or did not finish. what() is the sentence shown to the owner.
class CompactError : public std::runtime_error {
public:
    enum class Kind { notEnoughSpace, integrityFailed, archiveIntegrityFailed, notWritable };

    // "compacting needs <needed> free and the disk has <free>", sizes as formatByteCount.
    static CompactError notEnoughSpace(std::int64_t needed, std::int64_t free);
    // The compacted copy failed its check before the archive took anything from it: "the
    // compacted copy failed its integrity check (<reason>); the archive was left as it was".
    static CompactError integrityFailed(const std::string& reason);
    // The archive failed its check after taking the compacted copy's pages: "the archive failed
    // its integrity check after compacting (<reason>); archive.sqlite.pre-compact.bak is the
    // compacted copy, which passed its check".
    static CompactError archiveIntegrityFailed(const std::string& reason);
    // "the archive was opened read-only".
    static CompactError notWritable();

    Kind kind() const { return kind_; }
    std::int64_t needed() const { return needed_; }
    std::int64_t free() const { return free_; }
    const std::string& reason() const { return reason_; }
    friend bool operator==(const CompactError& a, const CompactError& b) {
        return a.kind_ == b.kind_ && a.needed_ == b.needed_ && a.free_ == b.free_ && a.reason_ == b.reason_;
    }

private:
    CompactError(Kind kind, const std::string& description, std::int64_t needed, std::int64_t free, std::string reason);
    Kind kind_;
    std::int64_t needed_;
    std::int64_t free_;
    std::string reason_;
};

// The compacted copy of the database, written beside "archive.sqlite" before the archive takes
// its pages. It stays only when the archive fails its check after taking them, the copy having
// passed its own; a copy left by a compaction that ended midway goes at the next read-write
// open once the archive passes its check (Archive::open).
inline constexpr std::string_view preCompactCopyName = "archive.sqlite.pre-compact.bak";

// The files a compaction leaves in the archive folder `root` when it ends midway: its copy, and
// SQLite's beside the copy ("-journal" while it is written; "-wal" and "-shm" should another
// program have opened it), whether they are there or not. Nothing else is ever taken for one.
std::vector<std::filesystem::path> compactionLeftovers(const std::filesystem::path& root);
// Removes those of compactionLeftovers(root) that are there; errors are ignored.
void removeCompactionLeftovers(const std::filesystem::path& root);

// The sizes of "archive.sqlite" and "archive.sqlite-wal" added up; a file that is missing or
// cannot be examined counts 0; the "-shm" file never counts.
std::int64_t databaseBytes(const ArchiveLayout& layout);

// Folds the write-ahead log back into "archive.sqlite" and empties it ("PRAGMA
// wal_checkpoint(TRUNCATE)") through a connection of its own that waits for nobody: while another
// connection, here or in another program, reads or writes, the log is left as it is. Returns
// whether it was folded. Never throws: an archive that cannot be opened for writing (missing,
// read-only, not a database) is left alone.
bool foldLog(const ArchiveLayout& layout);

// The bytes an unprivileged writer may still use on the volume holding `path` (statvfs
// f_bavail); absent when it cannot be asked.
std::optional<std::int64_t> availableSpace(const std::filesystem::path& path);

// A byte count as people read file sizes: decimal units, "Zero KB", "1 byte", "999 bytes",
// "2 KB", "1.5 MB", "2.05 GB" (whole kilobytes, then up to one and two decimals).
std::string formatByteCount(std::int64_t bytes);

// What compaction asks of the platform; tests substitute either.
struct CompactionEnvironment {
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)> availableSpace = archive::availableSpace;
    std::function<std::vector<std::string>(sqlitekit::Connection&)> integrityCheck;  // the connection's own when empty
    // The compacted copy's check, before the archive takes anything from it.
    std::function<std::vector<std::string>(sqlitekit::Connection&)> copyIntegrityCheck;  // its own when empty
};

// Rewrites the database of a read-write `archive` compacted: VACUUM INTO a copy beside it, the
// copy checked, its pages taken by the archive in one transaction, the log checkpointed and the
// archive checked. Needs twice the database size plus 50,000,000 bytes of free space, checked
// before anything is written. A copy that fails its check is removed and the archive left as it
// was (integrityFailed); an archive that fails its check afterwards keeps the checked copy
// beside it (archiveIntegrityFailed). Runs on the caller's thread; callers hold the archive lock.
//
// Throws CompactError (notWritable before anything is measured; notEnoughSpace; integrity),
// sqlitekit::SQLiteError from the copy, VACUUM or checkpoint, std::system_error from setting
// the copy's mode or removing it.
Compaction compact(Archive& archive, const CompactionEnvironment& environment = {});

}  // namespace cobaltmere::archive
