#pragma once

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "Support/BackgroundRead.h"
#include "Views/Search/SearchModel.h"

#include <QWidget>

#include <chrono>
#include <functional>

class QLabel;
class QListView;
class QStackedWidget;

namespace cobaltmere::app {

class ActivitySpinner;
class ListDetailSplit;
class SearchResultsDelegate;
class SearchResultsListModel;
class SettingsStore;

// The search screen: the hits grouped by conversation beside the chosen hit's conversation. It
// searches the navigation model's tokens and text (debounced, newest only), names the groups
// from the archive's conversation list (read once per generation), and turns a chosen hit into
// the anchor and words the transcript opens with. Escape ends the search. GUI thread only;
// every object given must outlive the view.
class SearchResultsView final : public QWidget {
    Q_OBJECT
public:
    static constexpr std::int64_t kPageSize = 500;
    static constexpr std::chrono::milliseconds kDebounce{150};

    // Builds the detail pane of a chosen hit: its conversation, opened at the hit's message.
    using DetailFactory = std::function<QWidget*(const archive::ConversationSummary& conversation, std::int64_t messageID,
                                                 QWidget* parent)>;

    struct Options {
        std::chrono::milliseconds debounce = kDebounce;
        ReadExecutor* executor = nullptr;  // the thread pool when null
        DetailFactory detail;              // a placeholder keyed by the hit when empty
        std::int64_t pageSize = kPageSize;
        // Chooses the first hit whenever it changes and none is chosen (staged probe launches).
        bool selectsFirstHit = false;
        // Searches through this instead of the host's reader when set (tests).
        SearchModel::Searcher searcher;
    };

    SearchResultsView(ArchiveHost& host, NavigationModel& navigation, SettingsStore& settings, Options options,
                      QWidget* parent = nullptr);
    SearchResultsView(ArchiveHost& host, NavigationModel& navigation, SettingsStore& settings, QWidget* parent = nullptr)
        : SearchResultsView(host, navigation, settings, Options{}, parent) {}
    ~SearchResultsView() override;

    SearchModel& model() const { return *model_; }
    QListView* list() const { return list_; }
    SearchResultsListModel& rows() const { return *rows_; }
    QLabel* footer() const { return footerLabel_; }
    // The face of the results area now: "failed", "list", "searching", "noResults", "start".
    const QString& face() const { return face_; }
    QWidget* resultsFace() const { return resultsFace_; }
    QWidget* detail() const { return detail_; }
    const std::vector<archive::ConversationSummary>& conversations() const { return conversations_; }

    // A search or the conversation list is being read.
    bool isLoading() const { return model_->isSearching() || conversationsGate_.isRunning(); }

    // The query text of the navigation model's tokens and text.
    std::string queryText() const;
    // Chooses a hit: the selected hit, the transcript's anchor and its highlighted words.
    void select(const search::SearchHit& hit);

    // The default detail pane of a chosen hit until the transcript takes its place.
    static QWidget* makeHitPlaceholder(const archive::ConversationSummary& conversation, std::int64_t messageID,
                                       QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    SearchModel::Searcher makeSearcher() const;
    void submitQuery();
    void loadConversations();
    void followModel();
    void followSelection();
    void showFace(const QString& face, QWidget* widget);
    void showDetail();
    void paintColors();

    ArchiveHost& host_;
    NavigationModel& navigation_;
    Options options_;
    ReadExecutor& executor_;
    SearchModel* model_;
    LatestReadGate conversationsGate_;
    std::vector<archive::ConversationSummary> conversations_;
    ListDetailSplit* split_;
    QWidget* listPane_;
    QWidget* divider_;
    QStackedWidget* results_;
    QListView* list_;
    SearchResultsListModel* rows_;
    SearchResultsDelegate* delegate_;
    QWidget* resultsFace_ = nullptr;
    QString face_;
    QString faceKey_;
    ActivitySpinner* footerSpinner_;
    QLabel* footerLabel_;
    QWidget* detailPane_;
    QWidget* detail_ = nullptr;
    std::optional<std::int64_t> shownDetailKey_;
    bool detailShown_ = false;
    bool followingSelection_ = false;
    std::optional<std::int64_t> firstHitID_;
};

}  // namespace cobaltmere::app
