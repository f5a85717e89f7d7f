#pragma once

#include "Archive/Archive.h"
#include "Archive/Reader/ReaderModels.h"
#include "SQLiteKit/Connection.h"

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

// The owner's renames: a name of their own for an address, shown across the whole archive in
// place of the phone's contact name. Each rename is a new row of the append-only table
// contact_override under the address's matching form; the row with the highest id is in
// force, and a row without a name clears the rename. The phone's contacts are never changed.
namespace cobaltmere::archive {

// Where the name of one address comes from, for the rename sheet.
struct ContactNameSources {
    // As the caller passed it.
    std::string address{};
    // Its matching form under the current locale's phone rules.
    std::string normalizedValue{};
    // The name of the newest contact_override row; absent when there is none or it carries no
    // name (NULL or empty).
    std::optional<std::string> overrideName{};
    // The name of the matching form in the newest address-book snapshot that lists it (its
    // lowest row there); absent when none or NULL; an empty name is kept as it is.
    std::optional<std::string> contactsName{};
    // contact_override rows of the matching form, clearing rows included.
    std::int64_t overrideRows = 0;

    // overrideName when present, else contactsName.
    std::optional<std::string> resolvedName() const { return overrideName ? overrideName : contactsName; }
    // resolvedName, else the address's display form.
    std::string displayName() const;
    // False after a clearing row, even though overrideRows is then above 0.
    bool hasOverride() const { return overrideName.has_value(); }

    friend bool operator==(const ContactNameSources&, const ContactNameSources&) = default;
};

// Reads the name sources of `address` on `connection` with three statements; throws its
// SQLiteError. The archive reader's contactNameSources runs this in its turn.
ContactNameSources readContactNameSources(sqlitekit::Connection& connection, std::string_view address);

// Records a rename of `address` for the whole archive: one contact_override row under its
// matching form, in an IMMEDIATE transaction, with the name trimmed of white space and line
// breaks; an absent or blank name stores a clearing row. Saving the name in force again still
// appends a row. The caller then has the reader refresh its names.
//
// Throws ContactSuggestionError::noMatchingForm for an address whose matching form is empty
// (no digits and no at sign), since a name kept under the empty form would rename every such
// address at once. On a read-only archive the connection refuses the insert with its
// SQLiteError. Nothing is written when it throws.
void setContactOverride(Archive& archive, std::string_view address, const std::optional<std::string>& displayName,
                        ArchiveDate at = std::chrono::time_point_cast<ArchiveDate::duration>(
                            std::chrono::system_clock::now()));

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const ContactNameSources& sources);

}  // namespace cobaltmere::archive
