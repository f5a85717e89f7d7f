// The application's own hooks: the main window announces a newer version once, never in a test
// run (the running version is this build's; a stored older one stands for an updated install),
// and a help button opens the application's help window on its topic.
#include "App/AppDelegate.h"
#include "App/ArchiveHost.h"
#include "App/CobaltmereApp.h"
#include "App/MainWindow.h"
#include "BuildInfo.h"
#include "Help/HelpTopicButton.h"
#include "Help/HelpView.h"
#include "Help/HelpWindowModel.h"
#include "Help/ReleaseNote.h"
#include "Help/WhatsNewAnnouncer.h"
#include "Help/WhatsNewViews.h"
#include "Support/SettingsStore.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

// Keeps the standard environment but replaces the location check with one that refuses no path, so
// the outcome does not depend on which disk the tests run from.
ArchiveHost::Environment launchOnThisDisk() {
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    return environment;
}

// Counts visible sheets, not existing ones: a closed sheet can still be a child of the window, and
// findChildren would return it.
int sheetsOn(QWidget* window) {
    int shown = 0;
    for (auto* sheet : window->findChildren<WhatsNewSheet*>()) shown += sheet->isVisible() ? 1 : 0;
    return shown;
}

TEST(WhatsNewLaunch, TheMainWindowAnnouncesANewerVersionOnceAndNeverInATestRun) {
    const QString running = QString::fromUtf8(buildinfo::kShortVersion);
    // The two calls to all() must give iterators into the same list, or they would not form one
    // range.
    const bool hasNote = std::any_of(ReleaseNote::all().begin(), ReleaseNote::all().end(),
                                     [&](const ReleaseNote& note) { return note.version == running; });
    if (!hasNote) GTEST_SKIP() << "this build's version has no release note to announce";
    // Each pass builds its own settings, delegate and application, so nothing the first pass
    // stores or opens can reach the second.
    for (const bool testing : {true, false}) {
        SCOPED_TRACE(testing ? "test run" : "normal launch");
        SettingsStore settings{std::filesystem::path()};
        settings.set(WhatsNewAnnouncer::kLastSeenVersionKey, "0.0.1");
        AppDelegate delegate(std::make_unique<ArchiveHost>(launchOnThisDisk(), ArchiveHost::Services{}), {});
        CobaltmereApp app(delegate, settings, {.isTesting = testing});
        QWidget* window = app.openWindow(ApplicationWindow::main);
        window->setAttribute(Qt::WA_DontShowOnScreen, true);
        // Lets queued events run before counting, so the zero expected in a test run also covers a
        // sheet that would only appear from the event loop.
        QApplication::processEvents();
        EXPECT_EQ(sheetsOn(window), testing ? 0 : 1);
        // In a normal launch the stored 0.0.1 is replaced by the running version; in a test run it
        // stays 0.0.1, so being quiet does not mark the note as seen.
        EXPECT_EQ(settings.string(WhatsNewAnnouncer::kLastSeenVersionKey), testing ? "0.0.1" : running.toStdString());
        // Coming on screen again announces nothing more.
        for (auto* sheet : window->findChildren<WhatsNewSheet*>()) sheet->close();
        QApplication::processEvents();
        // In the normal pass the stored version now equals the running one, so no sheet is due. In
        // the test pass it is still 0.0.1, and only isTesting keeps the window quiet.
        app.openWindow(ApplicationWindow::main);
        QApplication::processEvents();
        EXPECT_EQ(sheetsOn(window), 0);
    }
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// The button is given the same settings store as the application but no reference to the
// application itself, so both must share this one object for the click to reach the help window.
TEST(HelpTopicButtonInTheApplication, OpensTheHelpWindowOnItsTopicEveryTime) {
    SettingsStore settings{std::filesystem::path()};
    AppDelegate delegate(std::make_unique<ArchiveHost>(launchOnThisDisk(), ArchiveHost::Services{}), {});
    CobaltmereApp app(delegate, settings, {.isTesting = true});
    HelpTopicButton button(QStringLiteral("where-the-archive-lives-and-keeping-it-safe"),
                           QStringLiteral("Help with Storage settings"), settings);
    button.click();
    QWidget* window = app.window(ApplicationWindow::help);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    auto* help = window->findChild<HelpView*>();
    ASSERT_NE(help, nullptr);
    // The button names only the topic's own part, where-the-archive-lives-and-keeping-it-safe; the
    // model ends on the full selection, with Guide#choosing-folders- in front.
    EXPECT_EQ(help->model().selection(), "Guide#choosing-folders-where-the-archive-lives-and-keeping-it-safe");
    // The request is already used up when click() returns, with no event processing in between.
    EXPECT_EQ(settings.string(HelpWindowModel::kRequestedTopicKey), "");
    // Closed and pressed again: the kept window comes back on the topic.
    help->model().setSelection(QStringLiteral("Guide#privacy"));
    // The selection was moved to another topic first, so the last check passes only if the second
    // press selects the topic again. The window and help pointers are used after this close, which
    // relies on closing to hide the window without deleting it.
    window->close();
    button.click();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(help->model().selection(), "Guide#choosing-folders-where-the-archive-lives-and-keeping-it-safe");
}

}  // namespace
}  // namespace cobaltmere::app
