// The real program on a virtual X display in a fresh home: a probe launch pointed at a folder
// with no archive shows the first-run window, and a picture of it is kept.
#include "AppTestEnvironment.h"

#include "Support/ColorTokens.h"
#include "TestSupport/TempDirectory.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

TEST(RealProgramUnderXvfb, AFreshHomeShowsTheFirstRunWindow) {
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth); the first run is not shown";
    }
    testsupport::TempDirectory home;
    const std::filesystem::path root = home.path() / ".local/share/Cobaltmere/Archive";
    const std::filesystem::path picture = testing::artifactsFolder() / "first-run-xvfb.png";
    std::filesystem::create_directories(testing::artifactsFolder());
    std::filesystem::remove(picture);

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString homeText = QString::fromStdString(home.path().string());
    environment.insert(QStringLiteral("HOME"), homeText);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), homeText + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), homeText + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), homeText + QStringLiteral("/.local/state"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), homeText + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("COBALTMERE_TEST_SCREENSHOT"), QString::fromStdString(picture.string()));
    environment.remove(QStringLiteral("XCTestConfigurationFilePath"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1440x960x24"),
                            QStringLiteral(COBALTMERE_EXECUTABLE), QStringLiteral("-cobaltmere.defaultsSuite"),
                            QStringLiteral("xvfb-first-run"), QStringLiteral("-cobaltmere.archive"),
                            QString::fromStdString(root.string())});
    ASSERT_TRUE(program.waitForStarted(10'000));
    const bool ended = program.waitForFinished(60'000);
    if (!ended) program.kill();
    const QString output = QString::fromUtf8(program.readAll());
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();

    const QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull()) << "no screenshot at " << picture << "\n" << output.toStdString();
    // The welcome's brand mark in the accent, and the disabled start button's violet beside it.
    const bool dark = isDarkAppearance(QPalette(image.pixelColor(image.width() - 4, image.height() - 4)));
    EXPECT_GT(testing::pixelsOf(image, image.rect(), tokenColor(ColorToken::mereViolet, dark)), 200);
    // The picture waits for the window's first look: the Messages card's pill says what it
    // found (no Messages here, in the warning colour), no longer "Checking".
    EXPECT_GT(testing::pixelsOf(image, image.rect(), tokenColor(ColorToken::warningTint, dark)), 10);
    // Nothing was written where the archive will live: only the owner's own start may create it.
    EXPECT_FALSE(std::filesystem::exists(root / "archive.sqlite"));
}

}  // namespace
}  // namespace cobaltmere::app
