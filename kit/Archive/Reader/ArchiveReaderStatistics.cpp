// The archive reader's figures: archive-wide statistics (with or without the conversations
// hidden from assistants), the sidebar's counts and the attachment counts of every chat.
#include "Archive/AttachmentStateSQL.h"
#include "Archive/Compaction.h"
#include "Archive/ImportSource.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ConversationListSQL.h"
#include "Archive/Reader/FigureSQL.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Connection;
using sqlitekit::Row;

// For statements that yield a single number. A missing or null result counts as 0.
std::int64_t count(Connection& connection, std::string_view sql) { return connection.scalarInt(sql).value_or(0); }

std::optional<ArchiveDate> storedDate(const Row& row, std::string_view column) {
    if (const auto seconds = row.real(column)) return archiveDate(*seconds);
    return std::nullopt;
}

// Adds up each stored blob once, however many attachments use it: a 500 byte blob linked to two
// attachments adds 500, not 1000, which a plain join would give. A blob counts if an attachment
// passing the condition holds it directly or as a companion file. The condition is put into both
// subqueries and must name the attachment as a. The sum over no blobs is null, hence the COALESCE.
std::string bytesVerifiedSQL(std::string_view attachmentCondition) {
    return "SELECT COALESCE(sum(b.byte_count), 0) FROM attachment_blob b WHERE EXISTS (\n"
           "  SELECT 1 FROM attachment_blob_link l JOIN attachment a ON a.id = l.attachment_id\n"
           "  WHERE l.sha256 = b.sha256 AND " +
           std::string(attachmentCondition) +
           ")\n"
           "OR EXISTS (\n"
           "  SELECT 1 FROM attachment_companion x JOIN attachment a ON a.id = x.attachment_id\n"
           "  WHERE x.sha256 = b.sha256 AND " +
           std::string(attachmentCondition) + ")";
}

// Ends before the WHERE clause, which attachmentsInState() adds. Conditions can use cur for the
// state and a for the attachment.
const std::string kCurrentJoin =
    "SELECT count(*) FROM attachment_current cur JOIN attachment a ON a.id = cur.attachment_id\n";

// The four counts by current state of the attachments that pass `attachmentCondition`.
void countStates(Connection& connection, std::string_view attachmentCondition, ArchiveStats& stats) {
    const std::vector<Row> rows =
        connection.prepare(FigureSQL::attachmentStateCounts(attachmentCondition)).bind({}).all();
    // Leaves the counts in stats as they were.
    if (rows.empty()) return;
    const Row& row = rows.front();
    stats.attachmentsVerified = row.int64("verified").value_or(0);
    stats.attachmentsMissing = row.int64("missing").value_or(0);
    stats.attachmentsArchivedNotOnPhone = row.int64("not_on_phone").value_or(0);
    stats.attachmentsNotOnThisMac = row.int64("not_on_mac").value_or(0);
}

}  // namespace

namespace FigureSQL {

// Latest means the highest id among completed runs, so a newer run that failed or is unfinished
// does not hide it.
std::string latestCompletedBackupRun() {
    return "SELECT finished_at, backup_date FROM " + std::string(ImportSources::backupRuns) +
           " WHERE status = 'completed' ORDER BY id DESC LIMIT 1";
}

// The state and the condition are spliced in as text, so callers pass fixed SQL, such as the names
// in AttachmentStateSQL, and no outside input.
std::string attachmentsInState(std::string_view state, std::string_view attachmentCondition) {
    return kCurrentJoin + "WHERE cur.state = '" + std::string(state) + "' AND " + std::string(attachmentCondition);
}

// The verified and missing counts take in hidden attachments, while the other two filter on hidden
// = 0 themselves. That is why the hidden flag is carried into the materialized table, and why
// callers do not add that filter to their condition.
std::string attachmentStateCounts(std::string_view attachmentCondition) {
    // The state expression is the costly part: it is worked out once per attachment in the
    // materialized table and then only read, however many counts look at it.
    return "WITH cur AS MATERIALIZED (\n"
           "  SELECT a.hide_attachment AS hidden, s.state AS state, s.verified AS verified\n"
           "  FROM attachment a JOIN attachment_current s ON s.attachment_id = a.id\n"
           "  WHERE " +
           std::string(attachmentCondition) +
           ")\n"
           "SELECT count(*) FILTER (WHERE verified = 1) AS verified,\n"
           "       count(*) FILTER (WHERE state = 'missing') AS missing,\n"
           "       count(*) FILTER (WHERE hidden = 0 AND state = '" +
           std::string(AttachmentStateSQL::archivedNotOnPhone) +
           "') AS not_on_phone,\n"
           "       count(*) FILTER (WHERE hidden = 0 AND state = '" +
           std::string(AttachmentStateSQL::notOnThisMac) +
           "') AS not_on_mac\n"
           "FROM cur";
}

// One row per chat, with messages that belong to no chat gathered under unfiledID. Hidden
// attachments are left out of every column. Partial counts verified attachments with a companion
// that is neither empty nor verified with a stored hash, looking only at the newest import that
// recorded companions for that attachment, so an older failure does not count once a later import
// has recorded them anew.
const std::string& attachmentHealth() {
    // Each attachment's state is worked out once, in the materialized table, rather than once
    // for every CASE that reads it: the state expression is the costly part of the statement.
    static const std::string sql =
        "WITH cur AS MATERIALIZED (\n"
        "  SELECT a.id AS attachment_id, a.message_id AS message_id, s.state AS state, s.verified AS verified\n"
        "  FROM attachment a JOIN attachment_current s ON s.attachment_id = a.id\n"
        "  WHERE a.hide_attachment = 0)\n"
        "SELECT COALESCE(m.chat_id, " +
        std::to_string(ConversationSummary::unfiledID) +
        ") AS chat_id, count(*) AS total,\n"
        "       sum(cur.verified) AS verified,\n"
        "       sum(CASE WHEN cur.state = 'missing' THEN 1 ELSE 0 END) AS missing,\n"
        "       sum(CASE WHEN cur.state = '" +
        std::string(AttachmentStateSQL::notOnThisMac) +
        "' THEN 1 ELSE 0 END) AS not_on_mac,\n"
        "       sum(CASE WHEN cur.state = '" +
        std::string(AttachmentStateSQL::archivedNotOnPhone) +
        "' THEN 1 ELSE 0 END) AS not_on_phone,\n"
        "       sum(CASE WHEN cur.verified = 1 AND EXISTS (\n"
        "           SELECT 1 FROM attachment_companion x\n"
        "           WHERE x.attachment_id = cur.attachment_id\n"
        "             AND x.import_id = (SELECT max(y.import_id) FROM attachment_companion y "
        "WHERE y.attachment_id = cur.attachment_id)\n"
        "             AND NOT (x.state = 'zero_bytes' OR (x.state = 'verified' AND x.sha256 IS NOT NULL)))\n"
        "           THEN 1 ELSE 0 END) AS partial\n"
        "FROM cur JOIN message m ON m.id = cur.message_id\n"
        "GROUP BY COALESCE(m.chat_id, " +
        std::to_string(ConversationSummary::unfiledID) + ")";
    return sql;
}

}  // namespace FigureSQL

ArchiveStats ArchiveReader::stats() {
    return operation(ReaderInterval::stats, [&] { return statsInTurn(); });
}

// Both passes run inside one operation. The outer one has no interval of its own; each pass is
// signposted separately instead, and the second is skipped when nothing is hidden.
ArchiveStats ArchiveReader::stats(const HiddenConversations& hiding) {
    return operation({}, [&] {
        ArchiveStats all = signpost(ReaderInterval::stats, [&] { return statsInTurn(); });
        if (hiding.isEmpty()) return all;
        return signpost(ReaderInterval::statsHiding, [&] { return statsHidingInTurn(all, hiding); });
    });
}

// Needs an operation around it, as both stats() overloads provide.
ArchiveStats ArchiveReader::statsInTurn() {
    Connection& db = connectionInTurn();
    std::optional<Row> latest;
    {
        // Only the first row is kept, and the vector is gone by the end of the block.
        std::vector<Row> rows = db.prepare(FigureSQL::latestCompletedBackupRun()).bind({}).all();
        if (!rows.empty()) latest = std::move(rows.front());
    }

    ArchiveStats stats;
    // The write-ahead log can outgrow the database by far after long reads held it open.
    stats.databaseBytes = databaseBytes(archive_->layout);

    stats.messages = count(db, "SELECT count(*) FROM message");
    stats.conversations = count(db, listedConversationCountSQL());
    stats.chats = count(db, "SELECT count(*) FROM chat");
    stats.attachments = count(db, "SELECT count(*) FROM attachment WHERE hide_attachment = 0");
    // The condition "1" lets every attachment through, so hidden ones are part of the verified and
    // missing counts although the attachment total above leaves them out.
    countStates(db, "1", stats);
    stats.blobs = count(db, "SELECT count(*) FROM attachment_blob");
    stats.bytesVerified = count(db, bytesVerifiedSQL("a.hide_attachment = 0"));
    stats.imports = count(db, "SELECT count(*) FROM " + std::string(ImportSources::backupRuns));
    // Without a completed run both dates stay unset.
    if (latest) {
        stats.lastCompletedImport = storedDate(*latest, "finished_at");
        stats.lastBackupDate = storedDate(*latest, "backup_date");
    }
    return stats;
}

// Starts from the archive-wide figures and works out anew only those that depend on which
// conversations are visible. Database size, blob count, import count and the two dates keep their
// archive-wide values.
ArchiveStats ArchiveReader::statsHidingInTurn(const ArchiveStats& all, const HiddenConversations& hiding) {
    Connection& db = connectionInTurn();
    const std::string visible = hiding.visibleCondition("m.chat_id");
    std::string chatCondition = "1";
    if (!hiding.chatIDs.empty()) {
        // Hidden chats 4 and 9 give "c.id NOT IN (4,9)". With no chat ids the condition stays "1",
        // which avoids an empty list and lets every chat through. The ids are integers, so they
        // can be written into the text.
        chatCondition = "c.id NOT IN (";
        bool first = true;
        for (const std::int64_t id : hiding.chatIDs) {
            if (!first) chatCondition += ",";
            chatCondition += std::to_string(id);
            first = false;
        }
        chatCondition += ")";
    }
    // The visible condition speaks of m.chat_id, so it only works where the message table is
    // joined in as m. This subquery provides that for statements that select attachments.
    const std::string ofVisibleMessage = "EXISTS (SELECT 1 FROM message m WHERE m.id = a.message_id AND " + visible + ")";
    const std::string attachmentCondition = "a.hide_attachment = 0 AND " + ofVisibleMessage;

    ArchiveStats stats = all;
    stats.messages = count(db, "SELECT count(*) FROM message m WHERE " + visible);
    // Merges identifiers and styles as the conversation list does, so this agrees with the
    // unfiltered count when nothing of the archive is hidden.
    stats.conversations =
        count(db, "SELECT count(*) FROM (SELECT DISTINCT COALESCE(c.chat_identifier, '') AS identifier, "
                  "COALESCE(c.style, 0) AS style FROM chat c\n                      WHERE " +
                      ConversationListSQL::hasMessagesCondition("c") + " AND " + chatCondition + ")");
    stats.chats = count(db, "SELECT count(*) FROM chat c WHERE " + chatCondition);
    stats.attachments = count(db, "SELECT count(*) FROM attachment a WHERE " + attachmentCondition);
    // Passed without the hide_attachment filter, to match the "1" of the archive-wide pass. The
    // statement applies that filter itself where it is needed.
    countStates(db, ofVisibleMessage, stats);
    stats.bytesVerified = count(db, bytesVerifiedSQL(attachmentCondition));
    return stats;
}

// A chat without visible attachments has no entry in the map, so callers must treat an absent chat
// as all zeros.
std::unordered_map<std::int64_t, AttachmentHealth> ArchiveReader::attachmentHealth() {
    return operation(ReaderInterval::attachmentHealth, [&] {
        std::unordered_map<std::int64_t, AttachmentHealth> health;
        for (const Row& row : connectionInTurn().prepare(FigureSQL::attachmentHealth()).bind({}).all()) {
            const std::optional<std::int64_t> chat = row.int64("chat_id");
            if (!chat) continue;
            AttachmentHealth entry;
            entry.total = row.int64("total").value_or(0);
            entry.verified = row.int64("verified").value_or(0);
            entry.missing = row.int64("missing").value_or(0);
            entry.notOnThisMac = row.int64("not_on_mac").value_or(0);
            entry.archivedNotOnPhone = row.int64("not_on_phone").value_or(0);
            entry.partial = row.int64("partial").value_or(0);
            // What is left once the other states are taken off: 10 in total with 6 verified, 2
            // missing and 1 not on this Mac leave 1. Partial and archivedNotOnPhone are not
            // subtracted, and the result is held at 0 or above.
            entry.unverified = std::max<std::int64_t>(0, entry.total - entry.verified - entry.missing - entry.notOnThisMac);
            health[*chat] = entry;
        }
        return health;
    });
}

// The conversation, attachment and import counts use the same statements as statsInTurn(), so the
// sidebar and the statistics agree. Change them together.
SectionCounts ArchiveReader::sectionCounts() {
    return operation(ReaderInterval::sectionCounts, [&] {
        Connection& db = connectionInTurn();
        SectionCounts counts;
        counts.conversations = count(db, listedConversationCountSQL());
        counts.attachments = count(db, "SELECT count(*) FROM attachment WHERE hide_attachment = 0");
        // Counts links of each message's latest version only, the one with the highest seq. A link
        // that an edit removed no longer counts, and one kept through an edit is not counted
        // twice.
        counts.links = count(db,
                             "SELECT count(*) FROM message_link l JOIN message_version v ON v.id = l.message_version_id\n"
                             "WHERE v.seq = (SELECT max(seq) FROM message_version w WHERE w.message_id = v.message_id)");
        counts.imports = count(db, "SELECT count(*) FROM " + std::string(ImportSources::backupRuns));
        return counts;
    });
}

}  // namespace cobaltmere::archive
