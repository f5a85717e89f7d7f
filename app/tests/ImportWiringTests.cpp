// The archive host's wiring of the import models: an import reopens the archive, waits for a
// capture pass, is refused while the host failed; capture passes reach the archive only while
// it is open; automatic imports of encrypted backups need a saved password.
#include "App/ArchiveHost.h"

#include "Archive/Reader/ArchiveReader.h"
#include "Import/ImportCoordinator.h"
#include "Keychain/SecretStore.h"
#include "Support/SettingsStore.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"
#include "Support/WorkerPools.h"
#include "AppTestEnvironment.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace cobaltmere::app {
namespace {

using Kind = ArchiveHost::State::Kind;
using testsupport::TempDirectory;

using testing::waitFor;

// Live capture that remembers what the host asked and holds a pass open on request.
struct RecordingLive final : LiveCaptureService {
    bool allowed(bool, const std::vector<std::string>&) const override { return false; }
    // Keeps the hooks as handed over, so a test can call them itself and play the part of a real
    // capture pass.
    void install(Hooks given) override { hooks = std::move(given); }
    void start() override {}
    void stop() override {}
    void signal() override { ++signalCount; }
    // With no pass running the callback runs at once, inside this call. During a pass it is
    // queued, and whoever asked stays held until endPass().
    void whenIdle(std::function<void()> done) override {
        if (passRunning) {
            waiting.push_back(std::move(done));
        } else {
            done();
        }
    }
    void endPass() {
        passRunning = false;
        // The flag is cleared and the queue emptied before the first callback runs. A callback
        // that calls whenIdle() again therefore runs straight through instead of adding to the
        // vector being walked.
        for (auto& done : std::exchange(waiting, {})) done();
    }
    Hooks hooks;
    int signalCount = 0;
    bool passRunning = false;
    std::vector<std::function<void()>> waiting;
};

struct RecordingWiringWatcher final : BackupWatcherService {
    // Start keeps what it is given, so a test can fire the callbacks itself, as if a backup had
    // just been found.
    void start(ArchiveFacts given) override { facts = std::move(given); }
    bool isRunning() const override { return false; }
    void check() override {}
    ArchiveFacts facts;
};

// The fixtures live on this machine's own disk; a test says when that disk is "gone".
ArchiveHost::Environment wiringOnThisDisk(const bool* diskGone) {
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    // The pointer is captured, not the value: each call reads the flag afresh, so a test can make
    // the disk go while the host is already open. The flag must outlive the host.
    environment.refusal = [diskGone](const std::filesystem::path&) {
        // Both returns must have the same type for the lambda's return type to be deduced, which
        // is why the empty answer below is spelled out in full instead of as std::nullopt.
        if (*diskGone) return std::optional(ArchiveLocation::Refusal::volumeNotMounted());
        return std::optional<ArchiveLocation::Refusal>();
    };
    return environment;
}

class ImportWiring : public ::testing::Test {
protected:
    void SetUp() override {
        auto liveService = std::make_unique<RecordingLive>();
        // The raw pointers are taken before ownership moves into the services. They are good until
        // TearDown() resets the host.
        live = liveService.get();
        auto watcherService = std::make_unique<RecordingWiringWatcher>();
        watcher = watcherService.get();
        ArchiveHost::Services services;
        // Set before the imports, because the next statement dereferences it.
        services.defaults = std::make_shared<SettingsStore>(std::filesystem::path());
        services.imports = std::make_unique<ImportCoordinator>(std::make_shared<BackupPasswordKeychain>(secrets),
                                                               *services.defaults, folder / "no-finder-folder");
        services.watcher = std::move(watcherService);
        services.live = std::move(liveService);
        host = std::make_unique<ArchiveHost>(wiringOnThisDisk(&diskGone), std::move(services));
    }
    void TearDown() override {
        // Background work ends while the host still exists, and the host goes while the folder,
        // the secrets and the disk flag it was built with are still there.
        waitForBackgroundWork();
        host.reset();
    }
    backupkit::BackupDescriptor backup(bool encrypted) {
        testsupport::GeneratedBackupPlan plan;
        plan.messages = 150;
        plan.chats = 3;
        plan.attachments = 6;
        // The plan carries a password unless it is taken away here.
        if (!encrypted) plan.password = std::nullopt;
        // The number goes up once per call and the next line reuses it: the first backup gets
        // backup-1 and scratch-1, the second backup-2 and scratch-2.
        const auto where = folder / ("backup-" + std::to_string(++backups));
        facts = testsupport::GeneratedBackup::write(plan, where, folder / ("scratch-" + std::to_string(backups)));
        return backupkit::BackupDescriptor::read(where);
    }
    // Waits for both ends: no import running and the host past opening. It returns at once if
    // nothing has begun, so work that starts later has to be waited for first.
    void settled() {
        waitFor([&] { return !host->imports().isRunning() && host->state().kind() != Kind::opening; });
    }

    TempDirectory folder;
    bool diskGone = false;
    std::shared_ptr<keychain::MemorySecretStore> secrets = std::make_shared<keychain::MemorySecretStore>();
    RecordingLive* live = nullptr;
    RecordingWiringWatcher* watcher = nullptr;
    std::unique_ptr<ArchiveHost> host;
    testsupport::GeneratedBackupFacts facts;
    int backups = 0;
};

TEST_F(ImportWiring, AnImportIntoANewArchiveReopensItWithTheNewCounts) {
    const auto root = folder.path() / "Archive";
    host->configure(root, false, {});
    settled();
    EXPECT_EQ(host->state().kind(), Kind::needsSetup);
    // Capture passes that start themselves never create the archive behind the first-run
    // window; the window's own start may.
    EXPECT_EQ(live->hooks.archiveRoot(true), std::nullopt);
    EXPECT_EQ(live->hooks.archiveRoot(false), root);

    // Taken before the import, for comparison afterwards. The check below asks for a higher
    // number, not for exactly one more.
    const auto generation = host->generation();
    const auto encrypted = backup(true);
    // Saved under the backup's own udid before the start, so the encrypted import can run to its
    // end with nobody typing.
    host->imports().keychain()->save(*backupkit::SecureBytes::utf8("generated backup"), encrypted.udid, std::nullopt);
    host->imports().start(encrypted);
    settled();
    ASSERT_TRUE(host->imports().lastFinished());
    ASSERT_EQ(host->state().kind(), Kind::open);
    // The counts can arrive after the archive is open, so they get a wait of their own before
    // being dereferenced.
    waitFor([&] { return host->stats().has_value(); });
    // Equal because the archive was new: all its messages came from this import. The next check
    // rules out a match of zero with zero.
    EXPECT_EQ(host->stats()->messages, host->imports().lastFinished()->messagesNew);
    EXPECT_GT(host->stats()->messages, 0);
    EXPECT_GT(host->generation(), generation);
    // A finished import signals capture once; the refused one further down leaves this count at 0.
    EXPECT_EQ(live->signalCount, 1);
    EXPECT_EQ(live->hooks.archiveRoot(true), root);
    EXPECT_FALSE(live->hooks.importsBusy());
}

TEST_F(ImportWiring, AnImportWaitsForTheRunningCapturePass) {
    testsupport::FixtureArchive fixture;
    host->configure(fixture.root(), false, {});
    settled();
    // Set before the start, so the import's wait for an idle capture is queued instead of answered
    // at once.
    live->passRunning = true;
    host->imports().start(backup(false));
    // Gives an import that did not wait the chance to move on. settled() would not do here, since
    // the import cannot end before endPass().
    for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(host->imports().isRunning());
    EXPECT_TRUE(live->hooks.importsBusy());
    ASSERT_TRUE(host->imports().progress());
    EXPECT_EQ(host->imports().progress()->stage, importer::ImportStage::discover);
    live->endPass();
    settled();
    ASSERT_TRUE(host->imports().lastFinished());
    EXPECT_EQ(host->imports().lastFinished()->status, archive::ImportReport::Status::completed);
}

TEST_F(ImportWiring, AnImportIsRefusedWhileTheHostFailed) {
    // A plain file where the archive folder should be makes the host fail. The temporary stream
    // closes at the end of the statement, so the file is on disk before configure().
    std::ofstream(folder / "NotAFolder") << "x";
    host->configure(folder / "NotAFolder", false, {});
    settled();
    ASSERT_EQ(host->state().kind(), Kind::failed);
    host->imports().start(backup(false));
    settled();
    ASSERT_TRUE(host->imports().failure());
    EXPECT_EQ(host->imports().failure()->headline, "The archive could not be opened");
    EXPECT_EQ(host->imports().failure()->detail, host->state().message());
    EXPECT_EQ(live->signalCount, 0);
}

TEST_F(ImportWiring, AnImportNeverWritesWhereTheArchivesDiskWas) {
    testsupport::FixtureArchive fixture;
    host->configure(fixture.root(), false, {});
    settled();
    ASSERT_EQ(host->state().kind(), Kind::open);
    // Counted through the fixture's own connection, which does not go through the host's disk
    // check and so can still be read once the disk is "gone".
    const auto runs = fixture.connection().scalarInt("SELECT COUNT(*) FROM import_run");
    // Changed after the archive has opened, so the refusal has to come from a check made for the
    // import itself.
    diskGone = true;
    host->imports().start(backup(false));
    settled();
    ASSERT_TRUE(host->imports().failure());
    EXPECT_EQ(host->imports().failure()->headline, "The archive could not be opened");
    EXPECT_EQ(host->imports().failure()->detail, ArchiveHost::diskNotConnectedNoticeText(fixture.root()));
    EXPECT_EQ(fixture.connection().scalarInt("SELECT COUNT(*) FROM import_run"), runs);
}

TEST_F(ImportWiring, ACapturePassRefreshesAnOpenArchiveAndOpensAnyOther) {
    testsupport::FixtureArchive fixture;
    host->configure(fixture.root(), false, {});
    settled();
    const auto reader = host->reader();
    const auto generation = host->generation();
    bool done = false;
    live->hooks.didCapture([&] { done = true; });
    waitFor([&] { return done; });
    // Exactly one step, with the same reader: the pass refreshed the archive and did not reopen
    // it.
    EXPECT_EQ(host->generation(), generation + 1);
    EXPECT_EQ(host->reader(), reader) << "the same reader stays in use";

    std::optional<archive::LiveCaptureStatus> status;
    // A separate flag, because an empty status could mean either no answer yet or an answer with
    // nothing in it.
    bool delivered = false;
    live->hooks.statusReader([&](std::optional<archive::LiveCaptureStatus> read) {
        status = read;
        delivered = true;
    });
    waitFor([&] { return delivered; });
    EXPECT_TRUE(status.has_value());

    // A failed host opens instead.
    std::ofstream(folder / "NotAFolder") << "x";
    host->configure(folder / "NotAFolder", false, {});
    settled();
    ASSERT_EQ(host->state().kind(), Kind::failed);
    // The same path turns from a file into an empty folder. The next pass can then get past the
    // failure, and finds no archive there yet.
    std::filesystem::remove(folder / "NotAFolder");
    std::filesystem::create_directories(folder / "NotAFolder");
    // Reset, or the wait below would end at once on the first pass's answer.
    done = false;
    live->hooks.didCapture([&] { done = true; });
    waitFor([&] { return done; });
    EXPECT_EQ(host->state().kind(), Kind::needsSetup);
}

TEST_F(ImportWiring, AutomaticImportOfAnEncryptedBackupNeedsItsSavedPassword) {
    testsupport::FixtureArchive fixture;
    host->configure(fixture.root(), false, {});
    settled();
    ASSERT_TRUE(watcher->facts.autoImport);
    const auto encrypted = backup(true);
    watcher->facts.autoImport(encrypted);
    // Worker tasks finish first, then the event loop turns to handle what they posted back.
    // Without both, the checks for no import and no sheet could pass merely by being early.
    waitForBackgroundWork();
    for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(host->imports().isRunning());
    EXPECT_FALSE(host->imports().sheet()) << "an automatic import never asks";

    host->imports().keychain()->save(*backupkit::SecureBytes::utf8("generated backup"), encrypted.udid, std::nullopt);
    watcher->facts.autoImport(encrypted);
    // The automatic import may start some time after the call. settled() alone could return before
    // it had begun.
    waitFor([&] { return host->imports().isRunning(); });
    settled();
    ASSERT_TRUE(host->imports().lastFinished());
    EXPECT_EQ(host->imports().lastFinished()->status, archive::ImportReport::Status::completed);
    EXPECT_EQ(watcher->facts.location().kind(), BackupLocation::Kind::finder);
}

}  // namespace
}  // namespace cobaltmere::app
