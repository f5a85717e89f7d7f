// An import killed with SIGKILL at a chosen point, in a child process: what it committed stays
// whole, and the next import recovers and ends with the same archive as an import never cut off.
// The child tells the parent through a pipe when it reached the point and then waits to be
// killed, so the kill always falls at the same place.
#include "EngineFixtures.h"

#include "Archive/CanonicalDump.h"
#include "Archive/FileBlobIO.h"
#include "Importer/ImportInterval.h"
#include "TestSupport/FixtureSize.h"
#include "TestSupport/GeneratedBackup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using testing::RunFixture;
using testsupport::GeneratedBackup;
using testsupport::GeneratedBackupPlan;

// Six batches either way, so both kills in the message stage fall with batches still to come.
constexpr std::int64_t kBatchSize = testsupport::fixtureSize(500, 100);

GeneratedBackupPlan crashPlan() {
    GeneratedBackupPlan plan;
    plan.messages = 6 * kBatchSize;
    plan.chats = 9;
    plan.attachments = 60;
    plan.seed = 77;
    return plan;
}

// Tells the parent, then waits for the kill; never returns.
[[noreturn]] void signalAndWait(int pipe) {
    const char reached = 'k';
    [[maybe_unused]] const auto written = ::write(pipe, &reached, 1);
    for (;;) ::pause();
}

// Stops the run right after its n-th message batch committed.
class StopAfterBatches : public archive::IntervalSink {
public:
    StopAfterBatches(int pipe, std::int64_t batches) : pipe_(pipe), batches_(batches) {}
    void began(std::string_view) noexcept override {}
    void ended(std::string_view name, std::chrono::nanoseconds) noexcept override {
        if (name == ImportIntervalName::messageBatch && ++ended_ == batches_) signalAndWait(pipe_);
    }

private:
    const int pipe_;
    const std::int64_t batches_;
    std::int64_t ended_ = 0;
};

// Stops every copy once n contents were moved into the store, with other copies in flight.
class StopAfterMoves : public archive::BlobIO {
public:
    StopAfterMoves(int pipe, std::int64_t moves) : pipe_(pipe), moves_(moves) {}
    std::unique_ptr<archive::BlobWriteHandle> createTemporary(const std::filesystem::path& path) override {
        return files_.createTemporary(path);
    }
    std::unique_ptr<archive::BlobReadHandle> openForVerification(const std::filesystem::path& path) override {
        return files_.openForVerification(path);
    }
    int moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) noexcept override {
        if (moved_.load() >= moves_) {
            for (;;) ::pause();
        }
        const int result = files_.moveWithoutReplacing(from, to);
        if (result == 0 && ++moved_ == moves_) signalAndWait(pipe_);
        return result;
    }

private:
    archive::FileBlobIO files_;
    const int pipe_;
    const std::int64_t moves_;
    std::atomic<std::int64_t> moved_{0};
};

struct KillPoint {
    const char* name;
    std::int64_t batches;  // 0: not in the message stage
    std::int64_t moves;    // 0: not in the attachment stage
};

// Runs an import of `backup` into the archive at `root` in a child process and kills it at the
// point; true when the child reached it.
bool importAndKill(const std::filesystem::path& root, const backupkit::BackupDescriptor& backup,
                   const std::string& password, const KillPoint& point) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        try {
            const auto archive = archive::Archive::open(root, archive::Archive::Mode::readWrite,
                                                        archive::Archive::currentAppVersion());
            ImportOptions options;
            options.batchSize = kBatchSize;
            if (point.batches > 0) options.intervals = std::make_shared<StopAfterBatches>(pipe[1], point.batches);
            if (point.moves > 0) options.blobIO = std::make_shared<StopAfterMoves>(pipe[1], point.moves);
            ImportEngine engine(*archive, options);
            engine.run(backup, backupkit::SecureBytes::utf8(password));
        } catch (...) {
        }
        // Reaching the end means the point was never reached.
        ::_exit(3);
    }
    ::close(pipe[1]);
    char reached = 0;
    const bool signalled = child > 0 && ::read(pipe[0], &reached, 1) == 1;
    ::close(pipe[0]);
    if (child > 0) {
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return signalled;
}

std::vector<std::filesystem::path> entriesOf(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries;
    if (!std::filesystem::exists(folder)) return entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry.path());
    return entries;
}

class ImportKilled : public ::testing::TestWithParam<KillPoint> {};

TEST_P(ImportKilled, LosesNothingCommittedAndTheNextImportEndsAsIfUninterrupted) {
    const KillPoint point = GetParam();
    const GeneratedBackupPlan plan = crashPlan();
    RunFixture fixture;
    const auto facts = GeneratedBackup::write(plan, fixture.scratch / "backup", fixture.scratch / "work");
    const auto backup = backupkit::BackupDescriptor::read(fixture.scratch / "backup");
    const std::filesystem::path root = fixture.archive.root();

    ASSERT_TRUE(importAndKill(root, backup, *plan.password, point)) << point.name;

    {
        const auto reopened = archive::Archive::open(root, archive::Archive::Mode::readWrite,
                                                     archive::Archive::currentAppVersion());
        EXPECT_EQ(reopened->connection.integrityCheck(), std::vector<std::string>{"ok"});
    }
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"running"});
    const std::int64_t killedRun = fixture.count("SELECT max(id) FROM import_run");
    // Whole batches only: the messages of the first batches by row id, each with its sighting,
    // its version and its search row.
    const std::int64_t committed = point.batches > 0 ? point.batches * kBatchSize : facts.messages;
    EXPECT_EQ(fixture.count("SELECT count(*) FROM message"), committed);
    EXPECT_EQ(fixture.count("SELECT max(source_rowid) FROM message"), committed);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM sighting WHERE import_id = " + std::to_string(killedRun)), committed);
    EXPECT_EQ(fixture.count("SELECT count(DISTINCT message_id) FROM message_version"), committed);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM message_version"), committed);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM message_fts"), committed);
    if (point.moves > 0) {
        // Results are written in groups: none is half-written.
        EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_blob_link l WHERE NOT EXISTS "
                                "(SELECT 1 FROM attachment_state s WHERE s.attachment_id = l.attachment_id)"),
                  0);
    }

    const ImportReport next = [&] {
        testing::TestEngine engine(fixture.archive.archive(), ImportOptions());
        return engine.run(backup, testing::password(*plan.password));
    }();

    ASSERT_EQ(next.status, ImportReport::Status::completed) << next.failureReason.value_or("");
    EXPECT_EQ(fixture.runStatuses(), (std::vector<std::string>{"cancelled", "completed"}));
    const archive::ArchiveLayout& layout = fixture.archive.archive().layout;
    EXPECT_EQ(entriesOf(layout.staging()), std::vector<std::filesystem::path>{});
    EXPECT_EQ(entriesOf(layout.inFlight()), std::vector<std::filesystem::path>{});
    EXPECT_EQ(next.counts.messagesNew, facts.messages - committed);
    EXPECT_EQ(next.counts.messagesSeenBefore, committed);

    RunFixture uninterrupted;
    const ImportReport whole = [&] {
        testing::TestEngine engine(uninterrupted.archive.archive(), ImportOptions());
        return engine.run(backup, testing::password(*plan.password));
    }();
    ASSERT_EQ(whole.status, ImportReport::Status::completed);
    EXPECT_EQ(archive::CanonicalDump::make(fixture.archive.connection()),
              archive::CanonicalDump::make(uninterrupted.archive.connection()));
}

INSTANTIATE_TEST_SUITE_P(AtEachStage, ImportKilled,
                         ::testing::Values(KillPoint{"afterOneBatch", 1, 0}, KillPoint{"afterFourBatches", 4, 0},
                                           KillPoint{"duringAttachmentCopies", 0, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cobaltmere::importer
