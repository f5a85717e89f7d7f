/*
 * Measures and paints the cards, captions and widget holders that stand in for ordinary text
 * bubbles, and chooses which of them a message gets. A piece is measured first: `measure` keeps
 * the base font, and for cards the size, because `paint` and the hit tests are given neither. Both
 * steps wrap the same text at the same width, so the painted lines fill the height that was
 * measured. `MessageKindView::pieces` switches on the message's presentation and returns nothing
 * for the kinds the bubble view draws itself.
 */
#include "Views/Transcript/MessageKindView.h"

#include "Archive/Reader/MessageWording.h"
#include "Views/Attachments/AttachmentViewFactory.h"
#include "Views/Transcript/BubbleText.h"
#include "Views/Transcript/TextBubble.h"
#include "Views/Transcript/TranscriptFormat.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {
namespace {

// The empty strip beside a card on the message's own side. `measure` adds it to the card's width
// and painting takes it off again, so both must use the same value.
constexpr double kOuterPadding = 6;
constexpr double kCardRadius = 16;

QString kindFromUTF8(const std::string& text) { return QString::fromStdString(text); }

// The rounded card's outline stroked inside its border: stronger on the selected row.
void paintCardOutline(QPainter& painter, const QRectF& card, bool isSelected, const PieceContext& context) {
    QColor outline = MessageRowStyle::primary(context.palette);
    outline.setAlphaF(isSelected ? 0.35 : 0.06);
    // The pen is 1 wide and centred on its path, so the path runs half a point inside the card.
    // The radius shrinks by the same half, to 15.5, which keeps the stroke parallel to the filled
    // corner.
    painter.setPen(QPen(outline, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius - 0.5, kCardRadius - 0.5);
}

// Up to `maxLines` lines of `text` in `width`; the last line cut in the middle when more is left.
QStringList wrappedLines(const QString& text, const QFont& font, double width, int maxLines, Qt::TextElideMode elide) {
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption option;
    // A long word or address without a break point is split anywhere, rather than running out past
    // the card's edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (lines.size() < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // True on the last permitted line when text is left after it. With two lines allowed, a
        // second line that starts at 30 and holds 25 characters of an 80-character text ends at
        // 55, so everything from 30 on is shortened to fit. `elide` decides where the dots go.
        if (lines.size() == maxLines - 1 && line.textStart() + line.textLength() < text.size()) {
            // Takes the whole remainder, not just this line's share, so that a middle cut can show
            // the true end of the text. `simplified` turns line breaks into spaces, because the
            // result is drawn as one line.
            const QString rest = text.mid(line.textStart()).simplified();
            lines << QFontMetricsF(font).elidedText(rest, elide, width);
        } else {
            // Drops the space at which the line was broken, which would otherwise count in the
            // drawn text.
            lines << text.mid(line.textStart(), line.textLength()).trimmed();
        }
    }
    layout.endLayout();
    return lines;
}

}  // namespace

ChipBubble::ChipBubble(QString symbol, QString title, QString detail, bool isFromMe, bool isSelected)
    : symbol_(std::move(symbol)), title_(std::move(title)), detail_(std::move(detail)), isFromMe_(isFromMe),
      isSelected_(isSelected) {}

// The card sizes itself from its texts and ignores the offered width. The base font is kept
// because `paint` derives its fonts from it, so a measure must come before the first paint.
QSizeF ChipBubble::measure(double /*maxWidth*/, const QFont& base) {
    base_ = base;
    QFont titleFont = MessageRowStyle::callout(base);
    titleFont.setWeight(QFont::DemiBold);
    const QFont detailFont = MessageRowStyle::caption(base);
    const double textWidth = std::max(QFontMetricsF(titleFont).horizontalAdvance(title_),
                                      QFontMetricsF(detailFont).horizontalAdvance(detail_));
    // 12 margin, 28 symbol, 8 gap and 12 margin make 60 besides the text. A text 150.2 wide gives
    // a card of 211; one 100 wide gives 160 and is raised to 180; one 400 wide is held at 300 and
    // has to be shortened.
    const double cardWidth = std::clamp(std::ceil(12 + 28 + 8 + textWidth + 12), 180.0, 300.0);
    // The 60 is the same sum as above, which leaves the text width that `paint` works out from the
    // card's edges. Were the two to differ, the detail could wrap into another number of lines
    // than the height allows for.
    const QStringList detailLines = wrappedLines(detail_, detailFont, cardWidth - 60, 2, Qt::ElideRight);
    // The title's line, 1 point of space and the detail's lines. At least one detail line is
    // counted, so the card keeps its height even if wrapping yields none.
    const double textHeight = QFontMetricsF(titleFont).height() + 1 +
                              QFontMetricsF(detailFont).lineSpacing() * std::max<qsizetype>(1, detailLines.size());
    // Short texts still get 24 points, with 18 of vertical padding on top: a text 20 high makes a
    // card of 42.
    size_ = QSizeF(cardWidth + kOuterPadding, std::ceil(std::max(textHeight, 24.0) + 18));
    return size_;
}

void ChipBubble::paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const {
    // Takes the outer strip off again, on the right for the owner's messages and on the left for
    // received ones.
    const QRectF card = isFromMe_ ? rect.adjusted(0, 0, -kOuterPadding, 0) : rect.adjusted(kOuterPadding, 0, 0, 0);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokenColor(ColorToken::bubbleReceived, context.dark()));
    painter.drawRoundedRect(card, kCardRadius, kCardRadius);
    paintCardOutline(painter, card, isSelected_, context);
    const QColor secondary = MessageRowStyle::secondary(context.palette);
    MessageRowStyle::paintSymbol(painter, QRectF(card.left() + 12, card.top(), 28, card.height()), symbol_, 22, secondary);
    QFont titleFont = MessageRowStyle::callout(base_);
    titleFont.setWeight(QFont::DemiBold);
    const QFont detailFont = MessageRowStyle::caption(base_);
    const double textLeft = card.left() + 12 + 28 + 8;
    const double textWidth = card.right() - 12 - textLeft;
    // Wrapped again here, since `measure` keeps only the size. The font and width match, so the
    // lines do too.
    const QStringList detailLines = wrappedLines(detail_, detailFont, textWidth, 2, Qt::ElideRight);
    const double titleHeight = QFontMetricsF(titleFont).height();
    const double detailHeight = QFontMetricsF(detailFont).lineSpacing() * std::max<qsizetype>(1, detailLines.size());
    // Centres title and detail as one block. In a card 60 high, with a title of 15 and detail
    // lines of 26, the block starts (60 - 15 - 1 - 26) / 2 = 9 points below the top.
    double y = card.top() + (card.height() - titleHeight - 1 - detailHeight) / 2;
    painter.setFont(titleFont);
    painter.setPen(MessageRowStyle::primary(context.palette));
    painter.drawText(QRectF(textLeft, y, textWidth, titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(titleFont).elidedText(title_, Qt::ElideRight, textWidth));
    y += titleHeight + 1;
    painter.setFont(detailFont);
    painter.setPen(secondary);
    for (const QString& line : detailLines) {
        painter.drawText(QRectF(textLeft, y, textWidth, QFontMetricsF(detailFont).lineSpacing()),
                         Qt::AlignLeft | Qt::AlignVCenter, line);
        y += QFontMetricsF(detailFont).lineSpacing();
    }
    painter.restore();
}

LinkCard::LinkCard(QString url, QString text, bool isFromMe, bool isSelected)
    : url_(std::move(url)), text_(std::move(text)), isFromMe_(isFromMe), isSelected_(isSelected) {}

// An address in which QUrl finds no host, such as a bare relative path, is shown whole, so the
// header does not stay blank.
QString LinkCard::hostText(const QString& url) {
    const QUrl parsed(url);
    const QString host = parsed.host(QUrl::FullyDecoded);
    return host.isEmpty() ? url : host;
}

// The width is fixed, 280 plus the 6 of outer padding. `size_` and `headerHeight_` are kept for
// `cardRect` and `paint`, which are right only after a measure.
QSizeF LinkCard::measure(double /*maxWidth*/, const QFont& base) {
    base_ = base;
    QFont hostFont = MessageRowStyle::callout(base);
    hostFont.setWeight(QFont::DemiBold);
    headerHeight_ = std::ceil(std::max(QFontMetricsF(hostFont).height(), 20.0) + 20);
    const QFont bodyFont = MessageRowStyle::caption(base);
    // 12 points of margin on each side leave 256 for the text. The cut falls in the middle, so
    // that the end of a long address stays readable.
    const QStringList lines = wrappedLines(text_, bodyFont, width - 24, 2, Qt::ElideMiddle);
    const double bodyHeight = QFontMetricsF(bodyFont).lineSpacing() * std::max<qsizetype>(1, lines.size()) + 16;
    size_ = QSizeF(width + kOuterPadding, headerHeight_ + std::ceil(bodyHeight));
    return size_;
}

// The card without its outer strip, in the piece's own coordinates. Painting and both hit tests go
// through it, so what is drawn and what can be clicked stay the same.
QRectF LinkCard::cardRect() const {
    return QRectF(isFromMe_ ? 0 : kOuterPadding, 0, width, size_.height());
}

void LinkCard::paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const {
    const QRectF card = cardRect().translated(rect.topLeft());
    const bool dark = context.dark();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(card, kCardRadius, kCardRadius);
    painter.fillPath(clip, tokenColor(ColorToken::bubbleReceived, dark));
    // An inner save of its own, so that the rounded clip ends with the header wash. The wash is a
    // plain rectangle and would show square corners without the clip, while the outline and texts
    // after it need none.
    painter.save();
    painter.setClipPath(clip);
    QColor headerWash = MessageRowStyle::primary(context.palette);
    headerWash.setAlphaF(0.05);
    painter.fillRect(QRectF(card.left(), card.top(), card.width(), headerHeight_), headerWash);
    painter.restore();
    paintCardOutline(painter, card, isSelected_, context);

    QFont hostFont = MessageRowStyle::callout(base_);
    hostFont.setWeight(QFont::DemiBold);
    const QRectF symbolRect(card.left() + 12, card.top(), 20, headerHeight_);
    MessageRowStyle::paintSymbol(painter, symbolRect, QStringLiteral("safari"), 18, tokenColor(ColorToken::mereViolet, dark));
    const double hostLeft = symbolRect.right() + 6;
    const double hostWidth = card.right() - 12 - hostLeft;
    painter.setFont(hostFont);
    painter.setPen(MessageRowStyle::primary(context.palette));
    painter.drawText(QRectF(hostLeft, card.top(), hostWidth, headerHeight_), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(hostFont).elidedText(hostText(url_), Qt::ElideRight, hostWidth));

    const QFont bodyFont = MessageRowStyle::caption(base_);
    painter.setFont(bodyFont);
    painter.setPen(MessageRowStyle::secondary(context.palette));
    double y = card.top() + headerHeight_ + 8;
    // Must repeat the font, width, line limit and cut used in `measure`, or the lines no longer
    // fit the height reserved for them.
    for (const QString& line : wrappedLines(text_, bodyFont, width - 24, 2, Qt::ElideMiddle)) {
        const double lineHeight = QFontMetricsF(bodyFont).lineSpacing();
        painter.drawText(QRectF(card.left() + 12, y, width - 24, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += lineHeight;
    }
    painter.restore();
}

// An empty string means no link here; the row then shows no hand cursor and opens nothing. The
// strip beside the card falls outside and does not react.
QString LinkCard::linkAt(QPointF point) const { return cardRect().contains(point) ? url_ : QString(); }
QString LinkCard::toolTipAt(QPointF point) const { return cardRect().contains(point) ? url_ : QString(); }

SystemCaption::SystemCaption(QString text, QString toolTip) : text_(std::move(text)), toolTip_(std::move(toolTip)) {}

// Claims the full offered width, since the text is centred within it. The huge height in the
// bounds lets the text wrap into as many lines as it needs, and the 4 added are the 2 above and 2
// below that `paint` leaves free.
QSizeF SystemCaption::measure(double maxWidth, const QFont& base) {
    base_ = base;
    const QFontMetricsF metrics(MessageRowStyle::caption(base));
    const QRectF bounds =
        metrics.boundingRect(QRectF(0, 0, maxWidth, 1e6), Qt::TextWordWrap | Qt::AlignHCenter, text_);
    return QSizeF(maxWidth, std::ceil(bounds.height()) + 4);
}

void SystemCaption::paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const {
    painter.save();
    painter.setFont(MessageRowStyle::caption(base_));
    painter.setPen(MessageRowStyle::secondary(context.palette));
    painter.drawText(rect.adjusted(0, 2, 0, -2), Qt::TextWordWrap | Qt::AlignHCenter | Qt::AlignTop, text_);
    painter.restore();
}

// Holds the widget without owning it; the widget's parent deletes it. It must not be null, since
// measuring asks it for its size hint.
WidgetPiece::WidgetPiece(QWidget* widget, bool isFromMe, double sidePadding)
    : widget_(widget), isFromMe_(isFromMe), sidePadding_(sidePadding) {}

// A widget without a size hint answers -1 by -1, so the hint is raised to at least 1 by 1 to keep
// the piece's size positive.
QSizeF WidgetPiece::measure(double /*maxWidth*/, const QFont& /*base*/) {
    const QSize hint = widget_->sizeHint().expandedTo(QSize(1, 1));
    return QSizeF(hint.width() + sidePadding_, hint.height());
}

// Puts the padding on the message's own side. With a piece from 100 to 306, a hint 200 wide and a
// padding of 6, a sent widget stands at 306 - 6 - 200 = 100 and a received one at 106. It asks for
// the hint again, so a hint that changed since `measure` needs a new layout.
QRectF WidgetPiece::widgetRect(const QRectF& pieceRect) const {
    const QSize hint = widget_->sizeHint().expandedTo(QSize(1, 1));
    const double x = isFromMe_ ? pieceRect.right() - sidePadding_ - hint.width() : pieceRect.left() + sidePadding_;
    return QRectF(x, pieceRect.top(), hint.width(), hint.height());
}

namespace MessageKindView {

// `parent` must not be null: the unsent bubble takes its font and palette from it, and the
// attachment views are made as its children.
std::vector<std::unique_ptr<BubblePiece>> pieces(const archive::TranscriptMessage& message, RunPosition position,
                                                 bool isSelected, AttachmentViewFactory& factory, QWidget* parent) {
    std::vector<std::unique_ptr<BubblePiece>> result;
    // A run of messages shows its tail at its end, so only the last one, or one standing alone,
    // may have it.
    const bool mayHaveTail = position == RunPosition::last || position == RunPosition::alone;
    const auto side = message.isFromMe ? BubbleShape::Side::trailing : BubbleShape::Side::leading;
    const std::vector<archive::AttachmentInfo> shown = message.shownAttachments();
    const QString service = kindFromUTF8(message.service);
    const auto chip = [&](const char* symbol, QString title, QString detail) {
        result.push_back(std::make_unique<ChipBubble>(QString::fromLatin1(symbol), std::move(title), std::move(detail),
                                                      message.isFromMe, isSelected));
    };
    switch (presentationOf(message)) {
    case MessagePresentation::unsent: {
        // Font and colours are fixed in the text when it is made, which is why the row builds its
        // pieces again on a change of font or palette. Links take the text's own colour and so do
        // not stand out.
        BubbleText::Style style;
        style.font = MessageRowStyle::body(parent->font());
        style.text = tokenColor(ColorToken::bubbleRetractedText, parent->palette());
        style.link = style.text;
        style.italic = true;
        const QString sentence = kindFromUTF8(archive::MessageWording::unsent(message));
        auto text = std::make_unique<BubbleText>(sentence.toStdU16String(), style,
                                                 std::span<const search::FTSQuerySanitizer::HighlightTerm>());
        result.push_back(std::make_unique<TextBubble>(BubbleStyle(BubbleStyle::Role::retracted), side, mayHaveTail,
                                                      isSelected, true, std::move(text), QStringLiteral("trash.slash")));
        break;
    }
    case MessagePresentation::system: {
        const QString help = message.system
                                 ? QStringLiteral("Group event, item type %1").arg(message.system->itemType)
                                 : QStringLiteral("Group event");
        result.push_back(std::make_unique<SystemCaption>(kindFromUTF8(archive::MessageWording::system(message)), help));
        break;
    }
    case MessagePresentation::orphanTapback:
        result.push_back(std::make_unique<SystemCaption>(kindFromUTF8(archive::MessageWording::orphanTapback(message)), QString()));
        break;
    case MessagePresentation::app:
        chip("app.dashed", message.appName ? kindFromUTF8(*message.appName) : QStringLiteral("App"),
             TranscriptFormat::appUnavailable());
        break;
    case MessagePresentation::location: {
        // An empty text counts as none, so the card falls back on its fixed wording instead of a
        // blank line.
        const bool hasText = message.text && !message.text->empty();
        chip("mappin.and.ellipse", QStringLiteral("Location"),
             hasText ? QString::fromStdU16String(*message.text) : QStringLiteral("Shared a location"));
        break;
    }
    case MessagePresentation::audio:
        // Without an attachment to show, the result stays empty and the message gets no piece at
        // all. With several, the first alone is shown, and no side padding is added.
        if (!shown.empty()) {
            QWidget* bar = factory.audioMessage(shown.front(), message.isFromMe, service, mayHaveTail, isSelected, parent);
            result.push_back(std::make_unique<WidgetPiece>(bar, message.isFromMe, 0));
        }
        break;
    case MessagePresentation::sticker:
        // Unlike an audio message, a sticker without its file still gets a card that says so.
        if (shown.empty()) {
            chip("face.smiling", QStringLiteral("Sticker"), QStringLiteral("Not in the archive"));
        } else {
            QWidget* sticker = factory.sticker(shown.front(), 96, parent);
            result.push_back(std::make_unique<WidgetPiece>(sticker, message.isFromMe, 0));
        }
        break;
    // Listed by name and without a default, so that compilers which check switches can point out a
    // new presentation that has no case here.
    case MessagePresentation::content:
    case MessagePresentation::undecodable:
    case MessagePresentation::noBody:
    case MessagePresentation::emptyMessage:
        // The bubble view draws these itself.
        break;
    }
    return result;
}

}  // namespace MessageKindView

}  // namespace cobaltmere::app
