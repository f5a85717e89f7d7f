/*
 * Builds the About window's column of labels from a fixed AboutInfo and runs the short "Copied"
 * state of its button. The constructor and each palette change go through build, which throws away
 * the child widgets and makes new ones, so pointers to them last only until the next build. The
 * copied flag and the timer belong to the view and outlive a rebuild. A press sets the flag and
 * starts the timer; the timeout or hiding the view clears it.
 */
#include "Views/About/AboutView.h"

#include "Support/Accessibility.h"
#include "Support/CobaltmereMark.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// Plain text is set explicitly because QLabel otherwise guesses whether its text is markup. The
// colour is fixed in the label's own palette, so it does not follow a later change of appearance.
QLabel* aboutLabel(const QString& text, int pixels, QFont::Weight weight, const QColor& color, QWidget* parent) {
    auto* result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    result->setAlignment(Qt::AlignHCenter);
    QFont font = result->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    result->setFont(font);
    QPalette palette = result->palette();
    palette.setColor(QPalette::WindowText, color);
    result->setPalette(palette);
    return result;
}

}  // namespace

AboutView::AboutView(AboutInfo info, QWidget* parent) : QWidget(parent), info_(std::move(info)) {
    setObjectName(QStringLiteral("aboutView"));
    setFixedWidth(320);
    // The timer is set up once here and not in build, so rebuilding neither connects it twice nor
    // restarts it.
    confirmation_.setSingleShot(true);
    confirmation_.setInterval(kConfirmationMilliseconds);
    connect(&confirmation_, &QTimer::timeout, this, [this] { setCopied(false); });
    build();
}

void AboutView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The button is null until the first build reaches it, so a palette change before that does
    // not start a second build inside the first.
    if (event->type() == QEvent::PaletteChange && copyButton_ != nullptr) build();
}

// Built again when the appearance changes, since its labels carry their colours.
void AboutView::build() {
    // Only direct children are deleted, since each takes its own descendants with it; asking for
    // all of them would delete some twice. findChildren returns a separate list, so deleting while
    // looping is fine.
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    // A widget keeps its existing layout and refuses another, so the old one must go before the
    // new column is made. On the first build this is null and does nothing.
    delete layout();
    const bool dark = isDarkAppearance(palette());
    const SystemColors& colors = systemColors(dark);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 8, 28, 24);
    column->setSpacing(0);

    // The application's icon is its brand mark: the window icon when the desktop gave one.
    const QIcon icon = QApplication::windowIcon();
    // An icon can be non-null and still offer no sizes, which would leave an empty square, so both
    // are tested before the drawn mark is used instead.
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) {
        auto* image = new QLabel(this);
        image->setPixmap(icon.pixmap(96, 96));
        image->setFixedSize(96, 96);
        // QIcon may return a pixmap smaller than asked for; scaling makes it fill the 96-pixel
        // square.
        image->setScaledContents(true);
        column->addWidget(image, 0, Qt::AlignHCenter);
    } else {
        auto* mark = new CobaltmereMark(QColor(), this);
        mark->setFixedSize(96, 96);
        column->addWidget(mark, 0, Qt::AlignHCenter);
    }
    column->addSpacing(12);
    QLabel* name = aboutLabel(QStringLiteral("Cobaltmere"), 22, QFont::DemiBold, colors.label, this);
    name->setObjectName(QStringLiteral("aboutName"));
    column->addWidget(name);
    column->addSpacing(2);
    column->addWidget(aboutLabel(QStringLiteral("by Quarnel"), 13, QFont::Normal, colors.secondaryLabel, this));
    column->addSpacing(12);
    QLabel* purpose = aboutLabel(QStringLiteral("Keeps your iPhone's messages on this computer, and tells you which ones are "
                                           "safe to delete from the phone."),
                            13, QFont::Normal, colors.secondaryLabel, this);
    purpose->setObjectName(QStringLiteral("aboutPurpose"));
    purpose->setWordWrap(true);
    column->addWidget(purpose);
    column->addSpacing(16);
    version_ = aboutLabel(info_.versionLine(), 11, QFont::Normal, colors.secondaryLabel, this);
    version_->setObjectName(QStringLiteral("aboutVersion"));
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(version_);
    column->addSpacing(2);
    commit_ = aboutLabel(info_.commitLine(), 11, QFont::Normal, colors.secondaryLabel, this);
    commit_->setObjectName(QStringLiteral("aboutCommit"));
    QFont mono(QStringLiteral("monospace"));
    // The hint lets Qt choose another fixed-width font when no family has that name. This font
    // replaces the one aboutLabel set, so its pixel size is given again.
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(11);
    commit_->setFont(mono);
    // Tool tips guess at markup as labels do, so the text is escaped.
    commit_->setToolTip(info_.commitToolTip().toHtmlEscaped());
    commit_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(commit_);
    column->addSpacing(8);
    copyButton_ = new QToolButton(this);
    copyButton_->setObjectName(QStringLiteral("copyVersion"));
    copyButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    copyButton_->setToolTip(QStringLiteral("Copy the version, build and commit, for a bug report"));
    column->addWidget(copyButton_, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    column->addWidget(aboutLabel(QStringLiteral("\u00A9 2026 Quarnel. All rights reserved."), 10, QFont::Normal,
                            colors.secondaryLabel, this));
    connect(copyButton_, &QToolButton::clicked, this, &AboutView::copyVersion);
    // Gives the new button its text and icon. Passing the current flag keeps "Copied" showing when
    // the palette changes during the confirmation, and the running timer still ends it.
    setCopied(copied_);
    // Children made after the view is on screen stay hidden until shown.
    if (isVisible()) {
        for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->show();
    }
}

void AboutView::copyVersion() {
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(info_.clipboardText());
    // A second press does not restart the confirmation: it ends 2 seconds after the first.
    if (!copied_) {
        setCopied(true);
        confirmation_.start();
    }
    // Announced on every press, including one during the confirmation, when the button itself does
    // not change.
    announce(this, QStringLiteral("Copied"));
}

// Flag, text and icon change together here, so isShowingCopied agrees with the button. It needs
// the button to exist, and the icon takes its colour from the palette of this moment.
void AboutView::setCopied(bool copied) {
    copied_ = copied;
    const QColor color = palette().color(QPalette::ButtonText);
    copyButton_->setText(copied ? QStringLiteral("Copied") : QStringLiteral("Copy Version"));
    copyButton_->setIcon(QIcon(symbolPixmap(copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"), 12, color, 2)));
}

void AboutView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Without the stop, a timeout left from before could cut short the confirmation of a press
    // made after the view is shown again. Clearing the flag lets that press start a full interval.
    confirmation_.stop();
    setCopied(false);
}

}  // namespace cobaltmere::app
