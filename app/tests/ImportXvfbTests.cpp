// The import road with the real program on a virtual X display: a probe launch imports a
// generated encrypted backup; the password is typed into the sheet with xdotool, as a person
// would, with Remember in Keychain ticked; the program keeps pictures of the sheet, the banner
// while importing and the report afterwards (CI keeps them). Needs Xvfb and xdotool; skipped
// with a note otherwise.
#include "AppTestEnvironment.h"

#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <set>

namespace cobaltmere::app {
namespace {

TEST(RealProgramUnderXvfb, TheImportRoadWithItsPictures) {
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
        GTEST_SKIP() << "Xvfb or xdotool is not installed (Debian packages xvfb, xauth, xdotool)";
    }
    testsupport::TempDirectory folder;
    testsupport::GeneratedBackupPlan plan;
    plan.messages = 400;
    plan.chats = 6;
    plan.attachments = 12;
    const auto backup = folder.path() / "backup";
    testsupport::GeneratedBackup::write(plan, backup, folder.path() / "scratch");
    const auto archive = folder.path() / "Archive";
    std::filesystem::create_directories(archive);
    const std::filesystem::path shots = testing::artifactsFolder() / "import-road-xvfb";
    std::filesystem::remove_all(shots);

    // The program in the background; once its sheet is up, xdotool gives it the keyboard and
    // types the password, ticks Remember in Keychain (Tab, space) and presses Return.
    const QString script = QStringLiteral(
        "\"$PROGRAM\" -cobaltmere.defaultsSuite xvfb-import-road -cobaltmere.archive \"$ARCHIVE\" "
        "-cobaltmere.importOnLaunch \"$BACKUP\" & program=$!\n"
        "window=$(xdotool search --sync --name 'Backup Password' | head -n 1)\n"
        "sleep 1\n"
        "xdotool windowfocus --sync \"$window\"\n"
        "xdotool type --delay 15 \"$PASSWORD\"\n"
        "xdotool key Tab space Return\n"
        "wait $program\n");
    testing::CrashRecords crashes;
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("COBALTMERE_TEST_IMPORT_SHOTS"), QString::fromStdString(shots.string()));
    environment.insert(QStringLiteral("PROGRAM"), QStringLiteral(COBALTMERE_EXECUTABLE));
    environment.insert(QStringLiteral("ARCHIVE"), QString::fromStdString(archive.string()));
    environment.insert(QStringLiteral("BACKUP"), QString::fromStdString(backup.string()));
    environment.insert(QStringLiteral("PASSWORD"), QString::fromStdString(*plan.password));
    environment.remove(QStringLiteral("XCTestConfigurationFilePath"));
    // The script's last command waits for the program and gives its status as a shell does.
    crashes.watch(program, environment, true);
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1440x960x24"),
                            QStringLiteral("sh"), QStringLiteral("-c"), script});
    ASSERT_TRUE(program.waitForStarted(static_cast<int>(testing::patience.count())));
    // Minutes: the import and its pictures run on a machine that may be busy.
    const bool ended = program.waitForFinished(static_cast<int>(std::chrono::milliseconds(std::chrono::minutes(8)).count()));
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    const std::string output = QString::fromUtf8(program.readAll()).toStdString();
    ASSERT_TRUE(ended) << output;
    EXPECT_EQ(program.exitCode(), 0) << output;

    for (const char* name : {"password-sheet.png", "banner-running.png", "report.png"}) {
        const QImage image(QString::fromStdString((shots / name).string()));
        ASSERT_FALSE(image.isNull()) << name << "\n" << output;
        EXPECT_GT(testing::distinctColours(image), 20u) << name;
    }
    EXPECT_EQ(QImage(QString::fromStdString((shots / "report.png").string())).size(), QSize(1240, 800));
}

}  // namespace
}  // namespace cobaltmere::app
