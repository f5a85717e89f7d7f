#pragma once

#include "Cleanup/BackupFreshness.h"
#include "SQLiteKit/Connection.h"
#include "TestSupport/FixtureArchive.h"

#include <cstdint>
#include <string>

namespace cobaltmere::cleanup::testing {

// A connection to the fixture's database without the archive's write policy, for rows no
// writer of the program would make (a run status outside the four words, a removed row).
inline sqlitekit::Connection rawConnection(testsupport::FixtureArchive& fixture) {
    return sqlitekit::Connection(
        (fixture.root() / "archive.sqlite").string(),
        sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false, 5000));
}

// An iPhone-backup run row whose status is none of the four words; the schema's own check is
// switched off for it, as a damaged or foreign archive might hold one.
inline std::int64_t addRunWithStatus(testsupport::FixtureArchive& fixture, const std::string& status,
                                     const std::string& udid = "00008110-000A1B2C3D4E5F60") {
    auto connection = rawConnection(fixture);
    connection.execute("PRAGMA ignore_check_constraints = ON");
    connection.run("INSERT INTO import_run (started_at, status, backup_path, backup_udid, backup_encrypted, app_version)"
                   " VALUES (1700000900.0, ?, '/backups/x', ?, 0, 'test')",
                   status, udid);
    const std::int64_t id = connection.lastInsertRowID();
    connection.run("INSERT INTO import_source (import_id, source) VALUES (?, 'iphone_backup')", id);
    return id;
}

inline Date at(double secondsSince1970) { return dateFromSeconds(secondsSince1970); }

// Answers a newer backup (of 1'800'000'000) for the runs of one phone, current for the others.
class OnePhoneBehind final : public BackupFreshnessProbe {
public:
    explicit OnePhoneBehind(std::string udid) : udid(std::move(udid)) {}
    BackupFreshness freshness(const ImportRunSummary& run) const override {
        return run.backupUDID == udid ? BackupFreshness::newerBackup(at(1'800'000'000.0)) : BackupFreshness::current();
    }
    const std::string udid;
};

}  // namespace cobaltmere::cleanup::testing
