#pragma once

#include "Names/EnrichmentSettings.h"

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QGraphicsOpacityEffect;
class QLabel;
class QListView;
class QPushButton;
class QStackedWidget;
class QVariantAnimation;

namespace cobaltmere::app {

class ArchiveHost;
class ContentStatePlaceholder;
class FindNamesPanel;
class NameSuggestionDelegate;
class NameSuggestionListModel;
class NamesSheetModel;
class SettingsStore;

// The sheet in which the owner reviews the suggested names: a header with "Find Names…", the
// find-names panel while it is asked for or a pass is under way, the suggestions (a painted
// list, with the bar that accepts every exact match), and a footer with the outcome of the last
// decision. A window-modal dialog of at least 660×540 over the main window. Holds no
// suggestions of its own: they are the names model's, and every decision is written through
// it. GUI thread only; everything given must outlive it.
class NamesSheet final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 660;
    static constexpr int kMinimumHeight = 540;
    static constexpr int kFocusScrollMilliseconds = 150;
    static constexpr int kRevealMilliseconds = 180;

    struct Services {
        ArchiveHost& host;
        // The application's settings: the plan's settings and the Settings window's pane.
        SettingsStore& settings;
        // Opens the Settings window (its pane is already chosen).
        std::function<void()> openSettings;
        // Whether the panel appears and goes without animation; the desktop's setting when unset.
        std::function<bool()> reduceMotion;
    };

    NamesSheet(Services services, std::optional<std::string> focusKey, QWidget* parent = nullptr);
    ~NamesSheet() override;

    NamesSheetModel& model() const { return *model_; }
    // Call once it is on screen: refreshes the account, shows the panel when `opensFinding`,
    // loads, and scrolls to the focused row.
    void cameOnScreen(bool opensFinding);
    // The plan the panel shows, made anew from the settings, the account and the saved key (read
    // from the keyring on a worker when the sheet is made; none until it has come).
    EnrichmentPlan currentPlan() const;

    QLabel* subtitleLabel() const { return subtitle_; }
    QPushButton* findButton() const { return findButton_; }
    FindNamesPanel* panel() const { return panel_; }
    QWidget* panelFrame() const { return panelFrame_; }
    QListView* list() const { return list_; }
    NameSuggestionListModel* listModel() const { return listModel_; }
    QWidget* bulkBar() const { return bulkBar_; }
    QLabel* bulkText() const { return bulkText_; }
    QPushButton* acceptAllButton() const { return acceptAllButton_; }
    QLabel* footerLabel() const { return footer_; }
    QPushButton* doneButton() const { return doneButton_; }
    // The face of the content area now shown (the list's page when it is null).
    ContentStatePlaceholder* placeholder() const;
    QWidget* currentContent() const;
    // The editor of the edited row; null when no row is edited.
    QWidget* editor() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void follow();
    void followPanel();
    void followRowWidgets();
    void followFooter();
    void rebuildEmpty();
    void scrollToFocus();
    bool reducesMotion() const;
    // Reads the language model's key on a worker, then shows the plan with it; `then`, when
    // given, gets that plan (with the key read before, should the read fail).
    void readKey(std::function<void(EnrichmentPlan)> then = {});

    Services services_;
    NamesSheetModel* model_;
    QWidget* header_;
    QLabel* subtitle_;
    QPushButton* findButton_;
    QWidget* panelFrame_;
    FindNamesPanel* panel_;
    QGraphicsOpacityEffect* panelOpacity_;
    QVariantAnimation* reveal_;
    bool panelShown_ = false;
    QStackedWidget* content_;
    ContentStatePlaceholder* failed_;
    ContentStatePlaceholder* loading_;
    ContentStatePlaceholder* empty_ = nullptr;
    QWidget* listPage_;
    QWidget* bulkBar_;
    QLabel* bulkText_;
    QPushButton* acceptAllButton_;
    QListView* list_;
    NameSuggestionListModel* listModel_;
    NameSuggestionDelegate* delegate_;
    std::optional<std::string> editedKey_;
    std::optional<std::string> actionsKey_;
    std::optional<int> currentRow_;
    bool focusWaited_ = false;
    bool scrolledToFocus_ = false;
    QWidget* footerSymbol_;
    QLabel* footer_;
    QPushButton* doneButton_;
    QString emptyShape_;
    std::optional<enrichment::Secret> llmKey_;
};

}  // namespace cobaltmere::app
