#include "Storage/ArchiveSizes.h"

#include <fts.h>
#include <sys/stat.h>

#include <array>

namespace cobaltmere::app {

namespace {

std::int64_t allocated(const struct stat& info) { return static_cast<std::int64_t>(info.st_blocks) * 512; }

std::int64_t databaseFileSize(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    // A file system that keeps no block count (some network ones) still knows the length.
    return info.st_blocks > 0 || info.st_size == 0 ? allocated(info) : static_cast<std::int64_t>(info.st_size);
}

}  // namespace

ArchiveSizes ArchiveSizes::measure(const std::filesystem::path& root) {
    ArchiveSizes sizes;
    for (const char* name : {"archive.sqlite", "archive.sqlite-wal", "archive.sqlite-shm"}) {
        sizes.database += databaseFileSize(root / name);
    }
    sizes.attachments = folderSize(root / "attachments");
    sizes.thumbnails = folderSize(root / "thumbnails");
    sizes.reports = folderSize(root / "imports");
    return sizes;
}

std::int64_t ArchiveSizes::folderSize(const std::filesystem::path& folder) {
    std::array<char*, 2> paths{const_cast<char*>(folder.c_str()), nullptr};
    // Physical: links are items of their own, never followed; no sorting, so nothing is kept
    // per file beyond the current folder's entries.
    FTS* walk = ::fts_open(paths.data(), FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (walk == nullptr) return 0;
    std::int64_t sum = 0;
    while (FTSENT* entry = ::fts_read(walk)) {
        if (entry->fts_info == FTS_F && entry->fts_statp != nullptr) sum += allocated(*entry->fts_statp);
    }
    ::fts_close(walk);
    return sum;
}

}  // namespace cobaltmere::app
