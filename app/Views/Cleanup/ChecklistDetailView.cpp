/*
 * Builds the pane for one conversation in the cleanup list: who it is, its figures, what the last
 * cleanup found, and then either the steps for deleting or a card saying why not yet. show()
 * stores its arguments as one Shown value and build() makes a whole new widget tree from it, so no
 * label is updated in place. The progress bar is the exception, changed directly by
 * setActionProgress() between builds. Buttons report through callbacks and change nothing here.
 * The pointers to the buttons, the bar and the body belong to the current tree and must be renewed
 * with each build.
 */
#include "Views/Cleanup/ChecklistDetailView.h"

#include "App/AppCommand.h"
#include "Archive/Compaction.h"
#include "Cleanup/ManualChecklistRoute.h"
#include "Cleanup/RemovalConfirmation.h"
#include "Support/ActivitySpinner.h"
#include "Support/Chrome.h"
#include "Support/ColorTokens.h"
#include "Support/DateText.h"
#include "Support/Symbols.h"
#include "Views/Cleanup/CleanupRow.h"
#include "Views/Cleanup/CleanupText.h"
#include "Views/Conversations/ConversationAvatar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

bool isDark(const QWidget* widget) { return isDarkAppearance(widget->palette()); }

// Plain text keeps names and messages from being read as markup. The minimum width of 1 lets a
// long word be squeezed instead of widening the pane, which has no horizontal scroll bar. The
// parent may be null when the label goes straight into a card, which adopts it. Scaling multiplies
// the point size: 0.9 turns 10 points into 9.
QLabel* wrapped(const QString& text, QWidget* parent, bool secondary = false, qreal scale = 1.0) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMinimumWidth(1);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    if (scale != 1.0) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * scale);
        label->setFont(font);
    }
    return label;
}

// The colour is fixed in the pixmap, so a change of appearance needs a new label, which the pane's
// rebuild provides. The parent must not be null, since its pixel ratio decides the pixmap's
// resolution.
QLabel* symbolLabel(const QString& symbol, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolPixmap(symbol, size, color, parent->devicePixelRatioF()));
    label->setFixedSize(size, size);
    // The symbol gets no spoken name of its own; the text beside it carries the meaning.
    label->setAccessibleName({});
    return label;
}


// The symbol, colour and title of a card for a status that is not safe.
struct StatusLook {
    QString symbol;
    QColor tint;
    QString title;
};

// Gives the header its symbol and tint for each kind, and a card its title as well. The safe kind
// is needed for the header alone, because build() shows the steps for it and no card.
StatusLook look(const CleanupRowStatus& status, const QWidget* widget) {
    const bool dark = isDark(widget);
    switch (status.kind) {
    case CleanupRowStatus::Kind::safe:
        return {QStringLiteral("checkmark.seal.fill"), tokenColor(ColorToken::verifiedTint, dark), status.label()};
    case CleanupRowStatus::Kind::checking:
        return {QStringLiteral("clock"), tokenColor(ColorToken::pendingTint, widget->palette()), QStringLiteral("Checking")};
    case CleanupRowStatus::Kind::notSafe:
        return {QStringLiteral("xmark.octagon.fill"), tokenColor(ColorToken::errorTint, dark),
                QStringLiteral("Not safe to delete")};
    case CleanupRowStatus::Kind::notOnPhone:
        return {QStringLiteral("iphone.slash"), widget->palette().color(QPalette::PlaceholderText),
                QStringLiteral("Not on the phone")};
    case CleanupRowStatus::Kind::importNeeded:
        return {QStringLiteral("iphone.and.arrow.forward"), tokenColor(ColorToken::pendingTint, widget->palette()),
                QStringLiteral("Import the latest backup first")};
    // Leaves the switch for the general warning below, which also gives the function a result for
    // a value outside the enumeration.
    case CleanupRowStatus::Kind::notArchived: break;
    }
    return {QStringLiteral("exclamationmark.triangle.fill"), tokenColor(ColorToken::warningTint, dark),
            QStringLiteral("Not safe to delete yet")};
}

}  // namespace

// Takes ownership of the content, which may be null for a card with a title alone. The title is
// also kept as a member, so that cardTitles() can read it back without searching the labels.
CleanupCard::CleanupCard(const QString& symbol, const QColor& tint, const QString& title, QWidget* content,
                         QWidget* parent)
    : QFrame(parent), tint_(tint), title_(title) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);
    auto* icon = symbolLabel(symbol, tint, 18, this);
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* heading = new QLabel(title, this);
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    column->addWidget(heading);
    if (content != nullptr) {
        // The column is not yet attached to the card's layout, so adding the content to it would
        // not give it a parent.
        content->setParent(this);
        column->addWidget(content);
    }
    layout->addLayout(column, 1);
    setAccessibleName(title);
}

void CleanupCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = tint_;
    fill.setAlphaF(0.10);
    QColor edge = tint_;
    edge.setAlphaF(0.30);
    painter.setPen(QPen(edge, 1));
    painter.setBrush(fill);
    // The half-pixel inset centres the one-pixel outline on whole pixels: a card 100 wide is
    // outlined from 0.5 to 99.5, so the line is neither blurred nor cut at the edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// Everything a build of the pane is made from.
struct ChecklistDetailView::Shown {
    CleanupRow row;
    std::optional<cleanup::ChecklistProgress> progress;
    std::optional<std::string> progressError;
    bool isBusy = false;
    bool canOpenLinks = false;
    // show() skips the build when this finds two values equal. Anything new that changes how the
    // pane looks has to be a field here, or a change in it alone will not reach the screen.
    friend bool operator==(const Shown&, const Shown&) = default;
};

ChecklistDetailView::ChecklistDetailView(QWidget* parent) : QScrollArea(parent) {
    // The body follows the viewport's width, so its text wraps to fit and the pane scrolls
    // vertically.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMinimumWidth(280);
    setMaximumWidth(400);
}

// Defined here because deleting the stored Shown needs its complete type, which only this source
// file has.
ChecklistDetailView::~ChecklistDetailView() = default;

void ChecklistDetailView::changeEvent(QEvent* event) {
    QScrollArea::changeEvent(event);
    // Symbols and tints are drawn in the appearance's colours.
    if (event->type() == QEvent::PaletteChange && shown_) build(*shown_);
}

void ChecklistDetailView::setActionProgress(std::optional<double> progress) {
    // Kept even when there is no bar, since steps() starts a new bar from this value after a
    // rebuild.
    actionProgressValue_ = progress;
    if (actionProgress_ == nullptr) return;
    actionProgress_->setVisible(progress.has_value());
    // Adding 0.5 before the cast rounds to the nearest percent: 0.426 becomes 43.1 and then 43.
    // Without a value the bar is hidden and set back to 0.
    actionProgress_->setValue(static_cast<int>(progress.value_or(0) * 100 + 0.5));
}

// The confirmation composes the sentence itself and calls back for dates and sizes, so the wording
// stays with it while the formats are chosen here.
QString ChecklistDetailView::confirmationText(const cleanup::RemovalConfirmation& confirmation) {
    return QString::fromStdString(confirmation.summary(
        [](cleanup::Date date) {
            return DateText::skeletonYearIfOther(date, std::chrono::system_clock::now(), "MMMd").toStdString();
        },
        [](std::int64_t bytes) { return archive::formatByteCount(bytes); }));
}

std::vector<QString> ChecklistDetailView::cardTitles() const {
    std::vector<QString> titles;
    if (body_ == nullptr) return titles;
    // Searches the whole tree under the current body, so cards of an earlier build are not
    // counted. Before the first build there is no body and the list is empty.
    for (const auto* card : body_->findChildren<CleanupCard*>()) titles.push_back(card->title());
    return titles;
}

// Returned without a parent; the body's layout adopts it in build(). The same holds for facts()
// and steps().
QWidget* ChecklistDetailView::header(const CleanupRow& row) {
    auto* header = new QWidget;
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(new ConversationAvatar(QString::fromStdString(row.name), QString::fromStdString(row.chatIdentifier),
                                             row.isGroup, 36, header));
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* name = new QLabel(QString::fromStdString(row.name), header);
    name->setTextFormat(Qt::PlainText);
    QFont title = name->font();
    title.setPointSizeF(title.pointSizeF() * 1.25);
    title.setBold(true);
    name->setFont(title);
    // Lets a long name be clipped instead of setting the least width of the pane.
    name->setMinimumWidth(1);
    column->addWidget(name);
    const CleanupRowStatus status = row.status();
    const StatusLook statusLook = look(status, this);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(4);
    statusRow->addWidget(symbolLabel(statusLook.symbol, statusLook.tint, 14, header));
    auto* statusText = new QLabel(status.label(), header);
    statusText->setTextFormat(Qt::PlainText);
    statusRow->addWidget(statusText);
    statusRow->addStretch(1);
    column->addLayout(statusRow);
    layout->addLayout(column, 1);
    auto* show = new QPushButton(header);
    show->setFlat(true);
    show->setIcon(QIcon(symbolPixmap(QStringLiteral("bubble.left.and.bubble.right"), 18,
                                     palette().color(QPalette::WindowText), devicePixelRatioF())));
    // show() finds a control again by its object name after a rebuild, so a button that should
    // keep the focus needs a name that is the same in each build.
    show->setObjectName(QStringLiteral("showConversation"));
    show->setToolTip(QStringLiteral("Show the conversation"));
    show->setAccessibleName(QStringLiteral("Show the conversation"));
    connect(show, &QPushButton::clicked, this, [this] {
        // The callback is read at the click, not when the button is made, so it may be set or
        // replaced after a build.
        if (onShowConversation) onShowConversation();
    });
    layout->addWidget(show, 0, Qt::AlignTop);
    return header;
}

QWidget* ChecklistDetailView::facts(const CleanupRow& row) {
    auto* strip = new QWidget;
    auto* layout = new QHBoxLayout(strip);
    layout->setContentsMargins(0, 4, 0, 4);
    const std::pair<QString, QString> figures[] = {
        {CleanupText::phoneSize(row), QStringLiteral("On the phone")},
        {QLocale().toString(static_cast<qlonglong>(row.messagesOnPhone())), QStringLiteral("Messages")},
        {CleanupText::percent(row.archivedFraction()), QStringLiteral("Archived")},
    };
    for (const auto& [value, label] : figures) {
        auto* fact = new QVBoxLayout;
        fact->setSpacing(2);
        auto* number = new QLabel(value, strip);
        QFont font = number->font();
        font.setPointSizeF(font.pointSizeF() * 1.3);
        font.setBold(true);
        number->setFont(font);
        number->setAlignment(Qt::AlignCenter);
        auto* caption = new QLabel(label, strip);
        caption->setAlignment(Qt::AlignCenter);
        caption->setForegroundRole(QPalette::PlaceholderText);
        fact->addWidget(number);
        fact->addWidget(caption);
        layout->addLayout(fact, 1);
    }
    // One sentence for the strip as a whole. Passing the values to arg() together replaces the
    // markers in a single pass, so a percent sign inside a value is not taken for another marker.
    strip->setAccessibleName(QStringLiteral("%1 on the phone, %2 messages, %3 archived")
                                 .arg(figures[0].first, figures[1].first, figures[2].first));
    return strip;
}

// Makes the numbered steps, with the buttons and, while busy, the progress bar under the second
// one. It sets open_, copy_ and actionProgress_ just for the controls it creates, and relies on
// build() having cleared them first.
QWidget* ChecklistDetailView::steps(const CleanupRow& row, bool isBusy, bool canOpenLinks) {
    auto* section = new QWidget;
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* heading = new QLabel(QStringLiteral("Delete from the iPhone"), section);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    const bool dark = isDark(this);
    const QColor violet = tokenColor(ColorToken::mereViolet, dark);
    int number = 0;
    for (const auto& text : cleanup::ManualChecklist::standardSteps()) {
        ++number;
        auto* step = new QWidget(section);
        auto* row_ = new QHBoxLayout(step);
        row_->setContentsMargins(0, 0, 0, 0);
        row_->setSpacing(12);
        auto* badge = new QLabel(QLocale().toString(number), step);
        badge->setFixedSize(24, 24);
        badge->setAlignment(Qt::AlignCenter);
        QColor badgeFill = violet;
        badgeFill.setAlphaF(0.18);
        // HexArgb keeps the alpha in the colour's name: 0.18 of 255 is about 46, so the text
        // begins with #2e. The plain name() would drop it and leave the number violet on solid
        // violet. A radius of 12 on a 24-pixel label makes a circle.
        badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 12px; font-weight: 600; }")
                                 .arg(badgeFill.name(QColor::HexArgb), violet.name()));
        row_->addWidget(badge, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(6);
        // The length is passed along, so the text needs no terminating zero.
        column->addWidget(wrapped(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), step));
        // The buttons are tied to the position, not to the wording: if the standard steps are
        // reordered, this number must follow the step that opens the conversation.
        if (number == 2) {
            auto* actions = new QHBoxLayout;
            actions->setContentsMargins(0, 4, 0, 0);
            const auto url = row.messagesURL();
            // Without a program for Messages addresses, nothing offers to open one.
            if (canOpenLinks) {
                open_ = new QPushButton(QStringLiteral("Open in Messages"), step);
                open_->setObjectName(QStringLiteral("openInMessages"));
                // A conversation without an address still shows the button, disabled, and the
                // tooltip then gives the reason in place of the shortcut.
                open_->setEnabled(url.has_value() && !isBusy);
                const auto key = shortcut(AppCommand::openInMessages);
                const QString keys = key ? QStringLiteral(" (") + key->description() + QStringLiteral(")") : QString();
                open_->setToolTip(url ? (QStringLiteral("Open this conversation in Messages") + keys).toHtmlEscaped()
                                      : QString::fromStdString(row.openInMessagesDisabledReason().value_or("")).toHtmlEscaped());
                applyPrimaryActionStyle(open_);
                connect(open_, &QPushButton::clicked, this, [this] {
                    if (onAction) onAction(Action::openInMessages);
                });
                actions->addWidget(open_);
            }
            copy_ = new QPushButton(QStringLiteral("Copy conversation name"), step);
            copy_->setObjectName(QStringLiteral("copyName"));
            copy_->setEnabled(!isBusy);
            copy_->setToolTip(QStringLiteral("Copy the name to search for it in Messages"));
            connect(copy_, &QPushButton::clicked, this, [this] {
                if (onAction) onAction(Action::copyName);
            });
            actions->addWidget(copy_);
            actions->addStretch(1);
            column->addLayout(actions);
            // The bar exists only in a busy build and stays hidden until a value is known. One
            // reported before this build is taken up here, so the bar does not start again from
            // zero.
            if (isBusy) {
                actionProgress_ = new QProgressBar(step);
                actionProgress_->setRange(0, 100);
                actionProgress_->setTextVisible(false);
                actionProgress_->setMaximumHeight(6);
                actionProgress_->setAccessibleName(QStringLiteral("Reading the stored files again"));
                actionProgress_->setVisible(actionProgressValue_.has_value());
                actionProgress_->setValue(static_cast<int>(actionProgressValue_.value_or(0) * 100 + 0.5));
                column->addWidget(actionProgress_);
            }
        }
        row_->addLayout(column, 1);
        step->setAccessibleName(QStringLiteral("Step %1").arg(number));
        layout->addWidget(step);
    }
    return section;
}

void ChecklistDetailView::show(const CleanupRow& row, const std::optional<cleanup::ChecklistProgress>& progress,
                               const std::optional<std::string>& progressError, bool isBusy, bool canOpenLinks) {
    Shown next{row, progress, progressError, isBusy, canOpenLinks};
    // The screen follows every change of its model; most say nothing new about this row.
    if (shown_ && *shown_ == next) return;
    // Compared before shown_ is replaced below; afterwards both would be the new row.
    const bool sameRow = shown_ && shown_->row.id == row.id;
    shown_ = std::make_unique<Shown>(std::move(next));
    if (!sameRow) {
        build(*shown_);
        verticalScrollBar()->setValue(0);
        return;
    }
    // A new state of the row the owner is reading: the same place, and the same control keeps
    // the focus when it is still there.
    const int scrolled = verticalScrollBar()->value();
    const QWidget* focused = window()->focusWidget();
    const bool focusInside = focused != nullptr && body_ != nullptr && body_->isAncestorOf(focused);
    const QString focusedName = focusInside ? focused->objectName() : QString();
    build(*shown_);
    verticalScrollBar()->setValue(scrolled);
    if (focusInside) {
        // A control without an object name cannot be matched to its successor, so the pane takes
        // the focus instead.
        QWidget* again = focusedName.isEmpty() ? nullptr : body_->findChild<QWidget*>(focusedName);
        if (again != nullptr && again->isEnabled()) {
            again->setFocus(Qt::OtherFocusReason);
        } else {
            // Keeps the focus in the pane when the control is gone or disabled. For example, if
            // the owner pressed the copy button and the row then becomes busy, the new copy button
            // is disabled and the pane itself is focused.
            setFocus(Qt::OtherFocusReason);
        }
    }
}

// Replaces the whole body from the given state. It leaves scrolling and focus to show(), and its
// argument must outlive the call, as the stored Shown does.
void ChecklistDetailView::build(const Shown& shown) {
    const CleanupRow& row = shown.row;
    const auto& progress = shown.progress;
    const auto& progressError = shown.progressError;
    const bool isBusy = shown.isBusy;
    const bool canOpenLinks = shown.canOpenLinks;
    // These point into the body about to be deleted. A state other than safe makes none of them,
    // so without the reset setActionProgress() could reach a deleted bar.
    open_ = nullptr;
    copy_ = nullptr;
    actionProgress_ = nullptr;
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(14);
    layout->addWidget(header(row));
    // Without parts there are no figures to show, so the strip is left out.
    if (!row.parts.empty()) layout->addWidget(facts(row));

    const bool dark = isDark(this);
    // What the last cleanup found.
    if (progressError) {
        layout->addWidget(new CleanupCard(QStringLiteral("exclamationmark.triangle.fill"),
                                          tokenColor(ColorToken::warningTint, dark),
                                          QStringLiteral("Could not check the last cleanup"),
                                          wrapped(QString::fromStdString(*progressError), nullptr)));
    } else if (progress) {
        if (const auto& confirmation = progress->confirmation) {
            const bool intact = confirmation->allStillArchived();
            // Has no parent until one of the two cards below adopts it.
            auto* content = new QWidget;
            auto* column = new QVBoxLayout(content);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(4);
            column->addWidget(wrapped(confirmationText(*confirmation), content));
            if (confirmation->closedBy.backupDate) {
                column->addWidget(wrapped(QStringLiteral("Checked against the backup of %1.")
                                              .arg(DateText::dateAndTime(*confirmation->closedBy.backupDate)),
                                          content, true, 0.9));
            }
            layout->addWidget(intact ? new CleanupCard(QStringLiteral("checkmark.seal.fill"),
                                                       tokenColor(ColorToken::verifiedTint, dark),
                                                       QStringLiteral("Removal confirmed"), content)
                                     : new CleanupCard(QStringLiteral("xmark.octagon.fill"),
                                                       tokenColor(ColorToken::errorTint, dark),
                                                       QStringLiteral("Removal found problems"), content));
        }
        // Not an alternative to the confirmation: when one cleanup is confirmed and another
        // checklist is open, both cards appear, the confirmed one first.
        if (const auto& awaiting = progress->awaiting) {
            layout->addWidget(new CleanupCard(
                QStringLiteral("clock"), tokenColor(ColorToken::pendingTint, palette()),
                QStringLiteral("Waiting for the next import"),
                wrapped(QStringLiteral("Checklist opened %1. After deleting, make a new backup of the iPhone and import it. "
                                       "Cobaltmere will confirm what was removed.")
                            .arg(DateText::dateAndTime(awaiting->openedAt)),
                        nullptr)));
        }
    } else if (row.hasChecklist) {
        auto* checking = new QWidget;
        auto* line = new QHBoxLayout(checking);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        line->addWidget(new ActivitySpinner(14, checking));
        line->addWidget(wrapped(QStringLiteral("Checking what the last import removed"), checking, true));
        layout->addWidget(checking);
    }

    const CleanupRowStatus status = row.status();
    // The steps for deleting are shown for this status alone; each other kind gets an explanation
    // in their place.
    if (status.kind == CleanupRowStatus::Kind::safe) {
        layout->addWidget(steps(row, isBusy, canOpenLinks));
    } else {
        const StatusLook statusLook = look(status, this);
        // Stays null when a status needs no card, and the card is then left out below.
        QWidget* content = nullptr;
        switch (status.kind) {
        case CleanupRowStatus::Kind::checking:
            content = wrapped(QStringLiteral("Cobaltmere is making a final check that everything in this conversation is "
                                             "archived and verified."),
                              nullptr);
            break;
        case CleanupRowStatus::Kind::notSafe: {
            content = new QWidget;
            auto* column = new QVBoxLayout(content);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(6);
            column->addWidget(wrapped(QStringLiteral("The final check before deleting refused this conversation. Import "
                                                     "the latest backup, then look again."),
                                      content));
            for (const auto& reason : CleanupText::reasons(row)) column->addWidget(wrapped(reason, content, true, 0.9));
            break;
        }
        case CleanupRowStatus::Kind::notOnPhone:
            // A confirmation card above already tells what became of the messages, so this one is
            // not added to it.
            if (!progress || !progress->confirmation) {
                content = wrapped(QStringLiteral("Nothing in this conversation was on the phone in the latest backup. "
                                                 "Everything Cobaltmere archived from it is still here."),
                                  nullptr);
            }
            break;
        // Both kinds list their blockers, one line each, and differ only in the symbol and title
        // from look().
        case CleanupRowStatus::Kind::importNeeded:
        case CleanupRowStatus::Kind::notArchived: {
            content = new QWidget;
            auto* column = new QVBoxLayout(content);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(8);
            for (const auto& blocker : row.blockers()) {
                column->addWidget(wrapped(QString::fromStdString(blocker.message()), content));
            }
            break;
        }
        // Handled by the branch above; listed so that the switch names each kind.
        case CleanupRowStatus::Kind::safe: break;
        }
        if (content != nullptr) layout->addWidget(new CleanupCard(statusLook.symbol, statusLook.tint, statusLook.title, content));
        // With nothing on the phone there is nothing to delete, so the steps are not promised.
        if (status.kind != CleanupRowStatus::Kind::notOnPhone) {
            layout->addWidget(wrapped(QStringLiteral("The steps for deleting from the iPhone appear here once everything "
                                                     "in this conversation is archived and verified."),
                                      body, true));
        }
    }
    // Takes up the spare height, so a short body stays at the top of a tall pane.
    layout->addStretch(1);
    setWidget(body);  // the former body goes with it
    body_ = body;
}

}  // namespace cobaltmere::app
