/*
 * Makes and compares bearer tokens and decides whether an HTTP request may reach the endpoint.
 * check() runs its tests in a fixed order and yields either the caller or the first refusal;
 * response() and summary() then turn that refusal into the client's answer and a log line. A guard
 * holds only its port and callback, both constant, and the token helpers are static, so an
 * authenticate callback can use them without a guard.
 */
#include "MCP/MCPRequestGuard.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/random.h>

namespace cobaltmere::mcp {

namespace {

constexpr std::size_t kTokenBytes = 32;

// Lowers ASCII letters only, whatever the locale, and strips spaces and tabs at both ends; text of
// nothing else becomes empty, which matches none of the values compared below.
std::string loweredAndTrimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    std::string result(text.substr(first, last - first + 1));
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char character) { return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character; });
    return result;
}

}  // namespace

bool MCPToken::systemRandom(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked or be interrupted by a signal (EINTR), so the loop
    // goes on from the bytes already filled. Any other error gives up and may leave the span
    // partly filled.
    while (filled < bytes.size()) {
        const ssize_t count = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(count);
    }
    return true;
}

std::string MCPToken::generate(const RandomSource& random) {
    std::array<std::uint8_t, kTokenBytes> bytes{};
    // An empty RandomSource counts as a failed one; calling it would throw std::bad_function_call
    // instead.
    if (!random || !random(bytes)) throw MCPConnectionError::randomUnavailable();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    token.reserve(kTokenBytes * 2);
    // The high half of a byte comes first: 0xA7 becomes "a7", and 32 bytes become the 64
    // characters isWellFormed() asks for.
    for (const std::uint8_t byte : bytes) {
        token.push_back(kDigits[byte >> 4]);
        token.push_back(kDigits[byte & 0x0F]);
    }
    // A plain memset on a buffer about to go out of scope could be optimised away; OPENSSL_cleanse
    // is not, so the raw bytes do not linger on the stack.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

bool MCPToken::isWellFormed(std::string_view text) {
    return text.size() == kTokenBytes * 2 && std::all_of(text.begin(), text.end(), [](char character) {
               return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
           });
}

bool MCPToken::constantTimeEquals(std::string_view lhs, std::string_view rhs) {
    if (lhs.size() != rhs.size()) return false;
    // An empty view may hold a null pointer, so it never reaches CRYPTO_memcmp.
    if (lhs.empty()) return true;
    return CRYPTO_memcmp(lhs.data(), rhs.data(), lhs.size()) == 0;
}

HTTPResponseMessage MCPRequestGuard::response(Refusal refusal) {
    switch (refusal) {
        case Refusal::notFound: return HTTPResponseMessage::refusal(404, "Not found. The MCP endpoint is /mcp.");
        case Refusal::badHost:
            return HTTPResponseMessage::refusal(403, "Forbidden: this server answers only to 127.0.0.1 and localhost.");
        case Refusal::badOrigin: return HTTPResponseMessage::refusal(403, "Forbidden: requests from web pages are refused.");
        case Refusal::methodNotAllowed:
            return HTTPResponseMessage::refusal(405, "Method not allowed. Send JSON-RPC with POST.", {{"Allow", "POST"}});
        case Refusal::unauthorized:
            return HTTPResponseMessage::refusal(
                401, "Unauthorized: send a connection's token from Cobaltmere Settings \u203A Agents as a bearer token.",
                {{"WWW-Authenticate", "Bearer realm=\"cobaltmere\""}});
        case Refusal::unsupportedMediaType: return HTTPResponseMessage::refusal(415, "Send Content-Type: application/json.");
    }
    return HTTPResponseMessage::refusal(500, "Internal Server Error");
}

std::string_view MCPRequestGuard::summary(Refusal refusal) {
    switch (refusal) {
        case Refusal::notFound: return "Refused: unknown path";
        case Refusal::badHost: return "Refused: wrong host";
        case Refusal::badOrigin: return "Refused: web page origin";
        case Refusal::methodNotAllowed: return "Refused: wrong method";
        case Refusal::unauthorized: return "Refused: missing or wrong token";
        case Refusal::unsupportedMediaType: return "Refused: not JSON";
    }
    return "Refused";
}

std::variant<MCPCaller, MCPRequestGuard::Refusal> MCPRequestGuard::check(const HTTPRequestMessage& request) const {
    if (request.path != "/mcp" && request.path != "/mcp/") return Refusal::notFound;

    const std::string port = std::to_string(port_);
    const auto host = request.header("host");
    if (!host) return Refusal::badHost;
    const std::string hostName = loweredAndTrimmed(*host);
    if (hostName != "127.0.0.1" && hostName != "127.0.0.1:" + port && hostName != "localhost" &&
        hostName != "localhost:" + port) {
        return Refusal::badHost;
    }

    // Programs other than browsers usually send no Origin, so its absence passes; the value
    // "null", which browsers send for opaque origins, is refused.
    if (const auto origin = request.header("origin")) {
        const std::string value = loweredAndTrimmed(*origin);
        if (value != "http://127.0.0.1:" + port && value != "http://localhost:" + port) return Refusal::badOrigin;
    }

    if (request.method != "POST") return Refusal::methodNotAllowed;

    const std::optional<std::string> token = request.bearerToken();
    if (!token || !authenticate_) return Refusal::unauthorized;
    std::optional<MCPCaller> caller = authenticate_(*token);
    if (!caller) return Refusal::unauthorized;

    const std::string contentType(request.header("content-type").value_or(""));
    // Takes the first non-empty piece between semicolons, so "application/json; charset=utf-8"
    // gives "application/json". A missing header leaves firstPiece empty and is refused.
    std::string firstPiece;
    std::size_t position = 0;
    while (position <= contentType.size()) {
        std::size_t end = contentType.find(';', position);
        if (end == std::string::npos) end = contentType.size();
        if (end > position) {
            firstPiece = loweredAndTrimmed(std::string_view(contentType).substr(position, end - position));
            break;
        }
        position = end + 1;
    }
    if (firstPiece != "application/json") return Refusal::unsupportedMediaType;

    return std::move(*caller);
}

}  // namespace cobaltmere::mcp
