// The backup watcher: which backup it offers, automatic import once per backup, lost access,
// its settings, and inotify with the settle delay over real folders.
#include "Import/BackupWatcher.h"
#include "Archive/Reader/ReaderModels.h"

#include "AppTestEnvironment.h"
#include "Support/BackgroundRead.h"
#include "Support/SettingsStore.h"
#include "TestSupport/TempDirectory.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace cobaltmere::app {
namespace {

using testsupport::TempDirectory;
using Seconds = std::chrono::seconds;

// Builds a finished backup with its manifest database, without touching the disk. Leaving out
// `seconds` leaves the backup date unset.
backupkit::BackupDescriptor backup(std::string udid, std::optional<double> seconds) {
    backupkit::BackupDescriptor descriptor;
    descriptor.udid = std::move(udid);
    descriptor.snapshotState = backupkit::SnapshotState::finished();
    descriptor.hasManifestDatabase = true;
    if (seconds) {
        // Fractions survive down to the microsecond: 1001.5 becomes 1'001'500'000 microseconds,
        // which the tests with half seconds rely on.
        descriptor.lastBackupDate =
            backupkit::Date(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(*seconds)));
    }
    return descriptor;
}

using archive::archiveDate;

// Drives a watcher whose look is replaced by the canned `availability` field. The callbacks read
// the fixture's fields when they are called, so a test changes a field and checks again without a
// new start. With the default manual executor, each check needs `finish()` before its result can
// be seen.
class BackupWatching : public ::testing::Test {
protected:
    // Looks run when the test says (`finish()`), unless `onWorkers` hands them to the pool.
    BackupWatcher& make(bool underTestHost = false, BackupWatcher::Timing timing = {300, 60'000},
                        bool onWorkers = false) {
        watcher = std::make_unique<BackupWatcher>(settings, folder / "Finder", timing, underTestHost,
                                                  onWorkers ? &ReadExecutor::pool() : &looks);
        // Set before the caller starts the watcher, so the first look already uses the canned
        // answer. It also records which location it was given.
        watcher->lookAt = [this](const BackupLocation& where) {
            looked = where;
            return availability;
        };
        return *watcher;
    }
    // Runs the looks started so far and applies what they found.
    void finish() {
        // Running a look only posts its result; the watcher takes it over when the posted events
        // are delivered. Both steps are needed, in this order.
        looks.runAll();
        testing::deliverPosted();
    }
    void checkNow() {
        watcher->check();
        finish();
    }
    // Each callback captures the fixture and reads its field at the time of the call, not at the
    // time of the start.
    BackupWatcherService::ArchiveFacts facts() {
        BackupWatcherService::ArchiveFacts facts;
        facts.lastImportedBackupDate = [this] { return lastImported; };
        facts.hasArchiveContent = [this] { return hasContent; };
        facts.location = [this] { return location; };
        facts.autoImport = [this](const backupkit::BackupDescriptor& offered) { handed.push_back(offered); };
        return facts;
    }

    TempDirectory folder;
    ManualReadExecutor looks;
    SettingsStore settings{std::filesystem::path()};
    // Declared after `looks` and `settings`, with which it is built, so that it is destroyed
    // before them.
    std::unique_ptr<BackupWatcher> watcher;
    BackupAvailability availability = BackupAvailability::noBackups();
    BackupLocation location = BackupLocation::finder(folder / "Finder");
    // Empty until a look has run, then the location last looked at.
    std::optional<BackupLocation> looked;
    std::optional<archive::ArchiveDate> lastImported;
    bool hasContent = true;
    // Backups given to automatic import, in the order they were handed over.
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
    // The limit of one second is strict: 1001 against 1000 is not offered, 1001.5 is. With nothing
    // imported yet, a dated backup is offered however old it is, but only if the archive has
    // content.
    const Case cases[] = {
        {"exactly one second newer", 1000, 1001, true, false},
        {"one and a half seconds newer", 1000, 1001.5, true, true},
        {"older", 1000, 900, true, false},
        {"nothing imported yet", std::nullopt, 5, true, true},
        {"an archive without messages", std::nullopt, 5, false, false},
        {"a backup without dates", std::nullopt, std::nullopt, true, false},
    };
    for (const Case& test : cases) {
        // A new watcher for each row, so that an offer from the row before does not carry over.
        make();
        watcher->start(facts());
        // The start brings a check of its own, which still sees the values of the previous row. It
        // is finished before the new ones are set.
        finish();
        lastImported = test.lastImported ? std::optional(archiveDate(*test.lastImported)) : std::nullopt;
        hasContent = test.hasContent;
        // Only the first finished backup is considered. In the row without dates "old" does have a
        // date, nothing was imported and the archive has content, yet nothing is offered.
        availability = BackupAvailability::ready({backup("dev", test.candidate), backup("old", 1)}, {});
        checkNow();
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
    finish();
    availability = BackupAvailability::ready({backup("dev", 100)}, {});
    checkNow();
    ASSERT_TRUE(watcher->newerBackup());
    watcher->dismissNewerBackup();
    EXPECT_FALSE(watcher->newerBackup());
    // The folder still holds the same backup, so this check would offer it again if the declined
    // date were not remembered.
    checkNow();
    EXPECT_FALSE(watcher->newerBackup()) << "declined once, not offered again";
    availability = BackupAvailability::ready({backup("dev", 200)}, {});
    checkNow();
    ASSERT_TRUE(watcher->newerBackup()) << "a later backup is offered";
    // Declining with nothing offered forgets the declined date.
    watcher->dismissNewerBackup();
    watcher->dismissNewerBackup();
    checkNow();
    // The backup of 200 was declined by the first of the two calls and is back after the second.
    EXPECT_TRUE(watcher->newerBackup());
}

TEST_F(BackupWatching, AutomaticImportHandsEachBackupOverOnce) {
    make().start(facts());
    finish();
    availability = BackupAvailability::ready({backup("dev", 1717236000)}, {});
    checkNow();
    EXPECT_TRUE(handed.empty()) << "automatic import is off by default";
    // The setting is read at each check, so it takes effect without a restart.
    settings.set(BackupWatcher::kAutoImportKey, true);
    checkNow();
    checkNow();
    // `lastImported` stays empty throughout, so the backup still counts as new at the second
    // check. What stops a second handover is that the watcher remembers the backup, not an import
    // date.
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].udid, "dev");
    // Half a second makes it a different backup: its key ends in ".5" where the earlier one ended
    // in ".0", so it is handed over too.
    availability = BackupAvailability::ready({backup("dev", 1717236000.5)}, {});
    checkNow();
    EXPECT_EQ(handed.size(), 2u);
    hasContent = false;
    availability = BackupAvailability::ready({backup("dev", 1717237000)}, {});
    checkNow();
    EXPECT_EQ(handed.size(), 2u) << "an archive without messages imports nothing by itself";

    // The key is the identifier, a bar and the date in seconds with one decimal, which is written
    // even when it is zero.
    EXPECT_EQ(BackupWatcher::autoImportKey(backup("dev", 1717236000)), "dev|1717236000.0");
    EXPECT_EQ(BackupWatcher::autoImportKey(backup("dev", 1717236000.5)), "dev|1717236000.5");
}

TEST_F(BackupWatching, LostAccessCountsOnlyForTheDefaultFolderOnceSeen) {
    availability = BackupAvailability::needsFullDiskAccess();
    make().start(facts());
    finish();
    checkNow();
    EXPECT_FALSE(watcher->accessRevoked()) << "never seen, so not lost";
    // An empty folder counts as seen, because it could be looked into. Only after such a result
    // does a refusal mean lost access.
    availability = BackupAvailability::noBackups();
    checkNow();
    availability = BackupAvailability::needsFullDiskAccess();
    checkNow();
    EXPECT_TRUE(watcher->accessRevoked());
    // A look that gets through again clears the flag.
    availability = BackupAvailability::noBackups();
    checkNow();
    EXPECT_FALSE(watcher->accessRevoked());

    // The location is asked for at each check, so changing the field is enough to move the watcher
    // to another folder.
    location = BackupLocation::custom(folder / "Chosen");
    availability = BackupAvailability::needsFullDiskAccess();
    checkNow();
    EXPECT_FALSE(watcher->accessRevoked()) << "a chosen folder never counts";
}

TEST_F(BackupWatching, SettingsDecideWhetherStartWatches) {
    make().start(facts());
    finish();
    EXPECT_TRUE(watcher->isRunning()) << "watching is on when the setting is absent";
    EXPECT_EQ(watcher->checkCount(), 1);
    watcher->start(facts());
    finish();
    EXPECT_EQ(watcher->checkCount(), 2) << "a start while running checks once";
    EXPECT_TRUE(watcher->isRunning());
    // With watching off, a start ends the running watch, makes no look and leaves the last known
    // availability in place, so the count stays at 2.
    settings.set(BackupWatcher::kWatchKey, false);
    const auto before = watcher->availability();
    watcher->start(facts());
    finish();
    EXPECT_FALSE(watcher->isRunning());
    EXPECT_EQ(watcher->availability(), before);
    EXPECT_EQ(watcher->checkCount(), 2);

    availability = BackupAvailability::ready({backup("dev", 100)}, {});
    settings.set(BackupWatcher::kWatchKey, true);
    // `restart` takes no callbacks: it reads the setting again and goes on with those kept from
    // the last start.
    watcher->restart();
    finish();
    ASSERT_TRUE(watcher->newerBackup());
    settings.set(BackupWatcher::kWatchKey, false);
    watcher->restart();
    finish();
    EXPECT_FALSE(watcher->newerBackup()) << "turning watching off withdraws the offer";

    // Under the test host a start only keeps its callbacks.
    make(true).start(facts());
    EXPECT_FALSE(watcher->isRunning());
    EXPECT_EQ(watcher->checkCount(), 0);
}

TEST_F(BackupWatching, FolderEventsSettleIntoOneCheck) {
    const auto root = folder.path() / "Finder";
    std::filesystem::create_directories(root / "one");
    // A hidden folder must not turn up among the watched paths below.
    std::filesystem::create_directories(root / ".hidden");
    constexpr std::chrono::milliseconds settle(300);
    // The poll is an hour away, so each check counted here comes from the start or from folder
    // events. Looks run on the real worker pool.
    make(false, {static_cast<int>(settle.count()), 3'600'000}, true);
    // This look runs on a worker, so it touches none of the fixture's fields.
    watcher->lookAt = [](const BackupLocation&) { return BackupAvailability::noBackups(); };
    watcher->start(facts());
    const auto watching = [&](std::set<std::filesystem::path> expected) {
        testing::waitFor([&] { return watcher->watchedPaths() == expected; });
    };
    // Waits for the count and also for the look to end, so that no earlier check is still open
    // when the next step begins.
    const auto checked = [&](int count) {
        testing::waitFor([&] { return watcher->checkCount() >= count && !watcher->isChecking(); });
    };
    watching({root, root / "one"});
    checked(1);
    const int checks = watcher->checkCount();

    // Twenty changes in a burst give one check, after the settle delay: the events arrive while
    // the timers due within a third of it run (the settle timer, started by them, falls due
    // later than those, however slow the machine), and none has checked.
    for (int index = 0; index < 20; ++index) std::ofstream(root / "one" / ("file" + std::to_string(index))) << index;
    testing::letTimersRun(settle / 3);
    EXPECT_EQ(watcher->checkCount(), checks) << "checked before the burst settled";
    checked(checks + 1);
    // Twice the settle delay (600 ms) leaves time for a second check from the same burst to show
    // itself.
    testing::letTimersRun(settle * 2);
    EXPECT_EQ(watcher->checkCount(), checks + 1) << "one burst, more than one check";

    // A new backup folder is watched from the next check on.
    std::filesystem::create_directories(root / "two");
    checked(checks + 2);
    watching({root, root / "one", root / "two"});
    // Being listed is not enough: a change inside the new folder has to bring a check of its own.
    std::ofstream(root / "two" / "Status.plist") << "x";
    checked(checks + 3);

    watcher->stop();
    EXPECT_TRUE(watcher->watchedPaths().empty());
    std::ofstream(root / "one" / "after") << "x";
    testing::letTimersRun(settle * 3);
    EXPECT_EQ(watcher->checkCount(), checks + 3) << "a stopped watcher checked";
}

TEST_F(BackupWatching, ThePollChecksWithoutEvents) {
    // The default folder is never created in this test, so no folder event can cause a check; only
    // the 120 ms poll can.
    make(false, {100, 120}).start(facts());
    const int checks = watcher->checkCount();
    testing::waitFor([&] {
        // Looks are run by hand here, so the wait itself has to run and deliver them on each turn.
        finish();
        return watcher->checkCount() >= checks + 2;
    });
    // Pins the default timing: a poll once a minute and two seconds for a burst to settle.
    EXPECT_EQ(BackupWatcher::Timing{}.pollMilliseconds, 60'000);
    EXPECT_EQ(BackupWatcher::Timing{}.settleMilliseconds, 2'000);
}

// A look held up by a slow folder keeps the window turning: the GUI thread goes on with its
// timers while a worker waits, and the result lands once the look ends.
TEST_F(BackupWatching, ALookThatHangsNeverHoldsTheGuiThread) {
    const auto [gate, openAtTheEnd] = testing::WorkerGate::make();
    make(false, {300, 60'000}, true);
    // The look takes its own copy of the gate handle and stays inside `pass()` until the gate is
    // opened.
    watcher->lookAt = [gate = gate](const BackupLocation&) {
        if (!gate->pass()) return BackupAvailability::noBackups();
        return BackupAvailability::ready({backup("dev", 100)}, {});
    };
    watcher->start(facts());
    ASSERT_FALSE(gate->wasReachedOnGuiThread()) << "the look ran on the GUI thread";
    // Once the worker stands at the gate, the timer ticks counted below are known to happen while
    // the look is held up.
    testing::waitFor([&] { return gate->isWaiting(); });

    int ticks = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();
    // Five ticks at 10 ms show that the event loop keeps turning; a look that blocked this thread
    // would let none through.
    testing::waitFor([&] { return ticks >= 5; });
    EXPECT_TRUE(watcher->isChecking());
    EXPECT_FALSE(watcher->availability().has_value()) << "nothing is known before the look ends";

    gate->open();
    testing::waitFor([&] { return watcher->newerBackup().has_value(); });
    EXPECT_EQ(watcher->newerBackup()->udid, "dev");
    EXPECT_FALSE(watcher->isChecking());
}

// Which folder to look at is itself a look at a disk (a chosen folder's bookmark, on a disk that
// may hang): it is found on the worker too.
TEST_F(BackupWatching, TheLocationIsFoundOffTheGuiThread) {
    const auto [gate, openAtTheEnd] = testing::WorkerGate::make();
    make(false, {300, 60'000}, true);
    // The location callback is the one held up this time, while the look itself stays the
    // fixture's.
    auto watched = facts();
    watched.location = [this, gate = gate] {
        gate->pass();
        return location;
    };
    watcher->start(std::move(watched));
    ASSERT_FALSE(gate->wasReachedOnGuiThread()) << "the location was found on the GUI thread";
    testing::waitFor([&] { return gate->isWaiting(); });
    gate->open();
    // `looked` is written on the worker, so it is read only after the check has ended.
    testing::waitFor([&] { return !watcher->isChecking(); });
    EXPECT_EQ(looked, location);
}

// Two checks whose looks end in the opposite order: only the later check's result stays.
TEST_F(BackupWatching, OnlyTheNewestLookIsApplied) {
    make().start(facts());
    finish();
    availability = BackupAvailability::ready({backup("early", 100)}, {});
    watcher->check();
    // The first look has now read "early", but its result is still waiting as a posted event when
    // the second check is made.
    looks.runNext();  // looks now, applies when the events run
    availability = BackupAvailability::ready({backup("late", 200)}, {});
    watcher->check();
    finish();
    ASSERT_TRUE(watcher->newerBackup());
    EXPECT_EQ(watcher->newerBackup()->udid, "late");

    // Out of order: the older look ends last and is dropped.
    availability = BackupAvailability::noBackups();
    watcher->check();
    availability = BackupAvailability::ready({backup("newest", 300)}, {});
    watcher->check();
    // A look reads `availability` when it runs, not when its check was made, so the newer look
    // finds "newest" here while the older one is still queued.
    looks.runLast();
    testing::deliverPosted();
    // The older look now finds no backups. Had its result been applied, the offer would be gone.
    availability = BackupAvailability::noBackups();
    finish();
    ASSERT_TRUE(watcher->newerBackup());
    EXPECT_EQ(watcher->newerBackup()->udid, "newest");

    // A look that ends after stop() changes nothing.
    availability = BackupAvailability::noBackups();
    watcher->check();
    // The look is already queued when the watcher stops. It still runs in `finish()`, but its
    // empty result is dropped. Stopping alone keeps the offer, unlike a restart with watching
    // turned off.
    watcher->stop();
    finish();
    EXPECT_EQ(watcher->newerBackup()->udid, "newest");
}

}  // namespace
}  // namespace cobaltmere::app
