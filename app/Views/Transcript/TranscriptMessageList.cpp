/*
 * Shows a transcript as a scrolling column of row widgets, one for each item the loader holds, and
 * asks the loader for further pages near either end. A loader signal leads to syncItems, which
 * matches widgets to items by id; relayout then computes offsets and heights in content
 * coordinates, and placeRows moves the widgets into viewport coordinates and reports which are
 * visible. Scrolling repeats the placing step, and followGeometry calls page when the nearest edge
 * changes. The scroll bar value is the scroll position, so code that changes heights notes where a
 * row stands before relayout and restores it after. Paging waits until the list has been
 * positioned and no settling scroll is running.
 */
#include "Views/Transcript/TranscriptMessageList.h"

#include "Support/ActivitySpinner.h"
#include "Views/Transcript/MessageRowView.h"
#include "Views/Transcript/TranscriptSelection.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {

using Placement = TranscriptLoader::ScrollRequest::Placement;

TranscriptMessageList::TranscriptMessageList(TranscriptLoader& loader, AttachmentViewFactory& factory, Actions actions,
                                             QWidget* parent)
    : QAbstractScrollArea(parent), loader_(loader), factory_(factory), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("transcriptList"));
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    // The viewport paints every pixel of itself and covers the list: nothing under it is filled.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(20);
    olderSpinner_ = new ActivitySpinner(16, viewport());
    olderSpinner_->setAccessibleName(QStringLiteral("Loading more messages"));
    olderSpinner_->hide();
    newerSpinner_ = new ActivitySpinner(16, viewport());
    newerSpinner_->setAccessibleName(QStringLiteral("Loading more messages"));
    newerSpinner_->hide();

    connect(&loader_, &TranscriptLoader::itemsChanged, this, &TranscriptMessageList::syncItems);
    // A change of either flag alters the height of the row reserved at that end, so it needs the
    // same full pass as new items.
    connect(&loader_, &TranscriptLoader::hasMoreBeforeChanged, this, &TranscriptMessageList::syncItems);
    connect(&loader_, &TranscriptLoader::hasMoreAfterChanged, this, &TranscriptMessageList::syncItems);
    connect(&loader_, &TranscriptLoader::selectedMessageIDChanged, this, &TranscriptMessageList::followSelection);
    connect(&loader_, &TranscriptLoader::flashChanged, this, &TranscriptMessageList::followFlash);
    connect(&loader_, &TranscriptLoader::highlightChanged, this, &TranscriptMessageList::followHighlight);
    connect(&loader_, &TranscriptLoader::scrollRequestChanged, this, &TranscriptMessageList::followScrollRequest);
    // An edge reached while a page was loading was turned away by page(), so the check is made
    // again once paging ends.
    connect(&loader_, &TranscriptLoader::isPagingChanged, this, [this] {
        if (!loader_.isPaging()) page();
    });
    // These record which rows already draw each state. The first change signal compares against
    // them to find the row that must lose it.
    shownSelection_ = loader_.selectedMessageID();
    if (loader_.flash()) shownFlash_ = loader_.flash()->messageID;
    if (loader_.highlight()) shownHighlight_ = loader_.highlight()->messageID;
    syncItems();
}

TranscriptMessageList::~TranscriptMessageList() = default;

// Caps a bubble at 68% of the column less 32 pixels, but not below 200. A column of 700 gives 668
// * 0.68 = 454.24; one of 300 would give 182.24 and is raised to 200.
double TranscriptMessageList::maxBubbleWidth(double columnWidth) { return std::max(200.0, (columnWidth - 32) * 0.68); }

// The threshold is one viewport height, at least 200. With height 600 and content 5000, top 500 is
// near the top, top 3900 leaves 500 below and is near the bottom, and top 2000 is near neither.
// The top is tested first, so a short list that is near both ends reports the top; page() tells
// that case apart.
PagingEdge TranscriptMessageList::edge(double top, double height, double contentHeight) {
    const double threshold = std::max(200.0, height);
    if (top < threshold) return PagingEdge::top;
    if (contentHeight - (top + height) < threshold) return PagingEdge::bottom;
    return PagingEdge::none;
}

int TranscriptMessageList::scrollOffset() const { return verticalScrollBar()->value(); }

// False until the list has been positioned, so an initial offset of 0 in an empty range does not
// count as the end. After that, content that fits the viewport does count, since the maximum is 0.
bool TranscriptMessageList::showsEnd() const {
    return hasPositioned_ && scrollOffset() >= verticalScrollBar()->maximum();
}

void TranscriptMessageList::setScrollOffset(int offset) { verticalScrollBar()->setValue(offset); }

QWidget* TranscriptMessageList::rowWidget(const std::string& itemID) const {
    const auto found = widgets_.find(itemID);
    return found == widgets_.end() ? nullptr : found->second;
}

std::optional<std::size_t> TranscriptMessageList::indexOf(const std::string& itemID) const {
    for (std::size_t index = 0; index < rows_.size(); ++index)
        if (rows_[index].id == itemID) return index;
    return std::nullopt;
}

// Answers from the last relayout, in content coordinates. The two page rows are not in rows_ and
// are worked out from the reserved heights at each end.
std::optional<QRect> TranscriptMessageList::contentRect(const std::string& itemID) const {
    const int width = viewport()->width();
    if (itemID == olderPageRowID) return QRect(0, 0, width, topRowHeight_);
    if (itemID == newerPageRowID) {
        const int top = rows_.empty() ? topRowHeight_ : offsets_.back() + rowHeights_.back();
        return QRect(0, top, width, bottomRowHeight_);
    }
    const auto index = indexOf(itemID);
    // A row without an offset has not been laid out yet, so it has no place to give.
    if (!index || *index >= offsets_.size()) return std::nullopt;
    return QRect(0, offsets_[*index], width, rowHeights_[*index]);
}

std::optional<QRect> TranscriptMessageList::viewportRect(const std::string& itemID) const {
    auto rect = contentRect(itemID);
    if (rect) rect->translate(0, -scrollOffset());
    return rect;
}

// ---- Rows -------------------------------------------------------------------------------------

MessageRowInputs TranscriptMessageList::inputsFor(const TranscriptItem::Message& item) const {
    MessageRowInputs inputs;
    const std::int64_t id = item.message.id;
    inputs.message = item.message;
    inputs.layout = item.layout;
    inputs.maxBubbleWidth = maxBubbleWidth(bubbleColumnWidth());
    inputs.isSelected = loader_.selectedMessageID() == id;
    if (loader_.flash() && loader_.flash()->messageID == id) inputs.flashToken = loader_.flash()->token;
    if (loader_.highlight() && loader_.highlight()->messageID == id) inputs.highlightTerms = loader_.highlight()->terms;
    if (actions_.removedFromPhone) inputs.removedFromPhone = actions_.removedFromPhone(id);
    return inputs;
}

QWidget* TranscriptMessageList::makeRow(const TranscriptItem& item) {
    ++rowsMade_;
    // An item that is not a separator has to be a message, as the pointer below is used without a
    // check. The viewport becomes the parent and so owns the row.
    if (const auto* separator = item.separator()) return new DateSeparatorView(separator->date, viewport());
    const auto* message = item.message();
    const std::int64_t id = message->message.id;
    MessageRowActions actions;
    // The handlers capture the id by value, because the item reference need not outlive this call
    // while the row does. Taking focus on selection brings later key presses to keyPressEvent.
    actions.onSelect = [this, id] {
        loader_.setSelectedMessageID(id);
        setFocus(Qt::MouseFocusReason);
    };
    actions.onJumpToMessage = [this](std::int64_t target) { loader_.jump(target, true); };
    actions.openURL = actions_.openURL;
    actions.details = actions_.details;
    actions.executor = actions_.executor;
    return new MessageRowView(inputsFor(*message), std::move(actions), factory_, viewport());
}

double TranscriptMessageList::bubbleColumnWidth() const {
    // 700 until the list has a width of its own.
    return hasWidth_ && width() > 1 ? width() : 700;
}

bool TranscriptMessageList::takeWidth() {
    if (hasWidth_) return true;
    // Given a size but not yet shown: the size is final, so the rows are made at it now rather
    // than made at a guess and remade once the resize arrives.
    if (!testAttribute(Qt::WA_Resized)) return false;
    // Set before the event goes out, so that a resizeEvent it leads to does not run a nested
    // syncItems for a pending sync.
    hasWidth_ = true;
    if (testAttribute(Qt::WA_PendingResizeEvent)) {
        // Clearing the attribute keeps Qt from delivering the same resize again when the widget is
        // shown.
        setAttribute(Qt::WA_PendingResizeEvent, false);
        QResizeEvent event(size(), QSize());
        QCoreApplication::sendEvent(this, &event);
    }
    return true;
}

// Rebuilds the rows from the loader's items, reusing the widget of each id that is still there,
// and keeps the view where it was. The steps depend on their order: screen positions are read
// before anything changes, then widgets are matched, laid out, scrolled back and placed.
void TranscriptMessageList::syncItems() {
    // Rows are made once, at the width they will be shown at.
    if (!takeWidth()) {
        pendingSync_ = true;
        return;
    }
    pendingSync_ = false;
    // Where the rows on screen stand now, from the layout that is still in place.
    std::vector<std::pair<std::string, int>> place;
    // Positions are relative to the viewport top, so a row partly scrolled off has a negative one.
    // They are copied because relayout can scroll, and that replaces visible_.
    const int top = scrollOffset();
    for (const std::string& id : visible_) {
        if (const auto rect = contentRect(id); rect && id != olderPageRowID && id != newerPageRowID)
            place.emplace_back(id, rect->top() - top);
    }

    // Rows that change other than by a page (a filter, a jump, a reload) start a new sweep.
    if (!loader_.isPaging() && (sweptOldest_ || sweptNewest_)) {
        const bool wasSwept = hasSweptBothEnds();
        sweptOldest_ = sweptNewest_ = false;
        if (wasSwept) emit sweepChanged();
    }
    const std::vector<TranscriptItem>& items = loader_.items();
    std::unordered_map<std::string, QWidget*> kept;
    std::vector<Row> rows;
    rows.reserve(items.size());
    for (const TranscriptItem& item : items) {
        QWidget* widget = nullptr;
        // A matched widget is taken out of widgets_, so whatever remains there after the loop
        // belongs to items that are gone.
        if (const auto found = widgets_.find(item.id); found != widgets_.end()) {
            widget = found->second;
            widgets_.erase(found);
            if (const auto* message = item.message()) {
                auto* row = static_cast<MessageRowView*>(widget);
                // Just message and layout are compared here; selection, flash and highlight reach
                // the row through their own signals. A changed row loses its cached height at
                // every width, since each may be out of date.
                if (!(row->inputs().message == message->message) || !(row->inputs().layout == message->layout)) {
                    row->setInputs(inputsFor(*message));
                    for (auto& [width, heights] : heights_) heights.erase(item.id);
                }
            }
        } else {
            widget = makeRow(item);
        }
        kept.emplace(item.id, widget);
        rows.push_back(Row{item.id, widget, item.message() != nullptr});
    }
    for (auto& [id, widget] : widgets_) {
        for (auto& [width, heights] : heights_) heights.erase(id);
        // Deletion waits for the event loop, which lets a row finish an event it may still be
        // handling, so it is hidden at once.
        widget->hide();
        widget->deleteLater();
    }
    widgets_ = std::move(kept);
    rows_ = std::move(rows);
    relayout();

    // The same rows at the same places: the first recorded row that is still here decides.
    placeKept_ = false;
    // Example: a row at 500 with the scroll at 520 was recorded as -20. If 800 pixels of older
    // rows arrive above it, it now lies at 1300 and the scroll becomes 1300 + 20 = 1320, leaving
    // it where it was on screen.
    for (const auto& [id, offset] : place) {
        if (const auto rect = contentRect(id)) {
            setScrollOffset(rect->top() - offset);
            placeKept_ = loader_.isPaging();
            break;
        }
    }
    // The flag covers just a scroll request that comes with this page. Clearing it on the next
    // turn of the event loop keeps it from swallowing a later, unrelated request.
    if (placeKept_) QTimer::singleShot(0, this, [this] { placeKept_ = false; });
    placeRows();
    followGeometry();
}

// Gives one message's row fresh inputs, and lays the list out again just when its height changed.
// No id, or an id without a row, does nothing.
void TranscriptMessageList::refreshRow(std::optional<std::int64_t> messageID) {
    if (!messageID) return;
    const std::string id = messageRowID(*messageID);
    auto* widget = rowWidget(id);
    if (!widget) return;
    for (const TranscriptItem& item : loader_.items()) {
        if (item.id != id) continue;
        auto* row = static_cast<MessageRowView*>(widget);
        // Measured before setInputs, which replaces the content this height belongs to.
        const int before = row->heightForWidth(std::max(1, laidOutWidth_));
        row->setInputs(inputsFor(*item.message()));
        if (row->heightForWidth(std::max(1, laidOutWidth_)) != before) {
            for (auto& [width, heights] : heights_) heights.erase(id);
            // Read before relayout, because a shorter range can pull the scroll value down.
            const int top = scrollOffset();
            relayout();
            setScrollOffset(top);
            placeRows();
        }
        return;
    }
}

// Asks the callback again for each message that has a row. All changed rows are updated first and
// share one relayout at the end.
void TranscriptMessageList::refreshRemovalMarks() {
    if (!actions_.removedFromPhone) return;
    bool changed = false;
    for (const TranscriptItem& item : loader_.items()) {
        const auto* message = item.message();
        if (!message) continue;
        auto* row = static_cast<MessageRowView*>(rowWidget(item.id));
        if (!row) continue;
        const auto removed = actions_.removedFromPhone(message->message.id);
        if (row->inputs().removedFromPhone == removed) continue;
        // The row's present inputs are copied and one field is changed, so the rest of what it
        // draws stays as it is.
        MessageRowInputs inputs = row->inputs();
        inputs.removedFromPhone = removed;
        row->setInputs(std::move(inputs));
        for (auto& [width, heights] : heights_) heights.erase(item.id);
        changed = true;
    }
    if (!changed) return;
    // A mark adds or takes a line under its message: the row at the top of the screen stays put.
    std::optional<std::pair<std::string, int>> anchor;
    for (const std::string& id : visible_) {
        if (id == olderPageRowID || id == newerPageRowID) continue;
        if (const auto rect = contentRect(id)) anchor.emplace(id, rect->top() - scrollOffset());
        break;
    }
    relayout();
    if (anchor) {
        if (const auto rect = contentRect(anchor->first)) setScrollOffset(rect->top() - anchor->second);
    }
    placeRows();
    followGeometry();
}

void TranscriptMessageList::followSelection() {
    const auto previous = shownSelection_;
    shownSelection_ = loader_.selectedMessageID();
    if (previous == shownSelection_) return;
    refreshRow(previous);
    refreshRow(shownSelection_);
}

void TranscriptMessageList::followFlash() {
    const auto previous = shownFlash_;
    shownFlash_.reset();
    if (loader_.flash()) shownFlash_ = loader_.flash()->messageID;
    // When the id is unchanged, the call below handles the row alone. It runs even then, because a
    // new flash of the same message differs in its token.
    if (previous != shownFlash_) refreshRow(previous);
    refreshRow(shownFlash_);
}

void TranscriptMessageList::followHighlight() {
    const auto previous = shownHighlight_;
    shownHighlight_.reset();
    if (loader_.highlight()) shownHighlight_ = loader_.highlight()->messageID;
    if (previous != shownHighlight_) refreshRow(previous);
    // Refreshed even for the same message, as the terms may have changed.
    refreshRow(shownHighlight_);
}

// ---- Layout -----------------------------------------------------------------------------------

int TranscriptMessageList::heightOf(const Row& row, int width) {
    auto& heights = heights_[width];
    if (const auto found = heights.find(row.id); found != heights.end()) return found->second;
    const int height = row.isMessage ? row.widget->heightForWidth(width) : row.widget->sizeHint().height();
    heights.emplace(row.id, std::max(0, height));
    return std::max(0, height);
}

// Recomputes the offset and height of each row and the scroll range. It moves no widgets itself,
// so callers restore their scroll position and then call placeRows.
void TranscriptMessageList::relayout() {
    const int width = std::max(1, viewport()->width());
    if (width != laidOutWidth_) {
        // Tables for other widths are dropped until three remain; the one for the current width is
        // skipped over.
        laidOutWidth_ = width;
        // Few widths are ever in use at once (the window's and the last one or two).
        while (heights_.size() > 3) heights_.erase(heights_.begin()->first == width ? std::next(heights_.begin()) : heights_.begin());
    }
    // The cap follows the list's own width, so a scroll bar coming or going lays nothing out anew.
    if (const double cap = maxBubbleWidth(bubbleColumnWidth()); cap != laidOutCap_) {
        laidOutCap_ = cap;
        for (const TranscriptItem& item : loader_.items()) {
            const auto* message = item.message();
            if (!message) continue;
            auto* row = static_cast<MessageRowView*>(rowWidget(item.id));
            if (row && row->inputs().maxBubbleWidth != cap) {
                MessageRowInputs inputs = row->inputs();
                inputs.maxBubbleWidth = cap;
                row->setInputs(std::move(inputs));
            }
        }
    }
    // One pixel stays reserved at the top when nothing older is left. With two rows of 40 and 60
    // and no more pages, the offsets are 1 and 41, and the content height is 101 plus the bottom
    // padding.
    topRowHeight_ = loader_.hasMoreBefore() ? pageRowHeight : 1;
    bottomRowHeight_ = loader_.hasMoreAfter() ? pageRowHeight : 0;
    offsets_.resize(rows_.size());
    rowHeights_.resize(rows_.size());
    int y = topRowHeight_;
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        offsets_[index] = y;
        rowHeights_[index] = heightOf(rows_[index], width);
        y += rowHeights_[index];
    }
    contentHeight_ = y + bottomRowHeight_ + bottomPadding;
    // Has to come last: setting the range can clamp the scroll value, which calls scrollContentsBy
    // at once, and that reads the offsets and content height filled in above.
    updateRange();
}

// The range is 0 when the content fits. Otherwise, content of 5000 in a viewport of 600 gives a
// maximum of 4400 and a page step of 560, so 40 pixels of the previous screen stay in view.
void TranscriptMessageList::updateRange() {
    const int maximum = std::max(0, contentHeight_ - viewport()->height());
    verticalScrollBar()->setRange(0, maximum);
    verticalScrollBar()->setPageStep(std::max(1, viewport()->height() - 40));
}

// Turns content offsets into widget geometry for the current scroll value, then reports
// visibility. It depends on relayout having run for the present rows_, since offsets_ and
// rowHeights_ are read by the same index.
void TranscriptMessageList::placeRows() {
    const int top = scrollOffset();
    const int height = viewport()->height();
    const int width = viewport()->width();
    // Rows a screen above and below stay placed, so a short scroll shows no gap while it paints.
    const int from = top - height;
    // With the scroll at 1000 and a height of 600, rows touching 400 to 2200 are placed.
    const int to = top + 2 * height;
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        QWidget* widget = rows_[index].widget;
        const int y = offsets_[index];
        const int rowHeight = rowHeights_[index];
        // Hidden explicitly, also while the list itself is not shown, so that showing the list
        // neither shows nor lays out rows far from the viewport.
        if (y + rowHeight < from || y > to || rowHeight <= 0) {
            if (!widget->isHidden() || !widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) widget->hide();
            continue;
        }
        const QRect geometry(0, y - top, width, rowHeight);
        if (widget->geometry() != geometry) widget->setGeometry(geometry);
        if (widget->isHidden()) widget->show();
    }
    // Takes y in content coordinates and centres the spinner within a page row.
    const auto placeSpinner = [&](ActivitySpinner* spinner, bool shown, int y) {
        if (!shown) {
            spinner->hide();
            return;
        }
        const QSize size = spinner->sizeHint();
        spinner->setGeometry((width - size.width()) / 2, y - top + (pageRowHeight - size.height()) / 2, size.width(),
                             size.height());
        spinner->show();
    };
    placeSpinner(olderSpinner_, loader_.hasMoreBefore(), 0);
    placeSpinner(newerSpinner_, loader_.hasMoreAfter(), contentHeight_ - bottomPadding - bottomRowHeight_);
    reportVisible();
}

// Collects the ids of rows that show at least visibleFraction of their height, in content order
// from top to bottom. The loader gets the list just when it differs from the last one, but is told
// on each call whether the end shows.
void TranscriptMessageList::reportVisible() {
    const int top = scrollOffset();
    const int bottom = top + viewport()->height();
    std::vector<std::string> visible;
    const auto consider = [&](const std::string& id, int y, int height) {
        if (height <= 0) return;
        const int shown = std::min(bottom, y + height) - std::max(top, y);
        if (shown > 0 && shown >= visibleFraction * height) visible.push_back(id);
    };
    if (loader_.hasMoreBefore()) consider(std::string(olderPageRowID), 0, topRowHeight_);
    // The rows are in content order: start near the top by bisection, stop below the bottom.
    auto first = std::upper_bound(offsets_.begin(), offsets_.end(), top);
    // upper_bound finds the first row starting below the top, and the one before it may still
    // reach into view. For offsets 1, 41 and 101 with the top at 50 it finds index 2, so the scan
    // starts at 1.
    std::size_t index = first == offsets_.begin() ? 0 : static_cast<std::size_t>(first - offsets_.begin()) - 1;
    for (; index < rows_.size() && offsets_[index] < bottom; ++index)
        consider(rows_[index].id, offsets_[index], rowHeights_[index]);
    if (loader_.hasMoreAfter()) consider(std::string(newerPageRowID), contentHeight_ - bottomPadding - bottomRowHeight_, bottomRowHeight_);
    if (visible != visible_) {
        visible_ = visible;
        loader_.setVisibleItemIDs(visible_);
    }
    loader_.setShowsEnd(showsEnd());
}

void TranscriptMessageList::followGeometry() {
    const PagingEdge now = edge(scrollOffset(), viewport()->height(), contentHeight_);
    // Scrolling within the same edge zone asks for nothing new; page() is also called when paging
    // ends and by its own delayed recheck.
    if (now == nearEdge_) return;
    // Stored before the signal and page(), since page() reads it and a slot may scroll the list
    // and come back here.
    nearEdge_ = now;
    emit nearEdgeChanged(now);
    page();
}

void TranscriptMessageList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    if (!hasWidth_) {
        hasWidth_ = true;
        // The first width has arrived, so the sync that was put off runs now. It lays out and
        // places everything itself.
        if (pendingSync_) {
            syncItems();
            return;
        }
    }
    // A list scrolled to its end stays there whatever took or gave back its height (the window,
    // a bar above it); any other keeps the row at the top of the screen where it was. The range
    // is still the one of the old height here.
    if (showsEnd()) {
        relayout();
        // The maximum is read after relayout, which has just set it for the new size.
        setScrollOffset(verticalScrollBar()->maximum());
        placeRows();
        followGeometry();
        return;
    }
    std::optional<std::pair<std::string, int>> anchor;
    if (!visible_.empty()) {
        // A real row makes the better anchor, as the page row at the top always starts at content
        // position 0. It is used when nothing else is visible.
        const std::string& id = visible_.front() == olderPageRowID && visible_.size() > 1 ? visible_[1] : visible_.front();
        if (const auto rect = contentRect(id)) anchor.emplace(id, rect->top() - scrollOffset());
    }
    relayout();
    if (anchor) {
        if (const auto rect = contentRect(anchor->first)) setScrollOffset(rect->top() - anchor->second);
    }
    placeRows();
    followGeometry();
}

// Qt calls this when the scroll bar value changes. The base version is not needed, because
// placeRows moves the row widgets one by one.
void TranscriptMessageList::scrollContentsBy(int, int) {
    placeRows();
    followGeometry();
}

bool TranscriptMessageList::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Paint) {
        // The viewport is marked opaque, so Qt clears nothing beneath it and this fill has to
        // cover its whole area.
        QPainter painter(viewport());
        painter.fillRect(viewport()->rect(), palette().color(QPalette::Base));
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

// ---- Scrolling and paging ---------------------------------------------------------------------

void TranscriptMessageList::scrollTo(const std::string& itemID, Placement placement) {
    const auto rect = contentRect(itemID);
    if (!rect) return;
    const int height = viewport()->height();
    // Top placement is the default. For a row at 1000 of height 100 in a viewport of 600, center
    // gives 1000 + 50 - 300 = 750 and bottom gives 1100 - 600 = 500; the + 1 is there because
    // QRect::bottom() is the last pixel inside.
    int target = rect->top();
    if (placement == Placement::center) target = rect->top() + rect->height() / 2 - height / 2;
    if (placement == Placement::bottom) target = rect->bottom() + 1 - height;
    // The newest row at the bottom shows the list's bottom padding under it too, as the end of
    // the list does whenever it is scrolled there by hand.
    if (placement == Placement::bottom && !rows_.empty() && itemID == rows_.back().id && !loader_.hasMoreAfter())
        target = verticalScrollBar()->maximum();
    setScrollOffset(std::clamp(target, 0, verticalScrollBar()->maximum()));
    // Setting an unchanged scroll value triggers no scrollContentsBy, so the rows are placed
    // explicitly.
    placeRows();
    followGeometry();
}

// Scrolls to the requested row, and for a settling request does so twice more after delays.
// scrollTo looks the row up afresh each time, so heights that changed in between are taken into
// account.
void TranscriptMessageList::perform(const TranscriptLoader::ScrollRequest& request) {
    performedToken_ = request.token;
    scrollTo(request.itemID, request.placement);
    if (!request.settles) return;
    // A count rather than a flag: when settling requests overlap, paging stays blocked until the
    // last of them is done.
    ++settling_;
    QPointer<TranscriptMessageList> self(this);
    const std::string id = request.itemID;
    const Placement placement = request.placement;
    QTimer::singleShot(firstSettleMilliseconds, this, [this, id, placement] {
        scrollTo(id, placement);
        QTimer::singleShot(secondSettleMilliseconds, this, [this, id, placement] {
            scrollTo(id, placement);
            // Both changes must precede the calls below, since page() returns early while settling
            // or unpositioned and showsEnd() is false until hasPositioned_ is set.
            --settling_;
            hasPositioned_ = true;
            loader_.setShowsEnd(showsEnd());
            page();
        });
    });
}

void TranscriptMessageList::followScrollRequest() {
    const auto& request = loader_.scrollRequest();
    if (!request) return;
    // The rows of a page were already put back where they stood, to the pixel.
    if (placeKept_ && !request->settles) {
        placeKept_ = false;
        return;
    }
    perform(*request);
}

void TranscriptMessageList::positionOnAppearance() {
    if (const auto& request = loader_.scrollRequest()) {
        // Already carried out as it came, while the list was on screen.
        if (performedToken_ == request->token) return;
        perform(*request);
    } else if (const auto newest = loader_.newestScrollRequest()) {
        perform(*newest);
    } else {
        hasPositioned_ = true;
        loader_.setShowsEnd(showsEnd());
        page();
    }
}

// Loads at most one page per call and is called again after each. Near one end it loads that end;
// when near both, it follows the sweep described below.
void TranscriptMessageList::page() {
    if (!hasPositioned_ || settling_ != 0 || loader_.isPaging()) return;
    QPointer<TranscriptMessageList> self(this);
    // A load that was not applied stops the chain. The guarded pointer covers a callback that
    // arrives after the list is gone, and the delay leaves time for the new rows to be laid out.
    const auto recheck = [self](bool applied) {
        if (!applied || !self) return;
        QTimer::singleShot(recheckMilliseconds, self.data(), [self] {
            if (self) self->page();
        });
    };
    // A list shorter than its threshold is near both ends (a filter may leave few rows or none):
    // it sweeps to the oldest end, then to the newest, and stops there, since each page trims the
    // other end and turning back would page forever.
    const int height = viewport()->height();
    // Example: content of 700 in a viewport of 600 at scroll 0 leaves 100 below, under the
    // threshold of 600, so both ends are near.
    const bool nearBoth = nearEdge_ == PagingEdge::top && contentHeight_ - (scrollOffset() + height) < std::max(200, height);
    if (!nearBoth) {
        sweptOldest_ = sweptNewest_ = false;
        if (nearEdge_ == PagingEdge::top && loader_.hasMoreBefore()) loader_.loadOlder(recheck);
        else if (nearEdge_ == PagingEdge::bottom && loader_.hasMoreAfter()) loader_.loadNewer(recheck);
        return;
    }
    // Once set, this stays set during the sweep, even if loading newer pages trims the old end and
    // more older messages become available again.
    if (!loader_.hasMoreBefore()) sweptOldest_ = true;
    if (!sweptOldest_) return loader_.loadOlder(recheck);
    if (!loader_.hasMoreAfter() && !sweptNewest_) {
        // Recorded before the signal, so the end of a sweep is announced once.
        sweptNewest_ = true;
        emit sweepChanged();
        return;
    }
    if (!sweptNewest_) loader_.loadNewer(recheck);
}

// ---- Keys -------------------------------------------------------------------------------------

void TranscriptMessageList::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        if (const auto text = TranscriptSelection::selectedText(loader_.selectedMessage())) {
            QApplication::clipboard()->setText(QString::fromStdU16String(*text));
            event->accept();
        } else {
            event->ignore();
        }
        return;
    }
    switch (event->key()) {
    case Qt::Key_Up:
        loader_.moveSelection(-1);
        event->accept();
        return;
    case Qt::Key_Down:
        loader_.moveSelection(1);
        event->accept();
        return;
    case Qt::Key_Space:
        // The callbacks are optional, and a false result means the key was not used.
        if (actions_.quickLookSelection && actions_.quickLookSelection()) event->accept();
        else event->ignore();
        return;
    case Qt::Key_Left:
    case Qt::Key_Right:
        if (actions_.stepQuickLook && actions_.stepQuickLook(event->key() == Qt::Key_Right ? 1 : -1)) event->accept();
        else event->ignore();
        return;
    case Qt::Key_Escape:
        // Escape first clears a selection; with none left, it goes on to the parent.
        if (loader_.selectedMessageID()) {
            loader_.setSelectedMessageID(std::nullopt);
            event->accept();
        } else {
            event->ignore();
        }
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
    }
}

}  // namespace cobaltmere::app
