// How far a run goes after cancel(): in the message stage the batch under way and no more, in
// the attachment stage the copies under way and no new one.
#include "EngineFixtures.h"

#include "Archive/FileBlobIO.h"
#include "Importer/ImportInterval.h"
#include "TestSupport/GeneratedBackup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using testing::RunFixture;
using testsupport::GeneratedBackup;
using testsupport::GeneratedBackupPlan;

// With batches of 100 the messages make ten batches, so a cancel in the third leaves plenty
// undone. The 40 attachments likewise far exceed the two copy workers used below.
GeneratedBackupPlan cancelPlan() {
    GeneratedBackupPlan plan;
    plan.messages = 1'000;
    plan.chats = 5;
    plan.attachments = 40;
    plan.seed = 9;
    return plan;
}

// Cancels the engine from inside its n-th message batch, before that batch commits.
class CancelDuringBatch : public archive::IntervalSink {
public:
    // Batches are counted from one, so 3 cancels inside the third.
    explicit CancelDuringBatch(std::int64_t batch) : batch_(batch) {}
    // Set after construction because the engine receives this sink through its own options. It
    // must be set before the run starts, as began uses it unchecked.
    ImportEngine* engine = nullptr;
    void began(std::string_view name) noexcept override {
        // The name is compared first, so other intervals do not raise the count, and the equality
        // makes the cancel happen once.
        if (name == ImportIntervalName::messageBatch && ++began_ == batch_) engine->cancel();
    }
    void ended(std::string_view, std::chrono::nanoseconds) noexcept override {}

private:
    const std::int64_t batch_;
    std::int64_t began_ = 0;
};

TEST(CancelLatency, ACancelDuringAMessageBatchEndsTheRunWhenThatBatchIsCommitted) {
    const GeneratedBackupPlan plan = cancelPlan();
    RunFixture fixture;
    GeneratedBackup::write(plan, fixture.scratch / "backup", fixture.scratch / "work");
    const auto backup = backupkit::BackupDescriptor::read(fixture.scratch / "backup");
    auto sink = std::make_shared<CancelDuringBatch>(3);
    ImportOptions options;
    options.batchSize = 100;
    options.intervals = sink;
    testing::TestEngine engine(fixture.archive.archive(), options);
    sink->engine = &engine;

    const ImportReport report = engine.run(backup, testing::password(*plan.password));

    EXPECT_EQ(report.status, ImportReport::Status::cancelled);
    // Batches one to three of 100 messages are read and committed, including the one in which the
    // cancel came.
    EXPECT_EQ(report.counts.messagesRead, 300);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM message"), 300);
    // The run ended in the message stage, so no attachment was given a state.
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_state"), 0);
}

// Holds every new copy at its first file until opened, counting the copies that wait.
class CopyGate : public archive::BlobIO {
public:
    // Counts the arrival before waiting and wakes the test. The count does not go down again, so
    // it gives the copies that have arrived so far, not those still held.
    std::unique_ptr<archive::BlobWriteHandle> createTemporary(const std::filesystem::path& path) override {
        std::unique_lock<std::mutex> guard(lock_);
        ++waiting_;
        changed_.notify_all();
        // The wait gives up the mutex, which lets a second copy come in and be counted. Once the
        // gate is open, later copies pass straight through.
        changed_.wait(guard, [&] { return open_; });
        // Released before the file is created, so that the copies do not line up behind one
        // another.
        guard.unlock();
        return files_.createTemporary(path);
    }
    std::unique_ptr<archive::BlobReadHandle> openForVerification(const std::filesystem::path& path) override {
        return files_.openForVerification(path);
    }
    int moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) noexcept override {
        return files_.moveWithoutReplacing(from, to);
    }

    // There is no time limit here, so the run must bring at least this many copies to the gate.
    void waitForWaiting(int count) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return waiting_ >= count; });
    }
    void open() {
        const std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    archive::FileBlobIO files_;
    std::mutex lock_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST(CancelLatency, ACancelDuringCopiesLetsTheRunningOnesFinishAndStartsNoOther) {
    const GeneratedBackupPlan plan = cancelPlan();
    RunFixture fixture;
    const auto facts = GeneratedBackup::write(plan, fixture.scratch / "backup", fixture.scratch / "work");
    // With two copies under way, more than four present attachments leave others that could still
    // start; otherwise the final count would prove nothing.
    ASSERT_GT(facts.attachmentsShownPresent, 4);
    const auto backup = backupkit::BackupDescriptor::read(fixture.scratch / "backup");
    auto gate = std::make_shared<CopyGate>();
    ImportOptions options;
    options.copyConcurrency = 2;
    options.blobIO = gate;
    testing::TestEngine engine(fixture.archive.archive(), options);

    std::optional<ImportReport> report;
    // The run blocks at the gate, so it needs a thread of its own. The report is written there and
    // read after the join.
    std::thread run([&] { report = engine.run(backup, testing::password(*plan.password)); });
    // The order matters: both copies must have begun before the cancel, and the gate may open only
    // after it, or further copies could start.
    gate->waitForWaiting(2);
    engine.cancel();
    gate->open();
    run.join();

    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->status, ImportReport::Status::cancelled);
    // The two copies under way were finished and recorded; nothing else was copied.
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_blob_link"), 2);
    // All 1,000 messages were read, so the cancel fell after the message stage.
    EXPECT_EQ(report->counts.messagesRead, plan.messages);
}

}  // namespace
}  // namespace cobaltmere::importer
