/*
 * Draws a sticker as a square, showing a symbol until its thumbnail has been read. The first show
 * event starts the one read, given a root and a cache; its result lands in image_ and asks for a
 * repaint. paintEvent looks only at image_, so a read that yields nothing leaves the symbol in
 * place.
 */
#include "Views/Attachments/StickerView.h"

#include "Support/BackgroundRead.h"
#include "Views/Attachments/AttachmentAccessibility.h"
#include "Views/Attachments/AttachmentEnvironment.h"
#include "Views/Attachments/AttachmentPainting.h"
#include "Views/Attachments/ThumbnailCache.h"

#include <QPainter>

#include <cmath>

namespace cobaltmere::app {

StickerView::StickerView(const archive::AttachmentInfo& attachment, double side,
                         std::shared_ptr<const AttachmentEnvironment> environment, QWidget* parent)
    : AttachmentPiece(parent), attachment_(attachment), side_(side), environment_(std::move(environment)) {
    setAccessibleElement(this, AccessibleRole::graphic,
                         attachment_.isMissing() ? QStringLiteral("Sticker, missing from backup") : QStringLiteral("Sticker"));
    setFixedSize(sizeHint());
}

QString StickerView::symbolName() const {
    return attachment_.isMissing() ? QStringLiteral("icloud.slash") : QStringLiteral("face.smiling");
}

QSize StickerView::sizeHint() const {
    // Rounds to the nearest whole number, so a side of 63.5 gives a 64 by 64 widget.
    const int side = static_cast<int>(std::lround(side_));
    return {side, side};
}

void StickerView::showEvent(QShowEvent* event) {
    AttachmentPiece::showEvent(event);
    if (loadStarted_) return;
    // Set before the check below, so a view without a root or cache does not try again when it is
    // next shown.
    loadStarted_ = true;
    ThumbnailCache* thumbnails = environment_->thumbnailCache();
    if (!environment_->root || !thumbnails) return;
    // The work captures this copy and not the widget, so it reads no member while it runs.
    const archive::AttachmentInfo attachment = attachment_;
    runRead<std::optional<QImage>>(
        this, [thumbnails, attachment] { return thumbnails->thumbnail(attachment); },
        [this](ReadResult<std::optional<QImage>> result) {
            // Two layers: the outer is empty when the read gave no value, the inner when there is
            // no thumbnail.
            if (result.value && *result.value) {
                image_ = std::move(*result.value);
                update();
            }
        },
        environment_->readExecutor());
}

void StickerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const QRectF square = QRectF(rect());
    if (image_ && !image_->isNull()) {
        // The smaller ratio keeps the whole picture inside: 200 by 100 in a square of 120 scales
        // by 0.6 to 120 by 60, with 30 left above and below. Small pictures are enlarged.
        const double scale = std::min(square.width() / image_->width(), square.height() / image_->height());
        const QSizeF drawn(image_->width() * scale, image_->height() * scale);
        painter.drawImage(QRectF(square.center().x() - drawn.width() / 2, square.center().y() - drawn.height() / 2,
                                 drawn.width(), drawn.height()),
                          *image_);
        return;
    }
    const QColor tint = attachment_.isMissing() ? tokenColor(ColorToken::warningTint, palette())
                                                : AttachmentPainting::tertiary(palette());
    AttachmentPainting::drawSymbol(painter, square, symbolName(), symbolPixels(), tint);
}

}  // namespace cobaltmere::app
