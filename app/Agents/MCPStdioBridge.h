#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::app {

// The launch mode "--mcp-stdio": an assistant that can only start a command talks to the
// running application's assistant endpoint through it. Each line read from standard input is
// posted to http://127.0.0.1:<port>/mcp; each reply is written as one line to standard output.
// Runs before any Qt object exists and needs only two environment variables.
namespace MCPStdioBridge {

using Environment = std::map<std::string, std::string>;

inline constexpr std::string_view tokenVariable = "COBALTMERE_MCP_TOKEN";
inline constexpr std::string_view portVariable = "COBALTMERE_MCP_PORT";
inline constexpr std::uint16_t defaultPort = 8784;

bool isRequested(const std::vector<std::string>& arguments);
// Reads standard input until it ends; the result is the exit status (0, or 64 without a token).
int run(const Environment& environment);
// The same over other descriptors, for tests.
int run(const Environment& environment, int input, int output, int error);
std::uint16_t port(const Environment& environment);
std::string endpoint(std::uint16_t port);

// How one exchange ended, as the bridge's reply rules see it.
struct Exchange {
    std::optional<std::string> body;
    std::optional<long> status;
    bool transportFailed = false;
};

// The line to write for a request and its exchange (without the line feed), or nothing.
std::optional<std::string> reply(std::string_view request, const Exchange& exchange, std::uint16_t port);

// Whether every socket listening for 127.0.0.1 at `port` belongs to `uid`, and at least one
// does, as the kernel's socket tables (tcp and tcp6 texts) tell it.
bool listenerBelongsTo(std::uint16_t port, unsigned uid, std::string_view tcpTable, std::string_view tcp6Table);
// The same for this process's user, asked of the kernel's socket diagnostics (listening sockets
// only), else read from /proc/net/tcp and /proc/net/tcp6.
bool listenerIsOurs(std::uint16_t port);

// One line of input as it is sent: invalid UTF-8 replaced, spaces and tabs trimmed at both ends.
std::string cleanedLine(std::string_view line);

}  // namespace MCPStdioBridge

}  // namespace cobaltmere::app
