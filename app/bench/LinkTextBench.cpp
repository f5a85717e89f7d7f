// The web links of 10,000 message texts as the transcript asks for them: cold (every text new,
// so the detector runs and the answer is remembered) against the kit's LinkDetector alone in the
// same run, and cached (texts asked for again). Prints both ratios.
// Targets: cold within 1.2x of the detector alone; cached under 1 us a text.
#include "MessageSource/Body/LinkDetector.h"
#include "Views/Transcript/LinkText.h"
#include "../../bench/Measuring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;

constexpr int kTexts = 10'000;

// Texts as people write them: a sentence or three, one in five with a link, some emoji, all
// distinct.
std::vector<std::u16string> makeTexts() {
    static const std::u16string words[] = {u"see", u"you", u"at", u"the", u"station", u"tomorrow", u"\U0001F600",
                                           u"ok", u"thanks!", u"what", u"about", u"dinner?", u"on", u"my", u"way"};
    static const std::u16string links[] = {u"https://example.com/tickets?id=", u"www.maps.example.org/place/",
                                           u"http://news.example.net/story/"};
    std::mt19937 random(5);
    std::vector<std::u16string> texts;
    for (int i = 0; i < kTexts; ++i) {
        std::u16string text;
        const int length = 4 + static_cast<int>(random() % 30);
        for (int w = 0; w < length; ++w) {
            text += words[random() % std::size(words)];
            text += u' ';
        }
        if (i % 5 == 0) text += links[random() % std::size(links)];
        for (const char c : std::to_string(i)) text += static_cast<char16_t>(c);
        texts.push_back(std::move(text));
    }
    return texts;
}

const std::vector<std::u16string>& texts() {
    static const std::vector<std::u16string> made = makeTexts();
    return made;
}

void detectorAlone(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::u16string& text : texts()) benchmark::DoNotOptimize(messagesource::LinkDetector::links(text));
    }
    state.SetItemsProcessed(state.iterations() * kTexts);
}

void cold(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        app::LinkText::clearCache();
        state.ResumeTiming();
        for (const std::u16string& text : texts()) benchmark::DoNotOptimize(app::LinkText::links(text));
    }
    state.SetItemsProcessed(state.iterations() * kTexts);
}

// 10,000 questions about texts already remembered (the memory holds 4,000 of them).
void cached(benchmark::State& state) {
    app::LinkText::clearCache();
    for (std::size_t i = 0; i < app::LinkText::cachedTexts; ++i) app::LinkText::links(texts()[i]);
    for (auto _ : state) {
        for (int i = 0; i < kTexts; ++i)
            benchmark::DoNotOptimize(app::LinkText::links(texts()[static_cast<std::size_t>(i) % app::LinkText::cachedTexts]));
    }
    state.SetItemsProcessed(state.iterations() * kTexts);
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->MinTime(0.3)
        ->Repetitions(7)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(detectorAlone)->Apply(configure);
BENCHMARK(cold)->Apply(configure);
BENCHMARK(cached)->Apply(configure);

int main(int argc, char** argv) {
    texts();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* alone = reporter.find("detectorAlone");
    const auto* first = reporter.find("cold");
    const auto* again = reporter.find("cached");
    if (alone && first && again) {
        std::printf("links of %d texts cold: %.2f ms, %.2fx the detector alone (%.2f ms); target within 1.2x\n", kTexts,
                    first->realTime, first->realTime / alone->realTime, alone->realTime);
        std::printf("links of %d texts cached: %.0f ns a text, %.3fx the detector alone; target under 1000 ns\n", kTexts,
                    again->realTime * 1e6 / kTexts, again->realTime / alone->realTime);
    }
    return 0;
}
