// The application's own hook: the main window announces a newer version once, never in a test
// run. The running version is this build's; a stored older one stands for an updated install.
#include "App/AppDelegate.h"
#include "App/ArchiveHost.h"
#include "App/CobaltmereApp.h"
#include "App/MainWindow.h"
#include "BuildInfo.h"
#include "Help/ReleaseNote.h"
#include "Help/WhatsNewAnnouncer.h"
#include "Help/WhatsNewViews.h"
#include "Support/SettingsStore.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

ArchiveHost::Environment onThisDisk() {
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    return environment;
}

int sheetsOn(QWidget* window) {
    int shown = 0;
    for (auto* sheet : window->findChildren<WhatsNewSheet*>()) shown += sheet->isVisible() ? 1 : 0;
    return shown;
}

TEST(WhatsNewLaunch, TheMainWindowAnnouncesANewerVersionOnceAndNeverInATestRun) {
    const QString running = QString::fromUtf8(buildinfo::kShortVersion);
    const bool hasNote = std::any_of(ReleaseNote::all().begin(), ReleaseNote::all().end(),
                                     [&](const ReleaseNote& note) { return note.version == running; });
    if (!hasNote) GTEST_SKIP() << "this build's version has no release note to announce";
    for (const bool testing : {true, false}) {
        SCOPED_TRACE(testing ? "test run" : "normal launch");
        SettingsStore settings{std::filesystem::path()};
        settings.set(WhatsNewAnnouncer::kLastSeenVersionKey, "0.0.1");
        AppDelegate delegate(std::make_unique<ArchiveHost>(onThisDisk(), ArchiveHost::Services{}), {});
        CobaltmereApp app(delegate, settings, {.isTesting = testing});
        QWidget* window = app.openWindow(ApplicationWindow::main);
        window->setAttribute(Qt::WA_DontShowOnScreen, true);
        QApplication::processEvents();
        EXPECT_EQ(sheetsOn(window), testing ? 0 : 1);
        EXPECT_EQ(settings.string(WhatsNewAnnouncer::kLastSeenVersionKey), testing ? "0.0.1" : running.toStdString());
        // Coming on screen again announces nothing more.
        for (auto* sheet : window->findChildren<WhatsNewSheet*>()) sheet->close();
        QApplication::processEvents();
        app.openWindow(ApplicationWindow::main);
        QApplication::processEvents();
        EXPECT_EQ(sheetsOn(window), 0);
    }
}

}  // namespace
}  // namespace cobaltmere::app
