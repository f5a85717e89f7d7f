/*
 * Checks the storage pane's work: the sentences it says, the runner that does one job at a time,
 * and the file work behind verifying, rebuilding, compacting, moving and measuring an archive.
 * Texts are compared whole, first for hand-made errors, then as the outcomes of real runs. The
 * runner is driven through a fake host whose lambdas read a test's own fields. Jobs run on workers
 * and their results come back to the GUI thread, so a test starts a job, waits until a change is
 * counted or the model is idle, and only then looks at outcome, toast and reopen count. Later
 * tests put a real fixture archive behind the same fake, and one uses a real ArchiveHost.
 */
#include "AppTestEnvironment.h"
#include "ArchiveRows.h"

#include "App/ArchiveHost.h"
#include "Archive/Archive.h"
#include "Archive/ArchiveError.h"
#include "Archive/ArchiveInfo.h"
#include "Archive/ArchiveLayout.h"
#include "Archive/Search/FullTextRow.h"
#include "Importer/ImportError.h"
#include "Importer/ImportLock.h"
#include "SQLiteKit/SQLiteError.h"
#include "Storage/ArchiveSizes.h"
#include "Storage/StorageOperationsModel.h"
#include "Support/BackgroundRead.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Imports/ImportFlow.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLabel>
#include <QThread>
#include <QThreadPool>

#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <numeric>
#include <optional>
#include <utility>
#include <system_error>
#include <thread>

namespace cobaltmere::app {
namespace {

using testsupport::FixtureArchive;
using testsupport::TempDirectory;
using Report = archive::ArchiveVerifier::Report;

// Wraps the report as an exception pointer, the one form StorageText::describe takes, so a failed
// verify is worded by the same call as any other failure.
std::exception_ptr failureOf(const Report& report) { return std::make_exception_ptr(StorageVerificationError(report)); }

// Only the counts matter to the sentence, so each mismatched entry has the same filler values.
// reportWith(2, 1, {"ok"}) gives two equal mismatches and one missing file, "c0".
Report reportWith(int mismatched, int missing, std::vector<std::string> integrity) {
    Report report;
    for (int index = 0; index < mismatched; ++index) report.mismatched.push_back({"a", "b", 1, 2});
    for (int index = 0; index < missing; ++index) report.missing.push_back("c" + std::to_string(index));
    report.integrity = std::move(integrity);
    return report;
}

TEST(StorageText, VerifyOutcomes) {
    Report clean;
    clean.blobsOK = 1234;
    // Sizes are said in decimal units: 5,600,000,000 bytes is 5.6 GB here, where units of 1024
    // would give about 5.2.
    clean.bytesChecked = 5'600'000'000;
    clean.integrity = {"ok"};
    EXPECT_EQ(StorageText::verified(clean).toStdString(),
              "Archive verified: 1,234 attachment files match their fingerprints (5.6 GB), and the database is intact.");
    // Starts with the full stop because it closes the list of findings, whichever of them come
    // before it.
    const std::string tail = ". Nothing was changed. Keep your backups, and see Help, Troubleshooting.";
    const struct {
        Report report;
        std::string expected;
    } cases[] = {
        {reportWith(2, 0, {"ok"}), "The archive did not verify: attachment files not matching their fingerprints: 2" + tail},
        {reportWith(2, 1, {"ok"}),
         "The archive did not verify: attachment files not matching their fingerprints: 2, attachment files missing: 1" +
             tail},
        {reportWith(0, 0, {"one", "two", "three", "four", "five"}),
         "The archive did not verify: the database check reported one; two; three" + tail},
    };
    // An integrity list of just "ok" adds nothing to the sentence, and a kind of damage with a
    // count of zero is left out. Of five database findings only the first three are said, so a
    // badly damaged database cannot flood the line.
    for (const auto& each : cases) EXPECT_EQ(StorageText::describe(failureOf(each.report)).toStdString(), each.expected);
}

// Walks the branches of the summary: nothing examined, nothing gained, some gained with some left,
// and some gained with none left, where the last sentence drops out. The rows with 2 and 1 left
// differ only in grammar, "messages keep their" against "message keeps its".
TEST(StorageText, BodyRebuildSummaries) {
    const struct {
        int examined, appended, still;
        const char* expected;
    } cases[] = {
        {0, 0, 0, "No message needed rebuilding: every archived message body can be read."},
        {1, 0, 1,
         "None of the 1 unreadable message can be read yet. Their original bytes stay in the archive for a later version "
         "of Cobaltmere."},
        {5, 3, 2,
         "Bodies rebuilt: 3 of 5 unreadable messages can be read now and were added as new versions. 2 messages still "
         "cannot be read and keep their original bytes."},
        {4, 3, 1,
         "Bodies rebuilt: 3 of 4 unreadable messages can be read now and were added as new versions. 1 message still "
         "cannot be read and keeps its original bytes."},
        {1500, 1234, 0, "Bodies rebuilt: 1234 of 1,500 unreadable messages can be read now and were added as new versions."},
    };
    for (const auto& each : cases) {
        archive::BodyRebuild rebuild;
        rebuild.examined = each.examined;
        rebuild.appended = each.appended;
        rebuild.stillUndecodable = each.still;
        EXPECT_EQ(StorageText::bodyRebuildSummary(rebuild).toStdString(), each.expected);
    }
}

TEST(StorageText, OtherOutcomesAndFailures) {
    EXPECT_EQ(StorageText::compacted(2'500'000, 1'200'000).toStdString(),
              "Database compacted from 2.5 MB to 1.2 MB, and it checks out.");
    // One and many are both tried because the noun changes with the count: "version" for 1,
    // "versions" for 12,345.
    EXPECT_EQ(StorageText::indexRebuilt(1).toStdString(), "Search index rebuilt: 1 message version indexed.");
    EXPECT_EQ(StorageText::indexRebuilt(12345).toStdString(), "Search index rebuilt: 12,345 message versions indexed.");
    EXPECT_EQ(StorageText::describe(std::make_exception_ptr(importer::ImportError::importAlreadyRunning())).toStdString(),
              "an import is writing to the archive; try again when it finishes");
    EXPECT_EQ(StorageText::describe(std::make_exception_ptr(importer::ImportError::archiveNotWritable())).toStdString(),
              "the archive is open read-only, so the import cannot write to it");
    // notMoved puts the described error between a fixed opening and a fixed assurance that the
    // archive is unchanged, so the error's own words must read well in the middle of a sentence.
    EXPECT_EQ(StorageText::notMoved(std::make_exception_ptr(archive::ArchiveMover::MoveError::destinationInsideSource()))
                  .toStdString(),
              "The archive was not moved: the new location is inside the archive itself. It is still where it was, "
              "unchanged.");
    EXPECT_EQ(StorageText::notMoved(std::make_exception_ptr(
                                        archive::ArchiveMover::MoveError::destinationNotEmpty("/x/Cobaltmere Archive")))
                  .toStdString(),
              "The archive was not moved: the folder /x/Cobaltmere Archive is not empty. It is still where it was, "
              "unchanged.");
}

// A library's failure that reaches the outcome line (a deletion the file system refused, a
// database SQLite found full) is said in the program's words, never in the library's.
TEST(StorageText, ALibrarysFailureIsSaidInPlainWords) {
    namespace fs = std::filesystem;
    // A fixed home, handed in rather than read from the environment, keeps the shortened paths the
    // same whoever runs the tests.
    const fs::path home = "/home/al";
    // The third error carries the library's raw text as its cause. The expected sentence has none
    // of it: the cause travels with the error but is not shown to the owner.
    const struct {
        const char* name;
        std::exception_ptr error;
        const char* shown;
    } cases[] = {
        {"DeletionRefused",
         std::make_exception_ptr(fs::filesystem_error("cannot remove all", "/home/al/Old/archive.sqlite",
                                                      std::make_error_code(std::errc::permission_denied))),
         "Cobaltmere may not write in ~/Old/archive.sqlite; choose a folder you own"},
        {"DatabaseFull", std::make_exception_ptr(sqlitekit::SQLiteError(13, 13, "database or disk is full")),
         "the disk that holds the archive's folder is full; make room on it, or choose a folder on another disk"},
        {"MovedCopyFailed",
         std::make_exception_ptr(archive::ArchiveMover::MoveError::copyFailed(
                                     "Cobaltmere may not write in /home/al/Disk/Cobaltmere Archive; choose a folder you own")
                                     .withCause("filesystem error: cannot create directories: Operation not permitted "
                                                "[/home/al/Disk/Cobaltmere Archive/attachments/sha256/5f/75]")),
         "the copy failed: Cobaltmere may not write in ~/Disk/Cobaltmere Archive; choose a folder you own"},
    };
    for (const auto& each : cases) {
        // Describing comes first and shortening second, because the path only becomes part of the
        // text once the error has been put into words.
        EXPECT_EQ(StorageText::tildePaths(StorageText::describe(each.error), home).toStdString(), each.shown)
            << each.name;
    }
    // Index 2 is the MovedCopyFailed row, so a row added before it would change what is tested
    // here. This form of notMoved takes the home itself and shortens the path on its own.
    EXPECT_EQ(StorageText::notMoved(cases[2].error, home).toStdString(),
              "The archive was not moved: the copy failed: Cobaltmere may not write in ~/Disk/Cobaltmere Archive; choose "
              "a folder you own. It is still where it was, unchanged.");
}

// ---- the runner, with fake work

class FakeChooser final : public FolderChooser {
public:
    // Left empty, it stands for a dialog closed without a choice; set, it is the folder the owner
    // picked.
    std::optional<std::filesystem::path> answer;
    // Keeps each request, so a test can check the title, the message and the start folder without
    // showing a dialog.
    std::vector<Request> asked;
    std::optional<std::filesystem::path> chooseFolder(QWidget*, const Request& request) override {
        asked.push_back(request);
        return answer;
    }
};

// Stands in for the program around the model. The lambdas made by host() point back to this
// object, so it has to outlive the model and what the model still runs. Most fields are read at
// the moment of a call and may be changed in the middle of a test; placeSleepsMs and probeLimit
// are copied by host() and have to be set before it.
struct FakeHost {
    std::optional<std::filesystem::path> root = std::filesystem::path("/nowhere/archive");
    bool open = true;
    bool importing = false;
    bool capturing = false;
    int reopens = 0;
    std::vector<std::filesystem::path> remembered;
    // Atomic because bookmarks are taken on workers while the test's own thread reads the count.
    std::atomic<int> bookmarks = 0;
    std::atomic<int> bookmarksOnTheGUIThread = 0;
    std::vector<std::filesystem::path> switchedTo;
    std::optional<ArchiveLocation::Refusal> placeRefusal;
    // The look at a picked folder sleeps this long, as on a disk that hangs, and then answers
    // nothing of this fake, which may have gone by then.
    int placeSleepsMs = 0;
    std::chrono::milliseconds probeLimit = ArchiveLocation::kProbeLimit;
    // Calls its continuation at once, so a run that reopens the archive can end without waiting
    // for anything. Kept as a function object so that a test may put a slower one in its place.
    std::function<void(std::function<void()>)> reopen = [this](std::function<void()> then) {
        ++reopens;
        then();
    };

    StorageOperationsModel::Host host() {
        StorageOperationsModel::Host made;
        made.root = [this] { return root; };
        made.isOpen = [this] { return open; };
        made.importRunning = [this] { return importing; };
        made.captureRunning = [this] { return capturing; };
        made.reopen = [this](std::function<void()> then) { reopen(std::move(then)); };
        // Runs the real check of ArchiveHost with a look at the place that finds nothing wrong, so
        // the answer depends on what really lies in the folder.
        made.writeRefusal = [](const std::filesystem::path& at) {
            return ArchiveHost::writeRefusal(at, [](const std::filesystem::path&) { return std::nullopt; });
        };
        // The sleep is captured by value and its branch returns without using `this`. A look that
        // wakes after the model gave up on it may find the fake destroyed.
        made.placeRefusal = [this, sleeps = placeSleepsMs](const std::filesystem::path&) {
            if (sleeps > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(sleeps));
                return std::optional<ArchiveLocation::Refusal>();
            }
            return placeRefusal;
        };
        made.probeLimit = probeLimit;
        made.remember = [this](const FolderBookmark& at) { remembered.push_back(at.path); };
        // Every bookmark is taken off the GUI thread: a move's folders lie on disks that may hang.
        made.bookmark = [this](const std::filesystem::path& folder) {
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) ++bookmarksOnTheGUIThread;
            ++bookmarks;
            return FolderBookmark::of(folder);
        };
        // Changes the root as the real host would, so that work done after a move, such as
        // deleting the old copy, sees the new folder as the current archive.
        made.switchTo = [this](const FolderBookmark& at) {
            switchedTo.push_back(at.path);
            root = at.path;
        };
        made.home = "/home/owner";
        return made;
    }
};

// Runs made-up jobs through a real model and counts what comes out of them. The model is given the
// fake and the toast centre, so both are declared before it: members are built in that order and
// destroyed in reverse, which leaves the model nothing dangling.
class StorageRunner : public ::testing::Test {
protected:
    StorageRunner() : model_(fake_.host(), toasts_) {
        model_.onChange = [this] {
            ++changes_;
            // Notes how often the archive had been reopened when the change was announced. A 1
            // here shows that the reopening came before the change, which a count taken at the end
            // of the test could not.
            reopensAtChange_.push_back(fake_.reopens);
        };
        QObject::connect(&toasts_, &ToastCenter::currentChanged, [this] { toastTexts_.push_back(toasts_.current()->text); });
    }
    // Meant for the first run of a test. changes_ does not go back to zero, so after a second run
    // it is the exact count that has to be awaited, as in `changes_ == 2`.
    void waitUntilEnded() {
        testing::waitFor([this] { return !model_.running() && changes_ > 0; });
    }

    FakeHost fake_;
    ToastCenter toasts_;
    StorageOperationsModel model_;
    int changes_ = 0;
    std::vector<int> reopensAtChange_;
    std::vector<QString> toastTexts_;
};

// The job spins until `release` is set, so the test can look at a run that is surely still going.
TEST_F(StorageRunner, ASuccessfulWriteEndsWithOutcomeToastReopenAndOneChange) {
    std::atomic<bool> release{false};
    model_.perform(QStringLiteral("Working…"), true, [&release](const auto& report) {
        report(1, 4);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return QStringLiteral("Done well.");
    });
    ASSERT_TRUE(model_.running());
    EXPECT_EQ(model_.running()->title, "Working…");
    EXPECT_FALSE(model_.canOperate());
    // The report is made on a worker and reaches the model later, so the total of 4 has to be
    // waited for.
    testing::waitFor([this] { return model_.running() && model_.running()->total == 4; });

    // A second request while one runs changes nothing.
    bool secondRan = false;
    // The model takes one job at a time and drops a second request instead of queueing it.
    model_.perform(QStringLiteral("Second"), false, [&secondRan](const auto&) {
        secondRan = true;
        return QStringLiteral("second");
    });
    EXPECT_EQ(model_.running()->title, "Working…");

    release = true;
    waitUntilEnded();
    // Gives a second job or a second change the time to show itself; without the pause the checks
    // below could pass just before it came.
    testing::letTimersRun(std::chrono::milliseconds(20));
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(model_.outcome(), (StorageOperationsModel::Outcome{true, "Done well."}));
    EXPECT_EQ(toastTexts_, std::vector<QString>{"Done well."});
    EXPECT_EQ(toasts_.current()->seconds, 3);
    EXPECT_EQ(changes_, 1);
    // One change, and the archive was already reopened when it came. Whoever redraws on onChange
    // can therefore read the archive at once.
    EXPECT_EQ(reopensAtChange_, std::vector<int>{1});
    EXPECT_TRUE(model_.canOperate());
}

// The second argument of perform says whether the job writes. A writing job has the archive
// reopened even when it throws, since it may have stopped halfway; a reading job leaves the open
// archive alone.
TEST_F(StorageRunner, AFailureReopensWithoutAToastAndAReadOnlyOneDoesNotReopen) {
    model_.perform(QStringLiteral("Working…"), true, [](const auto&) -> QString {
        throw importer::ImportError::importAlreadyRunning();
    });
    waitUntilEnded();
    EXPECT_EQ(model_.outcome(),
              (StorageOperationsModel::Outcome{false, "an import is writing to the archive; try again when it finishes"}));
    EXPECT_TRUE(toastTexts_.empty());
    EXPECT_EQ(fake_.reopens, 1);
    EXPECT_EQ(changes_, 1);

    model_.perform(QStringLiteral("Reading…"), false, [](const auto&) { return QStringLiteral("read"); });
    testing::waitFor([this] { return changes_ == 2; });
    // Still the one reopening of the failed write before it.
    EXPECT_EQ(fake_.reopens, 1);
    EXPECT_EQ(toastTexts_, std::vector<QString>{"read"});
}

TEST_F(StorageRunner, ButtonsWaitForAnImportAndAnOpenArchive) {
    EXPECT_TRUE(model_.canOperate());
    fake_.importing = true;
    EXPECT_FALSE(model_.canOperate());
    // A running import blocks the deletion of an old copy as well as the other operations.
    EXPECT_FALSE(model_.canDeleteOldCopy());
    fake_.importing = false;
    fake_.open = false;
    EXPECT_FALSE(model_.canOperate());
    // Deleting the old copy does not need the archive to be open, unlike the other operations.
    EXPECT_TRUE(model_.canDeleteOldCopy());
    fake_.open = true;
    fake_.capturing = true;
    EXPECT_TRUE(model_.canOperate());
    // A capture pass stops only the move. The other buttons stay usable while it runs.
    EXPECT_FALSE(model_.canMove());
}

TEST_F(StorageRunner, AReportAfterItsOutcomeIsDropped) {
    StorageOperationsModel::Reporter kept;
    model_.perform(QStringLiteral("Working…"), false, [&kept](const auto& report) {
        // Copies the reporter out of its job, so it can be called after the job has ended, as a
        // late thread would.
        kept = report;
        return QStringLiteral("ok");
    });
    waitUntilEnded();
    // A report that comes after the outcome (a worker's straggler) would bring back a progress
    // block nothing clears, and with it every button disabled.
    std::thread([&kept] { kept(3, 4); }).join();
    // The join above makes sure the late report has been sent, so delivering what is posted shows
    // whether the model drops it.
    testing::deliverPosted();
    EXPECT_FALSE(model_.running());
    EXPECT_TRUE(model_.canOperate());

    // Nor does it touch the next run's progress.
    std::atomic<bool> release{false};
    model_.perform(QStringLiteral("Next…"), false, [&release](const auto&) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return QStringLiteral("next");
    });
    // The kept reporter belongs to the first run. Its 3 of 4 must not show up under the title of
    // the second, whose figures stay at 0 of 0.
    std::thread([&kept] { kept(3, 4); }).join();
    testing::deliverPosted();
    EXPECT_EQ(model_.running(), (StorageOperationsModel::Running{"Next…", 0, 0}));
    release = true;
    testing::waitFor([this] { return changes_ == 2; });
}

// Of 2,001 reports only some need to arrive, as the model thins them, so the test asks for their
// order and not their number.
TEST_F(StorageRunner, ReportsArriveInOrderBeforeTheOutcome) {
    std::vector<StorageOperationsModel::Running> seen;
    QObject::connect(&model_, &StorageOperationsModel::changed, [&] {
        if (model_.running()) seen.push_back(*model_.running());
    });
    model_.perform(QStringLiteral("Counting…"), false, [](const auto& report) {
        for (int done = 0; done <= 2000; ++done) report(done, 2000);
        return QStringLiteral("counted");
    });
    waitUntilEnded();
    ASSERT_FALSE(seen.empty());
    // Equal neighbours are allowed, because the signal may fire again without new figures.
    for (std::size_t index = 1; index < seen.size(); ++index) EXPECT_LE(seen[index - 1].done, seen[index].done);
    EXPECT_FALSE(model_.running());
}

// The Move Archive dialog says, where the owner reads it before choosing, that the archive goes
// into a "Cobaltmere Archive" folder of the folder chosen: a line above the folders, not a hover
// text nobody sees.
TEST_F(StorageRunner, TheMoveDialogShowsWhatFolderItMakes) {
    // With no answer set the move ends right after asking, which is enough to get the real request
    // the dialog is then built from.
    FakeChooser chooser;
    model_.move(chooser, nullptr);
    ASSERT_EQ(chooser.asked.size(), 1u);
    const QString sentence =
        QStringLiteral("Cobaltmere copies the archive into a \u201CCobaltmere Archive\u201D folder here, on this computer "
                       "or an external drive. Not a folder a cloud service syncs.");
    EXPECT_EQ(chooser.asked[0].message, sentence);

    testsupport::TempDirectory home;
    const auto dialog = FolderChooser::dialog(nullptr, chooser.asked[0], home.path());
    dialog->resize(640, 420);
    dialog->show();
    const auto* message = dialog->findChild<QLabel*>(QStringLiteral("folderChooserMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), sentence);
    EXPECT_TRUE(message->isVisible());
    EXPECT_TRUE(dialog->toolTip().isEmpty());
    // Above the folders, and wide enough to be read whole.
    const auto* folders = dialog->findChild<QAbstractItemView*>();
    ASSERT_NE(folders, nullptr);
    // Both positions are mapped to the dialog first, since a widget's own coordinates are relative
    // to its parent and the two may have different parents.
    EXPECT_LT(message->mapTo(dialog.get(), QPoint(0, 0)).y(), folders->mapTo(dialog.get(), QPoint(0, 0)).y());
    // For a label that wraps, the height needed depends on the width it was given. A smaller
    // height would cut off the last line.
    EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    testing::writeSnapshots(*dialog, QSize(640, 420), "move-archive-dialog");
    dialog->close();
}

// Reports faster than the bar can show are thinned, but never the ones that say where a phase
// ended: its last before the next label, and done reaching total.
TEST_F(StorageRunner, TheLastReportOfAPhaseArrivesDespiteTheThrottle) {
    using Running = StorageOperationsModel::Running;
    std::vector<Running> seen;
    QObject::connect(&model_, &StorageOperationsModel::changed, [&] {
        // Neighbouring equal states are folded into one, because the signal may come again with
        // nothing new. The count at the end relies on this.
        if (model_.running() && (seen.empty() || seen.back() != *model_.running())) seen.push_back(*model_.running());
    });
    std::atomic<bool> release{false};
    model_.perform(QStringLiteral("Counting…"), false, [&release](const auto& report) {
        // The loops end phases in different ways. The first reaches its total, 500 of 500. The
        // second stops at 300 of 1000, so only the next label shows that this was its last report.
        // The third has no total at all.
        for (int done = 1; done <= 500; ++done) report(done, 500);
        for (int done = 1; done <= 300; ++done) report(QStringLiteral("Second…"), done, 1000);
        for (int done = 1; done <= 300; ++done) report(QStringLiteral("Third…"), done, 0);
        report(QStringLiteral("Fourth…"), 7, 9);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return QStringLiteral("counted");
    });
    // The job is still spinning here, so the last report has to arrive on its own and not because
    // the run ended.
    testing::waitFor([&] { return !seen.empty() && seen.back() == Running{"Fourth…", 7, 9}; });
    const auto has = [&](const Running& figures) { return std::find(seen.begin(), seen.end(), figures) != seen.end(); };
    EXPECT_TRUE(has({"Counting…", 500, 500}));
    EXPECT_TRUE(has({"Second…", 300, 1000}));
    // A phase without a total is one indeterminate bar, however far it counts.
    EXPECT_TRUE(has({"Third…", 0, 0}));
    // Its 300 reports would differ only in a count the bar cannot show, so they come through as a
    // single state.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Running& figures) { return figures.title == "Third…"; }),
              1);
    release = true;
    waitUntilEnded();
}

TEST_F(StorageRunner, AMoveRefusedOrCancelledCopiesNothing) {
    FakeChooser chooser;
    model_.move(chooser, nullptr);
    ASSERT_EQ(chooser.asked.size(), 1u);
    EXPECT_EQ(chooser.asked[0].title, "Move Archive");
    EXPECT_EQ(chooser.asked[0].prompt, "Move Here");
    EXPECT_FALSE(chooser.asked[0].message.contains(QStringLiteral("Mac")));
    // Closing the dialog is no failure: nothing is said and nothing starts.
    EXPECT_FALSE(model_.outcome());
    EXPECT_FALSE(model_.running());

    chooser.answer = "/media/owner/Disk";
    for (const auto& refusal :
         {ArchiveLocation::Refusal::notWritable(), ArchiveLocation::Refusal::volumeNotMounted(),
          ArchiveLocation::Refusal::syncedFolder("Dropbox")}) {
        // Read by the look at the folder when it runs, so it is set before the move starts and
        // changed only after the model is idle again.
        fake_.placeRefusal = refusal;
        model_.move(chooser, nullptr);
        // The folder is looked at on a worker.
        testing::waitFor([&] { return !model_.isBusy(); });
        // running() stands for visible progress and stays empty while a folder is only looked at;
        // isBusy covers that time.
        EXPECT_FALSE(model_.running());
        EXPECT_EQ(model_.outcome(), (StorageOperationsModel::Outcome{false, linuxWording(QString::fromStdString(refusal.description()))}));
    }
    testing::letTimersRun(std::chrono::milliseconds(10));
    // A refusal at this stage sets the outcome but does not call onChange, as nothing was done to
    // the archive. That is why this test waits on isBusy and not on changes_.
    EXPECT_EQ(changes_, 0);
    EXPECT_TRUE(toastTexts_.empty());
}

// A folder picked on a disk that hangs: the window goes on at once, nothing is copied, and once
// the look has taken its limit the move is refused in plain words.
TEST(StorageMoveChecks, AFolderOnADiskThatDoesNotAnswerIsRefusedWithoutHoldingTheWindow) {
    FakeHost fake;
    // Both values are copied by host(), so they are set before the model is built. The look sleeps
    // 3 seconds and the limit is 200 ms, so the refusal has to come from the limit and not from
    // the look's own answer.
    fake.placeSleepsMs = 3000;
    fake.probeLimit = std::chrono::milliseconds(200);
    ToastCenter toasts;
    StorageOperationsModel model(fake.host(), toasts);
    FakeChooser chooser;
    chooser.answer = "/media/owner/Frozen";
    QElapsedTimer held;
    held.start();
    model.move(chooser, nullptr);
    // Well below the 3 seconds of the look and well above what starting a worker takes, so it
    // fails if the look runs on the GUI thread but not on a slow machine.
    EXPECT_LT(held.elapsed(), 1000) << "the look at the folder held the GUI thread";
    EXPECT_TRUE(model.isBusy());
    EXPECT_FALSE(model.running());
    testing::waitFor([&] { return model.outcome().has_value(); });
    EXPECT_EQ(model.outcome(),
              (StorageOperationsModel::Outcome{
                  false, QStringLiteral("The disk that holds this folder is not answering. Check that it is connected and "
                                        "working, then try again.")}));
    EXPECT_FALSE(model.running());
    EXPECT_FALSE(model.isMoving());
    EXPECT_TRUE(fake.switchedTo.empty());
}

// Quitting (or Stop) while the folder is still being looked at: the move ends cancelled at once,
// and the look's answer, when it comes, starts no copy behind the exit's back.
TEST(StorageMoveChecks, AStopWhileTheFolderIsLookedAtDropsTheMoveBeforeItsFirstByte) {
    FakeHost fake;
    fake.placeSleepsMs = 300;
    // A minute is far longer than the 300 ms look, so the limit cannot be what ends this move.
    fake.probeLimit = std::chrono::milliseconds(60'000);
    std::atomic<int> copies = 0;
    StorageOperationsModel::Host host = fake.host();
    // Counts the calls and gives up at once, so a move that wrongly goes on is noticed without a
    // byte being written.
    host.copy = [&copies](const std::filesystem::path&, const std::filesystem::path&,
                          const archive::ArchiveMover::Options&) -> archive::ArchiveMover::Result {
        ++copies;
        throw archive::ArchiveMover::MoveError::cancelled();
    };
    ToastCenter toasts;
    // A pool of the test's own can be waited on until the look is over, without other work of the
    // program getting in the way.
    QThreadPool workers;
    StorageOperationsModel model(host, toasts, &workers);
    FakeChooser chooser;
    chooser.answer = "/media/owner/Slow";
    model.move(chooser, nullptr);
    ASSERT_TRUE(model.isMoving()) << "the look at the folder is not part of the move";
    model.cancelMove();
    // Checked before any event is handled: cancelling ends the move itself and does not wait for
    // the sleeping look.
    EXPECT_FALSE(model.isMoving());
    ASSERT_TRUE(model.outcome());
    EXPECT_EQ(model.outcome()->text.toStdString(),
              "The archive was not moved: the move was cancelled. It is still where it was, unchanged.");
    // The look answers after its 300 ms sleep and posts its answer, which is then delivered.
    ASSERT_TRUE(workers.waitForDone(static_cast<int>(testing::patience.count())));
    // The answer is an event posted by the worker. Unless it is delivered here, the count of
    // copies would be zero whether or not the model ignores late answers.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(copies.load(), 0) << "a move stopped during its look at the folder began copying";
    EXPECT_FALSE(model.running());
    EXPECT_FALSE(model.isMoving());
}

// The dialog opens in the folder that holds the archive. The row with a slash at the end matters
// because parent_path of "/a/b/" is "/a/b", so taking the parent alone would start inside the
// archive.
TEST_F(StorageRunner, AMoveAsksFromWhereTheArchiveLiesNow) {
    const struct {
        const char* root;
        const char* start;
    } cases[] = {
        {"/nowhere/archive", "/nowhere"},
        {"/media/owner/Disk/Cobaltmere Archive", "/media/owner/Disk"},
        {"/media/owner/Disk/Cobaltmere Archive/", "/media/owner/Disk"},
    };
    for (const auto& each : cases) {
        fake_.root = std::filesystem::path(each.root);
        // A new chooser for each row, so asked[0] is this row's request.
        FakeChooser chooser;
        model_.move(chooser, nullptr);
        ASSERT_EQ(chooser.asked.size(), 1u) << each.root;
        EXPECT_EQ(chooser.asked[0].startFolder, std::filesystem::path(each.start)) << each.root;
    }
}

// ---- the mends, over real archives

TEST(StorageWrites, AWriteRefusesAFolderWithoutAnArchiveAndCreatesNothing) {
    TempDirectory scratch;
    const auto mountPoint = scratch.path() / "media" / "owner" / "Disk";
    std::filesystem::create_directories(mountPoint);
    const auto root = mountPoint / "Cobaltmere Archive";
    // In the first row the archive's folder is missing from an empty mount point and the look
    // reports the disk as gone. In the second the folder exists and nothing is wrong with the
    // place, but it holds no archive. The two need different words.
    const struct {
        std::filesystem::path root;
        std::optional<ArchiveLocation::Refusal> refusal;
        std::string expected;
    } cases[] = {
        // The disk is gone: its mount point is an empty folder.
        {root, ArchiveLocation::Refusal::volumeNotMounted(), ArchiveHost::diskNotConnectedNoticeText(root)},
        {mountPoint, std::nullopt, "No archive is open."},
    };
    for (const auto& each : cases) {
        FakeHost fake;
        fake.root = each.root;
        ToastCenter toasts;
        StorageOperationsModel::Host host = fake.host();
        // Keeps the real decision of ArchiveHost and replaces only its look at the place, as a
        // test cannot unplug a disk.
        host.writeRefusal = [refusal = each.refusal](const std::filesystem::path& at) {
            return ArchiveHost::writeRefusal(at, [refusal](const std::filesystem::path&) { return refusal; });
        };
        StorageOperationsModel model(host, toasts);
        int changes = 0;
        model.onChange = [&changes] { ++changes; };
        for (const auto operation : {&StorageOperationsModel::rebuildIndex, &StorageOperationsModel::compact,
                                     &StorageOperationsModel::rebuildBodies}) {
            // A refused write still announces one change, so the wait is for one more than before
            // this operation.
            const int before = changes;
            (model.*operation)();
            testing::waitFor([&] { return changes == before + 1; });
            EXPECT_EQ(model.outcome(), (StorageOperationsModel::Outcome{false, QString::fromStdString(each.expected)}));
        }
        EXPECT_FALSE(toasts.current());
        // Opening a database for writing can create it. A write that skipped the check would leave
        // a new, empty archive under the mount point, where it would be hidden once the disk is
        // back.
        EXPECT_FALSE(std::filesystem::exists(root));
        EXPECT_TRUE(std::filesystem::is_empty(mountPoint));
    }
}

// Puts a small real archive, with one attachment and one message, behind the fake host. The model
// is held by pointer so that a test can change the host's functions and build another; onChange
// has to be set again each time, or runToEnd waits in vain.
class StorageOverArchive : public ::testing::Test {
protected:
    void SetUp() override {
        // The fingerprint of the stored attachment in hex, from which later tests find its file in
        // order to damage it.
        one_ = fixture_.storeBlob("the one attachment");
        const auto chat = fixture_.addChat({.guid = "chat"});
        fixture_.addMessage({.guid = "m1", .chatID = chat, .text = u"hello there"});
        // Closed before the model works on it, so the fixture's own connection does not stand in
        // the way of compacting or moving.
        fixture_.archive().close();
        fake_.root = fixture_.root();
        model_ = std::make_unique<StorageOperationsModel>(fake_.host(), toasts_);
        model_->onChange = [this] { ++changes_; };
    }
    // Takes the count before starting and waits for exactly one more, so it works for any run of a
    // test and not just the first. If the wait runs out, the last outcome is printed, which often
    // says why.
    void runToEnd(const std::function<void()>& start) {
        const int before = changes_;
        start();
        testing::waitFor([&] { return changes_ == before + 1; }, testing::patience,
                         [&] { return model_->outcome() ? model_->outcome()->text.toStdString() : std::string("none"); });
    }
    // For moves that may be refused. A refusal of the place calls no onChange, so this waits on
    // the model's state instead: isMoving covers the look at the folder, running the copy.
    void runToEndOfMove(FolderChooser& chooser) {
        model_->move(chooser, nullptr);
        // The folder is looked at on a worker before the copy begins.
        testing::waitFor([&] { return !model_->running() && !model_->isMoving(); });
    }
    std::string outcomeText() const { return model_->outcome() ? model_->outcome()->text.toStdString() : ""; }

    FixtureArchive fixture_;
    std::string one_;
    FakeHost fake_;
    ToastCenter toasts_;
    std::unique_ptr<StorageOperationsModel> model_;
    int changes_ = 0;
};

TEST_F(StorageOverArchive, EveryOperationEndsWithItsSentence) {
    runToEnd([&] { model_->verify(); });
    // "the one attachment" is 18 characters long, hence the 18 bytes.
    EXPECT_EQ(outcomeText(), "Archive verified: 1 attachment file match their fingerprints (18 bytes), and the database "
                             "is intact.");
    // Verifying only reads, so the open archive is left alone.
    EXPECT_EQ(fake_.reopens, 0);
    runToEnd([&] { model_->rebuildIndex(); });
    EXPECT_EQ(outcomeText(), "Search index rebuilt: 1 message version indexed.");
    EXPECT_EQ(fake_.reopens, 1);
    runToEnd([&] { model_->rebuildBodies(); });
    EXPECT_EQ(outcomeText(), "No message needed rebuilding: every archived message body can be read.");
    runToEnd([&] { model_->compact(); });
    EXPECT_TRUE(model_->outcome()->succeeded) << outcomeText();
    EXPECT_TRUE(outcomeText().starts_with("Database compacted from ")) << outcomeText();
    // The index, the bodies and the compacting, one each. Rebuilding the bodies counts as a write
    // even when it finds nothing to rebuild.
    EXPECT_EQ(fake_.reopens, 3);

    // A damaged attachment: the verify fails and names it.
    const auto stored = archive::ArchiveLayout(fixture_.root()).blob(*messagesource::SHA256Digest::fromHex(one_));
    // Overwrites the file in its place, so it is found but no longer matches the fingerprint it is
    // stored under. Removing it would count as missing instead.
    std::ofstream(stored, std::ios::trunc) << "something else entirely";
    runToEnd([&] { model_->verify(); });
    EXPECT_EQ(outcomeText(), "The archive did not verify: attachment files not matching their fingerprints: 1. Nothing "
                             "was changed. Keep your backups, and see Help, Troubleshooting.");
}

TEST_F(StorageOverArchive, AnIndexAnEarlierVersionWroteIsRebuiltOnceWhenTheArchiveOpens) {
    // Opens the archive anew for each look, so a check sees what the model has written to the disk
    // and not the state of an older connection.
    const auto opened = [&] {
        return archive::Archive::open(fixture_.root(), archive::Archive::Mode::readWrite, "test");
    };
    const auto markIndexOld = [&] {
        // An index without its version mark counts as old, so taking the row away is enough to
        // make a current index look like an earlier one.
        opened()->connection.run("DELETE FROM archive_meta WHERE key = ?", std::string(search::indexVersionKey));
    };
    const auto indexIsCurrent = [&] { return search::indexIsCurrent(opened()->connection); };
    // Stopped (as quitting stops it), the rebuild leaves the old index and its mark. Its look at
    // the folder waits for the stop: on a busy machine one message's rebuild could otherwise end
    // before the stop is asked.
    markIndexOld();
    std::promise<void> stopAsked;
    StorageOperationsModel::Host held = fake_.host();
    // The future is shared because a std::function has to be copyable and a plain future is not.
    // Once the promise is kept, further waits return at once, so the second rebuild below goes
    // through the same function without stopping.
    held.writeRefusal = [asked = stopAsked.get_future().share(), look = held.writeRefusal](const std::filesystem::path& at) {
        asked.wait();
        return look(at);
    };
    model_ = std::make_unique<StorageOperationsModel>(held, toasts_);
    model_->onChange = [this] { ++changes_; };
    runToEnd([&] {
        model_->rebuildIndex();
        EXPECT_TRUE(model_->isRebuildingIndex());
        // The stop is asked while the worker is held, and only then is the worker let go. The
        // other way round the rebuild might already be done; without set_value it would wait for
        // ever.
        model_->stopIndexRebuild();
        stopAsked.set_value();
    });
    EXPECT_FALSE(model_->outcome()->succeeded) << outcomeText();
    // The mark must still be missing after a stop. If it were written early, a half-built index
    // would be taken for current and not be rebuilt at the next opening.
    EXPECT_FALSE(indexIsCurrent());

    runToEnd([&] { model_->rebuildIndexIfOld(); });
    EXPECT_EQ(outcomeText(), "Search index rebuilt: 1 message version indexed.");
    EXPECT_TRUE(indexIsCurrent());
    const auto archive = opened();
    // One index row for each message version shows that the rebuild neither lost rows nor added a
    // second set to the old ones.
    EXPECT_EQ(archive->connection.scalarInt("SELECT count(*) FROM message_fts"),
              archive->connection.scalarInt("SELECT count(*) FROM message_version"));
}

TEST_F(StorageOverArchive, VerifyNowReachesTheEndOfItsBarThenChecksTheDatabase) {
    // Enough files for the reports to come faster than the bar shows them, so the last one has to
    // get past the thinning.
    constexpr int stored = 120;
    FixtureArchive many;
    for (int index = 0; index < stored; ++index) many.storeBlob("attachment " + std::to_string(index));
    many.close();
    // The host reads the root when it is asked, so the model built next works on this archive and
    // not on the fixture's.
    fake_.root = many.root();
    model_ = std::make_unique<StorageOperationsModel>(fake_.host(), toasts_);
    model_->onChange = [this] { ++changes_; };
    std::vector<StorageOperationsModel::Running> seen;
    QObject::connect(model_.get(), &StorageOperationsModel::changed, [&] {
        if (model_->running()) seen.push_back(*model_->running());
    });
    runToEnd([&] { model_->verify(); });
    ASSERT_TRUE(model_->outcome()->succeeded) << outcomeText();
    ASSERT_GE(seen.size(), 2u);
    // The bar has to stand at 120 of 120 before the database check replaces it. That check has no
    // total and shows as 0 of 0.
    EXPECT_EQ(seen[seen.size() - 2], (StorageOperationsModel::Running{"Verifying every attachment…", stored, stored}));
    EXPECT_EQ(seen.back(), (StorageOperationsModel::Running{"Checking the database…", 0, 0}));
}

TEST_F(StorageOverArchive, AHeldLockRefusesEveryWriteAndTheArchiveIsReopenedAnyway) {
    // Held to the end of the test, so each operation below meets an archive that somebody else is
    // writing to.
    importer::ImportLock held(fixture_.root());
    for (const auto operation : {&StorageOperationsModel::rebuildIndex, &StorageOperationsModel::compact,
                                 &StorageOperationsModel::rebuildBodies}) {
        runToEnd([&] { ((*model_).*operation)(); });
        EXPECT_EQ(outcomeText(), "an import is writing to the archive; try again when it finishes");
    }
    // One for each refused write. The move that follows is not part of this count.
    EXPECT_EQ(fake_.reopens, 3);
    EXPECT_FALSE(toasts_.current());

    FakeChooser chooser;
    TempDirectory elsewhere;
    chooser.answer = elsewhere.path();
    runToEndOfMove(chooser);
    EXPECT_EQ(outcomeText(), "The archive was not moved: an import is writing to the archive; try again when it "
                             "finishes. It is still where it was, unchanged.");
    // The lock is asked for before the destination is made, so a refused move leaves no empty
    // folder behind on the other disk.
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "Cobaltmere Archive"));
    EXPECT_TRUE(fake_.remembered.empty());
}

TEST_F(StorageOverArchive, AMoveHoldsTheImportLockWhileItCopies) {
    // A capture pass or an import that took the lock mid-copy would write its rows to the old
    // copy only.
    std::optional<std::string> lockedMidCopy;
    StorageOperationsModel::Host host = fake_.host();
    // Tries, from inside the copy, to become a second writer on the old folder, notes what
    // happened, and then does the real copy so that the move can end well.
    host.copy = [&lockedMidCopy](const std::filesystem::path& from, const std::filesystem::path& to,
                                 const archive::ArchiveMover::Options& options) {
        try {
            importer::ImportLock writer(from);
            lockedMidCopy = "a writer took the lock";
        } catch (const importer::ImportError& error) {
            lockedMidCopy = error.description();
        }
        return archive::ArchiveMover::copy(from, to, options);
    };
    model_ = std::make_unique<StorageOperationsModel>(host, toasts_);
    model_->onChange = [this] { ++changes_; };
    FakeChooser chooser;
    TempDirectory elsewhere;
    chooser.answer = elsewhere.path();
    runToEnd([&] { model_->move(chooser, nullptr); });
    // These are the lock's own words. The outcome line says the same failure differently, as the
    // test of the held lock shows.
    EXPECT_EQ(lockedMidCopy, "another import is already running on this archive");
    EXPECT_TRUE(model_->outcome()->succeeded) << outcomeText();
}

TEST_F(StorageOverArchive, AMoveThenTheDeletionOfTheOldCopy) {
    FakeChooser chooser;
    TempDirectory elsewhere;
    chooser.answer = elsewhere.path();
    const auto old = fixture_.root();
    std::vector<QString> titles;
    std::vector<StorageOperationsModel::Running> database;
    QObject::connect(model_.get(), &StorageOperationsModel::changed, [&] {
        if (!model_->running()) return;
        // A phase reports many times, so a title is noted only when it changes. The result is the
        // order of the phases.
        if (titles.empty() || titles.back() != model_->running()->title) titles.push_back(model_->running()->title);
        if (model_->running()->title == "Copying the database…") database.push_back(*model_->running());
    });
    runToEnd([&] { model_->move(chooser, nullptr); });
    const auto destination = elsewhere.path() / "Cobaltmere Archive";
    EXPECT_EQ(outcomeText(), "Archive moved to " + destination.string() + ": 1 attachment file copied and verified.");
    // The toast is shorter than the outcome line: the folder and the count stay in the pane.
    EXPECT_EQ(toasts_.current()->text, "Archive moved and verified.");
    ASSERT_EQ(fake_.remembered.size(), 1u);
    EXPECT_EQ(fake_.remembered[0], destination);
    EXPECT_EQ(fake_.switchedTo, std::vector<std::filesystem::path>{destination});
    // The two folders of the move have to be bookmarked, and the next check asks that none of it
    // happens on the GUI thread.
    EXPECT_GE(fake_.bookmarks.load(), 2) << "the new folder and the old copy";
    EXPECT_EQ(fake_.bookmarksOnTheGUIThread.load(), 0) << "a folder of the move was looked at on the GUI thread";
    EXPECT_EQ(model_->oldCopy(), old);
    // Each phase says what it does.
    EXPECT_EQ(titles, (std::vector<QString>{"Copying the archive…", "Copying the database…",
                                            "Copying the attachment files…", "Writing the copy to the disk…",
                                            "Checking every attachment in the copy…",
                                            "Checking the database in the copy…"}));
    // The database copy shows how far it is, in pages of the database, up to the whole file.
    const int pages = static_cast<int>(std::filesystem::file_size(old / "archive.sqlite") / 4096);
    ASSERT_FALSE(database.empty());
    EXPECT_EQ(database.back(), (StorageOperationsModel::Running{"Copying the database…", pages, pages}));
    EXPECT_TRUE(std::filesystem::exists(destination / "archive.sqlite"));

    runToEnd([&] { model_->deleteOldCopy(); });
    EXPECT_EQ(outcomeText(), "The old copy at " + old.string() + " was deleted.");
    EXPECT_FALSE(model_->oldCopy());
    EXPECT_FALSE(std::filesystem::exists(old / "archive.sqlite"));
    // A move goes over to the new folder through switchTo, and deleting the old copy does not
    // touch the current archive, so neither reopens it.
    EXPECT_EQ(fake_.reopens, 0);
}

// A move into a folder whose "Cobaltmere Archive" holds something is refused with the folder
// written as every other path of the pane is, from "~".
TEST_F(StorageOverArchive, TheNotEmptyRefusalWritesTheHomeAsATilde) {
    TempDirectory home;
    const auto picked = home.path() / "Disk";
    std::filesystem::create_directories(picked / "Cobaltmere Archive");
    testsupport::writeFile(picked / "Cobaltmere Archive" / "note.txt", "the owner's");
    StorageOperationsModel::Host host = fake_.host();
    // Only the home is changed, to a scratch folder above the picked one, so the path in the
    // refusal has something to shorten.
    host.home = home.path();
    model_ = std::make_unique<StorageOperationsModel>(host, toasts_);
    model_->onChange = [this] { ++changes_; };
    FakeChooser chooser;
    chooser.answer = picked;
    runToEndOfMove(chooser);
    EXPECT_EQ(outcomeText(), "The archive was not moved: the folder ~/Disk/Cobaltmere Archive is not empty. It is still "
                             "where it was, unchanged.");
    // What the owner already had in the folder has to survive the refusal.
    EXPECT_TRUE(std::filesystem::exists(picked / "Cobaltmere Archive" / "note.txt"));
}

TEST_F(StorageOverArchive, AFailedDeletionKeepsTheOldCopyAndTheRowGoes) {
    FakeChooser chooser;
    TempDirectory elsewhere;
    chooser.answer = elsewhere.path();
    runToEnd([&] { model_->move(chooser, nullptr); });
    ASSERT_TRUE(model_->oldCopy());
    const auto destination = elsewhere.path() / "Cobaltmere Archive";
    // Damages the new copy, not the old one. Deleting the old copy first verifies the current
    // archive, and at this point the old folder holds the last good copy of the attachment.
    std::ofstream(archive::ArchiveLayout(destination).blob(*messagesource::SHA256Digest::fromHex(one_)), std::ios::trunc) << "damaged";
    // Takes away the toast of the move that succeeded, so the last check can tell that the failed
    // deletion showed none.
    toasts_.setCurrent(std::nullopt);
    runToEnd([&] { model_->deleteOldCopy(); });
    EXPECT_EQ(outcomeText(), "the copy did not verify: the current copy does not verify; the old copy is kept");
    // The model stops offering the deletion although the folder is still on the disk.
    EXPECT_FALSE(model_->oldCopy());
    EXPECT_TRUE(std::filesystem::exists(fixture_.root() / "archive.sqlite"));
    EXPECT_FALSE(toasts_.current());
}

// ---- sizes

std::int64_t blocksOf(const std::filesystem::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

void writeBytes(const std::filesystem::path& file, std::size_t count) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(count, 'x');
}

// A copy of the archive (`cp -a`, the same id) standing in the chosen folder's place: the Storage
// section and the window's line say, in the host's words, that it is a copy and how to make it the
// archive; a change made there is refused with those words and nothing is written. Taken for the
// archive, the line goes and a change is written into it.
TEST(StorageCopyOfTheArchive, IsSaidRefusesChangesAndTakesThemOnceTheOwnerMakesItTheArchive) {
    FixtureArchive fixture;
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001"});
    fixture.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
    fixture.close();
    TempDirectory elsewhere;
    const auto defaults = std::make_shared<SettingsStore>(std::filesystem::path());
    // Stored while the original still stands there, so the settings remember that very folder.
    // Done after the exchange, they would know the copy and nothing would be noticed.
    ArchiveLocation::storeChosenRoot(*defaults, fixture.root());
    // The archive goes elsewhere; a copy of it takes its folder's place.
    const std::filesystem::path original = elsewhere.path() / "The archive";
    // Renaming keeps the folder itself and only changes its path, while the recursive copy makes a
    // new folder with equal content. The path alone therefore cannot tell which one is the
    // archive.
    std::filesystem::rename(fixture.root(), original);
    std::filesystem::copy(original, fixture.root(), std::filesystem::copy_options::recursive);
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    // Put in the scratch folder, so the test can see whether a refused change was written down for
    // later.
    environment.unwrittenDecisionsFile = elsewhere.path() / "unwritten-decisions.json";
    ArchiveHost::Services services;
    services.defaults = defaults;
    ArchiveHost host(std::move(environment), std::move(services));
    host.configure(fixture.root(), false, {"/bin/cobaltmere"});
    ToastCenter toasts;
    StorageOperationsModel model(StorageOperationsModel::Host::of(host, *defaults), toasts);
    testing::waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
    EXPECT_EQ(model.copyOfTheArchiveText().toStdString(), ArchiveHost::copyOfTheArchiveText());
    EXPECT_TRUE(model.offersUseThisFolder());
    // The same sentence the window's problem line says.
    EXPECT_EQ(host.state().message(), ArchiveHost::copyOfTheArchiveText());

    const auto rename = [&host](const std::string& name) {
        // Two levels of empty: no value means the rename has not ended, and a null exception
        // pointer inside means it ended without an error.
        std::optional<std::exception_ptr> ending;
        host.rename("+15550001", name, [&](std::exception_ptr error) { ending = error; });
        testing::waitFor([&] { return ending.has_value(); });
        return *ending;
    };
    const std::exception_ptr refused = rename("Ann Example");
    ASSERT_TRUE(refused);
    EXPECT_EQ(readErrorText(refused), ArchiveHost::copyOfTheArchiveText());
    EXPECT_EQ(testing::overrideNamesIn(fixture.root()), std::vector<std::string>{});
    // The original is looked at too: a refused change must not find its way to the real archive in
    // its new place either.
    EXPECT_EQ(testing::overrideNamesIn(original), std::vector<std::string>{});
    // Keeping decisions goes on apart from the answer to the rename, so the file is looked for
    // only once that has settled.
    testing::waitFor([&] { return !host.keepingDecisions(); });
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "unwritten-decisions.json")) << "a refused change was kept";

    model.useThisFolderAsTheArchive();
    testing::waitFor([&] { return model.copyOfTheArchiveText().isEmpty(); });
    EXPECT_EQ(host.state().message(), "");
    // A null pointer, so the rename succeeded this time.
    EXPECT_FALSE(rename("Bo Example"));
    // Only the second name. The refused "Ann Example" must not come back once the folder is
    // accepted.
    EXPECT_EQ(testing::overrideNamesIn(fixture.root()), std::vector<std::string>{"Bo Example"});
    // The settings know the copy as the archive from now on.
    const auto expected = ArchiveLocation::expectedAt(*defaults, fixture.root());
    ASSERT_TRUE(expected && expected->folder.place);
    // Compares the stored place with the folder itself, so the next start will not take it for a
    // copy again.
    EXPECT_EQ(ArchiveLocation::isPlaceOf(*expected->folder.place, fixture.root()), ArchiveLocation::PlaceMatch::same);
}

TEST(ArchiveSizesTest, CountsAllocatedBlocksOfRegularFilesOnly) {
    TempDirectory scratch;
    const auto root = scratch.path();
    writeBytes(root / "archive.sqlite", 10'000);
    // Measured with the database alone first, so the other figures are known to be zero before
    // files are added.
    EXPECT_EQ(ArchiveSizes::measure(root), (ArchiveSizes{blocksOf(root / "archive.sqlite"), 0, 0, 0}));
    // SQLite's side files count as part of the database, as they take up room next to it.
    writeBytes(root / "archive.sqlite-wal", 5'000);
    writeBytes(root / "archive.sqlite-shm", 32'768);

    writeBytes(root / "attachments" / "sha256" / "ab" / "cd" / "abcd", 20'000);
    writeBytes(root / "attachments" / ".hidden", 3'000);
    // A link, even to a large file, is not counted, nor followed into a folder.
    writeBytes(scratch.path() / "outside" / "large", 1'000'000);
    std::filesystem::create_symlink(scratch.path() / "outside" / "large", root / "attachments" / "link");
    std::filesystem::create_directory_symlink(scratch.path() / "outside", root / "attachments" / "folderLink");
    // A sparse file counts what it holds, not its length.
    std::filesystem::create_directories(root / "thumbnails");
    {
        const int descriptor = ::open((root / "thumbnails" / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(descriptor, 0);
        // One byte written at offset 50,000,000 makes the file 50,000,001 bytes long, with a hole
        // before the byte that takes up no blocks.
        ASSERT_EQ(::pwrite(descriptor, "x", 1, 50'000'000), 1);
        ::close(descriptor);
    }
    const std::int64_t database =
        blocksOf(root / "archive.sqlite") + blocksOf(root / "archive.sqlite-wal") + blocksOf(root / "archive.sqlite-shm");
    const std::int64_t attachments =
        blocksOf(root / "attachments" / "sha256" / "ab" / "cd" / "abcd") + blocksOf(root / "attachments" / ".hidden");
    const std::int64_t thumbnails = blocksOf(root / "thumbnails" / "sparse");
    // Makes sure the file system really left the hole. Without one, counting blocks and counting
    // length could not be told apart.
    EXPECT_LT(thumbnails, 1'000'000);
    const ArchiveSizes sizes = ArchiveSizes::measure(root);
    EXPECT_EQ(sizes, (ArchiveSizes{database, attachments, thumbnails, 0}));
    EXPECT_EQ(sizes.total(), database + attachments + thumbnails);
    // A folder that does not exist measures as zero and is not an error.
    EXPECT_EQ(ArchiveSizes::measure(root / "missing"), ArchiveSizes{});
}

// Stores nest their files two shards deep: `shards` folders of eight, a file of its own length in
// each. Gives the blocks planted under each top-level shard.
std::vector<std::int64_t> plantShards(const std::filesystem::path& root, int shards) {
    std::vector<std::int64_t> blocks(static_cast<std::size_t>(shards), 0);
    for (int outer = 0; outer < shards; ++outer) {
        for (int inner = 0; inner < 8; ++inner) {
            const auto file = root / std::to_string(outer) / std::to_string(inner) / "file";
            // The remainder is taken before 100 is added: outer 1 and inner 2 give 10 * 997 =
            // 9970, then 970, then 1070 bytes. Lengths lie between 100 and 9099 and do not repeat
            // for the shard counts used here, so files can differ in blocks and a skipped or
            // doubled one is more likely to show.
            writeBytes(file, static_cast<std::size_t>(100 + (outer * 8 + inner) * 997 % 9000));
            blocks[static_cast<std::size_t>(outer)] += blocksOf(file);
        }
    }
    return blocks;
}

// The 64-bit start value matters: accumulate adds in the type of its start, and a plain 0 would
// add in int.
std::int64_t sum(const std::vector<std::int64_t>& values) { return std::accumulate(values.begin(), values.end(), std::int64_t{0}); }

TEST(ArchiveSizesTest, TheWalkCountsEveryFileWhateverTheNumberOfThreads) {
    TempDirectory scratch;
    const auto root = scratch.path() / "attachments";
    // 64 shards of eight folders make 512 files, enough for several threads to take work from one
    // another.
    std::int64_t expected = sum(plantShards(root, 64));
    // Nested deeper than the walk keeps folders open for.
    auto deep = root / "deep";
    for (int level = 0; level < 40; ++level) deep /= "d";
    writeBytes(deep / "bottom", 4'000);
    expected += blocksOf(deep / "bottom");
    writeBytes(root / ".hidden" / ".file", 2'000);
    expected += blocksOf(root / ".hidden" / ".file");
    writeBytes(scratch.path() / "outside" / "large", 1'000'000);
    std::filesystem::create_directory_symlink(scratch.path() / "outside", root / "3" / "link");

    // One thread gives the plain walk; the others have to reach the same sum, with more threads
    // than some machines have cores.
    for (const int threads : {1, 2, 3, 8}) {
        // Again and again: a walk that ends while one thread still adds folders ends early only sometimes.
        for (int round = 0; round < 5; ++round) {
            EXPECT_EQ(ArchiveSizes::folderSize(root, threads, nullptr), expected) << threads << " threads";
        }
    }
    EXPECT_EQ(ArchiveSizes::folderSize(root), expected);
    // The folder given is held to the same rule as those found on the way: a link is not followed,
    // even as the starting point.
    EXPECT_EQ(ArchiveSizes::folderSize(root / "3" / "link"), 0) << "a link given as the folder";
}

TEST(ArchiveSizesTest, FoldersThatVanishOrBecomeLinksDuringTheWalkAreSkippedAndTheRestCounted) {
    TempDirectory scratch;
    const auto root = scratch.path() / "thumbnails";
    const std::vector<std::int64_t> blocks = plantShards(root, 12);
    writeBytes(scratch.path() / "outside" / "large", 1'000'000);
    for (const int threads : {1, 4}) {
        // A new copy for each number of threads, because the hook below destroys parts of the tree
        // it walks.
        TempDirectory copy;
        const auto walked = copy.path() / "thumbnails";
        std::filesystem::copy(root, walked, std::filesystem::copy_options::recursive);
        std::atomic<bool> emptied{false};
        // Called by the walk with each folder as it comes to it, which lets the test change the
        // tree at a known moment instead of hoping for a race. Errors are ignored, as a folder may
        // already be gone.
        const ArchiveSizes::Entering changeTheTree = [&](const std::filesystem::path& folder) {
            std::error_code ignored;
            if (folder == walked / "3" || folder == walked / "5" / "2") std::filesystem::remove_all(folder, ignored);
            if (folder == walked / "7") {
                std::filesystem::remove_all(folder, ignored);
                // The link takes the place of the folder the walk is about to enter. Following it
                // would add the megabyte lying outside.
                std::filesystem::create_directory_symlink(scratch.path() / "outside", folder, ignored);
            }
            // A folder that goes while the walk is inside it: before the first of its subfolders.
            if (folder.parent_path() == walked / "9" && !emptied.exchange(true)) {
                std::filesystem::remove_all(walked / "9", ignored);
            }
        };
        // Shards 3, 7 and 9 go as a whole and shard 5 loses just the file in its folder 2. The
        // blocks were counted on the original tree, whose files have the same lengths as those of
        // the copy.
        const std::int64_t expected = sum(blocks) - blocks[3] - blocks[7] - blocks[9] - blocksOf(root / "5" / "2" / "file");
        EXPECT_EQ(ArchiveSizes::folderSize(walked, threads, changeTheTree), expected) << threads << " threads";
        // Shows that the walk did get inside shard 9. Otherwise the removal in mid-walk would not
        // have been tried.
        EXPECT_TRUE(emptied);
    }
}

}  // namespace
}  // namespace cobaltmere::app
