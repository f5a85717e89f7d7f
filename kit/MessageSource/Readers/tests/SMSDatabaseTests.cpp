/*
 * Builds Messages databases row by row in a temporary folder, opens them with SMSDatabase and
 * compares what it reads with values written out by hand or with a second database. Most tests
 * keep the builder in an inner scope, so that it is destroyed before the reader opens the same
 * path; the write-ahead log tests instead control what stays in the log and who still holds it.
 * Row ids are often written as plain numbers, which relies on each table numbering its rows 1, 2,
 * 3 in order of insertion, so reordering the inserts changes the expectations.
 */
#include "MessageSource/Readers/SMSDatabase.h"

#include "MessageSource/UnicodeText.h"
#include "SQLiteKit/OpenOptions.h"
#include "SQLiteKit/SQLiteError.h"
#include "TestSupport/MessagesDatabaseBuilder.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace cobaltmere::messagesource {
namespace {

using testsupport::FixtureJournal;
using testsupport::FixtureLayout;
using testsupport::FixtureValue;
using testsupport::MessagesDatabaseBuilder;
using testsupport::TempDirectory;

// The lowest possible SQLite row id, so a read that starts here can leave no row out, not even one
// with a zero or negative id.
constexpr std::int64_t firstRowID = std::numeric_limits<std::int64_t>::min();

// Gives the characters without a terminator, so "body" becomes four bytes, to compare with what a
// blob column returns.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Pages through the whole table by asking for the rows from one past the last row id seen. This
// needs each page in ascending row id order and a start that is inclusive; otherwise rows would be
// repeated or skipped. An empty page ends the loop, so a batch of 0 returns nothing at once.
std::vector<SourceMessage> allMessages(SMSDatabase& database, int batch = 1000) {
    std::vector<SourceMessage> all;
    std::int64_t from = firstRowID;
    while (true) {
        auto messages = database.messages(from, batch);
        if (messages.empty()) return all;
        from = messages.back().rowID + 1;
        all.insert(all.end(), messages.begin(), messages.end());
    }
}

// A small conversation touching every table: two handles, a group chat, three messages (one
// in Recently Deleted with a recoverable part), two attachments.
void writeConversation(MessagesDatabaseBuilder& builder, int round) {
    // The tag keeps the GUIDs of different rounds apart. Two databases given the same rounds in
    // the same order hold the same rows, which the file and log comparison depends on.
    std::string tag = std::to_string(round);
    auto ann = builder.addHandle("+14155550100", "iMessage", {{"country", "us"}, {"uncanonicalized_id", "(415) 555-0100"}});
    auto bob = builder.addHandle("bob" + tag + "@example.com", "iMessage");
    auto chat = builder.addChat("chat-" + tag, {{"style", 43},
                                                {"chat_identifier", "chat" + tag},
                                                {"service_name", "iMessage"},
                                                {"display_name", "Walkers"},
                                                {"group_id", "G" + tag}});
    builder.addChatHandle(chat, ann);
    builder.addChatHandle(chat, bob);
    // The offsets 0, 100 and 200 keep the three dates in order within a round. In the blob, the
    // escape \x0b ends at the "s", which is no hex digit, so the body is two control bytes
    // followed by "streamtyped".
    auto hello = builder.addMessage("m-hello-" + tag, 700000000000000000 + round,
                                    {{"text", "héllo 👋"}, {"handle_id", ann}, {"service", "iMessage"},
                                     {"date_read", 5}, {"attributedBody", FixtureValue::blob("\x04\x0bstreamtyped")}});
    auto reply = builder.addMessage("m-reply-" + tag, 700000000000000100 + round,
                                    {{"text", "hi"}, {"is_from_me", 1}, {"thread_originator_guid", "m-hello-" + tag},
                                     {"cache_has_attachments", 1}});
    auto gone = builder.addMessage("m-gone-" + tag, 700000000000000200 + round, {{"handle_id", bob}});
    // The deleted message is joined to the chat here as well as listed as recoverable below, so it
    // has both kinds of membership.
    for (auto message : {hello, reply, gone}) builder.addChatMessage(chat, message);
    builder.addRecoverableMessage(chat, gone, 710000000000000000);
    builder.addRecoverablePart(chat, gone, 0, 710000000000000000, FixtureValue::blob("part"));
    // The photo has an empty original GUID and a size, while the note has a real original GUID and
    // no size given. Tests on missing columns pick whichever of the two would show a value if the
    // column were still read.
    auto photo = builder.addAttachment("a-photo-" + tag, {{"filename", "~/Library/SMS/Attachments/ab/IMG_1.HEIC"},
                                                          {"transfer_name", "IMG_1.HEIC"},
                                                          {"total_bytes", 2048},
                                                          {"original_guid", ""}});
    auto note = builder.addAttachment("a-note-" + tag, {{"transfer_name", "note.txt"}, {"original_guid", "orig"}});
    builder.addMessageAttachment(reply, photo);
    builder.addMessageAttachment(reply, note);
}

// Gives each test its own folder, with a path at which nothing exists until the test builds or
// copies a database there.
class SMSDatabaseTest : public ::testing::Test {
protected:
    // Must stay declared before the path, whose initialiser uses it: members are initialised in
    // order of declaration.
    TempDirectory folder;
    std::filesystem::path path = folder / "sms.db";
};

// Fills one row of each kind with recognisable values and compares whole records, so a column read
// into the wrong field fails the comparison.
TEST_F(SMSDatabaseTest, ReadsEveryFieldFromItsColumn) {
    {
        MessagesDatabaseBuilder builder(path);
        builder.addHandle("+14155550100", "SMS", {{"country", "us"}, {"uncanonicalized_id", "4155550100"}});
        builder.addChat("chat-1", {{"style", 43}, {"chat_identifier", "c1"}, {"service_name", "SMS"},
                                   {"display_name", "Walkers"}, {"group_id", "G1"}});
        builder.addChatHandle(1, 1);
        // The four dates hold 1 to 4 and the item type, group action and other handle 6 to 8, so a
        // swap among them shows. The error 5000000000 does not fit in 32 bits and would come back
        // changed if it were narrowed on the way.
        builder.addMessage("m1", 700000000000000000,
                           {{"text", "héllo 👋"}, {"attributedBody", FixtureValue::blob("body")}, {"handle_id", 1},
                            {"is_from_me", 1}, {"service", "SMS"}, {"date_read", 1}, {"date_delivered", 2},
                            {"date_edited", 3}, {"date_retracted", 4}, {"error", 5000000000}, {"item_type", 6},
                            {"group_action_type", 7}, {"group_title", "New name"}, {"other_handle", 8},
                            {"associated_message_guid", "p:0/m0"}, {"associated_message_type", 2000},
                            {"associated_message_emoji", "🎉"}, {"balloon_bundle_id", "com.example.app"},
                            {"expressive_send_style_id", "com.apple.MobileSMS.expressivesend.impact"},
                            {"thread_originator_guid", "m0"}, {"thread_originator_part", "0:0:5"},
                            {"message_summary_info", FixtureValue::blob("summary")}, {"is_audio_message", 1},
                            {"cache_has_attachments", 1}});
        builder.addChatMessage(1, 1);
        builder.addAttachment("a1", {{"filename", "~/Library/SMS/Attachments/x.jpg"}, {"transfer_name", "x.jpg"},
                                     {"uti", "public.jpeg"}, {"mime_type", "image/jpeg"}, {"total_bytes", 99},
                                     {"is_sticker", 1}, {"hide_attachment", 1}, {"is_outgoing", 1},
                                     {"created_date", 11}, {"transfer_state", 5}, {"original_guid", "a0"}});
        builder.addMessageAttachment(1, 1);
    }
    SMSDatabase database(path);
    // The builder's default journal leaves no log beside the file, so there is nothing to fold in.
    EXPECT_FALSE(database.walReplayed());
    EXPECT_TRUE(database.missingMessageColumns().empty());

    // The fields for Recently Deleted are not named here and keep their empty defaults, so the
    // comparison also checks that an ordinary message gets none of them.
    SourceMessage expected{
        .rowID = 1, .guid = MessageGUID("m1"), .text = toUTF16("héllo 👋"), .attributedBody = bytes("body"),
        .handleRowID = 1, .isFromMe = true, .service = "SMS", .date = 700000000000000000, .dateRead = 1,
        .dateDelivered = 2, .dateEdited = 3, .dateRetracted = 4, .error = 5000000000, .itemType = 6, .groupActionType = 7,
        .groupTitle = "New name", .otherHandle = 8, .associatedMessageGUID = "p:0/m0", .associatedMessageType = 2000,
        .associatedMessageEmoji = "🎉", .balloonBundleID = "com.example.app",
        .expressiveSendStyleID = "com.apple.MobileSMS.expressivesend.impact", .threadOriginatorGUID = "m0",
        .threadOriginatorPart = "0:0:5", .messageSummaryInfo = bytes("summary"), .isAudioMessage = true,
        .cacheHasAttachments = true, .chatRowIDs = {1}};
    EXPECT_EQ(database.messages(firstRowID, 10), std::vector<SourceMessage>{expected});

    EXPECT_EQ(database.chats(), (std::vector<SourceChat>{{.rowID = 1, .guid = ChatGUID("chat-1"),
                                                          .chatIdentifier = "c1", .serviceName = "SMS", .style = 43,
                                                          .displayName = "Walkers", .groupID = "G1",
                                                          .handleRowIDs = {1}}}));
    EXPECT_EQ(database.handles(), (std::vector<SourceHandle>{{.rowID = 1, .address = "+14155550100", .service = "SMS",
                                                              .country = "us", .uncanonicalizedID = "4155550100"}}));
    SourceAttachment attachment{.rowID = 1, .guid = AttachmentGUID("a1"), .messageRowID = 1,
                                .filename = "~/Library/SMS/Attachments/x.jpg", .transferName = "x.jpg",
                                .uti = "public.jpeg", .mimeType = "image/jpeg", .totalBytes = 99, .isSticker = true,
                                .hideAttachment = true, .isOutgoing = true, .createdDate = 11, .transferState = 5,
                                .originalGUID = AttachmentGUID("a0")};
    EXPECT_EQ(database.attachments(1), std::vector<SourceAttachment>{attachment});
    // A message row id that does not exist gives an empty list, not an error.
    EXPECT_TRUE(database.attachments(2).empty());
    database.close();
}

// Writes the same three rounds twice, once entirely into the main file and once with the last two
// rounds left in the log, then expects every read to agree.
TEST_F(SMSDatabaseTest, ReadsTheSameRowsWhetherTheNewestAreInTheFileOrTheLog) {
    std::filesystem::path plain = folder / "plain.db";
    {
        MessagesDatabaseBuilder builder(plain);
        for (int round = 0; round < 3; ++round) writeConversation(builder, round);
    }
    {
        MessagesDatabaseBuilder builder(path, MessagesDatabaseBuilder::currentLayout(), FixtureJournal::writeAheadLog);
        writeConversation(builder, 0);
        // Moves round 0 into the main file, so that the rounds written next are the ones found in
        // the log.
        builder.checkpoint();
        writeConversation(builder, 1);
        writeConversation(builder, 2);
        // SQLite normally folds in and deletes the log when the last connection closes, which
        // would leave nothing to replay; this way of closing keeps it.
        builder.closeLeavingLog();
    }
    // Without a log that has content, the rest of the test would compare two plain files and prove
    // nothing.
    ASSERT_GT(std::filesystem::file_size(folder / "sms.db-wal"), 0u);

    SMSDatabase fromFile(plain);
    SMSDatabase fromLog(path);
    EXPECT_FALSE(fromFile.walReplayed());
    EXPECT_TRUE(fromLog.walReplayed());
    // After the open the log may be gone or merely empty, and both are accepted. The overload with
    // an error code is needed because the other one throws when the file is absent.
    std::error_code missing;
    auto remaining = std::filesystem::file_size(folder / "sms.db-wal", missing);
    EXPECT_TRUE(missing || remaining == 0);

    // The batch sizes differ on purpose: nine rows come as 2, 2, 2, 2, 1 here and as 4, 4, 1 from
    // the plain file, so the result must not depend on where a page ends.
    auto messages = allMessages(fromLog, 2);
    ASSERT_EQ(messages.size(), 9u);
    EXPECT_EQ(messages, allMessages(fromFile, 4));
    EXPECT_EQ(fromLog.chats(), fromFile.chats());
    EXPECT_EQ(fromLog.handles(), fromFile.handles());
    EXPECT_EQ(fromLog.attachments(SMSDatabase::RowIDRange{firstRowID, 100}),
              fromFile.attachments(SMSDatabase::RowIDRange{firstRowID, 100}));
    EXPECT_EQ(fromLog.attachmentsByGUID(), fromFile.attachmentsByGUID());
    // Three rounds of three messages make 9, the deleted ones included, and three rounds of two
    // attachments make 6.
    EXPECT_EQ(fromLog.messageCount(), 9);
    EXPECT_EQ(fromLog.attachmentCount(), 6);
    EXPECT_EQ(fromLog.maxMessageRowID(), 9);
}

// The writer stays open throughout, so its log is still in use when the files are copied. The
// reader must fold in the copied log and see the three messages of round 0, but not the later
// round.
TEST_F(SMSDatabaseTest, ReadsACopyTakenWhileItsWriterIsOpen) {
    MessagesDatabaseBuilder writer(folder / "live.db", MessagesDatabaseBuilder::currentLayout(),
                                   FixtureJournal::writeAheadLog);
    writeConversation(writer, 0);
    writer.copyFilesTo(path);
    writeConversation(writer, 1);  // after the copy: not in it

    SMSDatabase database(path);
    EXPECT_TRUE(database.walReplayed());
    EXPECT_EQ(database.messageCount(), 3);
    EXPECT_EQ(database.maxMessageRowID(), 3);
}

// A log of zero bytes counts as no log: the open reports no replay and leaves the file where it
// is.
TEST_F(SMSDatabaseTest, EmptyLogIsNotFolded) {
    { MessagesDatabaseBuilder builder(path); }
    // Written after the builder is gone, so that closing the database cannot remove it.
    testsupport::writeFile(folder / "sms.db-wal", "");
    SMSDatabase database(path);
    EXPECT_FALSE(database.walReplayed());
    EXPECT_TRUE(std::filesystem::exists(folder / "sms.db-wal"));
}

// Another connection inside a read transaction keeps the checkpoint from emptying the log: the
// open must say so rather than read a copy whose log was not folded in, and must leave the log
// whole, so that nothing of it is lost to a later open.
TEST_F(SMSDatabaseTest, LogHeldByAnotherReaderIsNotReplayedAndLosesNothing) {
    {
        MessagesDatabaseBuilder builder(path, MessagesDatabaseBuilder::currentLayout(), FixtureJournal::writeAheadLog);
        writeConversation(builder, 0);
        builder.checkpoint();
        // Leaves three messages in the log on top of the three already in the main file, hence the
        // counts of 6 below.
        writeConversation(builder, 1);
        builder.closeLeavingLog();
    }
    const std::filesystem::path log = folder / "sms.db-wal";
    const std::uintmax_t logBytes = std::filesystem::file_size(log);
    ASSERT_GT(logBytes, 0u);

    sqlitekit::Connection holder(path.string(),
                                 sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false, 5000));
    // A plain BEGIN takes no lock yet. The SELECT that follows starts the read and pins the log,
    // so the test needs both statements before the open is tried.
    holder.execute("BEGIN");
    // Seeing 6 rows also shows that this connection reads the log's content and not just the main
    // file.
    ASSERT_EQ(holder.scalarInt("SELECT count(*) FROM message"), 6);

    // The database is declared inside the lambda so that the failure comes from the constructor
    // itself, while the other connection is still reading.
    auto error = testsupport::thrown<SMSDatabaseError>([&] { SMSDatabase database(path, 20); });
    EXPECT_EQ(error, SMSDatabaseError::walNotReplayed(path.string()));
    EXPECT_EQ(std::string(error.what()), "the write-ahead log beside " + path.string() + " could not be folded in");
    // An unchanged size is the sign that the failed open did not cut the log short.
    EXPECT_EQ(std::filesystem::file_size(log), logBytes);

    // Ends the read that held the log. Closing the connection may make SQLite fold in the log by
    // itself, so what follows checks that all six messages are there and not whether this open
    // replayed anything.
    holder.execute("COMMIT");
    holder.close();
    SMSDatabase database(path);
    EXPECT_EQ(database.messageCount(), 6);
}

// Nothing is built at the path, so the constructor has to throw. FAIL records the failure and
// returns from the test if it does not.
TEST_F(SMSDatabaseTest, MissingCopyIsNotFound) {
    try {
        SMSDatabase database(path);
        FAIL() << "opened a missing copy";
    } catch (const SMSDatabaseError& error) {
        EXPECT_EQ(error, SMSDatabaseError::notFound(path.string()));
        EXPECT_EQ(std::string(error.what()), "no Messages database at " + path.string());
    }
}

// Checks that the open refuses a database lacking something it needs and that the error names a
// single missing item even when two are gone.
TEST_F(SMSDatabaseTest, MissingRequiredTableOrColumnNamesTheFirstMissing) {
    // Two cases remove a pair to fix the order of the checks: handle is reported before
    // chat_message_join, and message.date before message.text. A missing column goes through the
    // same error as a missing table, so its sentence also ends in "table".
    const struct {
        std::function<void(FixtureLayout&)> remove;
        const char* sentence;
    } cases[] = {
        {[](FixtureLayout& l) { l.withoutTable("chat_message_join"); },
         "the Messages database has no chat_message_join table"},
        {[](FixtureLayout& l) { l.withoutTable("chat_message_join").withoutTable("handle"); },
         "the Messages database has no handle table"},
        {[](FixtureLayout& l) { l.withoutTable("message"); }, "the Messages database has no message table"},
        {[](FixtureLayout& l) { l.withoutTable("chat"); }, "the Messages database has no chat table"},
        {[](FixtureLayout& l) { l.withoutColumn("message", "guid"); },
         "the Messages database has no message.guid table"},
        {[](FixtureLayout& l) { l.withoutColumn("message", "date").withoutColumn("message", "text"); },
         "the Messages database has no message.date table"},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets its own file, from case0.db to case5.db, so no case opens a database left
        // by the one before.
        std::filesystem::path copy = folder / ("case" + std::to_string(index++) + ".db");
        // Fetched again for each case because the removal changes the layout in place.
        FixtureLayout layout = MessagesDatabaseBuilder::currentLayout();
        c.remove(layout);
        { MessagesDatabaseBuilder builder(copy, layout); }
        try {
            SMSDatabase database(copy);
            // ADD_FAILURE does not return as FAIL would, so the remaining cases still run.
            ADD_FAILURE() << "opened without " << c.sentence;
        } catch (const SMSDatabaseError& error) {
            EXPECT_EQ(error.kind(), SMSDatabaseError::Kind::missingTable);
            EXPECT_EQ(std::string(error.what()), c.sentence);
        }
    }
}

// Columns that the reader can do without come back as absent, zero or empty according to the type
// of their field, and the open still succeeds.
TEST_F(SMSDatabaseTest, OlderLayoutReadsMissingColumnsAsNull) {
    {
        MessagesDatabaseBuilder builder(path, MessagesDatabaseBuilder::currentLayout()
                                                  .withoutColumn("message", "date_retracted")
                                                  .withoutColumn("message", "associated_message_emoji")
                                                  .withoutColumn("chat", "display_name")
                                                  .withoutColumn("chat", "style")
                                                  .withoutColumn("handle", "service")
                                                  .withoutColumn("handle", "country")
                                                  .withoutColumn("handle", "uncanonicalized_id")
                                                  .withoutColumn("attachment", "original_guid")
                                                  .withoutColumn("attachment", "total_bytes")
                                                  .withoutTable("chat_handle_join")
                                                  .withoutTable("_SqliteDatabaseProperties"));
        // Still passes values for several of the removed columns, such as the chat's style and the
        // photo's size, so it relies on the builder leaving out what the layout lacks.
        writeConversation(builder, 0);
    }
    SMSDatabase database(path);
    // Lists the missing columns of the message table alone; those taken from chat, handle and
    // attachment do not appear.
    EXPECT_EQ(database.missingMessageColumns(),
              (std::vector<std::string>{"date_retracted", "associated_message_emoji"}));
    auto messages = allMessages(database);
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& message : messages) {
        EXPECT_EQ(message.dateRetracted, std::nullopt);
        EXPECT_EQ(message.associatedMessageEmoji, std::nullopt);
    }
    EXPECT_EQ(messages[0].text, toUTF16("héllo 👋"));

    auto chats = database.chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].displayName, std::nullopt);
    // The style is a plain integer, so a missing column gives 0 and not an absent value, although
    // 43 was passed to the builder. Such a chat does not count as a group.
    EXPECT_EQ(chats[0].style, 0);
    EXPECT_TRUE(chats[0].handleRowIDs.empty());
    EXPECT_EQ(database.handles()[0], (SourceHandle{.rowID = 1, .address = "+14155550100", .service = ""}));
    // Message 2 is the reply, which carries the photo first and the note second.
    auto attachments = database.attachments(2);
    ASSERT_EQ(attachments.size(), 2u);
    // Checked on the note because it was given "orig"; the photo's empty GUID would read as absent
    // even with the column present. The size is checked on the photo for the same reason, as it
    // was given 2048.
    EXPECT_EQ(attachments[1].originalGUID, std::nullopt);
    EXPECT_EQ(attachments[0].totalBytes, 0);
    EXPECT_TRUE(database.databaseProperties().empty());
}

// Leaves out whole tables where the previous test mostly left out columns; each read that depends
// on them must come back empty and not throw.
TEST_F(SMSDatabaseTest, WithoutAttachmentOrRecentlyDeletedTablesThoseReadEmpty) {
    {
        MessagesDatabaseBuilder builder(path, MessagesDatabaseBuilder::currentLayout()
                                                  .withoutTable("message_attachment_join")
                                                  .withoutTable("chat_recoverable_message_join")
                                                  .withoutTable("recoverable_message_part"));
        writeConversation(builder, 0);
    }
    SMSDatabase database(path);
    // The attachment table is still in the layout, but attachments are reached through the join to
    // messages, so without the join none are counted.
    EXPECT_EQ(database.attachmentCount(), 0);
    EXPECT_TRUE(database.attachments(SMSDatabase::RowIDRange{firstRowID, 100}).empty());
    EXPECT_TRUE(database.attachmentsByGUID().empty());
    auto messages = allMessages(database);
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& message : messages) {
        EXPECT_FALSE(message.isInRecentlyDeleted());
        EXPECT_EQ(message.recentlyDeletedDate, std::nullopt);
        EXPECT_TRUE(message.deletedParts.empty());
    }
}

// Rows go in out of order and partly without dates, to check the sorting and which date is chosen.
TEST_F(SMSDatabaseTest, RecentlyDeletedKeepsEveryChatAndTheFirstDate) {
    {
        MessagesDatabaseBuilder builder(path);
        builder.addMessage("m1", 1);
        builder.addMessage("m2", 2);
        // The arguments are chat, message, date. Chat 2 goes in before chat 1, yet the ids are
        // expected back as 1, 2. Chat 1 has no date, so the date is taken from chat 2, giving 700.
        builder.addRecoverableMessage(2, 1, 700);
        builder.addRecoverableMessage(1, 1, nullptr);
        // Inserted as chat 2 part 1, chat 1 part 0, chat 2 part 0. Sorting by part and then by
        // chat gives chat 1 part 0, chat 2 part 0, chat 2 part 1.
        builder.addRecoverablePart(2, 1, 1, 700, FixtureValue::blob("second"));
        builder.addRecoverablePart(1, 1, 0, nullptr, nullptr);
        builder.addRecoverablePart(2, 1, 0, 700, FixtureValue::blob("first"));
        builder.addRecoverableMessage(1, 2, nullptr);
    }
    SMSDatabase database(path);
    auto messages = database.messages(firstRowID, 10);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].recoverableChatRowIDs, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(messages[0].recentlyDeletedDate, 700);
    // A NULL part text reads as empty bytes, while a NULL delete date stays absent.
    EXPECT_EQ(messages[0].deletedParts,
              (std::vector<SourceDeletedPart>{{.chatRowID = 1, .partIndex = 0, .deleteDate = std::nullopt, .partText = {}},
                                              {.chatRowID = 2, .partIndex = 0, .deleteDate = 700, .partText = bytes("first")},
                                              {.chatRowID = 2, .partIndex = 1, .deleteDate = 700, .partText = bytes("second")}}));
    // In Recently Deleted even without a date.
    EXPECT_TRUE(messages[1].isInRecentlyDeleted());
    EXPECT_EQ(messages[1].recentlyDeletedDate, std::nullopt);
}

// Covers the bounds of a page and of a count, and the order of a message's chats.
TEST_F(SMSDatabaseTest, PagesByRowIDWithMembershipsInJoinOrder) {
    {
        MessagesDatabaseBuilder builder(path);
        for (int i = 1; i <= 5; ++i) builder.addMessage("m" + std::to_string(i), i);
        builder.addChat("c1");
        builder.addChat("c2");
        // Message 3 joins chat 2 before chat 1, so that join order and id order differ.
        builder.addChatMessage(2, 3);
        builder.addChatMessage(1, 3);
        builder.addChatMessage(1, 5);
    }
    SMSDatabase database(path);
    auto first = database.messages(firstRowID, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].rowID, 2);
    // The start is inclusive: asking from 3 with a limit of 2 gives messages 3 and 4.
    auto second = database.messages(3, 2);
    ASSERT_EQ(second.size(), 2u);
    // Stays in the order of the join rows, unlike the recoverable chats, which are sorted by id.
    EXPECT_EQ(second[0].chatRowIDs, (std::vector<std::int64_t>{2, 1}));
    EXPECT_TRUE(second[1].chatRowIDs.empty());
    EXPECT_EQ(database.messages(5, 2).at(0).chatRowIDs, std::vector<std::int64_t>{1});
    EXPECT_TRUE(database.messages(6, 2).empty());
    // A limit of 0 gives no rows even though the table has some.
    EXPECT_TRUE(database.messages(firstRowID, 0).empty());
    // Both ends are included, so 2 to 4 counts three messages.
    EXPECT_EQ(database.messageCount(2, 4), 3);
    EXPECT_EQ(database.messageGUID(4), "m4");
    EXPECT_EQ(database.messageGUID(40), std::nullopt);
}

// One attachment shared by two messages is one entry by GUID and one in the count, but two in a
// read by message range.
TEST_F(SMSDatabaseTest, AttachmentJoinedToTwoMessagesHasOneEntryByGUID) {
    {
        MessagesDatabaseBuilder builder(path);
        builder.addMessage("m1", 1);
        builder.addMessage("m2", 2);
        builder.addAttachment("shared", {{"original_guid", ""}});
        // The join to message 2 is written first, so the entry's message row id of 1 below cannot
        // come from taking the first join row.
        builder.addMessageAttachment(2, 1);
        builder.addMessageAttachment(1, 1);
    }
    SMSDatabase database(path);
    auto byGUID = database.attachmentsByGUID();
    ASSERT_EQ(byGUID.size(), 1u);
    const SourceAttachment& shared = byGUID.at(AttachmentGUID("shared"));
    EXPECT_EQ(shared.messageRowID, 1);
    EXPECT_EQ(shared.originalGUID, std::nullopt);
    // One record for each join, and both ends of the range are included, since messages 1 and 2
    // each contribute one.
    EXPECT_EQ(database.attachments(SMSDatabase::RowIDRange{1, 2}).size(), 2u);
    EXPECT_EQ(database.attachmentCount(), 1);
}

// Four attachments are written and two are counted: one joined once and one joined twice, which
// counts once.
TEST_F(SMSDatabaseTest, OnlyAttachmentsThatAMessageJoinsAreCounted) {
    {
        MessagesDatabaseBuilder builder(path);
        const auto message = builder.addMessage("m1", 1);
        builder.addMessageAttachment(message, builder.addAttachment("joined"));
        builder.addMessageAttachment(message, builder.addAttachment("joined twice"));
        // Attachment 2 is the one added just above, now joined to a second message.
        builder.addMessageAttachment(builder.addMessage("m2", 2), 2);
        builder.addAttachment("joined by nothing");
        // Message 99 does not exist, so this join row must not make its attachment count.
        builder.addMessageAttachment(99, builder.addAttachment("joined to no message"));
    }
    SMSDatabase database(path);
    EXPECT_EQ(database.attachmentCount(), 2);
}

// Without messages the counts are 0 and the lists empty, while the properties table still has rows
// to read.
TEST_F(SMSDatabaseTest, ProbesOfAnEmptyDatabase) {
    {
        MessagesDatabaseBuilder builder(path);
        builder.insert("_SqliteDatabaseProperties", {{"key", "_ClientVersion"}, {"value", "17"}});
        // A NULL value is kept as an empty string, but the row with a NULL key below is dropped,
        // so three rows give two entries.
        builder.insert("_SqliteDatabaseProperties", {{"key", "empty"}, {"value", nullptr}});
        builder.insert("_SqliteDatabaseProperties", {{"key", nullptr}, {"value", "dropped"}});
    }
    SMSDatabase database(path);
    EXPECT_EQ(database.messageCount(), 0);
    // Absent and not 0, so that an empty table can be told from one whose highest row id is 0.
    EXPECT_EQ(database.maxMessageRowID(), std::nullopt);
    EXPECT_TRUE(database.chats().empty());
    EXPECT_TRUE(database.attachmentsByGUID().empty());
    // SQLite's quick check answers with the single row "ok" when it finds no problem.
    EXPECT_EQ(database.quickCheck(), std::vector<std::string>{"ok"});
    EXPECT_EQ(database.databaseProperties(),
              (std::map<std::string, std::string>{{"_ClientVersion", "17"}, {"empty", ""}}));
}

// SQLite matches column names without regard to case, so the reader's own check for present
// columns has to do the same, or it would treat these as missing.
TEST_F(SMSDatabaseTest, ColumnsAreFoundWhateverTheirCase) {
    {
        MessagesDatabaseBuilder builder(path, MessagesDatabaseBuilder::currentLayout()
                                                  .withoutColumn("handle", "service")
                                                  .withColumn("handle", "SERVICE", "TEXT")
                                                  .withoutColumn("chat_message_join", "message_id")
                                                  .withColumn("chat_message_join", "Message_ID", "INTEGER")
                                                  .withoutColumn("message", "date_read")
                                                  .withColumn("message", "DATE_READ", "INTEGER"));
        // Uses the general insert in order to spell the renamed column as this layout does; the
        // join row below does the same.
        builder.insert("handle", {{"id", "ann@example.com"}, {"SERVICE", "iMessage"}});
        builder.addChat("c1");
        builder.addMessage("m1", 1, {{"DATE_READ", 7}});
        builder.insert("chat_message_join", {{"chat_id", 1}, {"Message_ID", 1}});
    }
    SMSDatabase database(path);
    EXPECT_EQ(database.handles(), (std::vector<SourceHandle>{{.rowID = 1, .address = "ann@example.com",
                                                              .service = "iMessage"}}));
    // DATE_READ must not be reported as a missing date_read, and its value 7 must still reach the
    // message.
    EXPECT_TRUE(database.missingMessageColumns().empty());
    auto messages = database.messages(firstRowID, 10);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].dateRead, 7);
    EXPECT_EQ(messages[0].chatRowIDs, std::vector<std::int64_t>{1});
}

}  // namespace
}  // namespace cobaltmere::messagesource
