// The owner's changes meet the archive's disk in every state it can be in: away (its folder gone,
// or another in its place), read-only, full, locked or silent. Each is written into the archive open
// now or refused at once in plain words, and nothing is kept for a disk that may not come back; only
// another program's lock is waited out, while the program runs. What earlier launches kept is
// written only where its place is proven to be the archive's, and listed for the owner otherwise.

#include "Agents/AgentAccessModel.h"
#include "App/ArchiveHost.h"
#include "App/ArchiveWriteGate.h"
#include "AppTestEnvironment.h"
#include "ArchiveRows.h"
#include "SilentDisk.h"

#include "Archive/Archive.h"
#include "Archive/ArchiveInfo.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "MCP/MCPTokenStore.h"
#include "MCP/tests/SocketClient.h"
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// What the owner is told of a change made on a disk in `disk` state at `root`.
std::string expectedWords(DiskState disk, const fs::path& root) {
    switch (disk) {
    case DiskState::readOnly: return "The archive cannot be written: its disk is read-only.";
    case DiskState::full: return "The archive cannot be written: its disk is full.";
    case DiskState::locked: return "The archive is busy with other work. This change is saved once the archive can be written.";
    case DiskState::awayOutsideRemovableRoots:
    case DiskState::awayUnderARemovableRoot:
    case DiskState::filesMovedOut:
        return ArchiveHost::diskNotConnectedNoticeText(root);
    case DiskState::folderRenamedAway: return ArchiveHost::folderMissingNoticeText(root);
    case DiskState::notAnswering: break;
    }
    return ArchiveHost::diskNotAnsweringText(root);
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
    // `gate`: the door its changes go through (the process's own when none).
    std::unique_ptr<ArchiveHost> launch(std::unique_ptr<LiveCaptureService> live = LiveCaptureService::none(),
                                        std::unique_ptr<AgentAccess> agents = AgentAccess::none(),
                                        ArchiveWriteGate* gate = nullptr) {
        return launchAt(root(), std::move(live), std::move(agents), gate);
    }
    std::unique_ptr<ArchiveHost> launchAt(const fs::path& at,
                                          std::unique_ptr<LiveCaptureService> live = LiveCaptureService::none(),
                                          std::unique_ptr<AgentAccess> agents = AgentAccess::none(),
                                          ArchiveWriteGate* gate = nullptr) {
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        // Long enough that a look at an answering disk never runs out on a busy machine.
        environment.probeLimit = 2s;
        environment.unwrittenDecisionsFile = keptFile();
        if (gate != nullptr) environment.gate = gate;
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
        services.agents = std::move(agents);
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

// What the assistant server is told of hidings not in the archive yet.
struct PendingHides {
    std::mutex mutex;
    std::set<std::int64_t> chats;
    std::set<std::int64_t> now() {
        const std::lock_guard lock(mutex);
        return chats;
    }
};

class ToldAgents final : public AgentAccess {
public:
    explicit ToldAgents(std::shared_ptr<PendingHides> told) : told_(std::move(told)) {}
    void archiveOpened(const std::shared_ptr<archive::ArchiveReader>&) override {}
    void archiveClosed() override {}
    void refreshHidden() override {}
    void setPendingHides(std::set<std::int64_t> chatIDs) override {
        const std::lock_guard lock(told_->mutex);
        told_->chats = std::move(chatIDs);
    }

private:
    std::shared_ptr<PendingHides> told_;
};

// What a change's caller was told: nothing (written), that it waits, or why it was refused.
struct Told {
    bool ended = false;
    std::exception_ptr error;
    ArchiveHost::Completion completion() {
        return [this](std::exception_ptr given) {
            error = given;
            ended = true;
        };
    }
    std::string text() const {
        if (!error) return "";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& said) {
            return said.what();
        }
    }
};

class ChangesAcrossDiskStates : public ::testing::TestWithParam<Case> {};

TEST_P(ChangesAcrossDiskStates, AreRefusedAtOnceWithTheirReasonOrWaitOnlyForAnotherProgramsLock) {
    const Case& given = GetParam();
    DiskOfTheArchive disk;
    const std::int64_t before = disk.written(given.decision);
    const auto told = std::make_shared<PendingHides>();
    {
        auto host = disk.launch(LiveCaptureService::none(), std::make_unique<ToldAgents>(told));
        waitFor([&] { return host->state().kind() == Kind::open; });
        disk.become(given.disk);
        Told ending;
        disk.decide(*host, given.decision, ending.completion());
        waitFor([&] { return ending.ended; });
        if (given.disk == DiskState::locked) {
            // Another program's lock is waited out: accepted, said, and tried again while the
            // program runs; a hiding is in force for assistants meanwhile.
            ASSERT_TRUE(ArchiveHost::waits(ending.error)) << ending.text();
            EXPECT_EQ(ending.text(), expectedWords(given.disk, disk.root()));
            waitFor([&] { return host->state().kind() == Kind::open && !host->state().message().empty(); });
            EXPECT_EQ(host->state().message(), "The archive is busy with other work. 1 change you made waits and is "
                                               "saved once the archive can be written.");
            if (given.decision == Decided::hide) {
                EXPECT_EQ(told->now(), std::set<std::int64_t>{disk.chat()});
            }
            disk.back();
            waitFor([&] { return disk.written(given.decision) == before + 1 && host->state().message().empty(); });
            EXPECT_EQ(told->now(), std::set<std::int64_t>{});
            return;
        }
        // Refused at once in plain words; what the owner sees stays as it was.
        ASSERT_TRUE(ending.error) << "written on a disk that cannot take it";
        EXPECT_FALSE(ArchiveHost::waits(ending.error)) << ending.text();
        std::string words = expectedWords(given.disk, disk.root());
        if (given.decision == Decided::hide) words += " Assistants can still read this conversation.";
        EXPECT_EQ(ending.text(), words);
        EXPECT_EQ(told->now(), std::set<std::int64_t>{}) << "a refused hiding is said to assistants";
        EXPECT_EQ(host->unwrittenDecisions(), 0u);
        if (isAway(given.disk)) {
            // The window shows the archive away, never its figures, and nothing is made there.
            waitFor([&] { return host->state().kind() == Kind::failed; });
            EXPECT_EQ(host->state().message(), awayPage(given.disk, disk.root()));
            EXPECT_FALSE(fs::exists(disk.root() / "archive.sqlite"));
            EXPECT_FALSE(fs::exists(disk.root() / "ARCHIVE_INFO.json"));
        }
        // Nothing is kept for a later launch, also past the program's end.
        bool keptAtTheEnd = true;
        host->keepUnwrittenDecisions([&](std::size_t kept, std::size_t) { keptAtTheEnd = kept > 0; });
        waitFor([&] { return !keptAtTheEnd && !host->keepingDecisions(); });
        EXPECT_FALSE(fs::exists(disk.keptFile())) << "a refused change was kept";
        disk.back();
    }
    EXPECT_EQ(disk.written(given.decision), before) << "written although refused";
    // The next launch writes nothing of it.
    auto host = disk.launch();
    waitFor([&] { return host->state().kind() == Kind::open; });
    EXPECT_EQ(disk.written(given.decision), before);
    EXPECT_TRUE(host->keptChanges().empty());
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

INSTANTIATE_TEST_SUITE_P(DiskStates, ChangesAcrossDiskStates, ::testing::ValuesIn(everyCase()), nameOf);

// A folder that takes the chosen one's place is never opened as a new archive: the launch says the
// disk is away, an import refuses to start one there, and a folder holding the same archive (by
// its id) under another inode is opened as a copy of it, which takes no change.
TEST(TheChosenFolder, AFolderInItsPlaceIsTheArchiveOnlyWhenItHoldsItAndACopyTakesNoChange) {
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
    // The same archive copied back under a new inode opens, said to be a copy.
    fs::remove(disk.root());
    fs::copy(disk.awayFolder(), disk.root(), fs::copy_options::recursive);
    auto host = disk.launch();
    waitFor([&] { return host->state().kind() == Kind::open; });
    EXPECT_EQ(host->state().message(), ArchiveHost::copyOfTheArchiveText());
    Told ending;
    disk.decide(*host, Decided::rename, ending.completion());
    waitFor([&] { return ending.ended; });
    EXPECT_EQ(ending.text(), ArchiveHost::copyOfTheArchiveText());
    EXPECT_EQ(disk.written(Decided::rename), 0);
}

// Live capture never writes into the chosen folder while its archive is away.
TEST(TheChosenFolder, LiveCaptureIsToldTheArchiveIsAwayOnlyWhileItIs) {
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

// A disk swapped in the archive's folder (the same folder, another archive in it) never takes the
// archive's change: it is told apart by its id when it is opened for the write, and refused.
TEST(TheChosenFolder, AnotherArchiveInTheSameFolderIsRefusedByItsIdAtTheWrite) {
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
    Told ending;
    disk.decide(*host, Decided::rename, ending.completion());
    waitFor([&] { return ending.ended && !host->keepingDecisions(); });
    EXPECT_FALSE(ArchiveHost::waits(ending.error));
    EXPECT_EQ(ending.text(), ArchiveHost::RenameError::otherArchive().what());
    EXPECT_EQ(count(disk.root(), "contact_override"), 0) << "another archive took the change";
    EXPECT_FALSE(fs::exists(disk.keptFile()));
    host.reset();
    for (const auto& entry : fs::directory_iterator(disk.root())) fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator(aside)) fs::rename(entry.path(), disk.root() / entry.path().filename());
    fs::remove(aside);
}

// One entry of the file of kept changes as the last version wrote it.
nlohmann::json keptEntry(nlohmann::json what, double madeAt) {
    what["madeAt"] = madeAt;
    what["keptBy"] = "999999999-1-1";
    what["keptAs"] = 1;
    return what;
}

// A file of kept changes as the last version wrote it: one made for the archive at its own place
// is written at the launch that opens it; one whose place is on another disk, one whose place was
// a FUSE mount as earlier versions named it (its number gone with the mount, the archive's own
// inode beside it), and one kept without a place, are listed for the owner (a kept hiding in force
// for assistants meanwhile). Save in This
// Archive writes one into the archive open; Discard lets one go; the file goes with the last.
TEST(KeptChanges, AreWrittenWhereTheirPlaceIsTheArchivesAndListedForTheOwnerOtherwise) {
    DiskOfTheArchive disk;
    {
        auto host = disk.launch();
        waitFor([&] { return host->state().kind() == Kind::open; });
    }
    const auto place = ArchivePlace::of(disk.root());
    ASSERT_TRUE(place);
    ArchivePlace elsewhere = *place;
    elsewhere.fileSystem = "uuid:0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
    elsewhere.fileSystemID = "ext4:1234abcd5678ef90";
    // Another disk is another mount of another device.
    elsewhere.mount += 1;
    elsewhere.device += 1;
    {
        nlohmann::json decisions = nlohmann::json::array();
        decisions.push_back(keptEntry({{"kind", "rename"}, {"address", "+15550001"}, {"name", "Ann Example"},
                                       {"archiveID", disk.archiveID()}, {"archiveRoot", disk.root().string()},
                                       {"place", place->toJSON()}},
                                      1'700'000'100));
        decisions.push_back(keptEntry({{"kind", "rename"}, {"address", "+15550001"}, {"name", "Bo Example"},
                                       {"archiveID", disk.archiveID()}, {"archiveRoot", disk.root().string()},
                                       {"place", elsewhere.toJSON()}},
                                      1'700'000'200));
        const nlohmann::json remounted{{"fileSystem", "kernel:0:61"}, {"inode", place->inode}, {"inside", place->inside}};
        decisions.push_back(keptEntry({{"kind", "rename"}, {"address", "+15550001"}, {"name", "Cy Example"},
                                       {"archiveID", disk.archiveID()}, {"archiveRoot", disk.root().string()},
                                       {"place", remounted}},
                                      1'700'000'250));
        decisions.push_back(keptEntry({{"kind", "hideFromAssistants"}, {"chatIDs", {disk.chat()}}, {"hidden", true}},
                                      1'700'000'300));
        std::ofstream(disk.keptFile()) << nlohmann::json{{"decisions", decisions}}.dump(2);
    }
    const auto told = std::make_shared<PendingHides>();
    auto host = disk.launch(LiveCaptureService::none(), std::make_unique<ToldAgents>(told));
    waitFor([&] { return host->state().kind() == Kind::open && disk.written(Decided::rename) == 1 &&
                         host->unwrittenDecisions() == 0 && host->keptChanges().size() == 3; });
    EXPECT_EQ(testing::overrideNamesIn(disk.root()), std::vector<std::string>{"Ann Example"});
    EXPECT_EQ(disk.written(Decided::hide), 0);
    const std::vector<KeptChange> listed = host->keptChanges();
    EXPECT_EQ(listed[0].what, "Name");
    EXPECT_EQ(listed[0].name, "Bo Example");
    EXPECT_EQ(listed[0].whom, "+15550001");
    EXPECT_EQ(listed[0].madeAt, archive::ArchiveDate(std::chrono::seconds(1'700'000'200)));
    EXPECT_EQ(listed[1].name, "Cy Example");
    EXPECT_EQ(listed[1].madeAt, archive::ArchiveDate(std::chrono::seconds(1'700'000'250)));
    EXPECT_EQ(listed[2].what, "A conversation hidden from assistants");
    EXPECT_EQ(host->state().message(), ArchiveHost::keptChangesText(3));
    // The hiding kept for this archive is in force for assistants while it waits for the owner.
    EXPECT_EQ(told->now(), std::set<std::int64_t>{disk.chat()});
    waitFor([&] { return keptIn(disk.keptFile())["decisions"].size() == 3u; });

    Told saved;
    host->saveKeptChange(listed[2].id, saved.completion());
    waitFor([&] { return saved.ended; });
    EXPECT_FALSE(saved.error) << saved.text();
    EXPECT_EQ(disk.written(Decided::hide), 1);
    host->discardKeptChange(listed[0].id);
    host->discardKeptChange(listed[1].id);
    EXPECT_TRUE(host->keptChanges().empty());
    waitFor([&] { return !fs::exists(disk.keptFile()); });
    EXPECT_EQ(testing::overrideNamesIn(disk.root()), std::vector<std::string>{"Ann Example"});
    EXPECT_EQ(host->state().message(), "");
    EXPECT_EQ(told->now(), std::set<std::int64_t>{});
}

// Hides the archive's one conversation while a move holds `gate`, runs `whileHeld` before the move
// ends (nothing written yet), then lets the move go: the hiding is written then.
void hideWhileAMoveHolds(ArchiveHost& host, ArchiveWriteGate& gate, const DiskOfTheArchive& disk,
                         const std::function<void()>& whileHeld) {
    auto hold = gate.hold(disk.root());
    Told ending;
    host.setHiddenFromAssistants({disk.chat()}, true, ending.completion());
    whileHeld();
    EXPECT_FALSE(ending.ended);
    EXPECT_EQ(disk.written(Decided::hide), 0);
    hold->release(std::nullopt);
    host.heldWritesGo();
    waitFor([&] { return ending.ended; });
    EXPECT_FALSE(ending.error) << ending.text();
    EXPECT_EQ(disk.written(Decided::hide), 1);
}

// A change made while a move holds the archive's writes waits for the move, said at once; a
// hiding among them is in force for assistants from that moment, before the move ends.
TEST(KeptChanges, AHidingMadeWhileAMoveHoldsTheWritesIsInForceForAssistantsAtOnce) {
    DiskOfTheArchive disk;
    ArchiveWriteGate gate;
    const auto told = std::make_shared<PendingHides>();
    const auto launched = disk.launch(LiveCaptureService::none(), std::make_unique<ToldAgents>(told), &gate);
    ArchiveHost& host = *launched;
    waitFor([&] { return host.state().kind() == Kind::open; });
    int waitsForMove = 0;
    QObject::connect(&host, &ArchiveHost::decisionWaitsForMove, [&] { ++waitsForMove; });
    hideWhileAMoveHolds(host, gate, disk, [&] {
        EXPECT_EQ(waitsForMove, 1);
        EXPECT_EQ(told->now(), std::set<std::int64_t>{disk.chat()});
        EXPECT_EQ(host.pendingHiddenFromAssistants({disk.chat()}), std::optional<bool>(true));
    });
    EXPECT_EQ(told->now(), std::set<std::int64_t>{});
}

// A real client of the assistant server, over HTTP: a conversation hidden while a move holds the
// archive's writes is gone from list_conversations and search_messages at once, before the move
// ends and the hiding is written, and stays gone after.
TEST(KeptChanges, AnAssistantNeitherListsNorFindsAConversationHiddenWhileAMoveHoldsTheWrites) {
    DiskOfTheArchive disk;
    const std::uint16_t port = mcp::testing::unusedPort();
    disk.defaults()->set("agents.mcpEnabled", true);
    disk.defaults()->set("agents.mcpPort", static_cast<int>(port));
    const auto tokens = std::make_shared<mcp::MemoryMCPTokenStore>();
    AgentAccessModel::Dependencies dependencies;
    dependencies.defaults = disk.defaults();
    dependencies.tokens = tokens;
    auto agents = std::make_unique<AgentAccessModel>(std::move(dependencies));
    AgentAccessModel& model = *agents;
    ArchiveWriteGate gate;
    const auto launched = disk.launch(LiveCaptureService::none(), std::move(agents), &gate);
    ArchiveHost& host = *launched;
    waitFor([&] { return host.state().kind() == Kind::open && model.status().kind == AgentAccessModel::Status::Kind::running; });
    std::optional<std::optional<mcp::MCPConnection>> added;
    model.addConnection("Laptop", {mcp::MCPScope::messageText}, [&](std::optional<mcp::MCPConnection> made) { added = made; });
    waitFor([&] { return added.has_value(); });
    ASSERT_TRUE(*added);
    const std::optional<std::string> token = tokens->load((*added)->account());
    ASSERT_TRUE(token);
    // One tool call as an assistant makes it; the body of the answer.
    const auto call = [&](const std::string& tool, const std::string& arguments) {
        const std::string response = mcp::testing::toolCall(port, *token, tool, arguments);
        EXPECT_EQ(mcp::testing::statusOf(response), 200) << response;
        return mcp::testing::bodyOf(response);
    };
    const auto listed = [&] { return call("list_conversations", "{}").find(R"("total":1)") != std::string::npos; };
    // A hit names its message; the query itself is echoed either way.
    const auto found = [&] {
        return call("search_messages", R"({"query":"hello"})").find(R"("message_id":)") != std::string::npos;
    };
    ASSERT_TRUE(listed()) << call("list_conversations", "{}");
    ASSERT_TRUE(found());

    hideWhileAMoveHolds(host, gate, disk, [&] {
        EXPECT_FALSE(listed()) << call("list_conversations", "{}");
        EXPECT_FALSE(found()) << call("search_messages", R"({"query":"hello"})");
    });
    EXPECT_FALSE(listed());
    EXPECT_FALSE(found());
}

}  // namespace
}  // namespace cobaltmere::app
