// The diagnostics report over a full day of log: 100,000 lines (16 MiB) of this launch, each read
// back, redacted and laid out, against decoding the same lines alone. Target: under 3 s.
#include "Logging/Log.h"
#include "Support/Diagnostics.h"
#include "TestSupport/TempDirectory.h"
#include "../../bench/Measuring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;
constexpr int kLines = 100'000;

// One fixed instant dates the records and is handed to the report as its present, so the age of a
// line does not depend on when the bench runs.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'781'256'600));

struct DayOfLog {
    testsupport::TempDirectory folder;
    std::vector<std::string> lines;
    std::size_t bytes = 0;

    // The stream is local, so it is flushed and closed when the constructor ends, before a
    // benchmark opens the file.
    DayOfLog() {
        std::ofstream out(folder.path() / "Cobaltmere.log");
        for (int i = 0; i < kLines; ++i) {
            logging::LogRecord record;
            record.time = kNow - std::chrono::milliseconds(static_cast<std::int64_t>(kLines - i) * 860);
            record.level = i % 50 == 0 ? logging::Level::error : logging::Level::info;
            record.subsystem = "app.cobaltmere.Cobaltmere";
            // Must be the identifier that wholeReport passes to recentLines, which asks for the
            // lines of this launch.
            record.launch = logging::launchIdentifier();
            record.category = i % 3 == 0 ? "import" : "transcript";
            record.format = "run {} staged {} files for {} at stage {} from {} after {} ms";
            // Six arguments for the six placeholders, in order. The path starts with the home
            // folder that wholeReport gives to render.
            record.arguments = {logging::publicArgument(std::int64_t{i}), logging::publicArgument(std::int64_t{i * 7 % 1000}),
                                logging::privateArgument("Ann Lee's iPhone " + std::to_string(i)),
                                logging::publicArgument("attachments"),
                                logging::publicArgument("/home/ann/Backups/00008030-001A" + std::to_string(i)),
                                logging::publicArgument(std::int64_t{i % 997})};
            lines.push_back(logging::encodeJSONLine(record));
            // The extra one counts the newline written after each line.
            bytes += lines.back().size() + 1;
            out << lines.back() << "\n";
        }
    }
};

// Built on the first call and shared by both benchmarks, so they read the same file.
DayOfLog& day() {
    static DayOfLog made;
    return made;
}

void decodeAlone(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t decoded = 0;
        std::ifstream in(day().folder.path() / "Cobaltmere.log");
        // Adds 1 for each line that decodes; reading the file is part of the baseline's time.
        for (std::string line; std::getline(in, line);) decoded += logging::decodeJSONLine(line).has_value();
        benchmark::DoNotOptimize(decoded);
    }
}

void wholeReport(benchmark::State& state) {
    for (auto _ : state) {
        const auto lines = app::Diagnostics::recentLines(day().folder.path(), logging::launchIdentifier(), 24, kNow);
        const std::string text = app::Diagnostics::render(lines, {{"Messages", "1234"}}, kNow, "/home/ann");
        if (lines.size() != kLines) state.SkipWithError("lines were lost");
        benchmark::DoNotOptimize(text.size());
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(decodeAlone)->Apply(configure);
BENCHMARK(wholeReport)->Apply(configure);

int main(int argc, char** argv) {
    // Builds the log before the benchmarks run, which keeps its cost out of their times.
    day();
    std::printf("log: %d lines, %.1f MiB\n", kLines, static_cast<double>(day().bytes) / (1024.0 * 1024.0));
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    // Results are looked up by the registered function names; after a rename the summary would
    // silently not print.
    const auto* alone = reporter.find("decodeAlone");
    const auto* whole = reporter.find("wholeReport");
    if (alone && whole) {
        std::printf("report over a day of log: %.0f ms, %.2fx decoding the lines alone (%.0f ms); target under 3000 ms\n",
                    whole->realTime, whole->realTime / alone->realTime, alone->realTime);
    }
    return 0;
}
