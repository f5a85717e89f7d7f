// Quitting while the archive is being moved: the move stops, and every decision the owner made
// meanwhile is written, in the order made, into the archive the next launch opens, within the
// exit's limits.
#include "AppTestEnvironment.h"
#include "ArchiveRows.h"
#include "SilentDisk.h"

#include "App/AppDelegate.h"
#include "App/ArchiveHost.h"
#include "App/CobaltmereApp.h"
#include "App/ArchiveWriteGate.h"
#include "App/OrderlyExit.h"
#include "Archive/Archive.h"
#include "Archive/ArchiveMover.h"
#include "Storage/StorageOperationsModel.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Support/WorkerPools.h"
#include "Views/Imports/ImportFlow.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QCoreApplication>
#include <QDialog>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kSilenceShown;
using testing::longestGap;
using testing::SilentDisk;
using testing::waitFor;

class FixedChooser final : public FolderChooser {
public:
    explicit FixedChooser(fs::path folder) : folder_(std::move(folder)) {}
    std::optional<fs::path> chooseFolder(QWidget*, const Request&) override { return folder_; }

private:
    fs::path folder_;
};

// The application's end asks for the quitting notice a moment later: a test whose loop ended
// waits for that moment and takes the notice away, so that no later test finds it on screen.
void noQuittingNoticeLeft() {
    waitFor([] { return !QuittingNotice::isDue(); });
    delete QuittingNotice::shown();
}

// How the fake copy answers a stop: at once (as the mover does), or not before the test ends.
enum class Copy { stopsWhenAsked, neverStops };

// The application as far as a quit during a move goes: a host over a small archive, with a
// door of its own, and storage operations whose copy runs until it is stopped.
class QuitDuringAMove : public ::testing::TestWithParam<Copy> {
protected:
    void SetUp() override {
        const auto chat = fixture_.addChat({.guid = "iMessage;-;+15550001"});
        fixture_.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
        fixture_.close();
        old_ = fixture_.root();
        settings_ = std::make_unique<SettingsStore>(elsewhere_.path() / "settings.json");
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        environment.refusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        environment.gate = &gate_;
        host_ = std::make_unique<ArchiveHost>(std::move(environment), ArchiveHost::Services{});
        host_->configure(old_, false, {"/bin/cobaltmere"});
        waitFor([&] { return host_->state().kind() == ArchiveHost::State::Kind::open; });

        StorageOperationsModel::Host operations = StorageOperationsModel::Host::of(*host_, *settings_);
        operations.placeRefusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        operations.holdWrites = [this](const fs::path& root) { return gate_.hold(root); };
        operations.copy = [this](const fs::path&, const fs::path& to, const archive::ArchiveMover::Options& options) {
            // What a copy has made by now, marked as a copy does.
            if (options.beginning) options.beginning(to);
            fs::create_directories(to / "attachments");
            std::ofstream(to / archive::ArchiveMover::unfinishedCopyMark) << "";
            std::ofstream(to / "archive.sqlite") << "part of a copy";
            copying_ = true;
            std::unique_lock lock(mutex_);
            if (GetParam() == Copy::stopsWhenAsked) {
                std::condition_variable_any().wait(lock, options.stop, [] { return false; });
            } else {
                released_.wait(lock, [&] { return testEnded_; });
            }
            throw archive::ArchiveMover::MoveError::cancelled();
            return archive::ArchiveMover::Result{};
        };
        host_->setStorage(std::make_unique<StorageOperationsModel>(std::move(operations), toasts_));
    }
    void TearDown() override {
        {
            const std::lock_guard lock(mutex_);
            testEnded_ = true;
        }
        released_.notify_all();
        if (host_ && host_->storage()) waitFor([&] { return !host_->storage()->running(); });
    }
    std::vector<std::string> overrideNames() const {
        auto archive = archive::Archive::open(old_, archive::Archive::Mode::readOnly, "0.0.0-test");
        std::vector<std::string> names;
        for (const auto& row : archive->connection.query("SELECT display_name FROM contact_override ORDER BY id")) {
            names.push_back(row.string("display_name").value_or(""));
        }
        archive->close();
        return names;
    }

    testsupport::FixtureArchive fixture_;
    testsupport::TempDirectory elsewhere_;
    fs::path old_;
    ArchiveWriteGate gate_;
    ToastCenter toasts_;
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<ArchiveHost> host_;
    std::atomic<bool> copying_{false};
    std::mutex mutex_;
    std::condition_variable released_;
    bool testEnded_ = false;
};

TEST_P(QuitDuringAMove, EveryHeldDecisionIsWrittenInOrderIntoTheOldFolderBeforeTheExit) {
    FixedChooser chooser(elsewhere_.path());
    host_->storage()->move(chooser, nullptr);
    waitFor([&] { return copying_.load() && gate_.isHeld(old_); });
    ASSERT_TRUE(host_->writesWaitForMove());

    // Three names set while the copy runs, one after another.
    int waitSigns = 0;
    QObject::connect(host_.get(), &ArchiveHost::decisionWaitsForMove, [&] { ++waitSigns; });
    std::vector<std::string> ended;
    const std::pair<const char*, const char*> renames[] = {
        {"+15550001", "Ann Example"}, {"+15550002", "Bo Example"}, {"+15550003", "Cy Example"}};
    for (const auto& [address, name] : renames) {
        host_->rename(address, std::string(name),
                      [&ended, name](std::exception_ptr error) { ended.push_back(error ? "failed" : name); });
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(ended.empty());
    EXPECT_EQ(waitSigns, 3);
    EXPECT_EQ(host_->unwrittenDecisions(), 3u);

    OrderlyExit::Limits limits;
    // A copy that stops when asked is waited for as long as a busy machine needs; one that
    // never stops only for a moment.
    limits.move = GetParam() == Copy::stopsWhenAsked ? testing::patience : 500ms;
    limits.decisions = testing::patience;
    const auto started = std::chrono::steady_clock::now();
    const bool inTime = OrderlyExit::finish(*host_, gate_, limits);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(inTime, GetParam() == Copy::stopsWhenAsked);
    EXPECT_EQ(host_->unwrittenDecisions(), 0u);
    EXPECT_EQ(overrideNames(), (std::vector<std::string>{"Ann Example", "Bo Example", "Cy Example"}));
    // Each caller hears back once the screens have the new name, a moment after the write.
    waitFor([&] { return ended.size() == 3; });
    EXPECT_EQ(ended, (std::vector<std::string>{"Ann Example", "Bo Example", "Cy Example"}));
    EXPECT_EQ(host_->root(), old_);
    EXPECT_FALSE(ArchiveLocation::chosenRoot(*settings_));
    // A move that never stops is not waited for past its limit.
    EXPECT_LT(took, limits.move + testing::patience);
}

// A move that does not stop within the exit's limit leaves its copy behind: the copy is
// remembered, and the next launch removes it.
TEST_P(QuitDuringAMove, ACopyLeftBehindIsRemovedAtTheNextLaunch) {
    FixedChooser chooser(elsewhere_.path());
    host_->storage()->move(chooser, nullptr);
    waitFor([&] { return copying_.load() && gate_.isHeld(old_); });
    OrderlyExit::Limits limits;
    limits.move = GetParam() == Copy::stopsWhenAsked ? testing::patience : 300ms;
    const bool inTime = OrderlyExit::finish(*host_, gate_, limits);
    EXPECT_EQ(inTime, GetParam() == Copy::stopsWhenAsked);
    const fs::path copy = elsewhere_.path() / ArchiveLocation::kArchiveFolderName;
    const auto left = StorageOperationsModel::Host::of(*host_, *settings_).rememberedLeftCopy();
    if (GetParam() == Copy::stopsWhenAsked) {
        EXPECT_FALSE(left);
        return;
    }
    ASSERT_EQ(left, copy);
    ASSERT_TRUE(fs::exists(copy / "archive.sqlite"));
    std::ofstream(elsewhere_.path() / "kept.txt") << "the owner's";

    // The next launch, once it knows the archive it opens.
    ToastCenter toasts;
    StorageOperationsModel next(StorageOperationsModel::Host::of(*host_, *settings_), toasts);
    next.archiveChosen(old_);
    waitFor([&] { return !fs::exists(copy) && !next.host().rememberedLeftCopy(); });
    EXPECT_TRUE(fs::exists(elsewhere_.path() / "kept.txt"));
    EXPECT_EQ(host_->root(), old_);
}

// Quit Anyway waits for the move to stop before it quits, and the exit then waits for the same
// stop: one limit, counted from the click, never the question's and then the exit's. Meanwhile
// the question says the program is quitting, and no second window says it again.
TEST_P(QuitDuringAMove, QuitAnywayAndTheExitWaitForTheMovesStopOnce) {
    noQuittingNoticeLeft();
    FixedChooser chooser(elsewhere_.path());
    host_->storage()->move(chooser, nullptr);
    waitFor([&] { return copying_.load(); });
    // Long enough that what a busy machine adds to one wait stays well short of a second one.
    constexpr auto kLimit = 3000ms;
    bool quitAsked = false;
    QPointer<QuitQuestion> question = new QuitQuestion(*host_->storage(), [&] { quitAsked = true; }, kLimit);
    question->show();
    const auto clicked = std::chrono::steady_clock::now();
    question->quitAnywayButton()->click();
    waitFor([&] { return quitAsked; });
    // What the application runs once its loop has ended.
    QuittingNotice::showAfter(50ms);
    OrderlyExit::Limits limits;
    limits.move = kLimit;
    OrderlyExit::finish(*host_, gate_, limits);
    const auto took = std::chrono::steady_clock::now() - clicked;
    EXPECT_LT(took, kLimit + kLimit / 2) << "the move's limit was waited for twice";
    waitFor([] { return !QuittingNotice::isDue(); });
    EXPECT_EQ(QuittingNotice::shown(), nullptr) << "a second window said what the question says";
    ASSERT_TRUE(question);
    EXPECT_TRUE(question->isVisible());
    EXPECT_TRUE(question->isStopping());
    delete question.data();
}

// However the program ends, an end that takes longer than a moment says so in a window of its
// own, from the moment on until it has ended: while the exit waits for a move to stop, and while
// the program then waits for its background work with the GUI thread otherwise idle.
TEST_P(QuitDuringAMove, AnEndThatTakesLongerThanAMomentSaysSoUntilItEnds) {
    noQuittingNoticeLeft();
    FixedChooser chooser(elsewhere_.path());
    host_->storage()->move(chooser, nullptr);
    waitFor([&] { return copying_.load(); });
    QuittingNotice::showAfter(200ms);
    EXPECT_EQ(QuittingNotice::shown(), nullptr) << "said before the end took a moment";
    OrderlyExit::Limits limits;
    limits.move = 2s;
    OrderlyExit::finish(*host_, gate_, limits);
    if (GetParam() == Copy::neverStops) {
        ASSERT_NE(QuittingNotice::shown(), nullptr) << "the exit waited for the move in silence";
        EXPECT_TRUE(QuittingNotice::shown()->isVisible());
        EXPECT_EQ(QuittingNotice::shown()->windowTitle().toStdString(), "Quitting Cobaltmere");
    }
    // The background work, waited for last, keeps the notice drawn: the timer of one still to
    // come fires, and one shown stays.
    const bool waited = OrderlyExit::waitTurning([] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (QuittingNotice::isDue() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        return true;
    });
    EXPECT_TRUE(waited);
    ASSERT_NE(QuittingNotice::shown(), nullptr) << "the end waited in silence";
    EXPECT_TRUE(QuittingNotice::shown()->isVisible());
    testing::writeSnapshots(*QuittingNotice::shown(), QuittingNotice::shown()->size(), "quitting-notice");
    // Only the end of the process closes it.
    QuittingNotice::shown()->close();
    EXPECT_TRUE(QuittingNotice::shown()->isVisible());
    delete QuittingNotice::shown();
}

INSTANTIATE_TEST_SUITE_P(Copies, QuitDuringAMove, ::testing::Values(Copy::stopsWhenAsked, Copy::neverStops),
                         [](const ::testing::TestParamInfo<Copy>& copy) {
                             return std::string(copy.param == Copy::stopsWhenAsked ? "StopsWhenAsked" : "NeverStops");
                         });

// The archive's disk stops answering: a change made then, the reopening of the archive and the
// exit never hold the GUI thread; the change is refused in plain words once the look at the disk
// runs out, and nothing is kept for a disk that may not come back.
TEST(ADiskThatDoesNotAnswer, NeverHoldsTheWindowAndAChangeMadeThenIsRefusedNotKept) {
    testsupport::FixtureArchive fixture;
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001"});
    fixture.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
    fixture.close();
    testsupport::TempDirectory settingsDisk;
    const fs::path kept = settingsDisk.path() / "unwritten-decisions.json";
    SilentDisk disk;
    ArchiveWriteGate gate;
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    environment.refusal = disk.refusal();
    // Long enough that a look at an answering disk never runs out on a busy machine, and far
    // short of the silent disk's twenty seconds.
    environment.probeLimit = 2s;
    environment.gate = &gate;
    environment.unwrittenDecisionsFile = kept;
    ArchiveHost host(environment, ArchiveHost::Services{});
    host.configure(fixture.root(), false, {"/bin/cobaltmere"});
    waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
    disk.silence();

    bool ended = false;
    std::exception_ptr ending;
    const auto decided = longestGap(
        [&] {
            host.rename("+15550001", std::string("Ann Example"), [&](std::exception_ptr error) {
                ended = true;
                ending = error;
            });
        },
        600ms);
    EXPECT_LT(decided, kSilenceShown) << "a change held the GUI thread while the disk did not answer";
    waitFor([&] { return ended; });
    EXPECT_FALSE(ArchiveHost::waits(ending)) << "the change waits for a disk that may not come back";
    try {
        std::rethrow_exception(ending);
    } catch (const std::exception& refused) {
        EXPECT_EQ(std::string(refused.what()), ArchiveHost::diskNotAnsweringText(fixture.root()));
    }
    EXPECT_EQ(host.unwrittenDecisions(), 0u);

    const auto reopened = longestGap([&] { host.open(); }, 300ms);
    EXPECT_LT(reopened, kSilenceShown) << "opening the archive held the GUI thread";
    waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::failed; });
    EXPECT_EQ(host.state().message(), ArchiveHost::diskNotAnsweringText(fixture.root()));

    OrderlyExit::Limits limits;
    limits.decisions = 300ms;
    const auto exiting = longestGap([&] { EXPECT_TRUE(OrderlyExit::finish(host, gate, limits)); }, 0ms);
    EXPECT_LT(exiting, kSilenceShown) << "the exit held the GUI thread";
    waitFor([&] { return !host.keepingDecisions(); });
    EXPECT_FALSE(fs::exists(kept)) << "a change was kept for a disk that did not answer";
    disk.answer();
    EXPECT_EQ(testing::overrideNamesIn(fixture.root()), std::vector<std::string>{});
}

// The application over a small archive, with a door of its own, whose moves copy for real once
// the test lets them (until then they wait, and a stop ends them).
class ApplicationDuringAMove : public ::testing::Test {
protected:
    void SetUp() override {
        const auto chat = fixture_.addChat({.guid = "iMessage;-;+15550001"});
        fixture_.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
        fixture_.close();
        settings_ = std::make_unique<SettingsStore>(elsewhere_.path() / "settings.json");
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        environment.refusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        environment.gate = &gate_;
        auto made = std::make_unique<ArchiveHost>(std::move(environment), ArchiveHost::Services{});
        StorageOperationsModel::Host operations = StorageOperationsModel::Host::of(*made, *settings_);
        operations.placeRefusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        operations.holdWrites = [this](const fs::path& root) { return gate_.hold(root); };
        operations.copy = [this](const fs::path& from, const fs::path& to, const archive::ArchiveMover::Options& options) {
            {
                std::unique_lock lock(mutex_);
                ++copies_;
                copying_.notify_all();
                copying_.wait(lock, options.stop, [&] { return copiesLetGo_ >= copies_; });
            }
            if (options.stop.stop_requested()) throw archive::ArchiveMover::MoveError::cancelled();
            return archive::ArchiveMover::copy(from, to, options);
        };
        made->setStorage(std::make_unique<StorageOperationsModel>(std::move(operations), toasts_));
        delegate_ = std::make_unique<AppDelegate>(std::move(made), AppDelegate::Services{});
        app_ = std::make_unique<CobaltmereApp>(*delegate_, *settings_, CobaltmereApp::Options{.isTesting = true});
        host().configure(fixture_.root(), false, {"/bin/cobaltmere"});
        waitFor([&] { return host().state().kind() == ArchiveHost::State::Kind::open; });
    }
    void TearDown() override {
        if (storage().isMoving()) storage().cancelMove();
        waitFor([&] { return !storage().running(); });
        noQuittingNoticeLeft();
    }
    ArchiveHost& host() { return delegate_->archiveHost(); }
    StorageOperationsModel& storage() { return *host().storage(); }
    void startMove(const fs::path& into) {
        FixedChooser chooser(into);
        const int before = [&] {
            const std::lock_guard lock(mutex_);
            return copies_;
        }();
        storage().move(chooser, nullptr);
        waitFor([&] {
            const std::lock_guard lock(mutex_);
            return copies_ > before;
        });
    }
    void letCopyGo() {
        {
            const std::lock_guard lock(mutex_);
            ++copiesLetGo_;
        }
        copying_.notify_all();
    }

    testsupport::FixtureArchive fixture_;
    testsupport::TempDirectory elsewhere_;
    ArchiveWriteGate gate_;
    ToastCenter toasts_;
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<CobaltmereApp> app_;
    std::mutex mutex_;
    std::condition_variable_any copying_;
    int copies_ = 0;
    int copiesLetGo_ = 0;
};

// The desktop asks to save before a logout the owner then cancels (or a checkpoint): the move
// the owner started goes on and lands, the decision made meanwhile lands in the moved archive,
// and the next move holds the writes again.
TEST_F(ApplicationDuringAMove, ASaveRequestLeavesTheMoveRunningAndTheNextMoveHoldsTheWritesAgain) {
    startMove(elsewhere_.path() / "B");
    ASSERT_TRUE(host().writesWaitForMove());
    bool renamed = false;
    host().rename("+15550001", std::string("Ann Example"), [&](std::exception_ptr error) { renamed = !error; });

    app_->commitData();

    EXPECT_TRUE(storage().isMoving());
    EXPECT_FALSE(storage().isStopping()) << "the save request stopped the move";
    EXPECT_TRUE(gate_.isHeld(fixture_.root()));
    letCopyGo();
    waitFor([&] { return !storage().isMoving() && renamed; });
    const fs::path moved = elsewhere_.path() / "B" / ArchiveLocation::kArchiveFolderName;
    ASSERT_EQ(host().root(), moved);
    EXPECT_EQ(testing::overrideNamesIn(moved), std::vector<std::string>{"Ann Example"});
    EXPECT_EQ(testing::overrideNamesIn(fixture_.root()), std::vector<std::string>{});

    // A later move in the same process holds the decisions made during it.
    waitFor([&] { return host().state().kind() == ArchiveHost::State::Kind::open && !storage().running(); });
    startMove(elsewhere_.path() / "C");
    EXPECT_TRUE(gate_.isHeld(moved));
    EXPECT_TRUE(host().writesWaitForMove());
}

// The session's end ("die", which Qt turns into a quit event of the application) during a move
// with a decision held: nobody is asked, the windows close, and the exit stops the move, undoes
// its copy and writes the decision where the archive was.
TEST_F(ApplicationDuringAMove, TheSessionsEndAsksNothingAndTheExitUndoesTheCopy) {
    QWidget* main = app_->openWindow(ApplicationWindow::main);
    waitFor([&] { return main->isVisible(); });
    const fs::path into = elsewhere_.path() / "B";
    startMove(into);
    bool renamed = false;
    host().rename("+15550001", std::string("Ann Example"), [&](std::exception_ptr error) { renamed = !error; });

    // Inside the application's loop, as the session library's reading is: the program's end
    // comes through it, and its orderly exit as that loop ends.
    bool asked = true;
    bool mainShown = true;
    QTimer::singleShot(0, [&] {
        QEvent quit(QEvent::Quit);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
        asked = app_->quitQuestion() != nullptr;
        mainShown = main->isVisible();
    });
    // Should nothing end the loop, the test does, and fails.
    QTimer stuck;
    stuck.setSingleShot(true);
    QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    stuck.start(std::chrono::milliseconds(testing::patience));
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the session's end did not end the program";
    stuck.stop();
    EXPECT_FALSE(asked) << "the session's end asked the quit question";
    EXPECT_FALSE(mainShown);
    EXPECT_FALSE(storage().isMoving());
    waitFor([&] { return renamed; });
    EXPECT_EQ(host().root(), fixture_.root());
    EXPECT_FALSE(fs::exists(into / ArchiveLocation::kArchiveFolderName));
    EXPECT_EQ(testing::overrideNamesIn(fixture_.root()), std::vector<std::string>{"Ann Example"});
}

// Quit's key in a sheet in front of the main window (Names for numbers is one) during a move
// asks the quit question, over the sheet.
TEST_F(ApplicationDuringAMove, QuitsKeyInASheetAsksTheQuitQuestion) {
    QWidget* main = app_->openWindow(ApplicationWindow::main);
    waitFor([&] { return main->isVisible(); });
    startMove(elsewhere_.path() / "B");
    QDialog sheet(main);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.show();
    sheet.activateWindow();
    waitFor([&] { return sheet.isVisible(); });
    QTest::keyClick(&sheet, Qt::Key_Q, Qt::ControlModifier);
    ASSERT_NE(app_->quitQuestion(), nullptr) << "Quit's key in the sheet did nothing";
    waitFor([&] { return app_->quitQuestion()->isVisible(); });
    EXPECT_EQ(app_->quitQuestion()->parentWidget(), &sheet);
    app_->quitQuestion()->keepMovingButton()->click();
    EXPECT_TRUE(storage().isMoving());
}

// The owner's decisions are written one at a time, in the order made: the first, sent before a
// move began, waits at the door on its worker when the second is made; when the move lets the
// writes go, the second is not begun before the first has been written.
TEST_F(ApplicationDuringAMove, DecisionsAreWrittenOneAtATimeAlsoWhenTheFirstWaitedAtTheDoor) {
    // Every worker busy: the first decision is sent, but its worker has not reached the door.
    QThreadPool& workers = longWorkPool();
    std::mutex blockers;
    std::condition_variable_any freed;
    bool free = false;
    std::atomic<int> blocked{0};
    const int threads = workers.maxThreadCount();
    for (int index = 0; index < threads; ++index) {
        workers.start([&] {
            ++blocked;
            std::unique_lock lock(blockers);
            freed.wait(lock, [&] { return free; });
        });
    }
    waitFor([&] { return blocked.load() == threads; });
    std::vector<std::string> ended;
    host().rename("+15550001", std::string("Ann Example"), [&](std::exception_ptr error) {
        ended.push_back(error ? "failed" : "Ann Example");
    });
    auto hold = gate_.hold(fixture_.root());
    {
        const std::lock_guard lock(blockers);
        free = true;
    }
    freed.notify_all();
    ASSERT_EQ(host().unwrittenDecisions(), 1u);
    host().rename("+15550002", std::string("Bo Example"), [&](std::exception_ptr error) {
        ended.push_back(error ? "failed" : "Bo Example");
    });

    hold->release(std::nullopt);
    host().heldWritesGo();
    // The first is on its way; the second waits for it.
    EXPECT_EQ(host().unwrittenDecisions(), 2u);
    waitFor([&] { return ended.size() == 2; });
    EXPECT_EQ(ended, (std::vector<std::string>{"Ann Example", "Bo Example"}));
    EXPECT_EQ(testing::overrideNamesIn(fixture_.root()), (std::vector<std::string>{"Ann Example", "Bo Example"}));
}

// Decisions the exit could not write within its limit are kept in a file, and the next launch
// writes them before any decision made since; then the file goes.
// Every row the owner's decisions leave, in a form a test compares: names chosen (address, name,
// accepted suggestion), rejections, resets of the rejections, and hiding from assistants.
std::vector<std::string> decisionRowsIn(const fs::path& root) {
    auto archive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "0.0.0-test");
    std::vector<std::string> rows;
    for (const auto& row : archive->connection.query(
             "SELECT normalized_value, display_name, suggestion_id FROM contact_override ORDER BY id")) {
        rows.push_back("name " + row.string("normalized_value").value_or("") + " " +
                       row.string("display_name").value_or("(none)") +
                       (row.integer("suggestion_id") ? " accepting " + std::to_string(*row.integer("suggestion_id"))
                                                      : std::string()));
    }
    for (const auto& row : archive->connection.query("SELECT suggestion_id FROM contact_suggestion_rejection ORDER BY id")) {
        rows.push_back("rejected " + std::to_string(row.integer("suggestion_id").value_or(0)));
    }
    for (const auto& row :
         archive->connection.query("SELECT last_rejection_id FROM contact_suggestion_rejection_reset ORDER BY id")) {
        rows.push_back("rejections forgotten up to " + std::to_string(row.integer("last_rejection_id").value_or(0)));
    }
    for (const auto& row : archive->connection.query("SELECT chat_identifier, hidden FROM assistant_visibility ORDER BY id")) {
        rows.push_back((row.integer("hidden").value_or(0) != 0 ? "hidden " : "shown ") +
                       row.string("chat_identifier").value_or(""));
    }
    archive->close();
    return rows;
}

// One kind of the owner's decisions, made on a host whose names are loaded, and the rows it adds.
struct DecisionKind {
    const char* name;
    std::function<void(ArchiveHost&, std::int64_t chat)> make;
    std::vector<std::string> rows;
};

NamesModel::Group groupNamed(ArchiveHost& host, const std::string& name) {
    for (const NamesModel::Group& group : host.names().groups()) {
        if (group.name == name) return group;
    }
    ADD_FAILURE() << "no group suggests " << name;
    return {};
}

const DecisionKind kDecisionKinds[] = {
    {"Rename", [](ArchiveHost& host, std::int64_t) { host.rename("+15550009", std::string("Di Example"), [](std::exception_ptr) {}); },
     {"name 15550009 Di Example"}},
    {"RenameClearing", [](ArchiveHost& host, std::int64_t) { host.rename("+14155550101", std::nullopt, [](std::exception_ptr) {}); },
     {"name 14155550101 (none)"}},
    {"HideFromAssistants", [](ArchiveHost& host, std::int64_t chat) { host.setHiddenFromAssistants({chat}, true, [](std::exception_ptr) {}); },
     {"hidden iMessage;-;+15550001"}},
    {"AcceptAsShown", [](ArchiveHost& host, std::int64_t) { host.names().accept(groupNamed(host, "Dee Lane"), host); },
     {"name 14155550101 Dee Lane accepting 1"}},
    {"AcceptUnderAnEditedName",
     [](ArchiveHost& host, std::int64_t) { host.names().accept(groupNamed(host, "Dee Lane"), "  Dee Lane-Berg ", host); },
     {"name 14155550101 Dee Lane-Berg"}},
    {"AcceptUnderTheNameShown",
     [](ArchiveHost& host, std::int64_t) { host.names().accept(groupNamed(host, "Bo Lind"), "Bo Lind", host); },
     {"name 14155550102 Bo Lind accepting 2"}},
    {"Reject", [](ArchiveHost& host, std::int64_t) { host.names().reject(groupNamed(host, "Bo Lind"), host); },
     {"rejected 2"}},
    {"AcceptAllExact", [](ArchiveHost& host, std::int64_t) { host.names().acceptAllExact(host); },
     {"name 14155550101 Dee Lane accepting 1"}},
    {"ForgetRejectedNames", [](ArchiveHost& host, std::int64_t) { host.names().forgetRejectedNames(host); },
     {"rejections forgotten up to 1"}},
};

void PrintTo(const DecisionKind& kind, std::ostream* out) { *out << kind.name; }

class KeptDecisions : public ::testing::TestWithParam<DecisionKind> {};

// A decision of each kind, made between two renames while something holds the writes past the
// exit's limit, is kept; the next launch writes all three, in their order, before a decision
// made at that launch.
TEST_P(KeptDecisions, NotWrittenInTimeTheyAreKeptAndWrittenFirstAtTheNextLaunch) {
    testsupport::FixtureArchive fixture;
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001"});
    fixture.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
    fixture.addHandle({.address = "+14155550101", .normalized = "14155550101"});
    fixture.addHandle({.address = "+14155550102", .normalized = "14155550102"});
    fixture.addHandle({.address = "+14155550103", .normalized = "14155550103"});
    fixture.addSuggestion({.normalizedValue = "14155550101", .displayName = "Dee Lane", .source = "addressbook",
                           .confidence = 0.95, .exactMatch = true});
    fixture.addSuggestion({.normalizedValue = "14155550102", .displayName = "Bo Lind", .source = "text",
                           .confidence = 0.5});
    const std::int64_t rejectedEarlier = fixture.addSuggestion(
        {.normalizedValue = "14155550103", .displayName = "Cy Moss", .source = "text", .confidence = 0.4});
    fixture.addSuggestionRejection(rejectedEarlier);
    fixture.close();
    const std::vector<std::string> before = decisionRowsIn(fixture.root());
    testsupport::TempDirectory elsewhere;
    const fs::path kept = elsewhere.path() / "unwritten-decisions.json";
    const auto environment = [&](ArchiveWriteGate& gate) {
        ArchiveHost::Environment made = ArchiveHost::Environment::standard();
        made.refusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        made.gate = &gate;
        made.unwrittenDecisionsFile = kept;
        return made;
    };
    {
        ArchiveWriteGate gate;
        ArchiveHost host(environment(gate), ArchiveHost::Services{});
        host.configure(fixture.root(), false, {"/bin/cobaltmere"});
        waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
        host.names().setMinimumConfidence(0);
        bool loaded = false;
        host.names().load(host, true, [&] { loaded = true; });
        waitFor([&] { return loaded; });
        // Something holds the writes past the exit's limit.
        const auto hold = gate.hold(fixture.root());
        host.rename("+15550001", std::string("Ann Example"), [](std::exception_ptr) {});
        GetParam().make(host, chat);
        host.rename("+15550002", std::string("Bo Example"), [](std::exception_ptr) {});
        OrderlyExit::Limits limits;
        limits.decisions = 200ms;
        EXPECT_FALSE(OrderlyExit::finish(host, gate, limits));
        EXPECT_EQ(host.unwrittenDecisions(), 3u);
        // The keep runs on a thread of its own, which a busy machine may start after the exit's
        // limit. Once it has ended and the workers are idle without the file, it is never coming.
        waitFor([&] { return fs::exists(kept) || (!host.keepingDecisions() && waitForBackgroundWork(0ms)); });
        ASSERT_TRUE(fs::exists(kept)) << "the decisions were not kept";
    }
    EXPECT_EQ(decisionRowsIn(fixture.root()), before);

    ArchiveWriteGate gate;
    ArchiveHost host(environment(gate), ArchiveHost::Services{});
    host.configure(fixture.root(), false, {"/bin/cobaltmere"});
    // Made at once, before the kept ones were read: it still lands after them.
    bool latest = false;
    host.rename("+15550003", std::string("Cy Example"), [&](std::exception_ptr error) { latest = !error; });
    waitFor([&] { return latest && host.unwrittenDecisions() == 0; });
    std::vector<std::string> expected{"name 15550001 Ann Example"};
    std::vector<std::string> others;
    for (const std::string& row : GetParam().rows) (row.starts_with("name ") ? expected : others).push_back(row);
    expected.insert(expected.end(), {"name 15550002 Bo Example", "name 15550003 Cy Example"});
    for (const std::string& row : before) expected.push_back(row);
    expected.insert(expected.end(), others.begin(), others.end());
    std::vector<std::string> rows = decisionRowsIn(fixture.root());
    EXPECT_EQ(rows, expected);
    waitFor([&] { return !fs::exists(kept); });
}

INSTANTIATE_TEST_SUITE_P(EveryKind, KeptDecisions, ::testing::ValuesIn(kDecisionKinds),
                         [](const ::testing::TestParamInfo<DecisionKind>& info) { return std::string(info.param.name); });

// A file of kept decisions damaged since it was written, and how many decisions it still gives
// (listed for the owner: kept without a place) when part of it can be read.
struct DamagedFile {
    const char* name;
    std::string bytes;
    std::size_t stillListed = 0;
};

void PrintTo(const DamagedFile& file, std::ostream* out) { *out << file.name; }

const DamagedFile kDamagedFiles[] = {
    {"NotJSON", "{\"decisions\": [{\"kind\": \"rename\", \"address\": \"+1555", 0},
    {"Empty", "", 0},
    {"NotAnObject", "[{\"kind\": \"forgetRejectedNames\"}]", 0},
    {"DecisionsNotAList", "{\"decisions\": {\"kind\": \"forgetRejectedNames\"}}", 0},
    {"NestedBeyondAnyStack", "{\"decisions\": [" + std::string(200000, '[') + std::string(200000, ']') + "]}", 0},
    {"AnIdThatIsAFraction", "{\"decisions\": [{\"kind\": \"acceptSuggestion\", \"id\": 1.5}]}", 0},
    {"AnIdBeyondAnyInteger", "{\"decisions\": [{\"kind\": \"hideFromAssistants\", \"chatIDs\": [1e300], \"hidden\": true}]}",
     0},
    {"AnIdBeyondSigned64Bits", "{\"decisions\": [{\"kind\": \"acceptSuggestion\", \"id\": 18446744073709551615}]}", 0},
    {"AGroupWithoutItsRecords",
     "{\"decisions\": [{\"kind\": \"rejectSuggestion\", \"group\": {\"key\": \"14155550102\", \"address\": \"+14155550102\", "
     "\"name\": \"Bo Lind\", \"acceptID\": 2, \"exactAddressBookMatch\": false}}]}",
     0},
    {"AKindNotKnown", "{\"decisions\": [{\"kind\": \"paint\"}]}", 0},
    {"OneGoodOneDamaged",
     "{\"decisions\": [{\"kind\": \"rename\", \"address\": \"+15550001\", \"name\": \"Ann Example\", \"extra\": " +
         std::string(100000, '[') + std::string(100000, ']') +
         "}, {\"kind\": \"rename\", \"address\": 15550002, \"name\": \"Bo Example\"}]}",
     1},
};

// A launch over a one-conversation archive, with `bytes` as the file of decisions the last
// launch kept; the host is made but not yet configured.
struct LaunchAfterKeptDecisions {
    explicit LaunchAfterKeptDecisions(const std::string& bytes)
        : kept(elsewhere.path() / "unwritten-decisions.json"), host(environmentFor(bytes), ArchiveHost::Services{}) {}
    ArchiveHost::Environment environmentFor(const std::string& bytes) {
        fixture.addChat({.guid = "iMessage;-;+15550001"});
        fixture.close();
        std::ofstream(kept, std::ios::binary) << bytes;
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        environment.refusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        environment.gate = &gate;
        environment.unwrittenDecisionsFile = kept;
        return environment;
    }
    testsupport::FixtureArchive fixture;
    testsupport::TempDirectory elsewhere;
    const fs::path kept;
    ArchiveWriteGate gate;
    ArchiveHost host;
};

class DamagedKeptDecisions : public ::testing::TestWithParam<DamagedFile> {};

// A file of kept decisions that cannot be read, or holds one that cannot be made, is set aside
// as it was; the launch goes on, lists what it could read, and writes what is decided now.
TEST_P(DamagedKeptDecisions, AreSetAsideAndTheLaunchGoesOn) {
    LaunchAfterKeptDecisions launch(GetParam().bytes);
    auto& [fixture, elsewhere, kept, gate, host] = launch;
    host.configure(fixture.root(), false, {"/bin/cobaltmere"});
    bool latest = false;
    host.rename("+15550003", std::string("Cy Example"), [&](std::exception_ptr error) { latest = !error; });
    waitFor([&] { return latest && host.unwrittenDecisions() == 0; });
    EXPECT_EQ(decisionRowsIn(fixture.root()), std::vector<std::string>{"name 15550003 Cy Example"});
    waitFor([&] { return host.keptChanges().size() == GetParam().stillListed; });
    for (const KeptChange& change : host.keptChanges()) host.discardKeptChange(change.id);

    waitFor([&] { return !fs::exists(kept); });
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(elsewhere.path())) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].filename().string().starts_with("unwritten-decisions.damaged-")) << aside[0];
    std::ifstream in(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), GetParam().bytes) << "not set aside as it was";
}

INSTANTIATE_TEST_SUITE_P(EveryDamage, DamagedKeptDecisions, ::testing::ValuesIn(kDamagedFiles),
                         [](const ::testing::TestParamInfo<DamagedFile>& info) { return std::string(info.param.name); });

// What the last launch left, and what of it this launch keeps ahead of its own decisions, lists
// for the owner (kept without a place, as an earlier version kept them), and sets aside.
struct LastLaunchFile {
    const char* name;
    std::string bytes;
    std::vector<nlohmann::json> keptAhead;
    std::size_t listed;
    bool setAside;
};

void PrintTo(const LastLaunchFile& file, std::ostream* out) { *out << file.name; }

const nlohmann::json kAnnRecord{{"kind", "rename"}, {"address", "+15550001"}, {"name", "Ann Example"}};
const nlohmann::json kPaintRecord{{"kind", "paint"}};

const LastLaunchFile kLastLaunchFiles[] = {
    {"Whole", nlohmann::json{{"decisions", nlohmann::json::array({kAnnRecord})}}.dump(), {kAnnRecord}, 1, false},
    {"NotJSON", "{\"decisions\": [{\"kind\": \"rename\", \"address\": \"+1555", {}, 0, true},
    {"AKindNotKnown", nlohmann::json{{"decisions", nlohmann::json::array({kPaintRecord, kAnnRecord})}}.dump(), {kPaintRecord, kAnnRecord},
     1, true},
};

class KeptWhileTheLastLaunchsAreRead : public ::testing::TestWithParam<LastLaunchFile> {};

// The exit keeps this launch's decisions before the last launch's have been read: the file keeps
// both, the last launch's first, and each is written once, in that order.
TEST_P(KeptWhileTheLastLaunchsAreRead, TheLastLaunchsStayInTheFile) {
    LaunchAfterKeptDecisions launch(GetParam().bytes);
    auto& [fixture, elsewhere, kept, gate, host] = launch;
    // No events run until the file is kept: the last launch's decisions are not read in yet.
    host.configure(fixture.root(), false, {"/bin/cobaltmere"});
    bool latest = false;
    host.rename("+15550003", std::string("Cy Example"), [&](std::exception_ptr error) { latest = !error; });
    host.keepUnwrittenDecisions({});
    const nlohmann::json cyRecord{{"kind", "rename"}, {"address", "+15550003"}, {"name", "Cy Example"}};
    // The decisions as kept, without who keeps them, when each was made and for which archive.
    const auto keptRecords = [&] {
        std::ifstream in(kept, std::ios::binary);
        nlohmann::json read = nlohmann::json::parse(in, nullptr, false);
        if (!read.is_object() || !read.contains("decisions")) return nlohmann::json::array();
        for (nlohmann::json& record : read["decisions"]) {
            for (const char* member : {"keptBy", "keptAs", "madeAt", "archiveID", "archiveRoot", "place"}) {
                record.erase(member);
            }
        }
        return read["decisions"];
    };
    const auto keptCy = [&] {
        const nlohmann::json records = keptRecords();
        return std::find(records.begin(), records.end(), cyRecord) != records.end();
    };
    const auto deadline = std::chrono::steady_clock::now() + testing::patience;
    while (!keptCy()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the decision made was never kept";
        std::this_thread::sleep_for(1ms);
    }
    nlohmann::json expectedKept = GetParam().keptAhead;
    expectedKept.push_back(cyRecord);
    EXPECT_EQ(keptRecords(), expectedKept);

    waitFor([&] { return latest && host.unwrittenDecisions() == 0; });
    // What the last launch kept without a place is listed for the owner, never written by a guess.
    EXPECT_EQ(decisionRowsIn(fixture.root()), std::vector<std::string>{"name 15550003 Cy Example"});
    waitFor([&] { return host.keptChanges().size() == GetParam().listed; });
    for (const KeptChange& change : host.keptChanges()) host.discardKeptChange(change.id);
    waitFor([&] { return !fs::exists(kept); });
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(elsewhere.path())) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), GetParam().setAside ? 1u : 0u);
    if (GetParam().setAside) {
        std::ifstream in(aside[0], std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), GetParam().bytes) << "not set aside as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFile, KeptWhileTheLastLaunchsAreRead, ::testing::ValuesIn(kLastLaunchFiles),
                         [](const ::testing::TestParamInfo<LastLaunchFile>& info) { return std::string(info.param.name); });

// A host's surroundings that keep its decisions in `kept`, with the archive's disk connected or not.
ArchiveHost::Environment keepingDecisionsIn(const fs::path& kept, ArchiveWriteGate& gate, bool diskConnected = true) {
    ArchiveHost::Environment made = ArchiveHost::Environment::standard();
    made.refusal = [diskConnected](const fs::path&) {
        return diskConnected ? std::optional<ArchiveLocation::Refusal>()
                             : std::optional<ArchiveLocation::Refusal>(ArchiveLocation::Refusal::volumeNotMounted());
    };
    made.gate = &gate;
    made.unwrittenDecisionsFile = kept;
    return made;
}

// A launch over the archive at `root` whose writes something holds past the exit's limit, so that
// the decisions made in it are kept when it exits.
struct HeldDecisionsLaunch {
    HeldDecisionsLaunch(const fs::path& root, const fs::path& kept) : host(keepingDecisionsIn(kept, gate), ArchiveHost::Services{}) {
        host.configure(root, false, {"/bin/cobaltmere"});
        waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
        hold = gate.hold(root);
    }
    // Quits; the decisions are not written in time and are kept. The keep syncs the file, which a
    // busy disk may take longer than this short limit to do: this launch ends once it has, as
    // the program's own limit is long enough for it.
    void exit() {
        OrderlyExit::Limits limits;
        limits.decisions = 200ms;
        EXPECT_FALSE(OrderlyExit::finish(host, gate, limits));
        waitFor([&] { return !host.keepingDecisions(); });
    }
    ArchiveWriteGate gate;
    ArchiveHost host;
    std::unique_ptr<ArchiveWriteGate::Hold> hold;
};

// The names of the decisions `kept` holds, in their order.
std::vector<std::string> keptDecisionNames(const fs::path& kept) {
    std::ifstream in(kept, std::ios::binary);
    const nlohmann::json read = nlohmann::json::parse(in, nullptr, false);
    std::vector<std::string> names;
    if (!read.is_object() || !read.contains("decisions")) return names;
    for (const nlohmann::json& record : read["decisions"]) names.push_back(record.value("name", ""));
    return names;
}

// A one-conversation archive, closed; the conversation's chat.
std::int64_t oneConversationArchive(testsupport::FixtureArchive& fixture) {
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001"});
    fixture.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
    fixture.close();
    return chat;
}

// A launch that cannot reach the archive (its disk not connected, or its folder empty as an
// unmounted mount point shows it) keeps what the last launch kept, and says so where it says the
// disk is missing; the next launch that reaches the archive writes every one of them.
TEST(KeptDecisionsWaitForTheArchive, ALaunchThatCannotReachItKeepsThemForOneThatCan) {
    struct Case {
        const char* name;
        bool diskConnected;
    };
    for (const Case c : {Case{"DiskNotConnected", false}, Case{"FolderEmpty", true}}) {
        SCOPED_TRACE(c.name);
        testsupport::FixtureArchive fixture;
        oneConversationArchive(fixture);
        testsupport::TempDirectory elsewhere;
        const fs::path kept = elsewhere.path() / "unwritten-decisions.json";
        {
            HeldDecisionsLaunch launch(fixture.root(), kept);
            launch.host.rename("+15550001", std::string("Ann Example"), [](std::exception_ptr) {});
            launch.host.rename("+15550002", std::string("Bo Example"), [](std::exception_ptr) {});
            launch.exit();
        }
        ASSERT_EQ(keptDecisionNames(kept), (std::vector<std::string>{"Ann Example", "Bo Example"}));

        const fs::path away = elsewhere.path() / "away";
        if (c.diskConnected) {
            fs::rename(fixture.root(), away);
            fs::create_directory(fixture.root());
        }
        {
            ArchiveWriteGate gate;
            ArchiveHost host(keepingDecisionsIn(kept, gate, c.diskConnected), ArchiveHost::Services{});
            host.configure(fixture.root(), false, {"/bin/cobaltmere"});
            // Listed for the owner, never written into the folder in the archive's place.
            waitFor([&] {
                const auto kind = host.state().kind();
                return host.keptChanges().size() == 2 &&
                       (kind == ArchiveHost::State::Kind::failed || kind == ArchiveHost::State::Kind::needsSetup);
            });
            EXPECT_EQ(host.unwrittenDecisions(), 0u);
            if (!c.diskConnected) {
                EXPECT_EQ(host.state().message(), ArchiveHost::diskNotConnectedText(fixture.root()));
            }
            EXPECT_EQ(keptDecisionNames(kept), (std::vector<std::string>{"Ann Example", "Bo Example"}));
        }
        ASSERT_EQ(keptDecisionNames(kept), (std::vector<std::string>{"Ann Example", "Bo Example"}));
        if (c.diskConnected) {
            fs::remove(fixture.root());
            fs::rename(away, fixture.root());
        }
        EXPECT_EQ(testing::overrideNamesIn(fixture.root()), std::vector<std::string>{});

        ArchiveWriteGate gate;
        ArchiveHost host(keepingDecisionsIn(kept, gate), ArchiveHost::Services{});
        host.configure(fixture.root(), false, {"/bin/cobaltmere"});
        waitFor([&] { return !fs::exists(kept) && host.unwrittenDecisions() == 0; });
        EXPECT_EQ(testing::overrideNamesIn(fixture.root()), (std::vector<std::string>{"Ann Example", "Bo Example"}));
    }
}

// A hiding kept at the quit and listed by a launch that cannot reach the archive (its folder empty,
// as an unmounted mount point shows it) names the conversation it is for, as the owner saw it.
TEST(KeptDecisionsWaitForTheArchive, AKeptHidingIsListedByTheConversationItIsFor) {
    testsupport::FixtureArchive fixture;
    const std::int64_t chat = oneConversationArchive(fixture);
    testsupport::TempDirectory elsewhere;
    const fs::path kept = elsewhere.path() / "unwritten-decisions.json";
    {
        HeldDecisionsLaunch launch(fixture.root(), kept);
        launch.host.setHiddenFromAssistants({chat}, true, [](std::exception_ptr) {}, {"Ann Example"});
        launch.exit();
    }
    const fs::path away = elsewhere.path() / "away";
    fs::rename(fixture.root(), away);
    fs::create_directory(fixture.root());
    {
        ArchiveWriteGate gate;
        ArchiveHost host(keepingDecisionsIn(kept, gate), ArchiveHost::Services{});
        host.configure(fixture.root(), false, {"/bin/cobaltmere"});
        waitFor([&] { return host.keptChanges().size() == 1; });
        EXPECT_EQ(host.keptChanges()[0].what, "A conversation hidden from assistants");
        EXPECT_EQ(host.keptChanges()[0].whom, "Ann Example");
    }
    fs::remove(fixture.root());
    fs::rename(away, fixture.root());
}

// Two running copies of the program keep their decisions past their limits in one suite's file:
// neither writes over the other's, and the next launch writes both, in the order they were made.
TEST(KeptDecisionsOfTwoProcesses, TheNextLaunchWritesBoth) {
    testsupport::FixtureArchive fixture;
    oneConversationArchive(fixture);
    testsupport::TempDirectory elsewhere;
    const fs::path kept = elsewhere.path() / "unwritten-decisions.json";
    {
        auto first = std::make_unique<HeldDecisionsLaunch>(fixture.root(), kept);
        auto second = std::make_unique<HeldDecisionsLaunch>(fixture.root(), kept);
        first->host.rename("+15550001", std::string("Ann Example"), [](std::exception_ptr) {});
        second->host.rename("+15550002", std::string("Bo Example"), [](std::exception_ptr) {});
        first->exit();
        second->exit();
        EXPECT_EQ(keptDecisionNames(kept), (std::vector<std::string>{"Ann Example", "Bo Example"}));
    }
    ArchiveWriteGate gate;
    ArchiveHost host(keepingDecisionsIn(kept, gate), ArchiveHost::Services{});
    host.configure(fixture.root(), false, {"/bin/cobaltmere"});
    waitFor([&] { return !fs::exists(kept) && host.unwrittenDecisions() == 0; });
    EXPECT_EQ(testing::overrideNamesIn(fixture.root()), (std::vector<std::string>{"Ann Example", "Bo Example"}));
}

// When the running process `pid` began, in clock ticks since boot (the twenty-second field of
// its stat file, after the name in parentheses); empty when it is not running.
std::string processStartTicks(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return {};
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return {};
    }
    return field;
}

// An entry names its keeper by process id and start. A process whose id the system has given to
// another process since (here a running child's, which began at another time) has ended: its
// entries are this launch's to write. A running keeper's entry stays its own until it ends.
TEST(KeptDecisionsOfAnEndedProcess, AreToldFromARunningOnesByWhenItsProcessBegan) {
    testsupport::FixtureArchive fixture;
    oneConversationArchive(fixture);
    testsupport::TempDirectory elsewhere;
    const fs::path kept = elsewhere.path() / "unwritten-decisions.json";
    {
        HeldDecisionsLaunch launch(fixture.root(), kept);
        launch.host.rename("+15550001", std::string("Ann Example"), [](std::exception_ptr) {});
        launch.host.rename("+15550002", std::string("Bo Example"), [](std::exception_ptr) {});
        launch.exit();
    }
    ASSERT_EQ(keptDecisionNames(kept), (std::vector<std::string>{"Ann Example", "Bo Example"}));

    QProcess running;
    running.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(running.waitForStarted()) << running.errorString().toStdString();
    const std::string pid = std::to_string(running.processId());
    const std::string began = processStartTicks(running.processId());
    ASSERT_FALSE(began.empty());
    const std::string reused = pid + "-" + std::to_string(std::stoull(began) - 1) + "-1";
    const std::string alive = pid + "-" + began + "-1";
    nlohmann::json file;
    {
        std::ifstream in(kept, std::ios::binary);
        file = nlohmann::json::parse(in);
    }
    file["decisions"][0]["keptBy"] = reused;
    file["decisions"][1]["keptBy"] = alive;
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << file.dump(2);

    {
        ArchiveWriteGate gate;
        ArchiveHost host(keepingDecisionsIn(kept, gate), ArchiveHost::Services{});
        host.configure(fixture.root(), false, {"/bin/cobaltmere"});
        // Written after whatever this launch took over.
        bool latest = false;
        host.rename("+15550003", std::string("Cy Example"), [&](std::exception_ptr error) { latest = !error; });
        waitFor([&] { return latest && host.unwrittenDecisions() == 0; });
        ASSERT_EQ(testing::overrideNamesIn(fixture.root()), (std::vector<std::string>{"Ann Example", "Cy Example"}));
        waitFor([&] { return keptDecisionNames(kept) == std::vector<std::string>{"Bo Example"}; });
        std::ifstream in(kept, std::ios::binary);
        EXPECT_EQ(nlohmann::json::parse(in)["decisions"][0].value("keptBy", ""), alive);
    }

    running.kill();
    ASSERT_TRUE(running.waitForFinished());
    ArchiveWriteGate gate;
    ArchiveHost host(keepingDecisionsIn(kept, gate), ArchiveHost::Services{});
    host.configure(fixture.root(), false, {"/bin/cobaltmere"});
    waitFor([&] { return !fs::exists(kept) && host.unwrittenDecisions() == 0; });
    EXPECT_EQ(testing::overrideNamesIn(fixture.root()), (std::vector<std::string>{"Ann Example", "Cy Example", "Bo Example"}));
}

// A kept rename is written with the time the owner made it, not the time of the launch that
// writes it.
TEST(KeptDecisionsKeepTheirTime, AKeptRenameIsWrittenWithTheTimeItWasMade) {
    testsupport::FixtureArchive fixture;
    oneConversationArchive(fixture);
    testsupport::TempDirectory elsewhere;
    const fs::path kept = elsewhere.path() / "unwritten-decisions.json";
    const auto now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    double before = 0;
    double after = 0;
    {
        HeldDecisionsLaunch launch(fixture.root(), kept);
        before = now();
        launch.host.rename("+15550001", std::string("Ann Example"), [](std::exception_ptr) {});
        after = now();
        launch.exit();
    }
    ArchiveWriteGate gate;
    ArchiveHost host(keepingDecisionsIn(kept, gate), ArchiveHost::Services{});
    host.configure(fixture.root(), false, {"/bin/cobaltmere"});
    waitFor([&] { return !fs::exists(kept) && host.unwrittenDecisions() == 0; });
    auto archive = archive::Archive::open(fixture.root(), archive::Archive::Mode::readOnly, "0.0.0-test");
    const auto rows = archive->connection.query("SELECT created_at FROM contact_override");
    ASSERT_EQ(rows.size(), 1u);
    const double written = rows[0].real("created_at").value_or(0);
    EXPECT_GE(written, before);
    EXPECT_LE(written, after) << "written with the time of the launch that wrote it";
    archive->close();
}

// The desktop asks to save while a move copies, and the process then ends without the move
// ending: the decision held for the move was kept, and the next launch writes it.
TEST(ASaveRequestDuringAMove, KeepsTheHeldDecisionForTheNextLaunch) {
    testsupport::FixtureArchive fixture;
    oneConversationArchive(fixture);
    testsupport::TempDirectory elsewhere;
    const fs::path kept = elsewhere.path() / "unwritten-decisions.json";
    // Outlive the process's objects: the copy's worker is let go only after they are gone.
    ArchiveWriteGate gate;
    std::mutex mutex;
    std::condition_variable_any released;
    bool ended = false;
    std::atomic<bool> copying{false};
    {
        SettingsStore settings(elsewhere.path() / "settings.json");
        auto made = std::make_unique<ArchiveHost>(keepingDecisionsIn(kept, gate), ArchiveHost::Services{});
        StorageOperationsModel::Host operations = StorageOperationsModel::Host::of(*made, settings);
        operations.placeRefusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        operations.holdWrites = [&gate](const fs::path& root) { return gate.hold(root); };
        operations.copy = [&](const fs::path&, const fs::path&, const archive::ArchiveMover::Options&) {
            copying = true;
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return ended; });
            throw archive::ArchiveMover::MoveError::cancelled();
            return archive::ArchiveMover::Result{};
        };
        ToastCenter toasts;
        made->setStorage(std::make_unique<StorageOperationsModel>(std::move(operations), toasts));
        AppDelegate delegate(std::move(made), AppDelegate::Services{});
        CobaltmereApp app(delegate, settings, CobaltmereApp::Options{.isTesting = true});
        ArchiveHost& host = delegate.archiveHost();
        host.configure(fixture.root(), false, {"/bin/cobaltmere"});
        waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
        FixedChooser chooser(elsewhere.path() / "B");
        host.storage()->move(chooser, nullptr);
        waitFor([&] { return copying.load() && gate.isHeld(fixture.root()); });
        host.rename("+15550001", std::string("Ann Example"), [](std::exception_ptr) {});

        app.commitData();
        EXPECT_TRUE(host.storage()->isMoving());
        EXPECT_EQ(keptDecisionNames(kept), std::vector<std::string>{"Ann Example"});
        // The process ends here, the move still copying.
    }
    {
        const std::lock_guard lock(mutex);
        ended = true;
    }
    released.notify_all();
    EXPECT_EQ(testing::overrideNamesIn(fixture.root()), std::vector<std::string>{});

    ArchiveWriteGate next;
    ArchiveHost host(keepingDecisionsIn(kept, next), ArchiveHost::Services{});
    host.configure(fixture.root(), false, {"/bin/cobaltmere"});
    waitFor([&] { return !fs::exists(kept) && host.unwrittenDecisions() == 0; });
    EXPECT_EQ(testing::overrideNamesIn(fixture.root()), std::vector<std::string>{"Ann Example"});
}

// Every thread of every pool asleep on a disk that does not answer (the archive's, a backup's):
// the keep of the decisions not written, which the exit waits for, still ends at once, since it
// waits behind none of them.
TEST(TheKeepOfUnwrittenDecisions, EndsWhileEveryPoolThreadIsAsleepOnADisk) {
    testsupport::FixtureArchive fixture;
    oneConversationArchive(fixture);
    testsupport::TempDirectory elsewhere;
    const fs::path kept = elsewhere.path() / "unwritten-decisions.json";
    HeldDecisionsLaunch launch(fixture.root(), kept);
    ArchiveHost& host = launch.host;
    host.rename("+15550001", std::string("Ann Example"), [](std::exception_ptr) {});
    waitFor([&] { return host.unwrittenDecisions() == 1; });

    SilentDisk disk;
    disk.silence();
    const auto asleep = disk.refusal();
    QThreadPool* const pools[] = {&longWorkPool(), &readPool(), &mediaPool(), &waitingPool(),
                                  QThreadPool::globalInstance()};
    for (QThreadPool* pool : pools) {
        for (int thread = 0; thread < pool->maxThreadCount(); ++thread) {
            pool->start([asleep, folder = fixture.root()] { asleep(folder); });
        }
    }
    waitFor([&] {
        return std::all_of(std::begin(pools), std::end(pools),
                           [](QThreadPool* pool) { return pool->activeThreadCount() >= pool->maxThreadCount(); });
    });

    // Far short of the disk's silence (20 s), which a keep queued behind the pools would wait out.
    constexpr auto kDeadline = 10s;
    std::optional<std::size_t> keptCount;
    const auto asked = std::chrono::steady_clock::now();
    host.keepUnwrittenDecisions([&](std::size_t count, std::size_t) { keptCount = count; });
    while (!keptCount && std::chrono::steady_clock::now() - asked < kDeadline) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(1ms);
    }
    const bool keptInTime = keptCount.has_value();
    disk.answer();
    for (QThreadPool* pool : pools) pool->waitForDone();
    ASSERT_TRUE(keptInTime) << "the keep waited behind threads asleep on the disk";
    EXPECT_EQ(*keptCount, 1u);
    EXPECT_EQ(keptDecisionNames(kept), std::vector<std::string>{"Ann Example"});
    launch.hold.reset();
    host.heldWritesGo();
    waitFor([&] { return host.unwrittenDecisions() == 0; });
}

}  // namespace
}  // namespace cobaltmere::app
