/*
 * Builds the bar above a transcript: avatar, name, optional subtitle and pills on the left,
 * actions on the right. The constructor lays out the row and adds actions only when there is a
 * loader to act on. Afterwards changes arrive by separate paths: new attachment health rebuilds
 * the pills, changed command handlers switch two buttons on or off, and a palette change redraws
 * the symbols. Buttons pass their clicks on to the router, the navigation model or the loader. The
 * order of items in the row matters, because the phone toggle is later inserted by position.
 */
#include "Views/Transcript/TranscriptHeader.h"

#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Support/BidiText.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"
#include "Views/Cleanup/PhonePresence.h"
#include "Views/Conversations/ConversationAvatar.h"
#include "Views/Transcript/ArchiveStatusPill.h"
#include "Views/Transcript/JumpToDatePopover.h"
#include "Views/Transcript/TranscriptLoader.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

constexpr int pillSymbolSize = 10;

// Two points below the base with a floor of 7: 11 gives 9, 8 gives 7. A font sized in pixels
// reports a point size of -1 and lands on the floor as well.
QFont captionTwo(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(std::max(7.0, base.pointSizeF() - 2));
    font.setWeight(QFont::Medium);
    return font;
}

QColor secondaryText(const QPalette& palette) {
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.6f);
    return colour;
}

// A label that draws its one line cut short with an ellipsis when it has less room than it
// asks for, so a long name never pushes the actions off the header.
class HeaderElidedLabel final : public QLabel {
public:
    using QLabel::QLabel;
    // QLabel asks for its whole text as a minimum, which would stop the layout from shrinking it.
    // A width of 40 leaves room for a few letters and the ellipsis.
    QSize minimumSizeHint() const override { return QSize(40, QLabel::minimumSizeHint().height()); }

protected:
    // text() itself stays whole; only the drawing is cut. The string is drawn as it is, so markup
    // is not understood and the labels are set to plain text.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, width());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }
};

}  // namespace

// ---- Pill -------------------------------------------------------------------------------------

HeaderPill::HeaderPill(QString text, QString symbol, std::optional<ColorToken> tint, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), symbol_(std::move(symbol)), tint_(tint) {
    setAccessibleName(text_);
    // Pills keep their hinted size, so when room is short the elided labels give way instead.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// These sums have to match the steps in paintEvent. A text 40 wide with a symbol takes 6 + 14 + 40
// + 6 = 66, without one 52.
QSize HeaderPill::sizeHint() const {
    const QFontMetrics metrics(captionTwo(font()));
    const int symbolWidth = symbol_.isEmpty() ? 0 : pillSymbolSize + 4;
    return QSize(6 + symbolWidth + metrics.horizontalAdvance(text_) + 6, metrics.height() + 4);
}

void HeaderPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool dark = isDarkAppearance(palette());
    QColor foreground = systemColors(dark).secondaryLabel;
    QColor fill = tokenColor(ColorToken::badgeIdleTint, dark);
    // A tint replaces both colours: its text variant in front, and the token itself at 12 percent
    // behind.
    if (tint_) {
        foreground = tintedTextColor(*tint_, dark);
        fill = tokenColor(*tint_, dark);
        fill.setAlphaF(0.12f);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    int x = 6;
    if (!symbol_.isEmpty()) {
        const QPixmap glyph = symbolPixmap(symbol_, pillSymbolSize, foreground, devicePixelRatioF());
        painter.drawPixmap(QPointF(x, (height() - pillSymbolSize) / 2.0), glyph);
        x += pillSymbolSize + 4;
    }
    painter.setFont(captionTwo(font()));
    painter.setPen(foreground);
    painter.drawText(QRect(x, 0, width() - x - 6, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     text_);
}

// ---- Header -----------------------------------------------------------------------------------

TranscriptHeader::TranscriptHeader(const archive::ConversationSummary& conversation, TranscriptLoader* loader,
                                   CommandRouter& router, NavigationModel* navigation, bool opensMessages,
                                   QWidget* parent)
    : QWidget(parent), conversation_(conversation), loader_(loader), router_(router), navigation_(navigation) {
    setObjectName(QStringLiteral("transcriptHeader"));
    setFixedHeight(height);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(8);

    identity_ = new QHBoxLayout;
    identity_->setSpacing(8);
    const QString name = BidiText::name(conversation_.name);
    avatar_ = new ConversationAvatar(name, QString::fromStdString(conversation_.chatIdentifier), conversation_.isGroup, 24);
    identity_->addWidget(avatar_);
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    title_ = new HeaderElidedLabel(name);
    title_->setObjectName(QStringLiteral("transcriptTitle"));
    title_->setTextFormat(Qt::PlainText);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    names->addWidget(title_);
    // An id of -1 marks the collection of messages that belong to no conversation. It is tested
    // before isGroup, so its explanation is shown in place of a head count; one-to-one
    // conversations get no subtitle, and later code tests subtitle_ for that.
    if (conversation_.id == -1) {
        subtitle_ = new HeaderElidedLabel(QStringLiteral("Messages the iPhone kept outside any conversation"));
        subtitle_->setToolTip(QStringLiteral(
            "The iPhone's database does not link these messages to any conversation. Cobaltmere keeps them as it "
            "found them, and each one shows who sent it."));
    } else if (conversation_.isGroup) {
        subtitle_ = new HeaderElidedLabel(QString::number(conversation_.participants.size()) + QStringLiteral(" people"));
    }
    if (subtitle_) {
        subtitle_->setTextFormat(Qt::PlainText);
        QFont caption = subtitle_->font();
        caption.setPointSizeF(std::max(7.0, caption.pointSizeF() - 1.5));
        subtitle_->setFont(caption);
        subtitle_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        names->addWidget(subtitle_);
    }
    identity_->addLayout(names);
    row->addLayout(identity_);
    row->addStretch(1);
    row->addSpacing(8);
    row_ = row;

    // Without a loader the header just names the conversation: no buttons, menu or popover are
    // made, and later code tests the pointers.
    if (loader_) {
        auto* actions = new QHBoxLayout;
        actions->setSpacing(4);
        if (!conversation_.isGroup) {
            renameButton_ = actionButton(QStringLiteral("pencil"), QStringLiteral("Rename this contact"));
            renameButton_->setAccessibleName(QStringLiteral("Rename"));
            connect(renameButton_, &QToolButton::clicked, this, [this] {
                if (navigation_) navigation_->setRenameRequestChatID(conversation_.id);
            });
            actions->addWidget(renameButton_);
        }
        openButton_ = actionButton(QStringLiteral("arrow.up.forward.app"), QStringLiteral("Open in Messages"));
        connect(openButton_, &QToolButton::clicked, this, [this] { router_.perform(AppCommand::openInMessages); });
        actions->addWidget(openButton_);
        openButton_->setVisible(opensMessages);
        exportButton_ = actionButton(QStringLiteral("square.and.arrow.up"), QStringLiteral("Export Conversation"));
        connect(exportButton_, &QToolButton::clicked, this, [this] { router_.perform(AppCommand::exportConversation); });
        actions->addWidget(exportButton_);
        jumpButton_ = actionButton(QStringLiteral("chevron.up.chevron.down"), QStringLiteral("Jump to Date"));
        jumpMenu_ = new QMenu(this);
        jumpMenu_->addAction(QStringLiteral("First Message"), this, [this] { loader_->jumpToOldest(); });
        jumpMenu_->addAction(QStringLiteral("Latest Message"), this, [this] { loader_->jumpToNewest(); });
        jumpMenu_->addSeparator();
        jumpMenu_->addAction(QStringLiteral("Choose a Date\u2026"), this, &TranscriptHeader::showDatePicker);
        connect(jumpButton_, &QToolButton::clicked, this,
                [this] { jumpMenu_->popup(jumpButton_->mapToGlobal(QPoint(0, jumpButton_->height()))); });
        actions->addWidget(jumpButton_);
        row->addLayout(actions);
        popover_ = new JumpToDatePopover(this);
        connect(popover_, &JumpToDatePopover::jumpRequested, this,
                [this](archive::ArchiveDate start) { loader_->jump(start); });
        connect(&router_, &CommandRouter::handlersChanged, this, [this](AppCommand command) {
            if (command == AppCommand::openInMessages || command == AppCommand::exportConversation) followRouter();
        });
        // The signal tells of later changes only, so the buttons take their first state here.
        followRouter();
    }
    paintSymbols();
    rebuildPills();
}

// The symbol's name is stored on the button as a property, so paintSymbols can draw it again in
// another colour without a separate table. The help text doubles as the accessible name; the
// rename button then sets a shorter one.
QToolButton* TranscriptHeader::actionButton(const QString& symbol, const QString& help) {
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setToolTip(help);
    button->setAccessibleName(help);
    button->setProperty("symbol", symbol);
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(28, 28);
    return button;
}

void TranscriptHeader::paintSymbols() {
    const QColor colour = secondaryText(palette());
    for (QToolButton* button : {renameButton_, openButton_, exportButton_, jumpButton_}) {
        if (!button) continue;
        QIcon icon;
        icon.addPixmap(symbolPixmap(button->property("symbol").toString(), 16, colour, devicePixelRatioF()));
        // A disabled picture of its own at 25 percent, against 60 for the enabled one, replaces
        // the greyed version QIcon would derive.
        QColor disabled = colour;
        disabled.setAlphaF(0.25f);
        icon.addPixmap(symbolPixmap(button->property("symbol").toString(), 16, disabled, devicePixelRatioF()),
                       QIcon::Disabled);
        button->setIcon(icon);
    }
    if (subtitle_) {
        // Changes the label's palette and not the header's, so changeEvent does not come round
        // again.
        QPalette palette = subtitle_->palette();
        palette.setColor(QPalette::WindowText, systemColors(isDarkAppearance(this->palette())).secondaryLabel);
        subtitle_->setPalette(palette);
    }
}

void TranscriptHeader::rebuildPills() {
    for (HeaderPill* pill : servicePills_) {
        identity_->removeWidget(pill);
        // deleteLater waits for the event loop; without hiding, the old pill would stay on screen
        // beside its successor until then.
        pill->hide();
        pill->deleteLater();
    }
    servicePills_.clear();
    if (statusPill_) {
        identity_->removeWidget(statusPill_);
        statusPill_->hide();
        statusPill_->deleteLater();
        // Has to be reset, as the function may return below without making a new status pill, and
        // the next run would touch a deleted one.
        statusPill_ = nullptr;
    }
    for (const std::string& service : conversation_.services) {
        auto* pill = new HeaderPill(QString::fromStdString(service), {}, std::nullopt);
        servicePills_ << pill;
        identity_->addWidget(pill);
    }
    const auto status = ArchiveStatusPill::status(conversation_, health_);
    if (!status) return;
    statusPill_ = new HeaderPill(status->text, QString::fromUtf8(status->symbol.data(), static_cast<int>(status->symbol.size())),
                                 status->tint);
    statusPill_->setObjectName(QStringLiteral("archiveStatusPill"));
    statusPill_->setToolTip(ArchiveStatusPill::help(status->symbol, health_).toHtmlEscaped());
    identity_->addWidget(statusPill_);
}

void TranscriptHeader::followRouter() {
    if (openButton_) openButton_->setEnabled(router_.canPerform(AppCommand::openInMessages));
    if (exportButton_) exportButton_->setEnabled(router_.canPerform(AppCommand::exportConversation));
}

void TranscriptHeader::setHealth(std::optional<archive::AttachmentHealth> health) {
    health_ = health;
    rebuildPills();
}

void TranscriptHeader::showDatePicker() {
    if (!popover_ || !loader_) return;
    // The range is fetched at each opening, so the popover follows whatever dates the loader
    // reports by then.
    popover_->setRange(loader_->dateRange());
    popover_->popUp(jumpButton_);
}

bool TranscriptHeader::isShowingDatePicker() const { return popover_ && popover_->isVisible(); }

// The caller owns the menu and has to delete it. It is empty when there is nothing to rename: no
// navigation model, or the collection with id -1.
QMenu* TranscriptHeader::contextMenu() {
    auto* menu = new QMenu;
    if (navigation_ && conversation_.id != -1) {
        // Copies are captured in place of this, so the action itself does not reach into the
        // header while the menu is up.
        NavigationModel* navigation = navigation_;
        const std::int64_t id = conversation_.id;
        menu->addAction(QStringLiteral("Rename\u2026"), menu, [navigation, id] { navigation->setRenameRequestChatID(id); });
    }
    return menu;
}

void TranscriptHeader::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = contextMenu();
    // exec returns once the menu has closed, which is why it can be deleted straight after; an
    // empty menu is not shown at all.
    if (!menu->isEmpty()) menu->exec(event->globalPos());
    delete menu;
}

void TranscriptHeader::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Pills need no call here, as they look up their colours at each paint, while button icons are
    // finished pictures.
    if (event->type() == QEvent::PaletteChange) {
        paintSymbols();
    }
}

void TranscriptHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
}

// Works once: a later call returns without taking the new model.
void TranscriptHeader::setPresence(PhonePresenceModel& presence) {
    if (toggle_) return;
    toggle_ = new StillOnPhoneToggle(presence, this);
    QFont small = toggle_->font();
    small.setPointSizeF(std::max(7.0, small.pointSizeF() - 1));
    toggle_->setFont(small);
    toggle_->setAutoRaise(true);
    toggle_->setIconSize(QSize(14, 14));
    // Between the flexible space and the actions.
    const int stretch = row_->count() - (loader_ ? 1 : 0);
    // With actions the row holds identity, stretch, spacing and actions, four items, so the toggle
    // goes in at 3, before the actions. Without them there are three, and 3 is the end.
    row_->insertWidget(stretch, toggle_);
}

}  // namespace cobaltmere::app
