/*
 * Paints the reactions on a message as a row of overlapping badges. The constructor works out the
 * placements and the spoken sentence once; size and badgeRect derive the geometry from the number
 * and index of the placements, and paint draws them from the lowest zIndex to the highest. Colours
 * are chosen at each paint from the context, so palette and accessibility changes need no new
 * cluster.
 */
#include "Views/Transcript/TapbackCluster.h"

#include "Archive/Reader/MessageWording.h"
#include "Support/EmojiText.h"
#include "Support/Palettes.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <numeric>

namespace cobaltmere::app {
namespace {

constexpr double kHalo = 3;
constexpr double kCountShift = 8;

// An invalid colour stands for no ring; paint tests for it with isValid.
QColor outlineColour(TapbackBadgeLayout::Colors::Outline outline, const PieceContext& context) {
    switch (outline) {
    case TapbackBadgeLayout::Colors::Outline::primary:
        return MessageRowStyle::primary(context.palette);
    case TapbackBadgeLayout::Colors::Outline::brand:
        return tokenColor(ColorToken::mereViolet, context.dark());
    case TapbackBadgeLayout::Colors::Outline::none:
        break;
    }
    return {};
}

void paintMark(QPainter& painter, const QRectF& frame, const TapbackBadge::Mark& mark, const QColor& glyph) {
    const QFont base = QGuiApplication::font();
    if (const auto* symbol = std::get_if<TapbackBadge::Symbol>(&mark)) {
        MessageRowStyle::paintSymbol(painter, frame, QString::fromStdString(symbol->name), 13, glyph);
    } else if (const auto* emoji = std::get_if<TapbackBadge::Emoji>(&mark)) {
        QFont font = EmojiText::pictureFont(base);
        font.setPixelSize(14);
        painter.setFont(font);
        // Emoji badges take the application's primary text colour and leave the glyph colour
        // unused.
        painter.setPen(MessageRowStyle::primary(QGuiApplication::palette()));
        painter.drawText(frame, Qt::AlignCenter, QString::fromStdString(emoji->glyph));
    } else {
        QFont font = base;
        font.setPixelSize(8);
        font.setWeight(QFont::Black);
        painter.setFont(font);
        painter.setPen(glyph);
        // Two lines of 8-pixel text may be taller than the frame, so clipping is turned off.
        painter.drawText(frame, Qt::AlignCenter | Qt::TextDontClip, QStringLiteral("HA\nHA"));
    }
}

}  // namespace

// The sentence is worded from the raw reactions, not from the grouped badges.
TapbackCluster::TapbackCluster(const std::vector<archive::TapbackInfo>& tapbacks, bool isFromMe)
    : placements_(TapbackBadgeLayout::cluster(tapbacks, isFromMe)),
      sentence_(QString::fromStdString(archive::MessageWording::tapbacks(tapbacks))) {}

QSizeF TapbackCluster::size() const {
    // Without this return, a count of zero would yield a width of one overlap instead of an empty
    // size.
    if (placements_.empty()) return {};
    const double count = static_cast<double>(placements_.size());
    // Three badges take three sides less two overlaps. The halo, the tail and the count capsules
    // reach beyond this size.
    return QSizeF(count * badgeSide - (count - 1) * overlap, badgeSide);
}

QRectF TapbackCluster::badgeRect(std::size_t index) const {
    return QRectF(static_cast<double>(index) * (badgeSide - overlap), 0, badgeSide, badgeSide);
}

void TapbackCluster::paint(QPainter& painter, QPointF origin, const PieceContext& context) const {
    std::vector<std::size_t> order(placements_.size());
    std::iota(order.begin(), order.end(), 0);
    // Only the painting order is sorted. The indexes still give each badge its position, so
    // placements_ must stay in leading-to-trailing order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return placements_[a].zIndex < placements_[b].zIndex; });
    const QColor halo = MessageRowStyle::textBackground(context.palette);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (std::size_t index : order) {
        const TapbackBadgeLayout::Placement& placement = placements_[index];
        const QRectF frame = badgeRect(index).translated(origin);
        const TapbackBadgeLayout::Colors colours =
            TapbackBadgeLayout::colors(placement.isOwn, context.accessibility.increasedContrast,
                                       context.accessibility.differentiateWithoutColor, context.dark());
        const QPainterPath shape = TapbackBadgeLayout::shape(frame, placement.tail);
        QPen haloPen(halo, kHalo, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        haloPen.setMiterLimit(10);
        // The 3-wide stroke is centred on the edge and the fill then covers its inner half,
        // leaving a rim of 1.5 that sets the badge apart from the one beneath. Filling first would
        // let the stroke eat into the badge.
        painter.strokePath(shape, haloPen);
        painter.fillPath(shape, colours.fill);
        if (const QColor ring = outlineColour(colours.outline, context); ring.isValid()) {
            painter.setPen(QPen(ring, 1));
            painter.setBrush(Qt::NoBrush);
            // The ring follows the circle alone, not the tail; the half-pixel inset keeps it
            // within the frame.
            painter.drawEllipse(frame.adjusted(0.5, 0.5, -0.5, -0.5));
        }
        paintMark(painter, frame, placement.badge.mark, colours.glyph);
        if (placement.badge.count > 1) {
            QFont font = QGuiApplication::font();
            font.setPixelSize(9);
            font.setWeight(QFont::Bold);
            const QString count = QString::number(placement.badge.count);
            // The minimum equals the height, so a narrow count sits in a circle. Text 5 wide gives
            // 13, text 10 wide gives 16.
            const double width = std::max(13.0, QFontMetricsF(font).horizontalAdvance(count) + 6);
            const double height = 13;
            // The capsule sticks out 8 past the frame, towards the neighbour with the lower
            // zIndex. That neighbour is already painted, so the count lies on top of it.
            const double x = placement.countOnTrailing ? frame.right() - width + kCountShift : frame.left() - kCountShift;
            const QRectF capsule(x, frame.bottom() - height - 1, width, height);
            // The margin of 1.5 matches the visible half of the badge's halo.
            const QRectF outer = capsule.adjusted(-1.5, -1.5, 1.5, 1.5);
            painter.setPen(Qt::NoPen);
            painter.setBrush(halo);
            painter.drawRoundedRect(outer, outer.height() / 2, outer.height() / 2);
            painter.setBrush(colours.fill);
            painter.drawRoundedRect(capsule, height / 2, height / 2);
            painter.setFont(font);
            painter.setPen(colours.glyph);
            painter.drawText(capsule, Qt::AlignCenter, count);
        }
    }
    painter.restore();
}

}  // namespace cobaltmere::app
