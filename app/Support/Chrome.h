#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPalette>

class QAbstractButton;
class QPainter;

namespace cobaltmere::app {

// The blur materials of other desktops, as Qt has no behind-window blur: the window
// background at decreasing translucency.
enum class Material { thin, regular, thick };

// The fill of an adaptive material background: `material` over what lies beneath, or, when the
// owner asks for reduced transparency, the opaque chromeOpaque token.
QColor adaptiveMaterialColor(const QPalette& palette, Material material, bool reduceTransparency);
// Fills `shape` (antialiased, non-zero winding) with adaptiveMaterialColor.
void paintAdaptiveMaterialBackground(QPainter& painter, const QPainterPath& shape, const QPalette& palette,
                                     Material material, bool reduceTransparency);

// Styles a screen's primary button: filled in mereVioletFill with white text, and, while it has
// the keyboard's focus, a ring in the text colour along its edge (one in the accent would vanish
// into the fill).
void applyPrimaryActionStyle(QAbstractButton* button);

// The keyboard focus mark of controls that draw themselves: a 2-pixel ring along `rect` (its
// outer edge) with corners of `radius`, in `color` (the accent, mereViolet, or white on an
// accent fill).
void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color);

}  // namespace cobaltmere::app
