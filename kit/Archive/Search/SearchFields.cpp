/*
 * Loads contact names and chat names into two maps at construction, so that naming a chat or
 * sender during a pass is a map lookup, while attachment names take one query per message.
 * Contacts come first because naming a chat may need them. Both chat naming and the public sender
 * lookup go through senderName, so an unnamed one-to-one chat and its participant's messages get
 * the same text.
 */
#include "Archive/Search/SearchFields.h"

#include "MessageSource/Contacts/ContactNormalizer.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"

namespace cobaltmere::search {

namespace {

using ChatNames = std::unordered_map<std::int64_t, std::string>;
using ContactNames = std::unordered_map<std::string, std::string>;

constexpr std::int64_t kGroupStyle = 43;

ContactNames readContacts(sqlitekit::Connection& connection) {
    ContactNames contacts;
    for (const auto& row : connection.query(SearchFields::contactsSQL)) {
        auto value = row.string("normalized_value");
        auto name = row.string("display_name");
        if (value && name) contacts.insert_or_assign(std::move(*value), std::move(*name));
    }
    return contacts;
}

std::string senderName(const ContactNames& contacts, const std::optional<std::string>& address,
                       const std::optional<std::string>& normalized) {
    if (!address) return {};
    // The stored normalized value wins even when it is empty; the address is normalized here only
    // when that value is null. Either way the key must have the form of contact_name's
    // normalized_value, or the lookup misses and the formatted address is used.
    const std::string key =
        normalized ? *normalized
                   : messagesource::ContactNormalizer::normalize(*address, messagesource::ContactNormalizer::localPhones());
    if (const auto found = contacts.find(key); found != contacts.end()) return found->second;
    return messagesource::PhoneNumberFormatter::format(*address);
}

ChatNames readChats(sqlitekit::Connection& connection, const ContactNames& contacts) {
    ChatNames chats;
    for (const auto& row : connection.query(SearchFields::chatsSQL)) {
        const auto id = row.int64("id");
        if (!id) continue;
        std::string name;
        const auto displayName = row.string("display_name");
        const auto address = row.string("address");
        // An empty display name counts as missing. A null style compares unequal to 43, so such a
        // chat is still named after its participant.
        if (displayName && !displayName->empty()) {
            name = *displayName;
        } else if (row.int64("style") != kGroupStyle && address) {
            name = senderName(contacts, address, row.string("normalized"));
        } else {
            name = row.string("chat_identifier").value_or("");
        }
        chats.insert_or_assign(*id, std::move(name));
    }
    return chats;
}

}  // namespace

// Carries both finished maps into the private constructor, since the const members can only be
// filled in its initializer list.
struct SearchFields::Maps {
    ChatNames chats;
    ContactNames contacts;
};

SearchFields::SearchFields(sqlitekit::Connection& connection)
    : SearchFields(connection, [&connection] {
          Maps maps;
          maps.contacts = readContacts(connection);
          maps.chats = readChats(connection, maps.contacts);
          return maps;
      }()) {}

SearchFields::SearchFields(sqlitekit::Connection& connection, Maps maps)
    : chats(std::move(maps.chats)), contacts(std::move(maps.contacts)), connection(connection) {}

std::string SearchFields::chatName(std::optional<std::int64_t> chatID) const {
    if (!chatID) return {};
    const auto found = chats.find(*chatID);
    return found == chats.end() ? std::string() : found->second;
}

std::string SearchFields::sender(const std::optional<std::string>& address,
                                 const std::optional<std::string>& normalized) const {
    return senderName(contacts, address, normalized);
}

std::string SearchFields::attachmentNames(std::int64_t messageID) const {
    std::string names;
    // Tracked apart from names.empty() because an empty, non-null name still takes its separator:
    // "" then "a.jpg" gives " a.jpg".
    bool first = true;
    for (const auto& row : connection.query(attachmentNamesSQL, messageID)) {
        const auto name = row.string("transfer_name");
        if (!name) continue;
        if (!first) names += ' ';
        names += *name;
        first = false;
    }
    return names;
}

}  // namespace cobaltmere::search
