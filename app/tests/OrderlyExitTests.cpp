// Quitting while the archive is being moved: the move stops, and every decision the owner made
// meanwhile is written, in the order made, into the archive the next launch opens, within the
// exit's limits.
#include "AppTestEnvironment.h"

#include "App/ArchiveHost.h"
#include "App/ArchiveWriteGate.h"
#include "App/OrderlyExit.h"
#include "Archive/Archive.h"
#include "Archive/ArchiveMover.h"
#include "Storage/StorageOperationsModel.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Imports/ImportFlow.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::waitFor;

class FixedChooser final : public FolderChooser {
public:
    explicit FixedChooser(fs::path folder) : folder_(std::move(folder)) {}
    std::optional<fs::path> chooseFolder(QWidget*, const Request&) override { return folder_; }

private:
    fs::path folder_;
};

// How the fake copy answers a stop: at once (as the mover does), or not before the test ends.
enum class Copy { stopsWhenAsked, neverStops };

// The application as far as a quit during a move goes: a host over a small archive, with a
// door of its own, and storage operations whose copy runs until it is stopped.
class QuitDuringAMove : public ::testing::TestWithParam<Copy> {
protected:
    void SetUp() override {
        const auto chat = fixture_.addChat({.guid = "iMessage;-;+15550001"});
        fixture_.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
        fixture_.close();
        old_ = fixture_.root();
        settings_ = std::make_unique<SettingsStore>(elsewhere_.path() / "settings.json");
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        environment.refusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        environment.gate = &gate_;
        host_ = std::make_unique<ArchiveHost>(std::move(environment), ArchiveHost::Services{});
        host_->configure(old_, false, {"/bin/cobaltmere"});
        waitFor([&] { return host_->state().kind() == ArchiveHost::State::Kind::open; });

        StorageOperationsModel::Host operations = StorageOperationsModel::Host::of(*host_, *settings_);
        operations.placeRefusal = [](const fs::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        operations.holdWrites = [this](const fs::path& root) { return gate_.hold(root); };
        operations.copy = [this](const fs::path&, const fs::path&, const archive::ArchiveMover::Options& options) {
            copying_ = true;
            std::unique_lock lock(mutex_);
            if (GetParam() == Copy::stopsWhenAsked) {
                std::condition_variable_any().wait(lock, options.stop, [] { return false; });
            } else {
                released_.wait(lock, [&] { return testEnded_; });
            }
            throw archive::ArchiveMover::MoveError::cancelled();
            return archive::ArchiveMover::Result{};
        };
        host_->setStorage(std::make_unique<StorageOperationsModel>(std::move(operations), toasts_));
    }
    void TearDown() override {
        {
            const std::lock_guard lock(mutex_);
            testEnded_ = true;
        }
        released_.notify_all();
        if (host_ && host_->storage()) waitFor([&] { return !host_->storage()->running(); });
    }
    std::vector<std::string> overrideNames() const {
        auto archive = archive::Archive::open(old_, archive::Archive::Mode::readOnly, "0.0.0-test");
        std::vector<std::string> names;
        for (const auto& row : archive->connection.query("SELECT display_name FROM contact_override ORDER BY id")) {
            names.push_back(row.string("display_name").value_or(""));
        }
        archive->close();
        return names;
    }

    testsupport::FixtureArchive fixture_;
    testsupport::TempDirectory elsewhere_;
    fs::path old_;
    ArchiveWriteGate gate_;
    ToastCenter toasts_;
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<ArchiveHost> host_;
    std::atomic<bool> copying_{false};
    std::mutex mutex_;
    std::condition_variable released_;
    bool testEnded_ = false;
};

TEST_P(QuitDuringAMove, EveryHeldDecisionIsWrittenInOrderIntoTheOldFolderBeforeTheExit) {
    FixedChooser chooser(elsewhere_.path());
    host_->storage()->move(chooser, nullptr);
    waitFor([&] { return copying_.load() && gate_.isHeld(old_); });
    ASSERT_TRUE(host_->writesWaitForMove());

    // Three names set while the copy runs, one after another.
    int waitSigns = 0;
    QObject::connect(host_.get(), &ArchiveHost::decisionWaitsForMove, [&] { ++waitSigns; });
    std::vector<std::string> ended;
    const std::pair<const char*, const char*> renames[] = {
        {"+15550001", "Ann Example"}, {"+15550002", "Bo Example"}, {"+15550003", "Cy Example"}};
    for (const auto& [address, name] : renames) {
        host_->rename(address, std::string(name),
                      [&ended, name](std::exception_ptr error) { ended.push_back(error ? "failed" : name); });
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(ended.empty());
    EXPECT_EQ(waitSigns, 3);
    EXPECT_EQ(host_->unwrittenDecisions(), 3u);

    OrderlyExit::Limits limits;
    limits.move = 500ms;
    limits.decisions = testing::patience;
    const auto started = std::chrono::steady_clock::now();
    const bool inTime = OrderlyExit::finish(*host_, gate_, limits);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(inTime, GetParam() == Copy::stopsWhenAsked);
    EXPECT_EQ(host_->unwrittenDecisions(), 0u);
    EXPECT_EQ(overrideNames(), (std::vector<std::string>{"Ann Example", "Bo Example", "Cy Example"}));
    // Each caller hears back once the screens have the new name, a moment after the write.
    waitFor([&] { return ended.size() == 3; });
    EXPECT_EQ(ended, (std::vector<std::string>{"Ann Example", "Bo Example", "Cy Example"}));
    EXPECT_EQ(host_->root(), old_);
    EXPECT_FALSE(ArchiveLocation::chosenRoot(*settings_));
    // A move that never stops is not waited for past its limit.
    EXPECT_LT(took, limits.move + testing::patience);
}

INSTANTIATE_TEST_SUITE_P(Copies, QuitDuringAMove, ::testing::Values(Copy::stopsWhenAsked, Copy::neverStops),
                         [](const ::testing::TestParamInfo<Copy>& copy) {
                             return std::string(copy.param == Copy::stopsWhenAsked ? "StopsWhenAsked" : "NeverStops");
                         });

}  // namespace
}  // namespace cobaltmere::app
