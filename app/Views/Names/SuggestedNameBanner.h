#pragma once

#include "Archive/Reader/ReaderModels.h"
#include "Enrichment/SuggestionReview.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QPushButton;

namespace cobaltmere::app {

class ArchiveHost;
class NamesModel;
class NavigationModel;
class ToastCenter;

// The bar above a conversation's transcript that tells of a suggested name for one of its
// people without a name: which name, from where and how sure, with Review… (the Names sheet on
// that person) and, when nothing is ambiguous, Accept. It takes no space while the conversation
// has no suggestion the names model lists. Redrawn from the names model whenever it changes.
// GUI thread only; everything given must outlive it.
class SuggestedNameBanner final : public QWidget {
    Q_OBJECT
public:
    SuggestedNameBanner(ArchiveHost& host, NavigationModel& navigation, ToastCenter& toasts, QWidget* parent = nullptr);

    // The conversation shown below the banner; none hides it.
    void setConversation(std::optional<archive::ConversationSummary> conversation);

    QLabel* headline() const { return headline_; }
    QLabel* detail() const { return detail_; }
    QPushButton* reviewButton() const { return review_; }
    QPushButton* acceptButton() const { return accept_; }

    // Review…: the sheet, focused on the group.
    static void review(NavigationModel& navigation, const enrichment::NameSuggestionGroup& group);

private:
    void follow();
    void setShown(bool shown);
    void acceptShown();

    ArchiveHost& host_;
    NamesModel& names_;
    NavigationModel& navigation_;
    ToastCenter& toasts_;
    std::optional<archive::ConversationSummary> conversation_;
    std::optional<enrichment::NameSuggestionGroup> shown_;
    QLabel* headline_;
    QLabel* detail_;
    QPushButton* review_;
    QPushButton* accept_;
};

// The conversation list's context-menu part for one conversation: nothing without suggestions;
// otherwise a divider and one submenu per suggested participant ("Suggested Name: …") with
// "Accept … for …" (when nothing disagrees) and "Review Suggested Names…".
void addSuggestedNameItems(QMenu& menu, const archive::ConversationSummary& conversation, const NamesModel& names,
                           std::function<void(const enrichment::NameSuggestionGroup&)> accept,
                           std::function<void(const enrichment::NameSuggestionGroup&)> review);

}  // namespace cobaltmere::app
