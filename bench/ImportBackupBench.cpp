// A whole import of a generated encrypted backup of 1,000,000 messages over 2,000 chats with
// 50,000 attachments, against a bare loop of prepared statements that writes the same message
// rows (message, version, part, link, sighting, recently deleted row, attachment, folded search
// row, each transaction's last) into a fresh archive in transactions of 2,000, in the same run; prints messages per second, the ratio of the rates
// (of the whole import and of its message stage alone), the import's peak resident memory and
// the machine's load average beside them. Each import runs in a child process of its own (this
// program again, with --import-once), so its peak memory is its own and not the generator's.
// Targets: at least 0.8 of the bare rate, the message stage at least 0.85 of it; the whole
// import under 90 s on 8 cores; at least 50,000 messages per second under "taskset -c 0,1";
// peak resident memory under 256 MiB. The same pair again for a backup of 200,000 messages in
// Chinese and Japanese (same target for the ratio), and the time to rebuild the search index of
// the first imported archive.
//
// Sizes can be made smaller for a quick look: COBALTMERE_BENCH_MESSAGES, _ATTACHMENTS; and the
// repetitions fewer or more: COBALTMERE_BENCH_REPETITIONS (2).
#include "Archive/Archive.h"
#include "BackupKit/BackupDescriptor.h"
#include "Importer/ArchiveMaintenance.h"
#include "Importer/ImportEngine.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"

#include "BareImportRows.h"
#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using namespace cobaltmere;

constexpr int kBatch = 2'000;
constexpr const char* kImportOnce = "--import-once";

std::int64_t sizeFromEnvironment(const char* name, std::int64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoll(value, nullptr, 10) : fallback;
}

testsupport::GeneratedBackupPlan plan() {
    testsupport::GeneratedBackupPlan plan;
    plan.messages = sizeFromEnvironment("COBALTMERE_BENCH_MESSAGES", 1'000'000);
    plan.attachments = sizeFromEnvironment("COBALTMERE_BENCH_ATTACHMENTS", 50'000);
    plan.chats = 2'000;
    plan.seed = 2026;
    return plan;
}

// The Chinese and Japanese backup: a fifth of the messages and attachments, every text written
// without spaces.
testsupport::GeneratedBackupPlan cjkPlan() {
    testsupport::GeneratedBackupPlan cjk = plan();
    cjk.messages /= 5;
    cjk.attachments /= 5;
    cjk.cjkText = true;
    return cjk;
}

// The backup, written once, and the same Messages database in the clear for the bare loop.
struct Source {
    explicit Source(testsupport::GeneratedBackupPlan plan) : plan(std::move(plan)), folder("cobaltmere-bench-import") {
        const auto started = std::chrono::steady_clock::now();
        facts = testsupport::GeneratedBackup::write(this->plan, folder / "backup", folder / "work");
        generationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        testsupport::GeneratedBackup::writeMessagesDatabase(this->plan, folder / "sms.db");
    }
    testsupport::GeneratedBackupPlan plan;
    testsupport::TempDirectory folder;
    testsupport::GeneratedBackupFacts facts;
    double generationSeconds = 0;
};

Source& source() {
    static Source instance(plan());
    return instance;
}

Source& cjkSource() {
    static Source instance(cjkPlan());
    return instance;
}

using SourceOf = Source& (*)();

// The fastest message stage of the imports so far, in seconds, as the children reported it.
double fastestMessageStage = std::numeric_limits<double>::infinity();
// The search index rebuild of the first imported archive, in seconds, and the versions it read.
double rebuildSeconds = 0;
std::int64_t rebuiltVersions = 0;

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// One import in a child process; returns its exit status.
int importInChild(const std::filesystem::path& archiveFolder, const Source& from) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string backup = (from.folder / "backup").string();
    const std::string archive = archiveFolder.string();
    const std::string stageFile = archiveFolder.string() + ".messages-seconds";
    const std::string cjk = from.plan.cjkText ? "cjk" : "latin";
    std::vector<char*> arguments{const_cast<char*>(self.c_str()),   const_cast<char*>(kImportOnce),
                                 const_cast<char*>(backup.c_str()), const_cast<char*>(archive.c_str()),
                                 const_cast<char*>(stageFile.c_str()), const_cast<char*>(cjk.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, arguments.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    double messagesSeconds = 0;
    if (!from.plan.cjkText && std::ifstream(stageFile) >> messagesSeconds && messagesSeconds > 0) {
        fastestMessageStage = std::min(fastestMessageStage, messagesSeconds);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's side: one import into a fresh archive, its stage times on stdout and the message
// stage's seconds in `stageFile` for the parent.
int importOnce(const char* backupFolder, const char* archiveFolder, const char* stageFile,
               const testsupport::GeneratedBackupPlan& plan) {
    const auto archive =
        archive::Archive::open(archiveFolder, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
    importer::ImportEngine engine(*archive, importer::ImportOptions());
    const auto report = engine.run(backupkit::BackupDescriptor::read(backupFolder),
                                   backupkit::SecureBytes::utf8(*plan.password));
    const auto& t = report.timing;
    std::printf("  import: unlock %.2f s, stage %.2f s, messages %.2f s (%.0f/s), attachments %.2f s, stats %.2f s, "
                "finish %.2f s, total %.2f s\n",
                t.unlockSeconds, t.stageSeconds, t.messagesSeconds, t.messageRowsPerSecond, t.attachmentsSeconds,
                t.statsSeconds, t.finishSeconds, t.totalSeconds);
    std::ofstream(stageFile) << t.messagesSeconds << '\n';
    // The process's own peak: the rusage of a spawned child also counts its parent's peak
    // from before the exec.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            std::printf("  import: peak resident memory %.1f MiB (target: under 256)\n",
                        static_cast<double>(std::strtoll(line.c_str() + 6, nullptr, 10)) / 1024.0);
        }
    }
    const bool whole = report.status == archive::ImportReport::Status::completed &&
                       report.counts.messagesNew == plan.messages &&
                       report.counts.attachmentsInSource == plan.attachments;
    return whole ? 0 : 2;
}

// Whether the bare loop wrote the rows of the first import into the archive at `imported`
// (compared once, row by row, off the clock).
bool rowsChecked = false;
bool rowsDiffer = false;
bool bareLoopWritesTheImportsRows(const std::filesystem::path& imported);

// The index of an imported archive emptied and written again, as a launch does once for an
// archive whose index an earlier version wrote.
void timeTheIndexRebuild(const std::filesystem::path& imported) {
    const auto archive =
        archive::Archive::open(imported, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
    const auto started = std::chrono::steady_clock::now();
    rebuiltVersions = importer::ArchiveMaintenance::rebuildSearchIndex(*archive);
    rebuildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void importBackup(benchmark::State& state, SourceOf from) {
    const bool cjk = from().plan.cjkText;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<testsupport::TempDirectory>("cobaltmere-bench-import-archive");
        state.ResumeTiming();
        const int status = importInChild(folder->path() / "Archive", from());
        state.PauseTiming();
        if (status == 0 && !cjk && !rowsChecked) {
            rowsChecked = true;
            rowsDiffer = !bareLoopWritesTheImportsRows(folder->path() / "Archive");
            timeTheIndexRebuild(folder->path() / "Archive");
        }
        folder.reset();
        state.ResumeTiming();
        if (status != 0) state.SkipWithError("the import did not complete with every message");
    }
    if (rowsDiffer) state.SkipWithError("the bare loop does not write the rows the import writes");
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(from().plan.messages), benchmark::Counter::kIsIterationInvariantRate);
}

// The rows the bare loop writes, read and interpreted before the clock starts
// (BareImportRows.h).
const std::vector<bench::BareMessage>& bareRows(SourceOf from = &source) {
    static std::map<const Source*, std::vector<bench::BareMessage>> rows;
    const Source& chosen = from();
    if (!rows.contains(&chosen)) {
        const bench::BareArchive names(chosen.folder / "sms.db");
        rows[&chosen] = bench::bareMessages(chosen.folder / "sms.db", names, kBatch);
    }
    return rows[&chosen];
}

// The same message rows written straight into a fresh archive, each transaction's search rows
// last as the merge writes them: no decryption, no reading, no deciding, no attachment copies.
void bareLoop(benchmark::State& state, SourceOf from) {
    const auto& rows = bareRows(from);
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = std::make_unique<bench::BareArchive>(from().folder / "sms.db");
        state.ResumeTiming();
        bench::writeBareMessages(fresh->archive->connection, fresh->run->runID, rows, kBatch);
        state.PauseTiming();
        fresh.reset();
        state.ResumeTiming();
    }
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(from().plan.messages), benchmark::Counter::kIsIterationInvariantRate);
}

bool bareLoopWritesTheImportsRows(const std::filesystem::path& imported) {
    const auto archive = archive::Archive::open(imported, archive::Archive::Mode::readWrite, "bench");
    bench::BareArchive bare(source().folder / "sms.db");
    bench::writeBareMessages(bare.archive->connection, bare.run->runID, bareRows(), kBatch);
    return bench::sameMessageRows(archive->connection, bare.archive->connection);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], kImportOnce) == 0) {
        try {
            return importOnce(argv[2], argv[3], argv[4], std::strcmp(argv[5], "cjk") == 0 ? cjkPlan() : plan());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "import failed: %s\n", e.what());
            return 1;
        }
    }
    std::printf("generating an encrypted backup of %lld messages and %lld attachments...\n",
                static_cast<long long>(plan().messages), static_cast<long long>(plan().attachments));
    source();
    std::printf("generated in %.1f s; load average %s\n", source().generationSeconds, loadAverage().c_str());
    bareRows();
    std::printf("generating the Chinese and Japanese backup of %lld messages...\n",
                static_cast<long long>(cjkPlan().messages));
    cjkSource();
    bareRows(&cjkSource);
    const auto repetitions = static_cast<int>(sizeFromEnvironment("COBALTMERE_BENCH_REPETITIONS", 2));
    const std::pair<const char*, std::function<void(benchmark::State&)>> runs[] = {
        {"bareLoop", [](benchmark::State& state) { bareLoop(state, &source); }},
        {"importBackup", [](benchmark::State& state) { importBackup(state, &source); }},
        {"bareLoopCJK", [](benchmark::State& state) { bareLoop(state, &cjkSource); }},
        {"importBackupCJK", [](benchmark::State& state) { importBackup(state, &cjkSource); }},
    };
    for (const auto& [name, function] : runs) {
        benchmark::RegisterBenchmark(name, function)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(repetitions)
            ->UseRealTime()
            ->ComputeStatistics("min", cobaltmere::bench::fastest)
            ->ReportAggregatesOnly(true);
    }
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    if (rowsDiffer) {
        std::fprintf(stderr, "the bare loop does not write the rows the import writes\n");
        return 1;
    }
    const auto* bare = reporter.find("bareLoop");
    const auto* import = reporter.find("importBackup");
    if (bare != nullptr && import != nullptr) {
        std::printf("import rate / bare loop rate: %.2f in real time (target: at least 0.8)\n",
                    bare->realTime / import->realTime);
        std::printf("import: %.1f s whole (target on 8 cores: under 90 s)\n", import->realTime / 1000.0);
        std::printf("import: %.0f messages/s (target under taskset -c 0,1: at least 50,000)\n",
                    import->counters.count("messages/s") ? import->counters.at("messages/s") : 0.0);
        std::printf("whole import %.1f s beside the bare loop's %.1f s\n", import->realTime / 1000.0,
                    bare->realTime / 1000.0);
        if (std::isfinite(fastestMessageStage)) {
            std::printf("message stage rate / bare loop rate: %.2f (message stage %.1f s; target: at least 0.85)\n",
                        bare->realTime / 1000.0 / fastestMessageStage, fastestMessageStage);
        }
    }
    const auto* bareCJK = reporter.find("bareLoopCJK");
    const auto* importCJK = reporter.find("importBackupCJK");
    if (bareCJK != nullptr && importCJK != nullptr) {
        std::printf("Chinese and Japanese, %lld messages: import rate / bare loop rate: %.2f (target: at least 0.8); "
                    "%.1f s beside %.1f s\n",
                    static_cast<long long>(cjkPlan().messages), bareCJK->realTime / importCJK->realTime,
                    importCJK->realTime / 1000.0, bareCJK->realTime / 1000.0);
    }
    if (rebuiltVersions > 0) {
        std::printf("search index rebuild of the imported archive: %lld versions in %.1f s (%.0f/s)\n",
                    static_cast<long long>(rebuiltVersions), rebuildSeconds,
                    static_cast<double>(rebuiltVersions) / rebuildSeconds);
    }
    std::printf("load average at the end: %s (on %u cores)\n", loadAverage().c_str(),
                std::thread::hardware_concurrency());
    return 0;
}
