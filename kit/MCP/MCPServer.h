#pragma once

#include "MCP/ArchiveTools.h"
#include "MCP/MCPActivityLog.h"
#include "MCP/MCPHTTP.h"
#include "MCP/MCPRateLimiter.h"
#include "MCP/MCPRequestGuard.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace cobaltmere::mcp {

// The JSON-RPC error codes of the server.
namespace JSONRPCErrorCode {
inline constexpr std::int64_t parseError = -32700;
inline constexpr std::int64_t invalidRequest = -32600;
inline constexpr std::int64_t methodNotFound = -32601;
inline constexpr std::int64_t invalidParams = -32602;
inline constexpr std::int64_t internalError = -32603;  // defined; never sent
inline constexpr std::int64_t scopeRequired = -32003;
inline constexpr std::int64_t rateLimited = -32029;
inline constexpr std::int64_t resultTooLarge = -32013;
}  // namespace JSONRPCErrorCode

// What the server says about itself.
namespace MCPServerInfo {
inline constexpr std::string_view name = "cobaltmere";
inline constexpr std::string_view title = "Cobaltmere";
inline constexpr std::uint16_t defaultPort = 8784;
// Newest first; the first is offered to a client that asks for another.
inline constexpr std::array<std::string_view, 3> protocolVersions{"2025-06-18", "2025-03-26", "2024-11-05"};
// The build's short version; "0.0.0" when the build has none.
std::string version();
// `version` with the build's version given, for tests of the fallback.
std::string version(std::string_view buildVersion);
extern const std::string_view instructions;
}  // namespace MCPServerInfo

// Everything the server needs from the application, fixed when a server is made. Every
// function is called from request threads, several at once, and must be safe for that.
struct MCPServerEnvironment {
    // The port the listener is bound to; Host and Origin are judged against it.
    std::uint16_t port = MCPServerInfo::defaultPort;
    // The caller of the connection whose token equals the text, or nothing.
    MCPRequestGuard::Authenticate authenticate;
    // The archive reader open at this moment, or null when no archive is open.
    std::function<std::shared_ptr<archive::ArchiveReader>()> reader;
    // Whether the owner paused assistant access.
    std::function<bool()> isPaused;
    // Chats (-1 for the messages without one) whose hiding the owner asked for and the archive
    // does not hold yet: left out as if hidden, from the moment they are asked for. May be empty.
    std::function<std::set<std::int64_t>()> pendingHides;
    // Called once for every request that passes the guard.
    std::function<void(const UUID&)> touch;
    // The one limiter of the process; must not be null.
    std::shared_ptr<MCPRateLimiter> rateLimiter;
    // The largest compact encoding of one tool result.
    std::int64_t maxResultBytes = static_cast<std::int64_t>(MCPLimits::maxResultBytes);
    // Handed unchanged to every tool call.
    std::shared_ptr<cleanup::BackupFreshnessProbe> freshnessProbe;
    // The clock of rate limiting, of the tools and of the refusals' ten-second window.
    std::function<Date()> now;
};

// The assistant endpoint: turns one HTTP request into one HTTP response. Holds no mutable
// state; handle() may run for many requests at once on any threads. What lasts lives in the
// activity log, the rate limiter and the connection store behind the environment.
class MCPServer final {
public:
    // The activity log must not be null; it is shared with the application.
    MCPServer(MCPServerEnvironment environment, std::shared_ptr<MCPActivityLog> activity,
              std::shared_ptr<const ArchiveTools> tools = ArchiveTools::standard());
    MCPServer(const MCPServer&) = delete;
    MCPServer& operator=(const MCPServer&) = delete;

    const MCPServerEnvironment& environment() const { return environment_; }
    MCPActivityLog& activity() const { return *activity_; }

    // The guard, then one JSON-RPC 2.0 message: initialize, ping, tools/list and tools/call
    // answered, notifications and client replies accepted with 202, every fault answered
    // with its refusal or JSON-RPC error. Never throws.
    HTTPResponseMessage handle(const HTTPRequestMessage& request) const;

    // {"jsonrpc": "2.0", "id": id, "result": result}.
    static JSONValue result(const JSONValue& id, JSONValue result);
    // A success whose result is {"content": [{"type": "text", "text": message}], "isError": true}.
    static JSONValue toolResult(const JSONValue& id, std::string_view message);

private:
    JSONValue call(const JSONValue& id, const JSONValue* params, const MCPCaller& caller,
                   const std::optional<std::string>& client, Date started) const;
    void recordRefusal(std::string_view action, const std::optional<std::string>& client) const;

    const MCPServerEnvironment environment_;
    const std::shared_ptr<MCPActivityLog> activity_;
    const std::shared_ptr<const ArchiveTools> tools_;
};

}  // namespace cobaltmere::mcp
