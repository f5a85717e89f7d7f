/*
 * Checks the archive fixture by adding rows through its helpers and reading them back with plain
 * SQL. The helpers return row ids that later calls take as arguments, so each test adds handles
 * and chats before the messages that refer to them, and messages before their versions and
 * attachments. The first three tests query the fixture's own connection, while the last one closes
 * it and reads through a second one. Two tests end with a foreign key check over the whole
 * database.
 */
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

namespace cobaltmere::testsupport {
namespace {

TEST(FixtureArchive, WritesAMessageAsAnImportWould) {
    FixtureArchive fixture;
    const std::int64_t handle = fixture.addHandle({.address = "ann@example.com"});
    const std::int64_t chat = fixture.addChat({.guid = "iMessage;-;ann@example.com", .handleIDs = {handle}});
    const std::int64_t message =
        fixture.addMessage({.guid = "M-1", .chatID = chat, .senderHandleID = handle, .text = u"Grüße"});
    sqlitekit::Connection& db = fixture.connection();

    // The test adds no import itself; the completed run comes from the fixture, which exposes it
    // as `defaultImportID()`.
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM backup_import_run WHERE status = 'completed'"), 1);
    // This link was written by addChat from its `handleIDs`.
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM chat_handle WHERE chat_id = ? AND handle_id = ?", chat, handle), 1);
    // The text goes in as UTF-16 and is expected back as UTF-8.
    EXPECT_EQ(db.query("SELECT text FROM latest_version WHERE message_id = ?", message).at(0).string("text"), "Grüße");
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM sighting WHERE import_id = ? AND message_id = ?",
                           fixture.defaultImportID(), message),
              1);
    // Finding "Grüße" by 'grusse' shows that the index holds a folded form: lower case, ü as u and
    // ß as ss.
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'grusse'"), 1);
    EXPECT_EQ(db.query("PRAGMA foreign_key_check").size(), 0u);
}

TEST(FixtureArchive, WritesEveryMessageColumnTheReaderReads) {
    FixtureArchive fixture;
    const std::int64_t other = fixture.addHandle({.address = "+14155550100"});
    const std::int64_t chat = fixture.addChat({.guid = "chat-g", .style = 43});
    // Designated initializers must follow the order in which the struct declares its fields, so a
    // new field has to be added at its declared place. The values differ from one another wherever
    // they could be confused, such as the three dates ending in 1.5, 2.5 and 4.0, so a swapped
    // column shows up.
    const std::int64_t message = fixture.addMessage({.guid = "M-2",
                                                     .chatID = chat,
                                                     .dateDelivered = 1'700'000'101.5,
                                                     .dateRead = 1'700'000'102.5,
                                                     .kind = "tapback",
                                                     .associatedGUID = "p:0/M-1",
                                                     .associatedPart = 0,
                                                     .associatedType = 2006,
                                                     .associatedEmoji = "🦊",
                                                     .replyToGUID = "M-0",
                                                     .replyToPart = "0:0:5",
                                                     .itemType = 2,
                                                     .groupActionType = 1,
                                                     .groupTitle = "Trip",
                                                     .otherHandleID = other,
                                                     .balloonBundleID = "com.apple.messages.URLBalloonProvider",
                                                     .expressiveSendStyleID = "com.apple.MobileSMS.expressivesend.loud",
                                                     .isAudioMessage = true,
                                                     .error = 22,
                                                     .dateEdited = 1'700'000'103.0,
                                                     .dateRetracted = 1'700'000'104.0,
                                                     .attributedBody = std::vector<std::uint8_t>{1, 2, 3},
                                                     .messageSummaryInfo = std::vector<std::uint8_t>{4, 5}});
    // The two blobs live on the message's version and the other columns on the message itself,
    // hence the join. It yields a row for each version, and this message has just the one it was
    // added with.
    const auto row = fixture.connection()
                         .query("SELECT m.*, v.attributed_body, v.message_summary_info FROM message m "
                                "JOIN message_version v ON v.message_id = m.id WHERE m.id = ?",
                                message)
                         .at(0);
    // Halves have an exact binary form, so these dates can be compared with plain equality.
    EXPECT_EQ(row.real("date_delivered"), 1'700'000'101.5);
    EXPECT_EQ(row.real("date_read"), 1'700'000'102.5);
    EXPECT_EQ(row.string("associated_guid"), "p:0/M-1");
    EXPECT_EQ(row.int64("associated_part"), 0);
    EXPECT_EQ(row.int64("associated_type"), 2006);
    EXPECT_EQ(row.string("associated_emoji"), "🦊");
    EXPECT_EQ(row.string("reply_to_part"), "0:0:5");
    EXPECT_EQ(row.int64("group_action_type"), 1);
    EXPECT_EQ(row.string("group_title"), "Trip");
    EXPECT_EQ(row.int64("other_handle_id"), other);
    EXPECT_EQ(row.string("balloon_bundle_id"), "com.apple.messages.URLBalloonProvider");
    EXPECT_EQ(row.string("expressive_send_style_id"), "com.apple.MobileSMS.expressivesend.loud");
    EXPECT_EQ(row.int64("is_audio_message"), 1);
    EXPECT_EQ(row.int64("error"), 22);
    EXPECT_EQ(row.real("date_retracted"), 1'700'000'104.0);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(row.data("attributed_body"), (sqlitekit::Bytes{1, 2, 3}));
    EXPECT_EQ(row.data("message_summary_info"), (sqlitekit::Bytes{4, 5}));
}

// Adds one row of each remaining kind around a single message, then counts them. The message
// starts with one version and gets a second from a maintenance run, and the part and link hang on
// that second version. The suggestion, its rejection and the reset form a chain in which each call
// needs the id returned by the one before.
TEST(FixtureArchive, WritesPartsLinksDeletionsCompanionsAliasesProblemsAndDecisions) {
    FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "chat-1"});
    const std::int64_t message = fixture.addMessage({.guid = "M-1", .chatID = chat, .text = u"see example.com"});
    const std::int64_t maintenance = fixture.addMaintenanceRun();
    const std::int64_t second =
        fixture.addVersion(message, {.text = u"fixed", .bodyState = "ok", .maintenanceID = maintenance});
    // The version added last has to become the latest, ahead of the one addMessage wrote.
    EXPECT_EQ(fixture.latestVersionID(message), second);
    // The part names its attachment by GUID rather than by row id, so it can be written before
    // attachment A-1 is added below.
    fixture.addPart({.versionID = second, .partIndex = 1, .kind = "attachment", .attachmentGUID = "A-1"});
    fixture.addLink({.versionID = second, .ordinal = 0, .url = "https://example.com/", .host = "example.com"});
    fixture.addRecentlyDeleted({.messageID = message, .chatID = chat, .deleteDate = 1'700'000'900.0});
    fixture.addRecentlyDeletedPart({.messageID = message, .partIndex = 2, .text = "gone"});
    const std::int64_t attachment = fixture.addAttachment({.guid = "A-1", .messageID = message});
    fixture.addCompanion({.attachmentID = attachment, .sha256 = fixtureDigest('c'), .declaredBytes = 10});
    fixture.addAlias(attachment, "A-old");
    fixture.addProblem({.severity = "error", .guid = "M-1", .reason = "broken"});
    fixture.addVisibility("chat-1", 45, true);
    const std::int64_t suggestion = fixture.addSuggestion({.normalizedValue = "14155550100", .displayName = "Ann"});
    const std::int64_t rejection = fixture.addSuggestionRejection(suggestion);
    fixture.addRejectionReset(rejection);
    // The override cites the suggestion it came from, and its name is the one looked up through
    // contact_name below.
    fixture.addContactOverride("14155550100", "Ann", suggestion);
    // Run after the other writes; conversation_stats is then expected to hold one row, for the
    // single chat.
    fixture.rebuildStats();

    sqlitekit::Connection& db = fixture.connection();
    // The message was added with "see example.com", so reading "fixed" shows that the newer
    // version is the one served.
    EXPECT_EQ(db.query("SELECT text FROM latest_version WHERE message_id = ?", message).at(0).string("text"), "fixed");
    EXPECT_EQ(db.scalarInt("SELECT maintenance_id FROM message_version WHERE id = ?", second), maintenance);
    // A version made by maintenance records that run and leaves its import empty.
    EXPECT_TRUE(db.query("SELECT import_id FROM message_version WHERE id = ?", second).at(0).isNull("import_id"));
    for (const char* table : {"message_part", "message_link", "recently_deleted", "recently_deleted_part",
                              "attachment_companion", "attachment_alias", "import_problem", "assistant_visibility",
                              "contact_suggestion", "contact_suggestion_rejection",
                              "contact_suggestion_rejection_reset", "contact_override", "conversation_stats"}) {
        // A table name cannot be bound as a parameter, so it is joined into the SQL from the fixed
        // list above. Streaming it into the assertion tells which table failed.
        EXPECT_EQ(db.scalarInt("SELECT count(*) FROM " + std::string(table)), 1) << table;
    }
    EXPECT_EQ(db.query("SELECT display_name FROM contact_name WHERE normalized_value = '14155550100'")
                  .at(0)
                  .string("display_name"),
              "Ann");
    EXPECT_EQ(db.query("PRAGMA foreign_key_check").size(), 0u);
}

// The message is added without a chat. Counting it through a separate connection after the close
// shows that it reached the file and did not live only in the writing connection.
TEST(FixtureArchive, ReopensReadOnlyOnceClosed) {
    FixtureArchive fixture;
    fixture.addMessage({.guid = "M-1"});
    fixture.close();
    const auto reader = fixture.openReadOnly();
    EXPECT_EQ(reader->connection.scalarInt("SELECT count(*) FROM message"), 1);
}

}  // namespace
}  // namespace cobaltmere::testsupport
