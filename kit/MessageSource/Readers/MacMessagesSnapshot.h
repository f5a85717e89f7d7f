#pragma once

#include "MessageSource/Readers/MacMessagesFolder.h"
#include "MessageSource/Readers/SMSDatabase.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace cobaltmere::messagesource {

// Why no copy of a Mac's Messages database could be had. what() is the sentence:
//   noDatabase           "no Messages database at <path of chat.db>"
//   unstable             "no consistent copy of this Mac's Messages database after <n> attempts (<last reason>)"
//   needsFullDiskAccess  "macOS does not let Cobaltmere read this Mac's Messages without Full Disk Access"
class MacSnapshotError : public std::exception {
public:
    enum class Kind { noDatabase, unstable, needsFullDiskAccess };

    static MacSnapshotError noDatabase(std::string path);
    static MacSnapshotError unstable(int attempts, std::string lastReason);
    static MacSnapshotError needsFullDiskAccess();

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    int attempts() const { return attempts_; }
    const std::string& lastReason() const { return lastReason_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const MacSnapshotError& lhs, const MacSnapshotError& rhs) {
        return lhs.kind_ == rhs.kind_ && lhs.path_ == rhs.path_ && lhs.attempts_ == rhs.attempts_ &&
               lhs.lastReason_ == rhs.lastReason_;
    }

private:
    MacSnapshotError(Kind kind, std::string path, int attempts, std::string lastReason);

    Kind kind_;
    std::string path_;
    int attempts_;
    std::string lastReason_;
    std::string description_;
};

std::ostream& operator<<(std::ostream& out, const MacSnapshotError& error);

// A consistent copy of a Mac's Messages database: "chat.db" with its "-wal" and "-shm" copied
// into a private folder ("mac-" and a new UUID, mode 0700) inside a staging parent, accepted only
// when none of the three files changed while they were copied and the copy opens and passes
// SQLite's quick check, and handed back opened by SMSDatabase (which has folded the copied log in).
//
// The caller owns a snapshot and discards it; a snapshot that is destroyed without discard()
// closes its reader but leaves its folder for the importer to clear from the staging parent.
class MacMessagesSnapshot {
public:
    using BeforeCheck = std::function<void()>;
    // Given the number of the attempt that just failed.
    using Pause = std::function<void(int)>;

    // Sleeps the attempt number times 40 milliseconds.
    static void defaultPause(int attempt);

    // Takes a snapshot of `from` inside `stagingParent` (created with mode 0700 when missing),
    // trying at most `maxAttempts` times (at least once). `beforeCheck` runs once per attempt
    // between the copy and the second look at the files; `pause` runs after every failed attempt
    // but the last. Blocks the calling thread.
    //
    // Throws MacSnapshotError: needsFullDiskAccess or noDatabase before anything is created (or
    // noDatabase when the database vanished before an attempt), unstable when every attempt saw
    // a change or an unreadable copy. File system errors while creating folders or copying
    // propagate as std::filesystem::filesystem_error without a retry. A failed attempt's folder
    // is removed before the next attempt or the error.
    static std::unique_ptr<MacMessagesSnapshot> take(const MacMessagesFolder& from,
                                                     const std::filesystem::path& stagingParent, int maxAttempts,
                                                     const BeforeCheck& beforeCheck = {},
                                                     const Pause& pause = defaultPause);

    MacMessagesSnapshot(const MacMessagesSnapshot&) = delete;
    MacMessagesSnapshot& operator=(const MacMessagesSnapshot&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& databaseURL() const { return databaseURL_; }
    SMSDatabase& database() const { return *database_; }
    // The attempt, counted from 1, that produced the copy.
    int attempts() const { return attempts_; }
    // The bytes copied from "-wal"; 0 when there was none.
    std::int64_t walBytes() const { return walBytes_; }

    // Closes the reader and removes the folder with everything in it; a removal error is ignored.
    void discard();

private:
    MacMessagesSnapshot(std::filesystem::path folder, std::unique_ptr<SMSDatabase> database, int attempts,
                        std::int64_t walBytes);

    const std::filesystem::path folder_;
    const std::filesystem::path databaseURL_;
    const std::unique_ptr<SMSDatabase> database_;
    const int attempts_;
    const std::int64_t walBytes_;
};

}  // namespace cobaltmere::messagesource
