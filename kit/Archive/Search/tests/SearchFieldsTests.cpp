/*
 * Checks the texts that SearchFields supplies for search: chat names, contact names, sender names
 * and attachment names. Each test but the last fills a fixture archive, then builds a const
 * SearchFields on the same connection and compares what it holds or returns. The rows must be in
 * place first, because the chats and contacts maps are read as plain members of the const object.
 * The last test shows that building one on a database without the tables throws.
 */
#include "Archive/Search/SearchFields.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

namespace cobaltmere::search {
namespace {

using testsupport::FixtureArchive;

// A handle whose normalized column is null, as an archive written before that column was
// filled may hold.
std::int64_t addHandleWithoutNormalized(FixtureArchive& fixture, const std::string& address) {
    fixture.connection().run(
        "INSERT INTO handle (address, service, country, normalized, first_import_id) VALUES (?, 'SMS', 'us', NULL, ?)",
        address, fixture.defaultImportID());
    // Read straight after the insert, since a later insert on this connection would replace the
    // id.
    return fixture.connection().lastInsertRowID();
}

TEST(SearchFieldsChats, AreNamedByDisplayNameContactAddressOrIdentifier) {
    FixtureArchive fixture;
    // ann is added before eve and so has the lower id. Case c7 lists eve first and still expects
    // Ann, which shows that the id decides and not the order given.
    const std::int64_t ann = fixture.addHandle({.address = "+14155550100", .normalized = "14155550100"});
    const std::int64_t dan = fixture.addHandle({.address = "+14155550199", .normalized = "14155550199"});
    const std::int64_t eve = fixture.addHandle({.address = "eve@example.com"});
    // Reduced to its digits this address is 14155550123, the key of the contact "Raw Number"
    // below, so c8 finds that name although the column is null.
    const std::int64_t raw = addHandleWithoutNormalized(fixture, "+1 (415) 555-0123");
    fixture.addContact("14155550100", "Ann Example");
    fixture.addContact("14155550123", "Raw Number");

    struct Case {
        const char* what;
        std::int64_t chat;
        std::string expected;
    };
    // The chats are inserted while this array is initialised, so SearchFields has to be built
    // after it. c6 and c7 have the same two participants, but c6 sets style 43 and takes its
    // identifier, while c7 takes a participant's name.
    const Case cases[] = {
        {"contact name of the participant", fixture.addChat({.guid = "c1", .handleIDs = {ann}}), "Ann Example"},
        {"formatted address without a contact", fixture.addChat({.guid = "c2", .handleIDs = {dan}}), "(415) 555-0199"},
        {"e-mail address unchanged", fixture.addChat({.guid = "c3", .handleIDs = {eve}}), "eve@example.com"},
        {"empty display name counts as none", fixture.addChat({.guid = "c4", .displayName = "", .handleIDs = {ann}}),
         "Ann Example"},
        {"display name", fixture.addChat({.guid = "c5", .displayName = "Book Club", .handleIDs = {ann}}), "Book Club"},
        {"group without a name: its identifier",
         fixture.addChat({.guid = "c6", .chatIdentifier = "chat99", .style = 43, .handleIDs = {ann, eve}}), "chat99"},
        {"lowest handle id is the participant", fixture.addChat({.guid = "c7", .handleIDs = {eve, ann}}), "Ann Example"},
        {"null normalized form is normalized locally", fixture.addChat({.guid = "c8", .handleIDs = {raw}}),
         "Raw Number"},
        {"no participants: its identifier", fixture.addChat({.guid = "c9", .chatIdentifier = "lonely"}), "lonely"},
    };
    const SearchFields fields(fixture.connection());
    // Equal sizes mean that the chat without participants has an entry too and that nothing else
    // was added.
    EXPECT_EQ(fields.chats.size(), std::size(cases));
    for (const Case& testCase : cases) EXPECT_EQ(fields.chats.at(testCase.chat), testCase.expected) << testCase.what;
    EXPECT_EQ(fields.chatName(cases[0].chat), "Ann Example");
    // Unlike chats.at, which throws for a missing key, chatName answers a null or unknown id with
    // the empty text.
    EXPECT_EQ(fields.chatName(std::nullopt), "");
    EXPECT_EQ(fields.chatName(987654), "");
}

// With no display name, participant or identifier every source of a name runs out. The chat must
// still have an entry, or at() would throw.
TEST(SearchFieldsChats, NullIdentifierGivesTheEmptyText) {
    FixtureArchive fixture;
    fixture.connection().run(
        "INSERT INTO chat (guid, chat_identifier, service, style, first_import_id) VALUES ('g', NULL, 'SMS', 43, ?)",
        fixture.defaultImportID());
    const SearchFields fields(fixture.connection());
    EXPECT_EQ(fields.chats.at(fixture.connection().lastInsertRowID()), "");
}

TEST(SearchFieldsContacts, TakeTheNameInForceAndLeaveOutNullNames) {
    FixtureArchive fixture;
    fixture.addContact("1", "Ann");
    fixture.addContact("2", "Bob");
    fixture.addContactOverride("2", "Robert");
    fixture.addContactOverride("3", std::nullopt);
    const SearchFields fields(fixture.connection());
    // Comparing the whole map shows that "3", whose only name is a null override, has no entry at
    // all instead of an empty one.
    EXPECT_EQ(fields.contacts, (std::unordered_map<std::string, std::string>{{"1", "Ann"}, {"2", "Robert"}}));
}

TEST(SearchFieldsSender, UsesTheContactNameElseTheDisplayForm) {
    FixtureArchive fixture;
    fixture.addContact("14155550100", "Ann Example");
    const SearchFields fields(fixture.connection());
    // Without an address there is no sender text, even though the normalized value alone would
    // find Ann.
    EXPECT_EQ(fields.sender(std::nullopt, std::string("14155550100")), "");
    EXPECT_EQ(fields.sender(std::string("+14155550100"), std::string("14155550100")), "Ann Example");
    EXPECT_EQ(fields.sender(std::string("+14155550100"), std::nullopt), "Ann Example");
    // A normalized value that is given is used as it stands. "other" matches no contact, and the
    // address is not normalized in its place, so the formatted number is the result.
    EXPECT_EQ(fields.sender(std::string("+14155550100"), std::string("other")), "(415) 555-0100");
    EXPECT_EQ(fields.sender(std::string("someone@example.com"), std::nullopt), "someone@example.com");
}

// Names are joined by one space. The unnamed a2 leaves no second space behind, and the hidden a3
// counts like the others. A message with only unnamed attachments and an id without a message both
// give the empty text.
TEST(SearchFieldsAttachmentNames, JoinsTheNamedOnesInIdOrder) {
    FixtureArchive fixture;
    const std::int64_t message = fixture.addMessage({.guid = "m1"});
    const std::int64_t bare = fixture.addMessage({.guid = "m2"});
    fixture.addAttachment({.guid = "a1", .messageID = message, .transferName = "a.jpg"});
    fixture.addAttachment({.guid = "a2", .messageID = message});
    fixture.addAttachment({.guid = "a3", .messageID = message, .transferName = "b.pdf", .hidden = true});
    fixture.addAttachment({.guid = "a4", .messageID = bare});
    const SearchFields fields(fixture.connection());
    EXPECT_EQ(fields.attachmentNames(message), "a.jpg b.pdf");
    EXPECT_EQ(fields.attachmentNames(bare), "");
    EXPECT_EQ(fields.attachmentNames(424242), "");
}

TEST(SearchFieldsInit, FailsWithTheStatementError) {
    // A database without the archive's tables.
    sqlitekit::Connection empty(":memory:",
                                sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWriteCreate, false, false, 1000));
    // The braces matter: SearchFields(empty) as a statement would declare a new variable called
    // empty instead of passing the connection.
    EXPECT_THROW(SearchFields{empty}, sqlitekit::SQLiteError);
}

}  // namespace
}  // namespace cobaltmere::search
