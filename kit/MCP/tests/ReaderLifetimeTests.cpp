// A tool call keeps the archive reader it started with, even when the host opens a new one
// while the call runs; the old reader goes when its last user lets go.

#include "MCP/MCPServer.h"

#include "TestDoubles.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

#include <mutex>

namespace cobaltmere::mcp {
namespace {

const std::string kToken(64, 'c');

// Runs `onConversations` when the reader's conversation list begins, inside the call.
class ListHook final : public archive::IntervalSink {
public:
    std::function<void()> onConversations;
    void began(std::string_view name) noexcept override {
        if (name == archive::ReaderInterval::conversations && onConversations) onConversations();
    }
    void ended(std::string_view, std::chrono::nanoseconds) noexcept override {}
};

std::int64_t addNamedGroup(testsupport::FixtureArchive& fixture, const std::string& name) {
    const std::int64_t chat = fixture.addChat({.guid = name, .style = 43, .displayName = name});
    fixture.addMessage({.guid = name + "-1", .chatID = chat, .isFromMe = true, .text = u"hello"});
    fixture.rebuildStats();
    return chat;
}

TEST(ReaderLifetime, ACallKeepsItsReaderWhileTheHostSwapsInANewOne) {
    testing::LogCapture log;
    testsupport::FixtureArchive first;
    testsupport::FixtureArchive second;
    addNamedGroup(first, "Before the import");
    addNamedGroup(second, "After the import");

    std::mutex mutex;
    auto hook = std::make_shared<ListHook>();
    std::shared_ptr<archive::ArchiveReader> current = std::make_shared<archive::ArchiveReader>(first.root(), hook);
    const std::weak_ptr<archive::ArchiveReader> old = current;
    auto replacement = std::make_shared<archive::ArchiveReader>(second.root());
    // The host opens a new reader in the middle of the call and lets go of the old one.
    hook->onConversations = [&] {
        std::lock_guard lock(mutex);
        current = replacement;
    };

    MCPServerEnvironment environment;
    environment.authenticate = [](std::string_view token) -> std::optional<MCPCaller> {
        if (token == kToken) return MCPCaller(UUID::random(), "Claude", {});
        return std::nullopt;
    };
    environment.reader = [&] {
        std::lock_guard lock(mutex);
        return current;
    };
    environment.isPaused = [] { return false; };
    environment.touch = [](const UUID&) {};
    environment.rateLimiter = std::make_shared<MCPRateLimiter>();
    environment.now = [] { return Date(std::chrono::seconds(1'700'000'000)); };
    const MCPServer server(environment, std::make_shared<MCPActivityLog>(std::nullopt));
    const auto list = [&] {
        const HTTPRequestMessage request(
            "POST", "/mcp",
            {{"Host", "127.0.0.1:8784"}, {"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}},
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_conversations"}})");
        const auto reply = JSONValue::parse(server.handle(request).body);
        const JSONValue* result = reply ? reply->member("result") : nullptr;
        const JSONValue* content = result ? result->member("structuredContent") : nullptr;
        if (content == nullptr) return std::string("no result: ") + (reply ? reply->encodedString() : "");
        return *content->member("conversations")->arrayValue()->front().member("name")->stringValue();
    };

    EXPECT_EQ(list(), "Before the import");
    EXPECT_TRUE(old.expired()) << "the old reader outlived its last call";
    EXPECT_EQ(list(), "After the import");
}

}  // namespace
}  // namespace cobaltmere::mcp
