// The real program ended by a signal in the middle of a test: through either way a test starts
// it (xvfb-run, or a display of the test's own), the record the program's crash capture wrote
// is kept among the artefacts and named in the test's failure, though the test's home goes.
// Needs Xvfb and xdotool; skipped without them.
#include "AppTestEnvironment.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "Integrations/CrashCapture.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

namespace cobaltmere::app {
namespace {

// The process whose arguments include `marker`, once one does.
std::optional<pid_t> processWithArgument(const std::string& marker) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry->path() / "cmdline", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string arguments = text.str();
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        // The program itself, not xvfb-run or its shell, which carry the same arguments.
        if (arguments.find(marker) != std::string::npos && arguments.starts_with(COBALTMERE_EXECUTABLE)) {
            return static_cast<pid_t>(std::stoi(name));
        }
    }
    return std::nullopt;
}

// Whether the log in `home` says the launch got as far as its archive: the capture was
// installed before that.
bool launchReachedItsArchive(const std::filesystem::path& home) {
    std::ifstream in(home / ".local/state/Cobaltmere/Cobaltmere.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("archive root") != std::string::npos;
}

// The failures `failures` holds, one a line.
std::string failureText(const ::testing::TestPartResultArray& failures) {
    std::string text;
    for (int at = 0; at < failures.size(); ++at) text += std::string(failures.GetTestPartResult(at).message()) + "\n";
    return text;
}

// What a test that saw the program end by SIGSEGV must have: one failure that names the kept
// record, which is among the artefacts and reads as a record of that signal.
void expectKeptAndNamed(const ::testing::TestPartResultArray& failures, const std::vector<std::filesystem::path>& kept) {
    const std::string said = failureText(failures);
    ASSERT_EQ(failures.size(), 1) << said;
    EXPECT_NE(said.find("signal 11 (SIGSEGV)"), std::string::npos) << said;
    ASSERT_EQ(kept.size(), 1u) << said;
    EXPECT_NE(said.find("its crash record is kept as " + kept.front().string()), std::string::npos) << said;
    EXPECT_EQ(kept.front().parent_path(), testing::artifactsFolder() / "crash-records");
    std::ifstream in(kept.front(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto record = CrashCapture::parse(text.str());
    ASSERT_TRUE(record) << kept.front() << " holds no record:\n" << text.str();
    EXPECT_EQ(record->signal, SIGSEGV);
    EXPECT_FALSE(record->frames.empty());
    auto named = kept.front();
    named += ".txt";
    EXPECT_TRUE(std::filesystem::exists(named)) << named;
}

TEST(RealProgramUnderXvfb, AProgramEndedBySignalUnderXvfbRunLeavesItsCrashRecordNamedAmongTheArtefacts) {
    if (!testing::hasVirtualDisplay()) GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth)";
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    fixture.addMessage({.guid = "m1", .chatID = fixture.addChat({.guid = "iMessage;-;+15550001"}), .text = u"hello"});
    testsupport::TempDirectory folder;
    const auto home = folder.path() / "home";
    // A suite of its own finds this launch among the machine's processes.
    const std::string suite = "xvfb-crash-kept-" + std::to_string(::getpid());

    ::testing::TestPartResultArray failures;
    testing::ProgramRun run;
    bool signalled = false;
    {
        ::testing::ScopedFakeTestPartResultReporter intercepted(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        auto running = std::async(std::launch::async, [&] {
            return testing::runRealProgram({QStringLiteral("-cobaltmere.defaultsSuite"), QString::fromStdString(suite),
                                            QStringLiteral("-cobaltmere.archive"),
                                            QString::fromStdString(fixture.root().string())},
                                           testing::homeIn(home));
        });
        const auto deadline = std::chrono::steady_clock::now() + testing::patience;
        while (!signalled && std::chrono::steady_clock::now() < deadline &&
               running.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
            const auto program = processWithArgument(suite);
            if (program && launchReachedItsArchive(home)) signalled = ::kill(*program, SIGSEGV) == 0;
        }
        if (!signalled) {
            if (const auto program = processWithArgument(suite)) ::kill(*program, SIGKILL);
        }
        run = running.get();
    }
    ASSERT_TRUE(signalled) << "the program never got as far as its archive\n" << run.output << failureText(failures);
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 128 + SIGSEGV) << run.output;
    ASSERT_NO_FATAL_FAILURE(expectKeptAndNamed(failures, run.crashRecords));
    EXPECT_NE(run.output.find(run.crashRecords.front().string()), std::string::npos) << run.output;
}

TEST(RealProgramUnderXvfb, AProgramEndedBySignalOnATestsOwnDisplayLeavesItsCrashRecordNamedAmongTheArtefacts) {
    if (const QStringList missing = testing::XDisplayDriver::missingPrograms(); !missing.isEmpty()) {
        GTEST_SKIP() << missing.join(QStringLiteral(", ")).toStdString()
                     << " not installed (Debian packages xvfb and xdotool)";
    }
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    fixture.addMessage({.guid = "m1", .chatID = fixture.addChat({.guid = "iMessage;-;+15550001"}), .text = u"hello"});
    const testing::ProbeFolders folders;
    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home,
                                   {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-crash-kept"),
                                    QStringLiteral("-cobaltmere.archive"), testing::pathText(fixture.root())});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.holds([](const auto& report) { return testing::value(report, "state") == "open"; }))
        << program.output();

    ::testing::TestPartResultArray failures;
    bool ended = false;
    {
        ::testing::ScopedFakeTestPartResultReporter intercepted(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        if (::kill(static_cast<pid_t>(program.processId()), SIGSEGV) == 0) {
            ended = testing::XDisplayDriver::waitUntil([&] { return !program.running(); },
                                                       static_cast<int>(testing::patience.count()), 50);
        }
    }
    ASSERT_TRUE(ended) << program.output() << failureText(failures);
    EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
    const std::string output = program.output();
    ASSERT_NO_FATAL_FAILURE(expectKeptAndNamed(failures, program.crashRecords()));
    EXPECT_NE(output.find(program.crashRecords().front().string()), std::string::npos) << output;
}

}  // namespace
}  // namespace cobaltmere::app
