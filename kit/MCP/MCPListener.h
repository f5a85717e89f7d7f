#pragma once

#include "MCP/MCPHTTP.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace cobaltmere::mcp {

class MCPServer;

// Why a listener could not start; what() is the sentence shown to the owner as it is.
class MCPListenerError : public std::runtime_error {
public:
    enum class Kind { portInUse, invalidPort, failed };

    // "Port <port> is already in use by another app. Choose another port in Settings › Agents."
    static MCPListenerError portInUse(std::uint16_t port);
    // "Port <port> cannot be used. Choose a port from 1024 to 65535."
    static MCPListenerError invalidPort(std::uint16_t port);
    // "The server could not start (<reason>)."
    static MCPListenerError failed(std::string reason);

    Kind kind() const { return kind_; }
    std::uint16_t port() const { return port_; }
    const std::string& reason() const { return reason_; }

    friend bool operator==(const MCPListenerError& lhs, const MCPListenerError& rhs) {
        return lhs.kind_ == rhs.kind_ && lhs.port_ == rhs.port_ && lhs.reason_ == rhs.reason_;
    }

private:
    MCPListenerError(Kind kind, std::uint16_t port, std::string reason, const std::string& sentence)
        : std::runtime_error(sentence), kind_(kind), port_(port), reason_(std::move(reason)) {}

    Kind kind_;
    std::uint16_t port_;
    std::string reason_;
};

// The assistant server's network side: a TCP listener on 127.0.0.1 at one port. Each accepted
// connection carries one request and one response: the listener reads one request within the
// read time-out, hands it to the handler on a pool thread, writes the handler's response and
// closes the connection. It answers by itself, without the handler, a request that takes too
// long (408 "Request timeout."), one that is too large (413 "The request is too large.") and
// one that is malformed (400 "Malformed request."); a peer that closes before its request is
// complete, and a read error, close the connection without a reply. Beyond maxConnections
// connections not answered yet, a new one is closed at once without a reply; one whose answer is
// written no longer counts, though it stays open until its client goes. When the process runs
// out of file descriptors, waiting connections stay queued until a descriptor is free.
//
// All socket work runs on one event thread (epoll); handlers run on a pool of
// maxConnections threads, so a slow handler or a client trickling its bytes delays no one else.
// start(), stop() and isRunning() may be called from any thread. The destructor stops the
// listener, closes every connection and waits for running handlers to return.
class MCPListener {
public:
    static constexpr std::string_view host = "127.0.0.1";

    // Turns one complete request into its response; called on pool threads, several at once.
    // It must not throw; if it does, the connection is closed without a reply.
    using Handler = std::function<HTTPResponseMessage(const HTTPRequestMessage&)>;

    struct Options {
        // The time a client has to deliver its whole request.
        std::chrono::milliseconds readTimeout = MCPLimits::readTimeout;
        int maxConnections = MCPLimits::maxConnections;
        // After the response, how long the listener keeps reading (and dropping) what the
        // client still sends before closing, so that closing with unread bytes does not reset
        // the connection and destroy the response on its way.
        std::chrono::milliseconds lingerTimeout{2000};
    };

    MCPListener(std::uint16_t port, Handler handler, Options options);
    MCPListener(std::uint16_t port, Handler handler) : MCPListener(port, std::move(handler), Options{}) {}
    // Hands every request to server.handle(); the listener keeps the server alive.
    MCPListener(std::uint16_t port, std::shared_ptr<const MCPServer> server, Options options);
    MCPListener(std::uint16_t port, std::shared_ptr<const MCPServer> server)
        : MCPListener(port, std::move(server), Options{}) {}
    ~MCPListener();
    MCPListener(const MCPListener&) = delete;
    MCPListener& operator=(const MCPListener&) = delete;

    std::uint16_t port() const { return port_; }

    // Binds and listens; returns once connections are accepted. Throws MCPListenerError:
    // invalidPort below 1024, portInUse when something accepts connections there or the bind
    // finds the address in use, failed with the system's reason (its errno name and text)
    // otherwise. Called at most once per listener.
    void start();
    // Stops accepting; connections already accepted still finish. Harmless when stopped.
    void stop();
    bool isRunning() const;

    // Whether nothing accepts TCP connections on 127.0.0.1 at `port`: only a refused connect
    // (ECONNREFUSED) counts as free. Blocks for one local connection attempt.
    static bool portIsFree(std::uint16_t port);

private:
    class Loop;

    const std::uint16_t port_;
    const Handler handler_;
    const Options options_;
    mutable std::mutex mutex_;
    bool running_ = false;
    std::unique_ptr<Loop> loop_;
};

}  // namespace cobaltmere::mcp
