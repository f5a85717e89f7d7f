/*
 * Checks how attachment files get from a Mac's Messages folder into the archive's blob store, and
 * what is recorded when a file cannot be taken. The fixture's tests build a temporary folder
 * beside a temporary archive, hand work items to the engine under a fixed clock and compare state,
 * detail text and blob. The tests outside the fixture run whole captures, to see how the
 * attachment stage treats many files: how far copies overlap, what the progress total holds and
 * what a cancel leaves recorded. The engine takes its clock as a callable, and several tests use
 * that call as a hook into the middle of a copy.
 */
#include "Archive/BlobStore.h"
#include "Archive/FileBlobIO.h"
#include "Importer/ImportEngine.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/MacMessagesFolderBuilder.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <thread>

namespace cobaltmere::importer {
namespace {

using namespace std::chrono_literals;
using messagesource::MacMessagesFolder;
using messagesource::SourceAttachment;
using testsupport::MacMessagesFolderBuilder;
using State = AttachmentResult::State;
using WallTime = std::chrono::system_clock::time_point;

// The fixture's file ages count back from this fixed instant, so the two-second settling limit can
// be probed to a tenth of a second however slowly the test runs.
const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000));

class MacFileFixture : public ::testing::Test {
protected:
    // Declaration order matters here: mac is built from home's path, and store from the archive's
    // layout and io, so each must stay below what it uses. Destruction runs the other way, which
    // keeps the directories in place until their users are gone.
    testsupport::FixtureArchive archive;
    testsupport::TempDirectory home;
    MacMessagesFolderBuilder mac{home.path()};
    archive::FileBlobIO io;
    archive::BlobStore store{archive.archive().layout, io};

    // The ID 7 is what the table test expects back in its results, and the image MIME type goes
    // with the image kind it expects of a stored blob. Passing no filename stands for a database
    // row that names no file.
    static AttachmentWork work(std::optional<std::string> filename, std::int64_t transferState = 0, bool hidden = false) {
        SourceAttachment source;
        source.guid = messagesource::AttachmentGUID("A1");
        source.filename = std::move(filename);
        source.transferState = transferState;
        source.hideAttachment = hidden;
        source.mimeType = "image/jpeg";
        return AttachmentWork{7, source, messagesource::MessageGUID("m1")};
    }

    // The clock captures now by value and gives the same instant however often the engine asks.
    AttachmentResult copy(const AttachmentWork& item, WallTime now = kNow) {
        return ImportEngine::copyFromMac(item, MacMessagesFolder(mac.folder()), store, [now] { return now; });
    }
};

TEST_F(MacFileFixture, EachFileIsCopiedOrExplainedAsTheTableSays) {
    // The first two files sit on either side of the settling limit: at exactly 2 s old a file is
    // taken, at 1.9 s it still counts as downloading. The third is old enough but holds nothing.
    const std::string photo = mac.addFile("a/b/photo.jpg", "photo bytes", kNow - 2s);
    const std::string fresh = mac.addFile("a/b/fresh.jpg", "fresh bytes", kNow - 1900ms);
    const std::string empty = mac.addFile("a/b/empty.jpg", "", kNow - 1h);
    const std::string absent = "~/Library/Messages/Attachments/a/b/absent.jpg";
    struct Case {
        const char* name;
        AttachmentWork work;
        State state;
        // Without a value the detail is not compared at all; it does not mean that the detail must
        // be empty.
        std::optional<std::string> detail;
        bool notOnThisMac;
    };
    // Hiding outranks absence: a hidden attachment without a file stays hidden, its detail begins
    // "not on this Mac:" with spaces, and its flag is false, while a missing one uses
    // "not_on_this_mac:" and sets the flag. The "climbing out" path starts with the right folder
    // but its three ".." steps lead back to the home directory, so comparing the start of the text
    // would not be enough to refuse it.
    const Case cases[] = {
        {"settled exactly two seconds", work(photo), State::verified, std::nullopt, false},
        {"transfer state 5", work(photo, 5), State::verified, std::nullopt, false},
        {"hidden but present", work(photo, 0, true), State::hidden, std::nullopt, false},
        {"modified 1.9 seconds ago", work(fresh), State::missing, "not_on_this_mac: still downloading", true},
        {"transfer still running", work(photo, 3), State::missing, "not_on_this_mac: still downloading", true},
        {"no file name", work(std::nullopt), State::missing, "not_on_this_mac: Messages on this Mac has no file for it",
         true},
        {"outside the folder", work("/etc/passwd"), State::missing,
         "not_on_this_mac: its file is outside the Messages folder", true},
        {"climbing out", work("~/Library/Messages/Attachments/../../../etc/passwd"), State::missing,
         "not_on_this_mac: its file is outside the Messages folder", true},
        {"not downloaded", work(absent), State::missing, "not_on_this_mac: this Mac has not downloaded it", true},
        {"hidden and not downloaded", work(absent, 0, true), State::hidden,
         "not on this Mac: this Mac has not downloaded it", false},
        {"empty file", work(empty), State::zeroBytes, "the file on this Mac is empty", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AttachmentResult result = copy(c.work);
        EXPECT_EQ(result.state, c.state);
        if (c.detail) {
            EXPECT_EQ(result.detail, c.detail);
        }
        EXPECT_EQ(result.notOnThisMac, c.notOnThisMac);
        EXPECT_EQ(result.work.attachmentID, 7);
        // A hidden attachment whose file is present is still copied, so it needs a blob just as a
        // verified one does. The rows that get here all use the photo, whose "photo bytes" are 11
        // bytes long. The ASSERT leaves the test before an empty blob could be dereferenced.
        if (c.state == State::verified || (c.state == State::hidden && !c.detail)) {
            ASSERT_TRUE(result.blob);
            EXPECT_EQ(result.blob->byteCount, 11);
            EXPECT_EQ(result.blob->kind, archive::BlobKind::image);
        } else {
            EXPECT_FALSE(result.blob);
        }
    }
}

TEST_F(MacFileFixture, AFileThatGrowsWhileItIsReadIsNotTaken) {
    // An hour's age gets the file past the settling limit, so only the change during the read can
    // turn it away. The callback adds 11 bytes, which makes the 4096 bytes first seen 4107 by the
    // time of the copy.
    const std::string name = mac.addFile("grow/video.mov", std::string(4096, 'v'), kNow - 1h);
    const auto file = mac.fileFor("grow/video.mov");
    // The clock is read after the first look at the file and before the copy.
    const AttachmentResult result = ImportEngine::copyFromMac(work(name), MacMessagesFolder(mac.folder()), store, [&] {
        // The stream is a temporary, destroyed at the end of this statement, so the added bytes
        // are flushed and the file closed before the clock answers.
        std::ofstream(file, std::ios::app) << "more frames";
        return kNow;
    });
    EXPECT_EQ(result.state, State::missing);
    EXPECT_EQ(result.detail, "not_on_this_mac: changed while it was read");
    EXPECT_TRUE(result.notOnThisMac);
    EXPECT_FALSE(result.blob);
}

// Each entry is a trap for a plain open and read: a FIFO without a writer blocks the open,
// /dev/zero never reaches an end, and the link leads to a file outside the folder. All three must
// end as copyFailed rather than missing, and the readiness check must turn them down too.
TEST_F(MacFileFixture, LinksFIFOsAndDevicesNeitherHangNorGetCopied) {
    std::filesystem::create_directories(mac.fileFor("odd"));
    ASSERT_EQ(::mkfifo(mac.fileFor("odd/pipe").c_str(), 0600), 0);
    testsupport::writeFile(home / "secret", "outside the folder");
    std::filesystem::create_symlink(home / "secret", mac.fileFor("odd/link"));
    std::filesystem::create_symlink("/dev/zero", mac.fileFor("odd/zero"));
    for (const char* name : {"odd/pipe", "odd/link", "odd/zero"}) {
        SCOPED_TRACE(name);
        // An old modification time keeps the settling limit from being the reason for the refusal.
        testsupport::setModified(mac.fileFor(name), kNow - 1h);
        const AttachmentResult result = copy(work("~/Library/Messages/Attachments/" + std::string(name)));
        EXPECT_EQ(result.state, State::copyFailed);
        EXPECT_FALSE(result.blob);
        EXPECT_FALSE(ImportEngine::macFileIsReady(work("~/Library/Messages/Attachments/" + std::string(name)).source,
                                                  MacMessagesFolder(mac.folder()), kNow));
    }
}

// The readiness check has to agree with the copy on what is finished, or a recheck would be
// started for a file that the copy then refuses. An empty file is not ready, although copying it
// gives a state of its own, zeroBytes.
TEST_F(MacFileFixture, OnlyASettledNonEmptyFileIsReadyForARecheck) {
    const std::string photo = mac.addFile("r/photo.jpg", "photo bytes", kNow - 2s);
    const std::string empty = mac.addFile("r/empty.jpg", "", kNow - 1h);
    struct Case {
        const char* name;
        std::optional<std::string> filename;
        std::int64_t transferState;
        // The clock varies by row, not the file: with now moved back 100 ms, the photo written at
        // kNow - 2s is just 1.9 s old and not yet settled.
        WallTime now;
        bool ready;
    };
    const Case cases[] = {
        {"settled", photo, 0, kNow, true},
        {"transfer state 5", photo, 5, kNow, true},
        {"transfer state 1", photo, 1, kNow, false},
        {"not yet settled", photo, 0, kNow - 100ms, false},
        {"empty", empty, 0, kNow, false},
        {"absent", "~/Library/Messages/Attachments/r/none.jpg", 0, kNow, false},
        {"no name", std::nullopt, 0, kNow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImportEngine::macFileIsReady(work(c.filename, c.transferState).source, MacMessagesFolder(mac.folder()),
                                               c.now),
                  c.ready);
    }
}

TEST_F(MacFileFixture, TheStageCopiesEachAttachmentOnceAndNoneTheArchiveAlreadyHolds) {
    // The using-declarations inherit the constructors and make importMacAttachments public here,
    // so the test can run the stage by itself on a run it has filled by hand.
    class StageEngine : public ImportEngine {
    public:
        using ImportEngine::ImportEngine;
        using ImportEngine::importMacAttachments;
    };
    const auto message = archive.addMessage({.guid = "m1"});
    const auto fresh = archive.addAttachment({.guid = "A1", .messageID = message});
    const auto held = archive.addAttachment({.guid = "B1", .messageID = message});
    // This attachment already has its blob and a verified state before the run begins, which is
    // what should make the stage pass over it.
    archive.linkBlob(held, archive.storeBlob("held bytes"));
    archive.addAttachmentState(held, "verified");
    // Unlike work alone, this writes the file as well and replaces the fixed ID 7 with the
    // attachment's real one in the archive.
    const auto item = [&](std::int64_t id, const std::string& relative) {
        AttachmentWork w = work(mac.addFile(relative, "bytes of " + relative, kNow - 1h));
        w.attachmentID = id;
        return w;
    };

    ImportOptions options;
    options.wallClock = [] { return kNow; };
    StageEngine engine(archive.archive(), options);
    const auto run = RunState::forMacCapture(engine, mac.folder(), std::nullopt, std::nullopt, false);
    // The fresh attachment reaches the stage twice, once in the run's own work and once in the
    // extra list, and must still be copied and recorded once.
    run->attachmentWork = {item(fresh, "s/a.jpg"), item(held, "s/b.jpg")};
    engine.importMacAttachments(*run, MacMessagesFolder(mac.folder()), {item(fresh, "s/a.jpg")});

    // Counting under this run's ID leaves out the state that the held attachment had before. The
    // -1 for a query without a value cannot pass for either expected count.
    const auto rows = [&](std::int64_t id) {
        return archive.connection()
            .scalarInt("SELECT count(*) FROM attachment_state WHERE import_id = ? AND attachment_id = ?", run->runID, id)
            .value_or(-1);
    };
    EXPECT_EQ(rows(fresh), 1);
    EXPECT_EQ(rows(held), 0);
    EXPECT_EQ(run->report.counts.attachmentsVerified, 1);
}

// One message with `count` photos, each a file Messages finished long ago.
void addPhotos(MacMessagesFolderBuilder& mac, int count) {
    const auto message = mac.database().addMessage("m1", 700000000, {{"text", "photos"}});
    for (int n = 0; n < count; ++n) {
        const std::string name = mac.addFile("p/" + std::to_string(n) + ".jpg", "photo " + std::to_string(n),
                                             MacMessagesFolderBuilder::longAgo());
        mac.database().addMessageAttachment(message,
                                            mac.database().addAttachment("P" + std::to_string(n), {{"filename", name}}));
    }
}

// Eight photos in one pass; the clock, read once per copy on the copying thread, counts how many
// copies run at once.
TEST(MacAttachmentStage, CopiesOnAtMostFourWorkers) {
    // Each pair is the concurrency asked for and the most that may be seen: one stays one, and
    // eight is cut to four.
    for (const auto& [asked, allowed] : {std::pair{1, 1}, std::pair{8, 4}}) {
        SCOPED_TRACE(asked);
        testsupport::FixtureArchive archive;
        testsupport::TempDirectory home;
        MacMessagesFolderBuilder mac(home.path());
        addPhotos(mac, 8);
        std::atomic<int> running = 0;
        std::atomic<int> most = 0;
        ImportOptions options;
        options.copyConcurrency = asked;
        options.wallClock = [&] {
            const int now = ++running;
            int seen = most.load();
            // Raises the high-water mark without a lock. A failed exchange reloads seen, so a
            // thread with now 3 that finds 2 tries again, and one that finds 4 stops, because a
            // greater count is already stored.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // The pause holds each copy inside the counted stretch long enough for others to join
            // it. Without it the copies could slip through one by one and the overlap check below
            // would fail by chance.
            std::this_thread::sleep_for(20ms);
            --running;
            return std::chrono::system_clock::now();
        };
        ImportEngine engine(archive.archive(), options);
        const LiveCaptureResult result = engine.captureMacMessages(MacMessagesFolder(mac.folder()));
        ASSERT_TRUE(result.report);
        EXPECT_EQ(result.report->counts.attachmentsVerified, 8);
        EXPECT_LE(most.load(), allowed);
        // The upper limit alone would also hold if the copies ran in turn, so where several
        // workers are allowed some overlap must be seen.
        if (allowed > 1) {
            EXPECT_GT(most.load(), 1) << "the copies never overlapped";
        }
    }
}

// chat.db's sizes only feed the progress total, which stops at the largest count.
TEST(MacAttachmentStage, DeclaredSizesBeyondWhatTheTotalHoldsStopAtTheLargestCount) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    testsupport::FixtureArchive archive;
    testsupport::TempDirectory home;
    MacMessagesFolderBuilder mac(home.path());
    const auto message = mac.database().addMessage("m1", 700000000, {{"text", "photos"}});
    // Each row declares the largest 64-bit value, so a plain sum would overflow at the second one.
    // The files really hold 7 bytes each, and they are verified in spite of the declared size.
    for (int n = 0; n < 3; ++n) {
        const std::string name = mac.addFile("p/" + std::to_string(n) + ".jpg", "photo " + std::to_string(n),
                                             MacMessagesFolderBuilder::longAgo());
        mac.database().addMessageAttachment(
            message, mac.database().addAttachment("P" + std::to_string(n), {{"filename", name}, {"total_bytes", largest}}));
    }
    ImportEngine engine(archive.archive(), {});
    const LiveCaptureResult result = engine.captureMacMessages(MacMessagesFolder(mac.folder()));
    ASSERT_TRUE(result.report);
    EXPECT_EQ(result.report->counts.attachmentsVerified, 3);
    // The loop keeps the figure of the last Bytes event; a remaining -1 would show that none was
    // sent.
    std::int64_t expected = -1;
    for (const ImportEvent& event : engine.events().drain()) {
        if (const auto* bytes = event.payloadIf<ImportEvent::Bytes>()) expected = bytes->expected;
    }
    EXPECT_EQ(expected, largest);
}

}  // namespace
}  // namespace cobaltmere::importer

namespace cobaltmere::importer {
namespace {

TEST(MacAttachmentStage, ACancelLetsRunningCopiesFinishAndRecordsThem) {
    testsupport::FixtureArchive archive;
    testsupport::TempDirectory home;
    MacMessagesFolderBuilder mac(home.path());
    addPhotos(mac, 12);
    ImportOptions options;
    // The cancel falls after the first of twelve photos. Copies already under way may still
    // finish, and with at most four workers that gives one to four recorded rows; a fifth would
    // have been started too late.
    options.cancelAfterAttachments = 1;
    ImportEngine engine(archive.archive(), options);
    const LiveCaptureResult result = engine.captureMacMessages(MacMessagesFolder(mac.folder()));
    ASSERT_TRUE(result.report);
    EXPECT_EQ(result.report->status, archive::ImportReport::Status::cancelled);
    const auto recorded = archive.connection().scalarInt("SELECT count(*) FROM attachment_state").value_or(-1);
    EXPECT_GE(recorded, 1);
    EXPECT_LE(recorded, 4) << "copies were started after the cancel";
    // The copies that finish after the cancel must appear in the report's count as well as in the
    // table.
    EXPECT_EQ(result.report->counts.attachmentsVerified, recorded);
    bool attachmentsEnded = false;
    bool statistics = false;
    for (const ImportEvent& event : engine.events().drain()) {
        if (const auto* stage = event.payloadIf<ImportEvent::Stage>()) {
            // The attachment stage still closes with full progress although most photos were left,
            // so a listener does not wait on a stage that has ended.
            if (stage->stage == ImportStage::attachments && stage->progress == 1.0) attachmentsEnded = true;
            if (stage->stage == ImportStage::stats) statistics = true;
        }
    }
    EXPECT_TRUE(attachmentsEnded);
    EXPECT_FALSE(statistics) << "a cancelled pass goes no further than its attachments";
}

}  // namespace
}  // namespace cobaltmere::importer
