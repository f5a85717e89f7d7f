// The transcript's message list at 1240 by 800 over a conversation of 300,000 messages in a
// generated archive of 1,000,000:
//  - firstFrame: from the read's result (the newest 100 messages, already read) to the first
//    painted frame: the loader lays the window out and applies it, the list makes its rows,
//    measures them and scrolls to the newest, and the viewport paints. Target under 60 ms and
//    within 3x of the baseline, plainDocuments: the same 100 texts laid out and painted as bare
//    QTextDocuments at the bubbles' width.
//  - pageApply: one page of 100 older messages applied while 200 are kept (the result of the
//    read to the repainted viewport, the rows of the page made, the dropped ones removed, the
//    row on screen kept in place). Target: 95th percentile under 40 ms, the row on screen moving
//    0 pixels; printed with both.
//  - widthChange: the list relaid out and painted at 980, then at 1240 again. Target under 30 ms.
// Runs interleave and the fastest repetition counts; the ratios are printed at the end.
#include "Archive/Archive.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/Palettes.h"
#include "Views/Transcript/StandInAttachmentViews.h"
#include "Views/Transcript/TranscriptLoader.h"
#include "Views/Transcript/TranscriptMessageList.h"
#include "../../bench/GeneratedArchive.h"
#include "ScreenArchive.h"
#include "../../bench/Measuring.h"
#include "FirstFrame.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTextCursor>
#include <QTextDocument>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace cobaltmere;
using sqlitekit::Connection;

constexpr int kMessages = 1'000'000;
constexpr int kLongConversation = 300'000;
constexpr int kChats = 200;
constexpr int kWidth = 1240;
constexpr int kHeight = 800;

void addRows(archive::Archive& archive) {
    Connection& db = archive.connection;
    std::mt19937_64 random(7);
    bench::addFirstBackupImport(db);
    bench::addNumberedHandles(db, kChats, [](int) { return "iMessage"; }, [](int h) { return h % 2 == 0; });
    bench::addOneToOneChats(db, kChats);
    auto message = db.prepare(
        "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
        "associated_type, item_type, group_action_type, is_audio_message, error, source_rowid, "
        "first_import_id) VALUES (?, ?, ?, ?, 'iMessage', ?, 0, 'text', 0, 0, 0, 0, 0, ?, 1)");
    auto version = db.prepare(
        "INSERT INTO message_version (message_id, import_id, seq, text, body_state) VALUES (?, 1, 0, ?, 'ok')");
    const std::u16string sentences[] = {u"On my way", u"Did you see the game last night? That ending was unreal",
                                        u"Sure, see you at the station around five and bring the tickets please",
                                        u"ok", u"Can you pick up some bread and milk on the way home? We are out of both"};
    for (int m = 1; m <= kMessages; ++m) {
        // Every third message belongs to the long conversation, until it has its 300,000.
        const bool isLong = m % 10 < 3 && (m / 10) * 3 + m % 10 < kLongConversation;
        const auto chatID = isLong ? std::int64_t{1} : static_cast<std::int64_t>(2 + random() % (kChats - 1));
        const bool fromMe = random() % 2 == 0;
        message.bind("m-" + std::to_string(m), chatID, chatID, fromMe, 1.6e9 + m * 40.0, static_cast<std::int64_t>(m))
            .run();
        const std::u16string& text = sentences[random() % 5];
        version.bind(static_cast<std::int64_t>(m), std::string(text.begin(), text.end())).run();
    }
}

bench::GeneratedArchive& benchArchive() {
    static bench::GeneratedArchive instance("cobaltmere-bench-transcript", addRows);
    return instance;
}

std::shared_ptr<archive::ArchiveReader>& reader() {
    static auto instance = std::make_shared<archive::ArchiveReader>(benchArchive().path());
    return instance;
}

archive::ConversationSummary longConversation() {
    archive::ConversationSummary summary;
    summary.id = 1;
    summary.chatIDs = {1};
    summary.name = "Person 1";
    return summary;
}

// Runs every read at once on the calling thread; the result still reaches the loader through
// the event loop, as in the application.
class InlineExecutor final : public app::ReadExecutor {
public:
    void run(std::function<void()> work) override { work(); }
};

// The archive as a source, with the newest window read beforehand, so a measurement starts at
// the read's result; other windows are read from the archive and timed, so the page apply can
// be told apart from its read.
class TimedSource final : public app::TranscriptSource {
public:
    explicit TimedSource(std::shared_ptr<archive::ArchiveReader> reader) : inner_(std::move(reader)) {
        const std::int64_t chat = 1;
        newest_ = inner_.transcriptWindow(std::span(&chat, 1), archive::TranscriptAnchor::newest(),
                                          archive::TranscriptDirection::before, 100);
        range_ = inner_.dateRange(std::span(&chat, 1));
    }
    archive::TranscriptWindow transcriptWindow(std::span<const std::int64_t> chats, const archive::TranscriptAnchor& anchor,
                                               archive::TranscriptDirection direction, std::int64_t count) override {
        if (anchor == archive::TranscriptAnchor::newest()) return newest_;
        QElapsedTimer timer;
        timer.start();
        auto window = inner_.transcriptWindow(chats, anchor, direction, count);
        readNanoseconds += timer.nsecsElapsed();
        return window;
    }
    std::optional<archive::ArchiveReader::DateRange> dateRange(std::span<const std::int64_t>) override { return range_; }
    const std::filesystem::path& root() const override { return inner_.root(); }
    qint64 readNanoseconds = 0;

private:
    app::ArchiveTranscriptSource inner_;
    archive::TranscriptWindow newest_;
    std::optional<archive::ArchiveReader::DateRange> range_;
};

// One source for every run: reading the newest window and the date range of 300,000 messages
// again for each is not what is measured.
std::shared_ptr<TimedSource> sharedSource() {
    static const auto source = std::make_shared<TimedSource>(reader());
    return source;
}


struct Transcript {
    InlineExecutor executor;
    app::StandInAttachmentViews views;
    std::shared_ptr<TimedSource> source = sharedSource();
    app::TranscriptLoader loader{longConversation(), executor};
    std::unique_ptr<app::TranscriptMessageList> list;

    Transcript() {
        loader.setScreenScales([] { return std::vector<double>{1}; });
        list = std::make_unique<app::TranscriptMessageList>(loader, views, app::TranscriptMessageList::Actions{});
        list->resize(kWidth, kHeight);
    }
    void open(QImage& canvas) {
        loader.open(source, std::nullopt);
        while (loader.items().empty()) QCoreApplication::processEvents();
        list->positionOnAppearance();
        bench::paintFrame(*list, canvas);
    }
    // The scroll to the newest row repeats twice as its rows settle; paging waits for that.
    void settle() {
        while (list->settling() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
};

void firstFrame(benchmark::State& state) {
    QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        auto transcript = std::make_unique<Transcript>();
        state.ResumeTiming();
        transcript->open(canvas);
        state.PauseTiming();
        if (transcript->loader.messages().size() != 100) state.SkipWithError("the window is not whole");
        transcript.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

const std::vector<QString>& newestTexts() {
    static const std::vector<QString> texts = [] {
        TimedSource source(reader());
        std::vector<QString> result;
        const std::int64_t chat = 1;
        for (const auto& message :
             source.transcriptWindow(std::span(&chat, 1), archive::TranscriptAnchor::newest(), archive::TranscriptDirection::before, 100)
                 .messages)
            result.push_back(QString::fromStdU16String(message.text.value_or(u"")));
        return result;
    }();
    return texts;
}

void plainDocuments(benchmark::State& state) {
    QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    const double width = app::TranscriptMessageList::maxBubbleWidth(kWidth) - 24;
    for (auto _ : state) {
        std::vector<std::unique_ptr<QTextDocument>> documents;
        double y = 0;
        for (const QString& text : newestTexts()) {
            auto document = std::make_unique<QTextDocument>();
            QTextCursor(document.get()).insertText(text);
            document->setTextWidth(width);
            y += document->size().height() + 30;
            documents.push_back(std::move(document));
        }
        QPainter painter(&canvas);
        painter.fillRect(canvas.rect(), Qt::white);
        double top = kHeight - y;
        for (const auto& document : documents) {
            const double height = document->size().height();
            if (top + height > 0 && top < kHeight) {
                painter.save();
                painter.translate(16, top);
                document->drawContents(&painter);
                painter.restore();
            }
            top += height + 30;
        }
        benchmark::DoNotOptimize(y);
    }
}

std::vector<double> pageMilliseconds;
int maximumMoved = 0;

void pageApply(benchmark::State& state) {
    QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    Transcript transcript;
    transcript.open(canvas);
    transcript.settle();
    for (auto _ : state) {
        // Just outside the paging edge, so the list does not start the page itself: the page is
        // asked for here and its cost counted alone. A page always has 200 to keep.
        transcript.list->setScrollOffset(1000);
        const auto& visible = transcript.loader.visibleItemIDs();
        const std::string row = visible.at(visible.size() / 2);
        const int before = transcript.list->viewportRect(row)->top();
        transcript.source->readNanoseconds = 0;
        QElapsedTimer timer;
        timer.start();
        bool applied = false;
        transcript.loader.loadOlder([&](bool done) { applied = done; });
        while (transcript.loader.isPaging()) QCoreApplication::processEvents();
        bench::paintFrame(*transcript.list, canvas);
        const double milliseconds = static_cast<double>(timer.nsecsElapsed() - transcript.source->readNanoseconds) / 1e6;
        state.SetIterationTime(milliseconds / 1000);
        pageMilliseconds.push_back(milliseconds);
        if (!applied) state.SkipWithError("no page applied");
        const auto after = transcript.list->viewportRect(row);
        maximumMoved = std::max(maximumMoved, after ? std::abs(after->top() - before) : 99999);
        if (transcript.loader.messages().size() != 200) state.SkipWithError("not 200 kept");
    }
}

void widthChange(benchmark::State& state) {
    QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    Transcript transcript;
    transcript.open(canvas);
    transcript.settle();
    transcript.loader.loadOlder();
    while (transcript.loader.isPaging()) QCoreApplication::processEvents();
    for (auto _ : state) {
        transcript.list->resize(980, kHeight);
        bench::paintFrame(*transcript.list, canvas);
        transcript.list->resize(kWidth, kHeight);
        bench::paintFrame(*transcript.list, canvas);
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(20)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(plainDocuments)->Apply(configure);
BENCHMARK(firstFrame)->Apply(configure);
BENCHMARK(pageApply)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->Repetitions(3)
    ->ComputeStatistics("min", cobaltmere::bench::fastest)
    ->ReportAggregatesOnly(true)
    ->UseManualTime();
BENCHMARK(widthChange)->Apply(configure);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(app::applicationPalette(false));
    std::printf("building an archive of %d messages, %d of them in one conversation...\n", kMessages, kLongConversation);
    benchArchive();
    newestTexts();
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("plainDocuments");
    if (const auto* measured = reporter.find("firstFrame"); measured && baseline) {
        std::printf("read result to first frame: %.2f ms, %.2fx bare QTextDocuments (%.2f ms); target under 60 ms "
                    "and 3x\n",
                    measured->realTime, measured->realTime / baseline->realTime, baseline->realTime);
    }
    if (!pageMilliseconds.empty()) {
        std::vector<double> sorted = pageMilliseconds;
        std::sort(sorted.begin(), sorted.end());
        const double p95 = sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(sorted.size())))];
        std::printf("page applied with 200 kept: p95 %.2f ms, median %.2f ms over %zu pages; the row on screen moved "
                    "at most %d px; target p95 under 40 ms and 0 px\n",
                    p95, sorted[sorted.size() / 2], sorted.size(), maximumMoved);
    }
    if (const auto* measured = reporter.find("widthChange"))
        std::printf("width 1240 -> 980 -> 1240 relaid out and painted: %.2f ms; target under 30 ms\n", measured->realTime);
    reader()->close();
    return 0;
}
