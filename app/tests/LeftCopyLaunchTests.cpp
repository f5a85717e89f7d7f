// A copy a move left behind is remembered and removed at a later launch; the archive that launch
// opens, or any whole archive, is never what it removes. The next launch is built as the
// program's main builds it (the application before the launch sequence that chooses the folder),
// or is the program itself.
#include "AppTestEnvironment.h"
#include "ProbedProgram.h"

#include "App/AppDelegate.h"
#include "App/ArchiveHost.h"
#include "App/ArchiveWriteGate.h"
#include "App/CobaltmereApp.h"
#include "App/OrderlyExit.h"
#include "Archive/Archive.h"
#include "Archive/ArchiveMover.h"
#include "Archive/ArchiveVerifier.h"
#include "Archive/FileBlobIO.h"
#include "Storage/StorageOperationsModel.h"
#include "Support/ArchiveLocation.h"
#include "Support/CobaltmereStorage.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"
#include "Views/Imports/ImportFlow.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QThreadPool>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::waitFor;

constexpr const char* kLeftCopySetting = "storage.leftCopy";

// An archive of three messages, two of them with an attachment each.
void fillLeftCopyArchive(testsupport::FixtureArchive& fixture) {
    fixture.defaultImportID();
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001"});
    for (int index = 0; index < 3; ++index) {
        const std::string guid = "m" + std::to_string(index);
        const auto message = fixture.addMessage({.guid = guid, .chatID = chat, .date = 1'700'000'000.0 + index,
                                                 .sourceRowID = index + 1, .text = u"hello"});
        if (index == 0) continue;
        const std::string bytes = "the attachment of " + guid;
        const auto attachment = fixture.addAttachment({.guid = guid + "-file", .messageID = message,
                                                       .transferName = guid + ".txt", .uti = "public.plain-text",
                                                       .mimeType = "text/plain",
                                                       .totalBytes = static_cast<std::int64_t>(bytes.size())});
        fixture.linkBlob(attachment, fixture.storeBlob(bytes));
        fixture.addAttachmentState(attachment, "verified");
    }
    fixture.rebuildStats();
    fixture.close();
}

// The archive at `root` is whole: its database checks, every attachment file is there and
// right, and it holds its three messages and two attachments.
void expectArchiveWhole(const fs::path& root) {
    ASSERT_TRUE(fs::exists(root / "archive.sqlite")) << root << " lost its database";
    const auto archive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "0.0.0-test");
    archive::FileBlobIO io;
    const auto report = archive::ArchiveVerifier::verify(*archive, io);
    EXPECT_EQ(report.integrity, std::vector<std::string>{"ok"}) << root;
    EXPECT_TRUE(report.missing.empty()) << root;
    EXPECT_TRUE(report.mismatched.empty()) << root;
    EXPECT_EQ(report.blobsOK, 2) << root;
    EXPECT_EQ(archive->connection.scalarInt("SELECT count(*) FROM message"), 3) << root;
    EXPECT_EQ(archive->connection.scalarInt("SELECT count(*) FROM attachment"), 2) << root;
    archive->close();
}

class ChosenPlace final : public FolderChooser {
public:
    explicit ChosenPlace(fs::path folder) : folder_(std::move(folder)) {}
    std::optional<fs::path> chooseFolder(QWidget*, const Request&) override { return folder_; }

private:
    fs::path folder_;
};

// A launch in the settings suite `suite`, made as the program's main makes one: the delegate
// with its own host, then the application (which makes the storage operations), then the launch
// sequence that chooses the archive folder from the suite's settings.
struct LaunchAsMainDoes {
    explicit LaunchAsMainDoes(const std::string& suite)
        : arguments{"/bin/cobaltmere", "-cobaltmere.defaultsSuite", suite},
          redirect(CobaltmereStorage::redirect(arguments, "app.cobaltmere.Cobaltmere")),
          settings(CobaltmereStorage::resolvedDefaults(redirect, arguments)),
          app(delegate, *settings, CobaltmereApp::Options{.isTesting = true}) {
        delegate.applicationDidFinishLaunching(redirect, arguments, false);
    }
    ~LaunchAsMainDoes() {
        if (StorageOperationsModel* storage = host().storage()) waitFor([&] { return !storage->running(); });
        settings->flush();
    }
    ArchiveHost& host() { return delegate.archiveHost(); }
    StorageOperationsModel& storage() { return *host().storage(); }
    // The archive is open, and what the launch does about a copy left behind has been done.
    void settle() {
        waitFor([&] {
            const auto kind = host().state().kind();
            return kind != ArchiveHost::State::Kind::opening && kind != ArchiveHost::State::Kind::unconfigured;
        });
        waitFor([&] { return !settings->value(kLeftCopySetting); });
        ASSERT_TRUE(longWorkPool().waitForDone(static_cast<int>(testing::patience.count())));
        testing::deliverPosted();
    }

    std::vector<std::string> arguments;
    CobaltmereStorage::Redirect redirect;
    std::shared_ptr<SettingsStore> settings;
    AppDelegate delegate;
    CobaltmereApp app;
};

// The suite's settings choose `root` and remember `leftCopy` as a copy left behind.
void writeLeftCopySuite(const std::string& suite, const fs::path& root, const std::optional<fs::path>& leftCopy) {
    const std::vector<std::string> arguments{"/bin/cobaltmere", "-cobaltmere.defaultsSuite", suite};
    const auto settings =
        CobaltmereStorage::resolvedDefaults(CobaltmereStorage::redirect(arguments, "app.cobaltmere.Cobaltmere"), arguments);
    ArchiveLocation::storeChosenRoot(*settings, root);
    if (leftCopy) {
        settings->set(kLeftCopySetting, leftCopy->string());
    } else {
        settings->remove(kLeftCopySetting);
    }
    ASSERT_TRUE(settings->flush());
}

// Settings written by the version before, which remembered the archive it opens as a copy left
// behind (or a folder the owner filled again): the launch keeps the archive whole, forgets the
// record, and removes nothing there.
TEST(LeftCopyAtLaunch, ARecordNamingTheArchiveOpenedOrAWholeArchiveRemovesNothing) {
    struct Case {
        const char* name;
        bool leftCopyIsTheArchive;
    };
    for (const Case c : {Case{"TheArchiveOpened", true}, Case{"AnotherWholeArchive", false}}) {
        SCOPED_TRACE(c.name);
        testsupport::FixtureArchive opened;
        fillLeftCopyArchive(opened);
        testsupport::FixtureArchive other;
        fillLeftCopyArchive(other);
        const fs::path left = c.leftCopyIsTheArchive ? opened.root() : other.root();
        const std::string suite = std::string("left-copy-whole-") + c.name;
        ASSERT_NO_FATAL_FAILURE(writeLeftCopySuite(suite, opened.root(), left));
        {
            LaunchAsMainDoes launch(suite);
            ASSERT_NO_FATAL_FAILURE(launch.settle());
            EXPECT_EQ(launch.host().state().kind(), ArchiveHost::State::Kind::open);
            EXPECT_FALSE(launch.settings->value(kLeftCopySetting));
        }
        expectArchiveWhole(opened.root());
        expectArchiveWhole(other.root());
    }
}

// The archive chosen still holds a copy's unfinished mark (the process ended after a move
// switched to its copy, before the copy was marked finished) and is remembered as the copy left
// behind, by its own path or through a link to it. Built as main builds it, the application's
// storage operations come before the launch knows its archive: the left copy is looked at only
// once it does, and the archive stays whole.
TEST(LeftCopyAtLaunch, AMarkedFolderThatIsTheArchiveChosenIsNeverRemoved) {
    struct Case {
        const char* name;
        bool throughALink;
    };
    for (const Case c : {Case{"ItsOwnPath", false}, Case{"ThroughALink", true}}) {
        SCOPED_TRACE(c.name);
        testsupport::FixtureArchive fixture;
        fillLeftCopyArchive(fixture);
        std::ofstream(fixture.root() / archive::ArchiveMover::unfinishedCopyMark) << "";
        testsupport::TempDirectory elsewhere;
        fs::path left = fixture.root();
        if (c.throughALink) {
            left = elsewhere.path() / "Link";
            fs::create_directory_symlink(fixture.root(), left);
        }
        const std::string suite = std::string("left-copy-marked-chosen-") + c.name;
        ASSERT_NO_FATAL_FAILURE(writeLeftCopySuite(suite, fixture.root(), left));
        {
            LaunchAsMainDoes launch(suite);
            ASSERT_NO_FATAL_FAILURE(launch.settle());
            EXPECT_EQ(launch.host().root(), fixture.root());
            EXPECT_EQ(launch.host().state().kind(), ArchiveHost::State::Kind::open);
        }
        expectArchiveWhole(fixture.root());
    }
}

// A move whose copy could not be removed, the folder cleared by hand, a second move there that
// succeeds, then a relaunch: the archive in use, where the first copy was left, is whole.
TEST(LeftCopyAtLaunch, AFolderUsedAgainByASuccessfulMoveKeepsTheArchiveInUse) {
    testsupport::FixtureArchive fixture;
    fillLeftCopyArchive(fixture);
    testsupport::TempDirectory elsewhere;
    const fs::path place = elsewhere.path() / "P";
    fs::create_directories(place);
    const fs::path moved = place / ArchiveLocation::kArchiveFolderName;
    const std::string suite = "left-copy-used-again";
    ASSERT_NO_FATAL_FAILURE(writeLeftCopySuite(suite, fixture.root(), std::nullopt));
    {
        LaunchAsMainDoes launch(suite);
        ASSERT_NO_FATAL_FAILURE(launch.settle());
        // The first copy fails and cannot be removed (a busy or read-only share); later ones go.
        int copies = 0;
        StorageOperationsModel::Host operations = StorageOperationsModel::Host::of(launch.host(), *launch.settings);
        operations.copy = [&copies](const fs::path& from, const fs::path& to, const archive::ArchiveMover::Options& options) {
            auto copied = archive::ArchiveMover::copy(from, to, options);
            if (++copies == 1) {
                throw archive::ArchiveMover::MoveError::copyFailed("the share went away").withCopyLeftAt(to);
            }
            return copied;
        };
        launch.host().setStorage(std::make_unique<StorageOperationsModel>(std::move(operations), launch.delegate.toasts()));
        ChosenPlace chooser(place);
        launch.storage().move(chooser, nullptr);
        waitFor([&] { return !launch.storage().isMoving(); });
        ASSERT_TRUE(launch.storage().outcome());
        EXPECT_FALSE(launch.storage().outcome()->succeeded);
        ASSERT_EQ(launch.storage().host().rememberedLeftCopy(), moved);

        // The owner clears the folder and moves there again.
        fs::remove_all(moved);
        launch.storage().move(chooser, nullptr);
        waitFor([&] { return !launch.storage().isMoving(); });
        ASSERT_TRUE(launch.storage().outcome());
        ASSERT_TRUE(launch.storage().outcome()->succeeded) << launch.storage().outcome()->text.toStdString();
        EXPECT_EQ(launch.host().root(), moved);
        waitFor([&] { return launch.host().state().kind() == ArchiveHost::State::Kind::open; });
        EXPECT_FALSE(launch.storage().host().rememberedLeftCopy()) << "the folder used is still a copy to remove";
        ASSERT_TRUE(longWorkPool().waitForDone(static_cast<int>(testing::patience.count())));
        EXPECT_FALSE(archive::ArchiveMover::isUnfinishedCopy(moved)) << "the archive in use is marked unfinished";
    }

    {
        LaunchAsMainDoes next(suite);
        ASSERT_NO_FATAL_FAILURE(next.settle());
        EXPECT_EQ(next.host().root(), moved);
        EXPECT_EQ(next.host().state().kind(), ArchiveHost::State::Kind::open);
    }
    expectArchiveWhole(moved);
}

// A move stopped past the exit's limit while its worker still waits at the write gate (a write
// is inside), into a folder that holds an older archive the owner kept: the copy never began
// there, nothing is remembered as left, and the older archive is whole at the next launch.
TEST(LeftCopyAtLaunch, AMoveThatNeverBeganLeavesTheFolderItChoseAlone) {
    testsupport::FixtureArchive fixture;
    fillLeftCopyArchive(fixture);
    testsupport::FixtureArchive older;
    fillLeftCopyArchive(older);
    testsupport::TempDirectory elsewhere;
    const fs::path place = elsewhere.path() / "P";
    const fs::path kept = place / ArchiveLocation::kArchiveFolderName;
    fs::create_directories(place);
    fs::copy(older.root(), kept, fs::copy_options::recursive);
    const std::string suite = "left-copy-never-began";
    ASSERT_NO_FATAL_FAILURE(writeLeftCopySuite(suite, fixture.root(), std::nullopt));
    {
        LaunchAsMainDoes launch(suite);
        ASSERT_NO_FATAL_FAILURE(launch.settle());
        ArchiveWriteGate& gate = ArchiveWriteGate::shared();
        // A write is inside the door: the move's worker waits for it before it holds the door.
        auto inside = std::make_unique<ArchiveWriteGate::Pass>(gate.enter(fixture.root()));
        ChosenPlace chooser(place);
        launch.storage().move(chooser, nullptr);
        // Past the look at the folder: the copy's worker waits at the door.
        waitFor([&] { return launch.storage().running().has_value(); });
        ASSERT_TRUE(launch.storage().isMoving());
        OrderlyExit::Limits limits;
        limits.move = 300ms;
        limits.decisions = 300ms;
        EXPECT_FALSE(OrderlyExit::finish(launch.host(), gate, limits));
        EXPECT_FALSE(launch.storage().host().rememberedLeftCopy()) << "a copy that never began is remembered";
        launch.settings->flush();
        inside.reset();
    }
    {
        LaunchAsMainDoes next(suite);
        ASSERT_NO_FATAL_FAILURE(next.settle());
        EXPECT_EQ(next.host().root(), fixture.root());
    }
    expectArchiveWhole(kept);
    expectArchiveWhole(fixture.root());
}

// The first-run window's choice of a folder, and a move's old copy offered, forget a left copy
// they name or hold, which then is never removed.
TEST(LeftCopyAtLaunch, AFolderChosenOrOfferedForgetsTheLeftCopyItNamesOrHolds) {
    testsupport::FixtureArchive fixture;
    fillLeftCopyArchive(fixture);
    testsupport::TempDirectory elsewhere;
    const std::string suite = "left-copy-chosen";
    ASSERT_NO_FATAL_FAILURE(writeLeftCopySuite(suite, fixture.root(), std::nullopt));
    LaunchAsMainDoes launch(suite);
    ASSERT_NO_FATAL_FAILURE(launch.settle());
    const fs::path chosen = elsewhere.path() / "Chosen";
    for (const fs::path& left : {chosen, chosen / "inner"}) {
        SCOPED_TRACE(left.string());
        fs::create_directories(left);
        std::ofstream(left / archive::ArchiveMover::unfinishedCopyMark) << "";
        launch.settings->set(kLeftCopySetting, left.string());
        // As the first-run window points the application at the folder it made.
        launch.host().configure(chosen, launch.host().isProbe(), launch.arguments);
        EXPECT_FALSE(launch.settings->value(kLeftCopySetting));
    }
    EXPECT_TRUE(fs::exists(chosen / archive::ArchiveMover::unfinishedCopyMark));

    // An old copy a move left, offered for its checked deletion.
    const fs::path offered = elsewhere.path() / "Old";
    fs::create_directories(offered);
    launch.settings->set(kLeftCopySetting, offered.string());
    launch.storage().host().rememberOldCopies({offered}, {{offered, FolderBookmark::of(offered).value()}});
    StorageOperationsModel offering(StorageOperationsModel::Host::of(launch.host(), *launch.settings),
                                    launch.delegate.toasts());
    waitFor([&] { return offering.oldCopy() == offered; });
    EXPECT_FALSE(launch.settings->value(kLeftCopySetting));
    EXPECT_TRUE(fs::exists(offered));
}

// The real program, launched with settings that remember the archive it opens as a copy left
// behind: the archive is whole when it has ended, and the record is forgotten.
TEST(LeftCopyAtLaunch, TheRealProgramKeepsTheArchiveItOpensWhole) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    testing::ProbeFolders folders;
    testsupport::FixtureArchive fixture;
    fillLeftCopyArchive(fixture);
    const QString suite = QStringLiteral("left-copy-real-program");
    const fs::path settingsFile = folders.home / ".config" / "Cobaltmere" / (suite.toStdString() + ".json");
    {
        SettingsStore settings(settingsFile);
        ArchiveLocation::storeChosenRoot(settings, fixture.root());
        settings.set(kLeftCopySetting, fixture.root().string());
        ASSERT_TRUE(settings.flush());
    }
    const auto remembered = [&] {
        std::ifstream in(settingsFile, std::ios::binary);
        const nlohmann::json read = nlohmann::json::parse(in, nullptr, false);
        return !read.is_object() || read.contains(kLeftCopySetting);
    };
    ASSERT_TRUE(remembered());

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home,
                                   {QStringLiteral("-cobaltmere.defaultsSuite"), suite,
                                    QStringLiteral("-cobaltmere.openSettings"), QStringLiteral("storage")});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.holds([](const auto& report) { return testing::value(report, "state") == "open"; }))
        << program.output();
    EXPECT_EQ(fs::weakly_canonical(testing::value(program.now, "root").toStdString()), fs::weakly_canonical(fixture.root()));
    ASSERT_TRUE(testing::XDisplayDriver::waitUntil([&] { return !remembered(); },
                                                   static_cast<int>(testing::patience.count()), 50))
        << "the record was not forgotten\n" << program.output();
    ASSERT_TRUE(program.finish()) << program.output();
    expectArchiveWhole(fixture.root());
}

}  // namespace
}  // namespace cobaltmere::app
