// Merging 200,000 generated messages into an archive (a first import, then the same messages
// again) against a bare loop of prepared statements that writes the same rows (message,
// version, part, link, sighting, folded search row: checked row by row before the run) in
// transactions of 2,000, each transaction's search rows last as the merge writes them, in the
// same run; against the same loop with its write-ahead log copied on a thread beside it, as the
// merge has it copied; and against the loop writing each search row with its message; prints the
// ratios of their rates. Target: at least 0.85 of the bare rate.
#include "Archive/Archive.h"
#include "Importer/BackgroundCheckpoints.h"
#include "Importer/ImportEngine.h"
#include "MessageSource/Readers/SMSDatabase.h"
#include "TestSupport/MessagesDatabaseBuilder.h"
#include "TestSupport/TempDirectory.h"

#include "BareImportRows.h"
#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cobaltmere;

constexpr int kMessages = 200'000;
constexpr int kChats = 200;
constexpr int kHandles = 400;
constexpr int kBatch = 2'000;

const char* const kWords[] = {"see", "you", "at", "the", "café", "tonight", "bring", "rope", "and", "chalk",
                              "Zürich", "train", "late", "again", "ok", "thanks", "sounds", "good", "lunch", "?"};

class BenchEngine : public importer::ImportEngine {
public:
    using ImportEngine::ImportEngine;
    using ImportEngine::importHandlesAndChats;
    using ImportEngine::importMessages;
};

// The generated Messages database, written once, and its messages as the reader gives them.
struct Source {
    Source() : folder("cobaltmere-bench-merge") {
        path = folder.path() / "sms.db";
        testsupport::MessagesDatabaseBuilder db(path);
        std::mt19937_64 random(11);
        db.execute("BEGIN");
        for (int h = 1; h <= kHandles; ++h) db.addHandle("+1415555" + std::to_string(1000 + h));
        for (int c = 1; c <= kChats; ++c) {
            const auto chat = db.addChat("chat-" + std::to_string(c), {{"chat_identifier", "id-" + std::to_string(c)}});
            db.addChatHandle(chat, 1 + (c % kHandles));
        }
        for (int m = 1; m <= kMessages; ++m) {
            std::string text;
            const int words = 3 + static_cast<int>(random() % 12);
            for (int w = 0; w < words; ++w) {
                if (w > 0) text += ' ';
                text += kWords[random() % std::size(kWords)];
            }
            const bool fromMe = random() % 3 == 0;
            const auto row = db.addMessage("msg-" + std::to_string(m), 700'000'000LL + m,
                                           {{"text", text},
                                            {"handle_id", fromMe ? 0 : static_cast<int>(1 + random() % kHandles)},
                                            {"is_from_me", fromMe ? 1 : 0},
                                            {"service", "iMessage"}});
            db.addChatMessage(1 + static_cast<int>(random() % kChats), row);
        }
        db.execute("COMMIT");
        db.close();
        messagesource::SMSDatabase reader(path);
        messages = reader.messages(std::numeric_limits<std::int64_t>::min(), kMessages);
        reader.close();
    }

    testsupport::TempDirectory folder;
    std::filesystem::path path;
    std::vector<messagesource::SourceMessage> messages;
};

Source& source() {
    static Source instance;
    return instance;
}

// A fresh archive in a folder of its own.
struct FreshArchive {
    FreshArchive() : folder("cobaltmere-bench-merge-archive") {
        archive = archive::Archive::open(folder.path(), archive::Archive::Mode::readWrite, "bench");
    }
    testsupport::TempDirectory folder;
    std::unique_ptr<archive::Archive> archive;
};

// One message stage of a run over the generated database, on the engine's archive.
void mergeAll(BenchEngine& engine) {
    auto run = importer::RunState::forMacCapture(engine, source().folder.path(), std::nullopt, std::nullopt, false);
    run->sms = std::make_unique<messagesource::SMSDatabase>(source().path);
    run->report.counts.messagesInSource = kMessages;
    engine.importHandlesAndChats(*run);
    engine.importMessages(*run);
    run->sms->close();
    if (run->report.counts.messagesRead != kMessages) std::abort();
}

void mergeFirstImport(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        FreshArchive fresh;
        BenchEngine engine(*fresh.archive, {});
        state.ResumeTiming();
        mergeAll(engine);
        state.PauseTiming();
        fresh.archive.reset();
        state.ResumeTiming();
    }
    state.counters["messages/s"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

void mergeReimport(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        FreshArchive fresh;
        BenchEngine first(*fresh.archive, {});
        mergeAll(first);
        BenchEngine engine(*fresh.archive, {});
        state.ResumeTiming();
        mergeAll(engine);
        state.PauseTiming();
        fresh.archive.reset();
        state.ResumeTiming();
    }
    state.counters["messages/s"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

// The same rows written straight: what the merge would cost with no reading, deciding or
// looking up (BareImportRows.h). With `searchRowsLast`, each transaction's search rows are
// written after its other rows, as the merge writes them: the message tables' guards open a
// statement savepoint on every insert, at which the index writes out what it has gathered.
const std::vector<bench::BareMessage>& bareRows() {
    static const std::vector<bench::BareMessage> rows = [] {
        const bench::BareArchive names(source().path);
        return bench::bareMessages(source().path, names, kBatch);
    }();
    return rows;
}

// With `checkpointsBeside`, the write-ahead log is copied on a thread beside the loop, as the
// merge has it copied, instead of in the loop's commits.
void writeBare(benchmark::State& state, bool searchRowsLast, bool checkpointsBeside) {
    const auto& rows = bareRows();
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = std::make_unique<bench::BareArchive>(source().path);
        state.ResumeTiming();
        {
            sqlitekit::Connection& db = fresh->archive->connection;
            std::optional<importer::BackgroundCheckpoints> checkpoints;
            if (checkpointsBeside) checkpoints.emplace(db, fresh->archive->layout.database());
            bench::writeBareMessages(db, fresh->run->runID, rows, kBatch, searchRowsLast, [&] {
                if (checkpoints) checkpoints->committed();
            });
        }
        state.PauseTiming();
        fresh.reset();
        state.ResumeTiming();
    }
    state.counters["messages/s"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

// Refuses a baseline that writes other rows than the merge: one first import and one bare loop,
// their tables compared row by row.
bool bareLoopWritesTheMergesRows() {
    FreshArchive merged;
    {
        BenchEngine engine(*merged.archive, {});
        mergeAll(engine);
    }
    bench::BareArchive bare(source().path);
    bench::writeBareMessages(bare.archive->connection, bare.run->runID, bareRows(), kBatch);
    return bench::sameMessageRows(merged.archive->connection, bare.archive->connection);
}

void bareLoop(benchmark::State& state) { writeBare(state, true, false); }
void bareLoopCheckpointsBeside(benchmark::State& state) { writeBare(state, true, true); }
void bareLoopSearchRowEach(benchmark::State& state) { writeBare(state, false, false); }

}  // namespace

BENCHMARK(bareLoopSearchRowEach)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);
BENCHMARK(bareLoopCheckpointsBeside)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);
BENCHMARK(bareLoop)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);
BENCHMARK(mergeFirstImport)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);
BENCHMARK(mergeReimport)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    std::printf("generating a Messages database of %d messages...\n", kMessages);
    source();
    if (!bareLoopWritesTheMergesRows()) {
        std::fprintf(stderr, "the bare loop does not write the rows the merge writes\n");
        return 1;
    }
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    std::ifstream loadFile("/proc/loadavg");
    std::string one, five, fifteen;
    loadFile >> one >> five >> fifteen;
    std::printf("load average at the end: %s %s %s (on %u cores)\n", one.c_str(), five.c_str(), fifteen.c_str(),
                std::thread::hardware_concurrency());
    const auto* bare = reporter.find("bareLoop");
    const auto* bareSearchRowEach = reporter.find("bareLoopSearchRowEach");
    const auto* bareCheckpointsBeside = reporter.find("bareLoopCheckpointsBeside");
    for (const char* name : {"mergeFirstImport", "mergeReimport"}) {
        const auto* merge = reporter.find(name);
        if (bare == nullptr || merge == nullptr) continue;
        std::printf("%s rate / bare loop rate: %.2f in real time (target: at least 0.85)\n", name,
                    bare->realTime / merge->realTime);
        if (bareCheckpointsBeside != nullptr) {
            std::printf("%s rate / rate of the bare loop with its checkpoints beside it: %.2f in real time\n", name,
                        bareCheckpointsBeside->realTime / merge->realTime);
        }
        if (bareSearchRowEach != nullptr) {
            std::printf("%s rate / rate of the bare loop writing each search row with its message: %.2f in real time\n",
                        name, bareSearchRowEach->realTime / merge->realTime);
        }
    }
    return 0;
}
