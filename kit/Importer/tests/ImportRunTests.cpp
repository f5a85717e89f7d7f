#include "EngineFixtures.h"

#include "Importer/ImportReportFile.h"
#include "Importer/Signposts.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using testing::RunFixture;
using testing::TestEngine;
using testsupport::thrown;

TEST(ImportRun, AnEmptyPlainBackupCompletesWithItsEventsRowAndReportFile) {
    RunFixture fixture;
    const auto backup = fixture.write(testing::emptyBackup(fixture.scratch.path()));
    auto signposts = std::make_shared<RecordingSignpostSink>();
    const auto previous = installSignpostSink(signposts);
    TestEngine engine(fixture.archive.archive(), ImportOptions());

    const ImportReport report = engine.run(backup, nullptr);
    installSignpostSink(previous);

    EXPECT_EQ(report.status, ImportReport::Status::completed);
    EXPECT_EQ(report.failureReason, std::nullopt);
    using enum ImportStage;
    EXPECT_EQ(testing::sentEvents(engine),
              (std::vector<ImportEvent>{
                  ImportEvent::started(report.runID),     ImportEvent::stage(discover, 1),
                  ImportEvent::stage(stageDatabases, 0),  ImportEvent::stage(stageDatabases, 1),
                  ImportEvent::stage(contacts, 0),        ImportEvent::stage(contacts, 1),
                  ImportEvent::stage(handlesAndChats, 0), ImportEvent::stage(handlesAndChats, 1),
                  ImportEvent::stage(messages, 0),        ImportEvent::stage(messages, 1),
                  ImportEvent::stage(attachments, 0),     ImportEvent::stage(attachments, 1),
                  ImportEvent::stage(stats, 0),           ImportEvent::stage(stats, 1),
                  ImportEvent::stage(verifyAndFinish, 0), ImportEvent::stage(verifyAndFinish, 1),
                  ImportEvent::finished(report),
              }));

    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"completed"});
    const std::string stored =
        fixture.column("SELECT report_json FROM import_run WHERE id = " + std::to_string(report.runID)).value();
    EXPECT_EQ(ImportReport::decode(stored), ImportReport::decode(report.json()));
    const auto file = fixture.archive.archive().layout.imports() / ImportReportFile::name(report);
    EXPECT_EQ(testsupport::readFile(file), report.json());
    EXPECT_FALSE(std::filesystem::exists(fixture.archive.archive().layout.staging() /
                                         ("run-" + std::to_string(report.runID))));
    EXPECT_GT(report.timing.unlockSeconds, 0);
    EXPECT_GE(report.timing.totalSeconds, report.timing.finishSeconds);

    const auto marks = signposts->marks();
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_TRUE(marks[0].isBegin);
    EXPECT_EQ(marks[0].name, "import");
    EXPECT_EQ(marks[1], (RecordingSignpostSink::Mark{false, "import", marks[0].id}));
}

}  // namespace
}  // namespace cobaltmere::importer
