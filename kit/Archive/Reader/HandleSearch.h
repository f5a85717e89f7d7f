#pragma once

#include "Archive/Reader/HiddenConversations.h"
#include "SQLiteKit/Connection.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Finding the people of the archive by a piece of text: a name, part of an e-mail address, or
// some digits of a phone number. All handles that share a matching form are one person.
namespace cobaltmere::archive {

// One person found.
struct HandleMatch {
    // Where the name in force comes from. The words are those of the assistant's contact tool.
    enum class NameSource {
        renamed,             // "renamed": the owner typed it
        acceptedSuggestion,  // "accepted_suggestion": the owner accepted a suggested name
        contacts,            // "contacts": the contact_name view (the phone's address book)
        none,                // "none": no name
    };

    // The address of the person's handle with the lowest id.
    std::string address{};
    // The matching form the person's handles share; empty for a sender whose address has no
    // digits and no at sign (each such address is a person of its own).
    std::string normalizedValue{};
    // The distinct non-empty services of the handles, in code-point order.
    std::vector<std::string> services{};
    std::optional<std::string> name{};
    NameSource nameSource = NameSource::none;
    // The visible chats with at least one message that one of the handles takes part in,
    // ascending.
    std::vector<std::int64_t> chatIDs{};
    // Messages the handles sent (not the owner's) outside hidden conversations.
    std::int64_t messagesSent = 0;

    // The name, else the address's display form.
    std::string displayName() const;

    friend bool operator==(const HandleMatch&, const HandleMatch&) = default;
};

// "renamed", "accepted_suggestion", "contacts", "none".
std::string_view toText(HandleMatch::NameSource source);
// Exactly one of the four words, else absent.
std::optional<HandleMatch::NameSource> nameSourceFromText(std::string_view word);

namespace HandleSearch {

// The people whose name in force or first address contains `text` (trimmed; letter case,
// diacritics and width ignored, no locale), or whose matching form's digits contain the
// text's digits when it has more than two; most messages sent first, then by display name
// in code-point order, then by lowest handle id; at most `limit` of them. Messages and chats
// of `hidden` conversations are left out, and when anything is hidden, so is every person
// found only there (or nowhere). A blank text or a limit below 1 runs no statement and
// gives nothing. Runs on `connection`; throws its SQLiteError, never a partial list.
std::vector<HandleMatch> run(sqlitekit::Connection& connection, std::string_view text, std::int64_t limit,
                             const HiddenConversations& hidden);

}  // namespace HandleSearch

// For test failure messages.
std::ostream& operator<<(std::ostream& out, HandleMatch::NameSource source);
std::ostream& operator<<(std::ostream& out, const HandleMatch& match);

}  // namespace cobaltmere::archive
