/*
 * Makes, holds and clears private folders for short-lived files. Construction picks a place, makes
 * a folder there under a provisional prefix, takes an flock on it and then renames it; destruction
 * deletes the folder and lets the lock go. The open descriptor in lock_ is what marks the folder
 * as in use, so it must stay open for as long as the folder is needed. The stale sweep visits the
 * same places and deletes folders whose lock it can take itself.
 */
#include "Archive/Export/StagingFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace cobaltmere::archive {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFolderMode = 0700;
// Folders being made are locked under this prefix and only then given their lasting name, so a
// cleanup at another launch never sees one that is not locked yet.
constexpr std::string_view kNewPrefix = ".new-";
constexpr std::string_view kFolderPrefix = "staging-";

// The default code is errno as it stands at the call, so a caller that cleans up first must save
// errno and pass it in.
[[noreturn]] void fail(const std::string& what, int code = errno) {
    throw std::system_error(code, std::generic_category(), what);
}

// `folder` as a private folder of this user: made 0700 when missing, refused when it is a link
// or another user's, narrowed to 0700 when wider.
bool isPrivateFolder(const fs::path& folder, bool create) {
    // EEXIST is let through because the open and fstat below judge an existing folder the same way
    // as a new one.
    if (create && ::mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return false;
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat attributes {};
    bool usable = ::fstat(descriptor, &attributes) == 0 && attributes.st_uid == ::geteuid();
    // The mode is read and changed through the descriptor, so both concern the same folder even if
    // the path is replaced meanwhile. The mask takes in the special bits: 02700 is reset to 0700
    // too.
    if (usable && (attributes.st_mode & 07777) != kPrivateFolderMode) {
        usable = ::fchmod(descriptor, kPrivateFolderMode) == 0;
    }
    ::close(descriptor);
    return usable;
}

}  // namespace

fs::path StagingFolder::place(Place where) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        where == Place::runtime && runtime != nullptr && runtime[0] == '/') {
        struct stat attributes {};
        // A group or other bit rules the runtime folder out: 0750 & 077 is 050, not 0. Failing a
        // test here is no error but leads on to the cache.
        if (::stat(runtime, &attributes) == 0 && S_ISDIR(attributes.st_mode) && attributes.st_uid == ::geteuid() &&
            (attributes.st_mode & 077) == 0) {
            const fs::path ours = fs::path(runtime) / "Cobaltmere";
            if (isPrivateFolder(ours, true)) return ours;
        }
    }
    fs::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        cache = fs::path(home) / ".cache";
    } else {
        fail("no private folder for staging: neither XDG_RUNTIME_DIR nor HOME is set", ENOENT);
    }
    std::error_code ignored;
    fs::create_directories(cache, ignored);
    const fs::path cobaltmere = cache / "Cobaltmere";
    if (!isPrivateFolder(cobaltmere, true)) fail("cannot make the private folder " + cobaltmere.string());
    const fs::path staging = cobaltmere / "Staging";
    if (!isPrivateFolder(staging, true)) fail("cannot make the private folder " + staging.string());
    return staging;
}

StagingFolder::StagingFolder(Place placed) {
    const fs::path where = place(placed);
    std::string pattern = (where / (std::string(kNewPrefix) + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder 0700.
    if (::mkdtemp(name.data()) == nullptr) fail("cannot make a staging folder in " + where.string());
    const fs::path made(name.data());
    lock_ = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor and the folder
        // are given up here. errno is saved first because close and rmdir may change it.
        const int code = errno;
        if (lock_ >= 0) ::close(lock_);
        ::rmdir(made.c_str());
        fail("cannot hold the staging folder " + made.string(), code);
    }
    // .new-Ab12Cd loses its five-character prefix and becomes staging-Ab12Cd. The lock belongs to
    // the open descriptor, not to the name, so it outlasts the rename.
    const std::string suffix = made.filename().string().substr(kNewPrefix.size());
    path_ = where / (std::string(kFolderPrefix) + suffix);
    if (::rename(made.c_str(), path_.c_str()) != 0) {
        const int code = errno;
        ::close(lock_);
        ::rmdir(made.c_str());
        fail("cannot name the staging folder " + path_.string(), code);
    }
}

StagingFolder::~StagingFolder() {
    std::error_code ignored;
    // Deleting comes before closing, so a sweep in another process finds the folder locked while
    // its contents go. What cannot be deleted is left unlocked for a later removeStale.
    fs::remove_all(path_, ignored);
    if (lock_ >= 0) ::close(lock_);
}

fs::path StagingFolder::privateFile(std::string_view name) const {
    const fs::path file = path_ / std::string(name);
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) fail("cannot create " + file.string());
    ::close(descriptor);
    return file;
}

int StagingFolder::removeStale() {
    int removed = 0;
    std::vector<fs::path> places;
    for (const Place where : {Place::runtime, Place::privateCache}) {
        try {
            const fs::path folder = place(where);
            // When the runtime place falls back to the cache, both calls return one path, which is
            // scanned once. A place that throws is skipped.
            if (places.empty() || places.front() != folder) places.push_back(folder);
        } catch (const std::exception&) {
        }
    }
    for (const fs::path& where : places) removed += removeStaleIn(where);
    return removed;
}

int StagingFolder::removeStaleIn(const fs::path& where) {
    DIR* entries = ::opendir(where.c_str());
    if (entries == nullptr) return 0;
    // Names are gathered first so that no folder is deleted while readdir is still walking the
    // directory.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name(entry->d_name);
        if (name.starts_with(kFolderPrefix) || name.starts_with(kNewPrefix)) names.emplace_back(name);
    }
    ::closedir(entries);
    int removed = 0;
    for (const std::string& name : names) {
        const fs::path folder = where / name;
        const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) continue;
        // A folder nobody holds belongs to a run that ended without removing it.
        // One still being made may not be locked yet: it is left alone for a minute.
        struct stat attributes {};
        const bool settled = ::fstat(descriptor, &attributes) == 0 && attributes.st_uid == ::geteuid() &&
                             (!name.starts_with(kNewPrefix) || ::time(nullptr) - attributes.st_mtime > 60);
        // The lock is held through the deletion. flock conflicts between separate opens even
        // within one process, so a living StagingFolder of this process is passed over too.
        if (settled && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
            std::error_code error;
            fs::remove_all(folder, error);
            if (!error) ++removed;
        }
        ::close(descriptor);
    }
    return removed;
}

}  // namespace cobaltmere::archive
