#pragma once

#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/HiddenConversations.h"
#include "Archive/Reader/ReaderModels.h"

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace cobaltmere::mcp {

// The conversations one tool call may see, looked up by id: every conversation of the archive
// that is not hidden from assistants, in the reader's last-message order, the pseudo-
// conversation of the messages without a chat (id -1) last unless it is hidden. Each is found
// under its own id and under each of its chat ids (the first conversation naming a chat id
// wins). A plain value made for one call; any thread may read it.
class ConversationIndex {
public:
    // The index of the reader's archive as it stands now, for these hidden conversations.
    // Built once and shared while nothing in the archive changes: the reader's connection
    // learns of every commit made by any other connection (an import, a rename, a hiding),
    // and a commit makes the next call build afresh. Kept for the readers still alive, so an
    // index goes with its reader. Any thread; throws the reader's errors.
    static std::shared_ptr<const ConversationIndex> of(const std::shared_ptr<archive::ArchiveReader>& reader,
                                                       const archive::HiddenConversations& hidden);

    // Reads the reader's whole list (one operation of the reader). Throws the reader's errors.
    ConversationIndex(archive::ArchiveReader& reader, const archive::HiddenConversations& hidden);
    // From a list as the reader gives it with the pseudo-conversation included.
    ConversationIndex(std::vector<archive::ConversationSummary> all, const archive::HiddenConversations& hidden);

    ConversationIndex(const ConversationIndex&) = delete;
    ConversationIndex& operator=(const ConversationIndex&) = delete;
    ConversationIndex(ConversationIndex&&) = default;

    // The visible conversations, in list order.
    const std::vector<archive::ConversationSummary>& conversations() const { return visible_; }

    // The conversation of this conversation or chat id (-1: the pseudo-conversation), or
    // nullptr when no visible conversation has it. Valid as long as the index.
    const archive::ConversationSummary* find(std::int64_t id) const;
    // The same for a message's chat: an absent chat asks for the pseudo-conversation.
    const archive::ConversationSummary* forChat(const std::optional<std::int64_t>& chatID) const;

    // The participants of the visible conversations with these handle ids (when a handle is in
    // several conversations, the copy of the later one in list order). Reads nothing.
    std::unordered_map<std::int64_t, archive::Participant> people(std::span<const std::int64_t> handleIDs) const;

private:
    std::vector<archive::ConversationSummary> visible_;
    std::unordered_map<std::int64_t, std::size_t> byID_;
};

}  // namespace cobaltmere::mcp
