/*
 * Pins down how the probe decides whether the folder an import read from still holds that same
 * backup. The helpers build real binary property lists and a run record, the tests write the lists
 * into a temporary folder, and the probe compares the date it finds there with the date the run
 * recorded. Obstacles are tested apart from file contents because they must be answered as a
 * reason and not as a date. The last tests cover the value types that carry these answers:
 * staleness, the fixed-answer probe and the words for a run's status.
 */
#include "Cleanup/BackupFreshness.h"
#include "CleanupTesting.h"
#include "TestSupport/PropertyListWriter.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace cobaltmere::cleanup {
namespace {

using testsupport::PropertyListWriter;
using testsupport::TempDirectory;

constexpr double importedAt = 1'700'000'000.0;
// Seconds from 1970 to the start of 2001, where property list dates begin counting. The import
// time above is therefore stored in a list as 1,700,000,000 - 978,307,200 = 721,692,800.
constexpr double since2001 = 978'307'200.0;

// A binary property list of one dictionary: date entries and text entries.
std::string plist(const std::vector<std::pair<std::string, double>>& dates,
                  const std::vector<std::pair<std::string, std::string>>& texts = {}) {
    PropertyListWriter writer;
    std::vector<std::pair<PropertyListWriter::Ref, PropertyListWriter::Ref>> entries;
    for (const auto& [key, seconds] : dates) {
        // Callers give seconds since 1970, and the shift to the 2001 epoch happens here alone. A
        // test that shifted its own dates would be wrong by 31 years.
        entries.emplace_back(writer.addString(key), writer.addDate(seconds - since2001));
    }
    for (const auto& [key, text] : texts) entries.emplace_back(writer.addString(key), writer.addString(text));
    // A dictionary is made of references, so its keys and values must already have been added to
    // the writer.
    const auto top = writer.addDictionary(entries);
    const auto bytes = writer.finish(top);
    return std::string(bytes.begin(), bytes.end());
}

// Describes a completed run whose recorded date equals the constant the lists are compared with.
// Passing std::nullopt leaves the date unset, which stands for an import that recorded none.
ImportRunSummary runIn(const std::string& folder, std::optional<double> backupDate = importedAt) {
    ImportRunSummary run;
    run.id = 7;
    run.status = ImportRunSummary::Status::completed;
    if (backupDate) run.backupDate = testing::at(*backupDate);
    run.backupPath = folder;
    run.backupUDID = "device";
    return run;
}

struct FolderCase {
    const char* name;
    std::optional<std::string> info;    // Info.plist, absent: no file
    std::optional<std::string> status;  // Status.plist, absent: no file
    BackupFreshness expected;
};

// Info.plist is asked first and Status.plist supplies a date only when that gives none. One second
// of difference is tolerated: 1.0 later is still current and 1.5 later is a newer backup, while
// 500 earlier is current because only a later date counts. An unfinished SnapshotState overrides
// the dates, even one 9000 seconds later.
TEST(SourceFolderFreshnessProbe, JudgesTheBackupFolder) {
    const std::vector<FolderCase> cases = {
        {"same date", plist({{"Last Backup Date", importedAt}}), std::nullopt, BackupFreshness::current()},
        {"exactly the tolerance later", plist({{"Last Backup Date", importedAt + 1.0}}), std::nullopt,
         BackupFreshness::current()},
        {"beyond the tolerance", plist({{"Last Backup Date", importedAt + 1.5}}), std::nullopt,
         BackupFreshness::newerBackup(testing::at(importedAt + 1.5))},
        {"an older backup restored", plist({{"Last Backup Date", importedAt - 500}}), std::nullopt,
         BackupFreshness::current()},
        {"Info.plist wins over a later Status.plist", plist({{"Last Backup Date", importedAt}}),
         plist({{"Date", importedAt + 900}}), BackupFreshness::current()},
        {"Status.plist date without Info.plist", std::nullopt, plist({{"Date", importedAt + 900}}),
         BackupFreshness::newerBackup(testing::at(importedAt + 900))},
        {"Info.plist without the key", plist({{"Other", importedAt}}), plist({{"Date", importedAt + 900}}),
         BackupFreshness::newerBackup(testing::at(importedAt + 900))},
        {"a backup being written", plist({{"Last Backup Date", importedAt + 9000}}),
         plist({}, {{"SnapshotState", "uploading"}}),
         BackupFreshness::unknown("Finder is making a new backup of this iPhone")},
        {"the state word is compared exactly", plist({{"Last Backup Date", importedAt}}),
         plist({}, {{"SnapshotState", "Finished"}}),
         BackupFreshness::unknown("Finder is making a new backup of this iPhone")},
        {"a finished snapshot", plist({{"Last Backup Date", importedAt}}),
         plist({{"Date", importedAt}}, {{"SnapshotState", "finished"}}), BackupFreshness::current()},
        {"an unparsable Status.plist only loses its checks", plist({{"Last Backup Date", importedAt + 60}}),
         std::string("not a property list"), BackupFreshness::newerBackup(testing::at(importedAt + 60))},
        {"nothing readable", std::nullopt, std::string("garbage"),
         BackupFreshness::unknown("the backup folder's Info.plist and Status.plist could not be read")},
        {"an empty dictionary", plist({}), std::nullopt,
         BackupFreshness::unknown("the backup folder's Info.plist and Status.plist could not be read")},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's files from answering for the next, which
        // matters where a missing file is the point.
        TempDirectory folder("cobaltmere-freshness");
        if (c.info) testsupport::writeFile(folder / "Info.plist", *c.info);
        if (c.status) testsupport::writeFile(folder / "Status.plist", *c.status);
        // The path ends in a slash, so the table also shows that the files are found under a
        // folder written that way.
        EXPECT_EQ(SourceFolderFreshnessProbe().freshness(runIn(folder.path().string() + "/")), c.expected);
    }
}

TEST(SourceFolderFreshnessProbe, ObstaclesBeforeTheFilesAreReasons) {
    TempDirectory folder("cobaltmere-freshness");
    // This date is 900 seconds newer than the import. A probe that read the files before checking
    // the run's own date would answer with a newer backup instead of the reason expected below.
    testsupport::writeFile(folder / "Info.plist", plist({{"Last Backup Date", importedAt + 900}}));
    testsupport::writeFile(folder / "file", "x");
    const SourceFolderFreshnessProbe probe;

    EXPECT_EQ(probe.freshness(runIn(folder.path().string(), std::nullopt)),
              BackupFreshness::unknown("the import did not record the backup's date"));
    const std::string file = (folder / "file").string();
    // The path exists but is a plain file, and it is refused with the same words as a path that
    // does not exist.
    EXPECT_EQ(probe.freshness(runIn(file)), BackupFreshness::unknown("the backup folder " + file + " is not reachable"));
    const std::string gone = (folder / "gone").string();
    // The slash given here must not appear in the sentence, since the expected text holds the bare
    // path.
    EXPECT_EQ(probe.freshness(runIn(gone + "/")),
              BackupFreshness::unknown("the backup folder " + gone + " is not reachable"));
}

TEST(SourceFolderFreshnessProbe, DateReadsOnlyADateUnderTheKey) {
    TempDirectory folder("cobaltmere-freshness");
    // One entry is a date and one is text, so a lookup can fail on the value's type as well as on
    // the key.
    testsupport::writeFile(folder / "Info.plist", plist({{"Last Backup Date", importedAt}}, {{"Name", "phone"}}));
    EXPECT_EQ(SourceFolderFreshnessProbe::date(folder / "Info.plist", "Last Backup Date"), testing::at(importedAt));
    EXPECT_EQ(SourceFolderFreshnessProbe::date(folder / "Info.plist", "Name"), std::nullopt);
    EXPECT_EQ(SourceFolderFreshnessProbe::date(folder / "Info.plist", "Missing"), std::nullopt);
    EXPECT_EQ(SourceFolderFreshnessProbe::date(folder / "absent.plist", "Last Backup Date"), std::nullopt);
    // A directory in place of a file gives no date, as a missing file does, and does not throw.
    EXPECT_EQ(SourceFolderFreshnessProbe::date(folder.path(), "Last Backup Date"), std::nullopt);
}

TEST(BackupFreshness, OnlyCurrentIsFreshAndTheStaticProbeRepeatsItsAnswer) {
    EXPECT_FALSE(BackupFreshness::current().isStale());
    // The date inside the answer does not matter to staleness: a newer backup is stale even when
    // its date equals the import's.
    EXPECT_TRUE(BackupFreshness::newerBackup(testing::at(importedAt)).isStale());
    EXPECT_TRUE(BackupFreshness::unknown("why").isStale());

    const StaticFreshnessProbe probe(BackupFreshness::unknown("the folder is on a disk that is not connected"));
    // This run is unfinished, undated and points at a folder that need not exist. The fixed probe
    // ignores all of it, so other tests can use it without touching the disk.
    ImportRunSummary running = runIn("/nowhere", std::nullopt);
    running.status = ImportRunSummary::Status::running;
    EXPECT_EQ(probe.freshness(running), BackupFreshness::unknown("the folder is on a disk that is not connected"));
    EXPECT_EQ(probe.freshness(runIn("/elsewhere")), probe.value);
}

TEST(ImportRunSummary, StatusWordsAreExact) {
    // Turning a status into its word and back must give the same status, or a stored run would be
    // read back as something else.
    for (const auto status : {ImportRunSummary::Status::running, ImportRunSummary::Status::completed,
                              ImportRunSummary::Status::failed, ImportRunSummary::Status::cancelled}) {
        EXPECT_EQ(importRunStatusFromText(toText(status)), status);
    }
    // Case matters, and an unknown word gives no value; it is not mapped to a default status.
    EXPECT_EQ(importRunStatusFromText("Completed"), std::nullopt);
    EXPECT_EQ(importRunStatusFromText("paused"), std::nullopt);
}

}  // namespace
}  // namespace cobaltmere::cleanup
