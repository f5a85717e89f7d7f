#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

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
    // reached through one, even a folder swapped for a link while it is walked; unreadable items
    // and folders that vanish during the walk are skipped and the walk goes on. A missing or
    // unreadable folder gives 0. The walk runs on a few threads of its own (at most one for
    // each processor) and returns when all are done.
    static std::int64_t folderSize(const std::filesystem::path& folder);

    // The same walk on `threads` threads (at least one), calling `entering`, when given, with
    // each folder's path just before it is opened, on the thread that opens it. For tests,
    // which change the tree there.
    using Entering = std::function<void(const std::filesystem::path&)>;
    static std::int64_t folderSize(const std::filesystem::path& folder, int threads, const Entering& entering);
};

}  // namespace cobaltmere::app
