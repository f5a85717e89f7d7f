/*
 * Loads a conversation into memory in two passes: first the messages, page after page, then the
 * version history of those that need it. Both passes go through the two functions of a source, so
 * the same loop serves the archive reader and any substitute.
 */
#include "Archive/Export/ConversationExporter.h"

#include "Archive/Reader/ArchiveReader.h"

namespace cobaltmere::archive::ConversationExporter {

Source Source::of(ArchiveReader& reader) {
    return Source{
        [&reader](std::span<const std::int64_t> chats, const TranscriptAnchor& anchor, TranscriptDirection direction,
                  std::int64_t count) { return reader.transcriptWindow(chats, anchor, direction, count); },
        [&reader](std::int64_t messageID) { return reader.versions(messageID); },
    };
}

Conversation read(ArchiveReader& reader, const ConversationSummary& conversation) {
    return read(Source::of(reader), conversation);
}

Conversation read(const Source& source, const ConversationSummary& conversation) {
    const std::vector<std::int64_t> chats =
        conversation.chatIDs.empty() ? std::vector<std::int64_t>{conversation.id} : conversation.chatIDs;

    Conversation result;
    TranscriptWindow page = source.window(chats, TranscriptAnchor::oldest(), TranscriptDirection::before, pageSize);
    for (;;) {
        // An empty page ends the loop even if more is announced, since it offers no message to
        // anchor the next read on. With 1200 messages in full pages, the anchors are the 500th and
        // the 1000th.
        const bool more = page.hasMoreAfter && !page.messages.empty();
        const std::int64_t last = page.messages.empty() ? 0 : page.messages.back().id;
        result.messages.insert(result.messages.end(), std::make_move_iterator(page.messages.begin()),
                               std::make_move_iterator(page.messages.end()));
        if (!more) break;
        // Keyset paging on (date, id): the next page starts strictly after the last message read.
        page = source.window(chats, TranscriptAnchor::message(last), TranscriptDirection::after, pageSize);
    }

    for (const TranscriptMessage& message : result.messages) {
        // Asking only for these messages spares one read for every other message.
        if (message.isEdited || message.isUnsent || message.versionCount > 1)
            result.versions.emplace(message.id, source.versions(message.id));
    }
    return result;
}

}  // namespace cobaltmere::archive::ConversationExporter
