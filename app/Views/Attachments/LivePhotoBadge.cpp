/*
 * Draws a capsule with a symbol and the word "LIVE" and, when it is playable, behaves as a button.
 * Whether the motion is archived and whether a press plays are settled in the constructor and
 * never change; they decide the symbol, colour, cursor, tooltip and accessible role. Mouse clicks
 * and the accessible press action both end in press().
 */
#include "Views/Attachments/LivePhotoBadge.h"

#include "Views/Attachments/AttachmentAccessibility.h"
#include "Views/Attachments/AttachmentPainting.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace cobaltmere::app {

namespace {

constexpr double kSymbolPixels = 11;
constexpr double kBadgeGap = 3;
constexpr double kBadgeHorizontalInset = 6;
constexpr double kBadgeVerticalInset = 3;
constexpr double kTracking = 0.6;

// Used both to measure and to paint, so the word fits the width sizeHint() worked out.
QFont liveFont() {
    QFont font = AttachmentPainting::font(10, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, kTracking);
    return font;
}

}  // namespace

QString LivePhotoBadge::label(const archive::AttachmentInfo& attachment) {
    return attachment.livePhotoMotion() ? QStringLiteral("Live Photo") : QStringLiteral("Live Photo, motion not archived");
}

// Missing motion outranks a play action: with `hasPlay` true but no motion, the text still
// explains what is missing.
QString LivePhotoBadge::tooltip(const archive::AttachmentInfo& attachment, bool hasPlay) {
    if (!attachment.livePhotoMotion()) return QStringLiteral("Live Photo: the archive has the still picture but not the motion");
    return hasPlay ? QStringLiteral("Play Live Photo") : QStringLiteral("Live Photo");
}

// The members are set in the order they are declared, so `playable_` reads the stored `play_`; the
// parameter has been moved from by then.
LivePhotoBadge::LivePhotoBadge(const archive::AttachmentInfo& attachment, std::function<void()> play, QWidget* parent)
    : QWidget(parent),
      archived_(attachment.livePhotoMotion().has_value()),
      play_(std::move(play)),
      playable_(archived_ && static_cast<bool>(play_)) {
    setToolTip(tooltip(attachment, static_cast<bool>(play_)).toHtmlEscaped());
    if (playable_) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleElement(this, AccessibleRole::button, QStringLiteral("Play Live Photo"),
                             {{accessiblePressAction(), [this] { press(); }}});
    } else {
        setAccessibleElement(this, AccessibleRole::graphic, label(attachment));
    }
    // Takes its full size at once, so a parent can place it without a layout.
    resize(sizeHint());
}

QString LivePhotoBadge::symbolName() const {
    return archived_ ? QStringLiteral("livephoto") : QStringLiteral("livephoto.slash");
}

void LivePhotoBadge::press() {
    if (playable_) play_();
}

// The fixed parts take 6 + 6 + 11 + 3 = 26 pixels of width, and the word adds its own. A text
// height of 12.4 gives 6 + 12.4 = 18.4, rounded up to 19 so that nothing is cut off.
QSize LivePhotoBadge::sizeHint() const {
    const QFontMetricsF metrics(liveFont());
    const double width = kBadgeHorizontalInset * 2 + kSymbolPixels + kBadgeGap + metrics.horizontalAdvance(QStringLiteral("LIVE"));
    const double height = kBadgeVerticalInset * 2 + std::max(kSymbolPixels, metrics.height());
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

void LivePhotoBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF box = QRectF(rect());
    const bool dark = isDarkAppearance(palette());
    // A thin material over the picture: the window's colour, mostly opaque, so the word reads
    // on any photo.
    QColor material = palette().color(QPalette::Window);
    material.setAlphaF(dark ? 0.78f : 0.82f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(material);
    // A radius of half the height makes both ends full half circles.
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);

    const QColor foreground = archived_ ? AttachmentPainting::primary(palette()) : tokenColor(ColorToken::warningTint, palette());
    // In a badge 19 high the symbol starts at x 6, y 4 and ends at x 17, so the word begins at x
    // 20.
    const QRectF symbolBox(kBadgeHorizontalInset, (box.height() - kSymbolPixels) / 2, kSymbolPixels, kSymbolPixels);
    AttachmentPainting::drawSymbol(painter, symbolBox, symbolName(), kSymbolPixels, foreground);
    painter.setFont(liveFont());
    painter.setPen(foreground);
    const QRectF textBox(symbolBox.right() + kBadgeGap, 0, box.width() - symbolBox.right() - kBadgeGap, box.height());
    painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("LIVE"));
}

void LivePhotoBadge::mousePressEvent(QMouseEvent* event) {
    // The base class leaves the press unaccepted, so it goes on to the parent widget, as if the
    // badge were part of the picture.
    if (!playable_ || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    pressed_ = true;
    event->accept();
}

void LivePhotoBadge::mouseReleaseEvent(QMouseEvent* event) {
    if (!playable_ || !pressed_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    pressed_ = false;
    event->accept();
    // Letting go outside the badge cancels the press.
    if (rect().contains(event->position().toPoint())) press();
}

}  // namespace cobaltmere::app
