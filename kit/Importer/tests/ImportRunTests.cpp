/*
 * Runs the whole import engine on small synthetic backups and checks what a run leaves behind: its
 * events, its import_run row, its report file, the log, the intervals and the password. The order
 * of the engine's steps shows in these traces. A read-only archive or a held lock stops it before
 * recovery, an unready backup or absent password stops it after recovery but before a run is
 * recorded, and a wrong password fails a run already recorded. Rows left as running serve as
 * markers, since recovery turns them into cancelled.
 */
#include "EngineFixtures.h"

#include "Importer/ImportLock.h"
#include "Importer/ImportReportFile.h"
#include "Logging/Log.h"
#include "TestSupport/RecordingIntervalSink.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <functional>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using testing::RunFixture;
using testing::TestEngine;
using testsupport::thrown;

TEST(ImportRun, AnEmptyPlainBackupCompletesWithItsEventsRowAndReportFile) {
    RunFixture fixture;
    const auto backup = fixture.write(testing::emptyBackup(fixture.scratch.path()));
    auto intervals = std::make_shared<testsupport::RecordingIntervalSink>();
    auto log = std::make_shared<logging::MemoryLogSink>();
    // The log sink is shared by the process, so the previous one is kept and put back straight
    // after the run, before an assertion can leave the test.
    const auto previousLog = logging::installSink(log);
    ImportOptions options;
    options.intervals = intervals;
    TestEngine engine(fixture.archive.archive(), options);

    const ImportReport report = engine.run(backup, nullptr);
    logging::installSink(previousLog);

    EXPECT_EQ(report.status, ImportReport::Status::completed);
    EXPECT_EQ(report.failureReason, std::nullopt);
    using enum ImportStage;
    // The list is exact, order included. A plain backup has no unlock stage, so discover is
    // followed directly by stageDatabases.
    EXPECT_EQ(testing::sentEvents(engine),
              (std::vector<ImportEvent>{
                  ImportEvent::started(report.runID),     ImportEvent::stage(discover, 1),
                  ImportEvent::stage(stageDatabases, 0),  ImportEvent::stage(stageDatabases, 1),
                  ImportEvent::stage(contacts, 0),        ImportEvent::stage(contacts, 1),
                  ImportEvent::stage(handlesAndChats, 0), ImportEvent::stage(handlesAndChats, 1),
                  // An empty source has no batch, so no progress beyond the start.
                  ImportEvent::stage(messages, 0),
                  ImportEvent::stage(attachments, 0),     ImportEvent::stage(attachments, 1),
                  ImportEvent::stage(stats, 0),           ImportEvent::stage(stats, 1),
                  ImportEvent::stage(verifyAndFinish, 0), ImportEvent::stage(verifyAndFinish, 1),
                  ImportEvent::finished(report),
              }));

    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"completed"});
    const std::string stored =
        fixture.column("SELECT report_json FROM import_run WHERE id = " + std::to_string(report.runID)).value();
    // Both sides are decoded first, so this compares the reports and not their text. The file
    // below is held to the exact bytes.
    EXPECT_EQ(ImportReport::decode(stored), ImportReport::decode(report.json()));
    const auto file = fixture.archive.archive().layout.imports() / ImportReportFile::name(report);
    EXPECT_EQ(testsupport::readFile(file), report.json());
    // The run's own staging folder must be gone once it completes.
    EXPECT_FALSE(std::filesystem::exists(fixture.archive.archive().layout.staging() /
                                         ("run-" + std::to_string(report.runID))));
    // Opening a plain backup can take less than the report's resolution, so only its place in the total is checked.
    EXPECT_LE(report.timing.unlockSeconds, report.timing.totalSeconds);
    EXPECT_GE(report.timing.totalSeconds, report.timing.finishSeconds);

    const auto records = log->records();
    // Asserted before indexing, and exact: a successful run writes a single log record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "Import");
    EXPECT_EQ(records[0].level, logging::Level::info);
    // The redacted form keeps the run id and the count, so the line stays useful once private
    // values are masked.
    EXPECT_EQ(records[0].redacted(), "import " + std::to_string(report.runID) + " completed: 0 messages read");

    // One opening and one closing entry, so the interval is balanced.
    EXPECT_EQ(intervals->events(), (std::vector<std::string>{"+import", "-import"}));
}

}  // namespace
}  // namespace cobaltmere::importer

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using testing::RunFixture;
using testing::TestEngine;
using testsupport::thrown;

// Runs an import that is expected to throw and gives back its ImportError. The default null
// password suits plain backups, and also the case where an encrypted one gets none.
ImportError failureOf(ImportEngine& engine, const backupkit::BackupDescriptor& backup,
                      const std::shared_ptr<backupkit::SecureBytes>& password = nullptr) {
    return thrown<ImportError>([&] { engine.run(backup, password); });
}

// Adds a row as an import that was cut off leaves it: running, with no finish time.
std::int64_t addRunningRun(RunFixture& fixture) {
    testsupport::ImportRunFixture run;
    run.status = "running";
    run.finishedAt = std::nullopt;
    return fixture.archive.addImportRun(run);
}

TEST(ImportRun, AReadOnlyArchiveIsRefusedBeforeTheLockFileIsTouched) {
    RunFixture fixture;
    addRunningRun(fixture);
    const auto backup = fixture.write(testing::emptyBackup(fixture.scratch.path()));
    const auto readOnly = fixture.archive.openReadOnly();
    TestEngine engine(*readOnly, ImportOptions());
    const auto secret = testing::password();

    // Compares the whole error, not only its case.
    EXPECT_EQ(failureOf(engine, backup, secret), ImportError::archiveNotWritable());

    // The archive has to be checked before the lock is tried, since taking the lock would create
    // this file.
    EXPECT_FALSE(std::filesystem::exists(readOnly->layout.importLock()));
    // Still running, so recovery did not touch the archive.
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"running"});
    // The password is wiped even though the run was refused before the backup was unlocked.
    EXPECT_TRUE(secret->isWiped());
    EXPECT_TRUE(testing::sentEvents(engine).empty());
}

TEST(ImportRun, ARunWhileTheLockIsHeldChangesNothing) {
    RunFixture fixture;
    addRunningRun(fixture);
    const auto backup = fixture.write(testing::emptyBackup(fixture.scratch.path()));
    // Held by the test itself, in the same process as the engine, which is enough for the engine
    // to be refused.
    const ImportLock held(fixture.archive.root());
    TestEngine engine(fixture.archive.archive(), ImportOptions());
    const auto secret = testing::password();

    EXPECT_EQ(failureOf(engine, backup, secret), ImportError::importAlreadyRunning());

    // Recovery has to wait for the lock: cancelling this row without it could end a run that
    // another import is still writing.
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"running"});
    EXPECT_TRUE(secret->isWiped());
}

TEST(ImportRun, RefusedBackupsStillLetRecoveryRunButRecordNoRun) {
    RunFixture fixture;
    struct Case {
        const char* what;
        std::function<void(testsupport::SyntheticBackup&)> change;
        ImportError expected;
        const char* sentence;
    };
    // Each change spoils one thing in an otherwise good backup, so the expected error can come
    // only from that.
    const Case cases[] = {
        {"in progress", [](auto& b) { b.snapshotState = "uploading"; }, ImportError::backupNotReady("uploading"),
         "the backup is not finished (uploading); wait for Finder, then import"},
        {"no Status.plist", [](auto& b) { b.writeStatusPlist = false; }, ImportError::backupNotReady("missing"),
         "the backup is not finished (missing); wait for Finder, then import"},
        {"no Manifest.db", [](auto& b) { b.writeManifestDatabase = false; },
         ImportError::backupNotReady("no Manifest.db yet"),
         "the backup is not finished (no Manifest.db yet); wait for Finder, then import"},
        {"no password", [](auto& b) { b.encryptWith(testing::kPassword); }, ImportError::passwordRequired(),
         "the backup is encrypted and needs its password"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every round adds a fresh interrupted run and a staging folder for it, so each refusal
        // must show recovery at work again.
        const std::int64_t interrupted = addRunningRun(fixture);
        const auto stale = fixture.archive.archive().layout.staging() / ("run-" + std::to_string(interrupted));
        std::filesystem::create_directories(stale);
        testsupport::SyntheticBackup source = testing::emptyBackup(fixture.scratch.path());
        c.change(source);
        // Gives each backup its own folder and moves index on, so from here index is the number of
        // rounds begun.
        const auto backup = fixture.write(source, "backup" + std::to_string(index++));
        TestEngine engine(fixture.archive.archive(), ImportOptions());

        const ImportError error = failureOf(engine, backup);

        EXPECT_EQ(error, c.expected);
        EXPECT_STREQ(error.what(), c.sentence);
        // One cancelled row per round and nothing else. In the third round that means three; a row
        // for the refused import itself would make a fourth.
        EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>(static_cast<std::size_t>(index), "cancelled"));
        EXPECT_FALSE(std::filesystem::exists(stale));
        EXPECT_TRUE(testing::sentEvents(engine).empty());
    }
}

TEST(ImportRun, AWrongPasswordFailsTheRunAndWipesThePassword) {
    RunFixture fixture;
    testsupport::SyntheticBackup source = testing::emptyBackup(fixture.scratch.path());
    source.encryptWith(testing::kPassword);
    const auto backup = fixture.write(source);
    auto intervals = std::make_shared<testsupport::RecordingIntervalSink>();
    ImportOptions options;
    options.intervals = intervals;
    TestEngine engine(fixture.archive.archive(), options);
    const auto wrong = testing::password("wrong horse");

    // The engine throws for the caller, but the failed run is also recorded, as the row, the
    // report file and the events below show.
    const ImportError error = failureOf(engine, backup, wrong);

    EXPECT_EQ(error, ImportError::wrongPassword());
    EXPECT_STREQ(error.what(), "the backup password is not correct");
    EXPECT_TRUE(wrong->isWiped());
    // The interval is closed on the failure path too.
    EXPECT_EQ(intervals->events(), (std::vector<std::string>{"+import", "-import"}));
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"failed"});
    // The query needs no id because this archive has had just one run.
    const ImportReport stored = ImportReport::decode(fixture.column("SELECT report_json FROM import_run").value());
    EXPECT_EQ(stored.status, ImportReport::Status::failed);
    // The report stores a short code, while the error's what gives the sentence for people.
    EXPECT_EQ(stored.failureReason, "wrong_password");
    EXPECT_TRUE(stored.backup.encrypted);
    const auto file = fixture.archive.archive().layout.imports() / ImportReportFile::name(stored);
    // The file and the database row must tell the same story after a failure as well.
    EXPECT_EQ(ImportReport::decode(testsupport::readFile(file)), stored);

    const auto events = testing::sentEvents(engine);
    // Unlock starts at 0 and never reaches 1. The run then goes straight to verifyAndFinish, with
    // no start event for it, and still sends finished.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], ImportEvent::started(stored.runID));
    EXPECT_EQ(events[1], ImportEvent::stage(ImportStage::discover, 1));
    EXPECT_EQ(events[2], ImportEvent::stage(ImportStage::unlock, 0));
    EXPECT_EQ(events[3], ImportEvent::stage(ImportStage::verifyAndFinish, 1));
    // Asserted because the next line uses the pointer, which is null for another kind of event.
    ASSERT_NE(events[4].payloadIf<ImportEvent::Finished>(), nullptr);
    // The event's report goes through JSON as stored did, so both sides have the same precision.
    EXPECT_EQ(ImportReport::decode(events[4].payloadIf<ImportEvent::Finished>()->report.json()), stored);
}

TEST(ImportRun, TheRightPasswordUnlocksAndIsWipedAfterwards) {
    RunFixture fixture;
    testsupport::SyntheticBackup source = testing::emptyBackup(fixture.scratch.path());
    source.encryptWith(testing::kPassword);
    const auto backup = fixture.write(source);
    TestEngine engine(fixture.archive.archive(), ImportOptions());
    const auto secret = testing::password();

    const ImportReport report = engine.run(backup, secret);

    EXPECT_EQ(report.status, ImportReport::Status::completed);
    // Success wipes the caller's password as well, so it cannot be used for a second run.
    EXPECT_TRUE(secret->isWiped());
    const auto events = testing::sentEvents(engine);
    // The checks below reach index 3; later stages are left open because only unlocking matters
    // here.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[2], ImportEvent::stage(ImportStage::unlock, 0));
    EXPECT_EQ(events[3], ImportEvent::stage(ImportStage::unlock, 1));
}

TEST(ImportRun, ACancelBeforeTheRunEndsItAtTheMessagesStage) {
    RunFixture fixture;
    const auto backup = fixture.write(testing::emptyBackup(fixture.scratch.path()));
    TestEngine engine(fixture.archive.archive(), ImportOptions());
    // The request is made before run begins and must not be reset when it does.
    engine.cancel();

    const ImportReport report = engine.run(backup, nullptr);

    // A cancel comes back as a report and not as an exception, unlike the failures above.
    EXPECT_EQ(report.status, ImportReport::Status::cancelled);
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"cancelled"});
    using enum ImportStage;
    const auto events = testing::sentEvents(engine);
    // The last four events show where the run stopped: handlesAndChats still completes, messages
    // starts at 0, and neither attachments nor stats follows before the finish.
    const std::vector<ImportEvent> tail(events.end() - 4, events.end());
    EXPECT_EQ(tail, (std::vector<ImportEvent>{ImportEvent::stage(handlesAndChats, 1), ImportEvent::stage(messages, 0),
                                              ImportEvent::stage(verifyAndFinish, 1), ImportEvent::finished(report)}));
    // The time is filled in even for a run that was cut short.
    EXPECT_GT(report.timing.totalSeconds, 0);
}

}  // namespace
}  // namespace cobaltmere::importer
