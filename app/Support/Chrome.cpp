/*
 * Computes and paints the shared look of surfaces, primary buttons and focus rings. Surface
 * colours come from the palette and the wish for less transparency, while the button gets a style
 * sheet built once per call. The two painting functions save and restore the painter, so their
 * pen, brush and hints do not leak into the caller's drawing.
 */
#include "Support/Chrome.h"

#include "Support/ColorTokens.h"

#include <QAbstractButton>
#include <QPainter>

#include <algorithm>

namespace cobaltmere::app {

QColor adaptiveMaterialColor(const QPalette& palette, Material material, bool reduceTransparency) {
    if (reduceTransparency) return tokenColor(ColorToken::chromeOpaque, palette);
    // A little lighter than the window, as the blur of a material lifts what it covers.
    QColor color = isDarkAppearance(palette) ? rgbColor(0x3A3A3C) : rgbColor(0xFAFAFA);
    switch (material) {
    case Material::thin: color.setAlphaF(0.80f); break;
    case Material::regular: color.setAlphaF(0.88f); break;
    case Material::thick: color.setAlphaF(0.95f); break;
    }
    return color;
}

void paintAdaptiveMaterialBackground(QPainter& painter, const QPainterPath& shape, const QPalette& palette,
                                     Material material, bool reduceTransparency) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The shape is copied because the fill rule is set on the path itself; with the winding rule,
    // overlapping parts drawn in the same direction leave no holes.
    QPainterPath filled = shape;
    filled.setFillRule(Qt::WindingFill);
    painter.fillPath(filled, adaptiveMaterialColor(palette, material, reduceTransparency));
    painter.restore();
}

void applyPrimaryActionStyle(QAbstractButton* button) {
    // No palette is passed, so the fill does not change with the appearance.
    const QColor fill = tokenColor(ColorToken::mereVioletFill, false);
    // The focus border takes 2 pixels from the padding on each side (5 = 3 + 2, 14 = 12 + 2), so
    // the label does not move when focus arrives.
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                         " border-radius: 6px; padding: 5px 14px; font-weight: 600; }"
                                         "QPushButton:hover { background-color: %2; }"
                                         "QPushButton:pressed { background-color: %3; }"
                                         "QPushButton:disabled { background-color: %4; color: rgba(255,255,255,150); }"
                                         "QPushButton:focus { border: 2px solid palette(window-text); padding: 3px 12px; }")
                              .arg(fill.name(), fill.lighter(108).name(), fill.darker(115).name(),
                                   QColor(fill.red(), fill.green(), fill.blue(), 110).name(QColor::HexArgb)));
    button->setCursor(Qt::PointingHandCursor);
}

}  // namespace cobaltmere::app

namespace cobaltmere::app {

void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(color, 2));
    painter.setBrush(Qt::NoBrush);
    // A 2-pixel pen covers 1 pixel on either side of its line, so the line runs 1 pixel inside
    // `rect`. A radius of 6 becomes 5 on the line and 6 again at the outer edge; the clamp keeps a
    // radius below 1 from going negative.
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), std::max<qreal>(0, radius - 1), std::max<qreal>(0, radius - 1));
    painter.restore();
}

}  // namespace cobaltmere::app
