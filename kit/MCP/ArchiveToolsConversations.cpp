// list_conversations, get_conversation and get_message: the conversations and their messages.

#include "MCP/ArchiveTools.h"

#include "MCP/ConversationIndex.h"
#include "MCP/MCPHTTP.h"
#include "MCP/MCPText.h"
#include "MCP/Render.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace cobaltmere::mcp {

namespace {

constexpr std::string_view kConversationTool = "get_conversation";

// Dates compare with an assistant's bounds at the millisecond the tools write them, so a date
// read from one answer and handed back as a bound names exactly that message's millisecond.
std::int64_t written(archive::ArchiveDate date) { return MCPDates::millisecond(Render::instant(date)); }
std::int64_t written(Date date) { return MCPDates::millisecond(date); }

// The first date the archive can store that is written after the bound's millisecond: every
// stored date before it is written at or before the bound. A date anchor stands for the
// instant its messages begin, so anchoring here splits the messages exactly at the bound.
archive::ArchiveDate firstWrittenAfter(Date bound) {
    const std::int64_t limit = written(bound);
    const auto isAfter = [limit](double seconds) { return written(archive::archiveDate(seconds)) > limit; };
    double first = static_cast<double>(limit + 1) / 1000.0;
    // A few steps of the double at most: the division and the clock's rounding differ by
    // less than a millisecond. Dates past what the clock holds never compare after.
    for (int step = 0; step < 64 && !isAfter(first); ++step) first = std::nextafter(first, std::numeric_limits<double>::infinity());
    for (int step = 0; step < 64; ++step) {
        const double earlier = std::nextafter(first, -std::numeric_limits<double>::infinity());
        if (!isAfter(earlier)) break;
        first = earlier;
    }
    return archive::archiveDate(first);
}

// Whether the message is one of these chats' (-1 standing for the messages without a chat).
bool holds(archive::ArchiveReader& reader, const std::vector<std::int64_t>& chats, std::int64_t messageID) {
    const auto chat = reader.withConnection([&](sqlitekit::Connection& connection) -> std::optional<std::int64_t> {
        const auto rows = connection.query("SELECT coalesce(chat_id, -1) AS chat FROM message WHERE id = ?", messageID);
        if (rows.empty()) return std::nullopt;
        return rows.front().integer("chat");
    });
    return chat && std::find(chats.begin(), chats.end(), *chat) != chats.end();
}

}  // namespace

// ---- get_conversation's cursors ----------------------------------------------------------

ArchiveTools::TranscriptCursor ArchiveTools::transcriptCursor(std::string_view cursor) {
    const std::string payload = MCPCursor::read(cursor, kConversationTool);
    const auto refuse = [] { return MCPInvalidParams("\"cursor\" is not a cursor this tool returned"); };
    if (payload.size() <= 2) throw refuse();
    archive::TranscriptDirection direction;
    if (payload.starts_with("b:")) {
        direction = archive::TranscriptDirection::before;
    } else if (payload.starts_with("a:")) {
        direction = archive::TranscriptDirection::after;
    } else {
        throw refuse();
    }
    std::string_view digits = std::string_view(payload).substr(2);
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) throw refuse();
    return {direction, id};
}

// ---- list_conversations -----------------------------------------------------------------

MCPToolOutput ArchiveTools::listConversations(const MCPArguments& arguments, const ArchiveToolContext& context) {
    constexpr std::string_view kTool = "list_conversations";
    const std::string sortWord = arguments.choice("sort", {"last_message", "name", "size"}).value_or("last_message");
    const std::string kind = arguments.choice("kind", {"all", "group", "one_to_one"}).value_or("all");
    const std::optional<Date> activeAfter = arguments.date("active_after");
    const std::optional<Date> activeBefore = arguments.date("active_before");
    const std::int64_t limit = arguments.limit(25, 100);
    const std::int64_t offset = MCPCursor::offset(arguments, kTool);
    const std::optional<std::string> filter = arguments.string("filter");

    const archive::ConversationSort sort = sortWord == "name"   ? archive::ConversationSort::name
                                           : sortWord == "size" ? archive::ConversationSort::size
                                                                : archive::ConversationSort::lastMessage;
    const std::vector<archive::ConversationSummary> listed = context.reader->conversations(sort, filter, true);

    std::vector<const archive::ConversationSummary*> kept;
    for (const auto& conversation : listed) {
        if (context.hidden.hides(conversation)) continue;
        if (kind == "group" && !conversation.isGroup) continue;
        if (kind == "one_to_one" && conversation.isGroup) continue;
        // Without a last message a conversation counts as dated at the distant past.
        if (activeAfter && (!conversation.lastDate || written(*conversation.lastDate) < written(*activeAfter))) continue;
        if (activeBefore && conversation.lastDate && written(*conversation.lastDate) >= written(*activeBefore)) continue;
        kept.push_back(&conversation);
    }

    const MCPCursor::Page page = MCPCursor::page(kept.size(), offset, limit);
    JSONValue::Array conversations;
    for (std::size_t position = page.begin; position < page.end; ++position) {
        conversations.push_back(Render::conversation(*kept[position]));
    }
    JSONValue::Object value;
    value["total"] = kept.size();
    value["conversations"] = std::move(conversations);
    if (const auto cursor = MCPCursor::next(kTool, page, kept.size())) value["next_cursor"] = *cursor;
    return {JSONValue(std::move(value)), static_cast<std::int64_t>(page.end - page.begin)};
}

// ---- get_conversation -------------------------------------------------------------------

MCPToolOutput ArchiveTools::getConversation(const MCPArguments& arguments, const ArchiveToolContext& context) {
    archive::ArchiveReader& reader = *context.reader;
    const std::int64_t conversationID = arguments.integer("conversation_id").value_or(0);
    const auto index = ConversationIndex::of(context.reader, context.hidden);
    const archive::ConversationSummary* conversation = index->find(conversationID);
    if (conversation == nullptr) throw noSuchConversation(conversationID);

    const std::int64_t limit = arguments.limit(50, 200);
    const std::optional<Date> after = arguments.date("after");
    const std::optional<Date> before = arguments.date("before");
    const std::optional<std::int64_t> aroundID = arguments.integer("around_message_id");
    const std::optional<std::string> cursor = arguments.string("cursor");

    const std::vector<std::int64_t>& chats = conversation->chatIDs;
    archive::TranscriptAnchor anchor = archive::TranscriptAnchor::newest();
    archive::TranscriptDirection direction = archive::TranscriptDirection::before;
    if (cursor) {
        const TranscriptCursor read = transcriptCursor(*cursor);
        // Every cursor this tool writes names a message of its conversation. Paging from any
        // other message would place the window by that message's date, which for a message of
        // a hidden conversation is a fact the assistant must not learn.
        if (!holds(reader, chats, read.messageID)) {
            throw MCPInvalidParams("\"cursor\" is not a cursor this tool returned");
        }
        anchor = archive::TranscriptAnchor::message(read.messageID);
        direction = read.direction;
    } else if (aroundID) {
        const std::optional<archive::TranscriptMessage> around = reader.message(*aroundID);
        const std::int64_t chat = around ? around->chatID.value_or(archive::ConversationSummary::unfiledID) : 0;
        if (!around || std::find(chats.begin(), chats.end(), chat) == chats.end()) {
            throw MCPToolError("Message " + std::to_string(*aroundID) + " is not in conversation " +
                               std::to_string(conversationID) + ".");
        }
        anchor = archive::TranscriptAnchor::message(*aroundID);
        direction = archive::TranscriptDirection::around;
    } else if (after) {
        // Strictly after: a message written at the bound's millisecond is left out without
        // costing the page a place.
        anchor = archive::TranscriptAnchor::date(firstWrittenAfter(*after));
        direction = archive::TranscriptDirection::after;
    } else if (before) {
        // At or before: a message written at the bound's millisecond is kept.
        anchor = archive::TranscriptAnchor::date(firstWrittenAfter(*before));
        direction = archive::TranscriptDirection::before;
    }

    archive::TranscriptWindow window = reader.transcriptWindow(chats, anchor, direction, limit);
    std::vector<archive::TranscriptMessage>& messages = window.messages;
    // The reader says more lies on the anchor's side of a date-anchored page; here that side
    // is beyond the bound the anchor came from.
    if (anchor.kind() == archive::TranscriptAnchor::Kind::date) {
        if (direction == archive::TranscriptDirection::after) window.hasMoreBefore = false;
        if (direction == archive::TranscriptDirection::before) window.hasMoreAfter = false;
    }
    if (before) {
        const std::int64_t bound = written(*before);
        const auto later = std::find_if(messages.begin(), messages.end(),
                                        [&](const auto& message) { return written(message.date) > bound; });
        if (later != messages.end()) {
            messages.erase(later, messages.end());
            window.hasMoreAfter = false;
        } else if (window.hasMoreAfter && !messages.empty()) {
            // The reader knows of newer messages, but only one within the bound counts.
            const auto next = reader.transcriptWindow(chats, archive::TranscriptAnchor::message(messages.back().id),
                                                      archive::TranscriptDirection::after, 1);
            window.hasMoreAfter = !next.messages.empty() && written(next.messages.front().date) <= bound;
        }
    }
    if (after) {
        const std::int64_t bound = written(*after);
        const auto firstAfter = std::find_if(messages.begin(), messages.end(),
                                             [&](const auto& message) { return written(message.date) > bound; });
        if (firstAfter != messages.begin()) {
            messages.erase(messages.begin(), firstAfter);
            window.hasMoreBefore = false;
        } else if (window.hasMoreBefore && !messages.empty()) {
            const auto previous = reader.transcriptWindow(chats, archive::TranscriptAnchor::message(messages.front().id),
                                                          archive::TranscriptDirection::before, 1);
            window.hasMoreBefore = !previous.messages.empty() && written(previous.messages.back().date) > bound;
        }
    }

    JSONValue::Array rendered;
    rendered.reserve(messages.size());
    for (const auto& message : messages) {
        rendered.push_back(Render::message(message, MCPLimits::conversationMessageChars));
    }
    JSONValue::Object value;
    value["conversation"] = Render::conversationHeader(*conversation);
    value["messages"] = std::move(rendered);
    value["has_more_before"] = window.hasMoreBefore;
    value["has_more_after"] = window.hasMoreAfter;
    if (!messages.empty()) {
        if (window.hasMoreBefore) {
            value["cursor_before"] = MCPCursor::make(kConversationTool, "b:" + std::to_string(messages.front().id));
        }
        if (window.hasMoreAfter) {
            value["cursor_after"] = MCPCursor::make(kConversationTool, "a:" + std::to_string(messages.back().id));
        }
    }
    return {JSONValue(std::move(value)), static_cast<std::int64_t>(messages.size())};
}

// ---- get_message ------------------------------------------------------------------------

MCPToolOutput ArchiveTools::getMessage(const MCPArguments& arguments, const ArchiveToolContext& context) {
    archive::ArchiveReader& reader = *context.reader;
    const std::int64_t messageID = arguments.integer("message_id").value_or(0);
    const std::optional<archive::TranscriptMessage> message = reader.message(messageID);
    if (!message || context.hidden.hidesChat(message->chatID)) {
        throw MCPToolError("There is no message " + std::to_string(messageID) + ".");
    }
    const archive::MessageVersions versions = reader.versions(messageID);
    const auto index = ConversationIndex::of(context.reader, context.hidden);
    const archive::ConversationSummary* conversation = index->forChat(message->chatID);

    constexpr std::size_t cap = MCPLimits::singleMessageChars;
    JSONValue::Object value = *Render::message(*message, cap).objectValue();
    value["conversation"] = conversation ? Render::conversationHeader(*conversation) : JSONValue();
    JSONValue::Array captured;
    for (const auto& version : versions.captured) {
        const bool readable = version.bodyState == "ok" && version.text;
        captured.push_back(JSONValue::object({{"seq", version.seq},
                                              {"text", readable ? JSONValue(MCPText::cut(*version.text, cap).text) : JSONValue()},
                                              {"body_state", version.bodyState},
                                              {"captured_at", Render::date(version.capturedAt)}}));
    }
    value["versions"] = std::move(captured);
    if (!versions.phoneHistory.empty()) {
        JSONValue::Array edits;
        for (const auto& edit : versions.phoneHistory) {
            edits.push_back(JSONValue::object(
                {{"text", edit.text ? JSONValue(MCPText::cut(*edit.text, cap).text) : JSONValue()},
                 {"date", Render::date(edit.date)}}));
        }
        value["phone_edit_history"] = std::move(edits);
    }
    return {JSONValue(std::move(value)), 1};
}

}  // namespace cobaltmere::mcp
