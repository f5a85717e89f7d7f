#pragma once

#include "MCP/MCPConnection.h"
#include "MCP/MCPHTTP.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace cobaltmere::mcp {

// Bearer tokens of assistant connections: 64 lower-case hexadecimal characters, the form of
// 32 bytes from the kernel's secure random source.
class MCPToken {
public:
    MCPToken() = delete;

    // Fills the span with secure random bytes; false when it cannot.
    using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
    // The kernel's random source (getrandom), which blocks only until the kernel has gathered
    // enough entropy once after boot.
    static bool systemRandom(std::span<std::uint8_t> bytes);

    // A new token. Throws MCPConnectionError::randomUnavailable when the source fails: there is
    // no fallback to a weaker generator, since a guessable token would open the archive.
    static std::string generate(const RandomSource& random = systemRandom);
    // Exactly 64 characters, each 0-9 or a-f.
    static bool isWellFormed(std::string_view text);
    // Whether two texts hold the same bytes; texts of equal length are compared over their
    // whole length, whatever the position of a difference, so the time tells nothing about
    // how much of a token was right. Texts of different lengths are unequal at once.
    static bool constantTimeEquals(std::string_view lhs, std::string_view rhs);
};

// The checks every request passes before the endpoint reads its JSON-RPC message: addressed to
// "/mcp" through a loopback host name, not from a web page, a POST, with the bearer token of a
// known connection, declared as JSON. A plain value; check() is safe from any thread as long as
// `authenticate` is.
class MCPRequestGuard {
public:
    static constexpr std::string_view path = "/mcp";

    // The refusals in the order they are tested.
    enum class Refusal { notFound, badHost, badOrigin, methodNotAllowed, unauthorized, unsupportedMediaType };

    // The fixed answer of a refusal: 404, 403, 403, 405 (with "Allow: POST"), 401 (with
    // "WWW-Authenticate: Bearer realm="cobaltmere"") or 415, with its plain-text sentence.
    static HTTPResponseMessage response(Refusal refusal);
    // The activity log's words for a refusal, such as "Refused: wrong host".
    static std::string_view summary(Refusal refusal);

    // Finds the connection of a presented token; called from any thread.
    using Authenticate = std::function<std::optional<MCPCaller>(std::string_view token)>;

    MCPRequestGuard(std::uint16_t port, Authenticate authenticate)
        : port_(port), authenticate_(std::move(authenticate)) {}

    // The caller of the request, or the first test it fails: path ("/mcp" or "/mcp/"), Host
    // (127.0.0.1 or localhost, bare or with this port), Origin (when present, http:// and one of
    // those with this port), method (POST), bearer token (known to `authenticate`), content type
    // ("application/json", parameters allowed). The token is looked up before the content type
    // is tested. No side effect beyond calling `authenticate`.
    std::variant<MCPCaller, Refusal> check(const HTTPRequestMessage& request) const;

    std::uint16_t port() const { return port_; }

private:
    const std::uint16_t port_;
    const Authenticate authenticate_;
};

}  // namespace cobaltmere::mcp
