// Live capture of this computer's Messages with a stand-in pass: when passes run, what the owner
// sees after each, the retry after a failure and the safety net (on a clock moved by hand), and
// the debouncer.
#include "Import/LiveCaptureModel.h"

#include "App/ArchiveHost.h"
#include "Import/TimerClock.h"

#include "Importer/ImportError.h"
#include "MessageSource/Readers/MacMessagesSnapshot.h"
#include "Support/SettingsStore.h"
#include "TestSupport/TempDirectory.h"
#include "AppTestEnvironment.h"
#include "SilentDisk.h"
#include "Support/WorkerPools.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace cobaltmere::app {
namespace {

using CaptureKind = LiveCaptureModel::State::Kind;
using CaptureState = LiveCaptureModel::State;
using CaptureAccess = LiveCaptureModel::Access;
using testsupport::TempDirectory;

// Lets real time pass with the event loop running, for a check that nothing more happened: the
// debouncer keeps real time, so no event of the test's own can stand in. A busy machine can only
// make such a check miss a fault, never fail a sound model.
void letRealTimePass(int milliseconds) {
    // The steady clock keeps the wait the same length when the system time is changed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
        // Handles events for at most 5 ms at a time, then sleeps for 1 ms so that the wait does
        // not take a whole processor from the workers it is watching.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Lets everything the GUI thread and the workers have in hand run to its end.
void captureSettle() {
    // An event may start work on a worker, and the worker's end may post an event back, so the two
    // are drained in turn. The last processEvents delivers what the third round's workers posted.
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::processEvents();
        waitForBackgroundWork();
    }
    QCoreApplication::processEvents();
}

using testing::waitFor;

// A pass that completed and has a report; newMessages is the number the model then gives as
// lastPassNew. The failure tests take just the report from it, to build a failed run.
importer::LiveCaptureResult captured(std::int64_t runID, std::int64_t newMessages) {
    archive::ImportReport report(runID, messagesource::Date(std::chrono::seconds(1)),
                                 archive::ImportReport::Status::completed, "1.0", 4, {"mac-messages"});
    report.counts.messagesNew = newMessages;
    return {importer::LiveCaptureResult::Outcome::captured, report, 1};
}

// The switch counts in a probe launch alone: any other launch is allowed even with "no". A probe
// launch is refused unless the last switch has an accepted value, so no switch, or a switch with
// nothing after it, refuses.
TEST(LiveCaptureSettings, OnlyTheLastSwitchAndItsValueCountInAProbeLaunch) {
    struct Case {
        bool isProbe;
        std::vector<std::string> arguments;
        bool allowed;
    };
    // Letter case is ignored (YeS, TRUE), but "on" is not an accepted word. In the last two rows
    // the later switch wins, whichever way the earlier one pointed.
    const Case cases[] = {
        {false, {"cobaltmere", "-cobaltmere.liveCapture", "no"}, true},
        {true, {"cobaltmere"}, false},
        {true, {"cobaltmere", "-cobaltmere.liveCapture"}, false},
        {true, {"cobaltmere", "-cobaltmere.liveCapture", "YeS"}, true},
        {true, {"cobaltmere", "-cobaltmere.liveCapture", "TRUE"}, true},
        {true, {"cobaltmere", "-cobaltmere.liveCapture", "1"}, true},
        {true, {"cobaltmere", "-cobaltmere.liveCapture", "on"}, false},
        {true, {"cobaltmere", "-cobaltmere.liveCapture", "yes", "-cobaltmere.liveCapture", "0"}, false},
        {true, {"cobaltmere", "-cobaltmere.liveCapture", "0", "-cobaltmere.liveCapture", "yes"}, true},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(LiveCaptureSettings::allowed(test.isProbe, test.arguments), test.allowed)
            << test.arguments.back() << " probe " << test.isProbe;
    }
}

class LiveCapture : public ::testing::Test {
protected:
    LiveCaptureModel& make(bool allowed = true) {
        model = std::make_unique<LiveCaptureModel>(messagesource::MacMessagesFolder(folder / "Messages"), settings,
                                                   [this] { return access; }, allowed, timing, clock);
        // Stands in for the import and can run on a worker thread while the test goes on, so what
        // it shares with the test is atomic or behind the mutex.
        model->runPass = [this](const std::filesystem::path&, const messagesource::MacMessagesFolder&) {
            {
                // The lock ends with this block, before the sleep, so a test can change the next
                // result while a pass is under way.
                std::lock_guard lock(mutex);
                passTimes.push_back(clock->now());
            }
            ++passes;
            // Keeps the pass under way long enough for a test to act during it; 0 unless the test
            // sets it.
            std::this_thread::sleep_for(std::chrono::milliseconds(passMilliseconds));
            std::lock_guard lock(mutex);
            // The error stays in place after it is thrown, so each later pass fails as well until
            // succeedWith clears it.
            if (nextError) std::rethrow_exception(nextError);
            return nextResult;
        };
        // Returning null tells the model that the watcher could not start; otherwise the pointer
        // is just a token and what it points to has no meaning. The callback is kept so that a
        // test can report a folder change by calling it.
        model->watchFolder = [this](std::function<void()> onChange) -> std::shared_ptr<void> {
            ++watchStarts;
            folderChanged = std::move(onChange);
            if (!watcherStarts) return nullptr;
            return std::make_shared<int>(0);
        };
        LiveCaptureService::Hooks hooks;
        hooks.archiveRoot = [this](bool) { return root; };
        hooks.importsBusy = [this] { return importsBusy; };
        // The state is noted before done is called, which shows whether the model still said
        // capturing when the host was told.
        hooks.didCapture = [this](std::function<void()> done) {
            captureStates.push_back(model->state());
            done();
        };
        // The total is the number of reads so far, so a test can tell which read a shown status
        // came from: 2 means the second.
        hooks.statusReader = [this](std::function<void(std::optional<archive::LiveCaptureStatus>)> deliver) {
            ++statusReads;
            archive::LiveCaptureStatus status;
            status.capturedTotal = statusReads;
            deliver(status);
        };
        model->install(std::move(hooks));
        return *model;
    }
    // Takes the mutex because a pass on a worker may be reading the same error.
    void failWith(std::exception_ptr error) {
        std::lock_guard lock(mutex);
        nextError = std::move(error);
    }
    // Clears the error as well, or the pass would throw it before it got to the result.
    void succeedWith(importer::LiveCaptureResult result) {
        std::lock_guard lock(mutex);
        nextError = nullptr;
        nextResult = std::move(result);
    }
    // Runs one pass to its end, as the first-run window's start does.
    void passNow() {
        // The model calls done even when it decides against a pass, for instance while an import
        // is busy or with no archive folder, so this returns in those tests too, with the pass
        // count unchanged.
        bool done = false;
        model->pass(false, [&] { done = true; });
        waitFor([&] { return done; });
    }
    // The model goes first so that it starts nothing more. A pass already on a worker still uses
    // the mutex, the counters and the result of this fixture, so the workers must finish before
    // those are destroyed.
    void TearDown() override {
        model.reset();
        waitForBackgroundWork();
    }

    TempDirectory folder;
    SettingsStore settings{std::filesystem::path()};
    // The real retry and safety-net intervals on a clock that moves by hand; a short debounce.
    LiveCaptureModel::Timing timing = [] {
        // Starts from the model's own timing and changes the two debounce values alone. That is
        // why the tests count in 15 seconds for a retry and 300 seconds for the safety net.
        LiveCaptureModel::Timing shortened;
        shortened.quietSeconds = 0.05;
        shortened.maxWaitSeconds = 0.5;
        return shortened;
    }();
    // Shared by the models a test makes one after another, and moved by advance alone. The
    // debouncer does not use it.
    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
    // When each pass began, on the hand-moved clock; written under the mutex.
    std::vector<std::chrono::milliseconds> passTimes;
    std::unique_ptr<LiveCaptureModel> model;
    // The model asks for this through a function, so a change takes effect at its next look,
    // without a new model.
    CaptureAccess access = CaptureAccess::readable;
    // A path inside the temporary folder that nothing has created yet. Tests that need the archive
    // folder to exist create it themselves.
    std::optional<std::filesystem::path> root = folder.path() / "Archive";
    bool importsBusy = false;
    bool watcherStarts = true;
    int passMilliseconds = 0;
    // Goes up when a pass begins, not when it ends, so a wait for the end must also look at the
    // model's state.
    std::atomic<int> passes = 0;
    int watchStarts = 0;
    int statusReads = 0;
    std::function<void()> folderChanged;
    // The state the model showed each time it told the host of a capture.
    std::vector<CaptureState> captureStates;
    std::mutex mutex;
    std::exception_ptr nextError;
    importer::LiveCaptureResult nextResult{importer::LiveCaptureResult::Outcome::upToDate, std::nullopt, 1};
};

// Three models on one settings store: the first shows the defaults, the second meets a value it
// cannot read as a Boolean and then stores its own choices, and the third has to read those back.
// The state is off until a refresh, a start or a pass changes it.
TEST_F(LiveCapture, SettingsAndTheirDefaults) {
    make();
    EXPECT_TRUE(model->isEnabled());
    EXPECT_FALSE(model->isPaused());
    EXPECT_EQ(model->state(), CaptureState::of(CaptureKind::off));
    settings.set(LiveCaptureModel::kEnabledKey, "sometimes");
    make();
    EXPECT_TRUE(model->isEnabled()) << "a value that is not a Boolean reads as enabled";
    model->setEnabled(false);
    EXPECT_EQ(settings.boolean(LiveCaptureModel::kEnabledKey), false);
    model->pause();
    EXPECT_EQ(settings.boolean(LiveCaptureModel::kPausedKey), true);
    make();
    EXPECT_FALSE(model->isEnabled());
    EXPECT_TRUE(model->isPaused());
}

// What refresh shows for each condition, and that it never undoes what a pass showed.
TEST_F(LiveCapture, RefreshShowsTheReasonCaptureCannotRun) {
    // The loop replaces this model for each case. Every row differs from the last one, which ends
    // up watching, in a single condition, so the state it expects has one cause.
    make();
    struct Case {
        const char* what;
        bool allowed;
        bool enabled;
        bool paused;
        CaptureAccess access;
        CaptureKind state;
    };
    const Case cases[] = {
        {"not allowed", false, true, false, CaptureAccess::readable, CaptureKind::off},
        {"switched off", true, false, false, CaptureAccess::readable, CaptureKind::off},
        {"paused", true, true, true, CaptureAccess::readable, CaptureKind::paused},
        {"no access", true, true, false, CaptureAccess::needsFullDiskAccess, CaptureKind::needsFullDiskAccess},
        {"no database", true, true, false, CaptureAccess::noDatabase, CaptureKind::noMessages},
        {"readable", true, true, false, CaptureAccess::readable, CaptureKind::watching},
    };
    for (const Case& test : cases) {
        make(test.allowed);
        if (!test.enabled) model->setEnabled(false);
        if (test.paused) model->pause();
        // Set after the model is made: refresh has to ask for the access anew, not rely on an
        // answer from the start.
        access = test.access;
        model->refresh(false);
        EXPECT_EQ(model->state().kind(), test.state) << test.what;
        // The settings outlive the model, so without this a case that switches capture off or
        // pauses it would decide the cases after it.
        settings.remove(LiveCaptureModel::kEnabledKey);
        settings.remove(LiveCaptureModel::kPausedKey);
    }
    // Access is readable again, so without a failure refresh would show watching here. The failed
    // state has to survive it.
    access = CaptureAccess::readable;
    make();
    failWith(std::make_exception_ptr(std::runtime_error("disk on fire")));
    passNow();
    EXPECT_EQ(model->state().kind(), CaptureKind::failed);
    model->refresh(false);
    EXPECT_EQ(model->state().kind(), CaptureKind::failed) << "only a pass moves a failed state";
}

// Three passes in a row on one model: up to date, captured with 12 new messages, and up to date
// again. The status is read after a pass even when it brought nothing, while the host is told of
// captures only.
TEST_F(LiveCapture, APassShowsItsOutcomeAndReadsTheStatus) {
    make();
    passNow();
    EXPECT_EQ(model->state(), CaptureState::of(CaptureKind::watching));
    EXPECT_EQ(model->lastPassNew(), 0);
    EXPECT_TRUE(captureStates.empty()) << "an up-to-date pass tells the host nothing";
    EXPECT_EQ(statusReads, 1);

    // The 7 is the run's ID and the 12 its new messages; lastPassNew has to give the second.
    succeedWith(captured(7, 12));
    passNow();
    EXPECT_EQ(model->lastPassNew(), 12);
    ASSERT_EQ(captureStates.size(), 1u);
    EXPECT_EQ(captureStates[0].kind(), CaptureKind::capturing) << "the host hears of the pass before it shows watching";
    EXPECT_EQ(model->state(), CaptureState::of(CaptureKind::watching));
    EXPECT_EQ(statusReads, 2);
    ASSERT_TRUE(model->status());
    // Each read numbers its status, so 2 shows that the status on display is from this pass and
    // not left over from the first.
    EXPECT_EQ(model->status()->capturedTotal, 2);

    succeedWith({importer::LiveCaptureResult::Outcome::upToDate, std::nullopt, 1});
    passNow();
    EXPECT_EQ(model->lastPassNew(), 12) << "a pass without a report leaves the count";
}

// Each case fails one pass, then moves the clock up to the retry, over it and well past it.
// Missing access is the one failure without a retry. A held archive lock is retried too, but shows
// as waiting for the import and not as failed.
TEST_F(LiveCapture, FailuresShowTheirSentenceAndRetryWhereThatCanHelp) {
    using importer::ImportError;
    using messagesource::MacSnapshotError;
    struct Case {
        const char* what;
        std::exception_ptr error;
        CaptureState state;
        bool retries;
    };
    // A run's reason is made readable, so count_mismatch becomes "Count mismatch", and an empty
    // reason leaves empty brackets. The text of an unknown exception goes in unchanged. The
    // database path and the "wal grew" detail stay out of the sentences.
    const Case cases[] = {
        {"the archive lock is held", std::make_exception_ptr(ImportError::importAlreadyRunning()),
         CaptureState::of(CaptureKind::waitingForImport), true},
        {"no access to the database", std::make_exception_ptr(MacSnapshotError::needsFullDiskAccess()),
         CaptureState::of(CaptureKind::needsFullDiskAccess), false},
        {"no database", std::make_exception_ptr(MacSnapshotError::noDatabase("/x/chat.db")),
         CaptureState::failed("Messages is not set up on this Mac."), true},
        {"a copy that kept changing", std::make_exception_ptr(MacSnapshotError::unstable(6, "wal grew")),
         CaptureState::failed("Messages kept writing while Cobaltmere copied its database. It will try again shortly."), true},
        {"a failed run", std::make_exception_ptr(ImportError::runFailed("count_mismatch", captured(3, 0).report.value())),
         CaptureState::failed("The last update did not finish (Count mismatch)."), true},
        {"a failed run without a reason", std::make_exception_ptr(ImportError::runFailed("", captured(3, 0).report.value())),
         CaptureState::failed("The last update did not finish ()."), true},
        {"anything else", std::make_exception_ptr(std::runtime_error("disk on fire")),
         CaptureState::failed("The last update did not finish (disk on fire)."), true},
    };
    using std::chrono::milliseconds;
    for (const Case& test : cases) {
        make();
        failWith(test.error);
        passNow();
        EXPECT_EQ(model->state(), test.state) << test.what;
        // The model was never started, so there is no safety net on the clock and a pending timer
        // can only be the retry.
        EXPECT_EQ(clock->pending(), test.retries ? 1u : 0u) << test.what;
        // The pass count and the clock run on from case to case, so both are compared with their
        // values at this failure.
        const int before = passes;
        const auto failedAt = clock->now();
        // Set before the clock moves, so that the retry, if there is one, succeeds and brings the
        // state back to watching.
        succeedWith({importer::LiveCaptureResult::Outcome::upToDate, std::nullopt, 1});
        // 14,900 ms and the 100 ms further down make exactly 15,000, so the retry is shown to be
        // neither early nor late.
        clock->advance(milliseconds(14'900));
        captureSettle();
        EXPECT_EQ(passes - before, 0) << test.what << ": no retry before 15 seconds";
        clock->advance(milliseconds(100));
        captureSettle();
        ASSERT_EQ(passes - before, test.retries ? 1 : 0) << test.what;
        if (test.retries) {
            // The pass times are written under this mutex by the pass itself.
            std::lock_guard lock(mutex);
            EXPECT_EQ(passTimes.back() - failedAt, milliseconds(15'000)) << test.what;
            EXPECT_EQ(model->state(), CaptureState::of(CaptureKind::watching)) << test.what;
        }
        // The retry that succeeded leaves nothing behind.
        clock->advance(milliseconds(60'000));
        captureSettle();
        EXPECT_EQ(passes - before, test.retries ? 1 : 0) << test.what;
    }
}

// The path reaches the model in two ways, as the text of an ordinary exception and as the reason
// of a failed run. The public text of the log may hold neither the file's name nor its folder in
// either case.
TEST_F(LiveCapture, AFailedPassLogsNoFileNameInPublicText) {
    const std::string file = "/home/ann/Library/Messages/Attachments/4f/IMG_0042 Mum.HEIC";
    const std::exception_ptr failures[] = {
        std::make_exception_ptr(std::runtime_error("cannot read " + file)),
        std::make_exception_ptr(importer::ImportError::runFailed("cannot read " + file, captured(3, 0).report.value())),
    };
    for (const std::exception_ptr& failure : failures) {
        // Made before the model in each round, so it takes in everything that round logs and
        // nothing from the one before.
        const testing::CapturedLog log;
        make();
        failWith(failure);
        passNow();
        // Comes first because the checks below would also pass on a log with nothing in it.
        ASSERT_NE(log.text().find("live pass failed"), std::string::npos) << "the failure is logged";
        EXPECT_EQ(log.publicText().find("IMG_0042"), std::string::npos) << log.publicText();
        EXPECT_EQ(log.publicText().find("/home/ann"), std::string::npos) << log.publicText();
    }
}

// The first busy answer, at 0, sets a retry for 15,000 ms. The second, at 10,000, moves it to
// 25,000. The clock is then stopped at 15,000, 24,999 and 25,000, and only the last may give a
// pass.
TEST_F(LiveCapture, AnImportHoldsPassesOffWithOneRetry) {
    using std::chrono::milliseconds;
    make();
    importsBusy = true;
    passNow();
    EXPECT_EQ(model->state(), CaptureState::of(CaptureKind::waitingForImport));
    clock->advance(milliseconds(10'000));
    passNow();  // a second busy answer restarts the single retry
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(clock->pending(), 1u) << "one retry, not two";
    EXPECT_EQ(clock->nextDue(), milliseconds(25'000));
    // Cleared before the first retry's time, so that a retry wrongly kept for 15,000 ms would run
    // a pass and be counted.
    importsBusy = false;
    clock->advance(milliseconds(5'000));
    captureSettle();
    EXPECT_EQ(passes, 0) << "the first retry was replaced, not kept";
    clock->advance(milliseconds(9'999));
    captureSettle();
    EXPECT_EQ(passes, 0);
    clock->advance(milliseconds(1));
    captureSettle();
    ASSERT_EQ(passes, 1);
    EXPECT_EQ(passTimes.back(), milliseconds(25'000));
    EXPECT_EQ(model->state(), CaptureState::of(CaptureKind::watching));
}

// Having no archive folder is not a failure: the pass is left out, its done is still called, and
// the state goes on to watching.
TEST_F(LiveCapture, NoArchiveFolderNoPass) {
    make();
    root = std::nullopt;
    passNow();
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(model->state(), CaptureState::of(CaptureKind::watching));
}

// What a refusal means depends on the folder. While it does not exist, the pass is left out and
// the state gives the reason, with a sentence for each kind of refusal. Once it exists, the same
// not-writable answer no longer stops the pass.
TEST_F(LiveCapture, ARefusedArchiveFolderIsNotWrittenTo) {
    make();
    model->refusalOf = [](const std::filesystem::path&) { return std::optional(ArchiveLocation::Refusal::volumeNotMounted()); };
    passNow();
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(model->state(), CaptureState::failed(ArchiveHost::diskNotConnectedNoticeText(*root)));

    // This answer stays in place to the end of the test, so creating the folder is all that
    // changes before the last pass.
    model->refusalOf = [](const std::filesystem::path&) { return std::optional(ArchiveLocation::Refusal::notWritable()); };
    passNow();
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(model->state(), CaptureState::failed("Choose where the archive lives first (Settings, Storage)."));

    // A refused folder that exists is captured into.
    std::filesystem::create_directories(*root);
    passNow();
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(model->state(), CaptureState::of(CaptureKind::watching));
}

// The archive's disk hangs: a pass never holds the window, says the disk is not answering and
// is tried again; with the disk back, the retry captures.
TEST_F(LiveCapture, AnArchiveDiskThatDoesNotAnswerNeverHoldsTheWindowAndIsTriedAgain) {
    using std::chrono::milliseconds;
    make();
    // The folder exists, so the disk's silence is the only thing that can hold the pass up.
    std::filesystem::create_directories(*root);
    testing::SilentDisk disk;
    disk.silence();
    model->refusalOf = disk.refusal();
    // How long a pass waits for the look at the folder before it reports that the disk is not
    // answering.
    model->probeLimit = milliseconds(200);
    bool done = false;
    // Watches for 400 ms, twice the probe limit, so that the moment the model gives up on the disk
    // falls inside the time measured.
    const auto gap = testing::longestGap([&] { model->pass(false, [&] { done = true; }); }, milliseconds(400));
    EXPECT_LT(gap, testing::kSilenceShown) << "the archive's folder was looked at on the GUI thread";
    waitFor([&] { return done; });
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(model->state(), CaptureState::failed(ArchiveHost::diskNotAnsweringText(*root)));
    EXPECT_EQ(clock->pending(), 1u) << "no retry";

    // Answering again, and given as long as a busy machine needs to say so.
    disk.answer();
    model->probeLimit = milliseconds(5'000);
    clock->advance(milliseconds(15'000));
    // Waits for both, since the count goes up when the pass begins and the state reaches watching
    // only after it has ended.
    waitFor([&] { return passes == 1 && model->state() == CaptureState::of(CaptureKind::watching); });
}

// A disk that stays silent for hours is retried every 15 seconds: each retry's look would sleep
// in it beside the ones before, a thread each, without end.
TEST_F(LiveCapture, RetriesOnADiskThatDoesNotAnswerLeaveOneLookAsleepOnIt) {
    using std::chrono::milliseconds;
    make();
    std::filesystem::create_directories(*root);
    testing::SilentDisk disk;
    disk.silence();
    model->refusalOf = disk.refusal();
    // Short, so that the forty retries below cost under a second of waiting on the disk: 40 times
    // 20 ms is 800 ms.
    model->probeLimit = milliseconds(20);
    bool done = false;
    model->pass(false, [&] { done = true; });
    waitFor([&] { return done; });
    // Forty retries of 15 seconds are ten minutes on the clock. With a thread for each look there
    // would be some forty asleep by the end.
    for (int retry = 1; retry <= 40; ++retry) {
        // Each failed pass has to leave exactly one new retry, or the next advance would start
        // nothing and the loop would prove nothing.
        ASSERT_EQ(clock->pending(), 1u) << "no retry after " << retry << " passes";
        clock->advance(milliseconds(15'000));
        captureSettle();
        // The state must still give the silent disk as the reason, even where a retry finds an
        // earlier look asleep and starts none of its own.
        ASSERT_EQ(model->state(), CaptureState::failed(ArchiveHost::diskNotAnsweringText(*root))) << retry;
    }
    EXPECT_LE(disk.asleep(), 1);
    EXPECT_EQ(passes, 0);

    // Answering again, the disk is captured into at the next retry.
    disk.answer();
    model->probeLimit = milliseconds(5'000);
    clock->advance(milliseconds(15'000));
    waitFor([&] { return passes == 1 && model->state() == CaptureState::of(CaptureKind::watching); });
}

// A request made during a pass joins that pass: no second one runs, yet the second caller's done
// is still called. Requests close together, and a stop halfway through, are tried on the same
// model afterwards.
TEST_F(LiveCapture, OnePassAtATime) {
    // Long enough for the second request, the whenIdle call and the stop below to arrive while a
    // pass is under way.
    passMilliseconds = 100;
    make();
    bool first = false;
    bool second = false;
    model->pass(false, [&] { first = true; });
    model->pass(false, [&] { second = true; });
    EXPECT_TRUE(model->isCapturing());
    bool idle = false;
    // Asked for during a pass, so it may not be called at once; the next line checks that it has
    // not been.
    model->whenIdle([&] { idle = true; });
    EXPECT_FALSE(idle);
    waitFor([&] { return first && second && idle; });
    EXPECT_EQ(passes, 1);

    // Two captures asked for at once run one pass.
    model->captureNow();
    model->captureNow();
    // The pass may not have begun when captureNow returns, and isCapturing would still be false
    // then. The count keeps the wait from ending too early.
    waitFor([&] { return !model->isCapturing() && passes >= 2; });
    // Four times the quiet period of 50 ms, so a second pass would have begun by now.
    letRealTimePass(200);
    EXPECT_EQ(passes, 2);
    // Stopping during a pass does not drop its result.
    succeedWith(captured(9, 4));
    model->captureNow();
    // The stop has to fall inside the pass, so the test first waits until one is under way.
    waitFor([&] { return model->isCapturing(); });
    model->stop();
    waitFor([&] { return !model->isCapturing(); });
    EXPECT_EQ(model->lastPassNew(), 4);
}

// Two clocks are at work: the debouncer keeps real time, so its passes are waited for, while the
// safety net moves with the hand-moved clock. A tick therefore gives its pass a little later in
// real time, but at the tick's own time on the clock.
TEST_F(LiveCapture, StartWatchesThroughTheDebouncerAndTheSafetyNet) {
    using std::chrono::milliseconds;
    // A quiet period long enough that no pause of a busy machine splits the burst below.
    timing.quietSeconds = 0.3;
    // Set before make, which hands the timing to the model.
    timing.maxWaitSeconds = 1;
    make(false).start();
    EXPECT_EQ(model->state(), CaptureState::of(CaptureKind::off));
    EXPECT_EQ(watchStarts, 0) << "not allowed in this launch: nothing is registered";
    EXPECT_EQ(clock->pending(), 0u);

    make();
    model->start();
    // A second start must change nothing: one watcher and one safety net, as checked next.
    model->start();
    EXPECT_EQ(watchStarts, 1);
    EXPECT_EQ(clock->pending(), 1u) << "one safety net";
    EXPECT_EQ(model->state(), CaptureState::of(CaptureKind::watching));
    // The start's own pass goes through the debouncer, a quiet period later.
    waitFor([&] { return passes == 1; });
    // A burst of folder changes gives one pass.
    for (int index = 0; index < 10; ++index) folderChanged();
    waitFor([&] { return passes == 2; });
    // Three quiet periods of 300 ms, so a burst that had been split would show its second pass.
    letRealTimePass(900);
    EXPECT_EQ(passes, 2);

    // The safety net ticks 300 seconds after the start, then every 300 seconds.
    clock->advance(milliseconds(299'900));
    letRealTimePass(300);
    EXPECT_EQ(passes, 2);
    clock->advance(milliseconds(100));
    waitFor([&] { return passes == 3; });
    // The start's pass and the burst's pass did not put the tick off; it is still counted from the
    // start.
    EXPECT_EQ(passTimes.back(), milliseconds(300'000));
    clock->advance(milliseconds(300'000));
    waitFor([&] { return passes == 4; });
    EXPECT_EQ(passTimes.back(), milliseconds(600'000));

    // Stopped, nothing waits on the clock any more.
    model->stop();
    EXPECT_EQ(clock->pending(), 0u);
    // Three whole intervals, in which a safety net left running would have ticked.
    clock->advance(milliseconds(900'000));
    letRealTimePass(300);
    EXPECT_EQ(passes, 4);
    // Started again: one safety net again, a whole interval from now.
    model->start();
    waitFor([&] { return passes == 5; });
    // The clock is at 1,500,000 ms here, so the next tick is due at 1,800,000. The ticks missed
    // while stopped are not made up for.
    EXPECT_EQ(clock->nextDue(), clock->now() + milliseconds(300'000));
    model->stop();
}

// Behind the first-run window the host has no open archive: neither the safety net nor a retry
// may create one there, while the window's own start may. Once the host is gone nothing is left
// on the clock.
TEST_F(LiveCapture, NothingRunsOnItsOwnWhileTheHostIsNotOpen) {
    using std::chrono::milliseconds;
    // The folder exists but holds no archive, and that takes the host to needsSetup instead of
    // open.
    const auto emptyFolder = folder.path() / "New Archive";
    std::filesystem::create_directories(emptyFolder);
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    // Refuses no folder, so that setup is the only thing standing between the model and a pass.
    environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    ArchiveHost::Services services;
    services.defaults = std::make_shared<SettingsStore>(std::filesystem::path());
    // Made with allowed false, yet it is watching further down. A model left like that would show
    // off and register nothing, so the host's configure has to allow it from the arguments it is
    // given.
    auto live = std::make_unique<LiveCaptureModel>(messagesource::MacMessagesFolder(folder / "Messages"),
                                                   *services.defaults, [] { return CaptureAccess::readable; }, false, timing,
                                                   clock);
    // Counts and writes nothing, so anything found in the folder later was put there by the host
    // or the model.
    live->runPass = [this](const std::filesystem::path&, const messagesource::MacMessagesFolder&) {
        ++passes;
        return nextResult;
    };
    live->watchFolder = [](std::function<void()>) -> std::shared_ptr<void> { return std::make_shared<int>(0); };
    // Taken before the pointer is moved into the services. The move leaves the model where it is,
    // so the reference holds until the host is destroyed.
    LiveCaptureModel& capture = *live;
    services.live = std::move(live);
    auto host = std::make_unique<ArchiveHost>(std::move(environment), std::move(services));
    host->configure(emptyFolder, false, {"cobaltmere", "-cobaltmere.liveCapture", "yes"});
    waitFor([&] { return host->state().kind() == ArchiveHost::State::Kind::needsSetup; });
    // The host started live capture.
    waitFor([&] { return clock->pending() == 1; });
    EXPECT_EQ(capture.state(), CaptureState::of(CaptureKind::watching));

    // Two ticks of the safety net. The debouncer then needs real time to turn them into a pass,
    // which is what the wait below gives it.
    clock->advance(milliseconds(300'000));
    clock->advance(milliseconds(300'000));
    letRealTimePass(300);
    EXPECT_EQ(passes, 0) << "an automatic pass would create an archive behind the first-run window";
    EXPECT_TRUE(std::filesystem::is_empty(emptyFolder));

    // A capture asked for outright does run, although the host is still in setup; only the
    // automatic ones are held back.
    capture.captureNow();
    waitFor([&] { return passes == 1 && !capture.isCapturing(); });

    // The model is destroyed with the host, so capture may not be used from here on. What follows
    // looks at the clock and the counter alone.
    host.reset();
    EXPECT_EQ(clock->pending(), 0u) << "nothing runs once the host is gone";
    clock->advance(milliseconds(600'000));
    letRealTimePass(100);
    EXPECT_EQ(passes, 1);
}

// A watcher that fails is logged but is not shown as a failure: the state stays watching because
// the safety net still brings passes. The next refresh tries to register the watcher again.
TEST_F(LiveCapture, AWatcherThatCannotStartIsTriedAgain) {
    // Made before the start, which is when the message is logged.
    testing::CapturedLog log;
    watcherStarts = false;
    make().start();
    EXPECT_EQ(model->state(), CaptureState::of(CaptureKind::watching));
    EXPECT_NE(log.text().find("could not watch the Messages folder; passes run every few minutes instead"),
              std::string::npos);
    model->refresh(false);
    EXPECT_EQ(watchStarts, 2);
    // Signals still reach the debouncer.
    waitFor([&] { return passes >= 1; });
}

// The text follows the state, so it reads "Off" until the first refresh, even though capture is
// enabled and readable.
TEST_F(LiveCapture, StatusTexts) {
    make();
    EXPECT_EQ(model->statusText(), (LiveCaptureModel::StatusText{"pause.circle", "Off"}));
    model->refresh(false);
    EXPECT_EQ(model->statusText(),
              (LiveCaptureModel::StatusText{"checkmark.circle.fill", "Up to date, watching for new messages"}));
    // Found by refresh, a missing database is a state with its own text. Found by a pass, it is a
    // failure, and its sentence ends in a full stop where this one does not.
    access = CaptureAccess::noDatabase;
    model->refresh(false);
    EXPECT_EQ(model->statusText(),
              (LiveCaptureModel::StatusText{"exclamationmark.bubble", "Messages is not set up on this Mac"}));
}

}  // namespace
}  // namespace cobaltmere::app
