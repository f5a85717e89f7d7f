/*
 * Builds and paints placeholder widgets for attachments. The three factory methods each turn an
 * attachment record into one StandInPiece, whose kind, size and texts are fixed at construction;
 * only the selection can change later, and that schedules a repaint. Painting then splits in two:
 * audio is drawn as a message bubble, while chips and stickers share one rounded card with a title
 * and a file name.
 */
#include "Views/Transcript/StandInAttachmentViews.h"

#include "Views/Transcript/BubblePiece.h"
#include "Views/Transcript/BubbleShape.h"
#include "Views/Transcript/TextBubble.h"
#include "Views/Transcript/TranscriptFormat.h"

#include <QPainter>

namespace cobaltmere::app {
namespace {

class StandInPiece final : public AttachmentPiece {
public:
    enum class Kind { chip, audio, sticker };

    StandInPiece(Kind kind, QString title, QString detail, QSize size, bool isFromMe, bool hasTail, bool isSelected,
                 const QString& service, QWidget* parent)
        : AttachmentPiece(parent), kind_(kind), title_(std::move(title)), detail_(std::move(detail)), size_(size),
          isFromMe_(isFromMe), hasTail_(hasTail), isSelected_(isSelected),
          role_(BubbleStyle::roleFor(isFromMe, service.toStdString())) {
        // The fixed size stops a layout from stretching the piece, and sizeHint reports the same
        // value.
        setFixedSize(size);
        setAccessibleName(title_);
    }

    void setSelected(bool selected) override {
        isSelected_ = selected;
        update();
    }
    QSize sizeHint() const override { return size_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const PieceContext context{palette(), MessageRowStyle::accessibility()};
        const bool dark = context.dark();
        // The half-pixel inset centres the 1-pixel outline on pixel centres and keeps it inside
        // the widget, which would otherwise clip its outer half.
        const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (kind_ == Kind::audio) {
            const auto side = isFromMe_ ? BubbleShape::Side::trailing : BubbleShape::Side::leading;
            paintBubbleBackground(painter, QRectF(rect()), BubbleStyle(role_), side, hasTail_, isSelected_, false, context);
            painter.setPen(BubbleStyle(role_).text(dark));
            painter.setFont(MessageRowStyle::callout(font()));
            // The 18 at each side keeps the text off the bubble's rounded ends.
            painter.drawText(QRectF(rect()).adjusted(18, 0, -18, 0), Qt::AlignVCenter | Qt::AlignLeft,
                             QStringLiteral("▶  ") + title_);
            return;
        }
        const double radius = kind_ == Kind::sticker ? 12 : 14;
        painter.setPen(Qt::NoPen);
        painter.setBrush(tokenColor(ColorToken::bubbleReceived, dark));
        painter.drawRoundedRect(area, radius, radius);
        QColor outline = MessageRowStyle::primary(palette());
        // Selection shows only as a stronger outline on chips and stickers: 0.35 opacity instead
        // of 0.1.
        outline.setAlphaF(isSelected_ ? 0.35 : 0.1);
        painter.setPen(QPen(outline, 1));
        // Without clearing the brush, the second rounded rectangle would be filled again instead
        // of only outlined.
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(area, radius, radius);
        painter.setPen(MessageRowStyle::primary(palette()));
        QFont titleFont = MessageRowStyle::callout(font());
        titleFont.setWeight(QFont::DemiBold);
        painter.setFont(titleFont);
        const QRectF inner = QRectF(rect()).adjusted(10, 8, -10, -8);
        // Title and detail are centred in the same rectangle. The title gets an empty second line
        // and the detail an empty first one, so a one-line title lands above the middle and the
        // detail below it.
        painter.drawText(inner, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap,
                         detail_.isEmpty() ? title_ : title_ + QLatin1Char('\n'));
        if (!detail_.isEmpty()) {
            // The caption font must be set before the elision below, because painter.fontMetrics()
            // measures with the current font. Eliding in the middle keeps the start of a file name
            // and its extension; on a chip 200 wide, 180 are left for it.
            painter.setFont(MessageRowStyle::caption(font()));
            painter.setPen(MessageRowStyle::secondary(palette()));
            painter.drawText(inner, Qt::AlignHCenter | Qt::AlignVCenter,
                             QLatin1Char('\n') + painter.fontMetrics().elidedText(detail_, Qt::ElideMiddle,
                                                                                  static_cast<int>(inner.width())));
        }
    }

private:
    const Kind kind_;
    const QString title_;
    const QString detail_;
    const QSize size_;
    const bool isFromMe_;
    const bool hasTail_;
    bool isSelected_;
    // Derived once from the sender and service; only the audio bubble reads it.
    const BubbleStyle::Role role_;
};

QString fileName(const archive::AttachmentInfo& attachment) { return QString::fromStdString(attachment.displayName()); }

}  // namespace

AttachmentPiece* StandInAttachmentViews::inlineView(const archive::AttachmentInfo& attachment, bool isFromMe,
                                                    bool isSelected, const QString& service, QWidget* parent) {
    // Audio that is not verified falls through to the chip, which also shows the file name. A
    // verified one gets the bubble, here without a tail.
    if (attachment.kind == "audio" && attachment.isVerified)
        return audioMessage(attachment, isFromMe, service, false, isSelected, parent);
    return new StandInPiece(StandInPiece::Kind::chip, TranscriptFormat::kindWord(attachment.kind, 1), fileName(attachment),
                            QSize(200, 120), isFromMe, false, isSelected, service, parent);
}

AttachmentPiece* StandInAttachmentViews::audioMessage(const archive::AttachmentInfo& attachment, bool isFromMe,
                                                      const QString& service, bool hasTail, bool isSelected,
                                                      QWidget* parent) {
    return new StandInPiece(StandInPiece::Kind::audio, TranscriptFormat::kindWord(attachment.kind, 1), QString(),
                            QSize(200, 40), isFromMe, hasTail, isSelected, service, parent);
}

AttachmentPiece* StandInAttachmentViews::sticker(const archive::AttachmentInfo& attachment, double side, QWidget* parent) {
    // The cast drops the fraction, so a side of 64.9 gives a square of 64.
    const int pixels = static_cast<int>(side);
    // The sender, tail and service values are fillers: the card that stickers are drawn with does
    // not use them.
    return new StandInPiece(StandInPiece::Kind::sticker, QStringLiteral("Sticker"), fileName(attachment),
                            QSize(pixels, pixels), false, false, false, QString(), parent);
}

}  // namespace cobaltmere::app
