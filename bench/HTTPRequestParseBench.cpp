// Reading a request as its bytes arrive: the resumable parser against parsing the whole
// buffer again after every read, which is what a parser without state makes the listener do.
// Both receive the same request in the same pieces and reach the same result. With one byte
// per read (a slow or hostile client) the whole-buffer way looks at the head again each time,
// so its cost grows with the square of the request; the resumable one stays linear. In large
// pieces the two should cost about the same. The ratios printed are baseline time over
// resumable time.
#include "MCP/MCPHTTP.h"

#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

using cobaltmere::mcp::HTTPRequestMessage;
using cobaltmere::mcp::HTTPRequestParser;

// A request with a head of about 16 KiB (many headers, as a client with long cookies or
// tokens sends) and a 4 KiB JSON-RPC body.
const std::string& request() {
    static const std::string bytes = [] {
        std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:8784\r\nContent-Type: application/json\r\n";
        for (int index = 0; head.size() < 16 * 1024; ++index) {
            head += "X-Header-" + std::to_string(index) + ": " + std::string(100, 'v') + "\r\n";
        }
        const std::string body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"q\":\"" +
                                 std::string(4 * 1024 - 64, 'q') + "\"}}";
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    return bytes;
}

void wholeBufferEachRead(benchmark::State& state, std::size_t piece) {
    const std::string& bytes = request();
    for (auto _ : state) {
        std::string buffer;
        HTTPRequestMessage::ParseResult result = HTTPRequestMessage::Incomplete{};
        for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
            buffer.append(bytes, offset, piece);
            result = HTTPRequestMessage::parse(buffer);
            if (!std::holds_alternative<HTTPRequestMessage::Incomplete>(result)) break;
        }
        if (!std::holds_alternative<HTTPRequestMessage>(result)) state.SkipWithError("the request did not parse");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void resumableParser(benchmark::State& state, std::size_t piece) {
    const std::string& bytes = request();
    for (auto _ : state) {
        HTTPRequestParser parser;
        for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
            const auto& result = parser.append(std::string_view(bytes).substr(offset, piece));
            if (!std::holds_alternative<HTTPRequestMessage::Incomplete>(result)) break;
        }
        if (!std::holds_alternative<HTTPRequestMessage>(parser.result())) state.SkipWithError("the request did not parse");
        benchmark::DoNotOptimize(parser.result());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void WholeBufferByteAtATime(benchmark::State& state) { wholeBufferEachRead(state, 1); }
void ResumableByteAtATime(benchmark::State& state) { resumableParser(state, 1); }
void WholeBufferLargeReads(benchmark::State& state) { wholeBufferEachRead(state, 65536); }
void ResumableLargeReads(benchmark::State& state) { resumableParser(state, 65536); }

#define COBALTMERE_REPEATED(name) \
    BENCHMARK(name)->Repetitions(5)->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)
COBALTMERE_REPEATED(WholeBufferByteAtATime);
COBALTMERE_REPEATED(ResumableByteAtATime);
COBALTMERE_REPEATED(WholeBufferLargeReads);
COBALTMERE_REPEATED(ResumableLargeReads);

}  // namespace

int main(int argc, char** argv) {
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const struct {
        const char* label;
        const char* baseline;
        const char* resumable;
    } pairs[] = {{"one byte per read", "WholeBufferByteAtATime", "ResumableByteAtATime"},
                 {"64 KiB per read", "WholeBufferLargeReads", "ResumableLargeReads"}};
    for (const auto& pair : pairs) {
        const auto* baseline = reporter.find(pair.baseline);
        const auto* resumable = reporter.find(pair.resumable);
        if (baseline != nullptr && resumable != nullptr) {
            std::printf("%s: whole-buffer time / resumable time = %.1f\n", pair.label,
                        baseline->realTime / resumable->realTime);
        }
    }
    return 0;
}
