/*
 * Normalises the header names of answers, encodes query and form pairs, and prints requests and
 * answers for messages. Header lookup relies on the lower-casing done once when an HTTPResponse is
 * constructed from its parts. Request names keep their spelling, so printing lower-cases them only
 * to compare.
 */
#include "Enrichment/Network/HTTPTransport.h"

#include <ostream>

namespace cobaltmere::enrichment {

namespace {

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

HTTPResponse::HTTPResponse(int status, const std::map<std::string, std::string>& headers, std::string body)
    : status(status), body(std::move(body)) {
    // The map walks upper-case letters before lower-case ones, so of "Retry-After" and
    // "retry-after" the first keeps its value, as emplace never overwrites. The parameter hides
    // the member, hence this->.
    for (const auto& [name, value] : headers) this->headers.emplace(lowerASCII(name), value);
}

namespace QueryEncoding {

std::string percentEncoded(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char byte : value) {
        // Plain char may be signed; without the cast a byte such as 0xE9 could give a negative
        // index into kHex. As unsigned it splits into 14 and 9, giving "%E9".
        const auto c = static_cast<unsigned char>(byte);
        if (unreserved(c)) {
            out.push_back(byte);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string query(const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        // Only the value is encoded, so a name must already be fit for a query.
        out.append(name).append("=").append(percentEncoded(value));
    }
    return out;
}

std::string form(const Pairs& pairs) { return query(pairs); }

}  // namespace QueryEncoding

std::ostream& operator<<(std::ostream& out, const HTTPRequest& request) {
    out << request.method << ' ' << request.url << " {";
    // A key travels in this header; failure messages never show it.
    for (const auto& [name, value] : request.headers) {
        out << ' ' << name << ": " << (lowerASCII(name) == "authorization" ? "<redacted>" : value) << ';';
    }
    out << " }";
    // Tests presence, not length: an empty body still prints "body of 0 bytes".
    if (request.body) out << " body of " << request.body->size() << " bytes";
    return out;
}

std::ostream& operator<<(std::ostream& out, const HTTPResponse& response) {
    out << "HTTP " << response.status << " {";
    for (const auto& [name, value] : response.headers) out << ' ' << name << ": " << value << ';';
    return out << " } body of " << response.body.size() << " bytes";
}

}  // namespace cobaltmere::enrichment
