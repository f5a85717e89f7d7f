/*
 * Checks the reader's questions about contact names from two sides: what they answer, and how
 * SQLite looks the answers up. The first test keeps one reader open while decisions are written
 * through the fixture's own archive, then asks the same questions again and once more after
 * closing. The other two open no reader; they take the statement texts from NameSQL and compare
 * their query plans with expected lines. Those lines name indexes and table aliases, so renaming
 * either in the schema or the statements means changing them here as well.
 */
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ContactNames.h"
#include "Archive/Reader/NameStatements.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/QueryPlan.h"
#include "TestSupport/RecordingIntervalSink.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace cobaltmere::archive {
namespace {

using testsupport::FixtureArchive;
using testsupport::RecordingIntervalSink;
using testsupport::thrown;

// Asks four questions before and after a rename and a rejection, using the same reader throughout,
// so an answer kept from the first round would fail the second.
TEST(ArchiveReaderNames, EachOperationRunsInItsIntervalAndSeesDecisionsWrittenMeanwhile) {
    FixtureArchive fixture;
    const std::int64_t handle =
        fixture.addHandle({.address = "+14155550100", .service = "SMS", .normalized = "14155550100"});
    const std::int64_t chat = fixture.addChat({.guid = "SMS;-;+14155550100", .handleIDs = {handle}});
    fixture.addMessage({.guid = "m-1", .chatID = chat, .senderHandleID = handle});
    fixture.addContact("14155550100", "Book Name");
    // The suggestion is for another number than the handle's, so rejecting it and renaming the
    // handle below do not affect each other.
    const std::int64_t suggestion = fixture.addSuggestion({.normalizedValue = "14155550999", .displayName = "Cy"});

    const auto sink = std::make_shared<RecordingIntervalSink>();
    ArchiveReader reader(fixture.root(), sink);

    // The number is typed without a country code, yet it normalizes to 14155550100, the value the
    // contact is stored under. The address itself comes back as typed.
    EXPECT_EQ(reader.contactNameSources("(415) 555-0100"),
              (ContactNameSources{.address = "(415) 555-0100",
                                  .normalizedValue = "14155550100",
                                  .overrideName = std::nullopt,
                                  .contactsName = "Book Name",
                                  .overrideRows = 0}));
    ASSERT_EQ(reader.pendingContactSuggestions().size(), 1u);
    EXPECT_EQ(reader.rejectedNameCount(), 0);
    // The lower-case query finds "Book Name", so case does not matter, and the source says the
    // name came from the address book.
    const std::vector<HandleMatch> before = reader.handles("book", 10, HiddenConversations::none());
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].nameSource, HandleMatch::NameSource::contacts);
    // The whole list is compared, so an operation that reported a nested interval of its own would
    // fail here.
    EXPECT_EQ(sink->events(), (std::vector<std::string>{"+contactNameSources", "-contactNameSources",
                                                        "+pendingContactSuggestions", "-pendingContactSuggestions",
                                                        "+rejectedNameCount", "-rejectedNameCount", "+handles",
                                                        "-handles"}));

    // Decisions go through a read-write opening; the reader sees them at its next question.
    setContactOverride(fixture.archive(), "+1 415 555 0100", std::string("Owner Name"), archiveDate(1'800'000'000.0));
    rejectContactSuggestions(fixture.archive(), std::vector<std::int64_t>{suggestion}, archiveDate(1'800'000'001.0));
    // The rename was written as "+1 415 555 0100" and is asked for without spaces; both normalize
    // to the same value.
    EXPECT_EQ(reader.contactNameSources("+14155550100").overrideName, "Owner Name");
    EXPECT_TRUE(reader.pendingContactSuggestions().empty());
    EXPECT_EQ(reader.rejectedNameCount(), 1);
    // The new name is now the one searched, and the source changes from contacts to renamed
    // although the address-book entry still exists.
    const std::vector<HandleMatch> after = reader.handles("owner", 10, HiddenConversations::none());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].nameSource, HandleMatch::NameSource::renamed);
    // The chat comes from the handle's membership, and the count of 1 is message m-1, which names
    // this handle as its sender.
    EXPECT_EQ(after[0].chatIDs, std::vector<std::int64_t>{chat});
    EXPECT_EQ(after[0].messagesSent, 1);

    reader.close();
    EXPECT_THROW(reader.contactNameSources("+14155550100"), ArchiveReaderClosed);
    EXPECT_THROW(reader.pendingContactSuggestions(), ArchiveReaderClosed);
    EXPECT_THROW(reader.rejectedNameCount(), ArchiveReaderClosed);
    EXPECT_THROW(reader.handles("owner", 10, HiddenConversations::none()), ArchiveReaderClosed);
}

// Every look-up of these statements goes through an index. A few statements read a whole
// table or view by their nature (every handle, every newest rename, every suggestion), and
// the lines of those reads are named here one by one.
TEST(ArchiveReaderNames, EveryLookupUsesAnIndex) {
    FixtureArchive fixture;
    sqlitekit::Connection& db = fixture.connection();
    // None of these chats exists in the fixture. Only the plan is read, so the values serve to
    // give the visibility condition a key, the unfiled key and chat ids to cover.
    const HiddenConversations hidden{.keys = {{"chat-a", 45}, HiddenConversations::Key::unfiled()}, .chatIDs = {3, 7}};
    // The name view's second half walks the address-book index once to group it.
    const std::vector<std::string> wholeNameView = {"SCAN o", "SCAN c USING COVERING INDEX contact_by_value",
                                                    "SCAN contact_name"};

    // An empty second member means that the statement may not read a whole table or index at all.
    const struct {
        std::string sql;
        std::vector<std::string> wholeReads;
    } statements[] = {
        {std::string(NameSQL::overrideNameInForce), {}},
        {std::string(NameSQL::contactsName), {}},
        {std::string(NameSQL::overrideCount), {}},
        {std::string(NameSQL::findStoredSuggestion), {}},
        {std::string(NameSQL::suggestionsOfValue), {}},
        {std::string(NameSQL::suggestionByID), {}},
        {std::string(NameSQL::newestOverride), {}},
        {std::string(NameSQL::nameOfValue), {"SCAN contact_name"}},
        {std::string(NameSQL::newestRejectionID), {}},
        {NameSQL::rejectedNameCount(), {}},
        {NameSQL::pendingSuggestions(), [&] {
             // This statement goes through the name view and also reads the suggestions, so it is
             // allowed the view's lines and one more. The lambda is called on the spot because the
             // initializer needs a finished value.
             std::vector<std::string> lines = wholeNameView;
             lines.push_back("SCAN s");
             return lines;
         }()},
        {std::string(NameSQL::handles), {"SCAN handle"}},
        {std::string(NameSQL::newestOverrides), {"SCAN o"}},
        {std::string(NameSQL::allContactNames), wholeNameView},
        {NameSQL::messagesSentByHandles("1,2,3", hidden.visibleCondition("m.chat_id")), {}},
        {NameSQL::messagesSentByHandles("1,2,3", "1"), {}},
        {NameSQL::chatsOfHandles("1,2,3"), {}},
    };
    for (const auto& statement : statements) {
        // Comparing the scans that are left with an empty list makes a failure show the offending
        // lines, followed by the statement and its full plan.
        const std::vector<std::string> plan = testsupport::queryPlan(db, statement.sql);
        EXPECT_EQ(testsupport::fullScans(plan, statement.wholeReads), std::vector<std::string>{})
            << statement.sql << "\n" << testing::PrintToString(plan);
    }
}

// The people's own messages have a covering index, so counting what thousands of found people
// sent never reads the message table itself.
TEST(ArchiveReaderNames, MessagesSentAreCountedFromTheirOwnIndex) {
    FixtureArchive fixture;
    sqlitekit::Connection& db = fixture.connection();
    const HiddenConversations hidden{.keys = {{"chat-a", 45}, HiddenConversations::Key::unfiled()}, .chatIDs = {3, 7}};
    // The condition "1" hides nothing, so the sender is the sole search key. COVERING means the
    // index holds each column the statement reads; counting by a column outside it would change
    // this line.
    EXPECT_EQ(testsupport::queryPlan(db, NameSQL::messagesSentByHandles("1,2,3", "1")),
              std::vector<std::string>{"SEARCH m USING COVERING INDEX message_sent_by_handle (sender_handle_id=?)"});
    // Hidden chats add a range on chat_id to the search. That works because chat_id follows the
    // sender in the index, and the table still stays unread.
    EXPECT_EQ(testsupport::queryPlan(db, NameSQL::messagesSentByHandles("1,2,3", hidden.visibleCondition("m.chat_id"))),
              std::vector<std::string>{
                  "SEARCH m USING COVERING INDEX message_sent_by_handle (sender_handle_id=? AND chat_id>?)"});
}

}  // namespace
}  // namespace cobaltmere::archive
