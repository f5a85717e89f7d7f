#include "AppTestEnvironment.h"

#include "Support/ArchiveLocation.h"
#include "Support/LocalPaths.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"

#include "TestSupport/TempDirectory.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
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

struct PlaceCase {
    const char* what;
    ArchivePlace madeFor;
    ArchivePlace here;
    Match expected;
};

TEST(ArchivePlaceMatch, TheFileSystemsIdentityThenTheFolderDecideAndWhatCannotBeToldIsUnknown) {
    const std::string a = "uuid:0b1c2d3e-0000-4000-8000-00000000000a";
    const std::string b = "uuid:0b1c2d3e-0000-4000-8000-00000000000b";
    const PlaceCase cases[] = {
        {"the same folder on the same disk", placeOf(a, 12), placeOf(a, 12), Match::same},
        {"another disk of the same layout (a copy)", placeOf(a, 12), placeOf(b, 12), Match::other},
        {"another folder on the same disk (a copy)", placeOf(a, 12), placeOf(a, 13), Match::other},
        {"a disk whose UUID could not be read", placeOf(a, 12), placeOf("", 12), Match::unknown},
        {"a UUID against a kernel number", placeOf(a, 12), placeOf("kernel:0:45", 12), Match::unknown},
        {"one kernel number", placeOf("kernel:0:45", 7), placeOf("kernel:0:45", 7), Match::same},
        {"one kernel number, another folder", placeOf("kernel:0:45", 7), placeOf("kernel:0:45", 8), Match::other},
        {"kernel numbers that differ (a remount renumbers)", placeOf("kernel:0:45", 7), placeOf("kernel:0:46", 7),
         Match::unknown},
        {"the kernel's id of one UUID, the UUID unread here", placeOf(a, 12, "ext4:1-2"), placeOf("", 12, "ext4:1-2"),
         Match::same},
        {"the kernel's ids of two UUIDs", placeOf(a, 12, "ext4:1-2"), placeOf("", 12, "ext4:3-4"), Match::other},
        {"two btrfs subvolumes of one UUID", placeOf(a, 256, "btrfs:1-2"), placeOf(a, 256, "btrfs:1-3"), Match::other},
        {"FAT: the same path inside the disk", placeOf(b, 0, {}, "/Cobaltmere Archive"),
         placeOf(b, 0, {}, "/Cobaltmere Archive"), Match::same},
        {"FAT: another folder on the disk", placeOf(b, 0, {}, "/Cobaltmere Archive"), placeOf(b, 0, {}, "/Copy"),
         Match::other},
    };
    for (const PlaceCase& given : cases) {
        EXPECT_EQ(ArchiveLocation::isPlaceOf(given.madeFor, given.here), given.expected) << given.what;
    }
}

TEST(ArchivePlaceOf, AFolderRenamedOrReachedThroughALinkKeepsItsPlaceAndACopyHasAnother) {
    TempDirectory scratch;
    const std::filesystem::path chosen = scratch.path() / "Cobaltmere Archive";
    std::filesystem::create_directories(chosen / "inner");
    const auto place = ArchivePlace::of(chosen);
    ASSERT_TRUE(place);
    if (place->fileSystem.empty() && place->fileSystemID.empty()) {
        EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, chosen), Match::unknown);
        GTEST_SKIP() << "this file system's identity cannot be read here";
    }
    struct stat status {};
    ASSERT_EQ(::stat(chosen.c_str(), &status), 0);
    EXPECT_EQ(place->inode, static_cast<std::uint64_t>(status.st_ino));
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, chosen), Match::same);

    const std::filesystem::path renamed = scratch.path() / "Renamed Archive";
    std::filesystem::rename(chosen, renamed);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, renamed), Match::same);
    const std::filesystem::path link = scratch.path() / "Documents";
    std::filesystem::create_directory_symlink(renamed, link);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, link), Match::same);

    // A copy in the archive's place is not the archive.
    std::filesystem::copy(renamed, chosen, std::filesystem::copy_options::recursive);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, chosen), Match::other);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, renamed / "inner"), Match::other);
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*place, scratch.path() / "missing"), Match::unknown);
}

// Two disks made alike, whose folders may get the same inode numbers, are told apart by their
// file systems' UUIDs; one of them mounted elsewhere is the same place.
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
    // Their folders may have come to the same inode number; the disks still tell them apart.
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
}

}  // namespace
}  // namespace cobaltmere::app
