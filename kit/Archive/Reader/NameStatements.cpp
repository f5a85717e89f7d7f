/*
 * Assembles the name queries that need more than a fixed literal. Two are built on first use from
 * the shared rejection condition and kept for the life of the program; the other two are built
 * anew on each call from the caller's SQL fragments.
 */
#include "Archive/Reader/NameStatements.h"

namespace cobaltmere::archive::NameSQL {

// A rejection hides the name, not just its row: rejecting "Ann Lee" also hides "ann lee" from
// another source for the same value. The shared condition refers to alias `r`, so the rejection
// table must keep it.
const std::string& pendingSuggestions() {
    static const std::string text =
        "SELECT s.*, (SELECT min(h.address) FROM handle h WHERE h.normalized = s.normalized_value) AS handle_address\n"
        "FROM contact_suggestion s\n"
        "WHERE NOT EXISTS (SELECT 1 FROM contact_name cn\n"
        "                  WHERE cn.normalized_value = s.normalized_value AND cn.display_name IS NOT NULL)\n"
        "  AND NOT EXISTS (SELECT 1 FROM contact_suggestion_rejection r\n"
        "                  JOIN contact_suggestion x ON x.id = r.suggestion_id\n"
        "                  WHERE x.normalized_value = s.normalized_value\n"
        "                    AND lower(x.display_name) = lower(s.display_name)\n"
        "                    AND " +
        std::string(countingRejection) + ")\nORDER BY s.id";
    return text;
}

// Two rejected names for one value count once.
const std::string& rejectedNameCount() {
    static const std::string text =
        "SELECT count(*) FROM (SELECT DISTINCT x.normalized_value\n"
        "                      FROM contact_suggestion_rejection r\n"
        "                      JOIN contact_suggestion x ON x.id = r.suggestion_id\n"
        "                      WHERE " +
        std::string(countingRejection) + ")";
    return text;
}

// Both arguments enter the statement verbatim, so a `visible` containing OR needs its own
// parentheses. Handles without matching messages yield no row, not a zero.
std::string messagesSentByHandles(std::string_view handleIDs, std::string_view visible) {
    return "SELECT m.sender_handle_id AS h, count(*) AS n FROM message m\nWHERE m.sender_handle_id IN (" +
           std::string(handleIDs) + ") AND m.is_from_me = 0 AND " + std::string(visible) +
           "\nGROUP BY m.sender_handle_id";
}

// A chat shared by two of the handles yields two rows.
std::string chatsOfHandles(std::string_view handleIDs) {
    return "SELECT ch.handle_id AS h, ch.chat_id AS c FROM chat_handle ch WHERE ch.handle_id IN (" +
           std::string(handleIDs) + ")\n  AND EXISTS (SELECT 1 FROM message hm WHERE hm.chat_id = ch.chat_id)";
}

}  // namespace cobaltmere::archive::NameSQL
