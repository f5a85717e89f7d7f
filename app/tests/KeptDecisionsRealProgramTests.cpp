// The real program, its archive on a disk whose mount point is left empty, told to import: it
// makes no archive there, says the disk is not connected, and lists the rename an earlier version
// kept without a place until the owner saves it. A rename or a hide on a pulled, read-only or full
// disk, and a rename in a copy standing at the archive's mount point, are refused with their
// reasons and nothing is kept; a rename that waits for another program's lock goes with a move to
// the archive's new place, and one still waiting at the quit is written by the next launch where
// its place is proven.
#include "App/ArchiveHost.h"
#include "AppTestEnvironment.h"
#include "ArchiveDisk.h"
#include "AssistantConnection.h"
#include "ArchiveRows.h"
#include "ProbedProgram.h"

#include "Archive/Archive.h"
#include "MCP/tests/SocketClient.h"
#include "Archive/ArchiveInfo.h"
#include "Support/ArchiveLocation.h"
#include "Support/BidiText.h"
#include "Support/SettingsStore.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/OutsideSQLite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;

TEST(KeptDecisionsInTheRealProgram, AnEmptyMountPointIsADiskAwayAndARenameKeptWithoutAPlaceWaitsForTheOwnersWord) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    testing::ProbeFolders folders;
    folders.writeBackup(3, 1, 0);
    // The archive's disk, mounted at a folder of the owner's outside the removable-disk roots.
    const fs::path mountPoint = folders.home / "Archive disk";
    const fs::path root = mountPoint / "Cobaltmere Archive";
    testing::ArchiveDisk disk(mountPoint, folders.scratch.path());
    {
        testsupport::FixtureArchive fixture;
        const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001"});
        fixture.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
        fixture.close();
        fs::copy(fixture.root(), root, fs::copy_options::recursive);
    }
    const std::string archiveID = archive::ArchiveInfo::read(root / "ARCHIVE_INFO.json").archiveID.text();
    const std::string suite = "kept-decision-disk-away";
    const fs::path settingsFolder = folders.home / ".config" / "Cobaltmere";
    {
        SettingsStore settings(settingsFolder / (suite + ".json"));
        ArchiveLocation::storeChosenRoot(settings, root);
        ArchiveLocation::rememberArchiveID(settings, root, archiveID);
        ASSERT_TRUE(settings.flush());
    }
    // A rename an earlier version kept, without the place it was made for.
    const fs::path kept = settingsFolder / (suite + ".unwritten-decisions.json");
    const double madeAt = 1'700'000'123.0;
    {
        const nlohmann::json entry{{"kind", "rename"},         {"address", "+15550001"}, {"name", "Ann Example"},
                                   {"madeAt", madeAt},         {"archiveID", archiveID}, {"archiveRoot", root.string()},
                                   {"keptBy", "999999999-1-1"}, {"keptAs", 1}};
        std::ofstream out(kept);
        out << nlohmann::json{{"decisions", nlohmann::json::array({entry})}}.dump(2);
    }
    // The disk is unmounted: its mount point is an empty folder of the system disk.
    disk.unplug();

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    const QStringList arguments{QStringLiteral("-cobaltmere.defaultsSuite"),  QString::fromStdString(suite),
                                QStringLiteral("-cobaltmere.importOnLaunch"), testing::pathText(folders.backup),
                                QStringLiteral("-cobaltmere.openSettings"),   QStringLiteral("storage")};
    const QString listed = QStringLiteral("Name: ") + BidiText::isolatedName("Ann Example");
    {
        testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, arguments);
        ASSERT_TRUE(program.started());
        // Said where Try Again is; the kept rename is listed for the owner, never written.
        ASSERT_TRUE(program.holds([&](const auto& report) {
            const std::string failure = testing::value(report, "failure").toStdString();
            // The stand-in leaves the folder's own disk connected: its folder is missing.
            const std::string away = disk.isReal() ? ArchiveHost::diskNotConnectedText(root)
                                                   : ArchiveHost::folderMissingText(root);
            return failure == away && testing::value(report, "keptChange0") == listed;
        })) << program.output() << testing::value(program.now, "failure").toStdString();
        EXPECT_EQ(testing::value(program.now, "importing"), QStringLiteral("0"));
        ASSERT_TRUE(program.finish()) << program.output();
    }
    EXPECT_TRUE(fs::is_empty(mountPoint)) << "something was made in the empty mount point";
    ASSERT_TRUE(fs::exists(kept)) << "the kept rename was let go";

    // The disk is back: the archive opens, and the rename it cannot prove its own stays listed
    // until the owner saves it in this archive, which writes it with its time.
    disk.plugIn(false);
    {
        testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home,
                                       {QStringLiteral("-cobaltmere.defaultsSuite"), QString::fromStdString(suite),
                                        QStringLiteral("-cobaltmere.openSettings"), QStringLiteral("storage")});
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.holds([&](const auto& report) {
            return testing::value(report, "state") == "open" && testing::value(report, "keptChange0") == listed &&
                   testing::value(report, "problem").toStdString() == ArchiveHost::keptChangesText(1);
        })) << program.output();
        EXPECT_EQ(testing::overrideNamesIn(root), std::vector<std::string>{});
        ASSERT_TRUE(testing::press(display, program, testing::control("saveKeptChange0"),
                                   testing::value(program.now, "settingsWindowID"),
                                   [](const auto& report) { return testing::value(report, "keptChanges") == "0"; }))
            << program.output();
        ASSERT_TRUE(testing::XDisplayDriver::waitUntil([&] { return !fs::exists(kept); },
                                                       static_cast<int>(testing::patience.count()), 50))
            << program.output();
        ASSERT_TRUE(program.finish()) << program.output();
    }
    EXPECT_EQ(testing::overrideNamesIn(root), std::vector<std::string>{"Ann Example"});
    auto archive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "0.0.0-test");
    EXPECT_EQ(archive->connection.scalarInt("SELECT CAST(created_at AS INTEGER) FROM contact_override"),
              static_cast<std::int64_t>(madeAt));
}

// The archive chosen in the settings of a probe suite, on its own disk or, to be moved there, on
// the system disk; the launches over it.
class KeptRenameScene {
public:
    // Where the archive is at first.
    enum class Where { onItsDisk, onTheSystemDisk };

    explicit KeptRenameScene(const std::string& suite, Where where = Where::onItsDisk)
        : suite_(suite), disk_(mountPoint(), folders_.scratch.path()),
          firstRoot_(where == Where::onItsDisk ? root() : folders_.home / "Archives" / "Cobaltmere Archive") {
        testsupport::FixtureArchive fixture;
        fixture.defaultImportID();
        const auto ann = fixture.addHandle({.address = "+15550001", .normalized = "15550001"});
        const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001", .chatIdentifier = "+15550001", .handleIDs = {ann}});
        fixture.addMessage({.guid = "m1", .chatID = chat, .senderHandleID = ann, .date = 1'700'000'000.0, .text = u"hello"});
        fixture.rebuildStats();
        fixture.close();
        fs::create_directories(firstRoot_.parent_path());
        fs::copy(fixture.root(), firstRoot_, fs::copy_options::recursive);
        archiveID_ = archive::ArchiveInfo::read(firstRoot_ / "ARCHIVE_INFO.json").archiveID.text();
        choose(firstRoot_, true);
    }

    fs::path mountPoint() const { return folders_.home / "Archive disk"; }
    // The archive's folder on its disk.
    fs::path root() const { return mountPoint() / "Cobaltmere Archive"; }
    // Where the archive was at first.
    const fs::path& firstRoot() const { return firstRoot_; }
    fs::path keptFile() const { return settingsFolder() / (suite_ + ".unwritten-decisions.json"); }
    const testing::ProbeFolders& folders() const { return folders_; }
    testing::ArchiveDisk& disk() { return disk_; }

    // The settings name `folder` as the chosen archive folder, as Choose Another Folder… leaves
    // them (with the archive's id where the archive was opened there before).
    void choose(const fs::path& folder, bool withID) const {
        SettingsStore settings(settingsFolder() / (suite_ + ".json"));
        ArchiveLocation::storeChosenRoot(settings, folder);
        if (withID) ArchiveLocation::rememberArchiveID(settings, folder, archiveID_);
        ASSERT_TRUE(settings.flush());
    }
    QStringList arguments() const {
        return {QStringLiteral("-cobaltmere.defaultsSuite"), QString::fromStdString(suite_),
                QStringLiteral("-cobaltmere.openSettings"), QStringLiteral("storage")};
    }
    // A launch the owner works in: its Settings probe reports into `folders().settingsProbe`, its
    // Names probe into `folders().namesProbe`.
    // `more`: further arguments of the launch.
    std::unique_ptr<testing::ProbedProgram> launchForTheOwner(testing::XDisplayDriver& display,
                                                              const QStringList& more = {}) const {
        return std::make_unique<testing::ProbedProgram>(display, testing::pathText(folders_.settingsProbe), folders_.home,
                                                        arguments() + more,
                                                        testing::withNamesProbe(folders_, testing::FolderDialog::qtsOwn));
    }
    // When the rename kept in the file of kept decisions was made.
    double keptMadeAt() const {
        std::ifstream in(keptFile());
        const nlohmann::json kept = nlohmann::json::parse(in, nullptr, false);
        if (!kept.is_object() || !kept.contains("decisions") || kept["decisions"].size() != 1) return 0;
        return kept["decisions"][0].value("madeAt", 0.0);
    }
    // The rename is in the archive at `at`, with the time it was made.
    static void expectWrittenAt(const fs::path& at, double madeAt) {
        EXPECT_EQ(testing::overrideNamesIn(at), std::vector<std::string>{"Ann Example"});
        auto archive = archive::Archive::open(at, archive::Archive::Mode::readOnly, "0.0.0-test");
        EXPECT_EQ(archive->connection.scalarInt("SELECT CAST(created_at AS INTEGER) FROM contact_override"),
                  static_cast<std::int64_t>(madeAt));
    }

private:
    fs::path settingsFolder() const { return folders_.home / ".config" / "Cobaltmere"; }
    const std::string suite_;
    testing::ProbeFolders folders_;
    testing::ArchiveDisk disk_;
    const fs::path firstRoot_;
    std::string archiveID_;
};

bool missingPrograms() {
    if (testing::XDisplayDriver::missingPrograms().isEmpty()) return false;
    std::cerr << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    return true;
}


// The owner's hands on the real program.

// Settings › Storage › Move Archive…, the folder `into` typed in the folder dialog; returns once
// the move has ended with the archive open in its new place (`into`'s "Cobaltmere Archive" with
// links resolved).
void moveThroughTheWindow(testing::XDisplayDriver& display, testing::ProbedProgram& program, const fs::path& into) {
    using testing::value;
    const fs::path moved = fs::canonical(into) / "Cobaltmere Archive";
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "state") == "open" && value(report, "pane") == "storage" &&
               value(report, "running") == "0" && report.rect(QStringLiteral("move"));
    })) << program.output();
    ASSERT_NO_FATAL_FAILURE(testing::chooseMoveFolder(display, program, into));
    ASSERT_TRUE(program.holds([&](const auto& report) {
        return value(report, "running") == "0" && value(report, "moving") == "0" &&
               value(report, "outcome").startsWith(QStringLiteral("Archive moved to ")) &&
               value(report, "root").toStdString() == moved.string() && value(report, "state") == "open";
    })) << program.output();
    // The copy is the archive now, no longer an unfinished one.
    ASSERT_TRUE(testing::XDisplayDriver::waitUntil(
        [&] { return !fs::exists(moved / ".cobaltmere-unfinished-copy"); }, static_cast<int>(testing::patience.count()), 50))
        << program.output();
}

// Rename… on the conversation's row in the main window, `name` typed and Return pressed.
void typeANameThroughTheWindow(testing::XDisplayDriver& display, testing::ProbedScreen& screen, const QString& name) {
    using testing::value;
    testing::ProgramReport& names = screen.names;
    ASSERT_TRUE(screen.holds([](const auto& report) {
        return value(report, "archive") == "open" && !report.values(QStringLiteral("conversation")).empty();
    })) << screen.why();
    const testing::Place firstRow = [](const testing::ProgramReport& report) { return testing::conversationRow(report); };
    ASSERT_NO_FATAL_FAILURE(testing::pickFromConversationMenu(display, screen, firstRow, QStringLiteral("Rename\u2026")));
    ASSERT_TRUE(screen.holds([](const auto& report) { return !value(report, "renameWindowID").isEmpty(); }))
        << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.raise(value(names, "renameWindowID")));
    ASSERT_TRUE(display.key(QStringLiteral("ctrl+a")));
    ASSERT_TRUE(display.type(name));
    ASSERT_TRUE(display.key(QStringLiteral("Return")));
}

// The same; returns once the sheet has closed (the rename written, or waiting).
void renameThroughTheWindow(testing::XDisplayDriver& display, testing::ProbedScreen& screen, const QString& name) {
    ASSERT_NO_FATAL_FAILURE(typeANameThroughTheWindow(display, screen, name));
    ASSERT_TRUE(screen.holds([](const auto& report) { return testing::value(report, "renameWindowID").isEmpty(); }))
        << screen.why();
}

// Ctrl+Q in the main window; returns once the program has ended.
void quitWithCtrlQ(testing::XDisplayDriver& display, testing::ProbedProgram& program, testing::ProbedScreen& screen) {
    ASSERT_TRUE(screen.holds([](const auto& report) { return !testing::value(report, "windowID").isEmpty(); }))
        << screen.why();
    ASSERT_NO_FATAL_FAILURE(screen.raise(testing::value(screen.names, "windowID")));
    ASSERT_TRUE(display.key(QStringLiteral("ctrl+q"))) << display.lastRun().toStdString();
    ASSERT_TRUE(testing::XDisplayDriver::waitUntil([&] { return !program.running(); },
                                                   static_cast<int>(testing::patience.count()), 50))
        << "the program did not end after Ctrl+Q\n"
        << screen.why();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << program.output();
    EXPECT_EQ(program.exitCode(), 0) << program.output();
}

// Seconds since 1970 now, as a decision's time is kept.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The same in a folder that cannot take it: returns the sheet's words once it says why, and
// closes the sheet.
std::string renameRefusedThroughTheWindow(testing::XDisplayDriver& display, testing::ProbedScreen& screen,
                                          const QString& name) {
    using testing::value;
    std::string said;
    [&] {
        ASSERT_NO_FATAL_FAILURE(typeANameThroughTheWindow(display, screen, name));
        ASSERT_TRUE(screen.holds([](const auto& report) { return !value(report, "renameError").isEmpty(); }))
            << screen.why();
        said = value(screen.names, "renameError").toStdString();
        ASSERT_TRUE(display.key(QStringLiteral("Escape")));
        ASSERT_TRUE(screen.holds([](const auto& report) { return value(report, "renameWindowID").isEmpty(); }))
            << screen.why();
    }();
    return said;
}

// The disk states a change of the owner's is refused on, and the changes.
enum class RefusingDisk { pulled, readOnly, full };
enum class RefusedChange { rename, hide };
struct RefusedCase {
    RefusingDisk disk;
    RefusedChange change;
};

class RefusedChangesInTheRealProgram : public ::testing::TestWithParam<RefusedCase> {};

std::string refusedCaseName(const ::testing::TestParamInfo<RefusedCase>& info) {
    static const char* const disks[] = {"PulledDisk", "ReadOnlyDisk", "FullDisk"};
    static const char* const changes[] = {"Rename", "Hide"};
    return std::string(changes[static_cast<int>(info.param.change)]) + "On" + disks[static_cast<int>(info.param.disk)];
}

// A rename through the Rename sheet, or Hide from Assistants through the conversation's menu, on
// the archive's disk pulled while the archive is open, plugged in read-only after the archive was
// used on it (as a disk the system mounts read-only is met at a launch: one in use cannot be
// remounted so), or filled once the archive is open: refused at once with the disk's reason in
// the window's words, a hide's saying that assistants can still read the conversation (as a real
// client of the assistant server finds, where the archive stays open); the conversation's row as
// it was, nothing in the archive, and nothing kept past the quit.
TEST_P(RefusedChangesInTheRealProgram, AreRefusedAtOnceWithTheirReasonAndNothingIsKept) {
    if (missingPrograms()) GTEST_SKIP();
    const RefusedCase refused = GetParam();
    KeptRenameScene scene("refused-" + refusedCaseName({refused, 0}));
    testing::ArchiveDisk& disk = scene.disk();
    if (refused.disk != RefusingDisk::pulled && !disk.isReal()) {
        GTEST_SKIP() << "no loop disk can be mounted here: a read-only or full disk needs one";
    }
    const bool hides = refused.change == RefusedChange::hide;
    const std::uint16_t port = hides ? mcp::testing::unusedPort() : 0;
    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    if (refused.disk == RefusingDisk::readOnly) {
        // The owner used the archive on its disk, quit, and the disk came back read-only.
        testing::ProbedProgram program(display, testing::pathText(scene.folders().settingsProbe), scene.folders().home,
                                       scene.arguments());
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.holds([](const auto& report) { return testing::value(report, "state") == "open"; }))
            << program.output();
        ASSERT_TRUE(program.finish()) << program.output();
        ASSERT_NO_FATAL_FAILURE(disk.plugIn(true));
    }
    {
        const auto program = scene.launchForTheOwner(
            display, hides ? QStringList{QStringLiteral("-agents.mcpPort"), QString::number(port)} : QStringList{});
        ASSERT_TRUE(program->started());
        testing::ProbedScreen screen(*program, display, scene.folders());
        ASSERT_TRUE(program->holds([](const auto& report) { return testing::value(report, "state") == "open"; }))
            << program->output();
        // A real assistant, connected as the owner connects one, lists the conversation.
        std::string token;
        const auto listed = [&] {
            return mcp::testing::toolCall(port, token, "list_conversations", "{}").find(R"("total":1)") != std::string::npos;
        };
        if (hides) {
            ASSERT_NO_FATAL_FAILURE(testing::addAnAssistantConnection(display, *program, port));
            token = testing::copiedAssistantToken(display, *program);
            ASSERT_FALSE(token.empty());
            ASSERT_TRUE(listed()) << mcp::testing::toolCall(port, token, "list_conversations", "{}");
        }
        ASSERT_TRUE(screen.holds([](const auto& report) {
            return testing::value(report, "archive") == "open" && testing::conversationRow(report);
        })) << screen.why();
        const QString shown = screen.names.values(QStringLiteral("conversation")).front().section(QLatin1Char('|'), 1);

        std::string reason;
        switch (refused.disk) {
        case RefusingDisk::pulled:
            ASSERT_NO_FATAL_FAILURE(disk.pullWhileInUse());
            // The stand-in leaves the folder's own disk connected: its folder is missing.
            reason = disk.isReal() ? ArchiveHost::diskNotConnectedNoticeText(scene.root())
                                   : ArchiveHost::folderMissingNoticeText(scene.root());
            break;
        case RefusingDisk::readOnly: reason = "The archive cannot be written: its disk is read-only."; break;
        case RefusingDisk::full:
            ASSERT_NO_FATAL_FAILURE(disk.fill());
            reason = "The archive cannot be written: its disk is full.";
            break;
        }
        if (hides) {
            ASSERT_NO_FATAL_FAILURE(testing::pickFromConversationMenu(
                display, screen, [](const auto& report) { return testing::conversationRow(report); },
                QStringLiteral("Hide from Assistants")));
            const std::string said =
                "The change could not be saved (" + reason + " Assistants can still read this conversation.).";
            ASSERT_TRUE(screen.holds([&](const auto& report) {
                return std::ranges::count(report.values(QStringLiteral("toastSeen")), QString::fromStdString(said)) > 0;
            })) << "not refused with: " << said << "\n" << screen.why();
        } else {
            const std::string said = renameRefusedThroughTheWindow(display, screen, QStringLiteral("Ann Example"));
            EXPECT_EQ(said, "The name could not be saved: " + reason);
        }
        if (refused.disk == RefusingDisk::pulled) {
            const std::string page = disk.isReal() ? ArchiveHost::diskNotConnectedText(scene.root())
                                                   : ArchiveHost::folderMissingText(scene.root());
            ASSERT_TRUE(program->holds([&](const auto& report) {
                return testing::value(report, "failure").toStdString() == page;
            })) << program->output();
        } else {
            EXPECT_TRUE(screen.holds([&](const auto& report) { return testing::conversationRow(report, shown).has_value(); }))
                << "the row no longer shows " << shown.toStdString() << "\n" << screen.why();
            if (hides) {
                EXPECT_TRUE(testing::XDisplayDriver::waitUntil(listed, static_cast<int>(testing::patience.count()), 200))
                    << "an assistant no longer lists the conversation: "
                    << mcp::testing::toolCall(port, token, "list_conversations", "{}");
            }
        }
        ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(display, *program, screen));
    }
    EXPECT_FALSE(fs::exists(scene.keptFile())) << "a refused change was kept for a later launch";
    if (refused.disk == RefusingDisk::full) {
        disk.unfill();
    } else {
        ASSERT_NO_FATAL_FAILURE(disk.plugIn(false));
    }
    EXPECT_TRUE(testing::overrideNamesIn(scene.root()).empty());
    EXPECT_TRUE(testing::hiddenFromAssistantsIn(scene.root()).empty());
}

INSTANTIATE_TEST_SUITE_P(OnEachDisk, RefusedChangesInTheRealProgram,
                         ::testing::Values(RefusedCase{RefusingDisk::pulled, RefusedChange::rename},
                                           RefusedCase{RefusingDisk::pulled, RefusedChange::hide},
                                           RefusedCase{RefusingDisk::readOnly, RefusedChange::rename},
                                           RefusedCase{RefusingDisk::readOnly, RefusedChange::hide},
                                           RefusedCase{RefusingDisk::full, RefusedChange::rename},
                                           RefusedCase{RefusingDisk::full, RefusedChange::hide}),
                         refusedCaseName);

// A `cp -a` copy of the archive standing at its mount point while its disk is away (the same id,
// another disk and folder): the program opens it, says it is a copy and how to make it the archive,
// and refuses a rename in it with those words; nothing is kept, and the archive gets nothing.
TEST(KeptDecisionsInTheRealProgram, ACopyAtTheArchivesMountPointRefusesARenameWithTheCopysWords) {
    if (missingPrograms()) GTEST_SKIP();
    KeptRenameScene scene("refused-in-a-copy");
    const fs::path copy = scene.folders().home / "Copy of the archive";
    ASSERT_EQ(std::system(("cp -a '" + scene.root().string() + "' '" + copy.string() + "'").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(scene.disk().unplug());
    // Another disk of the same label, mounted where the archive's was. (The stand-in leaves the
    // mount point on the system disk, where the copy is another folder of the same mount.)
    std::optional<testing::ArchiveDisk> otherDisk;
    if (scene.disk().isReal()) {
        const fs::path scratch = scene.folders().scratch.path() / "other disk";
        fs::create_directories(scratch);
        otherDisk.emplace(scene.mountPoint(), scratch);
        ASSERT_TRUE(otherDisk->isReal());
    }
    ASSERT_EQ(std::system(("cp -a '" + copy.string() + "' '" + scene.root().string() + "'").c_str()), 0);
    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    {
        const auto program = scene.launchForTheOwner(display);
        ASSERT_TRUE(program->started());
        testing::ProbedScreen screen(*program, display, scene.folders());
        ASSERT_TRUE(program->holds([](const auto& report) {
            return testing::value(report, "state") == "open" &&
                   testing::value(report, "problem").toStdString() == ArchiveHost::copyOfTheArchiveText() &&
                   testing::value(report, "storageCopy").toStdString() == ArchiveHost::copyOfTheArchiveText() &&
                   report.rect(QStringLiteral("useThisFolder"));
        })) << program->output();
        const std::string said = renameRefusedThroughTheWindow(display, screen, QStringLiteral("Ann Example"));
        EXPECT_EQ(said, "The name could not be saved: " + ArchiveHost::copyOfTheArchiveText());
        ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(display, *program, screen));
    }
    EXPECT_FALSE(fs::exists(scene.keptFile())) << "a refused rename was kept for a later launch";
    EXPECT_TRUE(testing::overrideNamesIn(scene.root()).empty()) << "the copy took the rename";
    fs::remove_all(scene.root());
    otherDisk.reset();
    ASSERT_NO_FATAL_FAILURE(scene.disk().plugIn(false));
    EXPECT_TRUE(testing::overrideNamesIn(scene.root()).empty());
}

// A rename that waits while another program holds the archive, then Move Archive… to a folder of
// the system disk in the same launch: the rename goes with the archive to its new place, where it
// is written with the time it was made; the old copy never gets it.
TEST(KeptDecisionsInTheRealProgram, AMoveInTheSameLaunchCarriesAKeptRenameToTheArchivesNewPlace) {
    if (missingPrograms()) GTEST_SKIP();
    KeptRenameScene scene("kept-decision-carried");
    const fs::path elsewhere = scene.folders().home / "Elsewhere";
    const fs::path moved = elsewhere / "Cobaltmere Archive";
    fs::create_directories(elsewhere);
    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    double madeAt = 0;
    std::optional<testsupport::OutsideSQLite> holder;
    {
        const auto program = scene.launchForTheOwner(display);
        ASSERT_TRUE(program->started());
        testing::ProbedScreen screen(*program, display, scene.folders());
        ASSERT_TRUE(program->holds([](const auto& report) { return testing::value(report, "state") == "open"; }))
            << program->output();
        // Another program takes the archive's database for itself.
        holder.emplace(testsupport::OutsideSQLite::Act::holdExclusive, scene.root() / "archive.sqlite");
        const double before = secondsNow();
        ASSERT_NO_FATAL_FAILURE(renameThroughTheWindow(display, screen, QStringLiteral("Ann Example")));
        const double after = secondsNow();
        const std::string waits = "The archive is busy with other work. 1 change you made waits and is saved once the "
                                  "archive can be written.";
        ASSERT_TRUE(program->holds([&](const auto& report) {
            return testing::value(report, "state") == "open" && testing::value(report, "problem").toStdString() == waits;
        })) << program->output();

        // Still held: the move takes the archive away, and the rename with it.
        ASSERT_NO_FATAL_FAILURE(moveThroughTheWindow(display, *program, elsewhere));
        ASSERT_TRUE(program->holds([&](const auto& report) {
            return testing::value(report, "problem").isEmpty() && testing::overrideNamesIn(moved).size() == 1;
        })) << program->output();
        const auto renames = testing::renamesIn(moved);
        ASSERT_EQ(renames.size(), 1u);
        madeAt = static_cast<double>(renames.front().second);
        EXPECT_GE(madeAt, std::floor(before));
        EXPECT_LE(madeAt, std::ceil(after));
        ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(display, *program, screen));
    }
    EXPECT_EQ(holder->release(), 0);
    EXPECT_FALSE(fs::exists(scene.keptFile()));
    KeptRenameScene::expectWrittenAt(moved, madeAt);
    EXPECT_TRUE(testing::overrideNamesIn(scene.root()).empty()) << "the old copy took the rename";
}

// Move Archive… into a folder reached through a symbolic link (a Documents folder that is a link
// to another disk), then a rename that waits while another program holds the archive, and the
// program quit: the rename is kept for the archive open, by its id and place, and the next launch
// opens the archive where the link leads, proves the place its own, writes the rename there with
// its time, and never calls the archive a copy of itself.
TEST(KeptDecisionsInTheRealProgram, AMoveThroughALinkKeepsTheArchiveItselfForTheRenamesKeptAfterIt) {
    if (missingPrograms()) GTEST_SKIP();
    KeptRenameScene scene("kept-decision-through-a-link",
                          KeptRenameScene::Where::onTheSystemDisk);
    const fs::path real = scene.folders().home / "Other disk" / "Documents";
    const fs::path link = scene.folders().home / "Documents";
    fs::create_directories(real);
    fs::create_directory_symlink(real, link);
    const fs::path moved = fs::canonical(real) / "Cobaltmere Archive";
    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    double madeAt = 0;
    double before = 0;
    double after = 0;
    std::optional<testsupport::OutsideSQLite> holder;
    {
        const auto program = scene.launchForTheOwner(display);
        ASSERT_TRUE(program->started());
        testing::ProbedScreen screen(*program, display, scene.folders());
        ASSERT_NO_FATAL_FAILURE(moveThroughTheWindow(display, *program, link));
        holder.emplace(testsupport::OutsideSQLite::Act::holdExclusive, moved / "archive.sqlite");
        before = secondsNow();
        ASSERT_NO_FATAL_FAILURE(renameThroughTheWindow(display, screen, QStringLiteral("Ann Example")));
        after = secondsNow();
        const QString waits = QStringLiteral("1 change you made waits and is saved once the archive can be written.");
        ASSERT_TRUE(program->holds([&](const auto& report) {
            return testing::value(report, "state") == "open" && testing::value(report, "problem").endsWith(waits);
        })) << program->output();
        ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(display, *program, screen));
    }
    // Kept at the quit, for the archive open.
    ASSERT_TRUE(fs::exists(scene.keptFile()));
    madeAt = scene.keptMadeAt();
    EXPECT_GE(madeAt, std::floor(before));
    EXPECT_LE(madeAt, std::ceil(after));
    EXPECT_EQ(holder->release(), 0);
    {
        testing::ProbedProgram program(display, testing::pathText(scene.folders().settingsProbe), scene.folders().home,
                                       scene.arguments());
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.holds([&](const auto& report) {
            return testing::value(report, "state") == "open" && testing::value(report, "root").toStdString() == moved.string();
        })) << program.output();
        ASSERT_TRUE(testing::XDisplayDriver::waitUntil([&] { return !fs::exists(scene.keptFile()); },
                                                       static_cast<int>(testing::patience.count()), 50))
            << "the rename waits for the archive as if it were elsewhere\n"
            << testing::value(program.now, "problem").toStdString() << program.output();
        ASSERT_TRUE(program.holds([](const auto& report) {
            // The line goes once the written change is struck: the file lets it go first.
            return testing::value(report, "state") == "open" && testing::value(report, "storageCopy").isEmpty() &&
                   testing::value(report, "pane") == "storage" && testing::value(report, "problem").isEmpty();
        })) << "the archive is called a copy of itself, or the written change is still listed\n"
            << testing::value(program.now, "problem").toStdString() << program.output();
        ASSERT_TRUE(program.finish()) << program.output();
    }
    KeptRenameScene::expectWrittenAt(moved, madeAt);
    EXPECT_TRUE(testing::overrideNamesIn(scene.firstRoot()).empty()) << "the old copy took the rename";
}

// A probe launch with an empty home and its own archive makes nothing in the settings folder:
// there is no kept decision to read or write.
TEST(KeptDecisionsInTheRealProgram, AProbeLaunchLeavesNoSettingsFolderInAnEmptyHome) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    testing::ProbeFolders folders;
    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home,
                                   {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("probe-empty-home"),
                                    QStringLiteral("-cobaltmere.archive"), testing::pathText(folders.archive)});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.holds([](const auto& report) { return !testing::value(report, "root").isEmpty(); }))
        << program.output();
    ASSERT_TRUE(program.finish()) << program.output();
    std::string made;
    std::error_code missing;
    for (const auto& entry : fs::recursive_directory_iterator(folders.home / ".config", missing)) {
        made += " " + entry.path().string();
    }
    EXPECT_FALSE(fs::exists(folders.home / ".config" / "Cobaltmere")) << "the launch made the settings folder:" << made;
}

}  // namespace
}  // namespace cobaltmere::app
