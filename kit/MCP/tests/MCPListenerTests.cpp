/*
 * Runs the listener against real loopback connections and checks what the clients on the other end
 * see. A typical test takes an unused port, starts a listener with an echoing handler, sends raw
 * bytes and reads until the connection closes or time runs out. Timeouts and connection limits are
 * set per test, so that the behaviour under test shows quickly or the timeout stays out of the
 * way. Handlers capture local counters by reference, so those are declared ahead of the listener
 * and outlive it. The last two tests cover the choice of another port and open no sockets.
 */
#include "MCP/MCPListener.h"
#include "MCP/MCPPortScan.h"
#include "SocketClient.h"
#include "TestDoubles.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace cobaltmere::mcp {
namespace {

using namespace std::chrono_literals;
using testing::SocketClient;
using testing::bodyOf;
using testing::roundTrip;
using testing::statusOf;
using testing::unusedPort;

// A complete request of 63 bytes. Without its last byte it stays unfinished, which the trickle
// test depends on.
const std::string kRequest = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello";

// The prefix lets a test tell that the handler received the body and that the reply came from it,
// not from the listener itself. The status is left at its default, which the tests expect to be
// 200.
MCPListener::Handler echo() {
    return [](const HTTPRequestMessage& request) {
        HTTPResponseMessage response;
        response.body = "echo:" + request.body;
        return response;
    };
}

// The default of 10 seconds is long enough to stay out of the way. Tests about the timeout pass a
// short one, and those that hold idle connections pass a longer one.
MCPListener::Options quick(std::chrono::milliseconds readTimeout = 10s) {
    MCPListener::Options options;
    options.readTimeout = readTimeout;
    return options;
}

TEST(MCPListenerTests, RefusesPortsBelow1024AndPortsTakenWithTheirSentences) {
    testing::LogCapture log;
    // Constructing with a bad port is accepted; it is `start()` that throws, so the error is
    // caught around that call.
    MCPListener low(80, echo());
    try {
        low.start();
        FAIL() << "started on port 80";
    } catch (const MCPListenerError& error) {
        EXPECT_EQ(error, MCPListenerError::invalidPort(80));
        EXPECT_STREQ(error.what(), "Port 80 cannot be used. Choose a port from 1024 to 65535.");
    }
    EXPECT_FALSE(low.isRunning());

    const std::uint16_t port = unusedPort();
    // `first` has to stay alive and running until `second` has tried to start, since it is what
    // occupies the port.
    MCPListener first(port, echo());
    first.start();
    MCPListener second(port, echo());
    try {
        second.start();
        FAIL() << "two listeners on one port";
    } catch (const MCPListenerError& error) {
        EXPECT_EQ(error.kind(), MCPListenerError::Kind::portInUse);
        EXPECT_EQ(std::string(error.what()), "Port " + std::to_string(port) +
                                                 " is already in use by another app. Choose another port in "
                                                 "Settings \u203A Agents.");
    }
    EXPECT_FALSE(second.isRunning());
    EXPECT_STREQ(MCPListenerError::failed("EACCES: Permission denied").what(),
                 "The server could not start (EACCES: Permission denied).");
}

TEST(MCPListenerTests, RunsAnswersAndStopsReleasingThePort) {
    testing::LogCapture log;
    const std::uint16_t port = unusedPort();
    EXPECT_TRUE(MCPListener::portIsFree(port));
    MCPListener listener(port, echo(), quick());
    EXPECT_FALSE(listener.isRunning());
    listener.start();
    EXPECT_TRUE(listener.isRunning());
    EXPECT_FALSE(MCPListener::portIsFree(port));

    const std::string response = roundTrip(port, kRequest);
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_EQ(bodyOf(response), "echo:hello");

    listener.stop();
    EXPECT_FALSE(listener.isRunning());
    // Stopping twice must do no harm.
    listener.stop();
    EXPECT_TRUE(MCPListener::portIsFree(port));
    // A new listener binds the same port at once, although the last connection may sit in TIME_WAIT.
    MCPListener again(port, echo(), quick());
    again.start();
    EXPECT_EQ(statusOf(roundTrip(port, kRequest)), 200);
}

TEST(MCPListenerTests, AnswersByItselfWhatTheHandlerNeverSees) {
    // Atomic because the handler may run on another thread than the one that reads the count at
    // the end.
    std::atomic<int> handled = 0;
    const std::uint16_t port = unusedPort();
    MCPListener listener(
        port,
        [&](const HTTPRequestMessage& request) {
            ++handled;
            return echo()(request);
        },
        quick(300ms));
    listener.start();

    struct Case {
        const char* name;
        std::string bytes;
        bool finish;
        std::string expected;  // the whole response, or empty for a close without reply
    };
    // The body is 16 characters plus a line feed, which gives the length of 17.
    const std::string timeout = "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Content-Length: 17\r\nCache-Control: no-store\r\nConnection: close\r\n\r\nRequest timeout.\n";
    // With `finish` set the client closes its sending side, so the request can no longer be
    // completed and the listener closes without a reply. With the same bytes and the side left
    // open, the 300 ms read timeout ends the wait and a 408 is sent.
    const Case cases[] = {
        {"idle", "", false, timeout},
        {"header block without its end, then silence", "POST /mcp HTTP/1.1\r\nHost: x\r\n", false, timeout},
        {"header block without its end, then closed", "POST /mcp HTTP/1.1\r\nHost: x\r\n", true, ""},
        {"too large", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n", false,
         HTTPResponseMessage::refusal(413, "The request is too large.").serialized()},
        {"chunked", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         false, HTTPResponseMessage::refusal(400, "Malformed request.").serialized()},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        SocketClient client(port);
        client.send(test.bytes);
        if (test.finish) client.finishSending();
        // An empty string means the connection was closed without a reply. A connection still open
        // after 5 seconds yields no value, so it cannot pass for an empty reply.
        EXPECT_EQ(client.readAll(5s), test.expected);
    }
    EXPECT_EQ(handled, 0);
}

TEST(MCPListenerTests, AnswersOnlyTheFirstRequestOfAConnection) {
    const std::uint16_t port = unusedPort();
    std::atomic<int> handled = 0;
    MCPListener listener(
        port,
        [&](const HTTPRequestMessage& request) {
            ++handled;
            return echo()(request);
        },
        quick());
    listener.start();
    // Both requests go out back to back on one connection. The second is complete and valid, so a
    // count of 1 shows it was left alone rather than rejected.
    const std::string response = roundTrip(port, kRequest + kRequest);
    EXPECT_EQ(bodyOf(response), "echo:hello");
    EXPECT_EQ(handled, 1);
}

TEST(MCPListenerTests, SlowHandlerIsAnsweredAfterTheReadTimeout) {
    const std::uint16_t port = unusedPort();
    MCPListener listener(
        port,
        [](const HTTPRequestMessage& request) {
            // Five times the read timeout of 100 ms. That timeout covers the wait for the request,
            // not the time the handler takes, so the answer is still a 200.
            std::this_thread::sleep_for(500ms);
            return echo()(request);
        },
        quick(100ms));
    listener.start();
    EXPECT_EQ(statusOf(roundTrip(port, kRequest)), 200);
}

TEST(MCPListenerTests, HoldsSixteenIdleConnectionsAndClosesTheSeventeenthAtOnce) {
    const std::uint16_t port = unusedPort();
    // The 20 seconds keep the idle connections from being timed out while the test counts on them
    // holding their places.
    MCPListener listener(port, echo(), quick(20s));
    listener.start();
    std::vector<std::unique_ptr<SocketClient>> idle;
    for (int index = 0; index < MCPLimits::maxConnections; ++index) idle.push_back(std::make_unique<SocketClient>(port));
    // The idle ones are all accepted before the next one arrives.
    std::this_thread::sleep_for(100ms);

    SocketClient seventeenth(port);
    EXPECT_TRUE(seventeenth.closedWithoutData(2s));
    // The sixteen are still held: none of them has been answered or closed.
    EXPECT_EQ(idle.front()->readAll(100ms), std::nullopt);

    // A held connection must still be served when its request finally comes. Dropping it
    // afterwards and pausing gives the listener time to notice before the next client connects.
    idle.front()->send(kRequest);
    EXPECT_EQ(statusOf(idle.front()->readAll().value_or("")), 200);
    idle.erase(idle.begin());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(statusOf(roundTrip(port, kRequest)), 200);
}

TEST(MCPListenerTests, AnAnsweredConnectionStillOpenHoldsNoPlace) {
    const std::uint16_t port = unusedPort();
    MCPListener::Options options = quick();
    // With a single place, the second client can be answered only if the first gave its place up
    // on being answered. The linger time of 20 seconds keeps that from happening merely because
    // the drain ran out.
    options.maxConnections = 1;
    options.lingerTimeout = 20s;
    MCPListener listener(port, echo(), options);
    listener.start();

    // Answered, but its client keeps the connection open, so the listener still drains it.
    SocketClient answered(port);
    answered.send(kRequest);
    EXPECT_EQ(statusOf(answered.readAll().value_or("")), 200);

    EXPECT_EQ(statusOf(roundTrip(port, kRequest)), 200) << "the answered connection held the only place";
}

// Processor time this process has used, user and system.
std::chrono::microseconds processorTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are summed separately. The microsecond part may exceed one second,
    // as with 700,000 + 600,000, and the duration addition carries it over.
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// With no descriptor left for the connection waiting to be accepted, the listener must neither
// spin on it nor lose it: it is answered once a descriptor is free. In a child process, so the
// lowered limit touches nothing else; the listener starts there, since threads do not survive
// a fork.
TEST(MCPListenerTests, OutOfDescriptorsTheListenerWaitsWithoutSpinningAndAnswersLater) {
    // A failed EXPECT in the child would not reach the parent's test result, so the child reports
    // through its exit status and prints the reason to stderr.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // `_Exit` skips destructors and exit handlers, so the child does not run cleanup that
        // belongs to the parent's test run.
        const auto fail = [](const char* what) {
            std::fprintf(stderr, "%s\n", what);
            std::_Exit(1);
        };
        const std::uint16_t port = unusedPort();
        MCPListener listener(port, echo(), quick());
        listener.start();
        // Opened while descriptors are still to be had; once they are used up, connecting and
        // sending on it need no new one.
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Every number up to the highest open one is taken or free; the limit sits just above.
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t usual = limit.rlim_cur;
        // The limit is one above the highest number allowed: with 9 as the highest, a limit of 10
        // permits 0 to 9.
        limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("could not lower the limit");
        // Fill every free number below the limit.
        while (::dup(client) >= 0) {
        }

        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // This succeeds although the listener cannot accept, because the kernel completes the
        // connection and queues it, and buffers the request sent after it.
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect failed");
        const std::string request = kRequest;
        if (::send(client, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            fail("send failed");
        // A loop that retried without pause would use close to 500 ms of processor time in this
        // span. The bound of 200 ms leaves room for ordinary work.
        const auto before = processorTime();
        std::this_thread::sleep_for(500ms);
        if (processorTime() - before > 200ms) fail("the listener spun while it could not accept");

        // Raising the limit makes new numbers available at once, so none of the duplicates has to
        // be closed.
        limit.rlim_cur = usual;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        pollfd waiting{client, POLLIN, 0};
        if (::poll(&waiting, 1, 3000) != 1) fail("the waiting connection was never answered");
        char buffer[512];
        // One read is enough, because only the status at the start of the response is checked.
        const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
        if (count <= 0 || statusOf(std::string_view(buffer, static_cast<std::size_t>(count))) != 200)
            fail("the waiting connection was not answered with its response");
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Separates a child killed by a signal from one that ended with a failure status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MCPListenerTests, ATrickleDelaysNoOneAndAllOfManyClientsAreAnsweredOrClosed) {
    const std::uint16_t port = unusedPort();
    MCPListener listener(port, echo(), quick(20s));
    listener.start();

    SocketClient trickle(port);
    std::atomic<bool> stopTrickle = false;
    std::thread trickler([&] {
        // Stops one byte short, so this request is never complete. At 20 ms a byte, the 62 bytes
        // take about 1.2 seconds, and afterwards the connection stays open and silent.
        for (std::size_t index = 0; index + 1 < kRequest.size() && !stopTrickle; ++index) {
            trickle.send(kRequest.substr(index, 1));
            std::this_thread::sleep_for(20ms);
        }
    });

    const auto started = std::chrono::steady_clock::now();
    // A listener that served one connection at a time would hold the first of these back until the
    // trickle's 20 second timeout, far over the 5 seconds allowed.
    for (int index = 0; index < 20; ++index) EXPECT_EQ(statusOf(roundTrip(port, kRequest)), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    std::vector<std::future<std::string>> clients;
    for (int index = 0; index < 500; ++index) {
        // `launch::async` gives each client its own thread, so they compete for places. An
        // exception from the client, such as a failed connection, becomes a word, which keeps it
        // apart from a connection that was neither answered nor closed in time.
        clients.push_back(std::async(std::launch::async, [port] {
            try {
                SocketClient client(port);
                client.send(kRequest);
                return client.readAll(20s).value_or("hung");
            } catch (const std::exception&) {
                return std::string("refused");
            }
        }));
    }
    int answered = 0;
    for (auto& client : clients) {
        const std::string result = client.get();
        EXPECT_NE(result, "hung");
        // How many get through depends on timing, so the count is only required to be above zero.
        // What is fixed is that anything other than a 200 must be an empty close or a refusal, not
        // a partial reply.
        if (statusOf(result) == 200) ++answered;
        else {
            EXPECT_TRUE(result.empty() || result == "refused") << result;
        }
    }
    EXPECT_GT(answered, 0);
    // The thread uses `trickle` and this flag by reference, so it is joined before they go out of
    // scope. Destroying a thread that is still joinable would end the process, which is why no
    // ASSERT may return early above.
    stopTrickle = true;
    trickler.join();
}

TEST(MCPPortScanTests, CandidatesLeaveOutSiblingsAndStayWithinTheSpan) {
    // The scan starts one above 8784 and reaches 8816, which is 32 above it. The gap from 8787 to
    // 8802 is 16 sibling ports left out; they use up part of the span and do not extend it.
    std::vector<std::uint16_t> expected{8785, 8786};
    for (std::uint16_t port = 8803; port <= 8816; ++port) expected.push_back(port);
    EXPECT_EQ(MCPPortScan::candidates(8784, MCPPortScan::span, MCPPortScan::siblingPorts()), expected);
    EXPECT_EQ(MCPPortScan::siblingPorts().size(), 17u);
    // A span of 32 from 65534 would run past the last valid port, so it is cut off at 65535 rather
    // than wrapping round to low numbers.
    EXPECT_EQ(MCPPortScan::candidates(65534, 32, {}), std::vector<std::uint16_t>{65535});
    // 65535 has nothing above it, while 1023 and 80 are not usable ports themselves and yield
    // nothing, even though 1024 would come right after 1023.
    for (const std::uint16_t none : {65535, 1023, 80}) EXPECT_TRUE(MCPPortScan::candidates(none, 32, {}).empty());
    EXPECT_TRUE(MCPPortScan::candidates(65534, 32, {65535}).empty());
}

TEST(MCPPortScanTests, NextFreeAsksOnlyAboutCandidatesAboveTheFloorUntilOneIsFree) {
    struct Case {
        std::optional<std::uint16_t> after;
        std::function<bool(std::uint16_t)> isFree;
        std::optional<std::uint16_t> expected;
        std::vector<std::uint16_t> asked;
    };
    const auto all = [](std::uint16_t) { return true; };
    // `after` is a floor for resuming a search: 8786 leads on to 8803, past the siblings, and 8816
    // leaves nothing, so no port is asked about. A floor below the current port, such as 8000,
    // changes nothing.
    const Case cases[] = {
        {std::nullopt, all, 8785, {8785}},
        {8786, all, 8803, {8803}},
        {8816, all, std::nullopt, {}},
        {8000, all, 8785, {8785}},
        {std::nullopt, [](std::uint16_t port) { return port == 8804; }, 8804, {8785, 8786, 8803, 8804}},
    };
    for (const auto& test : cases) {
        std::vector<std::uint16_t> asked;
        const auto found = MCPPortScan::nextFree(8784, test.after, MCPPortScan::span, MCPPortScan::siblingPorts(),
                                                 [&](std::uint16_t port) {
                                                     // Recorded before the answer is given, so the list
                                                     // holds the refused ports as well as the one found.
                                                     // Comparing it shows the order, that no port is
                                                     // asked about twice, and that the search ends at the
                                                     // first free one.
                                                     asked.push_back(port);
                                                     return test.isFree(port);
                                                 });
        EXPECT_EQ(found, test.expected);
        EXPECT_EQ(asked, test.asked);
    }
}

}  // namespace
}  // namespace cobaltmere::mcp
