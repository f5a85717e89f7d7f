// The backup watcher: which backup it offers, automatic import once per backup, lost access,
// its settings, and inotify with the settle delay over real folders.
#include "Import/BackupWatcher.h"

#include "Support/SettingsStore.h"
#include "TestSupport/TempDirectory.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace cobaltmere::app {
namespace {

using testsupport::TempDirectory;
using Seconds = std::chrono::seconds;

backupkit::BackupDescriptor backup(std::string udid, std::optional<double> seconds) {
    backupkit::BackupDescriptor descriptor;
    descriptor.udid = std::move(udid);
    descriptor.snapshotState = backupkit::SnapshotState::finished();
    descriptor.hasManifestDatabase = true;
    if (seconds) {
        descriptor.lastBackupDate =
            backupkit::Date(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(*seconds)));
    }
    return descriptor;
}

archive::ArchiveDate archiveDate(double seconds) { return archive::ArchiveDate(std::chrono::duration<double>(seconds)); }

void spin(int milliseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class BackupWatching : public ::testing::Test {
protected:
    BackupWatcher& make(bool underTestHost = false, BackupWatcher::Timing timing = {300, 60'000}) {
        watcher = std::make_unique<BackupWatcher>(settings, folder / "Finder", timing, underTestHost);
        watcher->lookAt = [this](const BackupLocation& where) {
            looked = where;
            return availability;
        };
        return *watcher;
    }
    BackupWatcherService::ArchiveFacts facts() {
        BackupWatcherService::ArchiveFacts facts;
        facts.lastImportedBackupDate = [this] { return lastImported; };
        facts.hasArchiveContent = [this] { return hasContent; };
        facts.location = [this] { return location; };
        facts.autoImport = [this](const backupkit::BackupDescriptor& offered) { handed.push_back(offered); };
        return facts;
    }

    TempDirectory folder;
    SettingsStore settings{std::filesystem::path()};
    std::unique_ptr<BackupWatcher> watcher;
    BackupAvailability availability = BackupAvailability::noBackups();
    BackupLocation location = BackupLocation::finder(folder / "Finder");
    std::optional<BackupLocation> looked;
    std::optional<archive::ArchiveDate> lastImported;
    bool hasContent = true;
    std::vector<backupkit::BackupDescriptor> handed;
};

TEST_F(BackupWatching, OffersOnlyABackupNewerByMoreThanASecond) {
    struct Case {
        const char* what;
        std::optional<double> lastImported;
        std::optional<double> candidate;
        bool hasContent;
        bool offered;
    };
    const Case cases[] = {
        {"exactly one second newer", 1000, 1001, true, false},
        {"one and a half seconds newer", 1000, 1001.5, true, true},
        {"older", 1000, 900, true, false},
        {"nothing imported yet", std::nullopt, 5, true, true},
        {"an archive without messages", std::nullopt, 5, false, false},
        {"a backup without dates", std::nullopt, std::nullopt, true, false},
    };
    for (const Case& test : cases) {
        make();
        watcher->start(facts());
        lastImported = test.lastImported ? std::optional(archiveDate(*test.lastImported)) : std::nullopt;
        hasContent = test.hasContent;
        availability = BackupAvailability::ready({backup("dev", test.candidate), backup("old", 1)}, {});
        watcher->check();
        EXPECT_EQ(watcher->newerBackup().has_value(), test.offered) << test.what;
        if (test.offered) {
            EXPECT_EQ(watcher->newerBackup()->udid, "dev") << test.what;
        }
        EXPECT_EQ(watcher->availability(), availability) << test.what;
    }
    EXPECT_EQ(looked, location);
}

TEST_F(BackupWatching, NotNowDeclinesThatBackupAndOlderOnes) {
    make().start(facts());
    availability = BackupAvailability::ready({backup("dev", 100)}, {});
    watcher->check();
    ASSERT_TRUE(watcher->newerBackup());
    watcher->dismissNewerBackup();
    EXPECT_FALSE(watcher->newerBackup());
    watcher->check();
    EXPECT_FALSE(watcher->newerBackup()) << "declined once, not offered again";
    availability = BackupAvailability::ready({backup("dev", 200)}, {});
    watcher->check();
    ASSERT_TRUE(watcher->newerBackup()) << "a later backup is offered";
    // Declining with nothing offered forgets the declined date.
    watcher->dismissNewerBackup();
    watcher->dismissNewerBackup();
    watcher->check();
    EXPECT_TRUE(watcher->newerBackup());
}

TEST_F(BackupWatching, AutomaticImportHandsEachBackupOverOnce) {
    make().start(facts());
    availability = BackupAvailability::ready({backup("dev", 1717236000)}, {});
    watcher->check();
    EXPECT_TRUE(handed.empty()) << "automatic import is off by default";
    settings.set(BackupWatcher::kAutoImportKey, true);
    watcher->check();
    watcher->check();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].udid, "dev");
    availability = BackupAvailability::ready({backup("dev", 1717236000.5)}, {});
    watcher->check();
    EXPECT_EQ(handed.size(), 2u);
    hasContent = false;
    availability = BackupAvailability::ready({backup("dev", 1717237000)}, {});
    watcher->check();
    EXPECT_EQ(handed.size(), 2u) << "an archive without messages imports nothing by itself";

    EXPECT_EQ(BackupWatcher::autoImportKey(backup("dev", 1717236000)), "dev|1717236000.0");
    EXPECT_EQ(BackupWatcher::autoImportKey(backup("dev", 1717236000.5)), "dev|1717236000.5");
}

TEST_F(BackupWatching, LostAccessCountsOnlyForTheDefaultFolderOnceSeen) {
    availability = BackupAvailability::needsFullDiskAccess();
    make().start(facts());
    watcher->check();
    EXPECT_FALSE(watcher->accessRevoked()) << "never seen, so not lost";
    availability = BackupAvailability::noBackups();
    watcher->check();
    availability = BackupAvailability::needsFullDiskAccess();
    watcher->check();
    EXPECT_TRUE(watcher->accessRevoked());
    availability = BackupAvailability::noBackups();
    watcher->check();
    EXPECT_FALSE(watcher->accessRevoked());

    location = BackupLocation::custom(folder / "Chosen");
    availability = BackupAvailability::needsFullDiskAccess();
    watcher->check();
    EXPECT_FALSE(watcher->accessRevoked()) << "a chosen folder never counts";
}

TEST_F(BackupWatching, SettingsDecideWhetherStartWatches) {
    make().start(facts());
    EXPECT_TRUE(watcher->isRunning()) << "watching is on when the setting is absent";
    EXPECT_EQ(watcher->checkCount(), 1);
    watcher->start(facts());
    EXPECT_EQ(watcher->checkCount(), 2) << "a start while running checks once";
    EXPECT_TRUE(watcher->isRunning());
    settings.set(BackupWatcher::kWatchKey, false);
    const auto before = watcher->availability();
    watcher->start(facts());
    EXPECT_FALSE(watcher->isRunning());
    EXPECT_EQ(watcher->availability(), before);
    EXPECT_EQ(watcher->checkCount(), 2);

    availability = BackupAvailability::ready({backup("dev", 100)}, {});
    settings.set(BackupWatcher::kWatchKey, true);
    watcher->restart();
    ASSERT_TRUE(watcher->newerBackup());
    settings.set(BackupWatcher::kWatchKey, false);
    watcher->restart();
    EXPECT_FALSE(watcher->newerBackup()) << "turning watching off withdraws the offer";

    // Under the test host a start only keeps its callbacks.
    make(true).start(facts());
    EXPECT_FALSE(watcher->isRunning());
    EXPECT_EQ(watcher->checkCount(), 0);
}

TEST_F(BackupWatching, FolderEventsSettleIntoOneCheck) {
    const auto root = folder.path() / "Finder";
    std::filesystem::create_directories(root / "one");
    std::filesystem::create_directories(root / ".hidden");
    make().start(facts());
    EXPECT_EQ(watcher->watchedPaths(), (std::set<std::filesystem::path>{root, root / "one"}));
    const int checks = watcher->checkCount();

    // Twenty changes in a burst give one check, after the settle delay.
    for (int index = 0; index < 20; ++index) std::ofstream(root / "one" / ("file" + std::to_string(index))) << index;
    spin(40);
    EXPECT_EQ(watcher->checkCount(), checks);
    spin(900);
    EXPECT_EQ(watcher->checkCount(), checks + 1);

    // A new backup folder is watched from the next check on.
    std::filesystem::create_directories(root / "two");
    spin(900);
    EXPECT_EQ(watcher->checkCount(), checks + 2);
    EXPECT_EQ(watcher->watchedPaths(), (std::set<std::filesystem::path>{root, root / "one", root / "two"}));
    std::ofstream(root / "two" / "Status.plist") << "x";
    spin(900);
    EXPECT_EQ(watcher->checkCount(), checks + 3);

    watcher->stop();
    EXPECT_TRUE(watcher->watchedPaths().empty());
    std::ofstream(root / "one" / "after") << "x";
    spin(900);
    EXPECT_EQ(watcher->checkCount(), checks + 3);
}

TEST_F(BackupWatching, ThePollChecksWithoutEvents) {
    make(false, {100, 120}).start(facts());
    const int checks = watcher->checkCount();
    spin(400);
    EXPECT_GE(watcher->checkCount(), checks + 2);
    EXPECT_EQ(BackupWatcher::Timing{}.pollMilliseconds, 60'000);
    EXPECT_EQ(BackupWatcher::Timing{}.settleMilliseconds, 2'000);
}

}  // namespace
}  // namespace cobaltmere::app
