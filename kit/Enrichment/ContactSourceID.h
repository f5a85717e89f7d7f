#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

// The seven places name finding asks for a name. The order of the enumeration is fixed: it is
// the order in which a run asks the places, the order in which identifiers compare (the
// built-in comparison of the enumeration), and the tie-break order of the resolver.
namespace cobaltmere::enrichment {

enum class ContactSourceID {
    addressBook,   // "addressbook", the phone's address book from the latest backup import
    macContacts,   // "macos", the owner's own address book
    m365Contacts,  // "m365-contacts"
    vCard,         // "vcard", contact cards sent in messages
    m365Mail,      // "m365-mail"
    messageText,   // "text"
    llm,           // "llm", a language model the owner chose
};

// The word stored as a suggestion's source in the archive.
std::string_view rawValue(ContactSourceID id);
// Exactly one of the seven words, letter case included; nothing for any other text.
std::optional<ContactSourceID> contactSourceIDFromRawValue(std::string_view word);

// The place's name shown to the owner ("Backup contacts", "Mac Contacts", …).
std::string_view label(ContactSourceID id);
// The word the name-finding log calls the place by: the raw value, except the owner's own
// address book, which is a folder of contact files here ("contacts-folder"). The raw value
// "macos" stays what archives and settings store.
std::string_view logName(ContactSourceID id);
// The three places whose matches come from an entry carrying the address itself; only these
// may mark a candidate as an exact match.
bool isAddressBook(ContactSourceID id);
// The places that send requests off the computer.
bool usesNetwork(ContactSourceID id);
// The order number, 0 to 6.
int rank(ContactSourceID id);

// The seven identifiers in run order.
const std::array<ContactSourceID, 7>& allContactSourceIDs();
// The four places that use no network, in run order.
const std::array<ContactSourceID, 4>& localDefaults();

// In encoded form an identifier is its raw value as a JSON string; decoding any other value
// throws nlohmann::json::exception.
void to_json(nlohmann::json& json, ContactSourceID id);
void from_json(const nlohmann::json& json, ContactSourceID& id);

inline std::ostream& operator<<(std::ostream& out, ContactSourceID id) { return out << rawValue(id); }

}  // namespace cobaltmere::enrichment

// The hash of the raw value.
template <>
struct std::hash<cobaltmere::enrichment::ContactSourceID> {
    std::size_t operator()(cobaltmere::enrichment::ContactSourceID id) const noexcept {
        return std::hash<std::string_view>{}(cobaltmere::enrichment::rawValue(id));
    }
};
