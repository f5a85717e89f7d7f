#pragma once

#include "MCP/JSONValue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The small part of HTTP/1.1 the assistant server speaks: one request per connection, a body
// framed only by Content-Length, one response, then the connection closes.
namespace cobaltmere::mcp {

// The server's fixed limits.
struct MCPLimits {
    // The largest request body accepted.
    static constexpr std::size_t maxRequestBytes = 1'048'576;
    // The largest header block (request line and headers) accepted.
    static constexpr std::size_t maxHeaderBytes = 65'536;
    // The time a client has to deliver a whole request.
    static constexpr std::chrono::seconds readTimeout{30};
    // Connections open at once.
    static constexpr int maxConnections = 16;
    // The largest encoded tool result.
    static constexpr std::size_t maxResultBytes = 524'288;
    // Text cuts of each message in a transcript, and of a single message, in characters.
    static constexpr int conversationMessageChars = 4'000;
    static constexpr int singleMessageChars = 20'000;
    // The longest search query, in characters: a longer one is refused before it reaches the
    // archive's search, which one query of hundreds of terms could hold for seconds.
    static constexpr int queryCharacters = 1'000;
};

// One parsed request. A plain value.
struct HTTPRequestMessage {
    // Upper-cased.
    std::string method;
    // The request target up to, not including, its first "?".
    std::string path;
    // Names lower-cased; one value per name.
    std::map<std::string, std::string> headers;
    // Exactly the Content-Length bytes that followed the header block.
    std::string body;

    HTTPRequestMessage() = default;
    // Upper-cases the method and lower-cases every header name; of two names that differ
    // only in case, the value that comes first in `headers`' order stays.
    HTTPRequestMessage(std::string_view method, std::string path, const std::map<std::string, std::string>& headers,
                       std::string body);

    // The value of a header, by its lower-case name.
    std::optional<std::string_view> header(std::string_view lowerCaseName) const;

    // The token of an Authorization header of the bearer scheme (the word "Bearer" in any case,
    // then spaces, then the token, trimmed of spaces and tabs); nothing when there is no such
    // header, another scheme, or no token.
    std::optional<std::string> bearerToken() const;

    friend bool operator==(const HTTPRequestMessage&, const HTTPRequestMessage&) = default;

    // The outcome of a parse.
    struct Incomplete {
        friend bool operator==(Incomplete, Incomplete) { return true; }
    };
    struct TooLarge {
        friend bool operator==(TooLarge, TooLarge) { return true; }
    };
    struct Malformed {
        friend bool operator==(Malformed, Malformed) { return true; }
    };
    // complete (the request), incomplete (more bytes are needed), tooLarge (the header block
    // is longer than maxHeaderBytes or the body longer than the largest accepted), malformed.
    using ParseResult = std::variant<HTTPRequestMessage, Incomplete, TooLarge, Malformed>;

    // Parses everything received so far on a connection. A header block is ended only by
    // CR LF CR LF and may hold at most MCPLimits::maxHeaderBytes; the body is framed by
    // Content-Length (none means an empty body) and may hold at most `maxBodyBytes`; chunked
    // transfer encoding is malformed. Bytes beyond the body are ignored. The two limits are
    // apart: a full header block does not count against the body, nor does a header block
    // still arriving. Bytes that can no longer become an acceptable header block (more than
    // maxHeaderBytes + 3 without its end) are tooLarge at once, without waiting for its end.
    static ParseResult parse(std::string_view bytes, std::size_t maxBodyBytes = MCPLimits::maxRequestBytes);
};

// Parses a request as its bytes arrive, so that reading a request in many small pieces costs
// time in proportion to its length (parse() of the whole buffer after every read would look at
// the first bytes again each time). append() gives what parse() of all bytes appended so far
// gives. Once the result is no longer incomplete, it stays as it is and later bytes are not
// kept. Not safe to share between threads.
class HTTPRequestParser {
public:
    explicit HTTPRequestParser(std::size_t maxBodyBytes = MCPLimits::maxRequestBytes);

    const HTTPRequestMessage::ParseResult& append(std::string_view bytes);
    const HTTPRequestMessage::ParseResult& result() const { return result_; }

private:
    void readHeaderBlock(std::size_t headerEnd);
    void checkBody();

    const std::size_t maxBodyBytes_;
    std::string buffer_;
    // Where the search for the end of the header block resumes.
    std::size_t searchFrom_ = 0;
    std::optional<std::size_t> bodyStart_;
    std::size_t bodyLength_ = 0;
    HTTPRequestMessage head_;
    HTTPRequestMessage::ParseResult result_ = HTTPRequestMessage::Incomplete{};
};

// One response. A plain value whose fields may be changed.
struct HTTPResponseMessage {
    int status = 200;
    // Written in this order, before the fixed headers; never Content-Length, Cache-Control or
    // Connection, which serialized() writes itself.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // A response with Content-Type "application/json" and the compact JSON of `value`.
    static HTTPResponseMessage json(const JSONValue& value, int status = 200);
    // A response with Content-Type "text/plain; charset=utf-8", then the `extra` headers in
    // their order, and as body the message followed by one line feed.
    static HTTPResponseMessage refusal(int status, std::string_view message,
                                       std::vector<std::pair<std::string, std::string>> extra = {});

    // The reason phrase of a status: "OK", "Not Found"… and "Status" for statuses it does not
    // name.
    static std::string_view reason(int status);

    // The value of the first header whose name equals `name` ignoring ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;

    // The wire bytes: the status line, the headers in order, Content-Length,
    // "Cache-Control: no-store", "Connection: close", an empty line, the body; every line
    // ends in CR LF. Carriage returns and line feeds inside header names and values are left
    // out, so no header can start another.
    std::string serialized() const;

    friend bool operator==(const HTTPResponseMessage&, const HTTPResponseMessage&) = default;
};

}  // namespace cobaltmere::mcp
