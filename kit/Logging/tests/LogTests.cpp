/*
 * Checks the log from the outside: records are encoded, decoded, rendered and redacted, written
 * through the sinks, and sent by Logger. Many cases start from one fixed record, pass it through
 * the encoder or a sink, and compare the text or the files that come out. The file cases each work
 * in a temporary directory of their own. Two Logger cases replace the process-wide sink and have
 * to put the earlier one back. One case forks writers that share a folder, and another runs this
 * same test program again to get a second launch.
 */
#include "Logging/Log.h"

#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace cobaltmere::logging {
namespace {

using namespace std::chrono;

// Leaves `launch` empty, so the encoded line has no "launch" key; the exact text expected below
// depends on that. One argument is public and one private, so the rendered and redacted forms
// differ.
LogRecord sampleRecord() {
    LogRecord record;
    // The 42 milliseconds have to come out padded to three digits, as ".042".
    record.time = system_clock::time_point(seconds(1781256600)) + milliseconds(42);  // 2026-06-12T09:30:00.042Z
    record.level = Level::error;
    record.subsystem = "app.cobaltmere.Cobaltmere";
    record.category = "import";
    record.format = "run {} failed for {}";
    record.arguments = {publicArgument(std::int64_t{7}), privateArgument("Ann's iPhone")};
    return record;
}

// getline drops the newline and still returns a last line that has none, so a record cut short at
// the end of a file reaches the decoder as well. A file that cannot be opened gives no lines.
std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Compares the whole string, so a change in key order, spacing or escaping, or an added newline,
// fails here. The keys run alphabetically, from "arguments" to "time".
TEST(LogRecordTests, EncodesOneSortedJSONObjectPerLine) {
    EXPECT_EQ(encodeJSONLine(sampleRecord()),
              R"({"arguments":[{"privacy":"public","value":"7"},{"privacy":"private","value":"Ann's iPhone"}],)"
              R"("category":"import","format":"run {} failed for {}","level":"error",)"
              R"("subsystem":"app.cobaltmere.Cobaltmere","time":"2026-06-12T09:30:00.042Z"})");
}

TEST(LogRecordTests, DecodesWhatItEncodes) {
    const LogRecord original = sampleRecord();
    const auto decoded = decodeJSONLine(encodeJSONLine(original));
    ASSERT_TRUE(decoded);
    // Exact equality holds because the sample falls on a whole millisecond, the precision of the
    // encoded text.
    EXPECT_EQ(decoded->time, original.time);
    EXPECT_EQ(decoded->level, Level::error);
    EXPECT_EQ(decoded->category, "import");
    EXPECT_EQ(decoded->format, original.format);
    ASSERT_EQ(decoded->arguments.size(), 2u);
    EXPECT_EQ(decoded->arguments[1].value, "Ann's iPhone");
    EXPECT_EQ(decoded->arguments[1].privacy, Privacy::privateValue);
    EXPECT_EQ(decoded->arguments[0].privacy, Privacy::publicValue);
}

// The first three lines are not JSON objects at all, and the fourth is a good record without its
// closing brace. The last four each spoil one thing in an otherwise complete record: an unknown
// level, a time that is no timestamp, an unknown privacy word, and no "arguments" key.
TEST(LogRecordTests, RefusesLinesThatAreNotRecords) {
    const std::string good = encodeJSONLine(sampleRecord());
    for (const std::string& line : std::vector<std::string>{
             std::string(""),
             std::string("not json"),
             std::string("[1,2]"),
             good.substr(0, good.size() - 1),
             std::string(R"({"arguments":[],"category":"c","format":"f","level":"loud","subsystem":"s","time":"2026-06-12T09:30:00.042Z"})"),
             std::string(R"({"arguments":[],"category":"c","format":"f","level":"info","subsystem":"s","time":"yesterday"})"),
             std::string(R"({"arguments":[{"privacy":"secret","value":"x"}],"category":"c","format":"f","level":"info","subsystem":"s","time":"2026-06-12T09:30:00.042Z"})"),
             std::string(R"({"category":"c","format":"f","level":"info","subsystem":"s","time":"2026-06-12T09:30:00.042Z"})"),
         }) {
        EXPECT_FALSE(decodeJSONLine(line)) << line;
    }
}

TEST(LogRecordTests, RendersAndRedactsArgumentsInPlace) {
    struct Case {
        std::string format;
        std::vector<Argument> arguments;
        std::string rendered;
        std::string redacted;
    };
    // Placeholders are filled from left to right. One without an argument stays as "{}", an
    // argument without a placeholder is dropped, and a lone "{" or "}" is plain text. So "{}{}"
    // with private "a" and public "b" renders as "ab" and redacts to "<private>b".
    const Case cases[] = {
        {"run {} failed for {}", {publicArgument("7"), privateArgument("Ann")}, "run 7 failed for Ann",
         "run 7 failed for <private>"},
        {"no arguments {}", {}, "no arguments {}", "no arguments {}"},
        {"{}{}", {privateArgument("a"), publicArgument("b")}, "ab", "<private>b"},
        {"one {} of two", {publicArgument("x"), privateArgument("left over")}, "one x of two", "one x of two"},
        {"brace { and }", {publicArgument("x")}, "brace { and }", "brace { and }"},
    };
    for (const Case& c : cases) {
        LogRecord record;
        record.format = c.format;
        record.arguments = c.arguments;
        EXPECT_EQ(record.rendered(), c.rendered) << c.format;
        EXPECT_EQ(record.redacted(), c.redacted) << c.format;
    }
}

TEST(LogRecordTests, KeepsTextThatIsNotUTF8AsReplacementCharacters) {
    LogRecord record = sampleRecord();
    // The byte 0xFF never occurs in UTF-8. The literal is split because "\xffc" would take the c
    // as a further hex digit.
    record.arguments = {privateArgument("ab\xff" "c")};
    const std::string line = encodeJSONLine(record);
    // EF BF BD is U+FFFD, the replacement character, in UTF-8. The text on both sides of the bad
    // byte has to survive.
    EXPECT_NE(line.find("ab\xEF\xBF\xBD" "c"), std::string::npos) << line;
    EXPECT_TRUE(decodeJSONLine(line));
}

TEST(LogLevelTests, WordsRoundTrip) {
    for (Level level : {Level::debug, Level::info, Level::notice, Level::error, Level::fault}) {
        // An empty optional never equals a Level, so a word that is not recognised fails here too.
        EXPECT_EQ(levelFromText(toText(level)), level);
    }
    // Matching is exact: there are no synonyms, and case counts.
    EXPECT_FALSE(levelFromText("warning"));
    EXPECT_FALSE(levelFromText("INFO"));
}

// An encoded line here is about 190 bytes, so a 2000-byte file holds ten. With two kept files
// beside the current one, at most 30 of the 200 lines can remain.
TEST(FileLogSinkTests, RotatesAndKeepsABoundedNumberOfFiles) {
    testsupport::TempDirectory directory;
    FileLogSink sink(directory.path(), 2000, 2, std::nullopt);
    LogRecord record = sampleRecord();
    record.level = Level::info;
    for (int i = 0; i < 200; ++i) {
        // The loop index travels as the only argument, so each line can be placed in the sequence
        // when it is read back.
        record.arguments = {publicArgument(std::int64_t{i})};
        sink.write(record);
    }
    EXPECT_TRUE(std::filesystem::exists(directory.path() / "Cobaltmere.log"));
    EXPECT_TRUE(std::filesystem::exists(directory.path() / "Cobaltmere.1.log"));
    EXPECT_TRUE(std::filesystem::exists(directory.path() / "Cobaltmere.2.log"));
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "Cobaltmere.3.log"));

    // Read oldest to newest: the kept lines are the newest ones, in order, with no gap.
    std::vector<int> numbers;
    for (const char* name : {"Cobaltmere.2.log", "Cobaltmere.1.log", "Cobaltmere.log"}) {
        const auto file = directory.path() / name;
        EXPECT_LE(std::filesystem::file_size(file), 2000u) << name;
        for (const std::string& line : linesOf(file)) {
            const auto decoded = decodeJSONLine(line);
            ASSERT_TRUE(decoded) << line;
            numbers.push_back(std::stoi(decoded->arguments.at(0).value));
        }
    }
    // Stops here if nothing was read, since back() on an empty vector is undefined.
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 199);
    // Steps of exactly one show that no line was lost or written twice where one file ends and the
    // next begins.
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    }
    // Fewer than 200 shows that the oldest lines really were removed.
    EXPECT_LT(numbers.size(), 200u);
}

TEST(FileLogSinkTests, CreatesItsFilesPrivately) {
    testsupport::TempDirectory directory;
    // Neither "state" nor "Cobaltmere" exists yet, so the sink has to create both levels.
    const auto folder = directory.path() / "state" / "Cobaltmere";
    FileLogSink sink(folder, 1 << 20, 1, std::nullopt);
    sink.write(sampleRecord());
    // The mask keeps the nine permission bits and drops set-ID and sticky bits, which a folder can
    // inherit from its parent. The folder must be 0700 and the file 0600.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(folder / "Cobaltmere.log").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Four processes of four threads each write into one folder while the files rotate under them:
// every line in every file must still be one whole record.
TEST(FileLogSinkTests, ConcurrentWritersNeverInterleaveLines) {
    testsupport::TempDirectory directory;
    constexpr int kProcesses = 4, kThreads = 4, kLines = 300;
    // The 1 GiB limit is never reached, so that round tests plain appending. At 64 KiB the 4 × 4 ×
    // 300 = 4800 lines of about 375 bytes fill some 28 files, well under the 100 kept, so no line
    // may go missing there either.
    for (const std::uint64_t maxBytes : {std::uint64_t{1} << 30, std::uint64_t{64} * 1024}) {
        // Clears the previous round's files, which would otherwise add to this round's counts. On
        // the first round there is nothing to remove, which is no error.
        std::filesystem::remove_all(directory.path() / "log");
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Made after the fork, so the processes share only the folder and not a sink.
                FileLogSink sink(directory.path() / "log", maxBytes, 100, std::nullopt);
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t) {
                    threads.emplace_back([&sink, p, t] {
                        LogRecord record = sampleRecord();
                        // Gives each writer its own name: process 2, thread 3 writes "203".
                        record.arguments = {publicArgument(std::to_string(p * 100 + t)),
                                            privateArgument(std::string(150, 'x'))};
                        for (int i = 0; i < kLines; ++i) {
                            sink.write(record);
                        }
                    });
                }
                for (auto& thread : threads) {
                    thread.join();
                }
                // Leaves without running destructors or exit handlers, so the child does not clean
                // up what the parent still uses. The sink's destructor is skipped too, so each
                // line has to be in the file by the time write() returns.
                _exit(0);
            }
            children.push_back(child);
        }
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // A child killed by a signal fails here as well as one with a nonzero exit code.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::map<std::string, int> perWriter;
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(directory.path() / "log")) {
            ++files;
            for (const std::string& line : linesOf(entry.path())) {
                const auto decoded = decodeJSONLine(line);
                ASSERT_TRUE(decoded) << "a torn line in " << entry.path().filename() << ": " << line.substr(0, 80);
                ++perWriter[decoded->arguments.at(0).value];
            }
        }
        EXPECT_EQ(perWriter.size(), std::size_t{kProcesses * kThreads});
        for (const auto& [writer, count] : perWriter) {
            EXPECT_EQ(count, kLines) << writer << " with files of at most " << maxBytes;
        }
        // True only for the 64 KiB round, which proves nothing about rotation unless there is more
        // than one file.
        if (maxBytes < (1u << 20)) {
            EXPECT_GT(files, 1);
        }
    }
}

TEST(FileLogSinkTests, AnUnwritableFolderNeverFailsTheCallerAndFallsBackToStderr) {
    testsupport::TempDirectory directory;
    // A regular file standing where a parent folder is needed makes creating "log" fail even for
    // root, whom permission bits would not stop.
    std::ofstream(directory.path() / "plain-file") << "x";
    FileLogSink sink(directory.path() / "plain-file" / "log", 1 << 20, 1, std::nullopt);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(sink.write(sampleRecord()));
    const std::string err = testing::internal::GetCapturedStderr();
    // Mirroring is off for this sink, so the line can only come from the fallback. It is redacted
    // there.
    EXPECT_EQ(err, "Cobaltmere[import] error: run 7 failed for <private>\n");
}

TEST(FileLogSinkTests, MirrorsRedactedLinesAtOrAboveItsLevel) {
    testsupport::TempDirectory directory;
    FileLogSink sink(directory.path(), 1 << 20, 1, Level::error);
    LogRecord quiet = sampleRecord();
    quiet.level = Level::notice;
    testing::internal::CaptureStderr();
    sink.write(quiet);
    sink.write(sampleRecord());
    // The notice is below the mirror level and stays off stderr, yet the file gets both records.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cobaltmere[import] error: run 7 failed for <private>\n");
    EXPECT_EQ(linesOf(directory.path() / "Cobaltmere.log").size(), 2u);
}

TEST(LoggerTests, SendsRecordsToTheInstalledSink) {
    auto memory = std::make_shared<MemoryLogSink>();
    auto previous = installSink(memory);
    Logger("capture").notice("pass {} found {}", {publicArgument(std::int64_t{3}), privateArgument("+15551234567")});
    Logger("mcp").fault("plain");
    // Put back before the assertions, because a failing ASSERT leaves the test at once and would
    // keep the memory sink installed for later tests.
    installSink(previous);

    const auto records = memory->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].subsystem, "app.cobaltmere.Cobaltmere");
    EXPECT_EQ(records[0].category, "capture");
    EXPECT_EQ(records[0].level, Level::notice);
    EXPECT_EQ(records[0].redacted(), "pass 3 found <private>");
    EXPECT_EQ(records[1].category, "mcp");
    EXPECT_EQ(records[1].level, Level::fault);
    // Allows a minute of slack for a slow machine.
    EXPECT_LE(abs(duration_cast<seconds>(system_clock::now() - records[0].time).count()), 60);
}

TEST(LoggerTests, EveryLineCarriesThisLaunchAndAChildLaunchHasItsOwn) {
    auto memory = std::make_shared<MemoryLogSink>();
    auto previous = installSink(memory);
    Logger("launch").notice("one");
    Logger("import").info("two");
    installSink(previous);
    const auto records = memory->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].launch, launchIdentifier());
    EXPECT_EQ(records[1].launch, launchIdentifier());
    EXPECT_EQ(launchIdentifier().size(), 32u);
    EXPECT_EQ(launchIdentifier().find_first_not_of("0123456789abcdef"), std::string::npos);

    const auto decoded = decodeJSONLine(encodeJSONLine(records[0]));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->launch, launchIdentifier());

    // Another program's launch (a fresh process, not a fork that shares this one's memory).
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        // The child runs the one test whatever shard of the suite this process is.
        ::unsetenv("GTEST_SHARD_INDEX");
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_STATUS_FILE");
        ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=LoggerTests.PrintsLaunchIdentifierForAParent",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::string output;
    char buffer[4096];
    // read() returns 0 only when no write end is open, which is why the parent closes its own
    // first. Reading comes before waitpid so that a child filling the pipe cannot block forever.
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child's output also holds the test framework's own report, so the marker is searched
    // for.
    const auto mark = output.find("launch=");
    ASSERT_NE(mark, std::string::npos) << output;
    // "launch=" is 7 characters long, and the identifier is the 32 after it.
    const std::string other = output.substr(mark + 7, 32);
    EXPECT_EQ(other.size(), 32u);
    EXPECT_NE(other, launchIdentifier());
}

// Checks nothing by itself. The test above runs it by name in a new process and looks for
// "launch=", so the name and the printed form have to change in both places together.
TEST(LoggerTests, PrintsLaunchIdentifierForAParent) {
    std::printf("launch=%s\n", launchIdentifier().c_str());
}

TEST(LoggerTests, DefaultFolderFollowsXDGStateHome) {
    const char* saved = std::getenv("XDG_STATE_HOME");
    // Copied because setenv below may invalidate the pointer getenv returned; `saved` serves
    // afterwards only to tell whether the variable was set.
    const std::string savedValue = saved ? saved : "";
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
    EXPECT_EQ(defaultLogFolder(), "/var/tmp/state/Cobaltmere");
    setenv("XDG_STATE_HOME", "relative/state", 1);  // the base directory rules ignore relative paths
    EXPECT_EQ(defaultLogFolder(), std::filesystem::path(home) / ".local/state/Cobaltmere");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(defaultLogFolder(), std::filesystem::path(home) / ".local/state/Cobaltmere");
    // If the variable was not set at the start, the unsetenv above has already restored that
    // state.
    if (saved) {
        setenv("XDG_STATE_HOME", savedValue.c_str(), 1);
    }
}

}  // namespace
}  // namespace cobaltmere::logging
