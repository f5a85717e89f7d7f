#pragma once

#include "Support/ColorTokens.h"

#include <QColor>
#include <QFont>
#include <QPalette>

class QPainter;
class QRectF;
class QString;

// What every painted piece of a message row shares: the text styles it writes in, the
// accessibility settings it follows, and the colours of its secondary texts. GUI thread only.
namespace cobaltmere::app::MessageRowStyle {

// The text styles of the transcript, sized in pixels from the application font.
QFont body(const QFont& base);
QFont callout(const QFont& base);
QFont caption(const QFont& base);
QFont caption2(const QFont& base);
QFont title2(const QFont& base);
QFont monospacedCaption(const QFont& base);

// The accessibility settings the rows follow. Increased contrast is the desktop portal's
// "contrast"; reduce motion its "reduced-motion". The desktop has no setting to differentiate
// without colour, so it is off unless a test turns it on.
struct Accessibility {
    bool increasedContrast = false;
    bool differentiateWithoutColor = false;
    bool reduceMotion = false;
};
Accessibility accessibility();
// For tests: forces differentiate-without-colour on or off (nullopt-like reset with `false`).
void setDifferentiateWithoutColorForTesting(bool on);

// The label colours of the appearance `palette` belongs to.
QColor primary(const QPalette& palette);
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
// The background rows are drawn on (the halo around tapback badges cuts into it).
QColor textBackground(const QPalette& palette);
bool isDark(const QPalette& palette);

// Draws a bundled symbol `size` pixels square, centred in `rect`, in `color`.
void paintSymbol(QPainter& painter, const QRectF& rect, const QString& name, int size, const QColor& color);

}  // namespace cobaltmere::app::MessageRowStyle
