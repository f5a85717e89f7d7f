// cleanup_status over a small archive whose one completed backup import saw every message:
// a safe chat, a conversation of two chats of which only one is safe, a chat with 7 of its 8
// items archived, a group, and a hidden conversation that is safe.

#include "Cleanup/BackupFreshness.h"
#include "MCP/ArchiveTools.h"
#include "MCP/ConversationIndex.h"

#include "ToolArchive.h"

#include <gtest/gtest.h>

namespace cobaltmere::mcp {
namespace {

using testsupport::FixtureArchive;

// Builds an archive through the fixture, asks cleanup_status about it through the standard tool
// set and checks the JSON that comes back. The constructor adds handles, chats, messages and
// attachments first and accounts for the source and rebuilds the stats last. The test class then
// opens a reader on the finished archive and holds a freshness probe that a test may swap before
// its next call. The expected order of the listing follows from the attachment sizes chosen here,
// so a changed size can move entries that tests look up by position. The last test works on an
// archive of its own, with an unfinished import and no chats.
struct CleanupArchive {
    FixtureArchive fixture;
    // The ids stay 0 until the constructor adds the chats. hiddenChat is kept so that a test can
    // ask for a chat that must not be found.
    std::int64_t safeChat = 0, imessageChat = 0, smsChat = 0, partlyChat = 0, groupChat = 0, hiddenChat = 0;
    int nextRow = 1;

    std::int64_t message(std::int64_t chatID, const std::string& guid) {
        // Initialisers run in the order written, so the date reads nextRow before sourceRowID
        // raises it: the first message gets date 1'699'000'001 and row 1, the second 1'699'000'002
        // and row 2.
        return fixture.addMessage({.guid = guid, .chatID = chatID, .date = 1'699'000'000.0 + nextRow, .sourceRowID = nextRow++});
    }
    // An attachment of `bytes` declared bytes, stored and verified unless `missing`.
    void attachment(std::int64_t messageID, const std::string& guid, const std::string& content, bool missing = false) {
        // The declared size comes from the content even when the attachment is missing: the lost
        // SMS photo declares 10 bytes although no blob is stored for it.
        const std::int64_t id = fixture.addAttachment(
            {.guid = guid, .messageID = messageID, .totalBytes = static_cast<std::int64_t>(content.size())});
        if (missing) {
            fixture.addAttachmentState(id, "missing");
            return;
        }
        fixture.linkBlob(id, fixture.storeBlob(content));
        fixture.addAttachmentState(id, "verified");
    }

    CleanupArchive() {
        const std::int64_t sam = fixture.addHandle({.address = "+14155550101"});
        const std::int64_t ana = fixture.addHandle({.address = "ana@example.com"});
        const std::int64_t kim = fixture.addHandle({.address = "+14155550109"});
        safeChat = fixture.addChat({.guid = "iMessage;-;ana@example.com", .chatIdentifier = "ana@example.com", .handleIDs = {ana}});
        attachment(message(safeChat, "s1"), "s1-a", std::string(4'000, 's'));
        // Sam over iMessage and over SMS: one conversation; the SMS chat lost a photo.
        imessageChat = fixture.addChat({.guid = "iMessage;-;+14155550101", .chatIdentifier = "+14155550101", .handleIDs = {sam}});
        // Shares handle and identifier with the iMessage chat; guid and service differ. The tests
        // rely on the two being joined into one conversation.
        smsChat = fixture.addChat({.guid = "SMS;-;+14155550101", .chatIdentifier = "+14155550101", .service = "SMS",
                                   .handleIDs = {sam}});
        attachment(message(imessageChat, "i1"), "i1-a", std::string(9'000, 'i'));
        attachment(message(smsChat, "m1"), "m1-a", std::string(10, 'm'), true);
        // Four messages with an attachment each, one attachment missing: 7 of 8 archived.
        partlyChat = fixture.addChat({.guid = "iMessage;-;+14155550109", .chatIdentifier = "+14155550109", .handleIDs = {kim}});
        for (int k = 0; k < 4; ++k) {
            // The letter changes with k, so the four contents are 100 times 'p', 'q', 'r' and 's'
            // and no two are the same bytes. Only k == 3 is missing.
            attachment(message(partlyChat, "p" + std::to_string(k)), "p-a" + std::to_string(k), std::string(100, static_cast<char>('p' + k)), k == 3);
        }
        groupChat = fixture.addChat({.guid = "iMessage;+;chat-g", .chatIdentifier = "chat-g", .style = 43,
                                     .displayName = "Climbing", .handleIDs = {sam, ana}});
        // No attachment, so the group holds 0 bytes and comes last in a ranking by bytes.
        message(groupChat, "g1");
        hiddenChat = fixture.addChat({.guid = "iMessage;+;chat-secret", .chatIdentifier = "chat-secret", .style = 43,
                                      .displayName = "Secret plans", .handleIDs = {sam, ana}});
        attachment(message(hiddenChat, "h1"), "h1-a", std::string(50'000, 'h'));
        // The entry names the chat by identifier and style, not by id, so both must match those
        // given to addChat above.
        fixture.addVisibility("chat-secret", 43, true);
        // These two calls stay at the end, once every row above exists; a chat added after them
        // would be neither accounted for nor in the stats.
        fixture.accountForSource();
        fixture.rebuildStats();
    }
};

class CleanupStatusTest : public ::testing::Test {
protected:
    // Must be declared before `reader`: members are initialised in declaration order, and the
    // reader is opened on this archive's root. GoogleTest builds a new object for each test, so a
    // swapped probe does not carry over.
    CleanupArchive a;
    std::shared_ptr<archive::ArchiveReader> reader = std::make_shared<archive::ArchiveReader>(a.fixture.root());
    std::shared_ptr<cleanup::BackupFreshnessProbe> probe =
        std::make_shared<cleanup::StaticFreshnessProbe>(cleanup::BackupFreshness::current());

    // The id of Sam's conversation of two chats, whichever chat the reader makes its representative.
    std::int64_t samConversation() { return ConversationIndex::of(reader, reader->hiddenFromAssistants())->find(a.smsChat)->id; }

    // Empty arguments are passed as no arguments at all, not as an empty object. The context is
    // built anew on each call, so it picks up the probe set at that moment, and the clock is fixed
    // to keep results repeatable. A tool error leaves as an exception for the test to catch.
    JSONValue call(std::string_view arguments = "") {
        const ArchiveToolContext context{reader,
                                         MCPCaller(UUID::random(), "Claude", {}),
                                         reader->hiddenFromAssistants(),
                                         probe,
                                         Date(std::chrono::seconds(1'700'100'000))};
        std::optional<JSONValue> parsed;
        if (!arguments.empty()) parsed = JSONValue::parse(arguments);
        return ArchiveTools::standard()->call("cleanup_status", parsed, context).value;
    }
    // Keeps the listed order and any repeats: Sam's conversation has two chats, so its id turns up
    // twice.
    static std::vector<std::int64_t> ids(const JSONValue& result) {
        std::vector<std::int64_t> found;
        for (const auto& entry : *result.member("conversations")->arrayValue()) {
            found.push_back(*entry.member("conversation_id")->intValue());
        }
        return found;
    }
    // The reference points into `result`, which must outlive it. A position past the end throws
    // instead of reading beyond the array.
    static const JSONValue& entryOf(const JSONValue& result, std::size_t position) {
        return result.member("conversations")->arrayValue()->at(position);
    }
};

TEST_F(CleanupStatusTest, RanksTheVisibleChatsByBytesOnThePhoneWithTheImportAndTheNote) {
    const JSONValue result = call();
    EXPECT_EQ(*result.member("note")->stringValue(),
              "Read-only report. Cobaltmere never deletes anything. The owner deletes by hand in Messages on the "
              "iPhone, following the Cleanup checklist in Cobaltmere, which checks the archive again first.");
    EXPECT_EQ(result.member("latest_completed_import")->member("id")->intValue(), a.fixture.defaultImportID());
    EXPECT_TRUE(result.member("latest_completed_import")->member("backup_date")->stringValue() != nullptr);
    EXPECT_EQ(*result.member("backup_freshness"), JSONValue("current"));
    EXPECT_EQ(result.member("blockers_for_every_conversation")->arrayValue()->size(), 0u);
    // The hidden group holds the most bytes and is safe, yet is neither listed nor counted.
    EXPECT_EQ(ids(result), (std::vector<std::int64_t>{samConversation(), a.safeChat, a.partlyChat, samConversation(), a.groupChat}));
    // The listing has one entry per chat, not per conversation: Sam's two chats, Ana's, Kim's and
    // the group make 5 entries for 4 conversations.
    EXPECT_EQ(result.member("total")->intValue(), 5);
    EXPECT_EQ(result.member("safe_count")->intValue(), 2);  // Ana's chat and the group
    EXPECT_EQ(result.member("next_cursor"), nullptr);

    const JSONValue& ana = entryOf(result, 1);
    EXPECT_EQ(*ana.member("name")->stringValue(), "ana@example.com");
    EXPECT_EQ(*ana.member("status")->stringValue(), "Safe to delete");
    EXPECT_EQ(*ana.member("safe_to_delete"), JSONValue(true));
    // Just the one attachment's 4'000 bytes; the message adds nothing to the figure.
    EXPECT_EQ(ana.member("bytes_on_phone")->intValue(), 4'000);
    EXPECT_EQ(ana.member("messages_on_phone")->intValue(), 1);
    EXPECT_EQ(ana.member("attachments_on_phone")->intValue(), 1);
    EXPECT_EQ(*ana.member("archived_fraction"), JSONValue(1.0));
    EXPECT_EQ(ana.member("blockers")->arrayValue()->size(), 0u);

    const JSONValue& partly = entryOf(result, 2);
    // Four messages and three of four attachments are archived: 7 / 8 = 0.875. Binary floating
    // point holds this value exactly, so comparing for equality is sound.
    EXPECT_EQ(*partly.member("archived_fraction"), JSONValue(0.875));
    EXPECT_EQ(*partly.member("status")->stringValue(), "1 not archived");
    EXPECT_EQ(*partly.member("blockers"),
              JSONValue::array({"1 attachment is not in the backup. The phone may have moved it to iCloud or deleted it. "
                                "If it is in iCloud, open the conversation on the iPhone and tap it to download it, then "
                                "make a new backup and import it."}));
    EXPECT_EQ(*entryOf(result, 4).member("name")->stringValue(), "Climbing");
}

// Status, blockers and the verdict belong to the whole conversation and are repeated on both
// entries, while the bytes stay those of each chat. The photo lost from the SMS chat therefore
// holds back the iMessage chat too.
TEST_F(CleanupStatusTest, AChatSafeByItselfIsNotSafeWhileAnotherChatOfItsConversationIsNot) {
    // Asked by either chat's id, the answer is the conversation's.
    const JSONValue result = call(R"({"conversation_id":)" + std::to_string(a.imessageChat) + "}");
    // An ASSERT, because the loop below reads positions 0 and 1.
    ASSERT_EQ(result.member("total")->intValue(), 2);
    for (std::size_t position = 0; position < 2; ++position) {
        const JSONValue& entry = entryOf(result, position);
        EXPECT_EQ(entry.member("conversation_id")->intValue(), samConversation());
        EXPECT_EQ(*entry.member("safe_to_delete"), JSONValue(false));
        EXPECT_EQ(*entry.member("status")->stringValue(), "1 not archived");
        EXPECT_FALSE(entry.member("blockers")->arrayValue()->empty());
    }
    // The iMessage chat alone would pass: it is the one with the bytes.
    EXPECT_EQ(entryOf(result, 0).member("bytes_on_phone")->intValue(), 9'000);
    // Ana's chat and the group remain; neither of Sam's entries passes the filter.
    EXPECT_EQ(call(R"({"only_safe":true})").member("total")->intValue(), 2);
}

TEST_F(CleanupStatusTest, FiltersCountAfterSafeCountAndPagesByCursor) {
    // One entry per page: of the two safe chats, Ana's with 4'000 bytes comes before the group
    // with none. The limit shortens the page but leaves safe_count and total at 2.
    const JSONValue safe = call(R"({"only_safe":true,"limit":1})");
    EXPECT_EQ(safe.member("safe_count")->intValue(), 2);
    EXPECT_EQ(safe.member("total")->intValue(), 2);
    EXPECT_EQ(ids(safe), std::vector<std::int64_t>{a.safeChat});
    // The second page repeats the filter and limit of the first. The cursor goes between the
    // quotes as it is, so it must need no JSON escaping.
    const JSONValue next = call(R"({"only_safe":true,"limit":1,"cursor":")" + *safe.member("next_cursor")->stringValue() + "\"}");
    EXPECT_EQ(ids(next), std::vector<std::int64_t>{a.groupChat});
    EXPECT_EQ(next.member("next_cursor"), nullptr);

    const JSONValue one = call(R"({"conversation_id":)" + std::to_string(a.partlyChat) + "}");
    // Still 2 although the one chat asked for is not safe: safe_count is taken before the
    // conversation filter narrows the list.
    EXPECT_EQ(one.member("safe_count")->intValue(), 2);
    EXPECT_EQ(ids(one), std::vector<std::int64_t>{a.partlyChat});
}

TEST_F(CleanupStatusTest, AHiddenOrUnknownConversationIsNoConversation) {
    // Both ids must get the same wording, or the answer would reveal that the hidden chat exists.
    for (const std::int64_t id : {a.hiddenChat, std::int64_t{9'999}}) {
        try {
            call(R"({"conversation_id":)" + std::to_string(id) + "}");
            // Reached only if the call returns normally; without it a call that raised no error
            // would pass unnoticed.
            ADD_FAILURE() << "no error for " << id;
        } catch (const MCPToolError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "There is no conversation " + std::to_string(id) + ". list_conversations gives the ids.");
        }
    }
}

TEST_F(CleanupStatusTest, ANewerOrUnknownBackupBlocksEveryConversation) {
    struct Case {
        std::shared_ptr<cleanup::BackupFreshnessProbe> probe;
        // Either a plain string or, for a newer backup, an object carrying its date.
        JSONValue freshness;
        std::string blocker;
    };
    const cleanup::Date newer = cleanup::dateFromSeconds(1'700'050'000.0);
    const std::vector<Case> cases{
        {std::make_shared<cleanup::StaticFreshnessProbe>(cleanup::BackupFreshness::newerBackup(newer)),
         JSONValue::object({{"newer_backup", JSONValue::date(newer)}}),
         "A newer backup exists. Import it before deleting anything."},
        {std::make_shared<cleanup::StaticFreshnessProbe>(cleanup::BackupFreshness::unknown("folder gone")), JSONValue("unknown"),
         "Cobaltmere could not check the backup folder for a newer backup. Import the latest backup before deleting "
         "anything."},
        // A server given no probe can tell nothing either.
        {nullptr, JSONValue("unknown"),
         "Cobaltmere could not check the backup folder for a newer backup. Import the latest backup before deleting "
         "anything."},
    };
    for (const auto& each : cases) {
        // Replaces the probe before the call, since call() reads the member when it builds the
        // context. The null case goes through the same path.
        probe = each.probe;
        const JSONValue result = call();
        EXPECT_EQ(*result.member("backup_freshness"), each.freshness);
        EXPECT_EQ(*result.member("blockers_for_every_conversation"), JSONValue::array({each.blocker}));
        EXPECT_EQ(result.member("safe_count")->intValue(), 0);
        // Position 1 is Ana's chat, which is "Safe to delete" when the backup is current, so the
        // change of status comes from the probe alone.
        EXPECT_EQ(*entryOf(result, 1).member("status")->stringValue(), "Import needed");
    }
}

// A plain TEST, because the class above would bring an archive with a completed import.
TEST(CleanupStatus, WithoutACompletedBackupImportTheImportIsNullAndNothingIsSafe) {
    FixtureArchive fixture;
    fixture.addImportRun({.status = "running"});
    const auto reader = std::make_shared<archive::ArchiveReader>(fixture.root());
    const ArchiveToolContext context{reader, MCPCaller(UUID::random(), "Claude", {}), reader->hiddenFromAssistants(),
                                     std::make_shared<cleanup::StaticFreshnessProbe>(cleanup::BackupFreshness::current()),
                                     Date(std::chrono::seconds(1'700'100'000))};
    const JSONValue result = ArchiveTools::standard()->call("cleanup_status", std::nullopt, context).value;
    // The member stays an object with two nulls, so a client can read its fields without first
    // checking for null.
    EXPECT_EQ(*result.member("latest_completed_import"), JSONValue::object({{"id", nullptr}, {"backup_date", nullptr}}));
    EXPECT_EQ(result.member("safe_count")->intValue(), 0);
    EXPECT_EQ(result.member("total")->intValue(), 0);
    // The probe reports a current backup, so the blocker here comes from the lack of a completed
    // import.
    EXPECT_FALSE(result.member("blockers_for_every_conversation")->arrayValue()->empty());
}

}  // namespace
}  // namespace cobaltmere::mcp
