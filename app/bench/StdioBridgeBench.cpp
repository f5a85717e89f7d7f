// 1,000 pings through the stdio bridge (a line in, the bridge's HTTP exchange with the listener,
// its owner check and its line out) against 1,000 direct HTTP requests to the same listener over
// one libcurl handle in the same run; prints the time the bridge adds per message.
// Target: under 2 ms added per message.
#include "Agents/MCPStdioBridge.h"
#include "MCP/MCPActivityLog.h"
#include "MCP/MCPConnectionStore.h"
#include "MCP/MCPListener.h"
#include "MCP/MCPRateLimiter.h"
#include "MCP/MCPServer.h"
#include "MCP/MCPTokenStore.h"
#include "../../bench/Measuring.h"

#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace cobaltmere;

constexpr int kPings = 1000;
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The store is shared with the lambdas built in endpoint(), the listener is owned here alone, and
// the token and port are what each benchmark needs to reach it.
struct Endpoint {
    std::shared_ptr<mcp::MCPConnectionStore> store;
    std::unique_ptr<mcp::MCPListener> listener;
    std::string token;
    std::uint16_t port = 0;
};

// Built on the first call and kept until the process exits, so both benchmarks talk to one
// listener and its start-up falls outside their measured loops.
Endpoint& endpoint() {
    static Endpoint made = [] {
        Endpoint e;
        e.store = std::make_shared<mcp::MCPConnectionStore>(std::nullopt, std::make_shared<mcp::MemoryMCPTokenStore>());
        // add() returns a pair whose second part is the token; it is kept because both benchmarks
        // must present it to be authenticated.
        e.token = e.store->add("Bench", {}, std::chrono::system_clock::now()).second;
        mcp::MCPServerEnvironment environment;
        auto store = e.store;
        // Captures the shared_ptr by value, so the store lives as long as any copy of this
        // function does.
        environment.authenticate = [store](std::string_view token) { return store->authenticate(token); };
        environment.reader = [] { return std::shared_ptr<archive::ArchiveReader>(); };
        environment.isPaused = [] { return false; };
        environment.touch = [store](const mcp::UUID& id) { store->touch(id, std::chrono::system_clock::now()); };
        environment.rateLimiter = std::make_shared<mcp::MCPRateLimiter>(30, 120);
        environment.now = [] { return std::chrono::system_clock::now(); };
        // Tries ports 38784 to 38883 and stops at the first that starts. If 38784 throws
        // MCPListenerError, the empty handler lets the loop go on to 38785. The port is set in the
        // environment before the server is built, because each attempt makes a new server from it.
        for (std::uint16_t port = 38784; port < 38884 && !e.listener; ++port) {
            environment.port = port;
            auto listener = std::make_unique<mcp::MCPListener>(
                port, std::make_shared<mcp::MCPServer>(environment, std::make_shared<mcp::MCPActivityLog>(std::nullopt)));
            try {
                listener->start();
                // Moved only after start() has returned, so a listener that failed is destroyed at
                // the end of its pass and e.listener stays null, which keeps the loop going.
                e.listener = std::move(listener);
                e.port = port;
            } catch (const mcp::MCPListenerError&) {
            }
        }
        return e;
    }();
    return made;
}

// libcurl's write callback. It must return the full byte count, or libcurl ends the transfer with
// an error. It appends one space per byte received, so the body's length is right though its
// content is not kept, and that is enough for the empty() check.
std::size_t discard(char*, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(size * count, ' ');
    return size * count;
}

// The baseline: the same requests straight to the listener, one libcurl handle, no bridge.
void directHTTP(benchmark::State& state) {
    Endpoint& e = endpoint();
    CURL* handle = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(e.port) + "/mcp";
    curl_slist* headers = nullptr;
    // libcurl copies each string into the list, so the temporary holding the token may go at once;
    // the list itself must last until the final request.
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
    headers = curl_slist_append(headers, ("Authorization: Bearer " + e.token).c_str());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // Bypasses any proxy set in the process's environment, which would otherwise add its own time
    // to the loopback requests.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    // Setting the fields makes the request a POST. libcurl keeps the pointer without copying,
    // which works because kPing has static lifetime.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, kPing.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    std::string body;
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        for (int i = 0; i < kPings; ++i) {
            // Without this, an earlier reply would hide an empty one.
            body.clear();
            if (curl_easy_perform(handle) != CURLE_OK || body.empty()) state.SkipWithError("no answer");
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    state.SetItemsProcessed(state.iterations() * kPings);
}

// Through the bridge: each ping is a line written to its input; the reply line is read back
// before the next ping, as an assistant does.
void throughBridge(benchmark::State& state) {
    Endpoint& e = endpoint();
    // The benchmark writes to in[1] and reads from out[0]; the bridge holds the opposite ends.
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    const app::MCPStdioBridge::Environment environment = {{"COBALTMERE_MCP_TOKEN", e.token},
                                                          {"COBALTMERE_MCP_PORT", std::to_string(e.port)}};
    // The lambda captures locals by reference, so the thread must be joined before this function
    // returns.
    std::thread bridge([&] { app::MCPStdioBridge::run(environment, in[0], out[1], err[1]); });
    const std::string line = kPing + "\n";
    // Holds bytes read but not yet used, since one read() may return only part of a line.
    std::string pending;
    char buffer[4096];
    for (auto _ : state) {
        for (int i = 0; i < kPings; ++i) {
            if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) state.SkipWithError("write");
            while (pending.find('\n') == std::string::npos) {
                const ssize_t count = ::read(out[0], buffer, sizeof buffer);
                if (count <= 0) {
                    state.SkipWithError("the bridge stopped");
                    break;
                }
                pending.append(buffer, static_cast<std::size_t>(count));
            }
            // Drops one reply with its newline and keeps whatever followed it for the next pass.
            pending.erase(0, pending.find('\n') + 1);
        }
    }
    ::close(in[1]);
    // Closing the write end just before gives the bridge end of input; joining first would leave
    // it waiting for another line.
    bridge.join();
    // These stay open until the thread has finished, as it uses three of them.
    for (int fd : {in[0], out[0], out[1], err[0], err[1]}) ::close(fd);
    state.SetItemsProcessed(state.iterations() * kPings);
}

// One iteration is already 1,000 pings, so each repetition runs it once, and the fastest of five
// is reported as "min".
void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5)
        ->ComputeStatistics("min", bench::fastest)
        ->ReportAggregatesOnly(true);
}

BENCHMARK(directHTTP)->Apply(configure);
BENCHMARK(throughBridge)->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
    // Done before the benchmarks start their threads, since global set-up is not thread-safe in
    // every libcurl build.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    bench::MeasuringReporter reporter;
    if (!bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* direct = reporter.find("directHTTP");
    const auto* bridged = reporter.find("throughBridge");
    if (direct != nullptr && bridged != nullptr) {
        // Both times cover a whole iteration in milliseconds, so the difference is divided by the
        // pings: 700 ms against 200 ms gives 0.5 ms per message.
        const double added = (bridged->realTime - direct->realTime) / kPings;
        std::printf("%d pings: direct HTTP %.1f ms, through the bridge %.1f ms (%.2fx); %.3f ms added per message; "
                    "target under 2 ms\n",
                    kPings, direct->realTime, bridged->realTime, bridged->realTime / direct->realTime, added);
    }
    curl_global_cleanup();
    return 0;
}
