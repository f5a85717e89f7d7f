#pragma once

#include "App/AppCommand.h"
#include "App/ApplicationWindow.h"
#include "App/NavigationModel.h"
#include "Support/Appearance.h"

#include <QObject>

#include <functional>
#include <map>

class QAction;
class QMenu;
class QMenuBar;

namespace cobaltmere::app {

class CommandRouter;
class SettingsStore;

// The main window's menu bar. Items of a command take their text and key sequence from the
// command and ask the router whether they are enabled (following registrations as screens come
// and go) and to perform. A few act directly: About, Settings' window, the Go menu's sections,
// Help and What's New, the Appearance choice, and the window items. This desktop has no
// application menu, so the application's own menu ("Cobaltmere") holds About, Check for
// Updates, Settings and Quit. GUI thread only; every object given must outlive the menus.
class CobaltmereCommands final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kRequestedHelpTopicKey = "cobaltmere.help.requestedTopic";

    struct Actions {
        // Opens (or brings to the front) one of the application's windows.
        std::function<void(ApplicationWindow)> openWindow;
        // Shows or hides the main window's sidebar; and whether it is shown.
        std::function<void()> toggleSidebar;
        std::function<bool()> isSidebarShown;
        // Quits the application.
        std::function<void()> quit;
    };

    // Fills `bar` with the menus, in order: Cobaltmere, File, Edit, View, Go, Message, Window,
    // Help. `settings` holds the appearance and the help window's requested topic.
    CobaltmereCommands(CommandRouter& router, SettingsStore& settings, Actions actions, QMenuBar* bar);

    // The item of a command, or nullptr when no menu holds it (Help and What's New are their own
    // items, below).
    QAction* action(AppCommand command) const;
    QAction* aboutAction() const { return about_; }
    QAction* helpAction() const { return help_; }
    QAction* whatsNewAction() const { return whatsNew_; }
    QAction* quitAction() const { return quit_; }
    QAction* sidebarAction() const { return sidebar_; }
    QAction* goAction(SidebarSection section) const;
    QAction* appearanceAction(AppearanceSetting setting) const;
    // The menus by title.
    QMenu* menu(const QString& title) const;

private:
    QAction* commandItem(QMenu* menu, AppCommand command);
    void followRouter(AppCommand command);
    void followInspector();
    void followAppearance();
    void followSidebar();

    CommandRouter& router_;
    SettingsStore& settings_;
    const Actions actions_;
    QMenuBar* bar_;
    std::map<AppCommand, QAction*> commandActions_;
    std::map<SidebarSection, QAction*> goActions_;
    std::map<AppearanceSetting, QAction*> appearanceActions_;
    QAction* about_ = nullptr;
    QAction* help_ = nullptr;
    QAction* whatsNew_ = nullptr;
    QAction* quit_ = nullptr;
    QAction* sidebar_ = nullptr;
};

}  // namespace cobaltmere::app
