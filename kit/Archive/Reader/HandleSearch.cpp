/*
 * Finds people by reading the handles and names into memory, joining handles with one matching
 * form into one person, and testing each person against the folded text. Only for the people that
 * match does the search then ask the database for sent counts and chats, with their handle ids as
 * one list. The groups built first are pointed to by the later steps, so they must stay unchanged
 * until the ranking is done. The list is cut to the limit after sorting, so the cut drops the
 * lowest ranked.
 */
#include "Archive/Reader/HandleSearch.h"

#include "Archive/Reader/NameStatements.h"
#include "Archive/Reader/ReaderText.h"
#include "Archive/Search/SearchFolding.h"
#include "MessageSource/Contacts/ContactNormalizer.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"

#include <algorithm>
#include <ostream>
#include <set>
#include <unordered_map>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Connection;
using NameSource = HandleMatch::NameSource;
namespace ContactNormalizer = messagesource::ContactNormalizer;

// The handles of one person while the search runs.
struct Accumulator {
    // The matching form; when it is empty the group stands for one exact address instead.
    std::string key;
    // Taken from the first row of the group; later rows add their id and service but leave it
    // alone.
    std::string address;
    std::set<std::string> services;
    // In the order the rows came; a group is created together with its first id, so this is not
    // empty once readGroups returns.
    std::vector<std::int64_t> handleIDs;
};

// The newest naming decision for one matching form. A decision without a name is still stored, as
// an entry whose name is absent.
struct Override {
    std::optional<std::string> name;
    bool fromSuggestion = false;
};

// Both maps are keyed by the same matching form as Accumulator::key, and lookups are exact.
struct Names {
    std::unordered_map<std::string, Override> overrides;
    std::unordered_map<std::string, std::string> contacts;
};

// The name rule: a named newest override, else the name view's name, else none.
std::pair<std::optional<std::string>, NameSource> nameInForce(const Names& names, const std::string& key) {
    // Every address without digits or an at sign shares the empty form; a name under it would
    // name every such sender alike, so none of them takes it.
    if (key.empty()) return {std::nullopt, NameSource::none};
    // An override without a name falls through to the contacts, so taking a typed name away brings
    // the address book's name back.
    if (const auto found = names.overrides.find(key); found != names.overrides.end() && found->second.name) {
        return {found->second.name,
                found->second.fromSuggestion ? NameSource::acceptedSuggestion : NameSource::renamed};
    }
    if (const auto found = names.contacts.find(key); found != names.contacts.end()) {
        return {found->second, NameSource::contacts};
    }
    return {std::nullopt, NameSource::none};
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass the
// comparison. Empty text counts as ASCII.
bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The search folding; plain ASCII folds to its lower case, which spares ICU for most names
// and addresses.
std::string folded(std::string_view text) {
    // The needle is folded by foldForSearch alone, so this shortcut must give the same result as
    // that function for ASCII text, or matches would be lost.
    if (isASCII(text)) {
        std::string lower(text);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return lower;
    }
    return search::foldForSearch(text);
}

// The numeric characters of a matching form; in ASCII those are the digits alone.
std::string numbersOf(std::string_view key) {
    // The same function takes the digits out of the query, so both sides of the comparison follow
    // one rule.
    if (!isASCII(key)) return ReaderText::numberCharacters(key);
    std::string digits;
    for (const char c : key) {
        if (c >= '0' && c <= '9') digits += c;
    }
    return digits;
}

// Folds only `text`; the caller passes a needle that is already folded, so it is folded once and
// not again for each person.
bool containsFolded(std::string_view text, const std::string& foldedNeedle) {
    if (foldedNeedle.empty()) return true;
    return folded(text).find(foldedNeedle) != std::string::npos;
}

// The ids 3, 7 and 12 give "3,7,12", ready to stand inside an SQL IN list; an empty list gives
// empty text.
std::string joinedIDs(const std::vector<std::int64_t>& ids) {
    std::string text;
    for (const std::int64_t id : ids) {
        if (!text.empty()) text += ',';
        text += std::to_string(id);
    }
    return text;
}

// Groups the handle rows in one pass. Groups stand in the order of their first row, which the
// stable sort in run relies on for ties. The maps hold positions in the vector, not pointers,
// because push_back may move the groups.
std::vector<Accumulator> readGroups(Connection& connection) {
    std::vector<Accumulator> groups;
    std::unordered_map<std::string, std::size_t> byKey;
    // Addresses without a matching form are people of their own, found by their address.
    std::unordered_map<std::string, std::size_t> unkeyedByAddress;
    for (const auto& row : connection.prepare(NameSQL::handles).all()) {
        const auto id = row.int64("id");
        auto address = row.string("address");
        if (!id || !address) continue;
        // Only a NULL form is worked out here; a stored one is taken as it is, even when it is
        // empty.
        std::string key = row.isNull("normalized")
                              ? ContactNormalizer::normalize(*address, ContactNormalizer::localPhones())
                              : row.string("normalized").value_or("");
        auto& index = key.empty() ? unkeyedByAddress : byKey;
        const std::string& indexKey = key.empty() ? *address : key;
        // groups.size() is the position a new group is about to take; for a known key try_emplace
        // ignores it and returns the position stored earlier.
        auto [found, isNew] = index.try_emplace(indexKey, groups.size());
        if (isNew) {
            // indexKey refers to one of the two strings moved from here, so it must not be read
            // after this line. The map already holds its own copy.
            groups.push_back({.key = std::move(key), .address = std::move(*address), .services = {}, .handleIDs = {}});
        }
        Accumulator& group = groups[found->second];
        group.handleIDs.push_back(*id);
        if (auto service = row.string("service"); service && !service->empty()) {
            group.services.insert(std::move(*service));
        }
    }
    return groups;
}

// Reads the names of all matching forms with two statements, instead of asking once for each
// person. Should a form come twice, the later row wins.
Names readNames(Connection& connection) {
    Names names;
    for (const auto& row : connection.prepare(NameSQL::newestOverrides).all()) {
        auto value = row.string("v");
        if (!value) continue;
        auto name = row.string("name");
        // Empty text means the same as NULL: a decision that gives no name.
        if (name && name->empty()) name.reset();
        names.overrides.insert_or_assign(std::move(*value), Override{std::move(name), !row.isNull("s")});
    }
    for (const auto& row : connection.prepare(NameSQL::allContactNames).all()) {
        auto value = row.string("v");
        auto name = row.string("name");
        // Unlike an override, a contact row without a name has nothing to say, so it gets no
        // entry.
        if (!value || !name || name->empty()) continue;
        names.contacts.insert_or_assign(std::move(*value), std::move(*name));
    }
    return names;
}

}  // namespace

// run also sorts by this text, so a person without a name is ranked under the formatted address.
std::string HandleMatch::displayName() const {
    return name ? *name : messagesource::PhoneNumberFormatter::format(address);
}

std::string_view toText(NameSource source) {
    switch (source) {
        case NameSource::renamed:
            return "renamed";
        case NameSource::acceptedSuggestion:
            return "accepted_suggestion";
        case NameSource::contacts:
            return "contacts";
        case NameSource::none:
            return "none";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator is not handled.
    return "none";
}

// Compares against toText, so the words are spelled in one place; a new source must be added to
// this list too. The word "none" gives NameSource::none, not an absent value.
std::optional<NameSource> nameSourceFromText(std::string_view word) {
    for (const NameSource source :
         {NameSource::renamed, NameSource::acceptedSuggestion, NameSource::contacts, NameSource::none}) {
        if (toText(source) == word) return source;
    }
    return std::nullopt;
}

std::vector<HandleMatch> HandleSearch::run(Connection& connection, std::string_view text, std::int64_t limit,
                                           const HiddenConversations& hidden) {
    const std::string trimmed = ReaderText::trimmedWhitespace(text);
    // Also guards the cast of `limit` to size_t further down, where a negative number would become
    // a huge one.
    if (trimmed.empty() || limit <= 0) return {};
    const std::string queryDigits = ReaderText::numberCharacters(trimmed);
    // "42" is looked for in names and addresses only, while "555" is also looked for among the
    // digits of the matching forms.
    const bool searchDigits = ReaderText::characterCount(queryDigits) > 2;
    const std::string needle = search::foldForSearch(std::string_view(trimmed));

    std::vector<Accumulator> groups = readGroups(connection);
    if (groups.empty()) return {};
    const Names names = readNames(connection);

    // Pointers into `groups`, which must not grow or be reordered from here on.
    std::vector<const Accumulator*> matching;
    for (const Accumulator& group : groups) {
        // Only the name in force is tested: a person renamed by the owner is not found by the
        // contact name that the new name covers.
        const auto name = nameInForce(names, group.key).first;
        const bool found = (name && containsFolded(*name, needle)) || containsFolded(group.address, needle) ||
                           (searchDigits && numbersOf(group.key).find(queryDigits) != std::string::npos);
        if (found) matching.push_back(&group);
    }
    if (matching.empty()) return {};

    std::vector<std::int64_t> handleIDs;
    for (const Accumulator* group : matching) {
        handleIDs.insert(handleIDs.end(), group->handleIDs.begin(), group->handleIDs.end());
    }
    // One list for all the matches, so the two statements below run once each however many people
    // were found.
    const std::string idList = joinedIDs(handleIDs);

    std::unordered_map<std::int64_t, std::int64_t> sentByHandle;
    // The condition is written for the column m.chat_id, so the statement has to know the messages
    // under the alias m. A handle without a row here counts as having sent nothing.
    for (const auto& row :
         connection.prepare(NameSQL::messagesSentByHandles(idList, hidden.visibleCondition("m.chat_id"))).all()) {
        if (const auto handle = row.int64("h")) sentByHandle[*handle] = row.int64("n").value_or(0);
    }
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> chatsByHandle;
    for (const auto& row : connection.prepare(NameSQL::chatsOfHandles(idList)).all()) {
        const auto handle = row.int64("h");
        const auto chat = row.int64("c");
        // A handle whose chats are all hidden gets no entry, and the loop below reads a missing
        // entry as not seen in a visible chat.
        if (!handle || !chat || hidden.chatIDs.contains(*chat)) continue;
        chatsByHandle[*handle].push_back(*chat);
    }

    // Keeps the sort text beside the match, so it is worked out once per person and not at each
    // comparison.
    struct Ranked {
        HandleMatch match;
        std::string sortName;
    };
    std::vector<Ranked> ranked;
    for (const Accumulator* group : matching) {
        std::set<std::int64_t> chats;
        std::int64_t sent = 0;
        bool seen = false;
        // Adds up the person's handles. If handle 4 has chats 2 and 5 with 3 messages sent, and
        // handle 9 has chat 5 with none, the person gets chats 2 and 5 and a count of 3.
        for (const std::int64_t id : group->handleIDs) {
            if (const auto found = chatsByHandle.find(id); found != chatsByHandle.end()) {
                chats.insert(found->second.begin(), found->second.end());
                seen = true;
            }
            if (const auto found = sentByHandle.find(id); found != sentByHandle.end()) {
                sent += found->second;
                // A row may carry a count of zero, which does not show that the person was met.
                if (found->second > 0) seen = true;
            }
        }
        // With anything hidden, an assistant hears only of people it could meet outside the
        // hidden conversations, not of those seen only there (or nowhere).
        if (!hidden.isEmpty() && !seen) continue;
        auto [name, source] = nameInForce(names, group->key);
        std::vector<std::string> services(group->services.begin(), group->services.end());
        // The set has removed duplicates; plainTextLess decides the order that callers see.
        std::stable_sort(services.begin(), services.end(), ReaderText::plainTextLess);
        HandleMatch match{.address = group->address,
                          .normalizedValue = group->key,
                          .services = std::move(services),
                          .name = std::move(name),
                          .nameSource = source,
                          .chatIDs = std::vector<std::int64_t>(chats.begin(), chats.end()),
                          .messagesSent = sent};
        // Must be taken before `match` is moved into the ranking.
        std::string sortName = match.displayName();
        // ASCII is its own canonical composition.
        if (!isASCII(sortName)) sortName = ReaderText::canonicallyComposed(sortName);
        ranked.push_back({std::move(match), std::move(sortName)});
    }
    // Stable: equal counts and names keep the order of each person's lowest handle id.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& left, const Ranked& right) {
        if (left.match.messagesSent != right.match.messagesSent) {
            return left.match.messagesSent > right.match.messagesSent;
        }
        // std::string compares bytes as unsigned values, which for UTF-8 is code-point order.
        return left.sortName < right.sortName;
    });
    std::vector<HandleMatch> result;
    const std::size_t kept = std::min(ranked.size(), static_cast<std::size_t>(limit));
    result.reserve(kept);
    for (std::size_t index = 0; index < kept; ++index) result.push_back(std::move(ranked[index].match));
    return result;
}

std::ostream& operator<<(std::ostream& out, HandleMatch::NameSource source) { return out << toText(source); }

std::ostream& operator<<(std::ostream& out, const HandleMatch& match) {
    out << "HandleMatch{address \"" << match.address << "\", value \"" << match.normalizedValue << "\", services [";
    for (std::size_t index = 0; index < match.services.size(); ++index) {
        out << (index ? ", " : "") << match.services[index];
    }
    out << "], name " << (match.name ? '"' + *match.name + '"' : std::string("none"));
    out << ", source " << match.nameSource << ", chats [";
    for (std::size_t index = 0; index < match.chatIDs.size(); ++index) {
        out << (index ? "," : "") << match.chatIDs[index];
    }
    return out << "], sent " << match.messagesSent << "}";
}

}  // namespace cobaltmere::archive
