// The commands and their router: the table of 21 commands, the readable shortcuts, and the
// router's stacks (registration order, only the top handler counts, built-in Find and Check
// for Updates), driven both directly and by handlers whose views come and go.
#include "App/AppCommand.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Support/SettingsStore.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobaltmere::app {
namespace {

// Rows are compared with allAppCommands by index, so order matters as well as content: a command
// added in the middle of that list needs its row at the same place here, or each later row fails
// too. Every row checks the raw word in both directions, from command to word and back.
TEST(AppCommand, TableGivesEachCommandItsWordTitleAndShortcut) {
    struct Case {
        AppCommand command;
        const char* raw;
        const char* title;
        const char* shortcut;  // readable form; "" for none
    };
    // Written from the menu's design, glyphs as the owner reads them.
    const Case cases[] = {
        {AppCommand::about, "about", "About Cobaltmere", ""},
        {AppCommand::checkForUpdates, "checkForUpdates", "Check for Updates\u2026", ""},
        {AppCommand::settings, "settings", "Settings\u2026", "\u2318,"},
        {AppCommand::importBackup, "importBackup", "Import Backup\u2026", "\u2318I"},
        {AppCommand::chooseBackupFolder, "chooseBackupFolder", "Choose Backup Folder\u2026", "\u21E7\u2318I"},
        {AppCommand::exportConversation, "exportConversation", "Export Conversation\u2026", "\u2318E"},
        {AppCommand::findNames, "findNames", "Find Names\u2026", ""},
        {AppCommand::find, "find", "Find", "\u2318F"},
        {AppCommand::filter, "filter", "Filter\u2026", "\u21E7\u2318F"},
        {AppCommand::toggleInspector, "toggleInspector", "Show Inspector", "\u2325\u2318I"},
        {AppCommand::jumpToDate, "jumpToDate", "Jump to Date\u2026", "\u2318J"},
        {AppCommand::back, "back", "Back", "\u2318["},
        {AppCommand::copyText, "copyText", "Copy Text", ""},
        {AppCommand::copyLink, "copyLink", "Copy Link", ""},
        {AppCommand::showOriginal, "showOriginal", "Show Original", "\u21E7\u2318O"},
        {AppCommand::quickLookAttachment, "quickLookAttachment", "Preview Attachment", ""},
        {AppCommand::revealAttachment, "revealAttachment", "Show Attachment in Folder", "\u2318R"},
        {AppCommand::openInMessages, "openInMessages", "Open Conversation in Messages", "\u21E7\u2318M"},
        {AppCommand::help, "help", "Cobaltmere Help", "\u2318?"},
        {AppCommand::whatsNew, "whatsNew", "What\u2019s New in Cobaltmere", ""},
        {AppCommand::reportProblem, "reportProblem", "Report a Problem\u2026", ""},
    };
    // This has to stop the test, not merely record a failure, because the loop uses the table's
    // index to read allAppCommands. It also catches a command that was added without a row here.
    ASSERT_EQ(std::size(cases), allAppCommands.size());
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allAppCommands[index], c.command);
        EXPECT_EQ(rawValue(c.command), c.raw);
        EXPECT_EQ(appCommandFromRaw(c.raw), c.command);
        EXPECT_EQ(title(c.command), QString::fromUtf8(c.title));
        const auto key = shortcut(c.command);
        // A command without a shortcut yields no key, which is turned into a null QString. Qt
        // treats null and empty strings as equal, so it matches the "" in the table.
        EXPECT_EQ(key ? key->description() : QString(), QString::fromUtf8(c.shortcut));
    }
}

// The lookup is exact: one changed capital gives nullopt, not the nearest command, and an empty
// word gives nullopt too.
TEST(AppCommand, RawValuesAreCaseSensitive) {
    EXPECT_EQ(appCommandFromRaw("quickLookAttachment"), AppCommand::quickLookAttachment);
    EXPECT_EQ(appCommandFromRaw("QuickLookAttachment"), std::nullopt);
    EXPECT_EQ(appCommandFromRaw(""), std::nullopt);
}

// The glyphs come out as control, option, shift, command, then the key. The flags are joined with
// |, which keeps no order, so the description has to impose its own. In the key sequence command
// becomes Ctrl, control becomes Meta and option becomes Alt: the row with all four flags on "a"
// reads as the four glyphs and "A", and must equal Meta+Ctrl+Alt+Shift+A.
TEST(MenuShortcut, ReadsGlyphsInTheFixedOrderAndBecomesCtrlHere) {
    using M = MenuShortcut;
    struct Case {
        MenuShortcut shortcut;
        const char* description;
        const char* keys;  // the key sequence on this desktop, portable text
    };
    const Case cases[] = {
        {{"o", M::command | M::shift}, "\u21E7\u2318O", "Ctrl+Shift+O"},
        {{"a", M::control | M::option | M::shift | M::command}, "\u2303\u2325\u21E7\u2318A", "Meta+Ctrl+Alt+Shift+A"},
        {{" ", M::command}, "\u2318Space", "Ctrl+Space"},
        {{"m", M::shift | M::command}, "\u21E7\u2318M", "Ctrl+Shift+M"},
        {{"1", M::command}, "\u23181", "Ctrl+1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.shortcut.description(), QString::fromUtf8(c.description));
        // Both sides are compared as parsed key sequences, not as text, so the order in which a
        // row spells its modifiers makes no difference.
        EXPECT_EQ(c.shortcut.keySequence(), QKeySequence(QString::fromUtf8(c.keys), QKeySequence::PortableText));
    }
}

// Each test gets a fresh set of these members. Their order matters: navigation is built from
// settings and router from navigation, so each must be declared after the one it uses.
class RouterTest : public ::testing::Test {
protected:
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    int updateChecks = 0;
    // The false switches the built-in update check off, so updateChecks must stay 0 in tests that
    // use this router. A test that needs the check enabled builds a router of its own.
    CommandRouter router{navigation, false, [this] { ++updateChecks; }};
    std::vector<std::string> performed;

    // Makes an action that appends its name to performed, so a test can tell which handler ran,
    // and in what order. The name is captured by value because the closure outlives the argument
    // passed in.
    std::function<void()> records(const std::string& name) {
        return [this, name] { performed.push_back(name); };
    }
};

TEST_F(RouterTest, WithNoScreenOnlyFindIsEnabled) {
    for (const AppCommand command : allAppCommands) {
        SCOPED_TRACE(std::string(rawValue(command)));
        EXPECT_EQ(router.canPerform(command), command == AppCommand::find);
        // Performed even when canPerform is false, to show that a disabled command does nothing.
        // Of the whole list only find leaves a trace, raising the request from 0 to 1.
        router.perform(command);
    }
    EXPECT_EQ(router.focusSearchRequest(), 1);
    EXPECT_EQ(updateChecks, 0);
    EXPECT_TRUE(router.handlers().empty());
}

// The two halves are opposites: a disabled handler with the channel on still lets the check run,
// and an enabled handler with the channel off does not. Only the constructor's flag differs in the
// same direction as the result.
TEST_F(RouterTest, CheckForUpdatesFollowsTheChannelAlone) {
    int checks = 0;
    CommandRouter configured(navigation, true, [&] { ++checks; });
    const QUuid owner = QUuid::createUuid();
    // A screen's handler is never consulted for the built-in commands.
    configured.registerHandler(AppCommand::checkForUpdates, owner, false, [] {});
    EXPECT_TRUE(configured.canPerform(AppCommand::checkForUpdates));
    configured.perform(AppCommand::checkForUpdates);
    EXPECT_EQ(checks, 1);

    router.registerHandler(AppCommand::checkForUpdates, owner, true, records("screen"));
    EXPECT_FALSE(router.canPerform(AppCommand::checkForUpdates));
    router.perform(AppCommand::checkForUpdates);
    EXPECT_EQ(updateChecks, 0);
    EXPECT_TRUE(performed.empty());
}

// The signal carries the new count, so two performs deliver 1 and then 2, while the registered
// handler is passed over although it is enabled.
TEST_F(RouterTest, FindNeverReachesAScreenAndRaisesTheRequestByOne) {
    router.registerHandler(AppCommand::find, QUuid::createUuid(), true, records("screen"));
    std::vector<std::int64_t> seen;
    QObject::connect(&router, &CommandRouter::focusSearchRequestChanged, [&](std::int64_t value) { seen.push_back(value); });
    router.perform(AppCommand::find);
    router.perform(AppCommand::find);
    EXPECT_TRUE(performed.empty());
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

// A disabled handler on top blocks the command; the router does not fall through to the enabled
// one beneath. Once the top one is unregistered, the older one counts again.
TEST_F(RouterTest, OnlyTheNewestHandlerCountsEnabledOrNot) {
    const QUuid first = QUuid::createUuid();
    const QUuid second = QUuid::createUuid();
    router.registerHandler(AppCommand::quickLookAttachment, first, true, records("first"));
    EXPECT_TRUE(router.canPerform(AppCommand::quickLookAttachment));
    router.registerHandler(AppCommand::quickLookAttachment, second, false, records("second"));
    EXPECT_FALSE(router.canPerform(AppCommand::quickLookAttachment));
    router.perform(AppCommand::quickLookAttachment);
    EXPECT_TRUE(performed.empty());

    router.unregister(AppCommand::quickLookAttachment, second);
    EXPECT_TRUE(router.canPerform(AppCommand::quickLookAttachment));
    router.perform(AppCommand::quickLookAttachment);
    EXPECT_EQ(performed, (std::vector<std::string>{"first"}));

    router.unregister(AppCommand::quickLookAttachment, first);
    // Removing the last handler removes the command's entry as well, so no empty stack stays
    // behind in the map.
    EXPECT_EQ(router.handlers().count(AppCommand::quickLookAttachment), 0u);
}

// An owner has at most one entry per command. Registering a, b, a leaves two entries, b below and
// a on top, and the action that runs is the later one, "a2".
TEST_F(RouterTest, RegisteringAgainMovesTheOwnerToTheTop) {
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    router.registerHandler(AppCommand::copyLink, a, true, records("a1"));
    router.registerHandler(AppCommand::copyLink, b, true, records("b"));
    router.registerHandler(AppCommand::copyLink, a, true, records("a2"));
    const auto& stack = router.handlers().at(AppCommand::copyLink);
    ASSERT_EQ(stack.size(), 2u);
    // Index 0 is the bottom of the stack and the last index is the top, the one the router asks.
    EXPECT_EQ(stack[0].owner, b);
    EXPECT_EQ(stack[1].owner, a);
    router.perform(AppCommand::copyLink);
    EXPECT_EQ(performed, (std::vector<std::string>{"a2"}));
}

TEST_F(RouterTest, UpdateKeepsThePlaceOrRegistersOnTop) {
    const QUuid older = QUuid::createUuid();
    const QUuid newer = QUuid::createUuid();
    router.registerHandler(AppCommand::revealAttachment, older, false, records("older"));
    router.registerHandler(AppCommand::revealAttachment, newer, false, records("newer"));
    router.update(AppCommand::revealAttachment, older, true, records("older enabled"));
    // This is a copy, not a reference, so it does not follow later changes and has to be read
    // again after the next update.
    auto stack = router.handlers().at(AppCommand::revealAttachment);
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(stack[0].owner, older);
    EXPECT_TRUE(stack[0].isEnabled);
    // The top one is still the newer, disabled handler.
    EXPECT_FALSE(router.canPerform(AppCommand::revealAttachment));

    const QUuid stranger = QUuid::createUuid();
    // For an owner with no entry, update acts like a registration and puts it on top, so the stack
    // grows from two to three and this handler is the one performed.
    router.update(AppCommand::revealAttachment, stranger, true, records("stranger"));
    stack = router.handlers().at(AppCommand::revealAttachment);
    ASSERT_EQ(stack.size(), 3u);
    EXPECT_EQ(stack[2].owner, stranger);
    router.perform(AppCommand::revealAttachment);
    EXPECT_EQ(performed, (std::vector<std::string>{"stranger"}));
}

TEST_F(RouterTest, UnregisteringAnOwnerThatNeverRegisteredChangesNothing) {
    int changes = 0;
    QObject::connect(&router, &CommandRouter::handlersChanged, [&] { ++changes; });
    router.unregister(AppCommand::back, QUuid::createUuid());
    const QUuid owner = QUuid::createUuid();
    router.registerHandler(AppCommand::back, owner, true, {});
    router.unregister(AppCommand::back, QUuid::createUuid());
    // Only the registration counts as a change. Neither unregister call may emit the signal: the
    // first finds no stack for the command, the second a stack without that owner.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(router.handlers().at(AppCommand::back).size(), 1u);
}

// Handlers placed on views: registered while the view is on screen, in the order views appear.
TEST_F(RouterTest, HandlersFollowTheirViewsOnAndOffScreen) {
    // Being local, the window and its remaining children are destroyed before the fixture's
    // router, to which the handlers were given a reference.
    QWidget window;
    // Lets show() run and the widgets receive their show events without a window appearing on the
    // desktop.
    window.setAttribute(Qt::WA_DontShowOnScreen, true);
    auto* gallery = new QWidget(&window);
    auto* transcript = new QWidget(&window);
    // An explicitly hidden child stays hidden when its parent is shown, so window.show() below
    // brings up the gallery alone.
    transcript->hide();
    auto* galleryHandler =
        new CommandHandler(router, AppCommand::quickLookAttachment, gallery, true, records("gallery"));
    auto* transcriptHandler =
        new CommandHandler(router, AppCommand::quickLookAttachment, transcript, false, records("transcript"));
    // Nothing is on screen before the window shows.
    EXPECT_FALSE(router.canPerform(AppCommand::quickLookAttachment));
    window.show();
    EXPECT_TRUE(galleryHandler->isRegistered());
    EXPECT_FALSE(transcriptHandler->isRegistered());
    EXPECT_TRUE(router.canPerform(AppCommand::quickLookAttachment));

    transcript->show();
    // The transcript appeared last and so sits on top; its handler is disabled, which blocks the
    // gallery's enabled one.
    EXPECT_FALSE(router.canPerform(AppCommand::quickLookAttachment));
    // A change of the flag while on screen updates in place: the transcript stays on top.
    transcriptHandler->setEnabled(true);
    router.perform(AppCommand::quickLookAttachment);
    EXPECT_EQ(performed, (std::vector<std::string>{"transcript"}));

    // A new action alone does not reach the router until the flag changes.
    transcriptHandler->setAction(records("transcript, new action"));
    router.perform(AppCommand::quickLookAttachment);
    EXPECT_EQ(performed.back(), "transcript");
    // The flag ends where it began, but the changes carry the new action to the router.
    transcriptHandler->setEnabled(false);
    transcriptHandler->setEnabled(true);
    router.perform(AppCommand::quickLookAttachment);
    EXPECT_EQ(performed.back(), "transcript, new action");

    transcript->hide();
    router.perform(AppCommand::quickLookAttachment);
    EXPECT_EQ(performed.back(), "gallery");

    // A view that goes away takes its handler with it.
    delete gallery;
    // The transcript was already hidden and so unregistered, which made the gallery's handler the
    // last one. Neither gallery nor galleryHandler may be used from here on.
    EXPECT_EQ(router.handlers().count(AppCommand::quickLookAttachment), 0u);
    window.hide();
    EXPECT_TRUE(router.handlers().empty());
}

}  // namespace
}  // namespace cobaltmere::app
