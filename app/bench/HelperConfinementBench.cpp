// The price of the media helper's walls: a cold decode of a phone's 12-megapixel HEIC (with its
// 320-pixel embedded thumbnail) by a helper started for it — start, confinement, decode to a
// 2048-pixel picture, end — with the whole confinement on (its own user, network and mount
// namespaces with a root of its own, no capabilities, the allow-list seccomp filter, the Landlock
// rules, the emptied environment),
// against the same helper started without it, in one run, repetitions interleaved. Prints the
// ratio; target at most 1.05.
#include "Media/MediaHelperPool.h"
#include "MediaFixtures.h"
#include "TestSupport/TempDirectory.h"
#include "../../bench/Measuring.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;

struct Photo {
    Photo() {
        std::printf("encoding a 4032 x 3024 HEIC...\n");
        testsupport::writeFile(file, app::testing::heic(4032, 3024, 6, 320));
    }
    testsupport::TempDirectory folder{"cobaltmere-bench-confinement"};
    std::filesystem::path file = folder / "IMG_0001.HEIC";
};

Photo& photo() {
    static Photo instance;
    return instance;
}

void coldDecode(benchmark::State& state, std::vector<std::string> arguments) {
    const app::media::MediaRequest request{.operation = app::media::Operation::decode,
                                           .path = photo().file.string(),
                                           .kind = "image",
                                           .maxPixel = 2048};
    for (auto _ : state) {
        app::media::MediaHelperProcess helper(
            COBALTMERE_MEDIA_HELPER_HOOKED, [](const app::media::MediaRequest&) { return std::chrono::minutes(2); },
            arguments);
        const std::optional<app::media::MediaReply> reply = helper.call(request);
        if (!reply || !reply->ok || std::max(reply->image.width(), reply->image.height()) != 2048) state.SkipWithError("the helper did not decode");
        benchmark::DoNotOptimize(reply);
    }
}

void confined(benchmark::State& state) { coldDecode(state, {}); }
void unconfined(benchmark::State& state) { coldDecode(state, {"--unconfined"}); }

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(15)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(unconfined)->Apply(configure);
BENCHMARK(confined)->Apply(configure);

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    photo();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("unconfined");
    const auto* measured = reporter.find("confined");
    if (baseline && measured) {
        std::printf("cold HEIC decode by a confined helper: %.1f ms, %.3fx the same helper unconfined (%.1f ms); "
                    "target at most 1.05x\n",
                    measured->realTime, measured->realTime / baseline->realTime, baseline->realTime);
    }
    return 0;
}
