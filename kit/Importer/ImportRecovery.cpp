/*
 * Cleans up after interrupted runs in a fixed order: read what is still "running", mark those rows
 * "cancelled", then delete leftover files. The reads come first because the updates erase the
 * status they select on. interruptedRun() relies on that status too, so it finds nothing once
 * recover() has succeeded.
 */
#include "Importer/ImportRecovery.h"

#include "Archive/ImportSource.h"

#include <chrono>
#include <system_error>

namespace cobaltmere::importer {

namespace {

double nowInSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t removeLeftovers(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return 0;
    // Paths are collected before any is removed, since deleting entries while a directory iterator
    // walks the folder may or may not affect what it returns. If the listing fails partway, the
    // entries found so far are still removed.
    std::vector<std::filesystem::path> doomed;
    for (const auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
        if (error) break;
        const std::string name = entries->path().filename().string();
        if (name.starts_with(ImportRecovery::keptPrefix)) continue;
        doomed.push_back(entries->path());
    }
    std::int64_t removed = 0;
    for (const auto& path : doomed) {
        std::error_code removeError;
        std::filesystem::remove_all(path, removeError);
        // Counts top-level entries: a folder holding ten files adds one, not eleven.
        if (!removeError) ++removed;
    }
    return removed;
}

// A folder's name is bytes, not always UTF-8; read as text it would come back with replacement
// characters and name a folder that does not exist.
std::optional<std::string> pathIn(const sqlitekit::Row& row) {
    const auto bytes = row.data("backup_path");
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

ImportRecovery::Recovered ImportRecovery::recover(archive::Archive& archive) {
    sqlitekit::Connection& connection = archive.connection;
    Recovered recovered;

    std::vector<std::int64_t> running;
    for (const auto& row : connection.query("SELECT id FROM import_run WHERE status = 'running' ORDER BY id")) {
        if (const auto id = row.int64("id")) running.push_back(*id);
    }
    // Only backup runs are considered here, while the list above takes every kind. If backup runs
    // 3 and 5 and capture pass 7 are running, all three get cancelled and the path comes from run
    // 5. The cast to BLOB keeps the path's exact bytes for pathIn().
    const std::string resumeSQL = "SELECT CAST(backup_path AS BLOB) AS backup_path FROM " +
                                  std::string(archive::ImportSources::backupRuns) + " WHERE status = 'running' ORDER BY id DESC LIMIT 1";
    if (const auto rows = connection.query(resumeSQL); !rows.empty()) {
        recovered.resumeBackupPath = pathIn(rows.front());
    }

    // Read once, so all runs cancelled together share one finish time, in seconds since the Unix
    // epoch with a fraction.
    const double now = nowInSeconds();
    for (const std::int64_t id : running) {
        connection.run("UPDATE import_run SET status = 'cancelled', finished_at = ? WHERE id = ? AND status = 'running'",
                       now, id);
        recovered.cancelledRunIDs.push_back(id);
    }

    recovered.removedTemporaryFiles += removeLeftovers(archive.layout.inFlight());
    recovered.removedTemporaryFiles += removeLeftovers(archive.layout.staging());
    return recovered;
}

std::optional<std::pair<std::int64_t, std::string>> ImportRecovery::interruptedRun(sqlitekit::Connection& connection) {
    const auto rows = connection.query("SELECT id, CAST(backup_path AS BLOB) AS backup_path FROM " +
                                       std::string(archive::ImportSources::backupRuns) +
                                       " WHERE status = 'running' ORDER BY id DESC LIMIT 1");
    if (rows.empty()) return std::nullopt;
    const auto id = rows.front().int64("id");
    const auto path = pathIn(rows.front());
    // Only the newest row is looked at; when its path is null the result is empty, even if an
    // older running backup has one.
    if (!id || !path) return std::nullopt;
    return std::make_pair(*id, *path);
}

}  // namespace cobaltmere::importer
