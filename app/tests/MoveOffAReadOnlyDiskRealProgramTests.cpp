// The real program moving an archive off its own disk after that disk came back read-only, as
// the owner does with Settings › Storage › Move Archive…: the move only reads there, so it goes
// ahead, and the archive opens in its new place with every row.
#include "ArchiveDisk.h"
#include "ProbedProgram.h"

#include "Archive/Archive.h"
#include "Archive/ArchiveInfo.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using testing::value;

// Runs the program twice on the same settings: once with the disk writable, then again after it
// returns read-only, when the move is made. The result is judged from the program's report and
// then by opening the moved archive directly.
TEST(MoveOffAReadOnlyDisk, TheMoveGoesAheadAndTheArchiveOpensInItsNewPlace) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    // Names both the settings file written below and the suite passed on the command line; the two
    // must match for the program to find the archive.
    const std::string suite = "move-off-read-only";
    testing::ProbeFolders folders;
    testing::ArchiveDisk disk(folders.home / "Archive disk", folders.scratch.path());
    if (!disk.isReal()) GTEST_SKIP() << "no loop disk can be mounted here: a read-only disk needs one";
    const fs::path root = folders.home / "Archive disk" / "Cobaltmere Archive";
    const fs::path elsewhere = folders.home / "Elsewhere";
    const fs::path moved = elsewhere / "Cobaltmere Archive";
    // Only the parent folder is made here; the archive folder inside it is left for the move to
    // create.
    fs::create_directories(elsewhere);
    {
        testsupport::FixtureArchive fixture;
        fixture.defaultImportID();
        const auto ann = fixture.addHandle({.address = "+15550001", .normalized = "15550001"});
        const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001", .chatIdentifier = "+15550001", .handleIDs = {ann}});
        fixture.addMessage({.guid = "m1", .chatID = chat, .senderHandleID = ann, .date = 1'700'000'000.0, .text = u"hello"});
        fixture.addMessage({.guid = "m2", .chatID = chat, .date = 1'700'000'100.0, .text = u"hi"});
        fixture.rebuildStats();
        // Closed before its folder is copied, so the copy is not taken from a database still in
        // use.
        fixture.close();
        fs::copy(fixture.root(), root, fs::copy_options::recursive);
    }
    // Kept to compare after the move, which must carry the same archive and not a newly made one.
    const std::string archiveID = archive::ArchiveInfo::read(root / "ARCHIVE_INFO.json").archiveID.text();
    {
        SettingsStore settings(folders.home / ".config" / "Cobaltmere" / (suite + ".json"));
        ArchiveLocation::storeChosenRoot(settings, root);
        ArchiveLocation::rememberArchiveID(settings, root, archiveID);
        // The program is a separate process and reads the settings from disk, so they must be
        // written out before it starts.
        ASSERT_TRUE(settings.flush());
    }
    const QStringList arguments{QStringLiteral("-cobaltmere.defaultsSuite"), QString::fromStdString(suite),
                                QStringLiteral("-cobaltmere.openSettings"), QStringLiteral("storage")};
    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    // The owner used the archive on its disk, quit, and the disk came back read-only.
    {
        // The inner scope ends this first run before the disk is taken away and brought back.
        testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, arguments);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.holds([](const auto& report) { return value(report, "state") == "open"; })) << program.output();
        ASSERT_TRUE(program.finish()) << program.output();
    }
    // A fatal assertion inside the helper only returns from the helper; this wrapper makes it end
    // the test too.
    ASSERT_NO_FATAL_FAILURE(disk.plugIn(true));

    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, arguments);
    ASSERT_TRUE(program.started());
    // Waits until the archive is open, the storage pane is showing, nothing is running and the
    // move button has a place on screen to be pressed.
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "state") == "open" && value(report, "pane") == "storage" &&
               value(report, "running") == "0" && report.rect(QStringLiteral("move"));
    })) << program.output();
    ASSERT_NO_FATAL_FAILURE(testing::chooseMoveFolder(display, program, elsewhere));
    // Nothing was running before the move either, so the outcome text is what tells a finished
    // move from one not yet begun.
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "running") == "0" && value(report, "moving") == "0" && !value(report, "outcome").isEmpty();
    })) << program.output();
    // The fixture has two messages and no attachments, hence 0 files, and the home folder is shown
    // as "~".
    ASSERT_EQ(value(program.now, "outcome").toStdString(),
              "Archive moved to ~/Elsewhere/Cobaltmere Archive: 0 attachment files copied and verified.")
        << program.output();
    // The outcome alone does not prove the switch, so this waits for the program to report the new
    // folder as its open root.
    ASSERT_TRUE(program.holds([&](const auto& report) {
        return value(report, "root").toStdString() == moved.string() && value(report, "state") == "open";
    })) << program.output();
    // In use now, no longer an unfinished copy.
    ASSERT_TRUE(testing::XDisplayDriver::waitUntil(
        [&] { return !fs::exists(moved / ".cobaltmere-unfinished-copy"); }, static_cast<int>(testing::patience.count()), 50))
        << program.output();
    // The program quits before the test opens the same archive itself, so what is read below is
    // what it left on disk.
    ASSERT_TRUE(program.finish()) << program.output();

    auto archive = archive::Archive::open(moved, archive::Archive::Mode::readOnly, "0.0.0-test");
    EXPECT_EQ(archive->archiveID().text(), archiveID);
    // Both fixture rows, m1 and m2, must have arrived.
    EXPECT_EQ(archive->connection.scalarInt("SELECT count(*) FROM message"), 2);
    archive->close();
    // The old copy is untouched on its read-only disk.
    EXPECT_TRUE(fs::exists(root / "archive.sqlite"));
}

}  // namespace
}  // namespace cobaltmere::app
