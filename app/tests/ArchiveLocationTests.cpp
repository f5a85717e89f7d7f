#include "AppTestEnvironment.h"

#include "Support/ArchiveLocation.h"
#include "Support/LocalPaths.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"

#include "TestSupport/TempDirectory.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <algorithm>
#include <cstdio>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace cobaltmere::app {
namespace {

using Refusal = ArchiveLocation::Refusal;
}  // namespace

void PrintTo(const ArchiveLocation::Refusal& refusal, std::ostream* out) {
    *out << "Refusal(" << static_cast<int>(refusal.kind()) << ", \"" << refusal.placeName() << "\")";
}

namespace {
using testsupport::TempDirectory;
using testsupport::writeFile;

const char* const kSyncedSentence =
    " can move files off this Mac and leave placeholders behind, and an attachment that is only a placeholder cannot be "
    "verified. Choose a folder on this Mac or on an external drive.";

TEST(ArchiveLocationRefusal, EachRefusalHasItsSentence) {
    EXPECT_EQ(Refusal::syncedFolder("A cloud storage folder").description(),
              std::string("A cloud storage folder") + kSyncedSentence);
    EXPECT_EQ(Refusal::notWritable().description(), "Cobaltmere cannot write to that folder. Choose one you own.");
    EXPECT_EQ(Refusal::volumeNotMounted().description(), "The disk that holds this folder is not connected.");
    EXPECT_EQ(Refusal::syncedFolder("Dropbox"), Refusal::syncedFolder("Dropbox"));
    EXPECT_NE(Refusal::syncedFolder("Dropbox"), Refusal::syncedFolder("OneDrive"));
    EXPECT_NE(Refusal::notWritable(), Refusal::volumeNotMounted());
}

// A machine of our making: a home folder in a scratch folder, a given list of mounts, and
// writability decided by a list of writable folders.
class RefusalTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = scratch_.path() / "home";
        std::filesystem::create_directories(home_);
        environment_.home = home_;
        environment_.mountPoints = [this] { return mounts_; };
        environment_.canWrite = [this](const std::filesystem::path& folder) {
            asked_.push_back(folder);
            for (const auto& writable : writable_) {
                const auto [end, unused] = std::mismatch(writable.begin(), writable.end(), folder.begin(), folder.end());
                if (end == writable.end()) return true;
            }
            return false;
        };
        writable_ = {home_, scratch_.path()};
    }

    std::optional<Refusal> refusal(const std::filesystem::path& folder) {
        return ArchiveLocation::refusal(folder, environment_);
    }

    TempDirectory scratch_;
    std::filesystem::path home_;
    std::vector<std::filesystem::path> mounts_{"/", "/proc", "/media/owner/Passport"};
    std::vector<std::filesystem::path> writable_;
    std::vector<std::filesystem::path> asked_;
    ArchiveLocation::Environment environment_;
};

TEST_F(RefusalTest, FollowsTheRulesInOrder) {
    std::filesystem::create_directories(home_ / "Dropbox" / "Archive");
    std::filesystem::create_directories(home_ / "Dropbox Backup");
    std::filesystem::create_directories(home_ / "Library/CloudStorage/GoogleDrive-owner");
    const struct {
        const char* name;
        std::filesystem::path folder;
        std::optional<Refusal> expected;
    } cases[] = {
        {"Dropbox itself", home_ / "Dropbox", Refusal::syncedFolder("Dropbox")},
        {"below Dropbox, not made yet", home_ / "Dropbox/Archive/New", Refusal::syncedFolder("Dropbox")},
        {"a sibling whose name begins with Dropbox", home_ / "Dropbox Backup", std::nullopt},
        {"below the cloud storage folder", home_ / "Library/CloudStorage/GoogleDrive-owner/A",
         Refusal::syncedFolder("A cloud storage folder")},
        {"iCloud Drive", home_ / "Library/Mobile Documents/x", Refusal::syncedFolder("iCloud Drive")},
        {"Nextcloud", home_ / "Nextcloud/Archive", Refusal::syncedFolder("Nextcloud")},
        {"ownCloud", home_ / "ownCloud", Refusal::syncedFolder("ownCloud")},
        {"OneDrive", home_ / "OneDrive/Documents", Refusal::syncedFolder("OneDrive")},
        {"Google Drive", home_ / "Google Drive/a", Refusal::syncedFolder("Google Drive")},
        {"MEGA", home_ / "MEGA/a", Refusal::syncedFolder("MEGA")},
        {"pCloud", home_ / "pCloudDrive/a", Refusal::syncedFolder("pCloud")},
        {"a GVfs mount", "/run/user/1000/gvfs/google-drive:host=example.com/Archive",
         Refusal::syncedFolder("A network or cloud folder")},
        {"the document portal", "/run/user/1000/doc/abc123/Archive", Refusal::syncedFolder("A document portal folder")},
        {"a disk that is not mounted", "/media/owner/Photos/Archive", Refusal::volumeNotMounted()},
        {"a disk under /run/media that is not mounted", "/run/media/owner/Photos/Archive", Refusal::volumeNotMounted()},
        {"a disk under /mnt that is not mounted", "/mnt/usb/Archive", Refusal::volumeNotMounted()},
        {"a Mac volume that is not mounted", "/Volumes/Backup/Archive", Refusal::volumeNotMounted()},
        {"a mounted disk that cannot be written", "/media/owner/Passport/Archive", Refusal::notWritable()},
        {"a folder not made yet below a writable folder", home_ / "Archives/Cobaltmere", std::nullopt},
        {"a folder below a folder the user cannot write", "/usr/share/Cobaltmere Archive", Refusal::notWritable()},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(refusal(item.folder), item.expected);
    }
}

// A removable-disk root of our making, so its folders can really exist or be missing.
TEST_F(RefusalTest, ADiskAtTheRemovableRootItselfIsConnectedAndPlainFoldersAreNotRefused) {
    const std::filesystem::path root = scratch_.path() / "mnt";
    environment_.removableRoots = {root};
    std::filesystem::create_directories(root / "data");
    writeFile(root / "data" / "notes.txt", "");
    std::filesystem::create_directories(root / "usb");  // an empty mount point: its disk is gone
    std::filesystem::create_directories(root / "owner" / "Passport");
    const struct {
        const char* name;
        std::vector<std::filesystem::path> mounts;
        std::filesystem::path folder;
        std::optional<Refusal> expected;
    } cases[] = {
        {"a server's data disk mounted at the root", {"/", root}, root / "Cobaltmere Archive", std::nullopt},
        {"below a disk mounted at the root", {"/", root}, root / "usb" / "Archive", std::nullopt},
        {"an existing plain folder of the system disk", {"/"}, root / "data", std::nullopt},
        {"a new folder in a plain folder of the system disk", {"/"}, root / "data" / "Archive", std::nullopt},
        {"below an empty mount point", {"/"}, root / "usb" / "Archive", Refusal::volumeNotMounted()},
        {"below a mount point that is gone", {"/"}, root / "gone" / "Archive", Refusal::volumeNotMounted()},
        {"beside a mounted disk in a folder of mount points", {"/", root / "owner" / "Passport"},
         root / "owner" / "Photos" / "Archive", Refusal::volumeNotMounted()},
        {"on a disk mounted below the root", {"/", root / "owner" / "Passport"},
         root / "owner" / "Passport" / "Archive", std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        mounts_ = item.mounts;
        EXPECT_EQ(refusal(item.folder), item.expected);
    }
}

TEST_F(RefusalTest, AMountedDiskIsAskedAboutItsNearestExistingFolder) {
    writable_.push_back("/");
    // The mount point does not exist on the test machine; whichever of its ancestors does is asked.
    std::filesystem::path nearest = "/media/owner/Passport";
    while (!std::filesystem::exists(nearest)) nearest = nearest.parent_path();
    EXPECT_EQ(refusal("/media/owner/Passport/Archive"), std::nullopt);
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_.back(), nearest);
}

TEST_F(RefusalTest, ASyncedPlaceOnAMissingDiskIsRefusedAsSynced) {
    environment_.home = "/media/owner/Gone/home";
    EXPECT_EQ(refusal("/media/owner/Gone/home/Dropbox/Archive"), Refusal::syncedFolder("Dropbox"));
}

TEST_F(RefusalTest, SymbolicLinksAreResolvedFirst) {
    std::filesystem::create_directories(home_ / "Library/Mobile Documents/com~apple~CloudDocs");
    std::filesystem::create_directory_symlink(home_ / "Library/Mobile Documents/com~apple~CloudDocs",
                                              scratch_.path() / "Innocent");
    EXPECT_EQ(refusal(scratch_.path() / "Innocent"), Refusal::syncedFolder("iCloud Drive"));
    EXPECT_EQ(refusal(scratch_.path() / "Innocent" / "Archive"), Refusal::syncedFolder("iCloud Drive"));
}

TEST_F(RefusalTest, AFolderICloudMovedAwayIsRefused) {
    writeFile(scratch_.path() / ".Archive.icloud", "");
    EXPECT_EQ(refusal(scratch_.path() / "Archive"), Refusal::syncedFolder("iCloud Drive"));
}

// Tests run as root, for whom access() says yes to everything: the real check runs in a child
// that has dropped to the unprivileged user "nobody".
TEST(ArchiveLocationWritable, AnUnprivilegedUserIsRefusedWhereItCannotWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    TempDirectory scratch;
    const std::filesystem::path locked = scratch.path() / "locked";
    const std::filesystem::path open = scratch.path() / "open";
    std::filesystem::create_directories(locked);
    std::filesystem::create_directories(open);
    ::chmod(scratch.path().c_str(), 0755);
    ::chmod(locked.c_str(), 0755);
    ::chmod(open.c_str(), 0777);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int failures = 0;
        if (ArchiveLocation::canWriteFolder(locked)) failures |= 1;
        if (!ArchiveLocation::canWriteFolder(open)) failures |= 2;
        if (ArchiveLocation::refusal(locked / "Archive") != Refusal::notWritable()) failures |= 4;
        if (ArchiveLocation::refusal(open / "Archive").has_value()) failures |= 8;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: locked counted writable, 2: open counted locked, 4/8: refusal";
    // The test write leaves nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(open));
}

TEST(ArchiveLocationPicked, AnExistingArchiveIsUsedInPlace) {
    TempDirectory scratch;
    const std::filesystem::path withInfo = scratch.path() / "with-info";
    const std::filesystem::path withDatabase = scratch.path() / "with-database";
    const std::filesystem::path empty = scratch.path() / "empty";
    std::filesystem::create_directories(withInfo);
    std::filesystem::create_directories(withDatabase / "archive.sqlite");  // a folder of that name counts too
    std::filesystem::create_directories(empty);
    writeFile(withInfo / "ARCHIVE_INFO.json", "{}");
    writeFile(empty / "notes.txt", "");
    EXPECT_EQ(ArchiveLocation::rootForPicked(withInfo), withInfo);
    EXPECT_EQ(ArchiveLocation::rootForPicked(withDatabase), withDatabase);
    EXPECT_EQ(ArchiveLocation::rootForPicked(empty), empty / "Cobaltmere Archive");
    EXPECT_FALSE(std::filesystem::exists(empty / "Cobaltmere Archive"));
}

TEST(ArchiveLocationChosen, TheBookmarkedFolderComesBack) {
    TempDirectory scratch;
    SettingsStore settings(std::filesystem::path{});
    EXPECT_EQ(ArchiveLocation::chosenRoot(settings), std::nullopt);

    const std::filesystem::path chosen = scratch.path() / "Chosen Archive";
    std::filesystem::create_directories(chosen);
    ArchiveLocation::storeChosenRoot(settings, chosen);
    const auto stored = settings.object(ArchiveLocation::kBookmarkKey);
    ASSERT_TRUE(stored);
    struct stat status {};
    ASSERT_EQ(::stat(chosen.c_str(), &status), 0);
    EXPECT_EQ((*stored)["inode"], static_cast<std::uint64_t>(status.st_ino));
    EXPECT_EQ((*stored)["device"], static_cast<std::uint64_t>(status.st_dev));
    {
        testing::CapturedLog log;
        EXPECT_EQ(ArchiveLocation::chosenRoot(settings), std::filesystem::canonical(chosen));
        waitForBackgroundWork();
        EXPECT_EQ(log.text(), "");
    }

    // Its disk unplugged: the owner's choice is kept, with a line in the log.
    std::filesystem::remove(chosen);
    testing::CapturedLog log;
    EXPECT_EQ(ArchiveLocation::chosenRoot(settings), std::filesystem::canonical(scratch.path()) / "Chosen Archive");
    waitForBackgroundWork();
    EXPECT_EQ(log.text(), "notice [storage] the chosen archive location is not reachable right now\n");

    EXPECT_THROW(ArchiveLocation::storeChosenRoot(settings, chosen), std::invalid_argument);
}

TEST(ArchiveLocationChosen, AFolderWhosePathIsNotTextComesBackExactly) {
    TempDirectory scratch;
    const std::filesystem::path chosen = scratch.path() / "Archiv\xe9 \xff";
    std::filesystem::create_directories(chosen);
    const std::filesystem::path file = scratch.path() / "settings.json";
    {
        SettingsStore settings(file);
        ArchiveLocation::storeChosenRoot(settings, chosen);
        ASSERT_TRUE(settings.flush());
    }
    const nlohmann::json written = nlohmann::json::parse(testsupport::readFile(file));
    const std::string shown = written[ArchiveLocation::kBookmarkKey]["path"].get<std::string>();
    EXPECT_TRUE(shown.ends_with("/Archiv\uFFFD \uFFFD")) << shown;
    SettingsStore reopened(file);
    EXPECT_EQ(ArchiveLocation::chosenRoot(reopened), std::filesystem::canonical(chosen));
}

TEST(ArchiveLocationChosen, AFolderADialogShowsWithoutItsBytesIsFoundAgain) {
    testsupport::TempDirectory folder;
    const std::filesystem::path latin1 = folder.path() / "caf\xE9 backups" / "inner\xFF";
    std::filesystem::create_directories(latin1);
    const std::filesystem::path text = folder.path() / "Sauvegardes d\u2019\u00E9t\u00E9";
    std::filesystem::create_directories(text);
    // Two entries a dialog shows alike cannot be told apart: the name stays as shown.
    std::filesystem::create_directories(folder.path() / "twin\xE8");
    std::filesystem::create_directories(folder.path() / "twin\xE9");
    const auto shown = [](const std::filesystem::path& path) { return QFile::decodeName(QByteArray::fromStdString(path.native())); };
    ASSERT_NE(QFile::encodeName(shown(latin1)).toStdString(), latin1.native()) << "Qt kept the bytes after all";

    EXPECT_EQ(localPath(shown(latin1)), latin1);
    EXPECT_EQ(localPath(shown(latin1 / "not yet made")), latin1 / "not yet made");
    EXPECT_EQ(localPath(shown(text)), text);
    const QString twin = shown(folder.path() / "twin\xE9");
    EXPECT_EQ(localPath(twin).native(), QFile::encodeName(twin).toStdString());
}

TEST(ArchiveLocationChosen, ABookmarkOfAnEarlierVersionStillReads) {
    SettingsStore settings(std::filesystem::path{});
    settings.set(ArchiveLocation::kBookmarkKey, nlohmann::json{{"path", "/srv/Archive"}, {"device", 1}, {"inode", 2}});
    EXPECT_EQ(ArchiveLocation::chosenRoot(settings), std::filesystem::path("/srv/Archive"));
}

TEST(ArchiveLocationChosen, ABookmarkOnAMissingDiskComesBackAndIsRefused) {
    SettingsStore settings(std::filesystem::path{});
    settings.set(ArchiveLocation::kBookmarkKey,
                 FolderBookmark{"/media/owner/Gone/Cobaltmere Archive", 2049, 77, std::nullopt}.toJSON());
    const auto root = ArchiveLocation::chosenRoot(settings);
    ASSERT_EQ(root, std::filesystem::path("/media/owner/Gone/Cobaltmere Archive"));
    EXPECT_EQ(ArchiveLocation::refusal(*root), Refusal::volumeNotMounted());
}

TEST(ArchiveLocationChosen, UnusableBookmarksGiveNoRoot) {
    SettingsStore settings(std::filesystem::path{});
    for (const nlohmann::json& value : {nlohmann::json("/a/path"), nlohmann::json{{"path", "relative"}},
                                        nlohmann::json{{"inode", 1}}, nlohmann::json{{"path", ""}},
                                        nlohmann::json{{"path", "/a"}, {"pathBytes", "not base64!"}},
                                        nlohmann::json{{"path", "/a"}, {"pathBytes", "cmVsYXRpdmU="}}}) {
        SCOPED_TRACE(value.dump());
        settings.set(ArchiveLocation::kBookmarkKey, value);
        EXPECT_EQ(ArchiveLocation::chosenRoot(settings), std::nullopt);
    }
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

using Match = ArchiveLocation::PlaceMatch;

ArchivePlace placeOf(std::string fileSystem, std::uint64_t inode, std::string fileSystemID = {}, std::string inside = {}) {
    ArchivePlace place;
    place.fileSystem = std::move(fileSystem);
    place.fileSystemID = std::move(fileSystemID);
    place.inode = inode;
    place.inside = std::move(inside);
    return place;
}

using Untold = ArchiveLocation::Untold;

ArchivePlace bornAt(ArchivePlace place, std::int64_t born) {
    place.born = born;
    return place;
}

// `place` as read in the boot `boot`, on the mount numbered `mount`, of the device `device`.
ArchivePlace readOn(ArchivePlace place, std::string boot, std::uint64_t mount, std::uint64_t device) {
    place.boot = std::move(boot);
    place.mount = mount;
    place.device = device;
    return place;
}

// Why `place` tells nothing beyond the mount it was read on: itself against the same read with
// no mount, as an earlier version recorded it.
std::optional<ArchiveLocation::Untold> untoldBeyondItsMount(const ArchivePlace& place) {
    return ArchiveLocation::untold(readOn(place, {}, 0, 0), place);
}

// A place recorded and a place now, as each is stored: what is told of the second against the
// first, and why where nothing is.
struct PlaceCase {
    const char* what;
    ArchivePlace madeFor;
    ArchivePlace here;
    Match expected;
    std::optional<Untold> why;
};

TEST(ArchivePlaceMatch, TheFileSystemsIdentityThenTheFolderDecideAndWhatCannotBeToldIsUnknown) {
    const std::string a = "uuid:0b1c2d3e-0000-4000-8000-00000000000a";
    const std::string b = "uuid:0b1c2d3e-0000-4000-8000-00000000000b";
    const ArchivePlace nilDisk = bornAt(placeOf("nil-uuid", 12), 5);
    const PlaceCase cases[] = {
        {"the same folder on the same disk", placeOf(a, 12), placeOf(a, 12), Match::same, {}},
        {"another disk, another folder (a copy)", placeOf(a, 12), placeOf(b, 14), Match::other, {}},
        {"another folder on the same disk (a copy)", placeOf(a, 12), placeOf(a, 13), Match::other, {}},
        {"another UUID, the same inode (tune2fs -U, or a disk made alike)", placeOf(a, 12), placeOf(b, 12),
         Match::unknown, Untold::changedIdentity},
        {"a disk whose UUID could not be read", placeOf(a, 12), placeOf("", 12), Match::unknown,
         Untold::identityUnread},
        {"an earlier version's kernel number, the same", placeOf("kernel:0:45", 7), placeOf("kernel:0:45", 7),
         Match::unknown, Untold::mountedAnew},
        {"an earlier version's kernel number against a UUID", placeOf("kernel:0:45", 7), placeOf(a, 7),
         Match::unknown, Untold::mountedAnew},
        {"a share, recorded and now alike", placeOf("share:nfs4", 7), placeOf("share:nfs4", 7), Match::unknown,
         Untold::share},
        {"a share now, a disk then", placeOf(a, 7), placeOf("share:cifs", 8), Match::unknown, Untold::share},
        {"a FUSE folder", placeOf("mount:fuse.gocryptfs", 7), placeOf("mount:fuse.gocryptfs", 7), Match::unknown,
         Untold::mountedAnew},
        {"two disks without a UUID", placeOf("nil-uuid", 12), placeOf("nil-uuid", 13), Match::unknown,
         Untold::noIdentity},
        {"a UUID two disks reported when it was recorded", placeOf("shared-uuid:0b1c2d3e-0000-4000-8000-00000000000a", 12),
         placeOf(a, 12), Match::unknown, Untold::sharedIdentity},
        {"the kernel's id of one UUID, the UUID unread here", placeOf(a, 12, "ext4:1-2"), placeOf("", 12, "ext4:1-2"),
         Match::same, {}},
        {"the kernel's ids of two UUIDs, other folders", placeOf(a, 12, "ext4:1-2"), placeOf("", 13, "ext4:3-4"),
         Match::other, {}},
        {"two btrfs subvolumes of one UUID", placeOf(a, 256, "btrfs:1-2"), placeOf(a, 256, "btrfs:1-3"), Match::other,
         {}},
        {"FAT: the same path inside the disk", placeOf(b, 0, {}, "/Cobaltmere Archive"),
         placeOf(b, 0, {}, "/Cobaltmere Archive"), Match::same, {}},
        {"FAT: another folder on the disk", placeOf(b, 0, {}, "/Cobaltmere Archive"), placeOf(b, 0, {}, "/Copy"),
         Match::other, {}},
        {"FAT: the same path on another disk", placeOf(a, 0, {}, "/Cobaltmere Archive"),
         placeOf(b, 0, {}, "/Cobaltmere Archive"), Match::unknown, Untold::changedIdentity},
        {"the same folder, born at one time", bornAt(placeOf(a, 12), 5), bornAt(placeOf(a, 12), 5), Match::same, {}},
        {"a folder made anew that took the archive's inode", bornAt(placeOf(a, 12), 5), bornAt(placeOf(a, 12), 6),
         Match::other, {}},
        {"another UUID, the same inode and birth time", bornAt(placeOf(a, 12), 5), bornAt(placeOf(b, 12), 5),
         Match::unknown, Untold::changedIdentity},
        {"another UUID, the same inode born later (a copy on a disk made alike)", bornAt(placeOf(a, 12), 5),
         bornAt(placeOf(b, 12), 6), Match::other, {}},
        {"a share, whatever its folders' birth times", bornAt(placeOf("share:nfs4", 12), 5),
         bornAt(placeOf("share:nfs4", 12), 6), Match::unknown, Untold::share},
        {"a disk without a UUID, read twice on one mount", readOn(nilDisk, "boot one", 41, 2049),
         readOn(nilDisk, "boot one", 41, 2049), Match::same, {}},
        {"a disk without a UUID, in another boot", readOn(nilDisk, "boot one", 41, 2049),
         readOn(nilDisk, "boot two", 41, 2049), Match::unknown, Untold::noIdentity},
        {"a disk without a UUID, recorded before mounts were", nilDisk, readOn(nilDisk, "boot one", 41, 2049),
         Match::unknown, Untold::noIdentity},
        {"a disk without a UUID, its mount id taken by another device", readOn(nilDisk, "boot one", 41, 2049),
         readOn(nilDisk, "boot one", 41, 2050), Match::unknown, Untold::noIdentity},
        {"a disk without a UUID, a folder born anew on one mount", readOn(nilDisk, "boot one", 41, 2049),
         readOn(bornAt(nilDisk, 6), "boot one", 41, 2049), Match::other, {}},
        {"a disk without a UUID, another folder of one mount", readOn(nilDisk, "boot one", 41, 2049),
         readOn(bornAt(placeOf("nil-uuid", 13), 5), "boot one", 41, 2049), Match::other, {}},
        {"a FUSE mount, another folder of one mount", readOn(placeOf("mount:fuse.sshfs", 12), "boot one", 57, 53),
         readOn(placeOf("mount:fuse.sshfs", 13), "boot one", 57, 53), Match::unknown, Untold::mountedAnew},
        {"a share within its mount", readOn(placeOf("share:nfs4", 12), "boot one", 57, 53),
         readOn(placeOf("share:nfs4", 12), "boot one", 57, 53), Match::same, {}},
        {"a share mounted again", readOn(placeOf("share:nfs4", 12), "boot one", 57, 53),
         readOn(placeOf("share:nfs4", 12), "boot one", 58, 54), Match::unknown, Untold::share},
        {"a disk whose UUID could not be read, within its mount", readOn(placeOf(a, 12), "boot one", 41, 2049),
         readOn(placeOf("", 12), "boot one", 41, 2049), Match::same, {}},
        {"a UUID two disks report, within its mount", readOn(placeOf(a, 12), "boot one", 41, 2049),
         readOn(placeOf("shared-uuid:0b1c2d3e-0000-4000-8000-00000000000a", 12), "boot one", 41, 2049),
         Match::unknown, Untold::sharedIdentity},
        {"another UUID, the same inode, within one mount", readOn(placeOf(a, 12), "boot one", 41, 2049),
         readOn(placeOf(b, 12), "boot one", 41, 2049), Match::unknown, Untold::changedIdentity},
    };
    for (const PlaceCase& given : cases) {
        EXPECT_EQ(ArchiveLocation::isPlaceOf(given.madeFor, given.here), given.expected) << given.what;
        EXPECT_EQ(ArchiveLocation::untold(given.madeFor, given.here), given.why) << given.what;
    }
}

// One mount as /proc/self/mountinfo, stat, statfs and the disks tell it, holding the folder
// "/media/owner/Archive Disk/Cobaltmere Archive".
struct Mounted {
    std::string type;
    std::string source;
    // The mount's device number, which the folder's st_dev is.
    unsigned major = 8;
    unsigned minor = 17;
    std::uint64_t inode = 12;
    // The folder's birth time (nanoseconds), 0 where not kept.
    std::int64_t born = 1'700'000'000'123'456'789;
    // The UUID the disk reads as; nullopt when it cannot be read.
    std::optional<std::string> uuid;
    // The block devices connected.
    std::vector<ArchivePlace::Disk> disks;
    std::int64_t magic = 0;
    std::uint32_t fsid[2] = {0, 0};
    // Whether mountinfo shows the mount at all.
    bool listed = true;
    // The mount's id in mountinfo, and the boot it was read in.
    std::uint64_t mountID = 41;
    std::string boot = "boot one";
};

const std::filesystem::path kMountedFolder = "/media/owner/Archive Disk/Cobaltmere Archive";

ArchivePlace::Machine machineOf(const Mounted& mounted) {
    ArchivePlace::Machine machine;
    machine.folder = [mounted](const std::filesystem::path& folder) -> std::optional<ArchivePlace::Folder> {
        if (folder != kMountedFolder) return std::nullopt;
        ArchivePlace::Folder found;
        found.resolved = folder;
        found.device = makedev(mounted.major, mounted.minor);
        found.inode = mounted.inode;
        found.born = mounted.born;
        found.magic = mounted.magic;
        found.fsid[0] = mounted.fsid[0];
        found.fsid[1] = mounted.fsid[1];
        return found;
    };
    machine.mountInfo = [mounted] {
        std::string text = "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n";
        if (mounted.listed) {
            text += std::to_string(mounted.mountID) + " 22 " + std::to_string(mounted.major) + ":" + std::to_string(mounted.minor) +
                    " / /media/owner/Archive\\040Disk rw,nosuid shared:40 - " + mounted.type + " " + mounted.source +
                    " rw\n";
        }
        return text;
    };
    machine.uuid = [mounted](const std::filesystem::path&, const std::filesystem::path& device) {
        EXPECT_EQ(device, mounted.source);
        return mounted.uuid;
    };
    machine.disks = [mounted] { return mounted.disks; };
    machine.bootID = [mounted] { return mounted.boot; };
    return machine;
}

// What the archive's folder was on when a change was made for it, and what is at its path now.
struct MountCase {
    const char* what;
    Mounted then;
    Mounted now;
    Match expected;
    std::optional<Untold> why;
    // Whether the place now was read on the mount the first was; otherwise it is read on a
    // mount of another id, as after any unmount.
    bool oneMount = false;
};

ArchivePlace::Disk diskOf(unsigned major, unsigned minor, std::string uuid, std::string subUUID = {}) {
    return {makedev(major, minor), std::move(uuid), std::move(subUUID)};
}

// The place read through mountinfo, stat, statfs and the disks, told against the place read
// at an earlier mount: a disk is known by its UUID whatever device number the kernel gives it;
// a share, a FUSE, overlay or memory file system, a disk without a UUID or with one that
// another connected disk reports too is never the same and never a copy across mounts. Read again
// in one boot on one mount, the folder is the same, and another folder of a disk without a UUID
// is another; two disks of one UUID stay untold.
TEST(ArchivePlaceOfAMount, WhatTheMountTellsAndWhatItCannot) {
    const std::string u = "5d7a61c0-3c47-4b4e-9d52-2a1d0e6f7a01";
    const std::string v = "8f2e0b94-11aa-4c3d-b0e1-6c9d2f3a4b05";
    const std::string zero = "00000000-0000-0000-0000-000000000000";
    const Mounted disk{"ext4", "/dev/sdb1", 8, 17, 12, 1'700'000'000'123'456'789, u, {diskOf(8, 17, u), diskOf(254, 0, v)}};
    // The same disk under another device number.
    const auto remounted = [](Mounted mounted, unsigned minor) {
        for (auto& one : mounted.disks) {
            if (one.device == makedev(mounted.major, mounted.minor)) one.device = makedev(mounted.major, minor);
        }
        mounted.minor = minor;
        return mounted;
    };
    const auto withUUID = [](Mounted mounted, std::optional<std::string> uuid) {
        mounted.uuid = uuid;
        mounted.disks = {diskOf(mounted.major, mounted.minor, uuid.value_or(""))};
        return mounted;
    };
    const auto withInode = [](Mounted mounted, std::uint64_t inode) {
        mounted.inode = inode;
        return mounted;
    };
    const auto bornLater = [](Mounted mounted) {
        mounted.born += 60'000'000'000;
        return mounted;
    };
    const auto unborn = [](Mounted mounted) {
        mounted.born = 0;
        return mounted;
    };
    const auto inBoot = [](Mounted mounted, std::string boot) {
        mounted.boot = std::move(boot);
        return mounted;
    };
    const auto alsoConnected = [](Mounted mounted, ArchivePlace::Disk another) {
        mounted.disks.push_back(std::move(another));
        return mounted;
    };
    const auto network = [](std::string type, std::string source, unsigned minor) {
        return Mounted{std::move(type), std::move(source), 0, minor, 12, 0, std::nullopt, {}};
    };
    const auto fsidOf = [](Mounted mounted, std::uint32_t first, std::uint32_t second) {
        mounted.uuid.reset();
        mounted.disks.clear();
        mounted.magic = 0xEF53;
        mounted.fsid[0] = first;
        mounted.fsid[1] = second;
        return mounted;
    };
    Mounted lostMount = network("nfs4", "server:/export", 53);
    lostMount.listed = false;
    lostMount.magic = 0x6969;
    Mounted ntfs{"fuseblk", "/dev/sdc1", 8, 33, 64, 0, "4A5B6C7D8E9F0A1B", {diskOf(8, 33, "4A5B6C7D8E9F0A1B")}};
    ntfs.magic = 0x65735546;

    const MountCase cases[] = {
        {"a disk mounted again, renumbered", disk, remounted(disk, 33), Match::same, {}},
        {"a disk's UUID in capitals now", disk, withUUID(disk, "5D7A61C0-3C47-4B4E-9D52-2A1D0E6F7A01"), Match::same, {}},
        {"an NFS share mounted again", network("nfs4", "server:/export", 52), network("nfs4", "server:/export", 53),
         Match::unknown, Untold::share},
        {"an NFS share, its number the same", network("nfs4", "server:/export", 52),
         network("nfs4", "server:/export", 52), Match::unknown, Untold::share},
        {"an SMB share", network("cifs", "//server/archive", 60), network("smb3", "//server/archive", 61),
         Match::unknown, Untold::share},
        {"a 9p share", network("9p", "hostshare", 70), network("9p", "hostshare", 70), Match::unknown, Untold::share},
        {"an sshfs share", network("fuse.sshfs", "owner@server:", 80), network("fuse.sshfs", "owner@server:", 81),
         Match::unknown, Untold::share},
        {"a share that mountinfo does not list, by statfs", disk, lostMount, Match::unknown, Untold::share},
        {"a FUSE mount", network("fuse.gocryptfs", "/home/owner/.vault", 90),
         network("fuse.gocryptfs", "/home/owner/.vault", 90), Match::unknown, Untold::mountedAnew},
        {"a FUSE mount naming a disk as its source", network("fuse.exfat", "/dev/sdb1", 91),
         network("fuse.exfat", "/dev/sdb1", 91), Match::unknown, Untold::mountedAnew},
        {"an overlay mount", network("overlay", "overlay", 40), network("overlay", "overlay", 40), Match::unknown,
         Untold::mountedAnew},
        {"a memory file system", network("tmpfs", "tmpfs", 45), network("tmpfs", "tmpfs", 45), Match::unknown,
         Untold::mountedAnew},
        {"a disk on a FUSE program of the kernel's block device (ntfs-3g)", ntfs, remounted(ntfs, 49), Match::same, {}},
        {"an all-zero UUID", withUUID(disk, zero), withUUID(disk, zero), Match::unknown, Untold::noIdentity},
        {"two disks with an all-zero UUID", withUUID(disk, zero), withInode(withUUID(disk, zero), 40), Match::unknown,
         Untold::noIdentity},
        {"a disk without a UUID", withUUID(disk, ""), withUUID(disk, ""), Match::unknown, Untold::noIdentity},
        {"a block copy connected beside the archive's disk", disk, alsoConnected(disk, diskOf(8, 33, u)),
         Match::unknown, Untold::sharedIdentity},
        {"the disk's UUID reported by a loop device too", disk, alsoConnected(disk, diskOf(7, 0, u)),
         Match::unknown, Untold::sharedIdentity},
        {"a block copy connected when the change was made", alsoConnected(disk, diskOf(8, 33, u)), disk,
         Match::unknown, Untold::sharedIdentity},
        {"a block copy alone at the mount point (its blocks are the archive's)", disk, remounted(disk, 33),
         Match::same, {}},
        {"the disk's UUID changed, the folder the same", disk, withUUID(disk, v), Match::unknown,
         Untold::changedIdentity},
        {"the disk's UUID changed, its birth times not kept", unborn(disk), unborn(withUUID(disk, v)), Match::unknown,
         Untold::changedIdentity},
        {"a copy on a disk made alike, its folder of the same inode", disk, bornLater(withUUID(disk, v)), Match::other,
         {}},
        {"a folder made anew where the archive was, of the same inode", disk, bornLater(disk), Match::other, {}},
        {"a copy on another disk", disk, withInode(withUUID(disk, v), 8193), Match::other, {}},
        {"a copy in another folder of the disk", disk, withInode(disk, 8193), Match::other, {}},
        {"a disk whose UUID cannot be read now", disk, withUUID(disk, std::nullopt), Match::unknown,
         Untold::identityUnread},
        {"the UUID unread, the kernel's id of it the same", fsidOf(disk, 17, 42), fsidOf(remounted(disk, 33), 17, 42),
         Match::same, {}},
        {"the UUID unread, the kernel's id of it all zeros", fsidOf(disk, 0, 0), fsidOf(disk, 0, 0), Match::unknown,
         Untold::noIdentity},
        {"an all-zero UUID within its mount", withUUID(disk, zero), withUUID(disk, zero), Match::same, {}, true},
        {"an all-zero UUID in another boot", withUUID(disk, zero), inBoot(withUUID(disk, zero), "boot two"),
         Match::unknown, Untold::noIdentity, true},
        {"an all-zero UUID, the mount id taken again by another device", withUUID(disk, zero),
         remounted(withUUID(disk, zero), 33), Match::unknown, Untold::noIdentity, true},
        {"an all-zero UUID, a folder made anew at the inode within the mount", withUUID(disk, zero),
         bornLater(withUUID(disk, zero)), Match::other, {}, true},
        {"an all-zero UUID, another folder of the mount (a copy)", withUUID(disk, zero),
         withInode(withUUID(disk, zero), 40), Match::other, {}, true},
        {"a disk without a UUID within its mount", withUUID(disk, ""), withUUID(disk, ""), Match::same, {}, true},
        {"the UUID unread, within its mount", disk, withUUID(disk, std::nullopt), Match::same, {}, true},
        {"an NFS share within its mount", network("nfs4", "server:/export", 52), network("nfs4", "server:/export", 52),
         Match::same, {}, true},
        {"an NFS share within its mount, another folder", network("nfs4", "server:/export", 52),
         withInode(network("nfs4", "server:/export", 52), 40), Match::unknown, Untold::share, true},
        {"an NFS share within its mount, in another boot", network("nfs4", "server:/export", 52),
         inBoot(network("nfs4", "server:/export", 52), "boot two"), Match::unknown, Untold::share, true},
        {"a FUSE mount within itself", network("fuse.gocryptfs", "/home/owner/.vault", 90),
         network("fuse.gocryptfs", "/home/owner/.vault", 90), Match::same, {}, true},
        {"a memory file system within its mount", network("tmpfs", "tmpfs", 45), network("tmpfs", "tmpfs", 45),
         Match::same, {}, true},
        {"a block copy connected beside the disk, within its mount", disk, alsoConnected(disk, diskOf(8, 33, u)),
         Match::unknown, Untold::sharedIdentity, true},
        {"the disk's UUID changed within its mount", disk, withUUID(disk, v), Match::unknown, Untold::changedIdentity,
         true},
    };
    Mounted btrfs{"btrfs", "/dev/sdd", 0, 60, 256, 0, u, {diskOf(8, 48, u, "a1"), diskOf(8, 64, u, "b2")}};
    for (const MountCase& given : cases) {
        Mounted now = given.now;
        if (!given.oneMount) now.mountID = given.then.mountID + 1;
        const auto madeFor = ArchivePlace::of(kMountedFolder, machineOf(given.then));
        const auto here = ArchivePlace::of(kMountedFolder, machineOf(now));
        ASSERT_TRUE(madeFor && here) << given.what;
        EXPECT_EQ(ArchiveLocation::isPlaceOf(*madeFor, *here), given.expected)
            << given.what << ": " << madeFor->fileSystem << " then, " << here->fileSystem << " now";
        EXPECT_EQ(ArchiveLocation::untold(*madeFor, *here), given.why) << given.what;
        // What is stored reads back as it was, and tells the same.
        const auto stored = ArchivePlace::fromJSON(nlohmann::json::parse(madeFor->toJSON().dump()));
        ASSERT_TRUE(stored) << given.what;
        EXPECT_EQ(ArchiveLocation::isPlaceOf(*stored, *here), given.expected) << given.what;
    }
    // The devices of one btrfs share its UUID, each with its own sub-UUID: one file system, not two.
    const auto spanning = ArchivePlace::of(kMountedFolder, machineOf(btrfs));
    ASSERT_TRUE(spanning);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*spanning, *spanning), Match::same) << spanning->fileSystem;
    btrfs.disks.push_back(diskOf(8, 80, u, "b2"));
    const auto cloned = ArchivePlace::of(kMountedFolder, machineOf(btrfs));
    ASSERT_TRUE(cloned);
    EXPECT_EQ(ArchiveLocation::untold(*spanning, *cloned), Untold::sharedIdentity) << cloned->fileSystem;
    EXPECT_FALSE(ArchivePlace::of("/elsewhere", machineOf(disk)));
}

// Where the place cannot be told, the words say why: a share or a mount without a disk is not
// spoken of as a disk, and two disks of one identity are named as such.
TEST(ArchivePlaceMatch, TheWordsForWhatCannotBeToldSayWhy) {
    for (const Untold why : {Untold::share, Untold::mountedAnew}) {
        const std::string text = ArchiveLocation::untoldText(why);
        EXPECT_EQ(text.find("disk"), std::string::npos) << text;
        EXPECT_NE(text.find("folder"), std::string::npos) << text;
    }
    EXPECT_NE(ArchiveLocation::untoldText(Untold::share).find("network share"), std::string::npos);
    EXPECT_EQ(ArchiveLocation::untoldText(Untold::sharedIdentity),
              "Two connected disks report the same identity, so Cobaltmere cannot tell which one holds the archive.");
    for (const Untold why : {Untold::identityUnread, Untold::share, Untold::mountedAnew, Untold::noIdentity,
                             Untold::sharedIdentity, Untold::changedIdentity}) {
        const std::string text = ArchiveLocation::untoldText(why);
        EXPECT_TRUE(text.ends_with(".")) << text;
        EXPECT_NE(text.find("cannot tell"), std::string::npos) << text;
    }
}

// Loop disks and mounts of one test, each let go when it ends. Mounting needs root.
class RealMounts {
public:
    explicit RealMounts(const std::filesystem::path& scratch) : scratch_(scratch) {}
    ~RealMounts() {
        for (auto point = mounted_.rbegin(); point != mounted_.rend(); ++point) run("umount -l " + quoted(*point));
        for (const std::string& device : attached_) run("losetup -d " + device);
    }
    RealMounts(const RealMounts&) = delete;
    RealMounts& operator=(const RealMounts&) = delete;

    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    static std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

    // A 16 MiB ext4 image named `name` whose file system has the UUID `uuid`.
    std::filesystem::path disk(const std::string& name, const std::string& uuid) {
        const std::filesystem::path image = scratch_ / name;
        if (!run("truncate -s 16M " + quoted(image)) || !run("mkfs.ext4 -q -F -U " + uuid + " " + quoted(image))) return {};
        return image;
    }
    // `image` on a loop device of its own; empty when none could be had within the tests' patience
    // (other tests' disks come and go).
    std::string attach(const std::filesystem::path& image) {
        const auto deadline = std::chrono::steady_clock::now() + testing::patience;
        std::string device;
        while (!device.starts_with("/dev/") && std::chrono::steady_clock::now() < deadline) {
            if (FILE* answer = ::popen(("losetup --find --show " + quoted(image) + " 2>/dev/null").c_str(), "r")) {
                char line[256] = {};
                device = std::fgets(line, sizeof line, answer) != nullptr ? line : "";
                ::pclose(answer);
            }
            while (!device.empty() && device.back() == '\n') device.pop_back();
            if (!device.starts_with("/dev/")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!device.starts_with("/dev/")) return {};
        attached_.push_back(device);
        return device;
    }
    void detach(const std::string& device) {
        EXPECT_TRUE(run("losetup -d " + device)) << device;
        attached_.erase(std::remove(attached_.begin(), attached_.end(), device), attached_.end());
    }
    // `what` ("-t tmpfs tmpfs", a device) mounted at `point`.
    bool mount(const std::string& what, const std::filesystem::path& point) {
        std::filesystem::create_directories(point);
        if (!run("mount " + what + " " + quoted(point))) return false;
        mounted_.push_back(point);
        return true;
    }
    void unmount(const std::filesystem::path& point) {
        EXPECT_TRUE(run("umount " + quoted(point))) << point;
        mounted_.erase(std::remove(mounted_.begin(), mounted_.end(), point), mounted_.end());
    }

private:
    std::filesystem::path scratch_;
    std::vector<std::filesystem::path> mounted_;
    std::vector<std::string> attached_;
};

TEST(ArchivePlaceOf, AFolderRenamedOrReachedThroughALinkKeepsItsPlaceAndACopyHasAnother) {
    TempDirectory scratch;
    RealMounts mounts(scratch.path());
    std::filesystem::path base = scratch.path();
    // Temporary folders on a disk whose identity tells nothing: a loop disk of its own, where
    // one can be had.
    if (const auto there = ArchivePlace::of(base); there && untoldBeyondItsMount(*there) && ::geteuid() == 0) {
        const auto image = mounts.disk("base.img", "6c1f0a2e-5b3d-4e7f-9a8b-1d2c3e4f5a6b");
        const auto device = image.empty() ? std::string() : mounts.attach(image);
        if (!device.empty() && mounts.mount(device, scratch.path() / "Disk")) base = scratch.path() / "Disk";
    }
    const std::filesystem::path chosen = base / "Cobaltmere Archive";
    std::filesystem::create_directories(chosen / "inner");
    const auto place = ArchivePlace::of(chosen);
    ASSERT_TRUE(place);
    struct stat status {};
    ASSERT_EQ(::stat(chosen.c_str(), &status), 0);
    EXPECT_EQ(place->inode, static_cast<std::uint64_t>(status.st_ino));
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, chosen), Match::same);

    const std::filesystem::path renamed = base / "Renamed Archive";
    std::filesystem::rename(chosen, renamed);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, renamed), Match::same);
    const std::filesystem::path link = base / "Documents";
    std::filesystem::create_directory_symlink(renamed, link);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, link), Match::same);

    // A copy in the archive's place is not the archive.
    std::filesystem::copy(renamed, chosen, std::filesystem::copy_options::recursive);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, chosen), Match::other) << place->fileSystem;
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, renamed / "inner"), Match::other);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, base / "missing"), Match::unknown);
}

// Two disks made alike, whose folders may get the same inode numbers, are told apart by their
// file systems' UUIDs and their folders' birth times; one of them mounted elsewhere is the same
// place.
TEST(ArchivePlaceOf, TwoDisksOfOneLayoutAtOneMountPointAreTwoPlaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a loop disk needs root";
    TempDirectory scratch;
    const std::filesystem::path mountPoint = scratch.path() / "Disk";
    std::filesystem::create_directories(mountPoint);
    const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
    // The machine's loop devices are few, and other tests' disks may hold them all for a while.
    const auto mountLoop = [&](const std::string& image, const std::filesystem::path& at) {
        const auto deadline = std::chrono::steady_clock::now() + testing::patience;
        while (!run("mount -o loop " + image + " '" + at.string() + "'")) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return true;
    };
    std::vector<ArchivePlace> places;
    for (const char* name : {"one.img", "two.img"}) {
        const std::string image = "'" + (scratch.path() / name).string() + "'";
        if (!run("truncate -s 16M " + image) || !run("mkfs.ext4 -q -F " + image)) GTEST_SKIP() << "no mkfs.ext4";
        ASSERT_TRUE(mountLoop(image, mountPoint));
        std::filesystem::create_directory(mountPoint / "Cobaltmere Archive");
        const auto place = ArchivePlace::of(mountPoint / "Cobaltmere Archive");
        ASSERT_TRUE(run("umount '" + mountPoint.string() + "'"));
        ASSERT_TRUE(place);
        ASSERT_TRUE(place->fileSystem.starts_with("uuid:")) << place->fileSystem;
        places.push_back(*place);
    }
    EXPECT_EQ(ArchiveLocation::isPlaceOf(places[0], places[1]), Match::other);
    // Their folders may have come to the same inode number; they were still made at two times.
    ArchivePlace sameInode = places[1];
    sameInode.inode = places[0].inode;
    EXPECT_EQ(ArchiveLocation::isPlaceOf(places[0], sameInode), Match::other);
    // The first again, mounted elsewhere: the same place.
    const std::filesystem::path elsewhere = scratch.path() / "Disk1";
    std::filesystem::create_directories(elsewhere);
    ASSERT_TRUE(mountLoop("'" + (scratch.path() / "one.img").string() + "'", elsewhere));
    const auto again = ArchivePlace::of(elsewhere / "Cobaltmere Archive");
    run("umount '" + elsewhere.string() + "'");
    ASSERT_TRUE(again);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(places[0], *again), Match::same);
}

// The place of a folder on real disks and mounts. The archive's disk is known by the UUID it was
// made with, and a block copy of it alone is the same to the last block; with the copy connected
// beside it, or with its UUID changed, nothing is told; a disk made with an all-zero UUID, an
// overlay or a memory file system tells its folder only within the mount it was read on.
TEST(ArchivePlaceOfRealMounts, WhatDisksAndMountsTellAndWhatTheyCannot) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    TempDirectory scratch;
    RealMounts mounts(scratch.path());
    const std::string uuid = "3e6a9c1d-7b20-4f5e-8a41-0c2d9b7e6f13";
    const std::filesystem::path one = mounts.disk("one.img", uuid);
    if (one.empty()) GTEST_SKIP() << "no mkfs.ext4";
    const std::filesystem::path point = scratch.path() / "Archive Disk";
    const std::filesystem::path folder = point / "Cobaltmere Archive";
    const auto place = [&] {
        auto found = ArchivePlace::of(folder);
        EXPECT_TRUE(found) << folder;
        return found.value_or(ArchivePlace{});
    };

    std::string device = mounts.attach(one);
    ASSERT_FALSE(device.empty()) << "no loop device";
    ASSERT_TRUE(mounts.mount(device, point));
    std::filesystem::create_directory(folder);
    const ArchivePlace archive = place();
    ASSERT_EQ(archive.fileSystem, "uuid:" + uuid);
    mounts.unmount(point);
    mounts.detach(device);
    // A block copy of the disk, with its UUID and its folder's inode.
    ASSERT_TRUE(RealMounts::run("cp " + RealMounts::quoted(one) + " " + RealMounts::quoted(scratch.path() / "two.img")));

    // The archive's disk with its block copy connected beside it.
    device = mounts.attach(one);
    ASSERT_FALSE(device.empty());
    ASSERT_TRUE(mounts.mount(device, point));
    const std::string copy = mounts.attach(scratch.path() / "two.img");
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(ArchiveLocation::isPlaceOf(archive, folder), Match::unknown) << place().fileSystem;
    EXPECT_EQ(ArchiveLocation::untold(archive, place()), Untold::sharedIdentity);
    mounts.detach(copy);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(archive, folder), Match::same) << place().fileSystem;
    mounts.unmount(point);
    mounts.detach(device);

    // The block copy alone at the mount point: nothing on it differs from the archive's disk.
    device = mounts.attach(scratch.path() / "two.img");
    ASSERT_FALSE(device.empty());
    ASSERT_TRUE(mounts.mount(device, point));
    EXPECT_EQ(ArchiveLocation::isPlaceOf(archive, folder), Match::same) << place().fileSystem;
    mounts.unmount(point);
    mounts.detach(device);

    // The archive's own disk with its UUID changed is never called a copy.
    ASSERT_TRUE(RealMounts::run("e2fsck -fy " + RealMounts::quoted(one)));
    ASSERT_TRUE(RealMounts::run("tune2fs -U 9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d " + RealMounts::quoted(one)));
    device = mounts.attach(one);
    ASSERT_FALSE(device.empty());
    ASSERT_TRUE(mounts.mount(device, point));
    EXPECT_EQ(place().fileSystem, "uuid:9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d");
    EXPECT_EQ(ArchiveLocation::isPlaceOf(archive, folder), Match::unknown);
    EXPECT_EQ(ArchiveLocation::untold(archive, place()), Untold::changedIdentity);
    mounts.unmount(point);
    mounts.detach(device);

    // A copy on a disk made alike: its folder comes to the archive's inode, but is born anew.
    device = mounts.attach(mounts.disk("three.img", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"));
    ASSERT_FALSE(device.empty());
    ASSERT_TRUE(mounts.mount(device, point));
    std::filesystem::create_directory(folder);
    ASSERT_EQ(place().inode, archive.inode);
    if (archive.born == 0) {
        EXPECT_EQ(ArchiveLocation::isPlaceOf(archive, folder), Match::unknown) << "no birth times here";
    } else {
        EXPECT_EQ(ArchiveLocation::isPlaceOf(archive, folder), Match::other);
    }
    mounts.unmount(point);
    mounts.detach(device);

    // A disk made with an all-zero UUID.
    const std::filesystem::path zero = mounts.disk("zero.img", "00000000-0000-0000-0000-000000000000");
    device = mounts.attach(zero);
    ASSERT_FALSE(device.empty());
    ASSERT_TRUE(mounts.mount(device, point));
    std::filesystem::create_directory(folder);
    const ArchivePlace withoutIdentity = place();
    EXPECT_EQ(ArchiveLocation::isPlaceOf(withoutIdentity, folder), Match::same) << "within its mount";
    EXPECT_EQ(untoldBeyondItsMount(withoutIdentity), Untold::noIdentity) << withoutIdentity.fileSystem;
    // Not the archive's disk: where the kernel gave out its mount's id and device number again,
    // the other folder there is another; never the same.
    EXPECT_NE(ArchiveLocation::isPlaceOf(archive, folder), Match::same);
    mounts.unmount(point);
    mounts.detach(device);

    // An overlay mount, the same one and mounted again; a memory file system.
    for (const char* layer : {"lower", "upper", "work"}) std::filesystem::create_directories(scratch.path() / layer);
    const std::string overlay = "-t overlay overlay -o lowerdir=" + (scratch.path() / "lower").string() +
                                ",upperdir=" + (scratch.path() / "upper").string() +
                                ",workdir=" + (scratch.path() / "work").string();
    if (!mounts.mount(overlay, point)) GTEST_SKIP() << "no overlay mounts here";
    std::filesystem::create_directory(folder);
    const ArchivePlace overlaid = place();
    EXPECT_EQ(overlaid.fileSystem, "mount:overlay");
    EXPECT_EQ(ArchiveLocation::isPlaceOf(overlaid, folder), Match::same) << "within its mount";
    mounts.unmount(point);
    // Another mount takes the id the overlay gave back, where no other test's took it first.
    ASSERT_TRUE(mounts.mount("-t tmpfs tmpfs", scratch.path() / "Holder"));
    ASSERT_TRUE(mounts.mount(overlay, point));
    const ArchivePlace again = place();
    EXPECT_EQ(untoldBeyondItsMount(again), Untold::mountedAnew);
    // An id and a device number given out again to the same layers tell nothing apart from the same.
    const bool numberedAlike = again.mount == overlaid.mount && again.device == overlaid.device;
    EXPECT_EQ(ArchiveLocation::isPlaceOf(overlaid, folder), numberedAlike ? Match::same : Match::unknown);
    mounts.unmount(point);
    ASSERT_TRUE(mounts.mount("-t tmpfs tmpfs", point));
    std::filesystem::create_directory(folder);
    EXPECT_EQ(place().fileSystem, "mount:tmpfs");
    EXPECT_EQ(untoldBeyondItsMount(place()), Untold::mountedAnew);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(overlaid, folder), Match::unknown);
}

TEST(ArchivePlaceStored, AnOlderBookmarkReadsWithoutAPlaceAndANewOneKeepsItsExactly) {
    const auto old = FolderBookmark::fromJSON(nlohmann::json{{"path", "/srv/Archive"}, {"device", 1}, {"inode", 2}});
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->place);
    FolderBookmark bookmark{"/media/owner/Disk/Cobaltmere Archive", 2049, 77,
                            placeOf("uuid:0b1c2d3e-0000-4000-8000-00000000000a", 0, {}, "/Archiv\xe9")};
    const nlohmann::json written = bookmark.toJSON();
    EXPECT_FALSE(written["place"].contains("inside")) << "bytes that are not text written as text";
    EXPECT_EQ(FolderBookmark::fromJSON(nlohmann::json::parse(written.dump())), bookmark);
    bookmark.place = placeOf("", 12, "ext4:1-2");
    EXPECT_EQ(FolderBookmark::fromJSON(nlohmann::json::parse(bookmark.toJSON().dump())), bookmark);
    bookmark.place = readOn(bornAt(placeOf("nil-uuid", 12), 5), "a73479d0-d808-4684-b594-97446020cc6b", 41, 2049);
    EXPECT_EQ(FolderBookmark::fromJSON(nlohmann::json::parse(bookmark.toJSON().dump())), bookmark);
}

}  // namespace
}  // namespace cobaltmere::app
