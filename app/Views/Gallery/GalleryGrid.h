#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Views/Gallery/GallerySelection.h"

#include <QHash>
#include <QImage>
#include <QListView>
#include <QPixmap>
#include <QPointer>

#include <atomic>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <set>

namespace cobaltmere::app {

class GalleryModel;
class ReadExecutor;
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
    // The open archive's root, from which contact cards' names are read on `executor`'s
    // threads (the shared pool when null); none while no archive is open.
    void setArchiveRoot(std::optional<std::filesystem::path> root, ReadExecutor* executor = nullptr);
    // The name a contact card's tile shows, once read; none before or when the card has none.
    std::optional<QString> contactNameFor(const archive::AttachmentInfo& attachment);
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
    std::optional<std::filesystem::path> root_;
    ReadExecutor* executor_ = nullptr;
    // Contact cards' names by digest: absent while unread, an empty optional for no name.
    QHash<QString, std::optional<QString>> contactNames_;
    QHash<QString, bool> contactNamesAsked_;
    // One request per digest in view. Withdrawing one deletes its requester, so no answer
    // comes back, and clears its flag, so a request still queued is dropped before it takes a
    // generation slot: after a fast scroll the last screen's pictures wait behind no others.
    struct Request {
        QPointer<QObject> requester;
        std::shared_ptr<std::atomic<bool>> wanted;
    };
    QHash<QString, Request> requests_;
    void withdraw(Request& request);
};

}  // namespace cobaltmere::app
