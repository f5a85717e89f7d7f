// The conversation list over a generated archive of 10,000 conversations and 1,000,000 messages,
// drawn at the main window's default size (1240 by 800):
//  - readerLoad: the reader's own load (the list, attachment health, hidden marks) on a reader
//    opened afresh, so its name cache is cold; target under 300 ms.
//  - firstPaint: from the reader's result to the first painted viewport of the Conversations
//    section (the model applies the list, the painted list lays out and draws); target under
//    50 ms. Baseline: a QStringListModel of the same names in a plain QListView, drawn at the
//    same size.
//  - filterKeystroke: from a filter the debounce let through to the repainted list (the model
//    filters the list it read for this generation off the GUI thread, applies it, the list
//    paints); alternately filtered and whole again; target under 30 ms. Baseline: a QSortFilterProxyModel
//    over the same names filtered and repainted.
// Runs interleave and the fastest repetition counts; the ratios are printed at the end.
#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Archive/Archive.h"
#include "Archive/ConversationStats.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/Appearance.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Conversations/ConversationsSectionView.h"
#include "Views/Conversations/MessagesLink.h"
#include "../../bench/GeneratedArchive.h"
#include "../../bench/Measuring.h"
#include "ScreenArchive.h"
#include "FirstFrame.h"

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QSortFilterProxyModel>
#include <QStringListModel>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace cobaltmere;
using sqlitekit::Connection;

constexpr int kChats = 10'000;
constexpr int kMessages = 1'000'000;
constexpr int kWidth = 1240;
constexpr int kHeight = 800;
// What the owner types: a few letters that match some hundreds of the generated names.
constexpr const char* kFilter = "person 12";

void addRows(archive::Archive& archive) {
    Connection& db = archive.connection;
    std::mt19937_64 random(11);
    bench::addFirstBackupImport(db);
    bench::addNumberedHandles(
        db, kChats, [](int h) { return h % 3 == 0 ? "SMS" : "iMessage"; }, [](int h) { return h % 2 == 0; });
    bench::addOneToOneChats(db, kChats);
    auto message = db.prepare(
        "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
        "associated_type, item_type, group_action_type, is_audio_message, error, source_rowid, "
        "first_import_id) VALUES (?, ?, ?, ?, 'iMessage', ?, 0, 'text', 0, 0, 0, 0, 0, ?, 1)");
    auto version = db.prepare(
        "INSERT INTO message_version (message_id, import_id, seq, text, body_state) "
        "VALUES (?, 1, 0, ?, 'ok')");
    for (int m = 1; m <= kMessages; ++m) {
        const auto chatID = static_cast<std::int64_t>(1 + random() % kChats);
        message
            .bind("m-" + std::to_string(m), chatID, chatID, random() % 2 == 0, 1.6e9 + m, static_cast<std::int64_t>(m))
            .run();
        version.bind(static_cast<std::int64_t>(m), "Message number " + std::to_string(m) + " of the generated archive")
            .run();
    }
}

void afterRows(archive::Archive& archive) { archive::ConversationStats::rebuild(archive.connection, 1); }

bench::GeneratedArchive& benchArchive() {
    static bench::GeneratedArchive instance("cobaltmere-bench-conversations", addRows, afterRows);
    return instance;
}

// Made after the application object and gone before it.
std::unique_ptr<bench::OpenArchiveScreen> theScreen;

bench::OpenArchiveScreen& screen() {
    if (!theScreen) theScreen = std::make_unique<bench::OpenArchiveScreen>(benchArchive().path());
    return *theScreen;
}


void readerLoad(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto reader = std::make_shared<archive::ArchiveReader>(benchArchive().path());
        state.ResumeTiming();
        const auto conversations = reader->conversations(archive::ConversationSort::lastMessage, std::nullopt, true);
        const auto health = reader->attachmentHealth();
        const auto hidden = reader->hiddenFromAssistants();
        benchmark::DoNotOptimize(conversations.data());
        benchmark::DoNotOptimize(health.size());
        if (conversations.size() != kChats) state.SkipWithError("the list is not whole");
        state.PauseTiming();
        reader->close();
        state.ResumeTiming();
    }
}

void firstPaint(benchmark::State& state) {
    QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        app::ManualReadExecutor executor;
        auto section =
            std::make_unique<app::ConversationsSectionView>(app::ConversationScreenServices{screen().host,
                                                                                            screen().navigation,
                                                                                            screen().router,
                                                                                            screen().toasts,
                                                                                            screen().settings,
                                                                                            screen().links,
                                                                                            nullptr,
                                                                                            {}},
                                                            executor);
        section->resize(kWidth, kHeight);
        executor.runAll();  // the reader's read: measured by readerLoad
        state.ResumeTiming();
        QCoreApplication::processEvents();  // the result arrives and applies
        bench::paintFrame(*section, canvas);
        state.PauseTiming();
        if (section->model().conversations().size() != kChats) state.SkipWithError("the list is not whole");
        section.reset();
        state.ResumeTiming();
    }
}

QStringList allNames() {
    QStringList names;
    auto reader = std::make_shared<archive::ArchiveReader>(benchArchive().path());
    for (const auto& conversation : reader->conversations(archive::ConversationSort::lastMessage, std::nullopt, true))
        names << QString::fromStdString(conversation.name);
    reader->close();
    return names;
}

const QStringList& names() {
    static const QStringList list = allNames();
    return list;
}

void plainFirstPaint(benchmark::State& state) {
    bench::bareListFirstFrame(state, names(), QSize(kWidth, kHeight));
}

void filterKeystroke(benchmark::State& state) {
    QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    app::ManualReadExecutor executor;
    app::ConversationsSectionView section(app::ConversationScreenServices{screen().host,
                                                                          screen().navigation,
                                                                          screen().router,
                                                                          screen().toasts,
                                                                          screen().settings,
                                                                          screen().links,
                                                                          nullptr,
                                                                          {}},
                                          executor);
    section.resize(kWidth, kHeight);
    executor.runAll();
    QCoreApplication::processEvents();
    bool filtered = false;
    for (auto _ : state) {
        // Alternates between the filter and the whole list, so every load changes the rows.
        filtered = !filtered;
        section.model().load(screen().host.reader(), filtered ? kFilter : "", archive::ConversationSort::lastMessage,
                             screen().host.generation());
        executor.runAll();
        QCoreApplication::processEvents();
        bench::paintFrame(section, canvas);
    }
}

void plainFilterKeystroke(benchmark::State& state) {
    QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    QStringListModel model(names());
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    QListView view;
    view.setUniformItemSizes(true);
    view.setModel(&proxy);
    view.resize(kWidth, kHeight);
    bool filtered = false;
    for (auto _ : state) {
        filtered = !filtered;
        proxy.setFilterFixedString(filtered ? QString::fromLatin1(kFilter) : QString());
        bench::paintFrame(view, canvas);
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(10)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(readerLoad)->Apply(configure);
BENCHMARK(plainFirstPaint)->Apply(configure);
BENCHMARK(firstPaint)->Apply(configure);
BENCHMARK(plainFilterKeystroke)->Apply(configure);
BENCHMARK(filterKeystroke)->Apply(configure);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(app::applicationPalette(false));
    std::printf("building an archive of %d messages in %d conversations...\n", kMessages, kChats);
    benchArchive();
    screen();
    names();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto report = [&](const char* what, const char* measuredName, const char* baselineName, double target) {
        const auto* measured = reporter.find(measuredName);
        const auto* baseline = baselineName ? reporter.find(baselineName) : nullptr;
        if (!measured) return;
        if (baseline) {
            std::printf("%s: %.2f ms, %.2fx the baseline (%.2f ms); target under %.0f ms\n", what, measured->realTime,
                        measured->realTime / baseline->realTime, baseline->realTime, target);
        } else {
            std::printf("%s: %.2f ms; target under %.0f ms\n", what, measured->realTime, target);
        }
    };
    report("reader's own load (cold names)", "readerLoad", nullptr, 300);
    report("result to first painted viewport", "firstPaint", "plainFirstPaint", 50);
    report("filter keystroke to repaint", "filterKeystroke", "plainFilterKeystroke", 30);
    theScreen.reset();
    return 0;
}
