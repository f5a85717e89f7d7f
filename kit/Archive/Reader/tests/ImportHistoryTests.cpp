/*
 * Checks how an ArchiveReader presents the import runs stored in an archive: the list of runs, the
 * full report of one run, and the problems recorded against it. The tests write rows into a
 * temporary FixtureArchive, then open a reader on its root and compare what comes back with values
 * built by hand. The ids returned by addImportRun tie the two halves together. A run's report is
 * stored as JSON text in its row, so a run can exist with no report or with one that does not
 * parse, and the reader's calls treat those cases differently.
 */
#include "Archive/ImportReport.h"
#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/RecordingIntervalSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cobaltmere::archive {
namespace {

using testing::ElementsAre;
using testsupport::FixtureArchive;

// Builds a completed report that differs between callers only in its four counts, given in the
// order read, new, verified, missing. The run id 7 inside the report is fixed and independent of
// the id the fixture assigns to the row that stores it.
ImportReport reportWith(std::int64_t read, std::int64_t fresh, std::int64_t verified, std::int64_t missing) {
    ImportReport report(7, Date{}, ImportReport::Status::completed, "0.0.0-test", 4, {.udid = "device"});
    report.counts.messagesRead = read;
    report.counts.messagesNew = fresh;
    report.counts.attachmentsVerified = verified;
    report.counts.attachmentsMissing = missing;
    return report;
}

TEST(ImportHistory, ListsBackupRunsNewestFirstWithTheirReportCounts) {
    FixtureArchive fixture;
    // The two problems come from different stages but share one severity. The summary groups by
    // severity alone, so they are expected back as the single entry {"warning", 2}.
    ImportReport counted = reportWith(120, 40, 9, 2);
    counted.recordProblem({.stage = "messages", .severity = "warning", .reason = "one"});
    counted.recordProblem({.stage = "attachments", .severity = "warning", .reason = "two"});
    const std::int64_t first = fixture.addImportRun({.startedAt = 1'700'000'000.0,
                                                     .finishedAt = 1'700'000'060.0,
                                                     .backupPath = "/backups/first",
                                                     .deviceName = "Phone One",
                                                     .iosVersion = "17.4",
                                                     .backupDate = 1'699'999'000.0,
                                                     .reportJSON = counted.json()});
    // A run whose source is mac_messages must stay out of the list. ElementsAre is exact, so a
    // fourth summary would fail the test.
    fixture.addImportRun({.source = "mac_messages", .reportJSON = reportWith(1, 1, 0, 0).json()});
    // The JSON is cut off, so it cannot be decoded. The run must still be listed from its own
    // columns, with the report's counts left at their defaults, so that one bad report does not
    // hide the run or fail the whole list.
    const std::int64_t undecodable = fixture.addImportRun(
        {.status = "failed", .startedAt = 1'700'100'000.0, .backupPath = "/backups/second", .reportJSON = "{\"runID\": 3"});
    // The explicit nullopt values override the fixture's defaults, which otherwise supply a finish
    // time, a device name and a backup date, as the failed run above shows.
    const std::int64_t running = fixture.addImportRun({.status = "running",
                                                       .startedAt = 1'700'200'000.0,
                                                       .finishedAt = std::nullopt,
                                                       .deviceName = std::nullopt,
                                                       .backupDate = std::nullopt,
                                                       .backupEncrypted = true});

    ArchiveReader reader(fixture.root());
    const std::vector<ImportRunSummary> runs = reader.importRuns();

    const ImportRunSummary expectedRunning{.id = running,
                                           .startedAt = archiveDate(1'700'200'000.0),
                                           .status = "running",
                                           .backupPath = "/backups/00008110-000A1B2C3D4E5F60",
                                           .encrypted = true};
    // Only the start time was overridden for this run, so the finish time here is the fixture's
    // default and lies before the start. The reader passes both through as stored.
    const ImportRunSummary expectedUndecodable{.id = undecodable,
                                               .startedAt = archiveDate(1'700'100'000.0),
                                               .finishedAt = archiveDate(1'700'000'060.0),
                                               .status = "failed",
                                               .backupPath = "/backups/second",
                                               .deviceName = "Test iPhone",
                                               .backupDate = archiveDate(1'699'999'000.0)};
    const ImportRunSummary expectedFirst{.id = first,
                                         .startedAt = archiveDate(1'700'000'000.0),
                                         .finishedAt = archiveDate(1'700'000'060.0),
                                         .status = "completed",
                                         .backupPath = "/backups/first",
                                         .deviceName = "Phone One",
                                         .iosVersion = "17.4",
                                         .backupDate = archiveDate(1'699'999'000.0),
                                         .messagesRead = 120,
                                         .messagesNew = 40,
                                         .attachmentsVerified = 9,
                                         .attachmentsMissing = 2,
                                         .problemCounts = {{"warning", 2}}};
    // Start times descend here: 1'700'200'000, 1'700'100'000, 1'700'000'000, the reverse of the
    // order in which the rows were added.
    EXPECT_THAT(runs, ElementsAre(expectedRunning, expectedUndecodable, expectedFirst));
}

TEST(ImportHistory, ArchiveWithOnlyCapturePassesListsNoRunsButGivesTheirReports) {
    FixtureArchive fixture;
    ImportReport pass = reportWith(5, 3, 1, 0);
    // Set on the report as well as on the row: the final comparison is against the decoded JSON,
    // so the source has to survive the round trip too.
    pass.source = "mac_messages";
    const std::int64_t id = fixture.addImportRun({.source = "mac_messages", .reportJSON = pass.json()});

    ArchiveReader reader(fixture.root());
    EXPECT_TRUE(reader.importRuns().empty());
    // Looking up a report by id does not filter by source, unlike the list, so a capture pass that
    // is never listed can still be read in full.
    EXPECT_EQ(reader.report(id), pass);
}

TEST(ImportHistory, ReportIsAbsentWithoutOneAndFailsWhenItDoesNotRead) {
    FixtureArchive fixture;
    const std::int64_t withoutReport = fixture.addImportRun();
    const std::int64_t damaged = fixture.addImportRun({.reportJSON = "not a report"});

    ArchiveReader reader(fixture.root());
    EXPECT_EQ(reader.report(withoutReport), std::nullopt);
    // Only two runs exist, so this id matches no row. An unknown run and a run without a report
    // give the same nullopt, and callers cannot tell them apart.
    EXPECT_EQ(reader.report(damaged + 100), std::nullopt);
    // A report that is present but unreadable throws instead of looking absent. The list of runs,
    // by contrast, tolerates such a report.
    EXPECT_THROW(reader.report(damaged), ImportReportDecodingError);
}

TEST(ImportHistory, ProblemsAtOrAboveASeverityInRecordingOrder) {
    FixtureArchive fixture;
    const std::int64_t run = fixture.addImportRun();
    const std::int64_t other = fixture.addImportRun();
    fixture.addProblem({.importID = run, .stage = "contacts", .severity = "info", .reason = "a"});
    fixture.addProblem({.importID = run,
                        .stage = "messages",
                        .severity = "error",
                        .sourceTable = "message",
                        .sourceRowID = 41,
                        .guid = "guid-41",
                        .reason = "b"});
    fixture.addProblem({.importID = run, .stage = "attachments", .severity = "warning", .reason = "c"});
    // Belongs to the other run and has the highest severity used here, so it would show up in each
    // non-empty result if the query did not restrict by run.
    fixture.addProblem({.importID = other, .stage = "messages", .severity = "error", .reason = "elsewhere"});
    fixture.addProblem({.importID = run, .stage = "finish", .severity = "error", .reason = "d"});

    const ImportReport::Problem info{.stage = "contacts", .severity = "info", .reason = "a"};
    const ImportReport::Problem firstError{.stage = "messages",
                                           .severity = "error",
                                           .sourceTable = "message",
                                           .sourceRowid = 41,
                                           .guid = "guid-41",
                                           .reason = "b"};
    const ImportReport::Problem warning{.stage = "attachments", .severity = "warning", .reason = "c"};
    const ImportReport::Problem lastError{.stage = "finish", .severity = "error", .reason = "d"};

    struct Case {
        std::string severity;
        std::vector<ImportReport::Problem> expected;
    };
    // Severities rank info, warning, error, and the argument is a lower limit: "warning" keeps b,
    // c and d but drops a. The result stays in recording order, so the warning c sits between the
    // two errors. A name that is not one of the three, including one in different case, matches
    // nothing instead of falling back to everything.
    const Case cases[] = {
        {"info", {info, firstError, warning, lastError}},
        {"warning", {firstError, warning, lastError}},
        {"error", {firstError, lastError}},
        {"Warning", {}},
        {"fatal", {}},
        {"", {}},
    };
    ArchiveReader reader(fixture.root());
    for (const Case& c : cases) {
        EXPECT_EQ(reader.problems(run, c.severity), c.expected) << c.severity;
    }
    // An unknown run gives an empty list, not an error.
    EXPECT_TRUE(reader.problems(other + 100, "info").empty());
}

TEST(ImportHistory, IntervalsNameTheOperations) {
    FixtureArchive fixture;
    const std::int64_t run = fixture.addImportRun();
    // The test keeps its own shared pointer so that it can read the events after the reader has
    // used the sink.
    auto sink = std::make_shared<testsupport::RecordingIntervalSink>();
    ArchiveReader reader(fixture.root(), sink);
    reader.importRuns();
    reader.report(run);
    reader.problems(run, "info");
    // A plus opens an interval and a minus closes it. The match is exact, so it also states that
    // problems() records no interval.
    EXPECT_THAT(sink->events(), ElementsAre("+importRuns", "-importRuns", "+report", "-report"));
}

}  // namespace
}  // namespace cobaltmere::archive
