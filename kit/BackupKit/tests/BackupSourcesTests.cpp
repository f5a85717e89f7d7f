/*
 * Builds synthetic backups in temporary folders and checks which of them the two backup sources
 * find, refuse or pass over. The Finder source is given a parent folder and treats its entries as
 * candidates, while the folder source is given one backup directly. A scan returns the described
 * backups in one list and the refused candidates, with their errors, in another. A root that
 * cannot be listed throws instead, so one bad candidate does not cost the caller the rest of the
 * scan.
 */
#include "BackupKit/BackupSources.h"
#include "BackupKit/tests/BackupTestValues.h"

#include "TestSupport/SyntheticBackup.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace cobaltmere::backupkit {
namespace {

using testsupport::SyntheticBackup;
using testsupport::TempDirectory;

using testvalues::at;

// Keeps the order of the list, so comparing names checks the sorting as well as the selection.
std::vector<std::string> folderNames(const std::vector<BackupDescriptor>& backups) {
    std::vector<std::string> names;
    for (const BackupDescriptor& backup : backups) names.push_back(backup.folder.filename().string());
    return names;
}

// With nullopt the backup has no last backup date, which is how the undated cases are made.
void buildBackup(const std::filesystem::path& folder, std::optional<Date> lastBackupDate) {
    SyntheticBackup backup;
    backup.lastBackupDate = lastBackupDate;
    backup.build(folder);
}

TEST(FinderBackupSource, DefaultRootIsTheFinderFolderInTheHomeFolder) {
    const char* home = std::getenv("HOME");
    // Stops the test when HOME is unset, because a path cannot be built from a null pointer.
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(FinderBackupSource::defaultRoot(),
              std::filesystem::path(home) / "Library/Application Support/MobileSync/Backup");
}

TEST(FinderBackupSource, ProbesWhetherTheFolderCanBeListed) {
    TempDirectory temp;
    std::filesystem::create_directory(temp / "Backup");
    testsupport::writeFile(temp / "file", "x");
    EXPECT_EQ(FinderBackupSource(temp / "Backup").probeAccess(), FinderBackupSource::Access::granted);
    EXPECT_EQ(FinderBackupSource(temp / "missing").probeAccess(), FinderBackupSource::Access::noBackupFolder);
    // The plain file exists but cannot be listed, so it must count as denied and not as a missing
    // folder.
    EXPECT_EQ(FinderBackupSource(temp / "file").probeAccess(), FinderBackupSource::Access::denied);
}

TEST(FinderBackupSource, ScansAnEmptyFolderToEmptyLists) {
    TempDirectory temp;
    const FinderBackupSource::Scan scan = FinderBackupSource(temp.path()).scan();
    EXPECT_TRUE(scan.backups.empty());
    EXPECT_TRUE(scan.unreadable.empty());
}

TEST(FinderBackupSource, RefusesAFolderThatCannotBeListed) {
    TempDirectory temp;
    try {
        FinderBackupSource(temp / "missing").scan();
        FAIL() << "scanned a missing folder";
    } catch (const BackupKitError& error) {
        // The number is the errno value, here 2 for ENOENT.
        EXPECT_STREQ(error.what(), "I/O error: cannot list the backup folder (2)");
    }
}

TEST(FinderBackupSource, ListsBackupsNewestFirstAndUndatedOnesLastInNameOrder) {
    TempDirectory temp;
    buildBackup(temp / "a-undated", std::nullopt);
    buildBackup(temp / "b-old", at(1600000000));
    buildBackup(temp / "c-undated", std::nullopt);
    buildBackup(temp / "d-new", at(1700000000));
    buildBackup(temp / "e-old-too", at(1600000000));

    const FinderBackupSource::Scan scan = FinderBackupSource(temp.path()).scan();
    // Two backups share the date 1600000000, so this also pins the tie-break: b-old comes before
    // e-old-too by name. The undated pair follows in name order too.
    EXPECT_EQ(folderNames(scan.backups),
              (std::vector<std::string>{"d-new", "b-old", "e-old-too", "a-undated", "c-undated"}));
    EXPECT_TRUE(scan.unreadable.empty());
}

TEST(FinderBackupSource, SkipsWhatIsNoBackupAndKeepsRefusedCandidatesApart) {
    TempDirectory temp;
    buildBackup(temp / "complete", at(1700000000));
    // Carries the newest date of the test, so it would lead the list if hidden folders were not
    // skipped.
    buildBackup(temp / ".hidden", at(1800000000));
    std::filesystem::create_directory(temp / "status-only");
    // A Status.plist is enough to make the folder a candidate. Its text is no property list, yet
    // the expected error is the missing Info.plist, so that check has to come first.
    testsupport::writeFile(temp / "status-only" / "Status.plist", "not read");
    std::filesystem::create_directory(temp / "mbdb-only");
    // This file alone does not make a candidate: the folder is expected in neither list.
    testsupport::writeFile(temp / "mbdb-only" / "Manifest.mbdb", "mbdb");
    std::filesystem::create_directory(temp / "unrelated");
    testsupport::writeFile(temp / "unrelated" / "notes.txt", "x");
    testsupport::writeFile(temp / "plain-file", "x");
    SyntheticBackup unfinished;
    // A snapshot still uploading is listed like a complete one; its state is no reason to refuse
    // it.
    unfinished.snapshotState = "uploading";
    unfinished.lastBackupDate = at(1600000000);
    unfinished.build(temp / "unfinished");

    const FinderBackupSource::Scan scan = FinderBackupSource(temp.path()).scan();
    EXPECT_EQ(folderNames(scan.backups), (std::vector<std::string>{"complete", "unfinished"}));
    ASSERT_EQ(scan.unreadable.size(), 1u);
    EXPECT_EQ(scan.unreadable[0].folder, "status-only");
    EXPECT_EQ(scan.unreadable[0].error, BackupKitError::backupFileMissing("Info.plist"));
}

TEST(FinderBackupSource, ScansPastABackupWhoseStatusPlistIsAFIFO) {
    TempDirectory temp;
    buildBackup(temp / "complete", at(1700000000));
    buildBackup(temp / "fifo-status", at(1600000000));
    // The real file has to go first, since mkfifo fails when the path exists. Opening a FIFO for
    // reading normally blocks until a writer comes, and none does here, so a plain blocking open
    // would hang the scan.
    std::filesystem::remove(temp / "fifo-status" / "Status.plist");
    ASSERT_EQ(::mkfifo((temp / "fifo-status" / "Status.plist").c_str(), 0600), 0);

    const FinderBackupSource::Scan scan = FinderBackupSource(temp.path()).scan();
    EXPECT_EQ(folderNames(scan.backups), std::vector<std::string>{"complete"});
    ASSERT_EQ(scan.unreadable.size(), 1u);
    EXPECT_EQ(scan.unreadable[0].folder, "fifo-status");
    EXPECT_EQ(scan.unreadable[0].error,
              BackupKitError::backupPlistInvalid("Status.plist", "not a property list dictionary"));
}

TEST(FinderBackupSource, FollowsALinkToABackupFolder) {
    TempDirectory temp;
    buildBackup(temp / "elsewhere", at(1700000000));
    std::filesystem::create_directory(temp / "Backup");
    // The link and its target have different names; the result must carry the link's.
    std::filesystem::create_directory_symlink(temp / "elsewhere", temp / "Backup" / "linked");
    EXPECT_EQ(folderNames(FinderBackupSource(temp / "Backup").scan().backups), std::vector<std::string>{"linked"});
}

TEST(BackupSource, BothSourcesAnswerInTheBackground) {
    TempDirectory temp;
    buildBackup(temp / "one", at(1700000000));
    std::filesystem::create_directory(temp / "not-a-backup");

    const FinderBackupSource finder(temp.path());
    const FolderBackupSource folder(temp / "one");
    const std::vector<const BackupSource*> sources{&finder, &folder};
    for (const BackupSource* source : sources) {
        EXPECT_EQ(folderNames(source->backups().get()), std::vector<std::string>{"one"});
    }

    // The source is a temporary that is gone after this statement, so the future must not depend
    // on it. The error is expected from get().
    std::future<std::vector<BackupDescriptor>> refused = FolderBackupSource(temp / "not-a-backup").backups();
    try {
        refused.get();
        FAIL() << "described a folder that is no backup";
    } catch (const BackupKitError& error) {
        EXPECT_EQ(error, BackupKitError::backupFileMissing("Info.plist"));
    }
}

}  // namespace
}  // namespace cobaltmere::backupkit
