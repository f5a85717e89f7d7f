// The owner's decisions meet the archive's disk in every state it can be in: away (its folder
// gone, or another in its place), read-only, full, locked or silent. Each is kept for the archive
// it was made for, its caller is told so at once, and the launch that reaches that archive again
// writes it there; nothing is ever written into another folder or archive.

#include "App/ArchiveHost.h"
#include "AppTestEnvironment.h"
#include "ArchiveRows.h"
#include "SilentDisk.h"

#include "Archive/Archive.h"
#include "Archive/ArchiveInfo.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "SQLiteKit/SQLiteError.h"
#include "Storage/StorageOperationsModel.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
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
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::waitFor;
using Kind = ArchiveHost::State::Kind;

enum class DiskState { awayOutsideRemovableRoots, awayUnderARemovableRoot, folderRenamedAway, readOnly, full, locked,
                       notAnswering, filesMovedOut };
enum class Decided { rename, hide, accept };

struct Case {
    DiskState disk;
    Decided decision;
};

std::string nameOf(const ::testing::TestParamInfo<Case>& info) {
    static const char* const disks[] = {"AwayOutsideRemovableRoots", "AwayUnderARemovableRoot", "FolderRenamedAway",
                                        "ReadOnly", "Full", "Locked", "NotAnswering", "FilesMovedOut"};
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
    // One state, one sentence: the page and its toast say the same.
    case DiskState::awayOutsideRemovableRoots:
    case DiskState::awayUnderARemovableRoot:
    case DiskState::filesMovedOut:
        return "The disk that holds the archive is not connected. This change is saved in the archive once it is back.";
    case DiskState::folderRenamedAway:
        return "The archive's folder is missing. This change is saved in the archive once it is back.";
    case DiskState::notAnswering: break;
    }
    return kWaitsForTheDisk;
}

// The page shown while the archive is away.
std::string awayPage(DiskState disk, const fs::path& root) {
    return disk == DiskState::folderRenamedAway ? ArchiveHost::folderMissingText(root)
                                                : ArchiveHost::diskNotConnectedText(root);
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

    // A launch over the archive; `at` another folder chosen instead (the settings name it).
    std::unique_ptr<ArchiveHost> launch(std::unique_ptr<LiveCaptureService> live = LiveCaptureService::none()) {
        return launchAt(root(), std::move(live));
    }
    std::unique_ptr<ArchiveHost> launchAt(const fs::path& at,
                                          std::unique_ptr<LiveCaptureService> live = LiveCaptureService::none()) {
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        // Long enough that a look at an answering disk never runs out on a busy machine.
        environment.probeLimit = 2s;
        environment.unwrittenDecisionsFile = keptFile();
        // The disk's states are this archive's folder's; other folders lie on other disks.
        environment.refusal = [state = state_, silent = silent_.refusal(), root = root()](const fs::path& folder) {
            if (folder != root) return std::optional<ArchiveLocation::Refusal>();
            if (state->silent) return silent(folder);
            if (state->removableAway) return std::optional(ArchiveLocation::Refusal::volumeNotMounted());
            return std::optional<ArchiveLocation::Refusal>();
        };
        environment.openForWriting = [state = state_, root = root()](const fs::path& folder) {
            {
                const std::lock_guard lock(state->mutex);
                ++state->openedForWriting[folder];
            }
            if (const int code = state->fault.load(); code != 0 && folder == root) {
                throw sqlitekit::SQLiteError(code, std::nullopt, "the disk refuses", "");
            }
            return archive::Archive::open(folder, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
        };
        ArchiveHost::Services services;
        services.defaults = defaults_;
        services.live = std::move(live);
        auto host = std::make_unique<ArchiveHost>(std::move(environment), std::move(services));
        host->configure(at, false, {"/bin/cobaltmere"});
        return host;
    }
    // How often the folder was opened for writing a decision.
    int openedForWriting(const fs::path& folder) const {
        const std::lock_guard lock(state_->mutex);
        const auto found = state_->openedForWriting.find(folder);
        return found == state_->openedForWriting.end() ? 0 : found->second;
    }
    std::int64_t chat() const { return chat_; }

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
        case DiskState::filesMovedOut:
            // The chosen folder itself stays, emptied.
            fs::create_directory(awayFolder());
            for (const auto& entry : fs::directory_iterator(root())) {
                fs::rename(entry.path(), awayFolder() / entry.path().filename());
            }
            filesMovedOut_ = true;
            break;
        }
    }

    void back() {
        if (std::exchange(filesMovedOut_, false)) {
            for (const auto& entry : fs::directory_iterator(awayFolder())) {
                fs::rename(entry.path(), root() / entry.path().filename());
            }
            fs::remove(awayFolder());
        }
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
        mutable std::mutex mutex;
        std::map<fs::path, int> openedForWriting;
    };
    testsupport::FixtureArchive fixture_;
    testsupport::TempDirectory settingsDisk_;
    std::shared_ptr<SettingsStore> defaults_ = std::make_shared<SettingsStore>(fs::path());
    std::shared_ptr<State> state_ = std::make_shared<State>();
    testing::SilentDisk silent_;
    std::int64_t chat_ = 0;
    std::int64_t suggestion_ = 0;
    std::string archiveID_;
    bool filesMovedOut_ = false;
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
            EXPECT_EQ(host->state().message(), awayPage(given.disk, disk.root()) + " " + ArchiveHost::keptDecisionsText(1));
            EXPECT_TRUE(host->archiveIsAway());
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
// its id) under another inode is opened (as a copy of it).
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
    // The same archive copied back under a new inode opens.
    fs::remove(disk.root());
    fs::copy(disk.awayFolder(), disk.root(), fs::copy_options::recursive);
    auto host = disk.launch();
    waitFor([&] { return host->state().kind() == Kind::open; });
}


// When the rename kept in the launch that wrote `file` was made, as it keeps it.
double madeAtIn(const fs::path& file) {
    const nlohmann::json kept = keptIn(file);
    return kept.is_object() && kept["decisions"].size() == 1u ? kept["decisions"][0].value("madeAt", 0.0) : 0.0;
}

// With the archive's folder taken away from the open `host`, the owner renames: the rename is kept
// in the file. When it was made, as kept.
double keepARenameWhileAway(DiskOfTheArchive& disk, ArchiveHost& host) {
    disk.become(DiskState::folderRenamedAway);
    bool kept = false;
    disk.decide(host, Decided::rename, [&](std::exception_ptr error) { kept = ArchiveHost::isKept(error); });
    waitFor([&] { return kept && fs::exists(disk.keptFile()) && !host.keepingDecisions(); });
    return madeAtIn(disk.keptFile());
}

std::int64_t renamedAt(const fs::path& root) {
    auto archive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "0.0.0-test");
    return archive->connection.scalarInt("SELECT CAST(created_at AS INTEGER) FROM contact_override").value_or(-1);
}

// Counts the sentences the application is given to show for kept decisions.
struct KeptSaid {
    explicit KeptSaid(ArchiveHost& host) {
        QObject::connect(&host, &ArchiveHost::decisionKept, [this](const QString& text) { said.push_back(text); });
    }
    std::vector<QString> said;
};

enum class Chosen { inTheSameLaunch, byTheNextLaunch };

std::string chosenName(const ::testing::TestParamInfo<Chosen>& info) {
    return info.param == Chosen::inTheSameLaunch ? "InTheSameLaunch" : "ByTheNextLaunch";
}

// A copy of the archive (the same id in another folder: the owner's `cp -a`, or the old copy a
// move leaves) chosen while the archive is away gets none of the decisions kept for the archive:
// they wait, the copy says so, and the archive takes them with their time once it is back.
class ACopyOfTheArchive : public ::testing::TestWithParam<Chosen> {};

TEST_P(ACopyOfTheArchive, GetsNoneOfItsKeptDecisionsWhichWaitForTheArchiveAndLandThereWithTheirTime) {
    DiskOfTheArchive disk;
    testsupport::TempDirectory elsewhere;
    const fs::path copy = elsewhere.path() / "Copy of the archive";
    auto host = disk.launch();
    waitFor([&] { return host->state().kind() == Kind::open; });
    const double madeAt = keepARenameWhileAway(disk, *host);
    ASSERT_GT(madeAt, 0.0);

    // The owner copies the archive (from where it went) and chooses the copy.
    fs::copy(disk.awayFolder(), copy, fs::copy_options::recursive);
    ArchiveLocation::storeChosenRoot(*disk.defaults(), copy);
    std::unique_ptr<KeptSaid> said;
    if (GetParam() == Chosen::inTheSameLaunch) {
        said = std::make_unique<KeptSaid>(*host);
        host->configure(copy, false, {"/bin/cobaltmere"});
    } else {
        host.reset();
        host = disk.launchAt(copy);
    }
    waitFor([&] {
        return host->state().kind() == Kind::open && !host->keepingDecisions() && host->unwrittenDecisions() == 0 &&
               !host->state().message().empty();
    });
    EXPECT_EQ(count(copy, "contact_override"), 0) << "the copy took the archive's decision";
    EXPECT_EQ(disk.openedForWriting(copy), 0);
    EXPECT_EQ(host->state().message(), ArchiveHost::copyOfTheArchiveText(disk.root(), 1));
    EXPECT_EQ(host->decisionsWaitingForTheArchive(), 0u);
    // Nothing was tried against the copy: the owner is told nothing anew.
    if (said) {
        EXPECT_TRUE(said->said.empty()) << said->said.front().toStdString();
    }
    EXPECT_EQ(keptIn(disk.keptFile())["decisions"].size(), 1u);

    // The archive is back and chosen again: it takes the rename, made when it was made.
    host.reset();
    disk.back();
    ArchiveLocation::storeChosenRoot(*disk.defaults(), disk.root());
    host = disk.launch();
    waitFor([&] { return disk.written(Decided::rename) == 1 && !fs::exists(disk.keptFile()); });
    EXPECT_EQ(renamedAt(disk.root()), static_cast<std::int64_t>(madeAt));
    EXPECT_EQ(count(copy, "contact_override"), 0);
}

INSTANTIATE_TEST_SUITE_P(Copies, ACopyOfTheArchive, ::testing::Values(Chosen::inTheSameLaunch, Chosen::byTheNextLaunch),
                         chosenName);

// A rename made while the launch does not know its archive's id yet (its disk silent from the
// start) is still that archive's by its place: another archive chosen then gets only its own.
class ADecisionMadeBeforeTheIdWasKnown : public ::testing::TestWithParam<Chosen> {};

TEST_P(ADecisionMadeBeforeTheIdWasKnown, GoesOnlyIntoTheArchiveAtItsPlace) {
    DiskOfTheArchive first;
    testsupport::FixtureArchive second;
    second.addChat({.guid = "iMessage;-;+15550002"});
    second.close();
    // As an earlier version left the settings: the folder, not the id.
    first.become(DiskState::notAnswering);
    auto host = first.launch();
    waitFor([&] { return host->state().kind() == Kind::failed; });
    bool kept = false;
    first.decide(*host, Decided::rename, [&](std::exception_ptr error) { kept = ArchiveHost::isKept(error); });
    waitFor([&] { return kept && !host->keepingDecisions() && fs::exists(first.keptFile()); });
    EXPECT_EQ(keptIn(first.keptFile())["decisions"][0].value("archiveID", ""), "");

    ArchiveLocation::storeChosenRoot(*first.defaults(), second.root());
    if (GetParam() == Chosen::inTheSameLaunch) {
        host->configure(second.root(), false, {"/bin/cobaltmere"});
    } else {
        host.reset();
        host = first.launchAt(second.root());
    }
    waitFor([&] { return host->state().kind() == Kind::open && host->unwrittenDecisions() == 0; });
    std::exception_ptr ending = std::make_exception_ptr(std::runtime_error("not ended"));
    host->rename("+15550002", std::string("Bo Example"), [&](std::exception_ptr error) { ending = error; });
    waitFor([&] { return ending == nullptr; });
    waitFor([&] { return host->unwrittenDecisions() == 0 && !host->keepingDecisions(); });
    EXPECT_EQ(testing::overrideNamesIn(second.root()), std::vector<std::string>{"Bo Example"});

    // The first archive answers again and is chosen: it takes its own.
    host.reset();
    first.back();
    ArchiveLocation::storeChosenRoot(*first.defaults(), first.root());
    host = first.launch();
    waitFor([&] { return first.written(Decided::rename) == 1 && !fs::exists(first.keptFile()); });
    EXPECT_EQ(count(second.root(), "contact_override"), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, ADecisionMadeBeforeTheIdWasKnown,
                         ::testing::Values(Chosen::inTheSameLaunch, Chosen::byTheNextLaunch), chosenName);

// A decision kept by a version that knew neither ids nor places, for an archive chosen there (the
// settings' bookmark knows the folder's device and inode, not the id): kept while the archive is
// away, then written by the launch that reaches it, with its time.
class AnEarlierVersionsKeptDecision : public ::testing::TestWithParam<DiskState> {};

TEST_P(AnEarlierVersionsKeptDecision, WaitsForTheArchiveChosenAtItsRootAndIsNeverStruck) {
    DiskOfTheArchive disk;
    const double madeAt = 1'700'000'321.0;
    {
        const nlohmann::json entry{{"kind", "rename"}, {"address", "+15550001"}, {"name", "Ann Example"},
                                   {"madeAt", madeAt}, {"keptBy", "999999999-1-1"}, {"keptAs", 1}};
        std::ofstream out(disk.keptFile());
        out << nlohmann::json{{"decisions", nlohmann::json::array({entry})}}.dump(2);
    }
    ASSERT_TRUE(ArchiveLocation::expectedAt(*disk.defaults(), disk.root()));
    ASSERT_EQ(ArchiveLocation::expectedAt(*disk.defaults(), disk.root())->archiveID, "");
    disk.become(GetParam());
    for (int launch = 0; launch < 2; ++launch) {
        auto host = disk.launch();
        // The chosen folder emptied in place is not away, but it holds no archive to write into.
        const bool emptied = GetParam() == DiskState::filesMovedOut;
        waitFor([&] {
            return host->state().kind() != Kind::opening && host->decisionsWaitingForTheArchive() == 1 &&
                   host->unwrittenDecisions() == 0 && !host->keepingDecisions();
        });
        EXPECT_EQ(host->archiveIsAway(), !emptied);
        ASSERT_TRUE(fs::exists(disk.keptFile())) << "the kept rename was let go";
        EXPECT_EQ(keptIn(disk.keptFile())["decisions"].size(), 1u);
    }
    disk.back();
    auto host = disk.launch();
    waitFor([&] { return disk.written(Decided::rename) == 1 && !fs::exists(disk.keptFile()); });
    EXPECT_EQ(renamedAt(disk.root()), static_cast<std::int64_t>(madeAt));
}

INSTANTIATE_TEST_SUITE_P(EveryAway, AnEarlierVersionsKeptDecision,
                         ::testing::Values(DiskState::awayOutsideRemovableRoots, DiskState::folderRenamedAway,
                                           DiskState::awayUnderARemovableRoot, DiskState::filesMovedOut),
                         [](const ::testing::TestParamInfo<DiskState>& info) {
                             const std::string both = nameOf({Case{info.param, Decided::rename}, info.index});
                             return both.substr(0, both.size() - std::string("Rename").size());
                         });

// The silent disk of an archive left for another holds nothing up there: a rename made in the
// archive chosen next is written while the first's disk still does not answer.
TEST(KeptForTheirOwnArchive, TheFirstsSilentDiskHoldsUpNothingInTheArchiveChosenNext) {
    DiskOfTheArchive first;
    testsupport::FixtureArchive second;
    second.addChat({.guid = "iMessage;-;+15550002"});
    second.close();
    auto host = first.launch();
    waitFor([&] { return host->state().kind() == Kind::open; });
    first.become(DiskState::notAnswering);
    bool kept = false;
    first.decide(*host, Decided::rename, [&](std::exception_ptr error) { kept = ArchiveHost::isKept(error); });
    waitFor([&] { return kept; });
    // Still silent: the owner chooses another archive and names someone there.
    host->configure(second.root(), false, {"/bin/cobaltmere"});
    waitFor([&] { return host->state().kind() == Kind::open; });
    std::exception_ptr ending = std::make_exception_ptr(std::runtime_error("not ended"));
    host->rename("+15550002", std::string("Bo Example"), [&](std::exception_ptr error) { ending = error; });
    waitFor([&] { return ending == nullptr || ArchiveHost::isKept(ending); });
    EXPECT_FALSE(ending) << "the rename in the second archive waited for the first's disk";
    EXPECT_EQ(count(second.root(), "contact_override"), 1);
    host.reset();
    first.back();
}

// A disk swapped in the archive's folder (the same folder, another archive in it) never takes
// the archive's decision: it is told apart by its id when it is opened for the write.
TEST(KeptForTheirOwnArchive, AnotherArchiveInTheSameFolderIsRefusedByItsIdAtTheWrite) {
    DiskOfTheArchive disk;
    testsupport::FixtureArchive other;
    other.addChat({.guid = "iMessage;-;+15550001"});
    other.close();
    auto host = disk.launch();
    waitFor([&] { return host->state().kind() == Kind::open; });
    // Its files swapped for another archive's, the folder itself kept.
    const fs::path aside = disk.awayFolder();
    fs::create_directory(aside);
    for (const auto& entry : fs::directory_iterator(disk.root())) fs::rename(entry.path(), aside / entry.path().filename());
    for (const auto& entry : fs::directory_iterator(other.root())) {
        fs::copy(entry.path(), disk.root() / entry.path().filename(), fs::copy_options::recursive);
    }
    bool kept = false;
    disk.decide(*host, Decided::rename, [&](std::exception_ptr error) { kept = ArchiveHost::isKept(error); });
    waitFor([&] { return kept && !host->keepingDecisions(); });
    EXPECT_EQ(count(disk.root(), "contact_override"), 0) << "another archive took the decision";
    EXPECT_EQ(keptIn(disk.keptFile())["decisions"].size(), 1u);
    host.reset();
    for (const auto& entry : fs::directory_iterator(disk.root())) fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator(aside)) fs::rename(entry.path(), disk.root() / entry.path().filename());
    fs::remove(aside);
    host = disk.launch();
    waitFor([&] { return disk.written(Decided::rename) == 1 && !fs::exists(disk.keptFile()); });
}

// An archive in the chosen folder's place without its identity file is said as what it is, and is
// never written into (nor given an identity) while so. Chosen again by the owner it opens, but it
// is a copy (another inode): the decision waits for the archive, which takes it once it is back.
TEST(KeptForTheirOwnArchive, AnArchiveWithoutItsIdentityFileIsSaidSoAndNeverWrittenIntoUntilChosen) {
    DiskOfTheArchive disk;
    auto host = disk.launch();
    waitFor([&] { return host->state().kind() == Kind::open; });
    // Copied back into its place without "ARCHIVE_INFO.json".
    fs::rename(disk.root(), disk.awayFolder());
    fs::copy(disk.awayFolder(), disk.root(), fs::copy_options::recursive);
    fs::remove(disk.root() / "ARCHIVE_INFO.json");
    std::string said;
    disk.decide(*host, Decided::rename, [&](std::exception_ptr error) {
        if (!error) {
            said = "written";
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const ArchiveHost::DecisionKept& kept) {
            said = kept.what();
        } catch (...) {
            said = "not kept";
        }
    });
    waitFor([&] { return !said.empty() && host->state().kind() == Kind::failed && !host->keepingDecisions(); });
    EXPECT_EQ(said, ArchiveHost::keptForAwayText(ArchiveLocation::Absence::identityMissing));
    EXPECT_EQ(host->state().message(),
              ArchiveHost::identityMissingText(disk.root()) + " " + ArchiveHost::keptDecisionsText(1));
    EXPECT_TRUE(host->archiveIsAway());
    EXPECT_FALSE(fs::exists(disk.root() / "ARCHIVE_INFO.json")) << "the folder was given an identity";
    EXPECT_EQ(count(disk.root(), "contact_override"), 0);
    host->open();
    waitFor([&] { return host->state().kind() == Kind::failed; });
    EXPECT_EQ(host->state().message(),
              ArchiveHost::identityMissingText(disk.root()) + " " + ArchiveHost::keptDecisionsText(1));

    // The owner chooses the folder as it is.
    ArchiveLocation::storeChosenRoot(*disk.defaults(), disk.root());
    host->configure(disk.root(), false, {"/bin/cobaltmere"});
    waitFor([&] { return host->state().kind() == Kind::open && host->unwrittenDecisions() == 0 && !host->keepingDecisions(); });
    EXPECT_EQ(disk.written(Decided::rename), 0) << "the copy took the archive's decision";
    EXPECT_EQ(keptIn(disk.keptFile())["decisions"].size(), 1u);
    // The archive itself back in its place, chosen: it takes it.
    host.reset();
    fs::remove_all(disk.root());
    fs::rename(disk.awayFolder(), disk.root());
    ArchiveLocation::storeChosenRoot(*disk.defaults(), disk.root());
    host = disk.launch();
    waitFor([&] { return disk.written(Decided::rename) == 1 && !fs::exists(disk.keptFile()); });
}

// Live capture never writes into the chosen folder while its archive is away.
TEST(KeptForTheirOwnArchive, LiveCaptureIsToldTheArchiveIsAwayOnlyWhileItIs) {
    struct Hooked final : LiveCaptureService {
        explicit Hooked(std::shared_ptr<Hooks> into) : hooks(std::move(into)) {}
        bool allowed(bool, const std::vector<std::string>&) const override { return false; }
        void install(Hooks given) override { *hooks = std::move(given); }
        void start() override {}
        void stop() override {}
        std::shared_ptr<Hooks> hooks;
    };
    DiskOfTheArchive disk;
    const auto hooks = std::make_shared<LiveCaptureService::Hooks>();
    auto host = disk.launch(std::make_unique<Hooked>(hooks));
    waitFor([&] { return host->state().kind() == Kind::open; });
    ASSERT_TRUE(hooks->archiveAway);
    EXPECT_FALSE(hooks->archiveAway(disk.root()));
    disk.become(DiskState::awayOutsideRemovableRoots);
    EXPECT_TRUE(hooks->archiveAway(disk.root()));
    disk.back();
    EXPECT_FALSE(hooks->archiveAway(disk.root()));
}

// The program's own move carries what waits for the archive to its new place; the old copy it
// leaves gets none of it.
TEST(KeptForTheirOwnArchive, TheProgramsOwnMoveCarriesAKeptDecisionToTheNewPlaceNotTheOldCopy) {
    DiskOfTheArchive disk;
    testsupport::TempDirectory elsewhere;
    const fs::path moved = elsewhere.path() / "Cobaltmere Archive";
    auto host = disk.launch();
    waitFor([&] { return host->state().kind() == Kind::open; });
    disk.become(DiskState::readOnly);
    bool kept = false;
    disk.decide(*host, Decided::rename, [&](std::exception_ptr error) { kept = ArchiveHost::isKept(error); });
    waitFor([&] { return kept && !host->keepingDecisions(); });
    const double madeAt = madeAtIn(disk.keptFile());
    // The move's copy, then its switch, as the storage operations make them.
    fs::copy(disk.root(), moved, fs::copy_options::recursive);
    ArchiveLocation::storeChosenRoot(*disk.defaults(), moved);
    host->carryDecisionsTo(*FolderBookmark::of(moved));
    host->configure(moved, false, {"/bin/cobaltmere"});
    waitFor([&] { return count(moved, "contact_override") == 1 && !fs::exists(disk.keptFile()); });
    EXPECT_EQ(renamedAt(moved), static_cast<std::int64_t>(madeAt));
    EXPECT_EQ(disk.openedForWriting(disk.root()), 1);
    disk.back();
    EXPECT_EQ(count(disk.root(), "contact_override"), 0);
}

// A copy standing where the archive was (another disk of its label at its mount point, or the
// owner's `cp -a` put back at its path) has the archive's id and path, not its place: it gets none
// of the archive's decisions, says it is a copy, and the archive takes them once it is back.
TEST(KeptForTheirOwnArchive, ACopyAtTheArchivesPathGetsNothingAndSaysItIsACopy) {
    DiskOfTheArchive disk;
    {
        auto host = disk.launch();
        waitFor([&] { return host->state().kind() == Kind::open; });
        keepARenameWhileAway(disk, *host);
    }
    const double madeAt = madeAtIn(disk.keptFile());
    fs::copy(disk.awayFolder(), disk.root(), fs::copy_options::recursive);
    {
        auto host = disk.launch();
        waitFor([&] {
            return host->state().kind() == Kind::open && host->unwrittenDecisions() == 0 && !host->keepingDecisions() &&
                   !host->state().message().empty();
        });
        EXPECT_EQ(disk.written(Decided::rename), 0) << "the copy took the archive's decision";
        EXPECT_EQ(host->state().message(), ArchiveHost::copyOfTheArchiveText({}, 1));
        ASSERT_TRUE(host->decisionsWaitingForTheOriginal());
        EXPECT_EQ(host->decisionsWaitingForTheOriginal()->second, 1u);
        EXPECT_EQ(keptIn(disk.keptFile())["decisions"].size(), 1u);
    }
    fs::remove_all(disk.root());
    disk.back();
    auto host = disk.launch();
    waitFor([&] { return disk.written(Decided::rename) == 1 && !fs::exists(disk.keptFile()); });
    EXPECT_EQ(renamedAt(disk.root()), static_cast<std::int64_t>(madeAt));
}

// The archive's folder renamed (or its disk mounted at another point) and chosen where it now is:
// it is the archive. What was kept for it is written there with its time, and nothing calls it
// a copy.
class TheArchiveAtAnotherPath : public ::testing::TestWithParam<Chosen> {};

TEST_P(TheArchiveAtAnotherPath, IsTheArchiveAndTakesWhatWasKeptForIt) {
    DiskOfTheArchive disk;
    auto host = disk.launch();
    waitFor([&] { return host->state().kind() == Kind::open; });
    const double madeAt = keepARenameWhileAway(disk, *host);

    const fs::path renamed = disk.awayFolder();
    ArchiveLocation::storeChosenRoot(*disk.defaults(), renamed);
    if (GetParam() == Chosen::inTheSameLaunch) {
        host->configure(renamed, false, {"/bin/cobaltmere"});
    } else {
        host.reset();
        host = disk.launchAt(renamed);
    }
    waitFor([&] {
        return host->state().kind() == Kind::open && count(renamed, "contact_override") == 1 &&
               !fs::exists(disk.keptFile());
    });
    EXPECT_EQ(renamedAt(renamed), static_cast<std::int64_t>(madeAt));
    EXPECT_EQ(host->state().message(), "");
    EXPECT_FALSE(host->decisionsWaitingForTheOriginal());
    EXPECT_EQ(host->decisionsWaitingForTheArchive(), 0u);
    host.reset();
    fs::rename(renamed, disk.root());
}

INSTANTIATE_TEST_SUITE_P(Ways, TheArchiveAtAnotherPath,
                         ::testing::Values(Chosen::inTheSameLaunch, Chosen::byTheNextLaunch), chosenName);

// A decision kept for a place whose file system cannot be compared with the root's (only a
// kernel's device number was known of it) is never guessed to be this archive's: it stays kept,
// and the owner is told why in plain words.
TEST(KeptForTheirOwnArchive, APlaceThatCannotBeToldIsSaidAndItsDecisionKept) {
    DiskOfTheArchive disk;
    {
        const nlohmann::json entry{{"kind", "rename"},
                                   {"address", "+15550001"},
                                   {"name", "Ann Example"},
                                   {"madeAt", 1'700'000'321.0},
                                   {"archiveID", disk.archiveID()},
                                   {"archiveRoot", disk.root().string()},
                                   {"place", {{"fileSystem", "kernel:4095:1048575"}, {"inode", 12}}},
                                   {"keptBy", "999999999-1-1"},
                                   {"keptAs", 1}};
        std::ofstream out(disk.keptFile());
        out << nlohmann::json{{"decisions", nlohmann::json::array({entry})}}.dump(2);
    }
    auto host = disk.launch();
    KeptSaid said(*host);
    waitFor([&] {
        return host->state().kind() == Kind::open && !said.said.empty() && host->unwrittenDecisions() == 0 &&
               !host->keepingDecisions();
    });
    EXPECT_EQ(said.said.front().toStdString(), ArchiveHost::placeUnknownText());
    EXPECT_EQ(disk.written(Decided::rename), 0) << "written into a place that could not be told";
    EXPECT_EQ(keptIn(disk.keptFile())["decisions"].size(), 1u);
    EXPECT_FALSE(host->decisionsWaitingForTheOriginal()) << "called a copy without knowing";
    waitFor([&] { return host->state().kind() == Kind::open && !host->state().message().empty(); });
    EXPECT_EQ(host->state().message(), ArchiveHost::placeUnknownLineText(1));
    // Storage says it under the folder, as the sidebar does.
    ToastCenter toasts;
    StorageOperationsModel storage(StorageOperationsModel::Host::of(*host, *disk.defaults()), toasts);
    EXPECT_EQ(storage.copyOfTheArchiveText().toStdString(), ArchiveHost::placeUnknownLineText(1));
}

// A hiding kept for the archive shows as hidden until it is written.
TEST(KeptForTheirOwnArchive, AKeptHidingIsShownAsItWillBe) {
    DiskOfTheArchive disk;
    auto host = disk.launch();
    waitFor([&] { return host->state().kind() == Kind::open; });
    EXPECT_FALSE(host->keptHiddenFromAssistants({disk.chat()}));
    disk.become(DiskState::folderRenamedAway);
    bool kept = false;
    disk.decide(*host, Decided::hide, [&](std::exception_ptr error) { kept = ArchiveHost::isKept(error); });
    waitFor([&] { return kept; });
    EXPECT_EQ(host->keptHiddenFromAssistants({disk.chat()}), std::optional<bool>(true));
    EXPECT_FALSE(host->keptHiddenFromAssistants({disk.chat() + 1000}));
    host.reset();
    disk.back();
}

}  // namespace
}  // namespace cobaltmere::app
