/*
 * Turns an address book database into a flat list of names paired with normalised phone numbers
 * and e-mail addresses. The constructor prepares the staged file, opens it and checks the two
 * required tables, so contacts() can rely on them. One joined query delivers a row per value, and
 * each row either becomes a contact or is dropped on its own.
 */
#include "MessageSource/Readers/AddressBookReader.h"

#include "MessageSource/Readers/SMSDatabaseError.h"
#include "MessageSource/Readers/StagedCopy.h"
#include "SQLiteKit/OpenOptions.h"

#include <algorithm>
#include <set>

namespace cobaltmere::messagesource {

namespace {

sqlitekit::Connection openStagedAddressBook(const std::filesystem::path& path) {
    // Must come before the open: SQLite does not read a "-wal" through an immutable connection, so
    // rows still in the log would be missed.
    stagedcopy::foldLogIfPresent(path);
    sqlitekit::Connection connection(path.string(), sqlitekit::OpenOptions::immutableReader());
    std::vector<std::string> names = connection.tableNames();
    // Checked in this order, so a database lacking both tables is reported as missing ABPerson.
    for (const char* required : {"ABPerson", "ABMultiValue"}) {
        if (std::find(names.begin(), names.end(), required) == names.end()) {
            connection.close();
            throw SMSDatabaseError::missingTable(required);
        }
    }
    return connection;
}

// Spaces and tabs only: a line break inside a name is the owner's and stays.
std::string trimmedName(const std::optional<std::string>& text) {
    if (!text) return {};
    std::size_t first = text->find_first_not_of(" \t");
    // Text made up of blanks alone counts as no name. Past this point a non-blank character
    // exists, so `last` is a valid index: " Ann " gives first 1 and last 3, hence three
    // characters.
    if (first == std::string::npos) return {};
    std::size_t last = text->find_last_not_of(" \t");
    return text->substr(first, last - first + 1);
}

}  // namespace

AddressBookReader::AddressBookReader(const std::filesystem::path& stagedCopy)
    : connection_(openStagedAddressBook(stagedCopy)) {}

std::vector<AddressBookContact> AddressBookReader::contacts(const PhoneNumberNormalizer& phones) {
    std::vector<std::string> columnList = connection_.columnNames("ABPerson");
    std::set<std::string> columns(columnList.begin(), columnList.end());
    // A column that is absent becomes a literal NULL under the same alias, so the query still
    // prepares and the row lookups below need no special case.
    auto column = [&](const std::string& name) { return columns.contains(name) ? "p." + name : std::string("NULL"); };

    const std::string sql = "SELECT p.ROWID AS record, " + column("First") + " AS first, " + column("Middle") +
                            " AS middle, " + column("Last") + " AS last,\n       " + column("Organization") +
                            " AS organization, " + column("Nickname") +
                            " AS nickname,\n       v.property AS property, v.value AS value\n"
                            "FROM ABMultiValue v JOIN ABPerson p ON p.ROWID = v.record_id\n"
                            "WHERE v.property IN (" +
                            std::to_string(phoneProperty) + ", " + std::to_string(emailProperty) +
                            ") AND v.value IS NOT NULL\nORDER BY p.ROWID, v.UID";

    std::vector<AddressBookContact> contacts;
    for (const sqlitekit::Row& row : connection_.prepare(sql).all()) {
        std::optional<std::int64_t> record = row.int64("record");
        if (!record) continue;
        std::optional<std::string> value = row.string("value");
        if (!value) continue;

        std::string personal;
        // Blank parts are skipped before the separator is added, so "Ann", a blank middle name and
        // "Lee" give "Ann Lee" with one space.
        for (const char* part : {"first", "middle", "last"}) {
            std::string piece = trimmedName(row.string(part));
            if (piece.empty()) continue;
            if (!personal.empty()) personal += ' ';
            personal += piece;
        }
        std::string displayName = personal;
        // Organisation and then nickname are consulted only when all three personal parts are
        // blank.
        if (displayName.empty()) displayName = trimmedName(row.string("organization"));
        if (displayName.empty()) displayName = trimmedName(row.string("nickname"));
        if (displayName.empty()) continue;

        std::string normalized = ContactNormalizer::normalize(*value, phones);
        if (normalized.empty()) continue;

        // The query admits just the two property numbers, so whatever is not e-mail is a phone
        // number.
        ContactNormalizer::Kind kind =
            row.int64("property") == emailProperty ? ContactNormalizer::Kind::email : ContactNormalizer::Kind::phone;
        contacts.push_back(AddressBookContact{*record, std::move(displayName), std::move(normalized), kind});
    }
    return contacts;
}

void AddressBookReader::close() { connection_.close(); }

}  // namespace cobaltmere::messagesource
