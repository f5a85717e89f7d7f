#pragma once

#include "SQLiteKit/Connection.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Which kind of source an import run read: an iPhone backup, or this Mac's Messages database.
// Every run's source is recorded in import_source beside its import_run row.
namespace cobaltmere::archive {

enum class ImportSource { iphoneBackup, macMessages };

// Every source, in this order.
inline constexpr std::array<ImportSource, 2> kAllImportSources = {ImportSource::iphoneBackup,
                                                                   ImportSource::macMessages};

// The stored word: "iphone_backup", "mac_messages".
std::string_view toText(ImportSource source);
// Exactly one of the two words (case-sensitive), else nothing.
std::optional<ImportSource> importSourceFromText(std::string_view word);

// The statements that write and read the run sources. Stateless; each runs on the caller's
// thread with the connection it is given, and passes SQLite errors on unchanged.
struct ImportSources {
    ImportSources() = delete;

    // The view of the import_run rows of iPhone-backup runs.
    static constexpr std::string_view backupRuns = "backup_import_run";
    // The view of the import_run rows of capture passes, with their high_rowid and high_guid.
    static constexpr std::string_view macRuns = "mac_import_run";

    // Inserts the run's import_source row. Call it in the transaction that inserts the run's
    // import_run row, right after it: a backup import passes no row id and no guid; a capture
    // pass passes the highest message row id of the Mac's database and that row's guid (both
    // absent when the database holds no message), where the next pass continues.
    static void record(ImportSource source, std::int64_t runID, std::optional<std::int64_t> highRowID,
                       const std::optional<std::string>& highGUID, sqlitekit::Connection& connection);

    // The id of the newest completed iPhone-backup run; nothing when none has completed.
    // Running, failed and cancelled runs and every capture pass are ignored.
    static std::optional<std::int64_t> latestCompletedBackupRun(sqlitekit::Connection& connection);

    // The run's source: macMessages exactly when its source row says "mac_messages"; a run
    // without a source row (older archives) or with any other word was a backup import.
    static ImportSource of(std::int64_t runID, sqlitekit::Connection& connection);
};

}  // namespace cobaltmere::archive
