#pragma once

#include "MessageSource/Contacts/ContactNormalizer.h"
#include "MessageSource/PhoneNumberNormalizer.h"
#include "SQLiteKit/Connection.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cobaltmere::messagesource {

// One phone number or e-mail address of a person with a usable name.
struct AddressBookContact {
    // The person's ROWID in ABPerson.
    std::int64_t recordID = 0;
    // Never empty.
    std::string displayName;
    // The value in its matching form (ContactNormalizer::normalize); never empty.
    std::string normalizedValue;
    // Follows the value's property number, not its form.
    ContactNormalizer::Kind kind = ContactNormalizer::Kind::phone;

    friend bool operator==(const AddressBookContact&, const AddressBookContact&) = default;
};

// Reads a staged copy of the phone's "AddressBook.sqlitedb": people in ABPerson, their phone
// numbers (property 3) and e-mail addresses (property 4) in ABMultiValue. Like the Messages
// reader it folds a non-empty "-wal" into the copy first and then reads it immutable; name
// columns an address book lacks read as NULL. Used by one task at a time.
class AddressBookReader {
public:
    static constexpr int phoneProperty = 3;
    static constexpr int emailProperty = 4;

    // Throws SMSDatabaseError missingTable naming "ABPerson" or "ABMultiValue"; SQLite errors
    // of folding the log or opening propagate. No reader exists after a failure.
    explicit AddressBookReader(const std::filesystem::path& stagedCopy);
    AddressBookReader(const AddressBookReader&) = delete;
    AddressBookReader& operator=(const AddressBookReader&) = delete;

    // Every value of every named person, by person ROWID and then the value's UID; nothing is
    // merged. Rows without a record id, a value, any name, or a non-empty matching form are
    // left out. Throws the SQLite error of reading; no partial list.
    std::vector<AddressBookContact> contacts(const PhoneNumberNormalizer& phones);

    // Closes the connection; the reader must not be used afterwards.
    void close();

private:
    sqlitekit::Connection connection_;
};

}  // namespace cobaltmere::messagesource
