#pragma once

#include "App/ApplicationWindow.h"
#include "App/SnapshotStage.h"

#include <QMainWindow>

#include <functional>
#include <optional>

class QLineEdit;
class QToolBar;
class QToolButton;

namespace cobaltmere::app {

class ActionToastOverlay;
class ArchiveFigures;
class ArchiveHost;
class CobaltmereCommands;
class CommandHandler;
class CommandRouter;
class MainWindowView;
class NamesSheetPresenter;
class NavigationModel;
class SearchField;
class SearchFilterButton;
class SettingsStore;
class SnapshotStageApplier;
class ToastCenter;

// The "main" window: the menu bar, the toolbar (Import Backup… and the search field, shown with
// the browser only), the content (MainWindowView) and the window-wide pieces that work whatever
// the content is: toasts, the staged state of a probe launch, and the handler of Settings.
// Titled after the section (or "Search") while the browser shows. GUI thread only; every
// object given must outlive the window.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    struct Shared {
        ArchiveHost& host;
        ToastCenter& toasts;
        NavigationModel& navigation;
        CommandRouter& router;
        ArchiveFigures& figures;
        // The application's settings store.
        SettingsStore& settings;
        std::function<void(ApplicationWindow)> openWindow;
        std::function<void()> quit;
    };

    static constexpr int kDefaultWidth = 1240;
    static constexpr int kDefaultHeight = 800;

    explicit MainWindow(Shared shared, std::optional<SnapshotStage::Request> stage = std::nullopt,
                        QWidget* parent = nullptr);
    ~MainWindow() override;

    MainWindowView& view() const { return *view_; }
    CobaltmereCommands& commands() const { return *commands_; }
    QToolBar* toolbar() const { return toolbar_; }
    QToolButton* importButton() const { return importButton_; }
    // The search field's text input; searchBox() is the whole token field.
    QLineEdit* searchField() const;
    SearchField* searchBox() const { return searchBox_; }
    SearchFilterButton* filterButton() const { return filterButton_; }
    SnapshotStageApplier& snapshotStage() const { return *stage_; }
    ActionToastOverlay& toastOverlay() const { return *toastOverlay_; }
    // Presents the Names sheet and answers Find Names….
    NamesSheetPresenter& namesSheets() const { return *namesSheets_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void paintIcons();
    void followContent();
    void followImportCommand();
    void focusSearch();

    Shared shared_;
    MainWindowView* view_;
    CobaltmereCommands* commands_;
    QToolBar* toolbar_;
    QToolButton* importButton_;
    SearchField* searchBox_;
    SearchFilterButton* filterButton_;
    ActionToastOverlay* toastOverlay_;
    SnapshotStageApplier* stage_;
    CommandHandler* settingsHandler_;
    NamesSheetPresenter* namesSheets_;
};

}  // namespace cobaltmere::app
