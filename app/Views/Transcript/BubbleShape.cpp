#include "Views/Transcript/BubbleShape.h"

#include <QTransform>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <string>

namespace cobaltmere::app {

namespace {

// An arc of `radius` tangent to the line from the current point to `corner` and to the line
// from `corner` to `towards`, joined to the current point by a straight line: what a tangent
// arc in a path draws. A zero radius, or lines that do not turn, give a plain line to the corner.
void tangentArc(QPainterPath& path, QPointF corner, QPointF towards, double radius) {
    const QPointF from = path.currentPosition();
    const QPointF in = corner - from;
    const QPointF out = towards - corner;
    const double inLength = std::hypot(in.x(), in.y());
    const double outLength = std::hypot(out.x(), out.y());
    const double cross = in.x() * out.y() - in.y() * out.x();
    if (radius <= 0 || inLength == 0 || outLength == 0 || std::abs(cross) < 1e-12) {
        path.lineTo(corner);
        return;
    }
    const QPointF inUnit = in / inLength;
    const QPointF outUnit = out / outLength;
    const double turn = std::acos(std::clamp(inUnit.x() * outUnit.x() + inUnit.y() * outUnit.y(), -1.0, 1.0));
    const double reach = radius * std::tan(turn / 2);
    const QPointF start = corner - inUnit * reach;
    const QPointF end = corner + outUnit * reach;
    // The centre lies off the incoming line, on the side the path turns to.
    const double sideSign = cross > 0 ? 1.0 : -1.0;
    const QPointF normal(-inUnit.y() * sideSign, inUnit.x() * sideSign);
    const QPointF centre = start + normal * radius;
    // Qt measures angles counter-clockwise as seen on screen, where y grows downwards.
    const auto angleOf = [&](QPointF point) {
        return std::atan2(-(point.y() - centre.y()), point.x() - centre.x()) * 180.0 / std::numbers::pi;
    };
    double sweep = angleOf(end) - angleOf(start);
    while (sweep > 180) sweep -= 360;
    while (sweep < -180) sweep += 360;
    path.lineTo(start);
    path.arcTo(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), angleOf(start), sweep);
}

}  // namespace

QPainterPath BubbleShape::trailingPath(const QSizeF& size, bool hasTail) {
    const double w = size.width();
    const double h = size.height();
    const double bw = std::max(0.0, w - tailWidth);
    const double r = std::min(bw / 2, std::min(h / 2, maxCornerRadius));
    const bool drawsTail = hasTail && bw > 2 * r;

    QPainterPath path;
    path.moveTo(r, 0);
    path.lineTo(bw - r, 0);
    tangentArc(path, {bw, 0}, {bw, h}, r);
    if (drawsTail) {
        path.lineTo(bw, std::max(r, h - 18));
        path.cubicTo(QPointF(bw, h - 4), QPointF(w - 1.5, h - 0.3), QPointF(w, h));
        path.cubicTo(QPointF(w - 3.5, h + 0.4), QPointF(bw - 2, h - 0.6), QPointF(bw - 6, h - 2.6));
        path.cubicTo(QPointF(bw - 9, h - 0.4), QPointF(bw - 12, h), QPointF(std::max(r, bw - 16), h));
    } else {
        path.lineTo(bw, h - r);
        tangentArc(path, {bw, h}, {0, h}, r);
    }
    path.lineTo(r, h);
    tangentArc(path, {0, h}, {0, 0}, r);
    path.lineTo(0, r);
    tangentArc(path, {0, 0}, {w, 0}, r);
    path.closeSubpath();
    return path;
}

QPainterPath BubbleShape::path(const QRectF& rect) const {
    QPainterPath outline = trailingPath(rect.size(), hasTail_);
    QTransform place;
    place.translate(rect.x(), rect.y());
    if (side_ == Side::leading) {
        place.translate(rect.width(), 0);
        place.scale(-1, 1);
    }
    return place.map(outline);
}

BubbleStyle::Role BubbleStyle::roleFor(bool isFromMe, std::string_view service) {
    if (!isFromMe) return Role::received;
    std::string lowered(service);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered == "sms" || lowered == "rcs" ? Role::sentSMS : Role::sentIMessage;
}

QColor BubbleStyle::fill(bool increasedContrast, bool dark) const {
    switch (role_) {
    case Role::sentIMessage: return increasedContrast ? QColor(10, 122, 255) : tokenColor(ColorToken::bubbleIMessage, dark);
    case Role::sentSMS: return increasedContrast ? QColor(48, 209, 88) : tokenColor(ColorToken::bubbleSMS, dark);
    case Role::received:
    case Role::retracted:
    case Role::warning: return tokenColor(ColorToken::bubbleReceived, dark);
    }
    return tokenColor(ColorToken::bubbleReceived, dark);
}

QColor BubbleStyle::text(bool dark) const {
    switch (role_) {
    case Role::sentIMessage: return tokenColor(ColorToken::bubbleIMessageText, dark);
    case Role::sentSMS: return tokenColor(ColorToken::bubbleSMSText, dark);
    case Role::received: return tokenColor(ColorToken::bubbleReceivedText, dark);
    case Role::retracted: return tokenColor(ColorToken::bubbleRetractedText, dark);
    case Role::warning: return tokenColor(ColorToken::warningTint, dark);
    }
    return tokenColor(ColorToken::bubbleReceivedText, dark);
}

QColor BubbleStyle::searchHitText(bool dark) const {
    // The mark is a translucent yellow over the bubble: in the light appearance it turns every
    // bubble pale, where white text does not read, so hits take the dark label colour there.
    if (!dark) return tokenColor(ColorToken::bubbleReceivedText, false);
    return text(dark);
}

QColor BubbleStyle::link(bool dark) const {
    if (role_ == Role::sentIMessage) return tokenColor(ColorToken::bubbleIMessageText, dark);
    if (role_ == Role::sentSMS) return tokenColor(ColorToken::bubbleSMSText, dark);
    return tokenColor(ColorToken::mereViolet, dark);
}

namespace BubbleBackground {

Stroke stroke(BubbleStyle::Role role, bool dashed, bool increasedContrast, bool differentiateWithoutColor) {
    if (dashed) return Stroke::dashed;
    if (increasedContrast) return Stroke::primary;
    if (differentiateWithoutColor && BubbleStyle::isSent(role)) return Stroke::brand;
    return Stroke::none;
}

QColor selectionWash(bool dark) {
    QColor wash = dark ? QColor(Qt::white) : QColor(Qt::black);
    wash.setAlphaF(0.14f);
    return wash;
}

}  // namespace BubbleBackground

namespace WidthCap {

double offeredWidth(double max, std::optional<double> offered) { return offered ? std::min(max, *offered) : max; }

}  // namespace WidthCap

}  // namespace cobaltmere::app
