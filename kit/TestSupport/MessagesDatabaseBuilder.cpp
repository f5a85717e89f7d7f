/*
 * Describes the tables of a Messages database and writes rows into them for tests. currentLayout()
 * gives the tables, columns, constraints and indexes, which the constructor hands to
 * SourceDatabaseBuilder together with the path and journal kind. The add functions turn their
 * arguments into named column values and pass them to the inherited insert(). Rows refer to each
 * other by ROWID, so a test adds chats, handles, messages and attachments first and then uses the
 * returned numbers in the functions that fill the join tables.
 */
#include "TestSupport/MessagesDatabaseBuilder.h"

#include <utility>

namespace cobaltmere::testsupport {

// Builds the layout anew on each call, so a caller may change its copy and pass that to the
// constructor without touching other tests. Each table entry holds the name, the columns with
// their SQL types, and the text of a constraint over several columns where the table has one.
FixtureLayout MessagesDatabaseBuilder::currentLayout() {
    // INTEGER PRIMARY KEY makes the ROWID column an alias of SQLite's own row number, so the
    // number SQLite assigns on insert is the value the join tables refer to. AUTOINCREMENT keeps
    // the number of a deleted row from being given out again.
    const std::string key = "INTEGER PRIMARY KEY AUTOINCREMENT";
    FixtureLayout layout({
        {"message",
         {{"ROWID", key},
          {"guid", "TEXT UNIQUE"},
          {"text", "TEXT"},
          {"attributedBody", "BLOB"},
          {"handle_id", "INTEGER DEFAULT 0"},
          {"is_from_me", "INTEGER DEFAULT 0"},
          {"service", "TEXT"},
          {"date", "INTEGER"},
          {"date_read", "INTEGER"},
          {"date_delivered", "INTEGER"},
          {"date_edited", "INTEGER"},
          {"date_retracted", "INTEGER"},
          {"error", "INTEGER DEFAULT 0"},
          {"item_type", "INTEGER DEFAULT 0"},
          {"group_action_type", "INTEGER DEFAULT 0"},
          {"group_title", "TEXT"},
          {"other_handle", "INTEGER DEFAULT 0"},
          {"associated_message_guid", "TEXT"},
          {"associated_message_type", "INTEGER DEFAULT 0"},
          {"associated_message_emoji", "TEXT"},
          {"balloon_bundle_id", "TEXT"},
          {"expressive_send_style_id", "TEXT"},
          {"thread_originator_guid", "TEXT"},
          {"thread_originator_part", "TEXT"},
          {"message_summary_info", "BLOB"},
          {"is_audio_message", "INTEGER DEFAULT 0"},
          {"cache_has_attachments", "INTEGER DEFAULT 0"}},
         ""},
        {"chat",
         {{"ROWID", key},
          {"guid", "TEXT UNIQUE"},
          {"style", "INTEGER"},
          {"chat_identifier", "TEXT"},
          {"service_name", "TEXT"},
          {"display_name", "TEXT"},
          {"group_id", "TEXT"}},
         ""},
        {"handle",
         {{"ROWID", key}, {"id", "TEXT"}, {"country", "TEXT"}, {"service", "TEXT"}, {"uncanonicalized_id", "TEXT"}},
         ""},
        {"chat_message_join",
         {{"chat_id", "INTEGER"}, {"message_id", "INTEGER"}, {"message_date", "INTEGER DEFAULT 0"}},
         "PRIMARY KEY (chat_id, message_id)"},
        {"chat_handle_join", {{"chat_id", "INTEGER"}, {"handle_id", "INTEGER"}}, "UNIQUE (chat_id, handle_id)"},
        {"attachment",
         {{"ROWID", key},
          {"guid", "TEXT UNIQUE"},
          {"created_date", "INTEGER DEFAULT 0"},
          {"filename", "TEXT"},
          {"uti", "TEXT"},
          {"mime_type", "TEXT"},
          {"transfer_state", "INTEGER DEFAULT 0"},
          {"is_outgoing", "INTEGER DEFAULT 0"},
          {"transfer_name", "TEXT"},
          {"total_bytes", "INTEGER DEFAULT 0"},
          {"is_sticker", "INTEGER DEFAULT 0"},
          {"hide_attachment", "INTEGER DEFAULT 0"},
          {"original_guid", "TEXT"}},
         ""},
        {"message_attachment_join",
         {{"message_id", "INTEGER"}, {"attachment_id", "INTEGER"}},
         "UNIQUE (message_id, attachment_id)"},
        {"chat_recoverable_message_join",
         {{"chat_id", "INTEGER"}, {"message_id", "INTEGER"}, {"delete_date", "INTEGER"}},
         "PRIMARY KEY (chat_id, message_id)"},
        {"recoverable_message_part",
         {{"chat_id", "INTEGER"},
          {"message_id", "INTEGER"},
          {"part_index", "INTEGER"},
          {"delete_date", "INTEGER"},
          {"part_text", "BLOB"}},
         "PRIMARY KEY (chat_id, message_id, part_index)"},
        {"_SqliteDatabaseProperties", {{"key", "TEXT"}, {"value", "TEXT"}}, "UNIQUE (key)"},
    });
    // The join table's indexes of the phone's and the computer's own databases: a reader
    // may look a message's chats up by the message alone.
    layout.withIndex({"chat_message_join_idx_message_id_only", "chat_message_join", {"message_id"}})
        .withIndex({"chat_message_join_idx_chat_id", "chat_message_join", {"chat_id"}})
        .withIndex({"chat_message_join_idx_message_date_id_chat_id", "chat_message_join",
                    {"message_date", "message_id", "chat_id"}});
    return layout;
}

MessagesDatabaseBuilder::MessagesDatabaseBuilder(std::filesystem::path path, FixtureLayout layout, FixtureJournal journal)
    : SourceDatabaseBuilder(std::move(path), std::move(layout), journal) {}

// The address goes into the column named id, while the number that messages and chats use for the
// handle is the returned ROWID.
std::int64_t MessagesDatabaseBuilder::addHandle(std::string address, std::string service, const FixtureRow& more) {
    return insert("handle", mergedRow({{"id", std::move(address)}, {"service", std::move(service)}}, more));
}

std::int64_t MessagesDatabaseBuilder::addChat(std::string guid, const FixtureRow& more) {
    // The style is 45 unless `more` names another, so a test that needs a different kind of chat
    // passes its own style value.
    return insert("chat", mergedRow({{"guid", std::move(guid)}, {"style", 45}}, more));
}

// The date is stored as given, with no change of unit or epoch, so the caller passes it in the
// form the database itself uses. Columns that neither this row nor `more` names take the default
// of the layout, such as 0 for is_from_me, or NULL where the layout gives none.
std::int64_t MessagesDatabaseBuilder::addMessage(std::string guid, std::int64_t date, const FixtureRow& more) {
    return insert("message", mergedRow({{"guid", std::move(guid)}, {"date", date}}, more));
}

std::int64_t MessagesDatabaseBuilder::addAttachment(std::string guid, const FixtureRow& more) {
    return insert("attachment", mergedRow({{"guid", std::move(guid)}}, more));
}

// Places a message in a chat. In the current layout the pair is the table's primary key, so one
// message can be in several chats but only once in each. message_date isn't given here and stays
// at its default of 0, even when the message row has a date.
void MessagesDatabaseBuilder::addChatMessage(std::int64_t chatRowID, std::int64_t messageRowID) {
    insert("chat_message_join", {{"chat_id", chatRowID}, {"message_id", messageRowID}});
}

// Makes a handle a member of a chat; the layout's UNIQUE constraint allows each pair one row.
void MessagesDatabaseBuilder::addChatHandle(std::int64_t chatRowID, std::int64_t handleRowID) {
    insert("chat_handle_join", {{"chat_id", chatRowID}, {"handle_id", handleRowID}});
}

// Ties an attachment to a message. The attachment row alone says nothing about which message it
// belongs to.
void MessagesDatabaseBuilder::addMessageAttachment(std::int64_t messageRowID, std::int64_t attachmentRowID) {
    insert("message_attachment_join", {{"message_id", messageRowID}, {"attachment_id", attachmentRowID}});
}

// Writes only the row of the recoverable join table. It neither adds nor removes a
// chat_message_join row, so a test decides by its own calls whether the message also still counts
// as part of the chat.
void MessagesDatabaseBuilder::addRecoverableMessage(std::int64_t chatRowID, std::int64_t messageRowID,
                                                    FixtureValue deleteDate) {
    insert("chat_recoverable_message_join",
           {{"chat_id", chatRowID}, {"message_id", messageRowID}, {"delete_date", std::move(deleteDate)}});
}

// Writes one part of a recoverable message. The part index belongs to the primary key, so message
// 7 in chat 3 can have the rows (3, 7, 0) and (3, 7, 1) side by side. No row in
// chat_recoverable_message_join comes with it; that takes a call of addRecoverableMessage().
void MessagesDatabaseBuilder::addRecoverablePart(std::int64_t chatRowID, std::int64_t messageRowID,
                                                 std::int64_t partIndex, FixtureValue deleteDate,
                                                 FixtureValue partText) {
    insert("recoverable_message_part", {{"chat_id", chatRowID},
                                        {"message_id", messageRowID},
                                        {"part_index", partIndex},
                                        {"delete_date", std::move(deleteDate)},
                                        {"part_text", std::move(partText)}});
}

}  // namespace cobaltmere::testsupport
