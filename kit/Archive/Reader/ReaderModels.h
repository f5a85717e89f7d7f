#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The plain values with which the archive reader describes conversations and the people in
// them. Immutable once made, sharing nothing: any thread may hold, copy and compare them.
namespace cobaltmere::archive {

// A point in time as the archive stores it: seconds since 1970, kept as the stored double so
// that a date read back compares equal to the one written.
using ArchiveDate = std::chrono::sys_time<std::chrono::duration<double>>;

inline ArchiveDate archiveDate(double secondsSince1970) {
    return ArchiveDate(std::chrono::duration<double>(secondsSince1970));
}
inline double secondsSince1970(ArchiveDate date) { return date.time_since_epoch().count(); }

// One handle (a phone number or e-mail address on one service) with the name the archive
// holds for it at the moment it was read.
struct Participant {
    std::int64_t handleID = 0;
    // As the archive holds it; empty when the handle row has none.
    std::string address{};
    // "iMessage", "SMS", "RCS"…; empty when the row has none.
    std::string service{};
    // The name the contact_name view gives for the handle's matching form; absent when none.
    std::optional<std::string> contactName{};

    std::int64_t id() const { return handleID; }
    // The contact name when present (even when empty), else the address's display form.
    std::string displayName() const;
    // The address's matching form under the current locale's phone rules.
    std::string normalizedAddress() const;

    friend bool operator==(const Participant&, const Participant&) = default;
};

// Combines the four fields in order, so equal participants hash equally.
struct ParticipantHash {
    std::size_t operator()(const Participant& participant) const;
};

// The orders in which the conversation list can be asked for. The words are stored (the
// remembered sort of the conversation list), so they never change.
enum class ConversationSort { lastMessage, name, size };

// "lastMessage", "name", "size".
std::string_view toText(ConversationSort sort);
// The sort whose word is exactly `word` (case matters); absent for any other text.
std::optional<ConversationSort> conversationSortFromText(std::string_view word);
// In declaration order.
inline constexpr ConversationSort allConversationSorts[] = {ConversationSort::lastMessage, ConversationSort::name,
                                                            ConversationSort::size};

// One entry of the conversation list: every chat sharing one chat identifier and style, or
// the pseudo-conversation of messages that belong to no chat.
struct ConversationSummary {
    static constexpr std::int64_t unfiledID = -1;
    static constexpr std::string_view unfiledName = "Not in a conversation";

    // The representative chat's row id (always chatIDs.front()), or -1 for the pseudo-conversation.
    std::int64_t id = 0;
    // Every merged chat's row id, the representative first; just {-1} for the pseudo-conversation.
    std::vector<std::int64_t> chatIDs{};
    std::vector<std::string> chatGUIDs{};
    std::string chatIdentifier{};
    bool isGroup = false;
    std::string name{};
    // Earlier titles of a group, from its rename events.
    std::vector<std::string> formerNames{};
    std::vector<std::string> services{};
    std::vector<Participant> participants{};
    // The newest message of any kind, reactions included.
    std::optional<ArchiveDate> lastDate{};
    // A one-line description of the newest message that is not a reaction.
    std::optional<std::string> preview{};
    bool lastIsFromMe = false;
    // Messages that are not reactions.
    std::int64_t messageCount = 0;
    std::int64_t bytesVerified = 0;
    std::int64_t bytesOnPhone = 0;
    std::int64_t missingCount = 0;

    bool isUnfiled() const { return id == unfiledID; }

    friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const Participant& participant);
std::ostream& operator<<(std::ostream& out, const ConversationSummary& summary);
std::ostream& operator<<(std::ostream& out, ConversationSort sort);

}  // namespace cobaltmere::archive
