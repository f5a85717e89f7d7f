/*
 * Drives the MCP server from HTTP request to HTTP response, mostly by calling handle directly and
 * in the last test through a listener on a real socket. A request passes the guard, then the
 * JSON-RPC checks, then the method; a tool call goes on through its own checks to a fake tool. The
 * fixture supplies everything the server asks for through callbacks: callers, archive reader,
 * pause switch and clock. Tests therefore change fixture state between calls and read the effects
 * in the reply, the activity log and the list of touched connections. Fakes and port must be set
 * before server() is called.
 */
#include "MCP/MCPListener.h"
#include "MCP/MCPServer.h"

#include "Archive/Search/CancellationError.h"
#include "SocketClient.h"
#include "TestDoubles.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <mutex>
#include <thread>

namespace cobaltmere::mcp {
namespace {

using namespace std::chrono_literals;
using Outcome = MCPActivityEntry::Outcome;

// The full token carries the message_text scope alone, so it can still be denied attachment_files;
// the plain token carries no scope at all.
const std::string kFullToken(64, 'a');
const std::string kPlainToken(64, 'b');
const UUID kFullID = *UUID::fromText("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
const UUID kPlainID = *UUID::fromText("11111111-2222-4333-8444-555555555555");
const std::string kPausedText =
    "Agent access to Cobaltmere is paused. The owner can resume it in Cobaltmere \u203A Settings \u203A Agents.";
// Doubles as the expected order of tools/list and as the ending of the unknown-tool message, so
// adding or reordering a tool changes both expectations.
const std::string kToolNames =
    "archive_status, search_messages, list_conversations, get_conversation, get_message, list_attachments, "
    "find_contact, cleanup_status";

class ServerTest : public ::testing::Test {
protected:
    testing::LogCapture log;
    std::shared_ptr<MCPActivityLog> activity = std::make_shared<MCPActivityLog>(std::nullopt);
    // Every server that a test builds gets this same limiter, so their calls spend from the same
    // bucket for each connection.
    std::shared_ptr<MCPRateLimiter> limiter = std::make_shared<MCPRateLimiter>();
    std::atomic<bool> paused = false;
    // Guards reader, touched and clock inside the callbacks, because handle may run on several
    // threads at once. paused is atomic and needs no lock.
    std::mutex mutex;
    std::shared_ptr<archive::ArchiveReader> reader;
    std::vector<UUID> touched;
    std::unique_ptr<testsupport::FixtureArchive> fixture;
    // Maps a tool name to the function that replaces it. ArchiveTools is built from this map
    // inside server(), so entries belong here before that call.
    std::map<std::string, ArchiveTools::Implementation, std::less<>> fakes;
    std::uint16_t port = 8784;
    // The server's clock; tests move it on.
    Date clock{std::chrono::seconds(1'700'000'000)};

    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex);
        clock += by;
    }

    void openArchive() {
        // The archive is built before the lock is taken, so callbacks wait just for the reader to
        // be swapped in.
        fixture = std::make_unique<testsupport::FixtureArchive>();
        std::lock_guard lock(mutex);
        reader = std::make_shared<archive::ArchiveReader>(fixture->root());
    }

    // Each call makes a new server, but all of them share the fixture's log, limiter, clock and
    // pause switch. The callbacks capture this, so no server may be used after its fixture is
    // gone.
    std::shared_ptr<MCPServer> server(std::int64_t maxResultBytes = MCPLimits::maxResultBytes) {
        MCPServerEnvironment environment;
        environment.port = port;
        environment.authenticate = [](std::string_view token) -> std::optional<MCPCaller> {
            if (token == kFullToken) return MCPCaller(kFullID, "Claude", {MCPScope::messageText});
            if (token == kPlainToken) return MCPCaller(kPlainID, "Plain", {});
            return std::nullopt;
        };
        environment.reader = [this] {
            std::lock_guard lock(mutex);
            // Returns a copy of the shared pointer made under the lock, so a caller keeps its
            // reader alive even if the test clears the member meanwhile.
            return reader;
        };
        environment.isPaused = [this] { return paused.load(); };
        environment.touch = [this](const UUID& id) {
            std::lock_guard lock(mutex);
            touched.push_back(id);
        };
        environment.rateLimiter = limiter;
        environment.maxResultBytes = maxResultBytes;
        environment.now = [this] {
            std::lock_guard lock(mutex);
            return clock;
        };
        return std::make_shared<MCPServer>(environment, activity, std::make_shared<ArchiveTools>(fakes));
    }

    // Builds a request that the guard accepts by default. Entries in extra replace headers of the
    // same name, so {{"Host", "evil.example"}} swaps the good host for a wrong one. Host is
    // written from port at the time of the call and must agree with the port the server was built
    // with.
    HTTPRequestMessage post(std::string body, std::map<std::string, std::string> extra = {},
                            const std::string& token = kFullToken) const {
        std::map<std::string, std::string> headers{{"Host", "127.0.0.1:" + std::to_string(port)},
                                                   {"Authorization", "Bearer " + token},
                                                   {"Content-Type", "application/json"},
                                                   {"User-Agent", "claude-code/1.0 (linux)"}};
        for (auto& [name, value] : extra) headers[name] = value;
        return HTTPRequestMessage("POST", "/mcp", headers, std::move(body));
    }

    // An unparsable body becomes the string value "not JSON", so the helper gives back a value in
    // either case and does not dereference an empty optional.
    static JSONValue body(const HTTPResponseMessage& response) { return JSONValue::parse(response.body).value_or(JSONValue("not JSON")); }

    // Both parameters are pasted in without escaping: name must not contain quotes, and arguments
    // must already be JSON text. An empty arguments leaves the member out altogether, which
    // differs from passing "null".
    static std::string callBody(std::string_view name, std::string_view arguments = "") {
        std::string text = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(name) + "\"";
        if (!arguments.empty()) text += R"(,"arguments":)" + std::string(arguments);
        return text + "}}";
    }
};

TEST_F(ServerTest, AnswersMessageFaultsWithTheirStatusAndBodyAndRecordsNone) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string expected;
        std::map<std::string, std::string> headers = {};
    };
    // Bodies are compared as exact text here, so the expected strings need the server's
    // alphabetical key order. The id is null because none could be taken from such a message.
    const std::string notJSONRPC =
        R"({"error":{"code":-32600,"message":"Invalid request: not a JSON-RPC 2.0 message"},"id":null,"jsonrpc":"2.0"})";
    const std::string batch =
        R"({"error":{"code":-32600,"message":"Batches are not supported; send one message per request"},"id":null,"jsonrpc":"2.0"})";
    // Malformed messages get 400, while an unknown method in a well-formed message gets 200 with
    // the error inside. A missing or null id makes a message a notification, answered with 202 and
    // no body, and a client's reply is treated the same way. The id 0 must come back as 0 and not
    // pass for a missing one. Once the id is valid, an error repeats it, as "no method" does with
    // 7.
    const Case cases[] = {
        {"ping", R"({"jsonrpc":"2.0","id":0,"method":"ping"})", 200, R"({"id":0,"jsonrpc":"2.0","result":{}})"},
        {"empty body", "", 400,
         R"({"error":{"code":-32700,"message":"Parse error: the body is not JSON"},"id":null,"jsonrpc":"2.0"})"},
        {"empty batch", "[]", 400, batch},
        {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, batch},
        {"number", "5", 400, notJSONRPC},
        {"string", "\"x\"", 400, notJSONRPC},
        {"empty object", "{}", 400, notJSONRPC},
        {"version 1.0", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, notJSONRPC},
        {"boolean id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", 400,
         R"({"error":{"code":-32600,"message":"Invalid request: id must be a string or an integer"},"id":null,"jsonrpc":"2.0"})"},
        {"no method", R"({"jsonrpc":"2.0","id":7})", 400,
         R"({"error":{"code":-32600,"message":"Invalid request: no method"},"id":7,"jsonrpc":"2.0"})"},
        {"client reply", R"({"jsonrpc":"2.0","id":7,"result":{}})", 202, ""},
        {"notification call", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"archive_status"}})", 202, ""},
        {"null id call", R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"archive_status"}})", 202, ""},
        {"unknown method", R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})", 200,
         R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":"a","jsonrpc":"2.0"})"},
        {"listed protocol version", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200,
         R"({"id":1,"jsonrpc":"2.0","result":{}})", {{"MCP-Protocol-Version", "2024-11-05"}}},
        {"unknown protocol version", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 400,
         R"({"error":{"code":-32600,"message":"Unsupported MCP-Protocol-Version 2024-11-06; this server speaks 2025-06-18, 2025-03-26, 2024-11-05"},"id":null,"jsonrpc":"2.0"})",
         {{"MCP-Protocol-Version", "2024-11-06"}}},
    };
    // Two cases name archive_status without a usable id. This flag shows that their 202 means the
    // tool was not run, and not just that its result was dropped.
    bool ran = false;
    fakes["archive_status"] = [&](const MCPArguments&, const ArchiveToolContext&) {
        ran = true;
        return MCPToolOutput{JSONValue::object({}), 0};
    };
    // With an archive open and a fake in place, a lack of archive cannot be the reason why the
    // tool stays unused.
    openArchive();
    const auto endpoint = server();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto response = endpoint->handle(post(test.body, test.headers));
        EXPECT_EQ(response.status, test.status);
        EXPECT_EQ(response.body, test.expected);
        if (test.status == 202) {
            EXPECT_TRUE(response.headers.empty());
        }
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(activity->entries().empty());
    // Every request that passed the guard counted as use, the refused protocol version included.
    EXPECT_EQ(touched, std::vector<UUID>(std::size(cases), kFullID));
}

TEST_F(ServerTest, InitializeAndToolsListAnswerAndAreRecorded) {
    const auto endpoint = server();
    struct Case {
        std::string params;
        std::string version;
    };
    // A supported version is echoed. An unknown one, a number in place of a string, and params
    // that are not an object all fall back to 2025-06-18 instead of failing.
    for (const Case& test : {Case{R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
                             Case{R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
                             Case{R"({"protocolVersion":20250326})", "2025-06-18"}, Case{"[]", "2025-06-18"}}) {
        const auto reply = body(endpoint->handle(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + test.params + "}")));
        const JSONValue* result = reply.member("result");
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(*result->member("protocolVersion"), JSONValue(test.version));
        EXPECT_EQ(result->member("capabilities")->encodedString(), R"({"tools":{"listChanged":false}})");
        EXPECT_EQ(*result->member("serverInfo")->member("name"), JSONValue("cobaltmere"));
        EXPECT_EQ(*result->member("serverInfo")->member("title"), JSONValue("Cobaltmere"));
        const std::string& instructions = *result->member("instructions")->stringValue();
        // size() counts bytes, so any edit that changes the length of the instructions must change
        // this number too.
        EXPECT_EQ(instructions.size(), 661u);
        EXPECT_TRUE(instructions.starts_with("Cobaltmere is the owner's private archive"));
    }
    // An empty version and a build variable that was never filled in both fall back to 0.0.0; a
    // real version passes unchanged.
    EXPECT_EQ(MCPServerInfo::version(""), "0.0.0");
    EXPECT_EQ(MCPServerInfo::version("$(MARKETING_VERSION)"), "0.0.0");
    EXPECT_EQ(MCPServerInfo::version("1.2.3"), "1.2.3");

    // The cursor is ignored: the whole list comes back in one answer and the request is not an
    // error.
    const auto list = body(endpoint->handle(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})")));
    std::string names;
    for (const auto& tool : *list.member("result")->member("tools")->arrayValue()) {
        names += (names.empty() ? "" : ", ") + *tool.member("name")->stringValue();
        const std::string& description = *tool.member("description")->stringValue();
        EXPECT_TRUE(description.ends_with("anything."));
        // The first and last positions agree as long as the phrase is not repeated within a
        // description.
        EXPECT_EQ(description.find("Read-only:"), description.rfind("Read-only:"));
        EXPECT_EQ(tool.member("annotations")->encodedString(),
                  R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true,"title":)" +
                      tool.member("title")->encodedString() + "}");
    }
    EXPECT_EQ(names, kToolNames);
    const auto& tools = *list.member("result")->member("tools")->arrayValue();
    // The indexes follow kToolNames: 0 is archive_status, which takes no arguments, and 1 is
    // search_messages, which requires query.
    EXPECT_EQ(tools[0].member("inputSchema")->encodedString(), R"({"additionalProperties":false,"properties":{},"type":"object"})");
    EXPECT_EQ(tools[1].member("inputSchema")->member("required")->encodedString(), R"(["query"])");

    const auto entries = activity->entries();
    // Four initialize calls and one tools/list make five entries. The log lists the newest first,
    // so index 0 is tools/list, whose count is the number of tools listed. The client name is the
    // User-Agent up to its first space.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].action, "tools/list");
    EXPECT_EQ(entries[0].resultCount, 8);
    EXPECT_EQ(entries[0].client, "claude-code/1.0");
    EXPECT_EQ(entries[0].connection, "Claude");
    EXPECT_EQ(entries[1].action, "initialize");
    EXPECT_EQ(entries[1].resultCount, std::nullopt);
}

TEST_F(ServerTest, RefusalsAreRecordedOncePerRunButNotForTheirMethod) {
    const auto endpoint = server();
    const std::string wrong(64, 'c');
    // The token is well formed but unknown, and the clock stands still, so three equal refusals
    // fall into one run and leave one entry.
    for (int index = 0; index < 3; ++index) EXPECT_EQ(endpoint->handle(post("{}", {}, wrong)).status, 401);
    auto get = post("{}");
    get.method = "GET";
    // A wrong method is refused with 405 yet leaves no entry, so the log still holds just the one
    // from the 401 run.
    EXPECT_EQ(endpoint->handle(get).status, 405);
    ASSERT_EQ(activity->entries().size(), 1u);
    const auto first = activity->entries().front();
    EXPECT_EQ(first.action, "Refused: missing or wrong token");
    EXPECT_EQ(first.outcome, Outcome::refused);
    // No caller was identified, so the entry cannot name a connection.
    EXPECT_EQ(first.connectionID, std::nullopt);
    EXPECT_EQ(first.milliseconds, 0);

    // A different refusal ends the run. The 401 that follows therefore gets an entry of its own,
    // although no time has passed since the first one.
    EXPECT_EQ(endpoint->handle(post("{}", {{"Host", "evil.example"}})).status, 403);
    EXPECT_EQ(endpoint->handle(post("{}", {}, wrong)).status, 401);
    std::vector<std::string> actions;
    for (const auto& entry : activity->entries()) actions.push_back(entry.action);
    EXPECT_EQ(actions, (std::vector<std::string>{"Refused: missing or wrong token", "Refused: wrong host",
                                                 "Refused: missing or wrong token"}));
    // A request that the guard refuses does not count as use of any connection.
    EXPECT_TRUE(touched.empty());
}

TEST_F(ServerTest, ARunOfTheSameRefusalAddsAnEntryEveryTenSeconds) {
    const auto endpoint = server();
    const std::string wrong(64, 'c');
    // Gives the age of each entry in whole seconds after the clock's starting value, in the log's
    // own order.
    const auto refusals = [&] {
        std::vector<std::int64_t> seconds;
        for (const auto& entry : activity->entries()) {
            seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(entry.date - Date(std::chrono::seconds(
                                                                                    1'700'000'000))).count());
        }
        return seconds;
    };
    EXPECT_EQ(endpoint->handle(post("{}", {}, wrong)).status, 401);
    advance(std::chrono::milliseconds(9'999));
    EXPECT_EQ(endpoint->handle(post("{}", {}, wrong)).status, 401);
    EXPECT_EQ(refusals(), (std::vector<std::int64_t>{0})) << "within ten seconds of the first";
    // Now 11 s after the first entry but about 1 s after the refusal that was left out. An entry
    // appears, so a refusal that is left out does not extend the window.
    advance(std::chrono::milliseconds(1'001));
    EXPECT_EQ(endpoint->handle(post("{}", {}, wrong)).status, 401);
    // Newest first: the window runs from the last entry, 11 s after the first.
    EXPECT_EQ(refusals(), (std::vector<std::int64_t>{11, 0}));
    // The clock reads 20 s, which is 9 s after the entry at 11 s, so nothing is added. Windows
    // counted in fixed steps from the first entry would have let this one in.
    advance(std::chrono::milliseconds(9'000));
    EXPECT_EQ(endpoint->handle(post("{}", {}, wrong)).status, 401);
    EXPECT_EQ(refusals(), (std::vector<std::int64_t>{11, 0}));
}

TEST_F(ServerTest, ToolCallsAnswerInThePipelineOrderWithOneEntryEach) {
    // Each fake ends in its own way: a result, a tool error, an unrelated exception, a
    // cancellation, or a scope demanded by an argument. Together they cover how the server turns
    // the outcome of a tool into a reply and a log entry.
    fakes["archive_status"] = [](const MCPArguments&, const ArchiveToolContext& context) {
        return MCPToolOutput{JSONValue::object({{"caller", context.caller.name}, {"ok", true}}), 3};
    };
    fakes["find_contact"] = [](const MCPArguments&, const ArchiveToolContext&) -> MCPToolOutput {
        throw MCPToolError("Nothing to search for.");
    };
    fakes["list_conversations"] = [](const MCPArguments&, const ArchiveToolContext&) -> MCPToolOutput {
        // This text must not reach the client: the matching case expects a general sentence,
        // whereas the message of an MCPToolError is passed on word for word.
        throw std::runtime_error("disk I/O error");
    };
    fakes["cleanup_status"] = [](const MCPArguments&, const ArchiveToolContext&) -> MCPToolOutput {
        throw search::CancellationError();
    };
    fakes["list_attachments"] = [](const MCPArguments& arguments, const ArchiveToolContext& context) -> MCPToolOutput {
        // The scope depends on an argument, so the tool itself raises the demand while it runs.
        // The full token lacks attachment_files, which makes this a denial.
        if (arguments.boolean("include_file_paths").value_or(false)) {
            throw MCPScopeRequired(MCPScope::attachmentFiles, "list_attachments with include_file_paths", context.caller.name);
        }
        return {JSONValue::object({}), 0};
    };
    const auto endpoint = server();
    const std::string scopeData = R"({"connection":"Plain","grant_in":"Cobaltmere \u203A Settings \u203A Agents","missing_scope":"message_text"})";
    const std::string scopeMessage =
        "get_message needs the message_text scope, which the connection \"Plain\" does not have. The owner can turn on "
        "Full message text for this connection in Cobaltmere \u203A Settings \u203A Agents.";

    struct Case {
        const char* name;
        std::string body;
        bool archiveOpen;
        bool paused;
        std::string token;
        std::string expected;  // the reply's "error" or "result" member
        // No action means that the call must leave no log entry; when action is set, outcome must
        // be set too, because both are dereferenced.
        std::optional<std::string> action;
        std::optional<Outcome> outcome;
    };
    // Failures met while serving a known tool come back as a normal result with isError set, where
    // the model can read them. The error helper below builds the JSON-RPC error object used for
    // faulty calls.
    const auto toolError = [](std::string_view text) {
        return JSONValue::object({{"content", JSONValue::array({JSONValue::object({{"text", text}, {"type", "text"}})})},
                                  {"isError", true}})
            .encodedString();
    };
    const auto error = [](int code, std::string_view message) {
        return JSONValue::object({{"code", code}, {"message", message}}).encodedString();
    };
    // Cases with two faults fix the order: a missing scope is reported even while paused, and the
    // pause is reported even with no archive open. A call without a usable name leaves no entry,
    // and an unknown name is logged as "unknown tool", not by the text the client sent. Tool names
    // are case-sensitive, and an undeclared argument is refused even when its value is null.
    // get_message has no fake here and answers that it is not available.
    const Case cases[] = {
        {"no params", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", true, false, kFullToken,
         error(-32602, "tools/call needs a tool name"), std::nullopt, std::nullopt},
        {"name is a number", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})", true, false, kFullToken,
         error(-32602, "tools/call needs a tool name"), std::nullopt, std::nullopt},
        {"unknown tool", callBody("Search_Messages"), true, false, kFullToken,
         error(-32602, "Unknown tool Search_Messages. Tools: " + kToolNames), "unknown tool", Outcome::toolError},
        {"scope before pause", callBody("get_message", R"({"message_id":1})"), true, true, kPlainToken,
         R"({"code":-32003,"data":)" + JSONValue::parse(scopeData)->encodedString() + R"(,"message":)" +
             JSONValue(scopeMessage).encodedString() + "}",
         "get_message", Outcome::denied},
        {"paused before no archive", callBody("archive_status"), false, true, kFullToken, toolError(kPausedText),
         "archive_status", Outcome::unavailable},
        {"no archive", callBody("archive_status"), false, false, kFullToken,
         toolError("No archive is open in Cobaltmere right now."), "archive_status", Outcome::unavailable},
        {"arguments not an object", callBody("archive_status", "[1]"), true, false, kFullToken,
         error(-32602, "arguments must be an object"), "archive_status", Outcome::toolError},
        {"undeclared argument", callBody("archive_status", R"({"x":null})"), true, false, kFullToken,
         error(-32602, "archive_status has no argument \"x\""), "archive_status", Outcome::toolError},
        {"missing required before scope", callBody("get_message", "{}"), true, false, kFullToken,
         error(-32602, "get_message needs \"message_id\""), "get_message", Outcome::toolError},
        {"tool error", callBody("find_contact", R"({"query":"x"})"), true, false, kFullToken,
         toolError("Nothing to search for."), "find_contact", Outcome::toolError},
        {"other failure", callBody("list_conversations"), true, false, kFullToken,
         toolError("Cobaltmere could not read the archive for this request."), "list_conversations", Outcome::toolError},
        {"cancelled", callBody("cleanup_status"), true, false, kFullToken, toolError("The request was cancelled."),
         "cleanup_status", Outcome::toolError},
        {"argument scope", callBody("list_attachments", R"({"include_file_paths":true})"), true, false, kFullToken,
         R"({"code":-32003,"data":{"connection":"Claude","grant_in":"Cobaltmere \u203A Settings \u203A Agents","missing_scope":"attachment_files"},"message":"list_attachments with include_file_paths needs the attachment_files scope, which the connection \"Claude\" does not have. The owner can turn on Attachment files for this connection in Cobaltmere \u203A Settings \u203A Agents."})",
         "list_attachments", Outcome::denied},
        {"not built yet", callBody("get_message", R"({"message_id":1})"), true, false, kFullToken,
         toolError("get_message is not available in this version of Cobaltmere."), "get_message", Outcome::toolError},
    };
    openArchive();
    // Keeps the reader alive while cases without an archive set the member to null, so later cases
    // can put it back.
    const auto archiveReader = reader;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        {
            std::lock_guard lock(mutex);
            reader = test.archiveOpen ? archiveReader : nullptr;
        }
        paused = test.paused;
        // The log grows over the whole loop, so each case compares with the count taken just
        // before its own call.
        const std::size_t before = activity->entries().size();
        const auto response = endpoint->handle(post(test.body, {}, test.token));
        EXPECT_EQ(response.status, 200);
        const auto reply = body(response);
        EXPECT_EQ(*reply.member("id"), JSONValue(1));
        // The reply holds either error or result; taking whichever is there lets one expected
        // column serve both kinds.
        const JSONValue* member = reply.member("error") != nullptr ? reply.member("error") : reply.member("result");
        ASSERT_NE(member, nullptr);
        // Sending the expected text through the same parser and encoder removes differences in key
        // order and escapes, leaving the content to compare.
        EXPECT_EQ(member->encodedString(), JSONValue::parse(test.expected)->encodedString());
        const auto entries = activity->entries();
        if (!test.action) {
            EXPECT_EQ(entries.size(), before);
            continue;
        }
        ASSERT_EQ(entries.size(), before + 1);
        EXPECT_EQ(entries.front().action, *test.action);
        EXPECT_EQ(entries.front().outcome, *test.outcome);
        EXPECT_EQ(entries.front().resultCount, std::nullopt);
    }

    paused = false;
    // A null arguments member counts as no arguments, unlike the array above, which is refused.
    // The last case left the archive open, so this call reaches the tool.
    const auto success = body(endpoint->handle(post(callBody("archive_status", "null"))));
    const JSONValue* result = success.member("result");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->member("structuredContent")->encodedString(), R"({"caller":"Claude","ok":true})");
    EXPECT_EQ(*result->member("isError"), JSONValue(false));
    const auto& text = *result->member("content")->arrayValue()->front().member("text")->stringValue();
    // The text part repeats structuredContent as indented JSON, for clients that read text alone.
    EXPECT_EQ(text, "{\n  \"caller\": \"Claude\",\n  \"ok\": true\n}");
    EXPECT_EQ(activity->entries().front().outcome, Outcome::ok);
    EXPECT_EQ(activity->entries().front().resultCount, 3);
    EXPECT_EQ(activity->entries().front().connectionID, kFullID);
}

TEST_F(ServerTest, ResultSizeLimitIsInclusiveAndNamesKilobytes) {
    // {"t":"xxx…"} is 8 bytes around the text.
    std::atomic<std::size_t> textBytes = 0;
    fakes["archive_status"] = [&](const MCPArguments&, const ArchiveToolContext&) {
        return MCPToolOutput{JSONValue::object({{"t", std::string(textBytes, 'x')}}), 1};
    };
    openArchive();
    const auto limited = [&](std::int64_t limit, std::size_t size) {
        // 8 is taken off for the wrapping JSON. The subtraction is unsigned, so size must be at
        // least 8 or it wraps round to a huge length.
        textBytes = size - 8;
        return body(server(limit)->handle(post(callBody("archive_status"))));
    };
    // 524,288 is 512 * 1024: a result of exactly the limit passes, and the next call, one byte
    // larger, is refused.
    EXPECT_NE(limited(524'288, 524'288).member("result"), nullptr);
    const auto over = limited(524'288, 524'289);
    EXPECT_EQ(over.member("error")->encodedString(),
              R"({"code":-32013,"message":"The result is larger than 512 KB, the most one call returns. Ask for fewer items with limit, or a narrower range."})");
    EXPECT_EQ(activity->entries().front().outcome, Outcome::limited);
    // A limit of 100 bytes is less than one kilobyte, yet the message says 1 KB and not 0 KB.
    EXPECT_EQ(*limited(100, 101).member("error")->member("message"),
              JSONValue("The result is larger than 1 KB, the most one call returns. Ask for fewer items with limit, or a narrower range."));
}

TEST_F(ServerTest, ThirtySimultaneousCallsPassAndTheThirtyFirstIsLimited) {
    paused = true;  // a limited call while paused gets the limit, and the paused text costs a token too
    const auto endpoint = server();
    // Holds all thirty threads until the last one arrives, so the calls compete for tokens and do
    // not simply follow one another.
    std::barrier start(30);
    std::vector<std::future<JSONValue>> calls;
    for (int index = 0; index < 30; ++index) {
        // launch::async is needed because a deferred call would start inside get(), where it would
        // wait at the barrier for others that had not begun. The futures are declared after the
        // barrier and the server, so their destructors wait for the threads while both still
        // exist.
        calls.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return body(endpoint->handle(post(callBody("archive_status"))));
        }));
    }
    // isError is the paused answer, which proves that the call got past the limiter; a limited
    // call would have no result member.
    for (auto& call : calls) EXPECT_EQ(*call.get().member("result")->member("isError"), JSONValue(true));
    const auto limited = body(endpoint->handle(post(callBody("archive_status"))));
    // The bucket of 30 is empty and 120 calls a minute is 2 a second, so the next token is at most
    // half a second away, rounded up to 1.
    EXPECT_EQ(limited.member("error")->encodedString(),
              R"({"code":-32029,"data":{"retry_after_seconds":1},"message":"Rate limit: the connection \"Claude\" may make 120 tool calls a minute (30 at once). Try again in 1 s."})");
    EXPECT_EQ(activity->entries().front().outcome, Outcome::limited);
    // Thirty paused answers and one limited call: each leaves an entry, even when the calls run at
    // the same time.
    EXPECT_EQ(activity->entries().size(), 31u);
}

TEST_F(ServerTest, GuardAndTransportOverRealSockets) {
    // Must come before server(), which copies the port into its environment; the guard compares it
    // with the Host header.
    port = testing::unusedPort();
    MCPListener::Options options;
    // The idle case sends nothing and waits for this timeout to bring its 408, so a short value
    // keeps the test quick.
    options.readTimeout = 300ms;
    MCPListener listener(port, server(), options);
    listener.start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string auth = "Authorization: Bearer " + kFullToken + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    // Every header passed in must end in a line break of its own, because Content-Length is
    // appended straight after them. Its value comes from the actual body.
    const auto request = [&](std::string start, std::string headers, std::string body) {
        return start + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string expectedPart;
    };
    // Where a case expects just a blank line, the status is the real check. "too large" announces
    // 2,000,000 bytes but sends none, so the 413 must come from the declared length alone.
    // "chunked" is well-formed HTTP, yet it is refused with 400 because the listener does not take
    // bodies in that form.
    const Case cases[] = {
        {"ping", request("POST /mcp HTTP/1.1", host + auth + json, ping), 200,
         "Content-Type: application/json\r\n"},
        {"wrong path", request("POST /api HTTP/1.1", host + auth + json, ping), 404, "\r\n\r\n"},
        {"wrong host", request("POST /mcp HTTP/1.1", "Host: attacker.example\r\n" + auth + json, ping), 403, "\r\n\r\n"},
        {"web page origin", request("POST /mcp HTTP/1.1", host + "Origin: http://attacker.example\r\n" + auth + json, ping),
         403, "\r\n\r\n"},
        {"GET", request("GET /mcp HTTP/1.1", host + auth, ""), 405, "Allow: POST\r\n"},
        {"no token", request("POST /mcp HTTP/1.1", host + json, ping), 401,
         "WWW-Authenticate: Bearer realm=\"cobaltmere\"\r\n"},
        {"wrong content type", request("POST /mcp HTTP/1.1", host + auth + "Content-Type: text/plain\r\n", ping), 415,
         "\r\n\r\n"},
        {"unknown protocol version",
         request("POST /mcp HTTP/1.1", host + auth + json + "MCP-Protocol-Version: 1999-01-01\r\n", ping), 400,
         "Unsupported MCP-Protocol-Version 1999-01-01"},
        {"batch", request("POST /mcp HTTP/1.1", host + auth + json, "[" + ping + "]"), 400, "Batches are not supported"},
        {"notification", request("POST /mcp HTTP/1.1", host + auth + json, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
         202, "Content-Length: 0\r\n"},
        {"unknown method", request("POST /mcp HTTP/1.1", host + auth + json, R"({"jsonrpc":"2.0","id":1,"method":"x/y"})"),
         200, "Method not found: x/y"},
        {"too large", "POST /mcp HTTP/1.1\r\n" + host + auth + json + "Content-Length: 2000000\r\n\r\n", 413,
         "The request is too large.\n"},
        {"chunked", "POST /mcp HTTP/1.1\r\n" + host + auth + json + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         400, "Malformed request.\n"},
        {"idle", "", 408, "Request timeout.\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string response = testing::roundTrip(port, test.bytes);
        EXPECT_EQ(testing::statusOf(response), test.status) << response;
        EXPECT_NE(response.find(test.expectedPart), std::string::npos) << response;
        // The header is expected on refusals and timeouts as well as on good answers, so a client
        // must open a new connection for its next request.
        EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace cobaltmere::mcp
