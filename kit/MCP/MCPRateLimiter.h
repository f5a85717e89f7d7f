#pragma once

#include "MCP/MCPConnection.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace cobaltmere::mcp {

// Bounds how fast each connection may call tools: one token bucket per connection id, holding
// at most `burst` calls and refilled at `perMinute` calls a minute. The time comes from the
// caller, so tests and the server share one clock of their choosing. Buckets live as long as
// the limiter and are never saved. Safe to call from any thread.
class MCPRateLimiter {
public:
    static constexpr int defaultBurst = 30;
    static constexpr int defaultPerMinute = 120;

    // Values below 1 count as 1.
    explicit MCPRateLimiter(int burst = defaultBurst, int perMinute = defaultPerMinute);
    MCPRateLimiter(const MCPRateLimiter&) = delete;
    MCPRateLimiter& operator=(const MCPRateLimiter&) = delete;

    double burst() const { return burst_; }
    double perSecond() const { return perSecond_; }

    // Nothing when the call may go ahead (it has spent one token); otherwise the whole number
    // of seconds, at least 1, after which a call would be allowed. A refused call spends
    // nothing. A connection's first call finds a full bucket; a `now` earlier than the last
    // call refills nothing.
    std::optional<std::int64_t> take(const UUID& id, Date now);

private:
    struct Bucket {
        double tokens;
        Date at;
    };

    const double burst_;
    const double perSecond_;
    std::mutex mutex_;
    std::map<UUID, Bucket> buckets_;
};

}  // namespace cobaltmere::mcp
