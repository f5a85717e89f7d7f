/*
 * Checks how an HTTP request is admitted or refused before any message in it is read, and how
 * bearer tokens are made, validated and compared. The guard's check returns either the caller that
 * the token lookup found or a single Refusal, the first one met in a fixed order. That Refusal is
 * then turned into an HTTP answer and a one-line summary by static functions that need no guard.
 * The token tests pass their own byte source to generate where the outcome must be predictable.
 */
#include "MCP/MCPRequestGuard.h"

#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace cobaltmere::mcp {
namespace {

using Refusal = MCPRequestGuard::Refusal;

// 64 characters from 0-9 and a-f is the well-formed shape that the token tests below establish.
const std::string kToken(64, 'a');
const UUID kConnectionID = *UUID::fromText("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");

class RequestGuardTest : public ::testing::Test {
protected:
    // The lookup stands in for the stored connections and counts its calls. It captures this while
    // lookups is not yet initialised, because lookups is declared after guard, so it must not run
    // before the fixture is fully built.
    MCPRequestGuard guard{8784, [this](std::string_view token) -> std::optional<MCPCaller> {
                              ++lookups;
                              if (token == kToken) return MCPCaller(kConnectionID, "Claude", {MCPScope::messageText});
                              return std::nullopt;
                          }};
    std::atomic<int> lookups = 0;

    // A request that passes every test; each case changes one thing.
    static std::map<std::string, std::string> goodHeaders() {
        // The port has to match the one given to guard above; with another port in Host, a good
        // request would be refused as badHost.
        return {{"Host", "127.0.0.1:8784"}, {"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}};
    }
    static HTTPRequestMessage request(std::string method, std::string path, std::map<std::string, std::string> headers) {
        return HTTPRequestMessage(method, std::move(path), headers, "{}");
    }
};

TEST_F(RequestGuardTest, AcceptsAGoodRequestWithItsCaller) {
    const auto outcome = guard.check(request("POST", "/mcp", goodHeaders()));
    ASSERT_TRUE(std::holds_alternative<MCPCaller>(outcome));
    EXPECT_EQ(std::get<MCPCaller>(outcome), MCPCaller(kConnectionID, "Claude", {MCPScope::messageText}));
}

TEST_F(RequestGuardTest, EachTestInItsOrder) {
    // The defaults describe the good request, so a case names only what differs, and one without a
    // refusal must yield a caller. Cases with two faults fix the order: path before token, host
    // before method, method before token, and token before content type. Moving a check inside the
    // guard shows up as a different Refusal in one of these.
    struct Case {
        std::string name;
        std::string method = "POST";
        std::string path = "/mcp";
        std::map<std::string, std::string> changed = {};
        std::set<std::string> removed = {};
        std::optional<Refusal> refusal = std::nullopt;
    };
    // Shares its first 63 characters with kToken, so a nearly right token must fail just like an
    // unrelated one.
    const std::string wrongToken = kToken.substr(0, 63) + "b";
    // Host is trimmed, compared without regard to case and may omit the port, but a port that is
    // given must be 8784. Origin is stricter: it must be http and must carry the port, since a
    // bare http origin means port 80. For Content-Type, ";application/json" passes because the
    // empty piece before the semicolon is skipped, while " ; application/json" fails because a
    // piece holding just a blank counts as the type.
    const Case cases[] = {
        {.name = "trailing slash", .path = "/mcp/"},
        {.name = "upper-case path", .path = "/MCP", .refusal = Refusal::notFound},
        {.name = "below the path", .path = "/mcp/x", .refusal = Refusal::notFound},
        {.name = "root", .path = "/", .refusal = Refusal::notFound},
        {.name = "path before token", .path = "/x", .changed = {{"Authorization", "Bearer nope"}}, .refusal = Refusal::notFound},
        {.name = "localhost", .changed = {{"Host", "localhost"}}},
        {.name = "LOCALHOST", .changed = {{"Host", "LOCALHOST"}}},
        {.name = "bare address", .changed = {{"Host", "127.0.0.1"}}},
        {.name = "spaced host", .changed = {{"Host", "  localhost:8784 \t"}}},
        {.name = "other port", .changed = {{"Host", "localhost:8785"}}, .refusal = Refusal::badHost},
        {.name = "IPv6", .changed = {{"Host", "[::1]:8784"}}, .refusal = Refusal::badHost},
        {.name = "other address", .changed = {{"Host", "127.0.0.2"}}, .refusal = Refusal::badHost},
        {.name = "rebinding name", .changed = {{"Host", "evil.example:8784"}}, .refusal = Refusal::badHost},
        {.name = "no host", .removed = {"Host"}, .refusal = Refusal::badHost},
        {.name = "host before method", .method = "GET", .changed = {{"Host", "x"}}, .refusal = Refusal::badHost},
        {.name = "origin of this server", .changed = {{"Origin", "http://localhost:8784"}}},
        {.name = "origin by address", .changed = {{"Origin", " HTTP://127.0.0.1:8784 "}}},
        {.name = "origin without port", .changed = {{"Origin", "http://localhost"}}, .refusal = Refusal::badOrigin},
        {.name = "https origin", .changed = {{"Origin", "https://localhost:8784"}}, .refusal = Refusal::badOrigin},
        {.name = "other port origin", .changed = {{"Origin", "http://127.0.0.1:8785"}}, .refusal = Refusal::badOrigin},
        {.name = "null origin", .changed = {{"Origin", "null"}}, .refusal = Refusal::badOrigin},
        {.name = "web page", .changed = {{"Origin", "https://evil.example"}}, .refusal = Refusal::badOrigin},
        {.name = "GET", .method = "GET", .refusal = Refusal::methodNotAllowed},
        {.name = "OPTIONS without token", .method = "OPTIONS", .removed = {"Authorization"}, .refusal = Refusal::methodNotAllowed},
        {.name = "no token", .removed = {"Authorization"}, .refusal = Refusal::unauthorized},
        {.name = "basic", .changed = {{"Authorization", "Basic " + kToken}}, .refusal = Refusal::unauthorized},
        {.name = "unknown token", .changed = {{"Authorization", "Bearer " + std::string(64, 'c')}}, .refusal = Refusal::unauthorized},
        {.name = "last character differs", .changed = {{"Authorization", "Bearer " + wrongToken}}, .refusal = Refusal::unauthorized},
        {.name = "token before content type", .changed = {{"Authorization", "Bearer x"}, {"Content-Type", "text/plain"}},
         .refusal = Refusal::unauthorized},
        {.name = "charset parameter", .changed = {{"Content-Type", "application/json;charset=UTF-8"}}},
        {.name = "mixed case type", .changed = {{"Content-Type", "Application/JSON"}}},
        {.name = "leading semicolon", .changed = {{"Content-Type", ";application/json"}}},
        {.name = "blank first piece", .changed = {{"Content-Type", " ; application/json"}}, .refusal = Refusal::unsupportedMediaType},
        {.name = "plain text", .changed = {{"Content-Type", "text/plain"}}, .refusal = Refusal::unsupportedMediaType},
        {.name = "json-seq", .changed = {{"Content-Type", "application/json-seq"}}, .refusal = Refusal::unsupportedMediaType},
        {.name = "no content type", .removed = {"Content-Type"}, .refusal = Refusal::unsupportedMediaType},
    };
    for (const Case& testCase : cases) {
        // Each case starts from a fresh copy, so a header changed or removed for one case cannot
        // leak into the next.
        std::map<std::string, std::string> headers = goodHeaders();
        for (const auto& [name, value] : testCase.changed) headers[name] = value;
        for (const std::string& name : testCase.removed) headers.erase(name);
        const auto outcome = guard.check(request(testCase.method, testCase.path, headers));
        if (testCase.refusal) {
            // This has to be an ASSERT: std::get on the wrong alternative would throw. It also
            // ends the whole test, so later cases do not run after such a failure.
            ASSERT_TRUE(std::holds_alternative<Refusal>(outcome)) << testCase.name;
            EXPECT_EQ(std::get<Refusal>(outcome), *testCase.refusal) << testCase.name;
        } else {
            EXPECT_TRUE(std::holds_alternative<MCPCaller>(outcome)) << testCase.name;
        }
    }
}

TEST_F(RequestGuardTest, TokenIsLookedUpBeforeTheContentTypeIsRefused) {
    auto headers = goodHeaders();
    headers["Content-Type"] = "text/plain";
    EXPECT_EQ(std::get<Refusal>(guard.check(request("POST", "/mcp", headers))), Refusal::unsupportedMediaType);
    // One lookup shows that the token was resolved although the request was then refused for its
    // content type.
    EXPECT_EQ(lookups, 1);
    headers["Host"] = "evil.example";
    guard.check(request("POST", "/mcp", headers));
    // The count stays at 1 because a wrong host ends the check before the token is looked up.
    EXPECT_EQ(lookups, 1);
}

TEST(RequestGuardRefusal, EachRefusalHasItsAnswer) {
    struct Case {
        Refusal refusal;
        int status;
        std::string body;
        std::optional<std::pair<std::string, std::string>> extra;
        std::string summary;
    };
    const Case cases[] = {
        {Refusal::notFound, 404, "Not found. The MCP endpoint is /mcp.\n", std::nullopt, "Refused: unknown path"},
        {Refusal::badHost, 403, "Forbidden: this server answers only to 127.0.0.1 and localhost.\n", std::nullopt,
         "Refused: wrong host"},
        {Refusal::badOrigin, 403, "Forbidden: requests from web pages are refused.\n", std::nullopt,
         "Refused: web page origin"},
        {Refusal::methodNotAllowed, 405, "Method not allowed. Send JSON-RPC with POST.\n",
         std::pair<std::string, std::string>{"Allow", "POST"}, "Refused: wrong method"},
        {Refusal::unauthorized, 401,
         "Unauthorized: send a connection's token from Cobaltmere Settings \xE2\x80\xBA Agents as a bearer token.\n",
         std::pair<std::string, std::string>{"WWW-Authenticate", "Bearer realm=\"cobaltmere\""},
         "Refused: missing or wrong token"},
        {Refusal::unsupportedMediaType, 415, "Send Content-Type: application/json.\n", std::nullopt, "Refused: not JSON"},
    };
    for (const Case& testCase : cases) {
        const HTTPResponseMessage response = MCPRequestGuard::response(testCase.refusal);
        // The expected headers are built in order, with Content-Type first and the extra one after
        // it.
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "text/plain; charset=utf-8"}};
        if (testCase.extra) headers.push_back(*testCase.extra);
        EXPECT_EQ(response, (HTTPResponseMessage{testCase.status, headers, testCase.body})) << testCase.summary;
        EXPECT_EQ(MCPRequestGuard::summary(testCase.refusal), testCase.summary);
    }
}

TEST(MCPToken, GeneratesWellFormedDistinctTokens) {
    const std::string first = MCPToken::generate();
    const std::string second = MCPToken::generate();
    EXPECT_TRUE(MCPToken::isWellFormed(first)) << first;
    EXPECT_TRUE(MCPToken::isWellFormed(second)) << second;
    EXPECT_NE(first, second);
}

TEST(MCPToken, WritesEachRandomByteAsTwoHexDigits) {
    const std::string token = MCPToken::generate([](std::span<std::uint8_t> bytes) {
        // Gives 1, 9, 17 and so on up to 31 * 8 + 1 = 249, which still fits a byte. The first two
        // bytes become "01" and "09", so a conversion that drops leading zeros would shorten the
        // token.
        for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<std::uint8_t>(index * 8 + 1);
        return true;
    });
    EXPECT_EQ(token, "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
}

TEST(MCPToken, NoRandomnessMeansNoToken) {
    // A source that reports failure must lead to an exception, not to a token made from a buffer
    // that was never filled.
    const auto error = testsupport::thrown<MCPConnectionError>(
        [] { MCPToken::generate([](std::span<std::uint8_t>) { return false; }); });
    EXPECT_EQ(error.kind(), MCPConnectionError::Kind::randomUnavailable);
    EXPECT_STREQ(error.what(), "A token could not be made: this computer gave no secure random bytes.");
}

TEST(MCPToken, WellFormedness) {
    const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(MCPToken::isWellFormed(good));
    // Lengths of 63 and 65 fail on either side of 64. Below, "F" shows that upper-case hex is
    // refused and "g" is the first letter past the hex range.
    EXPECT_FALSE(MCPToken::isWellFormed(good.substr(1)));
    EXPECT_FALSE(MCPToken::isWellFormed(good + "0"));
    EXPECT_FALSE(MCPToken::isWellFormed(good.substr(0, 63) + "F"));
    EXPECT_FALSE(MCPToken::isWellFormed(good.substr(0, 63) + "g"));
    EXPECT_FALSE(MCPToken::isWellFormed(""));
}

TEST(MCPToken, ConstantTimeEquality) {
    const std::string token(64, '7');
    // Differences at the very first and very last position catch a comparison that skips either
    // end. These checks cover the result alone, not the time taken.
    std::string firstDiffers = token;
    firstDiffers.front() = '8';
    std::string lastDiffers = token;
    lastDiffers.back() = '8';
    // The copy has a buffer of its own, so equality must come from the characters and not from the
    // address.
    EXPECT_TRUE(MCPToken::constantTimeEquals(token, std::string(token)));
    EXPECT_FALSE(MCPToken::constantTimeEquals(token, token.substr(1)));
    EXPECT_FALSE(MCPToken::constantTimeEquals(token, token + "7"));
    EXPECT_FALSE(MCPToken::constantTimeEquals(token, firstDiffers));
    EXPECT_FALSE(MCPToken::constantTimeEquals(token, lastDiffers));
    EXPECT_TRUE(MCPToken::constantTimeEquals("", ""));
}

}  // namespace
}  // namespace cobaltmere::mcp
