// The Attachments grid's memory while it is scrolled through more attachments than the
// thumbnail cache keeps: the pictures of tiles scrolled past are not held by the grid.
#include "Views/Attachments/ThumbnailCache.h"
#include "Views/Gallery/GalleryGrid.h"
#include "Views/Gallery/GalleryModel.h"
#include "Views/Gallery/GallerySelection.h"

#include "MediaFixtures.h"
#include "Support/BackgroundRead.h"
#include "TestSupport/TempDirectory.h"
#include "AppTestEnvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <atomic>

namespace cobaltmere::app {
namespace {

using testing::waitFor;

TEST(GalleryGridMemory, PicturesOfTilesScrolledPastAreLetGo) {
    // More photos than the cache's memory holds, so the first ones leave it on the way down.
    const QSize side(320, 240);
    const int photos = static_cast<int>(ThumbnailCache::memoryBytes / (side.width() * side.height() * 4)) + 400;
    testsupport::TempDirectory folder{"cobaltmere-grid-memory"};
    GalleryModel::Snapshot snapshot;
    for (int index = 0; index < photos; ++index) {
        archive::AttachmentInfo::Fields fields;
        fields.id = index + 1;
        fields.messageID = index + 1;
        fields.kind = "image";
        fields.state = "verified";
        fields.isVerified = true;
        fields.sha256 = testing::storeBlob(folder.path(), "photo " + std::to_string(index));
        fields.transferName = "IMG_" + std::to_string(index) + ".JPG";
        archive::GalleryItem item{archive::AttachmentInfo(fields)};
        item.date = archive::ArchiveDate(std::chrono::duration<double>(1.6e9 - index * 60.0));
        snapshot.attachments.push_back(std::move(item));
    }
    ManualReadExecutor executor;
    GalleryModel model(executor);
    model.load(std::function<GalleryModel::Snapshot()>([snapshot] { return snapshot; }));
    executor.runAll();
    QCoreApplication::processEvents();
    ASSERT_EQ(model.itemCount(), static_cast<std::size_t>(photos));

    std::atomic<int> made{0};
    ThumbnailCache cache(folder.path(), [&](const archive::AttachmentInfo&, const std::filesystem::path&) {
        ++made;
        QImage image(side, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        return std::optional<QImage>(image);
    });
    GallerySelection selection;
    GalleryGrid grid(model, selection);
    grid.setThumbnailCache(&cache);
    grid.resize(1240, 800);
    grid.show();
    QScrollBar& bar = *grid.verticalScrollBar();
    // A tile near the middle of the view (the exact middle may fall between tiles).
    const auto middleTile = [&] {
        const QPoint centre = grid.viewport()->rect().center();
        for (int step = 0; step < GalleryGrid::kMinimumTile; step += 4) {
            if (const QModelIndex index = grid.indexAt(centre + QPoint(step, step)); index.isValid()) return index;
        }
        return QModelIndex();
    };
    // A page is settled when that tile shows its picture and nothing is pending.
    const auto settle = [&] {
        grid.viewport()->repaint();
        waitFor([&] {
            const QModelIndex middle = middleTile();
            return middle.isValid() &&
                   grid.imageFor(model.item(static_cast<std::size_t>(middle.row())).attachment).has_value() &&
                   grid.pendingRequests() == 0;
        });
    };
    settle();
    const archive::AttachmentInfo first = model.item(0).attachment;
    ASSERT_TRUE(grid.imageFor(first).has_value());
    while (bar.value() < bar.maximum()) {
        bar.setValue(std::min(bar.maximum(), bar.value() + bar.pageStep()));
        SCOPED_TRACE("at " + std::to_string(bar.value()));
        settle();
    }
    EXPECT_EQ(made, photos);
    EXPECT_EQ(cache.cached(*first.sha256), std::nullopt);
    // Nothing of the first tile's picture is left: the grid let it go when it left the view.
    EXPECT_EQ(grid.imageFor(first), std::nullopt);
    EXPECT_TRUE(grid.imageFor(model.item(static_cast<std::size_t>(photos - 1)).attachment).has_value());
}

}  // namespace
}  // namespace cobaltmere::app
