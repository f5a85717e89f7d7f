/*
 * Maps each place identifier to its stored word, label and two flags through one constant table,
 * and finds the identifier for a stored word by searching that table. The enumerator's value is
 * the row index, so the enumeration, the table and the list of all identifiers must change
 * together. JSON encoding and decoding use the same two word lookups.
 */
#include "Enrichment/ContactSourceID.h"

#include <nlohmann/json.hpp>

#include <string>

namespace cobaltmere::enrichment {

namespace {

struct Facts {
    std::string_view raw;
    std::string_view label;
    bool addressBook;
    bool network;
};

// In enumeration order.
constexpr std::array<Facts, 7> facts{{
    {"addressbook", "Backup contacts", true, false},
    {"macos", "Mac Contacts", true, false},
    {"m365-contacts", "Microsoft 365 contacts", true, true},
    {"vcard", "Contact card in a message", false, false},
    {"m365-mail", "Microsoft 365 mail", false, true},
    {"text", "Message text", false, false},
    {"llm", "Language model", false, true},
}};

// The index is not checked, so id must be one of the enumerators; m365Mail, value 4, reads the
// fifth row.
const Facts& factsOf(ContactSourceID id) { return facts[static_cast<std::size_t>(id)]; }

}  // namespace

std::string_view rawValue(ContactSourceID id) { return factsOf(id).raw; }

std::optional<ContactSourceID> contactSourceIDFromRawValue(std::string_view word) {
    // Read for every stored suggestion; the length and first letter rule out nearly every
    // other word before the bytes are compared.
    for (ContactSourceID id : allContactSourceIDs()) {
        const std::string_view raw = rawValue(id);
        // The size test must come first: no raw word is empty, so an empty word fails there and
        // front() is never called on it. "vcard" matches "macos" in size and drops out at the
        // first letter.
        if (raw.size() == word.size() && raw.front() == word.front() && raw == word) return id;
    }
    return std::nullopt;
}

std::string_view label(ContactSourceID id) { return factsOf(id).label; }
std::string_view logName(ContactSourceID id) {
    return id == ContactSourceID::macContacts ? std::string_view("contacts-folder") : rawValue(id);
}
bool isAddressBook(ContactSourceID id) { return factsOf(id).addressBook; }
bool usesNetwork(ContactSourceID id) { return factsOf(id).network; }
int rank(ContactSourceID id) { return static_cast<int>(id); }

const std::array<ContactSourceID, 7>& allContactSourceIDs() {
    static constexpr std::array<ContactSourceID, 7> all{
        ContactSourceID::addressBook, ContactSourceID::macContacts, ContactSourceID::m365Contacts,
        ContactSourceID::vCard,       ContactSourceID::m365Mail,    ContactSourceID::messageText,
        ContactSourceID::llm,
    };
    return all;
}

// Written out by hand, not filtered from the table, so it must be kept equal to the rows whose
// network flag is false.
const std::array<ContactSourceID, 4>& localDefaults() {
    static constexpr std::array<ContactSourceID, 4> local{
        ContactSourceID::addressBook, ContactSourceID::macContacts, ContactSourceID::vCard,
        ContactSourceID::messageText,
    };
    return local;
}

void to_json(nlohmann::json& json, ContactSourceID id) { json = std::string(rawValue(id)); }

void from_json(const nlohmann::json& json, ContactSourceID& id) {
    const std::optional<ContactSourceID> decoded =
        json.is_string() ? contactSourceIDFromRawValue(json.get_ref<const std::string&>()) : std::nullopt;
    // Null, numbers and other non-strings end here along with unknown words. Throwing before the
    // assignment leaves the caller's id unchanged.
    if (!decoded) throw nlohmann::json::type_error::create(302, "not the word of a name-finding place", &json);
    id = *decoded;
}

}  // namespace cobaltmere::enrichment
