/*
 * Builds the main window's menu bar once and then keeps its items in step with the program. Items
 * made by commandItem are kept in a map by command, so a handler change in the router finds its
 * item and the enabled state is asked for anew; choosing the item goes back through the router.
 * The appearance items write the setting and take their check marks from the store's change
 * signal. The constructor runs the inspector, appearance and sidebar follow methods last, because
 * they work on items that must already exist.
 */
#include "App/CobaltmereCommands.h"

#include "App/CommandRouter.h"
#include "Support/SettingsStore.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

namespace cobaltmere::app {

namespace {

// Sends an editing action to whatever has keyboard focus, when it knows the action: text
// fields and text views all answer to these slot names.
void sendToFocus(const char* slot) {
    // The slot is looked up by name at run time, so a focused widget without it ignores the
    // action; with no focused widget the action is dropped.
    if (QWidget* focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, slot);
}

}  // namespace

CobaltmereCommands::CobaltmereCommands(CommandRouter& router, SettingsStore& settings, Actions actions, QMenuBar* bar)
    : QObject(bar), router_(router), settings_(settings), actions_(std::move(actions)), bar_(bar) {
    // The application's own menu.
    QMenu* application = bar_->addMenu(QStringLiteral("Cobaltmere"));
    // Not made by commandItem, so it is missing from the command map: followRouter never disables
    // it, and action(AppCommand::about) gives nullptr. Without an enabled handler in the router it
    // opens the About window instead.
    about_ = application->addAction(title(AppCommand::about));
    connect(about_, &QAction::triggered, this, [this] {
        if (router_.canPerform(AppCommand::about)) {
            router_.perform(AppCommand::about);
        } else if (actions_.openWindow) {
            actions_.openWindow(ApplicationWindow::about);
        }
    });
    commandItem(application, AppCommand::checkForUpdates);
    application->addSeparator();
    commandItem(application, AppCommand::settings);
    application->addSeparator();
    quit_ = application->addAction(QStringLiteral("Quit Cobaltmere"));
    quit_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    // NoRole keeps Qt on macOS from moving the item into the system's application menu because of
    // its text.
    quit_->setMenuRole(QAction::NoRole);
    connect(quit_, &QAction::triggered, this, [this] {
        if (actions_.quit) actions_.quit();
    });

    QMenu* file = bar_->addMenu(QStringLiteral("File"));
    commandItem(file, AppCommand::importBackup);
    commandItem(file, AppCommand::chooseBackupFolder);
    file->addSeparator();
    commandItem(file, AppCommand::exportConversation);
    commandItem(file, AppCommand::findNames);

    QMenu* edit = bar_->addMenu(QStringLiteral("Edit"));
    struct EditItem {
        const char* title;
        QKeySequence::StandardKey key;
        const char* slot;
    };
    for (const EditItem& item : {EditItem{"Undo", QKeySequence::Undo, "undo"}, EditItem{"Redo", QKeySequence::Redo, "redo"},
                                 EditItem{nullptr, QKeySequence::UnknownKey, nullptr},
                                 EditItem{"Cut", QKeySequence::Cut, "cut"}, EditItem{"Copy", QKeySequence::Copy, "copy"},
                                 EditItem{"Paste", QKeySequence::Paste, "paste"},
                                 EditItem{"Select All", QKeySequence::SelectAll, "selectAll"}}) {
        if (item.title == nullptr) {
            edit->addSeparator();
            continue;
        }
        QAction* action = edit->addAction(QString::fromUtf8(item.title));
        action->setShortcut(item.key);
        // Text fields handle their own keys; the item is for the mouse.
        action->setShortcutContext(Qt::WidgetShortcut);
        // The pointer is copied because the lambda outlives the loop's entry; the string literal
        // it points to lasts as long as the program.
        const char* slot = item.slot;
        connect(action, &QAction::triggered, this, [slot] { sendToFocus(slot); });
    }
    edit->addSeparator();
    commandItem(edit, AppCommand::find);
    commandItem(edit, AppCommand::filter);

    QMenu* view = bar_->addMenu(QStringLiteral("View"));
    sidebar_ = view->addAction(QStringLiteral("Hide Sidebar"));
    sidebar_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+S")));
    connect(sidebar_, &QAction::triggered, this, [this] {
        if (actions_.toggleSidebar) actions_.toggleSidebar();
        // The wording is read back after the toggle rather than flipped, so it stays right when no
        // toggle was given.
        followSidebar();
    });
    // Nothing here is told when the sidebar changes by other means, so the wording is read again
    // just before the menu opens.
    connect(view, &QMenu::aboutToShow, this, &CobaltmereCommands::followSidebar);
    view->addSeparator();
    commandItem(view, AppCommand::toggleInspector);
    commandItem(view, AppCommand::jumpToDate);
    view->addSeparator();
    view->addSection(QStringLiteral("Appearance"));
    auto* appearance = new QActionGroup(this);
    appearance->setExclusive(true);
    for (const AppearanceSetting setting : allAppearanceSettings()) {
        QAction* action = view->addAction(QString::fromUtf8(label(setting).data(), static_cast<int>(label(setting).size())));
        action->setCheckable(true);
        action->setData(QString::fromUtf8(rawValue(setting).data(), static_cast<int>(rawValue(setting).size())));
        appearance->addAction(action);
        appearanceActions_[setting] = action;
        // Only the setting is written here; the check marks follow from the store's changed
        // signal. setChecked does not emit triggered, so following a change never writes the
        // setting back.
        connect(action, &QAction::triggered, this,
                [this, setting] { settings_.set(kAppearanceKey, std::string(rawValue(setting))); });
    }

    QMenu* go = bar_->addMenu(QStringLiteral("Go"));
    for (const SidebarSection section : allSidebarSections) {
        QAction* action = go->addAction(title(section));
        action->setShortcut(goShortcut(section).keySequence());
        goActions_[section] = action;
        connect(action, &QAction::triggered, this, [this, section] { router_.navigation().showSection(section); });
    }
    go->addSeparator();
    commandItem(go, AppCommand::back);

    QMenu* message = bar_->addMenu(QStringLiteral("Message"));
    commandItem(message, AppCommand::copyText);
    commandItem(message, AppCommand::copyLink);
    commandItem(message, AppCommand::showOriginal);
    message->addSeparator();
    commandItem(message, AppCommand::quickLookAttachment);
    commandItem(message, AppCommand::revealAttachment);
    message->addSeparator();
    commandItem(message, AppCommand::openInMessages);

    QMenu* window = bar_->addMenu(QStringLiteral("Window"));
    QAction* minimize = window->addAction(QStringLiteral("Minimize"));
    minimize->setShortcut(QKeySequence(QStringLiteral("Ctrl+M")));
    connect(minimize, &QAction::triggered, this, [] {
        if (QWidget* active = QApplication::activeWindow()) active->showMinimized();
    });
    QAction* zoom = window->addAction(QStringLiteral("Zoom"));
    connect(zoom, &QAction::triggered, this, [] {
        if (QWidget* active = QApplication::activeWindow()) {
            active->isMaximized() ? active->showNormal() : active->showMaximized();
        }
    });

    QMenu* helpMenu = bar_->addMenu(QStringLiteral("Help"));
    help_ = helpMenu->addAction(title(AppCommand::help));
    help_->setShortcut(shortcut(AppCommand::help)->keySequence());
    connect(help_, &QAction::triggered, this, [this] {
        if (actions_.openWindow) actions_.openWindow(ApplicationWindow::help);
    });
    whatsNew_ = helpMenu->addAction(title(AppCommand::whatsNew));
    connect(whatsNew_, &QAction::triggered, this, [this] {
        // The topic is stored before the window is asked for, so it is already in the settings
        // when the help window comes up.
        settings_.set(kRequestedHelpTopicKey, "whats-new");
        if (actions_.openWindow) actions_.openWindow(ApplicationWindow::help);
    });
    helpMenu->addSeparator();
    commandItem(helpMenu, AppCommand::reportProblem);

    connect(&router_, &CommandRouter::handlersChanged, this, &CobaltmereCommands::followRouter);
    connect(&router_.navigation(), &NavigationModel::isInspectorShownChanged, this,
            &CobaltmereCommands::followInspector);
    connect(&settings_, &SettingsStore::changed, this, [this](const QString& key) {
        if (key == QLatin1String(kAppearanceKey)) followAppearance();
    });
    followInspector();
    followAppearance();
    followSidebar();
}

// Enters the item in commandActions_ before calling followRouter, which looks it up there to set
// its first enabled state. The map holds one item per command: adding a command to a second menu
// would replace the entry, and the earlier item would no longer follow the router.
QAction* CobaltmereCommands::commandItem(QMenu* menu, AppCommand command) {
    QAction* action = menu->addAction(title(command));
    if (const auto key = shortcut(command)) action->setShortcut(key->keySequence());
    action->setMenuRole(QAction::NoRole);
    connect(action, &QAction::triggered, this, [this, command] { router_.perform(command); });
    commandActions_[command] = action;
    followRouter(command);
    return action;
}

// Runs for every handlersChanged, including those of commands without an item here, which the
// lookup passes over. When the only handler of exportConversation is withdrawn, for example,
// canPerform gives false and the item is disabled.
void CobaltmereCommands::followRouter(AppCommand command) {
    const auto found = commandActions_.find(command);
    if (found != commandActions_.end()) found->second->setEnabled(router_.canPerform(command));
}

void CobaltmereCommands::followInspector() {
    if (QAction* inspector = action(AppCommand::toggleInspector)) {
        inspector->setText(router_.navigation().isInspectorShown() ? QStringLiteral("Hide Inspector")
                                                                   : QStringLiteral("Show Inspector"));
    }
}

// A missing value and one that appearanceSettingFromRaw does not know both count as system. Every
// item is set on each call, so the earlier choice loses its mark in the same pass.
void CobaltmereCommands::followAppearance() {
    const auto stored = settings_.string(kAppearanceKey);
    const AppearanceSetting current =
        stored ? appearanceSettingFromRaw(*stored).value_or(AppearanceSetting::system) : AppearanceSetting::system;
    for (const auto& [setting, item] : appearanceActions_) item->setChecked(setting == current);
}

void CobaltmereCommands::followSidebar() {
    // Without an isSidebarShown callback the sidebar counts as shown, and the item reads "Hide
    // Sidebar".
    const bool shown = actions_.isSidebarShown ? actions_.isSidebarShown() : true;
    sidebar_->setText(shown ? QStringLiteral("Hide Sidebar") : QStringLiteral("Show Sidebar"));
}

QAction* CobaltmereCommands::action(AppCommand command) const {
    const auto found = commandActions_.find(command);
    return found == commandActions_.end() ? nullptr : found->second;
}

// A section that allSidebarSections does not list makes at() throw std::out_of_range, where
// action() would give nullptr.
QAction* CobaltmereCommands::goAction(SidebarSection section) const { return goActions_.at(section); }

QAction* CobaltmereCommands::appearanceAction(AppearanceSetting setting) const { return appearanceActions_.at(setting); }

// Compares the whole title, case included, and gives the first match, or nullptr when there is
// none. Entries placed on the bar without a menu are passed over.
QMenu* CobaltmereCommands::menu(const QString& title) const {
    for (QAction* entry : bar_->actions()) {
        if (entry->menu() != nullptr && entry->text() == title) return entry->menu();
    }
    return nullptr;
}

}  // namespace cobaltmere::app
