// Rendered pieces of the import screens, light and dark: each banner row, both sheets, the
// picker, the Imports list, a report with grouped problems and the timeline.
#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "AppTestEnvironment.h"
#include "Import/BackupWatcher.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"
#include "Views/Imports/ImportBanner.h"
#include "Views/Imports/ImportProblems.h"
#include "Views/Imports/ImportReportContent.h"
#include "Views/Imports/ImportSheets.h"
#include "Views/Imports/ImportTimeline.h"
#include "Views/Imports/ImportsList.h"
#include "Support/WorkerPools.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QThreadPool>
#include <QTreeView>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace cobaltmere::app {
namespace {

using archive::ImportReport;
using testing::writeSnapshots;

using testing::waitFor;

// The product is cast to a whole number of microseconds, so anything finer is cut off: 1.5 becomes
// 1,500,000 microseconds. The callers here pass whole seconds around 1,700,000,000, which a double
// holds exactly and which fit easily in 64 bits once multiplied.
archive::Date dateAt(double secondsSince1970) {
    return archive::Date(std::chrono::microseconds(static_cast<std::int64_t>(secondsSince1970 * 1'000'000)));
}

// Pixels of the token's exact colour in both pictures: the symbol drawn in its tint.
void expectTint(const testing::Snapshots& shots, const QRect& area, ColorToken token) {
    // A symbol's smoothed edges are blends of two colours and do not count as the token's colour,
    // so the bar is low: more than 4 exact pixels. Each picture is compared with the token's value
    // for its own appearance, so a symbol that kept its light tint in the dark picture would fail
    // the second check.
    EXPECT_GT(testing::pixelsOf(shots.light, area, tokenColor(token, false)), 4) << tokenName(token);
    EXPECT_GT(testing::pixelsOf(shots.dark, area, tokenColor(token, true)), 4) << tokenName(token);
}

// The button of that name in the row shown now (rows left behind are hidden until deleted).
QPushButton* shownButton(QWidget& banner, const char* name) {
    // The search goes through the whole tree below the banner and can meet a same-named button in
    // a row that has been replaced. isVisibleTo asks whether the button would show if the banner
    // did, so this also works for a banner that was never shown on its own.
    for (QPushButton* button : banner.findChildren<QPushButton*>(QString::fromUtf8(name))) {
        if (button->isVisibleTo(&banner)) return button;
    }
    // ADD_FAILURE records the failure but does not leave the function, so the caller goes on with
    // a null pointer and has to test it before use.
    ADD_FAILURE() << "no button " << name;
    return nullptr;
}

// Builds a descriptor in memory that looks ready to import, with a finished snapshot and a
// manifest database, without writing a backup. Tests vary what the banner and sheets show of it:
// name, encryption and date. The udid also names the folder.
backupkit::BackupDescriptor readyBackup(std::string name, std::string udid, bool encrypted, double date) {
    backupkit::BackupDescriptor backup;
    // The path has to be built before the next line moves udid away; the other way round it would
    // be made from a moved-from string.
    backup.folder = "/nowhere/" + udid;
    backup.udid = std::move(udid);
    backup.deviceName = std::move(name);
    backup.productVersion = "17.4";
    backup.lastBackupDate = dateAt(date);
    backup.isEncrypted = encrypted;
    backup.snapshotState = backupkit::SnapshotState::finished();
    backup.hasManifestDatabase = true;
    return backup;
}

// Gives each test a host over a small fixture archive and a backup watcher whose look at the disk
// can be replaced. SetUp builds the host but does not open the archive, so a test can add import
// runs first and then call open(). The host owns the watcher; the fixture keeps a plain pointer to
// it, good until TearDown resets the host.
class ImportRenders : public ::testing::Test {
protected:
    void SetUp() override {
        ArchiveHost::Services services;
        services.defaults = defaults;
        auto watching = std::make_unique<BackupWatcher>(*defaults, "/nowhere", BackupWatcher::Timing{}, true);
        // The plain pointer is taken before the next line moves ownership into the services, after
        // which the local unique_ptr is null.
        watcher = watching.get();
        services.watcher = std::move(watching);
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        // An empty optional means no refusal, so the host accepts the fixture's folder whatever
        // the standard environment would say about its location.
        environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        // The chat and the message below name this run as the import that brought them, so it is
        // added first and its id kept. It is also the single completed run that the Imports list
        // test counts before adding three more.
        const auto run =
            fixture.addImportRun({.status = "completed", .startedAt = 1'700'000'000.0, .finishedAt = 1'700'000'095.0});
        // The watcher offers newer backups only for an archive that holds messages.
        const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001", .firstImportID = run});
        fixture.addMessage({.guid = "m1", .chatID = chat, .text = u"hello", .importID = run});
        host = std::make_unique<ArchiveHost>(std::move(environment), std::move(services));
    }
    // The order matters. A held import is let go first, or the wait for the coordinator to stop
    // could not end; then background work is drained while the host still exists, and only then is
    // the host destroyed.
    void TearDown() override {
        // The exchange empties the member before the callback runs, so the callback is called once
        // and a second look at held finds nothing.
        if (held) std::exchange(held, {})();
        waitFor([&] { return !host->imports().isRunning(); });
        waitForBackgroundWork();
        host.reset();
    }
    // Configuring returns before the archive is open. The wait asks for the stats as well as the
    // open state, so a test does not go on while the archive's counts are still missing.
    void open() {
        host->configure(fixture.root(), false, {});
        waitFor([&] { return host->state().kind() == ArchiveHost::State::Kind::open && host->stats(); });
    }
    // An import that shows its progress and waits before it opens the archive.
    void holdAnImport() {
        // The coordinator hands this hook a callback to call when preparation is done. Storing it
        // instead of calling it stops the import right after its progress appears, which keeps the
        // running row still for a picture. TearDown calls it if the test has not.
        host->imports().prepareForImport = [this](std::function<void()> done) { held = std::move(done); };
        host->imports().start(readyBackup("Anna's iPhone", "u-anna", false, 1'700'500'000.0));
        // A failed ASSERT returns from this helper but not from the test that called it, so
        // callers check the banner's row themselves afterwards.
        ASSERT_TRUE(host->imports().progress().has_value());
    }
    // A banner whose text wraps gets its height from the width of 760, others from the size hint.
    // The answer depends on the row being shown, so it is asked again for each picture and not
    // kept.
    QSize bannerSize(ImportBanner& banner) {
        return {760, banner.hasHeightForWidth() ? banner.heightForWidth(760) : banner.sizeHint().height()};
    }

    testsupport::FixtureArchive fixture;
    std::shared_ptr<SettingsStore> defaults = std::make_shared<SettingsStore>(std::filesystem::path());
    SettingsStore settings{std::filesystem::path()};
    // Members are built in the order they are declared, so settings must stand above navigation,
    // which is constructed from it.
    NavigationModel navigation{settings};
    BackupWatcher* watcher = nullptr;
    std::unique_ptr<ArchiveHost> host;
    // The callback of an import stopped by holdAnImport; empty when no import is being held.
    std::function<void()> held;
};

// Takes one banner through its rows from the weakest cause to the strongest, leaving the weaker
// ones in place: newer backup, lost access, notice, failure. Each step therefore shows that the
// new cause outranks those below it. Dismissing the failure then uncovers the notice, and a
// running import comes last.
TEST_F(ImportRenders, EachBannerRow) {
    open();
    ImportBanner banner(*host, navigation);
    // Pictures of rows at rest.
    banner.setReduceMotion(true);
    EXPECT_EQ(banner.row(), ImportBanner::Row::none);
    EXPECT_TRUE(banner.isHidden());

    // Replaces the look at the disk with a fixed answer. The backup's date, 1,700,600,000, lies
    // after the fixture's one run, which ended at 1,700,000,095, so it counts as newer than what
    // the archive holds.
    watcher->lookAt = [](const BackupLocation&) {
        return BackupAvailability::ready({readyBackup("Anna's iPhone", "u-anna", true, 1'700'600'000.0)}, {});
    };
    watcher->check();
    // The check ends later than the call that starts it, so the row is read only once the watcher
    // says it is done.
    waitFor([&] { return !watcher->isChecking(); });
    ASSERT_EQ(banner.row(), ImportBanner::Row::newerBackup);
    EXPECT_TRUE(banner.shownDetail().endsWith(". Import it to bring the archive up to date."));
    auto shots = writeSnapshots(banner, bannerSize(banner), "import-banner-newer-backup");
    // Only the leftmost 60 pixels are searched, over the full height, so the same colour in a
    // button further right cannot stand in for the row's symbol.
    expectTint(shots, QRect(0, 0, 60, shots.light.height()), ColorToken::mereViolet);

    watcher->lookAt = [](const BackupLocation&) { return BackupAvailability::needsFullDiskAccess(); };
    watcher->check();
    waitFor([&] { return !watcher->isChecking(); });
    ASSERT_EQ(banner.row(), ImportBanner::Row::accessRevoked);
    EXPECT_EQ(banner.shownTitle(), "Cobaltmere can no longer see your backups");
    // No control opens a setting this desktop does not have.
    for (const QPushButton* button : banner.findChildren<QPushButton*>()) EXPECT_FALSE(button->isVisibleTo(&banner));
    shots = writeSnapshots(banner, bannerSize(banner), "import-banner-access-revoked");
    expectTint(shots, QRect(0, 0, 60, shots.light.height()), ColorToken::warningTint);

    // The notice is given in the wording that names Finder, and the title must come out without
    // that word. Access is still lost at this point, so the row also shows that a notice goes
    // before it.
    host->imports().setNotice(std::string("Finder is still making this backup. Cobaltmere can import it when Finder finishes."));
    ASSERT_EQ(banner.row(), ImportBanner::Row::notice);
    EXPECT_FALSE(banner.shownTitle().contains("Finder"));
    shots = writeSnapshots(banner, bannerSize(banner), "import-banner-notice");
    expectTint(shots, QRect(0, 0, 60, shots.light.height()), ColorToken::warningTint);

    // The failure carries the id of a run that is in the archive, which is what the Show Report
    // button must select further down.
    host->imports().setFailure(ImportCoordinator::Failure{QUuid::createUuid(), "The import did not finish",
                                                          "The backup's Manifest.db could not be read (file is not a "
                                                          "database).",
                                                          fixture.defaultImportID(), true});
    ASSERT_EQ(banner.row(), ImportBanner::Row::failed);
    shots = writeSnapshots(banner, bannerSize(banner), "import-banner-failed");
    expectTint(shots, QRect(0, 0, 60, shots.light.height()), ColorToken::errorTint);
    QPushButton* showReport = shownButton(banner, "showReportButton");
    ASSERT_NE(showReport, nullptr);
    // Some search text is set first, so that the check below can see the click clear it.
    navigation.setSearchText("anna");
    showReport->click();
    EXPECT_EQ(navigation.section(), SidebarSection::imports);
    EXPECT_EQ(navigation.searchText(), "");
    EXPECT_EQ(navigation.selectedImportRunID(), fixture.defaultImportID());
    // The failure was laid over a notice that was not withdrawn, so dismissing it must bring the
    // notice back and not an empty banner. A missing button has already been recorded as a failure
    // by shownButton.
    if (QPushButton* dismiss = shownButton(banner, "dismissButton")) dismiss->click();
    EXPECT_EQ(banner.row(), ImportBanner::Row::notice);
    host->imports().setNotice(std::nullopt);

    holdAnImport();
    ASSERT_EQ(banner.row(), ImportBanner::Row::running);
    EXPECT_EQ(banner.shownTitle(), "Importing Anna's iPhone");
    shots = writeSnapshots(banner, bannerSize(banner), "import-banner-running");
    expectTint(shots, QRect(0, 0, 60, shots.light.height()), ColorToken::mereViolet);
    // The import is still held, so cancelling cannot end it yet: the row stays, its title changes,
    // and the button goes dead so that the same request is not made twice.
    host->imports().cancel();
    EXPECT_EQ(banner.shownTitle(), "Stopping after the current batch");
    QPushButton* cancel = shownButton(banner, "cancelImportButton");
    ASSERT_NE(cancel, nullptr);
    EXPECT_FALSE(cancel->isEnabled());
}

TEST_F(ImportRenders, TheResumeRow) {
    // Added before open(), so the host finds it as the latest run when it first reads the archive.
    // It is marked running and has no end although no import is going on, which is the case the
    // resume row is for. It also has no device name.
    fixture.addImportRun({.status = "running", .startedAt = 1'700'100'000.0, .finishedAt = std::nullopt,
                          .deviceName = std::nullopt});
    open();
    ImportBanner banner(*host, navigation);
    banner.setReduceMotion(true);
    ASSERT_EQ(banner.row(), ImportBanner::Row::resume);
    EXPECT_EQ(banner.shownDetail(), "Everything it read is kept. Resume to import the rest of the backup.");
    const auto shots = writeSnapshots(banner, bannerSize(banner), "import-banner-resume");
    expectTint(shots, QRect(0, 0, 60, shots.light.height()), ColorToken::mereViolet);
    // Not Now dismisses the offer for this run, and with no other cause present the banner falls
    // back to no row.
    if (QPushButton* notNow = shownButton(banner, "notNowButton")) notNow->click();
    EXPECT_EQ(banner.row(), ImportBanner::Row::none);
}

// A row comes down from behind the top edge and fades in, pushing what lies below; it goes the
// same way back. With reduced motion it is there, or gone, at once.
TEST_F(ImportRenders, TheBannerSlidesUnlessMotionIsReduced) {
    open();
    {
        // Left to the desktop: this desktop asks for no reduced motion, and Fusion animates.
        ImportBanner banner(*host, navigation);
        EXPECT_FALSE(banner.reduceMotion());
    }
    const std::string notice = "Finder is still making this backup. Cobaltmere can import it when Finder finishes.";
    // Both passes use the same host. Each one withdraws its notice at the end, so the next banner
    // starts from no row again.
    for (const bool reduced : {true, false}) {
        SCOPED_TRACE(reduced ? "reduced motion" : "motion");
        QWidget window;
        // Qt treats the window as shown, so isVisible() and the layout behave as usual, but
        // nothing appears on the desktop.
        window.setAttribute(Qt::WA_DontShowOnScreen, true);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto* banner = new ImportBanner(*host, navigation, &window);
        banner->setReduceMotion(reduced);
        auto* below = new QWidget(&window);
        column->addWidget(banner);
        // The stretch gives this widget the height the banner does not use. With no margins or
        // spacing its y is then exactly the banner's height, and 0 while the banner is hidden.
        column->addWidget(below, 1);
        window.resize(760, 400);
        window.show();
        QCoreApplication::processEvents();
        ASSERT_EQ(banner->row(), ImportBanner::Row::none);
        EXPECT_FALSE(banner->isVisible());
        EXPECT_EQ(below->y(), 0);

        host->imports().setNotice(notice);
        ASSERT_EQ(banner->row(), ImportBanner::Row::notice);
        EXPECT_TRUE(banner->isVisible());
        QWidget* row = banner->rowWidget();
        ASSERT_NE(row, nullptr);
        // The window is 760 wide and the layout has no margins, so the row gets this same width
        // and its wrapped height can be compared with the real geometry below. The banner itself
        // is one pixel taller than its row.
        const int rowHeight = row->heightForWidth(760);
        ASSERT_GT(rowHeight, 20);
        if (reduced) {
            EXPECT_FALSE(banner->isAnimating());
            EXPECT_EQ(banner->heightForWidth(760), rowHeight + 1);
        } else {
            // It starts out of sight, above the top edge, and transparent.
            EXPECT_TRUE(banner->isAnimating());
            EXPECT_EQ(banner->heightForWidth(760), 0);
            EXPECT_EQ(row->y(), -rowHeight);
            auto* fade = qobject_cast<QGraphicsOpacityEffect*>(row->graphicsEffect());
            ASSERT_NE(fade, nullptr);
            EXPECT_EQ(fade->opacity(), 0);
            waitFor([&] { return !banner->isAnimating(); });
        }
        QCoreApplication::processEvents();
        // At rest: in place, opaque, and the content below moved down by the banner's height.
        EXPECT_EQ(banner->heightForWidth(760), rowHeight + 1);
        EXPECT_EQ(banner->height(), rowHeight + 1);
        EXPECT_EQ(row->geometry(), QRect(0, 0, 760, rowHeight));
        EXPECT_EQ(row->graphicsEffect(), nullptr);
        EXPECT_EQ(below->y(), rowHeight + 1);

        host->imports().setNotice(std::nullopt);
        ASSERT_EQ(banner->row(), ImportBanner::Row::none);
        if (reduced) {
            EXPECT_FALSE(banner->isVisible());
        } else {
            // The row that goes stays drawn while it slides away.
            EXPECT_TRUE(banner->isVisible());
            EXPECT_EQ(banner->rowWidget(), row);
            // Only when the slide is over does the banner hide itself and let go of the row, so
            // both are checked after this wait.
            waitFor([&] { return !banner->isAnimating(); });
            EXPECT_FALSE(banner->isVisible());
            EXPECT_EQ(banner->rowWidget(), nullptr);
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(banner->heightForWidth(760), 0);
        EXPECT_EQ(below->y(), 0);
    }
}

// While an import runs, each new stage's phrase cross-fades with the old one; with reduced motion
// it is just there.
TEST_F(ImportRenders, EachNewStageCrossFadesUnlessMotionIsReduced) {
    open();
    testsupport::TempDirectory scratch;
    testsupport::GeneratedBackupPlan plan;
    plan.messages = 120;
    plan.chats = 3;
    plan.attachments = 4;
    // Without a password the backup is not encrypted and the import goes straight on; a plan left
    // at its default would stop at the password sheet.
    plan.password = std::nullopt;
    testsupport::GeneratedBackup::write(plan, scratch / "backup", scratch / "work");
    const auto backup = backupkit::BackupDescriptor::read(scratch / "backup");
    for (const bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced motion" : "motion");
        // The window is also the context of the connection below. Destroying it at the end of the
        // pass drops the lambda, which holds references to this pass's counters.
        QWidget window;
        window.setAttribute(Qt::WA_DontShowOnScreen, true);
        auto* column = new QVBoxLayout(&window);
        auto* banner = new ImportBanner(*host, navigation, &window);
        banner->setReduceMotion(reduced);
        column->addWidget(banner);
        column->addStretch(1);
        window.resize(760, 300);
        window.show();
        int newStages = 0;
        int fades = 0;
        int crossFades = 0;
        QString lastPhrase;
        std::optional<importer::ImportStage> last;
        // Connected after the banner: it has shown the new progress when this runs.
        QObject::connect(&host->imports(), &ImportCoordinator::progressChanged, &window, [&] {
            const auto& progress = host->imports().progress();
            if (!progress || banner->row() != ImportBanner::Row::running) return;
            // The first progress only sets the starting point, and further progress within a stage
            // is passed over. An import that goes through five stages therefore counts four new
            // ones.
            if (last && progress->stage != *last) {
                ++newStages;
                const auto* detail = banner->rowWidget()->findChild<QLabel*>(QStringLiteral("bannerDetail"));
                if (detail && detail->graphicsEffect()) ++fades;
                // The old phrase lies over the new one while it fades out.
                for (const auto* leaving : banner->findChildren<QLabel*>(QStringLiteral("bannerDetailLeaving"))) {
                    // Compared with the phrase recorded at the previous signal, so the label must
                    // be the one that was just replaced. The break below counts at most one per
                    // stage, which keeps the total comparable with newStages.
                    if (leaving->text() == lastPhrase && leaving->isVisible()) {
                        ++crossFades;
                        break;
                    }
                }
            }
            // Updated after the comparison, and on each progress signal, so lastPhrase is the text
            // that stood in the row just before a stage changed.
            last = progress->stage;
            lastPhrase = QString::fromStdString(progress->stageText());
        });
        host->imports().start(backup);
        waitFor([&] { return !host->imports().isRunning(); });
        ASSERT_TRUE(host->imports().lastFinished());
        EXPECT_GE(newStages, 3);
        // With motion the counts must be equal, so a single stage that changed without a fade
        // fails the test; with reduced motion a single fade does.
        EXPECT_EQ(fades, reduced ? 0 : newStages);
        EXPECT_EQ(crossFades, reduced ? 0 : newStages);
    }
}

// One sheet is led through three faces by changing its model alone. The width of the empty face is
// kept and compared with the later ones, while the height may change with the content, hence
// adjustSize() before each picture.
TEST(ImportSheetRenders, PasswordSheetFaces) {
    auto model = std::make_shared<PasswordSheetModel>(readyBackup("Anna's iPhone", "u1", true, 1'700'000'000.0), false,
                                                      std::nullopt, false);
    PasswordSheet sheet(model, [] {}, [] {});
    sheet.adjustSize();
    auto shots = writeSnapshots(sheet, sheet.sizeHint(), "password-sheet-empty");
    const int width = sheet.sizeHint().width();
    const QRect header(0, 0, 80, 80);
    expectTint(shots, header, ColorToken::mereViolet);
    // Typed, then cleared, then unlocking: the state in which the field is already empty while the
    // backup is still being unlocked.
    model->setPassword("secret");
    model->setRemember(true);
    model->clearPassword();
    model->setUnlocking(true);
    sheet.adjustSize();
    shots = writeSnapshots(sheet, sheet.sizeHint(), "password-sheet-unlocking");
    EXPECT_EQ(sheet.unlockButton()->text(), "Unlocking");
    EXPECT_EQ(sheet.sizeHint().width(), width) << "the sheet does not jump wider while it unlocks";
    model->setUnlocking(false);
    model->setError("That password did not unlock the backup.");
    sheet.adjustSize();
    shots = writeSnapshots(sheet, sheet.sizeHint(), "password-sheet-wrong-password");
    EXPECT_EQ(sheet.sizeHint().width(), width);
    // The search covers the label's parent and not the label alone, so an error symbol standing
    // beside the text is included.
    expectTint(shots, testing::areaIn(*sheet.errorLabel()->parentWidget(), sheet), ColorToken::errorTint);
}

TEST(ImportSheetRenders, PickerWithSeveralBackups) {
    BackupPickerSheet sheet({readyBackup("Anna's iPhone", "a", true, 1'700'000'000.0),
                             readyBackup("Ben's iPhone 15 Pro Max with a long name", "b", false, 1'690'000'000.0),
                             readyBackup("Cleo's iPhone", "c", false, 1'680'000'000.0)},
                            [](const backupkit::BackupDescriptor&) {}, [] {});
    sheet.adjustSize();
    // The width is the sheet's fixed one and only the height follows the content, so the long
    // second name has to fit the picker and may not widen the picture.
    const auto shots = writeSnapshots(sheet, QSize(BackupPickerSheet::kWidth, sheet.sizeHint().height()),
                                      "backup-picker-sheet");
    // The first row is selected: drawn in the selection colour.
    const QRect list = testing::areaIn(*sheet.list(), sheet);
    EXPECT_GT(testing::pixelsOf(shots.light, list, systemColors(false).selection), 100);
    EXPECT_GT(testing::pixelsOf(shots.dark, list, systemColors(true).selection), 100);
}

TEST_F(ImportRenders, TheImportsList) {
    open();
    CommandRouter router(navigation, false);
    {
        ImportsListView empty(*host, navigation, router);
        // Before the read ends: loading; the fixture's run comes next.
        waitFor([&] { return !empty.model().isLoading(); });
        EXPECT_EQ(empty.model().rowCount(), 1);
    }
    // Start times rise from run to run and the list puts the newest first. Row 0 is the running
    // one, row 1 the cancelled, row 2 this failed one and row 3 the fixture's completed run.
    fixture.addImportRun({.status = "failed", .startedAt = 1'700'050'000.0, .finishedAt = 1'700'050'003.0,
                          .backupEncrypted = true});
    fixture.addImportRun({.status = "cancelled", .startedAt = 1'700'060'000.0, .finishedAt = 1'700'060'700.0,
                          .deviceName = std::nullopt});
    fixture.addImportRun({.status = "running", .startedAt = 1'700'070'000.0, .finishedAt = std::nullopt});
    host->open();
    waitFor([&] { return host->state().kind() == ArchiveHost::State::Kind::open; });
    // Nothing chosen yet: the list selects the newest run.
    navigation.setSelectedImportRunID(std::nullopt);
    ImportsListView list(*host, navigation, router);
    waitFor([&] { return list.model().rowCount() == 4; });
    // bottom() is the last pixel row inside a QRect, so the area below starts one further down.
    // Together the two rectangles cover the 320 by 420 picture without overlap.
    const QRect rows(0, 0, 320, 4 * ImportRunDelegate::kRowHeight);
    const QRect belowRows(0, rows.bottom() + 1, 320, 420 - rows.height());

    // Several runs, none importing now: the run a crash left "running" reads as interrupted.
    EXPECT_EQ(list.model().index(0).data(ImportsListModel::resultLineRole).toString(), "Interrupted");
    EXPECT_EQ(list.model().index(2).data(ImportsListModel::resultLineRole).toString(),
              "Did not finish. Often a wrong password.");
    auto shots = writeSnapshots(list, QSize(320, 420), "imports-list-several");
    // The failed run supplies the error tint and the completed one the verified tint, so both have
    // to be among the drawn rows.
    expectTint(shots, rows, ColorToken::errorTint);
    expectTint(shots, rows, ColorToken::verifiedTint);
    // The selected run (the newest, chosen by the list) is drawn on the selection colour.
    EXPECT_GT(testing::pixelsOf(shots.light, rows, systemColors(false).selection), 1000);
    // The pane's control background reaches below the last row and under every edge.
    for (const bool dark : {false, true}) {
        const QImage& shot = dark ? shots.dark : shots.light;
        const QColor background = systemColors(dark).controlBackground;
        // The number of matching pixels must equal the whole area, so one pixel of another colour
        // fails. The two checks after it do the same for strips 2 pixels wide at the left and
        // right edges.
        EXPECT_EQ(testing::pixelsOf(shot, belowRows, background), belowRows.width() * belowRows.height()) << dark;
        EXPECT_EQ(testing::pixelsOf(shot, QRect(0, 0, 2, shot.height()), background), 2 * shot.height()) << dark;
        EXPECT_EQ(testing::pixelsOf(shot, QRect(318, 0, 2, shot.height()), background), 2 * shot.height()) << dark;
    }

    // One run importing now (the list was made while it runs, so it takes the newest "running"
    // run for it): its row says so, in progress.
    holdAnImport();
    EXPECT_EQ(list.model().index(0).data(ImportsListModel::resultLineRole).toString(), "Interrupted")
        << "a run older than the import seen going is not the one importing now";
    // The first list existed before the import and keeps its answer. This second one is made while
    // the import runs, so the same row now reads differently.
    ImportsListView running(*host, navigation, router);
    waitFor([&] { return running.model().rowCount() == 4; });
    EXPECT_EQ(running.model().index(0).data(ImportsListModel::resultLineRole).toString(), "Importing now");
    EXPECT_TRUE(running.model().index(0).data(ImportsListModel::deviceLineRole).toString().endsWith("in progress"));
    shots = writeSnapshots(running, QSize(320, 420), "imports-list-running");
    expectTint(shots, rows, ColorToken::errorTint);
    EXPECT_GT(testing::pixelsOf(shots.dark, rows, systemColors(true).selection), 1000);
    EXPECT_EQ(testing::pixelsOf(shots.dark, belowRows, systemColors(true).controlBackground),
              belowRows.width() * belowRows.height());
}

TEST_F(ImportRenders, TheEmptyImportsList) {
    testsupport::FixtureArchive empty;
    fixture.close();
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    // The fixture's own host is not opened in this test. A second host over an archive without any
    // run gives the list nothing to show.
    ArchiveHost emptyHost(std::move(environment), ArchiveHost::Services{});
    emptyHost.configure(empty.root(), false, {});
    // Waits for any state other than opening, so an archive that could not be opened also ends the
    // wait, and the checks below report it.
    waitFor([&] { return emptyHost.state().kind() != ArchiveHost::State::Kind::opening; });
    CommandRouter router(navigation, false);
    ImportsListView list(emptyHost, navigation, router);
    waitFor([&] { return !list.model().isLoading(); });
    EXPECT_EQ(list.model().displayState(), ContentDisplayState::empty());
    const auto shots = writeSnapshots(list, QSize(320, 360), "imports-list-empty");
    EXPECT_GT(testing::pixelsOf(shots.light, QRect(0, 0, 320, 360), systemColors(false).label), 10);
    // Has to happen here: the second host and its archive are locals and are gone before TearDown
    // does its own waiting.
    waitForBackgroundWork();
}

// Returns the report and fills the caller's vector with its problems; the report's own list stays
// empty. There are 1,000 warnings with one reason, one error and one note, which gives three
// groups and the header's 1,001 problems and 1 note.
ImportReport reportWithProblems(std::vector<ImportReport::Problem>& problems) {
    ImportReport::Backup backup;
    backup.udid = "00008110-000A1B2C3D4E5F60";
    backup.deviceName = "Anna's iPhone";
    backup.iosVersion = "17.4";
    backup.productType = "iPhone15,2";
    backup.backupDate = dateAt(1'699'999'000);
    backup.encrypted = true;
    ImportReport report(12, dateAt(1'700'000'000), ImportReport::Status::completed, "1.0", 8, backup);
    report.counts.messagesInSource = 20'000;
    report.counts.messagesRead = 19'990;
    report.counts.messagesNew = 19'990;
    report.counts.tapbacks = 812;
    report.counts.attachmentsInSource = 420;
    report.counts.attachmentsVerified = 401;
    report.counts.attachmentsMissing = 19;
    report.counts.bodiesUndecodable = 3;
    report.counts.bytesCopied = 812'000'000;
    report.counts.bytesVerified = 812'000'000;
    report.counts.bytesMissing = 4'200'000;
    // Filled by position. The first seven values are the stages and add up to 180.58, which the
    // eighth, the total, gives as 180.6.
    report.timing = {0.82, 1.2, 0.31, 46.5, 131.1, 0.45, 0.2, 180.6, 6.2, 430};
    for (int row = 0; row < 1000; ++row) {
        problems.push_back({"attachments", "warning", std::string("attachment"), 500 + row, std::nullopt,
                            "file_missing_from_backup"});
    }
    problems.push_back({"messages", "error", std::string("message"), 77, std::string("A1B2-C3"), "body_undecodable"});
    problems.push_back({"contacts", "info", std::nullopt, std::nullopt, std::nullopt, "contact_without_name"});
    return report;
}

TEST(ImportReportRenders, AReportWithGroupedProblems) {
    std::vector<ImportReport::Problem> problems;
    const ImportReport report = reportWithProblems(problems);
    auto groups = std::make_shared<const ProblemGroups>(ImportReport::ProblemGroup::grouped(problems));
    ImportReportContent content(report, problems.size(), groups, problems, [] {});
    auto* tree = content.problemsSection()->tree();
    ASSERT_NE(tree, nullptr);
    // Errors come before warnings and warnings before notes, so index 1 is the group of 1,000
    // warnings. It is opened before the picture so that its member lines are drawn too.
    tree->expand(content.problemsSection()->model()->index(1, 0));
    const auto shots = writeSnapshots(content, QSize(720, 1500), "import-report-problems");
    expectTint(shots, QRect(0, 0, 720, 1500), ColorToken::errorTint);
    expectTint(shots, QRect(0, 0, 720, 1500), ColorToken::warningTint);
    EXPECT_EQ(content.problemsSection()->header()->text(), "Problems (1,001) and notes (1)");
}

TEST(ImportReportRenders, NoProblemsComeLast) {
    std::vector<ImportReport::Problem> none;
    std::vector<ImportReport::Problem> ignored;
    ImportReport report = reportWithProblems(ignored);
    report.status = ImportReport::Status::failed;
    report.failureReason = "wrong_password";
    // An empty export callback leaves the content without an export button, which the next line
    // checks. The problems made along with the report are thrown away; the content gets an empty
    // list and no groups.
    ImportReportContent content(report, 0, std::make_shared<const ProblemGroups>(), none, {});
    EXPECT_EQ(content.exportButton(), nullptr);
    EXPECT_EQ(content.problemsSection()->header()->text(), "Problems");
    const auto shots = writeSnapshots(content, QSize(720, 1400), "import-report-failed");
    expectTint(shots, QRect(0, 0, 720, 200), ColorToken::errorTint);
}

TEST(ImportReportRenders, TheTimeline) {
    // Stage 2 takes no time and stage 4, with 131.1 seconds, is the longest. These are the two
    // bars measured below.
    ImportReport::Timing timing{0.82, 1.2, 0, 46.5, 131.1, 0.45, 0.9996, 180.6, 6.2, 430};
    ImportTimeline timeline(timing, true);
    timeline.resize(480, timeline.sizeHint().height());
    const auto shots = writeSnapshots(timeline, timeline.size(), "import-timeline");
    // The longest stage fills its area; an empty stage still shows a 2-point bar.
    const QRectF longest = timeline.barRect(4);
    EXPECT_NEAR(longest.right(), 480 - timeline.durationWidth() - 8, 1);
    // The column for the durations may grow beyond its constant to fit its texts, so the bar's
    // right edge above is worked out from the measured width and not from the constant.
    EXPECT_GE(timeline.durationWidth(), ImportTimeline::kDurationWidth);
    EXPECT_DOUBLE_EQ(timeline.barRect(2).width(), 2);
    // The bar is drawn: its middle differs from the background just below it.
    for (const QImage* image : {&shots.light, &shots.dark}) {
        // The two pixels share a column and lie 8 apart, so the lower one has to fall outside the
        // bar for the comparison to mean anything.
        const QPoint middle = longest.center().toPoint();
        EXPECT_NE(image->pixel(middle), image->pixel(middle + QPoint(0, 8)));
    }
}

}  // namespace
}  // namespace cobaltmere::app
