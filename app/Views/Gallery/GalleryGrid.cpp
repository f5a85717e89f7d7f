/*
 * Shows the gallery's items as a scrolling grid of square tiles and turns mouse and key input into
 * selection changes and signals. The delegate's paint drives the loading: a tile without a picture
 * asks for its thumbnail or contact name off the GUI thread, is drawn with what is known, and is
 * drawn again when the answer arrives. Pictures and requests are keyed by content digest, painted
 * tiles by the facts that shape their look. Scrolling drops requests and pictures that have left
 * the view. The selection lives in the shared GallerySelection, not in Qt's selection model.
 */
#include "Views/Gallery/GalleryGrid.h"

#include "Support/BackgroundRead.h"
#include "Support/ColorTokens.h"
#include "Views/Attachments/AttachmentFiles.h"
#include "Views/Attachments/ThumbnailCache.h"
#include "Views/Gallery/GalleryCell.h"
#include "Views/Gallery/GalleryModel.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>

namespace cobaltmere::app {

// Has the grid as its parent, so it is destroyed with it and the reference stays valid.
class GalleryTileDelegate final : public QStyledItemDelegate {
public:
    GalleryTileDelegate(GalleryGrid& grid) : QStyledItemDelegate(&grid), grid_(grid) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {grid_.tile_, grid_.tile_};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto row = static_cast<std::size_t>(index.row());
        // Guards against an index beyond the model's current items; a row of -1 becomes a huge
        // unsigned number and stops here as well.
        if (row >= grid_.model_.itemCount()) return;
        const auto& item = grid_.model_.item(row);
        const auto image = grid_.imageFor(item.attachment);
        // This runs on each repaint of a tile without a picture; requestIfWanted itself turns away
        // repeats and known failures.
        if (!image && GalleryCell::wantsThumbnail(item.attachment)) grid_.requestIfWanted(item.attachment);
        const QRect cell = option.rect;
        // QRect::center() rounds down from an inclusive right edge, hence the + 1. For a cell from
        // 0 to 107 and a tile of 100, center is 53, and 53 + 1 - 50 = 4 leaves 4 points on both
        // sides.
        const QPointF corner(cell.center().x() + 1 - grid_.tile_ / 2.0, cell.center().y() + 1 - grid_.tile_ / 2.0);
        const bool selected = grid_.selection_.ids.contains(item.attachment.id);
        const std::optional<QString> contactName = grid_.contactNameFor(item.attachment);
        // A tile is drawn once per look and kept as a picture: scrolling back and repainting
        // cost one pixmap copy each.
        const qreal ratio = painter->device()->devicePixelRatioF();
        // The key holds whether there is a picture or a contact name, not which one. A change it
        // does not cover needs tiles_ cleared, as loadEnded, setThumbnailCache and setArchiveRoot
        // do; otherwise the old drawing stays.
        const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                                .arg(item.attachment.id)
                                .arg(grid_.tile_)
                                .arg(selected)
                                .arg(image.has_value())
                                .arg(isDarkAppearance(option.palette))
                                .arg(ratio)
                                .arg(contactName.has_value());
        auto found = grid_.tiles_.constFind(key);
        if (found == grid_.tiles_.constEnd()) {
            // Clearing comes before the insert, so `found` below points into the map as it stands
            // afterwards. The map empties at 601 entries and fills again from the tiles still
            // being painted.
            if (grid_.tiles_.size() > 600) grid_.tiles_.clear();
            // The pixmap is sized in device pixels but painted in tile coordinates: a tile of 150
            // at ratio 2 gets 300 by 300 pixels, and the ratio set next lets the painter still use
            // 0 to 150.
            QPixmap picture(QSize(grid_.tile_, grid_.tile_) * ratio);
            picture.setDevicePixelRatio(ratio);
            picture.fill(Qt::transparent);
            QPainter tilePainter(&picture);
            GalleryCell::paint(tilePainter, QRectF(0, 0, grid_.tile_, grid_.tile_), item, selected, image, option.palette,
                               contactName);
            // Painting has to end before the pixmap is copied into the map.
            tilePainter.end();
            found = grid_.tiles_.insert(key, picture);
        }
        painter->drawPixmap(corner, *found);
    }

private:
    GalleryGrid& grid_;
};

// n tiles have only n - 1 gaps between them, so one gap is added to the width before dividing by
// tile plus gap. The result is at least 1, even for a zero or negative remainder.
int GalleryGrid::columnsFor(int width) {
    return std::max(1, (width - 2 * kInset + kGap) / (kMinimumTile + kGap));
}

// Shares the width left after insets and gaps among the columns. With an inset of 12 and a gap of
// 8, a width of 632 in 4 columns gives (632 - 24 - 24) / 4 = 146. The lower bound keeps the tile
// from reaching zero in a very narrow view.
int GalleryGrid::tileFor(int width) {
    const int columns = columnsFor(width);
    return std::max(kMinimumTile / 2, (width - 2 * kInset - (columns - 1) * kGap) / columns);
}

// The model and the selection are held by reference and must outlive the grid.
GalleryGrid::GalleryGrid(GalleryModel& model, GallerySelection& selection, QWidget* parent)
    : QListView(parent), model_(model), selection_(selection) {
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that came and went would change the viewport's width, and with it the columns and the
    // content height that decide whether a bar is needed.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Attachments"));
    setMinimumWidth(320);
    // Half a gap around the viewport and half in every grid cell make the 12-point inset and the
    // 8-point gaps.
    setViewportMargins(kInset - kGap / 2, kInset - kGap / 2, kInset - kGap / 2, kInset - kGap / 2);
    // The gap is already part of the grid size set in relayout.
    setSpacing(0);
    setItemDelegate(new GalleryTileDelegate(*this));
    setModel(&model_);
    // A new load may bring new facts for the same attachment (an import verified it).
    connect(&model_, &GalleryModel::loadEnded, this, [this] { tiles_.clear(); });
    verticalScrollBar()->setSingleStep(40);
    relayout();
}

// Failures are forgotten along with the pictures, since another cache may succeed where the last
// one did not. Withdrawing does not wait for a job already inside the old cache, so that cache
// must outlive such jobs.
void GalleryGrid::setThumbnailCache(ThumbnailCache* cache) {
    if (cache == cache_) return;
    cache_ = cache;
    loaded_.clear();
    failed_.clear();
    tiles_.clear();
    for (auto& request : requests_) withdraw(request);
    requests_.clear();
    viewport()->update();
}

// The executor is taken even when the root is unchanged. Pictures stay, as they are keyed by
// content digest.
void GalleryGrid::setArchiveRoot(std::optional<std::filesystem::path> root, ReadExecutor* executor) {
    executor_ = executor;
    if (root == root_) return;
    root_ = std::move(root);
    contactNames_.clear();
    contactNamesAsked_.clear();
    tiles_.clear();
    viewport()->update();
}

// A digest passes through three states: not asked, asked but unanswered, and answered, where the
// answer may be that there is no name. The first call starts the read and returns nothing; later
// calls return nothing until contactNames_ has an entry. A failed read is stored as no name, so it
// is not repeated on each paint.
std::optional<QString> GalleryGrid::contactNameFor(const archive::AttachmentInfo& attachment) {
    if (attachment.kind != "contact" || attachment.isMissing() || !attachment.sha256 || !root_) return std::nullopt;
    const QString key = QString::fromStdString(*attachment.sha256);
    if (const auto found = contactNames_.constFind(key); found != contactNames_.constEnd()) return *found;
    if (contactNamesAsked_.contains(key)) return std::nullopt;
    contactNamesAsked_.insert(key, true);
    // The card is a file of the archive: read off the GUI thread, then the tile is drawn again.
    const auto root = root_;
    runRead<std::optional<std::string>>(
        this, [attachment, root] { return AttachmentFiles::contactName(attachment, root); },
        [this, key, root](ReadResult<std::optional<std::string>> result) {
            // An answer for a root that has since been replaced must not enter the new root's
            // names.
            if (root != root_) return;
            std::optional<QString> name;
            if (result.succeeded() && *result.value) name = QString::fromStdString(**result.value);
            contactNames_.insert(key, name);
            viewport()->update();
        },
        executor_ ? *executor_ : ReadExecutor::pool());
    return std::nullopt;
}

// Looks at the grid's own pictures first and then asks the cache for one it already holds; it
// never starts a load.
std::optional<QImage> GalleryGrid::imageFor(const archive::AttachmentInfo& attachment) const {
    if (!attachment.sha256) return std::nullopt;
    const QString key = QString::fromStdString(*attachment.sha256);
    const auto found = loaded_.constFind(key);
    if (found != loaded_.constEnd()) return *found;
    if (!cache_) return std::nullopt;
    return cache_->cached(*attachment.sha256);
}

// Starts at most one load per digest at a time, so two attachments with the same content share it.
// An entry whose requester is null does not block a new request.
void GalleryGrid::requestIfWanted(const archive::AttachmentInfo& attachment) {
    if (!cache_ || !attachment.sha256 || failed_.contains(*attachment.sha256)) return;
    const QString key = QString::fromStdString(*attachment.sha256);
    if (const auto found = requests_.constFind(key); found != requests_.constEnd() && found->requester) return;
    auto* requester = new QObject(this);
    // The flag is shared by the request and the job and is atomic, because the GUI thread clears
    // it while the job reads it on another thread.
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    requests_.insert(key, Request{requester, wanted});
    const std::string digest = *attachment.sha256;
    ThumbnailCache* cache = cache_;
    runOffTheGUIThread(
        requester,
        [cache, attachment, wanted]() -> std::optional<QImage> {
            // Checked once, before the work: a request withdrawn while queued costs nothing, but
            // one already loading runs to its end.
            if (!wanted->load()) return std::nullopt;
            return cache->thumbnail(attachment);
        },
        [this, key, digest, requester](std::optional<QImage> image) {
            if (image && !image->isNull()) {
                // The tile's key now says it has a picture, so the repaint below draws it anew
                // instead of reusing the placeholder.
                loaded_.insert(key, *image);
                // Only a bounded number of pictures stays here; the cache keeps its own.
                if (loaded_.size() > 2000) loaded_.clear();
            } else {
                // Remembered until the cache is replaced; otherwise the repaint below would ask
                // again at once, and so on without end.
                failed_.insert(digest);
            }
            // The entry may be gone or belong to a newer request for the same digest. A missing
            // key yields an empty Request, which does not match either.
            if (requests_.value(key).requester == requester) requests_.remove(key);
            // Deferred, because this callback may be running on behalf of that very object.
            requester->deleteLater();
            viewport()->update();
        });
}

// Leaves the entry in requests_, so the caller has to remove it.
void GalleryGrid::withdraw(Request& request) {
    request.wanted->store(false);
    delete request.requester.data();
}

void GalleryGrid::withdrawHiddenRequests() {
    if (requests_.isEmpty() && loaded_.isEmpty()) return;
    // The digests of the tiles in view (and a row either side) keep their requests and pictures.
    QSet<QString> keep;
    const QRect area = viewport()->rect().adjusted(0, -tile_, 0, tile_);
    // Probes just inside the first cell, since the point is held at or below the viewport's top
    // edge. With no tile there, the range starts at row 0.
    const QModelIndex first = indexAt(QPoint(kGap, std::max(0, area.top()) + kGap));
    const int start = first.isValid() ? std::max(0, first.row() - columns_) : 0;
    // Deliberately generous. With a viewport 600 high, tiles of 142, a gap of 8 and 4 columns, the
    // area is 884 high, so 884 / 150 = 5, plus 3 is 8 rows, or 32 items. If the first item is 40,
    // items 36 to 71 are kept.
    const int rowsInView = (area.height() / std::max(1, tile_ + kGap) + 3) * columns_;
    const int end = std::min<int>(static_cast<int>(model_.itemCount()), start + rowsInView + columns_);
    for (int row = start; row < end; ++row) {
        const auto& attachment = model_.item(static_cast<std::size_t>(row)).attachment;
        if (attachment.sha256) keep.insert(QString::fromStdString(*attachment.sha256));
    }
    for (auto it = requests_.begin(); it != requests_.end();) {
        if (keep.contains(it.key())) {
            ++it;
            continue;
        }
        // Has to come before the erase, which destroys the Request holding the flag and the
        // requester.
        withdraw(it.value());
        it = requests_.erase(it);
    }
    // Pictures of tiles out of view go too: kept, they grew with every tile ever scrolled past
    // (a quarter of a megabyte each). The cache's memory and the painted tiles keep the recent ones.
    for (auto it = loaded_.begin(); it != loaded_.end();) {
        if (keep.contains(it.key())) {
            ++it;
        } else {
            it = loaded_.erase(it);
        }
    }
}

void GalleryGrid::scrollContentsBy(int dx, int dy) {
    // The base class moves the contents first, so that indexAt in withdrawHiddenRequests sees the
    // new position.
    QListView::scrollContentsBy(dx, dy);
    withdrawHiddenRequests();
}

void GalleryGrid::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    relayout();
}

void GalleryGrid::relayout() {
    // Adds the viewport margins back, because columnsFor and tileFor expect the width including
    // the full inset. A viewport of 616 becomes 632; 4 columns of 146 plus a gap of 8 then fill
    // exactly 616.
    const int width = viewport()->width() + 2 * (kInset - kGap / 2);
    const int columns = columnsFor(width);
    const int tile = tileFor(width);
    // Skips a needless layout of all items. The grid size is invalid until first set, so the first
    // call always goes through.
    if (columns == columns_ && tile == tile_ && gridSize().isValid()) return;
    columns_ = columns;
    tile_ = tile;
    setGridSize(QSize(tile_ + kGap, tile_ + kGap));
}

// Lists the ids in the order the model shows them, by way of its indexes into all(). It is built
// afresh on each call, so it follows the current filter and sort.
std::vector<std::int64_t> GalleryGrid::shownIDs() const {
    std::vector<std::int64_t> ids;
    ids.reserve(model_.itemCount());
    for (const auto index : model_.itemIndexes()) ids.push_back(model_.all()[index].attachment.id);
    return ids;
}

void GalleryGrid::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    // Other buttons keep Qt's handling. A left press on a tile is handled here alone, and one on
    // empty ground leaves the selection as it is.
    if (event->button() != Qt::LeftButton) {
        QListView::mousePressEvent(event);
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid()) return;
    const auto id = model_.item(static_cast<std::size_t>(index.row())).attachment.id;
    const auto modifiers = event->modifiers();
    // Control wins when both modifiers are held. On macOS Qt reports the Command key as
    // ControlModifier.
    const auto click = (modifiers & Qt::ControlModifier) ? GallerySelection::Click::command
                       : (modifiers & Qt::ShiftModifier) ? GallerySelection::Click::shift
                                                         : GallerySelection::Click::plain;
    selection_.click(id, click, shownIDs());
    viewport()->update();
    emit selectionEdited();
}

void GalleryGrid::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid() || event->button() != Qt::LeftButton) return;
    const auto id = model_.item(static_cast<std::size_t>(index.row())).attachment.id;
    // The first press of the pair has already gone through selection_.click; whatever it did, the
    // opened tile ends up as the only one selected.
    selection_.ids = {id};
    viewport()->update();
    emit selectionEdited();
    emit activated(id);
}

// Dragging over tiles neither selects nor moves them.
void GalleryGrid::mouseMoveEvent(QMouseEvent* event) { event->accept(); }

// A key that does nothing here is ignored rather than accepted, so it travels on to the parent:
// Space with no shown item selected, or Escape with nothing to clear.
void GalleryGrid::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        if (!selection_.selected(shownIDs()).empty()) {
            emit quickLookAsked();
            event->accept();
            return;
        }
        event->ignore();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        if (selection_.clear()) {
            viewport()->update();
            emit selectionEdited();
            event->accept();
            return;
        }
        event->ignore();
        return;
    }
    // No arrow-key movement: scrolling keys go to the scroll area, the rest on.
    if (event->key() == Qt::Key_PageDown || event->key() == Qt::Key_PageUp || event->key() == Qt::Key_Home ||
        event->key() == Qt::Key_End) {
        // Calls the scroll area directly, passing over QListView's own handling, which would move
        // the current item.
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->ignore();
}

// Reports the tile under the pointer and leaves the selection untouched; the receiver decides what
// the menu applies to.
void GalleryGrid::contextMenuEvent(QContextMenuEvent* event) {
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid()) return;
    emit contextMenuAsked(model_.item(static_cast<std::size_t>(index.row())).attachment.id, event->globalPos());
}

}  // namespace cobaltmere::app
