/*
 * Checks the backup generator against its own output. Each test starts from the same small plan,
 * has the generator write a Messages database or a whole backup into a temporary folder, and
 * examines the result with SQL, a byte comparison or a text search. The facts returned by the
 * generator are compared with fresh counts, so the generator's bookkeeping and its rows must
 * agree. The comparison of two backups relies on equal plans giving equal rows.
 */
#include "TestSupport/GeneratedBackup.h"

#include "SQLiteKit/Connection.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace cobaltmere::testsupport {
namespace {

// Returns a new copy on each call, so a test can change its own and still compare with the
// original. 2,000 messages over 10 chats make 200 for each chat, a figure the left-out chat test
// relies on.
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
    // Passing the backup makes the generator add the attachment files to it as well; the calls
    // without it are used only for the database.
    const GeneratedBackupFacts facts = GeneratedBackup::writeMessagesDatabase(plan(), folder / "sms.db", &backup);
    sqlitekit::Connection db((folder / "sms.db").string(), sqlitekit::OpenOptions::immutableReader());
    // A query without a value gives -1, which can't be mistaken for a count of zero.
    const auto count = [&](const std::string& sql) { return db.scalarInt(sql).value_or(-1); };

    EXPECT_EQ(count("SELECT count(*) FROM message"), facts.messages);
    EXPECT_EQ(count("SELECT count(*) FROM chat"), facts.chats);
    EXPECT_EQ(count("SELECT count(*) FROM chat WHERE style = 43"), facts.groupChats);
    EXPECT_EQ(count("SELECT count(*) FROM handle"), facts.handles);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE associated_message_type BETWEEN 2000 AND 2005"), facts.tapbacks);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE item_type IN (1, 2)"), facts.groupEvents);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE date_retracted IS NOT NULL AND text IS NULL"), facts.unsent);
    // A retracted message is left out here even if it has an edit date, so it is not counted as
    // edited as well as unsent.
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE date_edited IS NOT NULL AND date_retracted IS NULL"),
              facts.edited);
    EXPECT_EQ(count("SELECT count(*) FROM chat_recoverable_message_join"), facts.recentlyDeleted);
    // A recently deleted message is listed in the recoverable join instead of the ordinary one, so
    // the two together must account for every message.
    EXPECT_EQ(count("SELECT count(*) FROM chat_message_join") + facts.recentlyDeleted, facts.messages);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE thread_originator_guid IS NOT NULL"), facts.replies);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE text LIKE '%https://%'"), facts.links);
    EXPECT_EQ(count("SELECT count(*) FROM attachment"), facts.attachments);
    // Counting distinct messages would reveal two attachments joined to the same message: 80
    // attachments need 80 different messages.
    EXPECT_EQ(count("SELECT count(DISTINCT message_id) FROM message_attachment_join"), facts.attachments);
    EXPECT_EQ(count("SELECT count(*) FROM attachment WHERE hide_attachment = 1"),
              facts.attachmentsHiddenPresent + facts.attachmentsHiddenAbsent);
    // The product is zero as soon as one of these counts is. This keeps the comparisons above from
    // passing as 0 == 0 when the plan is too small to produce some kind of row.
    EXPECT_GT(facts.tapbacks * facts.groupEvents * facts.unsent * facts.edited * facts.recentlyDeleted * facts.replies *
                  facts.links * facts.livePhotos * facts.attachmentsMissing * facts.attachmentsSharingContent,
              0);

    // The backup gets one file per present attachment and per Live Photo motion file, and a
    // content listed under its digest for each distinct one.
    EXPECT_EQ(static_cast<std::int64_t>(backup.files().size()),
              facts.attachmentsShownPresent + facts.attachmentsHiddenPresent + facts.livePhotos);
    // A file repeating an earlier content adds to the backup's files but not to the distinct
    // contents. Three files of which two are identical give 3 - 1 = 2.
    EXPECT_EQ(static_cast<std::int64_t>(facts.contents.size()),
              facts.attachmentsShownPresent + facts.attachmentsHiddenPresent + facts.livePhotos -
                  facts.attachmentsSharingContent);
}

// Compares whole database files, so a value taken from the clock or from an unseeded random source
// would make this fail, even in a column no other test reads.
TEST(GeneratedBackup, TheSamePlanWritesTheSameBytes) {
    TempDirectory folder;
    GeneratedBackup::writeMessagesDatabase(plan(), folder / "a.db");
    GeneratedBackup::writeMessagesDatabase(plan(), folder / "b.db");
    EXPECT_EQ(readFile(folder / "a.db"), readFile(folder / "b.db"));
}

// A later backup of the same phone, after the owner deleted one conversation: that chat, its
// messages and their attachments are gone, and every other row is the same row as before.
TEST(GeneratedBackup, ALeftOutChatIsExactlyWhatTheLaterBackupLacks) {
    TempDirectory folder;
    GeneratedBackupPlan later = plan();
    // The queries below spell out this chat's guid as chat3-5, so changing the number here means
    // changing it there too.
    later.leftOutChats = {5};
    const GeneratedBackupFacts before = GeneratedBackup::writeMessagesDatabase(plan(), folder / "a.db");
    SyntheticBackup backup;
    const GeneratedBackupFacts after = GeneratedBackup::writeMessagesDatabase(later, folder / "b.db", &backup);
    sqlitekit::Connection db((folder / "b.db").string(), sqlitekit::OpenOptions::immutableReader());
    // With the full backup attached as `full`, one query can compare both. A table name without a
    // prefix means the later backup, because SQLite looks in the main database before attached
    // ones.
    ASSERT_NO_THROW(db.execute("ATTACH DATABASE '" + (folder / "a.db").string() + "' AS full"));
    const auto count = [&](const std::string& sql) { return db.scalarInt(sql).value_or(-1); };

    // Chat 5 of the full backup, by its guid, and what it held there.
    const std::string chat = "(SELECT ROWID FROM full.chat WHERE guid = 'iMessage;-;chat3-5')";
    // Recently deleted messages appear only in the recoverable join, so both joins are needed to
    // find all that the chat held.
    const std::string itsMessages = "(SELECT message_id FROM full.chat_message_join WHERE chat_id = " + chat +
                                    " UNION SELECT message_id FROM full.chat_recoverable_message_join WHERE chat_id = " +
                                    chat + ")";
    const std::int64_t chatMessages = count("SELECT count(*) FROM " + itsMessages);
    const std::int64_t chatAttachments =
        count("SELECT count(*) FROM full.message_attachment_join WHERE message_id IN " + itsMessages);
    // 2,000 / 10 = 200 messages. This and the next check also make sure that the chat was found
    // and had something to lose, since the differences below would otherwise prove little.
    ASSERT_EQ(chatMessages, plan().messages / plan().chats);
    ASSERT_GT(chatAttachments, 0);

    EXPECT_EQ(count("SELECT count(*) FROM chat WHERE guid = 'iMessage;-;chat3-5'"), 0);
    // EXCEPT leaves the rows of the full backup that have no identical row in the later one.
    // Including ROWID means that a renumbered row counts as missing.
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT ROWID, guid, style, chat_identifier, display_name FROM full.chat "
                    "WHERE ROWID <> " + chat + " EXCEPT SELECT ROWID, guid, style, chat_identifier, display_name FROM chat)"),
              0);
    // The query above would not notice extra rows in the later backup; the exact total, 10 - 1 =
    // 9, does.
    EXPECT_EQ(count("SELECT count(*) FROM chat"), plan().chats - 1);
    // Every other message with its row id, guid, text and dates; none of the chat's.
    EXPECT_EQ(count("SELECT count(*) FROM message"), plan().messages - chatMessages);
    // EXCEPT treats two NULLs as equal, so messages without text or edit date compare correctly.
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT ROWID, guid, text, date, date_edited, handle_id FROM full.message "
                    "WHERE ROWID NOT IN " + itsMessages +
                    " EXCEPT SELECT ROWID, guid, text, date, date_edited, handle_id FROM message)"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM attachment"), plan().attachments - chatAttachments);
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT message_id, attachment_id FROM full.message_attachment_join "
                    "WHERE message_id NOT IN " + itsMessages +
                    " EXCEPT SELECT message_id, attachment_id FROM message_attachment_join)"),
              0);
    // Leaving out a chat removes no handles, not even those of the people in it.
    EXPECT_EQ(count("SELECT count(*) FROM handle"), count("SELECT count(*) FROM full.handle"));

    // The facts count what was written.
    EXPECT_EQ(after.chats, before.chats - 1);
    EXPECT_EQ(after.messages, before.messages - chatMessages);
    EXPECT_EQ(after.attachments, before.attachments - chatAttachments);
    // The chat's share of these kinds was not counted above, so they are checked against the later
    // database itself rather than as a difference from `before`.
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE associated_message_type BETWEEN 2000 AND 2005"), after.tapbacks);
    EXPECT_EQ(count("SELECT count(*) FROM chat_recoverable_message_join"), after.recentlyDeleted);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE text LIKE '%https://%'"), after.links);
    EXPECT_EQ(static_cast<std::int64_t>(backup.files().size()),
              after.attachmentsShownPresent + after.attachmentsHiddenPresent + after.livePhotos);
}

// A later backup carries its own date.
TEST(GeneratedBackup, TheBackupCarriesThePlansDate) {
    TempDirectory folder;
    GeneratedBackupPlan later = plan();
    // Only the date matters here, so the plan is cut to few messages, no attachments and no
    // password.
    later.messages = 50;
    later.attachments = 0;
    later.password.reset();
    // 1,717,322,400 seconds after the Unix epoch is 2024-06-02 10:00:00 UTC, the text expected
    // below.
    later.backupDate = messagesource::Date(std::chrono::seconds(1'717'322'400));
    GeneratedBackup::write(later, folder / "backup", folder / "scratch");
    std::ifstream in(folder / "backup" / "Info.plist");
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string info((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto key = info.find("<key>Last Backup Date</key>");
    ASSERT_NE(key, std::string::npos) << info;
    // Both searches start at the key, so the expected date has to be the first one after it. The
    // same date further on, behind a different one, would be found at a later position and fail.
    EXPECT_EQ(info.find("<date>2024-06-02T10:00:00Z</date>", key), info.find("<date>", key)) << info;
}

}  // namespace
}  // namespace cobaltmere::testsupport
