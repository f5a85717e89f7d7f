/*
 * Checks how an import run is tied to its source, an iPhone backup or the Mac's own messages.
 * ImportSources::record writes one import_source row for an import_run row, and the lookups read
 * the two tables back. The rule running through the lookups is that a run without a source row
 * counts as a backup, so runs are made both through the fixture and by insertRun(), which leaves
 * that row out.
 */
#include "Archive/ImportSource.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

namespace cobaltmere::archive {
namespace {

using testsupport::FixtureArchive;
using testsupport::ImportRunFixture;

TEST(ImportSourceWords, RoundTripAndRejectOtherWords) {
    // The literal words are checked as well as the round trip, because they are stored in the
    // import_source table; a round trip alone would still pass after both directions were renamed.
    EXPECT_EQ(toText(ImportSource::iphoneBackup), "iphone_backup");
    EXPECT_EQ(toText(ImportSource::macMessages), "mac_messages");
    for (const ImportSource source : kAllImportSources) EXPECT_EQ(importSourceFromText(toText(source)), source);
    EXPECT_EQ(importSourceFromText("Mac_Messages"), std::nullopt);
    EXPECT_EQ(importSourceFromText(""), std::nullopt);
}

// An import_run row as the importer inserts it, without a source row.
std::int64_t insertRun(FixtureArchive& fixture, const std::string& status) {
    fixture.connection().run(
        "INSERT INTO import_run (started_at, status, backup_path, backup_udid, backup_encrypted, app_version) "
        "VALUES (1700000000.0, ?, '/b', 'udid', 0, 'test')",
        status);
    // Must directly follow the insert on the same connection, since a later insert would change
    // the value.
    return fixture.connection().lastInsertRowID();
}

TEST(ImportSourceRecord, WritesTheSourceWordAndHighWaterMark) {
    FixtureArchive fixture;
    const std::int64_t backup = insertRun(fixture, "running");
    const std::int64_t pass = insertRun(fixture, "running");
    // A backup has no high-water mark here: the two empty optionals must be stored as SQL NULL,
    // not as 0 or empty text.
    ImportSources::record(ImportSource::iphoneBackup, backup, std::nullopt, std::nullopt, fixture.connection());
    ImportSources::record(ImportSource::macMessages, pass, 812, std::string("G-812"), fixture.connection());

    const auto rows = fixture.connection().query(
        "SELECT import_id, source, high_rowid, high_guid FROM import_source ORDER BY import_id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].string("source"), "iphone_backup");
    EXPECT_TRUE(rows[0].isNull("high_rowid"));
    EXPECT_TRUE(rows[0].isNull("high_guid"));
    EXPECT_EQ(rows[1].string("source"), "mac_messages");
    EXPECT_EQ(rows[1].int64("high_rowid"), 812);
    EXPECT_EQ(rows[1].string("high_guid"), "G-812");

    // macRuns is spliced in after FROM and must yield the Mac pass alone, with the run's own id
    // next to its high-water mark.
    const auto passes = fixture.connection().query(
        "SELECT id, high_rowid, high_guid FROM " + std::string(ImportSources::macRuns));
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].int64("id"), pass);
    EXPECT_EQ(passes[0].int64("high_rowid"), 812);
}

TEST(ImportSourceRecord, PassesTheStatementErrorOn) {
    FixtureArchive fixture;
    // No import_run row 99: the foreign key refuses the source row.
    EXPECT_THROW(ImportSources::record(ImportSource::iphoneBackup, 99, std::nullopt, std::nullopt, fixture.connection()),
                 sqlitekit::SQLiteError);
    // The refused insert must leave nothing behind.
    EXPECT_EQ(fixture.connection().scalarInt("SELECT count(*) FROM import_source"), 0);
}

TEST(LatestCompletedBackupRun, IgnoresUnfinishedRunsAndCapturePasses) {
    FixtureArchive fixture;
    EXPECT_EQ(ImportSources::latestCompletedBackupRun(fixture.connection()), std::nullopt);

    // The numbers at the line ends are the ids the runs receive, counted from 1 in a new archive.
    fixture.addImportRun({.status = "failed"});                                    // 1
    const std::int64_t second = fixture.addImportRun({.status = "completed"});     // 2
    fixture.addImportRun({.status = "cancelled"});                                 // 3
    fixture.addImportRun({.source = "mac_messages", .status = "completed"});       // 4
    fixture.addImportRun({.status = "running"});                                   // 5
    // Run 4 is also completed and is newer, but it is a Mac pass, so the answer stays at run 2.
    EXPECT_EQ(ImportSources::latestCompletedBackupRun(fixture.connection()), second);

    // Places a Mac pass on either side of run 7, so neither the newest run nor the newest
    // completed one is the right answer.
    fixture.addImportRun({.source = "mac_messages", .status = "completed"});       // 6
    const std::int64_t seventh = fixture.addImportRun({.status = "completed"});    // 7
    fixture.addImportRun({.source = "mac_messages", .status = "completed"});       // 8
    EXPECT_EQ(seventh, 7);
    EXPECT_EQ(ImportSources::latestCompletedBackupRun(fixture.connection()), 7);
}

// Finding such a run requires a query that keeps import_run rows with no match in import_source; a
// plain inner join would drop them.
TEST(LatestCompletedBackupRun, CountsARunWithoutSourceRowAsABackup) {
    FixtureArchive fixture;
    const std::int64_t legacy = insertRun(fixture, "completed");
    EXPECT_EQ(ImportSources::latestCompletedBackupRun(fixture.connection()), legacy);
}

TEST(ImportSourceOf, IsMacOnlyForAMacSourceRow) {
    FixtureArchive fixture;
    const std::int64_t backup = fixture.addImportRun();
    const std::int64_t pass = fixture.addImportRun({.source = "mac_messages"});
    const std::int64_t legacy = insertRun(fixture, "completed");
    EXPECT_EQ(ImportSources::of(backup, fixture.connection()), ImportSource::iphoneBackup);
    EXPECT_EQ(ImportSources::of(pass, fixture.connection()), ImportSource::macMessages);
    EXPECT_EQ(ImportSources::of(legacy, fixture.connection()), ImportSource::iphoneBackup);
    // An id with no run at all also gives iphoneBackup, without an error, so the result does not
    // tell a caller whether the run exists.
    EXPECT_EQ(ImportSources::of(12345, fixture.connection()), ImportSource::iphoneBackup);
}

}  // namespace
}  // namespace cobaltmere::archive
