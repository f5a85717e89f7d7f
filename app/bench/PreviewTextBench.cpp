// The preview window showing a text a stranger sent, through the media helper: the GUI thread's
// worst lateness of a 10 ms timer from the request until the text is drawn, and that time, for
//   - a quarter of a million bytes of emoji on one line (65,536 of them);
//   - one letter under 131,071 combining accents (the same size);
// against the baseline of a plain ASCII text of the same size in lines of 80 characters, in the
// same run. Target: lateness under one frame's worth (50 ms), and no more than a few times the
// baseline's.
#include "Media/MediaHelperPool.h"
#include "Support/BackgroundRead.h"
#include "TestSupport/TempDirectory.h"
#include "Views/Attachments/PreviewWindow.h"
#include "../../bench/Measuring.h"
#include "GuiTicker.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace cobaltmere;
namespace fs = std::filesystem;

constexpr std::size_t kBytes = 256 * 1024;

struct Texts {
    Texts() {
        std::string ascii;
        for (int line = 0; ascii.size() < kBytes; ++line) {
            std::string words = "Line " + std::to_string(line) + " of a plain letter, about the tent and the map ";
            while (words.size() < 79) words += "and more ";
            words.resize(79);
            ascii += words + '\n';
        }
        ascii.resize(kBytes);
        std::string emoji;
        while (emoji.size() < kBytes) emoji += "\U0001F600";
        std::string marks = "a";
        while (marks.size() + 2 <= kBytes) marks += "\u0301";
        files["ascii"] = write("plain.txt", ascii);
        files["emoji"] = write("emoji.txt", emoji);
        files["marks"] = write("marks.txt", marks);
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        testsupport::writeFile(folder.path() / name, bytes);
        return folder.path() / name;
    }
    testsupport::TempDirectory folder{"cobaltmere-bench-preview-text"};
    std::map<std::string, fs::path> files;
};

Texts& texts() {
    static Texts instance;
    return instance;
}

app::PreviewWindow& window() {
    static auto* pool = new app::media::MediaHelperPool(COBALTMERE_MEDIA_HELPER_PROGRAM, 1,
                                                        app::media::MediaHelperPool::defaultTimeLimit);
    static auto* instance = [] {
        auto* made = new app::PreviewWindow(app::PreviewWindow::Services{.pool = pool});
        made->resize(900, 700);
        made->show();
        return made;
    }();
    return *instance;
}

struct Worst {
    double lateness = 0;
    double shown = 0;
};
std::map<std::string, Worst> worst;

// Shows `name`'s file from another shown before it, until it is drawn.
void preview(benchmark::State& state, const std::string& name) {
    app::PreviewWindow& shown = window();
    const fs::path other = texts().folder.path() / "other.txt";
    testsupport::writeFile(other, "x");
    for (auto _ : state) {
        state.PauseTiming();
        shown.showFiles({other});
        bench::runEventsUntil([&] { return !shown.isLoading() && shown.shownKind().has_value(); });
        QCoreApplication::processEvents();
        state.ResumeTiming();
        bench::GuiTicker ticker;
        const auto start = std::chrono::steady_clock::now();
        ticker.start();
        shown.showFiles({texts().files.at(name)});
        bench::runEventsUntil([&] { return !shown.isLoading() && shown.shownKind().has_value(); });
        shown.repaint();
        const double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The turns after it, where anything left of the layout would run.
        const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        bench::runEventsUntil([&] { return std::chrono::steady_clock::now() > settle; });
        Worst& mine = worst[name];
        mine.lateness = std::max(mine.lateness, ticker.stopLateness());
        mine.shown = std::max(mine.shown, milliseconds);
        if (shown.shownKind() != app::PreviewKind::text || shown.shownText().isEmpty()) state.SkipWithError("no text shown");
    }
}

void plainASCII(benchmark::State& state) { preview(state, "ascii"); }
void emojiOnOneLine(benchmark::State& state) { preview(state, "emoji"); }
void letterUnderMarks(benchmark::State& state) { preview(state, "marks"); }

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(3)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(plainASCII)->Apply(configure);
BENCHMARK(emojiOnOneLine)->Apply(configure);
BENCHMARK(letterUnderMarks)->Apply(configure);

int main(int argc, char** argv) {
    // On a display where there is one (fonts fall back as on the owner's desktop), else off screen.
    if (std::getenv("DISPLAY") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    texts();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const Worst& baseline = worst["ascii"];
    for (const auto& [name, label] : {std::pair<std::string, const char*>{"emoji", "65,536 emoji on one line"},
                                      {"marks", "one letter under 131,071 accents"}}) {
        if (!worst.contains(name) || !worst.contains("ascii")) continue;
        const Worst& measured = worst[name];
        std::printf("preview of %s (%zu KiB): GUI thread's worst lateness %.1f ms, %.2fx a plain ASCII text of the same "
                    "size (%.1f ms); shown and drawn in %.1f ms, %.2fx (%.1f ms); target under 50 ms\n",
                    label, kBytes / 1024, measured.lateness, measured.lateness / std::max(baseline.lateness, 0.1),
                    baseline.lateness, measured.shown, measured.shown / std::max(baseline.shown, 0.1), baseline.shown);
    }
    bench::printLoad();
    return 0;
}
