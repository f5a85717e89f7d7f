// search_messages: the search language over every visible message.

#include "MCP/ArchiveTools.h"

#include <algorithm>

#include "Archive/Search/FullTextRow.h"
#include "Archive/Search/SearchDate.h"
#include "Archive/Search/SearchQuery.h"
#include "MCP/ConversationIndex.h"
#include "MCP/MCPHTTP.h"
#include "MCP/Render.h"

namespace cobaltmere::mcp {

namespace {

// The same name tags the cursor read at the start of a call and the one made at its end, so both
// places must go on using this constant.
constexpr std::string_view kSearchTool = "search_messages";

// Only an empty value has its own wording; every other kind of issue repeats what was typed. A key
// written `after` with the value `soonish` gives "after:soonish was not understood and was
// ignored".
std::string issueText(const search::SearchQuery::Issue& issue) {
    const std::string key(search::rawValue(issue.key));
    if (issue.kind == search::SearchQuery::Issue::Kind::emptyValue) return key + ": has no value";
    return key + ":" + issue.value + " was not understood and was ignored";
}

// Characters of UTF-8 text: every byte that does not continue a sequence.
std::size_t characters(std::string_view text) {
    // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them alone.
    // "né" is the bytes 6E C3 A9: the first two count and A9 does not, which gives 2.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    }));
}

}  // namespace

MCPToolOutput ArchiveTools::searchMessages(const MCPArguments& arguments, const ArchiveToolContext& context) {
    const std::string text = arguments.string("query").value_or("");
    const std::int64_t limit = arguments.limit(20, 100);
    const std::int64_t offset = MCPCursor::offset(arguments, kSearchTool);
    // Checked before parsing, so an overlong query costs one pass over its bytes. The limit is in
    // characters, not bytes, so text with accents or in another script gets the same allowance as
    // plain ASCII.
    if (characters(text) > static_cast<std::size_t>(MCPLimits::queryCharacters)) {
        throw MCPToolError("The query is longer than " + std::to_string(MCPLimits::queryCharacters) +
                           " characters. Search for fewer words or filters at a time, and page through the results with "
                           "the cursor.");
    }

    search::SearchQuery query = search::SearchQuery::parse(text, context.now, search::SearchCalendar::current());
    if (query.isEmpty()) {
        throw MCPToolError(
            "The query has no words and no filter Cobaltmere could read. Try words, a \"phrase\", or a filter such as "
            "from:me or after:2023.");
    }
    // Must be set before search() runs. The loop over the hits drops none of them: for a chat the
    // index does not show, it would only leave the conversation fields null and still return the
    // message.
    query.excludedChatIDs = context.hidden.chatIDs;
    query.excludesUnfiled = context.hidden.unfiled();

    const search::SearchPage page = context.reader->searchEngine().search(query, offset, limit, {},
                                                                                  search::SearchPriority::assistant);
    const auto index = ConversationIndex::of(context.reader, context.hidden);
    const bool fullText = context.caller.has(MCPScope::messageText);

    // Gathered first so that people() walks the participants once for the whole page instead of
    // once per hit. A handle may be listed several times, since people() reduces the list to a
    // set.
    std::vector<std::int64_t> senders;
    for (const auto& hit : page.hits) {
        if (hit.senderHandleID) senders.push_back(*hit.senderHandleID);
    }
    const auto people = index->people(senders);

    JSONValue::Array hits;
    hits.reserve(page.hits.size());
    for (const auto& hit : page.hits) {
        // Null when no visible conversation has this chat. The pointer leads into `index`, which
        // has to stay alive through the loop.
        const archive::ConversationSummary* conversation = index->forChat(hit.chatID);
        // Stays null unless the message is from me or its handle belongs to a participant of a
        // visible conversation.
        JSONValue from;
        if (hit.isFromMe) {
            from = "me";
        } else if (hit.senderHandleID) {
            if (const auto person = people.find(*hit.senderHandleID); person != people.end()) {
                from = Render::person(person->second);
            }
        }
        hits.push_back(JSONValue::object(
            {{"message_id", hit.messageID},
             {"conversation_id", conversation ? JSONValue(conversation->id) : JSONValue()},
             {"conversation_name", conversation ? JSONValue(conversation->name) : JSONValue()},
             {"date", Render::date(hit.date)},
             {"from", std::move(from)},
             {"service", hit.service},
             {"kind", hit.kind},
             {"snippet", JSONValue::optionalString(Render::snippet(hit, fullText))}}));
    }

    JSONValue::Object value;
    value["query"] = text;
    value["hits"] = std::move(hits);
    value["has_more"] = page.hasMore;
    // The keys from here down appear only when they apply, so a missing `next_cursor` means the
    // last page and a missing `ignored_filters` means that no issue was recorded.
    if (!query.issues.empty()) {
        JSONValue::Array ignored;
        for (const auto& issue : query.issues) ignored.emplace_back(issueText(issue));
        value["ignored_filters"] = std::move(ignored);
    }
    if (page.mayBeIncomplete) value["notice"] = std::string(search::oldIndexNotice);
    if (page.hasMore) value["next_cursor"] = MCPCursor::make(kSearchTool, std::to_string(page.nextOffset()));
    // Counts the hits of this page, not all matches of the query.
    const auto count = static_cast<std::int64_t>(page.hits.size());
    return {JSONValue(std::move(value)), count};
}

}  // namespace cobaltmere::mcp
