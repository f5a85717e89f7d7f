/*
 * Holds the emblem as lists of drawing commands and turns such a list into a path for a given
 * rectangle. path asks centreLine for the mapped line and widens it into an outline, and both take
 * their factor from scale, so line and stroke grow together. The box from bounds ties the artboard
 * to the rectangle, so it has to be changed along with the commands or the stroke width.
 */
#include "Support/CobaltmereGlyph.h"

#include <QPainterPathStroker>

#include <cmath>

namespace cobaltmere::app {
namespace CobaltmereGlyph {

// The bubble's last curve ends on its first point, (98, 71), so the outline closes without a
// command for it.
const std::vector<Command>& primary() {
    // A bubble of radius-40 corners whose centre line stays 9 units (half a stroke) inside the
    // artboard, so the strokes reach its edges exactly.
    static const std::vector<Command> commands{
        Move{98, 71},
        Line{198, 71},
        Quad{238, 71, 238, 111},
        Line{238, 143},
        Quad{238, 183, 198, 183},
        Line{98, 183},
        Quad{58, 183, 58, 143},
        Line{58, 111},
        Curve{58, 88.909, 75.909, 71, 98, 71},
        // A line of text.
        Move{96, 113},
        Line{200, 113},
        // The water of the mere.
        Move{96, 145},
        Line{104, 145},
        Curve{112, 133, 128, 133, 136, 145},
        Curve{144, 157, 160, 157, 168, 145},
        Curve{176, 133, 192, 133, 200, 145},
    };
    return commands;
}

const std::vector<Command>& secondary() {
    // The tail, reaching the bottom edge of the artboard.
    static const std::vector<Command> commands{Move{112, 183}, Line{78, 223.438}};
    return commands;
}

// Derived from the centre lines plus half a stroke: x runs from 58 - 9 = 49 to 238 + 9 = 247, y
// from 71 - 9 = 62 to 223.438 + 9 = 232.438.
QRectF bounds() {
    return QRectF(49, 62, 198, 170.438);
}

}  // namespace CobaltmereGlyph

// The smaller ratio wins so that neither side overflows: a rectangle of 396 by 170.438 gives
// min(2, 1) = 1.
double CobaltmereGlyphShape::scale(const QRectF& rect) {
    const QRectF box = CobaltmereGlyph::bounds();
    return std::min(rect.width() / box.width(), rect.height() / box.height());
}

QPainterPath CobaltmereGlyphShape::centreLine(const QRectF& rect) const {
    const double s = scale(rect);
    // Written as a negation so that NaN fails the test too, along with zero and negative scales.
    if (!(s > 0) || !std::isfinite(s)) return {};
    const QPointF middle = CobaltmereGlyph::bounds().center();
    // The offsets carry the middle of the artboard box onto the middle of `rect` after scaling.
    const double dx = rect.center().x() - middle.x() * s;
    const double dy = rect.center().y() - middle.y() * s;
    const auto at = [&](double x, double y) { return QPointF(x * s + dx, y * s + dy); };
    QPainterPath path;
    for (const CobaltmereGlyph::Command& command : commands_) {
        // The step's type picks the path call at compile time. The last branch takes what is not a
        // Move, Line or Quad, so a new kind of command needs a branch of its own.
        std::visit(
            [&](const auto& step) {
                using Step = std::decay_t<decltype(step)>;
                if constexpr (std::is_same_v<Step, CobaltmereGlyph::Move>) {
                    path.moveTo(at(step.x, step.y));
                } else if constexpr (std::is_same_v<Step, CobaltmereGlyph::Line>) {
                    path.lineTo(at(step.x, step.y));
                } else if constexpr (std::is_same_v<Step, CobaltmereGlyph::Quad>) {
                    path.quadTo(at(step.cx, step.cy), at(step.x, step.y));
                } else {
                    path.cubicTo(at(step.c1x, step.c1y), at(step.c2x, step.c2y), at(step.x, step.y));
                }
            },
            command);
    }
    return path;
}

QPainterPath CobaltmereGlyphShape::path(const QRectF& rect) const {
    const double s = scale(rect);
    if (!(s > 0) || !std::isfinite(s)) return {};
    QPainterPathStroker stroker;
    stroker.setWidth(CobaltmereGlyph::kStrokeWidth * s);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    stroker.setMiterLimit(10);
    // Overlapping stroke pieces must not cancel each other out when filled.
    QPainterPath outline = stroker.createStroke(centreLine(rect));
    outline.setFillRule(Qt::WindingFill);
    return outline;
}

}  // namespace cobaltmere::app
