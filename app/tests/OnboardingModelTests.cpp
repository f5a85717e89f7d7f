// The first-run model against stand-in probes, the first-run window's decisions, and the choice
// of the archive folder.
#include "AppTestEnvironment.h"
#include "SilentDisk.h"
#include "Views/Onboarding/ArchiveFolderChoice.h"
#include "Views/Onboarding/OnboardingModel.h"
#include "Views/Onboarding/OnboardingSteps.h"

#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"
#include "TestSupport/SyntheticBackup.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <vector>

namespace cobaltmere::app {
namespace {

using testsupport::SyntheticBackup;
using testsupport::TempDirectory;
using Model = OnboardingModel;
using ArchiveStep = Model::ArchiveStep;
using BackupStep = Model::BackupStep;
using AccessStep = Model::AccessStep;
using MessagesStep = Model::MessagesStep;
using Access = Model::Access;
using Refusal = ArchiveLocation::Refusal;
using LiveState = LiveCaptureModel::State;
using LiveKind = LiveState::Kind;

// Uses one name for both the udid and the device name and leaves the other fields at their
// defaults, so a test can tell backups apart by a single word.
backupkit::BackupDescriptor descriptor(const std::string& name) {
    backupkit::BackupDescriptor backup;
    backup.udid = name;
    backup.deviceName = name;
    return backup;
}

// Probes whose answers a test sets between refreshes; counts how often each was asked.
struct FakeOnboardingMachine {
    // Empty means that the host has no archive root yet; the model then shows "/".
    std::optional<std::filesystem::path> root;
    // Empty stands for an answer that is not known, which the model turns into
    // MessagesStep::unknown.
    std::optional<Access> messages;
    BackupAvailability availability = BackupAvailability::noBackups();
    bool isCustom = false;
    std::optional<Refusal> refusal;
    // Raised by the backup probe alone; the other three probes leave it as it is.
    int probeCalls = 0;

    // The probes hold a pointer to this object and read its fields when they are called. A test
    // can therefore change an answer between refreshes, and the machine has to outlive the model,
    // so tests declare it first.
    Model::Probes probes() {
        Model::Probes probes;
        probes.probe = [this] {
            ++probeCalls;
            // Availability and the kind of folder travel as one pair, so the model takes both from
            // the same reading.
            return std::make_pair(availability, isCustom);
        };
        probes.archiveRoot = [this] { return root; };
        probes.messagesAccess = [this] { return messages; };
        probes.checkArchiveLocation = [this](const std::filesystem::path&) { return refusal; };
        return probes;
    }
};

TEST(OnboardingModel, ANewModelWithoutARootShowsSlashUntilTheHostHasOne) {
    FakeOnboardingMachine machine;
    ManualReadExecutor executor;
    Model model(machine.probes(), executor);
    EXPECT_EQ(model.archive(), ArchiveStep::ready("/"));
    EXPECT_EQ(model.access(), AccessStep::unknown);
    EXPECT_EQ(model.backup(), BackupStep::unknown());
    EXPECT_EQ(model.messages(), MessagesStep::unknown);
    EXPECT_EQ(model.probes(), 0);
    // The backup probe would answer "no backups" here, but nothing has been asked yet.
    EXPECT_FALSE(model.canImport());  // access unknown before the first refresh
    model.refresh();
    EXPECT_EQ(model.archive(), ArchiveStep::ready("/"));
    TempDirectory home;
    // This folder is not created. With no refusal set, a missing folder still counts as ready.
    machine.root = home.path() / "Archive";
    model.refresh();
    EXPECT_EQ(model.archive(), ArchiveStep::ready(home.path() / "Archive"));
}

// A refusal matters only while the folder is missing. An archive folder that already exists stays
// ready even inside a synced place or where it cannot be written, as the first two rows show.
TEST(OnboardingModel, TheArchiveStep) {
    TempDirectory scratch;
    const auto existing = scratch.path() / "Dropbox" / "Cobaltmere Archive";
    // Only this folder is made on disk; for the other path even the parent is missing.
    std::filesystem::create_directories(existing);
    const auto missing = scratch.path() / "missing" / "Cobaltmere Archive";
    struct Case {
        const char* name;
        std::filesystem::path root;
        std::optional<Refusal> refusal;
        ArchiveStep expected;
    };
    // The model keeps the Mac wording of the refusal. The toasts of the folder choice further down
    // go through linuxWording, which is why those tests expect "this computer".
    const std::string synced =
        "iCloud Drive can move files off this Mac and leave placeholders behind, and an attachment that is only a "
        "placeholder cannot be verified. Choose a folder on this Mac or on an external drive.";
    const std::vector<Case> cases = {
        {"existing folder inside a synced place", existing, Refusal::syncedFolder("Dropbox"), ArchiveStep::ready(existing)},
        {"existing folder the user cannot write", existing, Refusal::notWritable(), ArchiveStep::ready(existing)},
        {"missing but acceptable", missing, std::nullopt, ArchiveStep::ready(missing)},
        {"missing on an unplugged disk", missing, Refusal::volumeNotMounted(),
         ArchiveStep::needsArchive(missing, "The disk that holds this folder is not connected.")},
        {"missing in iCloud Drive", missing, Refusal::syncedFolder("iCloud Drive"), ArchiveStep::needsArchive(missing, synced)},
        {"missing where nothing may be written", missing, Refusal::notWritable(),
         ArchiveStep::needsArchive(missing, "Cobaltmere cannot write to that folder. Choose one you own.")},
    };
    for (const Case& each : cases) {
        FakeOnboardingMachine machine;
        machine.root = each.root;
        machine.refusal = each.refusal;
        // With Messages readable, canCapture depends on the archive step alone.
        machine.messages = Access::readable;
        ManualReadExecutor executor;
        Model model(machine.probes(), executor);
        // The constructor shows the root without asking about its location, so even the rows that
        // end in needsArchive start as ready.
        EXPECT_EQ(model.archive(), ArchiveStep::ready(each.root)) << each.name << ": shown, not yet looked at";
        model.refresh();
        EXPECT_EQ(model.archive(), each.expected) << each.name;
        EXPECT_EQ(model.canCapture(), each.expected.kind() == ArchiveStep::Kind::ready) << each.name;
    }
}

TEST(OnboardingModel, TheMessagesStep) {
    const std::vector<std::pair<std::optional<Access>, MessagesStep>> cases = {
        {Access::readable, MessagesStep::ready},
        {Access::needsFullDiskAccess, MessagesStep::needsFullDiskAccess},
        {Access::noDatabase, MessagesStep::notSetUp},
        {std::nullopt, MessagesStep::unknown},
    };
    FakeOnboardingMachine machine;
    ManualReadExecutor executor;
    // One model serves all the rows, so each refresh must replace the last answer. In the final
    // row the step goes from notSetUp back to unknown instead of keeping what was known.
    Model model(machine.probes(), executor);
    for (const auto& [answer, expected] : cases) {
        machine.messages = answer;
        model.refresh();
        EXPECT_EQ(model.messages(), expected);
    }
}

// The six availabilities, for the default folder and for a chosen one.
TEST(OnboardingModel, TheBackupAvailabilities) {
    const auto older = descriptor("Older"), newer = descriptor("Newer"), making = descriptor("Making");
    struct Case {
        const char* name;
        BackupAvailability availability;
        bool readable;  // access follows the folder's kind
        BackupStep backup;
    };
    const std::vector<Case> cases = {
        {"in progress", BackupAvailability::inProgress(making), true, BackupStep::inProgress(making)},
        {"ready: the first is shown, the one in progress is not", BackupAvailability::ready({newer, older}, {making}), true,
         BackupStep::ready(newer)},
        {"ready with none", BackupAvailability::ready({}, {}), true, BackupStep::waiting()},
        {"unreadable", BackupAvailability::unreadable("The backup folder cannot be read."), true,
         BackupStep::unreadable("The backup folder cannot be read.")},
        {"needs full disk access", BackupAvailability::needsFullDiskAccess(), false, BackupStep::unknown()},
        {"no backups", BackupAvailability::noBackups(), true, BackupStep::waiting()},
    };
    // Each of the six rows runs twice, once for the default folder and once for a chosen one. Only
    // the access step and isCustomFolder may differ between the two runs.
    for (const bool custom : {false, true}) {
        for (const Case& each : cases) {
            FakeOnboardingMachine machine;
            // A folder that exists, so the archive step is ready and canImport depends on the
            // backup side.
            machine.root = "/";
            machine.availability = each.availability;
            machine.isCustom = custom;
            ManualReadExecutor executor;
            Model model(machine.probes(), executor);
            model.refresh();
            // Missing access wins over the kind of folder: a chosen folder that cannot be opened
            // for lack of access still reports needsFullDiskAccess. Otherwise a chosen folder
            // gives notNeeded and the default one gives granted.
            const AccessStep access = !each.readable ? AccessStep::needsFullDiskAccess
                                      : custom       ? AccessStep::notNeeded
                                                     : AccessStep::granted;
            EXPECT_EQ(model.access(), access) << each.name << (custom ? " (chosen)" : " (default)");
            EXPECT_EQ(model.backup(), each.backup) << each.name << (custom ? " (chosen)" : " (default)");
            EXPECT_EQ(model.isCustomFolder(), custom) << each.name;
            // A backup that is still being made does not count, nor does a ready answer with an
            // empty list, which the model shows as waiting.
            EXPECT_EQ(model.canImport(), each.backup.kind() == BackupStep::Kind::ready) << each.name;
        }
    }
}

// The default and a chosen folder as the locator itself reads them from disk.
TEST(OnboardingModel, AChosenFolderOfRealBackupsNeedsNoFullDiskAccess) {
    TempDirectory folder;
    SyntheticBackup backup;
    backup.udid = "00008030-000A1B2C3D4E5F60";
    // The backup lies in a subfolder named by its udid, and the locator is given the folder above
    // it.
    backup.build(folder.path() / backup.udid);
    for (const bool custom : {false, true}) {
        FakeOnboardingMachine machine;
        Model::Probes probes = machine.probes();
        // Only the backup probe is replaced. The archive root, Messages and location answers still
        // come from the fake machine.
        probes.probe = [&folder, custom] {
            const BackupLocation location = custom ? BackupLocation::custom(folder.path()) : BackupLocation::finder(folder.path());
            // The access probe answers "undetermined", so the granted step in the default case
            // cannot come from it and has to follow from the folder being readable.
            return std::make_pair(BackupLocator::availability(location, [] { return BackupLocator::AccessProbe::undetermined; }),
                                  custom);
        };
        ManualReadExecutor executor;
        Model model(probes, executor);
        model.refresh();
        EXPECT_EQ(model.access(), custom ? AccessStep::notNeeded : AccessStep::granted);
        // Ends the test here if no backup was found, before the next line dereferences it.
        ASSERT_EQ(model.backup().kind(), BackupStep::Kind::ready);
        EXPECT_EQ(model.backup().backup()->udid, backup.udid);
        EXPECT_TRUE(model.canImport());
    }
}

// The two abilities share the archive step and are otherwise independent. Importing also needs a
// ready backup, capturing needs readable Messages. The first row can capture without access to the
// backups, the second can import without any Messages database, and the third has both but no
// usable archive, so it can do neither.
TEST(OnboardingModel, CanImportAndCanCapture) {
    struct Case {
        bool archiveReady;
        MessagesStep messages;
        BackupAvailability availability;
        bool canImport, canCapture;
    };
    const auto phone = descriptor("Phone");
    const std::vector<Case> cases = {
        {true, MessagesStep::ready, BackupAvailability::needsFullDiskAccess(), false, true},
        {true, MessagesStep::notSetUp, BackupAvailability::ready({phone}, {}), true, false},
        {false, MessagesStep::ready, BackupAvailability::ready({phone}, {}), false, false},
        {true, MessagesStep::needsFullDiskAccess, BackupAvailability::inProgress(phone), false, false},
        {true, MessagesStep::unknown, BackupAvailability::noBackups(), false, false},
        {true, MessagesStep::ready, BackupAvailability::ready({phone}, {}), true, true},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& each = cases[index];
        FakeOnboardingMachine machine;
        // The path must not exist. For an existing folder the model ignores the refusal, and the
        // row without a ready archive would come out as ready.
        machine.root = "/nonexistent/first-run/Archive";
        if (!each.archiveReady) machine.refusal = Refusal::volumeNotMounted();
        // Turns the wanted step back into the probe answer that produces it, the reverse of the
        // table in TheMessagesStep.
        machine.messages = each.messages == MessagesStep::ready      ? std::optional(Access::readable)
                           : each.messages == MessagesStep::notSetUp ? std::optional(Access::noDatabase)
                           : each.messages == MessagesStep::needsFullDiskAccess
                               ? std::optional(Access::needsFullDiskAccess)
                               : std::nullopt;
        machine.availability = each.availability;
        ManualReadExecutor executor;
        Model model(machine.probes(), executor);
        model.refresh();
        EXPECT_EQ(model.canImport(), each.canImport) << "case " << index;
        EXPECT_EQ(model.canCapture(), each.canCapture) << "case " << index;
    }
}

// The probes count and its signal rise with each refresh, while a step signals only when its value
// changes. Messages goes from unknown to ready in the first refresh and then stays, which makes
// one signal in three refreshes.
TEST(OnboardingModel, EachRefreshCountsAndUnchangedStepsNotifyNobody) {
    FakeOnboardingMachine machine;
    machine.root = "/";
    machine.messages = Access::readable;
    ManualReadExecutor executor;
    Model model(machine.probes(), executor);
    int messagesSignals = 0, backupSignals = 0, probeSignals = 0, archiveSignals = 0;
    QObject::connect(&model, &Model::messagesChanged, [&] { ++messagesSignals; });
    QObject::connect(&model, &Model::backupChanged, [&] { ++backupSignals; });
    QObject::connect(&model, &Model::probesChanged, [&] { ++probeSignals; });
    QObject::connect(&model, &Model::archiveChanged, [&] { ++archiveSignals; });
    model.refresh();
    model.refresh();
    model.refresh();
    EXPECT_EQ(model.probes(), 3);
    EXPECT_EQ(probeSignals, 3);
    EXPECT_EQ(messagesSignals, 1);
    EXPECT_EQ(backupSignals, 1);  // unknown to waiting, once
    // The constructor already showed "/" as ready, so the first refresh finds nothing to change.
    EXPECT_EQ(archiveSignals, 0);
}

// The monitoring probes run on the worker and apply as one step; the owner's own refresh wins
// over one still out; a hung probe keeps later ticks from starting more.
TEST(OnboardingModel, MonitoringProbesRunOnTheWorkerOneAtATime) {
    FakeOnboardingMachine machine;
    machine.root = "/";
    ManualReadExecutor executor;
    Model model(machine.probes(), executor);
    // An hour keeps the timer from firing during the test. The single pending reading is the one
    // that startMonitoring queues at once.
    model.startMonitoring(std::chrono::hours(1));
    EXPECT_EQ(machine.probeCalls, 0);  // nothing probed on this thread
    ASSERT_EQ(executor.pendingCount(), 1u);
    model.applicationBecameActive();
    // Neither the activation nor this request is queued behind the reading that is out; both are
    // dropped.
    model.refreshInBackground();
    EXPECT_EQ(executor.pendingCount(), 1u);  // one out at a time

    // Set after the reading was queued but before it runs. The model ends up with this answer, so
    // the probes are asked on the worker and not at queueing time.
    machine.messages = Access::readable;
    executor.runNext();
    EXPECT_EQ(model.probes(), 0);  // not applied until the GUI thread takes it
    // The result comes back through the event loop, so it reaches the model only when events are
    // processed.
    QCoreApplication::processEvents();
    EXPECT_EQ(model.probes(), 1);
    EXPECT_EQ(model.messages(), MessagesStep::ready);

    // A tick's reading that the owner's own refresh overtakes applies nothing.
    model.applicationBecameActive();
    // The earlier reading has been applied, which lets an activation start a new one.
    ASSERT_EQ(executor.pendingCount(), 1u);
    machine.messages = Access::noDatabase;
    // The direct refresh probes and applies in the call itself: the count is 2 before any event is
    // processed.
    model.refresh();
    EXPECT_EQ(model.probes(), 2);
    machine.messages = std::nullopt;
    executor.runNext();  // reads "unknown" now, but is stale
    QCoreApplication::processEvents();
    // The overtaken reading is dropped whole. It neither counts as a probe nor puts Messages back
    // to unknown.
    EXPECT_EQ(model.probes(), 2);
    EXPECT_EQ(model.messages(), MessagesStep::notSetUp);

    // Twice started leaves one timer; after stopping neither time nor activation refreshes.
    model.startMonitoring(std::chrono::milliseconds(5));
    model.startMonitoring(std::chrono::milliseconds(5));
    // One and not two: the reading queued by the first start is still out when the second start
    // asks.
    EXPECT_EQ(executor.pendingCount(), 1u);
    executor.runAll();
    QCoreApplication::processEvents();
    model.stopMonitoring();
    // Stopping again when already stopped must be allowed.
    model.stopMonitoring();
    // Clears whatever the 5 ms ticks queued before the stop, so that the count of zero below
    // speaks only of what happens afterwards.
    executor.runAll();
    // Sends the application's own signal, to prove that stopping also ended the model's interest
    // in activation and not just its timer.
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    QCoreApplication::processEvents();
    EXPECT_EQ(executor.pendingCount(), 0u);
    EXPECT_FALSE(model.isMonitoring());
}

// Goes through the application's signal instead of calling applicationBecameActive, so it covers
// the connection that monitoring makes.
TEST(OnboardingModel, BecomingActiveRefreshesWhileMonitored) {
    FakeOnboardingMachine machine;
    ManualReadExecutor executor;
    Model model(machine.probes(), executor);
    model.startMonitoring(std::chrono::hours(1));
    // Lets the reading queued by the start finish first. While it was out, the activation below
    // would start nothing.
    executor.runAll();
    QCoreApplication::processEvents();
    EXPECT_EQ(model.probes(), 1);
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    executor.runAll();
    QCoreApplication::processEvents();
    EXPECT_EQ(model.probes(), 2);
    model.stopMonitoring();
}

// The window's decisions.

TEST(OnboardingSteps, MessagesStatus) {
    struct Case {
        MessagesStep messages;
        AccessStep access;
        // Looked at once Messages is ready; the rows for the other steps leave it empty.
        std::optional<LiveState> live;
        OnboardingStepStatus expected;
    };
    using S = OnboardingStepStatus;
    // Messages' own step comes first. Only while it is unknown does the access step decide,
    // between "Needs Full Disk Access" and "Checking". Once it is ready, the live state chooses
    // the text, and a failure shows "Will retry" rather than its reason.
    const std::vector<Case> cases = {
        {MessagesStep::unknown, AccessStep::needsFullDiskAccess, std::nullopt, S::attention("Needs Full Disk Access")},
        {MessagesStep::unknown, AccessStep::granted, std::nullopt, S::pending("Checking")},
        {MessagesStep::needsFullDiskAccess, AccessStep::granted, std::nullopt, S::attention("Needs Full Disk Access")},
        {MessagesStep::notSetUp, AccessStep::notNeeded, std::nullopt, S::pending("Not used on Linux")},
        {MessagesStep::ready, AccessStep::granted, LiveState::of(LiveKind::off), S::pending("Turned off")},
        {MessagesStep::ready, AccessStep::granted, LiveState::of(LiveKind::paused), S::pending("Paused")},
        {MessagesStep::ready, AccessStep::granted, LiveState::of(LiveKind::capturing), S::done("Archiving")},
        {MessagesStep::ready, AccessStep::granted, LiveState::of(LiveKind::waitingForImport), S::done("Ready")},
        {MessagesStep::ready, AccessStep::granted, LiveState::failed("The disk is full."), S::attention("Will retry")},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& each = cases[index];
        EXPECT_EQ(OnboardingSteps::messagesStatus(each.messages, each.access, each.live), each.expected) << "row " << index;
    }
    // These kinds have no wording of their own here and read as plain "Ready", even
    // needsFullDiskAccess, because the Messages step itself has already been found ready.
    for (const LiveKind kind : {LiveKind::needsFullDiskAccess, LiveKind::noMessages, LiveKind::watching})
        EXPECT_EQ(OnboardingSteps::messagesStatus(MessagesStep::ready, AccessStep::granted, LiveState::of(kind)),
                  S::done("Ready"));
    EXPECT_TRUE(OnboardingSteps::messagesBlockedByAccess(MessagesStep::unknown, AccessStep::needsFullDiskAccess));
    // A definite answer about Messages outranks the access step: with no database set up, granting
    // access would not help, so access is not what blocks it.
    EXPECT_FALSE(OnboardingSteps::messagesBlockedByAccess(MessagesStep::notSetUp, AccessStep::needsFullDiskAccess));
}

TEST(OnboardingSteps, BackupCard) {
    backupkit::BackupDescriptor phone = descriptor("Ann's iPhone");
    // Adds " · encrypted" after the device name in the ready row's status.
    phone.isEncrypted = true;
    // Shared by the ready, unknown and waiting rows. The text gives way only to a backup in
    // progress or to the reason why one cannot be read.
    const QString usual = QStringLiteral(
        "When you want to free space on your iPhone, make a backup of it on this computer. Cobaltmere uses the "
        "backup to check what is safe to remove from the phone.");
    struct Case {
        BackupStep step;
        OnboardingStepStatus status;
        QString text;
        // True for the two rows whose status asks for attention, false for the done and pending
        // ones.
        bool prominent;
    };
    const std::vector<Case> cases = {
        {BackupStep::inProgress(phone), OnboardingStepStatus::attention("Backing up"),
         QStringLiteral("Backing up\u2026 Cobaltmere will import when the backup finishes."), true},
        {BackupStep::ready(phone), OnboardingStepStatus::done(QStringLiteral("Ann's iPhone \u00B7 encrypted")), usual, false},
        {BackupStep::unreadable("Info.plist is not a property list."), OnboardingStepStatus::attention("Could not be read"),
         QStringLiteral("Info.plist is not a property list."), true},
        {BackupStep::unknown(), OnboardingStepStatus::pending("Later"), usual, false},
        {BackupStep::waiting(), OnboardingStepStatus::pending("Later"), usual, false},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto card = OnboardingSteps::backupCard(cases[index].step);
        EXPECT_EQ(card.status, cases[index].status) << "row " << index;
        EXPECT_EQ(card.text, cases[index].text) << "row " << index;
        EXPECT_EQ(card.prominent, cases[index].prominent) << "row " << index;
    }
}

TEST(OnboardingSteps, FootnoteAndStartButton) {
    // The arguments are weighed from left to right. The first wins even when all three are true,
    // the second beats the third, and with none set the footnote asks for access or a chosen
    // folder.
    EXPECT_EQ(OnboardingSteps::footnote(true, true, true), "Archiving your messages. They appear in a moment.");
    // Checks only the opening words, so the rest of the sentence may change without touching this
    // test.
    EXPECT_TRUE(OnboardingSteps::footnote(false, true, true).startsWith("Cobaltmere reads a private copy"));
    EXPECT_EQ(OnboardingSteps::footnote(false, false, true),
              "The import only reads the backup. Cobaltmere writes the archive on this computer.");
    EXPECT_EQ(OnboardingSteps::footnote(false, false, false),
              "Grant Full Disk Access to start, or import an iPhone backup from a folder you choose.");

    using Button = OnboardingSteps::StartButton;
    // Capture possible (even with a backup ready): Start Archiving, unless a pass runs.
    Button button = OnboardingSteps::startButton(true, true, false, false, true);
    EXPECT_EQ(button.action, Button::Action::startArchiving);
    EXPECT_TRUE(button.enabled);
    EXPECT_EQ(button.help, "Archive this Mac's messages now");
    // The third argument is the running pass. It disables the button but does not turn it into an
    // import button.
    EXPECT_FALSE(OnboardingSteps::startButton(true, false, true, false, true).enabled);
    // Nothing can start: a disabled Start Archiving.
    button = OnboardingSteps::startButton(false, false, false, false, true);
    EXPECT_EQ(button.title, "Start Archiving");
    EXPECT_EQ(button.symbol, "tray.and.arrow.down");
    EXPECT_FALSE(button.enabled);
    // With nothing possible the button keeps the title for archiving, and its help says what is
    // still missing.
    EXPECT_EQ(button.help, "Available once Cobaltmere can read this Mac's Messages");
    // Only an import: Import Backup…, disabled while one runs or the command has no handler.
    button = OnboardingSteps::startButton(false, true, false, false, true);
    EXPECT_EQ(button.action, Button::Action::importBackup);
    EXPECT_EQ(button.title, "Import Backup\u2026");
    EXPECT_EQ(button.symbol, "iphone.and.arrow.forward");
    EXPECT_TRUE(button.enabled);
    EXPECT_EQ(button.help, "Import the newest backup");
    // The fourth argument is the running import. The next line leaves it false and clears the
    // fifth, the command's handler; either one alone is enough to disable the button.
    EXPECT_FALSE(OnboardingSteps::startButton(false, true, false, true, true).enabled);
    EXPECT_FALSE(OnboardingSteps::startButton(false, true, false, false, false).enabled);
}

TEST(OnboardingSteps, SpokenStatusAndArchiveStatus) {
    // The state is spoken before the text, since "Later" or "Backing up" alone would not say
    // whether anything is needed.
    EXPECT_EQ(OnboardingStepStatus::pending("Later").spoken(), "Pending, Later");
    EXPECT_EQ(OnboardingStepStatus::done("Ready").spoken(), "Done, Ready");
    EXPECT_EQ(OnboardingStepStatus::attention("Backing up").spoken(), "Needs attention, Backing up");
    EXPECT_EQ(OnboardingSteps::archiveStatus(ArchiveStep::ready("/a")), OnboardingStepStatus::done("Ready"));
    // The reason "why" is not part of the status; the short text is the same for each reason.
    EXPECT_EQ(OnboardingSteps::archiveStatus(ArchiveStep::needsArchive("/a", "why")),
              OnboardingStepStatus::attention("Choose another folder"));
}

// Choosing where the archive lives.

struct ChoiceRecorder {
    // Text, kind and seconds on screen, in the order in which they were posted.
    std::vector<std::tuple<QString, Toast::Kind, double>> toasts;
    std::vector<std::filesystem::path> configured;
    int refreshes = 0;

    // The callbacks write into this recorder, so it has to outlive the choice. The picked folder
    // is copied into its callback and may be a temporary.
    ArchiveFolderChoice::Environment environment(std::optional<std::filesystem::path> picked,
                                                 const std::filesystem::path& home) {
        // makeFolder and probeLimit stay at their own defaults, so unless a test replaces them an
        // accepted choice makes a real folder on disk.
        ArchiveFolderChoice::Environment environment;
        environment.pickFolder = [picked] { return picked; };
        // An empty answer accepts the folder. Tests of refusal replace this callback.
        environment.refusal = [](const std::filesystem::path&) { return std::optional<Refusal>(); };
        environment.configure = [this](const std::filesystem::path& root) { configured.push_back(root); };
        environment.refreshModel = [this] { ++refreshes; };
        environment.post = [this](const QString& text, Toast::Kind kind, double seconds) {
            toasts.emplace_back(text, kind, seconds);
        };
        // Used for shortening paths in the toasts to "~".
        environment.home = home;
        return environment;
    }
};

// A choice as the first-run window makes it, waited for to its end (and the discarding of a
// folder it no longer needs with it).
ArchiveFolderChoice::Outcome chooseNow(const ArchiveFolderChoice::Environment& environment, SettingsStore& settings,
                                       std::optional<std::filesystem::path>& made) {
    // The window that the choice belongs to. It must stay alive until the outcome has arrived,
    // which is why it is declared before the wait.
    QObject window;
    std::optional<ArchiveFolderChoice::Outcome> outcome;
    ArchiveFolderChoice::choose(environment, settings, made, &window,
                                [&](ArchiveFolderChoice::Outcome ended) { outcome = ended; });
    // choose reports its outcome through the callback, possibly after it has returned, so the
    // result cannot be read straight after the call.
    testing::waitFor([&] { return outcome.has_value(); });
    // Removing a folder that is no longer needed runs in the background after the outcome. Without
    // this wait, a check of the disk could come too early.
    waitForBackgroundWork();
    // If no outcome came, the result reads as cancelled, which fails the tests that expect any
    // other ending.
    return outcome.value_or(ArchiveFolderChoice::Outcome::cancelled);
}

ArchiveFolderChoice::Outcome chooseNow(const ArchiveFolderChoice::Environment& environment, SettingsStore& settings) {
    // Starts empty and is thrown away, for tests that make one choice and do not follow the folder
    // it made.
    std::optional<std::filesystem::path> made;
    return chooseNow(environment, settings, made);
}

class ArchiveFolderChoiceTest : public ::testing::Test {
protected:
    TempDirectory home;
    SettingsStore settings{std::filesystem::path()};
    ChoiceRecorder recorder;
    std::filesystem::path earlier;
    std::optional<std::filesystem::path> made;

    void SetUp() override {
        earlier = home.path() / "Earlier";
        std::filesystem::create_directories(earlier);
        // Starts with a choice already stored, so that "unchanged" can be told apart from "never
        // set".
        ArchiveLocation::storeChosenRoot(settings, earlier);
    }
    // Covers the stored choice, the configured host and the model's refreshes. Toasts are left to
    // each test, because a cancelled choice posts none and a refused one posts its reason.
    void expectUnchanged() {
        EXPECT_EQ(ArchiveLocation::chosenRoot(settings), earlier);
        EXPECT_TRUE(recorder.configured.empty());
        EXPECT_EQ(recorder.refreshes, 0);
    }
};

TEST_F(ArchiveFolderChoiceTest, CancelChangesNothingAndSaysNothing) {
    EXPECT_EQ(chooseNow(recorder.environment(std::nullopt, home.path()), settings),
              ArchiveFolderChoice::Outcome::cancelled);
    expectUnchanged();
    EXPECT_TRUE(recorder.toasts.empty());
}

TEST_F(ArchiveFolderChoiceTest, AFolderHoldingAnArchiveIsUsedAsItIs) {
    const auto existing = home.path() / "Old Archive";
    std::filesystem::create_directories(existing);
    // The presence of this file marks the folder as an archive; an empty JSON object is enough.
    std::ofstream(existing / "ARCHIVE_INFO.json") << "{}";
    EXPECT_EQ(chooseNow(recorder.environment(existing, home.path()), settings),
              ArchiveFolderChoice::Outcome::chosen);
    EXPECT_EQ(ArchiveLocation::chosenRoot(settings), existing);
    // The picked folder itself becomes the root, without "Cobaltmere Archive" added below it.
    EXPECT_EQ(recorder.configured, std::vector{existing});
    EXPECT_FALSE(std::filesystem::exists(existing / "Cobaltmere Archive"));
    ASSERT_EQ(recorder.toasts.size(), 1u);
    EXPECT_EQ(std::get<0>(recorder.toasts[0]), "The archive will be kept in ~/Old Archive.");
}

// An empty folder gets its archive folder made now, or the choice could not be remembered.
TEST_F(ArchiveFolderChoiceTest, AnEmptyFolderGetsItsArchiveFolderMadeAndRemembered) {
    const auto picked = home.path() / "Documents" / "Empty";
    std::filesystem::create_directories(picked);
    EXPECT_EQ(chooseNow(recorder.environment(picked, home.path()), settings),
              ArchiveFolderChoice::Outcome::chosen);
    const auto root = picked / "Cobaltmere Archive";
    ASSERT_TRUE(std::filesystem::is_directory(root));
    struct stat info {};
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    // The mask drops the file type bits. 0700 leaves the archive to its owner and shuts out group
    // and others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(ArchiveLocation::chosenRoot(settings), root);
    EXPECT_EQ(recorder.configured, std::vector{root});
    // The model is told once to look again, so that its archive step follows the new root.
    EXPECT_EQ(recorder.refreshes, 1);
    ASSERT_EQ(recorder.toasts.size(), 1u);
    // A success stays for 3 seconds, while refusals stay for 7 to leave time for reading the
    // reason.
    EXPECT_EQ(recorder.toasts[0],
              std::make_tuple(QStringLiteral("The archive will be kept in ~/Documents/Empty/Cobaltmere Archive."),
                              Toast::Kind::success, 3.0));
}

TEST_F(ArchiveFolderChoiceTest, ARefusedFolderSaysWhyAndKeepsTheOldChoice) {
    const auto picked = home.path() / "Dropbox";
    std::filesystem::create_directories(picked);
    auto environment = recorder.environment(picked, home.path());
    std::filesystem::path asked;
    environment.refusal = [&asked](const std::filesystem::path& root) {
        // Records which path was checked. It must be the archive folder that would be made, not
        // the folder the owner picked, and chooseNow returns only after the check is done.
        asked = root;
        return std::optional(Refusal::syncedFolder("Dropbox"));
    };
    EXPECT_EQ(chooseNow(environment, settings), ArchiveFolderChoice::Outcome::refused);
    EXPECT_EQ(asked, picked / "Cobaltmere Archive");
    expectUnchanged();
    // A refusal leaves nothing behind in the picked folder.
    EXPECT_FALSE(std::filesystem::exists(picked / "Cobaltmere Archive"));
    ASSERT_EQ(recorder.toasts.size(), 1u);
    EXPECT_TRUE(std::get<0>(recorder.toasts[0]).startsWith("Dropbox can move files off this computer"));
    EXPECT_EQ(std::get<1>(recorder.toasts[0]), Toast::Kind::failure);
    EXPECT_EQ(std::get<2>(recorder.toasts[0]), 7.0);
}

TEST_F(ArchiveFolderChoiceTest, AFolderThatCannotBeMadeSaysWhyAndKeepsTheOldChoice) {
    const auto picked = home.path() / "Full";
    std::filesystem::create_directories(picked);
    auto environment = recorder.environment(picked, home.path());
    environment.makeFolder = [](const std::filesystem::path& folder) {
        // Stands in for a full disk. The toast takes the system's text for the error code, "No
        // space left on device", and not the word "mkdir" or the path.
        throw std::filesystem::filesystem_error("mkdir", folder, std::make_error_code(std::errc::no_space_on_device));
    };
    EXPECT_EQ(chooseNow(environment, settings), ArchiveFolderChoice::Outcome::notMade);
    // The failure comes before anything is stored or configured, so the earlier archive stays in
    // use.
    expectUnchanged();
    ASSERT_EQ(recorder.toasts.size(), 1u);
    EXPECT_EQ(std::get<0>(recorder.toasts[0]), "The archive folder could not be made (No space left on device).");
    EXPECT_EQ(std::get<1>(recorder.toasts[0]), Toast::Kind::failure);
}

// A folder on a disk that hangs: the window keeps turning while the folder is looked at, the
// choice is refused in plain words once the look's limit passes, and when the disk answers at
// last the folder the late look made goes again, since nothing was chosen.
TEST_F(ArchiveFolderChoiceTest, AFolderOnADiskThatDoesNotAnswerNeverHoldsTheWindowAndChangesNothing) {
    const auto picked = home.path() / "Frozen";
    std::filesystem::create_directories(picked);
    testing::SilentDisk disk;
    disk.silence();
    auto environment = recorder.environment(picked, home.path());
    // The look at the folder goes through the silent disk, so it gives no answer until
    // disk.answer() below.
    environment.refusal = disk.refusal();
    // Shorter than the 400 ms during which the event loop is watched, so both the hanging look and
    // the passing of its limit fall inside the measurement.
    environment.probeLimit = std::chrono::milliseconds(200);
    // Atomic because the folder is made away from the GUI thread, while the test reads the count
    // on it.
    std::atomic<int> makes = 0;
    environment.makeFolder = [&makes](const std::filesystem::path& folder) {
        ArchiveFolderChoice::makePrivateFolder(folder);
        // Counted only after the folder exists. The wait for its removal below would otherwise
        // succeed at once, before the late look had made anything.
        ++makes;
    };
    QObject window;
    std::optional<ArchiveFolderChoice::Outcome> outcome;
    // Measures the longest pause between turns of the event loop while the choice is started and
    // left hanging. A look on the GUI thread would show as one long gap.
    const auto gap = testing::longestGap(
        [&] {
            ArchiveFolderChoice::choose(environment, settings, made, &window,
                                        [&](ArchiveFolderChoice::Outcome ended) { outcome = ended; });
        },
        std::chrono::milliseconds(400));
    EXPECT_LT(gap, testing::kSilenceShown) << "the folder was looked at on the GUI thread";
    testing::waitFor([&] { return outcome.has_value(); });
    EXPECT_EQ(outcome, ArchiveFolderChoice::Outcome::refused);
    expectUnchanged();
    ASSERT_EQ(recorder.toasts.size(), 1u);
    // The refusal for a disk that does not answer is worded and timed like any other refusal.
    EXPECT_EQ(recorder.toasts[0],
              std::make_tuple(linuxWording(QString::fromStdString(Refusal::notAnswering().description())),
                              Toast::Kind::failure, 7.0));

    disk.answer();
    // The look was given up but not stopped. Once the disk answers it goes on and makes the
    // folder, so the test waits for that first and for the removal second.
    testing::waitFor([&] { return makes.load() == 1; });
    testing::waitFor([&] { return !std::filesystem::exists(picked / "Cobaltmere Archive"); });
    // The late result must not turn into a choice after the owner has already been told that it
    // was refused.
    expectUnchanged();
    // Nothing is kept as a folder made by a choice, so a later choice has nothing to discard.
    EXPECT_FALSE(made);
}

// The first run's folder, chosen at one launch and changed at the next (whose host remembers
// nothing): the empty archive folder the first choice made goes; one the owner made stays.
TEST(ArchiveFolderChoiceAcrossLaunches, TheEmptyFolderAChoiceMadeGoesWhenTheChoiceChangesAfterARelaunch) {
    TempDirectory home;
    // A real file, because the settings are the only thing passed from one launch to the next.
    const std::filesystem::path file = home.path() / "settings.json";
    ChoiceRecorder recorder;
    // Plays one launch: a new store read from the file and an empty record of what was made. Which
    // folder an earlier choice made can therefore be known only from the settings.
    const auto chooseAtALaunch = [&](const std::filesystem::path& picked) {
        SettingsStore settings(file);
        std::optional<std::filesystem::path> made;
        const auto outcome = chooseNow(recorder.environment(picked, home.path()), settings, made);
        // Writes the settings out before the store goes, so that the next call reads this launch's
        // choice.
        settings.flush();
        return outcome;
    };
    const auto first = home.path() / "First";
    const auto second = home.path() / "Second";
    const auto owners = home.path() / "Owners";
    for (const auto& folder : {first, second, owners}) std::filesystem::create_directories(folder);
    // The owner made this archive folder, empty, by hand.
    std::filesystem::create_directories(owners / "Cobaltmere Archive");

    ASSERT_EQ(chooseAtALaunch(first), ArchiveFolderChoice::Outcome::chosen);
    ASSERT_TRUE(std::filesystem::is_directory(first / "Cobaltmere Archive"));
    // Choosing the second folder is what removes the first one's empty archive folder. The picked
    // folder above it stays.
    ASSERT_EQ(chooseAtALaunch(second), ArchiveFolderChoice::Outcome::chosen);
    EXPECT_FALSE(std::filesystem::exists(first / "Cobaltmere Archive")) << "the folder the first choice made stayed";
    EXPECT_TRUE(std::filesystem::is_directory(first));
    ASSERT_EQ(chooseAtALaunch(owners), ArchiveFolderChoice::Outcome::chosen);
    EXPECT_FALSE(std::filesystem::exists(second / "Cobaltmere Archive"));
    // Makes the first archive folder anew and leaves the owner's alone. Both kinds are empty, so
    // emptiness cannot be what decides; what counts is whether a choice made the folder.
    ASSERT_EQ(chooseAtALaunch(first), ArchiveFolderChoice::Outcome::chosen);
    EXPECT_TRUE(std::filesystem::is_directory(owners / "Cobaltmere Archive")) << "a folder the owner made was removed";
    // A folder put at the remembered place since is not the one made: it stays.
    // Made while the first still exists, so it cannot have its inode.
    std::filesystem::create_directories(home.path() / "Other");
    // Removes a folder only when it is empty, and the result must be true, which shows that the
    // last choice did make it.
    ASSERT_TRUE(std::filesystem::remove(first / "Cobaltmere Archive"));
    // A rename keeps the inode, so the remembered path now leads to a different folder from the
    // one that was recorded.
    std::filesystem::rename(home.path() / "Other", first / "Cobaltmere Archive");
    // Leaving the first folder again would normally discard its archive folder. The path still
    // matches, but the folder is another one, so it has to stay.
    ASSERT_EQ(chooseAtALaunch(second), ArchiveFolderChoice::Outcome::chosen);
    EXPECT_TRUE(std::filesystem::is_directory(first / "Cobaltmere Archive"));
}

TEST(DisplayPath, TheHomeFolderIsWrittenAsTilde) {
    EXPECT_EQ(displayPath("/home/ann/Archive", "/home/ann"), "~/Archive");
    // A slash at the end of the home path makes no difference, and home itself becomes "~" with
    // nothing after it.
    EXPECT_EQ(displayPath("/home/ann", "/home/ann/"), "~");
    // Whole path parts are compared: "/home/annette" begins with the letters of "/home/ann" but
    // does not lie inside it. A plain prefix test would give "~ette/Archive".
    EXPECT_EQ(displayPath("/home/annette/Archive", "/home/ann"), "/home/annette/Archive");
    EXPECT_EQ(displayPath("/media/disk/Archive", "/home/ann"), "/media/disk/Archive");
}

}  // namespace
}  // namespace cobaltmere::app
