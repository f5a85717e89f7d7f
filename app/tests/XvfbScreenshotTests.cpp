// The real program on a real (virtual) X display: a probe launch over a fixture archive takes
// a picture of its own main window once the archive has settled, and leaves the owner's own
// settings alone. Needs Xvfb; skipped with a note when it is not installed.
#include "AppTestEnvironment.h"

#include "Support/CobaltmereStorage.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QImage>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

namespace cobaltmere::app {
namespace {

// The file's bytes, or nothing when there is no file.
std::optional<std::string> contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RealProgramUnderXvfb, ScreenshotOfTheMainWindowOverAFixtureArchive) {
    if (!testing::hasVirtualDisplay()) {
        GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth); no screenshot of the real program";
    }
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001"});
    fixture.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
    fixture.addMessage({.guid = "m2", .chatID = chat, .isFromMe = true, .text = u"hi"});

    const std::filesystem::path picture = testing::artifactsFolder() / "main-window-xvfb.png";
    std::filesystem::create_directories(testing::artifactsFolder());
    std::filesystem::remove(picture);
    const std::filesystem::path ownSettings = CobaltmereStorage::suiteFile(std::nullopt);
    const std::optional<std::string> ownBefore = contents(ownSettings);

    const testing::ProgramRun run = testing::runRealProgram(
        {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-screenshot"), QStringLiteral("-cobaltmere.archive"),
         QString::fromStdString(fixture.root().string())},
        {{QStringLiteral("COBALTMERE_TEST_SCREENSHOT"), QString::fromStdString(picture.string())}});
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;

    const QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull()) << "no screenshot at " << picture << "\n" << run.output;
    EXPECT_EQ(image.width(), 1240);
    EXPECT_EQ(image.height(), 800);
    // A drawn window, not a blank one: the sidebar, the toolbar and the text make many colours.
    EXPECT_GT(testing::distinctColours(image), 20u);
    // A probe launch never writes the owner's own settings.
    EXPECT_EQ(contents(ownSettings), ownBefore);
}

}  // namespace
}  // namespace cobaltmere::app
