#include "Views/Attachments/PreviewTextDrawing.h"

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace cobaltmere::app {

namespace {

std::atomic<qsizetype> keptEverywhere{0};

// Each face that has been drawn in is asked once whether it is a colour one; a text cannot
// bring more faces than the fonts installed, but the answers are let go past this many.
constexpr qsizetype kFacesAnswered = 256;

}  // namespace

ColourGlyphs::ColourGlyphs(qsizetype budget) : glyphs_(budget) {}

ColourGlyphs::~ColourGlyphs() {
    glyphs_.clear();
    account();
}

qsizetype ColourGlyphs::bytesEverywhere() { return keptEverywhere.load(); }

void ColourGlyphs::account() {
    const qsizetype now = glyphs_.totalCost();
    keptEverywhere += now - accounted_;
    accounted_ = now;
}

void ColourGlyphs::draw(QPainter& painter, const QGlyphRun& run, qreal ratio) {
    const QRawFont font = run.rawFont();
    // No face at all: nothing the toolkit could draw either.
    if (!font.isValid()) return;
    if (!isColour(font)) {
        painter.drawGlyphRun(QPointF(0, 0), run);
        return;
    }
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    for (qsizetype at = 0; at < glyphs.size() && at < positions.size(); ++at) {
        Key key{font, glyphs[at], ratio};
        if (const Drawn* kept = glyphs_.object(key)) {
            painter.drawImage(positions[at] + kept->offset, kept->picture);
            continue;
        }
        const QRectF bounds = font.boundingRect(key.index).adjusted(-1, -1, 1, 1);
        auto* drawn = new Drawn;
        drawn->offset = bounds.topLeft();
        drawn->picture =
            QImage((bounds.size() * ratio).toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
        drawn->picture.setDevicePixelRatio(ratio);
        drawn->picture.fill(Qt::transparent);
        QPainter glyphPainter(&drawn->picture);
        QGlyphRun one;
        one.setRawFont(font);
        one.setGlyphIndexes({key.index});
        one.setPositions({-bounds.topLeft()});
        glyphPainter.drawGlyphRun(QPointF(0, 0), one);
        glyphPainter.end();
        painter.drawImage(positions[at] + drawn->offset, drawn->picture);
        // Kept unless it alone is more than the budget (then it is let go at once).
        glyphs_.insert(std::move(key), drawn, std::max<qsizetype>(1, drawn->picture.sizeInBytes()));
    }
    account();
}

bool ColourGlyphs::isColour(const QRawFont& font) {
    if (const auto found = colourFonts_.constFind(font); found != colourFonts_.cend()) return found.value();
    if (colourFonts_.size() >= kFacesAnswered) colourFonts_.clear();
    // Bitmap colour tables (CBDT, found by its small index CBLC; sbix) and layered ones (COLR).
    // A face without tables (the boxes of a script no font has) is none of them.
    const bool colour = !font.fontTable("CBLC").isEmpty() || !font.fontTable("sbix").isEmpty() ||
                        !font.fontTable("COLR").isEmpty();
    colourFonts_.insert(font, colour);
    return colour;
}

std::shared_ptr<DrawnPiece> drawPiece(QStringView piece, int width, const QFont& font, const QColor& colour,
                                      qreal ratio, ColourGlyphs& colourGlyphs) {
    auto drawn = std::make_shared<DrawnPiece>();
    drawn->width = width;
    QTextLayout layout(piece.toString(), font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal bottom = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, bottom));
        bottom += line.height();
    }
    layout.endLayout();
    for (int index = 0; index < layout.lineCount(); ++index) {
        const QTextLine line = layout.lineAt(index);
        DrawnPiece::Row row;
        row.top = static_cast<int>(std::floor(line.y()));
        row.height = static_cast<int>(std::ceil(line.y() + line.height())) - row.top;
        const int end = line.textStart() + line.textLength();
        for (int place = line.textStart(); place <= end; ++place) {
            if (place == end || layout.isValidCursorPosition(place)) row.stops.emplace_back(place, line.cursorToX(place));
        }
        drawn->rows.push_back(std::move(row));
    }
    drawn->height = std::max(1, static_cast<int>(std::ceil(bottom)));
    drawn->picture = QImage(static_cast<int>(std::ceil(width * ratio)), static_cast<int>(std::ceil(drawn->height * ratio)),
                            QImage::Format_ARGB32_Premultiplied);
    drawn->picture.setDevicePixelRatio(ratio);
    drawn->picture.fill(Qt::transparent);
    QPainter painter(&drawn->picture);
    painter.setPen(colour);
    for (const QGlyphRun& run : layout.glyphRuns()) colourGlyphs.draw(painter, run, ratio);
    return drawn;
}

}  // namespace cobaltmere::app
