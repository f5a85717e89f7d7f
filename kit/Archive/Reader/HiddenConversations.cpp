/*
 * Turns the owner's hide decisions into a set of conversation keys and the chat ids they cover,
 * answers questions from those two sets, and writes new decisions. Reading collects the keys
 * first, from the table and from the extra ids, and only then matches the chat rows against them.
 * Writing goes the other way, from chat ids to keys, so a decision made through one chat covers
 * the others with the same key at the next reading.
 */
#include "Archive/Reader/HiddenConversations.h"

#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ReaderText.h"
#include "MessageSource/JSONInteger.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <vector>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Connection;

// NULL becomes an empty identifier or style 0. A chat row with both missing therefore gets the key
// {"", 0}, which differs from the unfiled key {"", -1}.
HiddenConversations::Key keyOf(const sqlitekit::Row& row, std::string_view identifierColumn) {
    return {row.string(identifierColumn).value_or(""), row.int64("style").value_or(0)};
}

}  // namespace

// Both fields enter the hash, as both count for equality. The unsigned arithmetic may wrap, which
// is well defined.
std::size_t HiddenConversations::KeyHash::operator()(const Key& key) const {
    const std::size_t hash = std::hash<std::string>{}(key.chatIdentifier);
    return hash ^ (std::hash<std::int64_t>{}(key.style) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
}

// The pseudo-conversation has no chat row, so it is answered from the keys and any other id from
// chatIDs. An id unknown when the value was read counts as visible.
bool HiddenConversations::hidesChat(std::optional<std::int64_t> chatID) const {
    if (!chatID || *chatID == ConversationSummary::unfiledID) return unfiled();
    return chatIDs.contains(*chatID);
}

bool HiddenConversations::hides(const ConversationSummary& conversation) const {
    if (conversation.isUnfiled()) return unfiled();
    // One hidden chat is enough to hide the whole merged conversation; an empty list of chats
    // gives false.
    return std::any_of(conversation.chatIDs.begin(), conversation.chatIDs.end(),
                       [&](std::int64_t id) { return chatIDs.contains(id); });
}

std::string HiddenConversations::visibleCondition(std::string_view column) const {
    std::vector<std::string> conditions;
    if (!chatIDs.empty()) {
        // std::set keeps the ids in ascending order.
        std::string ids;
        for (const std::int64_t id : chatIDs) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        // The NULL test is needed because NULL NOT IN (3,7) is NULL in SQL, not true, and would
        // drop the messages without a chat. The parentheses keep the OR together when AND and a
        // second condition follow.
        conditions.push_back("(" + std::string(column) + " IS NULL OR " + std::string(column) + " NOT IN (" + ids +
                             "))");
    }
    // With chats 3 and 7 and the pseudo-conversation hidden, the result is "(C IS NULL OR C NOT IN
    // (3,7)) AND C IS NOT NULL", which leaves the messages of other chats.
    if (unfiled()) conditions.push_back(std::string(column) + " IS NOT NULL");
    // Also the result when the hidden keys cover no chat row, so the caller can put the text into
    // a WHERE clause without a special case.
    if (conditions.empty()) return "1";
    std::string joined;
    for (const std::string& condition : conditions) joined += (joined.empty() ? "" : " AND ") + condition;
    return joined;
}

HiddenConversations HiddenConversations::read(Connection& connection, const std::set<std::int64_t>& alsoHidden) {
    HiddenConversations hidden;
    // The test for hidden = 1 applies to the row with the highest id of its key. If row 4 hides a
    // conversation and row 9 shows it again, neither row is returned.
    for (const auto& row :
         connection
             .prepare("SELECT v.chat_identifier AS identifier, v.style AS style FROM assistant_visibility v\n"
                      "WHERE v.hidden = 1 AND v.id = (SELECT max(x.id) FROM assistant_visibility x\n"
                      "                               WHERE x.chat_identifier = v.chat_identifier AND x.style = "
                      "v.style)")
             .all()) {
        hidden.keys.insert(keyOf(row, "identifier"));
    }
    std::string ids;
    // The pseudo-conversation's id is set apart because no chat row could turn it into a key.
    for (const std::int64_t id : alsoHidden) {
        if (id == ConversationSummary::unfiledID) {
            hidden.keys.insert(Key::unfiled());
        } else {
            ids += (ids.empty() ? "" : ",") + std::to_string(id);
        }
    }
    // Goes from ids to keys, so that the scan below also finds the other chats of the same
    // conversation. An id that names no chat returns no row and hides nothing.
    if (!ids.empty()) {
        for (const auto& row : connection.prepare("SELECT chat_identifier, style FROM chat WHERE id IN (" + ids + ")").all()) {
            hidden.keys.insert(keyOf(row, "chat_identifier"));
        }
    }
    // Without a key no chat can match, so the scan of the chat table is spared.
    if (hidden.keys.empty()) return none();
    // Matched here rather than in SQL, so that a NULL identifier or style meets its key the
    // way the conversation list merges it.
    for (const auto& row : connection.prepare("SELECT id, chat_identifier, style FROM chat").all()) {
        const auto id = row.int64("id");
        if (!id) continue;
        if (hidden.keys.contains(keyOf(row, "chat_identifier"))) hidden.chatIDs.insert(*id);
    }
    return hidden;
}

void to_json(nlohmann::json& json, const HiddenConversations::Key& key) {
    json = nlohmann::json{{"chatIdentifier", key.chatIdentifier}, {"style", key.style}};
}

// at() throws when a field is missing, so neither field is optional.
void from_json(const nlohmann::json& json, HiddenConversations::Key& key) {
    key.chatIdentifier = json.at("chatIdentifier").get<std::string>();
    key.style = messagesource::integerOrThrow<std::int64_t>(json.at("style"));
}

HiddenConversations hiddenFromAssistants(Archive& archive) { return HiddenConversations::read(archive.connection); }

// Resolves the ids to distinct keys and puts those in order before the transaction opens, so the
// write lock is held for the inserts only.
void setHiddenFromAssistants(Archive& archive, std::span<const std::int64_t> chatIDs, bool hidden, ArchiveDate at) {
    using Key = HiddenConversations::Key;
    Connection& connection = archive.connection;
    std::vector<Key> keys;
    const auto addKey = [&keys](Key key) {
        // DISTINCT in the statement below is not enough: it keeps NULL and empty text apart, while
        // keyOf makes them one key.
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    };
    std::string ids;
    for (const std::int64_t id : chatIDs) {
        if (id == ConversationSummary::unfiledID) {
            addKey(Key::unfiled());
        } else {
            ids += (ids.empty() ? "" : ",") + std::to_string(id);
        }
    }
    if (!ids.empty()) {
        for (const auto& row :
             connection.prepare("SELECT DISTINCT chat_identifier, style FROM chat WHERE id IN (" + ids + ")").all()) {
            addKey(keyOf(row, "chat_identifier"));
        }
    }
    if (keys.empty()) return;
    // Code-point order of the composed identifiers, then style: rows of one call always come in
    // the same order, whatever order the ids were given in.
    std::vector<std::pair<std::string, const Key*>> ordered;
    // Holds pointers into `keys`, which must not grow from here on. The composed text serves the
    // ordering only; the identifier is stored as the chat row spells it.
    for (const Key& key : keys) ordered.emplace_back(ReaderText::canonicallyComposed(key.chatIdentifier), &key);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& left, const auto& right) {
        if (left.first != right.first) return left.first < right.first;
        return left.second->style < right.second->style;
    });
    // The rows of one call share this time. Which decision is in force depends on the row id, not
    // on the time.
    const double createdAt = secondsSince1970(at);
    // The immediate kind takes SQLite's write lock at the start, not at the first insert.
    connection.transaction(Connection::TransactionKind::immediate, [&] {
        auto insert = connection.prepare(
            "INSERT INTO assistant_visibility (chat_identifier, style, hidden, created_at) VALUES (?, ?, ?, ?)");
        for (const auto& [composed, key] : ordered) {
            // Showing a conversation again inserts a row with 0 and leaves the older rows in
            // place; its higher id puts it in force.
            insert.bind(key->chatIdentifier, key->style, std::int64_t{hidden ? 1 : 0}, createdAt).run();
        }
    });
}

HiddenConversations ArchiveReader::hiddenFromAssistants(const std::set<std::int64_t>& alsoHidden) {
    // The connection is fetched inside the callable, so not before the operation runs it.
    return operation(ReaderInterval::hiddenFromAssistants,
                     [&] { return HiddenConversations::read(connectionInTurn(), alsoHidden); });
}

}  // namespace cobaltmere::archive
