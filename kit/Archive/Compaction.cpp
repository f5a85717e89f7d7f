#include "Archive/Compaction.h"

#include "Archive/Archive.h"
#include "Archive/AtomicFile.h"
#include "Archive/Joined.h"
#include "SQLiteKit/Connection.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>

namespace cobaltmere::archive {

namespace fs = std::filesystem;

namespace {

// A decimal 50 million, not 50 MiB: head room for the log and the copy's own growth.
constexpr std::int64_t spaceMargin = 50'000'000;

std::int64_t sizeOf(const fs::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

std::string withGrouping(std::int64_t value) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

}  // namespace

CompactError::CompactError(Kind kind, const std::string& description, std::int64_t needed, std::int64_t free,
                           std::string reason)
    : std::runtime_error(description), kind_(kind), needed_(needed), free_(free), reason_(std::move(reason)) {}

CompactError CompactError::notEnoughSpace(std::int64_t needed, std::int64_t free) {
    return CompactError(Kind::notEnoughSpace,
                        "compacting needs " + formatByteCount(needed) + " free and the disk has " + formatByteCount(free),
                        needed, free, {});
}

CompactError CompactError::integrityFailed(const std::string& reason) {
    return CompactError(Kind::integrityFailed,
                        "the compacted copy failed its integrity check (" + reason + "); the archive was left as it was",
                        0, 0, reason);
}

CompactError CompactError::archiveIntegrityFailed(const std::string& reason) {
    return CompactError(Kind::archiveIntegrityFailed,
                        "the archive failed its integrity check after compacting (" + reason + "); " +
                            std::string(preCompactCopyName) + " is the compacted copy, which passed its check",
                        0, 0, reason);
}

CompactError CompactError::notWritable() {
    return CompactError(Kind::notWritable, "the archive was opened read-only", 0, 0, {});
}

std::vector<fs::path> compactionLeftovers(const fs::path& root) {
    const std::string copy(preCompactCopyName);
    return {root / copy, root / (copy + "-journal"), root / (copy + "-wal"), root / (copy + "-shm")};
}

void removeCompactionLeftovers(const fs::path& root) {
    for (const fs::path& file : compactionLeftovers(root)) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

std::int64_t databaseBytes(const ArchiveLayout& layout) {
    return sizeOf(layout.database()) + sizeOf(layout.root() / "archive.sqlite-wal");
}

bool foldLog(const ArchiveLayout& layout) {
    try {
        // No busy timeout: a quit never waits on another program's read.
        sqlitekit::Connection folding(layout.database().string(),
                                      sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false, 0));
        const auto rows = folding.query("PRAGMA wal_checkpoint(TRUNCATE)");
        return !rows.empty() && rows.front().int64("busy") == 0 && rows.front().int64("log").value_or(-1) >= 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::int64_t> availableSpace(const fs::path& path) {
    struct statvfs info;
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    const long double bytes = static_cast<long double>(info.f_bavail) * static_cast<long double>(info.f_frsize);
    if (bytes >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(bytes);
}

std::string formatByteCount(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    const bool negative = bytes < 0;
    const long double magnitude = std::fabs(static_cast<long double>(bytes));
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) return sign + withGrouping(static_cast<std::int64_t>(magnitude)) + (magnitude == 1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    long double value = magnitude / 1000;
    int unit = 0;
    while (value >= 999.5L && unit < 5) {
        value /= 1000;
        ++unit;
    }
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.*Lf", decimals, value);
    std::string number = text;
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    const auto point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : number.substr(point);
    return sign + withGrouping(std::stoll(whole)) + fraction + " " + units[unit];
}

Compaction compact(Archive& archive, const CompactionEnvironment& environment) {
    if (archive.mode != Archive::Mode::readWrite) throw CompactError::notWritable();
    const ArchiveLayout& layout = archive.layout;
    Compaction result;
    result.bytesBefore = databaseBytes(layout);

    std::optional<std::int64_t> free;
    if (environment.availableSpace) free = environment.availableSpace(layout.root());
    const std::int64_t available = free.value_or(std::numeric_limits<std::int64_t>::max());
    const std::int64_t needed = 2 * result.bytesBefore + spaceMargin;
    if (available < needed) throw CompactError::notEnoughSpace(needed, available);

    const fs::path copy = layout.root() / preCompactCopyName;
    // An earlier run's copy goes, with what SQLite left beside a torn one.
    removeCompactionLeftovers(layout.root());
    // The compacted database is first written as the copy, beside the archive on the disk whose
    // room was just checked: a plain VACUUM would build its copy in the system's temporary
    // folder, on a disk of unknown room. The archive itself is untouched until the copy has
    // passed its check, and then takes the copy's pages in one transaction of its own
    // connection, so that other connections and programs reading it meanwhile keep their locks
    // and see the old database or the new one.
    createEmptyFileExclusively(copy, Archive::fileMode);
    // A copy is kept only when the archive failed its check after taking the copy's pages, the
    // copy having passed its own: then it is the one whole compacted database. Any other failure
    // (the copy's own check among them) leaves no full-size file behind on a disk that may just
    // have filled, and no broken copy for the owner to restore.
    bool keepCopy = false;
    struct CopyRemoval {
        const fs::path& root;
        const bool& keep;
        ~CopyRemoval() {
            if (!keep) removeCompactionLeftovers(root);
        }
    } removal{layout.root(), keepCopy};
    archive.connection.run("VACUUM INTO ?", copy.string());
    Archive::setMode(Archive::fileMode, copy);
    {
        sqlitekit::Connection compacted(copy.string(), sqlitekit::OpenOptions::immutableReader());
        const auto checked = environment.copyIntegrityCheck ? environment.copyIntegrityCheck(compacted)
                                                            : compacted.integrityCheck();
        compacted.close();
        if (checked != std::vector<std::string>{"ok"}) throw CompactError::integrityFailed(joined(checked, "; "));
    }

    archive.connection.restoreFrom(copy.string());
    archive.connection.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto integrity = environment.integrityCheck ? environment.integrityCheck(archive.connection)
                                                      : archive.connection.integrityCheck();
    if (integrity != std::vector<std::string>{"ok"}) {
        keepCopy = true;
        throw CompactError::archiveIntegrityFailed(joined(integrity, "; "));
    }

    keepCopy = true;  // removed here, where a failure to remove it is an error
    if (::unlink(copy.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot remove " + copy.string());
    }
    result.bytesAfter = databaseBytes(layout);
    return result;
}

}  // namespace cobaltmere::archive
