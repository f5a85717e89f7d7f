/*
 * Paints the two glyph shapes in one colour. paintEvent picks that colour and hands over to the
 * static paint, which other painting code can call without a widget.
 */
#include "Support/CobaltmereMark.h"

#include "Support/Accessibility.h"
#include "Support/CobaltmereGlyph.h"
#include "Support/ColorTokens.h"

#include <QPainter>

namespace cobaltmere::app {

CobaltmereMark::CobaltmereMark(QColor tint, QWidget* parent) : QWidget(parent), tint_(std::move(tint)) {
    hideFromAccessibility(this);
}

// An equal tint returns early and causes no repaint.
void CobaltmereMark::setTint(const QColor& tint) {
    if (tint == tint_) return;
    tint_ = tint;
    update();
}

void CobaltmereMark::paint(QPainter& painter, const QRectF& rect, const QColor& tint) {
    static const CobaltmereGlyphShape primary(CobaltmereGlyph::primary());
    static const CobaltmereGlyphShape secondary(CobaltmereGlyph::secondary());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawPath(primary.path(rect));
    // Multiplied into the painter's present opacity, so a caller's fading still counts: 0.5
    // becomes 0.39.
    painter.setOpacity(painter.opacity() * 0.78);
    painter.drawPath(secondary.path(rect));
    painter.restore();
}

void CobaltmereMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The palette colour is looked up at each paint and not stored, so tint_ stays invalid.
    paint(painter, QRectF(rect()), tint_.isValid() ? tint_ : tokenColor(ColorToken::mereViolet, palette()));
}

}  // namespace cobaltmere::app
