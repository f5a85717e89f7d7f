/*
 * Stores proposed contact names, reads them back and turns chosen ones into renames, with the SQL
 * itself kept in NameSQL. A proposal enters through addContactSuggestions, comes back through
 * suggestionRecord, the one place where a row becomes a record, and is copied into an override row
 * by insertAcceptance, which both the single and the batch acceptance share. currentContactName
 * then tells which name is in force and which override and suggestion stand behind it. The writing
 * functions first refuse a read-only archive, then work inside one immediate transaction on the
 * archive's own connection, whose last insert id they read straight after an insert.
 */
#include "Archive/Reader/ContactSuggestions.h"

#include "Archive/Reader/NameStatements.h"

#include <cmath>
#include <exception>
#include <ostream>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Connection;

// A NaN would be bound as NULL and break the NOT NULL column, failing the whole run's
// suggestions for one bad score; an infinite score is no better a measure, so both count as 0.
double storedConfidence(double confidence) {
    // Negative scores end as 0 too, so -0.2 is stored as 0, 0.85 stays as it is and 1.7 becomes 1.
    if (!std::isfinite(confidence) || confidence <= 0) return 0;
    return confidence > 1 ? 1 : confidence;
}

}  // namespace

ContactSuggestionError ContactSuggestionError::notFound(std::int64_t suggestionID) {
    return {Kind::notFound, suggestionID, "there is no contact suggestion " + std::to_string(suggestionID)};
}

ContactSuggestionError ContactSuggestionError::readOnly() {
    return {Kind::readOnly, 0, "the archive is open read-only"};
}

ContactSuggestionError ContactSuggestionError::noMatchingForm() {
    return {Kind::noMatchingForm, 0, "an address without digits or an at sign cannot be given a name"};
}

// Writers call this before they open a transaction, so the caller gets this error and not the one
// SQLite gives for a refused write.
void requireWritable(const Archive& archive) {
    if (archive.mode == Archive::Mode::readOnly) throw ContactSuggestionError::readOnly();
}

void requireMatchingForm(std::string_view normalizedValue) {
    if (normalizedValue.empty()) throw ContactSuggestionError::noMatchingForm();
}

std::optional<ContactSuggestionRecord> suggestionRecord(const sqlitekit::Row& row) {
    auto id = row.int64("id");
    auto normalizedValue = row.string("normalized_value");
    auto displayName = row.string("display_name");
    auto source = row.string("source");
    // These four must be present before the record below takes their contents; the other columns
    // have a fallback instead.
    if (!id || !normalizedValue || !displayName || !source) return std::nullopt;
    return ContactSuggestionRecord{
        .id = *id,
        .normalizedValue = std::move(*normalizedValue),
        .displayName = std::move(*displayName),
        .source = std::move(*source),
        .evidence = row.string("evidence").value_or(""),
        .confidence = row.real("confidence").value_or(0),
        .exactMatch = !row.isNull("exact_match") && row.int64("exact_match").value_or(0) != 0,
        .runID = row.string("run_id").value_or(""),
        .createdAt = row.real("created_at").value_or(0),
    };
}

std::vector<std::int64_t> addContactSuggestions(Archive& archive, std::span<const NewContactSuggestion> suggestions,
                                                std::string_view runID, ArchiveDate at) {
    requireWritable(archive);
    Connection& connection = archive.connection;
    // IMMEDIATE takes the write lock at the start, so no other connection can insert an equal
    // suggestion between the look-up and the insert.
    return connection.transaction(Connection::TransactionKind::immediate, [&] {
        std::vector<std::int64_t> ids;
        ids.reserve(suggestions.size());
        // The look-up runs inside the transaction, so an equal suggestion inserted earlier in
        // this call is found like one stored by an earlier run.
        sqlitekit::Statement find = connection.prepare(NameSQL::findStoredSuggestion);
        sqlitekit::Statement insert = connection.prepare(NameSQL::insertSuggestion);
        for (const NewContactSuggestion& suggestion : suggestions) {
            find.bind(suggestion.normalizedValue, suggestion.displayName, suggestion.source);
            const std::optional<sqlitekit::Row> stored = find.step();
            // The statement has to be reset before the next round can bind new values to it. The
            // row in stored is read after this, so it must not depend on the statement's position.
            find.reset();
            if (stored) {
                // With two equal suggestions in one call, the first is inserted, say as row 12,
                // and the second finds row 12 here, so the result holds 12 twice and stays in step
                // with the input.
                if (const auto id = stored->int64("id")) {
                    ids.push_back(*id);
                    continue;
                }
            }
            insert
                .bind(suggestion.normalizedValue, suggestion.displayName, suggestion.source, suggestion.evidence,
                      storedConfidence(suggestion.confidence), suggestion.exactMatch, std::string(runID),
                      secondsSince1970(at))
                .run();
            // Must follow the insert directly, since another insert on this connection would
            // change the value.
            ids.push_back(connection.lastInsertRowID());
        }
        return ids;
    });
}

std::vector<ContactSuggestionRecord> contactSuggestions(Archive& archive,
                                                        const std::optional<std::string>& normalizedValue) {
    // An absent value lists everything, while an empty string is a value like any other and asks
    // for the rows stored under the empty matching form.
    const std::vector<sqlitekit::Row> rows =
        normalizedValue
            ? archive.connection.query(NameSQL::suggestionsOfValue, *normalizedValue)
            : archive.connection.query(NameSQL::allSuggestions);
    std::vector<ContactSuggestionRecord> records;
    records.reserve(rows.size());
    for (const sqlitekit::Row& row : rows) {
        if (auto record = suggestionRecord(row)) records.push_back(std::move(*record));
    }
    return records;
}

// Takes the connection rather than the archive so that insertAcceptance can read the suggestion
// inside the transaction it is already part of.
std::optional<ContactSuggestionRecord> contactSuggestion(Connection& connection, std::int64_t suggestionID) {
    sqlitekit::Statement statement = connection.prepare(NameSQL::suggestionByID);
    const std::optional<sqlitekit::Row> row = statement.bind(suggestionID).step();
    if (!row) return std::nullopt;
    return suggestionRecord(*row);
}

std::optional<ContactSuggestionRecord> contactSuggestion(Archive& archive, std::int64_t suggestionID) {
    return contactSuggestion(archive.connection, suggestionID);
}

// The name comes from one query and the ids from another, so a name can be present with both ids
// absent, as when it comes from the phone's contacts.
CurrentContactName currentContactName(Archive& archive, std::string_view normalizedValue) {
    Connection& connection = archive.connection;
    const std::string value(normalizedValue);
    const std::vector<sqlitekit::Row> newest = connection.query(NameSQL::newestOverride, value);
    const std::vector<sqlitekit::Row> named =
        connection.query(NameSQL::nameOfValue, value);
    CurrentContactName current;
    if (!named.empty()) current.displayName = named.front().string("display_name");
    // A newest row without a name is a cleared rename: the rows before it no longer count.
    if (!newest.empty() && !newest.front().isNull("display_name")) {
        // If row 9 clears the name that row 8 gave, row 9 is the newest and both ids stay absent,
        // although row 8 still carries a name.
        current.overrideID = newest.front().int64("id");
        current.suggestionID = newest.front().int64("suggestion_id");
    }
    return current;
}

namespace {

// One acceptance, inside the caller's transaction.
std::int64_t insertAcceptance(Connection& connection, std::int64_t suggestionID, ArchiveDate at) {
    const std::optional<ContactSuggestionRecord> suggestion = contactSuggestion(connection, suggestionID);
    // A row that suggestionRecord refuses also arrives here as absent, so it is reported as not
    // found just like an unknown id.
    if (!suggestion) throw ContactSuggestionError::notFound(suggestionID);
    // Needed here because addContactSuggestions stores a suggestion without checking that its
    // matching form is filled.
    requireMatchingForm(suggestion->normalizedValue);
    connection.run(NameSQL::insertAcceptance, suggestion->normalizedValue, suggestion->displayName,
                   secondsSince1970(at), suggestion->id);
    return connection.lastInsertRowID();
}

}  // namespace

std::int64_t acceptContactSuggestion(Archive& archive, std::int64_t suggestionID, ArchiveDate at) {
    requireWritable(archive);
    Connection& connection = archive.connection;
    // An exception from insertAcceptance passes straight through the transaction, unlike in the
    // batch below, because there is no earlier acceptance to keep.
    return connection.transaction(Connection::TransactionKind::immediate,
                                  [&] { return insertAcceptance(connection, suggestionID, at); });
}

std::vector<std::int64_t> acceptContactSuggestions(Archive& archive, std::span<const std::int64_t> suggestionIDs,
                                                   ArchiveDate at) {
    requireWritable(archive);
    if (suggestionIDs.empty()) return {};
    Connection& connection = archive.connection;
    std::vector<std::int64_t> rows;
    // Kept outside the lambda so that the error outlives the transaction and can be thrown once
    // the earlier acceptances are committed.
    std::exception_ptr failure;
    connection.transaction(Connection::TransactionKind::immediate, [&] {
        for (std::int64_t suggestionID : suggestionIDs) {
            try {
                rows.push_back(insertAcceptance(connection, suggestionID, at));
            } catch (...) {
                // A failure SQLite has already rolled back leaves nothing to keep.
                if (!connection.isInTransaction()) throw;
                // Returning normally lets the transaction commit, where throwing would undo the
                // rows before this one. For the ids 4, 99 and 5 with no suggestion 99, the
                // acceptance of 4 is kept, 5 is not tried and the caller gets notFound for 99.
                failure = std::current_exception();
                return;
            }
        }
    });
    // Reached after the transaction has ended normally. The ids gathered in rows are lost to the
    // caller on this path, though their rows are stored.
    if (failure) std::rethrow_exception(failure);
    return rows;
}

std::ostream& operator<<(std::ostream& out, const ContactSuggestionRecord& record) {
    return out << "ContactSuggestionRecord{id " << record.id << ", value \"" << record.normalizedValue
               << "\", name \"" << record.displayName << "\", source \"" << record.source << "\", evidence \""
               << record.evidence << "\", confidence " << record.confidence << ", exact "
               << (record.exactMatch ? "yes" : "no") << ", run \"" << record.runID << "\", at " << record.createdAt
               << "}";
}

std::ostream& operator<<(std::ostream& out, const CurrentContactName& name) {
    out << "CurrentContactName{name ";
    // The quotes tell a contact named none from an absent name.
    out << (name.displayName ? '"' + *name.displayName + '"' : std::string("none"));
    out << ", override ";
    out << (name.overrideID ? std::to_string(*name.overrideID) : "none");
    out << ", suggestion ";
    out << (name.suggestionID ? std::to_string(*name.suggestionID) : "none");
    return out << "}";
}

}  // namespace cobaltmere::archive
