#include "Archive/ConversationStats.h"

namespace cobaltmere::archive {

namespace {

constexpr std::string_view kDeleteAll = "DELETE FROM conversation_stats";

}  // namespace

// Each figure is one grouped pass over its rows, made once for all chats and joined to the
// chats at the end. Asking per chat instead reaches a chat's messages through its index but
// then reads them where they lie, scattered over the whole table: a million random row reads
// per figure on a large archive. The messages are read in the table's own order for the same
// reason, and sorted by chat once.
const std::string_view ConversationStats::insertSQL =
    "WITH\n"
    "  per_chat AS MATERIALIZED (\n"
    "    SELECT m.chat_id AS chat_id, max(m.date) AS last_date,\n"
    "      count(CASE WHEN m.kind != 'tapback' THEN 1 END) AS messages\n"
    "    FROM message m NOT INDEXED WHERE m.chat_id IS NOT NULL GROUP BY m.chat_id),\n"
    "  held AS MATERIALIZED (\n"
    "    SELECT m.chat_id AS chat_id, sum(b.byte_count) AS bytes\n"
    "    FROM attachment a JOIN message m ON m.id = a.message_id\n"
    "    JOIN attachment_current cur ON cur.attachment_id = a.id\n"
    "    JOIN attachment_blob b ON b.sha256 = cur.sha256\n"
    "    WHERE m.chat_id IS NOT NULL AND a.hide_attachment = 0 AND cur.verified = 1\n"
    "    GROUP BY m.chat_id),\n"
    "  beside AS MATERIALIZED (\n"
    "    SELECT d.chat_id AS chat_id, sum(b.byte_count) AS bytes FROM (\n"
    "      SELECT DISTINCT m.chat_id AS chat_id, a.id AS aid, co.sha256 AS sha FROM attachment_companion co\n"
    "      JOIN attachment a ON a.id = co.attachment_id JOIN message m ON m.id = a.message_id\n"
    "      WHERE co.import_id = ?1 AND co.state = 'verified' AND m.chat_id IS NOT NULL AND a.hide_attachment = 0\n"
    "      AND co.sha256 NOT IN (SELECT l.sha256 FROM attachment_blob_link l WHERE l.attachment_id = a.id)) d\n"
    "    JOIN attachment_blob b ON b.sha256 = d.sha\n"
    "    GROUP BY d.chat_id),\n"
    "  on_phone AS MATERIALIZED (\n"
    "    SELECT m.chat_id AS chat_id,\n"
    "      sum(CASE WHEN a.hide_attachment = 0 AND s.state = 'verified' THEN a.total_bytes END) AS bytes,\n"
    "      count(CASE WHEN s.state = 'missing' THEN 1 END) AS missing\n"
    "    FROM attachment_state s JOIN attachment a ON a.id = s.attachment_id JOIN message m ON m.id = a.message_id\n"
    "    WHERE s.import_id = ?1 AND s.state IN ('verified', 'missing') AND m.chat_id IS NOT NULL\n"
    "    GROUP BY m.chat_id)\n"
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
    "  pc.last_date,\n"
    "  COALESCE(pc.messages, 0),\n"
    "  COALESCE(hd.bytes, 0) + COALESCE(bs.bytes, 0),\n"
    "  COALESCE(op.bytes, 0),\n"
    "  COALESCE(op.missing, 0)\n"
    "FROM chat c\n"
    "LEFT JOIN per_chat pc ON pc.chat_id = c.id\n"
    "LEFT JOIN held hd ON hd.chat_id = c.id\n"
    "LEFT JOIN beside bs ON bs.chat_id = c.id\n"
    "LEFT JOIN on_phone op ON op.chat_id = c.id";

void ConversationStats::rebuild(sqlitekit::Connection& connection, std::int64_t latestImport) {
    connection.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        connection.execute(kDeleteAll);
        connection.prepare(insertSQL).bind(latestImport).run();
    });
}

}  // namespace cobaltmere::archive
