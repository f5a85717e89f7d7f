/*
 * Draws the toast center's current toast as a bubble near the bottom of the content widget,
 * sliding and fading it in and out. A new toast is announced, laid out, animated in and given a
 * single-shot timer, whose end starts the way out. Two copies of the toast are kept: shown_ is
 * cleared as soon as dismissal begins, while drawn_ lasts until the bubble has left the screen.
 * Geometry and painting both take their measures from layoutFor, so the widget's size and what is
 * drawn in it agree.
 */
#include "Support/ActionToastOverlay.h"

#include "Support/Accessibility.h"
#include "Support/Appearance.h"
#include "Support/Chrome.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace cobaltmere::app {
namespace {

constexpr int kToastSymbolSize = 16;
constexpr int kSymbolSpacing = 7;
// Room kept on all four sides of the bubble, enough for the shadow's radius plus its downward
// shift.
constexpr int kShadowMargin = ActionToastOverlay::kShadowRadius + ActionToastOverlay::kShadowOffset;

// Measuring and painting must both use this font, or the lines would be wrapped for other widths
// than they are drawn with.
QFont calloutFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

QColor symbolColor(Toast::Kind kind, const QPalette& palette) {
    if (kind == Toast::Kind::failure) return tokenColor(ColorToken::errorTint, palette);
    return systemColors(isDarkAppearance(palette)).secondaryLabel;
}

}  // namespace

struct ActionToastOverlay::Layout {
    std::vector<QString> lines;  // the text of each shown line, the last one elided when cut
    int lineHeight = 0;
    QSize label;                 // icon and text
    QSize bubble;                // label plus insets
};

ActionToastOverlay::ActionToastOverlay(ToastCenter& center, QWidget* content) : QWidget(content), center_(center) {
    // The overlay lies above the content, so clicks have to pass through it to the widgets
    // beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setAttribute(Qt::WA_NoSystemBackground, true);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QString());
    hide();

    dismissTimer_.setSingleShot(true);
    dismissTimer_.setTimerType(Qt::PreciseTimer);
    connect(&dismissTimer_, &QTimer::timeout, this, &ActionToastOverlay::dismiss);

    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        presence_ = value.toDouble();
        update();
    });
    // Runs at the end of both animations; shown_ is empty only on the way out, so a toast that has
    // just come in stays up.
    connect(&animation_, &QVariantAnimation::finished, this, [this] {
        if (!shown_) {
            drawn_.reset();
            hide();
        }
    });

    connect(&center_, &ToastCenter::currentChanged, this, &ActionToastOverlay::currentChanged);
    // Turning reduced transparency on or off redraws the background at once.
    if (DesktopAppearance* desktop = installedDesktopAppearance()) {
        connect(desktop, &DesktopAppearance::changed, this, qOverload<>(&QWidget::update));
    }
    // A child widget gets no event of its own when its parent is resized, so the parent's events
    // are watched to keep the bubble in place.
    content->installEventFilter(this);
}

void ActionToastOverlay::setReduceTransparency(std::optional<bool> reduceTransparency) {
    reduceTransparencyOverride_ = reduceTransparency;
    update();
}

bool ActionToastOverlay::reduceMotion() const {
    return reduceMotionOverride_.value_or(currentDesktopPreferences().reduceMotion);
}

bool ActionToastOverlay::reduceTransparency() const {
    return reduceTransparencyOverride_.value_or(currentDesktopPreferences().reduceTransparency);
}

void ActionToastOverlay::currentChanged() {
    const std::optional<Toast>& toast = center_.current();
    // Clearing the center leaves a shown toast to its own time-out.
    if (!toast) return;
    shown_ = toast;
    drawn_ = toast;
    announce(this, toast->text);
    relayout();
    show();
    raise();
    // presence_ keeps its value here, so a toast that arrives while another is up or leaving
    // continues from that position instead of jumping back to the edge.
    animation_.stop();
    if (reduceMotion()) {
        presence_ = 1;
        update();
    } else {
        // Close to a spring of response 0.32 s and damping 0.8: quick, with a barely visible settle.
        animation_.setStartValue(presence_);
        animation_.setEndValue(1.0);
        animation_.setDuration(320);
        // OutBack runs past 1 before settling, so presence_ is briefly above 1 and painting has to
        // cope with that.
        QEasingCurve curve(QEasingCurve::OutBack);
        curve.setOvershoot(0.8);
        animation_.setEasingCurve(curve);
        animation_.start();
    }
    // Restarting the one timer is what cancels the replaced toast's time-out.
    dismissTimer_.stop();
    // Seconds become whole milliseconds: 2.5 gives 2500, and a negative time counts as 0, which
    // dismisses as soon as the event loop runs again.
    dismissTimer_.setInterval(static_cast<int>(std::lround(std::max(0.0, toast->seconds) * 1000)));
    dismissTimer_.start();
}

void ActionToastOverlay::dismiss() {
    shown_.reset();
    animation_.stop();
    // With reduced motion no animation finishes later to clean up, so the toast is dropped and the
    // widget hidden right here.
    if (reduceMotion()) {
        presence_ = 0;
        drawn_.reset();
        hide();
    } else {
        animation_.setStartValue(presence_);
        animation_.setEndValue(0.0);
        animation_.setDuration(250);
        animation_.setEasingCurve(QEasingCurve(QEasingCurve::OutQuad));
        animation_.start();
    }
    // When animated, this is sent as the way out begins, with the bubble still visible.
    emit dismissed();
}

ActionToastOverlay::Layout ActionToastOverlay::layoutFor(const Toast& toast) const {
    Layout layout;
    const QFont font = calloutFont(this->font());
    const QFontMetrics metrics(font);
    // Leaves the inset and the shadow margin free on both sides of the label.
    const int available = parentWidget() ? parentWidget()->width() - 2 * (kHorizontalInset + kShadowMargin) : kMaximumLabelWidth;
    // The floor of 80 wins over a very narrow window, leaving 80 - 16 - 7 = 57 pixels for text;
    // the bubble may then be wider than the window.
    const int labelWidth = std::max(80, std::min(kMaximumLabelWidth, available));
    const int textWidth = labelWidth - kToastSymbolSize - kSymbolSpacing;

    QTextLayout text(toast.text, font);
    text.beginLayout();
    int widest = 0;
    for (;;) {
        QTextLine line = text.createLine();
        if (!line.isValid()) break;
        // The width must be set before the line's length or natural width is read, because it
        // decides where the text breaks.
        line.setLineWidth(textWidth);
        if (static_cast<int>(layout.lines.size()) == kMaximumLines - 1) {
            // The last line allowed takes the rest of the text, cut short with an ellipsis.
            const QString rest = toast.text.mid(line.textStart()).simplified();
            layout.lines.push_back(metrics.elidedText(rest, Qt::ElideRight, textWidth));
            widest = std::max(widest, metrics.horizontalAdvance(layout.lines.back()));
            break;
        }
        layout.lines.push_back(toast.text.mid(line.textStart(), line.textLength()).trimmed());
        // Rounded up so that a fraction of a pixel is not lost from the bubble's width.
        widest = std::max(widest, static_cast<int>(std::ceil(line.naturalTextWidth())));
    }
    text.endLayout();
    if (layout.lines.empty()) layout.lines.push_back(QString());
    layout.lineHeight = metrics.lineSpacing();
    const int textHeight = layout.lineHeight * static_cast<int>(layout.lines.size());
    // The bubble shrinks to its widest line: text 100 pixels wide gives a label of 16 + 7 + 100 =
    // 123. The cap matters for a word too long to break, and the height never falls below the
    // icon's.
    layout.label = QSize(kToastSymbolSize + kSymbolSpacing + std::min(widest, textWidth), std::max(kToastSymbolSize, textHeight));
    layout.bubble = layout.label + QSize(2 * kHorizontalInset, 2 * kVerticalInset);
    return layout;
}

// Counts the toast not yet dismissed, so it is 0 during the way out although lines are still
// painted.
int ActionToastOverlay::shownLineCount() const {
    return shown_ ? static_cast<int>(layoutFor(*shown_).lines.size()) : 0;
}

void ActionToastOverlay::relayout() {
    if (!drawn_ || parentWidget() == nullptr) return;
    const Layout layout = layoutFor(*drawn_);
    const QSize size = layout.bubble + QSize(2 * kShadowMargin, 2 * kShadowMargin);
    const QWidget* content = parentWidget();
    const int x = (content->width() - size.width()) / 2;
    // Puts the bubble, not the widget, kBottomMargin above the content's bottom. With a height of
    // 600, a margin of 20, a bubble of 40 and a shadow margin of 10, y is 530 and the bubble spans
    // 540 to 580.
    const int y = content->height() - kBottomMargin - layout.bubble.height() - kShadowMargin;
    setGeometry(x, y, size.width(), size.height());
}

bool ActionToastOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        relayout();
        if (isVisible()) raise();
    }
    // The event is only observed and still reaches the content widget.
    return QWidget::eventFilter(watched, event);
}

void ActionToastOverlay::paintEvent(QPaintEvent*) {
    if (!drawn_) return;
    const Layout layout = layoutFor(*drawn_);
    const double presence = presence_;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Clamped because the entry animation overshoots 1. The travel below is not clamped: at 1.05,
    // with margin and bubble adding up to 80, it is -4, which lifts the bubble slightly before it
    // settles.
    painter.setOpacity(std::clamp(presence, 0.0, 1.0));
    // Moves in from, and out to, the window's bottom edge.
    const double travel = (1.0 - presence) * (kBottomMargin + layout.bubble.height());
    const QRectF bubble(QPointF(kShadowMargin, kShadowMargin + travel), QSizeF(layout.bubble));

    // A soft shadow of the shadow token, widening and fading over its radius.
    const QColor shadow = tokenColor(ColorToken::shadow, palette());
    // Filled shapes are stacked from the largest inward, so the tint builds up towards the bubble.
    // With a radius of 8, step 8 grows the shape by 4 pixels a side at 1/9 of the strength, and
    // step 1 by half a pixel at 8/9.
    for (int step = kShadowRadius; step >= 1; step -= 1) {
        QColor ring = shadow;
        ring.setAlphaF(static_cast<float>(shadow.alphaF() * 0.16 * (1.0 - double(step) / (kShadowRadius + 1))));
        QPainterPath path;
        path.addRoundedRect(bubble.translated(0, kShadowOffset).adjusted(-step / 2.0, -step / 2.0, step / 2.0, step / 2.0),
                            kCornerRadius + step / 2.0, kCornerRadius + step / 2.0);
        painter.fillPath(path, ring);
    }

    QPainterPath shape;
    shape.addRoundedRect(bubble, kCornerRadius, kCornerRadius);
    paintAdaptiveMaterialBackground(painter, shape, palette(), Material::thin, reduceTransparency());
    QColor border = systemColors(isDarkAppearance(palette())).label;
    border.setAlphaF(0.08f);
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    // A one-pixel pen is centred on its path, so the half-pixel inset keeps the whole border
    // inside the bubble; the corner radius shrinks to match.
    painter.drawRoundedRect(bubble.adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius - 0.5, kCornerRadius - 0.5);

    const QPointF label = bubble.topLeft() + QPointF(kHorizontalInset, kVerticalInset);
    const QPixmap symbol = symbolPixmap(symbolName(drawn_->kind), kToastSymbolSize, symbolColor(drawn_->kind, palette()),
                                        devicePixelRatioF());
    // The icon is centred on the first line rather than on the whole text, so it stays beside the
    // opening words when the toast wraps.
    const double firstLineMiddle = label.y() + layout.lineHeight / 2.0;
    painter.drawPixmap(QPointF(label.x(), firstLineMiddle - kToastSymbolSize / 2.0), symbol);

    painter.setFont(calloutFont(font()));
    painter.setPen(systemColors(isDarkAppearance(palette())).label);
    const double textLeft = label.x() + kToastSymbolSize + kSymbolSpacing;
    const QFontMetricsF metrics(calloutFont(font()));
    for (std::size_t index = 0; index < layout.lines.size(); ++index) {
        // drawText takes the baseline, not the top, hence the ascent: with the label at 10, a line
        // height of 18 and an ascent of 12, the second line's baseline is 40.
        const double baseline = label.y() + layout.lineHeight * static_cast<double>(index) + metrics.ascent();
        painter.drawText(QPointF(textLeft, baseline), layout.lines[index]);
    }
}

}  // namespace cobaltmere::app
