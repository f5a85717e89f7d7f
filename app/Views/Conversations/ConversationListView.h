#pragma once

#include "Archive/Reader/ReaderModels.h"
#include "Views/Conversations/ConversationListModel.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLineEdit;
class QListView;
class QMenu;
class QStackedWidget;
class QTimer;
class QVariantAnimation;
class QToolButton;

namespace cobaltmere::app {

class ArchiveHost;
class CommandRouter;
class ContentStatePlaceholder;
class ConversationExporter;
class ConversationRowDelegate;
class DesktopLinks;
class NavigationModel;
class RenameContactSheet;
class SettingsStore;
class ToastCenter;

// What the Conversations screens reach besides their model. Every object must outlive the
// screens; `exporter` may be null (Export… is then disabled).
struct ConversationScreenServices {
    ArchiveHost& host;
    NavigationModel& navigation;
    CommandRouter& router;
    ToastCenter& toasts;
    SettingsStore& settings;
    DesktopLinks& links;
    ConversationExporter* exporter = nullptr;
    // The moment row dates are worded against; the clock unless a test pins it.
    std::function<archive::ArchiveDate()> now;
};

// The left column of the Conversations section: the filter field, the sort menu and the names
// button above the list of conversations (a painted QListView with uniform rows), or the
// loading, empty and failed placeholders in its place. Typing loads 150 ms after the last key
// (emptying the filter loads at once); a new generation or sort loads at once. The selection
// follows the navigation model both ways; each row has the context menu; the rename sheet opens
// from that menu or from a rename request. GUI thread only.
class ConversationListView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFilterDelayMilliseconds = 150;
    static constexpr const char* kDateFormatKey = "general.dateFormat";

    ConversationListView(ConversationListModel& model, ConversationScreenServices services, QWidget* parent = nullptr);
    ~ConversationListView() override;

    // The one load routine: does nothing without a reader.
    void reload();
    // The menu of one row, as it stands now. The caller owns it.
    QMenu* contextMenu(const archive::ConversationSummary& conversation);
    // The number of name suggestions waiting (the names button's dot and texts).
    void setSuggestionCount(int count);

    ConversationListModel& model() const { return model_; }
    const std::string& debouncedFilter() const { return debouncedFilter_; }
    const ConversationListModel::LoadKey& loadKey() const { return loadKey_; }
    QListView* list() const { return list_; }
    QLineEdit* filterField() const { return filterField_; }
    QToolButton* sortButton() const { return sortButton_; }
    QToolButton* namesButton() const { return namesButton_; }
    QWidget* header() const { return header_; }
    ConversationRowDelegate* delegate() const { return delegate_; }
    // The placeholder shown instead of the list; null while the list shows.
    ContentStatePlaceholder* placeholder() const { return placeholder_; }
    // The rename sheet on screen, or null.
    RenameContactSheet* renameSheet() const { return renameSheet_; }
    void openRenameSheet(const archive::Participant& participant);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void followFilterText();
    void followKey();
    void followState();
    void followSelection();
    void choose(const QModelIndex& index);
    void loadEnded();
    void tryRenameRequest();
    void followDateFormat();
    void paintSymbols();
    void toggleHidden(const archive::ConversationSummary& conversation, bool hidden);
    void followHover(std::optional<std::int64_t> previous, std::optional<std::int64_t> current);
    double hoverStrength(std::int64_t id) const;

    ConversationListModel& model_;
    ConversationScreenServices services_;
    std::string debouncedFilter_;
    ConversationListModel::LoadKey loadKey_;
    bool loadedOnce_ = false;
    bool followingSelection_ = false;
    int suggestionCount_ = 0;
    QWidget* header_;
    QWidget* filterFrame_;
    QLineEdit* filterField_;
    QToolButton* clearButton_;
    QToolButton* sortButton_;
    QMenu* sortMenu_;
    QToolButton* namesButton_;
    QStackedWidget* stack_;
    QListView* list_;
    ConversationRowDelegate* delegate_;
    ContentStatePlaceholder* placeholder_ = nullptr;
    QTimer* filterTimer_;
    RenameContactSheet* renameSheet_ = nullptr;
    // The hover tint eases in on the row entered and out on the row left.
    QVariantAnimation* hoverIn_;
    QVariantAnimation* hoverOut_;
    std::optional<std::int64_t> fadingOut_;
};

}  // namespace cobaltmere::app
