#pragma once

#include "Views/Transcript/MessageRowStyle.h"

#include <QPalette>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;
class QWidget;

namespace cobaltmere::app {

class BubbleText;

// What a painted piece draws with.
struct PieceContext {
    QPalette palette;
    MessageRowStyle::Accessibility accessibility;
    bool dark() const { return MessageRowStyle::isDark(palette); }
};

// One painted piece of a message row (a bubble, a card, a caption, a mark). A piece measures
// itself for the widest it may be, including its outer padding, and is then painted into the
// rectangle the row gave it; points given to it are in that rectangle's coordinates (0, 0 at
// its top-left). GUI thread only.
class BubblePiece {
public:
    virtual ~BubblePiece() = default;

    virtual QSizeF measure(double maxWidth, const QFont& base) = 0;
    virtual void paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const = 0;

    // The link address under `point`, or empty.
    virtual QString linkAt(QPointF /*point*/) const { return {}; }
    // Handles a click on a control of the piece (a disclosure, a retry); true when it took it.
    virtual bool click(QPointF /*point*/) { return false; }
    // The hover help under `point`, or empty.
    virtual QString toolTipAt(QPointF /*point*/) const { return {}; }
    // The piece's selectable text and where it stands in the piece, or nullptr.
    virtual BubbleText* selectableText() { return nullptr; }
    virtual QPointF textOrigin() const { return {}; }
    // A child widget the row places in the piece's rectangle (an attachment view), or nullptr.
    virtual QWidget* widget() const { return nullptr; }
    // A bubble whose tail the cluster and the hover time align to; false for marks.
    virtual bool isBubble() const { return true; }
};

}  // namespace cobaltmere::app
