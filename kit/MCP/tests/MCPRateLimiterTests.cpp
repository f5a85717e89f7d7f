/*
 * Pins down a token bucket kept per connection by calling take with explicit times, so no test
 * sleeps. An empty optional lets the call through; a number is the whole seconds to wait, rounded
 * up. The constructor takes the burst and the calls per minute, while perSecond reports the same
 * rate per second. Each limiter carries its buckets from one take to the next, so the expectations
 * within a test depend on their order.
 */
#include "MCP/MCPRateLimiter.h"

#include <gtest/gtest.h>

#include <thread>

namespace cobaltmere::mcp {
namespace {

const UUID kFirst = *UUID::fromText("00000000-0000-4000-8000-000000000001");
const UUID kSecond = *UUID::fromText("00000000-0000-4000-8000-000000000002");
const Date kStart = Date(std::chrono::seconds(1'700'000'000));

Date at(double seconds) {
    return kStart + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

TEST(MCPRateLimiter, DefaultsAreABurstOf30AndTwoCallsASecond) {
    MCPRateLimiter limiter;
    EXPECT_EQ(limiter.burst(), 30.0);
    EXPECT_EQ(limiter.perSecond(), 2.0);
}

TEST(MCPRateLimiter, BurstThenRefillAsTheExampleGoes) {
    MCPRateLimiter limiter;
    for (int call = 0; call < 30; ++call) EXPECT_EQ(limiter.take(kFirst, at(0)), std::nullopt) << call;
    EXPECT_EQ(limiter.take(kFirst, at(0)), 1);      // half a second missing, rounded up
    // At 2 tokens a second, 0.25 s brings 0.5 of a token; the missing half needs another 0.25 s,
    // reported as 1.
    EXPECT_EQ(limiter.take(kFirst, at(0.25)), 1);   // 0.5 tokens
    EXPECT_EQ(limiter.take(kFirst, at(0.5)), std::nullopt);  // exactly 1 token
    EXPECT_EQ(limiter.take(kFirst, at(0.5)), 1);
}

TEST(MCPRateLimiter, RefusalNamesTheSecondsUntilAToken) {
    MCPRateLimiter limiter(1, 6);  // one call every ten seconds
    EXPECT_EQ(limiter.take(kFirst, at(0)), std::nullopt);
    EXPECT_EQ(limiter.take(kFirst, at(0)), 10);
    EXPECT_EQ(limiter.take(kFirst, at(3)), 7);  // a refused call spends nothing
    // 9.5 s at a tenth of a token a second makes 0.95; the missing 0.05 needs half a second, so
    // the answer is 1, not 0.
    EXPECT_EQ(limiter.take(kFirst, at(9.5)), 1);
    EXPECT_EQ(limiter.take(kFirst, at(10)), std::nullopt);
    // A full bucket never holds more than the burst, however long it waited.
    EXPECT_EQ(limiter.take(kFirst, at(1000)), std::nullopt);
    EXPECT_EQ(limiter.take(kFirst, at(1000)), 10);
}

TEST(MCPRateLimiter, EarlierTimeRefillsNothingAndMovesTheBucketBack) {
    MCPRateLimiter limiter(1, 60);
    EXPECT_EQ(limiter.take(kFirst, at(10)), std::nullopt);
    EXPECT_EQ(limiter.take(kFirst, at(5)), 1);
    // The bucket now dates from 5 s: one second later a token is back.
    EXPECT_EQ(limiter.take(kFirst, at(6)), std::nullopt);
}

TEST(MCPRateLimiter, ConnectionsHaveBucketsOfTheirOwn) {
    MCPRateLimiter limiter(2, 60);
    EXPECT_EQ(limiter.take(kFirst, at(0)), std::nullopt);
    EXPECT_EQ(limiter.take(kFirst, at(0)), std::nullopt);
    EXPECT_EQ(limiter.take(kFirst, at(0)), 1);
    EXPECT_EQ(limiter.take(kSecond, at(0)), std::nullopt);
}

TEST(MCPRateLimiter, ValuesBelowOneCountAsOne) {
    MCPRateLimiter limiter(0, 0);
    EXPECT_EQ(limiter.burst(), 1.0);
    EXPECT_EQ(limiter.take(kFirst, at(0)), std::nullopt);
    // The rate of 0 was raised to one call a minute, which is why an empty bucket asks for 60 s.
    EXPECT_EQ(limiter.take(kFirst, at(0)), 60);
}

TEST(MCPRateLimiter, ConcurrentCallsNeverShareTheLastToken) {
    MCPRateLimiter limiter(100, 1);
    std::atomic<int> allowed = 0;
    std::vector<std::thread> threads;
    // Eight threads make 400 calls at one fixed time, so nothing refills and exactly the burst of
    // 100 may pass.
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&] {
            for (int call = 0; call < 50; ++call) {
                if (!limiter.take(kFirst, at(0))) ++allowed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(allowed, 100);
}

}  // namespace
}  // namespace cobaltmere::mcp
