/*
 * Keeps the detail pane in step with the chat selected in the navigation model and with the
 * conversations listed. Changes of selection, list contents or applied filter lead to
 * followSelection(), which refreshes the banner, the Open in Messages command and the subtitle,
 * then replaces the pane if it no longer fits. The pane is a transcript, a placeholder or a bare
 * widget; shownID_, shownName_ and placeholderShown_ record which, and decide whether a
 * replacement can be skipped.
 */
#include "Views/Conversations/ConversationsSectionView.h"

#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Support/ListDetailSplit.h"
#include "Support/Toast.h"
#include "App/ArchiveHost.h"
#include "Views/Conversations/MessagesLink.h"
#include "Views/Names/SuggestedNameBanner.h"
#include "Views/SectionPlaceholder.h"
#include "Views/Transcript/TranscriptScreen.h"

#include <QLocale>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

// The detail pane's ground: the text background, as the transcript will have.
class DetailGround final : public QStackedWidget {
public:
    using QStackedWidget::QStackedWidget;

protected:
    // Reads the palette at each paint, so a changed palette needs no copy of the colour brought up
    // to date.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Base));
    }
};

}  // namespace

// The body must use services_, not the parameter, which has been moved from by then.
ConversationsSectionView::ConversationsSectionView(ConversationScreenServices services, ReadExecutor& executor,
                                                   QWidget* parent)
    : QWidget(parent), services_(std::move(services)), executor_(executor), model_(executor) {
    setObjectName(QStringLiteral("conversationsSection"));
    list_ = new ConversationListView(model_, services_);
    detailStack_ = new DetailGround;
    detailStack_->setObjectName(QStringLiteral("conversationDetail"));
    // The suggested-name banner stands above the transcript of the chosen conversation.
    auto* detailColumn = new QWidget;
    auto* detailLayout = new QVBoxLayout(detailColumn);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    banner_ = new SuggestedNameBanner(services_.host, services_.navigation, services_.toasts, detailColumn);
    detailLayout->addWidget(banner_);
    // The stretch of 1 gives the stack the height that the banner leaves free.
    detailLayout->addWidget(detailStack_, 1);
    split_ = new ListDetailSplit(services_.settings, list_, detailColumn, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(split_);
    // followSelection() switches this handler on and off, so it has to exist before the first call
    // at the end of the constructor.
    openInMessages_ =
        new CommandHandler(services_.router, AppCommand::openInMessages, this, false, [this] { openInMessages(); });
    connect(&services_.navigation, &NavigationModel::selectedChatIDChanged, this,
            &ConversationsSectionView::followSelection);
    // The list can change while the selected ID stays the same, for instance when a conversation
    // is renamed; the selection signal alone would leave the old pane standing.
    connect(&model_, &ConversationListModel::conversationsChanged, this, &ConversationsSectionView::followSelection);
    // With no conversation chosen, no transcript here takes an anchor (see followSelection).
    connect(&services_.navigation, &NavigationModel::pendingTranscriptAnchorChanged, this, [this] {
        // Clearing the anchor can raise this same signal again; the last test then finds nothing
        // pending and ends the round. While the bare pane shows, the anchor is left alone.
        if (placeholderShown_ && !services_.navigation.selectedChatID() && services_.navigation.pendingTranscriptAnchor())
            services_.navigation.setPendingTranscriptAnchor(std::nullopt);
    });
    connect(&model_, &ConversationListModel::appliedFilterChanged, this, &ConversationsSectionView::followSelection);
    // The names button tells how many suggestions wait.
    NamesModel& names = services_.host.names();
    // With `this` as the context, the connection ends with the view, so the lambda cannot reach a
    // destroyed list_.
    connect(&names, &NamesModel::groupsChanged, this,
            [this, &names] { list_->setSuggestionCount(static_cast<int>(names.groups().size())); });
    // The signal tells only of later changes, so groups already there are counted here.
    list_->setSuggestionCount(static_cast<int>(names.groups().size()));
    followSelection();
}

// Zero returns before the filter is looked at, so a filter that leaves nothing listed gives "" and
// not "0 conversations matching". The number follows the locale's grouping: 1234 with a filter
// reads "1,234 conversations matching" in US English.
QString ConversationsSectionView::subtitle() const {
    const auto count = static_cast<qlonglong>(model_.conversations().size());
    if (count == 0) return {};
    QString text =
        count == 1 ? QStringLiteral("1 conversation") : QLocale().toString(count) + QStringLiteral(" conversations");
    if (!model_.appliedFilter().empty()) text += QStringLiteral(" matching");
    return text;
}

// The one test for both enabling the command and carrying it out: the selection must be among the
// model's conversations, yield a link, and have a program registered for the link's scheme.
std::optional<QUrl> ConversationsSectionView::selectedMessagesLink() const {
    const auto conversation = model_.conversationContaining(services_.navigation.selectedChatID());
    if (!conversation) return std::nullopt;
    const auto url = MessagesLink::url(*conversation);
    if (!url || !services_.links.hasHandler(url->scheme())) return std::nullopt;
    return url;
}

void ConversationsSectionView::openInMessages() {
    // Worked out anew rather than remembered, since the selection or the desktop's handlers may
    // have changed since the command was enabled.
    const auto url = selectedMessagesLink();
    if (!url) return;
    if (services_.links.open(*url)) services_.toasts.post(QStringLiteral("Opened in Messages"), Toast::Kind::info, 3);
}

TranscriptScreenOptions ConversationsSectionView::screenOptions() {
    TranscriptScreenOptions options;
    options.executor = &executor_;
    return options;
}

// Banner, command and subtitle come first because the branches below return early when the pane
// can stay; placed after them, those updates would be missed.
void ConversationsSectionView::followSelection() {
    const auto conversation = model_.conversationContaining(services_.navigation.selectedChatID());
    banner_->setConversation(conversation);
    openInMessages_->setEnabled(selectedMessagesLink().has_value());
    const QString subtitle = this->subtitle();
    if (subtitle != subtitle_) {
        // Stored before the signal goes out, so a slot that leads back here finds the text
        // unchanged and does not set off another signal.
        subtitle_ = subtitle;
        emit subtitleChanged(subtitle_);
    }
    QWidget* next = nullptr;
    if (conversation) {
        // Another conversation gets a pane of its own, never the previous one updated; so does a
        // new name for it (a rename, an accepted suggestion), since the header is drawn from the
        // summary the pane was made with.
        if (shownID_ == conversation->id && shownName_ == conversation->name && detail_) return;
        auto* pane = new TranscriptScreen(*conversation, TranscriptScreenServices{services_.host, services_.navigation,
                                                                  services_.router, services_.toasts, services_.links,
                                                                  services_.exporter},
                                          screenOptions());
        next = pane;
        shownID_ = conversation->id;
        shownName_ = conversation->name;
        placeholderShown_ = false;
    } else if (!model_.conversations().empty()) {
        if (!shownID_ && placeholderShown_ && detail_) return;
        auto* placeholder = new SectionPlaceholder(QStringLiteral("No conversation selected"),
                                                   QStringLiteral("bubble.left.and.bubble.right"),
                                                   QStringLiteral("Choose a conversation from the list."));
        placeholder->setObjectName(QStringLiteral("noConversationSelected"));
        // With nothing chosen no transcript will take a pending anchor; left pending, it would move
        // the next conversation opened to a message of another one. A choice only filtered out of
        // view keeps it for when it shows again.
        if (!services_.navigation.selectedChatID()) {
            services_.navigation.setPendingTranscriptAnchor(std::nullopt);
            services_.navigation.setPendingTranscriptHighlightTerms({});
        }
        next = placeholder;
        // shownName_ may keep its old value: with shownID_ empty, the reuse test above fails for
        // whichever conversation is chosen next, and it gets a new pane.
        shownID_.reset();
        placeholderShown_ = true;
    } else {
        // On the first call shownID_ and placeholderShown_ already read as if the bare pane were
        // up; only the null detail_ tells that no widget has been made yet.
        if (!shownID_ && !placeholderShown_ && detail_) return;
        next = new QWidget;
        next->setObjectName(QStringLiteral("emptyDetail"));
        shownID_.reset();
        placeholderShown_ = false;
    }
    // The new widget is current before the old one goes, so the stack has no moment without a
    // page. deleteLater() waits for the event loop, because the change that led here may have
    // started inside the old pane, whose code must still return.
    detailStack_->addWidget(next);
    detailStack_->setCurrentWidget(next);
    if (detail_) detail_->deleteLater();
    detail_ = next;
}

}  // namespace cobaltmere::app
