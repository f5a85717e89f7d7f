// The network side of name finding, each against a baseline measured in the same run:
//   1,000 GETs through the transport to the loopback server, against a bare curl_easy_perform
//     loop over one reused handle. Target: at most 1.3x.
//   How long a stopped request takes to end, while its answer is held back. Target: under
//     100 ms.
//   The signature extractor over 1,000 mail bodies of 20 KB, against one find-all of the phone
//     number pattern over the same bodies. Target: under 200 ms, at most 3x.
#include "Enrichment/Network/CurlTransport.h"
#include "Enrichment/Sources/SignatureExtractor.h"
#include "Measuring.h"
#include "TestSupport/LoopbackHTTPServer.h"

#include <curl/curl.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;
using testsupport::LoopbackAnswer;
using testsupport::LoopbackHTTPServer;

// Both loops below send this many GETs per benchmark iteration, so a reported time of 200 ms means
// 0.2 ms per request.
constexpr int kRequests = 1'000;
constexpr int kBodies = 1'000;
constexpr std::size_t kBodyBytes = 20'000;

// One server is shared by the whole run. The second static registers the answer exactly once,
// during the first call, before any caller can get the base URL. main makes that first call, so
// neither HTTP benchmark pays for the start-up.
LoopbackHTTPServer& server() {
    static LoopbackHTTPServer shared;
    static const bool scripted = [] {
        shared.answer("GET", "/v1/models", LoopbackAnswer::json(200, R"({"object":"list","data":[{"id":"llama3.1:8b"}]})"));
        return true;
    }();
    (void)scripted;
    return shared;
}

std::string modelsURL() { return server().baseURL() + "/v1/models"; }

// The libcurl write callback, where total is the pointer set with CURLOPT_WRITEDATA. It must
// return the full size * count: libcurl takes any smaller number as a write error and ends the
// transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void* total) {
    *static_cast<std::size_t*>(total) += size * count;
    return size * count;
}

void bareCurlLoop(benchmark::State& state) {
    const std::string url = modelsURL();
    // The handle lives across all requests, which lets libcurl keep the connection open between
    // GETs. Making a handle per request would add a connect each time and flatter the transport's
    // ratio.
    CURL* easy = curl_easy_init();
    std::size_t bytes = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) curl_easy_perform(easy);
    }
    curl_easy_cleanup(easy);
    benchmark::DoNotOptimize(bytes);
}

void transportLoop(benchmark::State& state) {
    // Created outside the timed loop, like the bare handle, so both sides time the requests and
    // not the set-up.
    enrichment::CurlTransport transport(30.0);
    const enrichment::HTTPRequest request{.method = "GET", .url = modelsURL()};
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) bytes += transport.send(request).body.size();
    }
    benchmark::DoNotOptimize(bytes);
}

// Built once from a fixed seed, so both text benchmarks read the same bodies, and every run makes
// them again unchanged. The prose holds near misses on purpose of the pattern: "2024-0117" matches
// the phone number pattern, while "14:30" is too short. The empty entry gives blank lines.
const std::vector<std::string>& bodies() {
    static const std::vector<std::string> list = [] {
        const std::vector<std::string> prose{
            "Thanks for the notes from Tuesday, I have gone through them and added a few comments.",
            "The invoice for order 2024-0117 is attached; payment is due within 30 days of receipt.",
            "Could you check whether the meeting room on the 3rd floor is free at 14:30 next week?",
            "We shipped 1,250 units in March, which is 12.5% more than the same month last year.",
            "Let me know if anything is unclear. I am out of the office on Friday afternoon.",
            "",
        };
        std::mt19937 random(11);
        std::vector<std::string> made;
        for (int b = 0; b < kBodies; ++b) {
            std::string body;
            // Places the signature between byte 5,000 and byte 14,999 (20,000 / 4 plus 0 to
            // 9,999), so it is never at the very start or end of a body.
            const std::size_t signatureAt = kBodyBytes / 4 + random() % (kBodyBytes / 2);
            bool signed_ = false;
            // Stops at the first length of 20,000 or more, so a body can run over by part of a
            // line. A signature is always added: its position is below 15,000 and the check
            // follows every appended line.
            while (body.size() < kBodyBytes) {
                body += prose[random() % prose.size()] + "\n";
                if (!signed_ && body.size() >= signatureAt) {
                    body += "Best regards,\nAnna Berg\nSenior Buyer | Example Trading\nmobile: (555) 123-4567\n\n"
                            "-----Original Message-----\nFrom: Bo Lind <bo@lind.example>\n";
                    signed_ = true;
                }
            }
            made.push_back(std::move(body));
        }
        return made;
    }();
    return list;
}

// The pattern needs a digit, at least five digits or separators, then a digit, so the shortest
// match has seven characters. It is compiled once, outside the timing.
void findAllPhonePattern(benchmark::State& state) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString(uR"re(\+?\(?\d[\d\s().\-\x{2010}\x{2011}]{5,}\d)re"), 0, where, status));
    std::size_t matches = 0;
    for (auto _ : state) {
        for (const std::string& body : bodies()) {
            // The conversion from UTF-8 to UTF-16 is inside the timed loop and so is part of the
            // baseline. The ICU matcher refers to this string without copying it, so the string
            // has to outlive the matcher.
            const icu::UnicodeString text = icu::UnicodeString::fromUTF8(body);
            std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
            while (matcher->find(status)) ++matches;
        }
    }
    benchmark::DoNotOptimize(matches);
}

void signatureExtractor(benchmark::State& state) {
    const auto normalizer = *messagesource::PhoneNumberNormalizer::forRegion("US");
    const std::optional<std::string> sender = "Anna Berg";
    std::size_t named = 0;
    for (auto _ : state) {
        for (const std::string& body : bodies()) {
            // The number asked about is the signature's own (555) 123-4567 with the US country
            // code in front, and the sender is the name signed above it.
            const auto hit = enrichment::SignatureExtractor::analyze(body, "+15551234567", normalizer, sender);
            named += hit && hit->name ? 1 : 0;
        }
    }
    if (named % kBodies != 0) state.SkipWithError("a body's signature was not found");
}

// Five repetitions of a fixed iteration count, reported only as aggregates, the fastest among
// them. Real time is used because a request is mostly spent waiting for the server's thread, which
// the CPU time of the benchmark thread would not show.
void configure(benchmark::internal::Benchmark* benchmark, int iterations) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(iterations)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

// The real time from a stop to the end of a request whose answer is held back, worst of ten.
double worstStopMilliseconds() {
    const auto gate = std::make_shared<testsupport::LoopbackGate>();
    server().answer("GET", "/held", LoopbackAnswer{.gate = gate});
    enrichment::CurlTransport transport(30.0);
    double worst = 0;
    for (int i = 0; i < 10; ++i) {
        // Requests from earlier benchmarks and rounds are already counted, so the wait below is
        // for one more than this number.
        const std::size_t before = server().requests().size();
        std::stop_source stop;
        // The async policy is needed: a deferred task would start only at get(), and the wait for
        // the server to see the request would never end.
        auto ended = std::async(std::launch::async, [&] {
            try {
                transport.send({.method = "GET", .url = server().baseURL() + "/held"}, stop.get_token());
            } catch (const enrichment::HTTPTransportError&) {
            }
            // Taken on the worker as soon as send ends, by return or by exception, so the time to
            // wake this thread is not counted.
            return std::chrono::steady_clock::now();
        });
        // Makes sure that the stop meets a request already under way, not one that has yet to be
        // sent.
        server().waitForRequests(before + 1);
        const auto stoppedAt = std::chrono::steady_clock::now();
        stop.request_stop();
        const auto endedAt = ended.get();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(endedAt - stoppedAt).count());
    }
    // Opened only after the last round. An answer let through earlier could end a request before
    // its stop did.
    gate->open();
    return worst;
}

}  // namespace

BENCHMARK(bareCurlLoop)->Apply([](auto* b) { configure(b, 3); });
BENCHMARK(transportLoop)->Apply([](auto* b) { configure(b, 3); });
BENCHMARK(findAllPhonePattern)->Apply([](auto* b) { configure(b, 3); });
BENCHMARK(signatureExtractor)->Apply([](auto* b) { configure(b, 3); });

int main(int argc, char** argv) {
    // Done before the server and the transport start, because libcurl's global set-up belongs
    // ahead of any other use of the library.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::printf("making %d mail bodies of %zu bytes...\n", kBodies, kBodyBytes);
    bodies();
    server();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto ratio = [&](const char* measured, const char* baseline, const char* target) {
        const auto* a = reporter.find(measured);
        const auto* b = reporter.find(baseline);
        // A benchmark that did not run, for example because of a filter on the command line, has
        // no result, and its line is left out.
        if (a == nullptr || b == nullptr) return;
        // Measured over baseline, so lower is better: 130 ms against 100 ms prints 1.30.
        std::printf("%s: %.2f ms; / %s (%.2f ms): %.2f (target: %s)\n", measured, a->realTime, baseline, b->realTime,
                    a->realTime / b->realTime, target);
    };
    ratio("transportLoop", "bareCurlLoop", "at most 1.3 for 1,000 GETs");
    ratio("signatureExtractor", "findAllPhonePattern", "under 200 ms, at most 3");
    std::printf("a stopped request ended after %.2f ms at worst of 10 (target: under 100 ms)\n", worstStopMilliseconds());
    return 0;
}
