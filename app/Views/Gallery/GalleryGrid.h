#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Views/Gallery/GallerySelection.h"

#include <QHash>
#include <QImage>
#include <QListView>
#include <QPixmap>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

namespace cobaltmere::app {

class GalleryModel;
class ThumbnailCache;

// The Attachments grid: a QListView in icon mode with uniform square tiles painted by a
// delegate from memory. Tiles ask the thumbnail cache for what they lack; a tile scrolled out of
// view withdraws its request, so the cache drops it before it takes a slot. Columns follow the
// width: as many tiles of at least 160 points as fit with 8 between them and 12 around.
class GalleryGrid final : public QListView {
    Q_OBJECT
public:
    static constexpr int kMinimumTile = 160;
    static constexpr int kGap = 8;
    static constexpr int kInset = 12;
    // Columns and tile side for a viewport width.
    static int columnsFor(int width);
    static int tileFor(int width);

    GalleryGrid(GalleryModel& model, GallerySelection& selection, QWidget* parent = nullptr);

    // The cache tiles read from; none while no archive is open.
    void setThumbnailCache(ThumbnailCache* cache);
    int tileSide() const { return tile_; }
    int columns() const { return columns_; }
    // The picture a tile shows now, from memory only.
    std::optional<QImage> imageFor(const archive::AttachmentInfo& attachment) const;
    // Requests for the tiles now in view (tests and benchmarks).
    std::size_t pendingRequests() const { return requests_.size(); }

signals:
    // After the selection's ids or anchor changed through a click or a key.
    void selectionEdited();
    void activated(std::int64_t attachmentID);
    void contextMenuAsked(std::int64_t attachmentID, const QPoint& globalPosition);
    // Space with a selection shown.
    void quickLookAsked();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    friend class GalleryTileDelegate;
    void relayout();
    void requestIfWanted(const archive::AttachmentInfo& attachment);
    void withdrawHiddenRequests();
    std::vector<std::int64_t> shownIDs() const;

    GalleryModel& model_;
    GallerySelection& selection_;
    ThumbnailCache* cache_ = nullptr;
    int tile_ = kMinimumTile;
    int columns_ = 1;
    // Pictures delivered to the tiles in view, kept by digest (the cache's memory may drop them
    // sooner); those of tiles scrolled out of view are let go.
    QHash<QString, QImage> loaded_;
    // Painted tiles by attachment, side, selection, picture and appearance.
    QHash<QString, QPixmap> tiles_;
    // Digests with nothing to show, so they are not asked again.
    std::set<std::string> failed_;
    // One requester per digest in view; deleting it withdraws the request.
    QHash<QString, QPointer<QObject>> requests_;
};

}  // namespace cobaltmere::app
