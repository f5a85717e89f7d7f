/*
 * Creates the state of a run together with its database rows. Each factory takes one start time,
 * inserts the import_run and source rows in a single transaction, and uses the new row id to name
 * the staging folder and head the report. The backup factory copies its identity from the
 * descriptor, the Mac factory from LiveCapture's constants. Neither creates the staging folder;
 * only its path is worked out here.
 */
#include "Importer/RunState.h"

#include "Archive/ImportSource.h"
#include "Importer/ImportEngine.h"

#include <chrono>
#include <string>
#include <utility>

namespace cobaltmere::importer {

namespace {

// Nine values are bound, in column order with status left out because it is a literal: start,
// path, udid, device, product, version, backup date, encrypted, app version.
constexpr const char* kInsertBackupRun =
    "INSERT INTO import_run (started_at, status, backup_path, backup_udid, device_name, product_type, ios_version,\n"
    "  backup_date, backup_encrypted, app_version) VALUES (?, 'running', ?, ?, ?, ?, ?, ?, ?, ?)";
// Same columns, but five bound values: start, path, udid, device and app version. The rest are
// fixed in the text, so the bind list in forMacCapture must stay shorter than the one in
// forBackup.
constexpr const char* kInsertMacRun =
    "INSERT INTO import_run (started_at, status, backup_path, backup_udid, device_name, product_type, ios_version,\n"
    "  backup_date, backup_encrypted, app_version) VALUES (?, 'running', ?, ?, ?, NULL, NULL, NULL, 0, ?)";

// Cut to whole microseconds, as finish does for the end time, so both ends of a run have the same
// grain.
archive::Date now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// Keeps the fraction: 1,500,000 microseconds after the epoch gives 1.5.
double secondsSince1970Of(archive::Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// Run 12 gets "run-12" under the staging folder. The row id keeps the folders of different runs
// apart.
std::filesystem::path stagingFolder(const ImportEngine& engine, std::int64_t runID) {
    return engine.archive.layout.staging() / ("run-" + std::to_string(runID));
}

}  // namespace

// Parameters share the members' names; inside the parentheses the name means the parameter, so the
// moves take from the arguments.
RunState::RunState(std::int64_t runID, archive::Date startedAt, std::filesystem::path staging,
                   archive::ImportReport report, bool writesReportFile)
    : runID(runID),
      startedAt(startedAt),
      staging(std::move(staging)),
      report(std::move(report)),
      writesReportFile(writesReportFile) {}

std::unique_ptr<RunState> RunState::forBackup(ImportEngine& engine, const backupkit::BackupDescriptor& descriptor) {
    const archive::Date startedAt = now();
    sqlitekit::Connection& connection = engine.connection();
    std::optional<double> backupDate;
    // Without a last backup date the optional stays empty and the column is bound as null.
    if (descriptor.lastBackupDate) backupDate.emplace(secondsSince1970Of(*descriptor.lastBackupDate));
    const std::int64_t runID = connection.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        connection.run(kInsertBackupRun, secondsSince1970Of(startedAt), descriptor.folder.string(), descriptor.udid,
                       descriptor.deviceName, descriptor.productType, descriptor.productVersion, backupDate,
                       descriptor.isEncrypted, engine.options.appVersion);
        // Read straight after the insert: a later insert on this connection, such as one made by
        // record, would change the value.
        const std::int64_t id = connection.lastInsertRowID();
        archive::ImportSources::record(archive::ImportSource::iphoneBackup, id, std::nullopt, std::nullopt, connection);
        return id;
    });

    // walPresent is only a starting value; stageDatabases sets it once it has looked for the
    // Messages log.
    archive::ImportReport::Backup backup{
        .udid = descriptor.udid,
        .deviceName = descriptor.deviceName,
        .productType = descriptor.productType,
        .iosVersion = descriptor.productVersion,
        .backupDate = descriptor.lastBackupDate,
        .encrypted = descriptor.isEncrypted,
        .manifestVersion = descriptor.manifestVersion,
        .walPresent = false,
    };
    archive::ImportReport report(runID, startedAt, archive::ImportReport::Status::running, engine.options.appVersion,
                                 engine.options.copyConcurrency, std::move(backup));
    // The constructor is private, so std::make_unique cannot reach it. The object is made after
    // the transaction has returned, so a run that was rolled back has no RunState.
    return std::unique_ptr<RunState>(
        new RunState(runID, startedAt, stagingFolder(engine, runID), std::move(report), true));
}

std::unique_ptr<RunState> RunState::forMacCapture(ImportEngine& engine, const std::filesystem::path& macFolder,
                                                  std::optional<std::int64_t> highRowID,
                                                  std::optional<std::string> highGUID, bool walPresent) {
    const archive::Date startedAt = now();
    sqlitekit::Connection& connection = engine.connection();
    const std::int64_t runID = connection.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        connection.run(kInsertMacRun, secondsSince1970Of(startedAt), macFolder.string(), LiveCapture::sourceIdentifier, LiveCapture::deviceName,
                       engine.options.appVersion);
        const std::int64_t id = connection.lastInsertRowID();
        // The high row id and guid go only into the source row; RunState does not keep them.
        archive::ImportSources::record(archive::ImportSource::macMessages, id, highRowID, highGUID, connection);
        return id;
    });

    // Fields not named here keep their defaults. Unlike a backup run, walPresent is already known
    // and comes from the caller.
    archive::ImportReport::Backup backup{.udid = std::string(LiveCapture::sourceIdentifier),
                                         .deviceName = std::string(LiveCapture::deviceName),
                                         .walPresent = walPresent};
    archive::ImportReport report(runID, startedAt, archive::ImportReport::Status::running, engine.options.appVersion,
                                 engine.options.copyConcurrency, std::move(backup));
    report.source = std::string(archive::toText(archive::ImportSource::macMessages));
    return std::unique_ptr<RunState>(
        new RunState(runID, startedAt, stagingFolder(engine, runID), std::move(report), false));
}

}  // namespace cobaltmere::importer
