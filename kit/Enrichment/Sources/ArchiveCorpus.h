#pragma once

#include "Archive/Archive.h"
#include "Archive/Reader/ReaderModels.h"
#include "Enrichment/EnrichmentModels.h"
#include "MessageSource/PhoneNumberNormalizer.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The read side of name finding over the archive: a few fixed statements whose rows become
// small values the places own. Nothing is cached; every call reads afresh. Every SQLite failure
// (prepare, bind, step) is thrown unchanged and nothing partial is returned; a bad single row
// (a required column NULL, an unknown kind, a card file missing, unreadable or too large) is
// left out without a report. Synchronous, on the caller's connection, no lock of its own.
namespace cobaltmere::enrichment {

enum class ContactKind { phone, email };

// One row of the phone's address book as the newest import that stored its value kept it.
struct ContactSnapshot {
    std::string displayName{};
    // The normalized phone number or e-mail address as the import stored it.
    std::string value{};
    ContactKind kind = ContactKind::phone;
    std::int64_t importID = 0;

    friend bool operator==(const ContactSnapshot&, const ContactSnapshot&) = default;
};

// A verified contact-card attachment and who sent it. Both sender fields are absent when the
// owner sent the card or the message has no sender.
struct SentContactCard {
    std::string data{};
    std::optional<std::string> fileName{};
    std::optional<std::string> senderKey{};
    std::optional<std::string> senderAddress{};
    archive::ArchiveDate date{};

    friend bool operator==(const SentContactCard&, const SentContactCard&) = default;
};

struct TextSample {
    enum class Role { fromThem, toThem };

    std::string text{};
    archive::ArchiveDate date{};
    Role role = Role::fromThem;
    bool inGroup = false;

    friend bool operator==(const TextSample&, const TextSample&) = default;
};

// Per handle key; a key is present only when its list is not empty.
struct TextCorpus {
    std::map<std::string, std::vector<TextSample>> samples{};
    std::map<std::string, std::vector<std::string>> chatNames{};

    friend bool operator==(const TextCorpus&, const TextCorpus&) = default;
};

struct ConversationLine {
    bool fromMe = false;
    std::string text{};

    friend bool operator==(const ConversationLine&, const ConversationLine&) = default;
};

namespace ArchiveCorpus {

// Contact cards larger than this are left out unread.
inline constexpr std::uintmax_t kContactCardByteLimit = 262'144;

// The statements, exactly as run. Where a statement needs a handle's row ids they are written
// in as decimal integers joined by "," (only integers read from the archive enter this way).
extern const std::string_view unnamedHandlesSQL;
extern const std::string_view contactSnapshotsSQL;
extern const std::string_view contactCardsSQL;
std::string personTextsSQL(std::string_view ids);
std::string oneToOneChatsSQL(std::string_view ids);
std::string ownerTextsSQL(std::string_view ids);
std::string groupRepliesSQL(std::string_view ids);
std::string chatNamesSQL(std::string_view ids);
std::string conversationWindowSQL(std::string_view ids);

// The pieces of a "," separated list that are whole decimal 64-bit integers, in order; empty
// pieces and any other text left out.
std::vector<std::int64_t> parsedIDs(std::string_view joined);

// The ids joined by "," without spaces.
std::string idList(const std::vector<std::int64_t>& ids);

// Every normalized value without a display name, in ascending text order, as handles whose
// identity the normalizer gives from the group's smallest address (skipped ones included).
std::vector<EnrichmentHandle> unnamedHandles(archive::Archive& archive,
                                             const messagesource::PhoneNumberNormalizer& normalizer);

// The address-book rows of the newest import that stored each value.
std::vector<ContactSnapshot> contactSnapshots(archive::Archive& archive);

// The verified contact-card attachments of at most kContactCardByteLimit bytes with their
// bytes, oldest message first.
std::vector<SentContactCard> contactCards(archive::Archive& archive);

// For each handle: the person's texts (up to 300), the owner's texts in their one-to-one chats
// (up to 300) and replies to them in groups (up to 200), each newest first, and the names of
// their one-to-one chats.
TextCorpus textCorpus(archive::Archive& archive, const std::vector<EnrichmentHandle>& handles);

// The newest `limit` plain-text lines of the handle's one-to-one chats, oldest first, each cut
// to 300 characters.
std::vector<ConversationLine> conversationWindow(archive::Archive& archive, const EnrichmentHandle& handle,
                                                 std::int64_t limit);

}  // namespace ArchiveCorpus

}  // namespace cobaltmere::enrichment
