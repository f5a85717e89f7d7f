// The conversation list: chats merged by (identifier, style), named, filtered, previewed and
// sorted, and the pseudo-conversation of messages without a chat.
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ConversationListSQL.h"
#include "Archive/Reader/ReaderText.h"
#include "Archive/Reader/TranscriptSQL.h"

#include "MessageSource/Body/BodyResolver.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"
#include "MessageSource/UnicodeText.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace cobaltmere::archive {

namespace {

namespace PhoneNumberFormatter = messagesource::PhoneNumberFormatter;
using sqlitekit::Row;

// Chats with this style are named from their participants and marked isGroup; chats with another
// style take the name of a single contact or address.
constexpr std::int64_t kGroupStyle = 43;


// A chat's grouping key: NULL identifier as empty text, NULL style as 0.
struct ChatKey {
    std::string identifier;
    std::int64_t style = 0;
    // Both fields take part, so one identifier stored under two styles stays two conversations.
    friend bool operator==(const ChatKey&, const ChatKey&) = default;
};

struct ChatKeyHash {
    // Mixes the style's hash with shifted copies of the identifier's hash, so chats that share an
    // identifier but differ in style rarely collide. Equal keys give equal hashes, as the map
    // needs.
    std::size_t operator()(const ChatKey& key) const {
        const std::size_t hash = std::hash<std::string>{}(key.identifier);
        return hash ^ (std::hash<std::int64_t>{}(key.style) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
    }
};

// One row of ConversationListSQL::chats(). The statistics come from a left join, so a chat without
// them has no statsName or lastDate, and its counts are 0.
struct ChatRow {
    std::int64_t id = 0;
    std::optional<std::string> guid;
    std::optional<std::string> service;
    std::optional<std::string> displayName;
    std::optional<std::string> statsName;
    // The number as the database stores it; archiveDate converts it only when the summary is
    // filled.
    std::optional<double> lastDate;
    std::int64_t messageCount = 0;
    std::int64_t bytesVerified = 0;
    std::int64_t bytesOnPhone = 0;
    std::int64_t missingCount = 0;
    // Read from the message table rather than the statistics, so a chat whose statistics are
    // absent can still be listed.
    bool hasMessages = false;
};

// The chats behind one listed conversation. They stand in statement order until
// conversationsInTurn sorts them newest first, which nameOf relies on when it takes the first
// display name or the front chat.
struct ChatGroup {
    ChatKey key;
    std::vector<ChatRow> chats;
};

// Returns each named service once, "iMessage" first and the others in plainTextLess order. Chats
// with "SMS", "iMessage" and "SMS" give "iMessage", "SMS"; missing and empty services are left
// out.
std::vector<std::string> orderedServices(const std::vector<ChatRow>& chats) {
    std::vector<std::string> services;
    bool hasIMessage = false;
    for (const ChatRow& chat : chats) {
        if (!chat.service || chat.service->empty()) continue;
        // Kept as a flag rather than in the list, so that the sort below cannot move it from the
        // front.
        if (*chat.service == "iMessage") {
            hasIMessage = true;
        } else if (std::find(services.begin(), services.end(), *chat.service) == services.end()) {
            services.push_back(*chat.service);
        }
    }
    std::sort(services.begin(), services.end(), ReaderText::plainTextLess);
    if (hasIMessage) services.insert(services.begin(), "iMessage");
    return services;
}

struct Naming {
    std::string name;
    std::vector<std::string> formerNames;
};

// Tries the sources in turn: the first non-empty display name, a recorded group title, then the
// participants, and last the identifier. The group must hold at least one chat, since front() is
// read without a check. Only a name from the first two sources comes with former names.
Naming nameOf(const ChatGroup& group, const std::vector<Participant>& participants,
              const std::unordered_map<std::int64_t, std::vector<std::string>>& titlesByChat) {
    std::vector<std::string> titles;
    for (const ChatRow& chat : group.chats) {
        const auto found = titlesByChat.find(chat.id);
        if (found != titlesByChat.end()) titles.insert(titles.end(), found->second.begin(), found->second.end());
    }
    std::optional<std::string> chosen;
    for (const ChatRow& chat : group.chats) {
        // An empty display name counts as none, so the search goes on to the next chat.
        if (chat.displayName && !chat.displayName->empty()) {
            chosen = *chat.displayName;
            break;
        }
    }
    if (!chosen && !titles.empty()) chosen = titles.back();
    if (chosen) {
        Naming naming{*chosen, {}};
        // Keeps the order of first appearance and drops repeats and the chosen name itself: titles
        // "A", "B", "A", "C" with "C" chosen leave "A", "B".
        for (const std::string& title : titles) {
            if (title != *chosen &&
                std::find(naming.formerNames.begin(), naming.formerNames.end(), title) == naming.formerNames.end()) {
                naming.formerNames.push_back(title);
            }
        }
        return naming;
    }
    if (group.key.style == kGroupStyle) {
        if (participants.empty()) {
            return {group.chats.front().statsName.value_or(group.key.identifier), {}};
        }
        std::vector<std::string> names;
        for (const Participant& participant : participants) {
            std::string name = participant.displayName();
            // Two handles can carry the same display name, such as a phone number and a mail
            // address of one contact; the name is then listed once.
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        }
        std::sort(names.begin(), names.end(), ReaderText::plainTextLess);
        // Cut after sorting, so which four names remain depends on the names and not on the order
        // of the handles.
        if (names.size() > 4) names.resize(4);
        return {ReaderText::localizedList(names), {}};
    }
    // A contact name on any participant wins over a bare address, even if an earlier participant
    // has no contact.
    for (const Participant& participant : participants) {
        if (participant.contactName) return {*participant.contactName, {}};
    }
    // Participants arrive in ascending handle id, so the address shown is that of the lowest
    // handle.
    if (!participants.empty()) return {PhoneNumberFormatter::format(participants.front().address), {}};
    return {PhoneNumberFormatter::format(group.key.identifier), {}};
}

// Lets chats without a date be compared with dated ones; they sort as if their date were 0.
double dateOrZero(const std::optional<double>& date) { return date.value_or(0); }

// Sorts `items` stably by `keys` (one per item, same order) in ascending byte order.
template <typename Item>
void stableSortByKeys(std::vector<Item>& items, const std::vector<std::string>& keys) {
    // Sorts positions first, then moves each item once. There must be a key for every item,
    // because keys are looked up by the item's original position.
    std::vector<std::size_t> order(items.size());
    for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
    // Equal keys keep their incoming order: keys "b", "a", "b" give the positions 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&keys](std::size_t left, std::size_t right) { return keys[left] < keys[right]; });
    std::vector<Item> sorted;
    sorted.reserve(items.size());
    for (const std::size_t index : order) sorted.push_back(std::move(items[index]));
    items = std::move(sorted);
}

void sortSummaries(std::vector<ConversationSummary>& summaries, ConversationSort sort) {
    switch (sort) {
        case ConversationSort::lastMessage:
            std::stable_sort(summaries.begin(), summaries.end(),
                             [](const ConversationSummary& left, const ConversationSummary& right) {
                                 // Undated conversations go last. The two checks inside run only
                                 // when the dates differ, so at most one side is empty and the
                                 // dereference below has both values.
                                 if (left.lastDate != right.lastDate) {
                                     if (!left.lastDate) return false;
                                     if (!right.lastDate) return true;
                                     return *left.lastDate > *right.lastDate;
                                 }
                                 // Equal dates, or two missing ones, fall back to the higher id
                                 // first, so the order doesn't vary between calls.
                                 return left.id > right.id;
                             });
            break;
        case ConversationSort::name: {
            // Each key is computed once per summary instead of in every comparison. Conversations
            // with equal keys keep the order they came in.
            std::vector<std::string> keys;
            keys.reserve(summaries.size());
            for (const ConversationSummary& summary : summaries) keys.push_back(ReaderText::localizedSortKey(summary.name));
            stableSortByKeys(summaries, keys);
            break;
        }
        case ConversationSort::size:
            std::stable_sort(summaries.begin(), summaries.end(),
                             [](const ConversationSummary& left, const ConversationSummary& right) {
                                 // Size here means bytesOnPhone; bytesVerified plays no part in
                                 // the order.
                                 if (left.bytesOnPhone != right.bytesOnPhone) {
                                     return left.bytesOnPhone > right.bytesOnPhone;
                                 }
                                 return left.id > right.id;
                             });
            break;
    }
}

// A NULL direction counts as received.
bool fromMe(const Row& row) {
    const auto value = row.int64("is_from_me");
    return value && *value != 0;
}

}  // namespace

// ---- Public operations ----

std::vector<ConversationSummary> ArchiveReader::conversations(ConversationSort sort,
                                                              const std::optional<std::string>& filter,
                                                              bool includeUnfiled) {
    // The work itself is in conversationsInTurn, which runs inside operation. The functions ending
    // in InTurn call one another directly, so one public call enters operation once.
    return operation(ReaderInterval::conversations,
                     [&] { return conversationsInTurn(sort, filter, includeUnfiled); });
}

std::optional<ConversationSummary> ArchiveReader::unfiledConversation() {
    return operation({}, [&] { return unfiledConversationInTurn(); });
}

// ---- Shared SQL and pure rules ----

const std::string& ArchiveReader::listedConversationCountSQL() {
    // Merges a NULL identifier with empty text and a NULL style with 0, as the list does, so the
    // count always equals the number of listed conversations.
    static const std::string sql =
        "SELECT count(*) FROM (SELECT DISTINCT COALESCE(c.chat_identifier, '') AS identifier, COALESCE(c.style, 0) "
        "AS style FROM chat c WHERE " +
        ConversationListSQL::hasMessagesCondition("c") + ")";
    return sql;
}

// Builds a condition to paste into a WHERE clause. For the ids 3, 7 and unfiledID and the column
// "chat_id" it gives "(chat_id IN (3,7) OR chat_id IS NULL)". The column goes into the SQL as it
// stands, so it must be a column name chosen by the code. The outer parentheses keep the OR
// together when the caller adds an AND.
std::string ArchiveReader::chatCondition(std::span<const std::int64_t> chatIDs, std::string_view column) {
    std::string ids;
    bool unfiled = false;
    for (const std::int64_t id : chatIDs) {
        // The pseudo-conversation has no row in chat, so its id is turned into a test for NULL
        // instead of joining the number list.
        if (id == ConversationSummary::unfiledID) {
            unfiled = true;
        } else {
            ids += (ids.empty() ? "" : ",") + std::to_string(id);
        }
    }
    std::string condition;
    if (!ids.empty()) condition = std::string(column) + " IN (" + ids + ")";
    if (unfiled) condition += (condition.empty() ? "" : " OR ") + std::string(column) + " IS NULL";
    // An empty list selects nothing. A caller that wants no restriction has to leave the condition
    // out, as attachments does.
    if (condition.empty()) return "0";
    return "(" + condition + ")";
}

namespace {

// A filter prepared once for a whole list: trimmed, folded, its digits picked out.
class PreparedFilter {
public:
    // A missing filter and one of only whitespace both end as empty text, which passes everything.
    explicit PreparedFilter(const std::optional<std::string>& filter)
        : trimmed_(filter ? ReaderText::trimmedWhitespace(*filter) : std::string()),
          needle_(trimmed_),
          digits_(ReaderText::numberCharacters(trimmed_)),
          matchesDigits_(ReaderText::characterCount(digits_) >= 3) {}

    // Tries the name, the former names, then each participant's display name and address. Only
    // when these fail are the filter's digits looked for in the normalized addresses, which lets a
    // number match however it was punctuated.
    bool passes(const ConversationSummary& summary) const {
        if (trimmed_.empty()) return true;
        const auto found = [this](std::string_view text) { return needle_.foundIn(text); };
        if (found(summary.name)) return true;
        if (std::any_of(summary.formerNames.begin(), summary.formerNames.end(), found)) return true;
        for (const Participant& participant : summary.participants) {
            if (found(participant.displayName()) || found(participant.address)) return true;
        }
        // With fewer than three number characters the digit search is skipped, since one or two
        // digits would turn up in a great many addresses.
        if (!matchesDigits_) return false;
        for (const Participant& participant : summary.participants) {
            if (participant.normalizedAddress().find(digits_) != std::string::npos) return true;
        }
        return false;
    }

private:
    // Members are initialised in the order declared here, not in the order of the constructor's
    // list. needle_ and digits_ read trimmed_, and matchesDigits_ reads digits_, so this order
    // must stay.
    std::string trimmed_;
    ReaderText::FoldedNeedle needle_;
    std::string digits_;
    bool matchesDigits_;
};

}  // namespace

// Applies the list's own rule to a single summary. The filter is prepared anew on every call, so
// loops should build one PreparedFilter, as conversationsInTurn does.
bool ArchiveReader::matches(const ConversationSummary& summary, const std::optional<std::string>& filter) {
    return PreparedFilter(filter).passes(summary);
}

// Reads the column names that previewSelection gives its results. The first rule that fits
// decides: unsent, text, message kind, attachment kind, and finally whether the body could be
// read.
std::optional<std::string> ArchiveReader::previewText(const Row& row) {
    const auto bodyState = row.string("body_state");
    const bool unsent = row.boolean("unsent").value_or(false);
    // An unsent message whose body did not come out "ok" is labelled before any text is looked at.
    // With an "ok" body, text that is still there is shown.
    if (unsent && (!bodyState || *bodyState != "ok")) return "Unsent message";
    if (const auto text = row.string("text")) {
        // Placeholders go before the whitespace is trimmed, so a message of only an attachment
        // mark and a space becomes empty and falls through to a label such as "Photo".
        const std::string cleaned = ReaderText::trimmedWhitespace(messagesource::toUTF8(
            messagesource::BodyResolver::removingPlaceholders(messagesource::toUTF16(*text))));
        if (!cleaned.empty()) return cleaned;
    }
    // An unsend a later import saw leaves a latest version without text, never an attachment.
    if (unsent) return "Unsent message";
    if (const auto kind = row.string("kind")) {
        if (*kind == "sticker") return "Sticker";
        if (*kind == "audio") return "Audio message";
        if (*kind == "location") return "Location";
        if (*kind == "app") return "App message";
        // Ends the search without a preview, so that a system message is neither labelled by an
        // attachment nor reported as unreadable. Kinds not named here go on to the attachment
        // check.
        if (*kind == "system") return std::nullopt;
    }
    if (const auto attachmentKind = row.string("attachment_kind")) {
        if (*attachmentKind == "image") return "Photo";
        if (*attachmentKind == "video") return "Video";
        if (*attachmentKind == "audio") return "Audio";
        if (*attachmentKind == "pdf") return "PDF";
        if (*attachmentKind == "contact") return "Contact card";
        // Empty text and NULL differ: the query gives empty text for a visible attachment with no
        // stored kind, and NULL when there is no visible attachment at all.
        if (attachmentKind->empty() || *attachmentKind == "other") return "Attachment";
    }
    // A body that was read but holds nothing to show has no preview. A missing body state is
    // treated like a failed one and gets the message below.
    if (bodyState && *bodyState == "ok") return std::nullopt;
    return "Message could not be read";
}

// ---- Internals ----

std::vector<ConversationSummary> ArchiveReader::conversationsInTurn(ConversationSort sort,
                                                                    const std::optional<std::string>& filter,
                                                                    bool includeUnfiled) {
    // Loads chats, handles and titles with one statement each and joins them in memory, so the
    // number of statements doesn't grow with the number of conversations. Each group then becomes
    // a summary, is filtered, and only the remaining ones get previews and are sorted.
    sqlitekit::Connection& db = connectionInTurn();

    // Groups keep the order in which their keys first appear. The map stores positions rather than
    // pointers, because the vector may reallocate as it grows.
    std::vector<ChatGroup> groups;
    std::unordered_map<ChatKey, std::size_t, ChatKeyHash> groupIndex;
    for (const Row& row : db.prepare(ConversationListSQL::chats()).all()) {
        const auto id = row.int64("id");
        if (!id) continue;
        ChatKey key{row.string("identifier").value_or(""), row.int64("style").value_or(0)};
        // The size before the push is the position the new group will take. try_emplace copies the
        // key here, which leaves it intact for the move below.
        auto [position, added] = groupIndex.try_emplace(key, groups.size());
        if (added) groups.push_back({std::move(key), {}});
        groups[position->second].chats.push_back({.id = *id,
                                                  .guid = row.string("guid"),
                                                  .service = row.string("service"),
                                                  .displayName = row.string("display_name"),
                                                  .statsName = row.string("stats_name"),
                                                  .lastDate = row.real("last_date"),
                                                  .messageCount = row.int64("message_count").value_or(0),
                                                  .bytesVerified = row.int64("bytes_verified").value_or(0),
                                                  .bytesOnPhone = row.int64("bytes_on_phone").value_or(0),
                                                  .missingCount = row.int64("missing_count").value_or(0),
                                                  .hasMessages = row.int64("has_messages").value_or(0) != 0});
    }

    std::unordered_map<std::int64_t, std::vector<std::int64_t>> handlesByChat;
    std::vector<std::int64_t> allHandles;
    for (const Row& row : db.prepare(ConversationListSQL::handles()).all()) {
        const auto chat = row.int64("chat_id");
        const auto handle = row.int64("handle_id");
        if (!chat || !handle) continue;
        handlesByChat[*chat].push_back(*handle);
        allHandles.push_back(*handle);
    }
    // Asks for the participants of all chats in one call; the list may name a handle several
    // times.
    const ParticipantMap participantsByID = participantsInTurn(allHandles);

    std::unordered_map<std::int64_t, std::vector<std::string>> titlesByChat;
    for (const Row& row : db.prepare(ConversationListSQL::groupTitles()).all()) {
        const auto chat = row.int64("chat_id");
        auto title = row.string("group_title");
        if (!chat || !title || title->empty()) continue;
        titlesByChat[*chat].push_back(std::move(*title));
    }

    const PreparedFilter preparedFilter(filter);
    std::vector<ConversationSummary> summaries;
    summaries.reserve(groups.size());
    for (ChatGroup& group : groups) {
        // One chat with messages is enough to list the group. Its empty chats stay in it and still
        // add their names, handles and services. listedConversationCountSQL counts by the same
        // condition, so the two must change together.
        if (std::none_of(group.chats.begin(), group.chats.end(), [](const ChatRow& chat) { return chat.hasMessages; })) {
            continue;
        }
        // Newest first, because the front chat gives the summary its id and nameOf prefers the
        // names of earlier chats.
        std::stable_sort(group.chats.begin(), group.chats.end(), [](const ChatRow& left, const ChatRow& right) {
            return dateOrZero(left.lastDate) > dateOrZero(right.lastDate);
        });

        // Merged chats often share handles. The set keeps each one once and in ascending id, which
        // fixes the order of the participants.
        std::set<std::int64_t> handleIDs;
        for (const ChatRow& chat : group.chats) {
            const auto found = handlesByChat.find(chat.id);
            if (found != handlesByChat.end()) handleIDs.insert(found->second.begin(), found->second.end());
        }
        std::vector<Participant> participants;
        for (const std::int64_t handleID : handleIDs) {
            const auto found = participantsByID.find(handleID);
            if (found != participantsByID.end()) participants.push_back(found->second);
        }

        ConversationSummary summary;
        // The id is that of the most recently active chat, so it can change when another chat of
        // the group gets a newer message. chatIDs holds the full set.
        summary.id = group.chats.front().id;
        for (const ChatRow& chat : group.chats) {
            summary.chatIDs.push_back(chat.id);
            if (chat.guid) summary.chatGUIDs.push_back(*chat.guid);
            // Chats without a date are passed over. If none has one, lastDate stays empty and the
            // conversation sorts last by date.
            if (chat.lastDate && (!summary.lastDate || archiveDate(*chat.lastDate) > *summary.lastDate)) {
                summary.lastDate = archiveDate(*chat.lastDate);
            }
            summary.messageCount += chat.messageCount;
            summary.bytesVerified += chat.bytesVerified;
            summary.bytesOnPhone += chat.bytesOnPhone;
            summary.missingCount += chat.missingCount;
        }
        summary.chatIdentifier = group.key.identifier;
        summary.isGroup = group.key.style == kGroupStyle;
        // Must run before the participants are moved into the summary below.
        Naming naming = nameOf(group, participants, titlesByChat);
        summary.name = std::move(naming.name);
        summary.formerNames = std::move(naming.formerNames);
        summary.services = orderedServices(group.chats);
        summary.participants = std::move(participants);
        // The filter is applied here and not in SQL because the name it searches is only worked
        // out above.
        if (preparedFilter.passes(summary)) summaries.push_back(std::move(summary));
    }

    // Previews come after filtering, which never looks at them, so a filter that leaves nothing
    // also saves the preview query.
    summaries = withPreviewsInTurn(std::move(summaries));
    sortSummaries(summaries, sort);

    // Added after sorting, so the pseudo-conversation is last in every sort order, though the
    // filter can still drop it.
    if (includeUnfiled) {
        if (auto unfiled = unfiledConversationInTurn(); unfiled && preparedFilter.passes(*unfiled)) {
            summaries.push_back(std::move(*unfiled));
        }
    }
    return summaries;
}

std::vector<ConversationSummary> ArchiveReader::withPreviewsInTurn(std::vector<ConversationSummary> summaries) {
    if (summaries.empty()) return summaries;
    std::unordered_map<std::int64_t, Row> newestByChat;
    for (Row& row : connectionInTurn().prepare(ConversationListSQL::previews()).all()) {
        const auto chat = row.int64("chat_id");
        if (!chat) continue;
        newestByChat.insert_or_assign(*chat, std::move(row));
    }
    for (ConversationSummary& summary : summaries) {
        // Points into newestByChat, which no longer changes at this stage, so the row stays where
        // it is until the preview is read.
        const Row* newest = nullptr;
        double newestDate = 0;
        for (const std::int64_t chat : summary.chatIDs) {
            const auto found = newestByChat.find(chat);
            if (found == newestByChat.end()) continue;
            const double date = found->second.real("date").value_or(0);
            // The null check lets the first row found win whatever its date, even 0. After that
            // only a strictly later date replaces it, so on a tie the earlier chat in chatIDs is
            // kept.
            if (newest == nullptr || date > newestDate) {
                newest = &found->second;
                newestDate = date;
            }
        }
        // A conversation with no row here, for example one holding only tapbacks, keeps its
        // preview empty.
        if (newest == nullptr) continue;
        summary.preview = previewText(*newest);
        summary.lastIsFromMe = fromMe(*newest);
    }
    return summaries;
}

std::optional<ConversationSummary> ArchiveReader::unfiledConversationInTurn() {
    sqlitekit::Connection& db = connectionInTurn();
    const auto counts = db.prepare(ConversationListSQL::unfiledCounts()).all();
    if (counts.empty()) return std::nullopt;
    // This total includes tapbacks, while the messageCount below leaves them out. Messages without
    // a chat that are all tapbacks therefore still give a conversation, with a count of 0.
    const auto total = counts.front().int64("n");
    if (!total || *total < 1) return std::nullopt;

    std::vector<std::int64_t> senders;
    for (const Row& row : db.prepare(ConversationListSQL::unfiledSenders()).all()) {
        if (const auto handle = row.int64("h")) senders.push_back(*handle);
    }
    const ParticipantMap found = participantsInTurn(senders);
    std::vector<Participant> participants;
    // The set removes repeated handles and fixes their order, so participants with equal sort keys
    // always come out the same way.
    for (const std::int64_t handle : std::set<std::int64_t>(senders.begin(), senders.end())) {
        const auto participant = found.find(handle);
        if (participant != found.end()) participants.push_back(participant->second);
    }
    std::vector<std::string> keys;
    keys.reserve(participants.size());
    for (const Participant& participant : participants) keys.push_back(ReaderText::localizedSortKey(participant.displayName()));
    stableSortByKeys(participants, keys);

    ConversationSummary unfiled;
    unfiled.id = ConversationSummary::unfiledID;
    // Holding unfiledID here lets the summary's chatIDs go to chatCondition like those of any
    // other conversation.
    unfiled.chatIDs = {ConversationSummary::unfiledID};
    unfiled.isGroup = true;
    unfiled.name = std::string(ConversationSummary::unfiledName);
    unfiled.participants = std::move(participants);
    if (const auto last = counts.front().real("last")) unfiled.lastDate = archiveDate(*last);
    unfiled.messageCount = counts.front().int64("shown").value_or(0);
    const auto newest = db.prepare(ConversationListSQL::unfiledPreview()).all();
    if (!newest.empty()) {
        unfiled.preview = previewText(newest.front());
        unfiled.lastIsFromMe = fromMe(newest.front());
    }
    return unfiled;
}

namespace ConversationListSQL {

namespace {

constexpr const char* kHandlesStatement = "SELECT chat_id, handle_id FROM chat_handle ORDER BY chat_id, handle_id";

// Served by the partial index of group renames; without it every list (every keystroke of
// the filter) would read the whole message table.
constexpr const char* kGroupTitlesStatement =
    "SELECT chat_id, group_title FROM message WHERE item_type = 2 AND group_title IS NOT NULL AND chat_id IS NOT NULL\n"
    "ORDER BY date, id";

// The preview columns of a message m with its latest version lv, then "FROM" the two.
std::string previewSelection() {
    // The caller puts SELECT and any further columns in front and a WHERE clause behind. The inner
    // join keeps only the version with the highest seq and drops messages that have no version.
    return "m.date AS date, m.kind AS kind, m.is_from_me AS is_from_me, " + TranscriptSQL::unsent("m", "lv") +
           " AS unsent,\n"
           "       lv.text AS text, lv.body_state AS body_state,\n"
           "       (SELECT COALESCE(b.kind, '') FROM attachment a LEFT JOIN attachment_blob_link l ON l.attachment_id = "
           "a.id\n"
           "          LEFT JOIN attachment_blob b ON b.sha256 = l.sha256 WHERE a.message_id = m.id AND a.hide_attachment = "
           "0\n"
           "          LIMIT 1) AS attachment_kind\n"
           "FROM message m JOIN message_version lv ON lv.message_id = m.id\n"
           "  AND lv.seq = (SELECT max(w.seq) FROM message_version w WHERE w.message_id = m.id)\n";
}

constexpr const char* kUnfiledCountStatement =
    "SELECT count(*) AS n, sum(CASE WHEN kind != 'tapback' THEN 1 ELSE 0 END) AS shown, max(date) AS last\n"
    "FROM message WHERE chat_id IS NULL";

constexpr const char* kUnfiledSendersStatement =
    "SELECT DISTINCT sender_handle_id AS h FROM message WHERE chat_id IS NULL AND sender_handle_id IS NOT NULL";

}  // namespace

// The alias must name a chat row in the enclosing query. The list and listedConversationCountSQL
// both use this text, which keeps them in agreement.
std::string hasMessagesCondition(std::string_view alias) {
    return "EXISTS (SELECT 1 FROM message hm WHERE hm.chat_id = " + std::string(alias) + ".id)";
}

const std::string& chats() {
    // The left join keeps chats without a statistics row, and has_messages then decides whether
    // they are listed.
    static const std::string sql =
        "SELECT c.id AS id, c.guid AS guid, c.chat_identifier AS identifier, c.style AS style, c.service AS service,\n"
        "       c.display_name AS display_name,\n"
        "       s.name AS stats_name, s.last_date AS last_date, s.message_count AS message_count,\n"
        "       s.bytes_verified AS bytes_verified, s.bytes_on_phone AS bytes_on_phone, s.missing_count AS "
        "missing_count,\n"
        "       " +
        hasMessagesCondition("c") + " AS has_messages\nFROM chat c LEFT JOIN conversation_stats s ON s.chat_id = c.id";
    return sql;
}

std::string_view handles() { return kHandlesStatement; }
std::string_view groupTitles() { return kGroupTitlesStatement; }
std::string_view previews() {
    // For each chat the inner query picks the latest message that isn't a tapback, with the higher
    // id winning on equal dates. The text is static because the function returns only a view of
    // it.
    static const std::string sql =
        "SELECT m.chat_id AS chat_id, " + previewSelection() +
        "WHERE m.id IN (SELECT (SELECT x.id FROM message x WHERE x.chat_id = c.id AND x.kind != 'tapback'\n"
        "                       ORDER BY x.date DESC, x.id DESC LIMIT 1) FROM chat c)";
    return sql;
}
std::string_view unfiledCounts() { return kUnfiledCountStatement; }
std::string_view unfiledSenders() { return kUnfiledSendersStatement; }
std::string_view unfiledPreview() {
    // Static for the same reason as in previews(): the returned view needs text that outlives the
    // call.
    static const std::string sql = "SELECT " + previewSelection() +
                                   "WHERE m.chat_id IS NULL AND m.kind != 'tapback' ORDER BY m.date DESC, m.id DESC LIMIT 1";
    return sql;
}

}  // namespace ConversationListSQL

}  // namespace cobaltmere::archive
