/*
 * Parses HTTP/1.x requests that arrive in pieces and builds the responses to them.
 * HTTPRequestParser collects bytes until the blank line, has parseHeaderBlock() check the head and
 * find the body's length, and then fills the body to exactly that length. Its result stays
 * Incomplete until it turns into a request, Malformed or TooLarge, and is final from then on, so a
 * parser serves one request. Requests keep their header names in lower case; responses keep them
 * as given and ignore case when searched. A parser has no lock, so calls to it must not overlap.
 */
#include "MCP/MCPHTTP.h"

#include "SQLiteKit/UTF8.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace cobaltmere::mcp {

namespace {

// The end of the last header line plus the empty line. Its length also decides how far append()
// steps back between searches.
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// Changes ASCII letters only, whatever the locale, and leaves the bytes of multi-byte UTF-8
// characters as they are.
char lower(char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

char upper(char character) {
    return character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A') : character;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lower);
    return result;
}

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A decimal integer with at most one leading sign and nothing else; nothing on overflow.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    // The sign is taken off by hand because from_chars reads no sign into an unsigned number. A
    // second sign, as in "+-5", therefore fails below.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // from_chars stops quietly at the first other character, so "12abc" is caught only by
    // comparing `end`.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further: 9223372036854775808 is accepted with a minus and
    // refused without.
    if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
    // The smallest value has no positive counterpart in 64 bits, so it cannot be made by negating
    // and is returned directly.
    if (negative) return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// A run of spaces separates like a single one, and no piece is ever empty. The pieces are views
// into `line` and live no longer than its characters.
std::vector<std::string_view> piecesSplitAtSpaces(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t position = 0;
    while (position < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', position);
        if (start == std::string_view::npos) break;
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        pieces.push_back(line.substr(start, end - start));
        position = end;
    }
    return pieces;
}

bool isASCIILetter(char character) {
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
}

using ParseResult = HTTPRequestMessage::ParseResult;

// The request line and headers; the body is left empty. Sets `bodyLength`.
ParseResult parseHeaderBlock(std::string_view block, std::size_t maxBodyBytes, std::size_t& bodyLength) {
    // Size comes before content, so an oversized block is TooLarge whatever it contains.
    if (block.size() > MCPLimits::maxHeaderBytes) return HTTPRequestMessage::TooLarge{};
    // Checking the block once makes the method, path and headers taken from it valid UTF-8, as
    // they are cut at ASCII characters only.
    if (!sqlitekit::isValidUTF8(block)) return HTTPRequestMessage::Malformed{};

    std::vector<std::string_view> lines;
    // The rest after the last line break is added too, so `lines` has at least one entry and
    // front() is valid even for an empty block.
    for (std::size_t position = 0;;) {
        const std::size_t end = block.find("\r\n", position);
        if (end == std::string_view::npos) {
            lines.push_back(block.substr(position));
            break;
        }
        lines.push_back(block.substr(position, end - position));
        position = end + 2;
    }

    const std::vector<std::string_view> requestLine = piecesSplitAtSpaces(lines.front());
    // Method, target and version, with any minor version of HTTP/1 accepted.
    if (requestLine.size() != 3 || !requestLine[2].starts_with("HTTP/1.")) return HTTPRequestMessage::Malformed{};
    if (requestLine[0].empty() || !std::all_of(requestLine[0].begin(), requestLine[0].end(), isASCIILetter)) {
        return HTTPRequestMessage::Malformed{};
    }
    const std::string_view target = requestLine[1];

    HTTPRequestMessage request;
    request.method.assign(requestLine[0]);
    std::transform(request.method.begin(), request.method.end(), request.method.begin(), upper);
    // Without a "?", find() gives npos and the whole target is kept. "/a?b=1" becomes "/a";
    // percent escapes stay as sent.
    request.path.assign(target.substr(0, target.find('?')));

    for (std::size_t index = 1; index < lines.size(); ++index) {
        const std::string_view line = lines[index];
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return HTTPRequestMessage::Malformed{};
        const std::string_view name = trimmedSpacesAndTabs(line.substr(0, colon));
        // Surrounding blanks are gone by now, so a space left inside the name, as in "Content
        // Length", makes the request malformed.
        if (name.empty() || name.find(' ') != std::string_view::npos) return HTTPRequestMessage::Malformed{};
        // The first of a repeated header wins.
        request.headers.try_emplace(lowered(name), trimmedSpacesAndTabs(line.substr(colon + 1)));
    }

    // A chunked body carries its own lengths, which this parser does not read. Going on would take
    // the body for empty or cut it wrongly.
    if (const auto encoding = request.header("transfer-encoding")) {
        if (lowered(*encoding).find("chunked") != std::string::npos) return HTTPRequestMessage::Malformed{};
    }
    bodyLength = 0;
    // Without this header the request has no body, and the length stays 0.
    if (const auto length = request.header("content-length")) {
        const auto value = decimalInteger(*length);
        if (!value || *value < 0) return HTTPRequestMessage::Malformed{};
        // Decided from the announced length, so a body over the limit is refused before it is
        // collected.
        if (static_cast<std::uint64_t>(*value) > maxBodyBytes) return HTTPRequestMessage::TooLarge{};
        bodyLength = static_cast<std::size_t>(*value);
    }
    return request;
}

}  // namespace

HTTPRequestMessage::HTTPRequestMessage(std::string_view method, std::string path,
                                       const std::map<std::string, std::string>& headers, std::string body)
    : method(method), path(std::move(path)), body(std::move(body)) {
    std::transform(this->method.begin(), this->method.end(), this->method.begin(), upper);
    // `headers` is sorted by byte value, so when two names differ only in case the one that sorts
    // first is kept: "Accept" beats "accept".
    for (const auto& [name, value] : headers) this->headers.try_emplace(lowered(name), value);
}

// Expects the name in lower case, as the keys are stored. The view points into `headers` and is
// valid only while the message lives unchanged.
std::optional<std::string_view> HTTPRequestMessage::header(std::string_view lowerCaseName) const {
    const auto found = headers.find(std::string(lowerCaseName));
    if (found == headers.end()) return std::nullopt;
    return std::string_view(found->second);
}

// Splits the value at the first space after the scheme, whose case does not matter: "bearer  abc"
// gives "abc". A scheme without a token, or any other scheme, gives nothing.
std::optional<std::string> HTTPRequestMessage::bearerToken() const {
    const auto authorization = header("authorization");
    if (!authorization) return std::nullopt;
    const std::string_view value = *authorization;
    const std::size_t schemeStart = value.find_first_not_of(' ');
    if (schemeStart == std::string_view::npos) return std::nullopt;
    const std::size_t schemeEnd = value.find(' ', schemeStart);
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    if (lowered(value.substr(schemeStart, schemeEnd - schemeStart)) != "bearer") return std::nullopt;
    const std::string_view token = trimmedSpacesAndTabs(value.substr(schemeEnd + 1));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

// For bytes already at hand. The result is copied out of the local parser, and a request that is
// cut short comes back as Incomplete.
HTTPRequestMessage::ParseResult HTTPRequestMessage::parse(std::string_view bytes, std::size_t maxBodyBytes) {
    HTTPRequestParser parser(maxBodyBytes);
    return parser.append(bytes);
}

HTTPRequestParser::HTTPRequestParser(std::size_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

const HTTPRequestMessage::ParseResult& HTTPRequestParser::append(std::string_view bytes) {
    // A finished result is never reopened; bytes that come later are ignored.
    if (!std::holds_alternative<HTTPRequestMessage::Incomplete>(result_)) return result_;

    if (bodyStart_) {
        // Only what the body still lacks is kept; anything after it is ignored.
        const std::size_t wanted = *bodyStart_ + bodyLength_ - buffer_.size();
        // With a body of 10 bytes, 4 of them held and 8 arriving, 6 are taken. The subtraction
        // cannot wrap, since the buffer never holds more than the body while the result is
        // Incomplete.
        buffer_.append(bytes.substr(0, std::min(wanted, bytes.size())));
        checkBody();
        return result_;
    }

    buffer_.append(bytes);
    const std::size_t headerEnd = buffer_.find(kHeaderEnd, searchFrom_);
    if (headerEnd == std::string::npos) {
        // A header block that ends later would be longer than its limit, so it is too large now.
        // The body's limit plays no part before the head has ended: were it compared with the
        // bytes so far, a small limit would refuse or accept the same request depending on how
        // its bytes happened to arrive.
        if (buffer_.size() > MCPLimits::maxHeaderBytes + kHeaderEnd.size() - 1) {
            result_ = HTTPRequestMessage::TooLarge{};
            buffer_.clear();
            // Gives the memory back at once, as the refused parser may live on for a while.
            buffer_.shrink_to_fit();
        } else {
            // The end mark may be split between two pieces, so the next search starts three bytes
            // back: with "\r\n\r" held and "\n" arriving, it is still found, and the older bytes
            // are not searched again.
            searchFrom_ = buffer_.size() >= kHeaderEnd.size() - 1 ? buffer_.size() - (kHeaderEnd.size() - 1) : 0;
        }
        return result_;
    }
    readHeaderBlock(headerEnd);
    return result_;
}

// `headerEnd` is the position of the first byte of the end mark. Runs once per parser, since it
// leaves either a final result or `bodyStart_` set.
void HTTPRequestParser::readHeaderBlock(std::size_t headerEnd) {
    std::size_t bodyLength = 0;
    // The block is a view into `buffer_`. The request holds its own copies, so the buffer may be
    // cut afterwards, but not before.
    ParseResult head = parseHeaderBlock(std::string_view(buffer_).substr(0, headerEnd), maxBodyBytes_, bodyLength);
    if (!std::holds_alternative<HTTPRequestMessage>(head)) {
        result_ = std::move(head);
        buffer_.clear();
        buffer_.shrink_to_fit();
        return;
    }
    head_ = std::move(std::get<HTTPRequestMessage>(head));
    bodyLength_ = bodyLength;
    // Keep the body bytes only.
    buffer_.erase(0, headerEnd + kHeaderEnd.size());
    // Body bytes that came along with the head are held to the announced length, like those that
    // arrive later.
    if (buffer_.size() > bodyLength_) buffer_.resize(bodyLength_);
    // Zero, because the head has been erased from the buffer. Having a value at all is what tells
    // append() that the head is done.
    bodyStart_ = 0;
    // Needed here as well: a request without a body, or one that arrived whole, gets no further
    // append() to finish it.
    checkBody();
}

void HTTPRequestParser::checkBody() {
    if (buffer_.size() < *bodyStart_ + bodyLength_) return;
    // The buffer and the head are moved out, not copied. That is sound because the result set here
    // stops append() from using either again.
    head_.body = std::move(buffer_);
    buffer_.clear();
    result_ = std::move(head_);
}

HTTPResponseMessage HTTPResponseMessage::json(const JSONValue& value, int status) {
    return HTTPResponseMessage{status, {{"Content-Type", "application/json"}}, value.encoded(false)};
}

HTTPResponseMessage HTTPResponseMessage::refusal(int status, std::string_view message,
                                                 std::vector<std::pair<std::string, std::string>> extra) {
    HTTPResponseMessage response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(message) + "\n"};
    // The extra headers follow the content type in the order given.
    for (auto& pair : extra) response.headers.push_back(std::move(pair));
    return response;
}

std::string_view HTTPResponseMessage::reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Keeps the status line complete for a code that is not listed.
        default: return "Status";
    }
}

// Returns the first match in list order, as a view that is valid only while the response lives
// unchanged.
std::optional<std::string_view> HTTPResponseMessage::header(std::string_view name) const {
    const std::string wanted = lowered(name);
    for (const auto& [headerName, value] : headers) {
        if (lowered(headerName) == wanted) return std::string_view(value);
    }
    return std::nullopt;
}

std::string HTTPResponseMessage::serialized() const {
    // A line break inside a name or value would end the header early and start another. The value
    // "a\r\nX: b" is written as "aX: b" and stays on one line.
    const auto withoutLineBreaks = [](std::string_view text) {
        std::string result;
        result.reserve(text.size());
        for (const char character : text) {
            if (character != '\r' && character != '\n') result.push_back(character);
        }
        return result;
    };
    std::string wire = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
    for (const auto& [name, value] : headers) {
        wire += withoutLineBreaks(name) + ": " + withoutLineBreaks(value) + "\r\n";
    }
    // Counts bytes, not characters. This and the two headers below are added to each response, so
    // putting them in `headers` as well would send them twice.
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    wire += "Cache-Control: no-store\r\n";
    // One response per connection, which fits a parser that reads a single request. The second
    // line break is the empty line before the body.
    wire += "Connection: close\r\n\r\n";
    wire += body;
    return wire;
}

}  // namespace cobaltmere::mcp
