// Decoding archived message bodies against hashing the same bytes with SHA-256, in one run.
// The importer hashes and decodes every body it reads, so decoding should not be the far slower
// of the two: the ratio printed at the end is decode throughput over SHA-256 throughput.
#include "MessageSource/Body/TypedstreamDecoder.h"
#include "TestSupport/PropertyListWriter.h"
#include "TestSupport/TypedstreamWriter.h"

#include "Measuring.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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

void DecodeBodies(benchmark::State& state) {
    for (auto _ : state) {
        for (const Bytes& body : batch()) benchmark::DoNotOptimize(TypedstreamDecoder::decode(body));
    }
    state.SetBytesProcessed(state.iterations() * batchBytes());
}
BENCHMARK(DecodeBodies);

void HashBodiesWithSHA256(benchmark::State& state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        for (const Bytes& body : batch()) {
            EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr);
            benchmark::DoNotOptimize(digest);
        }
    }
    state.SetBytesProcessed(state.iterations() * batchBytes());
}
BENCHMARK(HashBodiesWithSHA256);

}  // namespace

int main(int argc, char** argv) {
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter)) return 1;
    const auto* decode = reporter.find("DecodeBodies");
    const auto* hash = reporter.find("HashBodiesWithSHA256");
    if (decode != nullptr && hash != nullptr) {
        std::printf("decode / SHA-256 throughput ratio: %.3f (target at least 0.25)\n",
                    decode->counters.at("bytes_per_second") / hash->counters.at("bytes_per_second"));
    }
    return 0;
}
