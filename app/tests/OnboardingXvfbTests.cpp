// The real program on a virtual X display in a fresh home: a probe launch pointed at a folder
// with no archive shows the first-run window, and a picture of it is kept.
#include "AppTestEnvironment.h"

#include "Support/ColorTokens.h"
#include "TestSupport/TempDirectory.h"

#include <QImage>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

TEST(RealProgramUnderXvfb, AFreshHomeShowsTheFirstRunWindow) {
    if (!testing::hasVirtualDisplay()) {
        GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth); the first run is not shown";
    }
    testsupport::TempDirectory home;
    const std::filesystem::path root = home.path() / ".local/share/Cobaltmere/Archive";
    const std::filesystem::path picture = testing::artifactsFolder() / "first-run-xvfb.png";
    std::filesystem::create_directories(testing::artifactsFolder());
    std::filesystem::remove(picture);

    auto variables = testing::homeIn(home.path());
    variables[QStringLiteral("COBALTMERE_TEST_SCREENSHOT")] = QString::fromStdString(picture.string());
    const testing::ProgramRun run = testing::runRealProgram(
        {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-first-run"), QStringLiteral("-cobaltmere.archive"),
         QString::fromStdString(root.string())},
        variables);
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;

    const QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull()) << "no screenshot at " << picture << "\n" << run.output;
    // The welcome's brand mark in the accent, and the disabled start button's violet beside it.
    const bool dark = isDarkAppearance(QPalette(image.pixelColor(image.width() - 4, image.height() - 4)));
    EXPECT_GT(testing::pixelsOf(image, image.rect(), tokenColor(ColorToken::mereViolet, dark)), 200);
    // On Linux the Messages card is not the road and says so calmly: nothing in the warning colour.
    EXPECT_EQ(testing::pixelsOf(image, image.rect(), tokenColor(ColorToken::warningTint, dark)), 0);
    // Nothing was written where the archive will live: only the owner's own start may create it.
    EXPECT_FALSE(std::filesystem::exists(root / "archive.sqlite"));
}

}  // namespace
}  // namespace cobaltmere::app
