// Where backups are looked for and what a look finds, over synthetic backup folders.
#include "Import/BackupLocation.h"

#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "TestSupport/SyntheticBackup.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace cobaltmere::app {
namespace {

using AvailabilityKind = BackupAvailability::Kind;
using testsupport::SyntheticBackup;
using testsupport::TempDirectory;

// A backup folder written from the formats; `change` adjusts the builder first.
backupkit::BackupDescriptor writeLocatedBackup(const std::filesystem::path& folder, const std::string& udid,
                                        const std::function<void(SyntheticBackup&)>& change = {}) {
    // The identifier is set before `change` runs, so a caller may still override it along with any
    // other field.
    SyntheticBackup backup;
    backup.udid = udid;
    // The default `change` is an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (change) change(backup);
    backup.build(folder);
    // The descriptor is read back from the written folder, so expected values hold what the reader
    // makes of those files, not what the builder was told.
    return backupkit::BackupDescriptor::read(folder);
}

// Leaves a folder whose Info.plist exists but does not parse, so a look finds something to read
// and then fails at reading it.
void writeUnreadable(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "Info.plist") << "not a property list";
}

// Wraps a fixed answer as the callback that `availability` takes. The answer is captured by value,
// so the callback does not depend on this call's parameter.
BackupLocator::Probe probe(BackupLocator::AccessProbe answer) {
    return [answer] { return answer; };
}

// The same folder contents looked at as the default folder and as a chosen folder of backups.
TEST(BackupLocator, AvailabilityOfAFolderOfBackups) {
    // One row is looked at twice, with the same contents and the same probe answer: `finder` is
    // the kind expected when the folder is the default one, `custom` when the user chose it.
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& root)> fill;
        BackupLocator::AccessProbe probe;
        AvailabilityKind finder;
        AvailabilityKind custom;
    };
    const auto granted = BackupLocator::AccessProbe::undetermined;
    // One finished backup is enough for `ready`, whatever lies beside it; with none finished, an
    // upload under way or a missing manifest database gives `inProgress`. The last two rows differ
    // only in the probe's answer: with the folder missing, `denied` turns the default folder's
    // result into `needsFullDiskAccess`, while a chosen folder stays at `noBackups`.
    const Case cases[] = {
        {"one finished, one being written",
         [](const auto& root) {
             writeLocatedBackup(root / "a", "a", [](auto& b) { b.lastBackupDate = messagesource::Date(std::chrono::seconds(2'000)); });
             writeLocatedBackup(root / "b", "b", [](auto& b) { b.snapshotState = "uploading"; });
         },
         granted, AvailabilityKind::ready, AvailabilityKind::ready},
        {"only one being written",
         [](const auto& root) { writeLocatedBackup(root / "b", "b", [](auto& b) { b.snapshotState = "uploading"; }); },
         granted, AvailabilityKind::inProgress, AvailabilityKind::inProgress},
        {"only one without its manifest database",
         [](const auto& root) { writeLocatedBackup(root / "c", "c", [](auto& b) { b.writeManifestDatabase = false; }); },
         granted, AvailabilityKind::inProgress, AvailabilityKind::inProgress},
        {"only an unreadable backup", [](const auto& root) { writeUnreadable(root / "broken"); }, granted,
         AvailabilityKind::unreadable, AvailabilityKind::unreadable},
        {"an empty folder", [](const auto& root) { std::filesystem::create_directories(root); }, granted,
         AvailabilityKind::noBackups, AvailabilityKind::noBackups},
        {"no folder, privacy database closed", [](const auto&) {}, BackupLocator::AccessProbe::denied,
         AvailabilityKind::needsFullDiskAccess, AvailabilityKind::noBackups},
        {"no folder, privacy database missing", [](const auto&) {}, BackupLocator::AccessProbe::undetermined,
         AvailabilityKind::noBackups, AvailabilityKind::noBackups},
    };
    for (const Case& test : cases) {
        // Each row gets a fresh directory, so the backups of an earlier row cannot change the kind
        // found for a later one.
        TempDirectory folder;
        // `root` is only a path at this point. The rows that write a backup or an empty folder
        // create it, and the two "no folder" rows rely on it staying absent.
        const auto root = folder.path() / "Backup";
        test.fill(root);
        const auto finder = BackupLocator::availability(BackupLocation::finder(root), probe(test.probe));
        const auto custom = BackupLocator::availability(BackupLocation::custom(root), probe(test.probe));
        EXPECT_EQ(finder.kind(), test.finder) << test.what;
        EXPECT_EQ(custom.kind(), test.custom) << test.what;
        // Both ways of looking must list the same backups, even in the row where their kinds
        // differ.
        EXPECT_EQ(finder.backups(), custom.backups()) << test.what;
    }
}

// A folder the program may not list, seen by a child that has dropped root's rights (tests run
// as root, to whom every folder is open).
TEST(BackupLocatorDeathTest, AFolderClosedToTheProgram) {
    // Only root may switch to another user; without that the child would leave with code 2 and the
    // test would fail for a reason unrelated to the locator.
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
    // In this style the child starts the test program anew and runs this test from its beginning
    // up to the death statement, so the folder set-up below is also done in the child, still as
    // root. The flag has to be set before the first EXPECT_EXIT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDirectory folder;
    const auto root = folder.path() / "Closed";
    std::filesystem::create_directories(root / "backup");
    using std::filesystem::perms;
    // The temporary directory itself is opened to everyone for listing and passing through (0755),
    // so that the refusal comes from `root` and not from a parent that cannot be crossed.
    std::filesystem::permissions(folder.path(), perms::owner_all | perms::group_read | perms::group_exec |
                                                    perms::others_read | perms::others_exec);
    // Only the owner, root, may enter (0700); the child is neither the owner nor root by the time
    // it looks.
    std::filesystem::permissions(root, perms::owner_all);
    // The group is dropped before the user, because a process that has given up root may no longer
    // change its group. Code 2 keeps a failed drop apart from a wrong answer (1) and from success
    // (0).
    const auto asNobody = [](const BackupLocation& location) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        // The probe answers `granted`, so the results expected below must come from the refused
        // listing and not from the probe.
        return BackupLocator::availability(location, [] { return BackupLocator::AccessProbe::granted; });
    };
    // The comparison is made in the child and carried out as an exit code, since an expectation
    // that failed there would not be recorded in the parent. A chosen folder that refuses to be
    // listed is `unreadable`, with a text that tells the user to choose it again.
    EXPECT_EXIT(
        {
            const auto availability = asNobody(BackupLocation::custom(root));
            std::_Exit(availability == BackupAvailability::unreadable(
                                           "Cobaltmere cannot read the chosen folder. Choose it again, or give "
                                           "Cobaltmere Full Disk Access.")
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The same closed folder taken as the default one asks for Full Disk Access instead, as
    // choosing again is no remedy there.
    EXPECT_EXIT(
        {
            const auto availability = asNobody(BackupLocation::finder(root));
            std::_Exit(availability == BackupAvailability::needsFullDiskAccess() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BackupLocator, ReadyListsAndTextsFollowTheFolder) {
    TempDirectory folder;
    const auto root = folder.path() / "Backup";
    const auto older = writeLocatedBackup(root / "older", "older",
                                   [](auto& b) { b.lastBackupDate = messagesource::Date(std::chrono::seconds(1'000)); });
    const auto newer = writeLocatedBackup(root / "newer", "newer",
                                   [](auto& b) { b.lastBackupDate = messagesource::Date(std::chrono::seconds(3'000)); });
    const auto writing = writeLocatedBackup(root / "writing", "writing", [](auto& b) { b.snapshotState = "uploading"; });
    // Finished backups are expected newest first, 3'000 before 1'000, although the older one was
    // written first. The uploading one goes into the second list and does not hold back `ready`.
    EXPECT_EQ(BackupLocator::availability(BackupLocation::finder(root)),
              BackupAvailability::ready({newer, older}, {writing}));

    TempDirectory brokenFolder;
    writeUnreadable(brokenFolder.path() / "broken");
    const auto unreadable = BackupLocator::availability(BackupLocation::finder(brokenFolder.path()));
    // The middle of the text, inside the parentheses, is the reason for the failure and is not
    // pinned; only the fixed words around it are.
    EXPECT_TRUE(unreadable.text().starts_with("A backup in this folder could not be read (")) << unreadable.text();
    EXPECT_TRUE(unreadable.text().ends_with(").")) << unreadable.text();
}

// A chosen folder may be one backup instead of a folder of them. Its own state then decides the
// kind: a finished one gives `ready` with a single entry, an uploading one gives `inProgress`
// carrying its descriptor.
TEST(BackupLocator, AChosenFolderThatIsItselfABackup) {
    TempDirectory folder;
    const auto ready = writeLocatedBackup(folder / "ready", "ready");
    EXPECT_EQ(BackupLocator::availability(BackupLocation::custom(folder / "ready")),
              BackupAvailability::ready({ready}, {}));
    const auto writing = writeLocatedBackup(folder / "writing", "writing", [](auto& b) { b.snapshotState = "uploading"; });
    EXPECT_EQ(BackupLocator::availability(BackupLocation::custom(folder / "writing")),
              BackupAvailability::inProgress(writing));
    // Manifest.plist without Info.plist: taken as one backup, which cannot be read.
    writeLocatedBackup(folder / "half", "half");
    std::filesystem::remove(folder / "half" / "Info.plist");
    const auto half = BackupLocator::availability(BackupLocation::custom(folder / "half"));
    EXPECT_EQ(half.kind(), AvailabilityKind::unreadable);
    EXPECT_TRUE(half.text().starts_with("This folder does not look like a complete iPhone backup (")) << half.text();
    // The default folder is never read as one backup.
    EXPECT_EQ(BackupLocator::availability(BackupLocation::finder(folder / "ready")).kind(), AvailabilityKind::noBackups);
}

TEST(BackupLocation, CurrentFollowsTheSettings) {
    TempDirectory folder;
    // The folder has to exist before a bookmark is made of it below, where the result is
    // dereferenced without a check.
    std::filesystem::create_directories(folder / "Chosen");
    SettingsStore settings{std::filesystem::path()};
    const auto finder = BackupLocation::finder(folder / "Finder");
    // `current` gives the default folder unless two conditions hold together: the source is
    // exactly "custom" and the bookmark resolves. The steps below break one condition at a time.
    EXPECT_EQ(BackupLocation::current(settings, folder / "Finder"), finder);
    settings.set(BackupLocation::kSourceKey, "custom");
    EXPECT_EQ(BackupLocation::current(settings, folder / "Finder"), finder) << "no bookmark";
    settings.set(BackupLocation::kBookmarkKey, FolderBookmark::of(folder / "Chosen")->toJSON());
    EXPECT_EQ(BackupLocation::current(settings, folder / "Finder"), BackupLocation::custom(folder / "Chosen"));
    settings.set(BackupLocation::kSourceKey, "Custom");
    EXPECT_EQ(BackupLocation::current(settings, folder / "Finder"), finder) << "only the exact word counts";
    // The exact word is put back first, so that only the removed folder can explain the fallback
    // that follows.
    settings.set(BackupLocation::kSourceKey, "custom");
    std::filesystem::remove(folder / "Chosen");
    EXPECT_EQ(BackupLocation::current(settings, folder / "Finder"), finder) << "the bookmark no longer resolves";
    EXPECT_TRUE(settings.object(BackupLocation::kBookmarkKey)) << "the setting is left for the next try";
}

TEST(BackupLocator, PickerSummary) {
    backupkit::BackupDescriptor backup;
    EXPECT_EQ(BackupLocator::pickerSummary(backup), "iPhone");
    backup.isEncrypted = true;
    EXPECT_EQ(BackupLocator::pickerSummary(backup), "iPhone \u00B7 encrypted");
    backup.deviceName = "Ann's iPhone";
    backup.statusDate = messagesource::Date(std::chrono::seconds(1717236000));  // 2024-06-01 10:00 UTC
    const std::string summary = BackupLocator::pickerSummary(backup);
    // A backup of another year than this one names its year.
    EXPECT_TRUE(summary.starts_with("Ann's iPhone \u00B7 Jun 1, 2024, 10:00")) << summary;
    // The search starts at "AM", so the character between the time and "AM" is left open.
    EXPECT_NE(summary.find("AM \u00B7 encrypted"), std::string::npos) << summary;
    // This year's leaves it out.
    backup.statusDate = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // A year would show up as ", 20", as in "Jun 1, 2024". The hour also follows a comma, but on a
    // 12-hour clock it cannot begin with 20.
    EXPECT_EQ(BackupLocator::pickerSummary(backup).find(", 20"), std::string::npos) << BackupLocator::pickerSummary(backup);
    EXPECT_EQ(BackupLocator::defaultProbe(), BackupLocator::AccessProbe::undetermined);
}

}  // namespace
}  // namespace cobaltmere::app
