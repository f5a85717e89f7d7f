#pragma once

#include <string>
#include <string_view>

// Every statement of the renames, the suggestion store, the suggestion decisions and the
// handle search, in one place, so that the code that runs them and the tests that check their
// query plans read the same text.
namespace cobaltmere::archive::NameSQL {

// Renames and their sources.
inline constexpr std::string_view insertOverride =
    "INSERT INTO contact_override (normalized_value, display_name, created_at) VALUES (?, ?, ?)";
inline constexpr std::string_view overrideNameInForce =
    "SELECT display_name FROM contact_override WHERE normalized_value = ? ORDER BY id DESC LIMIT 1";
inline constexpr std::string_view contactsName =
    "SELECT display_name FROM contact WHERE normalized_value = ? ORDER BY import_id DESC, id LIMIT 1";
inline constexpr std::string_view overrideCount = "SELECT count(*) FROM contact_override WHERE normalized_value = ?";

// The suggestion store.
inline constexpr std::string_view findStoredSuggestion =
    "SELECT id FROM contact_suggestion\n"
    "WHERE normalized_value = ? AND display_name = ? AND source = ? ORDER BY id LIMIT 1";
inline constexpr std::string_view insertSuggestion =
    "INSERT INTO contact_suggestion\n"
    "  (normalized_value, display_name, source, evidence, confidence, exact_match, run_id, created_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view allSuggestions = "SELECT * FROM contact_suggestion ORDER BY id";
inline constexpr std::string_view suggestionsOfValue =
    "SELECT * FROM contact_suggestion WHERE normalized_value = ? ORDER BY id";
inline constexpr std::string_view suggestionByID = "SELECT * FROM contact_suggestion WHERE id = ?";
inline constexpr std::string_view newestOverride =
    "SELECT id, display_name, suggestion_id FROM contact_override\n"
    "WHERE normalized_value = ? ORDER BY id DESC LIMIT 1";
inline constexpr std::string_view nameOfValue = "SELECT display_name FROM contact_name WHERE normalized_value = ?";
inline constexpr std::string_view insertAcceptance =
    "INSERT INTO contact_override (normalized_value, display_name, created_at, suggestion_id)\n"
    "VALUES (?, ?, ?, ?)";

// The suggestion decisions.
inline constexpr std::string_view insertRejection =
    "INSERT INTO contact_suggestion_rejection (suggestion_id, created_at) VALUES (?, ?)";
inline constexpr std::string_view newestRejectionID = "SELECT coalesce(max(id), 0) FROM contact_suggestion_rejection";
inline constexpr std::string_view insertRejectionReset =
    "INSERT INTO contact_suggestion_rejection_reset (last_rejection_id, created_at) VALUES (?, ?)";
// Which rejections still count: those recorded after the newest reset.
inline constexpr std::string_view countingRejection =
    "r.id > (SELECT coalesce(max(last_rejection_id), 0) FROM contact_suggestion_rejection_reset)";
// The pending suggestions and the count of addresses with a rejected name.
const std::string& pendingSuggestions();
const std::string& rejectedNameCount();

// The handle search.
inline constexpr std::string_view handles = "SELECT id, address, service, normalized FROM handle ORDER BY id";
inline constexpr std::string_view newestOverrides =
    "SELECT o.normalized_value AS v, o.display_name AS name, o.suggestion_id AS s FROM contact_override o\n"
    "WHERE o.id = (SELECT max(x.id) FROM contact_override x WHERE x.normalized_value = o.normalized_value)";
inline constexpr std::string_view allContactNames =
    "SELECT normalized_value AS v, display_name AS name FROM contact_name";
// `handleIDs` is "1,2,3"; `visible` a condition over m.chat_id.
std::string messagesSentByHandles(std::string_view handleIDs, std::string_view visible);
std::string chatsOfHandles(std::string_view handleIDs);

}  // namespace cobaltmere::archive::NameSQL
