// The message-text place over 100,000 messages with the program's tagger, against the place and
// tagger as they landed before contractions written without their apostrophe ("Im here") and
// quoted or forwarded introductions were read as no name, in one run. The landed sources are read
// from git at configure time into enrichment::landed (bench/CMakeLists.txt). Target: at most
// 1.2x the baseline.
#include "Enrichment/CueNameTagger.h"
#include "Enrichment/NameText.h"
#include "Enrichment/Sources/MessageTextSource.h"
#include "Measuring.h"
#include "landed/CueNameTagger.h"
#include "landed/MessageTextSource.h"
#include "landed/NameText.h"

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;

constexpr int kHandles = 1'000;
constexpr int kMessages = 100'000;

// Everyday messages, introductions, sign-offs and owner greetings, many of them with a
// capitalised word after a cue, so that the tagger runs on a good share of them.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> list{
        "ok see you at six", "Hi, this is Anna Berg from the school. Can you call me back?", "Thanks,\nBo",
        "running late, sorry!!", "my name is Cy Park and I found your dog", "Hey Dee, lunch tomorrow?",
        "lol", "Can you send me the address of the place we talked about on Friday?", "It's Tom",
        "Sounds good\n- Eve", "What time does the game start tonight? I think we should leave early.",
        "Call me when you land", "It's Christmas!", "Hi, this is Dee Lane's phone", "I'm Outside", "I'm Vegan",
        "This is Amazing!", "Hey Sweetie, dinner at 7?", "Your appointment is confirmed.\nThanks,\nRiverside Dental",
        "Hi, I'm Oskar Lindqvist from the gym.", "See you Saturday.\nLove,\nGrace", "This is Will Turner, your plumber.",
        "I'm Exhausted. Going to bed early tonight, talk tomorrow?", "Hi Anna, are you coming to the party?",
        "Dmitri Volkov here, see you at 6", "Hi, this is Spectrum Mobile, your bill is ready", "My name is Willow Grant",
        "hey its priya from yoga", "Hello there, I'm Harmony Lee.", "It's Marnie Cross, your landlord's daughter",
        "ok cool see you there", "This is Santa Claus!",
        "Hello! This is Dr. Lena Okafor's office confirming your cleaning on Tuesday.", "This is Sparta!!!",
        "Hi, I'm Mrs. Okafor, your daughter's teacher.", "Coach Reyes here, practice moved to 5", "Im here",
        "Theyre here", "Fwd: Hi, this is Anna Berg from the school.",
        "\"Hi this is Greg\" lol that's how my dad starts every single text",
        "Forwarded: \"Hi this is Bradley, your new neighbor, call me\" \u2014 is this guy legit?"};
    return list;
}

// 1,000 handles with 100 samples each, half from them.
const enrichment::TextCorpus& samples() {
    static const enrichment::TextCorpus corpus = [] {
        enrichment::TextCorpus made;
        std::mt19937_64 random(3);
        for (int h = 0; h < kHandles; ++h) {
            auto& list = made.samples["+1415555" + std::to_string(1000 + h)];
            for (int s = 0; s < kMessages / kHandles; ++s) {
                list.push_back({texts()[random() % texts().size()], {},
                                s % 2 ? enrichment::TextSample::Role::fromThem : enrichment::TextSample::Role::toThem,
                                false});
            }
        }
        return made;
    }();
    return corpus;
}

const std::vector<enrichment::EnrichmentHandle>& handles() {
    static const std::vector<enrichment::EnrichmentHandle> list = [] {
        std::vector<enrichment::EnrichmentHandle> made;
        const messagesource::PhoneNumberNormalizer normalizer("1");
        for (const auto& [key, _] : samples().samples) made.push_back({key, key, normalizer.identity(key), {1}});
        return made;
    }();
    return list;
}

void withLandedTagger(benchmark::State& state) {
    enrichment::landed::MessageTextSource source(samples(), {"Sam Owner"},
                                                 std::make_shared<enrichment::landed::CueNameTagger>());
    for (auto _ : state) benchmark::DoNotOptimize(source.lookUp(handles(), {}));
}

void withNewTagger(benchmark::State& state) {
    enrichment::MessageTextSource source(samples(), {"Sam Owner"}, std::make_shared<enrichment::CueNameTagger>());
    for (auto _ : state) benchmark::DoNotOptimize(source.lookUp(handles(), {}));
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(9)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(withLandedTagger)->Apply(configure);
BENCHMARK(withNewTagger)->Apply(configure);

int main(int argc, char** argv) {
    samples();
    handles();
    // The word lists are indexed on first use; that once-a-process cost is not the place's.
    (void)enrichment::NameText::wordReading("Anna");
    (void)enrichment::landed::NameText::wordReading("Anna");
    bench::MeasuringReporter reporter;
    if (!bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("withLandedTagger");
    const auto* measured = reporter.find("withNewTagger");
    // The place runs on one thread: its processor time is what the rules cost, however busy the
    // machine is with other work.
    if (baseline && measured) {
        std::printf("message-text place over %d messages: now %.1f ms, as landed %.1f ms of processor time, "
                    "ratio %.2fx (target at most 1.2x)\n",
                    kMessages, measured->cpuTime, baseline->cpuTime, measured->cpuTime / baseline->cpuTime);
    }
    return 0;
}
