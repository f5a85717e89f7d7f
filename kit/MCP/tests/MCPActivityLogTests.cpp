/*
 * Checks the log of agent activity, which keeps a bounded list in memory, newest first, and copies
 * it to a JSON file after a change. Recording an entry updates the list, writes the file, adds an
 * info line to the application log and calls the observers; the tests look at each of these
 * effects. The fixture gives each test a temporary folder and captures the log lines. Other tests
 * cover the file format by itself, failed writes, two threads recording at once, and the client
 * name taken from a User-Agent header.
 */
#include "MCP/MCPActivityLog.h"

#include "TestDoubles.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace cobaltmere::mcp {
namespace {

using Outcome = MCPActivityEntry::Outcome;
using testing::LogCapture;
using testsupport::readFile;
using testsupport::TempDirectory;
using testsupport::writeFile;

const Date kNow = Date(std::chrono::seconds(1'718'474'645));
// Fixed so that the expected log line can name its first eight characters, 6F1C2D3E.
const UUID kConnection = *UUID::fromText("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");

// The connection decides three fields together: with an id the entry also gets a name and a result
// count of 3, without one all three are empty. The log line then shows a dash and results=-1. Ids
// are random, so equality between entries proves that the id was kept.
MCPActivityEntry entry(std::string action, std::optional<UUID> connection = std::nullopt,
                       Outcome outcome = Outcome::ok) {
    return MCPActivityEntry{.id = UUID::random(),
                            .date = kNow,
                            .action = std::move(action),
                            .client = std::nullopt,
                            .connectionID = connection,
                            .connection = connection ? std::optional<std::string>("Claude") : std::nullopt,
                            .resultCount = connection ? std::optional<std::int64_t>(3) : std::nullopt,
                            .outcome = outcome,
                            .milliseconds = 12};
}

std::vector<std::string> actions(const std::vector<MCPActivityEntry>& entries) {
    std::vector<std::string> actions;
    for (const auto& item : entries) actions.push_back(item.action);
    return actions;
}

// Member order matters: file is built from folder, which must be constructed before it. The
// Cobaltmere folder is not created here, so a test that records to the file also proves that the
// log makes its parent folder.
class ActivityLogTest : public ::testing::Test {
protected:
    LogCapture logs;
    TempDirectory folder{"cobaltmere-mcp-activity"};
    std::filesystem::path file = folder / "Cobaltmere" / "Agent activity.json";

    // Reads the file as it is on disk, independent of any log object. An undecodable file marks
    // the test as failed and gives an empty list; ASSERT cannot be used because the function
    // returns a value.
    std::vector<MCPActivityEntry> fileEntries() const {
        const auto decoded = decodeActivityFile(readFile(file));
        EXPECT_TRUE(decoded);
        return decoded.value_or(std::vector<MCPActivityEntry>{});
    }
};

TEST_F(ActivityLogTest, RecordsNewestFirstInMemoryFileAndLog) {
    MCPActivityLog log(file);
    int changes = 0;
    log.observe([&] { ++changes; });
    const MCPActivityEntry first = entry("search_messages", kConnection);
    const MCPActivityEntry second = entry("Refused: wrong host", std::nullopt, Outcome::refused);
    log.record(first);
    log.record(second);

    // The list is newest first, while the captured log lines further down are in the order of the
    // calls.
    EXPECT_EQ(log.entries(), (std::vector<MCPActivityEntry>{second, first}));
    EXPECT_EQ(fileEntries(), log.entries());
    EXPECT_EQ(changes, 2);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(logs.lines(logging::Level::info),
              (std::vector<std::string>{"mcp 6F1C2D3E search_messages ok results=3 12 ms",
                                        "mcp - Refused: wrong host refused results=-1 12 ms"}));
}

TEST_F(ActivityLogTest, KeepsTheNewestThousand) {
    // Without a file, so the thousand writes cost nothing; the file's cut is tested below.
    MCPActivityLog log(std::nullopt);
    // Entries 0 to 1000 are one more than the limit, so the oldest, 0, drops off the end.
    for (int index = 0; index < 1001; ++index) log.record(entry(std::to_string(index)));
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front().action, "1000");
    EXPECT_EQ(entries.back().action, "1");
}

TEST_F(ActivityLogTest, LoadsTheFirstThousandOfALongerFile) {
    std::vector<MCPActivityEntry> many;
    // The file is newest first, so its first thousand are also the newest. Of 0 to 1499, the log
    // keeps 0 to 999; recording one more then pushes out 999, and 998 becomes the last.
    for (int index = 0; index < 1500; ++index) many.push_back(entry(std::to_string(index)));
    std::filesystem::create_directories(file.parent_path());
    writeFile(file, encodeActivityFile(many));
    MCPActivityLog log(file);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front().action, "0");
    EXPECT_EQ(entries.back().action, "999");

    log.record(entry("new"));
    const auto written = fileEntries();
    ASSERT_EQ(written.size(), 1000u);
    EXPECT_EQ(written.front().action, "new");
    EXPECT_EQ(written.back().action, "998");
}

TEST_F(ActivityLogTest, UndecodableFileGivesAnEmptyLog) {
    std::filesystem::create_directories(file.parent_path());
    std::string unknownOutcome = encodeActivityFile({entry("a")});
    // The result is still valid JSON with all its members, so it is the unknown outcome alone that
    // makes it undecodable. The search is sure to hit the outcome, because nothing else in the
    // entry is the quoted word ok.
    unknownOutcome.replace(unknownOutcome.find("\"ok\""), 4, "\"fine\"");
    const std::string contents[] = {"not JSON", "{}", unknownOutcome};
    for (const std::string& content : contents) {
        writeFile(file, content);
        EXPECT_TRUE(MCPActivityLog(file).entries().empty()) << content;
    }
    // Unlike the connection store, the activity log reports no error when it drops such a file.
    EXPECT_TRUE(logs.lines(logging::Level::error).empty());
}

TEST_F(ActivityLogTest, EntryWithoutConnectionLeavesItsMembersOut) {
    // Initialised by position, so a field added to or moved within the entry must be matched here.
    // The three empty ones in the middle are the connection id, its name and the result count.
    const MCPActivityEntry plain{*UUID::fromText("00000000-0000-4000-8000-000000000001"),
                                 Date(std::chrono::milliseconds(1'718'474'645'250)),
                                 "initialize",
                                 "claude-code/1.0",
                                 std::nullopt,
                                 std::nullopt,
                                 std::nullopt,
                                 Outcome::ok,
                                 4};
    // Empty fields are left out instead of being written as null. The date is in seconds since
    // 1970, so 1718474645250 ms becomes 1718474645.25, and the file uses the compact layout with
    // its escaped solidus.
    EXPECT_EQ(encodeActivityFile({plain}),
              R"([{"action":"initialize","client":"claude-code\/1.0","date":1718474645.25,)"
              R"("id":"00000000-0000-4000-8000-000000000001","milliseconds":4,"outcome":"ok"}])");
    EXPECT_EQ(decodeActivityFile(encodeActivityFile({plain})), std::vector<MCPActivityEntry>{plain});
}

TEST_F(ActivityLogTest, EveryOutcomeReadsBack) {
    std::vector<MCPActivityEntry> entries;
    // The list is written by hand: a new outcome is not covered until it is added here. Each must
    // survive both the direct conversion and the file.
    for (const Outcome outcome : {Outcome::ok, Outcome::toolError, Outcome::refused, Outcome::unavailable,
                                  Outcome::denied, Outcome::limited}) {
        entries.push_back(entry(std::string(rawValue(outcome)), kConnection, outcome));
        EXPECT_EQ(outcomeFromRawValue(rawValue(outcome)), outcome);
    }
    EXPECT_EQ(rawValue(Outcome::toolError), "toolError");
    EXPECT_EQ(decodeActivityFile(encodeActivityFile(entries)), entries);
}

TEST_F(ActivityLogTest, ClearEmptiesTheFileAndNotifiesOnce) {
    MCPActivityLog log(file);
    log.record(entry("a"));
    int changes = 0;
    // Registered after the first record, so the counter sees the clearing alone.
    const UUID registration = log.observe([&] { ++changes; });
    log.clear();
    EXPECT_TRUE(log.entries().empty());
    // Clearing writes an empty list; it does not delete the file.
    EXPECT_EQ(readFile(file), "[]");
    EXPECT_EQ(changes, 1);
    log.stopObserving(registration);
    log.record(entry("b"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(logs.lines(logging::Level::info).size(), 2u);  // the records, not the clearing
}

TEST_F(ActivityLogTest, EntriesOfOneConnection) {
    MCPActivityLog log(std::nullopt);
    const UUID other = UUID::random();
    log.record(entry("1", kConnection));
    log.record(entry("2", other));
    log.record(entry("3"));
    log.record(entry("4", kConnection));
    // The filter keeps the newest-first order, and entry 3, which has no connection, appears under
    // neither id.
    EXPECT_EQ(actions(log.entries(kConnection)), (std::vector<std::string>{"4", "1"}));
    EXPECT_EQ(actions(log.entries(other)), std::vector<std::string>{"2"});
}

TEST_F(ActivityLogTest, FailedWriteIsLoggedAndMemoryKeepsTheEntry) {
    // A plain file stands where the parent folder should be, so creating the folder and writing
    // below it must fail, whatever rights the test runs with.
    writeFile(folder / "blocker", "");
    MCPActivityLog log(folder / "blocker" / "Agent activity.json");
    int changes = 0;
    log.observe([&] { ++changes; });
    log.record(entry("a"));
    // Memory is the authority: the entry stays and the observer is called although nothing reached
    // the disk.
    EXPECT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(changes, 1);
    const auto errors = logs.lines(logging::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("mcp activity could not be saved: ")) << errors[0];
}

// The two threads interleave in any order, so the test compares the file with memory, not with a
// fixed list. An older snapshot written after a newer one would leave the file short and fail
// here.
TEST_F(ActivityLogTest, ConcurrentRecordsLeaveTheLatestListInTheFile) {
    MCPActivityLog log(file);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 2; ++thread) {
        // The thread number is captured by value because the loop changes it while the threads
        // run.
        threads.emplace_back([&log, thread] {
            for (int index = 0; index < 25; ++index) log.record(entry(std::to_string(thread) + "-" + std::to_string(index)));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(log.entries().size(), 50u);
    EXPECT_EQ(fileEntries(), log.entries());
}

TEST(MCPActivityEntry, ClientFromUserAgent) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> client;
    };
    // Leading spaces are skipped and the next space ends the name. Characters that are not
    // allowed, such as a colon, a tab or a non-ASCII byte, are dropped without ending it: a, tab,
    // b, space, c gives ab. The result is cut at 40 characters, and nothing left means no client.
    const Case cases[] = {
        {"cobaltmere-stdio-bridge/1", "cobaltmere-stdio-bridge/1"},
        {"claude-code/1.0.3 (external, cli)", "claude-code/1.0.3"},
        {"   node", "node"},
        {std::string(50, 'a'), std::string(40, 'a')},
        {"a:b", "ab"},
        {"caf\xC3\xA9-x", "caf-x"},
        {"a\tb c", "ab"},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"    ", std::nullopt},
        {"[];;", std::nullopt},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(MCPActivityEntry::clientFromUserAgent(testCase.header), testCase.client)
            << testCase.header.value_or("(none)");
    }
}

}  // namespace
}  // namespace cobaltmere::mcp
