#pragma once

#include "Support/ColorTokens.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRectF>
#include <QString>

class QPainter;
class QWidget;

// The text sizes and drawing steps the attachment views share, so a chip, a bar and a
// thumbnail agree on what "caption" or a symbol's tint means. GUI thread.
namespace cobaltmere::app::AttachmentPainting {

// Text styles in pixels: the callout of file names and durations, the caption of status lines,
// the smaller caption under attachments, the second title of a chip's symbol and the large
// title of a failed thumbnail's symbol.
inline constexpr int calloutPixels = 13;
inline constexpr int captionPixels = 11;
inline constexpr int smallCaptionPixels = 10;
inline constexpr int title2Pixels = 22;
inline constexpr int largeTitlePixels = 30;

QFont font(int pixels, QFont::Weight weight = QFont::Normal);

// The primary, secondary and tertiary label colours of the palette's appearance.
QColor primary(const QPalette& palette);
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
QColor withAlpha(QColor colour, double alpha);

// Draws the bundled symbol `name` centred in `box` at `pixels` (logical) in `colour`, sharp at
// the painter's device pixel ratio.
void drawSymbol(QPainter& painter, const QRectF& box, const QString& name, double pixels, const QColor& colour);

// A play symbol of `diameter` in two colours: a disc of `disc` behind a triangle of `glyph`.
void drawPlayDisc(QPainter& painter, const QPointF& centre, double diameter, const QColor& glyph, const QColor& disc);

}  // namespace cobaltmere::app::AttachmentPainting
