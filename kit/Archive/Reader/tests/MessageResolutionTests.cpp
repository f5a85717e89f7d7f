/*
 * Checks how rows of a message archive become resolved transcript messages: text, versions, parts,
 * reactions, stickers, reply quotes, group events and deletion records. Tests write rows through a
 * fixture, mostly by way of one shared chat whose clock dates the messages, then open a reader on
 * the fixture's root and compare what it returns. The order of the writes matters, because it sets
 * the dates and decides which version is the latest. The last tests look at cost instead: how many
 * statements a page prepares, and whether the SQL searches through indexes.
 */
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ReaderRows.h"
#include "Archive/Reader/TranscriptSQL.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/QueryPlan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cobaltmere::archive {
namespace {

using testing::ElementsAre;
using testsupport::FixtureArchive;

// Seconds since 1970. The first message of a chat is dated one second later, since the clock steps
// before it is used.
constexpr double kStart = 1'700'000'000.0;
// The heart is followed by the variation selector U+FE0F. Glyphs are compared exactly, so a heart
// without the selector would not match.
const std::string kHeart = "\u2764\uFE0F";
const std::string kThumb = "\U0001F44D";

// A chat with two people who have names, for messages and the reactions placed on them.
struct Chat {
    FixtureArchive fixture;
    std::int64_t chat = 0;
    std::int64_t ann = 0;
    std::int64_t bob = 0;
    // Holds the date of the message added last, so a test can read it straight after a call to
    // learn that row's date.
    double clock = kStart;

    // The handles come first because the chat lists their ids. Ann alone gets a contact, so Bob
    // has to be shown by his number, which ReplyQuotes relies on.
    Chat() {
        ann = fixture.addHandle({.address = "+14155550101"});
        bob = fixture.addHandle({.address = "+14155550102"});
        fixture.addContact("+14155550101", "Ann");
        chat = fixture.addChat({.guid = "chat", .style = 43, .handleIDs = {ann, bob}});
    }

    // A message of the chat, each a second after the previous one.
    std::int64_t add(testsupport::MessageFixture message) {
        // A chat set by the test is kept; otherwise the message goes into the shared one.
        message.chatID = message.chatID ? message.chatID : std::optional(chat);
        // Replaces any date the test passed in, so the order of the calls is the order of sending.
        // Starting from kStart, the first two messages get kStart + 1 and kStart + 2.
        message.date = clock += 1;
        return fixture.addMessage(message);
    }
    // Codes from 2000 place a reaction, and the same code plus 1000 takes it back: 3000 undoes
    // 2000. The owner's reactions pass no sender and set fromMe.
    std::int64_t react(const std::string& guid, const std::string& target, std::int64_t type,
                       std::optional<std::int64_t> sender, bool fromMe = false,
                       std::optional<std::string> emoji = std::nullopt, std::optional<std::int64_t> part = std::nullopt) {
        // Goes through add, so a reaction also moves the clock on by a second.
        return add({.guid = guid, .senderHandleID = sender, .isFromMe = fromMe, .kind = "tapback",
                    .associatedGUID = target, .associatedPart = part, .associatedType = type,
                    .associatedEmoji = std::move(emoji)});
    }
};

// Throws rather than asserting, because the fatal assertions of GoogleTest work only in functions
// that return void. The exception fails the test that called it.
TranscriptMessage read(ArchiveReader& reader, std::int64_t id) {
    auto message = reader.message(id);
    if (!message) throw std::runtime_error("no message " + std::to_string(id));
    return *message;
}

// The count runs on for the life of the connection, so callers compare a value taken before with
// one taken after.
std::uint64_t statements(ArchiveReader& reader) {
    return reader.withConnection([](sqlitekit::Connection& db) { return db.preparedStatementCount(); });
}

// The rows differ in what was stored for the body: no version at all, a version without usable
// text, or several versions.
TEST(MessageResolution, BodiesVersionsAndParts) {
    Chat c;
    const std::int64_t bare = c.add({.guid = "bare", .withVersion = false});
    // Has an edit date but no version, so isEdited has to come from the date here.
    const std::int64_t editedBare = c.add({.guid = "edited-bare", .dateEdited = kStart + 500, .withVersion = false});
    // Text is stored beside a state that says it could not be decoded. The reader must hide that
    // text in both text and rawText.
    const std::int64_t unreadable = c.add({.guid = "unreadable", .text = u"leftover", .bodyState = "undecodable"});
    const std::int64_t empty = c.add({.guid = "empty", .text = u"x", .bodyState = "empty"});
    // U+FFFC marks the place of an object in the text. It is dropped from text and kept in
    // rawText.
    const std::int64_t placeholder = c.add({.guid = "placeholder", .text = u"look \uFFFC here"});
    const std::int64_t edited = c.add({.guid = "edited", .text = u"one"});
    // Must run before the next versions are added, while the latest version is still the first
    // one. This part then belongs to an old version and must not appear in the result.
    c.fixture.addPart({.versionID = c.fixture.latestVersionID(edited), .partIndex = 0, .textRangeLocation = 0,
                       .textRangeLength = 3});
    c.fixture.addVersion(edited, u"two");
    c.fixture.addVersion(edited, u"three \uFFFC");
    const std::int64_t latest = c.fixture.latestVersionID(edited);
    // Index 1 is written before index 0, so the expected order cannot come from the order of
    // writing.
    c.fixture.addPart({.versionID = latest, .partIndex = 1, .kind = "attachment", .attachmentGUID = "att"});
    c.fixture.addPart({.versionID = latest, .partIndex = 0, .textRangeLocation = 0, .textRangeLength = 6});
    ArchiveReader reader(c.fixture.root());

    const TranscriptMessage noVersion = read(reader, bare);
    EXPECT_EQ(noVersion.bodyState, "no_body");
    EXPECT_EQ(noVersion.text, std::nullopt);
    EXPECT_EQ(noVersion.rawText, std::nullopt);
    EXPECT_EQ(noVersion.versionCount, 0);
    EXPECT_TRUE(noVersion.parts.empty());
    EXPECT_FALSE(noVersion.isEdited);
    // With no versions to count, the edit date alone is enough.
    EXPECT_TRUE(read(reader, editedBare).isEdited);

    for (const std::int64_t id : {unreadable, empty}) {
        const TranscriptMessage m = read(reader, id);
        EXPECT_EQ(m.text, std::nullopt) << m.bodyState;
        EXPECT_EQ(m.rawText, std::nullopt) << m.bodyState;
        // A version without usable text still counts as a version.
        EXPECT_EQ(m.versionCount, 1);
    }
    EXPECT_EQ(read(reader, unreadable).bodyState, "undecodable");

    const TranscriptMessage withPlaceholder = read(reader, placeholder);
    // Only the mark itself goes; the space on each side of it stays, which leaves two in a row.
    EXPECT_EQ(withPlaceholder.text, u"look  here");
    EXPECT_EQ(withPlaceholder.rawText, u"look \uFFFC here");
    EXPECT_FALSE(withPlaceholder.isEdited);

    const TranscriptMessage three = read(reader, edited);
    // One version comes with the message and two from addVersion.
    EXPECT_EQ(three.versionCount, 3);
    // No edit date was set on this message, so having more than one version is what makes it
    // edited.
    EXPECT_TRUE(three.isEdited);
    EXPECT_EQ(three.text, u"three ");
    // The parts of the latest version only, by index.
    EXPECT_THAT(three.parts, ElementsAre(MessagePartInfo{0, "text", 0, 6, std::nullopt},
                                         MessagePartInfo{1, "attachment", std::nullopt, std::nullopt, "att"}));
}

// Reactions are folded in sending order. For the target, eight rows come down to three reactions:
// Ann's love, Bob's like and the owner's love.
TEST(MessageResolution, ReactionsAfterTakeBacks) {
    Chat c;
    const std::int64_t target = c.add({.guid = "target", .text = u"hi"});
    const std::int64_t other = c.add({.guid = "other", .text = u"there"});
    // Ann loves, takes it back, loves again: one reaction, in its first place, dated last.
    c.react("r1", "target", 2000, c.ann);
    // Sent between Ann's first love and her last. It shows that her reaction keeps its first place
    // even though it was taken back and placed again.
    c.react("r2", "target", 2001, c.bob);
    // 3000 is 2000 + 1000, so this removes Ann's love and leaves Bob's like alone.
    c.react("r3", "target", 3000, c.ann);
    // The same code as Ann's, but from the owner. It must neither replace hers nor be merged with
    // it.
    c.react("r4", "target", 2000, std::nullopt, true);
    c.react("r5", "target", 2000, c.ann);
    // Has to be read here, since the next reaction moves the clock. Two messages and five
    // reactions give kStart + 7.
    const double lastLove = c.clock;
    // Bob likes two parts: counts once, the later one.
    c.react("r6", "target", 2001, c.bob, false, std::nullopt, 1);
    // Codes outside the table show nothing.
    c.react("r7", "target", 2007, c.bob);
    // Together with 2007 this tries a code just past the known ones and one far below them.
    c.react("r8", "target", 0, c.bob);
    // Two custom emoji by Ann; the take-back of one removes only it.
    c.react("r9", "other", 2006, c.ann, false, "\U0001F389");
    // Both reactions share code 2006 and a sender, so the emoji has to be part of what tells them
    // apart.
    c.react("r10", "other", 2006, c.ann, false, "\U0001F525");
    c.react("r11", "other", 3006, c.ann, false, "\U0001F389");
    ArchiveReader reader(c.fixture.root());

    const TranscriptMessage m = read(reader, target);
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(m.tapbacks.size(), 3u) << testing::PrintToString(m.tapbacks);
    EXPECT_EQ(m.tapbacks[0].type, 2000);
    EXPECT_EQ(m.tapbacks[0].glyph, kHeart);
    EXPECT_EQ(m.tapbacks[0].name, "Loved");
    EXPECT_EQ(m.tapbacks[0].sender->contactName, "Ann");
    // The date is that of r5, while the place in the list is still that of r1.
    EXPECT_EQ(secondsSince1970(m.tapbacks[0].date), lastLove);
    EXPECT_EQ(m.tapbacks[1].glyph, kThumb);
    EXPECT_EQ(m.tapbacks[1].sender->handleID, c.bob);
    // r2 named no part and r6 named part 1, so the later row has replaced the earlier one.
    EXPECT_EQ(m.tapbacks[1].part, 1);
    // The owner's love stands beside Ann's.
    EXPECT_TRUE(m.tapbacks[2].isFromMe);
    // For the owner's reaction, isFromMe says who sent it and the sender stays empty.
    EXPECT_EQ(m.tapbacks[2].sender, std::nullopt);

    const TranscriptMessage o = read(reader, other);
    // The party emoji was placed and taken back, which leaves the fire emoji.
    ASSERT_EQ(o.tapbacks.size(), 1u);
    EXPECT_EQ(o.tapbacks[0].type, 2006);
    EXPECT_EQ(o.tapbacks[0].glyph, "\U0001F525");
    EXPECT_EQ(o.tapbacks[0].name, "Reacted to");
}

// Here the reaction is the message being read, not something attached to its target.
TEST(MessageResolution, ReactionsShownOnTheirOwn) {
    Chat c;
    c.add({.guid = "target"});
    const std::int64_t placed = c.react("placed", "target", 2003, c.ann);
    // The target is not in the archive, so the row has nothing to be shown on or to undo.
    const std::int64_t takeBack = c.react("take-back", "missing-target", 3001, c.bob);
    // A custom reaction stored without its emoji, for which a question mark is expected as the
    // glyph.
    const std::int64_t custom = c.react("custom", "missing-target", 2006, c.bob);
    ArchiveReader reader(c.fixture.root());

    // Read directly, a reaction carries itself even when its target is archived.
    const TranscriptMessage laugh = read(reader, placed);
    // Must hold before the pointer-like access below, which is undefined on an empty optional.
    ASSERT_TRUE(laugh.orphanTapback);
    EXPECT_EQ(laugh.orphanTapback->name, "Laughed at");
    EXPECT_EQ(laugh.associatedGUID, "target");
    EXPECT_EQ(laugh.orphanTapback->sender->contactName, "Ann");

    const TranscriptMessage undone = read(reader, takeBack);
    ASSERT_TRUE(undone.orphanTapback);
    // A take-back read alone is shown as the reaction it undoes: 3001 becomes 2001.
    EXPECT_EQ(undone.orphanTapback->type, 2001);
    EXPECT_EQ(undone.orphanTapback->name, "Liked");
    EXPECT_EQ(read(reader, custom).orphanTapback->glyph, "\u2753");
    // The message is added after the reader was opened, and the reader still has to find it.
    EXPECT_EQ(read(reader, c.add({.guid = "plain"})).orphanTapback, std::nullopt);
}

TEST(MessageResolution, StickersInSendingOrder) {
    Chat c;
    const std::int64_t target = c.add({.guid = "target"});
    const std::int64_t second = c.add({.guid = "s2", .kind = "sticker", .associatedGUID = "target"});
    const std::int64_t first = c.add({.guid = "s1", .kind = "sticker", .associatedGUID = "target"});
    // A sticker message without an attachment has nothing to show, so three sticker messages give
    // two stickers.
    c.add({.guid = "s-none", .kind = "sticker", .associatedGUID = "target"});
    // Written out of order; sent in the order second, first.
    const std::int64_t late = c.fixture.addAttachment({.guid = "sticker-b", .messageID = first, .isSticker = true});
    // Belongs to the sticker message that was sent first, though its attachment is written last.
    // The date of the message decides the order.
    const std::int64_t early = c.fixture.addAttachment({.guid = "sticker-a", .messageID = second, .isSticker = true});
    ArchiveReader reader(c.fixture.root());

    const TranscriptMessage m = read(reader, target);
    ASSERT_EQ(m.stickers.size(), 2u);
    EXPECT_EQ(m.stickers[0].id, early);
    EXPECT_EQ(m.stickers[1].id, late);
    // Stickers placed on a message are listed apart and do not count among its own attachments.
    EXPECT_TRUE(m.attachments.empty());
    EXPECT_TRUE(m.tapbacks.empty());
}

// A quote is built from the message that replyToGUID names, so the cases vary that message: sender
// with a contact, sender without one, the owner, no body, and not archived.
TEST(MessageResolution, ReplyQuotes) {
    Chat c;
    // The placeholder must be gone from the quote as well, which leaves "see " with its trailing
    // space.
    c.add({.guid = "from-ann", .senderHandleID = c.ann, .text = u"see \uFFFC"});
    c.add({.guid = "from-bob", .senderHandleID = c.bob, .text = u"bob"});
    // Carries both a sender and the owner's flag. The flag has to win, so the quote gives no
    // sender name.
    c.add({.guid = "mine", .senderHandleID = c.ann, .isFromMe = true, .text = u"me"});
    const std::int64_t bare = c.add({.guid = "bare", .senderHandleID = c.bob, .withVersion = false});
    const std::int64_t toAnn = c.add({.guid = "r1", .replyToGUID = "from-ann", .replyToPart = "0:0:3"});
    const std::int64_t toBob = c.add({.guid = "r2", .replyToGUID = "from-bob"});
    const std::int64_t toMe = c.add({.guid = "r3", .replyToGUID = "mine"});
    const std::int64_t toNothing = c.add({.guid = "r4", .replyToGUID = "elsewhere"});
    const std::int64_t toBare = c.add({.guid = "r5", .replyToGUID = "bare"});
    ArchiveReader reader(c.fixture.root());

    const TranscriptMessage a = read(reader, toAnn);
    ASSERT_TRUE(a.replyTo);
    EXPECT_TRUE(a.replyTo->isInArchive());
    EXPECT_EQ(a.replyTo->senderName, "Ann");
    EXPECT_EQ(a.replyTo->snippet, u"see ");
    EXPECT_FALSE(a.replyTo->isFromMe);
    EXPECT_EQ(a.replyToPart, "0:0:3");
    // Bob has no contact, so his address is formatted for reading.
    EXPECT_EQ(read(reader, toBob).replyTo->senderName, "(415) 555-0102");

    const ReplyPreview mine = *read(reader, toMe).replyTo;
    EXPECT_TRUE(mine.isFromMe);
    EXPECT_EQ(mine.senderName, std::nullopt);
    EXPECT_EQ(mine.snippet, u"me");

    // Compares the whole value: apart from the guid, each field must still have its default.
    EXPECT_EQ(read(reader, toNothing).replyTo, (ReplyPreview{.guid = "elsewhere"}));
    // A quoted message without a captured body is still in the archive.
    const ReplyPreview quotedBare = *read(reader, toBare).replyTo;
    // The message id is what shows that the quoted message was found; the missing body only leaves
    // the snippet empty.
    EXPECT_EQ(quotedBare.messageID, bare);
    EXPECT_EQ(quotedBare.snippet, std::nullopt);
    EXPECT_EQ(read(reader, bare).replyTo, std::nullopt);
}

// Each row sets one kind of extra detail, along with near misses that must leave the field empty.
TEST(MessageResolution, GroupEventsAppsEffectsAndPeople) {
    Chat c;
    const std::int64_t added = c.add({.guid = "added", .senderHandleID = c.ann, .kind = "system", .itemType = 1,
                                      .otherHandleID = c.bob});
    // Its kind is plain text, yet it must be read as a group event, so the item type has to count
    // and not just the kind.
    const std::int64_t renamed = c.add({.guid = "renamed", .kind = "text", .itemType = 2, .groupTitle = "Trip"});
    const std::int64_t app = c.add({.guid = "app", .kind = "app",
                                    .balloonBundleID = "com.apple.messages.MSMessageExtensionBalloonPlugin:0000:"
                                                       "com.apple.PassbookUIService.PeerPaymentMessagesExtension"});
    // Without a bundle id there is nothing to take an app name from.
    const std::int64_t appless = c.add({.guid = "appless", .kind = "app"});
    // The reverse case: a bundle id on a message that is not of the app kind. The id is passed on,
    // but no app name is given.
    const std::int64_t notApp = c.add({.guid = "not-app", .balloonBundleID = "com.example.thing"});
    const std::int64_t slam = c.add({.guid = "slam", .senderHandleID = c.bob, .expressiveSendStyleID =
                                                                                "com.apple.MobileSMS.expressivesend.impact",
                                     .error = 22, .dateRetracted = kStart + 900});
    // Sets a sender as well as the owner's flag, and an effect the reader has no name for.
    const std::int64_t unknownEffect = c.add({.guid = "odd", .senderHandleID = c.ann, .isFromMe = true,
                                              .expressiveSendStyleID = "com.example.effect.Wobble"});
    ArchiveReader reader(c.fixture.root());

    const TranscriptMessage joined = read(reader, added);
    ASSERT_TRUE(joined.system);
    EXPECT_EQ(joined.system->itemType, 1);
    EXPECT_EQ(joined.system->other->handleID, c.bob);
    EXPECT_EQ(joined.sender->contactName, "Ann");
    const TranscriptMessage named = read(reader, renamed);
    ASSERT_TRUE(named.system);
    EXPECT_EQ(named.system->groupTitle, "Trip");

    EXPECT_EQ(read(reader, app).appName, "Apple Pay");
    EXPECT_EQ(read(reader, appless).appName, std::nullopt);
    const TranscriptMessage other = read(reader, notApp);
    EXPECT_EQ(other.appName, std::nullopt);
    EXPECT_EQ(other.balloonBundleID, "com.example.thing");
    EXPECT_EQ(other.system, std::nullopt);

    const TranscriptMessage slammed = read(reader, slam);
    EXPECT_EQ(slammed.effectName, "Slam");
    EXPECT_EQ(slammed.error, 22);
    // The retraction date set on the row is what marks the message as unsent.
    EXPECT_TRUE(slammed.isUnsent);
    EXPECT_EQ(slammed.dateRetracted, archiveDate(kStart + 900));
    const TranscriptMessage odd = read(reader, unknownEffect);
    EXPECT_EQ(odd.effectName, std::nullopt);
    // The owner's own message carries no sender.
    EXPECT_EQ(odd.sender, std::nullopt);
}

// A message can have several deletion records and several copies of its deleted parts. One record
// is chosen, while the copies are all kept.
TEST(MessageResolution, RecentlyDeletedStateAndParts) {
    Chat c;
    const std::int64_t message = c.add({.guid = "deleted"});
    const std::int64_t run3 = c.fixture.addImportRun();
    const std::int64_t run5 = c.fixture.addImportRun();
    // The record of the later run is written first, so taking the last one written would give the
    // wrong answer.
    c.fixture.addRecentlyDeleted({.messageID = message, .importID = run5, .deleteDate = kStart + 50});
    c.fixture.addRecentlyDeleted({.messageID = message, .importID = run3, .deleteDate = kStart + 30});
    c.fixture.addRecentlyDeletedPart({.messageID = message, .partIndex = 1, .text = "second"});
    c.fixture.addRecentlyDeletedPart({.messageID = message, .partIndex = 0, .deleteDate = kStart + 40, .text = "first",
                                      .bodyState = "ok", .firstImportID = run3});
    // A second copy of part 0. It is listed beside the first one, not merged into it. Its text is
    // expected even though its state is undecodable, unlike the text of a message body.
    c.fixture.addRecentlyDeletedPart({.messageID = message, .partIndex = 0, .text = "first again",
                                      .attachmentGUID = "att", .bodyState = "undecodable"});
    ArchiveReader reader(c.fixture.root());

    const TranscriptMessage m = read(reader, message);
    EXPECT_EQ(m.recentlyDeleted, (RecentlyDeletedInfo{archiveDate(kStart + 50), run5}));
    EXPECT_THAT(m.deletedParts,
                ElementsAre(DeletedPartInfo{0, archiveDate(kStart + 40), u"first", std::nullopt, "ok"},
                            DeletedPartInfo{0, std::nullopt, u"first again", "att", "undecodable"},
                            DeletedPartInfo{1, std::nullopt, u"second", std::nullopt, "ok"}));
    const TranscriptMessage untouched = read(reader, c.add({.guid = "kept"}));
    EXPECT_EQ(untouched.recentlyDeleted, std::nullopt);
    EXPECT_TRUE(untouched.deletedParts.empty());
}

// Resolving must cope with rows that lack columns or hold nulls. The rows are built by hand, and
// the archive holds no messages with their ids.
TEST(MessageResolution, MissingColumnsTakeTheirDefaults) {
    Chat c;
    ArchiveReader reader(c.fixture.root());
    const std::uint64_t before = statements(reader);
    // An empty list must return early: the count checked next shows that not a single statement
    // was prepared.
    EXPECT_TRUE(reader.resolve({}).empty());
    EXPECT_EQ(statements(reader), before);

    const std::vector<sqlitekit::Row> rows = {
        sqlitekit::Row({"id"}, {sqlitekit::SQLiteValue::integer(77)}),
        sqlitekit::Row({"id", "kind", "tapback"}, {sqlitekit::SQLiteValue::integer(78), sqlitekit::SQLiteValue::null(),
                                                   sqlitekit::SQLiteValue::null()}),
    };
    // The results are expected in the order of the rows, so index 0 is id 77 and index 1 is id 78.
    const std::vector<TranscriptMessage> messages = reader.resolve(rows);
    ASSERT_EQ(messages.size(), 2u);
    const TranscriptMessage& m = messages[0];
    EXPECT_EQ(m.id, 77);
    EXPECT_EQ(m.guid, "");
    EXPECT_EQ(m.chatID, std::nullopt);
    // A missing date reads as zero seconds since 1970.
    EXPECT_EQ(secondsSince1970(m.date), 0.0);
    EXPECT_EQ(m.kind, "text");
    EXPECT_EQ(m.service, "");
    EXPECT_EQ(m.bodyState, "no_body");
    EXPECT_EQ(m.error, 0);
    EXPECT_FALSE(m.isFromMe);
    EXPECT_EQ(m.system, std::nullopt);
    // A null kind falls back to the same default as a missing column.
    EXPECT_EQ(messages[1].kind, "text");
}

TEST(MessageResolution, RenamedRowsCarryTheSameValues) {
    const sqlitekit::Row row({"a", "b", "c"}, {sqlitekit::SQLiteValue::integer(1), sqlitekit::SQLiteValue::text("x"),
                                               sqlitekit::SQLiteValue::null()});
    // With no names to change, the row comes back equal to the original.
    EXPECT_EQ(ReaderRows::renamed(row, {}), row);
    // Each pair is the old name, then the new one. "b" becomes "a", which is then there twice; "z"
    // is not in the row and is ignored.
    const sqlitekit::Row renamed = ReaderRows::renamed(row, {{"b", "a"}, {"z", "y"}});
    EXPECT_THAT(renamed.columns(), ElementsAre("a", "a", "c"));
    EXPECT_EQ(renamed.values(), row.values());
    // The first column of a shared name wins.
    EXPECT_EQ(renamed.int64("a"), 1);
}

// A page of `size` messages, each with an attachment, a reaction, a sticker and a reply.
std::vector<std::int64_t> busyPage(Chat& c, int size, const std::string& prefix) {
    std::vector<std::int64_t> ids;
    // One transaction for the whole page, so SQLite does not commit after each of the many
    // inserts.
    c.fixture.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        for (int i = 0; i < size; ++i) {
            const std::string guid = prefix + std::to_string(i);
            // Each message replies to the one before it. The first has none to reply to, which is
            // why the cost test uses it as the anchor and not as a result.
            const std::int64_t id = c.add({.guid = guid, .senderHandleID = i % 2 ? c.ann : c.bob,
                                           .replyToGUID = i ? std::optional(prefix + std::to_string(i - 1)) : std::nullopt});
            ids.push_back(id);
            const std::int64_t attachment = c.fixture.addAttachment({.guid = guid + "-a", .messageID = id});
            // Names one of six blobs by a letter repeated 64 times: i = 7 gives 'b'. The caller
            // must have added those blobs beforehand.
            c.fixture.linkBlob(attachment, std::string(64, static_cast<char>('a' + i % 6)));
            c.fixture.addAttachmentState(attachment, "verified");
            c.fixture.addCompanion({.attachmentID = attachment});
            c.fixture.addAlias(attachment, guid + "-alias");
            c.fixture.addVersion(id, u"edit");
            // Comes after addVersion, so the part belongs to the edit, which is the version the
            // reader shows parts for.
            c.fixture.addPart({.versionID = c.fixture.latestVersionID(id), .textRangeLocation = 0, .textRangeLength = 4});
            c.fixture.addRecentlyDeleted({.messageID = id});
            c.fixture.addRecentlyDeletedPart({.messageID = id, .text = "gone"});
            c.react(guid + "-r", guid, 2000, c.ann);
            const std::int64_t sticker = c.add({.guid = guid + "-s", .kind = "sticker", .associatedGUID = guid});
            c.fixture.addAttachment({.guid = guid + "-sa", .messageID = sticker, .isSticker = true});
        }
    });
    return ids;
}

// Guards against a query per message. The same kind of page is read with 2 and with 59 results,
// and the number of prepared statements must not change.
TEST(MessageResolution, APageCostsTheSameStatementsWhateverItsSize) {
    Chat c;
    // The six blobs that busyPage links to, from "aaa…" to "fff…". They are shared by both pages.
    for (int i = 0; i < 6; ++i) c.fixture.addBlob(std::string(64, static_cast<char>('a' + i)), 10 + i, "image");
    const std::vector<std::int64_t> small = busyPage(c, 3, "small-");
    const std::vector<std::int64_t> large = busyPage(c, 60, "large-");
    const auto cost = [&](const std::vector<std::int64_t>& ids) {
        // A fresh reader for each measurement, so nothing kept from the small page can lower the
        // count of the large one.
        ArchiveReader reader(c.fixture.root());
        const std::uint64_t before = statements(reader);
        const TranscriptWindow window = reader.transcriptWindow(std::vector<std::int64_t>{c.chat},
                                                                TranscriptAnchor::message(ids.front()),
                                                                TranscriptDirection::after, static_cast<std::int64_t>(ids.size() - 1));
        // Reactions and stickers lie between these messages in time. The window must pass over
        // them as rows of their own and still fill up to its limit.
        EXPECT_EQ(window.messages.size(), ids.size() - 1);
        // Proves that each detail was really loaded; a page that skipped some of them would look
        // cheap for the wrong reason.
        for (const TranscriptMessage& m : window.messages) {
            EXPECT_EQ(m.tapbacks.size(), 1u);
            EXPECT_EQ(m.stickers.size(), 1u);
            EXPECT_TRUE(m.replyTo && m.replyTo->isInArchive());
            EXPECT_EQ(m.attachments.size(), 1u);
            EXPECT_EQ(m.attachments.front().companions.size(), 1u);
            EXPECT_EQ(m.attachments.front().aliases.size(), 1u);
            EXPECT_TRUE(m.recentlyDeleted);
            EXPECT_EQ(m.deletedParts.size(), 1u);
            EXPECT_EQ(m.parts.size(), 1u);
        }
        return statements(reader) - before;
    };
    const std::uint64_t smallCost = cost(small);
    // Key, window, versions, parts, recently deleted, deleted parts, reactions, replies,
    // participants; for the page's attachments the attachment statement (their stored copies
    // joined in) and the probe and batch of companions and of aliases; the same for the
    // stickers' attachments.
    EXPECT_EQ(smallCost, 9u + 5 + 5);
    EXPECT_EQ(cost(large), smallCost);
}

// Asks SQLite for the plan of each statement. A table scanned in full would give the right rows
// but slow down as the archive grows.
TEST(MessageResolution, EveryStatementSearchesAnIndex) {
    Chat c;
    sqlitekit::Connection& db = c.fixture.connection();
    const std::string statements[] = {
        TranscriptSQL::oneMessage(),
        TranscriptSQL::latestVersions("1,2,3"),
        TranscriptSQL::parts("1,2,3"),
        TranscriptSQL::recentlyDeleted("1,2,3"),
        TranscriptSQL::deletedParts("1,2,3"),
        TranscriptSQL::reactions(3),
        TranscriptSQL::replies(3),
        TranscriptSQL::attachments("a.message_id IN (1,2,3)"),
        TranscriptSQL::attachmentsWithMessages("a.message_id IN (1,2,3)"),
        TranscriptSQL::companions("1,2,3"),
        TranscriptSQL::aliases("1,2,3"),
    };
    for (const std::string& sql : statements) {
        const std::vector<std::string> plan = testsupport::queryPlan(db, sql);
        EXPECT_THAT(testsupport::fullScans(plan), testing::IsEmpty()) << sql << "\n" << testing::PrintToString(plan);
        // An empty plan would pass the check above, so at least one step has to name the index or
        // key it uses.
        EXPECT_THAT(plan, testing::Contains(testing::HasSubstr("USING"))) << sql;
    }
}

}  // namespace
}  // namespace cobaltmere::archive
