#pragma once

#include "Logging/Log.h"
#include "MCP/MCPTokenStore.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cobaltmere::mcp::testing {

// Sends the program's log to memory while it lives, so tests read what was logged and write
// nothing into the real log folder.
class LogCapture {
public:
    LogCapture() : previous_(logging::installSink(sink_)) {}
    ~LogCapture() { logging::installSink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The rendered lines of the given level, in order.
    std::vector<std::string> lines(logging::Level level) const {
        std::vector<std::string> lines;
        for (const auto& record : sink_->records()) {
            if (record.level == level) lines.push_back(record.rendered());
        }
        return lines;
    }

private:
    std::shared_ptr<logging::MemoryLogSink> sink_ = std::make_shared<logging::MemoryLogSink>();
    std::shared_ptr<logging::LogSink> previous_;
};

// A memory token store whose operations can be made to fail, and which runs a hook before
// each operation so tests can look at the world at that moment.
class ScriptedTokenStore final : public MCPTokenStore {
public:
    std::atomic<bool> failLoad = false;
    std::atomic<bool> failSave = false;
    std::atomic<bool> failClear = false;
    std::function<void(const std::string& operation, std::string_view account)> beforeEach;
    MemoryMCPTokenStore memory;

    std::optional<std::string> load(std::string_view account) override {
        if (beforeEach) beforeEach("load", account);
        if (failLoad) throw KeychainStatus(KeychainStatus::interactionNotAllowed);
        return memory.load(account);
    }
    void save(std::string_view token, std::string_view account) override {
        if (beforeEach) beforeEach("save", account);
        if (failSave) throw KeychainStatus(KeychainStatus::notAvailable);
        memory.save(token, account);
    }
    void clear(std::string_view account) override {
        if (beforeEach) beforeEach("clear", account);
        if (failClear) throw KeychainStatus(KeychainStatus::internalError);
        memory.clear(account);
    }
};

}  // namespace cobaltmere::mcp::testing
