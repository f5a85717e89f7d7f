/*
 * Builds an empty pane's symbol, heading and sentence as three labels in one column, kept in the
 * middle by equal stretches above and below. The constructor makes the labels and then paints
 * them; a palette change paints again, since the symbol's pixmap and the sentence's colour are
 * computed from the palette and would otherwise stay in the old appearance. Each resize fixes the
 * text labels' width and height. Those labels are looked up by object name, so the names set in
 * the constructor and the lookups must stay the same.
 */
#include "Views/SectionPlaceholder.h"

#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace cobaltmere::app {

namespace {
constexpr int kPlaceholderSymbolSize = 40;
constexpr int kColumnWidth = 360;
constexpr int kMargin = 24;
}  // namespace

SectionPlaceholder::SectionPlaceholder(QString title, QString symbol, QString message, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), symbol_(std::move(symbol)), message_(std::move(message)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    outer->addStretch(1);
    auto* column = new QVBoxLayout();
    column->setSpacing(8);
    symbolLabel_ = new QLabel(this);
    symbolLabel_->setObjectName(QStringLiteral("sectionPlaceholderSymbol"));
    symbolLabel_->setFixedSize(kPlaceholderSymbolSize + 8, kPlaceholderSymbolSize + 4);
    symbolLabel_->setAlignment(Qt::AlignCenter);
    symbolLabel_->setAccessibleName(QString());
    column->addWidget(symbolLabel_, 0, Qt::AlignHCenter);
    auto* heading = new QLabel(title_, this);
    heading->setObjectName(QStringLiteral("sectionPlaceholderTitle"));
    heading->setTextFormat(Qt::PlainText);
    QFont headingFont = heading->font();
    headingFont.setPixelSize(17);
    headingFont.setWeight(QFont::Bold);
    heading->setFont(headingFont);
    heading->setAlignment(Qt::AlignHCenter);
    heading->setWordWrap(true);
    column->addWidget(heading, 0, Qt::AlignHCenter);
    auto* description = new QLabel(message_, this);
    description->setObjectName(QStringLiteral("sectionPlaceholderMessage"));
    description->setTextFormat(Qt::PlainText);
    description->setAlignment(Qt::AlignHCenter);
    description->setWordWrap(true);
    column->addWidget(description, 0, Qt::AlignHCenter);
    outer->addLayout(column);
    outer->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Comes last because it uses symbolLabel_ and looks the sentence's label up among the
    // children.
    paintSymbol();
}

void SectionPlaceholder::paintSymbol() {
    const bool dark = isDarkAppearance(palette());
    const QColor secondary = systemColors(dark).secondaryLabel;
    symbolLabel_->setPixmap(symbolPixmap(symbol_, kPlaceholderSymbolSize, secondary, devicePixelRatioF()));
    if (auto* description = findChild<QLabel*>(QStringLiteral("sectionPlaceholderMessage"))) {
        QPalette shade = description->palette();
        shade.setColor(QPalette::WindowText, secondary);
        // The change event this causes goes to the label and not to this widget, so changeEvent
        // does not run paintSymbol again.
        description->setPalette(shade);
    }
}

void SectionPlaceholder::resizeEvent(QResizeEvent* event) {
    // Wrapped text needs a definite width to know its height, and a narrow pane (a list beside
    // its detail) gets a narrower column rather than being pushed wider.
    const int column = std::max(120, std::min(kColumnWidth, width() - 2 * kMargin));
    // A pane 300 wide gives 300 - 48 = 252; at 500 the column stops at 360, and at 150 it is held
    // at 120.
    for (QLabel* label : {findChild<QLabel*>(QStringLiteral("sectionPlaceholderTitle")),
                          findChild<QLabel*>(QStringLiteral("sectionPlaceholderMessage"))}) {
        label->setFixedWidth(column);
        label->setFixedHeight(label->heightForWidth(column));
    }
    QWidget::resizeEvent(event);
}

void SectionPlaceholder::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) paintSymbol();
    QWidget::changeEvent(event);
}

}  // namespace cobaltmere::app
