// list_attachments: every visible attachment as metadata, with its stored file's path on request.

#include "MCP/ArchiveTools.h"

#include "MCP/ConversationIndex.h"
#include "MCP/Render.h"

namespace cobaltmere::mcp {

// Loads the whole matching attachment list from the reader, drops what belongs to hidden chats,
// and only then cuts out the requested page, so the total and the cursor offsets count visible
// items alone. A ConversationIndex over the same reader and hidden set is used in both directions:
// it turns a conversation_id into the chats to query, and later turns each item's chat back into
// the conversation named in its entry. Nothing is kept between calls; the cursor carries the
// position.
MCPToolOutput ArchiveTools::listAttachments(const MCPArguments& arguments, const ArchiveToolContext& context) {
    constexpr std::string_view kTool = "list_attachments";
    archive::ArchiveReader& reader = *context.reader;
    const std::optional<std::string> kind =
        arguments.choice("kind", {"image", "video", "audio", "pdf", "contact", "other"});
    const std::string sortWord = arguments.choice("sort", {"newest", "oldest", "largest", "name"}).value_or("newest");
    const std::int64_t limit = arguments.limit(50, 200);
    const std::int64_t offset = MCPCursor::offset(arguments, kTool);
    const bool includePaths = arguments.boolean("include_file_paths").value_or(false);
    // The extra scope is needed only when paths are asked for, and it is checked before the
    // archive is read.
    if (includePaths && !context.caller.has(MCPScope::attachmentFiles)) {
        throw MCPScopeRequired(MCPScope::attachmentFiles, "list_attachments with include_file_paths", context.caller.name);
    }

    const auto index = ConversationIndex::of(context.reader, context.hidden);
    std::optional<std::vector<std::int64_t>> chats;
    if (const auto conversationID = arguments.integer("conversation_id")) {
        const archive::ConversationSummary* conversation = index->find(*conversationID);
        if (conversation == nullptr) throw noSuchConversation(*conversationID);
        chats = conversation->chatIDs;
    }
    const bool missingOnly = arguments.boolean("missing_only").value_or(false);

    // Dereferenced without a check because choice admits only the four sort words; a word added
    // there must also be known to gallerySortFromText.
    const archive::GallerySort sort = *archive::gallerySortFromText(sortWord);
    std::vector<archive::GalleryItem> items = reader.attachments(kind, sort, missingOnly, chats, std::nullopt);
    // Has to run before the total is taken, or the count would reveal that hidden items exist.
    std::erase_if(items, [&](const archive::GalleryItem& item) { return context.hidden.hidesChat(item.chatID); });

    const std::size_t total = items.size();
    // The loop below indexes items directly, so it relies on the page bounds staying within total.
    const MCPCursor::Page page = MCPCursor::page(total, offset, limit);
    JSONValue::Array attachments;
    attachments.reserve(page.end - page.begin);
    for (std::size_t position = page.begin; position < page.end; ++position) {
        const archive::GalleryItem& item = items[position];
        JSONValue::Object entry = *Render::attachment(item.attachment).objectValue();
        // The key is left out, not set to null, when the file is unverified, has no hash or is not
        // found in the store.
        if (includePaths && item.attachment.isVerified && item.attachment.sha256) {
            if (const auto file = reader.blobURL(*item.attachment.sha256)) entry["local_path"] = file->string();
        }
        entry["date"] = Render::date(item.date);
        entry["from"] = item.isFromMe ? JSONValue("me") : item.sender ? Render::person(*item.sender) : JSONValue();
        // A message without a chat names no conversation here (null), although the
        // pseudo-conversation lists its messages.
        const archive::ConversationSummary* conversation = item.chatID ? index->find(*item.chatID) : nullptr;
        entry["conversation_id"] = conversation ? JSONValue(conversation->id) : JSONValue();
        entry["conversation_name"] = conversation ? JSONValue(conversation->name) : JSONValue();
        attachments.emplace_back(std::move(entry));
    }
    JSONValue::Object value;
    value["total"] = total;
    value["attachments"] = std::move(attachments);
    if (const auto cursor = MCPCursor::next(kTool, page, total)) value["next_cursor"] = *cursor;
    return {JSONValue(std::move(value)), static_cast<std::int64_t>(page.end - page.begin)};
}

}  // namespace cobaltmere::mcp
