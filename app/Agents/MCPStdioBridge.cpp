/*
 * Relays JSON-RPC messages, one per line, between a pair of file descriptors and the program's
 * HTTP endpoint on 127.0.0.1. The run() loop cuts the input into lines; each is cleaned, posted
 * with the bearer token if the listening socket belongs to this user, and turned by reply() into a
 * line of output or none. A line is finished before the next begins, so one curl handle and one
 * header list serve them all. Socket ownership is asked of the kernel over netlink, with the /proc
 * text tables as the fallback. Once the loop runs, a failed exchange becomes a JSON-RPC error and
 * does not end the bridge.
 */
#include "Agents/MCPStdioBridge.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cobaltmere::app::MCPStdioBridge {

namespace {

// A reply larger than this is not the server's (its results are capped far below).
constexpr std::size_t kMaximumReplyBytes = 64 * 1024 * 1024;

// A write may accept only part of the bytes, so the accepted part is dropped and the rest tried
// again. An interrupted call is repeated; any other error returns false, possibly after some bytes
// have gone out.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string notAnswering(std::uint16_t port) {
    return "Cobaltmere is not answering on 127.0.0.1:" + std::to_string(port) +
           ". Open Cobaltmere and turn on Settings › Agents › Let AI assistants read the archive.";
}

// Appends the UTF-8 sequence starting at `text[i]` when it is valid, else U+FFFD; returns its length.
std::size_t copyCharacter(std::string_view text, std::size_t i, std::string& out) {
    // A plain char may be signed, which would make bytes from 0x80 up negative and break the
    // comparisons below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = byte(i);
    std::size_t length = 0;
    unsigned minimum = 0;
    unsigned value = 0;
    if (first < 0x80) {
        out += static_cast<char>(first);
        return 1;
    } else if ((first & 0xE0) == 0xC0) {
        // The minimum is the smallest code point that needs this many bytes. It exposes overlong
        // forms: C0 AF decodes to 0x2F, below 0x80, and is rejected.
        length = 2, minimum = 0x80, value = first & 0x1F;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, value = first & 0x0F;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, value = first & 0x07;
    }
    // The length is still 0 for a stray continuation byte or a first byte from F8 up. The second
    // test keeps the loop from reading past the end of the text.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            valid = false;
            length = k;
        } else {
            // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82
            // to 0x20AC.
            value = (value << 6) | (byte(i + k) & 0x3F);
        }
    }
    // Surrogates and values above 0x10FFFF have the right byte pattern but are not characters
    // UTF-8 may carry.
    if (valid && (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) valid = false;
    if (!valid) {
        out += "\xEF\xBF\xBD";
        // Only the first byte is consumed, so the following ones are examined again: E2 41 becomes
        // U+FFFD and then "A".
        return 1;
    }
    out.append(text.substr(i, length));
    return length;
}

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* body = static_cast<std::string*>(context);
    const std::size_t bytes = size * count;
    // The limit covers the whole reply, not one chunk. Curl takes a count other than the one it
    // offered as a write error, so post() reports a failed transport and drops what had arrived.
    if (body->size() + bytes > kMaximumReplyBytes) return 0;  // ends the transfer as an error
    body->append(data, bytes);
    return bytes;
}

// One exchange with the endpoint over the bridge's one handle.
Exchange post(CURL* handle, const std::string& url, const std::string& body, curl_slist* headers) {
    Exchange exchange;
    std::string received;
    // Curl keeps pointers to the body and to `received` without copying them, so both must live
    // until the transfer ends, and these options must be set anew for each exchange.
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    // The explicit size stops curl from measuring the body with strlen, which would cut it at a
    // zero byte.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    const CURLcode code = curl_easy_perform(handle);
    // An HTTP error status still ends with CURLE_OK, so a 401 goes on to reply() as a status and
    // not as a transport failure.
    if (code != CURLE_OK) {
        exchange.transportFailed = true;
        return exchange;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    exchange.status = status;
    exchange.body = std::move(received);
    return exchange;
}

// Reads to the end of the stream without asking for a size, since files under /proc report none. A
// file that cannot be opened gives an empty string, in which listenerBelongsTo() finds no
// listener.
std::string readFile(const char* path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

}  // namespace

bool isRequested(const std::vector<std::string>& arguments) {
    // The first argument is the program's own name, and the flag counts only directly after it.
    return arguments.size() >= 2 && arguments[1] == "--mcp-stdio";
}

// Any value that is missing, malformed or outside 1024 to 65535 falls back to the default port
// without an error. "+8080" gives 8080, while "80" and "70000" give the default.
std::uint16_t port(const Environment& environment) {
    const auto found = environment.find(std::string(portVariable));
    if (found == environment.end() || found->second.empty()) return defaultPort;
    std::string_view text = found->second;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return defaultPort;
    unsigned long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return defaultPort;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked per digit, so a long run of digits cannot overflow.
        if (value > 65535) return defaultPort;
    }
    // "-0" reads as 0; any other negative number does not read as an unsigned one.
    if (negative && value != 0) return defaultPort;
    if (value <= 1023) return defaultPort;
    return static_cast<std::uint16_t>(value);
}

std::string endpoint(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

std::string cleanedLine(std::string_view line) {
    std::string text;
    text.reserve(line.size());
    // Invalid bytes are replaced before trimming, so the request sent on is valid UTF-8. The
    // result may be longer than the input, as one bad byte becomes three.
    for (std::size_t i = 0; i < line.size();) i += copyCharacter(line, i, text);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// An empty optional means that nothing is written. A 202 has no answer to pass on; a JSON object
// is passed on whatever the status, so the server's own errors reach the client; anything else
// becomes an error built here.
std::optional<std::string> reply(std::string_view request, const Exchange& exchange, std::uint16_t port) {
    if (!exchange.transportFailed && exchange.status == 202) return std::nullopt;
    // Only a reply that is JSON is passed on, and always on one line.
    if (!exchange.transportFailed && exchange.body && !exchange.body->empty() && exchange.body->front() == '{') {
        const auto parsed = nlohmann::json::parse(*exchange.body, nullptr, false);
        // Dumping again without indentation removes line breaks between tokens, which would
        // otherwise split one message into several lines.
        if (!parsed.is_discarded()) return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    const auto parsedRequest = nlohmann::json::parse(request, nullptr, false);
    // An error needs an id to refer to, so a notification, an array or unreadable text gets no
    // reply.
    if (parsedRequest.is_discarded() || !parsedRequest.is_object() || !parsedRequest.contains("id")) return std::nullopt;
    std::string message;
    if (exchange.transportFailed) {
        message = notAnswering(port);
    } else if (exchange.status == 401) {
        message = "Cobaltmere refused the token. Copy the current setup from Settings › Agents.";
    } else {
        message = "Cobaltmere answered HTTP " + std::to_string(exchange.status.value_or(0)) + ".";
    }
    const nlohmann::json error = {{"jsonrpc", "2.0"},
                                  {"id", parsedRequest.at("id")},
                                  {"error", {{"code", -32000}, {"message", message}}}};
    return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool listenerBelongsTo(std::uint16_t port, unsigned uid, std::string_view tcpTable, std::string_view tcp6Table) {
    // Addresses as the kernel prints them: 127.0.0.1 and 0.0.0.0 in tcp; ::, ::ffff:0.0.0.0 and
    // ::ffff:127.0.0.1 in tcp6 (32-bit words in host order).
    static const char* const accepted4[] = {"0100007F", "00000000"};
    static const char* const accepted6[] = {"00000000000000000000000000000000", "0000000000000000FFFF00000100007F",
                                            "0000000000000000FFFF000000000000"};
    char portText[8];
    // The tables print ports as four uppercase hex digits, so 8080 is compared as "1F90".
    std::snprintf(portText, sizeof portText, "%04X", static_cast<unsigned>(port));
    bool found = false;
    bool foreign = false;
    const auto scan = [&](std::string_view table, const auto& accepted) {
        std::istringstream lines{std::string(table)};
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, owner;
            // The owner's uid is the eighth column when split at spaces; the queue pair and the
            // timer pair are each joined by a colon and count as one field. Shorter lines are
            // skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) continue;
            if (state != "0A") continue;  // listening
            const auto colon = local.find(':');
            if (colon == std::string::npos || local.substr(colon + 1) != portText) continue;
            const std::string address = local.substr(0, colon);
            bool reachable = false;
            for (const char* candidate : accepted) reachable = reachable || address == candidate;
            if (!reachable) continue;
            found = true;
            if (std::strtoul(owner.c_str(), nullptr, 10) != uid) foreign = true;
        }
    };
    scan(tcpTable, accepted4);
    scan(tcp6Table, accepted6);
    return found && !foreign;
}

namespace {

// The owners of the sockets listening at `port` for 127.0.0.1, asked of the kernel's socket
// diagnostics for listening sockets only (the text tables also list every connection, thousands
// after a busy minute). Nothing when the kernel does not answer.
std::optional<std::vector<unsigned>> listenerOwners(std::uint16_t port) {
    std::vector<unsigned> owners;
    // Both families are asked, because an IPv6 socket may also accept IPv4 connections.
    for (const int family : {AF_INET, AF_INET6}) {
        const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) return std::nullopt;
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        // The dump flag asks for all matching sockets instead of a single one.
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = static_cast<std::uint8_t>(family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        // The mask has one bit per state number; 10 is the same state the text tables print as 0A.
        message.request.idiag_states = 1u << 10;  // TCP_LISTEN
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
            ::close(fd);
            return std::nullopt;
        }
        bool done = false;
        bool failed = false;
        alignas(nlmsghdr) char buffer[16384];
        // A dump can span several datagrams, each holding several messages, and is complete only
        // at NLMSG_DONE. A receive that fails or returns nothing gives up on the whole query.
        while (!done && !failed) {
            const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
            if (received <= 0) {
                failed = true;
                break;
            }
            int remaining = static_cast<int>(received);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if (header->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (header->nlmsg_type == NLMSG_ERROR) {
                    failed = true;
                    break;
                }
                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                if (ntohs(socket->id.idiag_sport) != port) continue;
                bool reachable = false;
                if (family == AF_INET) {
                    const std::uint32_t address = ntohl(socket->id.idiag_src[0]);
                    reachable = address == INADDR_ANY || address == INADDR_LOOPBACK;
                } else {
                    const auto* words = socket->id.idiag_src;
                    const bool anyOrMapped = words[0] == 0 && words[1] == 0 && (words[2] == 0 || words[2] == htonl(0xFFFF));
                    reachable = anyOrMapped && (words[3] == 0 || (words[2] == htonl(0xFFFF) && ntohl(words[3]) == INADDR_LOOPBACK));
                }
                if (reachable) owners.push_back(socket->idiag_uid);
            }
        }
        ::close(fd);
        // A partial list is discarded, since a listener not yet reported could belong to another
        // user.
        if (failed) return std::nullopt;
    }
    return owners;
}

}  // namespace

bool listenerIsOurs(std::uint16_t port) {
    const auto uid = static_cast<unsigned>(::geteuid());
    if (const auto owners = listenerOwners(port)) {
        // An empty list is a definite answer, that nobody is listening, and does not lead to the
        // text tables. Only a failed query does.
        if (owners->empty()) return false;
        for (const unsigned owner : *owners) {
            if (owner != uid) return false;
        }
        return true;
    }
    return listenerBelongsTo(port, uid, readFile("/proc/net/tcp"), readFile("/proc/net/tcp6"));
}

int run(const Environment& environment) { return run(environment, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO); }

// Returns 64 without a token, 70 when curl gives no handle, and 0 once the input ends or fails or
// the output can no longer be written.
int run(const Environment& environment, int input, int output, int error) {
    const auto tokenEntry = environment.find(std::string(tokenVariable));
    if (tokenEntry == environment.end() || tokenEntry->second.empty()) {
        writeAll(error, "cobaltmere: set COBALTMERE_MCP_TOKEN to the token from Settings › Agents\n");
        return 64;
    }
    // A reader that went away must not kill the bridge mid-write; the write fails instead.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string token = tokenEntry->second;
    const std::uint16_t bridgePort = port(environment);
    const std::string url = endpoint(bridgePort);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        writeAll(error, "cobaltmere: the HTTP client could not start\n");
        curl_global_cleanup();
        return 70;
    }
    // Curl otherwise takes proxies from environment variables, which would send the request and
    // its token through another host.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // A redirect is not followed, so the token stays with this endpoint and reply() reports the
    // 3xx status.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 60L);
    // An idle exchange ends after 60 seconds without a byte; a long tool call that is answering
    // is not cut short.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
    // Curl copies the string into the list, so the temporary may end with this statement.
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "User-Agent: cobaltmere-stdio-bridge/1");
    // An empty value removes the Expect header that curl may add to larger posts, and with it the
    // wait for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");

    bool outputOpen = true;
    const auto handleLine = [&](std::string_view raw) {
        // Accepts lines ending in CR LF, as the caller cuts only at the LF.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string line = cleanedLine(raw);
        if (line.empty()) return;
        Exchange exchange;
        // The token goes only to a listener of this user: after a port move another program
        // may hold the port the assistant was given.
        if (listenerIsOurs(bridgePort)) {
            exchange = post(handle, url, line, headers);
        } else {
            // Nothing is sent in this case, and the client is told that the program is not
            // answering.
            exchange.transportFailed = true;
        }
        if (auto text = reply(line, exchange, bridgePort)) {
            text->push_back('\n');
            if (!writeAll(output, *text)) outputOpen = false;
        }
    };

    std::string pending;
    // Marks how much of `pending` has been searched for a newline, so a long line arriving over
    // many reads is not searched from its beginning each time.
    std::size_t scanned = 0;
    char buffer[65536];
    while (outputOpen) {
        const ssize_t count = ::read(input, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (count == 0) break;
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t start = 0;
        // With "a\nb\nc" pending, the lines "a" and "b" are handled and `start` ends at 4; the
        // erase leaves "c" and `scanned` becomes 1. If "d\n" arrives next, the search begins at
        // "d" but the line handled is "cd".
        for (std::size_t newline; outputOpen && (newline = pending.find('\n', scanned)) != std::string::npos;) {
            handleLine(std::string_view(pending).substr(start, newline - start));
            start = newline + 1;
            scanned = start;
        }
        pending.erase(0, start);
        scanned = pending.size();
    }
    // A last line without a newline still gets its answer.
    if (outputOpen && !pending.empty()) handleLine(pending);

    // The handle refers to this list without owning it, so it is freed only after the last
    // exchange.
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    curl_global_cleanup();
    return 0;
}

}  // namespace cobaltmere::app::MCPStdioBridge
