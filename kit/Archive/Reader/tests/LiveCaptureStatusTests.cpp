/*
 * Checks the status that ArchiveReader derives for live capture, meaning the import runs whose
 * source is mac_messages. Passes, messages and attachment states go into a FixtureArchive, and
 * liveCaptureStatus is then asked about a fixed moment, kSince. The moment limits only one of the
 * two message counts; the time of the last pass and the last failure are taken over all capture
 * passes. Backup imports are mixed in throughout because they share the same tables and must not
 * influence the result. The last test inspects the query plan of the counting SQL instead of its
 * result.
 */
#include "Archive/ImportReport.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/FigureSQL.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/QueryPlan.h"
#include "TestSupport/RecordingIntervalSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cobaltmere::archive {
namespace {

using testing::ElementsAre;
using testsupport::FixtureArchive;

// The moment passed to liveCaptureStatus. Runs are placed before or after it by adding offsets in
// seconds.
constexpr double kSince = 1'700'050'000.0;

// Gives the JSON of a failed capture pass. With nullopt the report is still readable but carries
// no reason, which is a different case from having no report at all.
std::string failedReport(std::optional<std::string> reason) {
    ImportReport report(9, Date{}, ImportReport::Status::failed, "0.0.0-test", 1, {.udid = "mac-messages"});
    report.failureReason = std::move(reason);
    report.source = "mac_messages";
    return report.json();
}

TEST(LiveCaptureStatus, WithoutCapturePassesEverythingIsEmpty) {
    FixtureArchive fixture;
    fixture.addMessage({.guid = "from-a-backup"});
    ArchiveReader reader(fixture.root());
    // A backup message alone leaves the status equal to a default-constructed one.
    EXPECT_EQ(reader.liveCaptureStatus(archiveDate(kSince)), LiveCaptureStatus{});
}

TEST(LiveCaptureStatus, CountsMessagesByThePassThatFirstArchivedThem) {
    FixtureArchive fixture;
    fixture.addMessage({.guid = "backup"});
    const std::int64_t early = fixture.addImportRun(
        {.source = "mac_messages", .startedAt = kSince - 10'000, .finishedAt = kSince - 9'990});
    // Started one second before the moment asked about, finished after it.
    const std::int64_t straddling =
        fixture.addImportRun({.source = "mac_messages", .startedAt = kSince - 1, .finishedAt = kSince + 30});
    // This pass failed, yet the message it archived still counts. It supplies the last failure but
    // not the time of the last pass.
    const std::int64_t today = fixture.addImportRun({.source = "mac_messages",
                                                     .status = "failed",
                                                     .startedAt = kSince + 100,
                                                     .finishedAt = kSince + 110,
                                                     .reportJSON = failedReport("disk full")});
    // A backup import after the passes: what it archived first never counts.
    const std::int64_t laterBackup = fixture.addImportRun({.startedAt = kSince + 200});
    fixture.addMessage({.guid = "e1", .importID = early});
    // Tapbacks are stored as messages but are left out of both counts, here and for t2.
    fixture.addMessage({.guid = "e2", .kind = "tapback", .associatedGUID = "e1", .associatedType = 2000, .importID = early});
    fixture.addMessage({.guid = "s1", .importID = straddling});
    fixture.addMessage({.guid = "s2", .importID = straddling});
    fixture.addMessage({.guid = "t1", .importID = today});
    fixture.addMessage({.guid = "t2", .kind = "tapback", .associatedGUID = "t1", .associatedType = 2001, .importID = today});
    fixture.addMessage({.guid = "b2", .importID = laterBackup});

    // An ordinary message that exists to hold the attachments. It was archived by the early pass,
    // so it adds one to the total.
    const std::int64_t message = fixture.addMessage({.guid = "carrier", .importID = early});
    const std::int64_t notDownloaded = fixture.addAttachment({.guid = "not-downloaded", .messageID = message});
    fixture.addAttachmentState(notDownloaded, "missing", today);
    // Has the same "missing" state as the attachment above but is hidden, so it does not add to
    // notOnThisMac.
    const std::int64_t hidden = fixture.addAttachment({.guid = "hidden", .messageID = message, .hidden = true});
    fixture.addAttachmentState(hidden, "missing", today);

    ArchiveReader reader(fixture.root());
    // The total of 5 is e1, s1, s2, t1 and carrier. Since kSince only t1 counts: a message is
    // dated by the start of its pass, and the straddling pass began one second too early. That
    // same pass still gives lastPassAt, kSince + 30, because it is the latest one that completed.
    const LiveCaptureStatus expected{.lastPassAt = archiveDate(kSince + 30),
                                     .capturedSince = 1,
                                     .capturedTotal = 5,
                                     .notOnThisMac = 1,
                                     .lastFailure = "disk full"};
    EXPECT_EQ(reader.liveCaptureStatus(archiveDate(kSince)), expected);
}

TEST(LiveCaptureStatus, LastFailureBelongsToTheLatestPassOnly) {
    struct Case {
        std::string name;
        std::string status;
        std::optional<std::string> report;
        std::optional<std::string> expected;
    };
    // A missing report and an unreadable one give the same fallback text, while a readable report
    // without a reason has its own. A latest pass that is running or completed clears the failure,
    // even though an earlier pass failed.
    const Case cases[] = {
        {"failed with a reason", "failed", failedReport("the Mac's database is locked"), "the Mac's database is locked"},
        {"failed without a reason", "failed", failedReport(std::nullopt),
         std::string(ArchiveReader::failedPassWithoutReason)},
        {"failed without a report", "failed", std::nullopt, std::string(ArchiveReader::failedPassWithoutReport)},
        {"failed with an unreadable report", "failed", "{\"runID\": ", std::string(ArchiveReader::failedPassWithoutReport)},
        {"running after a failure", "running", std::nullopt, std::nullopt},
        {"completed after a failure", "completed", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        FixtureArchive fixture;
        // An older failure comes first in each case, so "earlier" would surface if the reader
        // searched back past the latest pass.
        fixture.addImportRun({.source = "mac_messages", .status = "failed", .reportJSON = failedReport("earlier")});
        fixture.addImportRun({.source = "mac_messages", .status = c.status, .reportJSON = c.report});
        // A backup import after the pass is no capture pass.
        fixture.addImportRun({.status = "failed", .reportJSON = failedReport("not a pass")});
        ArchiveReader reader(fixture.root());
        EXPECT_EQ(reader.liveCaptureStatus(archiveDate(kSince)).lastFailure, c.expected) << c.name;
    }
}

TEST(LiveCaptureStatus, LastPassIsTheNewestCompletedOne) {
    FixtureArchive fixture;
    fixture.addImportRun({.source = "mac_messages", .finishedAt = 1'700'000'100.0});
    fixture.addImportRun({.source = "mac_messages", .finishedAt = 1'700'000'200.0});
    fixture.addImportRun({.source = "mac_messages", .status = "failed", .finishedAt = 1'700'000'300.0});
    fixture.addImportRun({.finishedAt = 1'700'000'400.0});
    auto sink = std::make_shared<testsupport::RecordingIntervalSink>();
    ArchiveReader reader(fixture.root(), sink);
    // The failed pass at 300 and the backup at 400 finished later but are passed over, which
    // leaves 200. All of these lie before kSince, so the moment asked about does not restrict the
    // last pass.
    EXPECT_EQ(reader.liveCaptureStatus(archiveDate(kSince)).lastPassAt, archiveDate(1'700'000'200.0));
    // The whole status is one interval, however many figures it gathers.
    EXPECT_THAT(sink->events(), ElementsAre("+liveCaptureStatus", "-liveCaptureStatus"));
}

TEST(LiveCaptureStatus, CapturedCountsReachMessagesThroughAnIndex) {
    FixtureArchive fixture;
    ArchiveReader reader(fixture.root());
    reader.withConnection([](sqlitekit::Connection& db) {
        // Covers the total and the count since a moment. Appending the second condition works only
        // while capturedMessages() ends in a condition that AND can extend, with r in scope.
        for (const std::string& sql : {FigureSQL::capturedMessages(), FigureSQL::capturedMessages() + " AND r.started_at >= ?"}) {
            const auto plan = testsupport::queryPlan(db, sql);
            EXPECT_THAT(testsupport::fullScans(plan, {"SCAN r", "SCAN s"}), testing::IsEmpty()) << sql;
            // Ties the test to the index by name: renaming or dropping message_by_first_import
            // fails here, even though the counts would stay correct. The fixture holds no
            // messages, since only the plan matters.
            EXPECT_THAT(plan, testing::Contains(testing::HasSubstr("message_by_first_import"))) << sql;
        }
    });
}

}  // namespace
}  // namespace cobaltmere::archive
