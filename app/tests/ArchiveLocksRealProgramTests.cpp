// The real program holds SQLite's lock on its archive's database for as long as it has it open:
// after a launch that imports, after Verify Now and after a move, in the new place. Another
// program reading the database meanwhile (as the sqlite3 shell does) then leaves the write-ahead
// log and its index in place, and the program keeps no descriptor of a deleted file.
#include "AppTestEnvironment.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "TestSupport/OutsideSQLite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
               value(report, "windows") == "2";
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
    // A click the display loses on a busy machine is given again, at the button as it was
    // reported before the first (it is greyed while verifying, and then not reported).
    const QPoint verify = program.now.rect(QStringLiteral("verify"))->center();
    bool pressed = false;
    for (int attempt = 0; attempt < 5 && !pressed; ++attempt) {
        ASSERT_TRUE(display.clickIn(window, verify)) << display.lastRun().toStdString();
        pressed = program.holds(verifying, std::chrono::seconds(30));
    }
    ASSERT_TRUE(pressed) << program.output();
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "running") == "0" && !value(report, "outcome").isEmpty();
    })) << program.output();
    EXPECT_TRUE(value(program.now, "outcome").startsWith(QStringLiteral("Archive verified: "))) << program.output();
    {
        SCOPED_TRACE("after Verify Now");
        anOutsideReadLosesNothing(pid, folders.archive);
    }

    ASSERT_TRUE(program.holds([](const auto& report) { return report.rect(QStringLiteral("move")).has_value(); }))
        << program.output();
    // So is a lost click on Move Archive…, until its folder dialog is open.
    const auto dialogOpen = [](const auto& report) { return !value(report, "dialogWindowID").isEmpty(); };
    const QPoint move = program.now.rect(QStringLiteral("move"))->center();
    for (int attempt = 0; attempt < 5 && !dialogOpen(program.now); ++attempt) {
        ASSERT_TRUE(display.clickIn(window, move)) << display.lastRun().toStdString();
        program.holds(dialogOpen, std::chrono::seconds(30));
    }
    ASSERT_TRUE(dialogOpen(program.now)) << program.output();
    ASSERT_TRUE(display.focus(value(program.now, "dialogWindowID")));
    ASSERT_TRUE(display.type(QString::fromStdString(archives.string())));
    for (int press = 0; press < 3 && !value(program.now, "dialogWindowID").isEmpty(); ++press) {
        ASSERT_TRUE(display.key(QStringLiteral("Return")));
        program.holds([](const auto& report) { return value(report, "dialogWindowID").isEmpty(); });
    }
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

}  // namespace
}  // namespace cobaltmere::app
