#pragma once

#include <cstdint>
#include <filesystem>

namespace cobaltmere::app {

// How much disk space each part of an archive takes: what the files occupy on the disk
// (allocated blocks), not their lengths, so a sparse file counts what it really holds. A plain
// value; measuring touches only the file system, never throws and is safe from any thread.
struct ArchiveSizes {
    // "archive.sqlite" with its "-wal" and "-shm" files.
    std::int64_t database = 0;
    // Every regular file anywhere under "attachments", "thumbnails" and "imports".
    std::int64_t attachments = 0;
    std::int64_t thumbnails = 0;
    std::int64_t reports = 0;

    std::int64_t total() const { return database + attachments + thumbnails + reports; }
    bool operator==(const ArchiveSizes&) const = default;

    // The four counts under `root`. The database files are read by name (missing ones count 0,
    // a file that reports no blocks counts its length); the folders are walked.
    static ArchiveSizes measure(const std::filesystem::path& root);
    // The allocated bytes of the regular files under `folder`, hidden and nested ones included.
    // Symbolic links are never followed nor counted, nor is anything on another file system
    // reached through one; unreadable items are skipped and the walk goes on. A missing or
    // unreadable folder gives 0.
    static std::int64_t folderSize(const std::filesystem::path& folder);
};

}  // namespace cobaltmere::app
