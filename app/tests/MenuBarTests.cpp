// The menu bar: every item's text, key sequence and enabled state, and the items that act on
// their own (About, the Go menu, Help, What's New, the Appearance choice, the inspector title).
#include "App/CobaltmereCommands.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Support/SettingsStore.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

namespace cobaltmere::app {
namespace {

// Drives the real menu commands against a real router, navigation model and settings store.
// GoogleTest builds a new fixture for each test, so the windows and quits recorded by one test are
// not seen by the next.
class MenuBarTest : public ::testing::Test {
protected:
    // The body runs after all members are initialised, so router, settings and bar are ready
    // although they are declared further down. The two callbacks record what was asked instead of
    // opening windows or ending the process.
    MenuBarTest() {
        CobaltmereCommands::Actions actions;
        actions.openWindow = [this](ApplicationWindow window) { opened.push_back(window); };
        actions.quit = [this] { ++quits; };
        commands = new CobaltmereCommands(router, settings, actions, &bar);
    }

    // The menu's items as "Text|Keys|enabled", separators as "-", sections as "[Text]".
    QStringList items(const QString& title) const {
        QStringList shown;
        QMenu* menu = commands->menu(title);
        // A title that matches no menu gives a one-entry list, so the comparison fails with a
        // readable text instead of a null dereference.
        if (menu == nullptr) return {"no menu " + title};
        for (QAction* action : menu->actions()) {
            // A section is a separator that carries text, so the empty text has to be tested here.
            // Testing isSeparator() alone would show "[Appearance]" as "-".
            if (action->isSeparator() && action->text().isEmpty()) {
                shown << "-";
            } else if (action->isSeparator()) {
                shown << "[" + action->text() + "]";
            } else {
                // PortableText writes the keys the same way on every platform and in every
                // language. An item without keys leaves the middle field empty, as in "Copy
                // Text||off".
                shown << action->text() + "|" + action->shortcut().toString(QKeySequence::PortableText) + "|" +
                             (action->isEnabled() ? "on" : "off");
            }
        }
        return shown;
    }

    // Members are built in this order and each takes the one before it: navigation needs settings,
    // router needs navigation. Reordering them would hand out references to objects not yet
    // constructed.
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router{navigation, false};
    QMenuBar bar;
    CobaltmereCommands* commands = nullptr;
    std::vector<ApplicationWindow> opened;
    int quits = 0;
};

TEST_F(MenuBarTest, MenusStandInOrderWithTheirItems) {
    QStringList titles;
    for (QAction* entry : bar.actions()) titles << entry->text();
    EXPECT_EQ(titles, (QStringList{"Cobaltmere", "File", "Edit", "View", "Go", "Message", "Window", "Help"}));

    // No test handler is registered here, so these are the states of an app without an open
    // screen: Export Conversation is off, while Find and the five sections are on.
    EXPECT_EQ(items("Cobaltmere"), (QStringList{"About Cobaltmere||on", "Check for Updates\u2026||off", "-",
                                               "Settings\u2026|Ctrl+,|off", "-", "Quit Cobaltmere|Ctrl+Q|on"}));
    EXPECT_EQ(items("File"), (QStringList{"Import Backup\u2026|Ctrl+I|off", "Choose Backup Folder\u2026|Ctrl+Shift+I|off",
                                          "-", "Export Conversation\u2026|Ctrl+E|off", "Find Names\u2026||off"}));
    const QStringList edit = items("Edit");
    // Stops before edit.size() - 3 can turn negative; an unknown menu would give a list of one.
    // Just the last three Edit items are compared.
    ASSERT_GE(edit.size(), 3);
    EXPECT_EQ(edit.mid(edit.size() - 3), (QStringList{"-", "Find|Ctrl+F|on", "Filter\u2026|Ctrl+Shift+F|off"}));
    EXPECT_EQ(items("View"), (QStringList{"Hide Sidebar|Ctrl+Alt+S|on", "-", "Hide Inspector|Ctrl+Alt+I|off",
                                          "Jump to Date\u2026|Ctrl+J|off", "-", "[Appearance]", "System||on",
                                          "Light||on", "Dark||on"}));
    EXPECT_EQ(items("Go"), (QStringList{"Conversations|Ctrl+1|on", "Attachments|Ctrl+2|on", "Links|Ctrl+3|on",
                                        "Cleanup|Ctrl+4|on", "Imports|Ctrl+5|on", "-", "Back|Ctrl+[|off"}));
    EXPECT_EQ(items("Message"),
              (QStringList{"Copy Text||off", "Copy Link||off", "Show Original|Ctrl+Shift+O|off", "-",
                           "Preview Attachment||off", "Show Attachment in Folder|Ctrl+R|off", "-",
                           "Open Conversation in Messages|Ctrl+Shift+M|off"}));
    EXPECT_EQ(items("Help"), (QStringList{"Cobaltmere Help|Ctrl+?|on", "What\u2019s New in Cobaltmere||on", "-",
                                          "Report a Problem\u2026||off"}));
}

TEST_F(MenuBarTest, ItemsFollowTheRouterAsScreensComeAndGo) {
    QWidget screen;
    screen.setAttribute(Qt::WA_DontShowOnScreen, true);
    // The handler is enabled from the start but its screen is still hidden, so the item must stay
    // off until show().
    auto* handler = new CommandHandler(router, AppCommand::exportConversation, &screen, true, [] {});
    QAction* item = commands->action(AppCommand::exportConversation);
    EXPECT_FALSE(item->isEnabled());
    screen.show();
    EXPECT_TRUE(item->isEnabled());
    handler->setEnabled(false);
    EXPECT_FALSE(item->isEnabled());
    // Enabled again before hiding, so that the final "off" can come from the hidden screen alone.
    handler->setEnabled(true);
    screen.hide();
    EXPECT_FALSE(item->isEnabled());
}

TEST_F(MenuBarTest, ChoosingAnItemPerformsItsCommand) {
    int exports = 0;
    // Registered straight with the router under a fresh ID, with no widget whose visibility could
    // matter. It has to come before trigger(), because Qt ignores a trigger on a disabled action.
    router.registerHandler(AppCommand::exportConversation, QUuid::createUuid(), true, [&] { ++exports; });
    commands->action(AppCommand::exportConversation)->trigger();
    EXPECT_EQ(exports, 1);
    // Find works without a handler: the router counts the request, here from 0 to 1.
    commands->action(AppCommand::find)->trigger();
    EXPECT_EQ(router.focusSearchRequest(), 1);
}

TEST_F(MenuBarTest, GoItemsShowTheSectionAndEndTheSearch) {
    // Text, tokens and a selected hit are all set, so the checks below fail if the Go item leaves
    // one of them behind.
    navigation.setSearchText("coffee");
    navigation.setSearchTokens({{search::SearchQuery::Key::in, "family"}});
    navigation.setSelectedSearchHitID(8);
    commands->goAction(SidebarSection::cleanup)->trigger();
    EXPECT_EQ(navigation.section(), SidebarSection::cleanup);
    EXPECT_FALSE(navigation.isSearchActive());
    EXPECT_EQ(navigation.selectedSearchHitID(), std::nullopt);
}

TEST_F(MenuBarTest, AboutHelpAndWhatsNewOpenTheirWindows) {
    commands->aboutAction()->trigger();
    commands->helpAction()->trigger();
    // Checked before What's New is chosen, since that item writes this key. Plain Help must leave
    // it unset.
    EXPECT_EQ(settings.string("cobaltmere.help.requestedTopic"), std::nullopt);
    commands->whatsNewAction()->trigger();
    EXPECT_EQ(settings.string("cobaltmere.help.requestedTopic"), "whats-new");
    // Help and What's New open the same window, so it is listed twice; the stored topic is what
    // tells them apart.
    EXPECT_EQ(opened, (std::vector{ApplicationWindow::about, ApplicationWindow::help, ApplicationWindow::help}));
    commands->quitAction()->trigger();
    EXPECT_EQ(quits, 1);
}

TEST_F(MenuBarTest, AppearanceChoiceWritesAndFollowsTheStore) {
    EXPECT_TRUE(commands->appearanceAction(AppearanceSetting::system)->isChecked());
    commands->appearanceAction(AppearanceSetting::dark)->trigger();
    EXPECT_EQ(settings.string("cobaltmere.appearance"), "dark");
    EXPECT_TRUE(commands->appearanceAction(AppearanceSetting::dark)->isChecked());
    // Written to the store directly, not through the menu: the check mark has to move without a
    // trigger.
    settings.set("cobaltmere.appearance", "light");
    EXPECT_TRUE(commands->appearanceAction(AppearanceSetting::light)->isChecked());
    EXPECT_FALSE(commands->appearanceAction(AppearanceSetting::dark)->isChecked());
    // A stored value that names no known choice falls back to System.
    settings.set("cobaltmere.appearance", "sepia");
    EXPECT_TRUE(commands->appearanceAction(AppearanceSetting::system)->isChecked());
}

TEST_F(MenuBarTest, InspectorItemNamesWhatItWouldDo) {
    QAction* inspector = commands->action(AppCommand::toggleInspector);
    EXPECT_EQ(inspector->text(), "Hide Inspector");
    // The item names the result of the next click, so its text flips as soon as the model changes.
    navigation.setInspectorShown(false);
    EXPECT_EQ(inspector->text(), "Show Inspector");
}

}  // namespace
}  // namespace cobaltmere::app
