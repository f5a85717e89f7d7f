/*
 * Shows the first suggested name of the current conversation in a bar and lets the user act on it.
 * Conversation changes and the model's change signals end in follow(), which asks the names model
 * for suggestions and rewrites the bar from the first one. follow() also copies that group into
 * shown_, which both buttons read, so a click acts on the group whose words are on screen. The
 * context-menu function at the end draws on the same model suggestions but leaves accepting and
 * reviewing to its callbacks.
 */
#include "Views/Names/SuggestedNameBanner.h"

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "Support/BidiText.h"
#include "Support/ColorTokens.h"
#include "Support/Toast.h"
#include "Views/Names/NamesLook.h"
#include "Views/Names/NamesText.h"
#include "Views/Settings/SettingsForm.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

using NamesLook::Tone;

// One line, cut at its end when the bar is narrow.
class ElidedLabel final : public QLabel {
public:
    using QLabel::QLabel;
    // A plain QLabel asks for the width of its whole text as its minimum, so a long name would
    // keep the window from narrowing; only the height is taken from it.
    QSize minimumSizeHint() const override { return {20, QLabel::minimumSizeHint().height()}; }

protected:
    // Cuts only what is painted: text() stays whole, so the accessible name built from it in
    // follow() is never shortened.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, width()));
    }
};

// The bar's ground: the window's bar colour with the brand colour laid over it faintly.
class BannerBar final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        QColor tint = tokenColor(ColorToken::mereViolet, palette());
        tint.setAlphaF(0.07);
        painter.fillRect(rect(), tint);
    }
};

}  // namespace

SuggestedNameBanner::SuggestedNameBanner(ArchiveHost& host, NavigationModel& navigation, ToastCenter& toasts,
                                         QWidget* parent)
    : QWidget(parent), host_(host), names_(host.names()), navigation_(navigation), toasts_(toasts) {
    setObjectName(QStringLiteral("suggestedNameBanner"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new BannerBar(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(12);
    row->addWidget(new SettingsForm::SymbolLabel(QStringLiteral("person.crop.circle.badge.questionmark"),
                                                 ColorToken::mereViolet, 20, bar),
                   0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    QFont semibold = NamesLook::callout(font());
    semibold.setWeight(QFont::DemiBold);
    headline_ = new ElidedLabel(bar);
    headline_->setObjectName(QStringLiteral("bannerHeadline"));
    headline_->setTextFormat(Qt::PlainText);
    headline_->setFont(semibold);
    NamesLook::setTone(headline_, Tone::primary);
    detail_ = new ElidedLabel(bar);
    detail_->setObjectName(QStringLiteral("bannerDetail"));
    detail_->setTextFormat(Qt::PlainText);
    detail_->setFont(NamesLook::caption(font()));
    NamesLook::setTone(detail_, Tone::secondary);
    texts->addWidget(headline_);
    texts->addWidget(detail_);
    // The stretch of 1 gives the texts all spare width, so they are what shrinks and elides while
    // the buttons keep their size.
    row->addLayout(texts, 1);
    row->addSpacing(8);
    review_ = new QPushButton(QStringLiteral("Review\u2026"), bar);
    review_->setObjectName(QStringLiteral("reviewButton"));
    review_->setToolTip(QStringLiteral("See where the name came from, and accept, edit or reject it"));
    accept_ = new QPushButton(QStringLiteral("Accept"), bar);
    accept_->setObjectName(QStringLiteral("acceptButton"));
    for (QPushButton* button : {review_, accept_}) {
        button->setAutoDefault(false);
        button->setFont(NamesLook::callout(font()));
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
    column->addWidget(bar);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setForegroundRole(QPalette::Mid);
    column->addWidget(line);

    connect(review_, &QPushButton::clicked, this, [this] {
        if (shown_) review(navigation_, *shown_);
    });
    connect(accept_, &QPushButton::clicked, this, &SuggestedNameBanner::acceptShown);
    connect(&names_, &NamesModel::groupsChanged, this, &SuggestedNameBanner::follow);
    connect(&names_, &NamesModel::isWritingChanged, this, &SuggestedNameBanner::follow);
    // Only a load is asked for here; the bar is redrawn when the model signals a change.
    connect(&host_, &ArchiveHost::generationChanged, this, [this] { names_.load(host_, false); });
    follow();
}

void SuggestedNameBanner::setConversation(std::optional<archive::ConversationSummary> conversation) {
    // Set before the load, so a groupsChanged arriving during it already makes follow() read the
    // new conversation. The follow() afterwards replaces the previous conversation's words at once
    // with what the model holds now.
    conversation_ = std::move(conversation);
    names_.load(host_, false);
    follow();
}

void SuggestedNameBanner::review(NavigationModel& navigation, const enrichment::NameSuggestionGroup& group) {
    // The key goes in before the sheet is shown, so whatever reacts to the showing finds the
    // person to focus.
    navigation.setNamesSheetFocusKey(group.handleKey);
    navigation.setNamesSheetShown(true);
}

void SuggestedNameBanner::follow() {
    const auto suggestions =
        conversation_ ? names_.suggestions(*conversation_) : std::vector<std::pair<archive::Participant, NamesModel::Group>>{};
    if (suggestions.empty()) {
        // With shown_ empty, both click handlers do nothing.
        shown_.reset();
        setShown(false);
        return;
    }
    const auto& [person, group] = suggestions.front();
    const auto count = static_cast<std::int64_t>(suggestions.size());
    // A copy, because person and group refer into the local list, which ends with this call.
    shown_ = group;
    headline_->setText(NamesText::bannerHeadline(conversation_->isGroup, person, group, count));
    detail_->setText(NamesText::bannerDetail(group));
    // For assistive technology the two lines are one.
    setAccessibleName(headline_->text() + QStringLiteral(". ") + detail_->text());
    // Accept needs exactly one suggestion without a conflict. With two suggested people, or one
    // person with competing names, only Review remains.
    accept_->setVisible(count == 1 && !group.isConflicted());
    accept_->setEnabled(!names_.isWriting());
    // The names are isolated so that one in a right-to-left script does not reorder the sentence
    // around it.
    accept_->setToolTip(QStringLiteral("Show ") + BidiText::isolatedName(group.name) + QStringLiteral(" for ") +
                        BidiText::isolatedName(person.displayName()) + QStringLiteral(" everywhere in Cobaltmere"));
    setShown(true);
}

void SuggestedNameBanner::setShown(bool shown) {
    // Returns when the state already matches. isHidden() is used because isVisible() is also false
    // while the parent window is not yet shown, which would misjudge a bar that is not hidden.
    if (shown != isHidden()) return;
    setVisible(shown);
}

void SuggestedNameBanner::acceptShown() {
    if (!shown_) return;
    // The callback captures these pointers and a copy of the name instead of this: the banner may
    // be gone, or shown_ changed by follow(), by the time the write answers.
    ToastCenter* toasts = &toasts_;
    NamesModel* names = &names_;
    const QString name = BidiText::isolatedName(shown_->name);
    names_.accept(*shown_, host_, [toasts, names, name](bool stored) {
        // A name that waits has been said by the application already.
        if (stored && names->lastWriteKept()) return;
        if (stored) {
            toasts->post(QStringLiteral("Named ") + name, Toast::Kind::success, 3);
        } else if (names->writeError()) {
            toasts->post(QString::fromStdString(*names->writeError()), Toast::Kind::failure, 6);
        }
    });
}

void addSuggestedNameItems(QMenu& menu, const archive::ConversationSummary& conversation, const NamesModel& names,
                           std::function<void(const enrichment::NameSuggestionGroup&)> accept,
                           std::function<void(const enrichment::NameSuggestionGroup&)> review) {
    const auto suggestions = names.suggestions(conversation);
    if (suggestions.empty()) return;
    menu.addSeparator();
    for (const auto& [person, group] : suggestions) {
        QMenu* submenu = menu.addMenu(NamesText::menuTitle(group));
        submenu->setObjectName(QStringLiteral("suggestedName%1").arg(person.handleID));
        // Judged per person, unlike the bar: two people with undisputed names each get an Accept
        // here, while the bar offers none. The lambdas copy the group because the list ends before
        // an item is clicked, and the menu as context ends the connections with it.
        if (!group.isConflicted())
            QObject::connect(submenu->addAction(QStringLiteral("Accept ") + BidiText::isolatedName(group.name) +
                                                QStringLiteral(" for ") + BidiText::isolatedName(person.displayName())),
                             &QAction::triggered, &menu, [accept, group] { accept(group); });
        QObject::connect(submenu->addAction(QStringLiteral("Review Suggested Names\u2026")), &QAction::triggered, &menu,
                         [review, group] { review(group); });
    }
}

}  // namespace cobaltmere::app
