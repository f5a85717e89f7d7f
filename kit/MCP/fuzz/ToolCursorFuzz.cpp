// Cursors come back from assistants as any text. Any bytes either are refused with the one
// not-a-cursor error, or read as a payload that the tool's own cursor maker gives back.
#include "MCP/ArchiveTools.h"
#include "MCP/MCPTool.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace cobaltmere;
using namespace cobaltmere::mcp;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

const std::string kRefusal = "\"cursor\" is not a cursor this tool returned";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    try {
        const std::string payload = MCPCursor::read(bytes, "list_conversations");
        if (MCPCursor::read(MCPCursor::make("list_conversations", payload), "list_conversations") != payload) {
            fail("a payload does not survive being made again", payload);
        }
    } catch (const MCPInvalidParams& error) {
        if (error.what() != kRefusal) fail("an unexpected refusal", error.what());
    }

    try {
        const auto cursor = ArchiveTools::transcriptCursor(bytes);
        const std::string payload =
            (cursor.direction == archive::TranscriptDirection::before ? "b:" : "a:") + std::to_string(cursor.messageID);
        const auto again = ArchiveTools::transcriptCursor(MCPCursor::make("get_conversation", payload));
        if (again.direction != cursor.direction || again.messageID != cursor.messageID) fail("a cursor reads otherwise", payload);
    } catch (const MCPInvalidParams& error) {
        if (error.what() != kRefusal) fail("an unexpected refusal", error.what());
    }

    // The same bytes as the cursor argument of a paging tool.
    const MCPToolDefinition* tool = ArchiveTools::definition("list_attachments");
    try {
        const MCPArguments arguments(JSONValue::object({{"cursor", std::string(bytes)}}), *tool);
        if (MCPCursor::offset(arguments, "list_attachments") < 0) fail("a negative offset", bytes);
    } catch (const MCPInvalidParams& error) {
        if (error.what() != kRefusal) fail("an unexpected refusal", error.what());
    }
    return 0;
}
