// The transcript loader over a fixture archive of 250 messages, with reads run by hand so that
// the order in which they end is the test's: windows at each anchor, pages trimmed to 200 that
// keep the place, failures with their texts and log lines, and reads that end after a newer one
// began, which must never override it.
#include "Views/Transcript/TranscriptLoader.h"

#include "AppTestEnvironment.h"
#include "TranscriptFixtures.h"

#include "Archive/Reader/ArchiveReader.h"
#include "MessageSource/UnicodeText.h"
#include "TestSupport/FixtureArchive.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cobaltmere::app {
namespace {

using archive::TranscriptAnchor;
using archive::TranscriptMessage;
using Placement = TranscriptLoader::ScrollRequest::Placement;
using ScrollRequest = TranscriptLoader::ScrollRequest;

// In seconds, like kSpacing. Message i is dated kStart + i * 600, so message 120 lies 72,000
// seconds after message 0.
constexpr double kStart = 1'700'000'000.0;
// More than the 200 messages that stay loaded, so paging from either end has to trim: 100 on
// opening, 200 after one page, then the last 50 make 250, cut back to 200. The index ranges
// expected throughout these tests follow from this number.
constexpr int kCount = 250;
// Ten minutes apart: no runs, and a separator only where a day begins.
constexpr double kSpacing = 600;

// One conversation of 250 messages, oldest first, built once for the whole program.
struct Conversation {
    // Owns the archive on disk that the reader opens, so it is declared first and destroyed last.
    testsupport::FixtureArchive fixture;
    // Indexed by age: ids[0] is the oldest message and ids[249] the newest. Tests name messages by
    // this index, not by the database's own number.
    std::vector<std::int64_t> ids;
    std::shared_ptr<archive::ArchiveReader> reader;
    archive::ConversationSummary summary;

    Conversation() {
        const std::int64_t chat = fixture.addChat({.guid = "chat-250"});
        fixture.defaultImportID();
        fixture.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
            for (int i = 0; i < kCount; ++i) {
                // The newest is a group event, which the keyboard selection passes over.
                const bool isEvent = i == kCount - 1;
                // Messages are added oldest first and each returned ID is kept in the same order,
                // which is what lets an index into ids stand for a position in the conversation.
                ids.push_back(fixture.addMessage({.guid = "m" + std::to_string(i), .chatID = chat,
                                                  .isFromMe = i % 3 == 0, .date = dateOf(i),
                                                  .kind = isEvent ? "system" : "text", .itemType = isEvent ? 2 : 0,
                                                  .groupTitle = isEvent ? std::optional<std::string>("Trip") : std::nullopt,
                                                  .text = u"message " + messagesource::toUTF16(std::to_string(i))}));
            }
        });
        // Opened only after the transaction has ended, so the reader finds all 250 messages.
        reader = std::make_shared<archive::ArchiveReader>(fixture.root());
        summary.id = chat;
        summary.chatIDs = {chat};
    }
    // Takes any index, also one outside the conversation: dateOf(-5) lies 3,000 seconds before the
    // oldest message and dateOf(400) well past the newest.
    static double dateOf(int index) { return kStart + index * kSpacing; }
    // Half-open: idsFrom(150, 250) gives the 100 messages 150 to 249. Both bounds must lie within
    // 0 and 250, as nothing checks them.
    std::vector<std::int64_t> idsFrom(int first, int end) const { return {ids.begin() + first, ids.begin() + end}; }
};

// Built on the first call and then shared by every test, so no test may add messages to it or
// close its reader. Changing it would shift the windows that other tests expect.
Conversation& conversation() {
    static Conversation shared;
    return shared;
}

// The archive as a source, made to fail on demand.
class FailingSource final : public TranscriptSource {
public:
    // Wraps the real source, so that reads not told to fail return real windows from the fixture
    // archive.
    explicit FailingSource(std::shared_ptr<archive::ArchiveReader> reader) : inner_(std::move(reader)) {}
    // The two switches are apart because an open reads its date range first and its window second:
    // failDateRange stops it before any window is read, failWindows only after the range has
    // arrived.
    std::atomic<bool> failWindows = false;
    std::atomic<bool> failDateRange = false;
    std::atomic<int> windowReads = 0;

    archive::TranscriptWindow transcriptWindow(std::span<const std::int64_t> chatIDs, const TranscriptAnchor& anchor,
                                               archive::TranscriptDirection direction, std::int64_t count) override {
        // Counted before the throw, so a window read that fails is counted too, and a count of 0
        // means that none was even tried.
        ++windowReads;
        if (failWindows) throw std::runtime_error("disk I/O error");
        return inner_.transcriptWindow(chatIDs, anchor, direction, count);
    }
    std::optional<archive::ArchiveReader::DateRange> dateRange(std::span<const std::int64_t> chatIDs) override {
        if (failDateRange) throw std::runtime_error("disk I/O error");
        return inner_.dateRange(chatIDs);
    }
    const std::filesystem::path& root() const override { return inner_.root(); }

private:
    ArchiveTranscriptSource inner_;
};

std::vector<std::int64_t> idsOf(const std::vector<TranscriptMessage>& messages) {
    std::vector<std::int64_t> ids;
    for (const TranscriptMessage& message : messages) ids.push_back(message.id);
    return ids;
}

// Shorthand for the row ID of a message, the form in which scroll requests and visible items name
// it. Separators have IDs of their own, from separatorRowID.
std::string row(std::int64_t messageID) { return messageRowID(messageID); }

// GoogleTest makes a new fixture object for each test, so loader, source and executor start fresh
// while the conversation behind them is shared. The executor is declared before the loader, which
// is handed it at construction and is destroyed first.
struct TranscriptLoaderTest : ::testing::Test {
    // Holds each read until the test runs it. Pending reads are addressed by their place in the
    // queue, oldest first.
    ManualReadExecutor executor;
    std::shared_ptr<FailingSource> source = std::make_shared<FailingSource>(conversation().reader);
    TranscriptLoader loader{conversation().summary, executor};
    const std::vector<std::int64_t>& ids = conversation().ids;
    // Separators stand where a day begins, so the zone must not depend on the machine. In UTC a
    // new day begins at messages 11 and 155.
    testing::IcuSettings pinned{"en_US", "UTC"};

    // Replaces the lookup of the machine's screens with an empty list, so the tests give the same
    // result with or without a display.
    void SetUp() override { loader.setScreenScales([] { return std::vector<double>{}; }); }

    // Runs every queued read and delivers every result, until nothing is left.
    void settle() {
        // Delivers results of reads that runRead or a test has already run, which may themselves
        // queue further reads, before the queue is looked at.
        QCoreApplication::processEvents();
        // One pass is not enough: a delivered date range queues the window read that follows it,
        // so the loop goes on until a delivery leaves the queue empty.
        while (executor.pendingCount() > 0) {
            executor.runAll();
            QCoreApplication::processEvents();
        }
    }
    // Runs one queued read and delivers its result.
    void runRead(std::size_t index) {
        // The read leaves the queue when run, and later ones move up. With reads A and B pending,
        // runRead(1) runs B; if its result queues C, C then stands at index 1 and A is still at 0.
        executor.runAt(index);
        QCoreApplication::processEvents();
    }
    // Opens and waits for the end of both reads. No anchor means the newest messages.
    void openAt(std::optional<TranscriptAnchor> anchor) {
        loader.open(source, anchor);
        settle();
    }
    // Loads one page to its end and returns whether it was applied. It returns false for a page
    // that was refused, failed or dropped.
    bool page(bool older) {
        std::optional<bool> applied;
        // Captures a local by reference, so the callback has to run before this method returns.
        // The settle below sees to that, and the expectation after it catches a callback that was
        // not called.
        auto done = [&](bool result) { applied = result; };
        if (older) {
            loader.loadOlder(done);
        } else {
            loader.loadNewer(done);
        }
        settle();
        EXPECT_TRUE(applied.has_value());
        return applied.value_or(false);
    }
};

TEST_F(TranscriptLoaderTest, OpensAtTheNewestHundredScrolledToTheLastRow) {
    const std::vector<std::int64_t> chats{conversation().summary.id};
    EXPECT_EQ(loader.chatIDs(), chats);
    // A loader counts as loading from its construction, before any open. That is why the spy below
    // hears one change, from true to false, and not two.
    EXPECT_TRUE(loader.isLoading());
    QSignalSpy loading(&loader, &TranscriptLoader::isLoadingChanged);
    openAt(std::nullopt);

    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(150, 250));
    EXPECT_TRUE(loader.hasMoreBefore());
    EXPECT_FALSE(loader.hasMoreAfter());
    EXPECT_FALSE(loader.isLoading());
    EXPECT_EQ(loading.count(), 1);
    EXPECT_EQ(loader.error(), std::nullopt);
    ASSERT_TRUE(loader.dateRange().has_value());
    EXPECT_EQ(loader.dateRange()->first, testing::at(Conversation::dateOf(0)));
    EXPECT_EQ(loader.dateRange()->last, testing::at(Conversation::dateOf(kCount - 1)));
    // More lies before, so no separator heads the list.
    EXPECT_EQ(loader.items().front().id, row(ids[150]));
    // The fields are the row, its placement, the token and whether the request settles. The first
    // request of a loader has token 1.
    EXPECT_EQ(loader.scrollRequest(), (ScrollRequest{row(ids[249]), Placement::bottom, 1, true}));
    // The newest row is loaded here, so there is a request for it, equal to the one the open has
    // made.
    EXPECT_EQ(loader.newestScrollRequest(), (ScrollRequest{row(ids[249]), Placement::bottom, 1, true}));
    EXPECT_EQ(loader.flash(), std::nullopt);
}

// The mirror of opening at the newest end. Nothing lies before message 0, so a separator heads the
// list, and it is this separator, not the message row, that is scrolled to the top.
TEST_F(TranscriptLoaderTest, OpensAtTheOldestWithALeadingSeparatorScrolledToTheTop) {
    openAt(TranscriptAnchor::oldest());
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(0, 100));
    EXPECT_FALSE(loader.hasMoreBefore());
    EXPECT_TRUE(loader.hasMoreAfter());
    EXPECT_EQ(loader.items().front().id, separatorRowID(ids[0]));
    EXPECT_EQ(loader.scrollRequest(), (ScrollRequest{separatorRowID(ids[0]), Placement::top, 1, true}));
    // Messages 100 to 249 are not loaded, so there is no newest row to scroll to.
    EXPECT_EQ(loader.newestScrollRequest(), std::nullopt);
}

// A window around a message holds up to 50 older ones, the message and the 49 after it, 100 in
// all. Older messages that don't exist are not made up for with newer ones, so message 42 gives 42
// + 50 = 92.
TEST_F(TranscriptLoaderTest, AMessageAnchorSelectsCentresAndFlashesIt) {
    openAt(TranscriptAnchor::message(ids[42]));
    // 42 older messages exist, then the message and the 49 after it.
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(0, 92));
    EXPECT_EQ(loader.selectedMessageID(), ids[42]);
    EXPECT_EQ(loader.selectedMessage()->id, ids[42]);
    EXPECT_EQ(loader.scrollRequest(), (ScrollRequest{row(ids[42]), Placement::center, 1, true}));
    // Scroll requests and flashes draw on one counter: the scroll took 1, so the flash has 2.
    EXPECT_EQ(loader.flash(), (TranscriptLoader::Flash{ids[42], 2}));
}

// One second before message 120 lies between 119 and 120 and lands on 120, the first at or after
// the date. Past the newest there is no such message, so the last one is taken. Unlike a message
// anchor, a date centres its row without selecting or flashing it.
TEST_F(TranscriptLoaderTest, ADateAnchorLandsOnTheFirstMessageAtOrAfterItOrTheLast) {
    struct Case {
        const char* name;
        double date;
        std::int64_t landing;
    } cases[] = {
        {"just before a message", Conversation::dateOf(120) - 1, ids[120]},
        {"exactly at a message", Conversation::dateOf(120), ids[120]},
        {"past the newest", Conversation::dateOf(400), ids[249]},
        {"before the oldest", Conversation::dateOf(-5), ids[0]},
    };
    for (const Case& c : cases) {
        // A loader for each case, so that a scroll request left by the case before can't satisfy
        // the expectations.
        TranscriptLoader fresh(conversation().summary, executor);
        fresh.open(source, TranscriptAnchor::date(testing::at(c.date)));
        settle();
        ASSERT_TRUE(fresh.scrollRequest().has_value()) << c.name;
        EXPECT_EQ(fresh.scrollRequest()->itemID, row(c.landing)) << c.name;
        EXPECT_EQ(fresh.scrollRequest()->placement, Placement::center) << c.name;
        EXPECT_EQ(fresh.selectedMessageID(), std::nullopt) << c.name;
        EXPECT_EQ(fresh.flash(), std::nullopt) << c.name;
    }
}

TEST_F(TranscriptLoaderTest, AFailedOpenShowsTheErrorTextAndLogsIt) {
    // Gathers what is logged during its lifetime. Tests that check for exact text create it just
    // before the step that is to fail.
    testing::CapturedLog log;
    source->failDateRange = true;
    openAt(std::nullopt);
    EXPECT_EQ(loader.error(), QStringLiteral("This conversation could not be read from the archive (disk I/O error)."));
    EXPECT_FALSE(loader.isLoading());
    // The date range is read first, and its failure ends the open without a window read.
    EXPECT_EQ(source->windowReads, 0);
    EXPECT_TRUE(loader.messages().empty());
    EXPECT_EQ(log.text(), "error [transcript] transcript unreadable: disk I/O error\n");

    // A later open that succeeds clears the text.
    source->failDateRange = false;
    openAt(std::nullopt);
    EXPECT_EQ(loader.error(), std::nullopt);
    EXPECT_EQ(loader.messages().size(), 100u);
}

// Here the date range arrives and only the window fails. The error is shown, but messages 150 to
// 249 from the earlier open stay loaded instead of leaving an empty list.
TEST_F(TranscriptLoaderTest, AFailedWindowKeepsWhatWasLoaded) {
    openAt(std::nullopt);
    testing::CapturedLog log;
    source->failWindows = true;
    openAt(TranscriptAnchor::oldest());
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(150, 250));
    EXPECT_TRUE(loader.error().has_value());
    EXPECT_EQ(log.text(), "error [transcript] transcript unreadable: disk I/O error\n");
}

// A page holds up to 100 messages. The first takes 150-249 to 50-249, exactly 200, so nothing is
// trimmed. The second finds only 50 older ones, making 250, and the 50 newest are dropped.
TEST_F(TranscriptLoaderTest, PagingOlderFromTwoHundredTrimsTheNewestAndKeepsTheTopRow) {
    openAt(std::nullopt);
    ASSERT_TRUE(page(true));
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(50, 250));
    EXPECT_FALSE(loader.hasMoreAfter());

    // The rows on screen are told to the loader before it pages. Row 60 is the top one and
    // survives the trim, so it is the place to keep.
    loader.setVisibleItemIDs({row(ids[60]), row(ids[61])});
    ASSERT_TRUE(page(true));
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(0, 200));
    EXPECT_FALSE(loader.hasMoreBefore());
    // Paging older has changed this end as well: messages 200 to 249 were loaded and are now
    // beyond the window again.
    EXPECT_TRUE(loader.hasMoreAfter());
    EXPECT_EQ(loader.items().front().id, separatorRowID(ids[0]));
    ASSERT_TRUE(loader.scrollRequest().has_value());
    EXPECT_EQ(loader.scrollRequest()->itemID, row(ids[60]));
    EXPECT_EQ(loader.scrollRequest()->placement, Placement::top);
    // A page keeps the list where it was, so its request doesn't settle, whereas those of opens,
    // jumps and reloads do.
    EXPECT_FALSE(loader.scrollRequest()->settles);
    EXPECT_FALSE(loader.isPaging());
}

TEST_F(TranscriptLoaderTest, PagingOlderFromOneHundredAndFiftyTrimsToTwoHundred) {
    // Around the 150th: 100 to 199; a newer page of the last 50 makes 150.
    openAt(TranscriptAnchor::message(ids[150]));
    ASSERT_TRUE(page(false));
    ASSERT_EQ(idsOf(loader.messages()), conversation().idsFrom(100, 250));
    EXPECT_FALSE(loader.hasMoreAfter());

    // The top visible row lies beyond the first 50 rows: the old first row is kept at the top.
    const std::string oldFirst = loader.items().front().id;
    // Of the 250 messages after the page, 200 to 249 are dropped, so row 200 is gone and can't be
    // the one kept in place.
    loader.setVisibleItemIDs({row(ids[200])});
    ASSERT_TRUE(page(true));
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(0, 200));
    EXPECT_TRUE(loader.hasMoreAfter());
    EXPECT_FALSE(loader.hasMoreBefore());
    // The token is taken from the request itself, since only the row, the placement and the
    // settling matter here.
    EXPECT_EQ(loader.scrollRequest(), (ScrollRequest{oldFirst, Placement::top, loader.scrollRequest()->token, false}));
}

// Trimming at the other end: a page of newer messages drops the oldest. Both parts end with
// messages 50 to 249, once from 150 loaded and a page of 100, once from 200 loaded and a page of
// the last 50.
TEST_F(TranscriptLoaderTest, PagingNewerFromOneHundredAndFiftyAndTwoHundredDropsTheOldest) {
    // Around the 100th, then the 50 oldest: 0 to 149.
    openAt(TranscriptAnchor::message(ids[100]));
    ASSERT_TRUE(page(true));
    ASSERT_EQ(idsOf(loader.messages()), conversation().idsFrom(0, 150));

    // No visible row is the case where the loader has to choose a place itself. For a newer page
    // that is the last row from before the page, kept at the bottom so that the new messages
    // follow below it.
    loader.setVisibleItemIDs({});
    ASSERT_TRUE(page(false));
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(50, 250));
    EXPECT_TRUE(loader.hasMoreBefore());
    EXPECT_FALSE(loader.hasMoreAfter());
    // Nothing visible: the old last row stays at the bottom.
    EXPECT_EQ(loader.scrollRequest()->itemID, row(ids[149]));
    EXPECT_EQ(loader.scrollRequest()->placement, Placement::bottom);

    TranscriptLoader fromOldest(conversation().summary, executor);
    fromOldest.open(source, TranscriptAnchor::oldest());
    settle();
    // The callback may be left out.
    fromOldest.loadNewer();
    settle();
    ASSERT_EQ(fromOldest.messages().size(), 200u);
    // Row 180 is visible and lies within 50 to 249, so it is kept at the top, as when paging
    // older.
    fromOldest.setVisibleItemIDs({row(ids[180])});
    fromOldest.loadNewer();
    settle();
    EXPECT_EQ(idsOf(fromOldest.messages()), conversation().idsFrom(50, 250));
    EXPECT_TRUE(fromOldest.hasMoreBefore());
    EXPECT_EQ(fromOldest.scrollRequest()->itemID, row(ids[180]));
    EXPECT_EQ(fromOldest.scrollRequest()->placement, Placement::top);
}

// Three refusals: nothing is loaded yet, no newer message exists, and another page is still being
// read. Each calls back with false at once, without queuing a read, so no settle is needed before
// the check.
TEST_F(TranscriptLoaderTest, APageIsReadOnlyWhenOneCanBe) {
    std::optional<bool> applied;
    loader.loadOlder([&](bool result) { applied = result; });
    EXPECT_EQ(applied, false);
    openAt(std::nullopt);
    // Cleared before each attempt, so that the false from the one before can't pass for a new
    // answer.
    applied.reset();
    loader.loadNewer([&](bool result) { applied = result; });
    EXPECT_EQ(applied, false);

    loader.loadOlder();
    EXPECT_TRUE(loader.isPaging());
    applied.reset();
    loader.loadOlder([&](bool result) { applied = result; });
    EXPECT_EQ(applied, false);
    // Only the first page is queued; the refused one has added nothing.
    EXPECT_EQ(executor.pendingCount(), 1u);
    settle();
    EXPECT_FALSE(loader.isPaging());
}

// The second attempt matters: a loader still marked as paging after a failure would refuse it
// without a read, and the log would hold one line instead of two.
TEST_F(TranscriptLoaderTest, AFailedPageIsLoggedAndChangesNothing) {
    openAt(std::nullopt);
    testing::CapturedLog log;
    source->failWindows = true;
    EXPECT_FALSE(page(true));
    EXPECT_FALSE(page(true));
    source->failWindows = false;
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(150, 250));
    EXPECT_FALSE(loader.isPaging());
    EXPECT_EQ(log.text(), "error [transcript] older page unreadable: disk I/O error\n"
                          "error [transcript] older page unreadable: disk I/O error\n");
}

// The page is queued at 0 and the jump at 1. The jump shows messages 0 to 69, and the page, read
// for the window that began at 150, must not be joined to it. Its callback still gets an answer,
// false.
TEST_F(TranscriptLoaderTest, APageThatEndsAfterAJumpIsDroppedNotGlued) {
    openAt(std::nullopt);
    std::optional<bool> applied;
    loader.loadOlder([&](bool result) { applied = result; });
    loader.jump(ids[20], true);
    ASSERT_EQ(executor.pendingCount(), 2u);
    runRead(1);  // the jump ends first
    runRead(0);  // then the page
    settle();
    EXPECT_EQ(applied, false);
    EXPECT_FALSE(loader.isPaging());
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(0, 70));
    EXPECT_EQ(loader.selectedMessageID(), ids[20]);
}

// A reload and an open each replace the window, so both overtake a page already being read. The
// page stays at index 0 throughout, while the date range and then the window it queues are each
// run from index 1.
TEST_F(TranscriptLoaderTest, APageThatEndsAfterAReloadOrAnOpenIsDropped) {
    for (const bool viaReload : {true, false}) {
        TranscriptLoader subject(conversation().summary, executor);
        subject.open(source, std::nullopt);
        settle();
        std::optional<bool> applied;
        subject.loadOlder([&](bool result) { applied = result; });
        if (viaReload) {
            subject.reload(source);
        } else {
            subject.open(source, TranscriptAnchor::oldest());
        }
        // The reload or open reads its date range and its window; the page ends last.
        runRead(1);
        runRead(1);
        runRead(0);
        settle();
        EXPECT_EQ(applied, false) << viaReload;
        // A page that was wrongly joined on would make more than 100.
        EXPECT_EQ(subject.messages().size(), 100u) << viaReload;
    }
}

// The page was asked for while message 150 was the first one loaded. When it ends, the jump has
// put 0 to 99 in place, and messages that come before 150 don't belong in front of message 0.
TEST_F(TranscriptLoaderTest, APageWhoseAnchorIsNoLongerTheEndIsDropped) {
    openAt(std::nullopt);
    // The jump begins before the page, so only the page's anchor tells the window changed.
    loader.jumpToOldest();
    std::optional<bool> applied;
    loader.loadOlder([&](bool result) { applied = result; });
    runRead(0);
    runRead(0);
    settle();
    EXPECT_EQ(applied, false);
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(0, 100));
}

// Reads may end in another order than they began, and the jump begun last decides. Around message
// 60 lie 10 to 109; the window around message 20 arrives afterwards and changes neither messages,
// selection nor scroll position.
TEST_F(TranscriptLoaderTest, AnOlderJumpThatEndsLastNeverOverridesANewerOne) {
    openAt(std::nullopt);
    loader.jump(ids[20], false);
    loader.jump(ids[60], false);
    runRead(1);
    runRead(0);
    settle();
    EXPECT_EQ(loader.selectedMessageID(), ids[60]);
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(10, 110));
    EXPECT_EQ(loader.scrollRequest()->itemID, row(ids[60]));
}

// A jump to a row already loaded ends at once and queues nothing, yet it still has to overtake a
// jump whose read is running. Otherwise that read would later replace the window the user has just
// moved within.
TEST_F(TranscriptLoaderTest, AnOlderJumpThatEndsLastNeverOverridesALaterJumpThatNeededNoRead) {
    struct Case {
        const char* name;
        std::optional<TranscriptAnchor> openAt;
        // The jump whose read is still running when the second jump lands without reading.
        int readingJumpTo;
        std::function<void(TranscriptLoader&)> secondJump;
        // Index of the first message of the window loaded at the start. That window has to be in
        // place unchanged at the end.
        int firstShown;
        std::string scrolledTo;
        // Left empty for jumps to either end, and the selection is then not checked.
        std::optional<std::int64_t> selected;
    };
    const std::vector<Case> cases = {
        {"a loaded message", std::nullopt, 20, [&](TranscriptLoader& l) { l.jump(ids[200], false); }, 150,
         row(ids[200]), ids[200]},
        {"Latest Message", std::nullopt, 20, [](TranscriptLoader& l) { l.jumpToNewest(); }, 150, row(ids[249]), std::nullopt},
        {"First Message", TranscriptAnchor::oldest(), 200, [](TranscriptLoader& l) { l.jumpToOldest(); }, 0,
         separatorRowID(ids[0]), std::nullopt},
        {"Back", std::nullopt, 20, [](TranscriptLoader& l) { l.goBack(); }, 150, row(ids[210]), ids[210]},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TranscriptLoader jumping{conversation().summary, executor};
        jumping.setScreenScales([] { return std::vector<double>{}; });
        jumping.open(source, test.openAt);
        settle();
        // Sets the place that the first jump remembers: 150 + 60 = 210 for a window at the newest
        // end. The Back case returns to this message, which is still loaded because the first jump
        // has not ended.
        jumping.setVisibleItemIDs({row(ids[test.firstShown + 60])});
        jumping.jump(ids[test.readingJumpTo], true);
        // The target lies outside the loaded window, so this jump has to wait for its read.
        ASSERT_EQ(executor.pendingCount(), 1u);
        jumping.setVisibleItemIDs({row(ids[test.readingJumpTo])});
        test.secondJump(jumping);
        // Still one: the second jump was done without a read. The settle that follows runs the
        // first jump's read, whose window must be dropped.
        ASSERT_EQ(executor.pendingCount(), 1u);
        settle();
        EXPECT_EQ(idsOf(jumping.messages()), conversation().idsFrom(test.firstShown, test.firstShown + 100));
        EXPECT_EQ(jumping.scrollRequest()->itemID, test.scrolledTo);
        if (test.selected) {
            EXPECT_EQ(jumping.selectedMessageID(), test.selected);
        }
    }
}

// Each open queues its date range first, the older at 0 and the newer at 1. An overtaken open is
// noticed as soon as its date range arrives, so it doesn't go on to read a window; hence one
// window read, not two.
TEST_F(TranscriptLoaderTest, AnOlderOpenThatEndsLastNeverOverridesANewerOne) {
    loader.open(source, TranscriptAnchor::oldest());
    loader.open(source, std::nullopt);
    runRead(1);  // the newer date range, which queues its window
    runRead(1);  // the newer window
    EXPECT_FALSE(loader.isLoading());
    runRead(0);  // the older date range: dropped, no window read
    settle();
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(150, 250));
    EXPECT_EQ(source->windowReads, 1);
}

// A jump can begin while the first open is still waiting for its date range. The jump then fills
// the window and has to end the loading state too, because the overtaken open no longer brings a
// window that would do so.
TEST_F(TranscriptLoaderTest, AnOpenOvertakenByAJumpStopsLoadingWhenTheJumpEnds) {
    loader.open(source, std::nullopt);
    loader.jump(ids[20], true);
    runRead(1);  // the jump's window
    EXPECT_FALSE(loader.isLoading());
    EXPECT_EQ(loader.selectedMessageID(), ids[20]);
    runRead(0);  // the open's date range: overtaken, so no window follows
    settle();
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(0, 70));
    EXPECT_EQ(source->windowReads, 1);
    EXPECT_EQ(loader.error(), std::nullopt);
    // The conversation's dates still come from the open.
    EXPECT_TRUE(loader.dateRange().has_value());
}

// The failed open leaves the error and the old window side by side. A reload that reads the same
// window again clears the error and keeps the top visible row, 200, where it was.
TEST_F(TranscriptLoaderTest, AReloadThatSucceedsClearsAnEarlierFailure) {
    openAt(std::nullopt);
    source->failWindows = true;
    openAt(TranscriptAnchor::oldest());
    ASSERT_TRUE(loader.error().has_value());
    source->failWindows = false;
    loader.setVisibleItemIDs({row(ids[200])});
    loader.reload(source);
    settle();
    EXPECT_EQ(loader.error(), std::nullopt);
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(150, 250));
    EXPECT_EQ(loader.scrollRequest()->itemID, row(ids[200]));
    EXPECT_EQ(loader.scrollRequest()->placement, Placement::top);
}

// A list scrolled to its end keeps its last row at the bottom through a reload, since its height
// may change before the read ends; anywhere else, or with newer messages beyond the window, the
// row at the top stays at the top.
TEST_F(TranscriptLoaderTest, AReloadKeepsTheLastRowAtTheBottomOnlyForAListAtItsNewestEnd) {
    struct Case {
        const char* name;
        bool oldestEnd;
        bool showsEnd;
        Placement placement;
    };
    for (const Case& c : {Case{"at the newest end", false, true, Placement::bottom},
                          Case{"scrolled up", false, false, Placement::top},
                          Case{"at the end of an older window", true, true, Placement::top}}) {
        TranscriptLoader subject{conversation().summary, executor};
        subject.setScreenScales([] { return std::vector<double>{}; });
        // Opening at the oldest end loads 0 to 99. Its last row is the end of the list but not of
        // the conversation, and that difference is what the third case rests on.
        subject.open(source, c.oldestEnd ? std::optional(TranscriptAnchor::oldest()) : std::nullopt);
        settle();
        const std::vector<std::int64_t> shown = idsOf(subject.messages());
        const std::string last = subject.items().back().id;
        // The tenth row from the end: message 240 in the newest window, 90 in the oldest. It
        // differs from the last row, so the expectation can tell which of the two was kept.
        const std::string top = row(shown[shown.size() - 10]);
        subject.setVisibleItemIDs({top, last});
        // Whether the list is scrolled to its end is told apart from the visible rows. The last
        // row is among those in all three cases, also in the one where this is false.
        subject.setShowsEnd(c.showsEnd);
        subject.reload(source);
        settle();
        ASSERT_TRUE(subject.scrollRequest()) << c.name;
        EXPECT_EQ(subject.scrollRequest()->itemID, c.placement == Placement::bottom ? last : top) << c.name;
        EXPECT_EQ(subject.scrollRequest()->placement, c.placement) << c.name;
        EXPECT_TRUE(subject.scrollRequest()->settles) << c.name;
    }
}

// Unlike a failed open, a failed reload shows no error text, since the window on screen is still
// usable. It leaves only a log line, with wording of its own.
TEST_F(TranscriptLoaderTest, AFailedReloadIsLoggedAndChangesNothing) {
    openAt(std::nullopt);
    testing::CapturedLog log;
    source->failWindows = true;
    loader.reload(source);
    settle();
    EXPECT_EQ(loader.error(), std::nullopt);
    EXPECT_EQ(loader.messages().size(), 100u);
    EXPECT_EQ(log.text(), "error [transcript] transcript reload failed: disk I/O error\n");
}

// With no window to read again, a reload acts like an open without an anchor: it shows the newest
// hundred and ends the loading state.
TEST_F(TranscriptLoaderTest, AReloadWithNothingLoadedOpens) {
    loader.reload(source);
    settle();
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(150, 250));
    EXPECT_FALSE(loader.isLoading());
}

// A closed reader means that the source has been replaced, so neither an error nor a log line is
// due. The test takes the real source, because the failing one throws a plain runtime_error, which
// counts as a failure.
TEST_F(TranscriptLoaderTest, AClosedReaderIsSupersededNotAFailure) {
    testing::CapturedLog log;
    // A reader of its own on the same archive, since closing the shared one would break the other
    // tests.
    auto closed = std::make_shared<archive::ArchiveReader>(conversation().fixture.root());
    closed->close();
    loader.open(std::make_shared<ArchiveTranscriptSource>(closed), std::nullopt);
    settle();
    EXPECT_EQ(loader.error(), std::nullopt);
    EXPECT_EQ(log.text(), "");
}

// ---- Moving through the transcript -------------------------------------------------------

using TranscriptNavigation = TranscriptLoaderTest;

// These tests use the same fixture class under a second suite name. A jump to a loaded message
// takes two tokens, one for the scroll and the next for the flash. The second argument of jump
// says whether to remember the place left behind; with false the back stack stays empty.
TEST_F(TranscriptNavigation, AJumpToALoadedMessageReadsNothing) {
    openAt(std::nullopt);
    const std::uint64_t before = loader.scrollRequest()->token;
    loader.jump(ids[200], false);
    EXPECT_EQ(executor.pendingCount(), 0u);
    EXPECT_EQ(loader.selectedMessageID(), ids[200]);
    EXPECT_EQ(loader.scrollRequest(), (ScrollRequest{row(ids[200]), Placement::center, before + 1, true}));
    EXPECT_EQ(loader.flash(), (TranscriptLoader::Flash{ids[200], before + 2}));
    EXPECT_TRUE(loader.backStack().empty());
}

TEST_F(TranscriptNavigation, TheBackStackKeepsFiftyPlacesWithoutEqualNeighbours) {
    openAt(std::nullopt);
    loader.setVisibleItemIDs({row(ids[210]), row(ids[211])});
    loader.jump(ids[200], true);
    // The visible rows have not changed since the first jump, so the place left is again 210, and
    // an equal neighbour is not added.
    loader.jump(ids[220], true);
    EXPECT_EQ(loader.backStack(), std::vector<std::int64_t>{ids[210]});

    // Adds 150 to 200, which is 51 places on top of 210. Of these 52 the two oldest, 210 and 150,
    // fall out, so the stack runs from 151 to 200, exactly 50.
    for (int i = 0; i < 51; ++i) {
        loader.setVisibleItemIDs({row(ids[150 + i])});
        loader.jump(ids[240], true);
    }
    ASSERT_EQ(loader.backStack().size(), TranscriptLoader::maxBackStack);
    EXPECT_EQ(loader.backStack().front(), ids[151]);
    EXPECT_EQ(loader.backStack().back(), ids[200]);
    // Reaching the end means that no two neighbours are equal.
    EXPECT_EQ(std::adjacent_find(loader.backStack().begin(), loader.backStack().end()), loader.backStack().end());
}

// When no visible rows are known, the last message row of the list stands for the place left. That
// is 249, although it is a group event and can't be reached with the keyboard selection.
TEST_F(TranscriptNavigation, WithNothingVisibleTheLastMessageRowIsRemembered) {
    openAt(std::nullopt);
    loader.jump(ids[160], true);
    EXPECT_EQ(loader.backStack(), std::vector<std::int64_t>{ids[249]});

    TranscriptLoader empty(conversation().summary, executor);
    empty.open(source, std::nullopt);
    settle();
    empty.setFilter([](std::int64_t) { return false; });
    // The filter hides message 160 too, so this jump turns it off. The back stack stays empty
    // because the place is taken before that, while the list has no rows; taken afterwards it
    // would be 249.
    empty.jump(ids[160], true);
    EXPECT_TRUE(empty.backStack().empty());
}

TEST_F(TranscriptNavigation, GoingBackJumpsToTheLastPlaceWithoutRememberingAnother) {
    openAt(std::nullopt);
    QSignalSpy stack(&loader, &TranscriptLoader::backStackChanged);
    loader.goBack();
    EXPECT_EQ(stack.count(), 1);
    EXPECT_TRUE(loader.backStack().empty());

    loader.setVisibleItemIDs({row(ids[200])});
    // Message 30 isn't loaded, so a window of 30 + 50 = 80 messages is read around it. Row 200 is
    // remembered even though it is no longer loaded afterwards.
    loader.jump(ids[30], true);
    settle();
    ASSERT_EQ(loader.backStack(), std::vector<std::int64_t>{ids[200]});
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(0, 80));
    loader.setVisibleItemIDs({row(ids[30])});
    // Message 200 has to be read again, and 150 to 249 come back. The place left, 30, isn't put on
    // the stack, or going back again would lead forward.
    loader.goBack();
    settle();
    EXPECT_TRUE(loader.backStack().empty());
    EXPECT_EQ(loader.selectedMessageID(), ids[200]);
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(150, 250));
    EXPECT_EQ(loader.flash()->messageID, ids[200]);
}

TEST_F(TranscriptNavigation, JumpsToTheEndsReadOnlyWhenTheEndIsNotLoaded) {
    // Before any open there is no window to move in: nothing is read, scrolled to or remembered.
    loader.jumpToNewest();
    EXPECT_EQ(executor.pendingCount(), 0u);
    EXPECT_EQ(loader.scrollRequest(), std::nullopt);
    EXPECT_TRUE(loader.backStack().empty());

    openAt(std::nullopt);
    loader.jumpToNewest();
    EXPECT_EQ(executor.pendingCount(), 0u);
    EXPECT_EQ(loader.scrollRequest()->itemID, row(ids[249]));
    EXPECT_EQ(loader.scrollRequest()->placement, Placement::bottom);

    loader.jumpToOldest();
    settle();
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(0, 100));
    EXPECT_EQ(loader.scrollRequest()->itemID, separatorRowID(ids[0]));
    EXPECT_EQ(loader.scrollRequest()->placement, Placement::top);
    loader.jumpToOldest();
    EXPECT_EQ(executor.pendingCount(), 0u);

    loader.jumpToNewest();
    settle();
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(150, 250));
    // No visible rows were set, so each jump remembers the last row: 249 for the first two, then
    // 99 for the next two. Equal neighbours are stored once, which leaves 249 and 99.
    EXPECT_EQ(loader.backStack().size(), 2u);
}

// A jump by date follows the same rule as an open at a date. It is centred like any date jump,
// even though it lands on the newest message, and it remembers one place, the last row of the
// window it leaves.
TEST_F(TranscriptNavigation, ADateJumpPastTheNewestLandsOnTheLastMessage) {
    openAt(TranscriptAnchor::oldest());
    loader.jump(testing::at(Conversation::dateOf(1000)));
    settle();
    EXPECT_EQ(loader.scrollRequest()->itemID, row(ids[249]));
    EXPECT_EQ(loader.scrollRequest()->placement, Placement::center);
    EXPECT_EQ(loader.selectedMessageID(), std::nullopt);
    EXPECT_EQ(loader.flash(), std::nullopt);
    EXPECT_EQ(loader.backStack().size(), 1u);
}

TEST_F(TranscriptNavigation, FailedJumpsAreLoggedAndKeepTheWindowAndTheRememberedPlace) {
    openAt(std::nullopt);
    testing::CapturedLog log;
    source->failWindows = true;
    // Each ends before the next begins: an overtaken failure would be dropped unlogged.
    loader.jump(ids[10], true);
    settle();
    loader.jump(testing::at(Conversation::dateOf(10)));
    settle();
    loader.jumpToOldest();
    settle();
    EXPECT_EQ(idsOf(loader.messages()), conversation().idsFrom(150, 250));
    // All three jumps left from the same place, so it is stored once. It stays on the stack
    // although none of the jumps has arrived.
    EXPECT_EQ(loader.backStack(), std::vector<std::int64_t>{ids[249]});
    EXPECT_EQ(loader.error(), std::nullopt);
    EXPECT_EQ(log.text(), "error [transcript] jump target unreadable: disk I/O error\n"
                          "error [transcript] date jump unreadable: disk I/O error\n"
                          "error [transcript] oldest unreadable: disk I/O error\n");
}

// With nothing selected, a step forward takes the first candidate and a step back the last. At
// either end the selection stays where it is instead of wrapping round.
TEST_F(TranscriptNavigation, TheSelectionMovesOverMessagesButNotGroupEvents) {
    openAt(std::nullopt);
    loader.moveSelection(1);
    EXPECT_EQ(loader.selectedMessageID(), ids[150]);
    loader.moveSelection(-1);
    EXPECT_EQ(loader.selectedMessageID(), ids[150]);
    loader.moveSelection(3);
    EXPECT_EQ(loader.selectedMessageID(), ids[153]);

    loader.setSelectedMessageID(std::nullopt);
    loader.moveSelection(-1);
    // The newest is a group event, so the last candidate is the one before it.
    EXPECT_EQ(loader.selectedMessageID(), ids[248]);
    const std::uint64_t token = loader.scrollRequest()->token;
    loader.moveSelection(1);
    EXPECT_EQ(loader.selectedMessageID(), ids[248]);
    // The selection hasn't moved, but the step still makes a new scroll request, which brings the
    // row back into view if the user has scrolled away.
    EXPECT_EQ(loader.scrollRequest(), (ScrollRequest{row(ids[248]), Placement::center, token + 1, true}));

    // Leaves only the group event visible. It can't be selected, so there is no candidate and a
    // step selects nothing.
    loader.setFilter([&](std::int64_t id) { return id == ids[249]; });
    loader.setSelectedMessageID(std::nullopt);
    loader.moveSelection(1);
    EXPECT_EQ(loader.selectedMessageID(), std::nullopt);
}

// A jump must not end on a row that can't be seen, so a filter that hides the target is turned off
// and observers are told. This holds for a loaded message, 200, and for one that has to be read
// first, 20.
TEST_F(TranscriptNavigation, AJumpToAMessageTheFilterHidesTurnsTheFilterOff) {
    openAt(std::nullopt);
    loader.setFilter([&](std::int64_t id) { return id != ids[200] && id != ids[20]; });
    ASSERT_TRUE(std::none_of(loader.items().begin(), loader.items().end(),
                             [&](const TranscriptItem& item) { return item.id == row(ids[200]); }));
    QSignalSpy turnedOff(&loader, &TranscriptLoader::filterTurnedOff);
    loader.jump(ids[200], true);
    EXPECT_EQ(turnedOff.count(), 1);
    EXPECT_FALSE(loader.hasFilter());
    EXPECT_TRUE(std::any_of(loader.items().begin(), loader.items().end(),
                            [&](const TranscriptItem& item) { return item.id == row(ids[200]); }));

    loader.setFilter([&](std::int64_t id) { return id != ids[20]; });
    loader.jump(ids[20], true);
    settle();
    EXPECT_EQ(turnedOff.count(), 2);
    EXPECT_TRUE(std::any_of(loader.items().begin(), loader.items().end(),
                            [&](const TranscriptItem& item) { return item.id == row(ids[20]); }));
}

// The filter decides which rows are shown, not what is loaded: messages stay at 100 while items is
// empty. Without a row there is also nothing for a newest scroll request to name.
TEST_F(TranscriptNavigation, TheFilterHidesLoadedMessagesAndLaterPages) {
    openAt(std::nullopt);
    loader.setFilter([](std::int64_t) { return false; });
    EXPECT_TRUE(loader.items().empty());
    EXPECT_EQ(loader.messages().size(), 100u);
    EXPECT_EQ(loader.newestScrollRequest(), std::nullopt);

    const std::int64_t kept = ids[60];
    loader.setFilter([kept](std::int64_t id) { return id == kept; });
    // Loads 50 to 149, of which only message 60 passes the filter. As more messages lie before 50,
    // its row stands alone without a separator.
    ASSERT_TRUE(page(true));
    ASSERT_EQ(loader.items().size(), 1u);
    EXPECT_EQ(loader.items().front().id, row(kept));

    // An empty function removes the filter, and all loaded messages are laid out again.
    loader.setFilter({});
    EXPECT_EQ(loader.items().back().id, row(ids[249]));
}

// The filter changes while the jump's read is running. The layout has to follow the filter in
// force when the window is put in place, or hidden messages would show again.
TEST_F(TranscriptNavigation, AWindowReadUnderAnOlderFilterIsLaidOutUnderTheNewOne) {
    openAt(std::nullopt);
    loader.jumpToOldest();
    const std::int64_t kept = ids[5];
    loader.setFilter([kept](std::int64_t id) { return id == kept; });
    settle();
    EXPECT_EQ(loader.messages().size(), 100u);
    std::vector<std::string> rows;
    for (const TranscriptItem& item : loader.items()) rows.push_back(item.id);
    // The window starts at message 0 with nothing before it, so a separator heads the list. It
    // takes its ID from the first message shown, 5, not from the first one loaded.
    EXPECT_EQ(rows, (std::vector<std::string>{separatorRowID(kept), row(kept)}));
}

TEST_F(TranscriptNavigation, ObserversHearOnlyOfRealChanges) {
    openAt(std::nullopt);
    QSignalSpy selection(&loader, &TranscriptLoader::selectedMessageIDChanged);
    QSignalSpy highlight(&loader, &TranscriptLoader::highlightChanged);
    QSignalSpy scroll(&loader, &TranscriptLoader::scrollRequestChanged);
    QSignalSpy messages(&loader, &TranscriptLoader::messagesChanged);
    loader.setSelectedMessageID(ids[200]);
    loader.setSelectedMessageID(ids[200]);
    EXPECT_EQ(selection.count(), 1);

    const std::vector<TranscriptLoader::HighlightTerm> terms{{u"five", false}};
    loader.setHighlight(ids[200], terms);
    loader.setHighlight(ids[200], terms);
    EXPECT_EQ(highlight.count(), 1);
    // Without terms there is nothing to highlight, so this clears the highlight and counts as the
    // second change. The call below clears it again and is no change.
    loader.setHighlight(ids[200], {});
    EXPECT_EQ(loader.highlight(), std::nullopt);
    loader.setHighlight(std::nullopt, terms);
    EXPECT_EQ(highlight.count(), 2);

    loader.jumpToNewest();
    loader.jumpToNewest();
    // Two equal jumps give two requests, because each has a new token. The list has to scroll
    // again even when it is sent to the same row twice.
    EXPECT_EQ(scroll.count(), 2);
    // Asking for this request uses up no token, so two calls in a row give equal values.
    EXPECT_EQ(loader.newestScrollRequest(), loader.newestScrollRequest());

    // The same window read again changes nothing an observer sees.
    loader.setVisibleItemIDs({});
    loader.reload(source);
    settle();
    EXPECT_EQ(messages.count(), 0);
}

// ---- Warming the media of a window -------------------------------------------------------

archive::TranscriptWindow windowWithMedia(std::size_t count) {
    archive::TranscriptWindow window;
    for (std::size_t i = 0; i < count; ++i) {
        TranscriptMessage message = testing::textMessage(static_cast<std::int64_t>(i), kStart + static_cast<double>(i));
        // Message i carries attachment i * 10, so an expected attachment ID shows its message: 250
        // belongs to message 25.
        message.attachments = {testing::attachment(static_cast<std::int64_t>(i) * 10, "image")};
        window.messages.push_back(std::move(message));
    }
    return window;
}

std::vector<std::int64_t> attachmentIDs(const std::vector<archive::AttachmentInfo>& attachments) {
    std::vector<std::int64_t> result;
    for (const archive::AttachmentInfo& attachment : attachments) result.push_back(attachment.id);
    return result;
}

// Of messages 0 to 29 the last four are made unfit, so warming at the newest end starts with
// message 25 and goes back to 18, eight in all. Sizes are listed for all 30 attachments, including
// those that aren't warmed.
TEST(TranscriptWarmup, WarmsTheNewestOrNearestQualifyingMediaFirst) {
    using namespace TranscriptWarmup;
    archive::TranscriptWindow window = windowWithMedia(30);
    // Not warmed: missing, no digest, not verified, another kind.
    window.messages[29].attachments = {testing::attachment(1, "image", "missing")};
    window.messages[28].attachments[0].sha256.reset();
    window.messages[27].attachments[0].isVerified = false;
    window.messages[26].attachments = {testing::attachment(2, "pdf")};
    EXPECT_EQ(attachmentIDs(warmList(window, Landing::atNewest)),
              (std::vector<std::int64_t>{250, 240, 230, 220, 210, 200, 190, 180}));
    EXPECT_EQ(sizeList(window).size(), 30u);
    EXPECT_TRUE(warmList(window, Landing::nowhere).empty());

    window.anchorIndex = 10;
    // Up to 16 messages around the anchor are considered and 8 are warmed. They go outwards from
    // the anchor, the older neighbour before the newer: 10, 9, 11, 8, 12 and so on.
    EXPECT_EQ(nearest(window, Landing::atAnchor).size(), 16u);
    EXPECT_EQ(attachmentIDs(warmList(window, Landing::atAnchor)),
              (std::vector<std::int64_t>{100, 90, 110, 80, 120, 70, 130, 60}));
    // One past the last message, so there is no anchor to start from and the result is empty.
    window.anchorIndex = 30;
    EXPECT_TRUE(nearest(window, Landing::atAnchor).empty());

    EXPECT_EQ(landing(TranscriptAnchor::newest(), archive::TranscriptDirection::before), Landing::atNewest);
    EXPECT_EQ(landing(TranscriptAnchor::message(3), archive::TranscriptDirection::around), Landing::atAnchor);
    // A read before a given message is a page of older messages. The list doesn't move to a new
    // place then, so nothing is picked for warming.
    EXPECT_EQ(landing(TranscriptAnchor::message(3), archive::TranscriptDirection::before), Landing::nowhere);
}

TEST(TranscriptWarmup, DecodesAtThreeHundredTwentyPointsOfTheSharpestScreen) {
    using TranscriptWarmup::inlineMediaPixels;
    EXPECT_EQ(inlineMediaPixels({}), 640);
    EXPECT_EQ(inlineMediaPixels(std::vector<double>{1.0}), 320);
    EXPECT_EQ(inlineMediaPixels(std::vector<double>{1.0, 2.0}), 640);
    EXPECT_EQ(inlineMediaPixels(std::vector<double>{0.5}), 320);
    EXPECT_EQ(inlineMediaPixels(std::vector<double>{1.25}), 400);
    EXPECT_EQ(inlineMediaPixels(std::vector<double>{1.333}), 427);
}

// Records what the loader asks the media caches for.
class RecordingWarmer final : public InlineMediaWarmer {
public:
    std::vector<std::size_t> sized;
    std::vector<int> pixels;
    void prefetchSizes(const std::vector<archive::AttachmentInfo>& attachments) override { sized.push_back(attachments.size()); }
    void prewarm(const std::vector<archive::AttachmentInfo>&, int maxPixel, std::chrono::milliseconds budget) override {
        pixels.push_back(maxPixel);
        // Checked inside the call, so every warm-up is held to the same time limit without the
        // test having to store it.
        EXPECT_EQ(budget, std::chrono::milliseconds(300));
    }
};

TEST_F(TranscriptLoaderTest, EveryReadWarmsItsWindowBeforeItIsShown) {
    auto warmer = std::make_shared<RecordingWarmer>();
    std::vector<std::filesystem::path> roots;
    // The loader gets a function, not a warmer, and asks it with the archive's root. The recorded
    // roots show that this happens once for each window read.
    loader.setMediaWarmers([&](const std::filesystem::path& root) {
        roots.push_back(root);
        return warmer;
    });
    // Replaces the empty list from SetUp. The sharper screen counts, so 2.0 * 320 gives the 640
    // expected below.
    loader.setScreenScales([] { return std::vector<double>{1.0, 2.0}; });
    openAt(std::nullopt);
    ASSERT_TRUE(page(true));
    // The fixture's messages have no attachments, so both lists are empty. The two entries still
    // show one call for the open and one for the page.
    EXPECT_EQ(warmer->sized, (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(warmer->pixels, (std::vector<int>{640, 640}));
    EXPECT_EQ(roots, (std::vector<std::filesystem::path>{conversation().fixture.root(), conversation().fixture.root()}));
}

}  // namespace
}  // namespace cobaltmere::app
