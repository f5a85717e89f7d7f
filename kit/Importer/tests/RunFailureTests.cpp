/*
 * Runs whole imports into a scratch archive and checks what is left when a run records too many
 * problems, overlaps another run, has no reader for its events, or fails. The tests write a
 * synthetic backup, run an engine on it and compare the accounts of the run with one another: the
 * report returned or carried by the ImportError, the import_run row, the report file and the event
 * stream. Two engine subclasses bring the trouble in, one by running a script in the middle of a
 * run, the other by throwing while a failed run is being finished.
 */
#include "EngineFixtures.h"

#include "Importer/ImportReportFile.h"
#include "Logging/Log.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using testing::RunFixture;
using testing::TestEngine;
using testsupport::thrown;

// An engine whose handles-and-chats stage does what the test says.
class ScriptedEngine : public TestEngine {
public:
    // The script is handed the engine when it runs, so a lambda written before the engine exists
    // can still call connection(), problem() or reportStage() on it.
    ScriptedEngine(archive::Archive& archive, std::function<void(ScriptedEngine&, RunState&)> script)
        : TestEngine(archive, ImportOptions()), script_(std::move(script)) {}
    // The base stage is not called: the script is all that happens here, and an exception from it
    // leaves the stage like a failure of the stage itself.
    void importHandlesAndChats(RunState& run) override { script_(*this, run); }

private:
    std::function<void(ScriptedEngine&, RunState&)> script_;
};

TEST(ImportProblems, EveryProblemIsStoredAndCountedButOnlyTheFirstThousandListed) {
    RunFixture fixture;
    const auto backup = fixture.write(testing::emptyBackup(fixture.scratch.path()));
    // In one transaction, as a message batch records its problems.
    ScriptedEngine engine(fixture.archive.archive(), [](ScriptedEngine& self, RunState& run) {
        self.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
            // The number goes into the row id, the guid and the reason alike, so one stored or
            // listed problem can be told from its neighbours.
            for (int i = 1; i <= 1001; ++i) {
                self.problem(run, ImportStage::messages, ProblemSeverity::warning, "message", i,
                             "guid-" + std::to_string(i), "problem " + std::to_string(i));
            }
        });
    });

    const ImportReport report = engine.run(backup, nullptr);

    // Staging noted the missing address book first, so the 1,001 scripted problems are the 2nd to
    // the 1,002nd of the run.
    EXPECT_EQ(fixture.count("SELECT count(*) FROM import_problem WHERE import_id = " + std::to_string(report.runID)),
              1002);
    // This problem lies beyond the thousand that are listed, so finding it shows that the table is
    // not cut where the list is. In SQL, joining a null with || gives null, so a single missing
    // column would fail the comparison.
    EXPECT_EQ(fixture.column("SELECT stage || '|' || severity || '|' || source_table || '|' || source_rowid || '|' || "
                             "guid || '|' || reason FROM import_problem WHERE source_rowid = 1001"),
              "messages|warning|message|1001|guid-1001|problem 1001");
    // The whole map is compared, so no other severity may appear: 1 from staging and 1,001 from
    // the script make the 1,002 rows.
    EXPECT_EQ(report.problemCounts, (std::map<std::string, std::int64_t>{{"info", 1}, {"warning", 1001}}));
    ASSERT_EQ(report.problems.size(), 1000u);
    // Staging's problem takes the first place, so place n holds scripted problem n - 1, and the
    // 1,000th place holds number 999.
    EXPECT_EQ(report.problems.back().reason, "problem 999");
    EXPECT_EQ(report.problems.back().sourceRowid, 999);
    EXPECT_EQ(report.problems.back().guid, "guid-999");
    // The report file carries the same shortened list as the returned report.
    EXPECT_EQ(ImportReport::decode(testsupport::readFile(fixture.archive.archive().layout.imports() /
                                                         ImportReportFile::name(report)))
                  .problems.size(),
              1000u);
}

// Two promises hold the first run inside a stage: one tells the test that the run has got there,
// the other lets it leave. Meanwhile a second engine, with an Archive of its own on the same root,
// tries to run.
TEST(ImportRun, AnotherEngineOfTheSameProcessIsRefusedWhileARunIsUnderWay) {
    RunFixture fixture;
    const auto backup = fixture.write(testing::emptyBackup(fixture.scratch.path()));
    std::promise<void> reached;
    std::promise<void> goOn;
    auto goOnSignal = goOn.get_future().share();
    ScriptedEngine first(fixture.archive.archive(), [&](ScriptedEngine&, RunState&) {
        // A promise can be set only once and throws the second time, so this script is good for a
        // single run.
        reached.set_value();
        goOnSignal.wait();
    });
    // The async policy matters: a deferred task would not start before get(), and the wait for the
    // first run to reach its stage would never end.
    auto firstRun = std::async(std::launch::async, [&] { return first.run(backup, nullptr); });
    // Lets the first run go on however this test ends, so that it never waits forever.
    struct Release {
        std::promise<void>& goOn;
        bool released = false;
        void operator()() {
            // The flag lets the explicit call and the destructor both come here. Setting the
            // promise again would throw, and a throw out of a destructor ends the process.
            if (!released) goOn.set_value();
            released = true;
        }
        // Being declared after firstRun, this object is destroyed before it. That order is needed,
        // because the destructor of a future from std::async waits for its task, which waits for
        // this signal.
        ~Release() { (*this)(); }
    } release{goOn};
    reached.get_future().wait();

    const auto secondArchive =
        archive::Archive::open(fixture.archive.root(), archive::Archive::Mode::readWrite, "0.0.0-test");
    TestEngine second(*secondArchive, ImportOptions());
    EXPECT_EQ(thrown<ImportError>([&] { second.run(backup, nullptr); }), ImportError::importAlreadyRunning());
    // The refused engine's recovery never ran: the live run is still running.
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"running"});

    // Must come before get(), which would otherwise wait for a run that is itself waiting.
    release();
    EXPECT_EQ(firstRun.get().status, ImportReport::Status::completed);
    // The refusal does not stick to the engine: the same object runs once the first run is over.
    EXPECT_EQ(second.run(backup, nullptr).status, ImportReport::Status::completed);
}

TEST(ImportRun, AConsumerThatNeverReadsNeitherBlocksTheRunNorLosesItsLastEvents) {
    RunFixture fixture;
    const auto backup = fixture.write(testing::emptyBackup(fixture.scratch.path()));
    ScriptedEngine engine(fixture.archive.archive(), [](ScriptedEngine& self, RunState&) {
        // A thousand progress events, from 0 to 0.999, are sent with nobody reading.
        for (int i = 0; i < 1000; ++i) self.reportStage(ImportStage::handlesAndChats, i / 1000.0);
    });

    const ImportReport report = engine.run(backup, nullptr);

    const auto events = testing::sentEvents(engine);
    // The stream is full to its capacity and the newest events are the ones kept, so the two
    // checks below find the end of the run.
    ASSERT_EQ(events.size(), ImportEventStream::capacity);
    EXPECT_EQ(events.back(), ImportEvent::finished(report));
    EXPECT_EQ(events[events.size() - 2], ImportEvent::stage(ImportStage::verifyAndFinish, 1));
    EXPECT_GT(engine.events().droppedCount(), 0);
}

TEST(RunFailures, AFailureInsideATransactionLeavesNothingOfIt) {
    RunFixture fixture;
    const auto backup = fixture.write(testing::emptyBackup(fixture.scratch.path()));
    ScriptedEngine engine(fixture.archive.archive(), [](ScriptedEngine& self, RunState& run) {
        // Opened by hand and never closed by the script, so ending the transaction is left to the
        // engine when the exception arrives.
        self.connection().execute("BEGIN IMMEDIATE");
        self.problem(run, ImportStage::handlesAndChats, ProblemSeverity::error, std::nullopt, std::nullopt,
                     std::nullopt, "written inside the transaction");
        throw std::runtime_error("the disk went away");
    });

    const ImportError error = thrown<ImportError>([&] { engine.run(backup, nullptr); });

    EXPECT_EQ(error.errorCase(), ImportError::Case::runFailed);
    // The message puts a prefix before the reason, while failureReason below holds the bare text
    // of the exception.
    EXPECT_STREQ(error.what(), "the import failed: the disk went away");
    EXPECT_FALSE(fixture.archive.connection().isInTransaction());
    EXPECT_EQ(fixture.count("SELECT count(*) FROM import_problem WHERE reason = 'written inside the transaction'"), 0);
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"failed"});
    // The report still tells of the problem the archive lost with the transaction.
    ASSERT_TRUE(error.report());
    EXPECT_EQ(error.report()->problemCounts.at("error"), 1);
    EXPECT_EQ(error.report()->failureReason, "the disk went away");
    EXPECT_EQ(fixture.column("SELECT report_json FROM import_run"), error.report()->json());
}

TEST(RunFailures, WhenWritingTheReportFileFailsTwiceTheRunStillEndsFailed) {
    RunFixture fixture;
    const auto backup = fixture.write(testing::emptyBackup(fixture.scratch.path()));
    const auto imports = fixture.archive.archive().layout.imports();
    std::filesystem::remove_all(imports);
    // With a plain file at this path nothing can be created beneath it, whatever rights the test
    // runs with. So the report fails to be written when the run completes and again when it is
    // finished as failed.
    testsupport::writeFile(imports, "a file where the folder should be");
    TestEngine engine(fixture.archive.archive(), ImportOptions());

    const ImportError error = thrown<ImportError>([&] { engine.run(backup, nullptr); });

    EXPECT_EQ(error.errorCase(), ImportError::Case::runFailed);
    // The wording depends on the system, so it is only required to exist and then compared with
    // the reason in both reports.
    EXPECT_FALSE(error.reason().empty());
    ASSERT_TRUE(error.report());
    // Finishing the failed run failed as well, so the caller gets the run's report as it stood.
    const ImportReport& current = *error.report();
    EXPECT_EQ(current.status, ImportReport::Status::failed);
    EXPECT_EQ(current.failureReason, error.reason());
    EXPECT_TRUE(current.finishedAt.has_value());
    EXPECT_EQ(current.counts, ImportReport::Counts{});
    EXPECT_EQ(current.backup.udid, backup.udid);
    // The row holds the failed run's own report, written before its file failed.
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"failed"});
    const ImportReport stored = ImportReport::decode(fixture.column("SELECT report_json FROM import_run").value());
    EXPECT_EQ(stored.status, ImportReport::Status::failed);
    EXPECT_EQ(stored.failureReason, error.reason());
    // A run that ended this way must not have announced itself as finished.
    EXPECT_EQ(testing::sentEvents(engine).back().payloadIf<ImportEvent::Finished>(), nullptr);
}

// Finishing a failed run throws before it reaches the row.
class UnfinishableEngine : public TestEngine {
public:
    using TestEngine::TestEngine;
    ImportReport finish(RunState& run, ImportReport::Status status, const std::optional<std::string>& failure) override {
        // Other statuses go through to the base, so the throw comes only once a run has already
        // failed for a reason of its own.
        if (status == ImportReport::Status::failed) throw std::runtime_error("cannot finish");
        return TestEngine::finish(run, status, failure);
    }
};

TEST(RunFailures, WhenFinishingFailsBeforeTheRowTheRowStillGetsAFinalStatus) {
    RunFixture fixture;
    testsupport::SyntheticBackup source;
    // The backup is readable but holds no message database, which makes the run fail by itself.
    source.addFile("HomeDomain", "Library/Notes/notes.db", testsupport::Bytes{1, 2, 3});
    const auto backup = fixture.write(source);
    UnfinishableEngine engine(fixture.archive.archive(), ImportOptions());
    const auto log = std::make_shared<logging::MemoryLogSink>();
    const auto previousLog = logging::installSink(log);

    const ImportError error = thrown<ImportError>([&] { engine.run(backup, nullptr); });
    // The earlier sink goes back before the checks, since a failing ASSERT leaves the test at
    // once.
    logging::installSink(previousLog);

    // The caller sees the first failure, not the "cannot finish" that followed it; that one shows
    // only in the log.
    EXPECT_STREQ(error.what(), "the import failed: the backup has no Library/SMS/sms.db");
    ASSERT_TRUE(error.report());
    EXPECT_EQ(error.report()->status, ImportReport::Status::failed);
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"failed"});
    EXPECT_EQ(fixture.column("SELECT report_json FROM import_run"), error.report()->json());
    EXPECT_TRUE(fixture.column("SELECT finished_at FROM import_run").has_value());
    const auto records = log->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::Level::error);
    // The run's number stays readable in the redacted record, while the detail is masked.
    EXPECT_EQ(records[0].redacted(),
              "import " + std::to_string(error.report()->runID) + " failed and could not be finished: <private>");
}

TEST(RunFailures, AWrongPasswordWhoseFinishFailsStillEndsFailed) {
    RunFixture fixture;
    testsupport::SyntheticBackup source = testing::emptyBackup(fixture.scratch.path());
    source.encryptWith(testing::kPassword);
    const auto backup = fixture.write(source);
    UnfinishableEngine engine(fixture.archive.archive(), ImportOptions());

    // The error keeps its own kind instead of becoming runFailed, although finishing threw here
    // too.
    EXPECT_EQ(thrown<ImportError>([&] { engine.run(backup, testing::password("nope")); }),
              ImportError::wrongPassword());
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"failed"});
    // For this failure the stored reason is a fixed code, not a sentence.
    EXPECT_EQ(ImportReport::decode(fixture.column("SELECT report_json FROM import_run").value()).failureReason,
              "wrong_password");
}

}  // namespace
}  // namespace cobaltmere::importer
