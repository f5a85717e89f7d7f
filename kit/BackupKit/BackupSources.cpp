/*
 * Finds backup folders on disk and has BackupDescriptor::read() describe them.
 * FinderBackupSource::scan() collects the names under its root, keeps the folders that look like
 * backups, reads each and sorts the results by date; its backups() runs the same scan on another
 * thread. FolderBackupSource skips the search and reads its one folder. The asynchronous tasks
 * work on copies, so they share no state with the source that started them.
 */
#include "BackupKit/BackupSources.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace cobaltmere::backupkit {

namespace {

// std::unique_ptr does not call its deleter on null, so a failed opendir() needs no special case.
struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

bool sourceEntryExists(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Unlike sourceEntryExists(), this follows symbolic links, so a link to a folder passes.
bool isDirectory(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// One name is enough, so an incomplete backup still reaches the descriptor and can be listed as
// unreadable instead of vanishing.
bool looksLikeBackup(const std::filesystem::path& folder) {
    for (const char* name : {"Info.plist", "Manifest.plist", "Manifest.db", "Status.plist"}) {
        if (sourceEntryExists(folder / name)) return true;
    }
    return false;
}

}  // namespace

std::filesystem::path FinderBackupSource::defaultRoot() {
    std::filesystem::path home;
    // An empty HOME counts as unset.
    if (const char* variable = std::getenv("HOME"); variable && *variable) {
        home = variable;
    } else if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir) {
        home = account->pw_dir;
    }
    return home / "Library" / "Application Support" / "MobileSync" / "Backup";
}

FinderBackupSource::Access FinderBackupSource::probeAccess() const {
    const Directory directory(::opendir(root_.c_str()));
    if (!directory) return errno == ENOENT ? Access::noBackupFolder : Access::denied;
    // Opening alone does not prove that the folder can be listed, so it is read to the end.
    // readdir() returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (::readdir(directory.get()) != nullptr) {
    }
    return errno == 0 ? Access::granted : Access::denied;
}

FinderBackupSource::Scan FinderBackupSource::scan() const {
    const auto listingFailed = [](int code) {
        return BackupKitError::io("cannot list the backup folder (" + std::to_string(code) + ")");
    };
    std::vector<std::string> names;
    {
        const Directory directory(::opendir(root_.c_str()));
        if (!directory) throw listingFailed(errno);
        for (;;) {
            // Cleared before each call, because storing a name may itself change errno.
            errno = 0;
            const dirent* entry = ::readdir(directory.get());
            if (!entry) {
                if (errno != 0) throw listingFailed(errno);
                break;
            }
            if (entry->d_name[0] == '.') continue;
            names.emplace_back(entry->d_name);
        }
    }
    // Directory order is whatever the file system keeps; name order makes scans repeatable.
    std::sort(names.begin(), names.end());

    Scan result;
    for (const std::string& name : names) {
        const std::filesystem::path folder = root_ / name;
        if (!isDirectory(folder) || !looksLikeBackup(folder)) continue;
        try {
            // One refused backup does not end the scan; only BackupKitError is caught here.
            result.backups.push_back(BackupDescriptor::read(folder));
        } catch (const BackupKitError& error) {
            result.unreadable.push_back(UnreadableBackup{name, error});
        }
    }
    std::stable_sort(result.backups.begin(), result.backups.end(),
                     [](const BackupDescriptor& left, const BackupDescriptor& right) {
                         // An undated backup never precedes another, and two undated ones compare
                         // as equal. Dates of 3 May, none and 5 May come out as 5 May, 3 May,
                         // none.
                         if (!right.lastBackupDate) return left.lastBackupDate.has_value();
                         return left.lastBackupDate && *left.lastBackupDate > *right.lastBackupDate;
                     });
    return result;
}

std::future<std::vector<BackupDescriptor>> FinderBackupSource::backups() const {
    // The task holds a copy of the source, which may therefore be destroyed while the scan runs.
    return std::async(std::launch::async, [source = *this] { return source.scan().backups; });
}

std::future<std::vector<BackupDescriptor>> FolderBackupSource::backups() const {
    // An exception from read() is kept in the future and rethrown by get().
    return std::async(std::launch::async,
                      [folder = folder_] { return std::vector<BackupDescriptor>{BackupDescriptor::read(folder)}; });
}

}  // namespace cobaltmere::backupkit
