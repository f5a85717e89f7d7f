#pragma once

#include "App/AppCommand.h"

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class QWidget;

namespace cobaltmere::app {

class NavigationModel;

// Where the menus send commands. Screens on screen register handlers (through CommandHandler);
// each command keeps its handlers as a stack, and only the most recently registered one counts,
// enabled or not. Find and Check for Updates are the router's own and never reach a screen.
// One per process, made by the delegate; GUI thread only, and every change is signalled
// synchronously on that thread.
class CommandRouter final : public QObject {
    Q_OBJECT
public:
    struct Handler {
        QUuid owner;
        bool isEnabled = false;
        std::function<void()> action;
    };

    // `navigation` must outlive the router; the menus read it through navigation().
    // `checkForUpdates` runs when Check for Updates is chosen in a build whose update channel is
    // configured.
    CommandRouter(NavigationModel& navigation, bool isUpdateChannelConfigured,
                  std::function<void()> checkForUpdates = {}, QObject* parent = nullptr);

    NavigationModel& navigation() const { return navigation_; }
    bool isUpdateChannelConfigured() const { return isUpdateChannelConfigured_; }
    // Rises by one with every Find; the main window focuses its search field on each change.
    std::int64_t focusSearchRequest() const { return focusSearchRequest_; }
    // The stacks, oldest handler first; a command without handlers has no entry.
    const std::map<AppCommand, std::vector<Handler>>& handlers() const { return handlers_; }

    // Puts the owner's handler on top of the command's stack (an earlier one of the same owner
    // is taken out first).
    void registerHandler(AppCommand command, QUuid owner, bool isEnabled, std::function<void()> action);
    // Replaces the owner's handler where it stands; registers it when the owner has none.
    void update(AppCommand command, QUuid owner, bool isEnabled, std::function<void()> action);
    // Takes the owner's handlers of the command out; the command's entry goes with its last one.
    void unregister(AppCommand command, QUuid owner);

    // Whether a menu item for the command is enabled.
    bool canPerform(AppCommand command) const;
    // Runs the command's top handler when it is enabled; otherwise nothing happens.
    void perform(AppCommand command);

signals:
    void handlersChanged(AppCommand command);
    void focusSearchRequestChanged(std::int64_t value);

private:
    bool hasBuiltIn(AppCommand command) const;
    void store(AppCommand command, std::vector<Handler> list);

    NavigationModel& navigation_;
    const bool isUpdateChannelConfigured_;
    const std::function<void()> checkForUpdates_;
    std::int64_t focusSearchRequest_ = 0;
    std::map<AppCommand, std::vector<Handler>> handlers_;
};

// A screen's handler of one command, registered while `view` is on screen: registered when it
// is shown, updated when its enabled flag changes while shown, withdrawn when it is hidden or
// destroyed. A new action alone is kept here and reaches the router with the next change of the
// flag or the next showing. Made a child of `view`; the router must outlive it.
class CommandHandler final : public QObject {
    Q_OBJECT
public:
    CommandHandler(CommandRouter& router, AppCommand command, QWidget* view, bool isEnabled,
                   std::function<void()> action);
    ~CommandHandler() override;

    const QUuid& owner() const { return owner_; }
    bool isEnabled() const { return isEnabled_; }
    bool isRegistered() const { return registered_; }
    void setEnabled(bool isEnabled);
    void setAction(std::function<void()> action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void cameOnScreen();
    void leftScreen();

    QPointer<CommandRouter> router_;
    const AppCommand command_;
    const QUuid owner_;
    bool isEnabled_;
    std::function<void()> action_;
    bool registered_ = false;
};

}  // namespace cobaltmere::app
