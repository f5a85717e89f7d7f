// Show in Folder in the real program on a virtual X display, on a desktop where nothing shows
// folders: no file manager on the session bus and no program for folders in the desktop's lists.
// The program starts nothing (not xdg-open, which opened a web browser on such a machine), says
// so in a dialog, and Copy Path puts the folder's path on the clipboard. Needs Xvfb and xdotool.
#include "AppTestEnvironment.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "TestSupport/TempDirectory.h"

#include <QFile>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;

TEST(RealProgramUnderXvfb, ShowInFolderWithoutAFileManagerOffersThePath) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    const testsupport::TempDirectory scratch("show-in-folder-xvfb");
    const fs::path home = scratch.path() / "home";
    // In the home folder, where the dialog writes it "~/Archive" as every other path is written.
    const fs::path archive = home / "Archive";
    for (const fs::path& made : {home, archive, scratch.path() / "probe", scratch.path() / "bin",
                                 scratch.path() / "system-data", scratch.path() / "system-config"}) {
        fs::create_directories(made);
    }
    testsupport::writeFile(scratch.path() / "bin/xdg-open",
                           "#!/bin/sh\necho \"$@\" > '" + (scratch.path() / "xdg-open-ran").string() + "'\n");
    fs::permissions(scratch.path() / "bin/xdg-open", fs::perms::owner_all);
    const QString folder = QString::fromStdString((scratch.path() / "probe").string());

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testing::ProbedProgram program(
        display, folder, home,
        {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-show-in-folder"),
         QStringLiteral("-cobaltmere.archive"), QString::fromStdString(archive.string()),
         QStringLiteral("-cobaltmere.openSettings"), QStringLiteral("storage")},
        {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:")},
         {QStringLiteral("XDG_DATA_DIRS"), QString::fromStdString((scratch.path() / "system-data").string())},
         {QStringLiteral("XDG_CONFIG_DIRS"), QString::fromStdString((scratch.path() / "system-config").string())},
         {QStringLiteral("XDG_CURRENT_DESKTOP"), std::nullopt},
         {QStringLiteral("PATH"), QString::fromStdString((scratch.path() / "bin").string()) + QStringLiteral(":/usr/bin:/bin")}});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "pane") == "storage" && report.rect(QStringLiteral("showInFolder"));
    })) << program.output();
    const QString window = value(program.now, "settingsWindowID");
    ASSERT_TRUE(testing::press(display, program, testing::control("showInFolder"), window,
                               [](const auto& report) { return report.rect(QStringLiteral("copyPath")).has_value(); }))
        << program.output();
    const QString said = value(program.now, "unshownText");
    EXPECT_TRUE(said.startsWith(QStringLiteral("No file manager is set up on this computer"))) << said.toStdString();
    // The report writes the dialog's lines on one.
    EXPECT_TRUE(said.endsWith(QStringLiteral("It is here: ~/Archive"))) << said.toStdString();
    EXPECT_TRUE(testing::press(display, program, testing::control("copyPath"), QString(), [](const auto& report) {
        return !report.rect(QStringLiteral("copyPath"));
    })) << program.output();
    EXPECT_TRUE(program.holds([](const auto& report) {
        return !report.rect(QStringLiteral("copyPath")) && !value(report, "clipboard").isEmpty();
    })) << program.output();
    EXPECT_EQ(value(program.now, "clipboard").toStdString(), archive.string());
    EXPECT_FALSE(fs::exists(scratch.path() / "xdg-open-ran")) << "xdg-open was started";
    const fs::path picture = scratch.path() / "probe/show-in-folder.png";
    ASSERT_TRUE(fs::exists(picture));
    std::error_code ignored;
    fs::copy_file(picture, testing::artifactsFolder() / "show-in-folder-real-program.png",
                  fs::copy_options::overwrite_existing, ignored);
    EXPECT_TRUE(program.finish()) << program.output();
}

}  // namespace
}  // namespace cobaltmere::app
