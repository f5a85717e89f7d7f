// cleanup_status: the cleanup advisor's ranking as JSON, hidden conversations left out.

#include "MCP/ArchiveTools.h"

#include "Cleanup/BackupFreshness.h"
#include "Cleanup/CleanupRanker.h"
#include "Cleanup/CleanupReader.h"
#include "MCP/ConversationIndex.h"

#include <cmath>
#include <set>
#include <unordered_map>

namespace cobaltmere::mcp {

namespace {

// Turns the ranking of the phone's chats into a paged report. The ranking is computed first; each
// visible chat is then tied to its conversation, the conversations are judged together in one
// verdicts call, and those verdicts can only take a chat's safe mark away. Filtering and paging
// come last, so neither changes how a chat is judged. The entries hold pointers into the ranking,
// the verdicts and the conversation index, which therefore all have to stay alive and unmoved
// until the JSON is built.
constexpr std::string_view kTool = "cleanup_status";
constexpr std::string_view kNote =
    "Read-only report. Cobaltmere never deletes anything. The owner deletes by hand in Messages on the iPhone, "
    "following the Cleanup checklist in Cobaltmere, which checks the archive again first.";

// Ranks on a connection of the call's own, closed before the answer whatever happens.
cleanup::CleanupRanking rank(const std::filesystem::path& database, const cleanup::BackupFreshnessProbe& probe) {
    cleanup::CleanupReader reader(database);
    cleanup::CleanupRanking ranking = cleanup::CleanupRanker(reader, probe).rank();
    // The ranking outlives this connection and is still asked for verdicts later, so it must not
    // depend on the reader.
    reader.close();
    return ranking;
}

JSONValue::Array messages(const std::vector<cleanup::CleanupBlocker>& blockers) {
    JSONValue::Array texts;
    texts.reserve(blockers.size());
    for (const auto& blocker : blockers) texts.emplace_back(blocker.message());
    return texts;
}

// The result is either a plain string or, for a newer backup, an object with its date. A kind
// without a case of its own falls through to "unknown", never to "current".
JSONValue freshness(const cleanup::BackupFreshness& value) {
    switch (value.kind()) {
    case cleanup::BackupFreshness::Kind::current: return "current";
    case cleanup::BackupFreshness::Kind::newerBackup:
        return JSONValue::object({{"newer_backup", JSONValue::date(value.newerBackupDate())}});
    case cleanup::BackupFreshness::Kind::unknown: break;
    }
    return "unknown";
}

// 0.66667 becomes 0.667, and 0.9996 becomes 1, so a reported 1 does not by itself prove that
// everything is archived.
double roundedToThousandths(double fraction) { return std::round(fraction * 1000.0) / 1000.0; }

// One chat's entry as the assistant reads it. A conversation is judged as a whole: a chat that
// is safe by itself is not reported safe while another visible chat of its conversation is
// not, and then carries the conversation's status and reasons.
struct Entry {
    // The pointers in an entry are borrowed. The conversation may be null, when the index knows
    // none for the chat; chat and blockers are set for each entry before they are read.
    const cleanup::ConversationCleanup* chat = nullptr;
    const archive::ConversationSummary* conversation = nullptr;
    bool isSafe = false;
    cleanup::CleanupStatus status;
    const std::vector<cleanup::CleanupBlocker>* blockers = nullptr;
};

}  // namespace

MCPToolOutput ArchiveTools::cleanupStatus(const MCPArguments& arguments, const ArchiveToolContext& context) {
    const bool onlySafe = arguments.boolean("only_safe").value_or(false);
    const std::int64_t limit = arguments.limit(25, 100);
    const std::int64_t offset = MCPCursor::offset(arguments, kTool);

    const auto index = ConversationIndex::of(context.reader, context.hidden);
    std::optional<std::set<std::int64_t>> chatFilter;
    if (const auto conversationID = arguments.integer("conversation_id")) {
        const archive::ConversationSummary* conversation = index->find(*conversationID);
        if (conversation == nullptr) throw noSuchConversation(*conversationID);
        chatFilter.emplace(conversation->chatIDs.begin(), conversation->chatIDs.end());
    }

    // Without a probe nobody can tell whether a newer backup exists, and nothing is called safe.
    const cleanup::StaticFreshnessProbe noProbe(cleanup::BackupFreshness::unknown("no backup folder probe"));
    // The cast gives both branches the same const base type, so the reference binds to the chosen
    // object itself; noProbe is a named local so that it is still alive while ranking.
    const cleanup::BackupFreshnessProbe& probe =
        context.freshnessProbe ? static_cast<const cleanup::BackupFreshnessProbe&>(*context.freshnessProbe) : noProbe;
    const cleanup::CleanupRanking ranking = rank(context.reader->layout().database(), probe);

    // The verdict on every conversation that holds a visible chat of the ranking, asked at once.
    std::vector<Entry> visible;
    visible.reserve(ranking.conversations.size());
    // Keyed by address, which relies on the index returning the same summary object for each chat
    // of a conversation.
    std::unordered_map<const archive::ConversationSummary*, std::size_t> groupOf;
    std::vector<std::set<std::int64_t>> groups;
    for (const auto& chat : ranking.conversations) {
        if (context.hidden.hidesChat(chat.chat.chatID)) continue;
        Entry entry;
        entry.chat = &chat;
        entry.conversation = index->find(chat.chat.chatID);
        if (entry.conversation != nullptr && !groupOf.contains(entry.conversation)) {
            std::set<std::int64_t> chats;
            for (const std::int64_t chatID : entry.conversation->chatIDs) {
                // Hidden chats stay out of the group, so they cannot influence a verdict the
                // assistant sees.
                if (!context.hidden.hidesChat(chatID)) chats.insert(chatID);
            }
            // The size before the push is the position the new group will take: the first
            // conversation gets 0, the second 1. Swapping these two statements would shift each
            // lookup by one.
            groupOf.emplace(entry.conversation, groups.size());
            groups.push_back(std::move(chats));
        }
        visible.push_back(entry);
    }
    const std::vector<cleanup::ConversationVerdict> verdicts = ranking.verdicts(groups);

    std::int64_t safeCount = 0;
    for (Entry& entry : visible) {
        entry.isSafe = entry.chat->isSafe();
        entry.status = entry.chat->status();
        entry.blockers = &entry.chat->blockers;
        if (entry.conversation != nullptr) {
            // Verdicts are matched to groups by position, so they have to come back in the order
            // the groups were passed.
            const cleanup::ConversationVerdict& verdict = verdicts[groupOf.at(entry.conversation)];
            // Only a safe chat is overruled. If chat 4 is safe, chat 9 of the same conversation is
            // not, and the verdict is unsafe, chat 4 takes over the verdict's status and blockers
            // while chat 9 keeps its own more specific ones.
            if (entry.isSafe && !verdict.isSafe) {
                entry.isSafe = false;
                entry.status = verdict.status;
                entry.blockers = &verdict.blockers;
            }
        }
        // Counted before the filters below, so safe_count covers all visible chats while total
        // covers the filtered ones: with 10 visible chats of which 3 are safe, a filter on a
        // conversation with one chat still reports a safe_count of 3.
        if (entry.isSafe) ++safeCount;
    }

    // Applied only after judging, because dropping chats earlier would leave them out of
    // safe_count.
    std::erase_if(visible, [&](const Entry& entry) {
        return (chatFilter && !chatFilter->contains(entry.chat->chat.chatID)) || (onlySafe && !entry.isSafe);
    });

    const std::size_t total = visible.size();
    const MCPCursor::Page page = MCPCursor::page(total, offset, limit);
    JSONValue::Array conversations;
    conversations.reserve(page.end - page.begin);
    for (std::size_t position = page.begin; position < page.end; ++position) {
        const Entry& entry = visible[position];
        const cleanup::ConversationCleanup& chat = *entry.chat;
        std::string name;
        if (entry.conversation != nullptr) {
            name = entry.conversation->name;
        } else {
            name = chat.chat.fallbackName();
        }
        // Entries are per chat, so two chats of one conversation give two entries with the same
        // conversation_id. A chat without a conversation is listed under its own chat id.
        conversations.emplace_back(JSONValue::object({
            {"conversation_id", entry.conversation != nullptr ? entry.conversation->id : chat.chat.chatID},
            {"name", std::move(name)},
            {"status", entry.status.label()},
            {"safe_to_delete", entry.isSafe},
            {"bytes_on_phone", chat.onPhoneBytes},
            {"messages_on_phone", static_cast<std::int64_t>(chat.messagesOnPhone)},
            {"attachments_on_phone", static_cast<std::int64_t>(chat.attachmentsOnPhone)},
            {"archived_fraction", roundedToThousandths(chat.archivedFraction())},
            {"blockers", messages(*entry.blockers)},
        }));
    }

    JSONValue::Object value;
    value["note"] = kNote;
    // Without a completed run the object is still present, with a null id and no backup date to
    // give.
    value["latest_completed_import"] = JSONValue::object({
        {"id", ranking.completedRun ? JSONValue(ranking.completedRun->id) : JSONValue()},
        {"backup_date", JSONValue::date(ranking.completedRun ? ranking.completedRun->backupDate : std::nullopt)},
    });
    value["backup_freshness"] = freshness(ranking.freshness);
    value["blockers_for_every_conversation"] = messages(ranking.globalBlockers);
    value["safe_count"] = safeCount;
    value["total"] = total;
    value["conversations"] = std::move(conversations);
    if (const auto cursor = MCPCursor::next(kTool, page, total)) value["next_cursor"] = *cursor;
    return {JSONValue(std::move(value)), static_cast<std::int64_t>(page.end - page.begin)};
}

}  // namespace cobaltmere::mcp
