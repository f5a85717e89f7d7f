#pragma once

#include "SQLiteKit/Connection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cobaltmere::search {

// The values of the full-text columns sender, chat_name and attachment_names of message_fts for
// a pass that writes rows from the archive alone (an index rebuild, a rebuild of message
// bodies): the names come from the archive's current contact_name view and chat table. Built
// once per pass, then only read. A message from the owner is indexed with an empty sender;
// callers do not ask for it.
//
// The values are plain display text; the writer folds them (FullTextRow.h) like every value
// written to the index.
//
// The connection must outlive the SearchFields. Used by one thread at a time.
class SearchFields {
public:
    // Reads every contact name, then names every chat: its display name when not empty; else,
    // for a chat that is not a group (style other than 43, or null) with a participant, the
    // sender value of its participant with the lowest handle id; else its chat identifier (the
    // empty text when null). Throws the connection's SQLiteError of the first failing query;
    // no partial SearchFields is returned.
    explicit SearchFields(sqlitekit::Connection& connection);

    SearchFields(const SearchFields&) = delete;  // holds its connection by reference
    SearchFields& operator=(const SearchFields&) = delete;

    // The chat_name value of every chat, by chat id. A message without a chat, or whose chat
    // has no entry, gets the empty text.
    const std::unordered_map<std::int64_t, std::string> chats;
    // The name in force for a normalized contact value (rows of contact_name whose value or
    // name is null are left out; a later row for the same value wins).
    const std::unordered_map<std::string, std::string> contacts;
    // The connection the names were read from; attachmentNames queries it.
    sqlitekit::Connection& connection;

    // The chat_name value for a message's chat: the empty text without a chat or entry.
    std::string chatName(std::optional<std::int64_t> chatID) const;

    // The sender value for a handle: the empty text without an address; else the contact name
    // of `normalized` (when absent, the address normalized with the local phone rules); else
    // the address in its display form. Never fails.
    std::string sender(const std::optional<std::string>& address, const std::optional<std::string>& normalized) const;

    // The non-null transfer names of the message's attachments in attachment id order, hidden
    // ones included, joined with one space; the empty text when there are none. Throws the
    // connection's SQLiteError.
    std::string attachmentNames(std::int64_t messageID) const;

    static constexpr std::string_view contactsSQL = "SELECT normalized_value, display_name FROM contact_name";
    static constexpr std::string_view chatsSQL =
        "SELECT c.id AS id, c.display_name AS display_name, c.chat_identifier AS chat_identifier, c.style AS style,\n"
        "  (SELECT h.address FROM chat_handle ch JOIN handle h ON h.id = ch.handle_id WHERE ch.chat_id = c.id\n"
        "     ORDER BY h.id LIMIT 1) AS address,\n"
        "  (SELECT h.normalized FROM chat_handle ch JOIN handle h ON h.id = ch.handle_id WHERE ch.chat_id = c.id\n"
        "     ORDER BY h.id LIMIT 1) AS normalized\n"
        "FROM chat c";
    static constexpr std::string_view attachmentNamesSQL =
        "SELECT transfer_name FROM attachment WHERE message_id = ? ORDER BY id";

private:
    struct Maps;
    SearchFields(sqlitekit::Connection& connection, Maps maps);
};

}  // namespace cobaltmere::search
