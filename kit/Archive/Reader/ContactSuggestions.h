#pragma once

#include "Archive/Archive.h"
#include "Archive/Reader/ReaderModels.h"
#include "SQLiteKit/Connection.h"
#include "SQLiteKit/Row.h"

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The name suggestion store: names that name finding proposes for the addresses of the
// archive, and the owner's acceptance of one of them. Suggestions live in the append-only
// table contact_suggestion; an acceptance is a new contact_override row that carries the
// suggestion's id. Nothing here updates or deletes a row.
//
// Every operation runs on the given archive's own connection, on the caller's thread (each
// writer opens its own read-write Archive; an Archive is not shared between threads), and
// throws the connection's SQLiteError unchanged besides the errors named below.
namespace cobaltmere::archive {

// One suggestion to store.
struct NewContactSuggestion {
    // The address's matching form, as ContactNormalizer makes it.
    std::string normalizedValue{};
    std::string displayName{};
    // The name-finding source's word ("addressbook", "text", "llm"…); stored as given.
    std::string source{};
    // Why the name was proposed.
    std::string evidence{};
    // From 0 to 1; stored clamped to that range, and as 0 when it is not a finite number.
    double confidence = 0;
    // The source matched this very address.
    bool exactMatch = false;

    friend bool operator==(const NewContactSuggestion&, const NewContactSuggestion&) = default;
};

// One stored contact_suggestion row.
struct ContactSuggestionRecord {
    std::int64_t id = 0;
    std::string normalizedValue{};
    std::string displayName{};
    std::string source{};
    std::string evidence{};
    double confidence = 0;
    bool exactMatch = false;
    // The name-finding run that first stored the row.
    std::string runID{};
    // Seconds since 1970, as stored.
    double createdAt = 0;

    friend bool operator==(const ContactSuggestionRecord&, const ContactSuggestionRecord&) = default;
};

// The state of one matching form's name.
struct CurrentContactName {
    // The name the contact_name view gives; absent when it has no row or a NULL name.
    std::optional<std::string> displayName{};
    // The newest contact_override row of the value, when that row carries a name.
    std::optional<std::int64_t> overrideID{};
    // That row's suggestion, when it counts (as overrideID) and came from an acceptance.
    std::optional<std::int64_t> suggestionID{};

    friend bool operator==(const CurrentContactName&, const CurrentContactName&) = default;
};

// Why a name decision was refused. what() is the sentence.
class ContactSuggestionError : public std::exception {
public:
    enum class Kind {
        notFound,        // "there is no contact suggestion <id>"
        readOnly,        // "the archive is open read-only"
        noMatchingForm,  // "an address without digits or an at sign cannot be given a name"
    };

    static ContactSuggestionError notFound(std::int64_t suggestionID);
    static ContactSuggestionError readOnly();
    // A name kept under the empty matching form would be the name of every address that has
    // one (every alphanumeric sender at once), so no decision is recorded under it.
    static ContactSuggestionError noMatchingForm();

    Kind kind() const { return kind_; }
    // The suggestion id of notFound; 0 otherwise.
    std::int64_t suggestionID() const { return suggestionID_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ContactSuggestionError& lhs, const ContactSuggestionError& rhs) {
        return lhs.kind_ == rhs.kind_ && lhs.suggestionID_ == rhs.suggestionID_;
    }

private:
    ContactSuggestionError(Kind kind, std::int64_t suggestionID, std::string description)
        : kind_(kind), suggestionID_(suggestionID), description_(std::move(description)) {}

    Kind kind_;
    std::int64_t suggestionID_;
    std::string description_;
};

// The row rule: a contact_suggestion row (selected with "*", possibly with more columns) as a
// record. Absent when id, normalized_value, display_name or source is missing or NULL; a NULL
// evidence or run_id reads as empty text, a NULL confidence or created_at as 0, exact_match
// as true only when it is a non-zero integer.
std::optional<ContactSuggestionRecord> suggestionRecord(const sqlitekit::Row& row);

// Stores the suggestions of one name-finding run, all or none, in one IMMEDIATE transaction,
// and returns one id per suggestion in input order. A suggestion equal to a stored one in
// value, name and source (compared exactly, letter case included) is not stored again: the
// stored row's id stands for it and the stored row keeps its own evidence, confidence, run
// and date. Equal suggestions within one call therefore share one id.
// Throws ContactSuggestionError::readOnly on a read-only archive, even for an empty list.
std::vector<std::int64_t> addContactSuggestions(Archive& archive, std::span<const NewContactSuggestion> suggestions,
                                                std::string_view runID, ArchiveDate at);

// Every stored suggestion, or those of one matching form, in ascending id order. Rows the
// row rule refuses are left out. Works in both open modes.
std::vector<ContactSuggestionRecord> contactSuggestions(Archive& archive,
                                                        const std::optional<std::string>& normalizedValue);

// The suggestion with this id; absent when there is no row or the row rule refuses it.
std::optional<ContactSuggestionRecord> contactSuggestion(Archive& archive, std::int64_t suggestionID);
std::optional<ContactSuggestionRecord> contactSuggestion(sqlitekit::Connection& connection,
                                                         std::int64_t suggestionID);

// The name in force for a matching form and the override row behind it. Works in both modes.
CurrentContactName currentContactName(Archive& archive, std::string_view normalizedValue);

// Records the owner's acceptance of a suggestion under its own name: one new contact_override
// row carrying the suggestion's id, in an IMMEDIATE transaction; returns that row's id. Never
// checks earlier decisions: accepting twice appends two rows, the newest in force.
// Throws ContactSuggestionError readOnly, notFound (nothing written) or noMatchingForm (a
// suggestion stored under the empty matching form).
std::int64_t acceptContactSuggestion(Archive& archive, std::int64_t suggestionID, ArchiveDate at);

// Accepts several suggestions, in order, as acceptContactSuggestion accepts one, in one
// IMMEDIATE transaction (one write to disk for the lot); returns the new rows' ids in order.
// Stops at the first refusal or database error and throws it: the acceptances before it are
// kept, unless SQLite itself rolled the transaction back. Throws readOnly before writing.
std::vector<std::int64_t> acceptContactSuggestions(Archive& archive, std::span<const std::int64_t> suggestionIDs,
                                                   ArchiveDate at);

// Shared by the name decisions: throws ContactSuggestionError::readOnly for a read-only
// archive, and noMatchingForm for an empty matching form.
void requireWritable(const Archive& archive);
void requireMatchingForm(std::string_view normalizedValue);

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const ContactSuggestionRecord& record);
std::ostream& operator<<(std::ostream& out, const CurrentContactName& name);

}  // namespace cobaltmere::archive
