#pragma once

#include "Views/Conversations/ConversationListModel.h"
#include "Views/Conversations/ConversationListView.h"

#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <optional>

class QStackedWidget;

namespace cobaltmere::app {

class CommandHandler;
class ListDetailSplit;
class SuggestedNameBanner;

// The Conversations section: the conversation list beside the selected conversation. It owns
// the section's list model (made with the section, gone with it), answers Open in Messages for
// the selected conversation, and words the count of listed conversations for the window.
// The detail pane holds the transcript of the chosen conversation, a pane made anew for each
// one. GUI thread only.
class ConversationsSectionView final : public QWidget {
    Q_OBJECT
public:
    ConversationsSectionView(ConversationScreenServices services, ReadExecutor& executor = ReadExecutor::pool(),
                             QWidget* parent = nullptr);

    ConversationListModel& model() { return model_; }
    ConversationListView* list() const { return list_; }
    ListDetailSplit* split() const { return split_; }
    // The widget in the detail pane now: the chosen conversation's, the "No conversation
    // selected" placeholder, or the bare background.
    QWidget* detail() const { return detail_; }
    // The bar above the transcript that offers a suggested name.
    SuggestedNameBanner* banner() const { return banner_; }
    // The conversation the detail pane shows, when it shows one.
    std::optional<std::int64_t> shownConversationID() const { return shownID_; }

    // "" with nothing listed; "1 conversation" or "1,234 conversations", with " matching"
    // while a filter is applied.
    QString subtitle() const;
    // The Messages link of the selected conversation, when it has one and the desktop can open it.
    std::optional<QUrl> selectedMessagesLink() const;
    // Opens the selected conversation in Messages; "Opened in Messages" only when it opened.
    void openInMessages();

signals:
    void subtitleChanged(const QString& subtitle);

private:
    void followSelection();
    struct TranscriptScreenOptions screenOptions();

    ConversationScreenServices services_;
    ReadExecutor& executor_;
    ConversationListModel model_;
    ConversationListView* list_;
    QStackedWidget* detailStack_;
    SuggestedNameBanner* banner_;
    QWidget* detail_ = nullptr;
    ListDetailSplit* split_;
    CommandHandler* openInMessages_;
    std::optional<std::int64_t> shownID_;
    std::string shownName_;
    bool placeholderShown_ = false;
    QString subtitle_;
};

}  // namespace cobaltmere::app
