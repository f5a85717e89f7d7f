/*
 * Checks the clean-up after an import that was cut off: runs still marked running become
 * cancelled, leftover files go, and the backup to resume is named. Each test puts rows or files
 * into a fixture archive, calls recover, then compares its result with what the database and
 * folders hold. interruptedRun only looks, so it is also used before and after recover to show the
 * change.
 */
#include "Importer/ImportRecovery.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <set>

namespace cobaltmere::importer {
namespace {

using testsupport::FixtureArchive;
using testsupport::ImportRunFixture;

// Throws if the run does not exist or its status is null, so a wrong id cannot pass as an empty
// status.
std::string statusOf(FixtureArchive& fixture, std::int64_t id) {
    return fixture.connection().query("SELECT status FROM import_run WHERE id = ?", id).at(0).string("status").value();
}

// Empty when the column is null, which is how a run that has not finished is stored here.
std::optional<double> finishedAtOf(FixtureArchive& fixture, std::int64_t id) {
    return fixture.connection().query("SELECT finished_at FROM import_run WHERE id = ?", id).at(0).real("finished_at");
}

// Lists direct entries only, as a set, because directory iteration has no fixed order.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

TEST(ImportRecovery, CancelsEveryRunningRunAndNamesTheNewestBackupToResume) {
    FixtureArchive fixture;
    // Nine runs with 3, 7 and 9 left running. The rest keep the fixture's default status, which
    // the check on run 4 shows to be completed.
    for (std::int64_t id = 1; id <= 9; ++id) {
        ImportRunFixture run;
        run.backupPath = "/backups/run" + std::to_string(id);
        if (id == 3 || id == 7 || id == 9) {
            run.status = "running";
            run.finishedAt = std::nullopt;
        }
        if (id == 9) run.source = "mac_messages";
        ASSERT_EQ(fixture.addImportRun(run), id);
    }
    // Run 9 is newer, but its source is mac_messages, so run 7 is the one to resume. Recovery
    // still cancels 9 with the others.
    EXPECT_EQ(ImportRecovery::interruptedRun(fixture.connection()),
              std::make_optional(std::make_pair(std::int64_t{7}, std::string("/backups/run7"))));

    const ImportRecovery::Recovered recovered = ImportRecovery::recover(fixture.archive());

    EXPECT_EQ(recovered.cancelledRunIDs, (std::vector<std::int64_t>{3, 7, 9}));
    EXPECT_EQ(recovered.resumeBackupPath, "/backups/run7");
    for (const std::int64_t id : {3, 7, 9}) EXPECT_EQ(statusOf(fixture, id), "cancelled") << id;
    // The runs share one finish time, so they are closed with a single timestamp and not one taken
    // per row.
    EXPECT_EQ(finishedAtOf(fixture, 3), finishedAtOf(fixture, 7));
    EXPECT_EQ(finishedAtOf(fixture, 3), finishedAtOf(fixture, 9));
    EXPECT_NE(finishedAtOf(fixture, 3), std::nullopt);
    EXPECT_EQ(statusOf(fixture, 4), "completed");
    // A run that had already finished keeps its own time.
    EXPECT_EQ(finishedAtOf(fixture, 4), ImportRunFixture{}.finishedAt);
    EXPECT_EQ(ImportRecovery::interruptedRun(fixture.connection()), std::nullopt);
}

TEST(ImportRecovery, AFolderNamedInLatin1IsResumedByItsBytes) {
    FixtureArchive fixture;
    ImportRunFixture run;
    // The lone byte E9 is not valid UTF-8, so the path survives only if it is stored and read back
    // unconverted. The space after it also ends the hex escape, which would otherwise take in the
    // digits.
    run.backupPath = "/backups/caf\xe9 2025";
    run.status = "running";
    run.finishedAt = std::nullopt;
    const std::int64_t id = fixture.addImportRun(run);

    EXPECT_EQ(ImportRecovery::interruptedRun(fixture.connection()), std::make_optional(std::make_pair(id, run.backupPath)));
    EXPECT_EQ(ImportRecovery::recover(fixture.archive()).resumeBackupPath, run.backupPath);
}

TEST(ImportRecovery, RemovesLeftoversButSparesKeptCopies) {
    FixtureArchive fixture;
    const archive::ArchiveLayout& layout = fixture.archive().layout;
    std::filesystem::create_directories(layout.inFlight());
    // The name decides: the keep- file survives with its content, while its neighbour tmp-1 goes.
    testsupport::writeFile(layout.inFlight() / "keep-ab12", "verified copy");
    testsupport::writeFile(layout.inFlight() / "tmp-1", "half written");
    std::filesystem::create_directories(layout.staging() / "run-12" / "inner");
    testsupport::writeFile(layout.staging() / "run-12" / "sms.db", "staged");
    testsupport::writeFile(layout.staging() / "run-12" / "inner" / "x", "deeper");

    const ImportRecovery::Recovered recovered = ImportRecovery::recover(fixture.archive());

    // The staged run folder counts as one however much it holds: tmp-1 and run-12 make 2, where
    // counting single files would give 3.
    EXPECT_EQ(recovered.removedTemporaryFiles, 2);
    EXPECT_EQ(recovered.cancelledRunIDs, std::vector<std::int64_t>{});
    EXPECT_EQ(recovered.resumeBackupPath, std::nullopt);
    EXPECT_EQ(namesIn(layout.inFlight()), std::set<std::string>{"keep-ab12"});
    EXPECT_EQ(testsupport::readFile(layout.inFlight() / "keep-ab12"), "verified copy");
    EXPECT_TRUE(namesIn(layout.staging()).empty());
}

TEST(ImportRecovery, MissingFoldersAreNoFailure) {
    FixtureArchive fixture;
    const archive::ArchiveLayout& layout = fixture.archive().layout;
    // With both folders gone there is nothing to sweep, but the run must still be cancelled and
    // its backup named.
    std::filesystem::remove_all(layout.staging());
    std::filesystem::remove_all(layout.inFlight());
    ImportRunFixture run;
    run.status = "running";
    const std::int64_t id = fixture.addImportRun(run);

    const ImportRecovery::Recovered recovered = ImportRecovery::recover(fixture.archive());

    EXPECT_EQ(recovered.cancelledRunIDs, std::vector<std::int64_t>{id});
    EXPECT_EQ(recovered.resumeBackupPath, run.backupPath);
    EXPECT_EQ(recovered.removedTemporaryFiles, 0);
}

}  // namespace
}  // namespace cobaltmere::importer
