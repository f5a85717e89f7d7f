/*
 * Checks how a language model is configured, asked for contact names and judged, with canned
 * answers served over real HTTP on the loopback address. The first tests need no server: they
 * cover the address and model rules, where a host lies, the evidence text, the prompt and the
 * parsing of an answer. The later ones run lookUp over handles and conversation windows and
 * compare status, candidates, counts and log lines. Answers are matched to handles by order alone,
 * so queue them in the order the handles are passed. Refused names leave a run as ran with a note,
 * while HTTP and transport faults end it as failed. The last tests cover the check against the
 * endpoint's model list.
 */
#include "Enrichment/Network/CurlTransport.h"
#include "Enrichment/Network/GraphAuth.h"
#include "Enrichment/Sources/LLMSource.h"
#include "TestSupport/LoopbackHTTPServer.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using messagesource::HandleIdentity;
using testsupport::LoopbackAnswer;
using testsupport::LoopbackHTTPServer;
using Result = LLMConnectionCheck::Result;

// The number serves as key, address and identity at once, so the same string must be used as the
// key of the windows map for the handle to find its conversation. The handle ID is 1 whatever the
// number, so tests with several handles can tell them apart only by number.
EnrichmentHandle phoneHandle(const std::string& e164) {
    return EnrichmentHandle{.key = e164, .address = e164, .identity = HandleIdentity::phone(e164), .handleIDs = {1}};
}

// Gives lower-case hex, 64 characters for the 32-byte digest, in the form that ThePromptIsPinned
// compares with its literal.
std::string sha256Hex(std::string_view text) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Room for two hex digits and the terminating null. The format pads to two digits, so a byte
    // of 10 gives "0a"; without the padding small bytes would shorten the text and different
    // digests could read alike.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// An OpenAI-compatible chat-completions answer whose message content is `content`.
std::string completion(const std::string& content) {
    // The content goes in as a string, so dump() escapes its quotes and line breaks. A JSON object
    // passed as content therefore arrives as text inside the outer JSON and has to be parsed a
    // second time, which is the path LLMSource::parse is tested on. The explicit array() keeps
    // "choices" a list even with a single entry.
    nlohmann::json answer{{"id", "chatcmpl-1"},
                          {"object", "chat.completion"},
                          {"model", "llama3.1:8b"},
                          {"choices", nlohmann::json::array({{{"index", 0},
                                                              {"message", {{"role", "assistant"}, {"content", content}}},
                                                              {"finish_reason", "stop"}}})}};
    return answer.dump();
}

// Turns the constructor's outcome into a string a table can compare: the error's text, or
// "accepted" when nothing is thrown. The kind and the prefixed description are checked on the way,
// so each refused row covers them too. An exception of another type is not caught here and fails
// the test.
std::string configurationFailure(const std::string& url, const std::string& model) {
    try {
        LLMConfiguration(url, model, std::nullopt, 30);
    } catch (const GraphAuthError& error) {
        EXPECT_EQ(error.kind(), GraphAuthError::Kind::invalidConfiguration);
        EXPECT_EQ(error.description(), "invalid Microsoft 365 configuration: " + error.text());
        return error.text();
    }
    return "accepted";
}

TEST(LLMConfigurationTest, ChecksTheAddressFirstThenTheModel) {
    struct Case {
        std::string url;
        std::string model;
        std::string expected;
    };
    // The row with both a bad scheme and a blank model fixes the order: the address is reported,
    // not the model. A missing host gives the same message as a wrong scheme, the scheme is
    // matched without regard to case, and a model name of only spaces and tabs counts as missing.
    const std::vector<Case> cases{
        {"ftp://models.example/v1", "m", "the model URL must be http or https"},
        {"models.example/v1", "m", "the model URL must be http or https"},
        {"http:///v1", "m", "the model URL must be http or https"},
        {"ftp://models.example/v1", " ", "the model URL must be http or https"},
        {"HTTPS://Models.Example/v1", "m", "accepted"},
        {"http://127.0.0.1:11434/v1", " \t ", "a model name is required"},
        {"http://127.0.0.1:11434/v1", "", "a model name is required"},
        {"http://127.0.0.1:11434/v1", " llama ", "accepted"},
    };
    for (const Case& c : cases) EXPECT_EQ(configurationFailure(c.url, c.model), c.expected) << c.url;

    // Blanks count only when deciding whether a name was given at all; the stored name keeps its
    // surrounding spaces.
    EXPECT_EQ(LLMConfiguration("http://h/v1", " llama ", std::nullopt, 30).model, " llama ");
    // The line count is clamped to 2 through 60 instead of being refused: 0 and 1 become 2, 500
    // becomes 60, and 30 stays as it is. The lower bound agrees with lookUp, which skips a window
    // of one line.
    for (const auto& [given, kept] : std::vector<std::pair<int, int>>{{0, 2}, {1, 2}, {2, 2}, {30, 30}, {60, 60}, {500, 60}}) {
        EXPECT_EQ(LLMConfiguration("http://h/v1", "m", std::nullopt, given).maxLines, kept) << given;
    }
}

TEST(LLMConfigurationTest, IsLocalNetworkOnlyForPrivateLiteralsAndLocalNames) {
    struct Case {
        std::string url;
        bool local;
    };
    const std::vector<Case> cases{
        {"http://LOCALHOST:11434/v1", true},
        {"http://studio.local/v1", true},
        {"http://nas.lan/v1", true},
        {"http://[::1]:8080/v1", true},
        {"http://10.0.0.5/v1", true},
        {"http://127.0.0.1:1234/v1", true},
        {"http://172.16.0.1/v1", true},
        {"http://172.31.255.255/v1", true},
        {"http://192.168.1.20/v1", true},
        {"http://172.15.0.1/v1", false},
        {"http://172.32.0.1/v1", false},
        {"http://192.169.1.1/v1", false},
        {"http://169.254.1.1/v1", false},
        {"http://10.0.0/v1", false},
        {"http://[fd00::1]/v1", false},
        {"https://api.openai.com/v1", false},
        // Names whose first labels are numbers are resolved by DNS: anywhere on the internet.
        {"https://10.1.2.3.attacker.example/v1", false},
        {"http://192.168.1.20.nip.io/v1", false},
        {"http://127.0.0.1.example/v1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LLMConfiguration(c.url, "m", std::nullopt, 30).isLocalNetwork(), c.local) << c.url;
    }
    // The constructor would refuse an address without a host, so a valid one is built first and
    // its baseURL replaced afterwards. That is the way to reach the branch where no host can be
    // found, which must answer false.
    LLMConfiguration hostless("http://h/v1", "m", std::nullopt, 30);
    hostless.baseURL = "mailto:someone";
    EXPECT_FALSE(hostless.isLocalNetwork());
}

// A host is this computer only when the program knows it to be: a loopback address, "localhost"
// or this machine's own name. Another name is resolved by DNS, so its place is never asserted.
TEST(LLMConfigurationTest, AHostNameIsThisComputerOnlyWhenKnownToBe) {
    // The buffer is zeroed and gethostname is told it is one byte shorter, so the last byte stays
    // null. The standard does not promise a terminator when a long name is cut, and the string
    // built from the buffer relies on one.
    char own[256] = {};
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    const std::string ownName(own);
    struct Case {
        std::string host;
        ModelPlace place;
    };
    const std::vector<Case> cases{
        {"localhost", ModelPlace::thisComputer},
        {"LocalHost", ModelPlace::thisComputer},
        {"localhost.", ModelPlace::thisComputer},
        {"vm.localhost", ModelPlace::thisComputer},
        {ownName, ModelPlace::thisComputer},
        {ownName.substr(0, ownName.find('.')), ModelPlace::thisComputer},
        {"127.0.0.2", ModelPlace::thisComputer},
        {"::1", ModelPlace::thisComputer},
        {"[::1]", ModelPlace::thisComputer},
        {"::ffff:127.0.0.1", ModelPlace::thisComputer},
        {"192.168.1.20", ModelPlace::localNetwork},
        {"studio.local", ModelPlace::localNetwork},
        {"192.0.2.2", ModelPlace::outside},
        {"::2", ModelPlace::outside},
        {ownName + "-not", ModelPlace::maybeOutside},
        {"models.example.com", ModelPlace::maybeOutside},
        {"localhost.example.com", ModelPlace::maybeOutside},
        {"127.0.0.1.example.com", ModelPlace::maybeOutside},
        {"", ModelPlace::maybeOutside},
    };
    for (const Case& c : cases) EXPECT_EQ(modelPlace(c.host), c.place) << c.host;
    // The same rule reached through a whole URL: the port and path have to be taken off before the
    // host is compared.
    EXPECT_TRUE(LLMConfiguration("http://" + ownName + ":8080/v1", "m", std::nullopt, 30).isThisComputer()) << ownName;
}

// Where a stored suggestion was looked up is read back from its own evidence.
TEST(LLMSourceTest, TheEvidenceKeepsTheHostTheModelWasAskedAt) {
    struct Case {
        std::string evidence;
        std::optional<std::string> host;
    };
    // The rows need the host to be read as the text between the last " at " and the first colon
    // followed by a space. So the colon in "llama3.1:8b" and those in "::1" end nothing, a model
    // called "the model at home" still gives "vm", and colons in the justification are ignored.
    // Text that does not begin as a model's evidence gives no host even when it quotes such a
    // sentence, and "?" stands for an unknown host.
    const std::vector<Case> cases{
        {"Model fake-model at 192.0.2.2: They sign as Dana.", "192.0.2.2"},
        {"Model llama3.1:8b at 127.0.0.1: They sign as Dana: see line 3.", "127.0.0.1"},
        {"Model m at ::1: a: b", "::1"},
        {"Model the model at home at vm: x", "vm"},
        {"Model m at ?: x", std::nullopt},
        {"Introduced themselves: \"Model m at 10.0.0.1: x\"", std::nullopt},
        {"Model m: x", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(LLMSource::hostOfEvidence(c.evidence), c.host) << c.evidence;
}

// A change of one byte in the prompt, even in its spacing, fails here. When the wording is changed
// on purpose, the length and the hash have to be updated together; the length is the quicker hint
// at what differs.
TEST(LLMSourceTest, ThePromptIsPinned) {
    EXPECT_EQ(LLMSource::systemPrompt().size(), 405u);
    EXPECT_EQ(sha256Hex(LLMSource::systemPrompt()), "12a2c6be1bc0cec6822c9645d6f2402cb98d06374026344f33beda96876e5a79");
}

TEST(LLMSourceTest, ParsesTheObjectBetweenTheFirstOpeningAndLastClosingBrace) {
    using Parsed = std::optional<std::pair<std::string, std::string>>;
    // The pair holds name and justification; an empty optional means the answer yields no name.
    struct Case {
        std::string body;
        Parsed expected;
    };
    const Parsed dana = std::pair<std::string, std::string>("Dana Ruiz", "She signs line 3.");
    // Taking the text from the first "{" to the last "}" lets code fences and chatter around the
    // object pass. In "} nothing {" the closing brace comes before the opening one, so the span
    // must be rejected before it is cut out. The word null in any letter case, a JSON null and a
    // blank name mean no name, whereas a missing or non-string justification only becomes empty.
    // With two choices, the first is the one read.
    const std::vector<Case> cases{
        {completion(R"({"name": "Dana Ruiz", "justification": "She signs line 3."})"), dana},
        {completion("```json\n{\"name\": \"Dana Ruiz\", \"justification\": \"She signs line 3.\"}\n```"), dana},
        {completion(R"(Sure! {"name": "  Dana Ruiz \n", "justification": "She signs line 3."} Hope that helps.)"), dana},
        {completion(R"(} nothing {)"), std::nullopt},
        {completion(R"({"name": "NULL", "justification": "x"})"), std::nullopt},
        {completion(R"({"name": "Null"})"), std::nullopt},
        {completion(R"({"name": "", "justification": "x"})"), std::nullopt},
        {completion(R"({"name": "   ", "justification": "x"})"), std::nullopt},
        {completion(R"({"name": null, "justification": "x"})"), std::nullopt},
        {completion(R"({"name": "Dana", "justification": 7})"), Parsed(std::pair<std::string, std::string>("Dana", ""))},
        {completion(R"({"name": "Dana"})"), Parsed(std::pair<std::string, std::string>("Dana", ""))},
        {completion("no braces"), std::nullopt},
        {R"({"choices": []})", std::nullopt},
        {R"({"choices": [{"message": {"content": 5}}]})", std::nullopt},
        {"[]", std::nullopt},
        {"<html>", std::nullopt},
        {R"({"choices": [{"message": {"content": "{\"name\": \"Ann\"}"}}, {"message": {"content": "{\"name\": \"Bo\"}"}}]})",
         Parsed(std::pair<std::string, std::string>("Ann", ""))},
    };
    for (const Case& c : cases) EXPECT_EQ(LLMSource::parse(c.body), c.expected) << c.body;
}

// Googletest builds a new fixture for each test, so the server's answers and recorded requests and
// the lines in the log start out empty every time. The transport and log are shared pointers
// because the source is handed them while the tests go on reading the log.
class LLMSourceServerTest : public ::testing::Test {
protected:
    LoopbackHTTPServer server;
    std::shared_ptr<CurlTransport> transport = std::make_shared<CurlTransport>(30.0);
    std::shared_ptr<MemoryEnrichmentLog> log = std::make_shared<MemoryEnrichmentLog>();

    // Builds the address from the running server, so the port is right for this test. Without an
    // argument there is no key, and the tests rely on that to see that no authorization header is
    // sent.
    LLMConfiguration configuration(std::optional<Secret> key = std::nullopt, int maxLines = 30) const {
        return LLMConfiguration(server.baseURL() + "/v1", "llama3.1:8b", std::move(key), maxLines);
    }
    // The windows are keyed by the handle's number. A test that needs another transport or server
    // constructs LLMSource itself.
    LLMSource source(std::map<std::string, std::vector<ConversationLine>> windows, std::optional<Secret> key = std::nullopt,
                     int maxLines = 30) const {
        return LLMSource(configuration(std::move(key), maxLines), std::move(windows), transport, log);
    }
    // The flag is true for the owner's own lines, which are sent as "Me:", and false for the other
    // person's, sent as "Them:". Two lines are the fewest for which a model is asked.
    static std::vector<ConversationLine> twoLines() { return {{false, "Hi, it's Ann"}, {true, "Hi Ann"}}; }
};

TEST_F(LLMSourceServerTest, SendsTheGoldenRequestAndMakesALowConfidenceCandidate) {
    server.answer("POST", "/v1/chat/completions",
                  LoopbackAnswer::json(200, completion(R"({"name": "Dana Ruiz", "justification": "They sign as Dana."})")));
    // The dash outside ASCII, the quotation marks and the line break inside a message are there so
    // that the golden body also fixes how such text is encoded and escaped.
    const std::vector<ConversationLine> lines{{false, "Hi, it's Dana from the dentist \u2013 \"Dr. Ruiz\" says hello"},
                                              {true, "Thanks Dana"},
                                              {false, "See you Tuesday\n\u2014 D"}};
    const std::string secretKey = "sk-test-abcdefghijklmnop";
    LLMSource place = source({{"+15551230001", lines}}, Secret(secretKey));
    const SourceOutcome outcome = place.lookUp({phoneHandle("+15551230001")}, {});

    EXPECT_EQ(outcome.status, SourceStatus::ran());
    EXPECT_EQ(outcome.handlesLookedUp, 1);
    EXPECT_EQ(outcome.requests, 1);
    ASSERT_EQ(outcome.candidates.size(), 1u);
    // The evidence joins model, host and justification in the form that hostOfEvidence reads back,
    // so the two have to change together.
    EXPECT_EQ(outcome.candidates[0], NameCandidate("+15551230001", "Dana Ruiz", ContactSourceID::llm,
                                                   "Model llama3.1:8b at 127.0.0.1: They sign as Dana.", 0.2, false));

    const auto requests = server.requests();
    // Stops the test here if nothing was sent, since the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    // The whole body is compared as text, so a changed key order, space or default setting fails
    // as well as a changed value. A deliberate change to the request needs the golden file changed
    // with it.
    EXPECT_EQ(requests[0].body, testsupport::readFile(std::string(COBALTMERE_MODULE_DIR) + "/Sources/tests/golden/llm-request.json"));
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + secretKey);
    // The log line holds source, method, host and status, and nothing of the number, the messages
    // or the key.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"llm POST 127.0.0.1 200"}));
}

TEST_F(LLMSourceServerTest, SendsOnlyTheLastMaxLinesAndSkipsShortWindows) {
    server.answer("POST", "/v1/chat/completions", LoopbackAnswer::json(200, completion(R"({"name": null})")));
    const std::vector<ConversationLine> five{{false, "one"}, {true, "two"}, {false, "three"}, {true, "four"}, {false, "five"}};
    // The limit of 2 equals the smallest window, so the five lines have to be cut to "four" and
    // "five", while the second number's single line is too short to ask about.
    LLMSource place = source({{"+15551230001", five}, {"+15551230002", {{false, "only one"}}}}, std::nullopt, 2);
    // The short window is passed first and a number with no window last. Both are skipped without
    // a request and left out of handlesLookedUp, so three handles give a count of 1, and a skipped
    // handle does not end the run.
    const SourceOutcome outcome =
        place.lookUp({phoneHandle("+15551230002"), phoneHandle("+15551230001"), phoneHandle("+15551230003")}, {});
    EXPECT_EQ(outcome.status, SourceStatus::ran());
    EXPECT_TRUE(outcome.candidates.empty());
    EXPECT_EQ(outcome.handlesLookedUp, 1);
    EXPECT_EQ(outcome.requests, 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto sent = nlohmann::json::parse(*requests[0].body);
    // The second message carries the conversation, with the oldest lines dropped and the remaining
    // order kept.
    EXPECT_EQ(sent["messages"][1]["content"], "Me: four\nThem: five");
    // Without a key the header is absent altogether, not sent with an empty value.
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

TEST_F(LLMSourceServerTest, AnyStatusButTwoHundredEndsThePlace) {
    // 201 is in the list because it is a success code in HTTP yet not accepted here. The body
    // would yield a name, so it is the status alone that rejects the answer.
    for (const int status : {500, 201, 401}) {
        LoopbackHTTPServer failing;
        failing.answer("POST", "/v1/chat/completions", LoopbackAnswer::json(status, completion(R"({"name": "Ann"})")));
        LLMSource place(LLMConfiguration(failing.baseURL() + "/v1", "m", std::nullopt, 30),
                        {{"+15551230001", twoLines()}, {"+15551230002", twoLines()}}, transport, log);
        // Two handles are passed and the server would answer both, so the single request shows
        // that the first bad status ends the run. The handle that met the error still counts as
        // looked up.
        const SourceOutcome outcome = place.lookUp({phoneHandle("+15551230001"), phoneHandle("+15551230002")}, {});
        EXPECT_EQ(outcome.status, SourceStatus::failed("The language model answered with an error (HTTP " + std::to_string(status) +
                                                        "); check its address, model name and key (Settings \u203A "
                                                        "Names)."));
        EXPECT_TRUE(outcome.candidates.empty());
        EXPECT_EQ(outcome.handlesLookedUp, 1);
        EXPECT_EQ(outcome.requests, 1);
        EXPECT_EQ(failing.requests().size(), 1u);
    }
}

// Stops the server once it has answered `answered` requests.
class StoppingTransport final : public HTTPTransport {
public:
    // The count must be at least 1: it is compared with zero after being lowered, so starting from
    // 0 it would go to -1 and the server would not be stopped. The server is held by reference and
    // has to outlive this transport.
    StoppingTransport(std::shared_ptr<HTTPTransport> inner, LoopbackHTTPServer& server, int answered)
        : inner_(std::move(inner)), server_(server), left_(answered) {}
    HTTPResponse send(const HTTPRequest& request, std::stop_token stop) override {
        HTTPResponse response = inner_->send(request, stop);
        // Counting after the inner send returns means the answer is already complete when the
        // server goes away, so only the next request fails. A send that throws does not reach this
        // line and is not counted. The counter is a plain int, which suits a source sending one
        // request after another.
        if (--left_ == 0) server_.stop();
        return response;
    }

private:
    std::shared_ptr<HTTPTransport> inner_;
    LoopbackHTTPServer& server_;
    int left_;
};

TEST_F(LLMSourceServerTest, AServerStoppedMidRunKeepsTheEarlierCandidates) {
    // Two one-time answers for four numbers, matching the 2 given to StoppingTransport below. The
    // names differ, so the result also shows the candidates in the order of the handles.
    server.answerOnce("POST", "/v1/chat/completions", LoopbackAnswer::json(200, completion(R"({"name": "Ann Berg"})")));
    server.answerOnce("POST", "/v1/chat/completions", LoopbackAnswer::json(200, completion(R"({"name": "Bo Lind"})")));
    std::map<std::string, std::vector<ConversationLine>> windows;
    std::vector<EnrichmentHandle> handles;
    for (const std::string number : {"+15551230001", "+15551230002", "+15551230003", "+15551230004"}) {
        windows[number] = twoLines();
        handles.push_back(phoneHandle(number));
    }
    LLMSource place(configuration(), windows, std::make_shared<StoppingTransport>(transport, server, 2), log);
    const SourceOutcome outcome = place.lookUp(handles, {});
    // A failed status does not discard what was found before it: the candidates of the first two
    // numbers stay in the outcome.
    EXPECT_EQ(outcome.status, SourceStatus::failed(
                                  "The language model did not answer; check its address (Settings \u203A Names) and "
                                  "that it is running."));
    ASSERT_EQ(outcome.candidates.size(), 2u);
    EXPECT_EQ(outcome.candidates[0].name, "Ann Berg");
    EXPECT_EQ(outcome.candidates[1].name, "Bo Lind");
    // Two answered numbers and the one that met the closed server make 3; the fourth is not tried.
    // The request that failed is counted too.
    EXPECT_EQ(outcome.handlesLookedUp, 3);
    EXPECT_EQ(outcome.requests, 3);
    // A request that got no response still leaves a line, with the failure in place of the status.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"llm POST 127.0.0.1 200", "llm POST 127.0.0.1 200",
                                                      "llm POST 127.0.0.1 failed before a response"}));
}

TEST_F(LLMSourceServerTest, AStopBeforeTheFirstRequestEndsThePlaceAsStopped) {
    server.answer("POST", "/v1/chat/completions", LoopbackAnswer::json(200, completion(R"({"name": "Ann Berg"})")));
    std::stop_source stop;
    // The stop is requested before lookUp begins, so the token has to be looked at before the
    // first send. Otherwise the server, which has an answer ready, would record a request.
    stop.request_stop();
    LLMSource place = source({{"+15551230001", twoLines()}});
    const SourceOutcome outcome = place.lookUp({phoneHandle("+15551230001")}, stop.get_token());
    EXPECT_EQ(outcome.status, SourceStatus::failed("Stopped before the language model answered."));
    EXPECT_TRUE(server.requests().empty());
}

// Each way a model can fail a run says what happened in a sentence of its own, against a real
// server on this computer through the program's own transport: a stop while the model thinks, an
// answer past the time limit, an answer over the size limit, nothing listening, and answers that
// came but never in the shape asked for.
// An answer is held to the number asked: one about another number gives nothing, one name for
// every number is refused on each, and a run in which every name was refused says so.
TEST_F(LLMSourceServerTest, AnAnswerIsUsedOnlyForTheNumberAsked) {
    // The sentence for a run in which no name survived. When some did, the rows below expect the
    // other form, which counts the names given and those left out.
    const auto refused = [](const std::string& reasons) {
        return "The language model answered, but none of the names it gave could be used: " + reasons +
               "; a different model may do better (Settings \u203A Names).";
    };
    // The order matters: the first number is the one that the rows write as (415) 555-0101, and
    // answers are handed out in this order.
    const std::vector<std::string> numbers{"+14155550101", "+14155550102", "+14155550103", "+14155550104"};
    struct Case {
        std::string label;
        std::vector<std::string> answers;  // one per number, in order; the last for the numbers after
        std::vector<std::string> named;    // the names kept, in order
        SourceStatus status;
    };
    const auto answer = [](const std::string& object) { return completion(object); };
    // A name is counted under one reason only. In "the number asked, written another way" the same
    // answer goes to four numbers: it fits the first, and the other three are refused for naming
    // another number, not for sharing a name. In "one name for every number" the lower-case
    // spelling fails as no person's name, which leaves three alike. Three numbers sharing a name
    // lose it on each, while two may keep it, since one person can have two numbers.
    const std::vector<Case> cases{
        {"another number in the answer's number",
         {answer(R"({"name": "Zed Quinn", "number": "+14155550123", "justification": "Signs as Zed."})")},
         {},
         SourceStatus::ran({refused("4 named another number or address")})},
        {"another number in the justification",
         {answer(R"({"name": "Zed Quinn", "justification": "The name belongs to (415) 555-0123, not this one."})")},
         {},
         SourceStatus::ran({refused("4 named another number or address")})},
        {"an e-mail address in the justification",
         {answer(R"({"name": "Zed Quinn", "justification": "From zed@example.com's signature."})")},
         {},
         SourceStatus::ran({refused("4 named another number or address")})},
        {"the number asked, written another way",
         {answer(R"({"name": "Ann Berg", "number": "(415) 555-0101", "justification": "Them at 415-555-0101 signs."})")},
         {"Ann Berg"},
         SourceStatus::ran({"The language model gave 4 names; 3 could not be used: 3 named another number or address."})},
        {"a date is no number",
         {answer(R"({"name": "Ann Berg", "justification": "Signed on 2026-12-01 at 10:30."})"), answer(R"({"name": null})")},
         {"Ann Berg"},
         SourceStatus::ran()},
        {"one name for every number",
         {answer(R"({"name": "Zed Quinn"})"), answer(R"({"name": "Zed Quinn"})"), answer(R"({"name": "zed quinn"})"),
          answer(R"({"name": "Zed Quinn"})")},
         {},
         SourceStatus::ran({refused("1 was no person's name and 3 were given for several numbers")})},
        {"one name for three, another kept",
         {answer(R"({"name": "Zed Quinn"})"), answer(R"({"name": "Zed Quinn"})"), answer(R"({"name": "Zed Quinn"})"),
          answer(R"({"name": "Ann Berg"})")},
         {"Ann Berg"},
         SourceStatus::ran({"The language model gave 4 names; 3 could not be used: 3 were given for several numbers."})},
        {"one name for two numbers of one person",
         {answer(R"({"name": "Ann Berg"})"), answer(R"({"name": "Ann Berg"})"), answer(R"({"name": null})"),
          answer(R"({"name": null})")},
         {"Ann Berg", "Ann Berg"},
         SourceStatus::ran()},
        {"names that are numbers",
         {answer(R"({"name": "+14155550101"})"), answer(R"({"name": "+14155550102"})"),
          answer(R"({"name": "+14155550103"})"), answer(R"({"name": "+14155550104"})")},
         {},
         SourceStatus::ran({refused("4 were no person's name")})},
        {"no names at all is no refusal", {answer(R"({"name": null})")}, {}, SourceStatus::ran()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackHTTPServer model;
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            // The last answer is repeated for the numbers left over: with two answers, numbers 0
            // to 3 get answers 0, 1, 1, 1. A row needs at least one answer, because size() - 1 on
            // an empty list wraps round and the index would run past the end.
            model.answerOnce("POST", "/v1/chat/completions",
                             LoopbackAnswer::json(200, c.answers[std::min(k, c.answers.size() - 1)]));
        }
        std::map<std::string, std::vector<ConversationLine>> windows;
        std::vector<EnrichmentHandle> handles;
        // The windows need two lines each; a skipped number would take no answer and shift the
        // later answers onto the wrong numbers.
        for (const std::string& number : numbers) {
            windows[number] = twoLines();
            handles.push_back(phoneHandle(number));
        }
        LLMSource place(LLMConfiguration(model.baseURL() + "/v1", "fake-model", std::nullopt, 30), windows, transport,
                        log);
        const SourceOutcome outcome = place.lookUp(handles, {});
        std::vector<std::string> named;
        for (const NameCandidate& candidate : outcome.candidates) named.push_back(candidate.name);
        EXPECT_EQ(named, c.named);
        EXPECT_EQ(outcome.status, c.status);
        // Refusing a name does not end the run, so the four numbers are asked about even in rows
        // where nothing is kept.
        EXPECT_EQ(outcome.requests, 4);
    }
}

// A model's run over as many numbers as it has answers, one answer a number, with `owner` as
// the owner's country's way of writing numbers.
struct ModelRun {
    // The names kept, in the order of the handles; the refused ones show only as counts in the
    // status.
    std::vector<std::string> named;
    SourceStatus status;
};
// Starts a server of its own, queues the answers and passes the handles in the same order, so the
// pairing rests on position. Use distinct numbers, since the windows are keyed by them. The
// owner's normalizer goes to LLMSource as its last argument, so national forms can be read by the
// owner's country as well as by that of the number asked.
ModelRun runModel(const std::vector<std::pair<std::string, std::string>>& numbersAndAnswers,
                  const messagesource::PhoneNumberNormalizer& owner) {
    LoopbackHTTPServer model;
    std::map<std::string, std::vector<ConversationLine>> windows;
    std::vector<EnrichmentHandle> handles;
    for (const auto& [number, answer] : numbersAndAnswers) {
        model.answerOnce("POST", "/v1/chat/completions", LoopbackAnswer::json(200, completion(answer)));
        windows[number] = {{false, "Hi, it's me"}, {true, "Hi!"}};
        handles.push_back(phoneHandle(number));
    }
    LLMSource place(LLMConfiguration(model.baseURL() + "/v1", "fake-model", std::nullopt, 30), windows,
                    std::make_shared<CurlTransport>(30.0), std::make_shared<MemoryEnrichmentLog>(), owner);
    const SourceOutcome outcome = place.lookUp(handles, {});
    // Checks that each number led to one request, without which an answer could have been judged
    // for the wrong number. The failure is reported against the caller's trace and the run is
    // still returned.
    EXPECT_EQ(outcome.requests, static_cast<std::int64_t>(numbersAndAnswers.size()));
    ModelRun run{.named = {}, .status = outcome.status};
    for (const NameCandidate& candidate : outcome.candidates) run.named.push_back(candidate.name);
    return run;
}

// Builds the object a model would write. The default justification holds no digits and no address,
// so with it only the name itself can be a reason for refusal. Going through the JSON library
// escapes quotes in names and justifications.
std::string named(const std::string& name, const std::string& justification = "They sign the last line.") {
    return nlohmann::json{{"name", name}, {"justification", justification}}.dump();
}

// A name is judged alike in every script: no capital can mark one written in a script without
// letter case. Where some answers are refused, the run says how many and why.
TEST(LLMSourceScriptsTest, ANameInAnyScriptIsJudgedAlikeAndRefusalsAreCounted) {
    struct Case {
        std::string label;
        std::vector<std::string> answers;  // one a number
        std::vector<std::string> named;
        SourceStatus status;
    };
    // In "the rules hold in every script" a single character, a name with digits, one with a
    // lower-case surname and one wholly in lower case are refused, 4 of 5. In "refusals of each
    // kind" the reasons add up: 1 + 1 + 3 = 5 of 7 names. The singular "1 was" beside the plural
    // "3 were" is part of the expected text. A null name is not counted as a name given, so it
    // adds no note.
    const std::vector<Case> cases{
        {"ten names in ten scripts and languages",
         {named("Ольга Петрова"), named("Zoë Ångström"), named("Νίκος Παπάς"), named("José Núñez"),
          named("Ngozi Okafor"), named("Lê Văn"), named("דוד לוי"), named("سارة علي"), named("王芳"),
          named("מרים Cohen")},
         {"Ольга Петрова", "Zoë Ångström", "Νίκος Παπάς", "José Núñez", "Ngozi Okafor", "Lê Văn", "דוד לוי",
          "سارة علي", "王芳", "מרים Cohen"},
         SourceStatus::ran()},
        {"Thai, Japanese, Korean and Persian", {named("สมชาย ใจดี"), named("さくら"), named("김민준"), named("مریم")},
         {"สมชาย ใจดี", "さくら", "김민준", "مریم"},
         SourceStatus::ran()},
        {"the rules hold in every script",
         {named("王"), named("דוד 12"), named("Anna berg"), named("anna"), named("שרה כהן")},
         {"שרה כהן"},
         SourceStatus::ran({"The language model gave 5 names; 4 could not be used: 4 were no person's name."})},
        {"refusals of each kind, some names used",
         {named("سارة علي"), named("dana ruiz"), named("Zed Quinn", "Signs as Zed at +14155550199."),
          named("Bo Lind"), named("Bo Lind"), named("Bo Lind"), named("王芳")},
         {"سارة علي", "王芳"},
         SourceStatus::ran({"The language model gave 7 names; 5 could not be used: 1 was no person's name, 1 named "
                            "another number or address and 3 were given for several numbers."})},
        {"one refused beside one used",
         {named("דוד לוי"), named("Yael Ben-David", "Signs as Yael, +972 54 123 4567.")},
         {"דוד לוי"},
         SourceStatus::ran({"The language model gave 2 names; 1 could not be used: 1 named another number or "
                            "address."})},
        {"no name is no refusal", {R"({"name": null})", named("王芳")}, {"王芳"}, SourceStatus::ran()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::pair<std::string, std::string>> run;
        for (std::size_t k = 0; k < c.answers.size(); ++k) {
            // The numbers run +14155551000, +14155551001 and so on, so they are distinct and
            // differ from the number quoted in one of the justifications.
            run.emplace_back("+1415555" + std::to_string(1000 + k), c.answers[k]);
        }
        const ModelRun outcome = runModel(run, messagesource::PhoneNumberNormalizer("1"));
        EXPECT_EQ(outcome.named, c.named);
        EXPECT_EQ(outcome.status, c.status);
    }
}

// The number asked, written as its own country or the owner's writes it, is no other number,
// and a date is no number at all: the name is offered. Another number in the same forms is still
// refused.
TEST(LLMSourceScriptsTest, TheNumberAskedInItsNationalFormAndDatesAreNoOtherNumber) {
    // The region sets how the owner writes numbers; the handle's own country is a second way of
    // reading the same digits.
    struct Case {
        std::string handle;
        std::string ownerRegion;
        std::string answer;
        bool offered;
    };
    // Puts the number in its own field, whereas the next helper puts it in the running text of the
    // justification. Both places are searched, and the tables mix the two.
    const auto withNumber = [](const std::string& number) {
        return nlohmann::json{{"name", "Ann Berg"}, {"number", number}, {"justification", "Signs as Ann."}}.dump();
    };
    const auto saying = [](const std::string& justification) { return named("Ann Berg", justification); };
    // For +447700900123 the text "07700 900123" drops its leading 0 and gains +44, which gives the
    // number asked, even when the owner is in the US. Spaces, dots, dashes and brackets between
    // groups do not matter. The refused rows differ only in their last digits, so a comparison by
    // length or prefix would let them through. In the last row a date stands before a real number,
    // and skipping the date must not skip the number with it.
    const std::vector<Case> cases{
        {"+447700900123", "US", withNumber("07700 900123"), true},
        {"+447700900123", "US", saying("Them at 07700 900123 signs as Ann."), true},
        {"+447700900123", "GB", saying("Them (07700-900-123) signs as Ann."), true},
        {"+33612345678", "US", withNumber("06 12 34 56 78"), true},
        {"+33612345678", "DE", saying("Signed as Ann from 06.12.34.56.78."), true},
        {"+4915123456789", "US", withNumber("0151 23456789"), true},
        {"+4915123456789", "FR", saying("Ann, 0151-234-567-89, signs."), true},
        {"+14155550101", "GB", saying("Ann at (415) 555-0101 signs."), true},
        {"+447700900123", "US", saying("Signed as Ann on 01.12.2026"), true},
        {"+447700900123", "US", saying("Signed as Ann on 12-01-2026."), true},
        {"+447700900123", "US", saying("Signed as Ann on 1/12/2026, then 2026-12-02."), true},
        {"+447700900123", "GB", saying("Ann wrote on 01.12.2026 from 07700 900123."), true},
        {"+447700900123", "US", withNumber("07700 900456"), false},
        {"+447700900123", "GB", saying("The name belongs to 07700 900456."), false},
        {"+33612345678", "FR", withNumber("06 12 34 56 79"), false},
        {"+4915123456789", "US", saying("Ann is 0151 23456780."), false},
        {"+447700900123", "US", saying("Ann signs on 01.12.2026 as 020 7946 0958."), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle + " " + c.ownerRegion + " " + c.answer);
        const auto owner = messagesource::PhoneNumberNormalizer::forRegion(c.ownerRegion);
        // The region may be unknown to the normalizer, and the pointer or optional is dereferenced
        // below, so the test ends here in that case.
        ASSERT_TRUE(owner);
        // One number a run, so the rule about a name given for several numbers cannot apply and
        // the row depends on how the digits are read.
        const ModelRun outcome = runModel({{c.handle, c.answer}}, *owner);
        EXPECT_EQ(outcome.named, c.offered ? std::vector<std::string>{"Ann Berg"} : std::vector<std::string>{});
    }
}

// The trunk prefix a country writes before its national numbers is no digit of the number once
// the calling code is written, in brackets or not ("+44 (0)20…" is "+44 20…"), and each country's
// own trunk prefix is the one read ("8" in Russia, "06" in Hungary; Italy keeps its zero). Dates
// and times in an answer, in the ways people write them, are no number. A different number in
// any of these forms is still another number, and so is a compact date that is also a whole
// number where the owner or the number asked writes eight-digit numbers.
TEST(LLMSourceScriptsTest, TrunkDigitsAndDatesInTheModelsAnswerAreReadAsWhatTheyAre) {
    // A row is offered when the digits found in the answer are the number asked or a date or time.
    // One other number anywhere in the answer is enough to refuse it.
    struct Case {
        std::string handle;
        std::string ownerRegion;
        std::string answer;
        bool offered;
    };
    const auto withNumber = [](const std::string& number) {
        return nlohmann::json{{"name", "Ann Berg"}, {"number", number}, {"justification", "Signs as Ann."}}.dump();
    };
    // The name is the same valid one throughout, so a refusal can only come from the
    // justification.
    const auto saying = [](const std::string& justification) { return named("Ann Berg", justification); };
    // "+44 (0)20 7946 0018" loses the 0 and becomes +442079460018. Hungary's "06 30 123 4567"
    // loses both digits of 06 and becomes +36301234567, but Italy's "06 1234 5678" keeps its zero
    // as +390612345678; for the same reason "+39 (0)347 1234567" is not +393471234567. 20240111 is
    // a date, while 20241399 has no month 13 and is read as a number, as is "11 01 2024 5678" with
    // its extra group. For a Danish owner or a Singapore number, 20240111 has the length of a
    // whole number and is refused.
    const std::vector<Case> cases{
        // The trunk digit in brackets after the calling code, in the countries that write one.
        {"+442079460018", "GB", withNumber("+44 (0)20 7946 0018"), true},
        {"+442079460018", "US", saying("Them (+44 (0)20 7946 0018) signs as Ann."), true},
        {"+442079460018", "GB", withNumber("+44(0)2079460018"), true},
        {"+442079460018", "DE", withNumber("0044 (0) 20 7946 0018"), true},
        {"+447700900123", "GB", withNumber("+44 07700 900123"), true},
        {"+4930901820", "DE", withNumber("+49 (0)30 901820"), true},
        {"+33612345678", "FR", saying("Ann signs from +33 (0)6 12 34 56 78."), true},
        {"+41446681800", "CH", withNumber("+41 (0)44 668 18 00"), true},
        {"+31612345678", "NL", withNumber("+31 (0)6 1234 5678"), true},
        {"+61412345678", "AU", withNumber("+61 (0)412 345 678"), true},
        {"+819012345678", "JP", withNumber("+81 (0)90-1234-5678"), true},
        {"+353871234567", "IE", withNumber("+353 (0)87 123 4567"), true},
        {"+27821234567", "ZA", withNumber("+27 (0)82 123 4567"), true},
        {"+919876543210", "IN", withNumber("+91 (0)98765 43210"), true},
        {"+5511912345678", "BR", withNumber("+55 (0)11 91234-5678"), true},
        // Other countries' own trunk prefixes, at home and in brackets.
        {"+74951234567", "RU", withNumber("8 (495) 123-45-67"), true},
        {"+74951234567", "US", withNumber("+7 (8) 495 123 45 67"), true},
        {"+74951234567", "RU", withNumber("+7 (495) 123-45-67"), true},
        {"+36301234567", "HU", withNumber("06 30 123 4567"), true},
        {"+36301234567", "GB", withNumber("+36 (06) 30 123 4567"), true},
        {"+390612345678", "IT", withNumber("06 1234 5678"), true},
        {"+390612345678", "GB", withNumber("+39 (0)6 1234 5678"), true},
        {"+525512345678", "MX", withNumber("+52 1 55 1234 5678"), true},
        {"+34612345678", "ES", withNumber("612 34 56 78"), true},
        // Another number in the same forms is another number.
        {"+442079460018", "GB", withNumber("+44 (0)20 7946 0019"), false},
        {"+442079460018", "US", saying("Ann is at +44 (0)20 7946 0958."), false},
        {"+447700900123", "GB", withNumber("+44 07700 900124"), false},
        {"+4930901820", "DE", withNumber("+49 (0)30 901821"), false},
        {"+74951234567", "RU", withNumber("8 (495) 123-45-68"), false},
        {"+74951234567", "RU", withNumber("+7 (8) 495 123 45 68"), false},
        {"+36301234567", "HU", withNumber("06 30 123 4568"), false},
        // Italy's zero is part of the number, in brackets or not.
        {"+393471234567", "IT", withNumber("+39 (0)347 1234567"), false},
        // Dates and times are no number.
        {"+442079460018", "GB", saying("Ann signed off (2024-01-11 09:30)."), true},
        {"+442079460018", "GB", saying("Signed as Ann, 20240111."), true},
        {"+442079460018", "GB", saying("Signed as Ann on 11 01 2024."), true},
        {"+442079460018", "US", saying("Signed as Ann on 01 11 2024 at 09:30."), true},
        {"+442079460018", "GB", saying("Signed as Ann on 2024 01 11."), true},
        {"+442079460018", "DE", saying("Ann schrieb am 11. 01. 2024 um 09.30 Uhr."), true},
        {"+442079460018", "GB", saying("Signed as Ann on 11/01/2024 09.30."), true},
        {"+442079460018", "GB", saying("Signed as Ann on 11.01.24 09.30."), true},
        {"+442079460018", "GB", saying("Signed as Ann at 2024-01-11T09:30:00Z."), true},
        {"+442079460018", "GB", saying("Signed as Ann at 20240111T093000."), true},
        {"+442079460018", "GB", saying("Signed as Ann, [20240111 0930]."), true},
        {"+442079460018", "GB", saying("Ann, free 09.30-10.30 11/01/2024."), true},
        {"+442079460018", "GB", saying("Ann on 11 01 2024 from +44 (0)20 7946 0018."), true},
        // A number beside a date, or shaped almost like one, is still read as a number.
        {"+442079460018", "GB", saying("Ann on 11 01 2024 gave 07700 900456."), false},
        {"+442079460018", "GB", saying("Ann (2024-01-11) is 020 7946 0958."), false},
        {"+442079460018", "GB", saying("Ann's other line is 20241399."), false},
        {"+442079460018", "GB", saying("Ann's other line is 20 24 01 11."), false},
        {"+442079460018", "GB", saying("Ann's other line is 11 01 2024 5678."), false},
        // A number set with typeset spaces and dashes, or glued to a label, is still a number.
        {"+442079460018", "GB", saying("Ann, +44\u00A0(0)20\u00A07946\u20110018."), true},
        {"+442079460018", "GB", saying("Ann is on 07700\u00A0900456."), false},
        {"+442079460018", "GB", saying("Ann is on 020\u20117946\u20110958."), false},
        {"+442079460018", "GB", saying("Ann is on 020\u20137946\u20130958."), false},
        {"+442079460018", "GB", saying("Ann's number:07700 900456."), false},
        {"+442079460018", "GB", saying("Ann (tel:+447700900456)."), false},
        {"+442079460018", "GB", saying("Ann (tel:+44 (0)20 7946 0018)."), true},
        // Where the owner or the number asked writes eight-digit numbers, a compact date is one.
        {"+4520304050", "DK", saying("Ann is on 20240111 too."), false},
        {"+6591234567", "GB", saying("Ann is on 20240111 too."), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle + " " + c.ownerRegion + " " + c.answer);
        const auto owner = messagesource::PhoneNumberNormalizer::forRegion(c.ownerRegion);
        ASSERT_TRUE(owner);
        const ModelRun outcome = runModel({{c.handle, c.answer}}, *owner);
        // Only the kept names are compared here; the wording of the refusals is covered by the
        // tables that compare the status.
        EXPECT_EQ(outcome.named, c.offered ? std::vector<std::string>{"Ann Berg"} : std::vector<std::string>{});
    }
}

TEST(LLMSourceFailureTest, EachFailureOfTheModelSaysWhatHappened) {
    // The trace below prints the position in this list, counted from 0, so a failure marked 3 is
    // nothingListens.
    enum class Fault { stopWhileWaiting, pastTimeLimit, tooLarge, nothingListens, notJSON, partlyReadable };
    struct Case {
        Fault fault;
        SourceStatus expected;
    };
    const std::string unanswered =
        "The language model did not answer; check its address (Settings \u203A Names) and that it is running.";
    // The first four faults end the run as failed. An answer that arrives but cannot be read does
    // not: the run is ran, with a note when not one answer was readable.
    const Case cases[] = {
        {Fault::stopWhileWaiting, SourceStatus::failed("Stopped before the language model answered.")},
        {Fault::pastTimeLimit,
         SourceStatus::failed("The language model took longer than the time limit to answer, so its answer was left; "
                              "a smaller or faster model may help.")},
        {Fault::tooLarge, SourceStatus::failed("The language model's answer was too large to read, so it was dropped; "
                                               "check the model name (Settings \u203A Names).")},
        {Fault::nothingListens, SourceStatus::failed(unanswered)},
        {Fault::notJSON, SourceStatus::ran({"None of the language model's answers could be read; check that its "
                                            "address ends in /v1 and that it is a chat model (Settings \u203A Names)."})},
        // One answer read, even without a name, is a model that works.
        {Fault::partlyReadable, SourceStatus::ran()},
    };
    const std::vector<ConversationLine> lines{{false, "Hi, it's Ann"}, {true, "Hi Ann"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // Held by pointer so that the nothingListens case can destroy the server before the
        // request is sent.
        auto server = std::make_unique<LoopbackHTTPServer>();
        auto gate = std::make_shared<testsupport::LoopbackGate>();
        // A limit long enough that only the case which shortens it can run into it. The held
        // answer of stopWhileWaiting would otherwise risk being reported as a timeout.
        std::chrono::milliseconds timeout = std::chrono::seconds(60);
        switch (c.fault) {
        case Fault::stopWhileWaiting:
        // Both cases hold back a good answer behind the gate; they differ in whether the stop or
        // the time limit ends the wait. Since the answer would yield a name, an empty candidate
        // list shows that it was not used.
        case Fault::pastTimeLimit: {
            LoopbackAnswer held = LoopbackAnswer::json(200, completion(R"({"name": "Ann Berg"})"));
            held.gate = gate;
            server->answer("POST", "/v1/chat/completions", held);
            // Short, to keep the test quick; the answer cannot arrive earlier, because the gate is
            // opened only after the run.
            if (c.fault == Fault::pastTimeLimit) timeout = std::chrono::milliseconds(300);
            break;
        }
        case Fault::tooLarge:
            // The content alone is 1024 bytes over the transport's limit, so the body is too large
            // whatever the JSON around it adds.
            server->answer("POST", "/v1/chat/completions",
                           LoopbackAnswer::json(200, completion(std::string(CurlTransport::kBodyLimit + 1024, 'x'))));
            break;
        case Fault::nothingListens: break;
        case Fault::notJSON:
            server->answer("POST", "/v1/chat/completions", LoopbackAnswer{.status = 200, .body = "<html>busy</html>"});
            break;
        case Fault::partlyReadable:
            // The first number gets an unreadable page and the second a readable answer without a
            // name. That one answer is enough to drop the note about unreadable answers.
            server->answerOnce("POST", "/v1/chat/completions", LoopbackAnswer{.status = 200, .body = "<html>busy</html>"});
            server->answer("POST", "/v1/chat/completions", LoopbackAnswer::json(200, completion(R"({"name": null})")));
            break;
        }
        // Read the address before the server may be destroyed on the next line; the port is then
        // closed, and the request finds nothing listening.
        const std::string base = server->baseURL() + "/v1";
        if (c.fault == Fault::nothingListens) server.reset();
        auto transport = std::make_shared<CurlTransport>(CurlTransport::Options{.timeout = timeout});
        auto log = std::make_shared<MemoryEnrichmentLog>();
        LLMSource place(LLMConfiguration(base, "llama3.1:8b", std::nullopt, 30),
                        {{"+15551230001", lines}, {"+15551230002", lines}}, transport, log);
        std::stop_source stop;
        // Declared after the stop source and the server because its thread uses both by reference.
        // A jthread joins when destroyed, and locals are destroyed in reverse order, so the thread
        // has ended before either of them goes.
        std::jthread stopper;
        if (c.fault == Fault::stopWhileWaiting) {
            // The owner presses Stop once the model has the request.
            stopper = std::jthread([&] {
                // Waiting for the request to arrive puts the stop in the middle of the wait for an
                // answer, unlike the test that stops before anything is sent. If no request comes,
                // no stop is made.
                if (server->waitForRequests(1)) stop.request_stop();
            });
        }
        const SourceOutcome outcome =
            place.lookUp({phoneHandle("+15551230001"), phoneHandle("+15551230002")}, stop.get_token());
        // Opened only once lookUp has returned, so the held answer cannot slip in, and then
        // released so that the server is not left holding it when the round ends.
        gate->open();
        EXPECT_EQ(outcome.status, c.expected);
        EXPECT_TRUE(outcome.candidates.empty());
        const bool answered = c.fault == Fault::notJSON || c.fault == Fault::partlyReadable;
        // After an unreadable answer with status 200 the run goes on to the second number, which
        // gives 2. The other faults end it at the first, and the interrupted or failed request is
        // still counted.
        EXPECT_EQ(outcome.requests, answered ? 2 : 1);
    }
}

TEST_F(LLMSourceServerTest, ConnectionCheckGivesEveryResult) {
    std::string sevenIDs = R"({"object":"list","data":[)";
    // Seven entries, with a comma before each but the first, to have more models than the message
    // will show.
    for (int i = 1; i <= 7; ++i) sevenIDs += std::string(i == 1 ? "" : ",") + R"({"id":"model-)" + std::to_string(i) + R"(","object":"model"})";
    sevenIDs += "]}";
    // An empty message means that the wording is not compared in that row, since an earlier row of
    // the same kind covers it.
    struct Case {
        int status;
        std::string body;
        Result expected;
        std::string message;
    };
    // The result keeps the seven model names, but its message stops after five. Names are compared
    // with regard to case, so "LLAMA3.1:8B" is listed and still no match. Entries whose id is
    // missing or not a string are passed over, while an entry that is not an object makes the list
    // unreadable. An empty list is readable and has a sentence of its own. 401 and 403 speak of
    // the key, and other codes are plain HTTP errors, including 201 with a good list.
    const std::vector<Case> cases{
        {200, R"({"object":"list","data":[{"id":"gpt-4o"},{"id":"llama3.1:8b"}]})", Result::ready(),
         "Connected. The model is available."},
        {200, R"({"data":[{"id":7},{"id":null},{"object":"model"},{"id":"llama3.1:8b"}]})", Result::ready(),
         "Connected. The model is available."},
        {200, R"({"data":[]})", Result::modelNotListed({}),
         "Connected, but the endpoint lists no models. Check the model name."},
        {200, R"({"data":[{"id":"LLAMA3.1:8B"}]})", Result::modelNotListed({"LLAMA3.1:8B"}),
         "Connected, but that model is not listed. The endpoint has: LLAMA3.1:8B."},
        {200, sevenIDs,
         Result::modelNotListed({"model-1", "model-2", "model-3", "model-4", "model-5", "model-6", "model-7"}),
         "Connected, but that model is not listed. The endpoint has: model-1, model-2, model-3, model-4, model-5."},
        {200, "<html><body>Welcome</body></html>", Result::unreadable(),
         "The endpoint answered, but not with a model list. Check that the address ends in /v1."},
        {200, R"([{"id":"llama3.1:8b"}])", Result::unreadable(), ""},
        {200, R"({"object":"list"})", Result::unreadable(), ""},
        {200, R"({"data":{"id":"llama3.1:8b"}})", Result::unreadable(), ""},
        {200, R"({"data":["llama3.1:8b"]})", Result::unreadable(), ""},
        {401, R"({"error":"bad key"})", Result::keyRefused(401), "The endpoint refused the key (HTTP 401). Check the API key."},
        {403, "", Result::keyRefused(403), "The endpoint refused the key (HTTP 403). Check the API key."},
        {400, "", Result::httpError(400), "The endpoint answered with HTTP 400."},
        {402, "", Result::httpError(402), "The endpoint answered with HTTP 402."},
        {404, "", Result::httpError(404), "The endpoint answered with HTTP 404."},
        {500, "", Result::httpError(500), "The endpoint answered with HTTP 500."},
        {201, R"({"data":[{"id":"llama3.1:8b"}]})", Result::httpError(201), "The endpoint answered with HTTP 201."},
    };
    for (const Case& c : cases) {
        // One answer is queued just before each check, so a row cannot receive the answer meant
        // for another.
        server.answerOnce("GET", "/v1/models", LoopbackAnswer::json(c.status, c.body));
        const Result result = LLMConnectionCheck::run(configuration(), *transport, *log);
        EXPECT_EQ(result, c.expected) << c.body;
        if (!c.message.empty()) {
            EXPECT_EQ(result.message(), c.message);
        }
        EXPECT_EQ(result.isReady(), c.expected.kind() == Result::Kind::ready);
    }
    // Looks back over the requests of the whole table: the check asks by GET with no body, and
    // without a key it sends no authorization header.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.body, std::nullopt);
        EXPECT_EQ(request.headers.count("authorization"), 0u);
    }
    EXPECT_EQ(log->lines().front(), "llm GET 127.0.0.1 models 200");
}

TEST_F(LLMSourceServerTest, ConnectionCheckSendsTheKeyOnlyWhenThereIsOneAndNeverLogsIt) {
    server.answer("GET", "/v1/models", LoopbackAnswer::json(200, R"({"data":[{"id":"llama3.1:8b"}]})"));
    const std::string key = "sk-proj-0123456789abcdef";
    // Here the key is given, so the header must be there; the request is then read back from the
    // server to see its exact form.
    EXPECT_EQ(LLMConnectionCheck::run(configuration(Secret(key)), *transport, *log), Result::ready());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer " + key);

    // The second check goes to the same address with nothing behind it any more. The log is kept
    // across both checks, so it holds a successful and a failed line for the search below.
    server.stop();
    const Result result = LLMConnectionCheck::run(configuration(Secret(key)), *transport, *log);
    EXPECT_EQ(result, Result::unreachable());
    EXPECT_EQ(result.message(), "Nothing answered at that address. Check that the model server is running.");
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"llm GET 127.0.0.1 models 200",
                                                      "llm GET 127.0.0.1 models failed before a response"}));
    // The lines are already compared in full above; this search states the rule on its own, so it
    // still holds if the format of the lines and their expected text are changed.
    for (const std::string& line : log->lines()) EXPECT_EQ(line.find(key), std::string::npos);
}

}  // namespace
}  // namespace cobaltmere::enrichment
