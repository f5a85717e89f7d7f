#pragma once

#include "Archive/Archive.h"
#include "Archive/Reader/ReaderModels.h"
#include "SQLiteKit/Connection.h"

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace cobaltmere::archive {

// The conversations the owner hid from AI assistants, as read at one moment. The decisions
// live in the append-only table assistant_visibility, one row per conversation key and
// decision; the row with the highest id for a key is in force. A plain value; any thread.
struct HiddenConversations {
    // One conversation of the list: the chat identifier and style its chats share.
    struct Key {
        std::string chatIdentifier;
        // 43 for a group, 45 for a one-to-one chat, -1 for the unfiled key.
        std::int64_t style = 0;

        // The pseudo-conversation "Not in a conversation": empty identifier, style -1. No chat
        // row ever has it.
        static Key unfiled() { return {"", -1}; }

        friend bool operator==(const Key&, const Key&) = default;
        friend std::strong_ordering operator<=>(const Key&, const Key&) = default;
    };

    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };

    // The keys whose latest decision is "hidden".
    std::set<Key> keys;
    // The chat rows those keys covered when the value was read; a chat added later under a
    // hidden key is covered by the next reading only.
    std::set<std::int64_t> chatIDs;

    // Nothing hidden.
    static HiddenConversations none() { return {}; }

    // The pseudo-conversation is hidden.
    bool unfiled() const { return keys.contains(Key::unfiled()); }
    // No key is hidden (chatIDs is not consulted).
    bool isEmpty() const { return keys.empty(); }

    // Whether the chat is hidden; an absent id or -1 asks about the pseudo-conversation.
    bool hidesChat(std::optional<std::int64_t> chatID) const;
    // Whether the listed conversation is hidden: the pseudo-conversation by `unfiled`, any
    // other when one of its chats is.
    bool hides(const ConversationSummary& conversation) const;

    // An SQL condition, true for rows of visible conversations, over `column` holding a
    // message's chat id (NULL for messages without a chat): "1" when nothing is hidden; else
    // "(C IS NULL OR C NOT IN (3,7,12))" for hidden chats and "C IS NOT NULL" for the hidden
    // pseudo-conversation, joined by " AND ". The ids are written as literals; nothing to bind.
    std::string visibleCondition(std::string_view column) const;

    // The current value, read on `connection`, with the conversations of `alsoHidden` (chat ids,
    // -1 standing for the pseudo-conversation) hidden as a written decision would hide them: by
    // their keys, so every chat of such a conversation is covered. Throws its SQLiteError; never
    // a partial value.
    static HiddenConversations read(sqlitekit::Connection& connection, const std::set<std::int64_t>& alsoHidden = {});

    friend bool operator==(const HiddenConversations&, const HiddenConversations&) = default;
};

// {"chatIdentifier": text, "style": integer}. Decoding throws nlohmann's errors.
void to_json(nlohmann::json& json, const HiddenConversations::Key& key);
void from_json(const nlohmann::json& json, HiddenConversations::Key& key);

// HiddenConversations::read on the archive's own connection.
HiddenConversations hiddenFromAssistants(Archive& archive);

// Records the owner's decision for the conversations of `chatIDs` (-1 standing for the
// pseudo-conversation): one new assistant_visibility row per distinct key, all in one
// IMMEDIATE transaction, with `at` as created_at. Ids that name no chat are ignored; when no
// key remains nothing is written and no transaction is opened. On a read-only archive the
// connection refuses the insert. Throws the connection's SQLiteError; then nothing is written.
void setHiddenFromAssistants(Archive& archive, std::span<const std::int64_t> chatIDs, bool hidden, ArchiveDate at);

}  // namespace cobaltmere::archive
