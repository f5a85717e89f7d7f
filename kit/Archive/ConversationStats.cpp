#include "Archive/ConversationStats.h"

namespace cobaltmere::archive {

namespace {

constexpr std::string_view kDeleteAll = "DELETE FROM conversation_stats";

}  // namespace

// The state rows of the run are reached from the chat's own attachments (CROSS JOIN keeps them
// inner): without table statistics SQLite would otherwise walk every state row of the run once
// per chat through the (import_id, state) index, which grows with the whole archive per chat.
const std::string_view ConversationStats::insertSQL =
    "INSERT INTO conversation_stats (chat_id, name, last_date, message_count, bytes_verified, bytes_on_phone, "
    "missing_count)\n"
    "SELECT c.id,\n"
    "  COALESCE(NULLIF(c.display_name, ''),\n"
    "    CASE WHEN c.style != 43 THEN\n"
    "      (SELECT COALESCE(cn.display_name, h.address) FROM chat_handle ch JOIN handle h ON h.id = ch.handle_id\n"
    "        LEFT JOIN contact_name cn ON cn.normalized_value = h.normalized\n"
    "        WHERE ch.chat_id = c.id ORDER BY h.id LIMIT 1)\n"
    "    ELSE\n"
    "      (SELECT group_concat(n, ', ') FROM (SELECT COALESCE(cn.display_name, h.address) AS n FROM chat_handle ch\n"
    "        JOIN handle h ON h.id = ch.handle_id LEFT JOIN contact_name cn ON cn.normalized_value = h.normalized\n"
    "        WHERE ch.chat_id = c.id ORDER BY h.id LIMIT 4))\n"
    "    END,\n"
    "    c.chat_identifier),\n"
    "  (SELECT max(m.date) FROM message m WHERE m.chat_id = c.id),\n"
    "  (SELECT count(*) FROM message m WHERE m.chat_id = c.id AND m.kind != 'tapback'),\n"
    "  COALESCE((SELECT sum(b.byte_count) FROM attachment a JOIN message m ON m.id = a.message_id\n"
    "    JOIN attachment_current cur ON cur.attachment_id = a.id\n"
    "    JOIN attachment_blob b ON b.sha256 = cur.sha256\n"
    "    WHERE m.chat_id = c.id AND a.hide_attachment = 0 AND cur.verified = 1), 0)\n"
    "  + COALESCE((SELECT sum(b.byte_count) FROM (\n"
    "      SELECT DISTINCT a.id AS aid, x.sha256 AS sha FROM attachment a JOIN message m ON m.id = a.message_id\n"
    "      JOIN attachment_companion x ON x.attachment_id = a.id AND x.import_id = ?1 AND x.state = 'verified'\n"
    "      WHERE m.chat_id = c.id AND a.hide_attachment = 0\n"
    "      AND x.sha256 NOT IN (SELECT l.sha256 FROM attachment_blob_link l WHERE l.attachment_id = a.id)) d\n"
    "    JOIN attachment_blob b ON b.sha256 = d.sha), 0),\n"
    "  COALESCE((SELECT sum(a.total_bytes) FROM attachment a JOIN message m ON m.id = a.message_id\n"
    "    CROSS JOIN attachment_state s ON s.attachment_id = a.id AND s.import_id = ?1\n"
    "    WHERE m.chat_id = c.id AND a.hide_attachment = 0 AND s.state = 'verified'), 0),\n"
    "  (SELECT count(*) FROM attachment a JOIN message m ON m.id = a.message_id\n"
    "    CROSS JOIN attachment_state s ON s.attachment_id = a.id AND s.import_id = ?1\n"
    "    WHERE m.chat_id = c.id AND s.state = 'missing')\n"
    "FROM chat c";

void ConversationStats::rebuild(sqlitekit::Connection& connection, std::int64_t latestImport) {
    connection.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        connection.execute(kDeleteAll);
        connection.prepare(insertSQL).bind(latestImport).run();
    });
}

}  // namespace cobaltmere::archive
