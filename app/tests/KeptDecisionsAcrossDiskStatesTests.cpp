// The owner's decisions meet the archive's disk in every state it can be in: away (its folder
// gone, or another in its place), read-only, full, locked or silent. Each is kept for the archive
// it was made for, its caller is told so at once, and the launch that reaches that archive again
// writes it there; nothing is ever written into another folder or archive.

#include "App/ArchiveHost.h"
#include "AppTestEnvironment.h"
#include "SilentDisk.h"

#include "Archive/Archive.h"
#include "Archive/ArchiveInfo.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "SQLiteKit/SQLiteError.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::waitFor;
using Kind = ArchiveHost::State::Kind;

enum class DiskState { awayOutsideRemovableRoots, awayUnderARemovableRoot, folderRenamedAway, readOnly, full, locked,
                       notAnswering };
enum class Decided { rename, hide, accept };

struct Case {
    DiskState disk;
    Decided decision;
};

std::string nameOf(const ::testing::TestParamInfo<Case>& info) {
    static const char* const disks[] = {"AwayOutsideRemovableRoots", "AwayUnderARemovableRoot", "FolderRenamedAway",
                                        "ReadOnly", "Full", "Locked", "NotAnswering"};
    static const char* const decisions[] = {"Rename", "Hide", "Accept"};
    return std::string(disks[static_cast<int>(info.param.disk)]) + decisions[static_cast<int>(info.param.decision)];
}

bool isAway(DiskState disk) {
    return disk == DiskState::awayOutsideRemovableRoots || disk == DiskState::awayUnderARemovableRoot ||
           disk == DiskState::folderRenamedAway;
}

// What the owner is told when a decision waits for the archive's disk.
const std::string kWaitsForTheDisk =
    "The disk that holds the archive is not answering. This change is saved when it answers again.";

std::string expectedWords(DiskState disk) {
    const std::string waits = " This change is kept and saved once the archive can be written.";
    switch (disk) {
    case DiskState::readOnly: return "The archive cannot be written: its disk is read-only." + waits;
    case DiskState::full: return "The archive cannot be written: its disk is full." + waits;
    case DiskState::locked: return "The archive is busy with other work." + waits;
    default: return kWaitsForTheDisk;
    }
}

std::int64_t count(const fs::path& root, const std::string& table) {
    auto archive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "0.0.0-test");
    const auto rows = archive->connection.scalarInt("SELECT COUNT(*) FROM " + table).value_or(-1);
    archive->close();
    return rows;
}

nlohmann::json keptIn(const fs::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in, nullptr, false);
}

// One archive on a disk the test can take away, make read-only, fill, lock or silence, chosen
// as the owner chooses one (its bookmark in the settings), and the launches that open it.
class DiskOfTheArchive {
public:
    DiskOfTheArchive() {
        const auto chat = fixture_.addChat({.guid = "iMessage;-;+15550001"});
        fixture_.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
        chat_ = chat;
        suggestion_ = fixture_.addSuggestion({.normalizedValue = "+15550001", .displayName = "Ann Example"});
        fixture_.close();
        archiveID_ = archive::ArchiveInfo::read(root() / "ARCHIVE_INFO.json").archiveID.text();
        ArchiveLocation::storeChosenRoot(*defaults_, root());
    }

    const fs::path& root() const { return fixture_.root(); }
    fs::path awayFolder() const { return settingsDisk_.path() / "elsewhere"; }
    fs::path keptFile() const { return settingsDisk_.path() / "unwritten-decisions.json"; }
    const std::string& archiveID() const { return archiveID_; }
    const std::shared_ptr<SettingsStore>& defaults() const { return defaults_; }

    std::unique_ptr<ArchiveHost> launch() {
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        environment.probeLimit = 300ms;
        environment.unwrittenDecisionsFile = keptFile();
        environment.refusal = [state = state_, silent = silent_.refusal()](const fs::path& folder) {
            if (state->silent) return silent(folder);
            if (state->removableAway) return std::optional(ArchiveLocation::Refusal::volumeNotMounted());
            return std::optional<ArchiveLocation::Refusal>();
        };
        environment.openForWriting = [state = state_](const fs::path& folder) {
            if (const int code = state->fault.load(); code != 0) {
                throw sqlitekit::SQLiteError(code, std::nullopt, "the disk refuses", "");
            }
            return archive::Archive::open(folder, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
        };
        ArchiveHost::Services services;
        services.defaults = defaults_;
        auto host = std::make_unique<ArchiveHost>(std::move(environment), std::move(services));
        host->configure(root(), false, {"/bin/cobaltmere"});
        return host;
    }

    void become(DiskState disk) {
        switch (disk) {
        case DiskState::awayOutsideRemovableRoots:
            // Unmounted: the mount point left behind is an empty folder of the system disk.
            fs::rename(root(), awayFolder());
            fs::create_directory(root());
            break;
        case DiskState::awayUnderARemovableRoot:
            fs::rename(root(), awayFolder());
            state_->removableAway = true;
            break;
        case DiskState::folderRenamedAway: fs::rename(root(), awayFolder()); break;
        case DiskState::readOnly: state_->fault = SQLITE_READONLY; break;
        case DiskState::full: state_->fault = SQLITE_FULL; break;
        case DiskState::locked: state_->fault = SQLITE_BUSY; break;
        case DiskState::notAnswering:
            state_->silent = true;
            silent_.silence();
            break;
        }
    }

    void back() {
        if (fs::exists(awayFolder())) {
            fs::remove(root());
            fs::rename(awayFolder(), root());
        }
        state_->removableAway = false;
        state_->fault = 0;
        silent_.answer();
        state_->silent = false;
    }

    std::int64_t written(Decided decision) const {
        return decision == Decided::hide ? count(root(), "assistant_visibility") : count(root(), "contact_override");
    }

    void decide(ArchiveHost& host, Decided decision, ArchiveHost::Completion done) const {
        switch (decision) {
        case Decided::rename: host.rename("+15550001", std::string("Ann Example"), std::move(done)); break;
        case Decided::hide: host.setHiddenFromAssistants({chat_}, true, std::move(done)); break;
        case Decided::accept:
            host.writeNames(
                [id = suggestion_](archive::Archive& archive) {
                    archive::acceptContactSuggestion(archive, id, archive::ArchiveDate(1'700'000'900s));
                },
                std::move(done), nlohmann::json{{"kind", "acceptSuggestion"}, {"id", suggestion_}}.dump());
            break;
        }
    }

private:
    struct State {
        std::atomic<bool> removableAway{false};
        std::atomic<bool> silent{false};
        std::atomic<int> fault{0};
    };
    testsupport::FixtureArchive fixture_;
    testsupport::TempDirectory settingsDisk_;
    std::shared_ptr<SettingsStore> defaults_ = std::make_shared<SettingsStore>(fs::path());
    std::shared_ptr<State> state_ = std::make_shared<State>();
    testing::SilentDisk silent_;
    std::int64_t chat_ = 0;
    std::int64_t suggestion_ = 0;
    std::string archiveID_;
};

class KeptAcrossDiskStates : public ::testing::TestWithParam<Case> {};

TEST_P(KeptAcrossDiskStates, IsKeptForItsArchiveSaidAtOnceAndWrittenThereByTheLaunchThatReachesIt) {
    const Case& given = GetParam();
    DiskOfTheArchive disk;
    const std::int64_t before = disk.written(given.decision);
    {
        auto host = disk.launch();
        waitFor([&] { return host->state().kind() == Kind::open; });
        // Known by its id from its first opening on.
        const auto expected = ArchiveLocation::expectedAt(*disk.defaults(), disk.root());
        ASSERT_TRUE(expected);
        EXPECT_EQ(expected->archiveID, disk.archiveID());

        disk.become(given.disk);
        bool ended = false;
        std::exception_ptr ending;
        disk.decide(*host, given.decision, [&](std::exception_ptr error) {
            ended = true;
            ending = error;
        });
        waitFor([&] { return ended; });
        ASSERT_TRUE(ArchiveHost::isKept(ending)) << "the decision was not kept";
        try {
            std::rethrow_exception(ending);
        } catch (const std::exception& kept) {
            EXPECT_EQ(std::string(kept.what()), expectedWords(given.disk));
        }

        // Kept on the settings' disk, naming the archive it was made for.
        waitFor([&] { return fs::exists(disk.keptFile()) && !host->keepingDecisions(); });
        const nlohmann::json file = keptIn(disk.keptFile());
        ASSERT_TRUE(file.is_object() && file["decisions"].size() == 1u) << file.dump();
        EXPECT_EQ(file["decisions"][0].value("archiveID", ""), disk.archiveID());

        if (isAway(given.disk)) {
            // The window shows the archive away, with what waits for it, never its figures.
            waitFor([&] { return host->state().kind() == Kind::failed; });
            EXPECT_EQ(host->state().message(),
                      ArchiveHost::diskNotConnectedText(disk.root()) + " " + ArchiveHost::keptDecisionsText(1));
            EXPECT_FALSE(host->stats());
            // Nothing was made where the archive was.
            EXPECT_FALSE(fs::exists(disk.root() / "archive.sqlite"));
            EXPECT_FALSE(fs::exists(disk.root() / "ARCHIVE_INFO.json"));
        } else if (given.disk != DiskState::notAnswering) {
            // The archive stays readable and open; a line says why the change waits.
            waitFor([&] { return host->state().kind() == Kind::open && !host->state().message().empty(); });
            EXPECT_EQ(host->state().message(), expectedWords(given.disk).substr(0, expectedWords(given.disk).find(
                                                                                      " This change")) +
                                                   " 1 change you made is kept and saved once it can be written.");
        }
        // A launch that still cannot write it keeps it again.
        host.reset();
        auto again = disk.launch();
        if (isAway(given.disk)) {
            waitFor([&] { return again->state().kind() == Kind::failed; });
            EXPECT_FALSE(fs::exists(disk.root() / "archive.sqlite")) << "a new archive was made in its place";
        }
        waitFor([&] { return !again->keepingDecisions() && again->unwrittenDecisions() == 0; });
        waitFor([&] { return fs::exists(disk.keptFile()); });
        EXPECT_EQ(keptIn(disk.keptFile())["decisions"].size(), 1u);
        disk.back();
    }
    EXPECT_EQ(disk.written(given.decision), before) << "written before its archive could take it";

    // The next launch that reaches the archive writes it there, and lets it go.
    auto host = disk.launch();
    waitFor([&] {
        return host->state().kind() == Kind::open && disk.written(given.decision) == before + 1 &&
               !fs::exists(disk.keptFile());
    });
    EXPECT_TRUE(host->state().message().empty());
}

std::vector<Case> everyCase() {
    std::vector<Case> cases;
    for (DiskState disk : {DiskState::awayOutsideRemovableRoots, DiskState::awayUnderARemovableRoot,
                           DiskState::folderRenamedAway, DiskState::readOnly, DiskState::full, DiskState::locked,
                           DiskState::notAnswering}) {
        for (Decided decision : {Decided::rename, Decided::hide, Decided::accept}) cases.push_back({disk, decision});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(DiskStates, KeptAcrossDiskStates, ::testing::ValuesIn(everyCase()), nameOf);

// Decisions held back for an archive that is away stay its own when another archive is opened
// in the same launch: that one gets none of them, a decision made in it is written at once (never
// behind the first archive's silent disk), and the next launch that opens the first writes them.
TEST(KeptForTheirOwnArchive, AnotherArchiveOpenedMeanwhileGetsNoneAndNeverWaitsOnTheFirstsDisk) {
    DiskOfTheArchive first;
    testsupport::FixtureArchive second;
    second.addChat({.guid = "iMessage;-;+15550002"});
    second.close();
    {
        auto host = first.launch();
        waitFor([&] { return host->state().kind() == Kind::open; });
        first.become(DiskState::notAnswering);
        int kept = 0;
        first.decide(*host, Decided::rename, [&](std::exception_ptr error) { kept += ArchiveHost::isKept(error); });
        waitFor([&] { return kept == 1; });
        // Still silent: the disk is then taken away altogether.
        first.back();
        first.become(DiskState::folderRenamedAway);
        host->open();
        waitFor([&] { return host->state().kind() == Kind::failed; });
        first.decide(*host, Decided::hide, [&](std::exception_ptr error) { kept += ArchiveHost::isKept(error); });
        waitFor([&] { return kept == 2; });
        EXPECT_EQ(host->decisionsWaitingForTheArchive(), 2u);

        // The owner opens another archive.
        host->configure(second.root(), false, {"/bin/cobaltmere"});
        waitFor([&] { return host->state().kind() == Kind::open; });
        EXPECT_EQ(host->decisionsWaitingForTheArchive(), 0u);
        bool written = false;
        host->rename("+15550002", std::string("Bo Example"), [&](std::exception_ptr error) {
            EXPECT_FALSE(error);
            written = true;
        });
        waitFor([&] { return written; });
        EXPECT_EQ(count(second.root(), "contact_override"), 1);
        EXPECT_EQ(count(second.root(), "assistant_visibility"), 0);
        waitFor([&] { return !host->keepingDecisions(); });
    }
    first.back();
    EXPECT_EQ(first.written(Decided::rename), 0);

    // The next launch opens the first archive again and writes what waited for it.
    auto host = first.launch();
    waitFor([&] {
        return host->state().kind() == Kind::open && first.written(Decided::rename) == 1 &&
               first.written(Decided::hide) == 1 && !fs::exists(first.keptFile());
    });
    EXPECT_EQ(count(second.root(), "contact_override"), 1);
}

// A folder that takes the chosen one's place is never opened as a new archive: the launch says the
// disk is away, an import refuses to start one there, and a folder holding the same archive (by
// its id) under another inode is the archive.
TEST(KeptForTheirOwnArchive, AFolderInTheChosenOnesPlaceIsTheArchiveOnlyWhenItHoldsIt) {
    DiskOfTheArchive disk;
    {
        auto host = disk.launch();
        waitFor([&] { return host->state().kind() == Kind::open; });
    }
    disk.become(DiskState::awayOutsideRemovableRoots);
    {
        auto host = disk.launch();
        waitFor([&] { return host->state().kind() == Kind::failed; });
        EXPECT_EQ(host->state().message(), ArchiveHost::diskNotConnectedText(disk.root()));
        EXPECT_FALSE(host->needsOnboarding());
        EXPECT_THROW(host->imports().openArchive(disk.root()), std::runtime_error);
        EXPECT_TRUE(fs::is_empty(disk.root())) << "something was made in the empty mount point";
    }
    // The same archive copied back under a new inode is still the archive.
    fs::remove(disk.root());
    fs::copy(disk.awayFolder(), disk.root(), fs::copy_options::recursive);
    auto host = disk.launch();
    waitFor([&] { return host->state().kind() == Kind::open; });
}

}  // namespace
}  // namespace cobaltmere::app
