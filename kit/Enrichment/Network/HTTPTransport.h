#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one network seam of name finding: every request of a place, the Graph client and sign-in
// is an HTTPRequest handed to an HTTPTransport, which returns the HTTPResponse whatever its
// status. Callers judge the status; the transport never retries.
namespace cobaltmere::enrichment {

struct HTTPRequest {
    // As sent: "GET" or "POST" in this program.
    std::string method{};
    // The full address, query included.
    std::string url{};
    // One value per name; sent as given.
    std::map<std::string, std::string> headers{};
    // Absent: no body is sent at all. Present and empty: an empty body ("Content-Length: 0").
    std::optional<std::string> body{};

    friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;
};

struct HTTPResponse {
    int status = 0;
    // Names are always lower-case: look "retry-after" up, never "Retry-After".
    std::map<std::string, std::string> headers{};
    // Empty when the answer had none.
    std::string body{};

    HTTPResponse() = default;
    // Lower-cases every header name; of names that differ only in case, the first met while
    // walking `headers` keeps its value.
    HTTPResponse(int status, const std::map<std::string, std::string>& headers, std::string body);

    friend bool operator==(const HTTPResponse&, const HTTPResponse&) = default;
};

// No HTTP answer arrived. what() is a lower-case sentence that names what went wrong and never
// the address, a header or a body.
class HTTPTransportError : public std::runtime_error {
public:
    enum class Kind {
        notHTTP,            // "not an HTTP response"
        cancelled,          // the caller's stop token was requested
        timedOut,
        couldNotConnect,    // nothing listening, refused, no route, unknown host
        closedWithoutAnswer,
        tooLarge,           // the answer's body is over the transport's limit
        tls,                // the certificate or the TLS handshake was refused
        failed,             // anything else
    };

    HTTPTransportError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* description() const { return what(); }

private:
    Kind kind_;
};

class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;
    // Sends the request and waits for the whole answer. Returns every HTTP answer, 3xx, 4xx and
    // 5xx included (redirects are never followed); throws HTTPTransportError when none arrived,
    // also when `stop` was requested before or while waiting. Safe to call from several
    // threads at once.
    virtual HTTPResponse send(const HTTPRequest& request, std::stop_token stop = {}) = 0;
};

// Query strings and form bodies. Names are used as given (callers pass "$top" and the like);
// every byte of a value outside A-Z a-z 0-9 "-._~" becomes "%" and two upper-case hexadecimal
// digits, so a space is "%20" and "+" is "%2B". Pairs are joined by "&" in the given order,
// repeats kept; no pairs give the empty text.
namespace QueryEncoding {
using Pairs = std::vector<std::pair<std::string, std::string>>;
std::string query(const Pairs& pairs);
// The same text, used as the body of a form post.
std::string form(const Pairs& pairs);
// One value encoded as query() encodes it.
std::string percentEncoded(std::string_view value);
}  // namespace QueryEncoding

// For test failure messages: the method, address, headers (an "Authorization" value shown as
// "<redacted>") and the body's size.
std::ostream& operator<<(std::ostream& out, const HTTPRequest& request);
// The status, headers and the body's size.
std::ostream& operator<<(std::ostream& out, const HTTPResponse& response);

}  // namespace cobaltmere::enrichment
