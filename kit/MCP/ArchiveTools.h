#pragma once

#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/HiddenConversations.h"
#include "MCP/MCPTool.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::cleanup {
// Tells whether an iPhone backup newer than an import run exists; defined by the cleanup side.
class BackupFreshnessProbe;
}  // namespace cleanup

namespace cobaltmere::mcp {

// What one tool call is given besides its arguments; made fresh for each call, only read.
struct ArchiveToolContext {
    // The open archive's reader at the time of the call; never null.
    std::shared_ptr<archive::ArchiveReader> reader;
    MCPCaller caller;
    // The conversations hidden from assistants, read at the start of the call.
    archive::HiddenConversations hidden;
    std::shared_ptr<cleanup::BackupFreshnessProbe> freshnessProbe;
    // The environment's time, taken once per call.
    Date now;
};

// The catalogue of the eight read-only archive tools: their definitions in a fixed order, the
// scope each whole tool needs, lookup by name and dispatch. The work of each tool is an
// implementation handed in by name; a tool without one answers with an MCPToolError saying it
// is not available. Constant once made; safe to share between threads.
//
// Every tool leaves the conversations hidden from assistants out as if they did not exist:
// not listed, not counted, and an id of one is answered like an id that does not exist. A
// tool reads only `context.reader`, so a call keeps the reader it started with to its end,
// whatever reader the host opens meanwhile. Tools throw MCPInvalidParams from their argument
// readers (in the order each reads them, before any read of the archive unless said
// otherwise), MCPToolError for what they cannot answer, and the reader's and search engine's
// errors unchanged.
class ArchiveTools {
public:
    // One tool's work with its validated arguments.
    using Implementation = std::function<MCPToolOutput(const MCPArguments&, const ArchiveToolContext&)>;

    explicit ArchiveTools(std::map<std::string, Implementation, std::less<>> implementations = {});

    // The catalogue with the tools this build carries.
    static std::shared_ptr<const ArchiveTools> standard();

    // archive_status, search_messages, list_conversations, get_conversation, get_message,
    // list_attachments, find_contact, cleanup_status.
    static const std::vector<MCPToolDefinition>& definitions();
    static std::vector<std::string> names();
    // The definition of exactly that name (case included).
    static const MCPToolDefinition* definition(std::string_view name);
    // The scope a whole tool needs: message_text for get_conversation and get_message.
    static std::optional<MCPScope> requiredScope(std::string_view name);

    // Validates and runs one call: unknown name (MCPInvalidParams "unknown tool <name>"), the
    // arguments (MCPArguments), the tool's scope (MCPScopeRequired), then the tool, whose
    // output and errors pass through unchanged.
    MCPToolOutput call(std::string_view name, const std::optional<JSONValue>& arguments,
                       const ArchiveToolContext& context) const;

    // ---- The tools (each file ArchiveTools<Area>.cpp holds one area's) ----------------------

    // Counts over the visible conversations, the iPhone-backup and this-Mac sources with their
    // dates, and what the calling connection may do. No arguments.
    static MCPToolOutput archiveStatus(const MCPArguments& arguments, const ArchiveToolContext& context);
    // One page of hits of the search language with excerpts; "query", "limit", "cursor". An
    // empty query throws MCPToolError.
    static MCPToolOutput searchMessages(const MCPArguments& arguments, const ArchiveToolContext& context);
    // One page of conversations; "sort", "kind", "active_after", "active_before", "limit",
    // "cursor", "filter".
    static MCPToolOutput listConversations(const MCPArguments& arguments, const ArchiveToolContext& context);
    // A window of one conversation's messages with cursors to older and newer ones;
    // "conversation_id" (looked up first), "limit", "after", "before", "around_message_id",
    // "cursor".
    static MCPToolOutput getConversation(const MCPArguments& arguments, const ArchiveToolContext& context);
    // One message with its conversation's head, captured versions and the phone's edits;
    // "message_id".
    static MCPToolOutput getMessage(const MCPArguments& arguments, const ArchiveToolContext& context);
    // One page of attachments with their message's date, sender and conversation; "kind",
    // "sort", "limit", "cursor", "include_file_paths" (which needs attachment_files),
    // "conversation_id", "missing_only".
    static MCPToolOutput listAttachments(const MCPArguments& arguments, const ArchiveToolContext& context);
    // The people whose name or address matches; "query" (blank throws MCPToolError), "limit".
    static MCPToolOutput findContact(const MCPArguments& arguments, const ArchiveToolContext& context);
    // The cleanup advisor's ranking, one entry per chat the phone held, on a connection of the
    // call's own; "only_safe", "limit", "cursor", "conversation_id" (looked up before the
    // ranking). An entry is safe only when its whole visible conversation is; without a
    // freshness probe nothing is.
    static MCPToolOutput cleanupStatus(const MCPArguments& arguments, const ArchiveToolContext& context);

    // A cursor of get_conversation: the message a page continues from, and which way.
    struct TranscriptCursor {
        archive::TranscriptDirection direction;
        std::int64_t messageID;
    };
    // Reads "b:<id>" (older) or "a:<id>" (newer) from a cursor get_conversation made; throws
    // MCPInvalidParams ""cursor" is not a cursor this tool returned" for anything else.
    static TranscriptCursor transcriptCursor(std::string_view cursor);

    // "There is no conversation <id>. list_conversations gives the ids.": the answer to a
    // conversation id that no visible conversation has.
    static MCPToolError noSuchConversation(std::int64_t id);

private:
    const std::map<std::string, Implementation, std::less<>> implementations_;
};

}  // namespace cobaltmere::mcp
