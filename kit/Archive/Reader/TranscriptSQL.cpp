/*
 * Builds the text of the statements that load a transcript and its attachments; running them and
 * binding their parameters is left to the caller. Id lists arrive as finished text and are spliced
 * in, while guid lists arrive as a count and become that many placeholders. Statements for several
 * messages or attachments return the id or guid each row belongs to, so that one statement can
 * serve a whole page and its rows can be handed out afterwards. Shared pieces carry fixed aliases,
 * above all m for the message row, which the surrounding statement has to declare.
 */
#include "Archive/Reader/TranscriptSQL.h"

#include "Archive/AttachmentStateSQL.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ReaderRows.h"

namespace cobaltmere::archive::TranscriptSQL {

// The text ends in a space because callers append FROM directly. Adding a column after the last
// one must keep that space.
const std::string& messageColumns() {
    static const std::string columns =
        "SELECT m.id AS id, m.guid AS guid, m.chat_id AS chat_id, m.sender_handle_id AS sender, m.is_from_me AS "
        "is_from_me,\n"
        "m.service AS service, m.date AS date, m.date_delivered AS date_delivered, m.date_read AS date_read, m.kind AS "
        "kind,\n"
        "m.associated_guid AS associated_guid, m.associated_part AS associated_part, m.associated_type AS "
        "associated_type,\n"
        "m.associated_emoji AS associated_emoji, m.reply_to_guid AS reply_to_guid, m.reply_to_part AS reply_to_part,\n"
        "m.item_type AS item_type, m.group_action_type AS group_action_type, m.group_title AS group_title,\n"
        "m.other_handle_id AS other_handle, m.balloon_bundle_id AS balloon, m.expressive_send_style_id AS effect,\n"
        "m.error AS error, m.date_edited AS date_edited, m.date_retracted AS date_retracted ";
    return columns;
}

// A tapback whose target guid is null or matches no message row stays visible, so it is not lost
// along with its target. The outer parentheses matter: windowHead puts this after AND, and a bare
// OR there would let in messages of other chats.
std::string_view visibility() {
    return "(m.kind NOT IN ('tapback', 'sticker') OR m.associated_guid IS NULL\n"
           " OR NOT EXISTS (SELECT 1 FROM message t WHERE t.guid = m.associated_guid))";
}

std::string windowHead(std::span<const std::int64_t> chatIDs) {
    return messageColumns() + "FROM message m WHERE " + ArchiveReader::chatCondition(chatIDs, "m.chat_id") + " AND " +
           std::string(visibility());
}

// Visibility is not asked here, so a reaction that a window leaves out is still found by its id.
std::string oneMessage() { return messageColumns() + "FROM message m WHERE m.id = ?"; }

// Reactions count towards the range, since visibility is not applied. An aggregate without GROUP
// BY returns one row even when no message matches, and both dates are then null.
std::string dateRange(std::span<const std::int64_t> chatIDs) {
    return "SELECT min(date) AS lo, max(date) AS hi FROM message WHERE " + ArchiveReader::chatCondition(chatIDs, "chat_id");
}

// With versions 1 'hi' and 2 '' in state ok, the second arm finds version 1 and gives 1; in a
// state outside the two listed it gives 0. With no version at all the state is null, the arm does
// not hold and ELSE gives 0. The subquery uses the alias v itself, so neither argument may be "v",
// or the comparison would look at the inner row instead of the caller's.
std::string unsent(std::string_view message, std::string_view latest) {
    const std::string m(message);
    const std::string v(latest);
    // A CASE, not AND and OR: SQLite works out both sides of those in a result column, so the
    // earlier versions would be searched for every row instead of only for an empty latest one.
    return "(CASE WHEN " + m + ".date_retracted IS NOT NULL THEN 1 WHEN coalesce(" + v + ".text, '') = '' AND " + v +
           ".body_state IN ('ok', 'empty') THEN EXISTS (SELECT 1 FROM message_version v WHERE v.message_id = " + m +
           ".id AND v.seq < " + v + ".seq AND v.text <> '') ELSE 0 END)";
}

// Versions with seq 1, 2 and 3 give the row of 3 with n = 3. A message without a version gives no
// row, so the caller has to allow for missing ids. The join to message is there for the retraction
// date that unsent reads.
std::string latestVersions(std::string_view messageIDs) {
    return "SELECT lv.message_id AS mid, lv.id AS vid, lv.text AS text, lv.body_state AS state, lv.seq AS seq,\n"
           "       (SELECT count(*) FROM message_version c WHERE c.message_id = lv.message_id) AS n,\n"
           "       " +
           unsent("m", "lv") +
           " AS unsent\n"
           "FROM message_version lv JOIN message m ON m.id = lv.message_id\nWHERE lv.message_id IN (" +
           std::string(messageIDs) +
           ")\n  AND lv.seq = (SELECT max(seq) FROM message_version w WHERE w.message_id = lv.message_id)";
}

// These are ids of message_version rows, such as the vid column of latestVersions, not message
// ids.
std::string parts(std::string_view versionIDs) {
    return "SELECT message_version_id AS vid, part_index, kind, text_range_location AS loc, text_range_length AS len, "
           "attachment_guid\nFROM message_part WHERE message_version_id IN (" +
           std::string(versionIDs) + ") ORDER BY message_version_id, part_index";
}

// The newest run is chosen per message: seen by runs 3 and 5, it gives the row of 5, even if a run
// 6 no longer saw it there.
std::string recentlyDeleted(std::string_view messageIDs) {
    return "SELECT d.message_id AS mid, d.delete_date AS delete_date, d.import_id AS import_id FROM recently_deleted d\n"
           "WHERE d.message_id IN (" +
           std::string(messageIDs) +
           ")\n  AND d.import_id = (SELECT max(x.import_id) FROM recently_deleted x WHERE x.message_id = d.message_id)";
}

// No run is singled out here, unlike in recentlyDeleted, so a part recorded more than once comes
// back more than once, in id order.
std::string deletedParts(std::string_view messageIDs) {
    return "SELECT message_id AS mid, part_index, delete_date, text, attachment_guid, body_state FROM "
           "recently_deleted_part\nWHERE message_id IN (" +
           std::string(messageIDs) + ") ORDER BY message_id, part_index, id";
}

// The two kinds are the same ones visibility() takes out of windows; a kind added to one list
// belongs in the other too.
std::string reactions(std::size_t count) {
    return "SELECT m.id AS id, m.associated_guid AS target, m.associated_type AS type, m.associated_emoji AS emoji,\n"
           "       m.associated_part AS part, m.is_from_me AS is_from_me, m.sender_handle_id AS sender, m.kind AS kind,\n"
           "       m.date AS date\nFROM message m WHERE m.associated_guid IN (" +
           ReaderRows::parameterList(count) + ") AND m.kind IN ('tapback', 'sticker')\nORDER BY m.date, m.id";
}

// Rows come in no set order and a guid without a message gives none, so match them by guid and not
// by position.
std::string replies(std::size_t count) {
    // A replied-to message without any captured version is still in the archive, so its
    // quote still leads to it: the latest text is joined when there is one.
    return "SELECT m.id AS id, m.guid AS guid, m.is_from_me AS is_from_me, m.sender_handle_id AS sender, lv.text AS "
           "text\nFROM message m LEFT JOIN latest_version lv ON lv.message_id = m.id WHERE m.guid IN (" +
           ReaderRows::parameterList(count) + ")";
}

namespace {

// The attachment statement from its columns to its joins; `messageColumns` and `messageJoin`
// are empty or add the carrying message.
std::string attachmentsStatement(std::string_view messageColumns, std::string_view messageJoin,
                                 std::string_view whereClause) {
    // A link whose digest has no attachment_blob row gives sha with stored = 0 and null size and
    // kind; no link at all makes sha null too.
    static const std::string columns =
        "SELECT a.id AS id, a.guid AS guid, a.message_id AS message_id, a.transfer_name AS transfer_name, a.uti AS "
        "uti,\n"
        "       a.mime_type AS mime, a.total_bytes AS total_bytes, a.is_sticker AS is_sticker, a.hide_attachment AS "
        "hidden,\n"
        "       a.is_outgoing AS outgoing,\n       " +
        AttachmentStateSQL::currentStateSQL("a.id") +
        " AS state,\n"
        "       l.sha256 AS sha, b.sha256 IS NOT NULL AS stored, b.byte_count AS stored_bytes, b.kind AS stored_kind";
    // Joining on one chosen link id keeps one row per attachment. Links 10, 11 and 12 from runs 4,
    // 6 and 6 give link 12.
    static const std::string joins =
        "\nFROM attachment a\n"
        // The newest run's link, and of one run's links the newest, as attachment_current has it;
        // the stored copy's facts come with it, so a page costs one statement however many
        // digests it names.
        "LEFT JOIN attachment_blob_link l ON l.id = (SELECT n.id FROM attachment_blob_link n WHERE n.attachment_id = "
        "a.id ORDER BY n.import_id DESC, n.id DESC LIMIT 1)\n"
        "LEFT JOIN attachment_blob b ON b.sha256 = l.sha256";
    // The extra columns continue the select list, so they must start with a comma. The condition
    // stands alone after WHERE and may not be empty.
    return columns + std::string(messageColumns) + joins + std::string(messageJoin) + "\nWHERE " +
           std::string(whereClause) + " ORDER BY a.message_id, a.id";
}

// The condition goes straight in front of the run condition, so it must be empty or end in AND.
std::string companionsWhere(std::string_view condition) {
    return "SELECT x.attachment_id AS id, x.name AS name, x.role AS role, x.state AS state, x.sha256 AS sha,\n"
           "       b.byte_count AS bytes, b.kind AS kind\n"
           "FROM attachment_companion x LEFT JOIN attachment_blob b ON b.sha256 = x.sha256\n"
           "WHERE " +
           std::string(condition) +
           "x.import_id = (SELECT max(y.import_id) FROM attachment_companion y WHERE y.attachment_id = "
           "x.attachment_id)\n"
           "ORDER BY x.attachment_id, x.name";
}

}  // namespace

std::string attachments(std::string_view whereClause) { return attachmentsStatement("", "", whereClause); }

std::string attachmentsWithMessages(std::string_view whereClause) {
    return attachmentsStatement(
        ",\n       m.chat_id AS chat_id, m.date AS date, m.is_from_me AS is_from_me, m.sender_handle_id AS sender",
        "\nLEFT JOIN message m ON m.id = a.message_id", whereClause);
}

std::string companions(std::string_view attachmentIDs) {
    return companionsWhere("x.attachment_id IN (" + std::string(attachmentIDs) + ")\n  AND ");
}

std::string everyCompanion() { return companionsWhere(""); }

std::string aliases(std::string_view attachmentIDs) {
    return "SELECT attachment_id AS id, guid FROM attachment_alias\nWHERE attachment_id IN (" +
           std::string(attachmentIDs) + ") ORDER BY attachment_id, rowid";
}

// The view points at a string literal, which lives as long as the program; text put together here
// could not be returned this way.
std::string_view everyAlias() { return "SELECT attachment_id AS id, guid FROM attachment_alias ORDER BY attachment_id, rowid"; }

}  // namespace cobaltmere::archive::TranscriptSQL
