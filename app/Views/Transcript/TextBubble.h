#pragma once

#include "Views/Transcript/BubblePiece.h"
#include "Views/Transcript/BubbleShape.h"
#include "Views/Transcript/BubbleText.h"

#include <functional>
#include <memory>
#include <optional>

namespace cobaltmere::app {

// Draws a bubble's background into `rect`: its role's fill, the selection wash, then the first
// stroke that holds (dashed, the primary colour under increased contrast, the brand colour on
// sent bubbles when colour alone must not tell them apart).
void paintBubbleBackground(QPainter& painter, const QRectF& rect, BubbleStyle style, BubbleShape::Side side,
                           bool hasTail, bool isSelected, bool dashed, const PieceContext& context);

// The one text bubble: its content inset 7 points above and below, 12 at the sides and 6 more
// on the tail side, at least 50 points wide with the content centred, on its background.
class TextBubble final : public BubblePiece {
public:
    static constexpr double verticalInset = 7;
    static constexpr double horizontalInset = 12;
    static constexpr double minimumWidth = 50;

    // `symbol` (optional) is drawn before the text in the text's colour.
    TextBubble(BubbleStyle style, BubbleShape::Side side, bool hasTail, bool isSelected, bool dashed,
               std::unique_ptr<BubbleText> text, QString symbol = {});

    QSizeF measure(double maxWidth, const QFont& base) override;
    void paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const override;
    QString linkAt(QPointF point) const override;
    BubbleText* selectableText() override { return text_.get(); }
    QPointF textOrigin() const override { return textOrigin_; }

    BubbleStyle style() const { return style_; }
    bool hasTail() const { return hasTail_; }

private:
    const BubbleStyle style_;
    const BubbleShape::Side side_;
    const bool hasTail_;
    const bool isSelected_;
    const bool dashed_;
    std::unique_ptr<BubbleText> text_;
    const QString symbol_;
    QSizeF size_;
    QPointF textOrigin_;
    double symbolSize_ = 0;
};

// The bubble of a message whose body could not be read: the warning with its symbol and, when
// raw bytes can be asked for, a "Show raw" disclosure that reads them once on first opening.
// A failed read says so and offers to try again.
class WarningBubble final : public BubblePiece {
public:
    enum class RawState { notRead, reading, shown, failed };

    // `readRaw` is called when the raw bytes are wanted; the owner answers with rawArrived or
    // rawFailed. Without it no disclosure is offered.
    WarningBubble(QString text, BubbleShape::Side side, bool hasTail, bool isSelected,
                  std::function<void()> readRaw);

    QSizeF measure(double maxWidth, const QFont& base) override;
    void paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const override;
    bool click(QPointF point) override;
    QString toolTipAt(QPointF point) const override;

    void rawArrived(QString preview);
    void rawFailed();
    // Keeps what an earlier bubble of the same message showed when the row is rebuilt.
    void adoptStateOf(const WarningBubble& earlier);

    bool isShowingRaw() const { return isShowingRaw_; }
    RawState rawState() const { return rawState_; }
    // What the open disclosure shows now.
    QString shownRawText() const;
    // Where the disclosure and the retry control stand, in the piece's coordinates.
    QRectF disclosureRect() const { return disclosureRect_; }
    QRectF retryRect() const { return retryRect_; }
    // Where the open disclosure's text stands, the lines drawn there and their font: rows of bytes
    // keep a line each, drawn smaller in a narrow bubble, or as rows of eight in a very narrow one.
    QRectF rawRect() const { return rawRect_; }
    const QString& rawLines() const { return rawLines_; }
    const QFont& rawFont() const { return rawFont_; }

    static QString failureText();
    static QString retryText();

private:
    // The preview's rows of bytes (the count, then a line a row), not a sentence that wraps.
    bool showsByteRows() const;
    int rawFlags() const;
    void layOutRaw(double available, const QFont& base);

    const QString text_;
    const BubbleShape::Side side_;
    const bool hasTail_;
    const bool isSelected_;
    const std::function<void()> readRaw_;
    bool isShowingRaw_ = false;
    RawState rawState_ = RawState::notRead;
    QString raw_;
    QFont base_;
    QSizeF size_;
    double contentWidth_ = 0;
    QRectF disclosureRect_;
    QRectF retryRect_;
    QRectF rawRect_;
    QString rawLines_;
    QFont rawFont_;
};

}  // namespace cobaltmere::app
