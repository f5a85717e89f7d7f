#pragma once

#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/BackupKitError.h"

#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace cobaltmere::backupkit {

// Where local iPhone backups are found.
class BackupSource {
public:
    virtual ~BackupSource() = default;

    // The backups this source knows, described. Runs its blocking work on a thread of its own;
    // the future holds the descriptors or the error (a BackupKitError) that ended the look.
    virtual std::future<std::vector<BackupDescriptor>> backups() const = 0;
};

// A folder that holds one subfolder per backup: the Finder's backup folder, or any folder of
// backups the owner chose. Nothing is cached: every call looks at the folder again. A value;
// any thread may use it.
class FinderBackupSource final : public BackupSource {
public:
    enum class Access { granted, denied, noBackupFolder };

    struct UnreadableBackup {
        // The subfolder's name.
        std::string folder;
        BackupKitError error;
    };

    struct Scan {
        // Newest first by lastBackupDate, undated ones last; equal dates keep name order.
        std::vector<BackupDescriptor> backups;
        // Subfolders that look like backups but were refused, in name order.
        std::vector<UnreadableBackup> unreadable;
    };

    // "Library/Application Support/MobileSync/Backup" in the user's home ($HOME, else the
    // account's home folder).
    static std::filesystem::path defaultRoot();

    // Touches nothing on disk.
    explicit FinderBackupSource(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    // Whether the folder can be listed: granted (even when empty), noBackupFolder when it does
    // not exist, denied for every other failure (taken to mean missing permission). Never throws.
    Access probeAccess() const;

    // Lists the subfolders (hidden ones skipped, symbolic links to folders followed) that hold
    // at least one of "Info.plist", "Manifest.plist", "Manifest.db", "Status.plist", and reads
    // each. A backup still being written is described like any other: callers decide with
    // isReady(). Throws BackupKitError::io "cannot list the backup folder (ERRNO)"; errors of
    // other kinds raised while reading a backup pass through.
    Scan scan() const;

    // The backups of scan(); the unreadable ones are dropped.
    std::future<std::vector<BackupDescriptor>> backups() const override;

private:
    std::filesystem::path root_;
};

// One folder that is itself a backup.
class FolderBackupSource final : public BackupSource {
public:
    explicit FolderBackupSource(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& folder() const { return folder_; }

    // Exactly one descriptor, or the descriptor's refusal (never an empty list).
    std::future<std::vector<BackupDescriptor>> backups() const override;

private:
    std::filesystem::path folder_;
};

}  // namespace cobaltmere::backupkit
