// The Storage pane's sizes: measuring an archive of 50,000 attachments and 50,000 thumbnails
// (nested as the stores nest them), against a bare single-threaded fts_read loop over the same
// two folders that sums allocated blocks, in the same run (target: under 250 ms, at most 1.15x
// the bare loop). Prints the ratio, and that of the same walk kept to one thread, which tells
// the walk's own cost from what its threads gain.
#include "Storage/ArchiveSizes.h"
#include "../../bench/Measuring.h"

#include "TestSupport/TempDirectory.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using cobaltmere::app::ArchiveSizes;

constexpr int kFiles = 50'000;

const cobaltmere::testsupport::TempDirectory& archive() {
    // Held by a static object, not a leaked pointer, so its 400 MB go when the run ends.
    static const std::unique_ptr<cobaltmere::testsupport::TempDirectory> folder = [] {
        auto made = std::make_unique<cobaltmere::testsupport::TempDirectory>("cobaltmere-sizes-bench");
        const std::string payload(700, 'x');
        for (const char* store : {"attachments/sha256", "thumbnails"}) {
            for (int index = 0; index < kFiles; ++index) {
                char name[17];
                std::snprintf(name, sizeof name, "%016x", static_cast<unsigned>(index) * 2654435761u);
                const auto folder = made->path() / store / std::string(name, 2) / std::string(name + 2, 2);
                std::filesystem::create_directories(folder);
                const int descriptor = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
                if (descriptor < 0 || ::write(descriptor, payload.data(), payload.size()) < 0) std::abort();
                ::close(descriptor);
            }
        }
        const int database = ::open((made->path() / "archive.sqlite").c_str(), O_CREAT | O_WRONLY, 0600);
        ::close(database);
        return made;
    }();
    return *folder;
}

std::int64_t bareWalk(const std::filesystem::path& folder) {
    std::array<char*, 2> paths{const_cast<char*>(folder.c_str()), nullptr};
    FTS* walk = ::fts_open(paths.data(), FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    std::int64_t sum = 0;
    while (FTSENT* entry = ::fts_read(walk)) {
        if (entry->fts_info == FTS_F) sum += static_cast<std::int64_t>(entry->fts_statp->st_blocks) * 512;
    }
    ::fts_close(walk);
    return sum;
}

void measure(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ArchiveSizes::measure(archive().path()));
}

void measureOnOneThread(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ArchiveSizes::folderSize(archive().path() / "attachments", 1, nullptr) +
                                 ArchiveSizes::folderSize(archive().path() / "thumbnails", 1, nullptr));
    }
}

void bareLoop(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(bareWalk(archive().path() / "attachments") + bareWalk(archive().path() / "thumbnails"));
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->MinTime(0.5)
        ->Repetitions(7)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(measure)->Apply(configure);
BENCHMARK(measureOnOneThread)->Apply(configure);
BENCHMARK(bareLoop)->Apply(configure);

int main(int argc, char** argv) {
    archive();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* ours = reporter.find("measure");
    const auto* oneThread = reporter.find("measureOnOneThread");
    const auto* bare = reporter.find("bareLoop");
    if (ours && bare) {
        std::printf("sizes of %d attachments and %d thumbnails: %.1f ms, %.3fx a bare single-threaded fts_read loop "
                    "(%.1f ms); target under 250 ms and at most 1.15x\n",
                    kFiles, kFiles, ours->realTime, ours->realTime / bare->realTime, bare->realTime);
    }
    if (oneThread && bare) {
        std::printf("the same walk on one thread: %.1f ms, %.3fx the bare loop\n", oneThread->realTime,
                    oneThread->realTime / bare->realTime);
    }
    return 0;
}
