/*
 * Drives a GraphClient with scripted answers, counted tokens and a clock that moves when the
 * client sleeps or a test moves it, so retries and spacing are checked without real waiting. What
 * the fakes recorded shows the path of a request: link check and budget first, then a token, the
 * send and a log line. Answers must be queued before the call that uses them, because an empty
 * queue acts as a failed connection. The last test runs the client over TLS against a loopback
 * server instead.
 */
#include "Enrichment/Graph/GraphClient.h"
#include "Enrichment/Network/CurlTransport.h"
#include "TestSupport/FakeMicrosoft365.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>

namespace cobaltmere::enrichment {
namespace {

using testsupport::thrown;
using namespace std::chrono_literals;

// Answers from a list, recording every request.
class ScriptedTransport final : public HTTPTransport {
public:
    std::deque<HTTPResponse> answers;
    std::vector<HTTPRequest> sent;
    HTTPResponse send(const HTTPRequest& request, std::stop_token) override {
        // Recorded before the empty check, so a request that ends in a connection failure still
        // shows up in sent.
        sent.push_back(request);
        if (answers.empty()) throw HTTPTransportError(HTTPTransportError::Kind::couldNotConnect, "could not connect");
        HTTPResponse answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void add(int status, std::string body = "{}", std::map<std::string, std::string> headers = {}) {
        answers.emplace_back(status, headers, std::move(body));
    }
};

// Hands out "t1", "t2", … and records what it was asked.
class CountingTokens final : public GraphTokenProvider {
public:
    std::vector<std::string> calls;
    std::optional<GraphAuthError> failure;
    int issued = 0;
    std::string mailboxPath() const override { return "/me"; }
    Secret accessToken(bool forceRefresh) override {
        calls.push_back(forceRefresh ? "forced" : "cached");
        if (failure) throw *failure;
        // Issues t1 on the first call and then repeats the newest token, even when a refresh is
        // forced; higher numbers come from the overload below.
        return Secret("t" + std::to_string(issued == 0 ? ++issued : issued));
    }
    Secret accessToken(const Secret& replacing) override {
        calls.push_back("replacing " + std::string(replacing.exposed()));
        return Secret("t" + std::to_string(++issued));
    }
};

// In order: the least spacing between request starts, the retries after throttling, the longest
// single wait and the request budget.
constexpr GraphClient::Policy kPolicy{300ms, 4, 60s, 1500};

// The callbacks given to the client capture this, so a rig must stay where it was constructed. The
// client is declared last and thus destroyed first, while the clock and sleep list those callbacks
// use still exist.
struct ClientRig {
    std::shared_ptr<CountingTokens> tokens = std::make_shared<CountingTokens>();
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<MemoryEnrichmentLog> log = std::make_shared<MemoryEnrichmentLog>();
    std::vector<std::chrono::milliseconds> sleeps;
    std::chrono::steady_clock::time_point now{};
    std::unique_ptr<GraphClient> client;

    explicit ClientRig(GraphClient::Policy policy = kPolicy) {
        client = std::make_unique<GraphClient>(
            tokens, transport, policy, log, GraphEndpoints::publicCloud(),
            [this](std::chrono::milliseconds wait) {
                // Returns at once but moves the clock by the same amount, so the client's next
                // spacing check sees the wait as passed.
                sleeps.push_back(wait);
                now += wait;
                return true;
            },
            [this] { return now; });
    }
    // Runs a new get on each call rather than returning a stored error, so a second call takes
    // further answers or meets the empty queue.
    GraphError failure(const std::string& path = "/me") {
        return thrown<GraphError>([&] { client->get(path, {}, {}); });
    }
};

TEST(GraphClient, BuildsTheAddressAndOwnsTheAuthorizationHeader) {
    ClientRig rig;
    // The 2 is not an object, so values() leaves it out and has size 1. The next link comes back
    // as raw text: it is checked when followed, not when read.
    rig.transport->add(200, R"({"value":[{"id":"1"},2],"@odata.nextLink":"n"})");
    rig.transport->add(200);
    const GraphJSON page = rig.client->get("/me/contacts", {{"$top", "50"}}, {{"authorization", "Basic x"}, {"ConsistencyLevel", "eventual"}});
    rig.client->get("/me", {}, {});
    ASSERT_EQ(rig.transport->sent.size(), 2u);
    EXPECT_EQ(rig.transport->sent[0].url, "https://graph.microsoft.com/v1.0/me/contacts?$top=50");
    // The caller's lower-case authorization entry must be dropped, not just overridden: the map is
    // case-sensitive, so a leftover would appear as a second key.
    EXPECT_EQ(rig.transport->sent[0].headers,
              (std::map<std::string, std::string>{{"Accept", "application/json"}, {"Authorization", "Bearer t1"}, {"ConsistencyLevel", "eventual"}}));
    EXPECT_EQ(rig.transport->sent[0].method, "GET");
    EXPECT_EQ(rig.transport->sent[0].body, std::nullopt);
    EXPECT_EQ(rig.transport->sent[1].url, "https://graph.microsoft.com/v1.0/me");
    EXPECT_EQ(page.values().size(), 1u);
    EXPECT_EQ(page.nextLink(), "n");
    EXPECT_EQ(rig.client->requestCount(), 2);
    EXPECT_EQ(rig.client->mailboxPath(), "/me");
    EXPECT_EQ(rig.log->lines(), (std::vector<std::string>{"graph GET /v1.0/me/contacts 200 (attempt 1)", "graph GET /v1.0/me 200 (attempt 1)"}));
    // Spacing between the starts of requests: the second waited the whole interval.
    EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{300ms}));
}

TEST(GraphClient, RefusesPagingLinksOffTheGraphOrigin) {
    ClientRig rig;
    // The links miss the origin by scheme, host, letter case, port, a lookalike suffix, the real
    // host placed as user info before an @, or by not being an absolute address. The comparison is
    // exact, so even the upper-case host is refused.
    for (const std::string link : {"http://graph.microsoft.com/v1.0/me/contacts?$skip=10", "https://evil.example/v1.0/me",
                                   "https://GRAPH.microsoft.com/v1.0/me", "https://graph.microsoft.com:8443/v1.0/me",
                                   "https://graph.microsoft.com.evil.example/v1.0/me", "https://graph.microsoft.com@evil.example/v1.0/me",
                                   "not a link", "", "/v1.0/me"}) {
        const auto error = thrown<GraphError>([&] { rig.client->getNextLink(link); });
        EXPECT_EQ(error, GraphError::invalidNextLink()) << link;
        EXPECT_STREQ(error.what(), "Microsoft 365 returned a paging link outside graph.microsoft.com");
    }
    // The refusal comes before the token lookup, so no token is fetched or sent for a foreign
    // host.
    EXPECT_TRUE(rig.transport->sent.empty());
    EXPECT_TRUE(rig.tokens->calls.empty());
    rig.transport->add(200);
    rig.client->getNextLink("https://graph.microsoft.com/v1.0/me/contacts?$skip=10");
    EXPECT_EQ(rig.transport->sent.at(0).url, "https://graph.microsoft.com/v1.0/me/contacts?$skip=10");
}

TEST(GraphClient, TheBudgetIsSpentBeforeATokenIsAskedFor) {
    ClientRig rig({0ms, 4, 60s, 3});
    // One call uses up the budget of 3: the 401, the 429 after the new token and the 200 after the
    // backoff.
    rig.transport->add(401);
    rig.transport->add(429);
    rig.transport->add(200);
    rig.client->get("/me", {}, {});  // a re-token and a retry count against the budget
    EXPECT_EQ(rig.client->requestCount(), 3);
    // Taken before the refused call, which would add a "cached" entry if the client asked for a
    // token before checking the budget.
    const std::size_t asked = rig.tokens->calls.size();
    EXPECT_EQ(rig.failure(), GraphError::requestBudgetExhausted());
    EXPECT_EQ(rig.tokens->calls.size(), asked);
    EXPECT_EQ(rig.transport->sent.size(), 3u);
}

TEST(GraphClient, BacksOffOnThrottlingAndGivesUpAfterTheRetries) {
    ClientRig rig({0ms, 4, 60s, 1500});
    // Five answers cover one first try and four retries; the third is a 503 to show that it is
    // treated like a 429. The waits double from 1 s, and the fifth refusal ends the call without
    // another sleep.
    for (int index = 0; index < 5; ++index) rig.transport->add(index == 2 ? 503 : 429);
    EXPECT_EQ(rig.failure(), GraphError::throttled(5));
    EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
    EXPECT_EQ(rig.transport->sent.size(), 5u);
    const auto lines = rig.log->lines();
    // A retried attempt logs its response and then its wait, so the wait before retry n sits at
    // index 2n - 1: retry 1 at 1, retry 3 at 5.
    EXPECT_EQ(lines.at(1), "graph throttled (429), waiting 1.0 seconds before retry 1");
    EXPECT_EQ(lines.at(5), "graph throttled (503), waiting 4.0 seconds before retry 3");
    EXPECT_EQ(lines.back(), "graph GET /v1.0/me 429 (attempt 5)");
}

TEST(GraphClient, RetryAfterIsTrimmedAndBounded) {
    // A usable header value replaces the doubling and is capped at 60 s, infinity included; 0.0019
    // s is cut to 1 ms, and zero means no wait even on attempt 3. Other text, a date, a negative
    // number and nan fall back to 2^(attempt - 1) seconds: attempt 3 gives 4 s, and attempt 7
    // gives 64 s, capped at 60.
    const struct {
        std::optional<std::string> retryAfter;
        int attempt;
        std::chrono::milliseconds expected;
    } cases[] = {
        {" \t3 ", 1, 3s},
        {"0.25", 1, 250ms},
        {"0.0019", 1, 1ms},
        {"0", 3, 0ms},
        {"120", 1, 60s},
        {"600", 1, 60s},
        {"1e300", 1, 60s},
        {"inf", 1, 60s},
        {"soon", 2, 2s},
        {"-5", 3, 4s},
        {"nan", 1, 1s},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 4, 8s},
        {std::nullopt, 1, 1s},
        {std::nullopt, 7, 60s},
        {std::nullopt, 0, 0ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GraphClient::backoff(c.attempt, c.retryAfter, 60s), c.expected) << c.retryAfter.value_or("none");
    }
    // With a higher cap, the doubling itself stops at 2^10 = 1024 s; attempt 20 would otherwise
    // reach 2^19 s and be cut to 10000 s.
    EXPECT_EQ(GraphClient::backoff(20, std::nullopt, 10000s), 1024s);

    ClientRig rig;
    rig.transport->add(429, "", {{"Retry-After", " 3 "}});
    rig.transport->add(200);
    rig.client->get("/me", {}, {});
    // The 3 s sleep also covers the 300 ms spacing, so no second wait is recorded.
    EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{3s}));
    EXPECT_EQ(rig.log->lines().at(1), "graph throttled (429), waiting 3.0 seconds before retry 1");
}

TEST(GraphClient, ReTokensOnceAfterA401) {
    ClientRig rig;
    rig.transport->add(401);
    rig.transport->add(401);
    // The first 401 swaps t1 for t2 and the second ends the call, so a token that keeps being
    // refused cannot cause a loop.
    EXPECT_EQ(rig.failure(), GraphError::unauthorized());
    // The script is empty by now, so this second call meets a connection failure; it accounts for
    // the last "cached" entry and the third log line.
    EXPECT_STREQ(rig.failure().what(), "the request did not complete: couldNotConnect");
    EXPECT_EQ(rig.tokens->calls, (std::vector<std::string>{"cached", "replacing t1", "cached"}));
    EXPECT_EQ(rig.transport->sent.at(1).headers.at("Authorization"), "Bearer t2");
    const auto lines = rig.log->lines();
    EXPECT_EQ(lines.at(0), "graph GET /v1.0/me 401 (attempt 1)");
    // Still attempt 1, because a re-token does not advance the number that counts throttling
    // retries.
    EXPECT_EQ(lines.at(1), "graph GET /v1.0/me 401 (attempt 1)");
    EXPECT_EQ(lines.at(2), "graph GET /v1.0/me failed before a response");

    ClientRig signedOut;
    signedOut.tokens->failure = GraphAuthError::notSignedIn();
    EXPECT_EQ(signedOut.failure(), GraphError::auth(GraphAuthError::notSignedIn()));
    EXPECT_STREQ(signedOut.failure().what(), "not signed in to Microsoft 365");
    EXPECT_TRUE(signedOut.transport->sent.empty());
}

TEST(GraphClient, StatusesBecomeSentences) {
    const std::string longCode(100, 'E');
    // Success needs status 200 and a JSON object, so an empty 204, an array and HTML are errors.
    // The detail is error.code cut to 80 characters, or a fixed phrase when there is none; 403 has
    // its own kind, and a 302 is reported rather than followed.
    const struct {
        int status;
        std::string body;
        GraphError expected;
    } cases[] = {
        {204, "", GraphError::http(204, "no error code")},
        {200, "[1,2]", GraphError::http(200, "unreadable JSON")},
        {200, "<html>", GraphError::http(200, "unreadable JSON")},
        {403, R"({"error":{"code":"ErrorAccessDenied","message":"Access is denied."}})", GraphError::forbidden("ErrorAccessDenied")},
        {403, R"({"error":{"code":")" + longCode + "\"}}", GraphError::forbidden(std::string(80, 'E'))},
        {403, R"({"error":"denied"})", GraphError::forbidden("no error code")},
        {404, R"({"error":{"code":"ErrorItemNotFound"}})", GraphError::http(404, "ErrorItemNotFound")},
        {500, "", GraphError::http(500, "no error code")},
        {302, "", GraphError::http(302, "no error code")},
    };
    for (const auto& c : cases) {
        ClientRig rig;
        rig.transport->add(c.status, c.body);
        const GraphError error = rig.failure();
        EXPECT_EQ(error, c.expected) << c.status << " " << error.what();
    }
    EXPECT_STREQ(GraphError::forbidden("ErrorAccessDenied").what(), "Microsoft 365 refused access (HTTP 403, ErrorAccessDenied)");
}

TEST(GraphClient, LogsPathsWithoutQueriesOrMailboxes) {
    // The query and fragment are cut off and the segment after /users/ is masked, whether or not
    // its @ is percent-encoded. An address without a path gives an empty string.
    const struct {
        std::string url, logged;
    } cases[] = {
        {"https://graph.microsoft.com/v1.0/users/ann%40contoso.com/messages?$search=%22ann%22", "/v1.0/users/<mailbox>/messages"},
        {"https://graph.microsoft.com/v1.0/users/ann@contoso.com", "/v1.0/users/<mailbox>"},
        {"https://graph.microsoft.com/v1.0/me/contacts?$top=50#x", "/v1.0/me/contacts"},
        {"https://graph.microsoft.com", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GraphClient::loggablePath(c.url), c.logged) << c.url;

    ClientRig rig;
    rig.transport->add(200);
    rig.client->get("/users/ann@contoso.com/messages", {{"$search", "\"+1 555 0100\""}}, {});
    for (const std::string& line : rig.log->lines()) {
        EXPECT_EQ(line.find("ann"), std::string::npos) << line;
        EXPECT_EQ(line.find("555"), std::string::npos) << line;
    }
}

TEST(GraphClient, SpacingCountsFromTheLastStart) {
    ClientRig rig;
    rig.transport->add(200);
    rig.transport->add(200);
    rig.transport->add(200);
    rig.client->get("/me", {}, {});
    // The first request starts at 0. At 100 ms the second still lacks 200 ms, so it starts at 300
    // ms. Another 400 ms bring the clock to 700 ms, past the 600 ms mark, and the third starts
    // without a sleep.
    rig.now += 100ms;
    rig.client->get("/me", {}, {});
    rig.now += 400ms;
    rig.client->get("/me", {}, {});
    EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{200ms}));
}

TEST(GraphClient, PagesThroughTheFakeOverTLSAndStaysOnItsOrigin) {
    const testsupport::TempDirectory folder;
    const auto certificate = testsupport::makeLoopbackCertificate(folder.path());
    testsupport::FakeMicrosoft365 fake(certificate);
    fake.setContacts(25, 10);
    auto transport = std::make_shared<CurlTransport>(
        CurlTransport::Options{.timeout = std::chrono::seconds(30), .certificateAuthorities = certificate.certificate});
    // A provider that has signed in on the fake: the token it hands out works there.
    class FakeTokens final : public GraphTokenProvider {
    public:
        std::shared_ptr<HTTPTransport> transport;
        std::string tokenURL;
        std::optional<Secret> token;
        std::string mailboxPath() const override { return "/me"; }
        Secret accessToken(bool) override {
            // Signs in on the first request for a token and keeps the result. The POST goes
            // straight through the transport, so the client's request count does not include it.
            if (!token) {
                const auto answer = transport->send({.method = "POST", .url = tokenURL,
                                                     .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                                     .body = QueryEncoding::form({{"client_id", "client-1"}, {"client_secret", "app-secret-value"},
                                                                                  {"grant_type", "client_credentials"}})});
                token = Secret(nlohmann::json::parse(answer.body).at("access_token").get<std::string>());
            }
            return *token;
        }
    };
    auto tokens = std::make_shared<FakeTokens>();
    tokens->transport = transport;
    tokens->tokenURL = fake.server().baseURL() + testsupport::FakeMicrosoft365::tokenPath();
    GraphClient client(tokens, transport, {0ms, 4, 60s, 1500}, std::make_shared<MemoryEnrichmentLog>(), fake.endpoints());

    std::vector<std::string> names;
    GraphJSON page = client.get("/me/contacts", {{"$top", "10"}}, {});
    // 25 contacts in pages of 10 arrive as 10, 10 and 5, so the loop follows two links and stops
    // at the page without one: three requests.
    for (;;) {
        for (const auto& contact : page.values()) names.push_back(contact.at("displayName"));
        if (!page.nextLink()) break;
        page = client.getNextLink(*page.nextLink());
    }
    EXPECT_EQ(names.size(), 25u);
    EXPECT_EQ(names.back(), "Contact 25");
    EXPECT_EQ(client.requestCount(), 3);
    // Same host, another port or scheme: not the origin.
    const std::string port = std::to_string(fake.server().port());
    // The origin comes from the endpoints passed in, so it is the fake's own address here. A
    // refused link does not use up budget: the count stays at 3.
    EXPECT_EQ(thrown<GraphError>([&] { client.getNextLink("https://127.0.0.1:1/v1.0/me/contacts"); }).kind(),
              GraphError::Kind::invalidNextLink);
    EXPECT_EQ(thrown<GraphError>([&] { client.getNextLink("http://127.0.0.1:" + port + "/v1.0/me/contacts"); }).kind(),
              GraphError::Kind::invalidNextLink);
    EXPECT_EQ(client.requestCount(), 3);
}

}  // namespace
}  // namespace cobaltmere::enrichment
