// Printing the PDF of a conversation of 10,000 messages with 500 stored pictures of 100 KB: the
// web page written into a temporary folder, loaded and printed by the web engine, every page
// stamped with the header and "i of N", and the PDF written. Baseline, in the same run: the web
// page export alone (the same page and copies, no printing). Prints the time, the page count
// and the ratio. Target: under 30 s.
#include "Archive/Export/ConversationExporter.h"
#include "Archive/Export/tests/ExportFixture.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/BackgroundRead.h"
#include "TestSupport/TempDirectory.h"
#include "Views/Transcript/PDFPrinter.h"
#include "../../bench/Measuring.h"

#include <QApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace cobaltmere;
namespace fs = std::filesystem;
namespace Exporter = archive::ConversationExporter;

constexpr int kMessages = 10'000;
constexpr int kAttachments = 500;
constexpr std::size_t kAttachmentBytes = 100'000;

struct BenchArchive {
    archive::exporttests::ExportFixture fixture;
    std::unique_ptr<archive::ArchiveReader> reader;
    archive::ConversationSummary conversation;
    testsupport::TempDirectory out{"cobaltmere-pdf-bench"};

    BenchArchive() {
        fixture.fillLongConversation(kMessages, kAttachments, kAttachmentBytes);
        reader = std::make_unique<archive::ArchiveReader>(fixture.archive.root());
        conversation = reader->conversations(archive::ConversationSort::name).at(0);
    }
};

BenchArchive& benchArchive() {
    static BenchArchive made;
    return made;
}

int lastPageCount = 0;

fs::path writePage(BenchArchive& bench, const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path page = folder / "Conversation.html";
    Exporter::writeHTML(*bench.reader, bench.conversation, page, archive::archiveDate(1.7e9));
    return page;
}

void pdf(benchmark::State& state) {
    BenchArchive& bench = benchArchive();
    for (auto _ : state) {
        const fs::path folder = bench.out / "print";
        const fs::path page = writePage(bench, folder);
        QEventLoop loop;
        std::optional<app::PDFPrinter::Outcome> outcome;
        QObject context;
        app::PDFPrinter::print(page, folder, bench.out / "Conversation.pdf", QStringLiteral("Conversation · header"),
                               [&](app::PDFPrinter::Outcome result) {
                                   outcome = std::move(result);
                                   loop.quit();
                               },
                               &context);
        loop.exec();
        if (!outcome || !std::holds_alternative<int>(*outcome)) {
            state.SkipWithError("the PDF was not printed");
            return;
        }
        lastPageCount = std::get<int>(*outcome);
    }
}

void webPageOnly(benchmark::State& state) {
    BenchArchive& bench = benchArchive();
    for (auto _ : state) writePage(bench, bench.out / "page");
}

}  // namespace

BENCHMARK(pdf)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2)
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(webPageOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2)
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true)->UseRealTime();

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // As root the web engine runs only without its sandbox.
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    std::printf("building a conversation of %d messages with %d pictures...\n", kMessages, kAttachments);
    benchArchive();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* printed = reporter.find("pdf");
    const auto* page = reporter.find("webPageOnly");
    if (printed && page) {
        std::printf("PDF of %d pages in %.1f s (target: under 30 s); the web page alone %.0f ms; ratio %.1f\n",
                    lastPageCount, printed->realTime / 1000, page->realTime, printed->realTime / page->realTime);
    }
    return 0;
}
