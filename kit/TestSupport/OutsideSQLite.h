#pragma once

#include <chrono>
#include <filesystem>
#include <sys/types.h>

namespace cobaltmere::testsupport {

// Another program using SQLite on a database, as a database browser, a backup script or the
// sqlite3 shell would: a fresh process of this very test program (started anew, so it shares
// none of this process's SQLite state or locks), told through its environment what to do.
class OutsideSQLite {
public:
    enum class Act {
        // Open read-write, count the schema's rows, close: one query of the sqlite3 shell. The
        // last connection to close checkpoints the log and deletes "-wal" and "-shm".
        read,
        // Ask at once (no busy timeout) for the database file's exclusive lock, as SQLite does
        // before it deletes the log.
        exclusiveLock,
        // A read transaction, held until released.
        holdRead,
        // BEGIN EXCLUSIVE, held until released: an outside writer.
        holdExclusive,
    };

    // Runs an act that ends by itself; SQLite's primary result code it ended with (0 when every
    // step succeeded). Throws when the process could not start or did not end by the deadline.
    static int run(Act act, const std::filesystem::path& database,
                   std::chrono::milliseconds deadline = std::chrono::seconds(60));

    // Starts a holding act and returns once its hold is taken; throws when it could not be
    // taken (the text names SQLite's result code) or was not by the deadline.
    OutsideSQLite(Act act, const std::filesystem::path& database,
                  std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // Releases the hold if still held.
    ~OutsideSQLite();
    OutsideSQLite(const OutsideSQLite&) = delete;
    OutsideSQLite& operator=(const OutsideSQLite&) = delete;

    // Ends the hold and waits for the process; SQLite's primary result code of the hold's end.
    int release(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    pid_t pid() const { return pid_; }

    // Called by this helper's own start-up: in a process started as an outside program, does
    // its act and ends the process. Nothing to call from tests.
    static bool actIfAsked();

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

}  // namespace cobaltmere::testsupport
