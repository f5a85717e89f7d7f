/*
 * Keeps a list of handlers for each command, of which the last one answers, and ties those entries
 * to views on screen. A CommandHandler registers when its view is shown and withdraws when the
 * view is hidden or the handler is destroyed, so the view shown latest takes a command over and
 * the one beneath gets it back afterwards. Find and the check for updates bypass the lists.
 * Changes to the lists go through store, which tells listeners.
 */
#include "App/CommandRouter.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>

namespace cobaltmere::app {

CommandRouter::CommandRouter(NavigationModel& navigation, bool isUpdateChannelConfigured,
                             std::function<void()> checkForUpdates, QObject* parent)
    : QObject(parent),
      navigation_(navigation),
      isUpdateChannelConfigured_(isUpdateChannelConfigured),
      checkForUpdates_(std::move(checkForUpdates)) {}

bool CommandRouter::hasBuiltIn(AppCommand command) const {
    return command == AppCommand::find || command == AppCommand::checkForUpdates;
}

// An empty list is erased, so a command in the map has at least one handler. The signal comes last
// because a listener that calls canPerform must see the new state.
void CommandRouter::store(AppCommand command, std::vector<Handler> list) {
    if (list.empty()) {
        handlers_.erase(command);
    } else {
        handlers_[command] = std::move(list);
    }
    emit handlersChanged(command);
}

// An owner has at most one entry per command, and registering again moves it to the end: A, B
// becomes B, A when A registers, and A then answers.
void CommandRouter::registerHandler(AppCommand command, QUuid owner, bool isEnabled, std::function<void()> action) {
    std::vector<Handler> list;
    if (const auto found = handlers_.find(command); found != handlers_.end()) list = found->second;
    std::erase_if(list, [&](const Handler& handler) { return handler.owner == owner; });
    list.push_back(Handler{owner, isEnabled, std::move(action)});
    store(command, std::move(list));
}

// Keeps the owner's place, unlike registerHandler: with A, B in the list, updating A leaves B
// answering. An owner not yet in the list is registered at the end.
void CommandRouter::update(AppCommand command, QUuid owner, bool isEnabled, std::function<void()> action) {
    const auto found = handlers_.find(command);
    if (found != handlers_.end()) {
        std::vector<Handler> list = found->second;
        const auto mine = std::find_if(list.begin(), list.end(), [&](const Handler& h) { return h.owner == owner; });
        if (mine != list.end()) {
            *mine = Handler{owner, isEnabled, std::move(action)};
            store(command, std::move(list));
            return;
        }
    }
    registerHandler(command, owner, isEnabled, std::move(action));
}

void CommandRouter::unregister(AppCommand command, QUuid owner) {
    const auto found = handlers_.find(command);
    if (found == handlers_.end()) return;
    std::vector<Handler> list = found->second;
    if (std::erase_if(list, [&](const Handler& handler) { return handler.owner == owner; }) == 0) return;
    store(command, std::move(list));
}

bool CommandRouter::canPerform(AppCommand command) const {
    if (command == AppCommand::find) return true;
    if (command == AppCommand::checkForUpdates) return isUpdateChannelConfigured_;
    const auto found = handlers_.find(command);
    if (found == handlers_.end() || found->second.empty()) return false;
    // Only the last handler counts: while it is disabled the command is unavailable, even if an
    // enabled one lies beneath it.
    return found->second.back().isEnabled;
}

void CommandRouter::perform(AppCommand command) {
    if (command == AppCommand::find) {
        // Counting up gives each request a new value, so two in a row can be told apart.
        ++focusSearchRequest_;
        emit focusSearchRequestChanged(focusSearchRequest_);
        return;
    }
    if (command == AppCommand::checkForUpdates) {
        if (isUpdateChannelConfigured_ && checkForUpdates_) checkForUpdates_();
        return;
    }
    const auto found = handlers_.find(command);
    if (found == handlers_.end() || found->second.empty()) return;
    // A copy: the action may register or withdraw handlers of this same command.
    const Handler top = found->second.back();
    if (top.isEnabled && top.action) top.action();
}

CommandHandler::CommandHandler(CommandRouter& router, AppCommand command, QWidget* view, bool isEnabled,
                               std::function<void()> action)
    : QObject(view),
      router_(&router),
      command_(command),
      owner_(QUuid::createUuid()),
      isEnabled_(isEnabled),
      action_(std::move(action)) {
    view->installEventFilter(this);
    // A view that is already visible has had its Show event, so it must register here.
    if (view->isVisible()) cameOnScreen();
}

CommandHandler::~CommandHandler() { leftScreen(); }

void CommandHandler::setEnabled(bool isEnabled) {
    if (isEnabled == isEnabled_) return;
    isEnabled_ = isEnabled;
    // Off screen the new state is only kept; cameOnScreen hands it over at the next showing.
    if (registered_ && router_) router_->update(command_, owner_, isEnabled_, action_);
}

void CommandHandler::setAction(std::function<void()> action) { action_ = std::move(action); }

bool CommandHandler::eventFilter(QObject* watched, QEvent* event) {
    // A minimised window's views stay on screen as far as commands go.
    if (watched == parent() && !event->spontaneous()) {
        if (event->type() == QEvent::Show) {
            cameOnScreen();
        } else if (event->type() == QEvent::Hide) {
            leftScreen();
        }
    }
    return QObject::eventFilter(watched, event);
}

void CommandHandler::cameOnScreen() {
    if (registered_ || !router_) return;
    registered_ = true;
    router_->registerHandler(command_, owner_, isEnabled_, action_);
}

void CommandHandler::leftScreen() {
    // Makes a second call do nothing, as when a view is hidden first and destroyed later.
    if (!registered_) return;
    registered_ = false;
    if (router_) router_->unregister(command_, owner_);
}

}  // namespace cobaltmere::app
