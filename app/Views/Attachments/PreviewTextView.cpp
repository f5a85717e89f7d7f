/*
 * Draws a plain text piece by piece on worker threads and paints the finished pictures on the GUI
 * thread. The scroll bar counts pieces, and sight() turns its value into the pieces on the
 * viewport, from which painting, hit testing and requests start. askForPieces() hands the pieces
 * missing from drawn_ to the PieceDrawer, whose workers post each picture to received(), which
 * stores it and asks again, as true heights may bring other pieces into sight. The generation ties
 * a picture to the text, font and colours it was made for, so forgetDrawings() must precede the
 * next request when these change.
 */
#include "Views/Attachments/PreviewTextView.h"

#include "Support/BackgroundRead.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBoundaryFinder>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace cobaltmere::app {

namespace {

// The room between the text and the view's edges.
constexpr int kMargin = 4;

}  // namespace

// The workers that lay out and draw pieces, newest request first: a request replaces what is
// left of the one before it. Shaping a colour font's glyphs is slow in Qt (each is decoded again
// for its size), so a few threads share a request's pieces, each with its own fonts.
class PieceDrawer {
public:
    // One request. A worker copies out all but the list of pieces, so it can finish its piece
    // after the request has been replaced.
    struct Job {
        quint64 generation = 0;
        QString text;
        // Each piece's index in the view and its range in the text, in the order of drawing.
        std::vector<std::pair<qsizetype, TextPiece>> pieces;
        int width = 0;
        QString font;
        QColor colour;
        qreal ratio = 1;
    };

    explicit PieceDrawer(PreviewTextView* view) : view_(view) {
        // hardware_concurrency() may return 0, which the lower bound turns into one worker; 6
        // gives 3, and 16 gives 8, held to 4.
        const unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
        // The workers share the budget of the glyphs kept.
        const qsizetype budget = kColourGlyphBytes / count;
        for (unsigned index = 0; index < count; ++index) threads_.emplace_back([this, budget] { run(budget); });
    }
    // Joining waits for the piece each worker is on, so end() has this run off the GUI thread.
    ~PieceDrawer() {
        stop();
        for (std::thread& thread : threads_) thread.join();
    }

    // Stops the workers at the end of the piece each draws; nothing is posted to the view after.
    void stop() {
        {
            // Workers check the flag and post under this same lock, so once it is released here
            // none of them can reach the view.
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
    }

    // Stops `drawer` and lets it go off the GUI thread: a worker may be in the middle of a piece,
    // and Qt lets go of a thread's fonts as it ends, which takes a noticeable time. What they held
    // is then handed back to the system, not only to the allocator (a walk of the heap that takes
    // tens of milliseconds).
    static void end(std::unique_ptr<PieceDrawer> drawer) {
        if (!drawer) return;
        // Stopped before the hand-over: the view may be destroyed as soon as end() returns, while
        // the threads still run.
        drawer->stop();
        // A shared_ptr keeps the closure copyable, which a captured unique_ptr would not.
        ReadExecutor::pool().run([ending = std::shared_ptr<PieceDrawer>(std::move(drawer))]() mutable {
            // Joins the workers first, so what they held is already freed when the heap is
            // trimmed.
            ending.reset();
            ::malloc_trim(0);
        });
    }

    // Starts again at the first piece of the new request. Pieces already taken are still finished
    // and posted; received() decides whether they count.
    void ask(Job job) {
        {
            const std::lock_guard lock(mutex_);
            job_ = std::move(job);
            next_ = 0;
        }
        wake_.notify_all();
    }

private:
    // One worker's loop: takes a piece under the lock, draws it unlocked and posts it under the
    // lock. The font and the glyphs are locals, so they are kept from one request to the next and
    // go when the loop returns.
    void run(qsizetype budget) {
        std::optional<QFont> font;
        QString fontName;
        ColourGlyphs colourGlyphs(budget);
        for (;;) {
            Job job;
            std::pair<qsizetype, TextPiece> piece;
            {
                std::unique_lock lock(mutex_);
                // The predicate also covers a request made while every worker was busy. A finished
                // request stays in job_ with next_ at its size, which lets the workers sleep.
                wake_.wait(lock, [this] { return stopping_ || (job_ && next_ < job_->pieces.size()); });
                if (stopping_) return;
                // Advancing next_ under the lock gives each piece of a request to one worker only.
                piece = job_->pieces[next_++];
                // Implicitly shared: copies of the text are cheap and never written.
                job.generation = job_->generation;
                job.text = job_->text;
                job.width = job_->width;
                job.font = job_->font;
                job.colour = job_->colour;
                job.ratio = job_->ratio;
            }
            if (!font || fontName != job.font) {
                font.emplace();
                font->fromString(job.font);
                fontName = job.font;
            }
            // The lock is not held here, so other workers can take pieces and the GUI thread can
            // ask meanwhile.
            std::shared_ptr<DrawnPiece> drawn =
                drawPiece(QStringView(job.text).sliced(piece.second.start, piece.second.length), job.width, *font,
                          job.colour, job.ratio, colourGlyphs);
            // The view may be gone once the drawer is stopped.
            const std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Posted with the lock still held, so stop() cannot come between the check above and
            // the use of view_. The queued call runs later on the view's thread, and Qt drops it
            // if the view is destroyed first.
            QMetaObject::invokeMethod(
                view_,
                [view = view_, generation = job.generation, index = piece.first, drawn = std::move(drawn)]() mutable {
                    view->received(generation, index, std::move(drawn));
                },
                Qt::QueuedConnection);
        }
    }

    PreviewTextView* view_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Job> job_;
    // The next entry of job_->pieces to hand out; like job_ and stopping_, touched only under
    // mutex_.
    std::size_t next_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

PreviewTextView::PreviewTextView(QWidget* parent) : QAbstractScrollArea(parent) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar's unit is a piece, not a pixel.
    verticalScrollBar()->setSingleStep(1);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
}

PreviewTextView::~PreviewTextView() {
    // Stopped before the view goes: nothing is posted to it after.
    PieceDrawer::end(std::move(drawer_));
}

// The old drawings go before the range is worked out, since heightOf() would otherwise use heights
// of the previous text.
void PreviewTextView::setText(const PreviewText& text) {
    shown_ = text.shown;
    pieces_ = text.pieces;
    // An empty text still has one piece, of length 0.
    if (pieces_.empty()) pieces_.push_back({0, 0});
    anchor_ = position_ = 0;
    dragging_ = false;
    forgetDrawings();
    updateScrollRange();
    verticalScrollBar()->setValue(0);
    // Asked for outright: setting the bar to 0 leads to scrollContentsBy() only if its value
    // changes.
    askForPieces();
    viewport()->update();
}

void PreviewTextView::clear() { setText(PreviewText{}); }

// The anchor may lie after the moving end: anchor 9 and position 4 give [4, 9).
std::pair<qsizetype, qsizetype> PreviewTextView::selection() const {
    return {std::min(anchor_, position_), std::max(anchor_, position_)};
}

QString PreviewTextView::selectedText() const {
    const auto [start, end] = selection();
    return shown_.sliced(start, end - start);
}

void PreviewTextView::selectAll() { setSelection(0, shown_.size()); }

void PreviewTextView::copy() const {
    if (anchor_ == position_) return;
    QGuiApplication::clipboard()->setText(selectedText());
}

void PreviewTextView::scrollLines(int by) { verticalScrollBar()->setValue(verticalScrollBar()->value() + by); }

void PreviewTextView::scrollPages(int by) {
    verticalScrollBar()->setValue(verticalScrollBar()->value() + by * verticalScrollBar()->pageStep());
}

void PreviewTextView::scrollToEnd(bool end) {
    verticalScrollBar()->setValue(end ? verticalScrollBar()->maximum() : verticalScrollBar()->minimum());
}

bool PreviewTextView::isSettled() const {
    const Sight seen = sight();
    const int width = layoutWidth();
    for (qsizetype piece = seen.first; piece < seen.last; ++piece) {
        const auto found = drawn_.find(piece);
        if (found == drawn_.end() || found->second->width != width) return false;
    }
    return true;
}

int PreviewTextView::layoutWidth() const { return std::max(1, viewport()->width() - 2 * kMargin); }

// Uses the drawing at hand, even one made for another width, so the layout matches what is
// painted.
int PreviewTextView::heightOf(qsizetype piece) const {
    if (const auto found = drawn_.find(piece); found != drawn_.end()) return found->second->height;
    // Until it is drawn: as many lines as its characters would fill at an average width.
    const QFontMetrics metrics = fontMetrics();
    const qsizetype across = std::max(1, layoutWidth() / std::max(1, metrics.averageCharWidth()));
    // Rounded up: at 100 characters across, 250 take (250 + 99) / 100 = 3 lines, and an empty
    // piece takes one.
    const qsizetype lines = std::max<qsizetype>(1, (pieces_[static_cast<std::size_t>(piece)].length + across - 1) / across);
    return static_cast<int>(std::min<qsizetype>(lines, 64)) * metrics.lineSpacing();
}

// Adds heights from the scroll bar's piece down until the viewport is full. With pieces of 40
// pixels in a viewport 100 high the tops are 4, 44 and 84, so the third is in sight though cut
// off.
PreviewTextView::Sight PreviewTextView::sight() const {
    Sight seen;
    const auto count = static_cast<qsizetype>(pieces_.size());
    seen.first = std::clamp<qsizetype>(verticalScrollBar()->value(), 0, std::max<qsizetype>(count - 1, 0));
    int top = kMargin;
    qsizetype piece = seen.first;
    for (; piece < count && top < viewport()->height(); ++piece) {
        seen.tops.push_back(top);
        top += heightOf(piece);
    }
    seen.last = piece;
    return seen;
}

void PreviewTextView::updateScrollRange() {
    const auto count = static_cast<qsizetype>(pieces_.size());
    // The last page ends with the last piece: the first piece of that page is the most.
    int room = viewport()->height() - 2 * kMargin;
    // Walks back from the end while whole pieces fit. Ten pieces of 20 pixels in a viewport 100
    // high have 92 to fill: four fit, so the largest scroll value is 6.
    qsizetype first = count;
    while (first > 0 && room - heightOf(first - 1) >= 0) room -= heightOf(--first);
    QScrollBar* bar = verticalScrollBar();
    // A last piece taller than the room leaves first at count, which is no piece; the range then
    // ends at count - 1.
    bar->setRange(0, static_cast<int>(std::min<qsizetype>(first, count - 1 < 0 ? 0 : count - 1)));
    const Sight seen = sight();
    // One piece less than is in sight, so the last one, often cut off, comes to the top after a
    // page down.
    bar->setPageStep(std::max<int>(1, static_cast<int>(seen.last - seen.first) - 1));
}

void PreviewTextView::askForPieces() {
    // setText() may run while the view is hidden; showEvent() then makes the request.
    if (!isVisible()) return;
    const Sight seen = sight();
    const auto count = static_cast<qsizetype>(pieces_.size());
    const qsizetype page = std::max<qsizetype>(1, seen.last - seen.first);
    const int width = layoutWidth();
    // Far from sight: forgotten, so what is kept stays a few pages whatever the text's length.
    const qsizetype keepFrom = seen.first - 3 * page;
    const qsizetype keepTo = seen.last + 3 * page;
    for (auto at = drawn_.begin(); at != drawn_.end();) {
        at = at->first < keepFrom || at->first >= keepTo ? drawn_.erase(at) : std::next(at);
    }
    std::vector<qsizetype> wanted;
    const auto want = [&](qsizetype piece) {
        if (piece < 0 || piece >= count) return;
        const auto found = drawn_.find(piece);
        // A drawing of another width is asked for again but stays in drawn_, to be painted until
        // the new one arrives.
        if (found == drawn_.end() || found->second->width != width) wanted.push_back(piece);
    };
    // The order of drawing: what is in sight, then the page below, then the page above from its
    // nearest piece up.
    for (qsizetype piece = seen.first; piece < seen.last; ++piece) want(piece);
    for (qsizetype piece = seen.last; piece < seen.last + page; ++piece) want(piece);
    for (qsizetype piece = seen.first - 1; piece >= seen.first - page; --piece) want(piece);
    if (wanted.empty()) return;
    // Nothing is sent when every wanted piece is already on its way at this width. A single new
    // one is enough to send them all again, since a request replaces the one before.
    if (askedWidth_ == width && std::all_of(wanted.begin(), wanted.end(), [this](qsizetype piece) {
            return asked_.contains(piece);
        })) {
        return;
    }
    PieceDrawer::Job job;
    job.generation = generation_;
    job.text = shown_;
    job.width = width;
    job.font = font().toString();
    job.colour = palette().color(QPalette::Text);
    job.ratio = devicePixelRatioF();
    asked_.clear();
    for (const qsizetype piece : wanted) {
        job.pieces.emplace_back(piece, pieces_[static_cast<std::size_t>(piece)]);
        asked_.insert(piece);
    }
    askedWidth_ = width;
    // Made on the first request, and again after hideEvent() has given the former one away.
    if (!drawer_) drawer_ = std::make_unique<PieceDrawer>(this);
    drawer_->ask(std::move(job));
}

// The raised generation makes received() refuse pictures still being drawn. No layout width is -1,
// so the next request is not held back.
void PreviewTextView::forgetDrawings() {
    ++generation_;
    drawn_.clear();
    asked_.clear();
    askedWidth_ = -1;
}

void PreviewTextView::received(quint64 generation, qsizetype piece, std::shared_ptr<DrawnPiece> drawn) {
    if (generation != generation_ || piece >= static_cast<qsizetype>(pieces_.size())) return;
    // A picture from before a resize does not answer the request at the present width, so its
    // piece stays in asked_.
    if (drawn->width == askedWidth_) asked_.erase(piece);
    drawn_[piece] = std::move(drawn);
    // The true height replaces an estimate and can move the pieces below it, hence the new range
    // and request.
    updateScrollRange();
    askForPieces();
    viewport()->update();
}

void PreviewTextView::setSelection(qsizetype anchor, qsizetype position) {
    anchor_ = std::clamp<qsizetype>(anchor, 0, shown_.size());
    position_ = std::clamp<qsizetype>(position, 0, shown_.size());
    viewport()->update();
}

// Finds the piece by height, then the row in it, then the nearest stop in that row. A point below
// everything takes the last row, and a piece not yet drawn gives its start.
qsizetype PreviewTextView::positionAt(QPoint point) const {
    const Sight seen = sight();
    if (seen.first >= seen.last) return 0;
    if (point.y() < kMargin) return pieces_[static_cast<std::size_t>(seen.first)].start;
    qsizetype index = seen.last - 1;
    for (qsizetype piece = seen.first; piece < seen.last; ++piece) {
        if (point.y() < seen.tops[static_cast<std::size_t>(piece - seen.first)] + heightOf(piece)) {
            index = piece;
            break;
        }
    }
    const TextPiece& piece = pieces_[static_cast<std::size_t>(index)];
    const auto found = drawn_.find(index);
    if (found == drawn_.end() || found->second->rows.empty()) return piece.start;
    const DrawnPiece& drawn = *found->second;
    const int y = point.y() - seen.tops[static_cast<std::size_t>(index - seen.first)];
    const DrawnPiece::Row* row = &drawn.rows.back();
    for (const DrawnPiece::Row& candidate : drawn.rows) {
        if (y < candidate.top + candidate.height) {
            row = &candidate;
            break;
        }
    }
    const qreal x = point.x() - kMargin;
    qsizetype nearest = 0;
    qreal distance = -1;
    for (const auto& [place, at] : row->stops) {
        // Every stop is compared, since x need not grow with the place in right-to-left text. On a
        // tie the earlier stop stays.
        if (distance < 0 || std::abs(at - x) < distance) {
            distance = std::abs(at - x);
            nearest = place;
        }
    }
    return piece.start + std::min(nearest, piece.length);
}

void PreviewTextView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const Sight seen = sight();
    const auto [selectedFrom, selectedTo] = selection();
    QColor highlight = palette().color(QPalette::Highlight);
    // The text keeps its own colour over the selection: a lighter shade of it keeps both legible.
    highlight.setAlphaF(0.45f);
    const qreal spaceWidth = fontMetrics().horizontalAdvance(QLatin1Char(' '));
    for (qsizetype index = seen.first; index < seen.last; ++index) {
        const auto found = drawn_.find(index);
        if (found == drawn_.end()) continue;
        const DrawnPiece& drawn = *found->second;
        const TextPiece& piece = pieces_[static_cast<std::size_t>(index)];
        const int top = seen.tops[static_cast<std::size_t>(index - seen.first)];
        // The first bound includes the piece's end, so that a selection of only the line's end is
        // marked: piece [10, 15) with selection [15, 16).
        if (selectedFrom < selectedTo && selectedFrom <= piece.start + piece.length && selectedTo > piece.start) {
            for (const DrawnPiece::Row& row : drawn.rows) {
                if (row.stops.empty()) continue;
                const qsizetype rowStart = piece.start + row.stops.front().first;
                const qsizetype rowEnd = piece.start + row.stops.back().first;
                const qsizetype from = std::max(selectedFrom, rowStart);
                const qsizetype to = std::min(selectedTo, rowEnd);
                const auto xOf = [&row, &piece](qsizetype place) {
                    // Needs the stops sorted by place. A place between two stops takes the later
                    // one: with stops at 0, 1 and 3, place 2 is put at 3.
                    const auto stop = std::lower_bound(row.stops.begin(), row.stops.end(), place - piece.start,
                                                       [](const auto& a, qsizetype b) { return a.first < b; });
                    return stop == row.stops.end() ? row.stops.back().second : stop->second;
                };
                qreal left = from <= to ? std::min(xOf(from), xOf(to)) : 0;
                qreal right = from <= to ? std::max(xOf(from), xOf(to)) : 0;
                if (from > to) continue;
                // The line's end is selected too: a space's width beyond its last character.
                if (&row == &drawn.rows.back() && selectedTo > piece.start + piece.length) right += spaceWidth;
                if (right > left) painter.fillRect(QRectF(kMargin + left, top + row.top, right - left, row.height), highlight);
            }
        }
        painter.drawImage(QPoint(kMargin, top), drawn.picture);
    }
}

void PreviewTextView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRange();
    askForPieces();
}

// The distances count pieces, not pixels, so the viewport is repainted rather than shifted by
// them.
void PreviewTextView::scrollContentsBy(int, int) {
    askForPieces();
    viewport()->update();
}

void PreviewTextView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    // Font and text colour are drawn into the pictures, so none can be kept.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
        forgetDrawings();
        updateScrollRange();
        askForPieces();
        viewport()->update();
    }
}

void PreviewTextView::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    updateScrollRange();
    askForPieces();
}

void PreviewTextView::hideEvent(QHideEvent* event) {
    QAbstractScrollArea::hideEvent(event);
    // A preview of emoji fills the workers' glyph pictures and Qt's fonts on each of them with tens
    // of megabytes: none of it is kept once the window is closed.
    PieceDrawer::end(std::move(drawer_));
    // Also turns away results the stopped workers had already posted.
    forgetDrawings();
}

void PreviewTextView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    const qsizetype place = positionAt(event->position().toPoint());
    // Shift keeps the anchor and moves only the other end.
    setSelection(event->modifiers() & Qt::ShiftModifier ? anchor_ : place, place);
    dragging_ = true;
}

void PreviewTextView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) return QAbstractScrollArea::mouseMoveEvent(event);
    const QPoint point = event->position().toPoint();
    // Past an edge, the text comes along a line at a time.
    if (point.y() < 0) scrollLines(-1);
    if (point.y() > viewport()->height()) scrollLines(1);
    // Worked out after the scroll: at y = -10 the view goes up one piece and y becomes 0, which
    // gives the start of the first piece now in sight.
    const QPoint inside(point.x(), std::clamp(point.y(), 0, viewport()->height() - 1));
    setSelection(anchor_, positionAt(inside));
}

void PreviewTextView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragging_) return QAbstractScrollArea::mouseReleaseEvent(event);
    dragging_ = false;
    // Only where the platform has a separate mouse selection, such as X11; the ordinary clipboard
    // is left to copy().
    if (anchor_ != position_ && QGuiApplication::clipboard()->supportsSelection()) {
        QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
    }
}

void PreviewTextView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseDoubleClickEvent(event);
    const qsizetype place = positionAt(event->position().toPoint());
    // The word around the place, within its piece.
    const auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), place,
                                        [](qsizetype at, const TextPiece& p) { return at < p.start; });
    if (piece == pieces_.begin()) return;
    // The piece before the first one starting after the place: with starts 0, 10 and 20, place 10
    // belongs to the second.
    const TextPiece& within = *std::prev(piece);
    const QString text = shown_.sliced(within.start, within.length);
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(place - within.start);
    // On a word's first letter the place itself is the start, otherwise the boundary before it. In
    // "hello world", places 6 and 8 both give [6, 11).
    qsizetype start = words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
                          ? words.position()
                          : words.toPreviousBoundary();
    // Set back, as the search for the start may have moved the finder.
    words.setPosition(place - within.start);
    qsizetype end = words.toNextBoundary();
    // The finder returns -1 when no boundary is left that way; the piece's own end is used then.
    if (start < 0) start = 0;
    if (end < 0) end = within.length;
    setSelection(within.start + start, within.start + end);
    // Moves before the button is let go must not turn the word into a drag.
    dragging_ = false;
}

}  // namespace cobaltmere::app
