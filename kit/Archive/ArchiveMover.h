#pragma once

#include "Archive/ArchiveVerifier.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace cobaltmere::archive {

// Moving an archive to another folder in two separate steps. copy() copies the whole archive
// into an empty folder, migrates the copy when its schema is behind, and proves that it holds
// the same archive and verifies; the source is only read. Later, removeOldCopy() deletes the
// old folder only after checking once more that both hold the same archive, that nothing was
// imported into the old one since, and that the kept copy verifies.
//
// Both run synchronously on the caller's thread, use only their own connections and take no
// archive lock.
struct ArchiveMover {
    ArchiveMover() = delete;

    struct Result {
        std::filesystem::path destination;  // standardized
        int filesCopied = 0;                // the database and every file copied beside it
        std::int64_t bytesCopied = 0;       // their sizes at the destination
        ArchiveVerifier::Report verification;
        // The destination folder was there (empty) before the copy: discarding empties it again.
        bool destinationExisted = false;
        friend bool operator==(const Result&, const Result&) = default;
    };

    // what() is the sentence shown to the owner.
    class MoveError : public std::runtime_error {
    public:
        enum class Kind {
            sourceIsNotAnArchive,     // "there is no archive at <path>"
            destinationNotEmpty,      // "the folder <path> is not empty"
            copyFailed,               // "the copy failed: <reason>", a file system's or SQLite's
                                      //  failure said by FailureWords
            verificationFailed,       // "the copy did not verify: <reason>"
            destinationInsideSource,  // "the new location is inside the archive itself"
            oldCopyChangedSinceMove,  // "the old copy holds <n> import(s) that the current copy
                                      //  lacks; nothing was deleted"
            oldCopyWrittenSinceMove,  // "the old copy holds <n> record(s) that the current copy
                                      //  lacks; nothing was deleted"
            notEnoughSpace,           // "the new place has <free> free, and the archive needs
                                      //  <needed>", sizes as formatByteCount
            cancelled,                // "the move was cancelled"
        };
        static MoveError sourceIsNotAnArchive(const std::string& path);
        static MoveError destinationNotEmpty(const std::string& path);
        static MoveError copyFailed(const std::string& reason);
        static MoveError verificationFailed(const std::string& reason);
        static MoveError destinationInsideSource();
        static MoveError oldCopyChangedSinceMove(int importsMissingFromKeptCopy);
        static MoveError oldCopyWrittenSinceMove(std::int64_t recordsMissingFromKeptCopy);
        static MoveError notEnoughSpace(std::int64_t needed, std::int64_t free);
        static MoveError cancelled();

        Kind kind() const { return kind_; }
        // The path, the reason or the count in decimal; empty for destinationInsideSource.
        const std::string& detail() const { return detail_; }
        // The folder of a copy that failed or was stopped and could not be removed (or emptied
        // again); none when it was.
        const std::optional<std::filesystem::path>& copyLeftAt() const { return copyLeftAt_; }
        MoveError withCopyLeftAt(std::filesystem::path folder) const;
        // The library's own text of the failure behind a copyFailed or verificationFailed (the
        // file system's or SQLite's, paths and all), for the log only: what() says it in the
        // owner's words. Empty when the failure was the program's own.
        const std::string& cause() const { return cause_; }
        MoveError withCause(std::string libraryText) const;
        friend bool operator==(const MoveError& a, const MoveError& b) {
            return a.kind_ == b.kind_ && a.detail_ == b.detail_;
        }

    private:
        MoveError(Kind kind, std::string detail, const std::string& description);
        Kind kind_;
        std::string detail_;
        std::optional<std::filesystem::path> copyLeftAt_;
        std::string cause_;
    };

    // Phase, done, total; called synchronously on the copying thread. The phases, in order:
    // "database" (pages of the database copied, pages in all), "copy" (attachment files copied,
    // files in all; none when there are none), "sync" (0, 0: the copy is made durable),
    // "verify" (the verifier's rows), "databaseCheck" (0, 0 as the database check of the copy
    // begins, then 1, 2, … as it goes on; its length is not known beforehand).
    using Progress = std::function<void(std::string_view phase, int done, int total)>;

    // Bytes an unprivileged writer may still use on the volume that holds a path; absent when
    // it cannot be asked.
    using FreeSpace = std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;

    struct Options {
        Progress progress;
        // A stop requested at any moment of copy() undoes the copy and throws MoveError
        // cancelled: it is looked at between pages of the database copy, between files, while
        // the database is checked (which it interrupts), and once more before copy() returns.
        std::stop_token stop;
        // Pages of the database copied in one step between two looks at `stop`; 0 or less
        // copies the whole database in one step.
        int databasePagesPerStep = 1024;
        // statvfs of the nearest existing folder of the destination when empty.
        FreeSpace freeSpace;
        // Called with the destination once every check has passed, right before the copy writes
        // its first byte there: from now on a copy may be left at that place. A throw ends the
        // copy with nothing written.
        std::function<void(const std::filesystem::path& destination)> beginning;
    };

    // The file a copy writes into its destination before anything else and removes only when it
    // is undone or used (finishCopy): a folder holding it is an unfinished copy.
    static constexpr const char* unfinishedCopyMark = ".cobaltmere-unfinished-copy";

    // Copies the archive at `from` into `to`, which must be missing or empty (a ".DS_Store"
    // is tolerated), and returns what was copied with the copy's verification. Before anything
    // is written, a destination volume with less room than the copy needs is refused
    // (notEnoughSpace). The copy is marked unfinished (unfinishedCopyMark) until finishCopy. Any failure after the checks first undoes the copy (a folder that did
    // not exist is removed; one that did is emptied again), then throws MoveError copyFailed,
    // verificationFailed or cancelled, with copyLeftAt() set when the copy could not be undone.
    // A failure of the copy itself is reported as that failure, also when a stop came after it.
    static Result copy(const std::filesystem::path& from, const std::filesystem::path& to,
                       const Progress& progress = {});
    static Result copy(const std::filesystem::path& from, const std::filesystem::path& to, const Options& options);

    // Deletes the archive folder `at` after checking that `keeping` holds the same archive,
    // lies outside it, verifies cleanly, and holds every row `at` holds, unchanged: an import
    // run that is missing or differs (one that went on in the old folder after the copy) is
    // refused as oldCopyChangedSinceMove, any other row as oldCopyWrittenSinceMove. Throws
    // MoveError for each refusal (nothing is deleted then), ArchiveError or SQLiteError when
    // either cannot be opened, std::filesystem::filesystem_error when deleting fails.
    // Undoes a copy that copy() returned, as it undoes a failed one: for a move stopped after
    // the copy was made and before it was used. Goes on past a failure, then throws
    // std::filesystem::filesystem_error for the first thing it could not remove.
    static void discardCopy(const Result& copied);
    // The copy is in use now: its unfinished mark goes. Throws std::filesystem::filesystem_error.
    static void finishCopy(const std::filesystem::path& destination);
    // Whether `folder` holds a copy marked unfinished.
    static bool isUnfinishedCopy(const std::filesystem::path& folder);
    // Removes what a copy left in `folder` when its process ended before the copy was undone:
    // the parts of an archive a copy writes, its mark, then the folder itself once it is empty.
    // Only a folder that still holds the mark is touched: answers false, having changed nothing,
    // for any other (a complete archive, a folder emptied by hand, one that is gone). Throws as
    // discardCopy does.
    static bool removeLeftCopy(const std::filesystem::path& folder);

    static void removeOldCopy(const std::filesystem::path& at, const std::filesystem::path& keeping);
};

}  // namespace cobaltmere::archive
