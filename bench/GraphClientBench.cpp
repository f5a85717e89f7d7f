// The Graph client's overhead over the transport it wraps, against a baseline measured in the
// same run: 1,500 GETs of "/me" from the loopback fake of Microsoft Graph with 5 ms between
// request starts, through the client (budget, spacing, token, logging, JSON), against a bare
// loop over the same transport keeping the same 5 ms spacing. Targets: under 30 s, at most 1.1x.
#include "Enrichment/Graph/GraphClient.h"
#include "Enrichment/Network/CurlTransport.h"
#include "Measuring.h"
#include "TestSupport/FakeMicrosoft365.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using namespace cobaltmere;
using namespace std::chrono_literals;

constexpr int kRequests = 1'500;
// Both loops get this gap. In the bare loop the 1,499 gaps between 1,500 starts set a floor of
// about 7.5 s per iteration, whatever the transport costs.
constexpr auto kSpacing = 5ms;

// Built on the first call and shared by both benchmarks, so they talk to the same server.
testsupport::FakeMicrosoft365& fake() {
    static testsupport::FakeMicrosoft365 shared;
    return shared;
}

// One token from the fake, handed out for every request as a signed-in provider's cache would.
class OneToken final : public enrichment::GraphTokenProvider {
public:
    // Fetches the token at once and does not keep the transport. An answer that is not JSON or has
    // no "access_token" throws, so a constructed object has a token to give.
    explicit OneToken(enrichment::HTTPTransport& transport) {
        const auto answer = transport.send({.method = "POST",
                                            .url = fake().server().baseURL() + testsupport::FakeMicrosoft365::tokenPath(),
                                            .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                            .body = enrichment::QueryEncoding::form({{"client_id", testsupport::FakeMicrosoft365::clientID},
                                                                                     {"client_secret", testsupport::FakeMicrosoft365::clientSecret},
                                                                                     {"grant_type", "client_credentials"}})});
        token_ = enrichment::Secret(nlohmann::json::parse(answer.body).at("access_token").get<std::string>());
    }
    std::string mailboxPath() const override { return "/me"; }
    // The flag is ignored: the same token comes back on each call, with no further request.
    enrichment::Secret accessToken(bool) override { return *token_; }

private:
    std::optional<enrichment::Secret> token_;
};

void bareSpacedTransport(benchmark::State& state) {
    auto transport = std::make_shared<enrichment::CurlTransport>(30.0);
    OneToken tokens(*transport);
    const enrichment::HTTPRequest request{.method = "GET",
                                          .url = fake().server().baseURL() + "/v1.0/me",
                                          .headers = {{"Authorization", "Bearer " + std::string(tokens.accessToken(false).exposed())},
                                                      {"Accept", "application/json"}}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Begins empty in each iteration, so the first request goes out without a wait.
        std::optional<std::chrono::steady_clock::time_point> last;
        for (int i = 0; i < kRequests; ++i) {
            // The gap runs from start to start: after a 2 ms request this sleeps about 3 ms, after
            // a 7 ms one not at all. Taking the time after the sleep means a late start shifts the
            // later ones instead of bunching them.
            if (last) std::this_thread::sleep_until(*last + kSpacing);
            last = std::chrono::steady_clock::now();
            bytes += transport->send(request).body.size();
        }
    }
    benchmark::DoNotOptimize(bytes);
}

void graphClient(benchmark::State& state) {
    auto transport = std::make_shared<enrichment::CurlTransport>(30.0);
    auto tokens = std::make_shared<OneToken>(*transport);
    std::size_t members = 0;
    for (auto _ : state) {
        // Made inside the timed loop, so each iteration pays for a new client and log and carries
        // nothing over from the one before.
        enrichment::GraphClient client(tokens, transport, {kSpacing, 4, 60s, kRequests},
                                       std::make_shared<enrichment::MemoryEnrichmentLog>(), fake().endpoints());
        for (int i = 0; i < kRequests; ++i) members += client.get("/me", {}, {}).object.size();
    }
    // Equal answers add up to a multiple of kRequests: 10 members each give 15,000. One answer
    // with a single member would make it 14,991, which leaves a remainder.
    if (members % kRequests != 0) state.SkipWithError("an answer was not the profile");
}

// One iteration is already 1,500 requests. Real time is needed because the sleeps and network
// waits use hardly any CPU time.
void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(2)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

// main looks the results up by these function names, so a rename has to be made there too.
BENCHMARK(bareSpacedTransport)->Apply(configure);
BENCHMARK(graphClient)->Apply(configure);

int main(int argc, char** argv) {
    // Starts the fake before any benchmark runs, which keeps its construction out of the timings.
    fake();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* measured = reporter.find("graphClient");
    const auto* baseline = reporter.find("bareSpacedTransport");
    // Without both results, as when a filter leaves one out, there is no ratio to print.
    if (measured == nullptr || baseline == nullptr) return 0;
    std::printf("graphClient: %.2f ms for %d requests (target: under 30 s); / bareSpacedTransport (%.2f ms): %.3f (target: at most 1.1)\n",
                measured->realTime, kRequests, baseline->realTime, measured->realTime / baseline->realTime);
    return 0;
}
