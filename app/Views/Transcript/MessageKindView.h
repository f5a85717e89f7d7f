#pragma once

#include "Archive/Reader/MessageModels.h"
#include "Views/Transcript/BubblePiece.h"
#include "Views/Transcript/TranscriptLayout.h"

#include <memory>
#include <vector>

namespace cobaltmere::app {

class AttachmentViewFactory;

// A rounded card with a symbol, a title and a detail of up to two lines: app messages,
// locations and stickers that are not in the archive. 180 to 300 points wide.
class ChipBubble final : public BubblePiece {
public:
    ChipBubble(QString symbol, QString title, QString detail, bool isFromMe, bool isSelected);
    QSizeF measure(double maxWidth, const QFont& base) override;
    void paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const override;
    const QString& title() const { return title_; }
    const QString& detail() const { return detail_; }
    const QString& symbol() const { return symbol_; }

private:
    const QString symbol_;
    const QString title_;
    const QString detail_;
    const bool isFromMe_;
    const bool isSelected_;
    QFont base_;
    QSizeF size_;
};

// A shared web link: the host over the message text, 280 points wide. Clicking it anywhere
// opens the link.
class LinkCard final : public BubblePiece {
public:
    static constexpr double width = 280;
    LinkCard(QString url, QString text, bool isFromMe, bool isSelected);
    QSizeF measure(double maxWidth, const QFont& base) override;
    void paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const override;
    QString linkAt(QPointF point) const override;
    QString toolTipAt(QPointF point) const override;

    // The host without percent-encoding, or the whole address when it has none.
    static QString hostText(const QString& url);
    QString accessibleLabel() const { return QStringLiteral("Link, ") + hostText(url_); }

private:
    QRectF cardRect() const;
    const QString url_;
    const QString text_;
    const bool isFromMe_;
    const bool isSelected_;
    QFont base_;
    QSizeF size_;
    double headerHeight_ = 0;
};

// A centred line of small text: group events and reactions whose message is not here.
class SystemCaption final : public BubblePiece {
public:
    SystemCaption(QString text, QString toolTip);
    QSizeF measure(double maxWidth, const QFont& base) override;
    void paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const override;
    QString toolTipAt(QPointF) const override { return toolTip_; }
    bool isBubble() const override { return false; }
    const QString& text() const { return text_; }

private:
    const QString text_;
    const QString toolTip_;
    QFont base_;
};

// A child view the row places (an attachment, an audio bar, a sticker), with 6 points of
// padding on the message's side unless it draws a bubble of its own.
class WidgetPiece final : public BubblePiece {
public:
    WidgetPiece(QWidget* widget, bool isFromMe, double sidePadding);
    QSizeF measure(double maxWidth, const QFont& base) override;
    void paint(QPainter&, const QRectF&, const PieceContext&) const override {}
    QWidget* widget() const override { return widget_; }
    // Where the widget stands in the piece.
    QRectF widgetRect(const QRectF& pieceRect) const;

private:
    QWidget* const widget_;
    const bool isFromMe_;
    const double sidePadding_;
};

// The pieces of a message whose presentation is not ordinary content: unsent, group events,
// reactions on their own, app messages, locations, audio messages and stickers. Attachment
// views come from `factory` and are owned by `parent`.
namespace MessageKindView {
std::vector<std::unique_ptr<BubblePiece>> pieces(const archive::TranscriptMessage& message, RunPosition position,
                                                 bool isSelected, AttachmentViewFactory& factory, QWidget* parent);
}

}  // namespace cobaltmere::app
