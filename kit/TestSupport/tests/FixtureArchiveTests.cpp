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

    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM backup_import_run WHERE status = 'completed'"), 1);
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM chat_handle WHERE chat_id = ? AND handle_id = ?", chat, handle), 1);
    EXPECT_EQ(db.query("SELECT text FROM latest_version WHERE message_id = ?", message).at(0).string("text"), "Grüße");
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM sighting WHERE import_id = ? AND message_id = ?",
                           fixture.defaultImportID(), message),
              1);
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'grusse'"), 1);
    EXPECT_EQ(db.query("PRAGMA foreign_key_check").size(), 0u);
}

TEST(FixtureArchive, ReopensReadOnlyOnceClosed) {
    FixtureArchive fixture;
    fixture.addMessage({.guid = "M-1"});
    fixture.close();
    const auto reader = fixture.openReadOnly();
    EXPECT_EQ(reader->connection.scalarInt("SELECT count(*) FROM message"), 1);
}

}  // namespace
}  // namespace cobaltmere::testsupport
