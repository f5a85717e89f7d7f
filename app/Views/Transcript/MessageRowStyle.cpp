/*
 * Supplies the fonts, label colours, accessibility settings and symbol drawing that the row's
 * painted pieces share. Fonts derive from the base the caller passes and colours from its palette,
 * so nothing is cached here. The one state kept is the test override.
 */
#include "Views/Transcript/MessageRowStyle.h"

#include "Support/Appearance.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"

#include <QPainter>
#include <QRectF>
#include <QString>

#include <cmath>

namespace cobaltmere::app::MessageRowStyle {
namespace {

// Holds for the whole process until it is set again, so a test that turns it on must turn it off.
bool differentiateOverride = false;

// The family and style come from `base`, but its size and weight are replaced: a bold base does
// not make bold text here.
QFont rowSized(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

}  // namespace

QFont body(const QFont& base) { return rowSized(base, 13); }
QFont callout(const QFont& base) { return rowSized(base, 12); }
QFont caption(const QFont& base) { return rowSized(base, 11); }
QFont caption2(const QFont& base) { return rowSized(base, 10); }
QFont title2(const QFont& base) { return rowSized(base, 17); }
QFont monospacedCaption(const QFont& base) {
    QFont font = rowSized(base, 11);
    font.setFamily(QStringLiteral("monospace"));
    // The hint lets Qt choose another fixed-width font where no family of this name is installed.
    font.setStyleHint(QFont::Monospace);
    return font;
}

Accessibility accessibility() {
    // Asked anew at each call, so a repaint after a desktop change sees the new settings.
    const DesktopPreferences desktop = currentDesktopPreferences();
    // The portal's "contrast" is the one signal the desktop gives for high contrast.
    return {.increasedContrast = desktop.reduceTransparency,
            .differentiateWithoutColor = differentiateOverride,
            .reduceMotion = desktop.reduceMotion};
}

void setDifferentiateWithoutColorForTesting(bool on) { differentiateOverride = on; }

bool isDark(const QPalette& palette) { return isDarkAppearance(palette); }
QColor primary(const QPalette& palette) { return systemColors(isDark(palette)).label; }
QColor secondary(const QPalette& palette) { return systemColors(isDark(palette)).secondaryLabel; }
QColor tertiary(const QPalette& palette) { return systemColors(isDark(palette)).tertiaryLabel; }
QColor textBackground(const QPalette& palette) { return systemColors(isDark(palette)).controlBackground; }

void paintSymbol(QPainter& painter, const QRectF& rect, const QString& name, int size, const QColor& color) {
    // The pixmap is requested for the device's pixel ratio, to be sharp on dense screens; a
    // painter without a device counts as 1.
    const QPixmap pixmap = symbolPixmap(name, size, color, painter.device() ? painter.device()->devicePixelRatioF() : 1);
    if (pixmap.isNull()) return;
    // Whole coordinates keep the symbol from being smeared between pixels: a centre at 20.3 with
    // size 18 gives 11.3, drawn at 11.
    const QPointF topLeft(std::round(rect.center().x() - size / 2.0), std::round(rect.center().y() - size / 2.0));
    painter.drawPixmap(QRectF(topLeft, QSizeF(size, size)), pixmap, QRectF(pixmap.rect()));
}

}  // namespace cobaltmere::app::MessageRowStyle
