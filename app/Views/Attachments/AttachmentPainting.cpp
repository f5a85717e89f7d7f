/*
 * Supplies the fonts, label colours and two drawing steps that attachment views paint with.
 * Colours are looked up from the palette on each call, so a view that asks while painting follows
 * a switch between light and dark. Nothing is kept between calls.
 */
#include "Views/Attachments/AttachmentPainting.h"

#include "Support/Palettes.h"
#include "Support/Symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QPaintDevice>

#include <cmath>

namespace cobaltmere::app::AttachmentPainting {

QFont font(int pixels, QFont::Weight weight) {
    QFont result;
    result.setPixelSize(pixels);
    result.setWeight(weight);
    return result;
}

QColor primary(const QPalette& palette) { return systemColors(isDarkAppearance(palette)).label; }
QColor secondary(const QPalette& palette) { return systemColors(isDarkAppearance(palette)).secondaryLabel; }
QColor tertiary(const QPalette& palette) { return systemColors(isDarkAppearance(palette)).tertiaryLabel; }

// Scales the alpha the colour already has instead of replacing it: 0.5 with `alpha` 0.4 gives 0.2.
QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(static_cast<float>(colour.alphaF() * alpha));
    return colour;
}

void drawSymbol(QPainter& painter, const QRectF& box, const QString& name, double pixels, const QColor& colour) {
    // At least 1, so a tiny size never asks for an empty pixmap. `box` gives only the centre: the
    // symbol is not clipped to it.
    const int side = std::max(1, static_cast<int>(std::lround(pixels)));
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap symbol = symbolPixmap(name, side, colour, ratio);
    if (symbol.isNull()) return;
    const QPointF topLeft(box.center().x() - side / 2.0, box.center().y() - side / 2.0);
    painter.drawPixmap(QRectF(topLeft, QSizeF(side, side)), symbol, QRectF(symbol.rect()));
}

void drawPlayDisc(QPainter& painter, const QPointF& centre, double diameter, const QColor& glyph, const QColor& disc) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(disc);
    painter.drawEllipse(centre, diameter / 2, diameter / 2);
    // The triangle sits a little right of centre, where the eye expects a play sign's weight.
    const double h = diameter * 0.40;
    const double w = h * 0.88;
    // For a diameter of 50, h is 20 and w is 17.6, so the triangle runs from 7.04 left of the
    // centre to 10.56 right of it.
    const QPointF origin(centre.x() - w * 0.40, centre.y());
    QPainterPath triangle;
    triangle.moveTo(origin.x(), origin.y() - h / 2);
    triangle.lineTo(origin.x() + w, origin.y());
    triangle.lineTo(origin.x(), origin.y() + h / 2);
    triangle.closeSubpath();
    painter.setBrush(glyph);
    painter.drawPath(triangle);
    painter.restore();
}

}  // namespace cobaltmere::app::AttachmentPainting
