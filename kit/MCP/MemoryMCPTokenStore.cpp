/*
 * Keeps tokens in a map keyed by account for as long as the object lives; load, save, clear and
 * accounts each take the one mutex, so calls from several threads do not interleave.
 */
#include "MCP/MCPTokenStore.h"

namespace cobaltmere::mcp {

MemoryMCPTokenStore::MemoryMCPTokenStore(std::map<std::string, std::string, std::less<>> tokens)
    : tokens_(std::move(tokens)) {}

std::optional<std::string> MemoryMCPTokenStore::load(std::string_view account) {
    std::lock_guard lock(mutex_);
    const auto found = tokens_.find(account);
    if (found == tokens_.end()) return std::nullopt;
    return found->second;
}

void MemoryMCPTokenStore::save(std::string_view token, std::string_view account) {
    std::lock_guard lock(mutex_);
    // A second save for an account replaces its token; emplace would keep the old one.
    tokens_.insert_or_assign(std::string(account), std::string(token));
}

void MemoryMCPTokenStore::clear(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (const auto found = tokens_.find(account); found != tokens_.end()) tokens_.erase(found);
}

std::vector<std::string> MemoryMCPTokenStore::accounts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> accounts;
    // The map iterates in key order, so the names come out sorted.
    for (const auto& entry : tokens_) accounts.push_back(entry.first);
    return accounts;
}

}  // namespace cobaltmere::mcp
