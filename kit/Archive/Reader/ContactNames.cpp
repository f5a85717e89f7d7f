/*
 * Gathers the names known for a contact address and records names that override them. Reading and
 * writing both first turn the address into one normalized form and use it as the database key, so
 * differently written forms of an address can meet in the same rows. Reading collects the
 * override, the contacts name and the number of override rows separately, and leaves the choice
 * between them to the returned value.
 */
#include "Archive/Reader/ContactNames.h"

#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/NameStatements.h"
#include "Archive/Reader/ReaderText.h"
#include "MessageSource/Contacts/ContactNormalizer.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"

#include <ostream>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Connection;
namespace ContactNormalizer = messagesource::ContactNormalizer;

// Lookup and insert must both go through this function, or an override would be stored under a key
// that reading does not ask for.
std::string matchingForm(std::string_view address) {
    return ContactNormalizer::normalize(address, ContactNormalizer::localPhones());
}

}  // namespace

// The fallback formats the address as the caller gave it, not the normalized value.
std::string ContactNameSources::displayName() const {
    if (auto name = resolvedName()) return *name;
    return messagesource::PhoneNumberFormatter::format(address);
}

ContactNameSources readContactNameSources(Connection& connection, std::string_view address) {
    ContactNameSources sources{.address = std::string(address), .normalizedValue = matchingForm(address)};
    const std::string& value = sources.normalizedValue;
    if (const auto rows = connection.query(NameSQL::overrideNameInForce, value);
        !rows.empty()) {
        // An empty name is a clearing row as much as a NULL one.
        if (auto name = rows.front().string("display_name"); name && !name->empty()) sources.overrideName = name;
    }
    if (const auto rows = connection.query(NameSQL::contactsName, value);
        !rows.empty()) {
        sources.contactsName = rows.front().string("display_name");
    }
    // Counted separately from the name, so a cleared override can still be told from one that
    // never existed.
    sources.overrideRows =
        connection.scalarInt(NameSQL::overrideCount, value).value_or(0);
    return sources;
}

void setContactOverride(Archive& archive, std::string_view address, const std::optional<std::string>& displayName,
                        ArchiveDate at) {
    std::optional<std::string> name;
    if (displayName) {
        // An absent, empty or all-whitespace name leaves the optional empty, and the row inserted
        // below then clears the override.
        if (std::string trimmed = ReaderText::trimmedWhitespace(*displayName); !trimmed.empty()) name = trimmed;
    }
    const std::string value = matchingForm(address);
    // Checked before the database is used, so a refused address leaves no row behind.
    requireMatchingForm(value);
    Connection& connection = archive.connection;
    // Compiled before the transaction begins, so that a read-only archive refuses with the
    // authorizer's own sentence about the insert.
    sqlitekit::Statement insert =
        connection.prepare(NameSQL::insertOverride);
    // An immediate transaction claims SQLite's write lock at the start rather than at the insert.
    connection.transaction(Connection::TransactionKind::immediate,
                           [&] { insert.bind(value, name, secondsSince1970(at)).run(); });
}

std::ostream& operator<<(std::ostream& out, const ContactNameSources& sources) {
    out << "ContactNameSources{address \"" << sources.address << "\", value \"" << sources.normalizedValue
        << "\", override ";
    // Names are printed in quotes, so a contact really called none differs from a missing name.
    out << (sources.overrideName ? '"' + *sources.overrideName + '"' : std::string("none"));
    out << ", contacts ";
    out << (sources.contactsName ? '"' + *sources.contactsName + '"' : std::string("none"));
    return out << ", rows " << sources.overrideRows << "}";
}

}  // namespace cobaltmere::archive
