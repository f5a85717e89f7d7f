/*
 * Supplies the parts settings panes are built from: two self-painted widgets and functions that
 * assemble labels, cards and rows. A pane calls scrollingBody for its column, makes a card with
 * section, fills it through addRow, often with a labelledRow, and adds the card's outer widget to
 * the column. What these functions return has no parent until a layout adopts it. addRow and
 * setRowVisible share a dynamic property named "separator", which ties a row to the line above it.
 */
#include "Views/Settings/SettingsForm.h"

#include "Support/ColorTokens.h"
#include "Support/Symbols.h"
#include "Support/WheelGuard.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVariant>
#include <QVBoxLayout>

namespace cobaltmere::app::SettingsForm {

SymbolLabel::SymbolLabel(QString name, std::optional<ColorToken> tint, int size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), tint_(tint), size_(size) {
    setFixedSize(size_, size_);
    setAccessibleName(QString());
}

void SymbolLabel::set(QString name, std::optional<ColorToken> tint) {
    // Setting the same pair again costs no repaint, so callers may call this on every refresh.
    if (name == name_ && tint == tint_) return;
    name_ = std::move(name);
    tint_ = tint;
    update();
}

QSize SymbolLabel::sizeHint() const { return {size_, size_}; }

void SymbolLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Colour and pixmap are worked out at each paint from the current palette and pixel ratio, so
    // a change of appearance or screen leaves no stale picture behind.
    const QColor color = tint_ ? tokenColor(*tint_, palette()) : palette().color(QPalette::PlaceholderText);
    const QPixmap pixmap = symbolPixmap(name_, size_, color, devicePixelRatioF());
    painter.drawPixmap(0, 0, pixmap);
}

Switch::Switch(QWidget* parent) : QCheckBox(parent) {
    setCursor(Qt::PointingHandCursor);
    // Keeps layouts from stretching the switch beyond the size its drawing is meant for.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const { return {34, 20}; }

// Only the drawing is replaced; state, keyboard and the toggled signal remain QCheckBox's. At 34
// by 20 the track is 32 by 18 starting at 1,1 and the knob is 14 across. Its left edge is at 3
// when off and at 33 - 2 - 14 = 17 when on.
void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const bool on = isChecked();
    QColor fill = on ? tokenColor(ColorToken::mereViolet, palette()) : palette().color(QPalette::Mid);
    if (!isEnabled()) fill.setAlphaF(0.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = track.height() - 4;
    const qreal x = on ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    // The style's own focus mark is lost with its painting, so keyboard users depend on this ring.
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(tokenColor(ColorToken::mereViolet, palette()), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
    }
}

namespace {

// A 10-point font becomes 8.5 points. The font must be sized in points, as pointSizeF() is -1 for
// one sized in pixels, and a second call shrinks the label again.
void makeSmaller(QLabel* label) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
}

}  // namespace

QVBoxLayout* scrollingBody(QWidget& pane) {
    auto* outer = new QVBoxLayout(&pane);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    // The controls inside take the focus; the scroll area itself would draw none.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Lets the body follow the width of the pane, which the wrapping labels need in order to wrap.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(20);
    scroll->setWidget(body);
    // At this moment the body is still empty; the caller adds its sections to the returned layout
    // afterwards.
    keepWheelForScrolling(*scroll);
    return layout;
}

QLabel* plain(const QString& text) {
    auto* label = new QLabel(text);
    // Without this QLabel guesses the format, and a text that looks like HTML would be shown as
    // markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLabel* secondary(const QString& text) {
    QLabel* label = plain(text);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* caption(const QString& text) {
    QLabel* label = secondary(text);
    makeSmaller(label);
    return label;
}

// The header is always made and always comes first, even for an empty title; the Privacy pane
// relies on that to hide it.
Section section(const QString& title, const QString& footer) {
    Section made;
    made.widget = new QWidget;
    auto* layout = new QVBoxLayout(made.widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* header = plain(title);
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    layout->addWidget(header);
    made.card = new QFrame;
    made.card->setObjectName(QStringLiteral("settingsCard"));
    made.card->setAutoFillBackground(true);
    made.card->setBackgroundRole(QPalette::Base);
    made.card->setFrameShape(QFrame::StyledPanel);
    made.rows = new QVBoxLayout(made.card);
    made.rows->setContentsMargins(12, 8, 12, 8);
    made.rows->setSpacing(8);
    layout->addWidget(made.card);
    if (!footer.isEmpty()) {
        made.footer = caption(footer);
        made.footer->setContentsMargins(4, 0, 4, 0);
        layout->addWidget(made.footer);
    }
    return made;
}

// Whether a line is needed depends on what the layout already holds, hidden rows included. Three
// rows give five items: row, line, row, line, row. The line is remembered on the row so that
// setRowVisible can find it.
void addRow(Section& section, QWidget* row) {
    if (section.rows->count() > 0) {
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        line->setForegroundRole(QPalette::Midlight);
        section.rows->addWidget(line);
        row->setProperty("separator", QVariant::fromValue<QObject*>(line));
    }
    section.rows->addWidget(row);
}

// Separators are ordinary items and go too, so the next addRow starts again without a line.
// Widgets are hidden now but deleted later, because the call may come from a signal of a control
// in one of these rows. takeAt hands over the item, so it is deleted here.
void clearRows(Section& section) {
    while (QLayoutItem* item = section.rows->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

QWidget* labelledRow(QWidget* label, QWidget* trailing) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(label, 1);
    // The label has the stretch, so `trailing` keeps its own size; with null the label gets the
    // whole row.
    if (trailing != nullptr) layout->addWidget(trailing, 0, Qt::AlignRight | Qt::AlignVCenter);
    return row;
}

QWidget* twoLines(const QString& title, const QString& detail, QLabel** titleLabel, QLabel** detailLabel) {
    auto* stack = new QWidget;
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    QLabel* top = plain(title);
    QLabel* bottom = caption(detail);
    layout->addWidget(top);
    layout->addWidget(bottom);
    // The out pointers are optional and let a caller change the texts later; the labels still
    // belong to the stack.
    if (titleLabel != nullptr) *titleLabel = top;
    if (detailLabel != nullptr) *detailLabel = bottom;
    return stack;
}

}  // namespace cobaltmere::app::SettingsForm

namespace cobaltmere::app::SettingsForm {

void setRowVisible(QWidget* row, bool visible) {
    row->setVisible(visible);
    // The first row of a card has no such property; the cast then yields null and only the row
    // changes.
    if (auto* line = qobject_cast<QWidget*>(row->property("separator").value<QObject*>())) line->setVisible(visible);
}

}  // namespace cobaltmere::app::SettingsForm
