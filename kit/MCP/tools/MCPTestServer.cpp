// Runs the assistant endpoint on 127.0.0.1 at a chosen port, for tests that drive it with real
// MCP clients. Not part of the application.
//
//   COBALTMERE_MCP_TEST_TOKEN=<64 hex digits> cobaltmere_mcp_test_server <port> [<folder>]
//
// Without a folder no archive is open. With one, a generated iPhone backup is written into it,
// imported into a new archive there, the first conversation is hidden from assistants, and the
// endpoint serves that archive; it prints "hidden conversation <id>" before it listens.
// The token's connection has the message_text scope. Further connections, each optional:
// COBALTMERE_MCP_TEST_TOKEN_NONE (no scope), COBALTMERE_MCP_TEST_TOKEN_FILES (attachment_files)
// and COBALTMERE_MCP_TEST_TOKEN_BOTH (both scopes).
//
// Prints "listening on 127.0.0.1:<port>" once connections are accepted; runs until SIGTERM or
// SIGINT.

#include "Archive/Archive.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/HiddenConversations.h"
#include "BackupKit/BackupDescriptor.h"
#include "Importer/ImportEngine.h"
#include "MCP/MCPListener.h"
#include "MCP/MCPRequestGuard.h"
#include "MCP/MCPServer.h"
#include "TestSupport/GeneratedBackup.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

using namespace cobaltmere;
using namespace cobaltmere::mcp;

namespace {

// Writes and imports the generated backup; returns the archive's folder.
std::filesystem::path importGeneratedBackup(const std::filesystem::path& folder) {
    testsupport::GeneratedBackupPlan plan;
    plan.messages = 600;
    plan.chats = 12;
    plan.attachments = 40;
    plan.seed = 49;
    testsupport::GeneratedBackup::write(plan, folder / "backup", folder / "work");
    const std::filesystem::path root = folder / "archive";
    std::filesystem::create_directories(root);
    auto archive = archive::Archive::open(root, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
    {
        importer::ImportEngine engine(*archive, importer::ImportOptions());
        engine.run(backupkit::BackupDescriptor::read(folder / "backup"), backupkit::SecureBytes::utf8(*plan.password));
    }
    archive->close();
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    const char* token = std::getenv("COBALTMERE_MCP_TEST_TOKEN");
    if ((argc != 2 && argc != 3) || token == nullptr || !MCPToken::isWellFormed(token)) {
        std::cerr << "usage: COBALTMERE_MCP_TEST_TOKEN=<64 hex digits> " << argv[0] << " <port> [<folder>]\n";
        return 2;
    }
    const int port = std::atoi(argv[1]);
    if (port < 1 || port > 65535) {
        std::cerr << "not a port: " << argv[1] << "\n";
        return 2;
    }

    std::shared_ptr<archive::ArchiveReader> reader;
    if (argc == 3) {
        try {
            const std::filesystem::path root = importGeneratedBackup(argv[2]);
            reader = std::make_shared<archive::ArchiveReader>(root);
            const auto first = reader->conversations(archive::ConversationSort::lastMessage).front();
            auto writable = archive::Archive::open(root, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
            archive::setHiddenFromAssistants(*writable, first.chatIDs, true, archive::archiveDate(1'700'000'000));
            writable->close();
            std::cout << "hidden conversation " << first.id << std::endl;
        } catch (const std::exception& error) {
            std::cerr << "the generated archive could not be made: " << error.what() << "\n";
            return 1;
        }
    }

    // Signals are taken by sigwait below, not by handlers on whatever thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::vector<std::pair<std::string, MCPCaller>> callers{
        {token, MCPCaller(archive::UUID::random(), "Test client", {MCPScope::messageText})}};
    const std::pair<const char*, MCPCaller> optional[] = {
        {"COBALTMERE_MCP_TEST_TOKEN_NONE", MCPCaller(archive::UUID::random(), "No scope", {})},
        {"COBALTMERE_MCP_TEST_TOKEN_FILES", MCPCaller(archive::UUID::random(), "Attachment files", {MCPScope::attachmentFiles})},
        {"COBALTMERE_MCP_TEST_TOKEN_BOTH",
         MCPCaller(archive::UUID::random(), "Both scopes", {MCPScope::messageText, MCPScope::attachmentFiles})},
    };
    for (const auto& [variable, caller] : optional) {
        const char* value = std::getenv(variable);
        if (value != nullptr && MCPToken::isWellFormed(value)) callers.emplace_back(value, caller);
    }

    MCPServerEnvironment environment;
    environment.port = static_cast<std::uint16_t>(port);
    environment.authenticate = [callers](std::string_view presented) -> std::optional<MCPCaller> {
        for (const auto& [expected, caller] : callers) {
            if (MCPToken::constantTimeEquals(presented, expected)) return caller;
        }
        return std::nullopt;
    };
    environment.reader = [reader] { return reader; };
    environment.isPaused = [] { return false; };
    environment.touch = [](const archive::UUID&) {};
    // Generous, so that a client calling every tool in every way is never held back.
    environment.rateLimiter = std::make_shared<MCPRateLimiter>(1'000, 60'000);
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
