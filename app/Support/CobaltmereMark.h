#pragma once

#include <QColor>
#include <QWidget>

namespace cobaltmere::app {

// The brand mark: the glyph's two drawings stacked and centred, the second at opacity 0.78,
// filled with `tint`, keeping the artboard's aspect ratio inside whatever size it is given.
// Without a tint of its own (an invalid colour) it takes mereViolet of its palette, so it follows
// the appearance. Decoration only: hidden from assistive technology.
class CobaltmereMark final : public QWidget {
    Q_OBJECT
public:
    explicit CobaltmereMark(QColor tint = QColor(), QWidget* parent = nullptr);

    QColor tint() const { return tint_; }
    void setTint(const QColor& tint);

    // Draws the mark into `rect` of any painter (for pieces that paint it themselves).
    static void paint(QPainter& painter, const QRectF& rect, const QColor& tint);

    QSize sizeHint() const override { return QSize(64, 56); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor tint_;
};

}  // namespace cobaltmere::app
