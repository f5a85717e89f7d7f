// The GUI thread while the program launches over an archive of 100,000 messages (400 chats,
// seen by one completed backup import): the longest gap between ticks of a 10 ms timer on the
// GUI thread from before the application's objects are made until the main window shows the
// open archive with its figures (the launch sequence of the program's own main, in a probe
// launch of this process). The first launch of the process counts: it pays for what a process
// does once (image plugins, fonts), as every real launch does. Baseline: the same reads (opening
// the archive's reader, its summary figures and the conversation list) on a worker while the GUI
// thread only ticks the timer (the machine's own jitter). Target: a gap under 50 ms.
//
// The size can be made smaller for a quick look: COBALTMERE_BENCH_MESSAGES.
#include "App/AppDelegate.h"
#include "App/ArchiveHost.h"
#include "App/CobaltmereApp.h"
#include "Archive/Archive.h"
#include "Archive/ConversationStats.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/CobaltmereStorage.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "../../bench/GeneratedArchive.h"
#include "../../bench/Measuring.h"
#include "ScreenArchive.h"
#include "GuiTicker.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace cobaltmere;

constexpr int kChats = 400;

std::int64_t messageCount() {
    const char* value = std::getenv("COBALTMERE_BENCH_MESSAGES");
    return value != nullptr ? std::atoll(value) : 100'000;
}

bench::GeneratedArchive& benchArchive() {
    static bench::GeneratedArchive instance(
        "cobaltmere-bench-launch",
        [](archive::Archive& archive) {
            sqlitekit::Connection& db = archive.connection;
            bench::addFirstBackupImport(db);
            bench::addNumberedHandles(
                db, kChats, [](int) { return "iMessage"; }, [](int h) { return h % 2 == 0; });
            bench::addOneToOneChats(db, kChats);
            auto message = db.prepare(
                "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
                "associated_type, item_type, group_action_type, is_audio_message, error, source_rowid, "
                "first_import_id) VALUES (?, ?, ?, ?, 'iMessage', ?, 0, 'text', 0, 0, 0, 0, 0, ?, 1)");
            auto version = db.prepare("INSERT INTO message_version (message_id, import_id, seq, text, body_state) "
                                      "VALUES (?, 1, 0, ?, 'ok')");
            auto sighting = db.prepare("INSERT INTO sighting (import_id, message_id) VALUES (1, ?)");
            for (std::int64_t m = 1; m <= messageCount(); ++m) {
                const std::int64_t c = 1 + m % kChats;
                message.bind("m-" + std::to_string(m), c, c, static_cast<std::int64_t>(m % 2), 1.6e9 + static_cast<double>(m), m)
                    .run();
                version.bind(m, "message number " + std::to_string(m)).run();
                sighting.bind(m).run();
            }
            db.run("UPDATE import_run SET source_message_count = (SELECT count(*) FROM sighting), "
                   "source_attachment_count = 0");
        },
        [](archive::Archive& archive) { archive::ConversationStats::rebuild(archive.connection, 1); });
    return instance;
}

double worstGap = 0;
double worstBaselineGap = 0;

// The program's launch: its delegate and application objects, the main window, then the
// archive opened and its figures shown.
void programLaunch(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        app::SettingsStore settings{std::filesystem::path()};
        const app::CobaltmereStorage::Redirect redirect{std::string("launch-bench"), benchArchive().path()};
        bench::GuiTicker ticker;
        ticker.start();
        state.ResumeTiming();
        {
            app::AppDelegate delegate;
            app::CobaltmereApp::Options options;
            app::CobaltmereApp application(delegate, settings, options);
            application.launch();
            delegate.applicationDidFinishLaunching(redirect, {"cobaltmere"}, false);
            bench::runEventsUntil([&] { return application.isSettled(); });
            state.PauseTiming();
            worstGap = std::max(worstGap, ticker.stop());
            if (delegate.archiveHost().state().kind() != app::ArchiveHost::State::Kind::open) {
                state.SkipWithError("the archive did not open");
            }
        }
        state.ResumeTiming();
    }
}

void readsOnAWorker(benchmark::State& state) {
    for (auto _ : state) {
        const double gap = bench::longestGapBeside([] {
            archive::ArchiveReader reader(benchArchive().path());
            benchmark::DoNotOptimize(reader.stats());
            benchmark::DoNotOptimize(reader.conversations(archive::ConversationSort::lastMessage, std::nullopt, false));
            reader.close();
        });
        state.PauseTiming();
        worstBaselineGap = std::max(worstBaselineGap, gap);
        state.ResumeTiming();
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(readsOnAWorker)->Apply(configure);
BENCHMARK(programLaunch)->Apply(configure);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(app::applicationPalette(false));
    std::printf("building an archive of %lld messages...\n", static_cast<long long>(messageCount()));
    benchArchive();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* measured = reporter.find("programLaunch");
    const auto* baseline = reporter.find("readsOnAWorker");
    if (measured != nullptr && baseline != nullptr) {
        std::printf("launch to the open archive shown: %.0f ms, %.2fx its reads alone on a worker (%.0f ms)\n",
                    measured->realTime, measured->realTime / baseline->realTime, baseline->realTime);
        std::printf("longest gap of the 10 ms timer: %.1f ms through the launch, %.1f ms beside the reads on a "
                    "worker; target under 50 ms\n",
                    worstGap, worstBaselineGap);
        bench::printLoad();
    }
    return 0;
}
