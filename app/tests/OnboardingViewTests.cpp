// The first-run window and its step cards, rendered light and dark, over stand-in probes and a
// host whose live capture holds a pass open on request.
#include "Views/Onboarding/OnboardingStepCard.h"
#include "Views/Onboarding/OnboardingView.h"

#include "AppTestEnvironment.h"
#include "App/AppDelegate.h"
#include "App/ArchiveHost.h"
#include "App/CobaltmereApp.h"
#include "App/MainWindow.h"
#include "Help/HelpTopicButton.h"
#include "Import/BackupPasswordKeychain.h"
#include "Import/ImportCoordinator.h"
#include "Import/LiveCaptureModel.h"
#include "Keychain/SecretStore.h"
#include "Support/ColorTokens.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/TempDirectory.h"
#include "Views/MainWindowView.h"
#include "Support/WorkerPools.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace cobaltmere::app {
namespace {

using testsupport::TempDirectory;
using Access = OnboardingModel::Access;

using testing::waitFor;

backupkit::BackupDescriptor phone() {
    backupkit::BackupDescriptor backup;
    backup.udid = "00008030-000A1B2C3D4E5F60";
    backup.deviceName = "Ann\u2019s iPhone 15 Pro Max";
    backup.statusDate = messagesource::Date(std::chrono::seconds(1717236000));
    backup.isEncrypted = true;
    return backup;
}

// A pass that stays open until the test lets it go.
struct PassGate {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        released.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        released.wait(lock, [this] { return open; });
    }
};

class OnboardingScreen : public ::testing::Test {
protected:
    void SetUp() override {
        home = folder.path() / "home";
        std::filesystem::create_directories(home);
        ArchiveHost::Services services;
        services.defaults = settings;
        services.imports = std::make_unique<ImportCoordinator>(
            std::make_shared<BackupPasswordKeychain>(std::make_shared<keychain::MemorySecretStore>()), *settings,
            home / "Library/Application Support/MobileSync/Backup");
        auto capture = std::make_unique<LiveCaptureModel>(
            messagesource::MacMessagesFolder(home / "Library/Messages"), *settings, [this] { return liveAccess; }, true);
        live = capture.get();
        live->runPass = [this](const std::filesystem::path&, const messagesource::MacMessagesFolder&) {
            gate.wait();
            return importer::LiveCaptureResult{};
        };
        live->watchFolder = [](std::function<void()>) -> std::shared_ptr<void> { return std::make_shared<int>(0); };
        services.live = std::move(capture);
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        host = std::make_unique<ArchiveHost>(environment, std::move(services));
    }
    void TearDown() override {
        gate.release();
        if (live) waitFor([this] { return !live->isCapturing(); });
        view.reset();
        waitForBackgroundWork();
        host.reset();
    }

    OnboardingModel::Probes probes() {
        OnboardingModel::Probes probes;
        probes.archiveRoot = [this] { return root; };
        probes.messagesAccess = [this] { return messages; };
        probes.probe = [this] { return std::make_pair(availability, isCustom); };
        probes.checkArchiveLocation = [this](const std::filesystem::path&) { return refusal; };
        return probes;
    }
    OnboardingView& makeView(FirstRunActions actions = {}) {
        auto model = std::make_unique<OnboardingModel>(probes(), executor);
        modelPointer = model.get();
        view = std::make_unique<OnboardingView>(*host, *settings, toasts, std::move(actions), std::move(model));
        modelPointer->refresh();
        view->resize(1000, 900);
        return *view;
    }

    TempDirectory folder;
    std::filesystem::path home;
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(std::filesystem::path());
    ToastCenter toasts;
    PassGate gate;
    Access liveAccess = Access::noDatabase;
    LiveCaptureModel* live = nullptr;
    std::unique_ptr<ArchiveHost> host;
    ManualReadExecutor executor;
    OnboardingModel* modelPointer = nullptr;
    std::unique_ptr<OnboardingView> view;

    std::optional<std::filesystem::path> root;
    std::optional<Access> messages = Access::noDatabase;
    BackupAvailability availability = BackupAvailability::noBackups();
    bool isCustom = false;
    std::optional<ArchiveLocation::Refusal> refusal;
};

// What the main window gives the first-run window for backups: a folder can be chosen.
FirstRunActions withBackupFolderChoice() {
    FirstRunActions actions;
    actions.chooseBackupFolder = [](std::function<void()> done) { done(); };
    actions.canChooseBackupFolder = [] { return true; };
    return actions;
}

// The home folder of this test program (the environment points it at a scratch folder), so the
// path on card 1 is written from "~" as an owner would see it.
std::filesystem::path ownHome() { return QDir::homePath().toStdString(); }

TEST(OnboardingStepCards, EveryStatusRendersAndALongPillStaysWhole) {
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    const QString longSummary = QStringLiteral("Ann\u2019s iPhone 15 Pro Max \u00B7 Jun 1, 10:00 AM \u00B7 encrypted");
    const std::vector<OnboardingStepStatus> statuses = {
        OnboardingStepStatus::pending("Later"), OnboardingStepStatus::done("Ready"),
        OnboardingStepStatus::attention("Needs Full Disk Access"), OnboardingStepStatus::done(longSummary)};
    std::vector<OnboardingStepCard*> cards;
    for (std::size_t index = 0; index < statuses.size(); ++index) {
        auto* card = new OnboardingStepCard(static_cast<int>(index) + 1, QStringLiteral("externaldrive.badge.checkmark"),
                                            QStringLiteral("iPhone backup (optional)"), &column);
        card->setStatus(statuses[index]);
        auto* body = new ToneLabel(ToneLabel::Tone::secondary, card);
        body->setText(QStringLiteral("When you want to free space on your iPhone, make a backup of it on this computer."));
        card->contentLayout()->addWidget(body);
        if (index != 1) card->actionsLayout()->addWidget(new QPushButton(QStringLiteral("Show Me How"), card));
        card->actionsLayout()->addStretch(1);
        layout->addWidget(card);
        cards.push_back(card);
    }
    layout->addStretch(1);
    const QSize size(620, 600);
    const auto snapshots = testing::writeSnapshots(column, size, "onboarding-step-cards");

    EXPECT_EQ(cards[0]->titleRow()->accessibleName(), "Step 1, iPhone backup (optional). Pending, Later");
    EXPECT_EQ(cards[2]->titleRow()->accessibleName(),
              "Step 3, iPhone backup (optional). Needs attention, Needs permission to read");
    // The long pill keeps its whole width even in a narrow card.
    EXPECT_EQ(cards[3]->pill()->width(), cards[3]->pill()->sizeHint().width());
    EXPECT_GE(cards[3]->pill()->sizeHint().width(), QFontMetrics(cards[3]->pill()->font()).horizontalAdvance(longSummary));
    for (const bool dark : {false, true}) {
        const QImage& image = snapshots.of(dark);
        QPalette palette = column.palette();
        // The attention card's border is warning-coloured; the pending card's is not.
        const QColor warning = tokenColor(ColorToken::warningTint, dark);
        const auto warningish = [&](const QRect& area) {
            int count = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    if (pixel.red() > pixel.blue() + 40 && pixel.green() > pixel.blue() + 20 &&
                        std::abs(pixel.hue() - warning.hue()) < 20)
                        ++count;
                }
            return count;
        };
        const QRect attention = testing::areaIn(*cards[2], column);
        const QRect pending = testing::areaIn(*cards[0], column);
        EXPECT_GT(warningish(QRect(attention.left(), attention.center().y(), 2, 20)), 0) << dark;
        EXPECT_EQ(warningish(QRect(pending.left(), pending.center().y(), 2, 20)), 0) << dark;
        // The done card's badge is drawn in the verified colour.
        const QRect badge = testing::areaIn(*cards[1]->badge(), column);
        const QColor verified = tokenColor(ColorToken::verifiedTint, dark);
        int verifiedPixels = 0;
        for (int y = badge.top(); y <= badge.bottom(); ++y)
            for (int x = badge.left(); x <= badge.right(); ++x)
                if (std::abs(image.pixelColor(x, y).hue() - verified.hue()) < 12 &&
                    image.pixelColor(x, y).saturation() > 100)
                    ++verifiedPixels;
        EXPECT_GT(verifiedPixels, 20) << dark;
    }
}

TEST_F(OnboardingScreen, AFreshLinuxHome) {
    root = ownHome() / ".local/share/Cobaltmere/Archive";
    auto& screen = makeView(withBackupFolderChoice());
    const auto snapshots = testing::writeSnapshots(screen, QSize(1000, 900), "onboarding-fresh-home");
    EXPECT_EQ(screen.archiveCard()->status(), OnboardingStepStatus::done("Ready"));
    // No Messages folder is the usual Linux home: calm, not a warning.
    EXPECT_EQ(screen.messagesCard()->status().kind(), OnboardingStepStatus::Kind::pending);
    // Step 2 sends the owner to the backup, which step 3 therefore does not call optional.
    const auto* messagesText = screen.findChild<QLabel*>(QStringLiteral("messagesText"));
    ASSERT_NE(messagesText, nullptr);
    EXPECT_TRUE(messagesText->text().contains("start with iPhone backup below")) << messagesText->text().toStdString();
    EXPECT_EQ(screen.backupCard()->titleRow()->accessibleName(), "Step 3, iPhone backup. Pending, Later");
    const auto* backupText = screen.findChild<QLabel*>(QStringLiteral("backupText"));
    ASSERT_NE(backupText, nullptr);
    EXPECT_TRUE(backupText->text().contains("your messages come from it")) << backupText->text().toStdString();
    EXPECT_EQ(screen.startButton()->accessibleName(), "Start Archiving");
    EXPECT_FALSE(screen.startButton()->isEnabled());
    EXPECT_EQ(screen.startButton()->toolTip(), "Available once Cobaltmere can read a Messages folder");
    EXPECT_EQ(screen.footnote(), "Import an iPhone backup from a folder you choose to start.");
    EXPECT_TRUE(screen.importButton()->isHidden());
    EXPECT_FALSE(screen.chooseBackupButton()->isHidden()) << "a backup folder is the usual road here";
    // The whole path fits the card, so none of it is cut out.
    EXPECT_EQ(screen.archivePath()->text(), screen.archivePath()->fullText());
    EXPECT_EQ(screen.archivePath()->fullText(), QStringLiteral("~/.local/share/Cobaltmere/Archive"));
    // The Messages card is not framed in the warning colour, in either appearance.
    for (const bool dark : {false, true}) {
        const QRect card = testing::areaIn(*screen.messagesCard(), screen);
        const QColor border = snapshots.of(dark).pixelColor(card.left(), card.center().y());
        EXPECT_GE(std::abs(border.hue() - tokenColor(ColorToken::warningTint, dark).hue()), 20) << dark;
    }
}

TEST_F(OnboardingScreen, WithABackupReady) {
    root = ownHome() / ".local/share/Cobaltmere/Archive";
    availability = BackupAvailability::ready({phone()}, {});
    isCustom = true;
    int imports = 0, chooses = 0;
    FirstRunActions actions;
    actions.importBackup = [&] { ++imports; };
    actions.canImportBackup = [] { return true; };
    actions.chooseBackupFolder = [&](std::function<void()> done) {
        ++chooses;
        done();
    };
    auto& screen = makeView(std::move(actions));
    const auto probesBefore = screen.model()->probes();
    testing::writeSnapshots(screen, QSize(1000, 900), "onboarding-backup-ready");
    EXPECT_EQ(screen.backupCard()->status().kind(), OnboardingStepStatus::Kind::done);
    EXPECT_TRUE(screen.backupCard()->status().text().startsWith(QStringLiteral("Ann\u2019s iPhone 15 Pro Max \u00B7 Jun 1")));
    EXPECT_EQ(screen.startButton()->accessibleName(), "Import Backup\u2026");
    EXPECT_TRUE(screen.startButton()->isEnabled());
    EXPECT_FALSE(screen.importButton()->isHidden());
    screen.startButton()->click();
    screen.importButton()->click();
    EXPECT_EQ(imports, 2);
    screen.chooseBackupButton()->click();
    EXPECT_EQ(chooses, 1);
    // Probed on the worker, never on this thread, after the reading the snapshots' showing left out.
    EXPECT_EQ(screen.model()->probes(), probesBefore);
    for (int round = 0; round < 2; ++round) {
        executor.runAll();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(screen.model()->probes(), probesBefore + 1) << "the window probes again after a backup folder is chosen";
    EXPECT_EQ(screen.footnote(), "The import only reads the backup. Cobaltmere writes the archive on this computer.");
}

TEST_F(OnboardingScreen, WhileCapturing) {
    root = folder.path() / "Archive";
    // A test run captures only when asked to, as a probe launch does.
    host->configure(*root, false, {"-cobaltmere.liveCapture", "YES"});
    waitFor([&] { return host->state().kind() == ArchiveHost::State::Kind::needsSetup; });
    messages = Access::readable;
    liveAccess = Access::readable;
    availability = BackupAvailability::ready({phone()}, {});
    // Turned off in Settings: the card says so, and Start Archiving turns it on and captures.
    live->setEnabled(false);
    auto& screen = makeView();
    EXPECT_EQ(screen.messagesCard()->status(), OnboardingStepStatus::pending("Turned off"));
    EXPECT_TRUE(screen.startButton()->isEnabled());
    EXPECT_EQ(screen.startButton()->accessibleName(), "Start Archiving") << "capture wins over an import";
    screen.startButton()->click();
    waitFor([&] { return live->state().kind() == LiveCaptureModel::State::Kind::capturing; });
    testing::writeSnapshots(screen, QSize(1000, 900), "onboarding-capturing");
    EXPECT_EQ(screen.messagesCard()->status(), OnboardingStepStatus::done("Archiving"));
    EXPECT_EQ(screen.footnote(), "Archiving your messages. They appear in a moment.");
    EXPECT_FALSE(screen.startButton()->isEnabled());
    EXPECT_TRUE(screen.changeButton()->isEnabled()) << "Change… stays while a pass runs";
    EXPECT_TRUE(live->isEnabled());
    gate.release();
    waitFor([&] { return !live->isCapturing(); });
}

// Messages that are readable when the window first shows are captured without a click, into an
// archive that does not exist yet (the window's own pass may create it).
TEST_F(OnboardingScreen, ReadableMessagesAreCapturedWithoutAClick) {
    root = folder.path() / "Archive";
    // A test run captures only when asked to, as a probe launch does.
    host->configure(*root, false, {"-cobaltmere.liveCapture", "YES"});
    waitFor([&] { return host->state().kind() == ArchiveHost::State::Kind::needsSetup; });
    messages = Access::readable;
    liveAccess = Access::readable;
    // The pass runs on a worker: what it was given is read under a lock, once it has begun.
    std::mutex passLock;
    std::optional<std::filesystem::path> passRoot;
    live->runPass = [&](const std::filesystem::path& where, const messagesource::MacMessagesFolder&) {
        {
            const std::lock_guard guard(passLock);
            passRoot = where;
        }
        gate.wait();
        return importer::LiveCaptureResult{};
    };
    auto& screen = makeView();
    waitFor([&] { return live->state().kind() == LiveCaptureModel::State::Kind::capturing; });
    waitFor([&] {
        const std::lock_guard guard(passLock);
        return passRoot.has_value();
    });
    {
        const std::lock_guard guard(passLock);
        EXPECT_EQ(*passRoot, *root);
    }
    EXPECT_EQ(screen.footnote(), "Archiving your messages. They appear in a moment.");
    gate.release();
    waitFor([&] { return !live->isCapturing(); });
}

// Every card waits for the owner: the archive's disk is not connected, Messages need Full Disk
// Access, and a backup is still being written. The long sentences wrap whole, every pill is
// whole, and nothing can start.
TEST_F(OnboardingScreen, EveryCardNeedsTheOwner) {
    root = std::filesystem::path("/media/owner/Passport/Cobaltmere Archive");
    refusal = ArchiveLocation::Refusal::volumeNotMounted();
    messages = Access::needsFullDiskAccess;
    availability = BackupAvailability::inProgress(phone());
    auto& screen = makeView(withBackupFolderChoice());
    const auto snapshots = testing::writeSnapshots(screen, QSize(1000, 900), "onboarding-needs-attention");

    EXPECT_EQ(screen.archiveCard()->status(), OnboardingStepStatus::attention("Choose another folder"));
    EXPECT_EQ(screen.messagesCard()->status(), OnboardingStepStatus::attention("Needs permission to read"));
    // Full Disk Access is a setting of the Mac: no text or tip of the window names it here.
    for (const QWidget* widget : screen.findChildren<QWidget*>()) {
        const auto* label = qobject_cast<const QLabel*>(widget);
        const QString text = (label ? label->text() : QString()) + widget->toolTip() + widget->accessibleName();
        EXPECT_FALSE(text.contains(QStringLiteral("Full Disk Access"))) << text.toStdString();
    }
    EXPECT_EQ(screen.backupCard()->status(), OnboardingStepStatus::attention("Backing up"));
    auto* help = screen.messagesCard()->findChild<HelpTopicButton*>();
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisibleTo(&screen)) << "the help with Full Disk Access is offered";
    EXPECT_TRUE(screen.importButton()->isHidden()) << "a backup still being written cannot be imported";
    EXPECT_FALSE(screen.startButton()->isEnabled());
    auto* archiveText = screen.archiveCard()->findChild<QLabel*>(QStringLiteral("archiveText"));
    ASSERT_NE(archiveText, nullptr);
    EXPECT_EQ(archiveText->text(), "The disk that holds this folder is not connected.");
    // Every wrapping text gets the height its lines need, and each pill its whole width.
    for (OnboardingStepCard* card : {screen.archiveCard(), screen.messagesCard(), screen.backupCard()}) {
        for (const QLabel* label : card->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(&screen) || !label->wordWrap()) continue;
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
            EXPECT_LE(testing::areaIn(*label, screen).bottom(), testing::areaIn(*card, screen).bottom());
        }
        EXPECT_EQ(card->pill()->width(), card->pill()->sizeHint().width());
    }
    for (const bool dark : {false, true}) {
        for (OnboardingStepCard* card : {screen.archiveCard(), screen.messagesCard(), screen.backupCard()}) {
            const QRect area = testing::areaIn(*card, screen);
            const QColor border = snapshots.of(dark).pixelColor(area.left(), area.center().y());
            EXPECT_LT(std::abs(border.hue() - tokenColor(ColorToken::warningTint, dark).hue()), 20) << dark;
        }
    }
}

// Change… as the owner presses it, waited for while the folder is looked at on a worker (the
// button is off meanwhile), and for the empty folder an earlier choice made to go.
void chooseWith(OnboardingView& screen) {
    ASSERT_TRUE(screen.changeButton()->isEnabled());
    screen.changeButton()->click();
    waitFor([&] { return screen.changeButton()->isEnabled(); });
    waitForBackgroundWork();
}

TEST_F(OnboardingScreen, ChangeStoresTheNewFolderAndPointsTheHostThere) {
    root = home / ".local/share/Cobaltmere/Archive";
    const auto picked = folder.path() / "Chosen";
    std::filesystem::create_directories(picked);
    FirstRunActions actions;
    actions.pickArchiveFolder = [&](QWidget*) { return std::optional(picked); };
    auto& screen = makeView(std::move(actions));
    chooseWith(screen);
    const auto made = picked / "Cobaltmere Archive";
    EXPECT_TRUE(std::filesystem::is_directory(made));
    EXPECT_EQ(ArchiveLocation::chosenRoot(*settings), made);
    EXPECT_EQ(host->root(), made);
    ASSERT_TRUE(toasts.current());
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::success);
    EXPECT_TRUE(toasts.current()->text.endsWith(QStringLiteral("/Chosen/Cobaltmere Archive.")));
    waitFor([&] { return host->state().kind() == ArchiveHost::State::Kind::needsSetup; });
}

// Choosing another folder takes away the empty "Cobaltmere Archive" folder the first choice
// made; a folder with something in it, or one the owner had already, stays.
TEST_F(OnboardingScreen, ChangingTheChoiceRemovesTheEmptyFolderTheFirstChoiceMade) {
    root = home / ".local/share/Cobaltmere/Archive";
    const auto first = folder.path() / "First";
    const auto second = folder.path() / "Second";
    const auto third = folder.path() / "Third";
    const auto theirs = folder.path() / "Theirs";
    for (const auto& each : {first, second, third, theirs / "Cobaltmere Archive"}) std::filesystem::create_directories(each);
    std::filesystem::path picked = first;
    FirstRunActions actions;
    actions.pickArchiveFolder = [&](QWidget*) { return std::optional(picked); };
    auto& screen = makeView(std::move(actions));
    const auto inside = [](const std::filesystem::path& at) { return at / "Cobaltmere Archive"; };

    chooseWith(screen);
    ASSERT_TRUE(std::filesystem::is_directory(inside(first)));
    picked = second;
    chooseWith(screen);
    EXPECT_FALSE(std::filesystem::exists(inside(first))) << "the empty folder of the first choice is left";
    EXPECT_TRUE(std::filesystem::is_directory(first)) << "the folder the owner picked stays";
    EXPECT_EQ(host->root(), inside(second));

    // Something was put in the second one: it stays.
    testsupport::writeFile(inside(second) / "note.txt", "the owner's");
    picked = third;
    chooseWith(screen);
    EXPECT_TRUE(std::filesystem::exists(inside(second) / "note.txt"));
    // A folder the program did not make stays, empty or not.
    picked = theirs;
    chooseWith(screen);
    EXPECT_FALSE(std::filesystem::exists(inside(third)));
    picked = first;
    chooseWith(screen);
    EXPECT_TRUE(std::filesystem::is_directory(inside(theirs)));
    EXPECT_EQ(ArchiveLocation::chosenRoot(*settings), inside(first));
    waitFor([&] { return host->state().kind() == ArchiveHost::State::Kind::needsSetup; });
}

TEST_F(OnboardingScreen, ShownItMonitorsHiddenItStops) {
    auto& screen = makeView();
    screen.show();
    EXPECT_TRUE(screen.model()->isMonitoring());
    screen.hide();
    EXPECT_FALSE(screen.model()->isMonitoring());
}

// The picture of the real program waits for the first-run window's first look at the computer:
// until it answers, the cards still read "Checking".
TEST(FirstRunScreenshot, WaitsUntilTheFirstRunWindowHasLooked) {
    TempDirectory folder;
    SettingsStore settings{std::filesystem::path()};
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    ArchiveHost::Services services;
    services.defaults = std::make_shared<SettingsStore>(std::filesystem::path());
    // A home without Messages: the first look finds none.
    services.live = std::make_unique<LiveCaptureModel>(
        messagesource::MacMessagesFolder(folder.path() / "Library/Messages"), *services.defaults, nullptr, false);
    AppDelegate delegate(std::make_unique<ArchiveHost>(environment, std::move(services)), {});
    CobaltmereApp app(delegate, settings, {.isTesting = true});
    delegate.archiveHost().configure(folder.path() / "Archive", false, {});
    waitFor([&] { return delegate.archiveHost().state().kind() == ArchiveHost::State::Kind::needsSetup; });

    MainWindow& window = app.mainWindow();
    ASSERT_EQ(window.view().content(), MainWindowView::Content::firstRun);
    EXPECT_FALSE(app.isSettled()) << "the first-run window is not on screen yet";
    window.setAttribute(Qt::WA_DontShowOnScreen, true);
    window.show();
    OnboardingView* firstRun = window.view().firstRunView();
    ASSERT_NE(firstRun, nullptr);
    ASSERT_NE(firstRun->model(), nullptr);
    // Its first look runs on a worker and is applied through the event loop, not yet run here.
    EXPECT_EQ(firstRun->messagesCard()->status(), OnboardingStepStatus::pending("Checking"));
    EXPECT_FALSE(app.isSettled()) << "the first look has not answered";
    waitFor([&] { return app.isSettled(); });
    EXPECT_EQ(firstRun->messagesCard()->status(), OnboardingStepStatus::pending("Not used on Linux"));
    window.close();
    waitForBackgroundWork();
}

}  // namespace
}  // namespace cobaltmere::app
