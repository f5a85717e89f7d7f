// The real program over settings and a kept rename as a version before archive ids left them:
// the archive's disk is away, and the rename, which knows neither its archive nor its place, waits
// for the owner's word. The owner chooses another archive on the failure page and renames someone
// there: that archive gets only its own rename, and the first is never written by a guess, also
// once its disk is back: it stays listed for the owner.
#include "App/ArchiveHost.h"
#include "AppTestEnvironment.h"
#include "ArchiveDisk.h"
#include "ArchiveRows.h"
#include "ProbedProgram.h"

#include "Archive/Archive.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using testing::value;

// The report's repeated `key` whose text after the area ("x,y,w,h|text") is `text`: its area.
std::optional<QRect> areaOf(const testing::ProgramReport& report, const char* key, const QString& text) {
    for (const QString& line : report.values(QString::fromUtf8(key))) {
        const qsizetype bar = line.indexOf(QLatin1Char('|'));
        if (bar > 0 && line.mid(bar + 1) == text) return testing::ProgramReport::parseRect(line.left(bar));
    }
    return std::nullopt;
}

TEST(KeptDecisionsInTheRealProgram, ARenameKeptBeforeItsArchivesIdWasKnownStaysOutOfTheArchiveChosenNext) {
    if (const QStringList missing = testing::XDisplayDriver::missingPrograms(); !missing.isEmpty()) {
        GTEST_SKIP() << "missing " << missing.join(QStringLiteral(", ")).toStdString();
    }
    testing::ProbeFolders folders;
    const fs::path mountPoint = folders.home / "Archive disk";
    const fs::path first = mountPoint / "Cobaltmere Archive";
    const fs::path second = folders.home / "Other Archive";
    testing::ArchiveDisk disk(mountPoint, folders.scratch.path());
    {
        testsupport::FixtureArchive fixture;
        const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001"});
        fixture.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
        fixture.close();
        fs::copy(fixture.root(), first, fs::copy_options::recursive);
    }
    {
        // The archive chosen next: one conversation with someone the owner can rename.
        testsupport::FixtureArchive fixture;
        fixture.defaultImportID();
        const auto handle = fixture.addHandle({.address = "+15550002", .normalized = "15550002"});
        const auto chat = fixture.addChat({.guid = "iMessage;-;+15550002", .chatIdentifier = "+15550002",
                                           .handleIDs = {handle}});
        fixture.addMessage({.guid = "m2", .chatID = chat, .senderHandleID = handle, .date = 1'700'000'000.0,
                            .sourceRowID = 1, .text = u"See you at six"});
        fixture.rebuildStats();
        fixture.close();
        fs::copy(fixture.root(), second, fs::copy_options::recursive);
    }

    // As an earlier version left them: the chosen folder's bookmark (path, device, inode) without
    // the archive's id, and a rename kept without the archive's id or place.
    const std::string suite = "kept-decision-id-unknown";
    const fs::path settingsFolder = folders.home / ".config" / "Cobaltmere";
    const fs::path settingsFile = settingsFolder / (suite + ".json");
    {
        SettingsStore settings(settingsFile);
        ArchiveLocation::storeChosenRoot(settings, first);
        ASSERT_TRUE(settings.flush());
        ASSERT_TRUE(ArchiveLocation::expectedAt(settings, first));
        ASSERT_EQ(ArchiveLocation::expectedAt(settings, first)->archiveID, "");
    }
    const fs::path kept = settingsFolder / (suite + ".unwritten-decisions.json");
    const double madeAt = 1'700'000'456.0;
    {
        const nlohmann::json entry{{"kind", "rename"}, {"address", "+15550001"}, {"name", "Ann Example"},
                                   {"madeAt", madeAt}, {"keptBy", "999999999-1-1"}, {"keptAs", 1}};
        std::ofstream(kept) << nlohmann::json{{"decisions", nlohmann::json::array({entry})}}.dump(2);
    }
    ASSERT_NO_FATAL_FAILURE(disk.unplug());

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    const QStringList arguments{QStringLiteral("-cobaltmere.defaultsSuite"), QString::fromStdString(suite)};
    {
        // Qt's own folder dialog, a window of the program the test can type into.
        testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, arguments,
                                       testing::withNamesProbe(folders, testing::FolderDialog::qtsOwn));
        ASSERT_TRUE(program.started());
        testing::ProbedScreen screen(program, display, folders);
        testing::ProgramReport& names = screen.names;

        // The page says the archive is away and offers another folder.
        ASSERT_TRUE(program.holds([&](const auto& report) {
            const std::string failure = value(report, "failure").toStdString();
            return (failure == ArchiveHost::diskNotConnectedText(first) || failure == ArchiveHost::folderMissingText(first)) &&
                   value(report, "importing") == "0";
        })) << screen.why();
        const QString chooseAnother = QStringLiteral("Choose Another Folder\u2026");
        ASSERT_TRUE(screen.holds([&](const auto& report) {
            return areaOf(report, "failureButton", chooseAnother).has_value();
        })) << screen.why();
        ASSERT_TRUE(fs::exists(kept)) << "the kept rename was let go";

        // Choose Another Folder…: the folder dialog, the other archive's folder typed into it.
        const auto dialogOpen = [](const testing::ProgramReport& report) {
            return !value(report, "dialogWindowID").isEmpty();
        };
        const testing::Place chooseAnotherButton = [&](const testing::ProgramReport& report) {
            return areaOf(report, "failureButton", chooseAnother);
        };
        ASSERT_TRUE(testing::press(display, screen, chooseAnotherButton, value(names, "windowID"), program, dialogOpen))
            << screen.why();
        ASSERT_NO_FATAL_FAILURE(testing::chooseInFolderDialog(display, program, second));
        ASSERT_TRUE(program.holds([&](const auto& report) {
            return value(report, "root").toStdString() == second.string() && value(report, "state") == "open";
        })) << screen.why();

        // The other archive is open; its conversation is listed. Nothing of the first's is in it,
        // and the first's rename is still kept, listed for the owner.
        ASSERT_TRUE(screen.holds([](const auto& report) {
            return value(report, "archive") == "open" && !report.values(QStringLiteral("conversation")).empty();
        })) << screen.why();
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "problem").toStdString() == ArchiveHost::keptChangesText(1);
        })) << screen.why();
        ASSERT_TRUE(fs::exists(kept)) << "the kept rename was let go when another archive was chosen";

        // Rename… on the conversation, a name typed, Rename.
        const QString renameItem = QStringLiteral("Rename\u2026");
        const auto menuShown = [&](const testing::ProgramReport& report) {
            return areaOf(report, "menuItem", renameItem).has_value();
        };
        const testing::Place conversation = [](const testing::ProgramReport& report) -> std::optional<QRect> {
            const auto rows = report.values(QStringLiteral("conversation"));
            if (rows.empty()) return std::nullopt;
            return testing::ProgramReport::parseRect(rows.front().left(rows.front().indexOf(QLatin1Char('|'))));
        };
        ASSERT_TRUE(testing::press(display, screen, conversation, value(names, "windowID"), menuShown, {.button = 3}))
            << screen.why();
        const auto sheetShown = [](const testing::ProgramReport& report) { return !value(report, "renameWindowID").isEmpty(); };
        ASSERT_TRUE(testing::press(display, screen, [&](const auto& report) { return areaOf(report, "menuItem", renameItem); },
                                   QString(), sheetShown))
            << screen.why();
        ASSERT_NO_FATAL_FAILURE(screen.raise(value(names, "renameWindowID")));
        ASSERT_TRUE(display.type(QStringLiteral("Bo Example"))) << display.lastRun().toStdString();
        ASSERT_TRUE(screen.holds([](const auto& report) { return value(report, "renameField") == "Bo Example"; }))
            << screen.why();
        ASSERT_TRUE(testing::press(display, screen, testing::control("renameButton"), value(names, "renameWindowID"),
                                   [](const auto& report) { return value(report, "renameWindowID").isEmpty(); }))
            << screen.why();
        // The sheet closes once the name is saved.
        ASSERT_TRUE(screen.holds([](const auto& report) { return value(report, "renameWindowID").isEmpty(); }))
            << screen.why();
        ASSERT_TRUE(program.finish()) << program.output();
    }
    // The archive chosen next holds its own rename alone; the first's waits for its archive.
    EXPECT_EQ(testing::overrideNamesIn(second), std::vector<std::string>{"Bo Example"})
        << "the archive chosen next took a rename kept for another";
    ASSERT_TRUE(fs::exists(kept)) << "the kept rename was let go";
    {
        std::ifstream in(kept);
        const nlohmann::json file = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(file.is_object() && file["decisions"].size() == 1u) << file.dump();
        EXPECT_EQ(file["decisions"][0].value("name", ""), "Ann Example");
        EXPECT_FALSE(file["decisions"][0].contains("place")) << "a place was guessed for it";
    }

    // Its disk is back and the first archive chosen again: the rename, which cannot be proven to
    // be its own, is listed there for the owner and not written.
    ASSERT_NO_FATAL_FAILURE(disk.plugIn(false));
    {
        SettingsStore settings(settingsFile);
        ArchiveLocation::storeChosenRoot(settings, first);
        ASSERT_TRUE(settings.flush());
    }
    {
        testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, arguments);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "state") == "open" &&
                   value(report, "problem").toStdString() == ArchiveHost::keptChangesText(1);
        })) << program.output();
        ASSERT_TRUE(program.finish()) << program.output();
    }
    EXPECT_EQ(testing::overrideNamesIn(first), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(testing::overrideNamesIn(second), std::vector<std::string>{"Bo Example"});
}

}  // namespace
}  // namespace cobaltmere::app
