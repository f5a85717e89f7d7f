/*
 * Turns a caught exception into a phrase that names a folder, the trouble and a remedy. The entry
 * point finds the exception's type, reduces its errno or SQLite code to a Trouble, and decides
 * whether the failure came from reading the archive. wordsFor then picks the folder to name and
 * hands over to the reading or the writing phrases. Nothing is kept between calls.
 */
#include "Archive/FailureWords.h"

#include "SQLiteKit/SQLiteError.h"

#include <cerrno>
#include <system_error>

namespace cobaltmere::archive {

namespace {

namespace fs = std::filesystem;

// The common ground of errno and SQLite codes, so the phrases need to be written just once for
// both. A code without a clear remedy becomes other and gets a general phrase.
enum class Trouble { refused, readOnly, full, diskError, gone, inTheWay, nameTooLong, damaged, busy, other };

Trouble failureTrouble(const std::error_code& code) {
    // A number means an errno only in these two categories. Without the check, a 13 from some
    // other category would be taken for EACCES on Linux and reported as a refusal.
    if (code.category() != std::generic_category() && code.category() != std::system_category()) return Trouble::other;
    switch (code.value()) {
    case EACCES:
    case EPERM: return Trouble::refused;
    case EROFS: return Trouble::readOnly;
    case ENOSPC:
    case EDQUOT:
    // A used-up quota and a file over the size limit count as a full disk, since the same advice
    // helps: make room or go elsewhere.
    case EFBIG: return Trouble::full;
    case EIO: return Trouble::diskError;
    case EEXIST:
    case ENOTDIR:
    case EISDIR:
    case ENOTEMPTY: return Trouble::inTheWay;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ESTALE:
    case ENOTCONN:
    case EHOSTDOWN:
    // Lost network mounts are grouped with unplugged disks, as both call for reconnecting and
    // trying again.
    case EHOSTUNREACH: return Trouble::gone;
    case ENAMETOOLONG: return Trouble::nameTooLong;
    case EBUSY:
    case ETXTBSY: return Trouble::busy;
    default: return Trouble::other;
    }
}

// SQLite's primary result codes, and for a disk error whether it came from a read.
Trouble failureTrouble(const sqlitekit::SQLiteError& error) {
    // These numbers must not be mixed with errno values: 13 is a full disk here but EACCES on
    // Linux, and 5 is a busy database here but EIO there.
    switch (error.code()) {
    case 3:    // SQLITE_PERM
    case 14:   // SQLITE_CANTOPEN
        return Trouble::refused;
    case 8: return Trouble::readOnly;  // SQLITE_READONLY
    case 13: return Trouble::full;     // SQLITE_FULL
    case 10: return Trouble::diskError;  // SQLITE_IOERR
    case 11:  // SQLITE_CORRUPT
    case 26:  // SQLITE_NOTADB
        return Trouble::damaged;
    case 5:  // SQLITE_BUSY
    case 6:  // SQLITE_LOCKED
        return Trouble::busy;
    default: return Trouble::other;
    }
}

// Compares whole components of the normalised paths without touching the disk, so it works for
// paths that no longer exist but does not resolve symbolic links. For the folder /a/b, the path
// /a/b/c is inside and so is /a/b itself, while /a/bc is not, and /a/b/../c becomes /a/c and is
// outside.
bool liesInside(const fs::path& path, const fs::path& folder) {
    // An empty folder has no components to mismatch, so without this check it would seem to
    // contain every path.
    if (folder.empty() || path.empty()) return false;
    const fs::path normal = path.lexically_normal();
    const fs::path root = folder.lexically_normal();
    auto part = normal.begin();
    for (auto step = root.begin(); step != root.end(); ++step, ++part) {
        if (step->empty()) continue;  // a trailing separator
        if (part == normal.end() || *part != *step) return false;
    }
    return true;
}

std::string wordsForWriting(Trouble trouble, const std::string& folder) {
    switch (trouble) {
    case Trouble::refused: return "Cobaltmere may not write in " + folder + "; choose a folder you own";
    case Trouble::readOnly:
        return "the disk that holds " + folder + " is read-only; choose a folder on a disk you can write to";
    case Trouble::full:
        return "the disk that holds " + folder + " is full; make room on it, or choose a folder on another disk";
    case Trouble::diskError:
    // Damage is always classed as a reading failure, so it arrives here only when no archive was
    // named.
    case Trouble::damaged:
        return "the disk that holds " + folder + " reported an error; check that disk, or choose a folder on another one";
    case Trouble::gone:
        return "part of " + folder + " went away while Cobaltmere wrote there, as when a disk is unplugged; check that "
               "its disk is connected, then try again";
    case Trouble::inTheWay:
        return "something already at " + folder + " is in the way; choose an empty folder, or a place without one";
    case Trouble::nameTooLong:
        return "a path in " + folder + " is too long for its disk; choose a folder with a shorter path";
    case Trouble::busy: return "another program holds a file in " + folder + "; try again when it has finished";
    // Leaves the switch for the general phrase below. With no default label, a compiler can warn
    // when a new Trouble lacks its words.
    case Trouble::other: break;
    }
    return "a file could not be written in " + folder + "; check the disk that holds it, then try again";
}

std::string wordsForReading(Trouble trouble, const std::string& archive) {
    switch (trouble) {
    case Trouble::refused:
        return "Cobaltmere may not read a file of the archive at " + archive +
               "; check that the archive's folder is yours, then try again";
    case Trouble::diskError:
        return "the disk that holds the archive at " + archive +
               " reported an error; verify the archive (Settings, Storage), and keep your backups";
    case Trouble::gone:
        return "a file of the archive at " + archive +
               " went away while Cobaltmere read it; check that its disk is connected, then try again";
    case Trouble::damaged:
        return "the database of the archive at " + archive +
               " is damaged; verify the archive (Settings, Storage), and keep your backups";
    case Trouble::busy:
        return "another program holds the archive at " + archive + "; try again when it has finished";
    case Trouble::readOnly:
    case Trouble::full:
    // The remedy for these lies with the disk or the path, not the archive's contents, so the
    // writing phrases are reused with the archive as the folder.
    case Trouble::nameTooLong: return wordsForWriting(trouble, archive);
    case Trouble::inTheWay:
    case Trouble::other: break;
    }
    return "a file of the archive at " + archive + " could not be read; verify the archive (Settings, Storage), then "
           "try again";
}

// Said for a failure whose place neither the caller nor the failure names.
constexpr const char* kUnnamedFolder = "the archive's folder";

// The order of the tests sets which folder is named: the archive for a reading failure, then the
// destination, then the archive again for an operation that has no destination, such as a full
// disk met while only the archive is in use. The failure's own path is used only when the caller
// named neither.
std::string wordsFor(Trouble trouble, const fs::path& at, bool readSide, const FailureWords::Places& places) {
    if (readSide && !places.reading.empty()) return wordsForReading(trouble, places.reading.string());
    if (!places.writing.empty()) return wordsForWriting(trouble, places.writing.string());
    if (!places.reading.empty()) return wordsForWriting(trouble, places.reading.string());
    return wordsForWriting(trouble, at.empty() ? std::string(kUnnamedFolder) : at.string());
}

}  // namespace

std::optional<std::string> FailureWords::of(const std::exception& failure, const Places& places) {
    // Must come before the test for std::system_error, its base class, which would also match and
    // lose the path.
    if (const auto* fileSystem = dynamic_cast<const fs::filesystem_error*>(&failure)) {
        const fs::path& at = fileSystem->path1();
        return wordsFor(failureTrouble(fileSystem->code()), at, liesInside(at, places.reading), places);
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
        // This type carries no path, so nothing can show that the archive was being read, and the
        // failure goes to the destination if there is one.
        return wordsFor(failureTrouble(system->code()), {}, false, places);
    }
    if (const auto* database = dynamic_cast<const sqlitekit::SQLiteError*>(&failure)) {
        // A constraint or the authorizer's refusal is the program's own fault, said as it is.
        if (database->isConstraint() || database->isAuthorizationDenied() || database->isInterrupted()) {
            // An interrupted statement ends here too, as it is no trouble with a disk or folder.
            return std::nullopt;
        }
        // The extended code tested below is 10 + 256 = 266, SQLITE_IOERR_READ. Other disk errors,
        // such as 778 for a failed write, stay on the writing side. A busy database is taken for
        // the archive only when there is no destination that could be the one held.
        const Trouble trouble = failureTrouble(*database);
        // A read of the archive that failed on its disk, or found the database damaged.
        const bool readSide = trouble == Trouble::damaged || database->extendedCode() == (10 | (1 << 8)) ||
                              (trouble == Trouble::busy && places.writing.empty());
        return wordsFor(trouble, {}, readSide, places);
    }
    return std::nullopt;
}

}  // namespace cobaltmere::archive
