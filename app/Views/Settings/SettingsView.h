#pragma once

#include "Views/Settings/SettingsPane.h"

#include <QWidget>

#include <functional>
#include <memory>

class QListWidget;
class QVBoxLayout;

namespace cobaltmere::app {

class AgentAccessModel;
class ArchiveHost;
class FolderChooser;
class HelpTopicButton;
class NavigationModel;
class SettingsStore;
class ToastCenter;

// The Settings window's content: the list of panes on the left, the selected pane on the right
// with its help button beneath. The selection lives under "settings.selectedPane", so any writer
// of a pane id switches an open window at once. Panes that belong to other parts of the
// application say so until they exist.
class SettingsView final : public QWidget {
    Q_OBJECT
public:
    struct Context {
        SettingsStore* settings = nullptr;
        ArchiveHost* host = nullptr;
        AgentAccessModel* agents = nullptr;
        ToastCenter* toasts = nullptr;
        // Where the Names pane asks for the Names sheet, and how it brings the main window
        // forward; without them its review buttons only do nothing.
        NavigationModel* navigation = nullptr;
        std::function<void()> showMainWindow{};
        // Where the panes ask for folders; the desktop's file dialog when null.
        FolderChooser* folderChooser = nullptr;
    };

    explicit SettingsView(Context context, QWidget* parent = nullptr);
    // A view without settings: shows General and keeps nothing.
    explicit SettingsView(QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsPane selection() const { return selection_; }
    // Chooses a pane as the list does: stores its id.
    void select(SettingsPane pane);
    QWidget* currentPane() const { return pane_; }
    QListWidget* paneList() const { return list_; }
    HelpTopicButton* helpButton() const { return help_; }

private:
    void follow();
    void show(SettingsPane pane);

    Context context_;
    SettingsPane selection_ = SettingsPane::general;
    QListWidget* list_ = nullptr;
    QVBoxLayout* paneHolder_ = nullptr;
    QWidget* pane_ = nullptr;
    QWidget* bar_ = nullptr;
    HelpTopicButton* help_ = nullptr;
    // Where a view without settings lets its help button write the requested topic.
    std::unique_ptr<SettingsStore> unsavedSettings_;
    bool shownOnce_ = false;
};

}  // namespace cobaltmere::app
