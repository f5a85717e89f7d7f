/*
 * Tests a bridge that reads JSON-RPC lines on standard input, posts them over HTTP to a local port
 * and writes the replies on standard output. The first suite calls the bridge's functions directly
 * with tables of inputs, without a process or a network. The second runs the real executable
 * through runBridge, which feeds its input, collects both output streams and reports the exit
 * status. Most of those runs talk to an Endpoint listening inside the test process, whose port
 * reaches the child through its environment. The endpoint's handler and the test bodies share the
 * list of recorded requests, so both take its mutex.
 */
#include "Agents/MCPStdioBridge.h"

#include "MCP/MCPListener.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace cobaltmere::app {
namespace {

namespace Bridge = MCPStdioBridge;

TEST(MCPStdioBridge, PortFromEnvironment) {
    // A value counts when the whole of it is a number from 1024 to 65535; anything else falls back
    // to 8784. So "1023" and "70000" miss the range, and " 8785" and "8785x" carry a stray
    // character, while a leading plus is accepted.
    const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
        {std::nullopt, 8784}, {"", 8784},     {"1024", 1024}, {"1023", 8784},   {"80", 8784},
        {"70000", 8784},      {" 8785", 8784}, {"+8785", 8785}, {"8785x", 8784}, {"-8785", 8784},
        {"65535", 65535},     {"port", 8784}};
    for (const auto& [value, expected] : cases) {
        Bridge::Environment environment;
        // An absent value leaves the key out of the map altogether, so a missing variable and an
        // empty one are tested as two different cases.
        if (value) environment[std::string(Bridge::portVariable)] = *value;
        EXPECT_EQ(Bridge::port(environment), expected) << (value ? *value : "(absent)");
    }
}

TEST(MCPStdioBridge, LinesAreCleanedBeforeSending) {
    EXPECT_EQ(Bridge::cleanedLine(" \t{\"id\":1} \t"), "{\"id\":1}");
    EXPECT_EQ(Bridge::cleanedLine(" \t \t"), "");
    // The literal is split because a hex escape takes in every hex digit that follows it: written
    // together, the letter b would become part of the escape. The byte FF cannot occur in UTF-8
    // and becomes U+FFFD, which is EF BF BD.
    EXPECT_EQ(Bridge::cleanedLine("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // E2 82 is a three-byte character cut short. Each of its two bytes gets its own replacement
    // character, not one for the pair.
    EXPECT_EQ(Bridge::cleanedLine("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(Bridge::cleanedLine("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(MCPStdioBridge, RepliesByKind) {
    const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    using E = Bridge::Exchange;
    // The comparison is exact, so the key order matters: nlohmann::json keeps object keys sorted,
    // which puts "error" before "id" before "jsonrpc" whatever order the reply was built in.
    const std::string notAnswering =
        R"({"error":{"code":-32000,"message":"Cobaltmere is not answering on 127.0.0.1:8785. Open Cobaltmere and turn on Settings › Agents › Let AI assistants read the archive."},"id":7,"jsonrpc":"2.0"})";
    struct Case {
        const char* name;
        std::string request;
        E exchange;
        // No value means that the bridge writes nothing at all, which is different from writing an
        // empty line.
        std::optional<std::string> written;
    };
    // The rows fix the order of decisions. A body that parses as JSON is passed on whatever its
    // status, even 401; any other body is replaced by an error of the bridge's own, with a special
    // sentence for 401. The id is copied as it came, be it 7, "abc" or null. An explicit null id
    // still gets a reply, while a message without an id gets none, even when nothing answers.
    const std::vector<Case> cases = {
        {"202 is silence", notification, E{std::string(), 202, false}, std::nullopt},
        {"a JSON body is passed on, on one line", request, E{"{\n  \"id\" : 7,\n  \"result\" : {}\n}", 200, false},
         R"({"id":7,"result":{}})"},
        {"a JSON error with 401 is passed on", request,
         E{R"({"jsonrpc":"2.0","id":7,"error":{"code":-1,"message":"no"}})", 401, false},
         R"({"error":{"code":-1,"message":"no"},"id":7,"jsonrpc":"2.0"})"},
        {"no answer", request, E{std::nullopt, std::nullopt, true}, notAnswering},
        {"no answer to a notification", notification, E{std::nullopt, std::nullopt, true}, std::nullopt},
        {"no answer to a line that is not JSON", "ping", E{std::nullopt, std::nullopt, true}, std::nullopt},
        {"a plain 401", request, E{"Unauthorized.\n", 401, false},
         R"({"error":{"code":-32000,"message":"Cobaltmere refused the token. Copy the current setup from Settings › Agents."},"id":7,"jsonrpc":"2.0"})"},
        {"a plain 413", R"({"id":"abc"})", E{"The request is too large.\n", 413, false},
         R"({"error":{"code":-32000,"message":"Cobaltmere answered HTTP 413."},"id":"abc","jsonrpc":"2.0"})"},
        {"a body that starts like JSON but is not", R"({"id":null})", E{"{oops", 500, false},
         R"({"error":{"code":-32000,"message":"Cobaltmere answered HTTP 500."},"id":null,"jsonrpc":"2.0"})"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(Bridge::reply(test.request, test.exchange, 8785), test.written) << test.name;
    }
}

TEST(MCPStdioBridge, OwnerOfTheListeningSocket) {
    // The tables have the layout of /proc/net/tcp on Linux, with one heading line and then a row
    // for each socket. The third argument of listenerBelongsTo is the IPv4 table and the fourth
    // the IPv6 one.
    const std::string heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // Addresses are hex with the bytes of the IPv4 address reversed: 0100007F reads backwards as
    // 7F 00 00 01, which is 127.0.0.1. State 0A is a listening socket and 01 an established
    // connection.
    const auto row = [](const std::string& local, const std::string& state, int uid) {
        return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
               std::to_string(uid) + "        0 12345 1 0000000000000000 100 0 0 10 0\n";
    };
    // 8785 is 0x2251.
    EXPECT_TRUE(Bridge::listenerBelongsTo(8785, 1000, heading + row("0100007F:2251", "0A", 1000), heading));
    EXPECT_FALSE(Bridge::listenerBelongsTo(8785, 1000, heading + row("0100007F:2251", "0A", 1001), heading));
    // With no matching row the answer is false, so an owner that cannot be found counts the same
    // as a foreign one.
    EXPECT_FALSE(Bridge::listenerBelongsTo(8785, 1000, heading, heading)) << "nobody listens";
    EXPECT_FALSE(Bridge::listenerBelongsTo(8785, 1000, heading + row("0100007F:2251", "01", 1000), heading))
        << "a connection, not a listener";
    // The IPv4 table alone would pass here. The wildcard row of user 1001 in the IPv6 table turns
    // the answer, so one listener of the right user is not enough while another user's could be
    // reached on the same port.
    EXPECT_FALSE(Bridge::listenerBelongsTo(
        8785, 1000, heading + row("0100007F:2251", "0A", 1000),
        heading + row("00000000000000000000000000000000:2251", "0A", 1001)))
        << "another user's wildcard listener may take the connection";
    // 0200007F is 127.0.0.2. Its row has the same port and a foreign user, yet does not count,
    // because the bridge connects to 127.0.0.1.
    EXPECT_TRUE(Bridge::listenerBelongsTo(8785, 1000, heading + row("0100007F:2251", "0A", 1000) +
                                                          row("0200007F:2251", "0A", 1001), heading))
        << "a listener on another loopback address is not reached";
}

// The endpoint of the tests: answers what `answer` says and remembers every request.
struct Endpoint {
    // The handler holds this from recording a request until its answer is made, so calls of
    // `answer` run one at a time. An `answer` must not lock it again.
    std::mutex mutex;
    std::vector<mcp::HTTPRequestMessage> requests;
    // Must be set before start(), since the handler calls it for each request and calling an empty
    // std::function throws.
    std::function<mcp::HTTPResponseMessage(const mcp::HTTPRequestMessage&)> answer;
    // Declared after the mutex, the list and `answer`, so it is destroyed before them and its
    // handler does not outlive what it uses.
    std::unique_ptr<mcp::MCPListener> listener;
    std::uint16_t port = 0;

    // Tries the hundred ports from 28784 to 28883 and keeps the first on which a listener starts,
    // so test programs running side by side can each find their own. The handler holds a pointer
    // to this endpoint, which the mutex member keeps from being copied or moved.
    bool start() {
        for (std::uint16_t candidate = 28784; candidate < 28884; ++candidate) {
            auto made = std::make_unique<mcp::MCPListener>(candidate, [this](const mcp::HTTPRequestMessage& request) {
                std::lock_guard guard(mutex);
                requests.push_back(request);
                return answer(request);
            });
            try {
                made->start();
            } catch (const mcp::MCPListenerError&) {
                continue;
            }
            listener = std::move(made);
            port = candidate;
            return true;
        }
        return false;
    }
};

struct BridgeFinished {
    // Stays -1 when the pipes could not be made, and is -1 too when the child was ended by a
    // signal.
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until the end of the stream or an error. The end comes only once each copy of the write
// end is closed, which is why runBridge closes its own copies before it calls this.
std::string readPipe(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(count));
    return text;
}

// Runs the real program as the bridge with exactly `environment`, as `uid` when given.
BridgeFinished runBridge(const std::vector<std::string>& environment, const std::string& input,
                   std::optional<uid_t> uid = std::nullopt, bool closeOutput = false) {
    int in[2], out[2], err[2];
    // Close-on-exec drops the original descriptors in the new program, while the copies that dup2
    // makes on 0, 1 and 2 do not carry the flag and stay. Without it the bridge would hold the
    // write end of its own input and never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    // The pointers refer to the strings of `environment`, which live until this function returns.
    // Both arrays for execve are built before the fork, so the child allocates nothing: a lock
    // held by another thread at the fork would stay locked there.
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char program[] = COBALTMERE_EXECUTABLE;
    char argument[] = "--mcp-stdio";
    char* argv[] = {program, argument, nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The order matters: once the user is no longer root, the process may not change its
        // groups. Exit status 120 tells a failure here from 121, a program that could not be
        // started.
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(120);
        ::execve(program, argv, envp.data());
        ::_exit(121);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Closed before any input is sent, so the bridge's first reply already finds no reader.
    if (closeOutput) ::close(out[0]);
    std::string_view pending = input;
    while (!pending.empty()) {
        // A pipe may take only part of the data at once, so the loop cuts off what was written and
        // sends the rest.
        const ssize_t written = ::write(in[1], pending.data(), pending.size());
        if (written <= 0) break;
        pending.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(in[1]);
    BridgeFinished finished;
    if (!closeOutput) {
        finished.out = readPipe(out[0]);
        ::close(out[0]);
    }
    finished.err = readPipe(err[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child is waited for after its output has been drained, so it cannot be stuck on a full
    // pipe while this process waits for it to exit.
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

TEST(MCPStdioBridgeProgram, WithoutATokenItReadsNothingAndStops) {
    for (const std::vector<std::string>& environment :
         {std::vector<std::string>{}, std::vector<std::string>{"COBALTMERE_MCP_TOKEN="}}) {
        // A request is waiting on the input in both rounds, so the empty output shows that it went
        // unanswered. A token set to nothing is treated like a missing one.
        const BridgeFinished finished = runBridge(environment, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
        EXPECT_EQ(finished.status, 64);
        EXPECT_EQ(finished.err, "cobaltmere: set COBALTMERE_MCP_TOKEN to the token from Settings › Agents\n");
        EXPECT_EQ(finished.out, "");
    }
}

TEST(MCPStdioBridgeProgram, ForwardsEachLineAndWritesEachReplyOnOneLine) {
    Endpoint endpoint;
    endpoint.answer = [](const mcp::HTTPRequestMessage& request) {
        // The last argument makes the parser return a discarded value for bad JSON instead of
        // throwing inside the listener's handler.
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded()) return mcp::HTTPResponseMessage::refusal(400, "Malformed request.");
        if (!body.contains("id")) return mcp::HTTPResponseMessage{202, {}, ""};
        // Lets one request be refused as if its token were wrong, while the others in the same run
        // succeed with the same token.
        if (body.value("method", "") == "refuse") return mcp::HTTPResponseMessage::refusal(401, "Unauthorized.");
        mcp::HTTPResponseMessage response;
        response.headers = {{"Content-Type", "application/json"}};
        // Pretty, over several lines: the bridge must still write one line.
        response.body = nlohmann::json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", {{"echo", body["method"]}}}}.dump(2);
        return response;
    };
    ASSERT_TRUE(endpoint.start());
    const std::string token(64, 'b');
    // Far more than the 64 KiB a Linux pipe holds by default, so both the request and its reply
    // cross the pipes in several pieces and must still come out as one line.
    const std::string longMethod(200000, 'm');
    const std::string input = std::string("\n  \t \n") +                                     // nothing sent
                              " {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} \r\n" +       // trimmed
                              "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n" +  // 202
                              "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"refuse\"}\n" +
                              "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"" + longMethod + "\"}\n" +
                              "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"last\"}";  // no final line feed
    const BridgeFinished finished = runBridge(
        {"COBALTMERE_MCP_TOKEN=" + token, "COBALTMERE_MCP_PORT=" + std::to_string(endpoint.port)}, input);
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.err, "");
    const std::string expected =
        "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"echo\":\"ping\"}}\n"
        "{\"error\":{\"code\":-32000,\"message\":\"Cobaltmere refused the token. Copy the current setup from "
        "Settings › Agents.\"},\"id\":\"s\",\"jsonrpc\":\"2.0\"}\n"
        "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"echo\":\"" + longMethod + "\"}}\n"
        "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{\"echo\":\"last\"}}\n";
    EXPECT_EQ(finished.out, expected);
    std::lock_guard guard(endpoint.mutex);
    // Seven lines are sent and two of them are blank, which leaves five. The assertion also guards
    // the index below.
    ASSERT_EQ(endpoint.requests.size(), 5u);
    const auto& first = endpoint.requests[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/mcp");
    EXPECT_EQ(first.body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}");
    EXPECT_EQ(first.headers.at("authorization"), "Bearer " + token);
    EXPECT_EQ(first.headers.at("content-type"), "application/json");
    EXPECT_EQ(first.headers.at("accept"), "application/json, text/event-stream");
    EXPECT_EQ(first.headers.at("user-agent"), "cobaltmere-stdio-bridge/1");
}

TEST(MCPStdioBridgeProgram, NothingListeningGivesItsOwnErrorAndGoesOn) {
    // A port held by a bound socket that never listens: a connection there is refused, and no
    // other test running beside this one can start listening on it meanwhile.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Binding to port 0 lets the system choose a free port, and getsockname reads back which one
    // it was.
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);
    // Three messages go in and two replies come out: the middle one has no id, so it stays
    // unanswered even though its delivery fails. The reply to id 8 shows that the first failure
    // does not end the bridge.
    const BridgeFinished finished =
        runBridge({"COBALTMERE_MCP_TOKEN=t", "COBALTMERE_MCP_PORT=" + std::to_string(port)},
                  "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n{\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n"
                  "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}\n");
    EXPECT_EQ(finished.status, 0);
    const std::string sentence = "Cobaltmere is not answering on 127.0.0.1:" + std::to_string(port) +
                                 ". Open Cobaltmere and turn on Settings › Agents › Let AI assistants read the archive.";
    EXPECT_EQ(finished.out, "{\"error\":{\"code\":-32000,\"message\":\"" + sentence + "\"},\"id\":7,\"jsonrpc\":\"2.0\"}\n" +
                                "{\"error\":{\"code\":-32000,\"message\":\"" + sentence + "\"},\"id\":8,\"jsonrpc\":\"2.0\"}\n");
    ::close(held);
}

// An assistant that stops reading does not kill the bridge with SIGPIPE: it ends normally.
TEST(MCPStdioBridgeProgram, AReaderThatWentAwayEndsTheBridgeQuietly) {
    Endpoint endpoint;
    endpoint.answer = [](const mcp::HTTPRequestMessage&) {
        return mcp::HTTPResponseMessage{200, {{"Content-Type", "application/json"}}, "{\"id\":1,\"result\":{}}"};
    };
    ASSERT_TRUE(endpoint.start());
    const BridgeFinished finished =
        runBridge({"COBALTMERE_MCP_TOKEN=t", "COBALTMERE_MCP_PORT=" + std::to_string(endpoint.port)},
                  "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", std::nullopt, true);
    EXPECT_EQ(finished.status, 0) << "killed by a signal gives -1";
}

// A listener of another user never receives the token: the bridge, run as nobody, finds the
// endpoint's socket owned by root.
TEST(MCPStdioBridgeProgram, TheTokenGoesOnlyToThisUsersListener) {
    // Only root may switch the child to another user, and the endpoint's socket must belong to
    // root for the check below to mean anything.
    if (::geteuid() != 0) GTEST_SKIP() << "needs to drop privileges";
    Endpoint endpoint;
    endpoint.answer = [](const mcp::HTTPRequestMessage&) {
        return mcp::HTTPResponseMessage{200, {{"Content-Type", "application/json"}}, "{\"id\":1,\"result\":{}}"};
    };
    ASSERT_TRUE(endpoint.start());
    const std::string secret(64, 'c');
    const std::vector<std::string> environment = {"COBALTMERE_MCP_TOKEN=" + secret,
                                                  "COBALTMERE_MCP_PORT=" + std::to_string(endpoint.port)};
    const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";

    // The port does accept connections, yet the reply is the one for a port where nothing answers,
    // and the bridge still ends with status 0.
    const BridgeFinished foreign = runBridge(environment, request, uid_t{65534});
    EXPECT_EQ(foreign.status, 0) << foreign.err;
    EXPECT_NE(foreign.out.find("\"code\":-32000"), std::string::npos) << foreign.out;
    EXPECT_NE(foreign.out.find("is not answering"), std::string::npos);
    {
        // The block releases the lock before the next run. Otherwise the handler would wait for
        // the mutex while this thread waits for the bridge, and neither could go on.
        std::lock_guard guard(endpoint.mutex);
        EXPECT_TRUE(endpoint.requests.empty());
    }

    // The same endpoint, token and request as before, now without a change of user, so the user
    // alone explains the difference.
    const BridgeFinished own = runBridge(environment, request);
    EXPECT_EQ(own.out, "{\"id\":1,\"result\":{}}\n");
    std::lock_guard guard(endpoint.mutex);
    EXPECT_EQ(endpoint.requests.size(), 1u);
}

}  // namespace
}  // namespace cobaltmere::app
