#pragma once

#include "Archive/Search/FullTextRow.h"
#include "Importer/GUIDFilter.h"
#include "SQLiteKit/Connection.h"
#include "SQLiteKit/Statement.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cobaltmere::importer {

// The prepared statements with which the message merge writes messages, versions, parts,
// links, sightings, search rows, attachments, aliases and recently deleted rows. Made once per
// message stage (or capture pass) on the run's connection and rebound for every message; the
// connection must outlive it. Used by one thread at a time.
//
// The search row goes through the index writer, which folds every value as searches fold
// their terms; no raw text is ever bound into message_fts.
class MessageStatements {
public:
    // Prepares every statement, insertAttachment last. Throws the SQLiteError of the first that
    // does not prepare; those prepared before it are released.
    explicit MessageStatements(sqlitekit::Connection& connection);
    MessageStatements(const MessageStatements&) = delete;
    MessageStatements& operator=(const MessageStatements&) = delete;

    static constexpr std::string_view lookupSQL =
        "SELECT m.id AS id, v.id AS version_id, v.seq AS seq, v.text_hash AS text_hash FROM message m\n"
        "JOIN message_version v ON v.message_id = m.id WHERE m.guid = ? ORDER BY v.seq DESC LIMIT 1";
    static constexpr std::string_view insertMessageSQL =
        "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, date_delivered,\n"
        "  date_read, kind, associated_guid, associated_part, associated_type, associated_emoji, reply_to_guid,\n"
        "  reply_to_part, item_type, group_action_type, group_title, other_handle_id, balloon_bundle_id,\n"
        "  expressive_send_style_id, is_audio_message, error, date_edited, date_retracted, source_rowid, "
        "first_import_id)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    static constexpr std::string_view insertVersionSQL =
        "INSERT INTO message_version (message_id, import_id, seq, text, body_state, attributed_body,\n"
        "  message_summary_info, text_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    static constexpr std::string_view insertPartSQL =
        "INSERT INTO message_part (message_version_id, part_index, kind, text_range_location, text_range_length,\n"
        "  attachment_guid) VALUES (?, ?, ?, ?, ?, ?)";
    static constexpr std::string_view insertLinkSQL =
        "INSERT INTO message_link (message_version_id, ordinal, url, host) VALUES (?, ?, ?, ?)";
    // Apart, not as one INSERT … SELECT … WHERE NOT EXISTS: an insert that reads its own table
    // goes through a temporary table of its own on every run, which cost a quarter of an
    // import's message stage.
    static constexpr std::string_view sightingExistsSQL = "SELECT 1 FROM sighting WHERE import_id = ? AND message_id = ?";
    static constexpr std::string_view insertSightingSQL = "INSERT INTO sighting (import_id, message_id) VALUES (?, ?)";
    static constexpr std::string_view lookupAttachmentSQL = "SELECT id FROM attachment WHERE guid = ?";
    static constexpr std::string_view insertAttachmentSQL =
        "INSERT INTO attachment (guid, message_id, source_filename, transfer_name, uti, mime_type, total_bytes,\n"
        "  is_sticker, hide_attachment, is_outgoing, created_date, first_import_id)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    static constexpr std::string_view lookupAliasSQL = "SELECT attachment_id FROM attachment_alias WHERE guid = ?";
    static constexpr std::string_view insertAliasSQL =
        "INSERT INTO attachment_alias (guid, attachment_id, import_id, matched_by) VALUES (?, ?, ?, ?)";
    static constexpr std::string_view attachmentsOfMessageSQL =
        "SELECT id, guid, transfer_name, total_bytes, hide_attachment, is_sticker FROM attachment WHERE message_id = ? "
        "ORDER BY id";
    static constexpr std::string_view aliasesOfMessageSQL =
        "SELECT x.guid AS guid, x.attachment_id AS attachment_id FROM attachment_alias x\n"
        "WHERE x.attachment_id IN (SELECT id FROM attachment WHERE message_id = ?)";
    static constexpr std::string_view placeholdersOfVersionSQL =
        "SELECT part_index, attachment_guid FROM message_part\n"
        "WHERE message_version_id = ? AND kind = 'attachment' AND text_range_location IS NOT NULL AND attachment_guid "
        "IS NOT NULL";
    static constexpr std::string_view insertRecentlyDeletedSQL =
        "INSERT INTO recently_deleted (message_id, import_id, chat_id, delete_date, delete_date_raw)\n"
        "SELECT ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM recently_deleted WHERE message_id = ? AND import_id = ?)";
    static constexpr std::string_view lookupDeletedPartSQL =
        "SELECT id FROM recently_deleted_part WHERE message_id = ? AND part_index = ? AND part_hash = ?";
    static constexpr std::string_view insertDeletedPartSQL =
        "INSERT INTO recently_deleted_part (message_id, first_import_id, chat_id, part_index, delete_date, "
        "delete_date_raw,\n"
        "  part_text, part_hash, text, attachment_guid, body_state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

    // Writes a version's search row now, or, while search rows are held, when the holder calls
    // writeHeldSearchRows. Throws the connection's SQLiteError.
    void writeSearchRow(search::FullTextRow row);

    // From now on search rows are kept in memory until writeHeldSearchRows; any still held from
    // a transaction that failed are forgotten. For a caller that merges a batch in one transaction: the message tables' guards make every insert open a
    // statement savepoint, at which the search index writes out what it has gathered, so rows
    // written between the message inserts each became a tiny index segment of their own.
    void holdSearchRows() {
        holdingSearchRows_ = true;
        heldSearchRows_.clear();
    }
    // Writes the held search rows, in the order they came, and forgets them; call it inside the
    // transaction that wrote their versions. Throws the connection's SQLiteError; the rows are
    // forgotten either way, as the caller's transaction then rolls back.
    void writeHeldSearchRows();

    sqlitekit::Statement lookup;
    sqlitekit::Statement insertMessage;
    sqlitekit::Statement insertVersion;
    sqlitekit::Statement insertPart;
    sqlitekit::Statement insertLink;
    sqlitekit::Statement sightingExists;
    sqlitekit::Statement insertSighting;
    search::FullTextRowWriter insertFTS;
    sqlitekit::Statement lookupAttachment;
    sqlitekit::Statement lookupAlias;
    sqlitekit::Statement insertAlias;
    sqlitekit::Statement attachmentsOfMessage;
    sqlitekit::Statement aliasesOfMessage;
    sqlitekit::Statement placeholdersOfVersion;
    sqlitekit::Statement insertRecentlyDeleted;
    sqlitekit::Statement lookupDeletedPart;
    sqlitekit::Statement insertDeletedPart;
    // Declared last so that it is prepared last.
    sqlitekit::Statement insertAttachment;

    // The search row's sender of each source handle row id met so far: the run's maps do not
    // change while its messages are merged.
    std::unordered_map<std::int64_t, std::string> searchSenders;

    // Present only when the stage began on an archive without messages: then it holds every
    // guid archived since, and a guid it cannot hold is new without a lookup, which a first
    // import would otherwise pay for every message.
    std::optional<GUIDFilter> archivedGUIDs;

private:
    bool holdingSearchRows_ = false;
    std::vector<search::FullTextRow> heldSearchRows_;
};

}  // namespace cobaltmere::importer
