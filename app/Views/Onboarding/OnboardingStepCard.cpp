/*
 * Widgets for a setup step's card: some are painted by hand, others are labels and a button that
 * recolour themselves. OnboardingStepCard::setStatus is the entry for a change: it words the text
 * for this desktop, stores it, hands it to the pill, renames the title row for screen readers and
 * repaints the card and badge. Hand-painted parts look up their colours at each paint, so a
 * palette change needs no work there. ToneLabel and BrandLinkButton store colours in a palette or
 * style sheet, so they redo this on PaletteChange, with a flag that ignores the changes they cause
 * themselves.
 */
#include "Views/Onboarding/OnboardingStepCard.h"

#include "Support/Accessibility.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"
#include "Support/LinuxWording.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

constexpr int kStepBadgeSize = 44;
constexpr int kBadgeSymbolSize = 20;
constexpr int kPillSymbolSize = 12;
constexpr int kPillSymbolGap = 4;

ColorToken pillToken(OnboardingStepStatus::Kind kind) {
    switch (kind) {
    case OnboardingStepStatus::Kind::pending: return ColorToken::pendingTint;
    case OnboardingStepStatus::Kind::done: return ColorToken::verifiedTint;
    case OnboardingStepStatus::Kind::attention: return ColorToken::warningTint;
    }
    // Reached only by a value outside the enumerators; with no default case above, the compiler
    // can still warn when a new kind is added.
    return ColorToken::pendingTint;
}

// Works on its own copy, so the caller's colour keeps its alpha and one tint can serve both the
// pale fill and the solid symbol.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// The circle with the step's symbol.
class StepBadge final : public QWidget {
public:
    // Runs while the card's own constructor is still in progress, so it only stores the reference.
    // The card is also the parent, which keeps the reference valid for the badge's life.
    StepBadge(QString symbol, const OnboardingStepCard& card, QWidget* parent)
        : QWidget(parent), symbol_(std::move(symbol)), card_(card) {
        setFixedSize(kStepBadgeSize, kStepBadgeSize);
        hideFromAccessibility(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // The status is read from the card at each paint and not kept here, so whoever changes it
        // must also call update() on the badge.
        const QColor tint = OnboardingStepCard::badgeTint(card_.status(), palette());
        const bool done = card_.status().kind() == OnboardingStepStatus::Kind::done;
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(tint, done ? 0.16 : 0.12));
        painter.drawEllipse(rect());
        // Asking for the symbol at the screen's pixel ratio keeps it sharp on high-density
        // displays, while its place is still worked out in logical pixels.
        const qreal ratio = devicePixelRatioF();
        const QPixmap symbol = symbolPixmap(symbol_, kBadgeSymbolSize, tint, ratio);
        // Centres the symbol: (44 - 20) / 2 = 12 pixels in from the left and the top.
        const QPointF origin((width() - kBadgeSymbolSize) / 2.0, (height() - kBadgeSymbolSize) / 2.0);
        painter.drawPixmap(origin, symbol);
    }

private:
    const QString symbol_;
    const OnboardingStepCard& card_;
};

}  // namespace

// Only the size and weight are replaced; the family and other traits come from the base font. The
// size is in pixels, like the fixed badge and pill measures.
QFont OnboardingFonts::headline(const QFont& base) {
    QFont font = base;
    font.setPixelSize(14);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont OnboardingFonts::callout(const QFont& base) {
    QFont font = base;
    font.setPixelSize(12);
    return font;
}

QFont OnboardingFonts::body(const QFont& base) {
    QFont font = base;
    font.setPixelSize(13);
    return font;
}

ToneLabel::ToneLabel(Tone tone, QWidget* parent) : QLabel(parent), tone_(tone) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    applyTone();
}

void ToneLabel::setTone(Tone tone) {
    if (tone == tone_) return;
    tone_ = tone;
    applyTone();
}

// setPalette() in applyTone() delivers another PaletteChange to this label before it returns; the
// flag keeps that one from starting applyTone() again.
void ToneLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !applying_) applyTone();
}

void ToneLabel::applyTone() {
    const SystemColors& colors = systemColors(isDarkAppearance(palette()));
    const QColor color = tone_ == Tone::primary ? colors.label : colors.secondaryLabel;
    // Stops when the colour is already in place, so a palette change that leaves the tone as it is
    // causes no further setPalette().
    if (palette().color(QPalette::WindowText) == color) return;
    applying_ = true;
    QPalette toned = palette();
    toned.setColor(QPalette::WindowText, color);
    toned.setColor(QPalette::Text, color);
    setPalette(toned);
    applying_ = false;
}

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // With the Ignored policy a layout disregards the text's natural width, so a long path can't
    // widen the window; the label takes the width left over and shortens the text to it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void MiddleElidedLabel::setFullText(const QString& text) {
    // The same text is skipped only while something is displayed; an empty label is always filled
    // again.
    if (text == fullText_ && !this->text().isEmpty()) return;
    fullText_ = text;
    setToolTip(text.toHtmlEscaped());
    elide();
}

// A minimum width of 0 lets a layout squeeze the label freely, while the height still holds one
// line.
QSize MiddleElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabel::elide() {
    // Before the first layout the label has no width of its own; the whole text is shown then.
    const QString shown = width() > 0 ? fontMetrics().elidedText(fullText_, Qt::ElideMiddle, width()) : fullText_;
    // setText() asks for a new layout, which may resize the label and lead back here; setting only
    // a changed text ends that circle.
    if (shown != text()) setText(shown);
}

BrandLinkButton::BrandLinkButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    applyLook();
}

void BrandLinkButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !applying_) applyLook();
}

// The colour is written into the style sheet as fixed text, so the sheet has to be rebuilt when
// the palette changes. Setting it can itself raise a PaletteChange, which the flag makes
// changeEvent() ignore.
void BrandLinkButton::applyLook() {
    applying_ = true;
    const QColor color = tokenColor(ColorToken::mereViolet, palette());
    setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 0px; color: %1; background: transparent; }"
                                 "QPushButton:hover { text-decoration: underline; }"
                                 "QPushButton:focus { text-decoration: underline; }")
                      .arg(color.name()));
    applying_ = false;
}

StatusPill::StatusPill(QWidget* parent) : QWidget(parent) {
    setFont(OnboardingFonts::callout(font()));
    QFont medium = font();
    medium.setWeight(QFont::Medium);
    setFont(medium);
    // Fixed in both directions means the layout gives exactly sizeHint(), so the hint must be
    // announced again whenever the text changes.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusPill::setStatus(const OnboardingStepStatus& status) {
    // A pill may name a setting of the Mac ("Needs Full Disk Access"); this desktop's words go in.
    OnboardingStepStatus worded = status.withText(linuxWording(status.text()));
    // Compares the reworded status, because that is what is stored; comparing the raw one would
    // miss a match whenever the wording had changed it.
    if (worded == status_) return;
    status_ = worded;
    // The new text may need another width, hence updateGeometry(); update() is needed too, since a
    // kind can change with the size staying the same.
    updateGeometry();
    update();
}

QSize StatusPill::sizeHint() const {
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(status_.text());
    const int height = std::max(metrics.height(), kPillSymbolSize) + 6;
    // Left margin, symbol, gap, text, right margin: a text 50 pixels wide gives 8 + 12 + 4 + 50 +
    // 8 = 82. paintEvent() uses the same offsets, so change both together.
    return {8 + kPillSymbolSize + kPillSymbolGap + textWidth + 8, height};
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor tint = tokenColor(pillToken(status_.kind()), palette());
    QPainterPath capsule;
    // A radius of half the height turns both ends into half circles.
    capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    painter.fillPath(capsule, withAlpha(tint, 0.12));
    const QPixmap symbol = symbolPixmap(status_.symbol(), kPillSymbolSize, tint, devicePixelRatioF());
    painter.drawPixmap(QPointF(8, (height() - kPillSymbolSize) / 2.0), symbol);
    painter.setPen(systemColors(isDarkAppearance(palette())).label);
    // The text starts at x = 24 (8 + 12 + 4). The rectangle runs to the right edge, and left
    // alignment leaves the hint's last 8 pixels blank.
    const QRect textRect(8 + kPillSymbolSize + kPillSymbolGap, 0, width() - (8 + kPillSymbolSize + kPillSymbolGap), height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, status_.text());
}

OnboardingStepCard::OnboardingStepCard(int number, QString symbol, QString title, QWidget* parent)
    : QFrame(parent), number_(number), symbol_(std::move(symbol)), title_(std::move(title)) {
    setObjectName(QStringLiteral("onboardingStep%1").arg(number_));
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->setSpacing(16);
    badge_ = new StepBadge(symbol_, *this, this);
    outer->addWidget(badge_, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    outer->addLayout(column, 1);

    titleRow_ = new QWidget(this);
    titleRow_->setObjectName(QStringLiteral("stepTitleRow"));
    auto* row = new QHBoxLayout(titleRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* numberLabel = new ToneLabel(ToneLabel::Tone::secondary, titleRow_);
    numberLabel->setWordWrap(false);
    numberLabel->setText(QString::number(number_));
    QFont numberFont = OnboardingFonts::headline(font());
    numberFont.setStyleHint(QFont::Monospace);
    numberFont.setFamily(QStringLiteral("monospace"));
    numberLabel->setFont(numberFont);
    // The number, title and pill are each hidden from screen readers because the title row's
    // accessible name already speaks all three; otherwise they would be read twice.
    hideFromAccessibility(numberLabel);
    row->addWidget(numberLabel, 0, Qt::AlignTop);
    auto* titleLabel = new QLabel(title_, titleRow_);
    titleLabel->setObjectName(QStringLiteral("stepTitle"));
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setFont(OnboardingFonts::headline(font()));
    // In a narrow window the title wraps; the pill beside it keeps its size.
    titleLabel->setWordWrap(true);
    hideFromAccessibility(titleLabel);
    row->addWidget(titleLabel, 1, Qt::AlignTop);
    row->addSpacing(8);
    pill_ = new StatusPill(titleRow_);
    hideFromAccessibility(pill_);
    row->addWidget(pill_, 0, Qt::AlignTop);
    column->addWidget(titleRow_);

    content_ = new QVBoxLayout;
    content_->setSpacing(6);
    column->addLayout(content_);

    actions_ = new QHBoxLayout;
    actions_->setSpacing(12);
    column->addSpacing(4);
    column->addLayout(actions_);
    titleRow_->setFocusPolicy(Qt::NoFocus);
    // Must come after the badge, title row and pill exist, since setStatus() uses all three
    // pointers.
    setStatus(OnboardingStepStatus::pending({}));
    titleRow_->setAccessibleName(spokenLabel());
}

QString OnboardingStepCard::spokenLabel(int number, const QString& title, const OnboardingStepStatus& status) {
    return QStringLiteral("Step ") + QString::number(number) + QStringLiteral(", ") + title + QStringLiteral(". ") +
           status.spoken();
}

QString OnboardingStepCard::spokenLabel() const { return spokenLabel(number_, title_, status_); }

void OnboardingStepCard::setStatus(const OnboardingStepStatus& status) {
    // Stored first, because spokenLabel(), the border and the badge below all read status_.
    // Storing the reworded text makes the spoken name agree with the pill.
    status_ = status.withText(linuxWording(status.text()));
    pill_->setStatus(status_);
    titleRow_->setAccessibleName(spokenLabel());
    update();
    // The badge is a widget of its own that paints from the card's status, so it is told to
    // repaint explicitly.
    badge_->update();
}

QColor OnboardingStepCard::borderColor(const OnboardingStepStatus& status, const QPalette& palette) {
    if (status.kind() == OnboardingStepStatus::Kind::attention)
        return withAlpha(tokenColor(ColorToken::warningTint, palette), 0.55);
    return withAlpha(systemColors(isDarkAppearance(palette)).label, 0.08);
}

// Attention keeps the brand colour here; that state shows in the border and the pill instead.
QColor OnboardingStepCard::badgeTint(const OnboardingStepStatus& status, const QPalette& palette) {
    return tokenColor(status.kind() == OnboardingStepStatus::Kind::done ? ColorToken::verifiedTint : ColorToken::mereViolet,
                      palette);
}

void OnboardingStepCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A pen 1 pixel wide is centred on its path, so the path is moved in by half a pixel. On a
    // card 300 wide it runs from 0.5 to 299.5, and the stroke fills whole pixels without being
    // clipped at the edge.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(frame, 10, 10);
    painter.fillPath(shape, systemColors(isDarkAppearance(palette())).controlBackground);
    painter.setPen(QPen(borderColor(status_, palette()), 1));
    painter.drawPath(shape);
}

}  // namespace cobaltmere::app
