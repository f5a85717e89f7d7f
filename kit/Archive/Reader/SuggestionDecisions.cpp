#include "Archive/Reader/SuggestionDecisions.h"

#include "Archive/Reader/ReaderText.h"

#include <ostream>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Connection;

// Which rejections still count: those recorded after the newest reset.
constexpr std::string_view countingRejection =
    "r.id > (SELECT coalesce(max(last_rejection_id), 0) FROM contact_suggestion_rejection_reset)";

}  // namespace

const std::string& PendingSuggestionQuery::sql() {
    static const std::string text =
        "SELECT s.*, (SELECT min(h.address) FROM handle h WHERE h.normalized = s.normalized_value) AS handle_address\n"
        "FROM contact_suggestion s\n"
        "WHERE NOT EXISTS (SELECT 1 FROM contact_name cn\n"
        "                  WHERE cn.normalized_value = s.normalized_value AND cn.display_name IS NOT NULL)\n"
        "  AND NOT EXISTS (SELECT 1 FROM contact_suggestion_rejection r\n"
        "                  JOIN contact_suggestion x ON x.id = r.suggestion_id\n"
        "                  WHERE x.normalized_value = s.normalized_value\n"
        "                    AND lower(x.display_name) = lower(s.display_name)\n"
        "                    AND " +
        std::string(countingRejection) + ")\nORDER BY s.id";
    return text;
}

const std::string& PendingSuggestionQuery::rejectedNameCountSQL() {
    static const std::string text =
        "SELECT count(*) FROM (SELECT DISTINCT x.normalized_value\n"
        "                      FROM contact_suggestion_rejection r\n"
        "                      JOIN contact_suggestion x ON x.id = r.suggestion_id\n"
        "                      WHERE " +
        std::string(countingRejection) + ")";
    return text;
}

std::vector<PendingContactSuggestion> PendingSuggestionQuery::run(Connection& connection) {
    const std::vector<sqlitekit::Row> rows = connection.prepare(sql()).all();
    std::vector<PendingContactSuggestion> pending;
    pending.reserve(rows.size());
    for (const sqlitekit::Row& row : rows) {
        std::optional<ContactSuggestionRecord> record = suggestionRecord(row);
        if (!record) continue;
        pending.push_back({std::move(*record), row.string("handle_address")});
    }
    return pending;
}

std::int64_t PendingSuggestionQuery::rejectedNameCount(Connection& connection) {
    return connection.scalarInt(rejectedNameCountSQL()).value_or(0);
}

std::vector<PendingContactSuggestion> pendingContactSuggestions(Archive& archive) {
    return PendingSuggestionQuery::run(archive.connection);
}

std::int64_t rejectedNameCount(Archive& archive) { return PendingSuggestionQuery::rejectedNameCount(archive.connection); }

void rejectContactSuggestions(Archive& archive, std::span<const std::int64_t> suggestionIDs, ArchiveDate at) {
    requireWritable(archive);
    Connection& connection = archive.connection;
    connection.transaction(Connection::TransactionKind::immediate, [&] {
        sqlitekit::Statement insert =
            connection.prepare("INSERT INTO contact_suggestion_rejection (suggestion_id, created_at) VALUES (?, ?)");
        for (const std::int64_t id : suggestionIDs) {
            if (!contactSuggestion(connection, id)) throw ContactSuggestionError::notFound(id);
            insert.bind(id, secondsSince1970(at)).run();
        }
    });
}

std::optional<std::int64_t> forgetRejectedNames(Archive& archive, ArchiveDate at) {
    requireWritable(archive);
    Connection& connection = archive.connection;
    // One transaction, so that a rejection recorded by another writer between the count and
    // the reset can neither slip under the reset uncounted nor be forgotten unseen.
    return connection.transaction(Connection::TransactionKind::immediate, [&]() -> std::optional<std::int64_t> {
        if (PendingSuggestionQuery::rejectedNameCount(connection) <= 0) return std::nullopt;
        const std::int64_t newestRejection =
            connection.scalarInt("SELECT coalesce(max(id), 0) FROM contact_suggestion_rejection").value_or(0);
        connection.run("INSERT INTO contact_suggestion_rejection_reset (last_rejection_id, created_at) VALUES (?, ?)",
                       newestRejection, secondsSince1970(at));
        return connection.lastInsertRowID();
    });
}

std::optional<std::int64_t> setContactOverrideForValue(Archive& archive, std::string_view normalizedValue,
                                                       std::string_view displayName, ArchiveDate at) {
    requireWritable(archive);
    const std::string name = ReaderText::trimmedWhitespace(displayName);
    if (name.empty()) return std::nullopt;
    requireMatchingForm(normalizedValue);
    Connection& connection = archive.connection;
    return connection.transaction(Connection::TransactionKind::immediate, [&] {
        connection.run("INSERT INTO contact_override (normalized_value, display_name, created_at) VALUES (?, ?, ?)",
                       normalizedValue, name, secondsSince1970(at));
        return std::optional<std::int64_t>(connection.lastInsertRowID());
    });
}

std::ostream& operator<<(std::ostream& out, const PendingContactSuggestion& pending) {
    out << "PendingContactSuggestion{" << pending.record << ", address ";
    if (pending.address) out << '"' << *pending.address << '"'; else out << "none";
    return out << "}";
}

}  // namespace cobaltmere::archive
