// The real program over an archive on its own loop disk and a rename kept for it at the last
// quit: the archive is known by its disk and folder, not its path. Another disk of the same make
// at the archive's mount point, holding a copy of the archive, gets nothing: it is called a copy
// and the rename is listed for the owner; the archive's own disk back, or mounted at another
// point, or its folder renamed, chosen where it now is, is the archive and takes the rename with
// its time.
#include "App/ArchiveHost.h"
#include "AppTestEnvironment.h"
#include "ArchiveDisk.h"
#include "ArchiveRows.h"
#include "ProbedProgram.h"

#include "Archive/Archive.h"
#include "Archive/ArchiveInfo.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using testing::value;

constexpr double kMadeAt = 1'700'000'789.0;

// The report's repeated `key` whose text after the area ("x,y,w,h|text") is `text`: its area.
std::optional<QRect> areaOf(const testing::ProgramReport& report, const char* key, const QString& text) {
    for (const QString& line : report.values(QString::fromUtf8(key))) {
        const qsizetype bar = line.indexOf(QLatin1Char('|'));
        if (bar > 0 && line.mid(bar + 1) == text) return testing::ProgramReport::parseRect(line.left(bar));
    }
    return std::nullopt;
}

// An archive made in a folder of the scratch, to be copied onto disks as `cp -a` copies it.
fs::path stagedArchive(const testing::ProbeFolders& folders) {
    const fs::path staged = folders.scratch.path() / "staged" / "Cobaltmere Archive";
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    const auto ann = fixture.addHandle({.address = "+15550001", .normalized = "15550001"});
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001", .chatIdentifier = "+15550001", .handleIDs = {ann}});
    fixture.addMessage({.guid = "m1", .chatID = chat, .senderHandleID = ann, .date = 1'700'000'000.0, .text = u"hello"});
    fixture.rebuildStats();
    fixture.close();
    fs::create_directories(staged.parent_path());
    fs::copy(fixture.root(), staged, fs::copy_options::recursive);
    return staged;
}

// The settings of `suite` choose the archive at `root`, as a launch that opened it leaves them,
// and a rename is kept for it as this version keeps one (its id, path and place).
void chooseAndKeepARename(const testing::ProbeFolders& folders, const std::string& suite, const fs::path& root) {
    const fs::path settingsFolder = folders.home / ".config" / "Cobaltmere";
    const std::string archiveID = archive::ArchiveInfo::read(root / "ARCHIVE_INFO.json").archiveID.text();
    {
        SettingsStore settings(settingsFolder / (suite + ".json"));
        ArchiveLocation::storeChosenRoot(settings, root);
        ArchiveLocation::rememberArchiveID(settings, root, archiveID);
        ASSERT_TRUE(settings.flush());
    }
    const auto place = ArchivePlace::of(root);
    ASSERT_TRUE(place);
    const nlohmann::json entry{{"kind", "rename"},
                               {"address", "+15550001"},
                               {"name", "Ann Example"},
                               {"madeAt", kMadeAt},
                               {"archiveID", archiveID},
                               {"archiveRoot", root.string()},
                               {"place", place->toJSON()},
                               {"keptBy", "999999999-1-1"},
                               {"keptAs", 1}};
    std::ofstream out(settingsFolder / (suite + ".unwritten-decisions.json"));
    out << nlohmann::json{{"decisions", nlohmann::json::array({entry})}}.dump(2);
}

fs::path keptFile(const testing::ProbeFolders& folders, const std::string& suite) {
    return folders.home / ".config" / "Cobaltmere" / (suite + ".unwritten-decisions.json");
}

bool missingPrograms() {
    if (testing::XDisplayDriver::missingPrograms().isEmpty()) return false;
    std::cerr << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    return true;
}

// A launch of `suite` with Settings › Storage open: it opens the folder, says `line` of it in its
// own line (followed by the kept rename's) and in Storage, lists the kept rename for the owner,
// and quits.
void launchSaying(const testing::ProbeFolders& folders, const std::string& suite, const std::string& line) {
    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home,
                                   {QStringLiteral("-cobaltmere.defaultsSuite"), QString::fromStdString(suite),
                                    QStringLiteral("-cobaltmere.openSettings"), QStringLiteral("storage")});
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(program.holds([&](const auto& report) {
        return value(report, "state") == "open" &&
               value(report, "problem").toStdString() == line + " " + ArchiveHost::keptChangesText(1) &&
               value(report, "storageCopy").toStdString() == line && value(report, "keptChanges") == "1";
    })) << program.output() << value(program.now, "problem").toStdString() << "\n"
        << value(program.now, "storageCopy").toStdString();
    ASSERT_TRUE(program.finish()) << program.output();
}

// Two disks of one make, the owner's archive on one and a copy of it on the other: with the
// archive's disk away and the other mounted where it was, the launch opens the copy, says in its
// line and in Storage that it is a copy, and writes nothing into it; the rename, whose place is not
// the copy's, is listed for the owner, and lands in the archive, with its time, once its own disk
// is back.
TEST(TheArchivesPlaceInTheRealProgram, AnotherDiskAtTheArchivesMountPointIsACopyAndGetsNothing) {
    if (missingPrograms()) GTEST_SKIP();
    testing::ProbeFolders folders;
    const std::string suite = "archive-place-two-disks";
    const fs::path mountPoint = folders.home / "Archive disk";
    const fs::path root = mountPoint / "Cobaltmere Archive";
    const fs::path staged = stagedArchive(folders);
    fs::create_directories(folders.scratch.path() / "first");
    fs::create_directories(folders.scratch.path() / "second");
    testing::ArchiveDisk archiveDisk(mountPoint, folders.scratch.path() / "first");
    if (!archiveDisk.isReal()) GTEST_SKIP() << "two disks at one mount point need loop disks (root, mkfs.ext4)";
    fs::copy(staged, root, fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(chooseAndKeepARename(folders, suite, root));
    ASSERT_NO_FATAL_FAILURE(archiveDisk.unplug());
    {
        // The spare: the same archive copied onto it, mounted where the archive's disk was.
        testing::ArchiveDisk spare(mountPoint, folders.scratch.path() / "second");
        ASSERT_TRUE(spare.isReal());
        fs::copy(staged, root, fs::copy_options::recursive);

        ASSERT_NO_FATAL_FAILURE(launchSaying(folders, suite, ArchiveHost::copyOfTheArchiveText()));
        EXPECT_TRUE(testing::overrideNamesIn(root).empty()) << "the copy on the other disk took the archive's rename";
        ASSERT_TRUE(fs::exists(keptFile(folders, suite))) << "the kept rename was let go";
    }

    // The archive's own disk back at its mount point: it takes the rename.
    ASSERT_NO_FATAL_FAILURE(archiveDisk.plugIn(false));
    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home,
                                   {QStringLiteral("-cobaltmere.defaultsSuite"), QString::fromStdString(suite)});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.holds([](const auto& report) { return value(report, "state") == "open"; })) << program.output();
    ASSERT_TRUE(testing::XDisplayDriver::waitUntil([&] { return !fs::exists(keptFile(folders, suite)); },
                                                   static_cast<int>(testing::patience.count()), 50))
        << program.output();
    ASSERT_TRUE(program.finish()) << program.output();
    EXPECT_EQ(testing::renamesIn(root), (std::vector<std::pair<std::string, std::int64_t>>{
                                   {"Ann Example", static_cast<std::int64_t>(kMadeAt)}}));
}

// A block copy of the archive's disk (dd), made while the disk was ejected and connected beside
// it: two disks report one identity, so the launch says it cannot tell which one holds the
// archive, in its line and in Storage, and the rename kept for the archive is listed for the
// owner, never written into either.
TEST(TheArchivesPlaceInTheRealProgram, ABlockCopyConnectedBesideTheArchivesDiskIsSaidAndTakesNothing) {
    if (missingPrograms()) GTEST_SKIP();
    testing::ProbeFolders folders;
    const std::string suite = "archive-place-block-copy";
    const fs::path mountPoint = folders.home / "Archive disk";
    const fs::path root = mountPoint / "Cobaltmere Archive";
    const fs::path staged = stagedArchive(folders);
    const fs::path scratch = folders.scratch.path() / "first";
    fs::create_directories(scratch);
    testing::ArchiveDisk archiveDisk(mountPoint, scratch);
    if (!archiveDisk.isReal()) GTEST_SKIP() << "a block copy of a disk needs loop disks (root, mkfs.ext4)";
    fs::copy(staged, root, fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(chooseAndKeepARename(folders, suite, root));
    ASSERT_NO_FATAL_FAILURE(archiveDisk.unplug());
    const fs::path clone = folders.scratch.path() / "clone.img";
    fs::copy_file(scratch / "disk.img", clone);
    ASSERT_NO_FATAL_FAILURE(archiveDisk.plugIn(false));
    // The copy attached as a disk of its own, not mounted.
    std::string device;
    if (FILE* answer = ::popen(("losetup --find --show '" + clone.string() + "' 2>/dev/null").c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, answer) != nullptr) device = line;
        ::pclose(answer);
    }
    while (!device.empty() && device.back() == '\n') device.pop_back();
    ASSERT_TRUE(device.starts_with("/dev/")) << "the block copy could not be attached";
    // Let go of whatever the test meets.
    struct Detached {
        const std::string& device;
        ~Detached() { (void)std::system(("losetup -d '" + device + "' >/dev/null 2>&1").c_str()); }
    } detached{device};
    EXPECT_NO_FATAL_FAILURE(
        launchSaying(folders, suite, ArchiveHost::placeUnknownText(ArchiveLocation::Untold::sharedIdentity)));
    EXPECT_TRUE(testing::overrideNamesIn(root).empty()) << "the archive's disk took the rename though a clone stood by";
    EXPECT_TRUE(fs::exists(keptFile(folders, suite))) << "the kept rename was let go";
}

// Where the archive is found again.
enum class FoundAt { anotherMountPoint, aRenamedFolder };

class TheArchiveFoundElsewhere : public ::testing::TestWithParam<FoundAt> {};

// The archive away from its path with a rename kept for it: the page says so, the owner chooses
// it where it now is with Choose Another Folder…, and it opens as the archive, proves the rename's
// place its own and takes the rename with its time, and nothing calls it a copy.
TEST_P(TheArchiveFoundElsewhere, AndChosenThereIsTheArchiveAndTakesWhatWasKeptForIt) {
    if (missingPrograms()) GTEST_SKIP();
    testing::ProbeFolders folders;
    const std::string suite = "archive-place-found-elsewhere";
    const fs::path mountPoint = folders.home / "Archive disk";
    const fs::path root = mountPoint / "Cobaltmere Archive";
    testing::ArchiveDisk disk(mountPoint, folders.scratch.path());
    if (GetParam() == FoundAt::anotherMountPoint && !disk.isReal()) {
        GTEST_SKIP() << "another mount point needs a loop disk (root, mkfs.ext4)";
    }
    fs::copy(stagedArchive(folders), root, fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(chooseAndKeepARename(folders, suite, root));
    fs::path now;
    if (GetParam() == FoundAt::anotherMountPoint) {
        // As a desktop names a second mount of a label.
        ASSERT_NO_FATAL_FAILURE(disk.plugInAt(folders.home / "Archive disk1"));
        now = folders.home / "Archive disk1" / "Cobaltmere Archive";
    } else {
        now = mountPoint / "Archive (renamed)";
        fs::rename(root, now);
    }

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    const QStringList arguments{QStringLiteral("-cobaltmere.defaultsSuite"), QString::fromStdString(suite)};
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, arguments,
                                   testing::withNamesProbe(folders, testing::FolderDialog::qtsOwn));
    ASSERT_TRUE(program.started());
    testing::ProbedScreen screen(program, display, folders);
    testing::ProgramReport& names = screen.names;
    ASSERT_TRUE(program.holds([&](const auto& report) {
        const std::string failure = value(report, "failure").toStdString();
        return failure == ArchiveHost::diskNotConnectedText(root) || failure == ArchiveHost::folderMissingText(root);
    })) << screen.why();
    const QString chooseAnother = QStringLiteral("Choose Another Folder\u2026");
    ASSERT_TRUE(screen.holds([&](const auto& report) { return areaOf(report, "failureButton", chooseAnother).has_value(); }))
        << screen.why();

    // Choose Another Folder…, the folder where the archive now is typed into the dialog.
    const auto dialogOpen = [](const testing::ProgramReport& report) { return !value(report, "dialogWindowID").isEmpty(); };
    const testing::Place chooseAnotherButton = [&](const testing::ProgramReport& report) {
        return areaOf(report, "failureButton", chooseAnother);
    };
    ASSERT_TRUE(testing::press(display, screen, chooseAnotherButton, value(names, "windowID"), program, dialogOpen))
        << screen.why();
    ASSERT_NO_FATAL_FAILURE(testing::chooseInFolderDialog(display, program, now));
    ASSERT_TRUE(program.holds([&](const auto& report) {
        return value(report, "root").toStdString() == now.string() && value(report, "state") == "open";
    })) << screen.why();
    ASSERT_TRUE(testing::XDisplayDriver::waitUntil([&] { return !fs::exists(keptFile(folders, suite)); },
                                                   static_cast<int>(testing::patience.count()), 50))
        << "the rename kept for the archive waits for it at its old path\n"
        << value(program.now, "problem").toStdString() << screen.why();
    // The line goes once the written change is struck: the file lets it go first.
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "state") == "open" && value(report, "problem").isEmpty();
    })) << "the archive is called something it is not, or the written change is still listed\n"
        << value(program.now, "problem").toStdString() << screen.why();
    ASSERT_TRUE(program.finish()) << program.output();
    EXPECT_EQ(testing::renamesIn(now), (std::vector<std::pair<std::string, std::int64_t>>{
                                  {"Ann Example", static_cast<std::int64_t>(kMadeAt)}}));
    // The settings follow it.
    SettingsStore settings(folders.home / ".config" / "Cobaltmere" / (suite + ".json"));
    EXPECT_EQ(ArchiveLocation::chosenRoot(settings), now);
}

INSTANTIATE_TEST_SUITE_P(Places, TheArchiveFoundElsewhere,
                         ::testing::Values(FoundAt::anotherMountPoint, FoundAt::aRenamedFolder),
                         [](const ::testing::TestParamInfo<FoundAt>& info) {
                             return info.param == FoundAt::anotherMountPoint ? std::string("AtAnotherMountPoint")
                                                                             : std::string("InARenamedFolder");
                         });

}  // namespace
}  // namespace cobaltmere::app
