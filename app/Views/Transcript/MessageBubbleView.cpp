/*
 * Builds a transcript message as a vertical stack of pieces, lays it out, paints it and finds the
 * piece at a point. The constructor chooses the pieces once from the message's presentation;
 * layout then measures them and fills rects_, which runs parallel to pieces_ by index. Painting,
 * widget placement and hit testing read those rectangles, so they do nothing until layout has run.
 * Rectangles are relative to the view's own top left corner, and the origin is added when painting
 * or placing widgets.
 */
#include "Views/Transcript/MessageBubbleView.h"

#include "Archive/Reader/MessageWording.h"
#include "Views/Attachments/AttachmentViewFactory.h"
#include "Views/Transcript/BubbleText.h"
#include "Views/Transcript/LinkText.h"
#include "Views/Transcript/MessageKindView.h"
#include "Views/Transcript/TextBubble.h"
#include "Views/Transcript/TranscriptFormat.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {
namespace {

constexpr double kStackSpacing = 2;
constexpr double kAttachmentInset = 6;
constexpr double kDeletedPartInset = 18;

// An empty ending matches every text, so callers must rule it out first.
bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// Text and attachments are matched by different keys: text by its part index, an attachment by
// GUID. The result points into message.deletedParts, so it is good only as long as the message is;
// null means that no deleted part belongs to the segment.
const archive::DeletedPartInfo* deletedPartFor(const archive::TranscriptMessage& message, const MessageSegment& segment) {
    for (const archive::DeletedPartInfo& part : message.deletedParts) {
        const bool namesAttachment = part.attachmentGUID && !part.attachmentGUID->empty();
        if (const MessageSegment::Text* text = segment.text()) {
            // A part that names an attachment is passed over even when its index equals the
            // text's.
            if (part.index == text->index && !namesAttachment) return &part;
        } else if (const archive::AttachmentInfo* attachment = segment.attachment(); attachment && namesAttachment) {
            const std::string& guid = *part.attachmentGUID;
            // The part's GUID may be just the tail of the attachment's: "AB-12" matches "x_AB-12".
            bool matches = attachment->isNamed(guid) || endsWith(attachment->guid, guid);
            for (const std::string& alias : attachment->aliases) matches = matches || endsWith(alias, guid);
            if (matches) return &part;
        }
    }
    return nullptr;
}

DeletedPartMark::DeletedPartMark(QString text, bool isFromMe) : text_(std::move(text)), isFromMe_(isFromMe) {}

// The mark is one line and does not wrap, so the offered width is ignored. With a font height of
// 14 and a text 80 wide the result is 2 * 18 + 14 + 3 + 80 = 133 by 14. The font is kept for
// paint, so measure must run first.
QSizeF DeletedPartMark::measure(double /*maxWidth*/, const QFont& base) {
    base_ = base;
    const QFontMetricsF metrics(MessageRowStyle::caption2(base));
    return QSizeF(std::ceil(2 * kDeletedPartInset + metrics.height() + 3 + metrics.horizontalAdvance(text_)),
                  std::ceil(metrics.height()));
}

// Must use the same distances as measure: in a rectangle 133 wide the text starts at 18 + 14 + 3 =
// 35 and ends 18 before the right edge, which leaves exactly its 80.
void DeletedPartMark::paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const {
    const QFont font = MessageRowStyle::caption2(base_);
    const double symbol = QFontMetricsF(font).height();
    const QColor colour = MessageRowStyle::secondary(context.palette);
    painter.save();
    MessageRowStyle::paintSymbol(painter, QRectF(rect.left() + kDeletedPartInset, rect.top(), symbol, rect.height()),
                                 QStringLiteral("trash"), static_cast<int>(symbol), colour);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(rect.adjusted(kDeletedPartInset + symbol + 3, 0, -kDeletedPartInset, 0),
                     Qt::AlignLeft | Qt::AlignVCenter, text_);
    painter.restore();
}

MessageBubbleView::MessageBubbleView(const archive::TranscriptMessage& message, Inputs inputs,
                                     AttachmentViewFactory& factory, QWidget* parent)
    : isFromMe_(message.isFromMe), inputs_(std::move(inputs)) {
    const MessagePresentation presentation = presentationOf(message);
    switch (presentation) {
    case MessagePresentation::content:
    case MessagePresentation::undecodable:
    case MessagePresentation::noBody:
    case MessagePresentation::emptyMessage:
        buildContent(message, factory, parent);
        break;
    default:
        pieces_ = MessageKindView::pieces(message, inputs_.position, inputs_.isSelected, factory, parent);
        break;
    }
}

// The attachment views belong to the row, which keeps them across rebuilds.
MessageBubbleView::~MessageBubbleView() = default;

void MessageBubbleView::buildContent(const archive::TranscriptMessage& message, AttachmentViewFactory& factory,
                                     QWidget* parent) {
    // Only a message that closes a run, or stands alone, can carry the tail.
    const bool mayHaveTail = inputs_.position == RunPosition::last || inputs_.position == RunPosition::alone;
    const auto side = isFromMe_ ? BubbleShape::Side::trailing : BubbleShape::Side::leading;
    const BubbleStyle style(BubbleStyle::roleFor(isFromMe_, message.service));
    const QPalette& palette = parent->palette();
    const bool dark = MessageRowStyle::isDark(palette);
    const QString service = QString::fromStdString(message.service);
    const auto attachmentPiece = [&](const archive::AttachmentInfo& attachment, bool audioHasOwnBubble) {
        QWidget* view = factory.inlineView(attachment, isFromMe_, inputs_.isSelected, service, parent);
        // A verified audio attachment is drawn as the audio bar, which has a bubble of its own.
        const bool ownBubble = audioHasOwnBubble && attachment.kind == "audio" && attachment.isVerified;
        pieces_.push_back(std::make_unique<WidgetPiece>(view, isFromMe_, ownBubble ? 0 : kAttachmentInset));
    };

    switch (presentationOf(message)) {
    case MessagePresentation::undecodable:
    case MessagePresentation::noBody: {
        const bool undecodable = presentationOf(message) == MessagePresentation::undecodable;
        auto warning = std::make_unique<WarningBubble>(
            undecodable ? TranscriptFormat::undecodable() : TranscriptFormat::noBody(), side, mayHaveTail,
            inputs_.isSelected, undecodable ? inputs_.readRaw : std::function<void()>());
        // Taken before the move: pieces_ owns the bubble and warning_ merely points at it.
        warning_ = warning.get();
        pieces_.push_back(std::move(warning));
        // This path does not go through segments, so attachments come straight from the message,
        // and audio keeps the usual inset.
        for (const archive::AttachmentInfo& attachment : message.shownAttachments()) attachmentPiece(attachment, false);
        return;
    }
    case MessagePresentation::emptyMessage: {
        BubbleText::Style textStyle;
        textStyle.font = MessageRowStyle::body(parent->font());
        textStyle.italic = true;
        if (isFromMe_) {
            textStyle.text = style.text(dark);
            textStyle.text.setAlphaF(0.8);
        } else {
            textStyle.text = MessageRowStyle::tertiary(palette);
        }
        // The placeholder gets no highlight terms, so a search for one of its words does not mark
        // it.
        auto text = std::make_unique<BubbleText>(TranscriptFormat::emptyMessage().toStdU16String(), textStyle,
                                                 std::span<const search::FTSQuerySanitizer::HighlightTerm>());
        pieces_.push_back(std::make_unique<TextBubble>(style, side, mayHaveTail, inputs_.isSelected, false, std::move(text)));
        return;
    }
    default:
        break;
    }

    const std::vector<MessageSegment> segments = MessageSegment::segments(message);
    const bool isLinkBalloon =
        message.balloonBundleID && message.balloonBundleID->find("URLBalloonProvider") != std::string::npos;
    for (std::size_t index = 0; index < segments.size(); ++index) {
        const MessageSegment& segment = segments[index];
        if (const archive::AttachmentInfo* attachment = segment.attachment()) {
            attachmentPiece(*attachment, true);
        } else if (const MessageSegment::Text* text = segment.text()) {
            // Links are looked up only for a link balloon. If its text holds no web link, the list
            // is empty and the text gets an ordinary bubble.
            const std::vector<LinkText::URLRange> links = isLinkBalloon ? LinkText::links(text->text)
                                                                        : std::vector<LinkText::URLRange>();
            if (!links.empty()) {
                pieces_.push_back(std::make_unique<LinkCard>(QString::fromStdString(links.front().url),
                                                             QString::fromStdU16String(text->text), isFromMe_,
                                                             inputs_.isSelected));
            } else {
                BubbleText::Style textStyle;
                textStyle.font = MessageRowStyle::body(parent->font());
                textStyle.text = style.text(dark);
                textStyle.link = style.link(dark);
                textStyle.searchHit = tokenColor(ColorToken::searchHit, dark);
                textStyle.searchHitText = style.searchHitText(dark);
                auto bubbleText = std::make_unique<BubbleText>(text->text, textStyle, inputs_.highlightTerms);
                // The tail belongs to the last segment: for a text followed by a photo, 0 + 1 is
                // not 2, so the text has none.
                const bool hasTail = mayHaveTail && index + 1 == segments.size();
                pieces_.push_back(
                    std::make_unique<TextBubble>(style, side, hasTail, inputs_.isSelected, false, std::move(bubbleText)));
            }
        }
        // Added right after its segment, so the mark stands directly below what it tells of.
        if (const archive::DeletedPartInfo* part = deletedPartFor(message, segment))
            pieces_.push_back(std::make_unique<DeletedPartMark>(
                QString::fromStdString(archive::MessageWording::deletedPart(*part)), isFromMe_));
    }
}

QSizeF MessageBubbleView::layout(double available, const QFont& base) {
    // A maximum of 480 gives 480 in a row of 600 and 300 in a row of 300. The floor of 1 keeps the
    // width positive when the row has no room.
    const double cap = std::max(1.0, std::min(inputs_.maxWidth, available));
    rects_.clear();
    double width = 0;
    double y = 0;
    std::vector<QSizeF> sizes;
    for (const auto& piece : pieces_) {
        const bool capped = dynamic_cast<TextBubble*>(piece.get()) || dynamic_cast<WarningBubble*>(piece.get());
        // Captions take the row's whole width; cards and attachments have widths of their own.
        const double offered = dynamic_cast<SystemCaption*>(piece.get()) ? available : capped ? cap : available;
        QSizeF pieceSize = piece->measure(offered, base);
        pieceSize.setWidth(std::ceil(pieceSize.width()));
        pieceSize.setHeight(std::ceil(pieceSize.height()));
        sizes.push_back(pieceSize);
        width = std::max(width, pieceSize.width());
    }
    // A second pass, because right alignment needs the widest piece first. For a sent message with
    // pieces of 200 by 40 and 120 by 60, the second lands at x = 80, y = 42, and the whole is 200
    // by 102.
    for (const QSizeF& pieceSize : sizes) {
        if (!rects_.empty()) y += kStackSpacing;
        const double x = isFromMe_ ? width - pieceSize.width() : 0;
        rects_.emplace_back(QPointF(x, y), pieceSize);
        y += pieceSize.height();
    }
    size_ = QSizeF(width, y);
    return size_;
}

void MessageBubbleView::paint(QPainter& painter, QPointF origin, const PieceContext& context) const {
    for (std::size_t index = 0; index < pieces_.size() && index < rects_.size(); ++index)
        pieces_[index]->paint(painter, rects_[index].translated(origin), context);
}

void MessageBubbleView::placeWidgets(QPointF origin) const {
    for (std::size_t index = 0; index < pieces_.size() && index < rects_.size(); ++index) {
        const auto* widgetPiece = dynamic_cast<const WidgetPiece*>(pieces_[index].get());
        if (!widgetPiece) continue;
        // toAlignedRect rounds outward, so the widget covers the whole of a fractional rectangle.
        widgetPiece->widget()->setGeometry(widgetPiece->widgetRect(rects_[index].translated(origin)).toAlignedRect());
        widgetPiece->widget()->show();
    }
}

// Takes a point relative to the view and returns it relative to the piece found: with a piece at
// (80, 42), the point (90, 50) becomes (10, 8). The gaps between pieces, and the space beside a
// narrower one, give an empty hit.
MessageBubbleView::Hit MessageBubbleView::pieceAt(QPointF point) const {
    for (std::size_t index = 0; index < pieces_.size() && index < rects_.size(); ++index)
        if (rects_[index].contains(point)) return {pieces_[index].get(), point - rects_[index].topLeft()};
    return {};
}

QRectF MessageBubbleView::rectOf(const BubblePiece* piece) const {
    for (std::size_t index = 0; index < pieces_.size() && index < rects_.size(); ++index)
        if (pieces_[index].get() == piece) return rects_[index];
    return {};
}

// Searches from the bottom up, so the lowest bubble wins; without a bubble the whole view stands
// in. The loop tests the unsigned index before decrementing it, so index 0 is still visited.
QRectF MessageBubbleView::bubbleRect() const {
    for (std::size_t index = std::min(pieces_.size(), rects_.size()); index-- > 0;)
        if (pieces_[index]->isBubble()) return rects_[index];
    return QRectF(QPointF(0, 0), size_);
}

// Texts come in stacking order, top to bottom; pieces without selectable text are left out.
std::vector<BubbleText*> MessageBubbleView::texts() const {
    std::vector<BubbleText*> result;
    for (const auto& piece : pieces_)
        if (BubbleText* text = piece->selectableText()) result.push_back(text);
    return result;
}

}  // namespace cobaltmere::app
