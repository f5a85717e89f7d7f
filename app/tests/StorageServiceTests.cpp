#include "AppTestEnvironment.h"
#include "ArchiveRows.h"

#include "App/ArchiveHost.h"
#include "App/ArchiveWriteGate.h"
#include "App/CobaltmereApp.h"
#include "Archive/Archive.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "Storage/StorageOperationsModel.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Support/WorkerPools.h"
#include "Views/Imports/ImportFlow.h"
#include "Views/Settings/SettingsPane.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Settings/StorageSettingsPane.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/ImmovableFile.h"
#include "TestSupport/TempDirectory.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThreadPool>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using testsupport::FixtureArchive;
using testsupport::ImmovableFile;
using testsupport::TempDirectory;
using testing::waitFor;

// Opens when the test says so; the copy waits on it after it has begun.
struct Latch {
    std::mutex mutex;
    std::condition_variable opened;
    bool isOpen = false;
    std::atomic<bool> reached{false};
    void open() {
        {
            const std::lock_guard lock(mutex);
            isOpen = true;
        }
        opened.notify_all();
    }
    void wait() {
        reached = true;
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return isOpen; });
    }
};

class PickingChooser final : public FolderChooser {
public:
    explicit PickingChooser(fs::path folder) : folder_(std::move(folder)) {}
    // Runs while the "dialog" is open, inside its own loop.
    std::function<void()> whileOpen;
    QPointer<QWidget> parentSeen;
    std::optional<fs::path> chooseFolder(QWidget* parent, const Request&) override {
        parentSeen = parent;
        if (whileOpen) {
            QEventLoop loop;
            QTimer::singleShot(0, &loop, [&] {
                whileOpen();
                // What a pane's deleteLater leaves is deleted inside this loop, as it is under a
                // real dialog's.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                loop.quit();
            });
            loop.exec();
        }
        return folder_;
    }

private:
    fs::path folder_;
};

class NoChooserHere final : public FolderChooser {
public:
    std::optional<fs::path> chooseFolder(QWidget*, const Request&) override { return std::nullopt; }
};

ArchiveHost::Environment onThisDisk() {
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    environment.refusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    return environment;
}

// An application as far as storage goes: a host over a small archive, its settings, its
// toasts and its storage operations, whose copy waits on `latch` once it has begun.
class StorageService : public ::testing::Test {
protected:
    void SetUp() override {
        fixture_.storeBlob("the one attachment");
        const auto chat = fixture_.addChat({.guid = "iMessage;-;+15550001"});
        fixture_.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
        fixture_.close();
        old_ = fixture_.root();
        settings_ = std::make_unique<SettingsStore>(settingsFile());
        host_ = std::make_unique<ArchiveHost>(onThisDisk(), ArchiveHost::Services{});
        host_->configure(old_, false, {"/bin/cobaltmere"});
        waitFor([&] { return host_->state().kind() == ArchiveHost::State::Kind::open; });

        StorageOperationsModel::Host operations = StorageOperationsModel::Host::of(*host_, *settings_);
        operations.placeRefusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        operations.copy = [this](const fs::path& from, const fs::path& to,
                                 const archive::ArchiveMover::Options& options) {
            latch_.wait();
            return archive::ArchiveMover::copy(from, to, options);
        };
        host_->setStorage(std::make_unique<StorageOperationsModel>(std::move(operations), toasts_));
    }
    void TearDown() override {
        latch_.open();
        if (host_ && host_->storage()) waitFor([&] { return !host_->storage()->running(); });
    }
    fs::path settingsFile() const { return elsewhere_.path() / "settings" / "suite.json"; }
    fs::path destination() const { return elsewhere_.path() / "Cobaltmere Archive"; }
    StorageOperationsModel& storage() { return *host_->storage(); }
    // Starts a move into `elsewhere_` and waits until its copy has begun (writes are held then).
    void startMove(PickingChooser& chooser, QWidget* parent = nullptr) {
        storage().move(chooser, parent);
        waitFor([&] { return latch_.reached.load(); });
        ASSERT_TRUE(ArchiveWriteGate::shared().isHeld(old_));
    }
    // A stopped move: its copy gone, the archive where it was and writes let go there.
    void expectCancelledWithNothingMoved() {
        ASSERT_TRUE(storage().outcome());
        EXPECT_EQ(storage().outcome()->text.toStdString(),
                  "The archive was not moved: the move was cancelled. It is still where it was, unchanged.");
        EXPECT_FALSE(fs::exists(destination()));
        EXPECT_EQ(host_->root(), old_);
        EXPECT_FALSE(ArchiveLocation::chosenRoot(*settings_));
        EXPECT_FALSE(ArchiveWriteGate::shared().isHeld(old_));
    }
    void finishMove() {
        latch_.open();
        waitFor([&] { return !storage().running(); });
        waitFor([&] { return host_->state().kind() == ArchiveHost::State::Kind::open; });
    }

    FixtureArchive fixture_;
    TempDirectory elsewhere_;
    fs::path old_;
    Latch latch_;
    ToastCenter toasts_;
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<ArchiveHost> host_;
};

TEST_F(StorageService, AMoveLeftForAnotherPaneEndsInTheNewFolderRememberedWithItsToast) {
    PickingChooser chooser(elsewhere_.path());
    SettingsView::Context context;
    context.settings = settings_.get();
    context.host = host_.get();
    context.toasts = &toasts_;
    context.folderChooser = &chooser;
    SettingsView view(context);
    view.select(SettingsPane::storage);
    ASSERT_NE(dynamic_cast<StorageSettingsPane*>(view.currentPane()), nullptr);

    startMove(chooser, view.window());
    // The owner goes to General while the copy runs: the Storage pane is deleted.
    QPointer<QWidget> storagePane = view.currentPane();
    view.select(SettingsPane::general);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(storagePane.isNull());

    // Coming back while it still runs shows its progress, and no button can start another.
    view.select(SettingsPane::storage);
    auto* pane = dynamic_cast<StorageSettingsPane*>(view.currentPane());
    ASSERT_NE(pane, nullptr);
    EXPECT_FALSE(pane->operations().progressBlock()->isHidden());
    EXPECT_EQ(pane->operations().progressTitle()->text().toStdString(), "Copying the archive…");
    for (int row = 0; row < 5; ++row) EXPECT_FALSE(pane->operations().button(row)->isEnabled()) << row;

    // Left for General again, the move ends with nothing of Storage on screen.
    view.select(SettingsPane::general);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    finishMove();
    ASSERT_TRUE(storage().outcome());
    EXPECT_TRUE(storage().outcome()->succeeded) << storage().outcome()->text.toStdString();
    EXPECT_EQ(host_->root(), destination());
    EXPECT_EQ(storage().oldCopy(), old_);
    ASSERT_TRUE(toasts_.current());
    EXPECT_EQ(toasts_.current()->text.toStdString(), "Archive moved and verified.");

    // Shown again, the pane names the new folder and the old copy, with every button usable.
    view.select(SettingsPane::storage);
    pane = dynamic_cast<StorageSettingsPane*>(view.currentPane());
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->folderLabel()->fullText().toStdString(), destination().string());
    EXPECT_FALSE(pane->operations().oldCopyRow()->isHidden());
    EXPECT_TRUE(pane->operations().button(1)->isEnabled());

    // A relaunch reads the new place back from the settings file.
    settings_.reset();
    const SettingsStore relaunched(settingsFile());
    EXPECT_EQ(ArchiveLocation::chosenRoot(relaunched), destination());
}

TEST_F(StorageService, DecisionsMadeDuringAMoveAreInTheArchiveInUseAfterIt) {
    PickingChooser chooser(elsewhere_.path());
    startMove(chooser);

    // A name accepted, a rename, both asked for while the copy runs.
    std::vector<std::string> outcomes;
    host_->writeNames(
        [](archive::Archive& archive) {
            archive::setContactOverrideForValue(archive, "+15550001", "Ann Example",
                                                archive::ArchiveDate(std::chrono::seconds(1'700'000'000)));
        },
        [&](std::exception_ptr error) { outcomes.push_back(error ? "failed" : "accepted"); });
    host_->rename("+15550002", std::string("Bo Example"),
                  [&](std::exception_ptr error) { outcomes.push_back(error ? "failed" : "renamed"); });
    // A writer already on a worker when the move began (a Find Names pass about to save, a
    // cleanup checklist) waits at the gate and is sent to the new place.
    auto late = std::async(std::launch::async, [&] { return ArchiveWriteGate::shared().enter(old_).root(); });
    EXPECT_EQ(late.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    QCoreApplication::processEvents();
    EXPECT_TRUE(outcomes.empty());

    finishMove();
    waitFor([&] { return outcomes.size() == 2; });
    EXPECT_EQ(outcomes, (std::vector<std::string>{"accepted", "renamed"}));
    EXPECT_EQ(late.get(), destination());
    EXPECT_EQ(testing::overrideNamesIn(destination()), (std::vector<std::string>{"Ann Example", "Bo Example"}));
    EXPECT_TRUE(testing::overrideNamesIn(old_).empty());
}

TEST_F(StorageService, MoveArchiveThenAnotherPaneChosenWhileTheFolderDialogIsOpen) {
    PickingChooser chooser(elsewhere_.path());
    SettingsView::Context context;
    context.settings = settings_.get();
    context.host = host_.get();
    context.toasts = &toasts_;
    context.folderChooser = &chooser;
    SettingsView view(context);
    view.select(SettingsPane::storage);
    auto* pane = dynamic_cast<StorageSettingsPane*>(view.currentPane());
    ASSERT_NE(pane, nullptr);
    QPointer<QWidget> paneAlive(pane);
    // The Names panel's "Change places in Settings…" writes the selection while the dialog is up.
    chooser.whileOpen = [&] { settings_->set(kSelectedPaneKey, std::string(rawValue(SettingsPane::names))); };
    pane->operations().button(0)->click();
    waitFor([&] { return latch_.reached.load(); });
    EXPECT_TRUE(paneAlive.isNull());
    // The dialog's parent lived through its loop: it is the window, not the pane.
    EXPECT_FALSE(chooser.parentSeen.isNull());
    EXPECT_EQ(chooser.parentSeen.data(), view.window());
    finishMove();
    EXPECT_TRUE(storage().outcome() && storage().outcome()->succeeded);
    EXPECT_EQ(host_->root(), destination());
}

TEST_F(StorageService, QuitAnywayDuringAMoveUndoesTheCopyAndKeepsTheOldArchive) {
    PickingChooser chooser(elsewhere_.path());
    startMove(chooser);
    storage().cancelMove();
    latch_.open();
    waitFor([&] { return !storage().running(); });
    expectCancelledWithNothingMoved();
}

TEST_F(StorageService, AStoppedMoveSaysItIsStoppingUntilItHasEnded) {
    PickingChooser chooser(elsewhere_.path());
    startMove(chooser);
    int ends = 0;
    QObject::connect(&storage(), &StorageOperationsModel::ended, [&] { ++ends; });
    storage().cancelMove();
    // Said at once, before the copying worker has seen the stop.
    ASSERT_TRUE(storage().running());
    EXPECT_EQ(storage().running()->title.toStdString(), "Stopping the move and removing the copy…");
    EXPECT_TRUE(storage().isStopping());
    EXPECT_TRUE(storage().isMoving());
    latch_.open();
    waitFor([&] { return ends == 1; });
    EXPECT_FALSE(storage().isMoving());
    EXPECT_FALSE(storage().running());
    EXPECT_FALSE(fs::exists(destination()));
}

// A stop that comes after the copy has returned, before its ending switches to it: the copy is
// removed and nothing moves.
TEST_F(StorageService, AStopAfterTheCopyReturnedUndoesItAndNothingMoves) {
    StorageOperationsModel::Host operations = StorageOperationsModel::Host::of(*host_, *settings_);
    operations.placeRefusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    operations.copy = [this](const fs::path& from, const fs::path& to, const archive::ArchiveMover::Options& options) {
        auto copied = archive::ArchiveMover::copy(from, to, options);
        // Queued ahead of the move's ending, which the same worker posts after this returns.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [this] { storage().cancelMove(); }, Qt::QueuedConnection);
        return copied;
    };
    host_->setStorage(std::make_unique<StorageOperationsModel>(std::move(operations), toasts_));
    PickingChooser chooser(elsewhere_.path());
    storage().move(chooser, nullptr);
    waitFor([&] { return !storage().isMoving(); });
    expectCancelledWithNothingMoved();
    EXPECT_FALSE(storage().oldCopy());
}

// The copy of a stopped move cannot be removed: the move says so, with its place, instead of
// promising it gone, and the next launch removes it.
TEST_F(StorageService, ACopyThatCouldNotBeRemovedIsSaidAndRemovedAtTheNextLaunch) {
    std::unique_ptr<ImmovableFile> immovable;
    StorageOperationsModel::Host operations = StorageOperationsModel::Host::of(*host_, *settings_);
    operations.placeRefusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    operations.home = elsewhere_.path();
    operations.copy = [&](const fs::path& from, const fs::path& to, const archive::ArchiveMover::Options& options) {
        auto copied = archive::ArchiveMover::copy(from, to, options);
        immovable = std::make_unique<ImmovableFile>(to / "ARCHIVE_INFO.json");
        QMetaObject::invokeMethod(QCoreApplication::instance(), [this] { storage().cancelMove(); }, Qt::QueuedConnection);
        return copied;
    };
    host_->setStorage(std::make_unique<StorageOperationsModel>(std::move(operations), toasts_));
    PickingChooser chooser(elsewhere_.path());
    storage().move(chooser, nullptr);
    waitFor([&] { return !storage().isMoving(); });
    if (!immovable || !immovable->isSet()) GTEST_SKIP() << "this file system keeps no immutable flag";
    ASSERT_TRUE(storage().outcome());
    EXPECT_EQ(storage().outcome()->text.toStdString(),
              "The archive was not moved: the move was cancelled. It is still where it was, unchanged. The unfinished "
              "copy at ~/Cobaltmere Archive could not be removed. Cobaltmere tries again at its next launch.");
    EXPECT_EQ(host_->root(), old_);
    EXPECT_EQ(storage().host().rememberedLeftCopy(), destination());

    immovable->clear();
    host_->setStorage(nullptr);
    host_->setStorage(
        std::make_unique<StorageOperationsModel>(StorageOperationsModel::Host::of(*host_, *settings_), toasts_));
    waitFor([&] { return !fs::exists(destination()) && !storage().host().rememberedLeftCopy(); });
}

// The folder a move chooses is remembered as a copy an earlier move left there (the owner has
// emptied it by hand since). The move that succeeds there forgets the record as it ends, in the
// settings file itself, whoever holds its operations: here a Storage pane's own, made as the
// pane makes them when the host holds none, so that no host's reopening forgets it instead. The
// next launch removes nothing of the archive that lives there now.
TEST_F(StorageService, ASuccessfulMoveForgetsTheLeftCopyItNamesAsItEnds) {
    constexpr const char* leftCopySetting = "storage.leftCopy";
    settings_->set(leftCopySetting, destination().string());
    ASSERT_TRUE(settings_->flush());
    host_->setStorage(nullptr);
    StorageOperationsModel::Host made = StorageOperationsModel::Host::of(*host_, *settings_);
    made.placeRefusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    auto panesOwn = std::make_unique<StorageOperationsModel>(std::move(made), toasts_);
    PickingChooser chooser(elsewhere_.path());
    panesOwn->move(chooser, nullptr);
    waitFor([&] { return !panesOwn->isMoving(); });
    ASSERT_TRUE(panesOwn->outcome());
    ASSERT_TRUE(panesOwn->outcome()->succeeded) << panesOwn->outcome()->text.toStdString();
    EXPECT_EQ(host_->root(), destination());
    EXPECT_FALSE(settings_->value(leftCopySetting));
    EXPECT_FALSE(SettingsStore(settingsFile()).value(leftCopySetting)) << "the record is forgotten only in memory";

    // The next launch: the settings read again from their file, a new model over them.
    waitFor([&] { return host_->state().kind() == ArchiveHost::State::Kind::open; });
    ASSERT_TRUE(longWorkPool().waitForDone(static_cast<int>(testing::patience.count())));
    panesOwn.reset();
    settings_ = std::make_unique<SettingsStore>(settingsFile());
    host_->setStorage(
        std::make_unique<StorageOperationsModel>(StorageOperationsModel::Host::of(*host_, *settings_), toasts_));
    ASSERT_TRUE(longWorkPool().waitForDone(static_cast<int>(testing::patience.count())));
    testing::deliverPosted();
    EXPECT_FALSE(settings_->value(leftCopySetting));
    ASSERT_TRUE(fs::exists(destination() / "archive.sqlite")) << "the archive moved there was removed";
    auto moved = archive::Archive::open(destination(), archive::Archive::Mode::readOnly, "0.0.0-test");
    EXPECT_EQ(moved->connection.scalarInt("SELECT count(*) FROM message"), 1);
    moved->close();
}

TEST_F(StorageService, TheOldCopyIsOfferedAgainAfterARelaunchUntilItIsGone) {
    PickingChooser chooser(elsewhere_.path());
    startMove(chooser);
    finishMove();
    ASSERT_EQ(storage().oldCopy(), old_);

    // A relaunch: the settings read again from their file, a new model.
    const auto relaunch = [&] {
        host_->setStorage(nullptr);
        settings_.reset();
        settings_ = std::make_unique<SettingsStore>(settingsFile());
        host_->setStorage(
            std::make_unique<StorageOperationsModel>(StorageOperationsModel::Host::of(*host_, *settings_), toasts_));
    };
    relaunch();
    waitFor([&] { return storage().oldCopy() == old_; });

    // The owner removed the old folder by hand: the next launch forgets it.
    fs::remove_all(old_);
    relaunch();
    waitFor([&] { return !settings_->value("storage.oldCopyBookmarks"); });
    QCoreApplication::processEvents();
    EXPECT_FALSE(storage().oldCopy());
    relaunch();
    testing::letTimersRun(std::chrono::milliseconds(50));
    EXPECT_FALSE(storage().oldCopy());
}

TEST_F(StorageService, AnOldCopyDeletedIsNotOfferedAgainButOneKeptIs) {
    PickingChooser chooser(elsewhere_.path());
    startMove(chooser);
    finishMove();
    ASSERT_EQ(storage().oldCopy(), old_);
    // Something written to the old copy after the move keeps it: the deletion refuses.
    {
        auto old = archive::Archive::open(old_, archive::Archive::Mode::readWrite, "0.0.0-test");
        archive::setContactOverrideForValue(*old, "+15550009", "Cy Example",
                                            archive::ArchiveDate(std::chrono::seconds(1'700'000'000)));
        old->close();
    }
    storage().deleteOldCopy();
    waitFor([&] { return !storage().running(); });
    EXPECT_FALSE(storage().outcome()->succeeded);
    EXPECT_FALSE(storage().oldCopy());
    host_->setStorage(
        std::make_unique<StorageOperationsModel>(StorageOperationsModel::Host::of(*host_, *settings_), toasts_));
    waitFor([&] { return storage().oldCopy() == old_; });
}

// A -> B, then B -> C: both old copies are remembered and offered, each with its own row, also
// after a relaunch, until each is deleted or gone. Settings that kept only the one old copy of
// the last move, as they were written before, still offer it.
TEST_F(StorageService, EveryOldCopyIsOfferedUntilItIsDeletedOrGone) {
    PickingChooser toB(elsewhere_.path());
    startMove(toB);
    finishMove();
    const fs::path b = destination();
    TempDirectory further;
    PickingChooser toC(further.path());
    storage().move(toC, nullptr);
    waitFor([&] { return !storage().isMoving(); });
    waitFor([&] { return host_->state().kind() == ArchiveHost::State::Kind::open; });
    ASSERT_EQ(host_->root(), further.path() / "Cobaltmere Archive") << storage().outcome()->text.toStdString();
    EXPECT_EQ(storage().oldCopies(), (std::vector<fs::path>{old_, b}));

    const auto relaunch = [&] {
        host_->setStorage(nullptr);
        settings_.reset();
        settings_ = std::make_unique<SettingsStore>(settingsFile());
        host_->setStorage(
            std::make_unique<StorageOperationsModel>(StorageOperationsModel::Host::of(*host_, *settings_), toasts_));
    };
    relaunch();
    waitFor([&] { return storage().oldCopies().size() == 2; });
    EXPECT_EQ(storage().oldCopies(), (std::vector<fs::path>{old_, b}));
    {
        NoChooserHere chooser;
        StorageSettingsPane pane(storage(), host_.get(), chooser);
        const auto& paths = pane.operations().oldCopyPaths();
        ASSERT_EQ(paths.size(), 2u);
        EXPECT_EQ(paths[0]->text().toStdString(), old_.string());
        EXPECT_EQ(paths[1]->text().toStdString(), b.string());
        EXPECT_EQ(pane.operations().deleteOldCopyButtons().size(), 2u);
    }

    // The older one deleted, the newer one still offered, now and after a relaunch.
    storage().deleteOldCopy(old_);
    EXPECT_EQ(storage().oldCopies(), std::vector<fs::path>{b});
    waitFor([&] { return !storage().running(); });
    ASSERT_TRUE(storage().outcome()->succeeded) << storage().outcome()->text.toStdString();
    EXPECT_FALSE(fs::exists(old_ / "archive.sqlite"));
    relaunch();
    waitFor([&] { return !storage().oldCopies().empty(); });
    testing::letTimersRun(std::chrono::milliseconds(50));
    EXPECT_EQ(storage().oldCopies(), std::vector<fs::path>{b});

    // Gone by the owner's hand: forgotten at the next launch.
    fs::remove_all(b);
    relaunch();
    waitFor([&] { return !settings_->value("storage.oldCopyBookmarks"); });
    testing::letTimersRun(std::chrono::milliseconds(50));
    EXPECT_TRUE(storage().oldCopies().empty());

    // The one old copy the settings of an earlier version kept is offered, and kept beside the
    // old copy of the next move.
    TempDirectory earlier;
    settings_->set("storage.oldCopyBookmark", FolderBookmark::of(earlier.path())->toJSON());
    relaunch();
    waitFor([&] { return storage().oldCopies() == std::vector<fs::path>{earlier.path()}; });
    PickingChooser back(elsewhere_.path());
    const fs::path c = *host_->root();
    storage().move(back, nullptr);
    waitFor([&] { return !storage().isMoving(); });
    ASSERT_TRUE(storage().outcome() && storage().outcome()->succeeded) << storage().outcome()->text.toStdString();
    relaunch();
    waitFor([&] { return storage().oldCopies().size() == 2; });
    EXPECT_EQ(storage().oldCopies(), (std::vector<fs::path>{earlier.path(), c}));
}

// The question Quit asks during a move goes when the move ends before the owner has answered,
// and the program quits, as asked: it never stays to promise a copy stopped and removed.
TEST_F(StorageService, TheQuitQuestionGoesWhenTheMoveEndsAndTheProgramQuitsAsAsked) {
    PickingChooser chooser(elsewhere_.path());
    startMove(chooser);
    int quits = 0;
    QPointer<QuitQuestion> question = new QuitQuestion(storage(), [&] {
        ++quits;
        QuitQuestion::closeAllWindowsButAStoppingOne();
    }, std::chrono::seconds(15));
    question->open();
    ASSERT_TRUE(question->isVisible());
    EXPECT_TRUE(question->informativeText().contains(QStringLiteral("the copy is stopped and removed")));
    finishMove();
    EXPECT_EQ(quits, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(question.isNull() || !question->isVisible()) << "the question outlived the move";
    EXPECT_EQ(host_->root(), destination());
}

// Quit Anyway: the question stays where the owner looks, says that the move is being stopped and
// its copy removed, and can be neither answered nor closed again; the program quits once the move
// has ended, and the question stays on screen while the other windows close.
TEST_F(StorageService, QuitAnywaySaysTheMoveIsBeingStoppedUntilTheProgramEnds) {
    PickingChooser chooser(elsewhere_.path());
    startMove(chooser);
    QWidget mainWindow;
    mainWindow.show();
    int quits = 0;
    QPointer<QuitQuestion> question = new QuitQuestion(storage(), [&] {
        ++quits;
        QuitQuestion::closeAllWindowsButAStoppingOne();
    }, std::chrono::seconds(60), &mainWindow);
    question->open();
    question->quitAnywayButton()->click();
    ASSERT_FALSE(question.isNull());
    EXPECT_TRUE(question->isVisible());
    EXPECT_TRUE(storage().isStopping());
    EXPECT_EQ(question->informativeText().toStdString(), "Stopping the move and removing the copy…");
    EXPECT_FALSE(question->quitAnywayButton()->isVisible());
    EXPECT_FALSE(question->keepMovingButton()->isVisible());
    question->close();
    QTest::keyClick(question, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(question.isNull());
    EXPECT_TRUE(question->isVisible());
    EXPECT_EQ(quits, 0);

    latch_.open();
    waitFor([&] { return quits == 1; });
    expectCancelledWithNothingMoved();
    EXPECT_FALSE(mainWindow.isVisible());
    ASSERT_FALSE(question.isNull());
    EXPECT_TRUE(question->isVisible()) << "the words went before the program";
    EXPECT_EQ(question->informativeText().toStdString(), "Stopping the move and removing the copy…");
    delete question.data();
}

TEST_F(StorageService, AMoveToAVolumeWithoutRoomIsRefusedBeforeCopying) {
    StorageOperationsModel::Host operations = StorageOperationsModel::Host::of(*host_, *settings_);
    operations.placeRefusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    operations.freeSpace = [](const fs::path&) -> std::optional<std::int64_t> { return 3'000; };
    host_->setStorage(std::make_unique<StorageOperationsModel>(std::move(operations), toasts_));
    PickingChooser chooser(elsewhere_.path());
    storage().move(chooser, nullptr);
    waitFor([&] { return !storage().isMoving(); });
    ASSERT_TRUE(storage().outcome());
    const std::string text = storage().outcome()->text.toStdString();
    EXPECT_TRUE(text.starts_with("The archive was not moved: the new place has 3 KB free, and the archive needs "))
        << text;
    EXPECT_TRUE(text.ends_with(". It is still where it was, unchanged.")) << text;
    EXPECT_FALSE(fs::exists(destination()));
    EXPECT_EQ(host_->root(), old_);
}

// ---- the gate itself

TEST(ArchiveWriteGateTest, AMoveWaitsForWritersInsideAndLateWritersFollowIt) {
    ArchiveWriteGate gate;
    auto inside = std::make_unique<ArchiveWriteGate::Pass>(gate.enter("/a/Archive"));
    auto holding = std::async(std::launch::async, [&] { return gate.hold("/a/Archive/"); });
    EXPECT_EQ(holding.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    inside.reset();
    auto hold = holding.get();
    EXPECT_TRUE(gate.isHeld("/a/Archive"));
    EXPECT_FALSE(gate.isHeld("/b/Archive"));
    // Another archive's writers are not held.
    EXPECT_EQ(gate.enter("/b/Archive").root(), fs::path("/b/Archive"));

    auto late = std::async(std::launch::async, [&] { return gate.enter("/a/Archive").root(); });
    EXPECT_EQ(late.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    hold->release(fs::path("/c/Archive"));
    EXPECT_EQ(late.get(), fs::path("/c/Archive"));
    EXPECT_FALSE(gate.isHeld("/a/Archive"));

    // A move that failed sends nobody anywhere.
    auto failed = gate.hold("/c/Archive");
    failed.reset();
    EXPECT_EQ(gate.enter("/c/Archive").root(), fs::path("/c/Archive"));
}

}  // namespace
}  // namespace cobaltmere::app
