// The whole application, in process and offscreen, as the owner meets an import: a probe launch
// that imports a generated encrypted backup asks for its password, refuses a wrong one, imports
// with the right one (remembered), ends with a toast and the run's report in Imports; the next
// launch imports the next backup with the saved password and asks nothing.
#include "App/AppDelegate.h"
#include "App/ArchiveHost.h"
#include "App/CobaltmereApp.h"
#include "App/MainWindow.h"
#include "App/NavigationModel.h"
#include "Keychain/SecretStore.h"
#include "Support/CobaltmereStorage.h"
#include "Support/ListDetailSplit.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"
#include "Views/Imports/ImportBanner.h"
#include "Views/Imports/ImportFlow.h"
#include "Views/Imports/ImportReportContent.h"
#include "Views/Imports/ImportReportView.h"
#include "Views/Imports/ImportSheets.h"
#include "Views/MainWindowView.h"
#include "Support/WorkerPools.h"
#include "AppTestEnvironment.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace cobaltmere::app {
namespace {

using testing::waitFor;

// One launch of the application: its own host over the probe's archive, with the keychain
// that outlives launches, as the desktop's does.
struct Launch {
    // Sets the process-wide hooks before anything is built, then builds the host, the delegate and
    // the application in that order, since each is handed the one before it.
    Launch(const std::vector<std::string>& arguments, std::shared_ptr<keychain::SecretStore> secrets,
           const std::filesystem::path& settingsFile) {
        redirect = CobaltmereStorage::redirect(arguments, "app.cobaltmere.Cobaltmere");
        // This flag is shared by the whole process. Left set by the first launch, it would keep
        // the second from importing.
        ImportFlow::didImportOnLaunch = false;
        ImportFlow::launchFacts = [arguments] { return LaunchFacts{arguments, true, false, "/root"}; };
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        // Accepts whatever archive folder it is asked about, so the temporary one is not turned
        // down because of where it lies.
        environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        ArchiveHost::Services services;
        services.defaults = CobaltmereStorage::resolvedDefaults(redirect, arguments);
        // The keychain wrapper is new in each launch, but the store beneath it is the caller's.
        // That is how a password saved in one launch is found in the next.
        services.imports = std::make_unique<ImportCoordinator>(std::make_shared<BackupPasswordKeychain>(secrets),
                                                               *services.defaults, "/nowhere");
        auto host = std::make_unique<ArchiveHost>(std::move(environment), std::move(services));
        settings = std::make_unique<SettingsStore>(settingsFile);
        delegate = std::make_unique<AppDelegate>(std::move(host), AppDelegate::Services{});
        delegate->applicationDidFinishLaunching(redirect, arguments, false);
        application = std::make_unique<CobaltmereApp>(*delegate, *settings, CobaltmereApp::Options{.isTesting = true});
        application->mainWindow().show();
    }
    ~Launch() {
        // The application holds a reference to the delegate and so goes first. Workers are then
        // waited for while the delegate still owns the host they may report to.
        application.reset();
        waitForBackgroundWork();
        delegate.reset();
        // Gives the shared hook back its normal source, so that later tests do not see this
        // launch's arguments.
        ImportFlow::launchFacts = [] { return LaunchFacts::ofProcess(); };
    }
    ArchiveHost& host() { return delegate->archiveHost(); }
    MainWindowView& view() { return application->mainWindow().view(); }
    ImportFlowController& flow() { return *view().importFlow(); }

    CobaltmereStorage::Redirect redirect;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<CobaltmereApp> application;
};

TEST(ImportEndToEnd, APasswordThenTheSavedPasswordOnTheNextLaunch) {
    testsupport::TempDirectory folder;
    testsupport::GeneratedBackupPlan plan;
    plan.messages = 150;
    plan.chats = 3;
    plan.attachments = 4;
    const auto first = folder.path() / "backup-1";
    const auto facts = testsupport::GeneratedBackup::write(plan, first, folder.path() / "scratch-1");
    // The folder has to exist before the arguments are built, because canonical fails on a path
    // that does not.
    const auto archive = folder.path() / "Archive";
    std::filesystem::create_directories(archive);
    // Lives outside both launches, as the system's keychain would.
    auto secrets = std::make_shared<keychain::MemorySecretStore>();
    auto arguments = [&](const std::filesystem::path& backup) {
        return std::vector<std::string>{"/bin/cobaltmere", "-cobaltmere.defaultsSuite", "probe-import-road",
                                        "-cobaltmere.archive", std::filesystem::canonical(archive).string(),
                                        "-cobaltmere.importOnLaunch", backup.string()};
    };

    {
        Launch launch(arguments(first), secrets, folder.path() / "settings-1.json");
        // The launch argument alone starts the import, so the sheet is the first thing to wait
        // for. It must be visible before keys are sent to it.
        waitFor([&] { return launch.flow().passwordSheet() && launch.flow().passwordSheet()->isVisible(); });
        PasswordSheet* sheet = launch.flow().passwordSheet();
        EXPECT_EQ(sheet->focusWidget(), sheet->passwordField());

        QTest::keyClicks(sheet->passwordField(), "not the password");
        QTest::keyClick(sheet->passwordField(), Qt::Key_Return);
        // The field is emptied as Return is pressed, before the verdict on the password is in.
        EXPECT_TRUE(sheet->passwordField()->text().isEmpty());
        waitFor([&] { return sheet->model().error().has_value(); });
        EXPECT_EQ(*sheet->model().error(), "That password did not unlock the backup.");
        // The same sheet stays open, empty, enabled and focused, so the owner can type again at
        // once.
        EXPECT_EQ(launch.flow().passwordSheet(), sheet);
        EXPECT_TRUE(sheet->passwordField()->text().isEmpty());
        EXPECT_EQ(sheet->focusWidget(), sheet->passwordField());
        EXPECT_TRUE(sheet->passwordField()->isEnabled());

        QTest::keyClicks(sheet->passwordField(), QString::fromStdString(*plan.password));
        // The click turns the box on: nothing is saved for this backup yet, so it starts unticked.
        sheet->rememberBox()->click();
        bool sawProgressInTheBanner = false;
        // Connected before the unlock, since a short import could be over before a later
        // connection saw any progress. The flag is only ever set, so one matching moment is
        // enough.
        QObject::connect(&launch.host().imports(), &ImportCoordinator::progressChanged, [&] {
            for (auto* banner : launch.view().findChildren<ImportBanner*>()) {
                if (banner->isVisibleTo(&launch.view()) && banner->row() == ImportBanner::Row::running &&
                    banner->shownTitle().startsWith("Importing ")) {
                    sawProgressInTheBanner = true;
                }
            }
        });
        sheet->unlockButton()->click();
        waitFor([&] { return launch.host().imports().lastFinished().has_value(); });
        EXPECT_TRUE(sawProgressInTheBanner);
        EXPECT_EQ(launch.flow().passwordSheet(), nullptr);
        // Copied, because the checks below still compare with it after the window has moved on to
        // other screens.
        const auto finished = *launch.host().imports().lastFinished();
        EXPECT_EQ(finished.status, archive::ImportReport::Status::completed);
        ASSERT_TRUE(launch.delegate->toasts().current());
        EXPECT_TRUE(launch.delegate->toasts().current()->text.startsWith("Import finished: "));
        // The finished run is already selected before Imports is opened, which is why the report
        // found there is this one.
        EXPECT_EQ(launch.application->navigation().selectedImportRunID(), finished.runID);

        // The section is changed only once the browser is showing, as the detail side waited for
        // below belongs to it.
        waitFor([&] { return launch.view().content() == MainWindowView::Content::browser; });
        launch.application->navigation().setSection(SidebarSection::imports);
        waitFor([&] { return launch.view().detailScreen() == MainWindowView::DetailScreen::imports; });
        auto* split = qobject_cast<ListDetailSplit*>(launch.view().detailWidget());
        ASSERT_NE(split, nullptr);
        auto* report = qobject_cast<ImportReportView*>(split->detail());
        ASSERT_NE(report, nullptr);
        // The report fills in later, so its numbers are read only when its face says that it is
        // there.
        waitFor([&] { return report->face() == "report"; });
        EXPECT_EQ(report->content()->report().runID, finished.runID);
        EXPECT_EQ(report->content()->report().counts.messagesNew, finished.messagesNew);
        EXPECT_GT(facts.messages, 0);
    }

    // A new seed and 180 messages instead of 150 make a different backup. The rest of the plan,
    // including the password, carries over, and so the saved password fits.
    plan.seed = 2;
    plan.messages = 180;
    const auto second = folder.path() / "backup-2";
    testsupport::GeneratedBackup::write(plan, second, folder.path() / "scratch-2");
    {
        // New settings file, same secrets and same archive: only the keychain can supply the
        // password here.
        Launch launch(arguments(second), secrets, folder.path() / "settings-2.json");
        bool sheetShown = false;
        // Remembers a sheet that opened even for a moment. Looking only at the end would miss one
        // that had closed again.
        QObject::connect(&launch.host().imports(), &ImportCoordinator::sheetChanged,
                         [&] { sheetShown = sheetShown || launch.host().imports().sheet().has_value(); });
        waitFor([&] { return launch.host().imports().lastFinished().has_value(); });
        EXPECT_FALSE(sheetShown);
        EXPECT_EQ(launch.flow().passwordSheet(), nullptr);
        EXPECT_EQ(launch.host().imports().lastFinished()->status, archive::ImportReport::Status::completed);
        // The archive already holds the first backup, so a count above 0 shows that the second one
        // really added messages.
        EXPECT_GT(launch.host().imports().lastFinished()->messagesNew, 0);
    }
}

}  // namespace
}  // namespace cobaltmere::app
