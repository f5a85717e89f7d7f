#pragma once

#include "Archive/Reader/MessageModels.h"
#include "Views/Transcript/BubblePiece.h"

namespace cobaltmere::app {

// A small quote of the message a reply answers, above the reply's bubble: a violet bar, who is
// being answered and up to two lines of that message's text. It leads to the original only
// when the original is in the archive. Painted by the row; GUI thread only.
class ReplyQuote final : public BubblePiece {
public:
    explicit ReplyQuote(archive::ReplyPreview reply);

    // At most 0.9 of `maxWidth` wide.
    QSizeF measure(double maxWidth, const QFont& base) override;
    void paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const override;
    QString toolTipAt(QPointF) const override { return toolTip(); }
    bool isBubble() const override { return false; }

    bool isEnabled() const { return reply_.messageID.has_value(); }
    const archive::ReplyPreview& reply() const { return reply_; }
    QString header() const;
    QString toolTip() const;
    QString accessibleLabel() const;
    QString accessibleHint() const;

private:
    const archive::ReplyPreview reply_;
    QFont base_;
    QStringList snippetLines_;
};

}  // namespace cobaltmere::app
