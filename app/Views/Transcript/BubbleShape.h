#pragma once

#include "Support/ColorTokens.h"

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QSizeF>

#include <optional>
#include <string_view>

// How a message bubble looks, apart from what it holds: its outline with or without a tail,
// the colour roles of bubbles, the strokes and washes of its background, and the width a bubble
// is offered. Plain values; any thread (colours are made on the thread that asks).
namespace cobaltmere::app {

class BubbleShape {
public:
    // leading: received messages, tail at the left; trailing: the owner's, tail at the right.
    enum class Side { leading, trailing };

    // The outer 6 points of the width are kept for the tail whether or not one is drawn.
    static constexpr double tailWidth = 6;
    static constexpr double maxCornerRadius = 17;

    BubbleShape(Side side, bool hasTail) : side_(side), hasTail_(hasTail) {}

    // The outline filling `rect`: the trailing outline moved to the rectangle's origin, or for
    // the leading side first mirrored inside the rectangle's width.
    QPainterPath path(const QRectF& rect) const;
    // The outline of a bubble of `size` with its tail side on the right, its top-left corner at
    // the origin. The corner radius is min(body width / 2, height / 2, 17); the tail is drawn
    // only when asked and the body is wider than two radii.
    static QPainterPath trailingPath(const QSizeF& size, bool hasTail);

    Side side() const { return side_; }
    bool hasTail() const { return hasTail_; }

private:
    Side side_;
    bool hasTail_;
};

class BubbleStyle {
public:
    enum class Role { sentIMessage, sentSMS, received, retracted, warning };

    explicit BubbleStyle(Role role) : role_(role) {}

    // The owner's messages are sentSMS when the service, lower-cased, is "sms" or "rcs", else
    // sentIMessage; received messages are received.
    static Role roleFor(bool isFromMe, std::string_view service);
    static bool isSent(Role role) { return role == Role::sentIMessage || role == Role::sentSMS; }

    // The fill; under increased contrast the sent roles take fixed opaque fills.
    QColor fill(bool increasedContrast, bool dark) const;
    // The colour of body text, and of links, inside a bubble of this role.
    QColor text(bool dark) const;
    QColor link(bool dark) const;
    // The colour of text, links included, on a search hit's mark inside a bubble of this role.
    QColor searchHitText(bool dark) const;

    Role role() const { return role_; }
    friend bool operator==(const BubbleStyle&, const BubbleStyle&) = default;

private:
    Role role_;
};

// The layers of a bubble's background that depend on the role and the accessibility settings.
namespace BubbleBackground {

// The outline stroke drawn over the fill, the first that holds: dashed for unsent messages;
// the primary colour under increased contrast; the brand colour on the sent roles when colour
// alone must not tell them apart; else none.
enum class Stroke { none, dashed, primary, brand };
Stroke stroke(BubbleStyle::Role role, bool dashed, bool increasedContrast, bool differentiateWithoutColor);

// The wash over a selected bubble: black in the light appearance, white in the dark, at 0.14.
QColor selectionWash(bool dark);

}  // namespace BubbleBackground

// The widest a child is offered: at most `max`, and exactly `max` when no width is offered.
namespace WidthCap {
double offeredWidth(double max, std::optional<double> offered);
}

}  // namespace cobaltmere::app
