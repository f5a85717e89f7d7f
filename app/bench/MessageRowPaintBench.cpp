// Painting the transcript's viewport as it scrolls: 200 message rows stacked as the transcript
// stacks them, the viewport (700 x 800) painted after each 60-pixel scroll step. The baseline
// is a QListView whose delegate paints the same text documents on the same bubble fills, with
// the same row heights, scrolled and painted the same way in the same run. Prints the 95th
// percentile of a step on each side and their ratio. Target: 95th percentile under 8 ms and
// within 1.5x of the list view.
#include "Support/Palettes.h"
#include "Views/Transcript/BubbleShape.h"
#include "Views/Transcript/BubbleText.h"
#include "Views/Transcript/MessageRowView.h"
#include "Views/Transcript/StandInAttachmentViews.h"
#include "../../bench/Measuring.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace cobaltmere;

// At 60 pixels a step, a pass over these rows takes many steps, and how many depends on the summed
// row heights that range() is derived from.
constexpr int kRows = 200;
constexpr int kStep = 60;
const QSize kViewport(700, 800);

// The fixed seed and the plain modulo arithmetic give the same messages on each run. Two numbers
// are drawn per message, first for the sender and then for the text length, so an added or
// reordered draw changes every message after it.
std::vector<archive::TranscriptMessage> makeMessages() {
    std::mt19937 random(5);
    std::vector<archive::TranscriptMessage> messages;
    const std::u16string words =
        u"See you at the station around five, bring the tickets please and the book you promised https://example.org/a "
        u"we can read it on the train if it is not too crowded";
    for (int i = 0; i < kRows; ++i) {
        archive::TranscriptMessage::Fields fields;
        fields.id = i + 1;
        fields.date = archive::archiveDate(1'700'000'000 + i * 40);
        fields.isFromMe = random() % 3 == 0;
        if (!fields.isFromMe) fields.sender = archive::Participant{.handleID = 1, .address = "+15550100"};
        fields.service = "iMessage";
        // The length runs from 20 to one less than the whole of words. The text is plain ASCII, so
        // a cut at any index cannot split a surrogate pair.
        fields.text = words.substr(0, 20 + random() % (words.size() - 20));
        // Rows 0, 7, 14 and so on up to 196 carry a tapback, 29 in all. The date is copied here,
        // before fields is moved from below.
        if (i % 7 == 0)
            fields.tapbacks.push_back({.type = 2000, .glyph = "\u2764\uFE0F", .name = "Loved", .date = fields.date});
        messages.emplace_back(std::move(fields));
    }
    return messages;
}

// Built on the first call and shared after that, so both sides of the comparison read the same
// messages by the same index.
const std::vector<archive::TranscriptMessage>& messages() {
    static const std::vector<archive::TranscriptMessage> made = makeMessages();
    return made;
}

// The transcript's way: real row widgets stacked in a scroll area.
class RowStack {
public:
    // Stacks the rows by hand, without a layout: each row is asked for its height at the
    // viewport's width and placed at the running y. The heights are kept because the list view
    // must reuse them to have the same scroll distance.
    RowStack() : content_(new QWidget) {
        int y = 0;
        for (const archive::TranscriptMessage& message : messages()) {
            app::MessageRowInputs inputs;
            inputs.message = message;
            inputs.layout.position = app::RunPosition::alone;
            // For the 700-pixel viewport this is (700 - 32) * 0.68 = 454.24, so the floor of 200
            // does not come into play. DocumentDelegate repeats the formula, and the two must
            // change together or the texts wrap differently.
            inputs.maxBubbleWidth = std::max(200.0, (kViewport.width() - 32) * 0.68);
            auto* row = new app::MessageRowView(std::move(inputs), {}, factory_, content_);
            const int height = row->heightForWidth(kViewport.width());
            row->setGeometry(0, y, kViewport.width(), height);
            heights.push_back(height);
            y += height;
        }
        // QScrollArea does not resize its widget by default, so this height sets the scroll range:
        // y less the viewport's 800 pixels. The scroll area takes ownership of the content in
        // setWidget(), and the rows go with it as its children.
        content_->resize(kViewport.width(), y);
        area_.setWidget(content_);
        area_.setFrameShape(QFrame::NoFrame);
        area_.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area_.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area_.resize(kViewport);
        // The widget counts as shown, and so gets its layout and polish, without a window being
        // mapped on a screen.
        area_.setAttribute(Qt::WA_DontShowOnScreen);
        area_.show();
        // Delivers the pending show and layout events now, so that the first timed step does not
        // pay for them and range() is settled.
        QApplication::processEvents();
    }
    // Moving the scroll bar and painting are both inside the measured step. setValue() clamps the
    // offset to the bar's range, and hiding the bars does not stop them from driving the
    // scrolling.
    void paintAt(int offset, QImage& image) {
        area_.verticalScrollBar()->setValue(offset);
        QPainter painter(&image);
        area_.viewport()->render(&painter);
    }
    int range() const { return area_.verticalScrollBar()->maximum(); }
    std::vector<int> heights;

private:
    // Declared before area_ so that it is destroyed after it: the rows were given this factory and
    // die with the scroll area's content.
    app::StandInAttachmentViews factory_;
    QScrollArea area_;
    QWidget* content_;
};

// The baseline: one list view, one delegate, the same documents and heights.
class DocumentDelegate final : public QAbstractItemDelegate {
public:
    // Creates and lays out each text up front, so paint() only draws. The three vectors are filled
    // in step and share the row number as their index.
    explicit DocumentDelegate(const std::vector<int>& heights) : heights_(heights) {
        const QPalette palette = QApplication::palette();
        for (const archive::TranscriptMessage& message : messages()) {
            const app::BubbleStyle style(app::BubbleStyle::roleFor(message.isFromMe, message.service));
            // Dereferencing message.text relies on makeMessages() giving every message a text.
            app::BubbleText::Style textStyle{app::MessageRowStyle::body(QApplication::font()), style.text(false),
                                             style.link(false), Qt::yellow, false};
            auto text = std::make_unique<app::BubbleText>(*message.text, textStyle,
                                                          std::span<const search::FTSQuerySanitizer::HighlightTerm>());
            // The 30 taken off is the horizontal padding that paint() adds back, so the widest
            // bubble comes to 424.24 + 30 = 454.24, the limit the row widgets get.
            text->layout(std::max(200.0, (kViewport.width() - 32) * 0.68) - 30);
            fills_.push_back(style.fill(false, false));
            fromMe_.push_back(message.isFromMe);
            texts_.push_back(std::move(text));
        }
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const std::size_t row = static_cast<std::size_t>(index.row());
        // The 30 by 14 of padding is split by the text's offset of (12, 7) below: 12 left and 18
        // right, 7 above and 7 below.
        const QSizeF size = texts_[row]->size() + QSizeF(30, 14);
        // QRect::right() is left + width - 1. In a 700-pixel row starting at 0, a bubble 200 wide
        // sent by the user starts at 699 - 16 - 200 = 483; a received one starts at 16.
        const double x = fromMe_[row] ? option.rect.right() - 16 - size.width() : option.rect.left() + 16;
        // The bubble sits at the foot of the row, so whatever else the row widget's height allowed
        // for stays empty above it.
        const QRectF bubble(x, option.rect.bottom() - size.height(), size.width(), size.height());
        // Keeps the antialiasing hint from leaking into the view's later painting with the same
        // painter.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->fillPath(app::BubbleShape(fromMe_[row] ? app::BubbleShape::Side::trailing : app::BubbleShape::Side::leading,
                                           true)
                              .path(bubble),
                          fills_[row]);
        painter->restore();
        texts_[row]->paint(*painter, bubble.topLeft() + QPointF(12, 7), Qt::gray);
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        return QSize(kViewport.width(), heights_[static_cast<std::size_t>(index.row())]);
    }

private:
    // A reference to RowStack's vector, not a copy, so the RowStack must outlive this delegate.
    const std::vector<int>& heights_;
    std::vector<std::unique_ptr<app::BubbleText>> texts_;
    std::vector<QColor> fills_;
    std::vector<bool> fromMe_;
};

class DocumentList {
public:
    explicit DocumentList(const std::vector<int>& heights) : delegate_(heights) {
        // The items are empty. The model only supplies the row count, and the delegate finds
        // everything else by row number.
        for (int i = 0; i < kRows; ++i) model_.appendRow(new QStandardItem);
        view_.setModel(&model_);
        view_.setItemDelegate(&delegate_);
        // Makes the scroll bar count pixels. Counted in items, the same offset would mean a
        // different distance here than in RowStack.
        view_.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view_.setFrameShape(QFrame::NoFrame);
        view_.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view_.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view_.resize(kViewport);
        view_.setAttribute(Qt::WA_DontShowOnScreen);
        view_.show();
        QApplication::processEvents();
    }
    void paintAt(int offset, QImage& image) {
        view_.verticalScrollBar()->setValue(offset);
        QPainter painter(&image);
        view_.viewport()->render(&painter);
    }
    int range() const { return view_.verticalScrollBar()->maximum(); }

private:
    // The view owns neither its model nor its delegate, so both are declared before it and are
    // destroyed after it.
    QStandardItemModel model_;
    DocumentDelegate delegate_;
    QListView view_;
};

// Benchmark functions receive only the state, so main() hands over its two local objects through
// these pointers. They are null until then and must be set before the benchmarks run.
RowStack* rows = nullptr;
DocumentList* list = nullptr;
// Milliseconds per step, appended by each call of scrollThrough(), so the percentile covers all
// repetitions and not just the fastest one.
std::vector<double> rowSteps;
std::vector<double> listSteps;

// One pass over the whole transcript, 60 pixels a step, each step's time kept.
template <typename Viewport>
void scrollThrough(benchmark::State& state, Viewport& viewport, std::vector<double>& steps) {
    QImage image(kViewport, QImage::Format_ARGB32_Premultiplied);
    int offset = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        viewport.paintAt(offset, image);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // UseManualTime() in configure() makes the library count this value, which leaves the
        // bookkeeping below out of the result.
        state.SetIterationTime(seconds);
        steps.push_back(seconds * 1000);
        offset += kStep;
        // Starts again at the top once the next step would pass the end. With a range of 1000 the
        // offsets run 0, 60, up to 960, and then 0, because 1020 is too far.
        if (offset > viewport.range()) offset = 0;
    }
}

void paintRowWidgets(benchmark::State& state) { scrollThrough(state, *rows, rowSteps); }
void paintListDelegate(benchmark::State& state) { scrollThrough(state, *list, listSteps); }

// Sorts its own copy and takes the element at 0.95 * (n - 1), rounded down: of 1500 steps that is
// index 1424. No values give 0, as when a filter leaves one benchmark out, and main() then prints
// a ratio of 0 instead of dividing by it.
double percentile95(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(0.95 * static_cast<double>(values.size() - 1))];
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(300)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(paintRowWidgets)->Apply(configure);
BENCHMARK(paintListDelegate)->Apply(configure);

int main(int argc, char** argv) {
    // Must come before QApplication is constructed, because the platform plugin is chosen there. A
    // platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(app::applicationPalette(false));
    // The order matters: the widgets need the application with its style and palette, and the list
    // needs the finished heights. Destruction runs the other way, so the list goes before the
    // heights it refers to.
    RowStack rowStack;
    DocumentList documentList(rowStack.heights);
    rows = &rowStack;
    list = &documentList;
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const double rowP95 = percentile95(rowSteps);
    const double listP95 = percentile95(listSteps);
    std::printf("viewport paint per %d-pixel step over %d rows: 95th percentile %.2f ms (row widgets), %.2f ms (list "
                "delegate), %.2fx; target under 8 ms and within 1.5x\n",
                kStep, kRows, rowP95, listP95, listP95 > 0 ? rowP95 / listP95 : 0);
    return 0;
}
