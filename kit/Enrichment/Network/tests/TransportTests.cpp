/*
 * Drives the transport against a loopback HTTP server in the same process, so each expectation is
 * checked on what really crossed a socket. A test registers an answer for a method and path, sends
 * a request, then compares the returned response or the thrown error's kind with what the server
 * recorded. Tests of failures go through one helper that turns the exception into a value. Where
 * timing matters, a gate holds the answer back until the test opens it, so the order of events
 * doesn't rest on sleeps. The encoding and value tests at the top need no server.
 */
#include "Enrichment/Network/CurlTransport.h"
#include "Enrichment/Network/HTTPTransport.h"
#include "TestSupport/LoopbackHTTPServer.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using testsupport::LoopbackAnswer;
using testsupport::LoopbackGate;
using testsupport::LoopbackHTTPServer;
using TransportErrorKind = HTTPTransportError::Kind;

// Bounds a wait that should end at once; it exceeds the fixture's 30-second request limit, so a
// stop that has no effect shows up as the wrong error kind rather than as a hang.
constexpr std::chrono::seconds kTransportPatience{60};

// The kind of the error a send throws; fails the test when it returns.
TransportErrorKind failureOf(HTTPTransport& transport, const HTTPRequest& request, std::stop_token stop = {},
                             std::string* description = nullptr) {
    // Only HTTPTransportError is caught; an exception of another type leaves the helper and isn't
    // mistaken for an expected kind.
    try {
        const HTTPResponse response = transport.send(request, stop);
        ADD_FAILURE() << "expected a failure, got " << response;
    } catch (const HTTPTransportError& error) {
        if (description) *description = error.what();
        return error.kind();
    }
    // Reached only after ADD_FAILURE has marked the test. That mark matters because some callers
    // expect `failed`, and for them this return value alone would look like success.
    return TransportErrorKind::failed;
}

// Each pair list goes through both query() and form(), which must agree: a space becomes %20 in a
// form body too, not "+". Names pass through as written, so "$top" keeps its dollar sign while a
// "$" in a value becomes %24. Pairs keep their order, and a repeated name is kept twice.
TEST(QueryEncodingTest, EncodesValuesAndLeavesNamesAlone) {
    struct Case {
        QueryEncoding::Pairs pairs;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{{"a", "x y"}, {"b", "1+1=2&c"}}, "a=x%20y&b=1%2B1%3D2%26c"},
        {{{"$top", "50"}}, "$top=50"},
        {{{"v", "-._~"}}, "v=-._~"},
        {{{"v", "+&=/?:@,$"}}, "v=%2B%26%3D%2F%3F%3A%40%2C%24"},
        {{{"v", "\xC3\xA9"}}, "v=%C3%A9"},  // é: one escape per UTF-8 byte, upper-case digits
        {{{"v", "\x1F\x7F"}}, "v=%1F%7F"},
        {{}, ""},
        {{{"a", "1"}, {"a", "2"}}, "a=1&a=2"},
        {{{"$search", "\"+1 555\""}}, "$search=%22%2B1%20555%22"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QueryEncoding::query(c.pairs), c.expected);
        EXPECT_EQ(QueryEncoding::form(c.pairs), c.expected);
    }
}

TEST(HTTPValuesTest, ResponseLowerCasesHeaderNamesAndAbsentBodyDiffersFromEmpty) {
    const HTTPResponse response(500, {{"Retry-After", "5"}, {"X-Thing", "a"}}, "oops");
    EXPECT_EQ(response.headers, (std::map<std::string, std::string>{{"retry-after", "5"}, {"x-thing", "a"}}));

    // The second request is a copy, so the body is the sole difference the comparison can find: no
    // body on one side, a body of zero bytes on the other.
    HTTPRequest absent{.method = "POST", .url = "http://127.0.0.1/"};
    HTTPRequest empty = absent;
    empty.body = "";
    EXPECT_FALSE(absent == empty);
}

// Every test gets a fresh server and transport, so recorded requests and connection counts start
// at zero. The transport is declared after the server and is therefore destroyed first.
class TransportTest : public ::testing::Test {
protected:
    LoopbackHTTPServer server;
    CurlTransport transport{30.0};

    std::string url(const std::string& path) const { return server.baseURL() + path; }
};

TEST_F(TransportTest, MethodHeadersAndBodyArriveExactly) {
    server.answer("POST", "/v1/chat/completions", LoopbackAnswer::json(200, "{\"ok\":true}"));
    // The explicit length keeps the bytes after the embedded NUL, where a plain C string would
    // end: 13 bytes of JSON, the NUL, one 0xFF byte and 5 bytes of " tail" make 20. Neither NUL
    // nor invalid UTF-8 may change the body on its way.
    const std::string body("{\"model\":\"m\"}\0\xff tail", 20);
    const HTTPRequest request{.method = "POST",
                              .url = url("/v1/chat/completions?a=x%20y&b=1%2B1"),
                              .headers = {{"Content-Type", "application/json"}, {"X-Odd", "a  b;c"}},
                              .body = body};
    const HTTPResponse response = transport.send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"ok\":true}");
    EXPECT_EQ(response.headers.at("content-type"), "application/json");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& got = requests[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/v1/chat/completions");
    EXPECT_EQ(got.query, "a=x%20y&b=1%2B1");
    EXPECT_EQ(got.body, body);
    // Only the caller's headers, the host and the body's length.
    std::vector<std::pair<std::string, std::string>> expected{
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"Content-Type", "application/json"},
        {"X-Odd", "a  b;c"},
        {"Content-Length", std::to_string(body.size())}};
    // Header order is left open, but the full lists must match, so an extra header such as
    // libcurl's default Accept would fail the test.
    auto sorted = [](auto list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    EXPECT_EQ(sorted(got.rawHeaders), sorted(expected));
}

TEST_F(TransportTest, AbsentAndEmptyBodiesDiffer) {
    server.answer("POST", "/token", LoopbackAnswer{.status = 204});
    server.answer("GET", "/models", LoopbackAnswer{.status = 200});
    // The empty body must announce itself with "Content-Length: 0" and bring no Content-Type,
    // which libcurl would otherwise add to a POST with a body. The second POST must still be a
    // POST although it has no body.
    transport.send({.method = "POST", .url = url("/token"), .body = ""});
    transport.send({.method = "POST", .url = url("/token")});
    transport.send({.method = "GET", .url = url("/models")});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, std::optional<std::string>(""));
    EXPECT_EQ(requests[0].headers.at("content-length"), "0");
    EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, std::nullopt);
    EXPECT_EQ(requests[2].body, std::nullopt);
}

TEST_F(TransportTest, ErrorStatusesAreReturnedWithTheirBodyAndLowerCaseHeaders) {
    LoopbackAnswer answer = LoopbackAnswer::json(500, "{\"error\":\"boom\"}");
    answer.headers.emplace_back("Retry-After", "5");
    server.answer("GET", "/fail", answer);
    const HTTPResponse response = transport.send({.method = "GET", .url = url("/fail")});
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "{\"error\":\"boom\"}");
    EXPECT_EQ(response.headers.at("retry-after"), "5");
    EXPECT_EQ(response.headers.count("Retry-After"), 0u);
}

TEST_F(TransportTest, RedirectsComeBackAsResponsesAndAreNeverFollowed) {
    server.answer("GET", "/moved", LoopbackAnswer{.status = 302, .headers = {{"Location", url("/elsewhere")}}});
    // The target has an answer of its own, so a followed redirect would show as status 200 and a
    // second recorded request instead of as a connection error.
    server.answer("GET", "/elsewhere", LoopbackAnswer{.status = 200, .body = "took the bait"});
    const HTTPResponse response =
        transport.send({.method = "GET", .url = url("/moved"), .headers = {{"Authorization", "Bearer key"}}});
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.headers.at("location"), url("/elsewhere"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/moved");
}

TEST_F(TransportTest, ConnectionsAreReusedBetweenRequests) {
    server.answer("GET", "/models", LoopbackAnswer{.status = 200});
    for (int i = 0; i < 3; ++i) transport.send({.method = "GET", .url = url("/models")});
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(TransportTest, BodiesAreCappedAtSixteenMebibytes) {
    const std::string limit(CurlTransport::kBodyLimit, 'x');
    const std::string over(CurlTransport::kBodyLimit + 1, 'x');
    // The three single-use answers share one path and are taken in order: exactly at the limit,
    // one byte over it, then chunked.
    server.answerOnce("GET", "/big", LoopbackAnswer{.body = limit});
    server.answerOnce("GET", "/big", LoopbackAnswer{.body = over});
    // Without a length up front the cap is met while reading.
    const std::string chunk(1 << 20, 'y');
    std::string chunked;
    // Each chunk is 1 MiB, which is 100000 in the hexadecimal of the chunk header. With a 16 MiB
    // limit the index runs from 0 to 16, giving 17 chunks and so a body past the cap.
    for (std::size_t i = 0; i <= CurlTransport::kBodyLimit / chunk.size(); ++i) chunked += "100000\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";
    server.answerOnce("GET", "/big", LoopbackAnswer{.headers = {{"Transfer-Encoding", "chunked"}}, .body = chunked});

    EXPECT_EQ(transport.send({.method = "GET", .url = url("/big")}).body.size(), CurlTransport::kBodyLimit);
    std::string description;
    EXPECT_EQ(failureOf(transport, {.method = "GET", .url = url("/big")}, {}, &description),
              TransportErrorKind::tooLarge);
    EXPECT_EQ(description, "the answer was larger than 16 MiB");
    EXPECT_EQ(failureOf(transport, {.method = "GET", .url = url("/big")}), TransportErrorKind::tooLarge);
}

TEST_F(TransportTest, ARequestEndsAtItsTimeLimit) {
    const auto gate = std::make_shared<LoopbackGate>();
    server.answer("GET", "/slow", LoopbackAnswer{.gate = gate});
    // A transport of its own with a 200 ms limit, so the test needn't sit out the fixture's 30
    // seconds.
    CurlTransport quick(CurlTransport::Options{.timeout = std::chrono::milliseconds(200)});
    std::string description;
    EXPECT_EQ(failureOf(quick, {.method = "GET", .url = url("/slow")}, {}, &description), TransportErrorKind::timedOut);
    EXPECT_EQ(description, "the request timed out");
    gate->open();
}

TEST_F(TransportTest, AConnectionClosedWithoutAnAnswerFails) {
    server.answer("GET", "/hangup", LoopbackAnswer{.closeWithoutAnswer = true});
    EXPECT_EQ(failureOf(transport, {.method = "GET", .url = url("/hangup")}), TransportErrorKind::closedWithoutAnswer);
}

TEST_F(TransportTest, AStopEndsAWaitingRequestAtOnce) {
    // The answer waits on a gate only the test opens, so nothing but the stop can end the
    // request before its 30-second limit.
    const auto gate = std::make_shared<LoopbackGate>();
    server.answer("GET", "/held", LoopbackAnswer{.gate = gate});
    std::stop_source stop;
    auto outcome = std::async(std::launch::async, [&] {
        return failureOf(transport, {.method = "GET", .url = url("/held")}, stop.get_token());
    });
    // Waiting until the server has the request makes the stop hit one in flight; stopping earlier
    // would only test the case at the end.
    ASSERT_TRUE(server.waitForRequests(1));
    stop.request_stop();
    ASSERT_EQ(outcome.wait_for(kTransportPatience), std::future_status::ready) << "the stop did not end the request";
    EXPECT_EQ(outcome.get(), TransportErrorKind::cancelled);
    gate->open();

    // A stop requested before sending sends nothing.
    EXPECT_EQ(failureOf(transport, {.method = "GET", .url = url("/held")}, stop.get_token()),
              TransportErrorKind::cancelled);
    // The gate is open by now, so a second request would have been answered; the unchanged count
    // shows that none left.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(TransportTest, FailuresNameWhatWentWrongWithoutTheAddress) {
    const std::string address = url("/v1/models?key=sk-very-secret");
    // With the server stopped its port refuses connections. The checks below also rely on this: a
    // request that got as far as connecting would report couldNotConnect, so `failed` shows it was
    // refused beforehand.
    server.stop();
    std::string description;
    EXPECT_EQ(failureOf(transport, {.method = "GET", .url = address}, {}, &description),
              TransportErrorKind::couldNotConnect);
    EXPECT_EQ(description, "nothing answered at the address");

    EXPECT_EQ(failureOf(transport, {.method = "GET", .url = "ftp://127.0.0.1/sk-very-secret"}, {}, &description),
              TransportErrorKind::failed);
    EXPECT_EQ(description, "only http and https addresses are allowed");
    EXPECT_EQ(failureOf(transport, {.method = "GET", .url = "file:///etc/passwd"}, {}, &description),
              TransportErrorKind::failed);

    // A line break inside a header value would start a new header on the wire, so the whole
    // request is refused.
    EXPECT_EQ(failureOf(transport, {.method = "GET", .url = url("/"), .headers = {{"X", "a\r\nInjected: yes"}}}),
              TransportErrorKind::failed);
}

TEST(TransportTLSTest, TrustsOnlyTheCertificateItIsGiven) {
    testsupport::TempDirectory folder;
    const auto certificate = testsupport::makeLoopbackCertificate(folder.path());
    LoopbackHTTPServer server(certificate);
    server.answer("GET", "/v1/models", LoopbackAnswer::json(200, "{\"data\":[]}"));
    const std::string address = server.baseURL() + "/v1/models";
    // Guards the test's premise: over plain HTTP no certificate would be checked.
    ASSERT_TRUE(address.starts_with("https://"));

    CurlTransport trusting(CurlTransport::Options{.certificateAuthorities = certificate.certificate});
    const HTTPResponse response = trusting.send({.method = "GET", .url = address});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"data\":[]}");

    const auto otherFolder = std::make_unique<testsupport::TempDirectory>();
    const auto stranger = testsupport::makeLoopbackCertificate(otherFolder->path());
    CurlTransport suspicious(CurlTransport::Options{.certificateAuthorities = stranger.certificate});
    EXPECT_EQ(failureOf(suspicious, {.method = "GET", .url = address}), TransportErrorKind::tls);
    // The refused handshake comes before any HTTP, so the server still knows only the first
    // request.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace cobaltmere::enrichment
