// The import screens: the wording of toasts, list rows, report and timeline as tables; the
// banner's choice of row; the password and picker sheets; the Imports list and report models
// with their mends (stale answers, interrupted runs, atomic export); rendered pieces.
#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "AppTestEnvironment.h"
#include "SilentDisk.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Importer/ImportEngine.h"
#include "Support/ActivitySpinner.h"
#include "Support/ColorTokens.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Import/BackupLocation.h"
#include "Import/PasswordSheetModel.h"
#include "BackupKit/BackupReader.h"
#include "Keychain/SecretStore.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"
#include "Views/Imports/ImportBanner.h"
#include "Views/Imports/ImportFlow.h"
#include "Views/Imports/ImportProblems.h"
#include "Views/Imports/ImportReportContent.h"
#include "Views/Imports/ImportReportView.h"
#include "Views/Imports/ImportSheets.h"
#include "Views/Imports/ImportTimeline.h"
#include "Views/Imports/ImportWording.h"
#include "Views/Imports/ImportsList.h"
#include "Support/WorkerPools.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QTreeView>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <utility>
#include <thread>

namespace cobaltmere::app {
namespace {

using archive::ImportReport;
using Status = ImportReport::Status;

using testing::waitFor;

// Cuts the product to whole microseconds: 0.25 seconds gives 250,000. Whole seconds, as the tests
// here pass them, come through exactly.
archive::Date importDateAt(double secondsSince1970) {
    return archive::Date(std::chrono::microseconds(static_cast<std::int64_t>(secondsSince1970 * 1'000'000)));
}

// Makes the result of an ended import with a fresh identifier and a fixed run id of 7. The counts
// are given as messages, attachments, problems and notes, and leaving the last one out means no
// notes.
ImportCoordinator::Finished finished(Status status, std::int64_t messages, std::int64_t attachments,
                                     std::int64_t problems, std::int64_t notes = 0) {
    return {QUuid::createUuid(), 7, status, messages, attachments, problems, notes};
}

// Each count picks its own singular or plural, and numbers of four digits or more are grouped. The
// sentence pointing to Imports appears only when there is a problem or a note. Cancelled and
// failed ignore the counts, as their fives show, and a result still marked running reads like a
// failure.
TEST(ImportWording, ToastTextsByStatus) {
    struct Case {
        ImportCoordinator::Finished finished;
        QString text;
    } cases[] = {
        {finished(Status::completed, 0, 0, 0), "Import finished: 0 new messages, 0 attachments verified."},
        // The toast names problems and notes as the report's card counts them.
        {finished(Status::completed, 1, 1, 1),
         "Import finished: 1 new message, 1 attachment verified. See Imports for 1 problem."},
        {finished(Status::completed, 1, 1, 0, 1),
         "Import finished: 1 new message, 1 attachment verified. See Imports for 1 note."},
        {finished(Status::completed, 12345, 2, 3000, 2),
         "Import finished: 12,345 new messages, 2 attachments verified. See Imports for 3,000 problems and 2 notes."},
        {finished(Status::cancelled, 5, 5, 5),
         "Import cancelled. Everything read so far is kept; import the same backup again to continue."},
        {finished(Status::failed, 5, 5, 5), "The import did not finish. Its report is in Imports."},
        {finished(Status::running, 0, 0, 0), "The import did not finish. Its report is in Imports."},
    };
    for (const Case& each : cases) EXPECT_EQ(importToastText(each.finished), each.text);
}

// The run lasts 125 seconds, which is where the "2 min, 5 sec" in the table below comes from. The
// counts are left unset, so each case sets just those it is about.
archive::ImportRunSummary summary(std::string status) {
    archive::ImportRunSummary run;
    run.id = 3;
    run.startedAt = archive::archiveDate(1'700'000'000.0);
    run.finishedAt = archive::archiveDate(1'700'000'125.0);
    run.status = std::move(status);
    run.deviceName = "Anna's iPhone";
    run.iosVersion = "17.4";
    return run;
}

// Checks the row's two text lines together with the status symbol and label. The expected texts
// depend on the status, on whether the run is importing now, on which details are known and on the
// run's length.
TEST(ImportWording, ListRowsAndGlyphsOfTheStatuses) {
    struct Case {
        const char* name;
        archive::ImportRunSummary run;
        bool runningNow;
        QString symbol;
        QString label;
        QString deviceLine;
        QString resultLine;
    };
    auto completed = summary("completed");
    completed.messagesNew = 1;
    completed.attachmentsVerified = 1;
    completed.attachmentsMissing = 0;
    auto plural = summary("completed");
    plural.messagesNew = 1234;
    plural.attachmentsVerified = 0;
    plural.attachmentsMissing = 2;
    // With neither a device name nor an iOS version the line falls back to plain "iPhone" and
    // drops the version. The unset counts read as 0 and not as missing words.
    auto noReport = summary("completed");
    noReport.deviceName.reset();
    noReport.iosVersion.reset();
    // The hint about a wrong password needs an encrypted backup. The plain failure below has also
    // read 0 messages but is not encrypted, so it points to the report.
    auto encryptedFailure = summary("failed");
    encryptedFailure.encrypted = true;
    encryptedFailure.messagesRead = 0;
    auto plainFailure = summary("failed");
    plainFailure.messagesRead = 0;
    // Used by two cases that differ only in runningNow. The same stored run reads "Interrupted"
    // when nothing is importing it and "Importing now" when something is.
    auto interrupted = summary("running");
    interrupted.finishedAt.reset();
    auto quick = summary("cancelled");
    quick.finishedAt = archive::archiveDate(1'700'000'000.4);
    // The end lies 10 seconds before the start, as after a clock was set back. The negative length
    // must read as "under a second", and the unknown status must come through: capitalised as a
    // label, unchanged as the result.
    auto backwards = summary("weird_state");
    backwards.finishedAt = archive::archiveDate(1'699'999'990.0);
    const QString dot = QStringLiteral(" \u00B7 ");
    const Case cases[] = {
        {"singular counts", completed, false, "checkmark.seal.fill", "Completed",
         "Anna's iPhone" + dot + "iOS 17.4" + dot + "2 min, 5 sec", "1 new message, 1 attachment verified"},
        {"plural counts and missing", plural, false, "checkmark.seal.fill", "Completed",
         "Anna's iPhone" + dot + "iOS 17.4" + dot + "2 min, 5 sec",
         "1,234 new messages, 0 attachments verified, 2 missing"},
        {"no stored report", noReport, false, "checkmark.seal.fill", "Completed", "iPhone" + dot + "2 min, 5 sec",
         "0 new messages, 0 attachments verified"},
        {"wrong password", encryptedFailure, false, "xmark.octagon.fill", "Failed",
         "Anna's iPhone" + dot + "iOS 17.4" + dot + "2 min, 5 sec", "Did not finish. Often a wrong password."},
        {"plain failure", plainFailure, false, "xmark.octagon.fill", "Failed",
         "Anna's iPhone" + dot + "iOS 17.4" + dot + "2 min, 5 sec", "Did not finish. See the report."},
        {"interrupted", interrupted, false, "clock", "Running", "Anna's iPhone" + dot + "iOS 17.4", "Interrupted"},
        {"importing now", interrupted, true, "clock", "Running", "Anna's iPhone" + dot + "iOS 17.4" + dot + "in progress",
         "Importing now"},
        {"under a second", quick, false, "stop.circle", "Cancelled",
         "Anna's iPhone" + dot + "iOS 17.4" + dot + "under a second", "Cancelled. Import the backup again to continue."},
        {"unknown word, clock backwards", backwards, false, "clock", "Weird_state",
         "Anna's iPhone" + dot + "iOS 17.4" + dot + "under a second", "weird_state"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const ImportRunTexts texts = importRunTexts(each.run, each.runningNow);
        const StatusStyle style = importStatusStyle(each.run.status);
        EXPECT_EQ(style.symbol, each.symbol);
        EXPECT_EQ(style.label, each.label);
        EXPECT_EQ(texts.deviceLine, each.deviceLine);
        EXPECT_EQ(texts.resultLine, each.resultLine);
        // Only the status "failed" marks the line as a failure. Interrupted, cancelled and unknown
        // runs do not, even though they did not finish either.
        EXPECT_EQ(texts.resultIsFailure, each.run.status == "failed");
        EXPECT_TRUE(texts.accessibleText.startsWith(each.label + ", "));
    }
    EXPECT_EQ(importStatusStyle("failed").tint, ColorToken::errorTint);
    EXPECT_EQ(importStatusStyle("completed").tint, ColorToken::verifiedTint);
    // A status of several words gets a capital on each of them, not just on the first.
    EXPECT_EQ(importStatusStyle("two words").label, "Two Words");
}

// The unit is picked from the exact value and rounding comes after. 0.9996 is below 1, so it is
// shown in milliseconds and rounds to 1,000 ms; 59.96 is below 60 and becomes 60.0 s. From a
// minute up, the two largest units that are not zero are shown: 3,725 seconds drops its last 5,
// while 7,205 has no minutes and keeps them.
TEST(ImportWording, TimelineFormsAreChosenBeforeRounding) {
    struct Case {
        double seconds;
        QString text;
    } cases[] = {
        {0.25, "250 ms"},   {0.9996, "1,000 ms"}, {0, "0 ms"},       {-0.5, "-500 ms"},
        {1, "1.0 s"},       {59.96, "60.0 s"},    {12.34, "12.3 s"}, {3600, "1 hr"},
        {3725, "1 hr, 2 min"}, {61, "1 min, 1 sec"}, {7205, "2 hr, 5 sec"},
    };
    for (const Case& each : cases) EXPECT_EQ(timelineDuration(each.seconds), each.text) << each.seconds;
}

// An encrypted import has one stage more, Unlock, and it stands first; without it the list starts
// at copying the databases.
TEST(ImportWording, TimelineStagesAndBars) {
    ImportReport::Timing timing;
    timing.unlockSeconds = 1;
    timing.messagesSeconds = 4;
    EXPECT_EQ(ImportTimeline::stages(timing, false).size(), 6u);
    EXPECT_EQ(ImportTimeline::stages(timing, false).front().first, "Copy databases");
    EXPECT_EQ(ImportTimeline::stages(timing, true).size(), 7u);
    EXPECT_EQ(ImportTimeline::stages(timing, true).front().first, "Unlock");
    // The longest fills the area; a stage of nothing, or of negative time, still shows 2 points.
    EXPECT_DOUBLE_EQ(ImportTimeline::barWidth(4, 4, 300), 300);
    // The width is the stage's share of the longest stage times the area: 1 / 4 * 300 = 75. When
    // the longest is 0 as well, the last check below expects the minimum of 2 and not the result
    // of a division by zero.
    EXPECT_DOUBLE_EQ(ImportTimeline::barWidth(1, 4, 300), 75);
    EXPECT_DOUBLE_EQ(ImportTimeline::barWidth(0, 4, 300), 2);
    EXPECT_DOUBLE_EQ(ImportTimeline::barWidth(-3, 4, 300), 2);
    EXPECT_DOUBLE_EQ(ImportTimeline::barWidth(0, 0, 300), 2);
}

// A report whose numbers the wording tests rely on: 1,990 of 2,000 messages read and 2 attachments
// missing, which are the values that lead to the read flag and the warning tint. The device name
// and status are changed by the tests that need other cases.
ImportReport sampleReport(Status status = Status::completed) {
    ImportReport::Backup backup;
    backup.udid = "00008110-000A1B2C3D4E5F60";
    backup.deviceName = "Anna's iPhone";
    backup.iosVersion = "17.4";
    backup.productType = "iPhone15,2";
    backup.backupDate = importDateAt(1'699'999'000);
    backup.encrypted = true;
    ImportReport report(12, importDateAt(1'700'000'000), status, "1.0", 8, backup);
    report.counts.messagesInSource = 2000;
    report.counts.messagesRead = 1990;
    report.counts.messagesNew = 1990;
    report.counts.attachmentsVerified = 38;
    report.counts.attachmentsMissing = 2;
    report.counts.bytesVerified = 12'400'000;
    // Filled by position: the first seven are the stages, which add up to 12.5, and the eighth is
    // that total, quoted by the subtitle as "took 12.5 s".
    report.timing = {0.8, 1.2, 0.3, 6.5, 3.1, 0.4, 0.2, 12.5, 4.0, 306};
    return report;
}

// The source table is "message" for each problem made here, so its location reads "message row"
// and the row's id. The reason matters for grouping, as problems with different reasons end up in
// different groups.
ImportReport::Problem problem(std::string severity, std::string reason, std::int64_t row, std::string stage = "messages") {
    return {std::move(stage), std::move(severity), std::string("message"), row, std::nullopt, std::move(reason)};
}

TEST(ImportWording, ReportHeaderNoticeAndFileName) {
    auto report = sampleReport();
    EXPECT_EQ(reportTitle(report), "Imported Anna's iPhone");
    // 1,700,000,000 is 22:13:20 UTC on 14 November 2023, shown here as 10:13 PM. The character
    // before PM is a narrow no-break space, so an ordinary space in its place would not match.
    EXPECT_EQ(reportSubtitle(report), QString("Started Nov 14, 2023 at 10:13\u202FPM, took 12.5 s"));
    // A total of 0 counts as unknown: the subtitle then ends after the start time and does not
    // claim that the import took 0 seconds.
    report.timing.totalSeconds = 0;
    report.backup.deviceName.reset();
    EXPECT_EQ(reportSubtitle(report), QString("Started Nov 14, 2023 at 10:13\u202FPM"));
    report.status = Status::failed;
    EXPECT_EQ(reportTitle(report), "Import of iPhone did not finish");
    // A failed run without a reason gets no notice at all. Below, a reason with a sentence of its
    // own uses it, and another one, "disk_full", is turned into words and followed by a general
    // sentence.
    EXPECT_FALSE(reportFailureNotice(report));
    report.failureReason = "wrong_password";
    EXPECT_EQ(reportFailureNotice(report), "The password did not unlock the backup. Nothing was imported.");
    report.failureReason = "disk_full";
    EXPECT_EQ(reportFailureNotice(report), "Disk full. Nothing already in the archive was changed.");
    // The reason is still set from above, so this shows that the status decides: a completed run
    // gives no failure notice.
    report.status = Status::completed;
    EXPECT_FALSE(reportFailureNotice(report));
    report.status = Status::cancelled;
    EXPECT_EQ(reportTitle(report), "Import of iPhone cancelled");
    // 00:30 in a zone east of UTC is still the previous day in UTC: the name uses UTC.
    report.startedAt = importDateAt(1'700'000'000 - 22 * 3600 + 30 * 60);
    EXPECT_EQ(reportFileName(report), "Cobaltmere import 12 2023-11-14.json");
}

TEST(ImportWording, SummaryTilesAndFlags) {
    auto report = sampleReport();
    // Five warnings give a count of 5 with no tint on the tile; further down a single error is
    // enough for the error tint.
    std::vector<ImportReport::Problem> warnings(5, problem("warning", "odd", 1));
    auto tiles = ImportReportContent::tiles(report, warnings);
    ASSERT_EQ(tiles.size(), 4u);
    EXPECT_EQ(tiles[0].value, 1990);
    // The tint comes from the sample's 2 missing attachments. It goes away below once that count
    // is set to 0.
    EXPECT_EQ(tiles[2].tint, ColorToken::warningTint);
    EXPECT_EQ(tiles[3].value, 5);
    EXPECT_EQ(tiles[3].label, "problems");
    EXPECT_EQ(tiles[3].tint, std::nullopt);
    tiles = ImportReportContent::tiles(report, {problem("error", "bad", 1)});
    EXPECT_EQ(tiles[3].label, "problem");
    EXPECT_EQ(tiles[3].tint, ColorToken::errorTint);
    // Notes are not counted as problems; a report with only notes says notes, as its toast does.
    tiles = ImportReportContent::tiles(report, {problem("info", "note", 1), problem("warning", "odd", 2)});
    EXPECT_EQ(tiles[3].value, 1);
    EXPECT_EQ(tiles[3].label, "problem");
    tiles = ImportReportContent::tiles(report, {problem("info", "note", 1)});
    EXPECT_EQ(tiles[3].value, 1);
    EXPECT_EQ(tiles[3].label, "note");
    report.counts.attachmentsMissing = 0;
    // The list of problems plays no part in this tile, so it can be empty here.
    EXPECT_EQ(ImportReportContent::tiles(report, {})[2].tint, std::nullopt);
    // Read fewer than the backup holds: marked only for a completed run.
    EXPECT_EQ(ImportReportContent::readFlag(report), ImportReportContent::Flag::warning);
    // The report still has 1,990 read out of 2,000. An import that stopped early is expected to
    // have read less, so the same gap is not marked for a failed or cancelled run.
    report.status = Status::failed;
    EXPECT_EQ(ImportReportContent::readFlag(report), std::nullopt);
    report.status = Status::cancelled;
    EXPECT_EQ(ImportReportContent::readFlag(report), std::nullopt);
}

TEST(ImportWording, PromptsAndPickerLines) {
    backupkit::BackupDescriptor backup;
    // A descriptor with nothing filled in: the prompt says "your iPhone" and leaves out the date,
    // and the picker's line is empty instead of showing separators with nothing between them.
    EXPECT_EQ(passwordPrompt(backup), "Enter the password to import the backup of your iPhone.");
    EXPECT_EQ(pickerDetails(backup), "");
    backup.deviceName = "Anna's iPhone";
    // With no date of a last backup, the status date is used. Once lastBackupDate is set further
    // down it wins, although 1,600,000,000 (13 September 2020) is the older of the two.
    backup.statusDate = importDateAt(1'700'000'000);
    EXPECT_EQ(passwordPrompt(backup),
              QString("Enter the password to import the backup of Anna's iPhone from Nov 14, 2023 at 10:13\u202FPM."));
    backup.productVersion = "17.4";
    EXPECT_EQ(pickerDetails(backup), QString("iOS 17.4 \u00B7 backed up Nov 14, 2023 at 10:13\u202FPM"));
    backup.lastBackupDate = importDateAt(1'600'000'000);
    EXPECT_TRUE(passwordPrompt(backup).contains("Sep 13, 2020"));
}

// Texts are replaced as wholes, so a change of one character in a Mac text means it no longer
// finds its row. The first two sentences differ by a single word and still need a row each.
TEST(ImportWording, LinuxWordingTable) {
    struct Case {
        QString mac;
        QString linux;
    } cases[] = {
        {"Finder is still making this backup. Cobaltmere can import it when Finder finishes.",
         "This backup is still being written to the backup folder. Cobaltmere can import it when it is finished."},
        {"Finder is still making the backup. Cobaltmere can import it when Finder finishes.",
         "A backup is still being written to the backup folder. Cobaltmere can import it when it is finished."},
        {"Finder has not finished this backup. Cobaltmere can import it when Finder finishes.",
         "This backup is not finished yet. Cobaltmere can import it when it is finished."},
        {"Finder is still making the backup in Backups. Cobaltmere will notice when it finishes.",
         "A backup is still being written in Backups. Cobaltmere will notice when it finishes."},
        {"Make a backup of your iPhone in Finder first, then import it here.",
         "Make a backup of your iPhone with idevicebackup2 first, or copy one from a Mac, then import it here."},
        {"Reveal in Finder", "Show in Folder"},
        {"Reveal Attachment in Finder", "Show Attachment in Folder"},
        {"Quick Look Attachment", "Preview Attachment"},
        {"Quick Look", "Preview"},
        {"The password never leaves this Mac.", "The password never leaves this computer."},
        {"Remember in Keychain", "Remember in the keyring"},
        {"This is the password you set with Encrypt local backup in Finder, not your iPhone passcode or Apple Account "
         "password.",
         "This is the password you set when you turned on backup encryption (idevicebackup2 encryption on, or Encrypt "
         "local backup on a Mac), not your iPhone passcode or Apple Account password."},
        {"Saved in your login Keychain after it unlocks the backup, so the next import of this iPhone does not ask. "
         "Remove it any time in Settings, Import.",
         "Saved in your desktop\u2019s keyring after it unlocks the backup, so the next import of this iPhone does not "
         "ask. Remove it any time in Settings, Import."},
        {"Not downloaded on this Mac yet", "Not downloaded on the Mac yet"},
        {"Use this Mac\u2019s Messages", "Messages from a Mac"},
        // A text without a row stays whole: no word inside it is swapped.
        {"Backups made by Finder", "Backups made by Finder"},
        {"Import this Mac's Messages", "Import this Mac's Messages"},
    };
    for (const Case& each : cases) EXPECT_EQ(linuxWording(each.mac), each.linux);
    // Every row's Linux text is free of the Mac's places.
    for (const Case& each : cases) {
        // Texts that map to themselves have no row and keep the Mac's words on purpose, so the
        // check for such words would fail on them.
        if (each.mac == each.linux) continue;
        for (const QString& word : macOnlyWords()) EXPECT_FALSE(each.linux.contains(word)) << each.linux.toStdString();
    }
}

// Problems: grouping limits and the lazy tree.
TEST(ImportProblems, GroupsAndTheirLimitsOf300) {
    std::vector<ImportReport::Problem> problems;
    // Each problem has a reason of its own, so they form 301 groups of one. With the 1,000 notes
    // below, which share a reason, and the single error there are 303 groups.
    for (int kind = 0; kind < 301; ++kind) problems.push_back(problem("warning", "kind_" + std::to_string(kind), kind));
    for (int row = 0; row < 1000; ++row) problems.push_back(problem("info", "same_reason", 10'000 + row));
    // Added last, yet expected first in the model, so the order cannot come from the order of
    // recording. Its stage differs too, which shows in the location checked below.
    problems.push_back(problem("error", "one_error", 5, "attachments"));
    // The model holds the groups through a shared pointer to const, so the test can go on reading
    // the same groups while the model uses them.
    const auto groups = std::make_shared<const ProblemGroups>(ImportReport::ProblemGroup::grouped(problems));
    ProblemGroupsModel model(groups);
    using Kind = ProblemGroupsModel::Kind;
    // 303 kinds: 300 rows then the line.
    ASSERT_EQ(model.rowCount(), 301);
    EXPECT_EQ(model.index(300, 0).data().toString(),
              "Showing the first 300 of 303 kinds of problem. Export Report has all of them.");
    EXPECT_EQ(model.kindOf(model.index(300, 0)), Kind::limitLine);
    // Errors first, whatever their size; a group of one is a leaf with its location.
    const QModelIndex first = model.index(0, 0);
    EXPECT_EQ(model.kindOf(first), Kind::problem);
    // A group of one shows its problem directly, so there is nothing to open. Having children here
    // would put an arrow in front of a row that repeats itself.
    EXPECT_FALSE(model.hasChildren(first));
    EXPECT_EQ(first.data(ProblemGroupsModel::reasonRole).toString(), "One error");
    EXPECT_EQ(first.data(ProblemGroupsModel::locationRole).toString(), QString("attachments \u00B7 message row 5"));
    // Warnings before other words even when smaller; the info group of 1,000 comes after them.
    EXPECT_EQ(model.index(1, 0).data(ProblemGroupsModel::severityRole).toString(), "warning");
    const auto infoAt = std::find_if(groups->begin(), groups->end(), [](const auto& group) { return group.count() == 1000; });
    ASSERT_NE(infoAt, groups->end());
    // One error and 301 warnings stand before it, which puts the group of notes at index 302. That
    // is beyond the 300 shown, so it is looked up in the groups and not in the model.
    EXPECT_EQ(infoAt - groups->begin(), 302);

    // A group of 1,000 in a shorter list opens to 300 lines and a closing line.
    std::vector<ImportReport::Problem> many(1000, problem("warning", "same_reason", 1));
    // All 1,000 problems share severity, stage and reason, so they fall into one group that can be
    // opened, unlike the groups of one above.
    ProblemGroupsModel single(std::make_shared<const ProblemGroups>(ImportReport::ProblemGroup::grouped(many)));
    ASSERT_EQ(single.rowCount(), 1);
    const QModelIndex group = single.index(0, 0);
    EXPECT_EQ(single.kindOf(group), Kind::group);
    EXPECT_EQ(group.data(ProblemGroupsModel::badgeRole).toString(), "1,000 rows");
    // The 300 members have indexes 0 to 299 and the closing line has 300. The badge still gives
    // the full 1,000, since the limit applies only to the lines shown.
    ASSERT_EQ(single.rowCount(group), 301);
    EXPECT_EQ(single.kindOf(single.index(299, 0, group)), Kind::member);
    EXPECT_EQ(single.index(299, 0, group).data().toString(), QString("messages \u00B7 message row 1"));
    EXPECT_EQ(single.index(300, 0, group).data().toString(),
              "Showing the first 300 of 1,000. Export Report has all of them.");
    // A member has to find its way back to the group's own index, as tree views depend on parent()
    // and index() agreeing.
    EXPECT_EQ(single.parent(single.index(5, 0, group)), group);
}

TEST(ImportProblems, MarksLocationsAndHeaders) {
    EXPECT_EQ(severityMark("error").symbol, "xmark.octagon.fill");
    EXPECT_EQ(severityMark("warning").tint, ColorToken::warningTint);
    EXPECT_EQ(severityMark("info").label, "Note");
    // A severity without a mark of its own is drawn like a note but with no tint, so an unknown
    // word is still shown.
    EXPECT_EQ(severityMark("notice").symbol, "info.circle");
    EXPECT_EQ(severityMark("notice").tint, std::nullopt);
    // Filled as stage, severity, table, row id, GUID and reason. The table is missing here, so 42
    // is left out of the location while the GUID is kept.
    ImportReport::Problem lone{"stage", "info", std::nullopt, 42, std::string("G-1"), "x"};
    // A row id without a table is not shown.
    EXPECT_EQ(problemLocation(lone), QString("stage \u00B7 G-1"));
    EXPECT_EQ(groupBadge(1), "1 row");
    // Problems and notes are counted separately. With neither, the header is the bare word; with
    // notes only, it does not mention problems; larger numbers are grouped.
    EXPECT_EQ(problemsHeader(0), "Problems");
    EXPECT_EQ(problemsHeader(1234), "Problems (1,234)");
    EXPECT_EQ(problemsHeader(0, 1), "Notes (1)");
    EXPECT_EQ(problemsHeader(2, 1), "Problems (2) and notes (1)");
}

// A column an older iOS did not have is a note in plain words; other reasons keep their words.
TEST(ImportProblems, ReasonsInPlainWords) {
    // The reason names a database and one or more missing columns. Columns with a phrase of their
    // own are joined by "or"; one without, like destination_caller_id, has its name written as
    // words. A reason that does not have this form only loses its underscores and gains a capital.
    struct Case {
        const char* reason;
        const char* shown;
    } cases[] = {
        {"sms.db has no date_edited, date_retracted column; read as NULL",
         "This Messages database comes from an older iOS, which did not record when a message was edited or when a "
         "message was unsent. Those details are left empty; nothing else is affected."},
        {"sms.db has no date_edited column; read as NULL",
         "This Messages database comes from an older iOS, which did not record when a message was edited. Those "
         "details are left empty; nothing else is affected."},
        {"chat.db has no destination_caller_id column; read as NULL",
         "This Messages database comes from an older iOS, which did not record the destination caller id. Those "
         "details are left empty; nothing else is affected."},
        {"body_undecodable", "Body undecodable"},
    };
    for (const Case& each : cases) EXPECT_EQ(problemReason(each.reason), QString::fromUtf8(each.shown));
}

// The one note an ordinary iOS 13 database gives is shown whole: its row grows to the wrapped
// reason instead of cutting it off, and the header calls it a note.
TEST(ImportProblems, ALongReasonWrapsInFull) {
    const std::vector<ImportReport::Problem> problems{
        problem("info", "sms.db has no date_edited, date_retracted column; read as NULL", 1, "stage")};
    const auto groups = std::make_shared<const ProblemGroups>(ImportReport::ProblemGroup::grouped(problems));
    // The section is given 0 problems and 1 note, so its header has to read "Notes (1)".
    ImportProblemsSection section(0, groups, nullptr, 1);
    // Drawing the section at 420 by 240 also gives it that width, so the row rectangles read below
    // belong to a laid-out tree.
    testing::writeSnapshots(section, QSize(420, 240), "import-problems-long-reason");
    EXPECT_EQ(section.findChild<QLabel*>("problemsHeader")->text(), "Notes (1)");
    QTreeView& tree = *section.tree();
    const QModelIndex row = tree.model()->index(0, 0);
    const QString reason = row.data(ProblemGroupsModel::reasonRole).toString();
    QFont callout = tree.font();
    callout.setPixelSize(12);
    const QFontMetrics metrics(callout);
    // The reason does not get the full width of the row: 35 pixels are taken off. This has to
    // agree with how the row is drawn, or the wrapped height computed next would be for another
    // width.
    const int textWidth = tree.visualRect(row).width() - 35;
    // The rectangle is 10,000 high so that its height does not limit the wrapped text; only the
    // width decides how many lines there are.
    const int wrapped = metrics.boundingRect(QRect(0, 0, textWidth, 10'000), Qt::TextWordWrap, reason).height();
    ASSERT_GT(wrapped, metrics.lineSpacing()) << "the reason needs more than one line at this width";
    // A row is 40 high with one line of text, so that line is taken off and the wrapped text put
    // in its place, counting three lines at most. If a line were 15 high with a spacing of 15,
    // three lines would ask for at least 40 - 15 + 45 = 70.
    EXPECT_GE(tree.visualRect(row).height(), 40 - metrics.height() + std::min(wrapped, 3 * metrics.lineSpacing()));
    EXPECT_GE(tree.height(), tree.visualRect(row).height()) << "the tree is as tall as its row";
    EXPECT_TRUE(row.data(Qt::ToolTipRole).toString().startsWith(reason.left(40)));
    // Exactly 300 still fits, so neither closing line appears; 301 is the first number that needs
    // one.
    EXPECT_FALSE(groupsLimitLine(300));
    EXPECT_FALSE(groupRowsLimitLine(300));
}

// The banner's choice of row.
TEST(ImportBannerRows, PrecedenceAndTheFirstRun) {
    using Row = ImportBanner::Row;
    using Facts = ImportBanner::Facts;
    // Every cause is present at once and onboarding is done. Each case then takes facts away, so
    // the row it expects is the strongest of those that remain.
    const Facts everything{.hasProgress = true, .hasFailure = true, .hasNotice = true, .lastRunID = 4,
                           .lastRunStatus = "running", .dismissedResume = std::nullopt, .needsOnboarding = false,
                           .accessRevoked = true, .hasNewerBackup = true};
    struct Case {
        const char* name;
        Facts facts;
        Row row;
    };
    // Takes the facts by value, changes that copy and returns it, so the shared starting points
    // stay as they are for the other cases.
    auto without = [](Facts facts, auto change) {
        change(facts);
        return facts;
    };
    // Takes away the three facts that come from the coordinator: progress, failure and notice.
    // What is left is the unfinished run 4, the lost access and the newer backup, the rows that
    // onboarding hides.
    const Facts noImport = without(everything, [](Facts& f) { f.hasProgress = f.hasFailure = f.hasNotice = false; });
    const Case cases[] = {
        {"running first", everything, Row::running},
        {"then failure", without(everything, [](Facts& f) { f.hasProgress = false; }), Row::failed},
        {"then notice", without(everything, [](Facts& f) { f.hasProgress = f.hasFailure = false; }), Row::notice},
        {"then resume", noImport, Row::resume},
        {"cancelled resumes too", without(noImport, [](Facts& f) { f.lastRunStatus = "cancelled"; }), Row::resume},
        {"completed never resumes", without(noImport, [](Facts& f) { f.lastRunStatus = "completed"; }),
         Row::accessRevoked},
        {"failed never resumes", without(noImport, [](Facts& f) { f.lastRunStatus = "failed"; }), Row::accessRevoked},
        {"dismissed resume", without(noImport, [](Facts& f) { f.dismissedResume = 4; }), Row::accessRevoked},
        {"another run resumes again", without(noImport, [](Facts& f) { f.dismissedResume = 3; }), Row::resume},
        {"newer backup last", without(noImport, [](Facts& f) {
             // Without a last run there is nothing to resume, and with access in order nothing
             // stands before the newer backup.
             f.lastRunID.reset();
             f.accessRevoked = false;
         }),
         Row::newerBackup},
        {"nothing", Facts{}, Row::none},
        {"first run keeps rows 1 to 3", without(everything, [](Facts& f) { f.needsOnboarding = true; }), Row::running},
        {"first run hides 4 to 6", without(noImport, [](Facts& f) { f.needsOnboarding = true; }), Row::none},
    };
    for (const Case& each : cases) EXPECT_EQ(ImportBanner::rowFor(each.facts), each.row) << each.name;
}

// An archive host over a fixture archive, with its own coordinator.
class ImportScreens : public ::testing::Test {
protected:
    // Background work is finished while the host is still there. The reads of the models under
    // test may have gone to worker threads, and their answers must not arrive at a destroyed host.
    void TearDown() override {
        waitForBackgroundWork();
        host.reset();
    }
    // Called by the tests after they have added their first runs, so the host's first read already
    // finds them. The refusal check is replaced so that the fixture's folder is accepted as an
    // archive location.
    void openHost() {
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        host = std::make_unique<ArchiveHost>(std::move(environment), ArchiveHost::Services{});
        host->configure(fixture.root(), false, {});
        waitFor([&] { return host->state().kind() == ArchiveHost::State::Kind::open && host->stats(); });
    }
    // Adds a run that lasted 95 seconds, or has no end when it is marked running, as a crash would
    // leave it. Without a report the row has no stored JSON, which is how the report screen comes
    // to say "No report".
    std::int64_t addRun(std::string status, double startedAt, std::optional<ImportReport> report = std::nullopt) {
        testsupport::ImportRunFixture run;
        run.status = std::move(status);
        run.startedAt = startedAt;
        run.finishedAt = run.status == "running" ? std::nullopt : std::optional(startedAt + 95);
        run.iosVersion = "17.4";
        if (report) run.reportJSON = report->json();
        return fixture.addImportRun(run);
    }

    testsupport::FixtureArchive fixture;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    ToastCenter toasts;
    std::unique_ptr<ArchiveHost> host;
};

TEST_F(ImportScreens, TheListSelectsTheNewestAndKeepsAListedSelection) {
    const auto older = addRun("completed", 1'700'000'000);
    openHost();
    // Reads queue up in this executor until the test runs them, which makes the loading state
    // visible and lets the order of answers be chosen.
    ManualReadExecutor reads;
    ImportsListModel model(*host, navigation, reads);
    EXPECT_EQ(model.displayState(), ContentDisplayState::loading());
    reads.runAll();
    // Running the read does not yet change the model; its answer still has to be delivered, so the
    // test waits for the model to say that loading is over.
    waitFor([&] { return !model.isLoading(); });
    EXPECT_EQ(navigation.selectedImportRunID(), older);

    // Added after the list was read, so it turns up only with the next load().
    const auto newer = addRun("failed", 1'700'100'000);
    model.load();
    reads.runAll();
    waitFor([&] { return model.rowCount() == 2; });
    // Still listed: kept, even with a newer run above it.
    EXPECT_EQ(navigation.selectedImportRunID(), older);
    EXPECT_EQ(model.rowOf(newer), 0);
    // 999 is not the id of a listed run. Such a selection cannot be kept, so the list replaces it
    // with the newest run, just as when nothing was selected.
    navigation.setSelectedImportRunID(999);
    model.load();
    reads.runAll();
    waitFor([&] { return navigation.selectedImportRunID() == newer; });
}

TEST_F(ImportScreens, AnEmptyArchiveListsNothingAndOffersTheImport) {
    openHost();
    ManualReadExecutor reads;
    // A selection left over from elsewhere. With no run to put in its place the list must clear
    // it, or the report pane would go on asking for run 5.
    navigation.setSelectedImportRunID(5);
    ImportsListModel model(*host, navigation, reads);
    reads.runAll();
    waitFor([&] { return !model.isLoading(); });
    EXPECT_EQ(model.displayState(), ContentDisplayState::empty());
    EXPECT_EQ(navigation.selectedImportRunID(), std::nullopt);
}

TEST_F(ImportScreens, OnlyTheRunImportingNowReadsImportingNow) {
    // A run left "running" by a crash before this import began.
    const auto crashed = addRun("running", 1'600'000'000);
    openHost();
    ManualReadExecutor reads;
    ImportsListModel model(*host, navigation, reads);
    reads.runAll();
    waitFor([&] { return model.rowCount() == 1; });
    // No import is going on, so the word "running" in the archive is not enough for the row to
    // read as importing now.
    const auto& run = model.runs().front();
    ASSERT_EQ(run.id, crashed);
    EXPECT_FALSE(model.isRunningNow(run));
    EXPECT_EQ(model.index(0).data(ImportsListModel::resultLineRole).toString(), "Interrupted");
}

// An engine whose unlock waits until the test lets it go, as a typed password's slow key
// derivation does: the run's row is recorded long before its progress shows.
class SlowUnlockEngine final : public importer::ImportEngine {
public:
    // Takes the future by value, so each engine has its own copy of the shared state and may wait
    // on it from a worker thread.
    SlowUnlockEngine(archive::Archive& archive, importer::ImportOptions options, std::shared_future<void> release)
        : ImportEngine(archive, std::move(options)), release_(std::move(release)) {}

protected:
    std::shared_ptr<const backupkit::BackupReader> openReader(
        const backupkit::BackupDescriptor& descriptor, const std::shared_ptr<backupkit::SecureBytes>& password) override {
        // Blocks the importing thread until the test releases it, then unlocks in the usual way.
        // The wait sits before the real work, so the password is still checked afterwards.
        release_.wait();
        return ImportEngine::openReader(descriptor, password);
    }

private:
    std::shared_future<void> release_;
};

TEST_F(ImportScreens, ARunWhoseTypedPasswordTookLongToUnlockReadsImportingNow) {
    openHost();
    testsupport::TempDirectory folder;
    testsupport::GeneratedBackupPlan plan;
    // The password is left at the plan's default, so the backup is encrypted and the coordinator
    // has to show the password sheet before it can begin.
    plan.messages = 5;
    plan.chats = 1;
    plan.attachments = 0;
    testsupport::GeneratedBackup::write(plan, folder.path() / "backup", folder.path() / "scratch");
    const auto backup = backupkit::BackupDescriptor::read(folder.path() / "backup");
    std::promise<void> unlock;
    // A failed check must not leave the run waiting for ever: the host waits for it at the end.
    struct Releaser {
        std::promise<void>& promise;
        bool released = false;
        void release() {
            // A promise can be set once and throws on a second try. The flag lets the test release
            // the engine itself and the destructor run later without harm.
            if (!std::exchange(released, true)) promise.set_value();
        }
        // Runs when the test body is left early, and before TearDown waits for background work.
        // Without it the blocked engine would keep that wait from ending.
        ~Releaser() { release(); }
    } releaser{unlock};
    ImportCoordinator& imports = host->imports();
    // get_future() may be called once per promise, so the shared future is made here and kept in
    // the closure, which hands a copy to each engine.
    imports.makeEngine = [release = unlock.get_future().share()](archive::Archive& archive,
                                                                  importer::ImportOptions options) {
        return std::make_unique<SlowUnlockEngine>(archive, std::move(options), release);
    };
    // The observer stays in the coordinator until TearDown destroys the host, after this
    // function's locals are gone. It therefore shares ownership of the value and does not refer to
    // a local.
    const auto startedRun = std::make_shared<std::optional<std::int64_t>>();
    imports.eventObserver = [startedRun](const importer::ImportEvent& event) {
        if (const auto* run = event.payloadIf<importer::ImportEvent::Started>()) *startedRun = run->runID;
    };
    const std::optional<std::int64_t>& started = *startedRun;
    ManualReadExecutor reads;
    ImportsListModel model(*host, navigation, reads);
    reads.runAll();

    imports.start(backup);
    waitFor([&] { return imports.sheet().has_value(); });
    // std::get throws if the sheet is not a password sheet, which fails the test here and not at
    // some later step.
    const auto sheet = std::get<std::shared_ptr<PasswordSheetModel>>(*imports.sheet());
    sheet->setPassword(QStringLiteral("generated backup"));
    imports.unlock(sheet);
    // The run is recorded before its reader is opened, so its id arrives while the engine is still
    // blocked. The list can then load the row before any progress shows.
    waitFor([&] { return started.has_value(); });
    model.load();
    reads.runAll();
    waitFor([&] { return model.rowOf(*started) >= 0; });

    // The unlock ends a minute after the run began.
    const archive::ArchiveDate later = model.now() + std::chrono::seconds(60);
    model.now = [later] { return later; };
    releaser.release();
    waitFor([&] { return imports.progress().has_value(); });
    const QModelIndex row = model.index(model.rowOf(*started));
    EXPECT_TRUE(model.isRunningNow(model.runs().at(static_cast<std::size_t>(row.row()))));
    EXPECT_EQ(row.data(ImportsListModel::resultLineRole).toString(), "Importing now");
    // The import uses the backup in the temporary folder, so it has to end before that folder is
    // removed with the other locals.
    waitFor([&] { return !imports.isRunning(); });
}

TEST_F(ImportScreens, ALateReportForAnotherRunIsNeverShown) {
    auto first = sampleReport();
    const auto runA = addRun("completed", 1'700'000'000, first);
    auto second = sampleReport(Status::failed);
    second.backup.deviceName = "Ben's iPhone";
    const auto runB = addRun("failed", 1'700'100'000, second);
    openHost();
    // With reads held back, the test can let the answers come in an order that differs from the
    // order of asking.
    ManualReadExecutor reads;
    navigation.setSelectedImportRunID(runA);
    ImportReportModel model(*host, navigation, reads);
    // Creating the model with a run already selected queues the first read, for run A. The retry
    // and the new selection add one each, so the queue becomes A, A, B.
    ASSERT_EQ(reads.pendingCount(), 1u);
    // A retry for A, then the owner selects B; A's retry ends last.
    model.load();
    navigation.setSelectedImportRunID(runB);
    ASSERT_EQ(reads.pendingCount(), 3u);
    // Runs the third read alone, the one for B, so the right report is shown while both reads for
    // A are still waiting.
    reads.runAt(2);
    waitFor([&] { return model.report().has_value(); });
    EXPECT_EQ(model.report()->backup.deviceName, "Ben's iPhone");
    // The two old reads for A end now. Their answers are delivered before the checks, so an answer
    // that wrongly replaced B's report would be seen.
    reads.runAll();
    testing::deliverPosted();
    EXPECT_EQ(model.loadedRun(), runB);
    EXPECT_EQ(model.report()->backup.deviceName, "Ben's iPhone");
}

TEST_F(ImportScreens, ExportHoldsEveryProblemAndNeverLeavesAPartialFile) {
    auto report = sampleReport();
    // The stored report holds one problem while the archive's table gets three rows below.
    // Expecting 3 shows that the export takes them from the table and not from the stored list.
    report.recordProblem(problem("warning", "odd", 1));
    const auto run = addRun("completed", 1'700'000'000, report);
    for (int row = 0; row < 3; ++row) fixture.addProblem({.importID = run, .sourceTable = "message", .sourceRowID = row});
    openHost();
    navigation.setSelectedImportRunID(run);
    ImportReportModel model(*host, navigation);
    waitFor([&] { return model.report().has_value(); });
    ASSERT_EQ(model.problems().size(), 3u);
    ASSERT_EQ(model.exportable()->problems.size(), 3u);

    testsupport::TempDirectory folder;
    // Two layers: the outer optional says whether the callback has run, the inner one holds the
    // error text or is empty on success. With a single layer, success would look the same as no
    // answer yet.
    std::optional<std::optional<std::string>> outcome;
    model.exportTo(folder.path() / "report.json", [&](std::optional<std::string> error) { outcome = error; });
    waitFor([&] { return outcome.has_value(); });
    EXPECT_EQ(*outcome, std::nullopt);
    std::ifstream written(folder.path() / "report.json");
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    // Reading the file back through the report's own decoder checks that it is a complete report
    // and not merely that something was written.
    EXPECT_EQ(ImportReport::decode(text).problems.size(), 3u);

    // Into a folder that does not exist: a sentence, and nothing written anywhere.
    outcome.reset();
    model.exportTo(folder.path() / "gone" / "report.json", [&](std::optional<std::string> error) { outcome = error; });
    // The failed export must call back as well; a caller that heard nothing could not tell the
    // owner.
    waitFor([&] { return outcome.has_value(); });
    ASSERT_TRUE(outcome->has_value());
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "gone"));
    // Nothing but the finished file is left in the folder: no temporary.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// Goes from no selection to a report, to a run without one, and back to no selection. The steps
// that load are waited for, while clearing the selection has to take effect at once.
TEST_F(ImportScreens, TheReportScreenShowsEachFace) {
    auto report = sampleReport();
    const auto withReport = addRun("completed", 1'700'000'000, report);
    const auto withoutReport = addRun("running", 1'700'100'000);
    openHost();
    ImportReportView view(*host, navigation, toasts);
    EXPECT_EQ(view.face(), "none");
    navigation.setSelectedImportRunID(withReport);
    waitFor([&] { return view.face() == "report"; });
    ASSERT_NE(view.content(), nullptr);
    EXPECT_NE(view.content()->exportButton(), nullptr);
    // A new generation that brings the same report keeps the content (and its opened groups).
    const ImportReportContent* shown = view.content();
    // Makes the model load again with the archive unchanged. Comparing pointers, not texts, shows
    // that the widget itself was kept.
    host->raiseGeneration();
    waitFor([&] { return !view.model().isLoading(); });
    EXPECT_EQ(view.content(), shown);
    navigation.setSelectedImportRunID(withoutReport);
    // The held report stays until the new load ends, then "No report".
    EXPECT_EQ(view.face(), "report");
    // Waits for both, because the old report stays up during the load: the face alone or the end
    // of loading alone could be seen too early.
    waitFor([&] { return view.face() == "placeholder" && !view.model().isLoading(); });
    ASSERT_NE(view.placeholder(), nullptr);
    EXPECT_EQ(view.placeholder()->shownTitle(), "No report");
    navigation.setSelectedImportRunID(std::nullopt);
    EXPECT_EQ(view.face(), "none");
}

TEST_F(ImportScreens, ExportThroughTheScreenEndsInOneToast) {
    const auto run = addRun("completed", 1'700'000'000, sampleReport());
    openHost();
    navigation.setSelectedImportRunID(run);
    testsupport::TempDirectory folder;
    QString suggested;
    // Empty stands for a dialog that was cancelled. The lambda below refers to this variable, so
    // filling it in later changes what the next export is told.
    std::optional<std::filesystem::path> answer;
    ImportReportView view(*host, navigation, toasts, ReadExecutor::pool(), [&](QWidget*, const QString& name) {
        suggested = name;
        return answer;
    });
    waitFor([&] { return view.face() == "report"; });
    int toastsShown = 0;
    QObject counting;
    // The signal also comes when a toast goes away. Adding 1 only when there is a current toast
    // counts those shown and not those that ended.
    QObject::connect(&toasts, &ToastCenter::currentChanged, &counting, [&] { toastsShown += toasts.current() ? 1 : 0; });
    // Cancelled: no toast, nothing written.
    view.exportReport();
    // The 12 is the id inside the sample report, and the date is the day it started in UTC. The
    // name is recorded even though this first dialog is cancelled.
    EXPECT_EQ(suggested, "Cobaltmere import 12 2023-11-14.json");
    answer = folder.path() / "mine.json";
    view.exportReport();
    waitFor([&] { return toasts.current().has_value(); });
    EXPECT_EQ(toastsShown, 1) << "the cancelled export said nothing";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "only the chosen file";
    // Names the file and leaves out its folder.
    EXPECT_EQ(toasts.current()->text, "Report exported to mine.json.");
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::success);
}

// The sheets.
backupkit::BackupDescriptor backupNamed(std::string name, std::string udid, bool encrypted) {
    // No folder is set and no manifest database is claimed, which is enough for the sheets. The
    // test that starts imports from such descriptors sets hasManifestDatabase itself.
    backupkit::BackupDescriptor backup;
    backup.udid = std::move(udid);
    backup.deviceName = std::move(name);
    backup.productVersion = "17.4";
    backup.lastBackupDate = importDateAt(1'700'000'000);
    backup.isEncrypted = encrypted;
    return backup;
}

// Follows one sheet through a whole attempt: empty, typed, unlocking, refused, cancelled. The
// counters show when the sheet calls back, and the model shows where the password is at each
// moment.
TEST(PasswordSheetTest, KeepsFocusClearsAtOnceAndRefusesToCloseWhileUnlocking) {
    QWidget window;
    window.resize(600, 500);
    window.show();
    auto model = std::make_shared<PasswordSheetModel>(backupNamed("Anna's iPhone", "u1", true), false, std::nullopt, false);
    int unlocks = 0, cancels = 0;
    PasswordSheet sheet(model, [&] { ++unlocks; }, [&] { ++cancels; }, &window);
    sheet.open();
    // hasFocus() is true only in the active window, so the focus check near the end depends on the
    // sheet being made active here.
    QApplication::setActiveWindow(&sheet);
    waitFor([&] { return sheet.isVisible(); });
    EXPECT_EQ(sheet.focusWidget(), sheet.passwordField());
    EXPECT_FALSE(sheet.unlockButton()->isEnabled());
    // Return on an empty field does nothing.
    QTest::keyClick(sheet.passwordField(), Qt::Key_Return);
    EXPECT_EQ(unlocks, 0);
    // A single space is a valid password: it must enable the button and may not be trimmed away.
    // The model learns only that something was typed, and the text itself stays in the field.
    QTest::keyClicks(sheet.passwordField(), " ");
    EXPECT_TRUE(model->hasTyped());
    EXPECT_TRUE(model->password().isEmpty()) << "no copy of the password at a keystroke";
    EXPECT_TRUE(sheet.unlockButton()->isEnabled());
    EXPECT_EQ(sheet.rememberDetail()->text(), "The password is used once to unlock the backup and then forgotten.");
    sheet.rememberBox()->click();
    EXPECT_TRUE(model->remember());
    // The sentence follows the checkbox at once, so the owner reads what will be kept before
    // unlocking and not after.
    EXPECT_TRUE(sheet.rememberDetail()->text().startsWith("Saved in your desktop’s keyring"));

    // Unlock reads the field once: the model holds the text, the field none.
    sheet.unlockButton()->click();
    // One click must call back once, and by then the text has moved from the field to the model,
    // where the callback can take it.
    EXPECT_EQ(unlocks, 1);
    EXPECT_EQ(model->password(), " ");
    EXPECT_TRUE(sheet.passwordField()->text().isEmpty());

    // The coordinator takes the password: the field is empty at once, everything is locked.
    model->clearPassword();
    model->setUnlocking(true);
    EXPECT_TRUE(sheet.passwordField()->text().isEmpty());
    EXPECT_FALSE(sheet.passwordField()->isEnabled());
    EXPECT_FALSE(sheet.cancelButton()->isEnabled());
    EXPECT_EQ(sheet.unlockButton()->text(), "Unlocking");
    EXPECT_FALSE(sheet.spinner()->isHidden());
    // Escape and close() are two separate ways out of a dialog, so both are tried. Neither may
    // close the sheet or call the cancel callback while unlocking goes on.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_FALSE(sheet.close());
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(cancels, 0);

    // A wrong password: the error under the field, the field empty and focused again.
    model->setUnlocking(false);
    model->setError("That password did not unlock the backup.");
    EXPECT_TRUE(sheet.errorLabel()->isVisibleTo(&sheet));
    EXPECT_EQ(sheet.errorLabel()->accessibleName(), "Error: That password did not unlock the backup.");
    EXPECT_TRUE(sheet.passwordField()->text().isEmpty());
    // The field was disabled while unlocking and lost the focus with that, so the sheet has to
    // give it back for the next try.
    EXPECT_TRUE(sheet.passwordField()->hasFocus());
    // The same key that was ignored during the unlocking now cancels, which shows that the lock
    // was lifted with the error.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
}

// The first backup is selected without a click. The button then imports it, and after the third
// row is made current, importSelected() has to use the new selection and not the one the sheet
// opened with.
TEST(BackupPickerSheetTest, TheFirstBackupIsChosenAndReturnImportsIt) {
    std::vector<backupkit::BackupDescriptor> backups{backupNamed("Anna's iPhone", "a", true),
                                                     backupNamed("Ben's iPhone", "b", false),
                                                     backupNamed("Cleo's iPhone", "c", false)};
    std::vector<std::string> imported;
    int cancels = 0;
    BackupPickerSheet sheet(backups, [&](const backupkit::BackupDescriptor& backup) { imported.push_back(backup.udid); },
                            [&] { ++cancels; });
    EXPECT_EQ(sheet.selection(), "a");
    EXPECT_TRUE(sheet.importButton()->isEnabled());
    sheet.importButton()->click();
    sheet.list()->setCurrentIndex(sheet.list()->model()->index(2, 0));
    sheet.importSelected();
    EXPECT_EQ(imported, (std::vector<std::string>{"a", "c"}));
    // The mark for encryption is drawn, so a screen reader depends on it being in the row's text.
    // The second backup is not encrypted and must not mention it.
    EXPECT_TRUE(sheet.list()->model()->index(0, 0).data(Qt::AccessibleTextRole).toString().endsWith("Encrypted"));
    EXPECT_FALSE(sheet.list()->model()->index(1, 0).data(Qt::AccessibleTextRole).toString().contains("Encrypted"));
    sheet.reject();
    EXPECT_EQ(cancels, 1);
}

TEST(ImportFlowRules, TheLaunchFolder) {
    // The folder follows its flag as the next argument, and the first of two such flags counts. A
    // leading ~ is replaced by the home folder given in the facts, so the result does not depend
    // on who runs the test.
    LaunchFacts facts{{"cobaltmere", "-cobaltmere.defaultsSuite", "probe", "-cobaltmere.importOnLaunch", "~/Backups/x",
                       "-cobaltmere.importOnLaunch", "/second"},
                      true, false, "/home/owner"};
    EXPECT_EQ(ImportFlow::importOnLaunchFolder(facts), std::filesystem::path("/home/owner/Backups/x"));
    // The flag is followed only in a probe and not under test. From here each condition is broken
    // on its own, so neither can be dropped without a failure.
    facts.isTesting = true;
    EXPECT_EQ(ImportFlow::importOnLaunchFolder(facts), std::nullopt);
    facts.isTesting = false;
    facts.isProbe = false;
    EXPECT_EQ(ImportFlow::importOnLaunchFolder(facts), std::nullopt);
    // The flag is the last argument and has no folder after it. This must give no folder and must
    // not read past the end of the list.
    facts = {{"cobaltmere", "-cobaltmere.importOnLaunch"}, true, false, "/home/owner"};
    EXPECT_EQ(ImportFlow::importOnLaunchFolder(facts), std::nullopt);
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// Answers the folder dialog as a test says.
struct ScriptedChooser final : FolderChooser {
    // Keeps the request before answering, so a test can check the title and start folder even when
    // the answer is a cancel.
    std::optional<std::filesystem::path> chooseFolder(QWidget*, const Request& request) override {
        asked = request;
        return answer;
    }
    // Empty means that the dialog was cancelled, which is also how a new chooser answers.
    std::optional<std::filesystem::path> answer;
    std::optional<Request> asked;
};

// Tests the flow with a coordinator alone, without an archive host. Passwords go to a store in
// memory and not to the desktop's keyring, and the default backup folder is "finder" inside the
// temporary folder, which is not created.
class ChooseBackupFolder : public ::testing::Test {
protected:
    void SetUp() override {
        imports = std::make_unique<ImportCoordinator>(std::make_shared<BackupPasswordKeychain>(
                                                          std::make_shared<keychain::MemorySecretStore>()),
                                                      defaults, folder.path() / "finder");
    }
    // Writes small backups without a password under "Backups". The working folders are placed
    // beside that folder and not in it, so a search there meets nothing but the backups.
    void writeBackups(int count) {
        for (int index = 0; index < count; ++index) {
            testsupport::GeneratedBackupPlan plan;
            plan.messages = 5;
            plan.chats = 1;
            plan.attachments = 0;
            plan.password = std::nullopt;
            testsupport::GeneratedBackup::write(plan, folder.path() / "Backups" / ("backup-" + std::to_string(index)),
                                                folder.path() / ("scratch-" + std::to_string(index)));
        }
    }
    testsupport::TempDirectory folder;
    SettingsStore defaults{std::filesystem::path()};
    ToastCenter toasts;
    ScriptedChooser chooser;
    // Declared last and so destroyed first, while the settings and the temporary folder it was
    // built with still exist.
    std::unique_ptr<ImportCoordinator> imports;
};

TEST_F(ChooseBackupFolder, CancellingStoresNothing) {
    // The source is set to a known value beforehand, so the check can tell "left alone" from
    // "never written". The chooser has no answer, which makes this a cancelled dialog.
    defaults.set(BackupLocation::kSourceKey, "finder");
    ImportFlow::chooseBackupFolder(*imports, toasts, true, chooser, nullptr);
    ASSERT_TRUE(chooser.asked);
    EXPECT_EQ(chooser.asked->title, "Choose Backup Folder");
    EXPECT_EQ(chooser.asked->prompt, "Choose");
    EXPECT_EQ(defaults.string(BackupLocation::kSourceKey), "finder");
    EXPECT_FALSE(defaults.value(BackupLocation::kBookmarkKey));
    EXPECT_FALSE(toasts.current());
}

TEST_F(ChooseBackupFolder, SeveralBackupsOpenThePickerOrSayHowManyWereFound) {
    writeBackups(3);
    chooser.answer = folder.path() / "Backups";
    ImportFlow::chooseBackupFolder(*imports, toasts, true, chooser, nullptr);
    // Remembered once the folder has been looked at, on a worker.
    waitFor([&] { return imports->sheet().has_value(); });
    EXPECT_EQ(defaults.string(BackupLocation::kSourceKey), "custom");
    // The location is stored in its canonical form, so the expected path is resolved too; a
    // temporary folder reached through a symbolic link would otherwise not compare equal.
    EXPECT_EQ(imports->currentLocation(), BackupLocation::custom(std::filesystem::canonical(folder.path() / "Backups")));
    const auto* picker = std::get_if<ImportCoordinator::Picker>(&*imports->sheet());
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->backups.size(), 3u);
    EXPECT_FALSE(toasts.current());

    // The picker from the first call is closed, so the check at the end shows that the second call
    // did not open another. With false as its third argument the flow only says how many backups
    // it found.
    imports->dismissSheet();
    ImportFlow::chooseBackupFolder(*imports, toasts, false, chooser, nullptr);
    waitFor([&] { return toasts.current().has_value(); });
    EXPECT_EQ(toasts.current()->text, "Found 3 backups in Backups.");
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::success);
    EXPECT_FALSE(imports->sheet());
}

TEST(FolderChooser, OpensAtTheStartFolderOnlyWhileItIsAFolder) {
    testsupport::TempDirectory scratch;
    const std::filesystem::path home = scratch.path() / "home";
    const std::filesystem::path disk = scratch.path() / "media" / "Disk";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(disk);
    // A path that exists but is not a folder, for the last case: existence alone must not be
    // enough to open there.
    std::ofstream(scratch.path() / "notes.txt") << "not a folder";
    const struct {
        const char* what;
        std::filesystem::path start;
        std::filesystem::path opens;
    } cases[] = {
        {"a folder that exists", disk, disk},
        {"no start folder", {}, home},
        {"an unplugged disk's folder", scratch.path() / "media" / "Gone" / "Archives", home},
        {"a file in the start folder's place", scratch.path() / "notes.txt", home},
    };
    for (const auto& each : cases) {
        FolderChooser::Request request;
        request.startFolder = each.start;
        EXPECT_EQ(FolderChooser::openingFolder(request, home), each.opens) << each.what;
        // The version with a time limit must agree with the plain one as long as the disk answers
        // in time. Only a silent disk, as in the next test, may make them differ.
        EXPECT_EQ(FolderChooser::openingFolderWithin(request, home, testing::patience), each.opens) << each.what;
    }
}

// The start folder of Move Archive… is the archive's own folder's parent: on a disk that hangs,
// the look sleeps, and the window must not. The dialog then opens at home.
TEST(FolderChooser, LooksAtTheStartFolderOffTheGUIThreadAndOpensAtHomeWhenItsDiskIsSilent) {
    // Both folders really exist, so only the missing answer, and not a missing folder, can be why
    // the dialog opens at home.
    testsupport::TempDirectory scratch;
    const std::filesystem::path home = scratch.path() / "home";
    const std::filesystem::path disk = scratch.path() / "media" / "Disk";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(disk);
    FolderChooser::Request request;
    request.startFolder = disk;
    testing::SilentDisk silent;
    silent.silence();
    const auto look = silent.refusal();
    std::filesystem::path opens;
    const auto gap = testing::longestGap(
        [&] {
            // The limit of two seconds is how long the start folder may take before the look is
            // given up and home is used.
            opens = FolderChooser::openingFolderWithin(request, home, std::chrono::milliseconds(2000),
                                                       [look](const std::filesystem::path& folder) {
                                                           // Waits for as long as the disk is silent and then
                                                           // says that the folder exists. That late yes must
                                                           // not change the answer, which has already been
                                                           // given.
                                                           look(folder);
                                                           return true;
                                                       });
        },
        std::chrono::milliseconds(50));
    // The disk is let go before the checks, so the look still sleeping on a worker can end
    // whatever the checks find.
    silent.answer();
    // The measured gap is compared with the length of silence an owner would notice: waiting for
    // the disk may take longer, but not at the window's cost.
    EXPECT_LT(gap, testing::kSilenceShown);
    EXPECT_EQ(opens, home);
}

TEST_F(ChooseBackupFolder, StartsWhereBackupsAreLookedForNow) {
    // The default folder first, though it does not exist: the dialog itself falls back to home.
    defaults.set(BackupLocation::kSourceKey, "finder");
    std::filesystem::create_directories(folder.path() / "Chosen");
    chooser.answer = folder.path() / "Chosen";
    ImportFlow::chooseBackupFolder(*imports, toasts, false, chooser, nullptr);
    ASSERT_TRUE(chooser.asked);
    EXPECT_EQ(chooser.asked->startFolder, folder.path() / "finder");
    // The toast comes after the chosen folder has been looked at and remembered. Without this wait
    // the next request could still start from the default folder.
    waitFor([&] { return toasts.current().has_value(); });

    // Then the folder chosen, also while its bookmark no longer resolves.
    chooser.answer.reset();
    // The answer was reset, so both dialogs are cancelled and the stored folder stays the same
    // from one pass to the next. The second pass deletes the folder first and must still start
    // from its remembered path.
    for (const bool removed : {false, true}) {
        if (removed) std::filesystem::remove(folder.path() / "Chosen");
        chooser.asked.reset();
        ImportFlow::chooseBackupFolder(*imports, toasts, false, chooser, nullptr);
        ASSERT_TRUE(chooser.asked);
        // Only the parent is resolved and the name put on afterwards, because canonical() throws
        // for a path that does not exist, as in the second pass.
        EXPECT_EQ(chooser.asked->startFolder, std::filesystem::canonical(folder.path()) / "Chosen") << removed;
    }
    // The default folder again once the owner switched back to it.
    defaults.set(BackupLocation::kSourceKey, "finder");
    ImportFlow::chooseBackupFolder(*imports, toasts, false, chooser, nullptr);
    EXPECT_EQ(chooser.asked->startFolder, folder.path() / "finder");
    // The last dialogs were cancelled, but any work started on a worker must end before the
    // fixture's folder and coordinator go away.
    waitForBackgroundWork();
}

TEST_F(ChooseBackupFolder, AnEmptyFolderIsKeptAndSaysSo) {
    // The folder exists but holds no backup. It is still a valid choice, since a backup may appear
    // in it later, so it is stored as the custom source and the toast informs and does not warn.
    std::filesystem::create_directories(folder.path() / "Empty");
    chooser.answer = folder.path() / "Empty";
    ImportFlow::chooseBackupFolder(*imports, toasts, true, chooser, nullptr);
    waitFor([&] { return toasts.current().has_value(); });
    EXPECT_EQ(toasts.current()->text, "No backup in Empty yet. Cobaltmere will notice when one appears.");
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::info);
    EXPECT_EQ(defaults.string(BackupLocation::kSourceKey), "custom");
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// Follows the two commands through the host's states: no folder, opening, open. Choosing a backup
// folder is allowed as soon as an archive folder is set, while importing needs the archive itself
// to be open.
TEST(ImportFlowCommands, EnabledOnlyWithAnArchiveFolderAndNothingRunning) {
    testsupport::FixtureArchive fixture;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router(navigation, false);
    ToastCenter toasts;
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    ArchiveHost host(std::move(environment), ArchiveHost::Services{});
    QWidget view;
    ScriptedChooser chooser;
    // Holds references to the host, the router and the chooser, so it is declared after them and
    // destroyed before them.
    ImportFlowController flow(host, navigation, router, toasts, &view, chooser);
    view.show();
    EXPECT_FALSE(router.canPerform(AppCommand::importBackup));
    EXPECT_FALSE(router.canPerform(AppCommand::chooseBackupFolder));
    host.configure(fixture.root(), false, {});
    // While the archive opens only the folder can be chosen.
    EXPECT_EQ(host.state().kind(), ArchiveHost::State::Kind::opening);
    EXPECT_FALSE(router.canPerform(AppCommand::importBackup));
    EXPECT_TRUE(router.canPerform(AppCommand::chooseBackupFolder));
    waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
    EXPECT_TRUE(router.canPerform(AppCommand::importBackup));
    // The chooser has no answer, so the command ends as a cancelled dialog; having been asked at
    // all shows that the router reached the controller.
    router.perform(AppCommand::chooseBackupFolder);
    EXPECT_TRUE(chooser.asked.has_value());

    // Everything here is a local of the test and there is no fixture to wait in TearDown, so
    // background work has to end before the function does.
    waitForBackgroundWork();
}

TEST(ImportFlowCommands, APickerShownDuringAnImportWaitsForItThenImports) {
    testsupport::FixtureArchive fixture;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router(navigation, false);
    ToastCenter toasts;
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    ArchiveHost host(std::move(environment), ArchiveHost::Services{});
    QWidget view;
    ScriptedChooser chooser;
    ImportFlowController flow(host, navigation, router, toasts, &view, chooser);
    view.show();
    host.configure(fixture.root(), false, {});
    waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });

    ImportCoordinator& imports = host.imports();
    std::function<void()> held;
    // Holds each import at its start until the test calls the stored callback, so "running" lasts
    // exactly as long as the test needs it.
    imports.prepareForImport = [&](std::function<void()> done) { held = std::move(done); };
    // Backups that are not on disk: each run fails once let go, which ends it.
    const auto backup = [](std::string name, std::string udid) {
        // Not encrypted, so no password sheet comes between the click and the start, and with a
        // manifest database so that the backup counts as ready to import.
        backupkit::BackupDescriptor plain = backupNamed(std::move(name), std::move(udid), false);
        plain.hasManifestDatabase = true;
        return plain;
    };
    imports.start(backup("Anna's iPhone", "a"));
    ASSERT_TRUE(imports.isRunning());
    // The picker is set directly while the first import is held, which is the situation the test
    // is about: a choice offered when it cannot be acted on yet.
    imports.setSheet(ImportCoordinator::Sheet(ImportCoordinator::Picker{{backup("Ben's iPhone", "b"), backup("Cleo's iPhone", "c")}}));
    waitFor([&] { return flow.pickerSheet() != nullptr; });
    // The button is kept and looked at again after the import has ended, so the open sheet has to
    // update itself and may not be replaced by a new one.
    QPushButton* import = flow.pickerSheet()->importButton();
    EXPECT_FALSE(import->isEnabled());
    EXPECT_EQ(import->toolTip(), "An import is running. Import this backup when it finishes.");

    // Empties held before calling it. The check for a callback further down can then only be met
    // by the second import.
    std::exchange(held, nullptr)();
    waitFor([&] { return !imports.isRunning(); });
    // The end of the first import must leave the picker open; the owner has not chosen yet.
    ASSERT_NE(flow.pickerSheet(), nullptr);
    EXPECT_TRUE(import->isEnabled());
    EXPECT_TRUE(import->toolTip().isEmpty());
    import->click();
    EXPECT_TRUE(imports.isRunning()) << "Import started nothing";
    // The second import has reached the same hook, which shows that the click really started one.
    // It is let go at once so that it can end before the host is destroyed.
    ASSERT_TRUE(held);
    std::exchange(held, nullptr)();
    waitFor([&] { return !imports.isRunning(); });
    waitForBackgroundWork();
}

}  // namespace
}  // namespace cobaltmere::app
