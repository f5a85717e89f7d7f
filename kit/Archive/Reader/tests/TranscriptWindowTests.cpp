/*
 * Tests how the archive reader pages through a transcript, by filling a fixture archive, opening a
 * reader on its root and comparing the ids in the returned windows with the expected ones.
 * Conversation builds a chat of known order, its idsFrom cuts out the expected slice, and idsOf
 * takes the ids from a real window. The flags for more rows and the anchor's index are checked
 * beside the ids, because a caller needs them to ask for the next page. The later tests look at
 * single-message reads, date ranges, recorded intervals and the query plans behind the windows.
 */
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/TranscriptPaging.h"
#include "Archive/Reader/TranscriptSQL.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/QueryPlan.h"
#include "TestSupport/RecordingIntervalSink.h"
#include "MessageSource/UnicodeText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace cobaltmere::archive {
namespace {

using testing::ElementsAre;
using testsupport::FixtureArchive;

constexpr double kWindowStart = 1'700'000'000.0;

// One chat whose messages were written in a shuffled order, so that ids and dates disagree:
// transcript order must come from the dates.
struct Conversation {
    FixtureArchive fixture;
    std::int64_t chat = 0;
    std::int64_t otherChat = 0;
    // Ids in transcript order.
    std::vector<std::int64_t> ids;

    // The message at position p is dated kWindowStart + p and reads "message p". Insertion goes by
    // remainder of 7, so position 7 is written before position 1 and gets its id earlier. The
    // stable sort keeps equal remainders in ascending order, which makes the ids the same on each
    // run.
    explicit Conversation(int count) {
        chat = fixture.addChat({.guid = "chat-1"});
        otherChat = fixture.addChat({.guid = "chat-2"});
        std::vector<int> order(static_cast<std::size_t>(count));
        std::iota(order.begin(), order.end(), 0);
        // A fixed shuffle: every 7th position first, and so on.
        std::stable_sort(order.begin(), order.end(), [](int a, int b) { return a % 7 < b % 7; });
        // Indexed by position, not by insertion, so the ids come out in transcript order however
        // the rows were written.
        std::vector<std::int64_t> byPosition(static_cast<std::size_t>(count));
        fixture.defaultImportID();
        // One transaction: a commit per message would make the fixture slow to build.
        fixture.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
            for (const int position : order) {
                byPosition[static_cast<std::size_t>(position)] =
                    fixture.addMessage({.guid = "m" + std::to_string(position), .chatID = chat, .date = kWindowStart + position,
                                        .text = u"message " + messagesource::toUTF16(std::to_string(position))});
            }
        });
        ids = byPosition;
    }

    // The end is clamped to the number of messages, but first is not: it must not lie beyond the
    // end, or the two iterators would be reversed.
    std::vector<std::int64_t> idsFrom(std::size_t first, std::size_t count) const {
        return {ids.begin() + static_cast<std::ptrdiff_t>(first),
                ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + count))};
    }
};

std::vector<std::int64_t> idsOf(const TranscriptWindow& window) {
    std::vector<std::int64_t> ids;
    for (const TranscriptMessage& message : window.messages) ids.push_back(message.id);
    return ids;
}

TEST(TranscriptWindow, PagesBackFromTheNewestEnd) {
    Conversation c(250);
    ArchiveReader reader(c.fixture.root());
    const std::vector<std::int64_t> chat{c.chat};

    // Nothing can follow the newest end, so "around" behaves like "before" here and fills the
    // whole page: positions 150 to 249 of 250, not just half of them.
    TranscriptWindow window = reader.transcriptWindow(chat, TranscriptAnchor::newest(), TranscriptDirection::around, 100);
    EXPECT_EQ(idsOf(window), c.idsFrom(150, 100));
    EXPECT_TRUE(window.hasMoreBefore);
    EXPECT_FALSE(window.hasMoreAfter);
    EXPECT_EQ(window.anchorIndex, std::nullopt);
    EXPECT_EQ(window.messages.front().text, u"message 150");

    window = reader.transcriptWindow(chat, TranscriptAnchor::message(window.messages.front().id),
                                     TranscriptDirection::before, 100);
    // A message anchor is left out of the page it bounds: from position 150 the page is 50 to 149.
    // Consecutive pages therefore neither overlap nor leave a gap.
    EXPECT_EQ(idsOf(window), c.idsFrom(50, 100));
    EXPECT_TRUE(window.hasMoreBefore);
    // The anchor itself lies after this page, so there is more after it.
    EXPECT_TRUE(window.hasMoreAfter);
    EXPECT_EQ(window.anchorIndex, std::nullopt);

    window = reader.transcriptWindow(chat, TranscriptAnchor::message(window.messages.front().id),
                                     TranscriptDirection::before, 100);
    // Just 50 rows are left for a page of 100, so the page is short and nothing more lies before.
    EXPECT_EQ(idsOf(window), c.idsFrom(0, 50));
    EXPECT_FALSE(window.hasMoreBefore);
    EXPECT_TRUE(window.hasMoreAfter);

    // And forward again from the oldest end.
    window = reader.transcriptWindow(chat, TranscriptAnchor::oldest(), TranscriptDirection::before, 100);
    // At the oldest end the direction gives way as well: "before" would have no rows, yet the
    // first 100 are returned.
    EXPECT_EQ(idsOf(window), c.idsFrom(0, 100));
    EXPECT_FALSE(window.hasMoreBefore);
    EXPECT_TRUE(window.hasMoreAfter);
    window = reader.transcriptWindow(chat, TranscriptAnchor::message(window.messages.back().id),
                                     TranscriptDirection::after, 200);
    // The anchor is position 99, so the page starts at 100. Of the 200 rows asked for, 150 exist.
    EXPECT_EQ(idsOf(window), c.idsFrom(100, 150));
    EXPECT_TRUE(window.hasMoreBefore);
    EXPECT_FALSE(window.hasMoreAfter);

    window = reader.transcriptWindow(chat, TranscriptAnchor::oldest(), TranscriptDirection::after, 1000);
    EXPECT_EQ(idsOf(window), c.ids);
    EXPECT_FALSE(window.hasMoreBefore);
    EXPECT_FALSE(window.hasMoreAfter);
}

TEST(TranscriptWindow, AroundAMessageHoldsItAtHalfTheCount) {
    Conversation c(120);
    ArchiveReader reader(c.fixture.root());
    const std::vector<std::int64_t> chat{c.chat};
    // anchor is a position in the conversation, first and size describe the expected slice of it,
    // and anchorIndex counts from the start of the returned page.
    struct Case {
        std::size_t anchor;
        std::int64_t count;
        std::size_t first, size;
        bool before, after;
        std::int64_t anchorIndex;
    };
    // Half the count goes before the anchor and the rest starts with it. For anchor 60 and count
    // 100 that is 10 to 59 and 60 to 109, so the anchor has index 50. A half that runs short is
    // not made up on the other side: anchor 3 has 3 rows before it and 50 from it on, 53 in all.
    // With an odd count the extra row goes to the anchor's side: for 3 around 60 the page is 59,
    // 60, 61.
    const Case cases[] = {
        {60, 100, 10, 100, true, true, 50},
        {3, 100, 0, 53, false, true, 3},
        {110, 100, 60, 60, true, false, 50},
        // A page of one is the anchor itself.
        {60, 1, 60, 1, true, true, 0},
        {0, 1, 0, 1, false, true, 0},
        {60, 2, 59, 2, true, true, 1},
        {60, 3, 59, 3, true, true, 1},
    };
    for (const Case& k : cases) {
        const TranscriptWindow window = reader.transcriptWindow(chat, TranscriptAnchor::message(c.ids[k.anchor]),
                                                                TranscriptDirection::around, k.count);
        SCOPED_TRACE(testing::Message() << "anchor " << k.anchor << ", count " << k.count);
        EXPECT_EQ(idsOf(window), c.idsFrom(k.first, k.size));
        EXPECT_EQ(window.hasMoreBefore, k.before);
        EXPECT_EQ(window.hasMoreAfter, k.after);
        EXPECT_EQ(window.anchorIndex, k.anchorIndex);
    }
}

TEST(TranscriptWindow, DateAnchorsBeginAtTheInstantOfTheDate) {
    Conversation c(60);
    ArchiveReader reader(c.fixture.root());
    const std::vector<std::int64_t> chat{c.chat};

    // Three messages lie before 2.5 s: the anchor is the first message after it, at position 3.
    TranscriptWindow window =
        reader.transcriptWindow(chat, TranscriptAnchor::date(archiveDate(kWindowStart + 2.5)), TranscriptDirection::around, 100);
    // Positions 0 to 2 come before the date, and half of 100 from position 3 on reaches 52, which
    // gives 53 rows.
    EXPECT_EQ(idsOf(window), c.idsFrom(0, 53));
    EXPECT_EQ(window.anchorIndex, 3);

    // A date taken from a message finds that message: it is the anchor, after the date.
    const ArchiveDate date = *reader.messageDate(c.ids[20]);
    window = reader.transcriptWindow(chat, TranscriptAnchor::date(date), TranscriptDirection::around, 10);
    // Must stop the test when unset, because the next line dereferences the index.
    ASSERT_TRUE(window.anchorIndex);
    EXPECT_EQ(window.messages[static_cast<std::size_t>(*window.anchorIndex)].id, c.ids[20]);
    // Five rows before position 20 and five from it on: 15 to 24.
    EXPECT_EQ(idsOf(window), c.idsFrom(15, 10));

    window = reader.transcriptWindow(chat, TranscriptAnchor::date(date), TranscriptDirection::before, 5);
    // The message at the instant of the date is not before it, so the page ends at position 19.
    EXPECT_EQ(idsOf(window), c.idsFrom(15, 5));
    EXPECT_EQ(window.anchorIndex, std::nullopt);
    window = reader.transcriptWindow(chat, TranscriptAnchor::date(date), TranscriptDirection::after, 5);
    // Unlike a message anchor, which "after" leaves out, a date anchor includes the message dated
    // exactly then: the page starts at 20.
    EXPECT_EQ(idsOf(window), c.idsFrom(20, 5));
    EXPECT_EQ(window.anchorIndex, std::nullopt);

    // After every message: the page before the date, landing on its last message.
    window = reader.transcriptWindow(chat, TranscriptAnchor::date(archiveDate(kWindowStart + 1000)),
                                     TranscriptDirection::around, 10);
    // Half of 10 is read before the date and nothing is found from it on, so five rows come back
    // instead of ten.
    EXPECT_EQ(idsOf(window), c.idsFrom(55, 5));
    EXPECT_TRUE(window.hasMoreBefore);
    EXPECT_FALSE(window.hasMoreAfter);
    // The last row's index stands in for the missing anchor. Paging::around by itself gives no
    // position when nothing was read from the anchor on.
    EXPECT_EQ(window.anchorIndex, 4);
    // A conversation shorter than half the page lands on its last message too.
    Conversation few(3);
    ArchiveReader fewReader(few.fixture.root());
    window = fewReader.transcriptWindow(std::vector<std::int64_t>{few.chat},
                                        TranscriptAnchor::date(archiveDate(kWindowStart + 1000)), TranscriptDirection::around, 100);
    EXPECT_EQ(idsOf(window), few.ids);
    EXPECT_EQ(window.anchorIndex, 2);
    // Only an empty page has no anchor.
    window = reader.transcriptWindow(std::vector<std::int64_t>{c.otherChat}, TranscriptAnchor::date(archiveDate(kWindowStart)),
                                     TranscriptDirection::around, 10);
    EXPECT_TRUE(window.messages.empty());
    EXPECT_EQ(window.anchorIndex, std::nullopt);
}

// Pages are cut by date and id together. With the date alone, a boundary inside a run of equal
// dates would either repeat rows or skip the rest of the run.
TEST(TranscriptWindow, EqualDatesAreOrderedByIdAcrossPageBoundaries) {
    FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "chat"});
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(fixture.addMessage({.guid = "same-" + std::to_string(i), .chatID = chat, .date = kWindowStart}));
    ArchiveReader reader(fixture.root());
    const std::vector<std::int64_t> chats{chat};

    std::vector<std::int64_t> walked;
    TranscriptWindow window = reader.transcriptWindow(chats, TranscriptAnchor::oldest(), TranscriptDirection::after, 2);
    // Five rows in pages of two take three rounds: 0 and 1, 2 and 3, then 4. The last id of one
    // page is the anchor of the next, so the flag must be tested before asking again.
    while (true) {
        for (const std::int64_t id : idsOf(window)) walked.push_back(id);
        if (!window.hasMoreAfter) break;
        window = reader.transcriptWindow(chats, TranscriptAnchor::message(window.messages.back().id),
                                         TranscriptDirection::after, 2);
    }
    EXPECT_EQ(walked, ids);

    window = reader.transcriptWindow(chats, TranscriptAnchor::message(ids[2]), TranscriptDirection::before, 10);
    // Among equal dates, those with a lower id count as before the anchor.
    EXPECT_THAT(idsOf(window), ElementsAre(ids[0], ids[1]));
    // Every message at the date is at or after it: nothing before, the first two from it on.
    window = reader.transcriptWindow(chats, TranscriptAnchor::date(archiveDate(kWindowStart)), TranscriptDirection::around, 4);
    // Two of the four rows were meant for the side before the date. That side is empty and its
    // share isn't moved, so two rows come back and not four.
    EXPECT_THAT(idsOf(window), ElementsAre(ids[0], ids[1]));
    EXPECT_FALSE(window.hasMoreBefore);
    EXPECT_TRUE(window.hasMoreAfter);
    EXPECT_EQ(window.anchorIndex, 0);
}

TEST(TranscriptWindow, ReactionsOnArchivedMessagesAreNoRowsOfTheirOwn) {
    FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "chat"});
    const std::int64_t elsewhere = fixture.addChat({.guid = "elsewhere"});
    // The target sits in another chat on purpose: a reaction is left out when its target is
    // anywhere in the archive, not just in the chat being read.
    const std::int64_t target = fixture.addMessage({.guid = "target", .chatID = elsewhere, .date = kWindowStart});
    const std::int64_t text = fixture.addMessage({.guid = "text", .chatID = chat, .date = kWindowStart + 1});
    fixture.addMessage({.guid = "on-archived", .chatID = chat, .date = kWindowStart + 2, .kind = "tapback",
                        .associatedGUID = "target", .associatedType = 2000});
    fixture.addMessage({.guid = "sticker-on-archived", .chatID = chat, .date = kWindowStart + 3, .kind = "sticker",
                        .associatedGUID = "text"});
    // No message has the guid "gone", so this tapback has nothing to hang on and must keep a row
    // of its own, or it would vanish from the transcript.
    const std::int64_t orphan = fixture.addMessage({.guid = "on-missing", .chatID = chat, .date = kWindowStart + 4,
                                                    .kind = "tapback", .associatedGUID = "gone", .associatedType = 2001});
    // A sticker that names no target is a row of its own too.
    const std::int64_t loose = fixture.addMessage({.guid = "no-target", .chatID = chat, .date = kWindowStart + 5, .kind = "sticker"});
    ArchiveReader reader(fixture.root());

    const TranscriptWindow window =
        reader.transcriptWindow(std::vector<std::int64_t>{chat}, TranscriptAnchor::newest(), TranscriptDirection::before, 10);
    // Of the five messages in the chat, the tapback and the sticker whose targets are archived are
    // dropped.
    EXPECT_THAT(idsOf(window), ElementsAre(text, orphan, loose));
    ASSERT_TRUE(window.messages[1].orphanTapback);
    EXPECT_EQ(window.messages[1].orphanTapback->name, "Liked");

    // A single message is read whatever its kind.
    const auto reaction = reader.message(*fixture.connection().scalarInt("SELECT id FROM message WHERE guid = 'on-archived'"));
    ASSERT_TRUE(reaction);
    EXPECT_EQ(reaction->kind, "tapback");
    // Read singly, the tapback carries its description although its target is archived, so a set
    // orphanTapback doesn't by itself prove that the target is missing.
    ASSERT_TRUE(reaction->orphanTapback);
    EXPECT_EQ(reaction->orphanTapback->type, 2000);
    EXPECT_EQ(reader.message(target)->chatID, elsewhere);
    // An unknown id gives an empty result and doesn't throw.
    EXPECT_EQ(reader.message(999'999), std::nullopt);
}

TEST(TranscriptWindow, UnfiledMessagesAndMergedChats) {
    FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "chat"});
    const std::int64_t a = fixture.addMessage({.guid = "a", .chatID = chat, .date = kWindowStart + 3});
    // Without a chatID the message belongs to no chat. In the list of chats to read, -1 asks for
    // such messages.
    const std::int64_t b = fixture.addMessage({.guid = "b", .date = kWindowStart + 1});
    const std::int64_t c = fixture.addMessage({.guid = "c", .date = kWindowStart + 5});
    const std::int64_t d = fixture.addMessage({.guid = "d", .chatID = chat, .date = kWindowStart});
    ArchiveReader reader(fixture.root());

    EXPECT_THAT(idsOf(reader.transcriptWindow(std::vector<std::int64_t>{-1}, TranscriptAnchor::newest(),
                                              TranscriptDirection::before, 10)),
                ElementsAre(b, c));
    // Several chats are merged into one transcript by date, whatever their order in the list: d at
    // 0 s, b at 1, a at 3, c at 5.
    EXPECT_THAT(idsOf(reader.transcriptWindow(std::vector<std::int64_t>{-1, chat}, TranscriptAnchor::oldest(),
                                              TranscriptDirection::after, 10)),
                ElementsAre(d, b, a, c));
    // The -1 exists in requests alone: the message itself reports no chat.
    EXPECT_EQ(reader.message(b)->chatID, std::nullopt);
}

TEST(TranscriptWindow, AnchorsOutsideTheConversation) {
    Conversation c(20);
    const std::int64_t foreign =
        c.fixture.addMessage({.guid = "foreign", .chatID = c.otherChat, .date = kWindowStart + 9.5});
    ArchiveReader reader(c.fixture.root());
    const std::vector<std::int64_t> chat{c.chat};

    // A message of another conversation places the page at its date; it is not in the page.
    TranscriptWindow window = reader.transcriptWindow(chat, TranscriptAnchor::message(foreign), TranscriptDirection::around, 4);
    // The foreign message is dated 9.5 s, so two rows before it and two after make 8 to 11.
    EXPECT_EQ(idsOf(window), c.idsFrom(8, 4));
    // A date anchor would have marked the first message after it. A message anchor that isn't in
    // the page marks none.
    EXPECT_EQ(window.anchorIndex, std::nullopt);

    // An id that names no message places no page at all, in every direction.
    for (const auto direction : {TranscriptDirection::before, TranscriptDirection::after, TranscriptDirection::around}) {
        // The result must equal a default window, so callers can't tell an unknown anchor from an
        // empty page.
        EXPECT_EQ(reader.transcriptWindow(chat, TranscriptAnchor::message(424242), direction, 10), TranscriptWindow{})
            << direction;
    }
}

TEST(TranscriptWindow, EmptyRequestsRunNoStatementAndHugeOnesAreBounded) {
    Conversation c(30);
    ArchiveReader reader(c.fixture.root());
    const std::vector<std::int64_t> chat{c.chat};
    // Reads the counter on the reader's own connection, since statements of the fixture's
    // connection would say nothing about the reader.
    const auto statements = [&] {
        return reader.withConnection([](sqlitekit::Connection& db) { return db.preparedStatementCount(); });
    };
    const auto before = statements();
    EXPECT_EQ(reader.transcriptWindow({}, TranscriptAnchor::newest(), TranscriptDirection::before, 10), TranscriptWindow{});
    // Paging::pageSize raises 0 to 1, so a count of zero has to be answered before it gets there,
    // or this call would return one message.
    EXPECT_EQ(reader.transcriptWindow(chat, TranscriptAnchor::newest(), TranscriptDirection::before, 0), TranscriptWindow{});
    EXPECT_EQ(reader.transcriptWindow(chat, TranscriptAnchor::newest(), TranscriptDirection::before, -5), TranscriptWindow{});
    // An unchanged count shows that all three calls returned before preparing any SQL.
    EXPECT_EQ(statements(), before);
    EXPECT_EQ(reader.dateRange({}), std::nullopt);
    EXPECT_EQ(statements(), before);

    // A page reads one row more than it returns to learn whether more follow. Adding one to this
    // count would overflow if it weren't bounded first.
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    for (const auto direction : {TranscriptDirection::before, TranscriptDirection::after, TranscriptDirection::around}) {
        const TranscriptWindow window = reader.transcriptWindow(chat, TranscriptAnchor::message(c.ids[10]), direction, largest);
        EXPECT_FALSE(window.messages.empty()) << direction;
    }
    EXPECT_EQ(idsOf(reader.transcriptWindow(chat, TranscriptAnchor::newest(), TranscriptDirection::before, largest)), c.ids);
}

TEST(TranscriptWindow, DatesBodiesAndRanges) {
    FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "chat"});
    const std::int64_t empty = fixture.addChat({.guid = "empty"});
    const std::vector<std::uint8_t> body{0x04, 0x0B, 's', 't'};
    const std::int64_t first = fixture.addMessage({.guid = "first", .chatID = chat, .date = kWindowStart + 0.125});
    // The body is stored with this later version, and rawBody must hand back its bytes unchanged.
    fixture.addVersion(first, {.text = u"edited", .attributedBody = body});
    const std::int64_t noVersion =
        fixture.addMessage({.guid = "bare", .chatID = chat, .date = kWindowStart + 50, .withVersion = false});
    fixture.addMessage({.guid = "late-reaction", .chatID = chat, .date = kWindowStart + 99, .kind = "tapback",
                        .associatedGUID = "first", .associatedType = 2000});
    ArchiveReader reader(fixture.root());

    EXPECT_EQ(reader.rawBody(first), body);
    // A message without a version and an id without a message both give no body, so the result
    // alone doesn't tell them apart.
    EXPECT_EQ(reader.rawBody(noVersion), std::nullopt);
    EXPECT_EQ(reader.rawBody(777), std::nullopt);
    // 0.125 is a power of two and exact in a double, so the fraction of a second can be compared
    // for equality.
    EXPECT_EQ(reader.messageDate(first), archiveDate(kWindowStart + 0.125));
    EXPECT_EQ(reader.messageDate(777), std::nullopt);
    // Reactions count in the range.
    EXPECT_EQ(reader.dateRange(std::vector<std::int64_t>{chat}),
              (ArchiveReader::DateRange{archiveDate(kWindowStart + 0.125), archiveDate(kWindowStart + 99)}));
    // A chat that exists but holds no messages has no range.
    EXPECT_EQ(reader.dateRange(std::vector<std::int64_t>{empty}), std::nullopt);
}

TEST(TranscriptWindow, RunsInItsIntervals) {
    Conversation c(3);
    auto sink = std::make_shared<testsupport::RecordingIntervalSink>();
    ArchiveReader reader(c.fixture.root(), sink);
    reader.transcriptWindow(std::vector<std::int64_t>{c.chat}, TranscriptAnchor::newest(), TranscriptDirection::before, 2);
    reader.rawBody(c.ids[0]);
    reader.message(c.ids[0]);
    reader.messageDate(c.ids[0]);
    reader.dateRange(std::vector<std::int64_t>{c.chat});
    // "+" opens an interval and "-" closes it. The match is exact, so it also shows that message,
    // messageDate and dateRange record nothing.
    EXPECT_THAT(sink->events(), ElementsAre("+transcriptWindow", "-transcriptWindow", "+rawBody", "-rawBody"));
}

TEST(TranscriptWindow, SingleChatWindowsWalkTheChatDateIndex) {
    Conversation c(10);
    sqlitekit::Connection& db = c.fixture.connection();
    // The head is built for a single chat, which lets the index supply both the filter and the
    // order. These checks say nothing about merged chats.
    const std::string head = TranscriptSQL::windowHead(std::vector<std::int64_t>{c.chat});
    const std::string statements[] = {
        head + std::string(TranscriptSQL::newestFirst),
        head + std::string(TranscriptSQL::oldestFirst),
        head + std::string(TranscriptSQL::beforeKey) + std::string(TranscriptSQL::newestFirst),
        head + std::string(TranscriptSQL::afterKey) + std::string(TranscriptSQL::oldestFirst),
        head + std::string(TranscriptSQL::fromKey) + std::string(TranscriptSQL::oldestFirst),
    };
    for (const std::string& sql : statements) {
        const std::vector<std::string> plan = testsupport::queryPlan(db, sql);
        SCOPED_TRACE(testing::PrintToString(plan));
        EXPECT_THAT(plan, testing::Contains(testing::HasSubstr("USING INDEX message_by_chat_date (chat_id=?")));
        // SQLite reports a temporary B-tree when it has to sort the rows itself. It would then
        // have to read all matching rows before returning the first, and a page would slow down as
        // the chat grows.
        EXPECT_THAT(plan, testing::Not(testing::Contains(testing::HasSubstr("TEMP B-TREE"))));
        EXPECT_THAT(testsupport::fullScans(plan), testing::IsEmpty());
    }
    // These look up a single message and need no particular index, as long as they don't scan a
    // whole table.
    for (const std::string_view sql : {TranscriptSQL::anchorKey, TranscriptSQL::messageDate, TranscriptSQL::rawBody}) {
        EXPECT_THAT(testsupport::fullScans(testsupport::queryPlan(db, sql)), testing::IsEmpty()) << sql;
    }
}

}  // namespace
}  // namespace cobaltmere::archive
