// The real program holds SQLite's lock on its archive's database for as long as it has it open:
// after a launch that imports, after Verify Now and after a move, in the new place; after a
// compaction, a pass of the Cleanup section and an assistant's cleanup_status call through the
// stdio bridge. Another program reading the database meanwhile (as the sqlite3 shell does) then
// leaves the write-ahead log and its index in place, and the program keeps no descriptor of a
// deleted file.
#include "AppTestEnvironment.h"
#include "AssistantConnection.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "TestSupport/OutsideSQLite.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using testsupport::OutsideSQLite;

// Whether process `pid` holds a POSIX lock on `file` (known by its inode), as /proc/locks says.
bool holdsLock(qint64 pid, const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, kind, advisory, mode, holder, place;
        words >> number >> kind;
        // A waiting lock is shown as "->" before its kind.
        if (kind == "->") words >> kind;
        words >> advisory >> mode >> holder >> place;
        if (kind != "POSIX" || holder != std::to_string(pid)) continue;
        const auto colon = place.rfind(':');
        if (colon != std::string::npos && place.substr(colon + 1) == std::to_string(info.st_ino)) return true;
    }
    return false;
}

// The program's descriptors on database files, by what they point at; only those of files
// deleted under it when `deletedOnly`.
std::string databaseFilesHeld(qint64 pid, bool deletedOnly) {
    std::string held;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(entry.path(), unreadable).string();
        if (unreadable || target.find("archive.sqlite") == std::string::npos) continue;
        if (!deletedOnly || target.ends_with(" (deleted)")) held += " " + target;
    }
    return held;
}

// Whether the database file says it is in write-ahead-log mode (its header's read version 2).
// Read by this test process, which has no connection to it.
bool inWALMode(const fs::path& database) {
    std::ifstream file(database, std::ios::binary);
    char header[100] = {};
    return file.read(header, sizeof header) && header[19] == 2;
}

// Where the control the probe reports under `key` lies once the window's layout has settled, as
// every click of these tests waits for (see testing::press).
std::optional<QRect> settledRect(testing::XDisplayDriver& display, testing::ProbedProgram& program, const char* key) {
    return display.settledPlace([&program] { return program.look(); }, testing::control(key),
                                {.waitMs = static_cast<int>(testing::patience.count()),
                                 .ended = [&program] { return !program.running(); }});
}

// What the owner's other SQLite program may do at any time: one read, then the files it finds.
// A database in rollback-journal mode (a moved copy until its first write) has no log to lose,
// and SQLite holds its locks there only while it reads.
void anOutsideReadLosesNothing(qint64 pid, const fs::path& root) {
    const fs::path database = root / "archive.sqlite";
    if (!inWALMode(database)) {
        EXPECT_FALSE(fs::exists(root / "archive.sqlite-wal"));
        EXPECT_EQ(OutsideSQLite::run(OutsideSQLite::Act::read, database), 0);
        EXPECT_EQ(databaseFilesHeld(pid, true), "");
        return;
    }
    ASSERT_TRUE(holdsLock(pid, database)) << "the program holds no lock on " << database << "; it has open:"
                                          << databaseFilesHeld(pid, false);
    EXPECT_EQ(OutsideSQLite::run(OutsideSQLite::Act::exclusiveLock, database), 5) << "another program took the database";
    EXPECT_EQ(OutsideSQLite::run(OutsideSQLite::Act::read, database), 0);
    EXPECT_TRUE(fs::exists(root / "archive.sqlite-wal")) << "an outside read deleted the log";
    EXPECT_TRUE(fs::exists(root / "archive.sqlite-shm")) << "an outside read deleted the log's index";
    EXPECT_EQ(databaseFilesHeld(pid, true), "");
}

TEST(RealProgramUnderXvfb, TheProgramKeepsItsLockOnTheArchiveThroughVerifyAndMoveAndAnOutsideReadLosesNothing) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    const testing::ProbeFolders folders;
    folders.writeBackup(40, 2, 2);
    const auto archives = folders.home / "Archives";
    fs::create_directories(archives);
    const QString folder = testing::pathText(folders.settingsProbe);

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testing::ProbedProgram program(display, folder, folders.home,
                                   testing::importingLaunch(QStringLiteral("xvfb-archive-locks"), folders,
                                                            QStringLiteral("storage")));
    ASSERT_TRUE(program.started());
    const qint64 pid = program.processId();
    // Imported, open, and measured by the Storage pane.
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "state") == "open" && value(report, "importing") == "0" &&
               value(report, "messages").toInt() > 0 && value(report, "pane") == "storage" &&
               value(report, "sizes") == "measured" && report.rect(QStringLiteral("verify")) &&
               report.rect(QStringLiteral("showInFolder")) && value(report, "windows") == "2";
    })) << program.output();
    {
        SCOPED_TRACE("after the launch, its import and the Storage pane's sizes");
        anOutsideReadLosesNothing(pid, folders.archive);
    }
    const QString messages = value(program.now, "messages");
    const QString window = value(program.now, "settingsWindowID");

    const auto verifying = [](const auto& report) {
        return value(report, "running") == "1" || !value(report, "outcome").isEmpty();
    };
    // The pane's rows settle after their readings come back, moving the button.
    ASSERT_TRUE(testing::press(display, program, testing::control("verify"), window, verifying)) << program.output();
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "running") == "0" && !value(report, "outcome").isEmpty();
    })) << program.output();
    EXPECT_TRUE(value(program.now, "outcome").startsWith(QStringLiteral("Archive verified: "))) << program.output();
    {
        SCOPED_TRACE("after Verify Now");
        anOutsideReadLosesNothing(pid, folders.archive);
    }

    ASSERT_NO_FATAL_FAILURE(testing::chooseMoveFolder(display, program, archives));
    const fs::path moved = archives / "Cobaltmere Archive";
    ASSERT_TRUE(program.holds([&](const auto& report) {
        return value(report, "running") == "0" && !value(report, "oldCopy").isEmpty() &&
               value(report, "root").toStdString() == moved.string() && value(report, "messages") == messages;
    })) << program.output();
    {
        SCOPED_TRACE("after the move, in the new place");
        anOutsideReadLosesNothing(pid, moved);
    }
    {
        // The old copy is the owner's to read or delete: the program keeps no hold of it.
        SCOPED_TRACE("after the move, the old place");
        EXPECT_EQ(OutsideSQLite::run(OutsideSQLite::Act::read, folders.archive / "archive.sqlite"), 0);
        EXPECT_EQ(databaseFilesHeld(pid, true), "");
    }
    ASSERT_TRUE(program.finish()) << program.output();
}

// A port on 127.0.0.1 that nothing listened on a moment ago, for the assistant server: tests side
// by side never meet at the default one.
std::uint16_t unusedPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(probe);
    return port;
}

// One line the stdio bridge answers, waited for until `deadline`; empty when none came.
std::string nextLine(QProcess& bridge, std::chrono::milliseconds deadline) {
    std::string line;
    testing::XDisplayDriver::waitUntil(
        [&] {
            if (bridge.canReadLine()) line = bridge.readLine().toStdString();
            return !line.empty() || bridge.state() == QProcess::NotRunning;
        },
        static_cast<int>(deadline.count()));
    return line;
}

TEST(RealProgramUnderXvfb, TheProgramKeepsItsLockThroughACompactionACleanupPassAndAnAssistantsCleanupCall) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    const testing::ProbeFolders folders;
    folders.writeBackup(40, 2, 2);
    const QString folder = testing::pathText(folders.settingsProbe);
    const std::uint16_t port = unusedPort();
    ASSERT_NE(port, 0);

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    QStringList arguments = testing::importingLaunch(QStringLiteral("xvfb-archive-locks-more"), folders,
                                                     QStringLiteral("storage"));
    arguments << QStringLiteral("-agents.mcpPort") << QString::number(port);
    testing::ProbedProgram program(display, folder, folders.home, arguments);
    ASSERT_TRUE(program.started());
    const qint64 pid = program.processId();
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "state") == "open" && value(report, "importing") == "0" &&
               value(report, "messages").toInt() > 0 && value(report, "pane") == "storage" &&
               value(report, "sizes") == "measured" && report.rect(QStringLiteral("compact")) &&
               !value(report, "mainWindowID").isEmpty() && value(report, "windows") == "2";
    })) << program.output();
    const QString window = value(program.now, "settingsWindowID");
    const QString mainWindow = value(program.now, "mainWindowID");

    {
        SCOPED_TRACE("after a compaction");
        // Compact… is the last row of the maintenance section; the owner scrolls down to it.
        ASSERT_TRUE(settledRect(display, program, "compact")) << program.output();
        for (int turn = 0; turn < 20 && value(program.now, "compactShown") != "1"; ++turn) {
            const auto viewport = program.now.rect(QStringLiteral("storageViewport"));
            ASSERT_TRUE(viewport) << program.output();
            ASSERT_TRUE(display.focus(window)) << display.lastRun().toStdString();
            // The wheel, turned down.
            ASSERT_TRUE(display.click(viewport->center(), 5)) << display.lastRun().toStdString();
            program.holds([](const auto& report) { return value(report, "compactShown") == "1"; }, std::chrono::seconds(2));
        }
        ASSERT_EQ(value(program.now, "compactShown"), "1") << program.output();
        // The owner reads the confirmation before pressing its button: one that a lost or
        // misplaced click opened for another row is cancelled, and a lost click given again.
        const auto compacting = [](const auto& report) {
            return value(report, "running") == "1" || !value(report, "outcome").isEmpty();
        };
        const auto confirming = [](const auto& report) { return report.rect(QStringLiteral("confirmAction")).has_value(); };
        for (int attempt = 0; attempt < 10 && !compacting(program.now); ++attempt) {
            if (!confirming(program.now)) {
                testing::press(display, program, testing::control("compact"), window, confirming, {.clicks = 1});
            } else if (value(program.now, "confirmTitle") != "Compact the database?") {
                ASSERT_TRUE(display.focus(value(program.now, "confirmWindowID"))) << display.lastRun().toStdString();
                ASSERT_TRUE(display.key(QStringLiteral("Escape")));
                program.holds([&](const auto& report) { return !confirming(report); }, std::chrono::seconds(30));
            } else {
                testing::press(display, program, testing::control("confirmAction"), value(program.now, "confirmWindowID"),
                               compacting, {.clicks = 1});
            }
        }
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "running") == "0" && !value(report, "outcome").isEmpty();
        })) << program.output();
        EXPECT_TRUE(value(program.now, "outcome").startsWith(QStringLiteral("Database compacted from "))) << program.output();
        EXPECT_FALSE(fs::exists(folders.archive / "archive.sqlite.pre-compact.bak"));
        anOutsideReadLosesNothing(pid, folders.archive);
    }

    {
        SCOPED_TRACE("after a pass of the Cleanup section");
        // Go › Cleanup, by its key in the main window; the section reads the ranking, then checks
        // each conversation ranked safe.
        const auto passed = [](const auto& report) {
            return value(report, "cleanupShown") == "1" && value(report, "cleanupLoading") == "0" &&
                   value(report, "cleanupLoads").toInt() > 0 && value(report, "cleanupChecking") == "0";
        };
        for (int attempt = 0; attempt < 5 && value(program.now, "cleanupShown") != "1"; ++attempt) {
            ASSERT_TRUE(display.focus(mainWindow)) << display.lastRun().toStdString();
            ASSERT_TRUE(display.key(QStringLiteral("ctrl+4"))) << display.lastRun().toStdString();
            program.holds([](const auto& report) { return value(report, "cleanupShown") == "1"; }, std::chrono::seconds(30));
        }
        ASSERT_TRUE(program.holds(passed)) << program.output();
        EXPECT_EQ(value(program.now, "cleanupError"), "");
        EXPECT_GT(value(program.now, "cleanupSafe").toInt(), 0) << "no conversation went through the gate";
        anOutsideReadLosesNothing(pid, folders.archive);
    }

    {
        SCOPED_TRACE("after an assistant's cleanup_status call through the stdio bridge");
        // Settings › Agents: the server switched on, a connection added, its Claude Desktop setup
        // copied, as the owner sets an assistant up.
        ASSERT_NO_FATAL_FAILURE(testing::addAnAssistantConnection(display, program, port));
        const QString sheet = value(program.now, "connectionSheetWindowID");
        // The App picker's list, one down: Claude Desktop, which starts a command.
        for (int attempt = 0; attempt < 5 && value(program.now, "appPickerValue") != "Claude Desktop"; ++attempt) {
            if (!testing::press(display, program, testing::control("appPicker"), sheet,
                                [](const auto& report) { return value(report, "anyPopup") == "1"; })) {
                continue;
            }
            ASSERT_TRUE(display.key(QStringLiteral("Down")));
            ASSERT_TRUE(display.key(QStringLiteral("Return")));
            program.holds([](const auto& report) {
                return value(report, "appPickerValue") == "Claude Desktop" && report.rect(QStringLiteral("copySetup"));
            }, std::chrono::seconds(30));
        }
        ASSERT_EQ(value(program.now, "appPickerValue"), "Claude Desktop") << program.output();
        ASSERT_TRUE(testing::press(display, program, testing::control("copySetup"), value(program.now, "connectionSheetWindowID"),
                                   [](const auto& report) {
                                       return value(report, "clipboard").contains(QStringLiteral("--mcp-stdio"));
                                   }))
            << program.output();
        const auto setup = nlohmann::json::parse(value(program.now, "clipboard").toStdString(), nullptr, false);
        ASSERT_FALSE(setup.is_discarded()) << program.output();
        const auto& server = setup.at("mcpServers").at("cobaltmere");

        // The assistant starts the bridge from that setup and asks for the cleanup status.
        QProcess bridge;
        QProcessEnvironment environment;
        for (const auto& [name, text] : server.at("env").items()) {
            environment.insert(QString::fromStdString(name), QString::fromStdString(text.get<std::string>()));
        }
        bridge.setProcessEnvironment(environment);
        QStringList bridgeArguments;
        for (const auto& argument : server.at("args")) bridgeArguments << QString::fromStdString(argument.get<std::string>());
        bridge.start(QString::fromStdString(server.at("command").get<std::string>()), bridgeArguments);
        ASSERT_TRUE(bridge.waitForStarted(static_cast<int>(testing::patience.count())));
        bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                     R"("capabilities":{},"clientInfo":{"name":"lock-check","version":"1"}}})"
                     "\n");
        const std::string initialized = nextLine(bridge, testing::patience);
        EXPECT_NE(initialized.find("\"protocolVersion\""), std::string::npos)
            << initialized << bridge.readAllStandardError().toStdString();
        bridge.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                     "\n");
        bridge.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"cleanup_status","arguments":{}}})"
                     "\n");
        const std::string answered = nextLine(bridge, testing::patience);
        EXPECT_NE(answered.find("safe_to_delete"), std::string::npos)
            << answered << bridge.readAllStandardError().toStdString();
        EXPECT_EQ(answered.find("\"isError\":true"), std::string::npos) << answered;

        // The server is the program itself, still running with the bridge still connected.
        ASSERT_TRUE(program.running()) << program.output();
        EXPECT_EQ(databaseFilesHeld(bridge.processId(), false), "") << "the bridge opened the archive";
        anOutsideReadLosesNothing(pid, folders.archive);
        bridge.closeWriteChannel();
        EXPECT_TRUE(bridge.waitForFinished(static_cast<int>(testing::patience.count())));
        EXPECT_EQ(bridge.exitCode(), 0) << bridge.readAllStandardError().toStdString();
    }
    ASSERT_TRUE(program.finish()) << program.output();
}

}  // namespace
}  // namespace cobaltmere::app
