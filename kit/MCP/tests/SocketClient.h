#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cobaltmere::mcp::testing {

// A port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// One plain TCP client connection to 127.0.0.1, for driving the listener byte by byte.
class SocketClient {
public:
    explicit SocketClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~SocketClient() { ::close(fd_); }
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // False when the server already closed or reset the connection.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(count));
        }
        return true;
    }
    void finishSending() { ::shutdown(fd_, SHUT_WR); }

    // Everything the server sends until it closes; nothing when `limit` passes first.
    std::optional<std::string> readAll(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[65536];
            const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
            if (count <= 0) return received;  // closed (or reset) by the server
            received.append(buffer, static_cast<std::size_t>(count));
        }
    }

    // Whether the server closed the connection within `limit`, sending nothing.
    bool closedWithoutData(std::chrono::milliseconds limit) {
        const auto all = readAll(limit);
        return all && all->empty();
    }

private:
    int fd_;
};

// The status code of a raw response, or 0.
inline int statusOf(std::string_view response) {
    if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
    return std::stoi(std::string(response.substr(9, 3)));
}

inline std::string bodyOf(std::string_view response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

// A whole request in one call: connect, send, read to the end.
inline std::string roundTrip(std::uint16_t port, std::string_view bytes) {
    SocketClient client(port);
    client.send(bytes);
    return client.readAll().value_or("<no answer in time>");
}

// One tools/call of `tool` with `arguments` (a JSON object) as an assistant sends it over HTTP,
// with its connection's token: the whole response.
inline std::string toolCall(std::uint16_t port, const std::string& token, const std::string& tool,
                            const std::string& arguments) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                             R"(","arguments":)" + arguments + "}}";
    return roundTrip(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nAuthorization: Bearer " + token +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body);
}

}  // namespace cobaltmere::mcp::testing
