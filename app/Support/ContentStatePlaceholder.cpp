#include "Support/ContentStatePlaceholder.h"

#include "Support/ActivitySpinner.h"
#include "Support/Chrome.h"
#include "Support/CobaltmereMark.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace cobaltmere::app {
namespace {

constexpr int kContentSymbolSize = 44;
// Wide enough for a sentence or two, narrow enough to read at a glance.
constexpr int kContentColumnWidth = 360;
constexpr int kContentMargin = 24;

// The height `layout` needs at `width`. A layout whose visible items have no height for a
// width (a loading face shows none of its texts) answers -1, and a widget given that height
// would get a negative size: its plain size hint stands in.
int neededHeight(QLayout& layout, int width) {
    const int height = layout.totalHeightForWidth(width);
    return height >= 0 ? height : std::max(0, layout.totalSizeHint().height());
}

}  // namespace

ContentStatePlaceholder::ContentStatePlaceholder(ContentDisplayState state, PlaceholderOptions options, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), options_(std::move(options)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kContentMargin, kContentMargin, kContentMargin, kContentMargin);
    outer->addStretch(1);

    spinner_ = new ActivitySpinner(32, this);
    spinner_->setObjectName(QStringLiteral("placeholderSpinner"));
    outer->addWidget(spinner_, 0, Qt::AlignHCenter);

    panel_ = new QWidget(this);
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    symbolLabel_ = new QLabel(panel_);
    symbolLabel_->setObjectName(QStringLiteral("placeholderSymbol"));
    symbolLabel_->setFixedSize(kContentSymbolSize + 12, kContentSymbolSize + 4);
    symbolLabel_->setAlignment(Qt::AlignCenter);
    column->addWidget(symbolLabel_, 0, Qt::AlignHCenter);
    mark_ = new CobaltmereMark(QColor(), panel_);
    mark_->setObjectName(QStringLiteral("placeholderMark"));
    mark_->setFixedSize(64, 56);
    column->addWidget(mark_, 0, Qt::AlignHCenter);
    column->addSpacing(4);
    title_ = new QLabel(panel_);
    title_->setObjectName(QStringLiteral("placeholderTitle"));
    QFont titleFont = title_->font();
    titleFont.setPixelSize(17);
    titleFont.setWeight(QFont::Bold);
    title_->setFont(titleFont);
    title_->setAlignment(Qt::AlignHCenter);
    title_->setWordWrap(true);
    column->addWidget(title_);
    message_ = new QLabel(panel_);
    message_->setObjectName(QStringLiteral("placeholderMessage"));
    message_->setAlignment(Qt::AlignHCenter);
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);
    title_->setTextFormat(Qt::PlainText);
    column->addWidget(message_);
    column->addSpacing(8);
    button_ = new QPushButton(panel_);
    button_->setObjectName(QStringLiteral("placeholderButton"));
    connect(button_, &QPushButton::clicked, this, [this] {
        // Copied first: the action may change this placeholder's state.
        const std::function<void()> action = buttonAction_;
        if (action) action();
    });
    otherButton_ = new QPushButton(panel_);
    otherButton_->setObjectName(QStringLiteral("placeholderOtherButton"));
    otherButton_->setAutoDefault(false);
    connect(otherButton_, &QPushButton::clicked, this, [this] {
        const std::function<void()> action = options_.failedOther;
        if (action) action();
    });
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    buttons->addWidget(otherButton_);
    buttons->addWidget(button_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    outer->addWidget(panel_, 0, Qt::AlignHCenter);
    outer->addStretch(1);

    rebuild();
}

void ContentStatePlaceholder::setState(const ContentDisplayState& state) {
    if (state == state_) return;
    state_ = state;
    rebuild();
}

void ContentStatePlaceholder::rebuild() {
    using Kind = ContentDisplayState::Kind;
    const Kind kind = state_.kind();
    // Only our own hiding is undone, and never by opening a window of its own.
    if (kind == Kind::content) {
        hide();
        hiddenForContent_ = true;
    } else if (hiddenForContent_) {
        hiddenForContent_ = false;
        if (parentWidget() != nullptr) show();
    }
    spinner_->setVisible(kind == Kind::loading);
    panel_->setVisible(kind == Kind::empty || kind == Kind::failed);

    bool brandMark = false;
    QString buttonLabel;
    buttonAction_ = nullptr;
    if (kind == Kind::empty) {
        brandMark = options_.emptyBrandMark;
        symbol_ = brandMark ? QString() : options_.emptySymbol;
        title_->setText(options_.emptyTitle);
        message_->setText(options_.emptyMessage);
        if (!options_.emptyActionLabel.isEmpty() && options_.emptyAction) {
            buttonLabel = options_.emptyActionLabel;
            buttonAction_ = options_.emptyAction;
        }
    } else if (kind == Kind::failed) {
        symbol_ = QStringLiteral("exclamationmark.triangle");
        title_->setText(QStringLiteral("Couldn't load this"));
        message_->setText(state_.message());
        if (options_.onRetry) {
            buttonLabel = QStringLiteral("Try Again");
            buttonAction_ = options_.onRetry;
        }
    } else {
        symbol_.clear();
        title_->clear();
        message_->clear();
    }
    mark_->setVisible(brandMark);
    symbolLabel_->setVisible(!brandMark && !symbol_.isEmpty());
    // Styled when first shown: a style sheet is dear to set up, and most placeholders (every
    // loading one) never show their button.
    if (!buttonLabel.isEmpty() && !buttonStyled_) {
        buttonStyled_ = true;
        applyPrimaryActionStyle(button_);
    }
    button_->setText(buttonLabel);
    button_->setVisible(!buttonLabel.isEmpty());
    const bool other = kind == Kind::failed && !options_.failedOtherLabel.isEmpty() && options_.failedOther;
    otherButton_->setText(other ? options_.failedOtherLabel : QString());
    otherButton_->setVisible(other);
    paintSymbol();
    // New texts may wrap to another number of lines in the column already laid out.
    if (panel_->minimumWidth() > 0 && panel_->minimumWidth() == panel_->maximumWidth()) {
        fitPanel(panel_->minimumWidth());
    }
}

void ContentStatePlaceholder::paintSymbol() {
    const bool dark = isDarkAppearance(palette());
    QPalette messagePalette = message_->palette();
    messagePalette.setColor(QPalette::WindowText, systemColors(dark).secondaryLabel);
    message_->setPalette(messagePalette);
    if (!symbol_.isEmpty()) {
        symbolLabel_->setPixmap(symbolPixmap(symbol_, kContentSymbolSize, systemColors(dark).secondaryLabel, devicePixelRatioF()));
    } else {
        symbolLabel_->clear();
    }
}

void ContentStatePlaceholder::resizeEvent(QResizeEvent* event) {
    // Wrapped text needs a definite width to know its height, and the panel that height: the
    // centring layout would otherwise give it the height of unwrapped text and clip the rest.
    const int column = std::max(120, std::min(kContentColumnWidth, width() - 2 * kContentMargin));
    panel_->setFixedWidth(column);
    fitPanel(column);
    QWidget::resizeEvent(event);
}

void ContentStatePlaceholder::fitPanel(int column) {
    // The message keeps every line it wraps into: a row of buttons beside it never takes one.
    message_->setMinimumHeight(message_->text().isEmpty() ? 0 : message_->heightForWidth(column));
    // The layout keeps the height it last worked out for this width: the new texts' is asked.
    panel_->layout()->invalidate();
    panel_->setFixedHeight(neededHeight(*panel_->layout(), column));
}

void ContentStatePlaceholder::changeEvent(QEvent* event) {
    // The symbol's and the mark's colours follow the appearance.
    if (event->type() == QEvent::PaletteChange) paintSymbol();
    QWidget::changeEvent(event);
}

QString ContentStatePlaceholder::shownSymbol() const {
    return symbolLabel_->isVisibleTo(const_cast<ContentStatePlaceholder*>(this)) ? symbol_ : QString();
}

QString ContentStatePlaceholder::shownTitle() const {
    return panel_->isVisibleTo(const_cast<ContentStatePlaceholder*>(this)) ? title_->text() : QString();
}

QString ContentStatePlaceholder::shownMessage() const {
    return panel_->isVisibleTo(const_cast<ContentStatePlaceholder*>(this)) ? message_->text() : QString();
}

QString ContentStatePlaceholder::shownButtonLabel() const {
    return button_->isVisibleTo(const_cast<ContentStatePlaceholder*>(this)) ? button_->text() : QString();
}

bool ContentStatePlaceholder::showsBrandMark() const {
    return mark_->isVisibleTo(const_cast<ContentStatePlaceholder*>(this)) && panel_->isVisibleTo(const_cast<ContentStatePlaceholder*>(this));
}

bool ContentStatePlaceholder::showsSpinner() const {
    return spinner_->isVisibleTo(const_cast<ContentStatePlaceholder*>(this));
}

ContentStateOverlay::ContentStateOverlay(QWidget* view, ContentDisplayState state, PlaceholderOptions options,
                                         QWidget* parent)
    : QWidget(parent), view_(view) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    // The list keeps its place while hidden behind the placeholder.
    QSizePolicy policy = view_->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    view_->setSizePolicy(policy);
    grid->addWidget(view_, 0, 0);
    placeholder_ = new ContentStatePlaceholder(std::move(state), std::move(options), this);
    // It hides the list completely, on the window's own background.
    placeholder_->setAutoFillBackground(true);
    placeholder_->setBackgroundRole(QPalette::Window);
    grid->addWidget(placeholder_, 0, 0);
    apply();
}

void ContentStateOverlay::setState(const ContentDisplayState& state) {
    placeholder_->setState(state);
    apply();
}

void ContentStateOverlay::apply() {
    const bool content = placeholder_->state().kind() == ContentDisplayState::Kind::content;
    // A hidden list is out of the accessibility tree and the focus chain, as it should be while
    // the placeholder covers it.
    view_->setVisible(content);
    placeholder_->setVisible(!content);
    if (!content) placeholder_->raise();
}

}  // namespace cobaltmere::app
