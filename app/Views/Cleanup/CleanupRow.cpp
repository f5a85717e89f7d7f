/*
 * Turns the advisor's entries, which are per chat, into table rows, which are per conversation,
 * and derives what a row shows. The rows function groups the entries, gives each row its starting
 * gate and sorts the result. The other methods compute their answers from the row's parts at each
 * call and store nothing, so they follow a change of the gate or the parts at once. Status and
 * blockers collect the values of the parts and leave the combining to resolve and merge, which
 * depend on their arguments alone.
 */
#include "Views/Cleanup/CleanupRow.h"

#include "Cleanup/ManualChecklistRoute.h"

#include <QLocale>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace cobaltmere::app {

using cleanup::CleanupBlocker;
using cleanup::CleanupStatus;

QString CleanupRowStatus::label() const {
    switch (kind) {
    case Kind::notArchived: return QLocale().toString(static_cast<qlonglong>(count)) + QStringLiteral(" not archived");
    case Kind::safe: return QStringLiteral("Safe to delete");
    case Kind::checking: return QStringLiteral("Checking");
    case Kind::importNeeded: return QStringLiteral("Import needed");
    case Kind::notSafe: return QStringLiteral("Not safe");
    case Kind::notOnPhone: break;
    }
    return QStringLiteral("Not on phone");
}

// The places are independent of the order in which the kinds are declared: notArchived is declared
// first but sorts third, after safe and checking.
int CleanupRowStatus::order() const {
    switch (kind) {
    case Kind::safe: return 0;
    case Kind::checking: return 1;
    case Kind::notArchived: return 2;
    case Kind::importNeeded: return 3;
    case Kind::notSafe: return 4;
    case Kind::notOnPhone: break;
    }
    return 5;
}

// The gate matters only when every part is safe; otherwise a needed import outranks any count of
// items not archived.
CleanupRowStatus CleanupRowStatus::resolve(const std::vector<CleanupStatus>& parts, const GateCheck& gate) {
    // Must come first, because all_of is true for an empty list and a row without parts would
    // otherwise be treated as safe.
    if (parts.empty()) return {Kind::notOnPhone, 0};
    const auto is = [](CleanupStatus::Kind kind) {
        return [kind](const CleanupStatus& status) { return status.kind == kind; };
    };
    if (std::all_of(parts.begin(), parts.end(), is(CleanupStatus::Kind::safe))) {
        switch (gate.kind) {
        case GateCheck::Kind::approved: return {Kind::safe, 0};
        case GateCheck::Kind::refused: return {Kind::notSafe, 0};
        // A missing check is handled like a running one, so safe parts alone never yield a safe
        // row.
        case GateCheck::Kind::pending:
        case GateCheck::Kind::notNeeded: break;
        }
        return {Kind::checking, 0};
    }
    if (std::any_of(parts.begin(), parts.end(), is(CleanupStatus::Kind::importNeeded))) return {Kind::importNeeded, 0};
    // Parts with 3 and 4 items not archived beside a safe one give "7 not archived". A safe part
    // beside one with nothing on the phone adds up to 0 and falls through to notOnPhone.
    std::int64_t notArchived = 0;
    for (const auto& part : parts) {
        if (part.kind == CleanupStatus::Kind::notArchived) notArchived += part.count;
    }
    return notArchived > 0 ? CleanupRowStatus{Kind::notArchived, notArchived} : CleanupRowStatus{Kind::notOnPhone, 0};
}

std::vector<CleanupRow> CleanupRow::rows(const cleanup::CleanupRanking& ranking,
                                         const std::vector<archive::ConversationSummary>& conversations,
                                         const std::set<std::int64_t>& checklistChats) {
    // Both maps point into the caller's list, which is enough because they are used only during
    // this call.
    std::unordered_map<std::int64_t, const archive::ConversationSummary*> conversationOfChat;
    std::unordered_map<std::int64_t, const archive::ConversationSummary*> conversationByID;
    for (const auto& conversation : conversations) {
        for (const std::int64_t chatID : conversation.chatIDs) conversationOfChat[chatID] = &conversation;
        conversationByID.try_emplace(conversation.id, &conversation);
    }

    std::map<std::int64_t, std::vector<cleanup::ConversationCleanup>> groups;
    std::map<std::int64_t, cleanup::ChatSummary> loneChats;
    // Entries are appended in the order of the ranking, so each row's parts keep that order.
    for (const auto& entry : ranking.conversations) {
        if (const auto found = conversationOfChat.find(entry.chat.chatID); found != conversationOfChat.end()) {
            groups[found->second->id].push_back(entry);
        } else {
            groups[entry.chat.chatID].push_back(entry);
            loneChats.insert_or_assign(entry.chat.chatID, entry.chat);
        }
    }
    // Adds an empty group only where the ranking produced none. If chat 12 of conversation 7 has a
    // checklist but left the phone, conversation 7 still gets a row, without parts. A checklist
    // chat that no conversation holds adds nothing here.
    for (const std::int64_t chatID : checklistChats) {
        if (const auto found = conversationOfChat.find(chatID); found != conversationOfChat.end()) {
            groups.try_emplace(found->second->id);
        }
    }

    std::vector<CleanupRow> rows;
    rows.reserve(groups.size());
    for (auto& [key, parts] : groups) {
        CleanupRow row;
        if (const auto found = conversationByID.find(key); found != conversationByID.end()) {
            const archive::ConversationSummary& conversation = *found->second;
            row.id = conversation.id;
            row.name = conversation.name;
            row.chatIdentifier = conversation.chatIdentifier;
            row.isGroup = conversation.isGroup;
            row.chatIDs = {conversation.chatIDs.begin(), conversation.chatIDs.end()};
            row.hasChecklist = std::any_of(row.chatIDs.begin(), row.chatIDs.end(),
                                           [&](std::int64_t chatID) { return checklistChats.contains(chatID); });
        } else if (const auto lone = loneChats.find(key); lone != loneChats.end()) {
            const cleanup::ChatSummary& chat = lone->second;
            row.id = key;
            row.name = chat.fallbackName();
            row.chatIdentifier = chat.identifier;
            row.isGroup = chat.isGroup();
            row.chatIDs = {key};
            row.hasChecklist = checklistChats.contains(key);
        } else {
            continue;
        }
        // The test for emptiness keeps a row that exists only for its checklist from counting as
        // safe.
        const bool allSafe = !parts.empty() && std::all_of(parts.begin(), parts.end(), [](const auto& part) {
            return part.isSafe();
        });
        // A row whose parts are all safe starts as pending, which shows as "Checking" until the
        // gate is replaced; nothing here approves it.
        row.gate = allSafe ? GateCheck::pending() : GateCheck::notNeeded();
        // Moved only after the parts have been examined, since this leaves the group empty.
        row.parts = std::move(parts);
        rows.push_back(std::move(row));
    }
    // The id settles the remaining ties, so equal sizes do not make rows change places between two
    // builds. Two rows of 5,000 bytes with 20 and 30 messages put the one with 30 first.
    std::stable_sort(rows.begin(), rows.end(), [](const CleanupRow& a, const CleanupRow& b) {
        if (a.onPhoneBytes() != b.onPhoneBytes()) return a.onPhoneBytes() > b.onPhoneBytes();
        if (a.messagesOnPhone() != b.messagesOnPhone()) return a.messagesOnPhone() > b.messagesOnPhone();
        return a.id < b.id;
    });
    return rows;
}

std::vector<CleanupBlocker> CleanupRow::merge(const std::vector<std::vector<CleanupBlocker>>& lists) {
    using Kind = CleanupBlocker::Kind;
    std::vector<CleanupBlocker> merged;
    std::map<Kind, int> sums;
    for (const auto& list : lists) {
        for (const auto& blocker : list) {
            // Left out here because one list cannot decide it; it is added below if all the lists
            // agree.
            if (blocker.kind() == Kind::nothingOnPhone) continue;
            if (blocker.isGlobal()) {
                if (std::find(merged.begin(), merged.end(), blocker) == merged.end()) merged.push_back(blocker);
            } else {
                // Counted reasons are added up by kind: 2 in one list and 3 in another become a
                // single reason with 5.
                sums[blocker.kind()] += blocker.count();
            }
        }
    }
    // With no lists at all, all_of would be true, so the first test keeps a row without parts from
    // getting this reason.
    const bool nothingOnPhoneEverywhere =
        !lists.empty() && std::all_of(lists.begin(), lists.end(), [](const auto& list) {
            return std::any_of(list.begin(), list.end(),
                               [](const CleanupBlocker& blocker) { return blocker.kind() == Kind::nothingOnPhone; });
        });
    if (nothingOnPhoneEverywhere) merged.push_back(CleanupBlocker::nothingOnPhone());
    // The map walks the counted kinds in their declaration order, the order they are reported in.
    for (const auto& [kind, sum] : sums) {
        if (sum > 0) merged.push_back(CleanupBlocker::counted(kind, sum));
    }
    return merged;
}

CleanupRowStatus CleanupRow::status() const {
    std::vector<CleanupStatus> statuses;
    statuses.reserve(parts.size());
    for (const auto& part : parts) statuses.push_back(part.status());
    return CleanupRowStatus::resolve(statuses, gate);
}

std::int64_t CleanupRow::onPhoneBytes() const {
    std::int64_t sum = 0;
    // An attachment the backup lacks still counts: the phone declares its size.
    for (const auto& part : parts) sum += part.onPhoneBytes + part.missingBytes;
    return sum;
}

std::int64_t CleanupRow::messagesOnPhone() const {
    std::int64_t sum = 0;
    for (const auto& part : parts) sum += part.messagesOnPhone;
    return sum;
}

// Counts messages and attachments alike as items. With 90 messages and 10 attachments on the
// phone, an archivedCount of 80, 2 unverified and 3 missing, the result is (80 + 5) / 100 = 0.85.
double CleanupRow::archivedFraction() const {
    std::int64_t onPhone = 0;
    std::int64_t archived = 0;
    for (const auto& part : parts) {
        onPhone += static_cast<std::int64_t>(part.messagesOnPhone) + part.attachmentsOnPhone;
        // The floor at 0 keeps a part with more unverified and missing attachments than it has on
        // the phone from lowering the total of the others.
        archived += part.archivedCount +
                    std::max<std::int64_t>(0, static_cast<std::int64_t>(part.attachmentsOnPhone) - part.unverifiedCount -
                                                  part.missingCount);
    }
    return onPhone == 0 ? 0.0 : static_cast<double>(archived) / static_cast<double>(onPhone);
}

// Taken from the parts and not from chatIDs, so it is empty for a row that only its checklist
// keeps.
std::set<std::int64_t> CleanupRow::chatsOnPhone() const {
    std::set<std::int64_t> chats;
    for (const auto& part : parts) chats.insert(part.chat.chatID);
    return chats;
}

std::vector<CleanupBlocker> CleanupRow::blockers() const {
    std::vector<std::vector<CleanupBlocker>> lists;
    lists.reserve(parts.size());
    for (const auto& part : parts) lists.push_back(part.blockers);
    return merge(lists);
}

// Works on pointers into the parts, so sorting leaves the row's own order as it is. A row without
// parts has no address.
std::optional<std::string> CleanupRow::messagesURL() const {
    std::vector<const cleanup::ChatSummary*> chats;
    for (const auto& part : parts) chats.push_back(&part.chat);
    const auto isIMessage = [](const cleanup::ChatSummary* chat) {
        return QString::fromStdString(chat->service).toLower() == QStringLiteral("imessage");
    };
    // Chats of the iMessage service come first, whatever the case of the name, and the lowest id
    // comes first within each group.
    std::stable_sort(chats.begin(), chats.end(), [&](const auto* a, const auto* b) {
        if (isIMessage(a) != isIMessage(b)) return isIMessage(a);
        return a->chatID < b->chatID;
    });
    // The first chat that yields an address wins, so a chat of another service is used when no
    // iMessage chat has one.
    for (const auto* chat : chats) {
        if (auto url = cleanup::MessagesURL::url(*chat)) return url;
    }
    return std::nullopt;
}

// Asks messagesURL itself, so the reason and the address cannot disagree. Without an address, a
// group gets a text built from its name and any other row the fixed one.
std::optional<std::string> CleanupRow::openInMessagesDisabledReason() const {
    if (messagesURL()) return std::nullopt;
    if (isGroup) return cleanup::MessagesURL::groupTooltip(name);
    return std::string(cleanup::ManualChecklist::noAddressReason);
}

}  // namespace cobaltmere::app
