#pragma once

#include "Archive/Reader/GalleryModels.h"

#include <QImage>
#include <QPalette>
#include <QRectF>
#include <QString>

#include <optional>

class QPainter;

namespace cobaltmere::app {

// One square tile of the Attachments grid, painted from what is in memory: the thumbnail (or a
// placeholder for its kind), the verification mark, the Live Photo badge, the strip with the
// size and date, and the selection ring. Painting reads no file and waits for nothing.
namespace GalleryCell {

// The size shown: the stored byte count, else the size the phone reported.
QString sizeText(const archive::AttachmentInfo& attachment);
// File name, kind word (or the Live Photo label), size, verification: joined by ", ".
QString accessibleLabel(const archive::GalleryItem& item);
// Whether the tile ever asks for a thumbnail: not for missing files, contact cards or audio.
bool wantsThumbnail(const archive::AttachmentInfo& attachment);

// Paints the tile into `tile` (square). `contactName` is the card's name, when the caller has it.
void paint(QPainter& painter, const QRectF& tile, const archive::GalleryItem& item, bool isSelected,
           const std::optional<QImage>& image, const QPalette& palette,
           const std::optional<QString>& contactName = std::nullopt);

}  // namespace GalleryCell

}  // namespace cobaltmere::app
