/*
 * Measures and paints the bubbles that hold text: the ordinary one, and the one that warns of an
 * unreadable body and can open a preview of its raw bytes. Both share one routine for the
 * background, which sees to fill, selection and outline. measure must run before paint, linkAt,
 * click or toolTipAt, since it alone works out the origins and rectangles those read. In the
 * warning bubble a click, or an answer from the reader of raw bytes, changes only the state; the
 * layout follows at the next measure.
 */
#include "Views/Transcript/TextBubble.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace cobaltmere::app {
namespace {

constexpr double kWarningSpacing = 6;
constexpr double kSymbolGap = 4;

// Symbols scale with the text: a font whose lines are 17 high gives 16.15, rounded to a 16-point
// symbol. Whole numbers matter because painting passes the size on as an int.
double symbolSizeFor(const QFont& font) { return std::round(QFontMetricsF(font).height() * 0.95); }

}  // namespace

// Layers are painted back to front on one outline: fill, wash, then stroke, so the wash never
// tints the stroke. The painter's state is saved before them and restored after.
void paintBubbleBackground(QPainter& painter, const QRectF& rect, BubbleStyle style, BubbleShape::Side side,
                           bool hasTail, bool isSelected, bool dashed, const PieceContext& context) {
    const bool dark = context.dark();
    const bool contrast = context.accessibility.increasedContrast;
    // Bubbles of a transcript come in few sizes; their outline is worked out once per size.
    thread_local std::map<std::tuple<double, double, bool, bool>, QPainterPath> outlines;
    // The key holds size, side and tail but not the position, so bubbles of equal size share an
    // outline wherever they stand.
    const auto key = std::make_tuple(rect.width(), rect.height(), side == BubbleShape::Side::leading, hasTail);
    auto found = outlines.find(key);
    if (found == outlines.end()) {
        // Emptying the whole cache once it is past 512 outlines bounds its memory, at the price of
        // working some out again.
        if (outlines.size() > 512) outlines.clear();
        found = outlines.emplace(key, BubbleShape(side, hasTail).path(QRectF(QPointF(0, 0), rect.size()))).first;
    }
    const QPainterPath outline = found->second.translated(rect.topLeft());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(outline, style.fill(contrast, dark));
    if (isSelected) painter.fillPath(outline, BubbleBackground::selectionWash(dark));
    QPen pen(Qt::NoPen);
    switch (BubbleBackground::stroke(style.role(), dashed, contrast, context.accessibility.differentiateWithoutColor)) {
    case BubbleBackground::Stroke::none:
        break;
    case BubbleBackground::Stroke::dashed: {
        QColor colour = MessageRowStyle::secondary(context.palette);
        colour.setAlphaF(colour.alphaF() * 0.7);
        pen = QPen(colour, 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        // Dash lengths count in pen widths; at width 1 that is 4 points drawn, 3 left out.
        pen.setDashPattern({4, 3});
        break;
    }
    case BubbleBackground::Stroke::primary:
        pen = QPen(MessageRowStyle::primary(context.palette), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        break;
    case BubbleBackground::Stroke::brand:
        pen = QPen(tokenColor(ColorToken::mereViolet, dark), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        break;
    }
    if (pen.style() != Qt::NoPen) {
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(outline);
    }
    painter.restore();
}

TextBubble::TextBubble(BubbleStyle style, BubbleShape::Side side, bool hasTail, bool isSelected, bool dashed,
                       std::unique_ptr<BubbleText> text, QString symbol)
    : style_(style), side_(side), hasTail_(hasTail), isSelected_(isSelected), dashed_(dashed), text_(std::move(text)),
      symbol_(std::move(symbol)) {}

// Text gets what is left of maxWidth after the insets, the tail's room and the symbol. With a
// maxWidth of 300 and no symbol that is 300 - 30 = 270. The base font is not used, as the text's
// document brings its own.
QSizeF TextBubble::measure(double maxWidth, const QFont& /*base*/) {
    const double chrome = 2 * horizontalInset + BubbleShape::tailWidth;
    symbolSize_ = symbol_.isEmpty() ? 0 : symbolSizeFor(text_->document().defaultFont());
    const double symbolRoom = symbol_.isEmpty() ? 0 : symbolSize_ + kSymbolGap;
    const QSizeF content = text_->layout(std::max(1.0, maxWidth - chrome - symbolRoom));
    const double contentWidth = content.width() + symbolRoom;
    const double width = std::max(minimumWidth, contentWidth + chrome);
    size_ = QSizeF(width, content.height() + 2 * verticalInset);
    // The content is centred in the room the insets leave it; the tail's 6 points are on the
    // bubble's side whether or not a tail is drawn.
    const double leftRoom = side_ == BubbleShape::Side::leading ? BubbleShape::tailWidth + horizontalInset : horizontalInset;
    const double room = width - chrome;
    // A text 10 wide needs 40 and so gets the minimum 50; room is 20, the slack on each side 5,
    // and the origin 18 + 5 = 23 on the leading side or 12 + 5 = 17 on the other. symbolRoom moves
    // the text right to leave the symbol its place, and rounding keeps the start on a whole point.
    textOrigin_ = QPointF(std::round(leftRoom + (room - contentWidth) / 2 + symbolRoom), verticalInset);
    return size_;
}

void TextBubble::paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const {
    paintBubbleBackground(painter, rect, style_, side_, hasTail_, isSelected_, dashed_, context);
    if (!symbol_.isEmpty()) {
        const double lineHeight = QFontMetricsF(text_->document().defaultFont()).height();
        // The symbol is placed backwards from the text's origin and is one line high, so it stands
        // beside the first line of a longer text.
        const QRectF symbolRect(rect.left() + textOrigin_.x() - kSymbolGap - symbolSize_, rect.top() + textOrigin_.y(),
                                symbolSize_, lineHeight);
        MessageRowStyle::paintSymbol(painter, symbolRect, symbol_, static_cast<int>(symbolSize_),
                                     style_.text(context.dark()));
    }
    QColor selection = context.palette.color(QPalette::Highlight);
    selection.setAlphaF(0.45);
    text_->paint(painter, rect.topLeft() + textOrigin_, selection);
}

QString TextBubble::linkAt(QPointF point) const { return text_->anchorAt(point - textOrigin_); }

WarningBubble::WarningBubble(QString text, BubbleShape::Side side, bool hasTail, bool isSelected,
                             std::function<void()> readRaw)
    : text_(std::move(text)), side_(side), hasTail_(hasTail), isSelected_(isSelected), readRaw_(std::move(readRaw)) {}

QString WarningBubble::failureText() { return QStringLiteral("The raw bytes could not be read."); }
QString WarningBubble::retryText() { return QStringLiteral("Try Again"); }

QString WarningBubble::shownRawText() const {
    switch (rawState_) {
    case RawState::notRead:
    case RawState::reading:
        return QStringLiteral("Reading");
    case RawState::shown:
        return raw_;
    case RawState::failed:
        return failureText();
    }
    return {};
}

// Stacks the rows downwards, with height as the running total. For a label 17 high and a caption
// line of 14, the disclosure starts at 7 + 17 + 6 = 30, height grows to 37, and the open raw text
// starts at 7 + 37 + 6 = 50. base is kept because paint is handed no font.
QSizeF WarningBubble::measure(double maxWidth, const QFont& base) {
    base_ = base;
    const double chrome = 2 * TextBubble::horizontalInset + BubbleShape::tailWidth;
    // Very narrow views still get 40 points of content, so the bubble can then be wider than
    // maxWidth.
    const double available = std::max(40.0, maxWidth - chrome);
    const QFont bodyFont = MessageRowStyle::body(base);
    const QFontMetricsF bodyMetrics(bodyFont);
    const double symbol = symbolSizeFor(bodyFont);
    const QRectF label = bodyMetrics.boundingRect(QRectF(0, 0, available - symbol - kSymbolGap, 1e6),
                                                  Qt::TextWordWrap, text_);
    double width = std::ceil(label.width()) + symbol + kSymbolGap;
    double height = std::max(bodyMetrics.height(), std::ceil(label.height()));
    // Cleared first because a valid rectangle is what tells paint, click and toolTipAt that a row
    // is there; a stale one would leave a closed row drawn and clickable.
    disclosureRect_ = retryRect_ = rawRect_ = QRectF();
    const double left = side_ == BubbleShape::Side::leading ? BubbleShape::tailWidth + TextBubble::horizontalInset
                                                          : TextBubble::horizontalInset;
    if (readRaw_) {
        const QFontMetricsF captionMetrics(MessageRowStyle::caption(base));
        const double disclosureWidth = captionMetrics.height() + 4 + captionMetrics.horizontalAdvance(QStringLiteral("Show raw"));
        disclosureRect_ = QRectF(left, TextBubble::verticalInset + height + kWarningSpacing, std::ceil(disclosureWidth),
                                 std::ceil(captionMetrics.height()));
        width = std::max(width, disclosureRect_.width());
        height += kWarningSpacing + disclosureRect_.height();
        if (isShowingRaw_) {
            const QFontMetricsF rawMetrics(MessageRowStyle::monospacedCaption(base));
            const QRectF raw = rawMetrics.boundingRect(QRectF(0, 0, available, 1e6), Qt::TextWordWrap, shownRawText());
            rawRect_ = QRectF(left, TextBubble::verticalInset + height + kWarningSpacing, std::ceil(raw.width()),
                              std::ceil(raw.height()));
            width = std::max(width, rawRect_.width());
            height += kWarningSpacing + rawRect_.height();
            if (rawState_ == RawState::failed) {
                const QFontMetricsF captionMetrics(MessageRowStyle::caption(base));
                retryRect_ = QRectF(left, TextBubble::verticalInset + height + kWarningSpacing,
                                    std::ceil(captionMetrics.horizontalAdvance(retryText())) + 2,
                                    std::ceil(captionMetrics.height()));
                width = std::max(width, retryRect_.width());
                height += kWarningSpacing + retryRect_.height();
            }
        }
    }
    // Rows may ask for more than there is room for, such as a word too long to break; the content
    // is then held to the available width.
    contentWidth_ = std::min(available, width);
    // The raw preview stretches to the full width of the content.
    if (rawRect_.isValid()) rawRect_.setWidth(contentWidth_);
    size_ = QSizeF(std::max(TextBubble::minimumWidth, contentWidth_ + chrome), height + 2 * TextBubble::verticalInset);
    return size_;
}

void WarningBubble::paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const {
    paintBubbleBackground(painter, rect, BubbleStyle(BubbleStyle::Role::warning), side_, hasTail_, isSelected_, false,
                          context);
    const bool dark = context.dark();
    const QColor warning = tintedTextColor(ColorToken::warningTint, dark);
    const QColor secondary = MessageRowStyle::secondary(context.palette);
    const double left = side_ == BubbleShape::Side::leading ? BubbleShape::tailWidth + TextBubble::horizontalInset
                                                          : TextBubble::horizontalInset;
    const QFont bodyFont = MessageRowStyle::body(base_);
    const double symbol = symbolSizeFor(bodyFont);
    const double lineHeight = QFontMetricsF(bodyFont).height();
    painter.save();
    MessageRowStyle::paintSymbol(painter,
                                 QRectF(rect.left() + left, rect.top() + TextBubble::verticalInset, symbol, lineHeight),
                                 QStringLiteral("text.badge.xmark"), static_cast<int>(symbol), warning);
    painter.setFont(bodyFont);
    painter.setPen(warning);
    const QRectF labelRect(rect.left() + left + symbol + kSymbolGap, rect.top() + TextBubble::verticalInset,
                           contentWidth_ - symbol - kSymbolGap, 1e6);
    painter.drawText(labelRect, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text_);
    if (disclosureRect_.isValid()) {
        const QRectF disclosure = disclosureRect_.translated(rect.topLeft());
        const double chevron = disclosure.height();
        painter.save();
        // The origin moves to the chevron's middle so that the quarter turn for the open state
        // spins it in place; the inner restore undoes both before the words are drawn.
        painter.translate(disclosure.left() + chevron / 2, disclosure.center().y());
        if (isShowingRaw_) painter.rotate(90);
        MessageRowStyle::paintSymbol(painter, QRectF(-chevron / 2, -chevron / 2, chevron, chevron),
                                     QStringLiteral("chevron.right"), static_cast<int>(chevron * 0.7), secondary);
        painter.restore();
        painter.setFont(MessageRowStyle::caption(base_));
        painter.setPen(secondary);
        painter.drawText(disclosure.adjusted(chevron + 4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("Show raw"));
    }
    if (rawRect_.isValid()) {
        painter.setFont(MessageRowStyle::monospacedCaption(base_));
        painter.setPen(secondary);
        painter.drawText(rawRect_.translated(rect.topLeft()), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                         shownRawText());
    }
    if (retryRect_.isValid()) {
        QFont font = MessageRowStyle::caption(base_);
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(tokenColor(ColorToken::mereViolet, dark));
        painter.drawText(retryRect_.translated(rect.topLeft()), Qt::AlignLeft | Qt::AlignVCenter, retryText());
    }
    painter.restore();
}

// A true result means the state changed, and the bubble has to be measured and painted again for
// it to show. The retry text reacts within its own rectangle only.
bool WarningBubble::click(QPointF point) {
    if (retryRect_.isValid() && retryRect_.contains(point)) {
        // Set before the call, so an owner that answers straight from readRaw_ has its answer kept
        // rather than overwritten.
        rawState_ = RawState::reading;
        if (readRaw_) readRaw_();
        return true;
    }
    // The target is a little larger than what is drawn; at 3 points down it still ends halfway
    // through the 6-point gap to the next row.
    if (!disclosureRect_.isValid() || !disclosureRect_.adjusted(-4, -3, 4, 3).contains(point)) return false;
    // Closing and reopening leaves a failed state as it is; just the retry text asks again.
    isShowingRaw_ = !isShowingRaw_;
    // The bytes are read once, on the first opening; opening again shows what was read.
    if (isShowingRaw_ && rawState_ == RawState::notRead) {
        rawState_ = RawState::reading;
        if (readRaw_) readRaw_();
    }
    return true;
}

QString WarningBubble::toolTipAt(QPointF point) const {
    if (disclosureRect_.isValid() && disclosureRect_.contains(point))
        return isShowingRaw_ ? QStringLiteral("Hide the raw bytes") : QStringLiteral("Show the raw bytes the archive kept");
    return {};
}

void WarningBubble::rawArrived(QString preview) {
    raw_ = std::move(preview);
    rawState_ = RawState::shown;
}

void WarningBubble::rawFailed() { rawState_ = RawState::failed; }

// A read under way is carried over as reading, so opening does not start a second one, and the
// answer must then go to this bubble. Rectangles are not copied; measure works them out afresh.
void WarningBubble::adoptStateOf(const WarningBubble& earlier) {
    isShowingRaw_ = earlier.isShowingRaw_;
    rawState_ = earlier.rawState_;
    raw_ = earlier.raw_;
}

}  // namespace cobaltmere::app
