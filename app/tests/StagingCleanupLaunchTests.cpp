// What an export or a print killed halfway left in its private staging place is gone after the
// next real launch; a folder another running copy of the program still holds is kept.
#include "AppTestEnvironment.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;

void plantPrivateFile(const fs::path& file) {
    fs::create_directories(file.parent_path());
    testsupport::writeFile(file, "%PDF-1.4 a page of someone's conversation");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(RealProgramLaunch, RemovesTheStagingFoldersOfKilledExportsAndPrints) {
    if (!testing::hasVirtualDisplay()) GTEST_SKIP() << "xvfb-run is not installed";
    testsupport::TempDirectory home("cobaltmere-staging-launch");
    testsupport::FixtureArchive archive;
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path staging = runtime / "Cobaltmere";
    // A print killed after printing, an export killed while copying, and a folder killed before
    // it had its lasting name, long enough ago that nobody is still making it.
    plantPrivateFile(staging / "staging-Kp3Xa1" / "print.pdf");
    plantPrivateFile(staging / "staging-Qw8Lm2" / "Trip attachments" / "IMG_0001.JPG");
    plantPrivateFile(staging / ".new-Zr5Tb3" / "page.html");
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(staging / ".new-Zr5Tb3", longAgo);
    // Another copy of the program printing right now holds its folder.
    plantPrivateFile(staging / "staging-Hd4Vn9" / "print.pdf");
    const int held = ::open((staging / "staging-Hd4Vn9").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    for (const fs::path& folder : {staging, staging / "staging-Kp3Xa1", staging / "staging-Qw8Lm2",
                                   staging / "staging-Qw8Lm2" / "Trip attachments", staging / ".new-Zr5Tb3",
                                   staging / "staging-Hd4Vn9"}) {
        fs::permissions(folder, fs::perms::owner_all);
    }

    std::map<QString, std::optional<QString>> variables = testing::homeIn(home.path());
    variables[QStringLiteral("XDG_RUNTIME_DIR")] = QString::fromStdString(runtime.string());
    variables[QStringLiteral("COBALTMERE_TEST_QUIT_WHEN_PAINTED")] = QStringLiteral("1");
    const testing::ProgramRun run = testing::runRealProgram(
        {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("staging-cleanup"),
         QStringLiteral("-cobaltmere.archive"), QString::fromStdString(archive.root().string())},
        variables);
    ::close(held);
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;

    EXPECT_FALSE(fs::exists(staging / "staging-Kp3Xa1")) << run.output;
    EXPECT_FALSE(fs::exists(staging / "staging-Qw8Lm2"));
    EXPECT_FALSE(fs::exists(staging / ".new-Zr5Tb3"));
    EXPECT_TRUE(fs::exists(staging / "staging-Hd4Vn9" / "print.pdf")) << "a folder in use is kept";
}

}  // namespace
}  // namespace cobaltmere::app
