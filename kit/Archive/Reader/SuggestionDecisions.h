#pragma once

#include "Archive/Archive.h"
#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/ReaderModels.h"
#include "SQLiteKit/Connection.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The owner's other decisions about name suggestions (rejecting names, forgetting the
// rejections, typing a name) and the two questions the review of suggestions asks: which
// suggestions still wait for a decision, and how many addresses have a rejected name.
//
// The rules the reads rest on:
// - A rejection counts when its id is above the last_rejection_id of every reset row, so a
//   reset makes every earlier rejection stop counting.
// - A rejection rejects a name for an address, not a row: it applies to every suggestion of
//   the same matching form whose name is equal after SQLite's lower(), whatever its source or
//   run, later ones included.
// - A suggestion is pending while its address has no name in force (no named row in the
//   contact_name view) and no counting rejection rejects its name.
//
// Writers run on the given archive's connection and throw ContactSuggestionError or the
// connection's SQLiteError; each writes its rows in one IMMEDIATE transaction, or none.
namespace cobaltmere::archive {

// A suggestion waiting for the owner's decision.
struct PendingContactSuggestion {
    ContactSuggestionRecord record{};
    // The smallest address (SQLite's text order) among the handles of the matching form;
    // absent when no handle has it.
    std::optional<std::string> address{};

    friend bool operator==(const PendingContactSuggestion&, const PendingContactSuggestion&) = default;
};

// The shared statements behind both questions; they run on any connection, read-only
// included, and throw its SQLiteError.
namespace PendingSuggestionQuery {

// The statement listing the pending suggestions (no bound values).
const std::string& sql();
// The statement counting the matching forms with at least one counting rejection.
const std::string& rejectedNameCountSQL();

// Every pending suggestion, ascending by id; one address may appear several times, with
// different names or the same name from different sources. Rows the row rule refuses are
// left out.
std::vector<PendingContactSuggestion> run(sqlitekit::Connection& connection);
// How many matching forms have a counting rejection (two rejected names of one address
// count once).
std::int64_t rejectedNameCount(sqlitekit::Connection& connection);

}  // namespace PendingSuggestionQuery

// The same two reads on the archive's own connection, in either open mode.
std::vector<PendingContactSuggestion> pendingContactSuggestions(Archive& archive);
std::int64_t rejectedNameCount(Archive& archive);

// Rejects the names of the given suggestions: one contact_suggestion_rejection row per id, in
// order (an id given twice gets two rows). Throws readOnly, or notFound for the first id
// without a suggestion, in which case no rejection of the call is kept. An empty list writes
// nothing.
void rejectContactSuggestions(Archive& archive, std::span<const std::int64_t> suggestionIDs, ArchiveDate at);

// Forgets every rejection recorded so far: one reset row naming the newest rejection id.
// Returns its id, or absent (and writes nothing) when no name counts as rejected.
// Throws readOnly.
std::optional<std::int64_t> forgetRejectedNames(Archive& archive, ArchiveDate at);

// Stores a name the owner typed or edited for an already computed matching form (taken as
// given, not normalised again): one contact_override row without a suggestion id. The name is
// trimmed of white space and line breaks; an empty result writes nothing and gives absent
// (this never clears a name). Returns the new row's id.
// Throws readOnly, or noMatchingForm for an empty matching form.
std::optional<std::int64_t> setContactOverrideForValue(Archive& archive, std::string_view normalizedValue,
                                                       std::string_view displayName, ArchiveDate at);

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const PendingContactSuggestion& pending);

}  // namespace cobaltmere::archive
