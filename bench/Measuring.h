#pragma once
// What every benchmark program here shares: a reporter that keeps what each benchmark
// measured, so the program can print its ratio against the baseline after the table, and the
// run itself.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace cobaltmere::bench {

// Per iteration, in the benchmark's own time unit, and its counters (rates per second).
struct Measured {
    double realTime = 0;
    double cpuTime = 0;
    std::map<std::string, double> counters;
};

// Of repeated runs the fastest counts: other work on the machine only ever slows a run down.
// Register it with ComputeStatistics("min", fastest) and ReportAggregatesOnly(true).
inline double fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Shows the usual table and keeps each benchmark's measurement under its function name (the
// name before any "/iterations:…" or "/min_time:…"). A "min" aggregate takes precedence over
// single runs.
class MeasuringReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            const bool fastestOfRepeats = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
            if (!fastestOfRepeats && (run.run_type != Run::RT_Iteration || fromRepeats_.contains(name))) continue;
            if (fastestOfRepeats) fromRepeats_[name] = true;
            Measured& measured = measured_[name];
            measured.realTime = run.GetAdjustedRealTime();
            measured.cpuTime = run.GetAdjustedCPUTime();
            measured.counters.clear();
            for (const auto& [counter, value] : run.counters) measured.counters[counter] = value.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The measurement of a benchmark that ran, else nullptr.
    const Measured* find(const std::string& function) const {
        const auto found = measured_.find(function);
        return found == measured_.end() ? nullptr : &found->second;
    }

private:
    std::map<std::string, Measured> measured_;
    std::map<std::string, bool> fromRepeats_;
};

// Runs the benchmarks the command line selects, reporting through `reporter`. With
// `interleave`, the repetitions of all benchmarks take turns, so a slow spell of the machine
// does not fall on one of them only. False when the command line holds arguments the library
// does not know.
inline bool runBenchmarks(int argc, char** argv, MeasuringReporter& reporter, bool interleave = false) {
    std::vector<char*> arguments(argv, argv + argc);
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    if (interleave) arguments.insert(arguments.begin() + 1, interleaving);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace cobaltmere::bench
