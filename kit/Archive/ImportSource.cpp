/*
 * Turns the two import sources into their stored words and back, and keeps the SQL that writes a
 * run's import_source row and looks runs up again. record() and of() meet in that row: the word
 * toText() produces is the one of() compares with, so changing a word changes how runs already
 * stored are read.
 */
#include "Archive/ImportSource.h"

namespace cobaltmere::archive {

namespace {

constexpr std::string_view kInsertSource =
    "INSERT INTO import_source (import_id, source, high_rowid, high_guid) VALUES (?, ?, ?, ?)";
constexpr std::string_view kSourceOfRun = "SELECT source FROM import_source WHERE import_id = ?";

}  // namespace

std::string_view toText(ImportSource source) {
    switch (source) {
        case ImportSource::iphoneBackup: return "iphone_backup";
        case ImportSource::macMessages: return "mac_messages";
    }
    // Reached only by a value outside the enum; it falls back to the backup word, as of() falls
    // back to iphoneBackup.
    return "iphone_backup";
}

std::optional<ImportSource> importSourceFromText(std::string_view word) {
    for (const ImportSource source : kAllImportSources) {
        if (toText(source) == word) return source;
    }
    return std::nullopt;
}

void ImportSources::record(ImportSource source, std::int64_t runID, std::optional<std::int64_t> highRowID,
                           const std::optional<std::string>& highGUID, sqlitekit::Connection& connection) {
    connection.run(kInsertSource, runID, toText(source), highRowID, highGUID);
}

std::optional<std::int64_t> ImportSources::latestCompletedBackupRun(sqlitekit::Connection& connection) {
    const std::string sql =
        "SELECT id FROM " + std::string(backupRuns) + " WHERE status = 'completed' ORDER BY id DESC LIMIT 1";
    const auto rows = connection.query(sql);
    if (rows.empty()) return std::nullopt;
    return rows.front().int64("id");
}

ImportSource ImportSources::of(std::int64_t runID, sqlitekit::Connection& connection) {
    const auto rows = connection.query(kSourceOfRun, runID);
    // A NULL source compares unequal to the word and so counts as a backup too.
    if (!rows.empty() && rows.front().string("source") == toText(ImportSource::macMessages)) {
        return ImportSource::macMessages;
    }
    return ImportSource::iphoneBackup;
}

}  // namespace cobaltmere::archive
