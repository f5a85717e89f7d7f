// Runs the assistant endpoint on 127.0.0.1 at a chosen port, with no archive open, for tests
// that drive it with real MCP clients. Not part of the application.
//
//   COBALTMERE_MCP_TEST_TOKEN=<64 hex digits> cobaltmere_mcp_test_server <port>
//
// Prints "listening on 127.0.0.1:<port>" once connections are accepted; runs until SIGTERM or
// SIGINT.

#include "MCP/MCPListener.h"
#include "MCP/MCPRequestGuard.h"
#include "MCP/MCPServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

using namespace cobaltmere::mcp;

int main(int argc, char** argv) {
    const char* token = std::getenv("COBALTMERE_MCP_TEST_TOKEN");
    if (argc != 2 || token == nullptr || !MCPToken::isWellFormed(token)) {
        std::cerr << "usage: COBALTMERE_MCP_TEST_TOKEN=<64 hex digits> " << argv[0] << " <port>\n";
        return 2;
    }
    const int port = std::atoi(argv[1]);
    if (port < 1 || port > 65535) {
        std::cerr << "not a port: " << argv[1] << "\n";
        return 2;
    }

    // Signals are taken by sigwait below, not by handlers on whatever thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const std::string expected(token);
    const MCPCaller caller(cobaltmere::archive::UUID::random(), "Test client", {MCPScope::messageText});
    MCPServerEnvironment environment;
    environment.port = static_cast<std::uint16_t>(port);
    environment.authenticate = [expected, caller](std::string_view presented) -> std::optional<MCPCaller> {
        if (MCPToken::constantTimeEquals(presented, expected)) return caller;
        return std::nullopt;
    };
    environment.reader = [] { return std::shared_ptr<cobaltmere::archive::ArchiveReader>(); };
    environment.isPaused = [] { return false; };
    environment.touch = [](const cobaltmere::archive::UUID&) {};
    environment.rateLimiter = std::make_shared<MCPRateLimiter>();
    environment.now = [] { return std::chrono::system_clock::now(); };
    auto server = std::make_shared<const MCPServer>(environment, std::make_shared<MCPActivityLog>(std::nullopt));

    MCPListener listener(static_cast<std::uint16_t>(port), server);
    try {
        listener.start();
    } catch (const MCPListenerError& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    std::cout << "listening on 127.0.0.1:" << port << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    listener.stop();
    return 0;
}
