// The real program on a virtual X display over an archive in which a message was archived with
// its text and unsent on the phone before the next import: pictures of the conversation list
// with the transcript, and of the search list with its hit, kept with the test run's pictures.
// Needs Xvfb; skipped with a note without it.
#include "AppTestEnvironment.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/UnsentLaterImports.h"

#include <QImage>

#include <gtest/gtest.h>

#include <filesystem>

namespace cobaltmere::app {
namespace {

TEST(RealProgramUnderXvfb, AMessageUnsentAfterItWasArchivedInTheListTranscriptAndSearch) {
    if (!testing::hasVirtualDisplay()) {
        GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth); the real program is not run";
    }
    testsupport::FixtureArchive fixture;
    testsupport::TempDirectory scratch("cobaltmere-unsent-xvfb");
    testsupport::UnsentLaterImports::importInto(fixture.archive(), scratch.path());
    std::filesystem::create_directories(testing::artifactsFolder());

    const struct {
        const char* picture;
        QStringList arguments;
    } launches[] = {
        {"unsent-later-conversations-xvfb.png", {}},
        {"unsent-later-search-xvfb.png",
         {QStringLiteral("-cobaltmere.snapshotStage"), QStringLiteral("search"), QStringLiteral("-cobaltmere.snapshotValue"),
          QStringLiteral("is:sent")}},
    };
    for (const auto& launch : launches) {
        SCOPED_TRACE(launch.picture);
        const std::filesystem::path picture = testing::artifactsFolder() / launch.picture;
        std::filesystem::remove(picture);
        QStringList arguments = {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-unsent-later"),
                                 QStringLiteral("-cobaltmere.archive"), QString::fromStdString(fixture.root().string())};
        arguments += launch.arguments;
        const testing::ProgramRun run = testing::runRealProgram(
            arguments, {{QStringLiteral("COBALTMERE_TEST_SCREENSHOT"), QString::fromStdString(picture.string())}});
        ASSERT_TRUE(run.ended) << run.output;
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const QImage image(QString::fromStdString(picture.string()));
        ASSERT_FALSE(image.isNull()) << "no screenshot at " << picture << "\n" << run.output;
        EXPECT_GT(testing::distinctColours(image), 20u);
    }
}

}  // namespace
}  // namespace cobaltmere::app
