#pragma once

#include <QPainterPath>
#include <QRectF>

#include <variant>
#include <vector>

namespace cobaltmere::app {

// The application's emblem as line art in a fixed artboard, drawn in code so that it takes any
// tint and stays sharp at any size: a speech bubble with a line of text and a wave inside it
// (`primary`), and the bubble's tail (`secondary`).
namespace CobaltmereGlyph {

struct Move {
    double x, y;
    bool operator==(const Move&) const = default;
};
struct Line {
    double x, y;
    bool operator==(const Line&) const = default;
};
// Quadratic curve: the control point first, then the end point.
struct Quad {
    double cx, cy, x, y;
    bool operator==(const Quad&) const = default;
};
// Cubic curve: two control points, then the end point.
struct Curve {
    double c1x, c1y, c2x, c2y, x, y;
    bool operator==(const Curve&) const = default;
};

// One path command in artboard units. Two commands are equal when their kinds and all their
// numbers are; Move{0, 0} and Line{0, 0} are not.
using Command = std::variant<Move, Line, Quad, Curve>;

// 16 commands in three subpaths.
const std::vector<Command>& primary();
// One straight stroke.
const std::vector<Command>& secondary();
// The artboard box the drawings fill, strokes included: origin (49, 62), 198 by 170.438.
QRectF bounds();

// The width of every stroke, in artboard units.
inline constexpr double kStrokeWidth = 18;

}  // namespace CobaltmereGlyph

// A list of glyph commands as a fillable shape: scaled uniformly to fit `rect`, centred in it,
// and stroked 18 artboard units wide with round caps and joins, so that filling the result
// draws the lines. A rectangle with no positive, finite scale gives an empty path.
class CobaltmereGlyphShape {
public:
    explicit CobaltmereGlyphShape(std::vector<CobaltmereGlyph::Command> commands) : commands_(std::move(commands)) {}

    QPainterPath path(const QRectF& rect) const;
    // The unstroked centre line, mapped the same way (for tests and hit areas).
    QPainterPath centreLine(const QRectF& rect) const;
    // The scale `path` uses for `rect`: the smaller of width / 198 and height / 170.438.
    static double scale(const QRectF& rect);

private:
    std::vector<CobaltmereGlyph::Command> commands_;
};

}  // namespace cobaltmere::app
