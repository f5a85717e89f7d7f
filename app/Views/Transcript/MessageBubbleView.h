#pragma once

#include "Archive/Reader/MessageModels.h"
#include "Archive/Search/FTSQuerySanitizer.h"
#include "Views/Transcript/BubblePiece.h"
#include "Views/Transcript/TranscriptLayout.h"

#include <functional>
#include <memory>
#include <vector>

namespace cobaltmere::app {

class AttachmentViewFactory;
class WarningBubble;

// The body of one message inside its row: the stack of text bubbles, attachments and link
// cards, the mark of each part deleted on the phone below its part, the warning bubble of an
// unreadable body, the bubble of an empty message, and for every other kind the kind's pieces.
// A painted stack, not a widget: the row owns it, lays it out, paints it and hands it pointer
// events; attachment views are child widgets of the row (`parent`). GUI thread only.
class MessageBubbleView {
public:
    struct Inputs {
        RunPosition position = RunPosition::alone;
        double maxWidth = 300;
        bool isSelected = false;
        std::vector<search::FTSQuerySanitizer::HighlightTerm> highlightTerms;
        // Asks for the raw body bytes; null offers no raw view.
        std::function<void()> readRaw;
    };

    MessageBubbleView(const archive::TranscriptMessage& message, Inputs inputs, AttachmentViewFactory& factory,
                      QWidget* parent);
    ~MessageBubbleView();
    MessageBubbleView(const MessageBubbleView&) = delete;
    MessageBubbleView& operator=(const MessageBubbleView&) = delete;

    // Lays the stack out for a row where at most `available` points are free, and returns its
    // size. Pieces stand 2 points apart, on the trailing edge for the owner's messages.
    QSizeF layout(double available, const QFont& base);
    // A new width cap for the next layout.
    void setMaxWidth(double maxWidth) { inputs_.maxWidth = maxWidth; }
    QSizeF size() const { return size_; }
    // Paints with the stack's top-left at `origin`; places the child views there too.
    void paint(QPainter& painter, QPointF origin, const PieceContext& context) const;
    void placeWidgets(QPointF origin) const;

    struct Hit {
        BubblePiece* piece = nullptr;
        QPointF point;  // in the piece's coordinates
    };
    // The piece under `point` (in the stack's coordinates).
    Hit pieceAt(QPointF point) const;
    QRectF rectOf(const BubblePiece* piece) const;

    const std::vector<std::unique_ptr<BubblePiece>>& pieces() const { return pieces_; }
    // The last bubble-like piece: the one the hover time and the reactions align to.
    QRectF bubbleRect() const;
    WarningBubble* warning() const { return warning_; }
    // The selectable texts in order.
    std::vector<BubbleText*> texts() const;

private:
    void buildContent(const archive::TranscriptMessage& message, AttachmentViewFactory& factory, QWidget* parent);

    const bool isFromMe_;
    Inputs inputs_;
    std::vector<std::unique_ptr<BubblePiece>> pieces_;
    std::vector<QRectF> rects_;
    WarningBubble* warning_ = nullptr;
    QSizeF size_;
};

// The mark of a part deleted on the phone, under the part it belongs to.
class DeletedPartMark final : public BubblePiece {
public:
    explicit DeletedPartMark(QString text, bool isFromMe);
    QSizeF measure(double maxWidth, const QFont& base) override;
    void paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const override;
    bool isBubble() const override { return false; }
    const QString& text() const { return text_; }

private:
    const QString text_;
    const bool isFromMe_;
    QFont base_;
};

// The deleted part that belongs to a segment, the first that matches: for a text of part index
// i, the part with index i and no attachment; for an attachment, the part whose attachment
// identifier names it or ends its identifier or one of its aliases. Null for none.
const archive::DeletedPartInfo* deletedPartFor(const archive::TranscriptMessage& message, const MessageSegment& segment);

}  // namespace cobaltmere::app
