// A capture pass of this Mac's Messages that finds 10 new messages in an archive that already
// holds 1,000,000, against the part of a pass no pass can skip: taking the consistent copy of
// the same chat.db (and discarding it), measured in the same run, interleaved. Prints the
// pass's time and its ratio to the copy's; what the ratio shows is what the pass does beyond
// reading the database it was given, where a pass that looked at every archived message would
// stand out.
#include "Archive/Archive.h"
#include "Importer/ImportEngine.h"
#include "MessageSource/Readers/MacMessagesSnapshot.h"
#include "TestSupport/MacMessagesFolderBuilder.h"
#include "TestSupport/TempDirectory.h"

#include "Measuring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace {

using namespace cobaltmere;

constexpr int kArchived = 1'000'000;
constexpr int kNewPerPass = 10;
constexpr int kChats = 500;
constexpr int kHandles = 800;

const char* const kWords[] = {"see", "you", "at", "the", "café", "tonight", "bring", "rope", "and", "chalk",
                              "Zürich", "train", "late", "again", "ok", "thanks", "sounds", "good", "lunch", "?"};

// This Mac's Messages folder with a million messages, and an archive that has captured them.
struct World {
    World() : home("cobaltmere-bench-capture"), mac(home.path()) {
        auto& db = mac.database();
        db.execute("BEGIN");
        for (int h = 1; h <= kHandles; ++h) db.addHandle("+1415555" + std::to_string(1000 + h));
        for (int c = 1; c <= kChats; ++c) {
            const auto chat = db.addChat("chat-" + std::to_string(c), {{"chat_identifier", "id-" + std::to_string(c)}});
            db.addChatHandle(chat, 1 + (c % kHandles));
        }
        for (int m = 1; m <= kArchived; ++m) addMessage();
        db.execute("COMMIT");
        archive = archive::Archive::open(home.path() / "Archive", archive::Archive::Mode::readWrite, "bench");
        const auto first = importer::ImportEngine(*archive, {}).captureMacMessages(folder());
        if (!first.report || first.report->counts.messagesRead != kArchived) std::abort();
    }

    messagesource::MacMessagesFolder folder() const { return messagesource::MacMessagesFolder(mac.folder()); }

    void addMessage() {
        std::string text;
        const int words = 3 + static_cast<int>(random() % 12);
        for (int w = 0; w < words; ++w) {
            if (w > 0) text += ' ';
            text += kWords[random() % std::size(kWords)];
        }
        const bool fromMe = random() % 3 == 0;
        ++written;
        const auto row = mac.database().addMessage("msg-" + std::to_string(written), 700'000'000LL + written,
                                                   {{"text", text},
                                                    {"handle_id", fromMe ? 0 : static_cast<int>(1 + random() % kHandles)},
                                                    {"is_from_me", fromMe ? 1 : 0}});
        mac.database().addChatMessage(1 + static_cast<int>(random() % kChats), row);
    }

    testsupport::TempDirectory home;
    testsupport::MacMessagesFolderBuilder mac;
    std::unique_ptr<archive::Archive> archive;
    std::mt19937_64 random{7};
    std::int64_t written = 0;
};

// Where the time of the last measured pass went, from its report.
std::optional<archive::ImportReport::Timing> lastTiming;

World& world() {
    static World instance;
    return instance;
}

void capturePass(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        w.mac.database().execute("BEGIN");
        for (int n = 0; n < kNewPerPass; ++n) w.addMessage();
        w.mac.database().execute("COMMIT");
        state.ResumeTiming();
        const auto result = importer::ImportEngine(*w.archive, {}).captureMacMessages(w.folder());
        if (result.messagesNew() != kNewPerPass) std::abort();
        lastTiming = result.report->timing;
    }
}

void snapshotOnly(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        const auto snapshot =
            messagesource::MacMessagesSnapshot::take(w.folder(), w.archive->layout.staging(), 6);
        snapshot->discard();
    }
}

}  // namespace

BENCHMARK(snapshotOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);
BENCHMARK(capturePass)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->ComputeStatistics("min", cobaltmere::bench::fastest)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    std::printf("capturing a Messages folder of %d messages first...\n", kArchived);
    world();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* copy = reporter.find("snapshotOnly");
    const auto* pass = reporter.find("capturePass");
    if (copy != nullptr && pass != nullptr) {
        std::printf("a pass with %d new messages in %d: %.1f ms, %.2f times the copy of chat.db alone (%.1f ms)\n",
                    kNewPerPass, kArchived, pass->realTime, pass->realTime / copy->realTime, copy->realTime);
    }
    if (lastTiming) {
        std::printf("last pass: %.3f s in all, messages %.3f s, attachments %.3f s, statistics %.3f s\n",
                    lastTiming->totalSeconds, lastTiming->messagesSeconds, lastTiming->attachmentsSeconds,
                    lastTiming->statsSeconds);
    }
    return 0;
}
