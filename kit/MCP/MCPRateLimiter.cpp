/*
 * Refills a connection's bucket for the time since its last call, then spends a token or tells the
 * wait, all under one lock.
 */
#include "MCP/MCPRateLimiter.h"

#include <algorithm>
#include <cmath>

namespace cobaltmere::mcp {

MCPRateLimiter::MCPRateLimiter(int burst, int perMinute)
    : burst_(static_cast<double>(std::max(burst, 1))), perSecond_(static_cast<double>(std::max(perMinute, 1)) / 60.0) {}

std::optional<std::int64_t> MCPRateLimiter::take(const UUID& id, Date now) {
    std::lock_guard lock(mutex_);
    const auto entry = buckets_.try_emplace(id, Bucket{burst_, now}).first;
    Bucket& bucket = entry->second;
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - bucket.at).count());
    bucket.tokens = std::min(burst_, bucket.tokens + elapsed * perSecond_);
    bucket.at = now;
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return std::nullopt;
    }
    // Rounded up so that a retry after the wait finds a whole token: at 6 calls a minute (0.1 a
    // second), 0.25 tokens left give 7.5, so 8 seconds.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((1.0 - bucket.tokens) / perSecond_)));
}

}  // namespace cobaltmere::mcp
