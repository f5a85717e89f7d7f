// Exporting a conversation of 10,000 messages with 500 stored pictures of 100 KB: as a web page
// (the page written and every picture copied and proven by reading it back) and as a JSON
// document. Baseline, in the same run: the reader's bare reads of the same messages (the same
// 500-message pages, no versions, nothing built) plus copying the same 500 files with
// std::filesystem::copy_file (no read-back). Prints both times and the web page's ratio.
// Targets: the web page under 2 s, JSON under 1 s.
#include "Archive/Export/ConversationExporter.h"
#include "Archive/Export/ExportDocument.h"
#include "Archive/Export/tests/ExportFixture.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Measuring.h"
#include "TestSupport/TempDirectory.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

using namespace cobaltmere;
namespace fs = std::filesystem;
namespace Exporter = archive::ConversationExporter;

constexpr int kMessages = 10'000;
constexpr int kAttachments = 500;
// With 500 attachments this comes to 50 MB of content to copy in every turn.
constexpr std::size_t kAttachmentBytes = 100'000;

// Holds everything the three benchmarks share. Members are destroyed in reverse order, so the
// reader goes before the fixture whose archive it has open.
struct BenchArchive {
    archive::exporttests::ExportFixture fixture;
    std::unique_ptr<archive::ArchiveReader> reader;
    archive::ConversationSummary conversation;
    testsupport::TempDirectory out{"cobaltmere-export-bench"};

    BenchArchive() {
        // The conversation has to be written before the reader is opened and asked for its list.
        // at(0) throws if that list is empty, so a failed setup cannot go on to be measured.
        fixture.fillLongConversation(kMessages, kAttachments, kAttachmentBytes);
        reader = std::make_unique<archive::ArchiveReader>(fixture.archive.root());
        conversation = reader->conversations(archive::ConversationSort::name).at(0);
    }
};

BenchArchive& benchArchive() {
    // Made on the first call, which main issues before the benchmarks, so no benchmark is charged
    // for building it.
    static BenchArchive made;
    return made;
}

void freshFolder(const fs::path& folder) {
    // Removing a folder that does not exist is no error, so the first turn needs no special case.
    fs::remove_all(folder);
    fs::create_directories(folder);
}

void webPage(benchmark::State& state) {
    BenchArchive& bench = benchArchive();
    const fs::path folder = bench.out / "page";
    for (auto _ : state) {
        // Clearing the output of the previous turn is left out of the time. Each turn then writes
        // into an empty folder.
        state.PauseTiming();
        freshFolder(folder);
        state.ResumeTiming();
        // The fixed export date gives every turn the same input.
        const auto result = Exporter::writeHTML(*bench.reader, bench.conversation, folder / "Conversation.html",
                                                archive::archiveDate(1.7e9));
        // Both counts are checked, because an export that dropped messages or pictures would look
        // faster than it is. std::ssize gives a signed size to compare with the int constant.
        if (result.messageCount != kMessages || std::ssize(result.copied.exported) != kAttachments)
            state.SkipWithError("the export is incomplete");
    }
}

void readAndCopyBaseline(benchmark::State& state) {
    BenchArchive& bench = benchArchive();
    const fs::path folder = bench.out / "baseline";
    const std::vector<std::int64_t> chats = bench.conversation.chatIDs;
    for (auto _ : state) {
        state.PauseTiming();
        freshFolder(folder);
        state.ResumeTiming();
        std::size_t messages = 0;
        std::size_t copied = 0;
        // Starts at the oldest message; the loop then walks towards the newest, one page at a
        // time. 10,000 messages in pages of 500 make 20 pages.
        auto page = bench.reader->transcriptWindow(chats, archive::TranscriptAnchor::oldest(),
                                                   archive::TranscriptDirection::before, Exporter::pageSize);
        for (;;) {
            messages += page.messages.size();
            for (const auto& message : page.messages) {
                for (const auto& attachment : message.attachments) {
                    // Both the digest and the path are dereferenced unchecked, so every attachment
                    // in the fixture must have stored content. The running number keeps the names
                    // apart, copy-0 to copy-499; copy_file fails on an existing target, which is
                    // why the folder is emptied before each turn.
                    fs::copy_file(*bench.reader->blobURL(*attachment.sha256),
                                  folder / ("copy-" + std::to_string(copied++)));
                }
            }
            // The test for an empty page also protects the call to back() below, which needs at
            // least one message.
            if (!page.hasMoreAfter || page.messages.empty()) break;
            // The last id is read from the old page before the assignment replaces it, so the next
            // page continues right after it.
            page = bench.reader->transcriptWindow(chats, archive::TranscriptAnchor::message(page.messages.back().id),
                                                  archive::TranscriptDirection::after, Exporter::pageSize);
        }
        if (messages != kMessages || copied != kAttachments) state.SkipWithError("the baseline is incomplete");
    }
}

void json(benchmark::State& state) {
    BenchArchive& bench = benchArchive();
    for (auto _ : state) {
        // Writes to the same path in every turn with no untimed clean-up, so replacing the
        // previous document is part of the measured time. The returned message count shows whether
        // the document is complete.
        if (Exporter::writeJSON(*bench.reader, bench.conversation, bench.out / "Conversation.json",
                                archive::archiveDate(1.7e9)) != kMessages)
            state.SkipWithError("the export is incomplete");
    }
}

}  // namespace

// Two turns per repetition and three repetitions, of which the fastest is reported. Real time
// includes the waiting for file reads and writes, a large part of copying pictures.
BENCHMARK(webPage)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(readAndCopyBaseline)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(json)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();

int main(int argc, char** argv) {
    std::printf("building a conversation of %d messages with %d pictures...\n", kMessages, kAttachments);
    // Builds the archive now, after the message above and before the first measurement.
    benchArchive();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* page = reporter.find("webPage");
    const auto* baseline = reporter.find("readAndCopyBaseline");
    const auto* document = reporter.find("json");
    // A result that was not found is null, and its line is left out.
    if (page && baseline) {
        std::printf("web page %.0f ms (target: under 2,000 ms); bare reads and copies %.0f ms; ratio %.2f\n",
                    page->realTime, baseline->realTime, page->realTime / baseline->realTime);
    }
    // The divisor includes the 500 file copies as well as the reads, so this ratio does not
    // compare building JSON with reading alone.
    if (document && baseline) {
        std::printf("JSON %.0f ms (target: under 1,000 ms); against the bare reads and copies %.2f\n",
                    document->realTime, document->realTime / baseline->realTime);
    }
    return 0;
}
