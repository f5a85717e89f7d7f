// The owner's decisions in the real program, made in its window with xdotool, while another
// program uses the archive's database (a fresh process of this test program using SQLite's
// library, as the sqlite3 shell, a database browser or a backup script would): one that reads
// takes nothing from under them, and one that holds the database past the busy timeout makes a
// rename wait, said so on screen, and written with its time once it lets go. Needs Xvfb and
// xdotool; skipped without them.
#include "AppTestEnvironment.h"
#include "ArchiveRows.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "Archive/Archive.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/OutsideSQLite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using testsupport::OutsideSQLite;

// The owner's archive of two conversations with people the iPhone's address book names, the
// real program on it with its probes, and the owner's hands on its main window.
class OwnerBesideAnotherProgram {
public:
    static constexpr const char* kAnn = "Ann Lee";
    static constexpr const char* kAnnAddress = "+14155550101";
    static constexpr const char* kBo = "Bo Chen";
    static constexpr const char* kBoAddress = "+14155550102";

    explicit OwnerBesideAnotherProgram(const std::string& pictures) : folders_(pictures) {
        fixture_.defaultImportID();
        std::int64_t row = 1;
        for (const auto& [address, name] : {std::pair{kAnnAddress, kAnn}, std::pair{kBoAddress, kBo}}) {
            const std::string digits = std::string(address).substr(1);
            const auto handle = fixture_.addHandle({.address = address, .normalized = digits});
            const auto chat = fixture_.addChat(
                {.guid = std::string("iMessage;-;") + address, .chatIdentifier = address, .handleIDs = {handle}});
            fixture_.addMessage({.guid = "m" + std::to_string(row), .chatID = chat, .senderHandleID = handle,
                                 .date = 1'700'000'000.0 + static_cast<double>(row), .sourceRowID = row,
                                 .text = u"See you at six"});
            ++row;
            fixture_.addContact(digits, name);
        }
        fixture_.rebuildStats();
        // Closed: no connection of this process may keep the database's log alive for the program.
        fixture_.close();
    }

    fs::path database() const { return fixture_.root() / "archive.sqlite"; }
    const fs::path& root() const { return fixture_.root(); }

    // Launches the program on the archive and waits until it lists both conversations.
    void launch(const QString& suite) {
        ASSERT_TRUE(display_.isRunning()) << display_.error().toStdString();
        program_.emplace(display_, testing::pathText(folders_.settingsProbe), folders_.home,
                         QStringList{QStringLiteral("-cobaltmere.defaultsSuite"), suite,
                                     QStringLiteral("-cobaltmere.archive"), testing::pathText(root())},
                         testing::withNamesProbe(folders_, testing::FolderDialog::desktops));
        ASSERT_TRUE(program_->started());
        screen_.emplace(*program_, display_, folders_);
        ASSERT_TRUE(screen_->holds([](const auto& report) {
            return testing::value(report, "archive") == "open" && row(report, kAnn) && row(report, kBo);
        })) << screen_->why();
    }

    testing::ProbedProgram& program() { return *program_; }
    testing::ProbedScreen& screen() { return *screen_; }
    const testing::ProgramReport& now() const { return screen_->names; }

    // Where the conversation list shows a row named `name`.
    static std::optional<QRect> row(const testing::ProgramReport& report, const QString& name) {
        return testing::conversationRow(report, name);
    }
    static std::optional<QRect> row(const testing::ProgramReport& report, const char* name) {
        return row(report, QString::fromUtf8(name));
    }
    // Whether a toast with `text` has been on screen.
    static bool toastSeen(const testing::ProgramReport& report, const std::string& text) {
        return std::ranges::count(report.values(QStringLiteral("toastSeen")), QString::fromStdString(text)) > 0;
    }
    // The sidebar's status lines, top first.
    static std::vector<QString> statusLines(const testing::ProgramReport& report) {
        return report.values(QStringLiteral("statusLine"));
    }

    // Opens the context menu of the conversation named `name` and picks `item`, as the owner
    // does with the mouse.
    void pick(const char* name, const QString& item) {
        ASSERT_TRUE(row(now(), name)) << name << " is not listed\n" << screen_->why();
        ASSERT_NO_FATAL_FAILURE(testing::pickFromConversationMenu(
            display_, *screen_, [&](const testing::ProgramReport& report) { return row(report, name); }, item));
    }

    // Renames the conversation named `name` to `newName` in the Rename sheet: the name typed over
    // what the field holds, then Return.
    void rename(const char* name, const QString& newName) {
        ASSERT_NO_FATAL_FAILURE(pick(name, QStringLiteral("Rename\u2026")));
        ASSERT_TRUE(screen_->holds([](const auto& report) { return !testing::value(report, "renameWindowID").isEmpty(); }))
            << screen_->why();
        ASSERT_NO_FATAL_FAILURE(screen_->raise(testing::value(now(), "renameWindowID")));
        ASSERT_TRUE(display_.key(QStringLiteral("ctrl+a"))) << display_.lastRun().toStdString();
        ASSERT_TRUE(display_.type(newName)) << display_.lastRun().toStdString();
        // Return saves once the sheet has read the name's sources and the button can be pressed.
        ASSERT_TRUE(screen_->holds([&](const auto& report) {
            return testing::value(report, "renameField") == newName && !testing::value(report, "renameButton").isEmpty();
        })) << screen_->why();
        ASSERT_TRUE(display_.key(QStringLiteral("Return"))) << display_.lastRun().toStdString();
    }

    // Ctrl+Q in the main window; the program ends by itself, normally.
    void quit() {
        ASSERT_NO_FATAL_FAILURE(screen_->raise(testing::value(now(), "windowID")));
        ASSERT_TRUE(display_.key(QStringLiteral("ctrl+q"))) << display_.lastRun().toStdString();
        ASSERT_TRUE(testing::XDisplayDriver::waitUntil([&] { return !program_->running(); },
                                                       static_cast<int>(testing::patience.count()), 100))
            << "the program did not end after Ctrl+Q\n" << program_->output();
        EXPECT_EQ(program_->exitStatus(), QProcess::NormalExit) << program_->output();
        EXPECT_EQ(program_->exitCode(), 0) << program_->output();
    }

    // When the owner's name for an address was made, as the archive has it.
    std::optional<double> renamedAt() const {
        auto archive = archive::Archive::open(root(), archive::Archive::Mode::readOnly, "0.0.0-test");
        std::optional<double> made;
        for (const auto& line : archive->connection.query("SELECT created_at FROM contact_override")) {
            made = line.real("created_at");
        }
        archive->close();
        return made;
    }

private:
    testsupport::FixtureArchive fixture_;
    testing::ProbeFolders folders_;
    testing::XDisplayDriver display_;
    std::optional<testing::ProbedProgram> program_;
    std::optional<testing::ProbedScreen> screen_;
};

bool otherProgramsSceneSkipped() {
    if (testing::XDisplayDriver::missingPrograms().isEmpty()) return false;
    std::cerr << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString() << "\n";
    return true;
}

// The seconds since 1970 of the clock the program dates its decisions by.
double secondsSince1970() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(RealProgramWithOtherPrograms, ARenameAndAHideMadeInTheWindowWhileAnotherProgramReadsAreInTheArchiveAfterBothEnd) {
    if (otherProgramsSceneSkipped()) GTEST_SKIP();
    OwnerBesideAnotherProgram owner("other-program-reads");
    ASSERT_NO_FATAL_FAILURE(owner.launch(QStringLiteral("xvfb-other-program-reads")));
    // One read that ends, as one query of the sqlite3 shell makes, then one that stays in its
    // transaction while the owner works.
    ASSERT_EQ(OutsideSQLite::run(OutsideSQLite::Act::read, owner.database()), 0);
    OutsideSQLite reader(OutsideSQLite::Act::holdRead, owner.database());

    ASSERT_NO_FATAL_FAILURE(owner.rename(OwnerBesideAnotherProgram::kAnn, QStringLiteral("Ann Example")));
    ASSERT_TRUE(owner.screen().holds([](const auto& report) {
        return OwnerBesideAnotherProgram::toastSeen(report, "Renamed to Ann Example") &&
               testing::value(report, "renameWindowID").isEmpty();
    })) << owner.screen().why();
    EXPECT_TRUE(owner.screen().holds([](const auto& report) { return OwnerBesideAnotherProgram::row(report, "Ann Example").has_value(); }))
        << "the list does not show the new name\n" << owner.screen().why();
    ASSERT_NO_FATAL_FAILURE(owner.pick(OwnerBesideAnotherProgram::kBo, QStringLiteral("Hide from Assistants")));
    ASSERT_TRUE(owner.screen().holds([](const auto& report) {
        return OwnerBesideAnotherProgram::toastSeen(report, "Hidden from assistants");
    })) << owner.screen().why();

    // The reader ends, then the program.
    EXPECT_EQ(reader.release(), 0);
    ASSERT_NO_FATAL_FAILURE(owner.quit());
    EXPECT_EQ(testing::overrideNamesIn(owner.root()), std::vector<std::string>{"Ann Example"})
        << "the rename told as saved is not in the archive";
    EXPECT_EQ(testing::hiddenFromAssistantsIn(owner.root()), std::vector<std::string>{OwnerBesideAnotherProgram::kBoAddress})
        << "the hide told as saved is not in the archive";
}

TEST(RealProgramWithOtherPrograms, ARenameWhileAnotherProgramHoldsTheArchiveWaitsWithItsLineAndIsWrittenWithItsTimeOnceItLetsGo) {
    if (otherProgramsSceneSkipped()) GTEST_SKIP();
    OwnerBesideAnotherProgram owner("other-program-holds");
    ASSERT_NO_FATAL_FAILURE(owner.launch(QStringLiteral("xvfb-other-program-holds")));
    OutsideSQLite writer(OutsideSQLite::Act::holdExclusive, owner.database());

    const double asked = secondsSince1970();
    ASSERT_NO_FATAL_FAILURE(owner.rename(OwnerBesideAnotherProgram::kAnn, QStringLiteral("Ann Example")));
    // Past the busy timeout the sheet closes; the toast says why the rename is not saved yet, and
    // the sidebar keeps saying that it waits.
    const std::string toast =
        "The archive is busy with other work. This change is saved once the archive can be written.";
    const QString line =
        QStringLiteral("The archive is busy with other work. 1 change you made waits and is saved once the archive can be written.");
    ASSERT_TRUE(owner.screen().holds([&](const auto& report) {
        return OwnerBesideAnotherProgram::toastSeen(report, toast) && testing::value(report, "renameWindowID").isEmpty() &&
               !OwnerBesideAnotherProgram::statusLines(report).empty() &&
               OwnerBesideAnotherProgram::statusLines(report).front() == line;
    })) << "the rename is not kept with its line\n" << owner.screen().why();
    const double kept = secondsSince1970();
    EXPECT_FALSE(OwnerBesideAnotherProgram::toastSeen(owner.now(), "Renamed to Ann Example")) << owner.screen().why();
    EXPECT_TRUE(testing::overrideNamesIn(owner.root()).empty()) << "written while another program held the archive";
    ASSERT_NO_FATAL_FAILURE(owner.screen().shoot("01-rename-kept-while-busy.png"));

    // The other program lets go: the rename follows without another change or launch, and the
    // line goes.
    EXPECT_EQ(writer.release(), 0);
    const double released = secondsSince1970();
    ASSERT_TRUE(testing::XDisplayDriver::waitUntil(
        [&] { return testing::overrideNamesIn(owner.root()) == std::vector<std::string>{"Ann Example"}; },
        static_cast<int>(testing::patience.count()), 200))
        << "the kept rename was not written once the archive was free\n" << owner.screen().why();
    ASSERT_TRUE(owner.screen().holds([&](const auto& report) {
        return std::ranges::count(OwnerBesideAnotherProgram::statusLines(report), line) == 0 &&
               OwnerBesideAnotherProgram::row(report, "Ann Example");
    })) << owner.screen().why();
    // Dated when the owner made it, not when it could be written.
    const std::optional<double> made = owner.renamedAt();
    ASSERT_TRUE(made);
    EXPECT_GE(*made, asked);
    EXPECT_LE(*made, kept);
    EXPECT_LT(*made, released);
    ASSERT_NO_FATAL_FAILURE(owner.quit());
    EXPECT_EQ(testing::overrideNamesIn(owner.root()), std::vector<std::string>{"Ann Example"});
}

}  // namespace
}  // namespace cobaltmere::app
