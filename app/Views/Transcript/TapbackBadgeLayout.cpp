/*
 * Turns a message's raw reactions into badges ready to draw. badges groups them by key and sorts
 * the groups by date; cluster takes that order, flips it for the owner's messages and settles
 * stacking, tail and colouring for each badge. colors and shape are separate steps that a painter
 * calls with the values of a placement. No state is kept between calls.
 */
#include "Views/Transcript/TapbackBadgeLayout.h"

#include <algorithm>

namespace cobaltmere::app::TapbackBadgeLayout {

namespace {

struct KeyAndMark {
    std::string key;
    TapbackBadge::Mark mark;
};

// The key decides which reactions share a badge, the mark what it draws. Outside the six listed
// types the key ignores the type number, so two reactions with the same glyph are counted together
// even if their types differ.
KeyAndMark keyOf(const archive::TapbackInfo& tapback) {
    const std::string typeKey = "type:" + std::to_string(tapback.type);
    switch (tapback.type) {
    case 2000: return {typeKey, TapbackBadge::Symbol{"heart.fill"}};
    case 2001: return {typeKey, TapbackBadge::Symbol{"hand.thumbsup.fill"}};
    case 2002: return {typeKey, TapbackBadge::Symbol{"hand.thumbsdown.fill"}};
    case 2003: return {typeKey, TapbackBadge::Laugh{}};
    case 2004: return {typeKey, TapbackBadge::Symbol{"exclamationmark.2"}};
    case 2005: return {typeKey, TapbackBadge::Symbol{"questionmark"}};
    default: return {"emoji:" + tapback.glyph, TapbackBadge::Emoji{tapback.glyph}};
    }
}

}  // namespace

std::vector<TapbackBadge> badges(const std::vector<archive::TapbackInfo>& tapbacks) {
    std::vector<TapbackBadge> grouped;
    for (const archive::TapbackInfo& tapback : tapbacks) {
        KeyAndMark keyed = keyOf(tapback);
        auto found = std::find_if(grouped.begin(), grouped.end(), [&](const TapbackBadge& badge) { return badge.id == keyed.key; });
        if (found == grouped.end()) {
            grouped.push_back({std::move(keyed.key), std::move(keyed.mark), 1, tapback.isFromMe, tapback.date});
            continue;
        }
        ++found->count;
        found->isMine = found->isMine || tapback.isFromMe;
        found->newest = std::max(found->newest, tapback.date);
    }
    // Groups stand in order of first appearance until here, and the stable sort keeps that order
    // for equal dates. Groups with newest dates 30, 10 and 30 come out as 10, then the two 30s as
    // they first appeared.
    std::stable_sort(grouped.begin(), grouped.end(),
                     [](const TapbackBadge& a, const TapbackBadge& b) { return a.newest < b.newest; });
    return grouped;
}

std::vector<Placement> cluster(const std::vector<archive::TapbackInfo>& tapbacks, bool isFromMe) {
    std::vector<TapbackBadge> sorted = badges(tapbacks);
    if (sorted.empty()) return {};
    // Copied before the reversal, after which the newest badge is at the front, and before the
    // badges are moved out in the loop.
    const std::string newestID = sorted.back().id;
    if (isFromMe) std::reverse(sorted.begin(), sorted.end());
    const int count = static_cast<int>(sorted.size());
    std::vector<Placement> placed;
    for (int i = 0; i < count; ++i) {
        TapbackBadge& badge = sorted[static_cast<std::size_t>(i)];
        Placement placement;
        // With three badges the values run 3, 2, 1 on the owner's messages and 0, 1, 2 on others',
        // so the newest is highest either way.
        placement.zIndex = isFromMe ? count - i : i;
        if (badge.id == newestID && !badge.isEmoji()) placement.tail = isFromMe ? Placement::Tail::left : Placement::Tail::right;
        placement.countOnTrailing = isFromMe;
        placement.isOwn = badge.isMine && !badge.isEmoji();
        // The move comes last because the tail and isOwn above still read the badge.
        placement.badge = std::move(badge);
        placed.push_back(std::move(placement));
    }
    return placed;
}

Colors colors(bool isOwn, bool increasedContrast, bool differentiateWithoutColor, bool dark) {
    Colors chosen;
    if (isOwn) {
        chosen.fill = increasedContrast ? QColor(10, 122, 255) : tokenColor(ColorToken::bubbleIMessage, dark);
        chosen.glyph = tokenColor(ColorToken::tapbackOwnGlyph, dark);
    } else {
        chosen.fill = tokenColor(ColorToken::tapbackOtherFill, dark);
        chosen.glyph = tokenColor(ColorToken::tapbackOtherGlyph, dark);
    }
    // Increased contrast wins over differentiateWithoutColor: with both set, an own badge gets the
    // primary ring, not the brand one.
    if (increasedContrast) {
        chosen.outline = Colors::Outline::primary;
    } else if (differentiateWithoutColor && isOwn) {
        chosen.outline = Colors::Outline::brand;
    }
    return chosen;
}

QPainterPath shape(const QRectF& rect, std::optional<Placement::Tail> tail) {
    QPainterPath path;
    path.addEllipse(rect);
    if (!tail) return path;
    const double r = rect.width() / 2;
    const double d = *tail == Placement::Tail::left ? -1 : 1;
    const auto circle = [&](double diameter, QPointF centre) {
        path.addEllipse(QRectF(centre.x() - diameter / 2, centre.y() - diameter / 2, diameter, diameter));
    };
    // For a rect 20 wide, r is 10: this circle is 5.2 across, centred 6.7 sideways and 10.4 below
    // the middle. The next is 2.6 across, at 10.4 and 14.4, so the tail reaches 5.7 below the rect
    // and 1.7 past its side.
    circle(0.52 * r, QPointF(rect.center().x() + 0.67 * d * r, rect.center().y() + 1.04 * r));
    circle(0.26 * r, QPointF(rect.center().x() + 1.04 * d * r, rect.center().y() + 1.44 * r));
    return path;
}

}  // namespace cobaltmere::app::TapbackBadgeLayout
