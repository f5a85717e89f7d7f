// The Settings window in the real program on a virtual X display, over an archive imported at
// launch from a generated backup. The owner's hands (xdotool) press through it while the program
// only reports what it shows: Storage measures the archive, Verify Now verifies it, Move Archive…
// copies it into an empty folder typed into the folder dialog, Delete Old Copy… removes the old
// folder; General's Dark turns every window dark and Open at login writes and removes the
// autostart entry. A second launch without "-cobaltmere.archive" opens the archive where it was
// moved to. A second test leaves Move Archive…'s dialog open while the main window selects
// another pane. Needs Xvfb and xdotool; skipped without them.
#include "AppTestEnvironment.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "TestSupport/FixtureArchive.h"

#include <QFile>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

TEST(RealProgramUnderXvfb, StorageVerifiesMovesAndDeletesTheOldCopyAndGeneralTurnsDark) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    const testing::ProbeFolders folders;
    folders.writeBackup(60, 3, 4);
    const auto& home = folders.home;
    const auto& archive = folders.archive;
    const auto archives = home / "Archives";
    std::filesystem::create_directories(archives);
    const QString folder = testing::pathText(folders.settingsProbe);

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    const QString suite = QStringLiteral("xvfb-settings");
    {
        testing::ProbedProgram program(display, folder, home,
                                       testing::importingLaunch(suite, folders, QStringLiteral("storage")));
        ASSERT_TRUE(program.started());
        // The import has ended, the archive is open and the pane has measured it.
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "state") == "open" && value(report, "importing") == "0" &&
                   value(report, "messages").toInt() > 0 && value(report, "pane") == "storage" &&
                   value(report, "sizes") == "measured" && report.rect(QStringLiteral("verify")) &&
                   value(report, "windows") == "2";
        })) << program.output();
        EXPECT_NE(value(program.now, "total"), "Zero KB");
        const QString window = value(program.now, "settingsWindowID");

        // A click the display loses on a busy machine (the main window mapped over Settings just
        // then) is given again, as the owner would when nothing happened.
        const auto verifying = [](const auto& report) {
            return value(report, "running") == "1" || !value(report, "outcome").isEmpty();
        };
        ASSERT_TRUE(testing::press(display, program, testing::control("verify"), window, verifying)) << program.output();
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "running") == "0" && !value(report, "outcome").isEmpty();
        })) << program.output();
        EXPECT_TRUE(value(program.now, "outcome").startsWith(QStringLiteral("Archive verified: "))) << program.output();

        ASSERT_NO_FATAL_FAILURE(testing::chooseMoveFolder(display, program, archives));
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "running") == "0" && !value(report, "oldCopy").isEmpty();
        })) << program.output();
        EXPECT_EQ(value(program.now, "outcome").toStdString().substr(0, 47),
                  "Archive moved to ~/Archives/Cobaltmere Archive:");
        EXPECT_EQ(value(program.now, "root").toStdString(), (archives / "Cobaltmere Archive").string());
        EXPECT_EQ(value(program.now, "oldCopy").toStdString(), archive.string());

        ASSERT_TRUE(program.holds([](const auto& report) { return report.rect(QStringLiteral("deleteOld")).has_value(); }))
            << program.output();
        ASSERT_TRUE(testing::press(display, program, testing::control("deleteOld"), window,
                                   [](const auto& report) { return report.rect(QStringLiteral("confirmAction")).has_value(); }))
            << program.output();
        ASSERT_TRUE(testing::press(display, program, testing::control("confirmAction"), QString(),
                                   [](const auto& report) { return !report.rect(QStringLiteral("confirmAction")); }))
            << program.output();
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "running") == "0" && value(report, "outcome").startsWith(QStringLiteral("The old copy at "));
        })) << program.output();
        EXPECT_FALSE(std::filesystem::exists(archive)) << program.output();

        // General: Dark turns every window dark; Open at login writes and removes the entry.
        ASSERT_TRUE(testing::press(display, program, testing::control("pane-general"), window, [](const auto& report) {
            return report.rect(QStringLiteral("dark")).has_value() && value(report, "loginPending") == "0";
        })) << program.output();
        EXPECT_EQ(value(program.now, "darkWindows"), "0");
        ASSERT_TRUE(testing::press(display, program, testing::control("dark"), window, [](const auto& report) {
            return value(report, "windows").toInt() >= 2 && value(report, "darkWindows") == value(report, "windows");
        })) << program.output();
        const auto entry = home / ".config" / "autostart" / "app.cobaltmere.Cobaltmere.desktop";
        ASSERT_TRUE(testing::press(display, program, testing::control("login"), window, [](const auto& report) {
            return value(report, "loginChecked") == "1" && value(report, "loginPending") == "0";
        })) << program.output();
        EXPECT_TRUE(std::filesystem::exists(entry));
        ASSERT_TRUE(testing::press(display, program, testing::control("login"), window, [](const auto& report) {
            return value(report, "loginChecked") == "0" && value(report, "loginPending") == "0";
        })) << program.output();
        EXPECT_FALSE(std::filesystem::exists(entry));
        ASSERT_TRUE(program.finish()) << program.output();
    }

    // The next launch, without naming the archive, opens it where it was moved to.
    testing::ProbedProgram relaunch(display, folder, home, {QStringLiteral("-cobaltmere.defaultsSuite"), suite});
    ASSERT_TRUE(relaunch.started());
    ASSERT_TRUE(relaunch.holds([](const auto& report) { return value(report, "state") == "open"; })) << relaunch.output();
    EXPECT_EQ(value(relaunch.now, "root").toStdString(), (archives / "Cobaltmere Archive").string());
    EXPECT_GT(value(relaunch.now, "messages").toInt(), 0);
    ASSERT_TRUE(relaunch.finish()) << relaunch.output();
}

// Settings › Storage › Move Archive… opens the folder dialog; with it still open, the owner turns
// to the main window: File › Find Names…, Find Names…, "Change places in Settings…", which
// selects the Names pane and so deletes the Storage pane under the dialog. The dialog hangs off
// the Settings window, so it lives on; Escape closes it, the program still runs, Settings shows
// Names, and Storage, chosen again, offers its operations as before, Move Archive… included.
// Pictures of each step go to the artefacts ("storage-move-another-pane-xvfb").
TEST(RealProgramUnderXvfb, MoveArchiveDialogOutlivesItsPaneWhenTheMainWindowSelectsAnother) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString()
                     << " (Debian packages xvfb and xdotool); the Storage pane is not driven";
    }
    const testing::ProbeFolders folders("storage-move-another-pane-xvfb");
    folders.writeBackup(40, 3, 2);
    const auto& archive = folders.archive;

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    // Qt's own folder dialog, not a desktop's: a window of this program, closed by Escape.
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home,
                                   testing::importingLaunch(QStringLiteral("xvfb-storage-move-pane"), folders,
                                                            QStringLiteral("storage")),
                                   testing::withNamesProbe(folders, testing::FolderDialog::qtsOwn));
    ASSERT_TRUE(program.started());

    testing::ProbedScreen screen(program, display, folders);
    testing::ProgramReport& names = screen.names;
    const auto dialogOpen = [](const auto& report) { return !value(report, "dialogWindowID").isEmpty(); };
    const auto dialogClosed = [](const auto& report) { return value(report, "dialogWindowID").isEmpty(); };
    // Escape in the folder dialog, again if the first only closed its completion list.
    const auto cancelDialog = [&] {
        for (int press = 0; press < 3 && program.running() && dialogOpen(program.now); ++press) {
            ASSERT_NO_FATAL_FAILURE(screen.raise(value(program.now, "dialogWindowID")));
            ASSERT_TRUE(display.key(QStringLiteral("Escape"))) << display.lastRun().toStdString();
            program.holds(dialogClosed, std::chrono::seconds(20));
        }
        ASSERT_TRUE(program.holds(dialogClosed)) << screen.why();
    };

    // The import has ended; Settings › Storage is up over the main window.
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "state") == "open" && value(report, "importing") == "0" &&
               value(report, "messages").toInt() > 0 && value(report, "pane") == "storage" &&
               value(report, "sizes") == "measured" && report.rect(QStringLiteral("move")) &&
               value(report, "windows") == "2";
    })) << screen.why();
    ASSERT_TRUE(screen.holds([](const auto& report) {
        return value(report, "archive") == "open" && report.rect(QStringLiteral("fileMenu"));
    })) << screen.why();
    const QString settingsWindow = value(program.now, "settingsWindowID");
    const QString mainWindow = value(names, "windowID");
    ASSERT_FALSE(settingsWindow.isEmpty() || mainWindow.isEmpty()) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.raise(settingsWindow));
    ASSERT_NO_FATAL_FAILURE(screen.shoot("01-storage-pane.png"));

    // Move Archive…: the folder dialog opens over Settings.
    ASSERT_TRUE(testing::press(display, program, testing::control("move"), settingsWindow, dialogOpen)) << screen.why();
    EXPECT_EQ(value(program.now, "dialogParent").toStdString(), "settingsWindow") << screen.why();
    // It opens where the archive lies now, the folder the owner moves it from.
    EXPECT_EQ(value(program.now, "dialogFolder").toStdString(), folders.scratch.path().string()) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.raise(value(program.now, "dialogWindowID")));
    ASSERT_NO_FATAL_FAILURE(screen.shoot("02-move-folder-dialog.png"));

    // With the dialog open, the main window: File › Find Names… brings the Names sheet.
    ASSERT_TRUE(testing::press(display, screen, testing::control("fileMenu"), mainWindow,
                               [](const auto& report) { return value(report, "menuOpen") == "1"; }))
        << screen.why();
    ASSERT_TRUE(screen.holds([](const auto& report) {
        return value(report, "menuOpen") == "1" && value(report, "findNamesEnabled") == "1" &&
               report.rect(QStringLiteral("findNamesItem"));
    })) << screen.why();
    ASSERT_TRUE(testing::press(display, screen, testing::control("findNamesItem"), QString(), program, [](const auto& report) {
        return !value(report, "namesSheetWindowID").isEmpty() &&
               (report.rect(QStringLiteral("changePlaces")) || report.rect(QStringLiteral("sheetFindNames")));
    })) << screen.why();
    EXPECT_TRUE(dialogOpen(program.now)) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.raise(value(program.now, "namesSheetWindowID")));
    // The sheet's Find Names… shows the start panel with "Change places in Settings…".
    if (!program.now.rect(QStringLiteral("changePlaces"))) {
        ASSERT_TRUE(testing::press(display, program, testing::control("sheetFindNames"), value(program.now, "namesSheetWindowID"),
                                   [](const auto& report) { return report.rect(QStringLiteral("changePlaces")).has_value(); }))
            << screen.why();
    }
    ASSERT_TRUE(program.holds([](const auto& report) { return report.rect(QStringLiteral("changePlaces")).has_value(); }))
        << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.shoot("03-names-sheet-start-panel.png"));

    // "Change places in Settings…" selects Names in Settings: the Storage pane goes while its
    // dialog is still open.
    ASSERT_TRUE(testing::press(display, program, testing::control("changePlaces"), value(program.now, "namesSheetWindowID"),
                               [](const auto& report) { return value(report, "pane") == "names"; }))
        << screen.why();
    ASSERT_TRUE(program.running()) << screen.why();
    EXPECT_TRUE(dialogOpen(program.now)) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.raise(settingsWindow));
    if (dialogOpen(program.now)) {
        ASSERT_NO_FATAL_FAILURE(screen.raise(value(program.now, "dialogWindowID")));
    }
    ASSERT_NO_FATAL_FAILURE(screen.shoot("04-names-pane-dialog-still-open.png"));

    // Escape closes the dialog: no folder chosen, nothing moved, and the program lives on.
    ASSERT_NO_FATAL_FAILURE(cancelDialog());
    // A report written after the dialog closed, by a program that still runs.
    QFile::remove(testing::pathText(folders.settingsProbe / "report.txt"));
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "pane") == "names" && value(report, "windows").toInt() >= 2 &&
               value(report, "dialogWindowID").isEmpty();
    })) << screen.why();
    ASSERT_TRUE(program.running()) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.raise(settingsWindow));
    ASSERT_NO_FATAL_FAILURE(screen.shoot("05-names-pane-after-escape.png"));

    // Storage again: a fresh pane, measured, nothing running, Move Archive… and Verify Now offered.
    ASSERT_TRUE(program.holds([](const auto& report) { return report.rect(QStringLiteral("pane-storage")).has_value(); }))
        << screen.why();
    ASSERT_TRUE(testing::press(display, program, testing::control("pane-storage"), settingsWindow,
                               [](const auto& report) { return value(report, "pane") == "storage"; }))
        << screen.why();
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "pane") == "storage" && value(report, "sizes") == "measured" &&
               report.rect(QStringLiteral("move")) && report.rect(QStringLiteral("verify"));
    })) << screen.why();
    EXPECT_EQ(value(program.now, "running").toStdString(), "0") << screen.why();
    EXPECT_EQ(value(program.now, "outcome").toStdString(), "") << screen.why();
    EXPECT_EQ(value(program.now, "oldCopy").toStdString(), "") << screen.why();
    EXPECT_FALSE(program.now.rect(QStringLiteral("deleteOld"))) << screen.why();
    EXPECT_EQ(value(program.now, "root").toStdString(), archive.string()) << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.shoot("06-storage-pane-again.png"));

    // Move Archive… opens its dialog again, and Escape closes it.
    ASSERT_TRUE(testing::press(display, program, testing::control("move"), settingsWindow, dialogOpen)) << screen.why();
    ASSERT_NO_FATAL_FAILURE(cancelDialog());
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "pane") == "storage" && report.rect(QStringLiteral("move")) && value(report, "running") == "0";
    })) << screen.why();
    ASSERT_TRUE(program.finish()) << screen.why();
}

// Settings › Names in the real program: the owner scrolls the pane with the wheel, and the
// notches that fall on the Default country box and the Show suggestions box scroll the pane on;
// neither choice changes and nothing is stored. A click then a choice from the list, and the
// keyboard on a box the click focused, still change them, stored at once. Needs Xvfb and
// xdotool; skipped without them.
TEST(RealProgramUnderXvfb, TheWheelScrollsNamesSettingsAndChangesNoChoice) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString()
                     << " (Debian packages xvfb and xdotool); the wheel is not turned over Settings";
    }
    const testing::ProbeFolders folders;
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    fixture.addHandle({.address = "+14155550101", .normalized = "14155550101"});
    fixture.rebuildStats();

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testing::ProbedProgram program(
        display, testing::pathText(folders.settingsProbe), folders.home,
        {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-names-wheel"), QStringLiteral("-cobaltmere.archive"),
         testing::pathText(fixture.root()), QStringLiteral("-cobaltmere.openSettings"), QStringLiteral("names")});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "state") == "open" && value(report, "pane") == "names" && value(report, "windows") == "2" &&
               report.rect(QStringLiteral("region")) && report.rect(QStringLiteral("paneViewport"));
    })) << program.output();
    const QString window = value(program.now, "settingsWindowID");
    ASSERT_GT(value(program.now, "paneScrollMax").toInt(), 0) << "the pane does not scroll\n" << program.output();
    const auto raise = [&] {
        ASSERT_TRUE(display.xdotool({QStringLiteral("windowraise"), window}).succeeded) << display.lastRun().toStdString();
        ASSERT_TRUE(display.focus(window)) << display.lastRun().toStdString();
    };
    // One notch at `point`, down (button 5) or up (4); true once the pane has moved. A pointer
    // already there is not moved again: a move to where it is waits for a motion that never comes.
    std::optional<QPoint> pointer;
    const auto notch = [&](QPoint point, bool down) {
        const QString before = value(program.now, "paneScroll");
        const QString button = QString::number(down ? 5 : 4);
        const bool turned = pointer == point ? display.xdotool({QStringLiteral("click"), button}).succeeded
                                             : display.click(point, down ? 5 : 4);
        if (!turned) return false;
        pointer = point;
        return program.holds([&](const auto& report) { return value(report, "paneScroll") != before; },
                             std::chrono::seconds(20));
    };
    const auto unchanged = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(value(program.now, "regionValue").toStdString(), "") << program.output();
        EXPECT_EQ(value(program.now, "confidenceValue").toStdString(), "0") << program.output();
        EXPECT_EQ(value(program.now, "regionStored").toStdString(), "absent") << program.output();
        EXPECT_EQ(value(program.now, "confidenceStored").toStdString(), "absent") << program.output();
        EXPECT_EQ(value(program.now, "regionFocused").toStdString(), "0") << program.output();
        EXPECT_EQ(value(program.now, "confidenceFocused").toStdString(), "0") << program.output();
    };
    // Notches over the pane's margin, beside the cards, until the box is wholly in view.
    const auto bringIntoView = [&](const QString& name) {
        const QString shown = name + QStringLiteral("Shown");
        for (int step = 0; step < 40 && program.now.value(shown) != "1"; ++step) {
            const QRect viewport = *program.now.rect(QStringLiteral("paneViewport"));
            ASSERT_TRUE(notch(QPoint(viewport.left() + 6, viewport.center().y()),
                              program.now.rect(name)->top() > viewport.top()))
                << program.output();
        }
        ASSERT_EQ(program.now.value(shown), "1") << program.output();
    };
    ASSERT_NO_FATAL_FAILURE(raise());
    unchanged("as opened");

    for (const QString& name : {QStringLiteral("region"), QStringLiteral("confidence")}) {
        SCOPED_TRACE(name.toStdString());
        for (int turn = 0; turn < 2; ++turn) {
            ASSERT_NO_FATAL_FAILURE(bringIntoView(name));
            // A notch over the box itself, whichever way the pane can still go.
            const bool down = value(program.now, "paneScroll").toInt() < value(program.now, "paneScrollMax").toInt();
            const bool scrolled = notch(program.now.rect(name)->center(), down);
            unchanged(turn == 0 ? "the first notch over the box" : "a later notch over the box");
            ASSERT_TRUE(scrolled) << "the pane did not scroll\n" << program.output();
        }
    }

    // A click opens Show suggestions' list; the keyboard chooses its second line.
    ASSERT_NO_FATAL_FAILURE(bringIntoView(QStringLiteral("confidence")));
    ASSERT_TRUE(testing::press(display, program, testing::control("confidence"), window,
                               [](const auto& report) { return value(report, "popupOpen") == "1"; }))
        << program.output();
    pointer.reset();
    ASSERT_TRUE(display.key(QStringLiteral("Down")));
    ASSERT_TRUE(display.key(QStringLiteral("Return")));
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "popupOpen") == "0" && value(report, "confidenceValue") == "0.5";
    })) << program.output();
    EXPECT_EQ(value(program.now, "confidenceStored").toStdString(), "0.5");

    // A click gives the Default country box the focus; Escape closes its list, and Down moves
    // to the first country, stored at once.
    ASSERT_NO_FATAL_FAILURE(bringIntoView(QStringLiteral("region")));
    ASSERT_TRUE(testing::press(display, program, testing::control("region"), window,
                               [](const auto& report) { return value(report, "popupOpen") == "1"; }))
        << program.output();
    pointer.reset();
    ASSERT_TRUE(display.key(QStringLiteral("Escape")));
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "popupOpen") == "0" && value(report, "regionFocused") == "1";
    })) << program.output();
    EXPECT_EQ(value(program.now, "regionValue").toStdString(), "");
    ASSERT_TRUE(display.key(QStringLiteral("Down")));
    ASSERT_TRUE(program.holds([](const auto& report) { return !value(report, "regionValue").isEmpty(); }))
        << program.output();
    EXPECT_EQ(value(program.now, "regionStored"), QLatin1Char('"') + value(program.now, "regionValue") + QLatin1Char('"'));
    ASSERT_TRUE(program.finish()) << program.output();
}

}  // namespace
}  // namespace cobaltmere::app
