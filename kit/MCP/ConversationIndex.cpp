#include "MCP/ConversationIndex.h"

#include <unordered_set>

namespace cobaltmere::mcp {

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
    for (const auto& conversation : visible_) {
        for (const auto& participant : conversation.participants) {
            if (wanted.contains(participant.handleID)) found.insert_or_assign(participant.handleID, participant);
        }
    }
    return found;
}

}  // namespace cobaltmere::mcp
