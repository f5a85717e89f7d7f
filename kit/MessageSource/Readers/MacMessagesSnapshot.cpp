/*
 * Makes a consistent copy of a live SQLite database, its log and its shared-memory file in a fresh
 * private folder. take() stamps the source files, copies them, stamps them again, then opens the
 * copy and runs its quick check. A Retry thrown on the way removes the folder and starts over in a
 * new one, while any other error inside an attempt removes the folder and goes to the caller. The
 * source is never locked here, so consistency rests on equal stamps and on the check of the copy.
 * discard() closes the reader and then deletes the folder.
 */
#include "MessageSource/Readers/MacMessagesSnapshot.h"
#include "MessageSource/FileDescriptor.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

namespace cobaltmere::messagesource {

namespace {

// take() relies on this order: entry 0 must exist for an attempt to go on, and the bytes copied
// for entry 1 become walBytes.
constexpr std::array<const char*, 3> suffixes = {"", "-wal", "-shm"};
constexpr const char* wroteDuringCopy = "Messages wrote to the database during the copy";
constexpr std::size_t chunkSize = 1'048'576;

// The inode catches a file replaced by another of the same size and time, and the nanoseconds
// catch a second write within one second.
struct FileStamp {
    std::int64_t size;
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::uint64_t inode;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Any lstat failure gives nullopt, so an absent file is a value that can be compared like any
// other.
std::optional<FileStamp> stamp(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return FileStamp{status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ino};
}

using Stamps = std::array<std::optional<FileStamp>, 3>;

// Because absence is part of the result, a "-wal" that appears or vanishes between two calls makes
// the arrays differ just as a changed size does.
Stamps stampAll(const std::filesystem::path& database) {
    Stamps stamps;
    for (std::size_t i = 0; i < suffixes.size(); ++i) stamps[i] = stamp(database.string() + suffixes[i]);
    return stamps;
}

// One failed attempt that deserves another: a change seen during the copy, or a copy that
// could not be read.
struct Retry {
    std::string reason;
};

[[noreturn]] void throwFileError(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::int64_t copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) {
        // A file that vanished after it was stamped was changed by Messages (a checkpoint
        // removing the log, say): worth another attempt rather than a failed capture.
        if (errno == ENOENT) throw Retry{wroteDuringCopy};
        throwFileError("cannot read the Messages database file", from, errno);
    }
    // The fchmod below is needed because the umask can cut the mode given to open, and that mode
    // is ignored when the file already exists. O_NOFOLLOW makes the open fail if the last
    // component is a symbolic link.
    FileDescriptor destination(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (destination.get() < 0 || ::fchmod(destination.get(), 0600) != 0) {
        throwFileError("cannot write the copy of the Messages database file", to, errno);
    }
    std::vector<char> buffer(chunkSize);
    std::int64_t total = 0;
    while (true) {
        ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // A signal that interrupts the call before any data arrived is no failure, so the same
            // read is made again.
            if (errno == EINTR) continue;
            throwFileError("cannot read the Messages database file", from, errno);
        }
        if (got == 0) break;
        ssize_t written = 0;
        while (written < got) {
            // write may take fewer bytes than offered: of 1000 bytes with 600 taken, the next call
            // starts at offset 600 and offers 400.
            ssize_t put = ::write(destination.get(), buffer.data() + written, static_cast<std::size_t>(got - written));
            if (put < 0) {
                if (errno == EINTR) continue;
                throwFileError("cannot write the copy of the Messages database file", to, errno);
            }
            written += put;
        }
        total += got;
    }
    return total;
}

// Creates the folder and any missing folders above it, each with mode 0700.
void createPrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path built;
    for (const auto& piece : folder.lexically_normal()) {
        // A path that ends in a slash yields an empty last piece.
        if (piece.empty()) continue;
        // For a/b/c the steps are a, a/b and a/b/c. A folder that already exists keeps the mode it
        // has.
        built /= piece;
        if (::mkdir(built.c_str(), 0700) == 0) {
            if (::chmod(built.c_str(), 0700) != 0) throwFileError("cannot create the staging folder", built, errno);
        } else if (errno != EEXIST) {
            throwFileError("cannot create the staging folder", built, errno);
        }
    }
    // mkdir also reports EEXIST for a plain file in the way, so this check is what rejects a path
    // that does not end in a folder.
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) throwFileError("cannot create the staging folder", folder, ENOTDIR);
}

std::string newUUID() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no random bytes for a snapshot folder name");
    }
    // Sets the version digit to 4 and the top two bits of byte 8 to 10, as a random UUID requires:
    // 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string sentence(MacSnapshotError::Kind kind, const std::string& path, int attempts, const std::string& reason) {
    switch (kind) {
        case MacSnapshotError::Kind::noDatabase: return "no Messages database at " + path;
        case MacSnapshotError::Kind::unstable:
            return "no consistent copy of this Mac's Messages database after " + std::to_string(attempts) +
                   " attempts (" + reason + ")";
        case MacSnapshotError::Kind::needsFullDiskAccess:
            return "macOS does not let Cobaltmere read this Mac's Messages without Full Disk Access";
    }
    // Reached only for a value outside the enum. Without a default case a compiler can warn when a
    // new Kind is left out.
    return {};
}

}  // namespace

// The sentence is built from the members because the parameters have been moved from by then. This
// needs description_ to stay declared after the other fields.
MacSnapshotError::MacSnapshotError(Kind kind, std::string path, int attempts, std::string lastReason)
    : kind_(kind),
      path_(std::move(path)),
      attempts_(attempts),
      lastReason_(std::move(lastReason)),
      description_(sentence(kind_, path_, attempts_, lastReason_)) {}

MacSnapshotError MacSnapshotError::noDatabase(std::string path) { return {Kind::noDatabase, std::move(path), 0, {}}; }

MacSnapshotError MacSnapshotError::unstable(int attempts, std::string lastReason) {
    return {Kind::unstable, {}, attempts, std::move(lastReason)};
}

MacSnapshotError MacSnapshotError::needsFullDiskAccess() { return {Kind::needsFullDiskAccess, {}, 0, {}}; }

std::ostream& operator<<(std::ostream& out, const MacSnapshotError& error) { return out << error.description(); }

// When five attempts all fail, the waits are 40, 80, 120 and 160 ms, 400 ms in all, as take() does
// not pause after the last.
void MacMessagesSnapshot::defaultPause(int attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40) * attempt);
}

// databaseURL_ reads folder_, not the moved-from parameter, so folder_ must stay declared first.
MacMessagesSnapshot::MacMessagesSnapshot(std::filesystem::path folder, std::unique_ptr<SMSDatabase> database,
                                         int attempts, std::int64_t walBytes)
    : folder_(std::move(folder)),
      databaseURL_(folder_ / MacMessagesFolder::databaseName),
      database_(std::move(database)),
      attempts_(attempts),
      walBytes_(walBytes) {}

std::unique_ptr<MacMessagesSnapshot> MacMessagesSnapshot::take(const MacMessagesFolder& from,
                                                               const std::filesystem::path& stagingParent,
                                                               int maxAttempts, const BeforeCheck& beforeCheck,
                                                               const Pause& pause) {
    const std::filesystem::path source = from.database();
    switch (from.access()) {
        case MacMessagesFolder::Access::needsFullDiskAccess: throw MacSnapshotError::needsFullDiskAccess();
        case MacMessagesFolder::Access::noDatabase: throw MacSnapshotError::noDatabase(source.string());
        case MacMessagesFolder::Access::readable: break;
    }
    createPrivateFolders(stagingParent);

    const int attempts = std::max(maxAttempts, 1);
    std::string lastReason = wroteDuringCopy;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // A new folder for each attempt keeps leftovers of a failed copy away from the next one,
        // even if their removal failed. Plain mkdir fails when the name exists, so the folder is
        // certain to be new.
        const std::filesystem::path folder = stagingParent / ("mac-" + newUUID());
        if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
            throwFileError("cannot create the snapshot folder", folder, errno);
        }
        const std::filesystem::path copy = folder / MacMessagesFolder::databaseName;
        try {
            // Must come before the first byte is copied, so that a write during the copy shows up
            // at the second look.
            Stamps before = stampAll(source);
            if (!before[0]) throw MacSnapshotError::noDatabase(source.string());
            std::int64_t walBytes = 0;
            for (std::size_t i = 0; i < suffixes.size(); ++i) {
                // A file that was absent here but has appeared since makes the second look differ,
                // which fails the attempt.
                if (!before[i]) continue;
                std::int64_t copied = copyFile(source.string() + suffixes[i], copy.string() + suffixes[i]);
                if (i == 1) walBytes = copied;
            }
            if (beforeCheck) beforeCheck();
            if (stampAll(source) != before) throw Retry{wroteDuringCopy};

            std::unique_ptr<SMSDatabase> database;
            try {
                database = std::make_unique<SMSDatabase>(copy);
            } catch (const std::exception& error) {
                // Every standard exception from opening counts as an unreadable copy, including a
                // log that could not be folded in.
                throw Retry{error.what()};
            }
            std::vector<std::string> problems;
            try {
                problems = database->quickCheck();
            } catch (const std::exception&) {
                // A check that throws is turned into a listed problem, so it takes the same path
                // as a check that finds damage.
                problems = {"quick_check failed to run"};
            }
            // SQLite answers with the single line "ok" when it finds nothing wrong, so an empty
            // list is a failure too.
            if (problems != std::vector<std::string>{"ok"}) {
                // Closes the files before the handler below deletes them.
                database->close();
                std::string listed;
                for (std::size_t i = 0; i < problems.size() && i < 3; ++i) {
                    if (i > 0) listed += "; ";
                    listed += problems[i];
                }
                throw Retry{"quick_check: " + listed};
            }
            // The constructor is private, so make_unique could not call it.
            return std::unique_ptr<MacMessagesSnapshot>(
                new MacMessagesSnapshot(folder, std::move(database), attempt, walBytes));
        } catch (const Retry& retry) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
            lastReason = retry.reason;
            if (attempt < maxAttempts && pause) pause(attempt);
        } catch (...) {
            // Not a Retry, so the same exception goes on to the caller once the folder is gone.
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
            throw;
        }
    }
    throw MacSnapshotError::unstable(attempts, lastReason);
}

void MacMessagesSnapshot::discard() {
    database_->close();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

}  // namespace cobaltmere::messagesource
