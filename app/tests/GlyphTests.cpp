/*
 * Follows the brand artwork from its command lists, through the painter paths a shape makes of
 * them for a rectangle, to the widget that paints the mark. The exact-position tests use a
 * rectangle the size of the artboard, so that scale is 1 and an expected point is the artboard
 * point less the origin (49, 62). The widget is judged by counting pixels in a rendered image.
 */
#include "AppTestEnvironment.h"

#include "Support/Accessibility.h"
#include "Support/CobaltmereGlyph.h"
#include "Support/CobaltmereMark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cobaltmere::app {
namespace {

using namespace CobaltmereGlyph;

// The variant's index picks the name, so the four names must stand in the order of Command's
// alternatives; a further kind would read past the array.
std::string kinds(const std::vector<Command>& commands) {
    std::string text;
    for (const Command& command : commands) {
        static const char* const names[] = {"move", "line", "quad", "curve"};
        if (!text.empty()) text += ",";
        text += names[command.index()];
    }
    return text;
}

TEST(CobaltmereGlyph, ArtworkHasItsCommandStructure) {
    EXPECT_EQ(kinds(primary()),
              "move,line,quad,line,quad,line,quad,line,curve,move,line,move,line,curve,curve,curve");
    EXPECT_EQ(kinds(secondary()), "move,line");
    EXPECT_EQ(bounds(), QRectF(49, 62, 198, 170.438));
}

TEST(CobaltmereGlyph, CommandsAreEqualByKindAndNumbers) {
    EXPECT_EQ(Command(Move{0, 0}), Command(Move{0, 0}));
    EXPECT_NE(Command(Move{0, 0}), Command(Line{0, 0}));
    EXPECT_NE(Command(Quad{1, 2, 3, 4}), Command(Quad{1, 2, 3, 5}));
    EXPECT_EQ(Command(Curve{1, 2, 3, 4, 5, 6}), Command(Curve{1, 2, 3, 4, 5, 6}));
}

TEST(CobaltmereGlyph, TheDrawingsFillTheArtboard) {
    // At scale 1 in a rectangle the size of the artboard, strokes included, the union of both
    // drawings covers the rectangle edge to edge.
    const QRectF rect(0, 0, 198, 170.438);
    // Stops the test on failure, since the edges expected below hold only at scale 1.
    ASSERT_DOUBLE_EQ(CobaltmereGlyphShape::scale(rect), 1.0);
    const QRectF drawn = CobaltmereGlyphShape(primary()).path(rect).boundingRect().united(
        CobaltmereGlyphShape(secondary()).path(rect).boundingRect());
    EXPECT_NEAR(drawn.left(), 0, 0.5);
    EXPECT_NEAR(drawn.top(), 0, 0.5);
    EXPECT_NEAR(drawn.right(), 198, 0.5);
    EXPECT_NEAR(drawn.bottom(), 170.438, 0.5);
}

TEST(CobaltmereGlyph, StrokesAreEighteenUnitsWide) {
    const QRectF rect(0, 0, 198, 170.438);
    const QPainterPath outline = CobaltmereGlyphShape(secondary()).path(rect);
    // The tail runs from (112, 183) to (78, 223.438) in artboard units; at scale 1 the artboard's
    // origin (49, 62) sits at the rectangle's origin.
    const QPointF from(112 - 49, 183 - 62), to(78 - 49, 223.438 - 62);
    const QPointF middle = (from + to) / 2;
    const QPointF along = to - from;
    const double length = std::hypot(along.x(), along.y());
    // A unit vector across the tail, so the factors below are distances from its centre line. Half
    // of 18 is 9: points 8.7 away must lie inside and points 9.3 away outside, on both sides.
    // Measuring at the middle keeps clear of the stroke's ends.
    const QPointF normal(-along.y() / length, along.x() / length);
    EXPECT_TRUE(outline.contains(middle + normal * 8.7));
    EXPECT_TRUE(outline.contains(middle - normal * 8.7));
    EXPECT_FALSE(outline.contains(middle + normal * 9.3));
    EXPECT_FALSE(outline.contains(middle - normal * 9.3));
}

TEST(CobaltmereGlyph, FitsAndCentresInAnyRectangle) {
    const QRectF wide(10, 20, 400, 100);
    const double scale = CobaltmereGlyphShape::scale(wide);
    // Height is the tighter fit: 100 / 170.438 is about 0.587, while 400 / 198 is about 2.02. The
    // drawing is then about 116 wide, centred in the 400.
    EXPECT_DOUBLE_EQ(scale, 100 / 170.438);
    const QRectF drawn = CobaltmereGlyphShape(primary()).path(wide).boundingRect().united(
        CobaltmereGlyphShape(secondary()).path(wide).boundingRect());
    EXPECT_NEAR(drawn.center().x(), wide.center().x(), 0.5);
    EXPECT_NEAR(drawn.height(), 100, 0.5);
    EXPECT_NEAR(drawn.width(), 198 * scale, 0.5);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN needs its own case because it compares false with everything, so a test for "zero or
    // less" does not catch it.
    for (const QRectF& degenerate : {QRectF(0, 0, 0, 50), QRectF(0, 0, 50, 0), QRectF(0, 0, -10, 40), QRectF(0, 0, nan, 40)}) {
        EXPECT_TRUE(CobaltmereGlyphShape(primary()).path(degenerate).isEmpty());
    }
}

TEST(CobaltmereMark, IsDecorationAndRendersAtThreeSizes) {
    CobaltmereMark mark;
    EXPECT_TRUE(isHiddenFromAccessibility(&mark));
    for (const QSize size : {QSize(32, 28), QSize(64, 56), QSize(256, 220)}) {
        testing::writeSnapshots(mark, size, "brand-mark-" + std::to_string(size.width()));
        // Something is drawn, in the tint, and the corners stay clear.
        const QImage image = testing::renderWidget(mark, size, false);
        EXPECT_NE(image.pixelColor(0, 0), QColor(0x6D, 0x5B, 0xD0));
        int tinted = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixelColor(x, y) == QColor(0x6D, 0x5B, 0xD0)) ++tinted;
            }
        }
        // More than a twentieth must match exactly; at 32 by 28 that is over 44 of 896 pixels.
        // Edge pixels blended with the background do not count.
        EXPECT_GT(tinted, size.width() * size.height() / 20);
    }
}

}  // namespace
}  // namespace cobaltmere::app
