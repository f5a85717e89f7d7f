// The Settings window in the real program on a virtual X display, over an archive imported at
// launch from a generated backup. The owner's hands (xdotool) press through it while the program
// only reports what it shows: Storage measures the archive, Verify Now verifies it, Move Archive…
// copies it into an empty folder typed into the folder dialog, Delete Old Copy… removes the old
// folder; General's Dark turns every window dark and Open at login writes and removes the
// autostart entry. A second launch without "-cobaltmere.archive" opens the archive where it was
// moved to. Needs Xvfb and xdotool; skipped without them.
#include "AppTestEnvironment.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace cobaltmere::app {
namespace {

TEST(RealProgramUnderXvfb, StorageVerifiesMovesAndDeletesTheOldCopyAndGeneralTurnsDark) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    const testsupport::TempDirectory scratch;
    const std::filesystem::path home = scratch.path() / "home";
    std::filesystem::create_directories(home);
    testsupport::GeneratedBackupPlan plan;
    plan.messages = 60;
    plan.chats = 3;
    plan.attachments = 4;
    plan.password.reset();
    testsupport::GeneratedBackup::write(plan, scratch.path() / "backup", scratch.path() / "work");
    const auto archive = scratch.path() / "Archive";
    std::filesystem::create_directories(archive);
    const auto archives = home / "Archives";
    std::filesystem::create_directories(archives);
    const QString folder = QString::fromStdString((scratch.path() / "probe").string());
    std::filesystem::create_directories(folder.toStdString());

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    const QString suite = QStringLiteral("xvfb-settings");
    {
        testing::ProbedProgram program(display, folder, home,
                              {QStringLiteral("-cobaltmere.defaultsSuite"), suite, QStringLiteral("-cobaltmere.archive"),
                               QString::fromStdString(archive.string()), QStringLiteral("-cobaltmere.importOnLaunch"),
                               QString::fromStdString((scratch.path() / "backup").string()),
                               QStringLiteral("-cobaltmere.openSettings"), QStringLiteral("storage")});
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
        bool pressed = false;
        for (int attempt = 0; attempt < 3 && !pressed; ++attempt) {
            ASSERT_TRUE(display.clickIn(window, program.now.rect(QStringLiteral("verify"))->center()))
                << display.lastRun().toStdString();
            pressed = program.holds(verifying, std::chrono::seconds(20));
        }
        ASSERT_TRUE(pressed) << program.output();
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "running") == "0" && !value(report, "outcome").isEmpty();
        })) << program.output();
        EXPECT_TRUE(value(program.now, "outcome").startsWith(QStringLiteral("Archive verified: "))) << program.output();

        ASSERT_TRUE(program.holds([](const auto& report) { return report.rect(QStringLiteral("move")).has_value(); }))
            << program.output();
        ASSERT_TRUE(display.clickIn(window, program.now.rect(QStringLiteral("move"))->center()));
        ASSERT_TRUE(program.holds([](const auto& report) { return !value(report, "dialogWindowID").isEmpty(); }))
            << program.output();
        ASSERT_TRUE(display.focus(value(program.now, "dialogWindowID")));
        ASSERT_TRUE(display.type(QString::fromStdString(archives.string())));
        // The first Return may only close the completion list under the field.
        for (int press = 0; press < 3 && !value(program.now, "dialogWindowID").isEmpty(); ++press) {
            ASSERT_TRUE(display.key(QStringLiteral("Return")));
            program.holds([](const auto& report) { return value(report, "dialogWindowID").isEmpty(); });
        }
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "running") == "0" && !value(report, "oldCopy").isEmpty();
        })) << program.output();
        EXPECT_EQ(value(program.now, "outcome").toStdString().substr(0, 47),
                  "Archive moved to ~/Archives/Cobaltmere Archive:");
        EXPECT_EQ(value(program.now, "root").toStdString(), (archives / "Cobaltmere Archive").string());
        EXPECT_EQ(value(program.now, "oldCopy").toStdString(), archive.string());

        ASSERT_TRUE(program.holds([](const auto& report) { return report.rect(QStringLiteral("deleteOld")).has_value(); }))
            << program.output();
        ASSERT_TRUE(display.clickIn(window, program.now.rect(QStringLiteral("deleteOld"))->center()));
        ASSERT_TRUE(program.holds([](const auto& report) { return report.rect(QStringLiteral("confirmAction")).has_value(); }))
            << program.output();
        ASSERT_TRUE(display.click(program.now.rect(QStringLiteral("confirmAction"))->center()));
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "running") == "0" && value(report, "outcome").startsWith(QStringLiteral("The old copy at "));
        })) << program.output();
        EXPECT_FALSE(std::filesystem::exists(archive)) << program.output();

        // General: Dark turns every window dark; Open at login writes and removes the entry.
        ASSERT_TRUE(display.clickIn(window, program.now.rect(QStringLiteral("pane-general"))->center()));
        ASSERT_TRUE(program.holds([](const auto& report) {
            return report.rect(QStringLiteral("dark")).has_value() && value(report, "loginPending") == "0";
        })) << program.output();
        EXPECT_EQ(value(program.now, "darkWindows"), "0");
        ASSERT_TRUE(display.clickIn(window, program.now.rect(QStringLiteral("dark"))->center()));
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "windows").toInt() >= 2 && value(report, "darkWindows") == value(report, "windows");
        })) << program.output();
        const auto entry = home / ".config" / "autostart" / "app.cobaltmere.Cobaltmere.desktop";
        ASSERT_TRUE(display.clickIn(window, program.now.rect(QStringLiteral("login"))->center()));
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "loginChecked") == "1" && value(report, "loginPending") == "0";
        })) << program.output();
        EXPECT_TRUE(std::filesystem::exists(entry));
        ASSERT_TRUE(display.clickIn(window, program.now.rect(QStringLiteral("login"))->center()));
        ASSERT_TRUE(program.holds([](const auto& report) {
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

}  // namespace
}  // namespace cobaltmere::app
