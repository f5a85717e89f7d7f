/*
 * Turns people and their phone or e-mail values into rows of a two-table SQLite address book,
 * through the insert of SourceDatabaseBuilder. A caller adds the person first and passes the
 * returned id to addValue, which stores it in record_id to tie the two tables together.
 */
#include "TestSupport/AddressBookBuilder.h"

#include <utility>

namespace cobaltmere::testsupport {

FixtureLayout AddressBookBuilder::currentLayout() {
    return FixtureLayout({
        {"ABPerson",
         {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"First", "TEXT"},
          {"Middle", "TEXT"},
          {"Last", "TEXT"},
          {"Organization", "TEXT"},
          {"Nickname", "TEXT"}},
         ""},
        {"ABMultiValue",
         {{"UID", "INTEGER PRIMARY KEY"},
          {"record_id", "INTEGER"},
          {"property", "INTEGER"},
          {"identifier", "INTEGER"},
          {"label", "INTEGER"},
          {"value", "TEXT"}},
         ""},
    });
}

AddressBookBuilder::AddressBookBuilder(std::filesystem::path path, FixtureLayout layout, FixtureJournal journal)
    : SourceDatabaseBuilder(std::move(path), std::move(layout), journal) {}

std::int64_t AddressBookBuilder::addPerson(const FixtureRow& names) { return insert("ABPerson", names); }

std::int64_t AddressBookBuilder::addValue(std::int64_t personRowID, int property, FixtureValue value) {
    // UID is left out: SQLite numbers an INTEGER PRIMARY KEY column itself when a row omits it.
    return insert("ABMultiValue", {{"record_id", personRowID}, {"property", property}, {"value", std::move(value)}});
}

}  // namespace cobaltmere::testsupport
