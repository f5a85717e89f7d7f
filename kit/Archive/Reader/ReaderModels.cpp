/*
 * Derives names, matching forms, hash values and text from the archive's plain values. The display
 * and matching forms of an address are worked out anew on each call, since a participant keeps
 * only what was read. The sort words have a single source, toText, which both the parser and the
 * stream operator go through. The summary printer reuses the participant printer through a shared
 * list helper, and an absent optional prints as a bare none, which a quoted value cannot be
 * mistaken for.
 */
#include "Archive/Reader/ReaderModels.h"

#include "MessageSource/Contacts/ContactNormalizer.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"

#include <functional>
#include <ostream>

namespace cobaltmere::archive {

namespace ContactNormalizer = messagesource::ContactNormalizer;
namespace PhoneNumberFormatter = messagesource::PhoneNumberFormatter;

std::string Participant::displayName() const {
    return contactName ? *contactName : PhoneNumberFormatter::format(address);
}

std::string Participant::normalizedAddress() const {
    return ContactNormalizer::normalize(address, ContactNormalizer::localPhones());
}

std::size_t ParticipantHash::operator()(const Participant& participant) const {
    std::size_t hash = std::hash<std::int64_t>{}(participant.handleID);
    // Each step also feeds in shifted copies of the running hash, so the result depends on the
    // order of the fields: swapping address and service normally gives another hash.
    const auto mix = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    mix(std::hash<std::string>{}(participant.address));
    mix(std::hash<std::string>{}(participant.service));
    // Presence is mixed in as a step of its own, so an absent name and an empty one, which compare
    // unequal, take different paths.
    mix(participant.contactName ? 1 : 0);
    if (participant.contactName) mix(std::hash<std::string>{}(*participant.contactName));
    return hash;
}

std::string_view toText(ConversationSort sort) {
    switch (sort) {
        case ConversationSort::lastMessage: return "lastMessage";
        case ConversationSort::name: return "name";
        case ConversationSort::size: return "size";
    }
    // Reached only for a value outside the enumerators; it then reads as the first sort.
    return "lastMessage";
}

std::optional<ConversationSort> conversationSortFromText(std::string_view word) {
    // Searching through toText keeps both directions in step, but a sort left out of
    // allConversationSorts would never be read back.
    for (const ConversationSort sort : allConversationSorts) {
        if (toText(sort) == word) return sort;
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, ConversationSort sort) { return out << toText(sort); }

std::ostream& operator<<(std::ostream& out, const Participant& participant) {
    out << "Participant{" << participant.handleID << ", \"" << participant.address << "\", \"" << participant.service
        << "\", ";
    if (participant.contactName) {
        out << '"' << *participant.contactName << '"';
    } else {
        out << "none";
    }
    return out << "}";
}

namespace {

template <typename Item>
void writeList(std::ostream& out, const std::vector<Item>& items) {
    out << "[";
    // The separator goes before each item but the first, so 5 and 9 print as [5, 9] and an empty
    // list as [].
    for (std::size_t index = 0; index < items.size(); ++index) out << (index == 0 ? "" : ", ") << items[index];
    out << "]";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ConversationSummary& summary) {
    out << "ConversationSummary{id " << summary.id << ", chats ";
    writeList(out, summary.chatIDs);
    out << ", guids ";
    writeList(out, summary.chatGUIDs);
    out << ", identifier \"" << summary.chatIdentifier << "\", " << (summary.isGroup ? "group" : "one-to-one")
        << ", name \"" << summary.name << "\", former ";
    writeList(out, summary.formerNames);
    out << ", services ";
    writeList(out, summary.services);
    out << ", participants ";
    writeList(out, summary.participants);
    out << ", last ";
    if (summary.lastDate) {
        out << secondsSince1970(*summary.lastDate);
    } else {
        out << "none";
    }
    out << ", preview ";
    if (summary.preview) {
        out << '"' << *summary.preview << '"';
    } else {
        out << "none";
    }
    return out << (summary.lastIsFromMe ? " (from me)" : "") << ", messages " << summary.messageCount << ", verified "
               << summary.bytesVerified << ", on phone " << summary.bytesOnPhone << ", missing "
               << summary.missingCount << "}";
}

}  // namespace cobaltmere::archive
