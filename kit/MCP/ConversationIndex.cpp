/*
 * Answers lookups by conversation, chat and participant from an index of the visible
 * conversations, and shares finished indexes through a small process-wide cache. of() looks for an
 * entry with the same reader, SQLite data version and hidden set; on a miss the constructors read
 * the list, drop what is hidden and map ids to positions in what remains. The mutex guards only
 * the cache. A finished index is const and shared, so lookups take no lock, and an index dropped
 * from the cache lives on while a caller holds it.
 */
#include "MCP/ConversationIndex.h"

#include <mutex>
#include <unordered_set>

namespace cobaltmere::mcp {

namespace {

// The reader is held weakly so that the cache never keeps one alive; each call of of() sweeps out
// the entries whose reader is gone.
struct CachedIndex {
    std::weak_ptr<archive::ArchiveReader> reader;
    std::int64_t dataVersion = 0;
    archive::HiddenConversations hidden;
    std::shared_ptr<const ConversationIndex> index;
};

// A few entries at most: one per reader alive and hidden set in use.
constexpr std::size_t kCachedIndexes = 4;

std::mutex cacheLock;
std::vector<CachedIndex> cache;

}  // namespace

// The data version is read before the list. A commit that lands between the two leaves a newer
// list under the older number, which costs one needless rebuild; the other order could file an old
// list under the new number and go on serving it.
std::shared_ptr<const ConversationIndex> ConversationIndex::of(const std::shared_ptr<archive::ArchiveReader>& reader,
                                                              const archive::HiddenConversations& hidden) {
    // Changes whenever another connection has committed since this connection last asked.
    const std::int64_t dataVersion =
        reader->withConnection([](sqlitekit::Connection& connection) { return connection.scalarInt("PRAGMA data_version"); })
            .value_or(0);
    {
        std::lock_guard lock(cacheLock);
        std::erase_if(cache, [](const CachedIndex& entry) { return entry.reader.expired(); });
        for (const auto& entry : cache) {
            if (entry.reader.lock() == reader && entry.dataVersion == dataVersion && entry.hidden == hidden) {
                return entry.index;
            }
        }
    }
    // Built outside the lock: calls on other readers need not wait for this one.
    auto index = std::make_shared<const ConversationIndex>(*reader, hidden);
    std::lock_guard lock(cacheLock);
    // Two calls can miss at once and both build. Removing any entry for the same reader and hidden
    // set, whatever its version, leaves one entry for the pair: that of the call that finishes
    // last.
    std::erase_if(cache, [&](const CachedIndex& entry) { return entry.reader.lock() == reader && entry.hidden == hidden; });
    // Entries stand in the order they were added and a hit does not move them, so the one dropped
    // is the oldest built, not the least used.
    if (cache.size() >= kCachedIndexes) cache.erase(cache.begin());
    cache.push_back({reader, dataVersion, hidden, index});
    return index;
}

ConversationIndex::ConversationIndex(archive::ArchiveReader& reader, const archive::HiddenConversations& hidden)
    : ConversationIndex(reader.conversations(archive::ConversationSort::lastMessage, std::nullopt, true), hidden) {}

ConversationIndex::ConversationIndex(std::vector<archive::ConversationSummary> all,
                                     const archive::HiddenConversations& hidden) {
    visible_.reserve(all.size());
    for (auto& conversation : all) {
        if (!hidden.hides(conversation)) visible_.push_back(std::move(conversation));
    }
    byID_.reserve(visible_.size() * 2);
    for (std::size_t position = 0; position < visible_.size(); ++position) {
        const auto& conversation = visible_[position];
        // A conversation's own id overrides an earlier claim to it as a chat id, while chat ids
        // never displace anything. If position 0 has id 5 with chats 5 and 9, and position 1 has
        // id 9, then 9 first leads to 0 and ends at 1.
        byID_.insert_or_assign(conversation.id, position);
        for (const std::int64_t chatID : conversation.chatIDs) byID_.try_emplace(chatID, position);
    }
}

const archive::ConversationSummary* ConversationIndex::find(std::int64_t id) const {
    const auto found = byID_.find(id);
    return found == byID_.end() ? nullptr : &visible_[found->second];
}

const archive::ConversationSummary* ConversationIndex::forChat(const std::optional<std::int64_t>& chatID) const {
    return find(chatID.value_or(archive::ConversationSummary::unfiledID));
}

std::unordered_map<std::int64_t, archive::Participant> ConversationIndex::people(
    std::span<const std::int64_t> handleIDs) const {
    const std::unordered_set<std::int64_t> wanted(handleIDs.begin(), handleIDs.end());
    std::unordered_map<std::int64_t, archive::Participant> found;
    if (wanted.empty()) return found;
    // Cannot stop once every handle is found, because a later conversation's copy replaces an
    // earlier one.
    for (const auto& conversation : visible_) {
        for (const auto& participant : conversation.participants) {
            if (wanted.contains(participant.handleID)) found.insert_or_assign(participant.handleID, participant);
        }
    }
    return found;
}

}  // namespace cobaltmere::mcp
