/*
 * Builds small message and address book databases in temporary folders and checks what ends up in
 * the SQLite files. Each test writes through a builder, closes or destroys it, and then queries
 * the file through the count helper. Layouts with a column or table taken out show how the
 * builders treat values that have no place in the schema.
 */
#include "TestSupport/AddressBookBuilder.h"
#include "TestSupport/MessagesDatabaseBuilder.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

namespace cobaltmere::testsupport {
namespace {

// Counts rows with a connection of its own, so the builder's connection is not involved.
std::int64_t count(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* database = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(database);
    // Stays -1 when the statement yields no row, which no expected count can equal.
    std::int64_t result = -1;
    if (sqlite3_step(statement) == SQLITE_ROW) result = sqlite3_column_int64(statement, 0);
    // The statement goes first, since sqlite3_close refuses with SQLITE_BUSY while one is still
    // open.
    sqlite3_finalize(statement);
    sqlite3_close(database);
    return result;
}

TEST(MessagesDatabaseBuilder, ReducedLayoutDropsValuesOfMissingColumnsAndTables) {
    TempDirectory folder;
    MessagesDatabaseBuilder builder(folder / "sms.db", MessagesDatabaseBuilder::currentLayout()
                                                          .withoutColumn("message", "date_retracted")
                                                          .withoutTable("attachment"));
    // This layout lacks date_retracted, so its value is dropped without an error while the text is
    // stored.
    std::int64_t message = builder.addMessage("m1", 5, {{"date_retracted", 9}, {"text", "hi"}});
    EXPECT_EQ(message, 1);
    // With no attachment table to write to, the result is 0 instead of a row id.
    EXPECT_EQ(builder.addAttachment("a1"), 0);
    // A column missing from the reduced layout is tolerated, but an unknown name throws, so a
    // misspelt column in a test cannot vanish silently.
    EXPECT_THROW(builder.addMessage("m2", 6, {{"date_retracted_typo", 1}}), std::invalid_argument);
    builder.close();

    EXPECT_EQ(count(folder / "sms.db", "SELECT count(*) FROM pragma_table_info('message') WHERE name = 'date_retracted'"), 0);
    EXPECT_EQ(count(folder / "sms.db", "SELECT count(*) FROM sqlite_schema WHERE name = 'attachment'"), 0);
    EXPECT_EQ(count(folder / "sms.db", "SELECT count(*) FROM message WHERE text = 'hi' AND date = 5"), 1);
}

TEST(MessagesDatabaseBuilder, WritesTheJoinTableIndexesOfTheRealLayout) {
    TempDirectory folder;
    { MessagesDatabaseBuilder full(folder / "full.db"); }
    // The inner braces have already destroyed the builder. The filter lists three names, so 3
    // means each index exists.
    EXPECT_EQ(count(folder / "full.db",
                    "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'chat_message_join' AND name IN "
                    "('chat_message_join_idx_message_id_only', 'chat_message_join_idx_chat_id', "
                    "'chat_message_join_idx_message_date_id_chat_id')"),
              3);
    EXPECT_EQ(count(folder / "full.db",
                    "SELECT count(*) FROM pragma_index_info('chat_message_join_idx_message_id_only') WHERE name = 'message_id'"),
              1);
    // An older layout without the date column has no index over it.
    {
        MessagesDatabaseBuilder older(folder / "older.db",
                                      MessagesDatabaseBuilder::currentLayout().withoutColumn("chat_message_join", "message_date"));
    }
    EXPECT_EQ(count(folder / "older.db",
                    "SELECT count(*) FROM sqlite_schema WHERE name = 'chat_message_join_idx_message_date_id_chat_id'"),
              0);
    // Removing message_date leaves the index on chat_id in place.
    EXPECT_EQ(count(folder / "older.db", "SELECT count(*) FROM sqlite_schema WHERE name = 'chat_message_join_idx_chat_id'"), 1);
}

TEST(MessagesDatabaseBuilder, CloseLeavingLogKeepsNewestRowsOnlyInTheLog) {
    TempDirectory folder;
    MessagesDatabaseBuilder builder(folder / "chat.db", MessagesDatabaseBuilder::currentLayout(),
                                    FixtureJournal::writeAheadLog);
    builder.addMessage("old", 1);
    // The checkpoint must come between the two inserts: it moves "old" into the main file, while
    // "new", written afterwards, stays in the log.
    builder.checkpoint();
    builder.addMessage("new", 2);
    // SQLite normally checkpoints and deletes the log when the last connection closes, which would
    // put both rows in the main file.
    builder.closeLeavingLog();

    // Asserted, because file_size throws when the file does not exist.
    ASSERT_TRUE(std::filesystem::exists(folder / "chat.db-wal"));
    EXPECT_GT(std::filesystem::file_size(folder / "chat.db-wal"), 0u);
    // Without its log the file holds only the checkpointed row.
    std::filesystem::create_directory(folder / "alone");
    std::filesystem::copy_file(folder / "chat.db", folder / "alone" / "chat.db");
    EXPECT_EQ(count(folder / "alone" / "chat.db", "SELECT count(*) FROM message"), 1);
    // SQLite finds the log by its name beside the database, so here both rows are visible.
    EXPECT_EQ(count(folder / "chat.db", "SELECT count(*) FROM message"), 2);
}

TEST(AddressBookBuilder, WritesPeopleAndTheirValues) {
    TempDirectory folder;
    AddressBookBuilder builder(folder / "AddressBook.sqlitedb",
                               AddressBookBuilder::currentLayout().withoutColumn("ABPerson", "Middle"));
    std::int64_t person = builder.addPerson({{"First", "Ann"}, {"Middle", "dropped"}});
    builder.addPhone(person, "+1 415 555 0100");
    builder.addEmail(person, "ann@example.com");
    builder.close();
    // The join through record_id ties the values to Ann: one phone and one email make 2.
    EXPECT_EQ(count(folder / "AddressBook.sqlitedb",
                    "SELECT count(*) FROM ABMultiValue v JOIN ABPerson p ON p.ROWID = v.record_id "
                    "WHERE p.First = 'Ann' AND v.property IN (3, 4)"),
              2);
}

}  // namespace
}  // namespace cobaltmere::testsupport
