// find_contact: the people of the archive by name, number or e-mail address.

#include "MCP/ArchiveTools.h"

#include "Archive/Reader/ReaderText.h"
#include "MCP/ConversationIndex.h"

#include <set>

namespace cobaltmere::mcp {

// Finds people by a trimmed query and answers them in the order the reader returns them. The
// reader does the matching, the limiting and the hiding; the ConversationIndex then translates
// each match's chat ids into the conversation ids that the other tools accept.
MCPToolOutput ArchiveTools::findContact(const MCPArguments& arguments, const ArchiveToolContext& context) {
    const std::string query = archive::ReaderText::trimmedWhitespace(arguments.string("query").value_or(""));
    if (query.empty()) throw MCPToolError("The query is empty.");
    const std::int64_t limit = arguments.limit(20, 100);

    // The reader counts and lists nothing of hidden conversations, and leaves out anyone
    // known only from them.
    const std::vector<archive::HandleMatch> matches = context.reader->handles(query, limit, context.hidden);
    const auto index = ConversationIndex::of(context.reader, context.hidden);

    JSONValue::Array contacts;
    contacts.reserve(matches.size());
    for (const auto& match : matches) {
        // A set, because several chats can belong to one conversation: if chats 3 and 7 both
        // resolve to conversation 3, the id is listed once. The ids also come out in ascending
        // order, and chats the index does not find are skipped.
        std::set<std::int64_t> conversationIDs;
        for (const std::int64_t chatID : match.chatIDs) {
            if (const auto* conversation = index->find(chatID)) conversationIDs.insert(conversation->id);
        }
        JSONValue::Array services(match.services.begin(), match.services.end());
        JSONValue::Array ids(conversationIDs.begin(), conversationIDs.end());
        contacts.push_back(JSONValue::object({{"name", JSONValue::optionalString(match.name)},
                                              {"shown_as", match.displayName()},
                                              {"name_source", archive::toText(match.nameSource)},
                                              {"address", match.address},
                                              {"services", std::move(services)},
                                              {"messages_sent", match.messagesSent},
                                              {"conversation_ids", std::move(ids)}}));
    }
    // Taken before contacts is moved into the result, since the size of a moved-from array can no
    // longer be relied on.
    const auto count = static_cast<std::int64_t>(contacts.size());
    return {JSONValue::object({{"contacts", std::move(contacts)}}), count};
}

}  // namespace cobaltmere::mcp
