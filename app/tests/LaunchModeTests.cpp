// Choosing the launch mode before anything else exists, and what the two early modes do.
#include "App/LaunchMode.h"

#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cobaltmere::app {
namespace {

using ModeKind = LaunchMode::Kind;

// Checks how the command line selects a launch mode and how a probe's result is written out. Each
// table row goes through chooseLaunchMode with a callback that answers whether this is a probe
// launch, so the mode is decided without reading real settings. Other tests count on that callback
// staying unused for the bridge, on the test runner check keeping its first answer, and on the
// probe writer using both standard output and a file.
struct ModeCase {
    const char* name;
    std::vector<std::string> arguments;
    bool probeLaunch;
    LaunchMode expected;
};

TEST(LaunchModes, AreChosenInTheirFixedOrder) {
    const std::string probe = "-cobaltmere.keychainProbe";
    // The bridge flag counts only directly after the program path and in exact case. The probe key
    // is searched from the first element on, and its first occurrence alone decides: with `probe,
    // "-x", probe, "/tmp/second"` the value is "-x", another key, so the program starts normally
    // instead of taking the later path.
    const std::vector<ModeCase> cases = {
        {"no arguments after the program", {"/bin/cobaltmere"}, false, {ModeKind::application, {}}},
        {"the bridge", {"/bin/cobaltmere", "--mcp-stdio"}, false, {ModeKind::stdioBridge, {}}},
        {"the bridge wins over a probe", {"/bin/cobaltmere", "--mcp-stdio", probe, "/tmp/out"}, true,
         {ModeKind::stdioBridge, {}}},
        {"the bridge asked third", {"/bin/cobaltmere", "-x", "--mcp-stdio"}, false, {ModeKind::application, {}}},
        {"the bridge in other case", {"/bin/cobaltmere", "--MCP-STDIO"}, false, {ModeKind::application, {}}},
        {"a probe with a path", {"/bin/cobaltmere", "-cobaltmere.defaultsSuite", "p", probe, "/tmp/out"}, true,
         {ModeKind::keychainProbe, std::filesystem::path("/tmp/out")}},
        {"a probe path outside a probe launch", {"/bin/cobaltmere", probe, "/tmp/out"}, false,
         {ModeKind::application, {}}},
        {"a probe followed by another key", {"/bin/cobaltmere", probe, "-cobaltmere.archive", "/tmp/a"}, true,
         {ModeKind::application, {}}},
        {"a probe with nothing after it", {"/bin/cobaltmere", probe}, true, {ModeKind::application, {}}},
        {"a probe with an empty path", {"/bin/cobaltmere", probe, ""}, true, {ModeKind::application, {}}},
        {"two probes: the first counts", {"/bin/cobaltmere", probe, "/tmp/first", probe, "/tmp/second"}, true,
         {ModeKind::keychainProbe, std::filesystem::path("/tmp/first")}},
        {"two probes: later ones are not looked at", {"/bin/cobaltmere", probe, "-x", probe, "/tmp/second"}, true,
         {ModeKind::application, {}}},
        {"the program path itself is searched", {probe, "/tmp/out"}, true,
         {ModeKind::keychainProbe, std::filesystem::path("/tmp/out")}},
    };
    for (const ModeCase& modeCase : cases) {
        const bool probeLaunch = modeCase.probeLaunch;
        EXPECT_EQ(CobaltmereMain::chooseLaunchMode(modeCase.arguments, [&] { return probeLaunch; }), modeCase.expected)
            << modeCase.name;
    }
    // With no arguments there is nothing to search, so even a probe launch gets no output path.
    EXPECT_EQ(CobaltmereMain::keychainProbeOutput({}, true), std::nullopt);
}

TEST(LaunchModes, TheBridgeNeverAsksWhetherThisIsAProbeLaunch) {
    // Asking would read the redirect (and log); the bridge must start with nothing else made.
    bool asked = false;
    // The callback answers true, yet the mode would be the bridge either way; only the `asked`
    // flag can show that the question was put.
    const LaunchMode mode = CobaltmereMain::chooseLaunchMode({"/bin/cobaltmere", "--mcp-stdio"}, [&] {
        asked = true;
        return true;
    });
    EXPECT_EQ(mode.kind, ModeKind::stdioBridge);
    EXPECT_FALSE(asked);
}

TEST(LaunchModes, TheTestRunnerIsRecognisedByItsVariableAloneAndOncePerProcess) {
    // The variable's presence decides, not its value, so an empty value still counts.
    EXPECT_TRUE(CobaltmereEnvironment::isTesting({{"XCTestConfigurationFilePath", ""}}));
    EXPECT_TRUE(CobaltmereEnvironment::isTesting({{"XCTestConfigurationFilePath", "/x"}, {"HOME", "/h"}}));
    // The whole name has to match; a longer name that merely begins with it does not count.
    EXPECT_FALSE(CobaltmereEnvironment::isTesting({{"XCTestConfigurationFilePathX", "/x"}}));
    EXPECT_FALSE(CobaltmereEnvironment::isTesting({}));

    // The call without arguments reads the process's own environment, so its answer is taken
    // before the variable changes.
    const bool first = CobaltmereEnvironment::isTesting();
    const char* old = std::getenv("XCTestConfigurationFilePath");
    // Copied into a string because the pointer from getenv may become invalid once the environment
    // is modified.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    // Presence is flipped in either direction, so a second reading of the environment would give
    // the opposite answer.
    if (saved) ::unsetenv("XCTestConfigurationFilePath");
    else ::setenv("XCTestConfigurationFilePath", "/tmp/changed", 1);
    EXPECT_EQ(CobaltmereEnvironment::isTesting(), first);
    // Puts the variable back for the tests that follow in this process.
    if (saved) ::setenv("XCTestConfigurationFilePath", saved->c_str(), 1);
    else ::unsetenv("XCTestConfigurationFilePath");
}

std::string readModeFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::stringstream buffer;
    buffer << stream.rdbuf();
    return buffer.str();
}

TEST(KeychainProbeOutput, ReplacesAnEarlierFileWithTheSummaryAndALineFeed) {
    const testsupport::TempDirectory folder;
    const std::filesystem::path file = folder.path() / "probe.txt";
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the probe writes. It is longer than the new line, so a writer that did not truncate would
    // leave a tail behind.
    std::ofstream(file) << "an earlier, longer result that must not survive\n";
    ::testing::internal::CaptureStdout();
    CobaltmereMain::writeProbeOutput("keychain probe: passed", file);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "keychain probe: passed\n");
    EXPECT_EQ(readModeFile(file), "keychain probe: passed\n");

    // A folder that does not exist only loses the file.
    ::testing::internal::CaptureStdout();
    // The parent folder "none" is missing, so the file cannot be opened; the summary must still
    // reach standard output and nothing may be thrown.
    EXPECT_NO_THROW(CobaltmereMain::writeProbeOutput("keychain probe: failed", folder.path() / "none" / "p.txt"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "keychain probe: failed\n");
}

}  // namespace
}  // namespace cobaltmere::app
