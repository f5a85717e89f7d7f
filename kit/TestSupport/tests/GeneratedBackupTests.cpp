#include "TestSupport/GeneratedBackup.h"

#include "SQLiteKit/Connection.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

namespace cobaltmere::testsupport {
namespace {

GeneratedBackupPlan plan() {
    GeneratedBackupPlan plan;
    plan.messages = 2'000;
    plan.chats = 10;
    plan.attachments = 80;
    plan.seed = 3;
    return plan;
}

// The facts a generator counts as it writes, recounted from the database it wrote.
TEST(GeneratedBackup, ItsFactsAreWhatTheMessagesDatabaseHolds) {
    TempDirectory folder;
    SyntheticBackup backup;
    const GeneratedBackupFacts facts = GeneratedBackup::writeMessagesDatabase(plan(), folder / "sms.db", &backup);
    sqlitekit::Connection db((folder / "sms.db").string(), sqlitekit::OpenOptions::immutableReader());
    const auto count = [&](const std::string& sql) { return db.scalarInt(sql).value_or(-1); };

    EXPECT_EQ(count("SELECT count(*) FROM message"), facts.messages);
    EXPECT_EQ(count("SELECT count(*) FROM chat"), facts.chats);
    EXPECT_EQ(count("SELECT count(*) FROM chat WHERE style = 43"), facts.groupChats);
    EXPECT_EQ(count("SELECT count(*) FROM handle"), facts.handles);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE associated_message_type BETWEEN 2000 AND 2005"), facts.tapbacks);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE item_type IN (1, 2)"), facts.groupEvents);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE date_retracted IS NOT NULL AND text IS NULL"), facts.unsent);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE date_edited IS NOT NULL AND date_retracted IS NULL"),
              facts.edited);
    EXPECT_EQ(count("SELECT count(*) FROM chat_recoverable_message_join"), facts.recentlyDeleted);
    EXPECT_EQ(count("SELECT count(*) FROM chat_message_join") + facts.recentlyDeleted, facts.messages);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE thread_originator_guid IS NOT NULL"), facts.replies);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE text LIKE '%https://%'"), facts.links);
    EXPECT_EQ(count("SELECT count(*) FROM attachment"), facts.attachments);
    EXPECT_EQ(count("SELECT count(DISTINCT message_id) FROM message_attachment_join"), facts.attachments);
    EXPECT_EQ(count("SELECT count(*) FROM attachment WHERE hide_attachment = 1"),
              facts.attachmentsHiddenPresent + facts.attachmentsHiddenAbsent);
    EXPECT_GT(facts.tapbacks * facts.groupEvents * facts.unsent * facts.edited * facts.recentlyDeleted * facts.replies *
                  facts.links * facts.livePhotos * facts.attachmentsMissing * facts.attachmentsSharingContent,
              0);

    // The backup gets one file per present attachment and per Live Photo motion file, and a
    // content listed under its digest for each distinct one.
    EXPECT_EQ(static_cast<std::int64_t>(backup.files().size()),
              facts.attachmentsShownPresent + facts.attachmentsHiddenPresent + facts.livePhotos);
    EXPECT_EQ(static_cast<std::int64_t>(facts.contents.size()),
              facts.attachmentsShownPresent + facts.attachmentsHiddenPresent + facts.livePhotos -
                  facts.attachmentsSharingContent);
}

TEST(GeneratedBackup, TheSamePlanWritesTheSameBytes) {
    TempDirectory folder;
    GeneratedBackup::writeMessagesDatabase(plan(), folder / "a.db");
    GeneratedBackup::writeMessagesDatabase(plan(), folder / "b.db");
    EXPECT_EQ(readFile(folder / "a.db"), readFile(folder / "b.db"));
}

}  // namespace
}  // namespace cobaltmere::testsupport
