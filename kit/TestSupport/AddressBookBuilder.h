#pragma once

#include "TestSupport/SourceDatabaseBuilder.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace cobaltmere::testsupport {

// Writes a phone's "AddressBook.sqlitedb": people in ABPerson (ROWID and the name columns
// First, Middle, Last, Organization, Nickname) and their phone numbers and e-mail addresses
// in ABMultiValue (UID, record_id, property, identifier, label, value).
class AddressBookBuilder : public SourceDatabaseBuilder {
public:
    static constexpr int phoneProperty = 3;
    static constexpr int emailProperty = 4;

    static FixtureLayout currentLayout();

    explicit AddressBookBuilder(std::filesystem::path path, FixtureLayout layout = currentLayout(),
                                FixtureJournal journal = FixtureJournal::rollback);

    // A person with the given name columns, e.g. {{"First", "Ann"}, {"Last", "Lee"}}; returns the ROWID.
    std::int64_t addPerson(const FixtureRow& names);
    // One value of a person; returns its UID.
    std::int64_t addValue(std::int64_t personRowID, int property, FixtureValue value);
    std::int64_t addPhone(std::int64_t personRowID, FixtureValue value) {
        return addValue(personRowID, phoneProperty, std::move(value));
    }
    std::int64_t addEmail(std::int64_t personRowID, FixtureValue value) {
        return addValue(personRowID, emailProperty, std::move(value));
    }
};

}  // namespace cobaltmere::testsupport
