// Decoding archived message bodies against a bare pass over the same bytes that only pulls out
// each body's text and widens it to UTF-16, into one reused buffer: the least any decoder must
// do. The ratio printed at the end is decode throughput over that pass's throughput; both run
// repeatedly, interleaved, and the fastest repetition of each counts.
#include "MessageSource/Body/TypedstreamDecoder.h"
#include "TestSupport/PropertyListWriter.h"
#include "TestSupport/TypedstreamWriter.h"

#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using cobaltmere::messagesource::PropertyListValue;
using cobaltmere::messagesource::TypedstreamDecoder;
using cobaltmere::testsupport::Bytes;
using cobaltmere::testsupport::KeyedArchiveWriter;
using cobaltmere::testsupport::TypedstreamWriter;
using Attribute = TypedstreamWriter::Attribute;

const std::string partKey = "__kIMMessagePartAttributeName";
const std::string transferKey = "__kIMFileTransferGUIDAttributeName";

// A day's worth of bodies of the shapes the phone writes: short and long texts, mentions,
// attachments with their GUIDs, emoji, and now and then a keyed archive (the Messages
// databases hold typedstream bodies almost throughout).
const std::vector<Bytes>& batch() {
    static const std::vector<Bytes> bodies = [] {
        std::vector<Bytes> result;
        for (int i = 0; i < 1000; ++i) {
            const std::string n = std::to_string(i);
            switch (i % 20 == 19 ? 5 : i % 5) {
                case 0:
                    result.push_back(cobaltmere::testsupport::typedstreamBody("On my way, see you at " + n, {{22 + n.size(), 0}},
                                                                             {{Attribute::integer(partKey, 0)}}));
                    break;
                case 1: {
                    const std::string text(120 + i % 200, 'x');
                    result.push_back(cobaltmere::testsupport::typedstreamBody(text, {{text.size(), 0}}, {{Attribute::integer(partKey, 0)}}));
                    break;
                }
                case 2:
                    result.push_back(cobaltmere::testsupport::typedstreamBody(
                        "Hi Ann, look", {{3, 0}, {3, 1}, {6, 0}},
                        {{Attribute::integer(partKey, 0)},
                         {Attribute::integer(partKey, 0), Attribute::string("__kIMMentionConfirmedMention", "+1555000" + n)}}));
                    break;
                case 3:
                    result.push_back(cobaltmere::testsupport::typedstreamBody(
                        "\xEF\xBF\xBC\xEF\xBF\xBC" "Photos", {{1, 0}, {1, 1}, {6, 2}},
                        {{Attribute::integer(partKey, 0), Attribute::string(transferKey, "at_0_" + n)},
                         {Attribute::integer(partKey, 1), Attribute::string(transferKey, "at_1_" + n)},
                         {Attribute::integer(partKey, 2)}}));
                    break;
                case 4:
                    result.push_back(cobaltmere::testsupport::typedstreamBody(
                        "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 great news " + n, {{16 + n.size(), 0}}, {{Attribute::integer(partKey, 0)}}));
                    break;
                default: {
                    KeyedArchiveWriter keyed;
                    const auto set = keyed.addDictionary({{keyed.addString(partKey), keyed.addValue(PropertyListValue::integer(0))}});
                    result.push_back(keyed.finish(keyed.addAttributedString("Keyed body number " + n, {{18 + n.size(), set}})));
                }
            }
        }
        return result;
    }();
    return bodies;
}

std::int64_t batchBytes() {
    std::int64_t total = 0;
    for (const Bytes& body : batch()) total += static_cast<std::int64_t>(body.size());
    return total;
}

constexpr int kRepetitions = 7;

void DecodeBodies(benchmark::State& state) {
    for (auto _ : state) {
        for (const Bytes& body : batch()) benchmark::DoNotOptimize(TypedstreamDecoder::decode(body));
    }
    state.SetBytesProcessed(state.iterations() * batchBytes());
}

// Where a typedstream body's characters start: after the "+" type (written fresh as 84 01 2B)
// comes their length, one byte or 81 and two bytes.
std::pair<std::size_t, std::size_t> typedstreamText(const Bytes& body) {
    static constexpr std::uint8_t plus[] = {0x84, 0x01, '+'};
    const auto found = std::search(body.begin(), body.end(), std::begin(plus), std::end(plus));
    std::size_t at = static_cast<std::size_t>(found - body.begin()) + 3;
    if (at >= body.size()) return {0, 0};
    std::size_t length = body[at++];
    if (length == 0x81 && at + 2 <= body.size()) {
        length = body[at] | (std::size_t{body[at + 1]} << 8);
        at += 2;
    }
    return {at, std::min(length, body.size() - at)};
}

// A keyed body's text: the longest ASCII string object (marker 5n, n its length) in the list.
std::pair<std::size_t, std::size_t> keyedText(const Bytes& body) {
    std::pair<std::size_t, std::size_t> longest{0, 0};
    for (std::size_t at = 8; at < body.size(); ++at) {
        if ((body[at] & 0xF0) != 0x50) continue;
        std::size_t length = body[at] & 0x0F;
        std::size_t start = at + 1;
        if (length == 0x0F && start + 1 < body.size() && body[start] == 0x10) {
            length = body[start + 1];
            start += 2;
        }
        if (length > longest.second && start + length <= body.size()) longest = {start, length};
    }
    return longest;
}

void ExtractTextBarePass(benchmark::State& state) {
    std::u16string text;
    text.reserve(1024);
    for (auto _ : state) {
        for (const Bytes& body : batch()) {
            const bool keyed = body.size() >= 6 && std::equal(body.begin(), body.begin() + 6, "bplist");
            const auto [start, length] = keyed ? keyedText(body) : typedstreamText(body);
            text.assign(body.begin() + static_cast<std::ptrdiff_t>(start),
                        body.begin() + static_cast<std::ptrdiff_t>(start + length));
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * batchBytes());
}

BENCHMARK(DecodeBodies)->MinTime(0.5)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->ComputeStatistics("min", cobaltmere::bench::fastest);
BENCHMARK(ExtractTextBarePass)->MinTime(0.5)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->ComputeStatistics("min", cobaltmere::bench::fastest);

}  // namespace

int main(int argc, char** argv) {
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* decode = reporter.find("DecodeBodies");
    const auto* bare = reporter.find("ExtractTextBarePass");
    if (decode != nullptr && bare != nullptr) {
        std::printf("decode / bare text extraction throughput ratio: %.3f\n",
                    decode->counters.at("bytes_per_second") / bare->counters.at("bytes_per_second"));
    }
    return 0;
}
