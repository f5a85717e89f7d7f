// The help's two costs the owner feels. Search: every keystroke of a typed question ranks all
// shipped topics, against a plain case-insensitive substring scan of every title and body in the
// same run (target: under 5 ms a keystroke). Rendering: the longest shipped topic into a document
// 680 pixels wide, against QTextDocument::setMarkdown of the same text (target: under 40 ms, and
// within 2x). Prints both ratios.
#include "Help/HelpGuide.h"
#include "Help/HelpMarkdown.h"
#include "Help/HelpTheme.h"
#include "../../bench/Measuring.h"

#include <QApplication>
#include <QTextDocument>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace cobaltmere::app;

// Four benchmarks run in two pairs, each pairing the help's own code with a plain Qt way of doing
// the same job on identical input. The topics, the typed prefixes and the longest topic are
// function-level statics, built on first use and then only read, so both sides of a pair see the
// same data. main builds them before the benchmarks start, runs the benchmarks through a reporter,
// then looks the results up by function name to print a line for each pair.
const std::vector<HelpTopic>& topics() {
    static const std::vector<HelpTopic> all = HelpGuide::bundledTopics();
    return all;
}

// Each prefix of a question, as the field holds it after each keystroke.
const QStringList& keystrokes() {
    static const QStringList prefixes = [] {
        const QString question = QStringLiteral("how do I delete a conversation from my phone safely");
        QStringList result;
        // Starts at 1, so the empty field is not a query; the 51-character question gives 51
        // prefixes, from "h" to the whole text.
        for (qsizetype i = 1; i <= question.size(); ++i) result.append(question.left(i));
        return result;
    }();
    return prefixes;
}

const HelpTopic& longestTopic() {
    // The pointer stays valid because the list behind topics() is const and lives as long as the
    // program. front() needs at least one topic; on equal lengths the earlier one is kept.
    static const HelpTopic* longest = [] {
        const HelpTopic* best = &topics().front();
        for (const HelpTopic& topic : topics()) {
            if (topic.body.size() > best->body.size()) best = &topic;
        }
        return best;
    }();
    return *longest;
}

void search(benchmark::State& state) {
    for (auto _ : state) {
        // Trimming makes "how " the same query as "how", yet it is still ranked again, as a
        // keystroke of its own.
        for (const QString& query : keystrokes()) benchmark::DoNotOptimize(HelpGuide::ranked(topics(), query.trimmed()));
    }
    state.SetItemsProcessed(state.iterations() * keystrokes().size());
}

void substringScan(benchmark::State& state) {
    for (auto _ : state) {
        for (const QString& query : keystrokes()) {
            const QString trimmed = query.trimmed();
            int found = 0;
            for (const HelpTopic& topic : topics()) {
                // The body is scanned only when the title has no match.
                if (topic.title.contains(trimmed, Qt::CaseInsensitive) || topic.body.contains(trimmed, Qt::CaseInsensitive)) {
                    ++found;
                }
            }
            benchmark::DoNotOptimize(found);
        }
    }
    state.SetItemsProcessed(state.iterations() * keystrokes().size());
}

void render(benchmark::State& state) {
    const HelpMarkdownTheme theme = HelpTheme::markdownTheme(false);
    for (auto _ : state) {
        QTextDocument document;
        HelpMarkdown::render(longestTopic().body, document, theme);
        // Reading the size after setting the width brings the layout into the measured time, not
        // just the filling of the document.
        document.setTextWidth(HelpMarkdown::kColumnWidth);
        benchmark::DoNotOptimize(document.size());
    }
}

void setMarkdown(benchmark::State& state) {
    for (auto _ : state) {
        QTextDocument document;
        document.setMarkdown(longestTopic().body);
        document.setTextWidth(HelpMarkdown::kColumnWidth);
        benchmark::DoNotOptimize(document.size());
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->MinTime(0.3)
        ->Repetitions(7)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(search)->Apply(configure);
BENCHMARK(substringScan)->Apply(configure);
BENCHMARK(render)->Apply(configure);
BENCHMARK(setMarkdown)->Apply(configure);

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The platform variable has to be set before this constructor, which reads it; setenv's 0
    // keeps a value already in the environment.
    QApplication application(argc, argv);
    // This also loads the topics, so no benchmark pays for that in its first pass.
    longestTopic();
    keystrokes();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* ranked = reporter.find("search");
    const auto* scan = reporter.find("substringScan");
    const auto* ours = reporter.find("render");
    const auto* qt = reporter.find("setMarkdown");
    // One iteration types the whole question, so a time of 102 ms would be 2 ms a keystroke. The
    // ratio needs no such division, as both sides cover the same prefixes.
    const double strokes = static_cast<double>(keystrokes().size());
    // A pair is printed only when both its results were found.
    if (ranked && scan) {
        std::printf("help search over %zu topics: %.3f ms a keystroke, %.2fx a plain substring scan (%.3f ms); "
                    "target under 5 ms\n",
                    topics().size(), ranked->realTime / strokes, ranked->realTime / scan->realTime, scan->realTime / strokes);
    }
    if (ours && qt) {
        std::printf("rendering \"%s\" (%lld characters) at 680 px: %.2f ms, %.2fx setMarkdown (%.2f ms); target under 40 ms "
                    "and within 2x\n",
                    longestTopic().title.toUtf8().constData(), static_cast<long long>(longestTopic().body.size()),
                    ours->realTime, ours->realTime / qt->realTime, qt->realTime);
    }
    return 0;
}
