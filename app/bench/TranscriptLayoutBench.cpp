// Laying out 200 messages of a group conversation into day separators and sender runs (what the
// transcript does on every change of its window), against copying the same 200 messages in the
// same run, which the layout must do anyway since each row holds its message; prints the ratio.
// Target: under 1 ms.
#include "Views/Transcript/DayCalendar.h"
#include "Views/Transcript/TranscriptLayout.h"
#include "../../bench/Measuring.h"

#include <unicode/calendar.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;
using archive::TranscriptMessage;

constexpr int kMessages = 200;

// A group conversation over a few days: bursts from one sender, pauses, some photos and
// reactions, texts of a sentence or two.
std::vector<TranscriptMessage> makeMessages() {
    std::mt19937 random(11);
    std::vector<TranscriptMessage> messages;
    double date = 1'700'000'000;
    for (int i = 0; i < kMessages; ++i) {
        date += random() % 4 == 0 ? 400 + random() % 20'000 : 5 + random() % 90;
        TranscriptMessage::Fields fields;
        fields.id = 10'000 + i;
        fields.date = archive::archiveDate(date);
        fields.isFromMe = random() % 3 == 0;
        if (!fields.isFromMe) fields.sender = archive::Participant{.handleID = 1 + static_cast<std::int64_t>(random() % 4), .address = "+15550100"};
        fields.service = "iMessage";
        std::u16string text = u"See you at the station around five, bring the tickets please";
        text.resize(20 + random() % 40);
        fields.text = text;
        if (i % 10 == 0) {
            archive::AttachmentInfo::Fields attachment;
            attachment.id = i;
            attachment.kind = "image";
            attachment.state = "verified";
            attachment.sha256 = std::string(64, 'a');
            fields.attachments.emplace_back(attachment);
        }
        if (i % 7 == 0) fields.tapbacks.push_back({.type = 2000, .glyph = "\u2764\uFE0F", .name = "Loved", .date = fields.date});
        if (i % 50 == 25) fields.kind = "system";
        messages.emplace_back(std::move(fields));
    }
    return messages;
}

const std::vector<TranscriptMessage>& messages() {
    static const std::vector<TranscriptMessage> made = makeMessages();
    return made;
}

void copyMessages(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<TranscriptMessage> copy = messages();
        benchmark::DoNotOptimize(copy.data());
    }
}

void layOutMessages(benchmark::State& state) {
    const std::unique_ptr<icu::Calendar> calendar = app::DayCalendar::current();
    for (auto _ : state) {
        std::vector<app::TranscriptItem> items = app::TranscriptLayoutBuilder::items(messages(), true, false, *calendar);
        benchmark::DoNotOptimize(items.data());
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMicrosecond)
        ->MinTime(0.2)
        ->Repetitions(7)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(copyMessages)->Apply(configure);
BENCHMARK(layOutMessages)->Apply(configure);

int main(int argc, char** argv) {
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("copyMessages");
    const auto* measured = reporter.find("layOutMessages");
    if (baseline && measured) {
        std::printf("layout of %d messages: %.1f us, %.2fx copying them (%.1f us); target under 1000 us\n", kMessages,
                    measured->realTime, measured->realTime / baseline->realTime, baseline->realTime);
    }
    return 0;
}
