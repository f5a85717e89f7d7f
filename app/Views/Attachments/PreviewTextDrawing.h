#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QPointF>
#include <QRawFont>
#include <QStringView>

#include <memory>
#include <utility>
#include <vector>

class QColor;
class QFont;
class QGlyphRun;
class QPainter;

namespace cobaltmere::app {

// One piece of a text laid out at a width and drawn, off the GUI thread.
struct DrawnPiece {
    // A line of the piece as laid out: its place in the picture and, for every place a cursor
    // may stand in it (relative to the piece's start), how far from the left it stands.
    struct Row {
        int top = 0;
        int height = 0;
        std::vector<std::pair<qsizetype, qreal>> stops;
    };
    QImage picture;
    int width = 0;
    int height = 0;
    std::vector<Row> rows;
};

// What the colour glyphs a preview keeps drawn may take together, in bytes of pictures.
inline constexpr qsizetype kColourGlyphBytes = 16 * 1024 * 1024;

// Colour glyphs (emoji) drawn once each: Qt decodes a colour font's glyph, a PNG, again each time
// it draws it, which for a screenful of different emoji is most of a second. The pictures kept
// never take more than the budget; the least recently drawn go first. A face is told from another
// by what the layout resolved, never by its names, which a face Qt draws missing glyphs with does
// not have. One thread's own: Qt's fonts belong to the thread that made them, and so must this.
class ColourGlyphs {
public:
    explicit ColourGlyphs(qsizetype budget);
    ~ColourGlyphs();
    ColourGlyphs(const ColourGlyphs&) = delete;
    ColourGlyphs& operator=(const ColourGlyphs&) = delete;

    // Draws `run` at the painter's origin: a colour font's glyphs from the pictures kept, others
    // (the boxes of a script no installed font has among them) as Qt draws them.
    void draw(QPainter& painter, const QGlyphRun& run, qreal ratio);
    // The bytes of the pictures kept: never more than the budget.
    qsizetype bytes() const { return glyphs_.totalCost(); }
    // The bytes every ColourGlyphs of the process keeps: any thread.
    static qsizetype bytesEverywhere();

private:
    struct Drawn {
        QImage picture;
        QPointF offset;
    };
    struct Key {
        QRawFont font;
        quint32 index = 0;
        qreal ratio = 1;
        bool operator==(const Key& other) const {
            return index == other.index && ratio == other.ratio && font == other.font;
        }
        friend size_t qHash(const Key& key, size_t seed) noexcept {
            return qHashMulti(seed, key.font, key.index, key.ratio);
        }
    };
    bool isColour(const QRawFont& font);
    // Tells the process-wide count what this one keeps now.
    void account();

    QHash<QRawFont, bool> colourFonts_;
    QCache<Key, Drawn> glyphs_;
    qsizetype accounted_ = 0;
};

// `piece` laid out at `width` in `font` and drawn in `colour` at `ratio` device pixels to a
// pixel, with where each row and cursor place is. Any thread; `colourGlyphs` is the thread's own.
std::shared_ptr<DrawnPiece> drawPiece(QStringView piece, int width, const QFont& font, const QColor& colour,
                                      qreal ratio, ColourGlyphs& colourGlyphs);

}  // namespace cobaltmere::app
