#pragma once

#include "Archive/Archive.h"
#include "SQLiteKit/Connection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cobaltmere::importer {

// Cleans up after runs that a crash or a quit cut off. Call it with an archive opened for
// writing while holding the ImportLock, before a new run is recorded: under the lock, any row
// still "running" belongs to a run that no longer exists.
struct ImportRecovery {
    ImportRecovery() = delete;

    struct Recovered {
        // The runs set to "cancelled", ascending.
        std::vector<std::int64_t> cancelledRunIDs;
        // backup_path of the newest iPhone-backup run that was still "running" before recovery;
        // nothing when there was none or its path is null.
        std::optional<std::string> resumeBackupPath;
        // Entries removed from attachments/.tmp and staging.
        std::int64_t removedTemporaryFiles = 0;

        friend bool operator==(const Recovered&, const Recovered&) = default;
    };

    // Marks every run still "running" (backup imports and capture passes alike) as "cancelled",
    // all with the same finish time, each by its own statement; then removes every entry of
    // attachments/.tmp and of staging whose name does not begin with "keep-" (the attachment
    // store's set-aside verified copies). A folder that cannot be listed counts as empty; an
    // entry that cannot be removed is skipped and not counted.
    //
    // Throws the SQLiteError of the first statement that fails; updates already made stay, and
    // the folders are then left as they are.
    static Recovered recover(archive::Archive& archive);

    // The newest iPhone-backup run still "running", with its backup path; nothing when there is
    // none or its id or path is null. Changes nothing; throws SQLiteError.
    static std::optional<std::pair<std::int64_t, std::string>> interruptedRun(sqlitekit::Connection& connection);

    // The name prefix of entries recovery never removes.
    static constexpr const char* keptPrefix = "keep-";
};

}  // namespace cobaltmere::importer
