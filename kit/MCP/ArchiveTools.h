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

private:
    const std::map<std::string, Implementation, std::less<>> implementations_;
};

}  // namespace cobaltmere::mcp
