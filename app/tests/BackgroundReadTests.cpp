// Reads off the GUI thread: only the newest read applies, whatever order reads end in; a closed
// reader's failure is no failure; nothing arrives for an owner that has gone.
#include "Support/BackgroundRead.h"
#include "SQLiteKit/SQLiteError.h"

#include "AppTestEnvironment.h"

#include "Archive/Reader/ArchiveReader.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace cobaltmere::app {
namespace {

// Tests how background reads hand their results back. A manual executor holds each read until the
// test runs it, and a finished read only posts its result, so running a read and delivering its
// result are two separate steps. Between them a test can start a newer read, cancel, or destroy
// the owner, and then see what still reaches the apply callback. One test uses real threads
// instead, and the first checks how errors are worded.
void deliverPosted() { QCoreApplication::processEvents(); }

// Keeps values and failures in one list, with failures marked by a prefix, so a single comparison
// shows what was applied and in which order. The callbacks from apply() point back to this object,
// which must outlive their delivery.
struct Recorder {
    std::vector<std::string> applied;
    std::function<void(ReadResult<std::string>)> apply() {
        return [this](ReadResult<std::string> result) {
            applied.push_back(result.succeeded() ? *result.value : "error: " + readErrorText(result.error));
        };
    }
};

std::function<std::string()> returning(std::string text) {
    // The text is captured by copy because the read runs long after the argument has gone.
    return [text] { return text; };
}

TEST(ReadErrorText, ADatabaseFailureIsWordedForPeopleWithoutItsStatement) {
    const auto text = [](int code, const char* message) {
        // Every error carries the same SQL statement, which gives the searches below something to
        // find if the wording ever lets it through.
        return readErrorText(std::make_exception_ptr(
            sqlitekit::SQLiteError(code, std::nullopt, message, "SELECT c.ROWID FROM chat c JOIN chat_handle_join j")));
    };
    EXPECT_EQ(text(11, "database disk image is malformed"), "the archive database is damaged");
    EXPECT_EQ(text(5, "database is locked"), "the archive is busy with other work; try again in a moment");
    EXPECT_EQ(text(13, "database or disk is full"), "the disk is full");
    // A general error keeps SQLite's message, since the code alone says too little; the statement
    // is still left out.
    EXPECT_EQ(text(1, "no such table: chat"), "the archive database could not answer: no such table: chat");
    // Codes 10 and 14 have no exact wording checked above, but they must hide the statement as
    // well.
    for (int code : {1, 5, 10, 11, 14}) {
        EXPECT_EQ(text(code, "x").find("SELECT"), std::string::npos) << code;
        EXPECT_EQ(text(code, "x").find("SQLite error"), std::string::npos) << code;
    }
    EXPECT_EQ(readErrorText(std::make_exception_ptr(std::runtime_error("the folder is gone"))), "the folder is gone");
}

TEST(LatestReadGate, OnlyTheNewestReadAppliesWhateverOrderReadsEndIn) {
    QObject owner;
    ManualReadExecutor executor;
    LatestReadGate gate(&owner, executor);
    Recorder recorder;
    gate.start<std::string>(returning("older"), recorder.apply());
    gate.start<std::string>(returning("newer"), recorder.apply());
    EXPECT_TRUE(gate.isRunning());

    // The newer read ends and is applied first. The older result then arrives with nothing else
    // waiting, so it must be dropped for its age and not because a newer read is still running.
    executor.runLast();
    deliverPosted();
    executor.runNext();
    deliverPosted();
    EXPECT_EQ(recorder.applied, std::vector<std::string>{"newer"});
    EXPECT_FALSE(gate.isRunning());
}

TEST(LatestReadGate, AnOvertakenFailureIsDroppedAndTheNewestFailureApplies) {
    QObject owner;
    ManualReadExecutor executor;
    LatestReadGate gate(&owner, executor);
    Recorder recorder;
    gate.start<std::string>([]() -> std::string { throw std::runtime_error("first failed"); }, recorder.apply());
    gate.start<std::string>([]() -> std::string { throw std::runtime_error("second failed"); }, recorder.apply());
    executor.runAll();
    deliverPosted();
    // The first failure leaves no "error:" entry either; an overtaken read is silent however it
    // ends.
    EXPECT_EQ(recorder.applied, std::vector<std::string>{"error: second failed"});
}

TEST(LatestReadGate, ACancelDropsEveryReadStartedBeforeIt) {
    QObject owner;
    ManualReadExecutor executor;
    LatestReadGate gate(&owner, executor);
    Recorder recorder;
    gate.start<std::string>(returning("late"), recorder.apply());
    gate.cancel();
    // The gate is idle at once, although the read is still queued. It runs below all the same, and
    // only its result is dropped.
    EXPECT_FALSE(gate.isRunning());
    executor.runAll();
    deliverPosted();
    EXPECT_TRUE(recorder.applied.empty());
}

TEST(LatestReadGate, AClosedReaderIsSupersededNotAFailure) {
    QObject owner;
    ManualReadExecutor executor;
    LatestReadGate gate(&owner, executor);
    Recorder recorder;
    // This is the newest read, so being overtaken cannot explain the silence. The exception type
    // alone keeps it from apply, and the gate still has to finish.
    gate.start<std::string>([]() -> std::string { throw archive::ArchiveReaderClosed(); }, recorder.apply());
    executor.runAll();
    deliverPosted();
    EXPECT_TRUE(recorder.applied.empty());
    EXPECT_FALSE(gate.isRunning());
}

TEST(LatestReadGate, ResultsForAGoneOwnerAreDropped) {
    ManualReadExecutor executor;
    Recorder recorder;
    {
        auto owner = std::make_unique<QObject>();
        // Declared after the owner and so destroyed before it, while the executor and recorder
        // outside the block outlive both.
        LatestReadGate gate(owner.get(), executor);
        gate.start<std::string>(returning("posted before the owner went"), recorder.apply());
        // The result is deliberately not delivered here. When the block ends, one read has posted
        // its result and the next has not yet run, which covers both stages.
        executor.runAll();
        gate.start<std::string>(returning("ended after the owner went"), recorder.apply());
    }
    executor.runAll();
    deliverPosted();
    EXPECT_TRUE(recorder.applied.empty());
}

TEST(RunRead, ReadsOnAWorkerAndAppliesOnTheGuiThread) {
    QObject owner;
    Qt::HANDLE readThread = nullptr;
    bool appliedOnGuiThread = false;
    std::string value;
    // Without an executor argument the read goes to a real worker thread.
    runRead<std::string>(
        &owner,
        [&] {
            readThread = QThread::currentThreadId();
            return std::string("read");
        },
        [&](ReadResult<std::string> result) {
            appliedOnGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            // Set last, because the wait below ends as soon as value is filled; by then the other
            // results have been written.
            value = *result.value;
        });
    testing::waitFor([&] { return !value.empty(); });
    EXPECT_EQ(value, "read");
    EXPECT_TRUE(appliedOnGuiThread);
    EXPECT_NE(readThread, QThread::currentThreadId());
}

TEST(RunRead, NothingAppliesOnceTheContextIsGone) {
    ManualReadExecutor executor;
    bool applied = false;
    auto owner = std::make_unique<QObject>();
    runRead<int>(owner.get(), [] { return 1; }, [&](ReadResult<int>) { applied = true; }, executor);
    executor.runAll();
    // The read has finished but its result is still waiting in the event loop, so the owner goes
    // between the two steps.
    owner.reset();
    deliverPosted();
    EXPECT_FALSE(applied);
}

}  // namespace
}  // namespace cobaltmere::app
