/*
 * Reads the pending name suggestions and records the owner's decisions on them. The statements
 * come from NameSQL, and the archive-level reads pass straight to the query functions, which need
 * only a connection. Each writer first checks that the archive is writable, then does its lookups
 * and inserts inside one immediate transaction, so what it checked still holds when it writes.
 * Decisions are added as new rows: forgetting rejections inserts a reset and deletes nothing.
 */
#include "Archive/Reader/SuggestionDecisions.h"

#include "Archive/Reader/NameStatements.h"
#include "Archive/Reader/ReaderText.h"

#include <ostream>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Connection;

}  // namespace

const std::string& PendingSuggestionQuery::sql() { return NameSQL::pendingSuggestions(); }

const std::string& PendingSuggestionQuery::rejectedNameCountSQL() { return NameSQL::rejectedNameCount(); }

std::vector<PendingContactSuggestion> PendingSuggestionQuery::run(Connection& connection) {
    const std::vector<sqlitekit::Row> rows = connection.prepare(sql()).all();
    std::vector<PendingContactSuggestion> pending;
    pending.reserve(rows.size());
    for (const sqlitekit::Row& row : rows) {
        std::optional<ContactSuggestionRecord> record = suggestionRecord(row);
        if (!record) continue;
        // The address is read from the row by its own column name, beside the record that
        // suggestionRecord builds.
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

std::int64_t rejectedNameCount(Archive& archive) {
    return PendingSuggestionQuery::rejectedNameCount(archive.connection);
}

void rejectContactSuggestions(Archive& archive, std::span<const std::int64_t> suggestionIDs, ArchiveDate at) {
    requireWritable(archive);
    Connection& connection = archive.connection;
    connection.transaction(Connection::TransactionKind::immediate, [&] {
        // Prepared once and bound again for each id.
        sqlitekit::Statement insert =
            connection.prepare(NameSQL::insertRejection);
        for (const std::int64_t id : suggestionIDs) {
            // Checked just before each insert, so an unknown id may turn up after earlier ones
            // were written; the exception leaves the transaction, which undoes those rows.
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
        // With rejections 3, 4 and 7 the reset names 7: all three stop counting, while a later
        // rejection 8 counts again.
        const std::int64_t newestRejection =
            connection.scalarInt(NameSQL::newestRejectionID).value_or(0);
        connection.run(NameSQL::insertRejectionReset, newestRejection, secondsSince1970(at));
        // Read before the transaction ends, while the reset is still this connection's latest
        // insert.
        return connection.lastInsertRowID();
    });
}

std::optional<std::int64_t> setContactOverrideForValue(Archive& archive, std::string_view normalizedValue,
                                                       std::string_view displayName, ArchiveDate at) {
    requireWritable(archive);
    const std::string name = ReaderText::trimmedWhitespace(displayName);
    // A blank name returns before the matching form is looked at, so noMatchingForm can arise only
    // when there is a name to store.
    if (name.empty()) return std::nullopt;
    requireMatchingForm(normalizedValue);
    Connection& connection = archive.connection;
    return connection.transaction(Connection::TransactionKind::immediate, [&] {
        connection.run(NameSQL::insertOverride, normalizedValue, name, secondsSince1970(at));
        return std::optional<std::int64_t>(connection.lastInsertRowID());
    });
}

std::ostream& operator<<(std::ostream& out, const PendingContactSuggestion& pending) {
    out << "PendingContactSuggestion{" << pending.record << ", address ";
    out << (pending.address ? '"' + *pending.address + '"' : std::string("none"));
    return out << "}";
}

}  // namespace cobaltmere::archive
