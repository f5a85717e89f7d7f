/*
 * Checks what a run writes down as it begins, for an iPhone backup and for a capture from this
 * Mac, and how its message counts are verified. The tests create a RunState through its two
 * factory functions without calling the engine's run(), then compare the database rows with the
 * report held in memory. Because no stage runs, the counts stay as the test sets them and no
 * messages are stored.
 */
#include "EngineFixtures.h"

#include "Importer/ImportReportFile.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using testing::RunFixture;
using testing::TestEngine;

TEST(RunState, ABackupRunRecordsWhatTheBackupSaysAndNullForWhatItLacks) {
    RunFixture fixture;
    testsupport::SyntheticBackup source = testing::emptyBackup(fixture.scratch.path());
    source.deviceName = std::nullopt;
    source.productType = std::nullopt;
    source.productVersion = std::nullopt;
    source.lastBackupDate = std::nullopt;
    const auto backup = fixture.write(source);
    ImportOptions options;
    options.appVersion = "9.8.7";
    options.copyConcurrency = 3;
    TestEngine engine(fixture.archive.archive(), options);

    const auto run = RunState::forBackup(engine, backup);

    EXPECT_EQ(fixture.column("SELECT status || '|' || backup_path || '|' || backup_udid || '|' || backup_encrypted || "
                             "'|' || app_version FROM import_run"),
              "running|" + backup.folder.string() + "|" + backup.udid + "|0|9.8.7");
    // Tested with IS NULL, since a null inside the joined text above would have turned all of it
    // into null.
    EXPECT_EQ(fixture.count("SELECT count(*) FROM import_run WHERE device_name IS NULL AND product_type IS NULL AND "
                            "ios_version IS NULL AND backup_date IS NULL"),
              1);
    EXPECT_EQ(fixture.column("SELECT source FROM import_source WHERE import_id = " + std::to_string(run->runID)),
              "iphone_backup");
    // The folder is named after the run's id, so run 7 stages in "run-7" and two runs of one
    // archive do not share a folder.
    EXPECT_EQ(run->staging, fixture.archive.archive().layout.staging() / ("run-" + std::to_string(run->runID)));
    EXPECT_TRUE(run->writesReportFile);
    EXPECT_EQ(run->report.status, ImportReport::Status::running);
    EXPECT_EQ(run->report.appVersion, "9.8.7");
    EXPECT_EQ(run->report.copyConcurrency, 3);
    // The structs are compared whole, so fields not named here must still have their defaults.
    EXPECT_EQ(run->report.backup, (ImportReport::Backup{.udid = backup.udid, .manifestVersion = "10.0"}));
    // The report leaves its source empty for a backup, although the import_source row names one.
    EXPECT_EQ(run->report.source, std::nullopt);
}

TEST(RunState, ACapturePassIsRecordedAsThisMacAndWritesNoReportFile) {
    RunFixture fixture;
    TestEngine engine(fixture.archive.archive(), ImportOptions());
    // The row id and guid come back as the high mark in import_source, and the last argument as
    // walPresent in the report. The path is only recorded: the test makes no such folder.
    const auto run = RunState::forMacCapture(engine, "/home/owner/Library/Messages", 41, "guid-41", true);

    EXPECT_EQ(fixture.column("SELECT backup_path || '|' || backup_udid || '|' || device_name || '|' || "
                             "backup_encrypted FROM import_run"),
              "/home/owner/Library/Messages|mac-messages|This Mac|0");
    EXPECT_EQ(fixture.column("SELECT source || '|' || high_rowid || '|' || high_guid FROM import_source"),
              "mac_messages|41|guid-41");
    EXPECT_FALSE(run->writesReportFile);
    EXPECT_EQ(run->report.source, "mac_messages");
    EXPECT_EQ(run->report.backup,
              (ImportReport::Backup{.udid = "mac-messages", .deviceName = "This Mac", .walPresent = true}));

    // Finishing is called directly, with no stage before it, to show that the row gets its final
    // report while the imports folder stays empty.
    const ImportReport report = engine.finish(*run, ImportReport::Status::completed, std::nullopt);

    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"completed"});
    EXPECT_TRUE(std::filesystem::is_empty(fixture.archive.archive().layout.imports()));
    EXPECT_EQ(fixture.column("SELECT report_json FROM import_run"), report.json());
}

TEST(RunState, TheCountCheckNamesEachDifference) {
    RunFixture fixture;
    const auto backup = fixture.write(testing::emptyBackup(fixture.scratch.path()));
    TestEngine engine(fixture.archive.archive(), ImportOptions());
    const auto run = RunState::forBackup(engine, backup);
    struct Case {
        std::int64_t inSource;
        std::int64_t read;
        const char* reason;
    };
    // The first two cases differ in either direction, so reading too many messages is refused just
    // as reading too few.
    const Case cases[] = {
        {3, 2, "messages_read 2 != source_message_count 3"},
        {0, 1, "messages_read 1 != source_message_count 0"},
        // Equal counts, but the run stored no sighting for the message it read.
        {1, 1, "1 messages read but 0 stored"},
    };
    for (const Case& c : cases) {
        // One run serves all the cases; only these two counts change, and the number stored stays
        // zero.
        run->report.counts.messagesInSource = c.inSource;
        run->report.counts.messagesRead = c.read;
        EXPECT_EQ(testsupport::thrownText<ImportEngine::RunFailure>([&] { engine.verifyCounts(*run); }), c.reason);
    }
    // The last case left both counts at 1. At zero, source, read and stored agree, so an empty
    // backup passes.
    run->report.counts.messagesInSource = 0;
    run->report.counts.messagesRead = 0;
    EXPECT_NO_THROW(engine.verifyCounts(*run));
}

}  // namespace
}  // namespace cobaltmere::importer
