// The import coordinator over generated backups: progress and its throttling, the password
// sheet, cancel, and every failure it publishes with its exact sentences.
#include "Import/ImportCoordinator.h"

#include "Importer/ImportEngine.h"
#include "Importer/ImportError.h"
#include "Importer/ImportLock.h"
#include "Keychain/SecretStore.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"
#include "Support/WorkerPools.h"
#include "AppTestEnvironment.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace cobaltmere::app {
namespace {

using importer::ImportEvent;
using importer::ImportStage;
using keychain::MemorySecretStore;
using testsupport::TempDirectory;

using testing::waitFor;

// Lets the keychain's workers finish, then what they posted arrive.
void settleWorkers() {
    // The wait has to come first: events processed while a worker still runs would miss whatever
    // that worker posts last, and a later check would read the state too early.
    waitForBackgroundWork();
    QCoreApplication::processEvents();
}

// A missing secret becomes an empty vector, so comparing it with an expected password fails
// cleanly instead of dereferencing null. The bytes are copied out inside the callback, because the
// span is handed out only for the length of that call.
std::vector<std::uint8_t> bytesOf(const std::shared_ptr<backupkit::SecureBytes>& secret) {
    if (!secret) return {};
    return secret->withUnsafeBytes(
        [](std::span<const std::uint8_t> bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); });
}

std::vector<std::uint8_t> utf8(std::string_view text) { return {text.begin(), text.end()}; }

// ---- Progress: throttling, overall fraction and stage texts -------------------------------

TEST(ImportProgress, DropsInvisibleChangesAndKeepsEveryEnd) {
    // One row is a starting state, one event, and what apply must leave behind. The expected
    // fraction is given for dropped events too, since dropping one must leave the shown fraction
    // where it was.
    struct Case {
        const char* what;
        ImportProgress before;
        ImportEvent event;
        bool published;
        double stageFraction;
    };
    ImportProgress messages = ImportProgress::starting("iPhone", false);
    messages.stage = ImportStage::messages;
    messages.stageFraction = 0.30;
    ImportProgress almostDone = messages;
    // From 0.995 to 1.0 is a step of 0.005, the same size as the one dropped in the first row. Its
    // row can therefore pass only because the end of a stage is let through whatever the step.
    almostDone.stageFraction = 0.995;
    ImportProgress attachments = messages;
    attachments.stage = ImportStage::attachments;
    attachments.stageFraction = 0;
    attachments.bytesDone = 100'000;
    attachments.bytesExpected = 1'000'000;
    // Copied from the attachments state, so it starts with 100,000 of 1,000,000 bytes already
    // counted. Its fraction of 0.5 is set by hand and must survive a bytes event.
    ImportProgress contacts = attachments;
    contacts.stage = ImportStage::contacts;
    contacts.stageFraction = 0.5;
    // The byte rows work in shares of the expected total. Going from 100,000 to 104,000 of
    // 1,000,000 is 0.4 percent and is dropped, leaving the fraction at 0. Going to 106,000 is 0.6
    // percent and is published, and the fraction becomes 106,000 / 1,000,000 = 0.106.
    const Case cases[] = {
        {"same stage, 0.005 further", messages, ImportEvent::stage(ImportStage::messages, 0.305), false, 0.30},
        {"same stage, 0.02 further", messages, ImportEvent::stage(ImportStage::messages, 0.32), true, 0.32},
        {"the end of a stage always shows", almostDone, ImportEvent::stage(ImportStage::messages, 1.0), true, 1.0},
        {"another stage shows", messages, ImportEvent::stage(ImportStage::attachments, 0.30), true, 0.30},
        {"4,000 of 1,000,000 bytes further", attachments, ImportEvent::bytes(104'000, 1'000'000), false, 0},
        {"6,000 of 1,000,000 bytes further", attachments, ImportEvent::bytes(106'000, 1'000'000), true, 0.106},
        {"the last bytes always show", attachments, ImportEvent::bytes(1'000'000, 1'000'000), true, 1.0},
        {"bytes outside the attachments stage move only the counts", contacts,
         ImportEvent::bytes(500'000, 1'000'000), true, 0.5},
        {"started changes nothing", messages, ImportEvent::started(3), false, 0.30},
    };
    for (const Case& test : cases) {
        // apply changes the object it is called on, so each row works on its own copy and rows
        // sharing a starting state cannot affect one another.
        ImportProgress progress = test.before;
        EXPECT_EQ(progress.apply(test.event), test.published) << test.what;
        EXPECT_DOUBLE_EQ(progress.stageFraction, test.stageFraction) << test.what;
    }
    // The table compares fractions only, and in the contacts row the fraction stays at 0.5. This
    // shows what made that event worth publishing: the count went from 100,000 to 500,000.
    ImportProgress counted = contacts;
    counted.apply(ImportEvent::bytes(500'000, 1'000'000));
    EXPECT_EQ(counted.bytesDone, 500'000);
}

// The expected values pin down the weight of the message stage. Half of it gives 0.30 and the
// start of attachments gives 0.48, so the second half is worth 0.18. If attachments follow
// directly, the stage covers 0.36 and begins at about 0.12, within the tolerance of 0.005.
TEST(ImportProgress, OverallWeighsTheStagesAndStageTextNamesThem) {
    ImportProgress progress = ImportProgress::starting("iPhone", false);
    EXPECT_NEAR(progress.overall(), 0, 0.005);
    EXPECT_EQ(progress.stageText(), "Reading the backup");
    progress.stage = ImportStage::messages;
    progress.stageFraction = 0.5;
    EXPECT_NEAR(progress.overall(), 0.30, 0.005);
    EXPECT_EQ(progress.stageText(), "Archiving messages");
    progress.stage = ImportStage::attachments;
    progress.stageFraction = 0;
    EXPECT_NEAR(progress.overall(), 0.48, 0.005);
    EXPECT_EQ(progress.stageText(), "Copying and verifying attachments");
    // The byte part appears in the text once there are counts to show; the same stage had the bare
    // sentence just above. Units are decimal: 1,500,000 bytes read as 1.5 MB, where units of 1,024
    // would give about 1.43, and 2,050,000,000 read as 2.05 GB.
    progress.bytesDone = 1'500'000;
    progress.bytesExpected = 2'050'000'000;
    EXPECT_EQ(progress.stageText(), "Copying and verifying attachments, 1.5 MB of 2.05 GB");
    progress.stage = ImportStage::verifyAndFinish;
    progress.stageFraction = 7;  // clamped
    EXPECT_NEAR(progress.overall(), 1, 0.005);
    // The tolerance above would let 1.004 pass. This second check holds the clamp to its real
    // limit, so a progress bar is never asked to go past its end.
    EXPECT_LE(progress.overall(), 1.0);
}

TEST(ImportCoordinatorWording, DescribeAndReadableWords) {
    using importer::ImportError;
    // The parameter is generic so that make_exception_ptr stores each error under its own type.
    // Taking a common base by value would cut the error down to that base, and describe could no
    // longer tell the cases apart.
    auto describe = [](auto error) { return ImportCoordinator::describe(std::make_exception_ptr(error)); };
    EXPECT_EQ(describe(ImportError::backupNotReady("missing")),
              "Finder has not finished this backup. Cobaltmere can import it when Finder finishes.");
    // A different reason inside the error gives the same sentence as before: the reason is not
    // shown to the user.
    EXPECT_EQ(describe(ImportError::backupNotReady("no Manifest.db yet")),
              "Finder has not finished this backup. Cobaltmere can import it when Finder finishes.");
    EXPECT_EQ(describe(ImportError::passwordRequired()), "The backup is encrypted and needs its password.");
    EXPECT_EQ(describe(ImportError::importAlreadyRunning()),
              "Another import is already writing to this archive (perhaps cobaltmere-cli). Wait for it to finish, "
              "then try again.");
    EXPECT_EQ(describe(ImportError::archiveNotWritable()),
              "The archive is open read-only, so the import cannot write to it.");
    // An error that is no ImportError falls back to its own what() text, unchanged.
    EXPECT_EQ(describe(std::runtime_error("disk on fire")), "disk on fire");
    EXPECT_EQ(readableWord("count_mismatch"), "Count mismatch");
    // The first letter here takes two bytes in UTF-8, so raising only the first byte would leave
    // it as it is or break it. The word must be capitalised as text. Underscores turn into spaces,
    // and the later words keep their small letters.
    EXPECT_EQ(readableWord("élan_vital"), "Élan vital");
    // An empty word has no first letter to raise, so it must come back empty.
    EXPECT_EQ(readableWord(""), "");
}

// ---- Runs over generated backups --------------------------------------------------------

// An engine whose stages can be made to fail, for the failure rows.
class FailingEngine final : public importer::ImportEngine {
public:
    // Two of these values fail at the same point, in openReader, but with different error types: a
    // RunFailure for beforeUnlock and an ImportError for wrongPassword. The coordinator must treat
    // them differently, the first as a failed run and the second as a verdict on the password.
    enum class Where { beforeUnlock, contacts, wrongPassword };
    FailingEngine(archive::Archive& archive, importer::ImportOptions options, Where where)
        : ImportEngine(archive, std::move(options)), where_(where) {}

protected:
    std::shared_ptr<const backupkit::BackupReader> openReader(
        const backupkit::BackupDescriptor& descriptor, const std::shared_ptr<backupkit::SecureBytes>& password) override {
        // Both throws come before the base class is called, so the given password is never tried
        // against the backup. Even the right password stays unproven in such a run.
        if (where_ == Where::beforeUnlock) throw RunFailure("keybag_unreadable");
        if (where_ == Where::wrongPassword) throw importer::ImportError::wrongPassword();
        return ImportEngine::openReader(descriptor, password);
    }
    void importContacts(importer::RunState& run) override {
        // By now the base openReader has returned a reader, so the password did unlock the backup.
        // The code given here comes out in the failure's detail as "Contacts unreadable", the form
        // readableWord gives such codes.
        if (where_ == Where::contacts) throw RunFailure("contacts_unreadable");
        ImportEngine::importContacts(run);
    }

private:
    const Where where_;
};

// Drives a real coordinator and real archives in a temporary folder, with passwords held in
// memory. Tests steer it through its replaceable hooks, and a replaced hook stays in place for
// later runs of the same test until it is set again.
class ImportCoordinatorRun : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_unique<SettingsStore>(std::filesystem::path());
        keychain = std::make_shared<BackupPasswordKeychain>(secrets);
        // The last argument names a folder that is never created, so no backup can be found there
        // by chance.
        coordinator = std::make_unique<ImportCoordinator>(keychain, *settings, folder / "no-finder-folder");
        // The root is asked for through a function, which lets a test point a later run at another
        // place. The folder is not created here; a test that needs it before the first run makes
        // it itself.
        coordinator->archiveRoot = [this] { return std::optional(folder.path() / "Archive"); };
        // Both hooks receive the rest of the work as done. They count the call and then continue
        // at once, so a count tells how often the coordinator reached that point.
        coordinator->archiveDidChange = [this](std::function<void()> done) {
            ++archiveChanges;
            done();
        };
        coordinator->importDidSucceed = [this](std::function<void()> done) {
            ++successes;
            done();
        };
    }
    // TearDown runs before the fixture's members are destroyed, so results still on their way
    // arrive while the coordinator exists.
    void TearDown() override { settleWorkers(); }

    // Writes a fresh backup and returns the descriptor read back from disk. The plan comes with a
    // password by default, the "generated backup" that the tests type, so a plain backup has to
    // clear it.
    backupkit::BackupDescriptor backup(bool encrypted, std::int64_t messages = 120) {
        testsupport::GeneratedBackupPlan plan;
        plan.messages = messages;
        plan.chats = 4;
        plan.attachments = 8;
        if (!encrypted) plan.password = std::nullopt;
        // The counter is raised here and used again in the next statement, so the first call gives
        // backup-1 with scratch-1 and the second backup-2 with scratch-2. Two backups in one test
        // never share a folder.
        const auto where = folder / ("backup-" + std::to_string(++backups));
        facts = testsupport::GeneratedBackup::write(plan, where, folder / ("scratch-" + std::to_string(backups)));
        return backupkit::BackupDescriptor::read(where);
    }
    // A run that stopped to ask for a password counts as ended too: after a refused password the
    // sheet is open and isRunning is false. Callers must therefore check the sheet, the failure or
    // the finished run to learn how it went.
    void ended() {
        waitFor([&] { return !coordinator->isRunning(); });
    }
    void failWith(FailingEngine::Where where) {
        // The value is captured by copy because the factory is called later, when failWith has
        // long returned.
        coordinator->makeEngine = [where](archive::Archive& archive, importer::ImportOptions options) {
            return std::make_unique<FailingEngine>(archive, std::move(options), where);
        };
    }
    // Gives null both when no sheet is open and when the open one is something else, such as the
    // picker. The shared pointer keeps the model alive after the sheet has closed, so a test can
    // go on reading it.
    std::shared_ptr<PasswordSheetModel> passwordSheet() {
        if (!coordinator->sheet()) return nullptr;
        const auto* model = std::get_if<std::shared_ptr<PasswordSheetModel>>(&*coordinator->sheet());
        return model ? *model : nullptr;
    }
    // The model must hold the password and the choice before unlock is called, because unlock
    // takes them from the model and leaves its password empty.
    void type(const std::shared_ptr<PasswordSheetModel>& model, const char* password, bool remember) {
        model->setPassword(QString::fromUtf8(password));
        model->setRemember(remember);
        coordinator->unlock(model);
    }
    void expectFailure(const std::string& headline, const std::string& detail) {
        // Guards the dereferences below. A failed ASSERT leaves only this helper, and the calling
        // test carries on.
        ASSERT_TRUE(coordinator->failure()) << "no failure; wanted " << headline;
        EXPECT_EQ(coordinator->failure()->headline, headline);
        EXPECT_EQ(coordinator->failure()->detail, detail);
        EXPECT_FALSE(coordinator->progress());
    }

    // Members are destroyed in reverse order, so the order here matters: the coordinator goes
    // first, then the keychain and the settings it was built on, and the folder with the archive
    // last.
    TempDirectory folder;
    std::unique_ptr<SettingsStore> settings;
    // Kept under its concrete type as well, because saveCount is how the tests tell a password
    // written again from one left alone.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<BackupPasswordKeychain> keychain;
    std::unique_ptr<ImportCoordinator> coordinator;
    testsupport::GeneratedBackupFacts facts;
    int backups = 0;
    int archiveChanges = 0;
    int successes = 0;
};

TEST_F(ImportCoordinatorRun, EncryptedBackupWithSavedPasswordImportsWithOrderedProgress) {
    const auto descriptor = backup(true);
    // This save is itself counted, which is why the count expected at the end is 1 and not 0.
    keychain->save(*backupkit::SecureBytes::utf8("generated backup"), descriptor.udid, descriptor.deviceName);
    std::vector<ImportProgress> shown;
    QObject::connect(coordinator.get(), &ImportCoordinator::progressChanged, [&] {
        // The signal may also come when progress has been cleared, and then there is nothing to
        // copy. Each state is stored by value, since the coordinator goes on changing its own.
        if (coordinator->progress()) shown.push_back(*coordinator->progress());
    });
    coordinator->start(descriptor);
    ended();
    EXPECT_FALSE(coordinator->failure()) << coordinator->failure()->detail;
    ASSERT_TRUE(coordinator->lastFinished());
    EXPECT_EQ(coordinator->lastFinished()->status, archive::ImportReport::Status::completed);
    EXPECT_GT(coordinator->lastFinished()->messagesNew, 0);
    EXPECT_EQ(archiveChanges, 1);
    EXPECT_EQ(successes, 1);

    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.front().isEncrypted);
    EXPECT_NEAR(shown.back().overall(), 1.0, 1e-9);
    std::vector<std::string> texts;
    for (std::size_t index = 1; index < shown.size(); ++index) {
        // The small allowance absorbs rounding in the weighted sum; a real step back is far
        // larger. The next line relies on the stages being declared in the order in which they
        // run.
        EXPECT_LE(shown[index - 1].overall(), shown[index].overall() + 1e-9) << "progress went back";
        EXPECT_LE(shown[index - 1].stage, shown[index].stage);
    }
    for (const auto& progress : shown) {
        // Keeps a text only when it differs from the one before it, so the list reads as the
        // sequence the user saw. The attachment stage may add several entries, because its text
        // carries the byte counts.
        if (texts.empty() || texts.back() != progress.stageText()) texts.push_back(progress.stageText());
    }
    EXPECT_EQ(texts.front(), "Reading the backup");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Unlocking the backup"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Archiving messages"), texts.end());
    EXPECT_EQ(texts.back(), "Checking every message was stored");
    // A saved password that worked stays as it was.
    EXPECT_EQ(secrets->saveCount(), 1);

    // A second run of the same backup is a new finished run even with equal numbers.
    const auto first = coordinator->lastFinished()->id;
    // The backup is already archived, so this run may well repeat earlier numbers. An id that
    // differs is what lets a listener notice that another run has finished.
    coordinator->start(descriptor);
    ended();
    ASSERT_TRUE(coordinator->lastFinished());
    EXPECT_NE(coordinator->lastFinished()->id, first);
}

TEST_F(ImportCoordinatorRun, TypedPasswordIsSavedOnlyOnceProvenAndWhenAskedTo) {
    const auto descriptor = backup(true);
    coordinator->start(descriptor);
    // Waits for the sheet itself: that no run is active would not show that the question has been
    // put.
    waitFor([&] { return passwordSheet() != nullptr; });
    auto model = passwordSheet();
    EXPECT_FALSE(model->remember());
    EXPECT_FALSE(coordinator->progress());
    EXPECT_FALSE(model->canUnlock());
    // A single space is enough to unlock with. Passwords are taken as typed, and only an empty
    // field keeps the button off.
    model->setPassword(" ");
    EXPECT_TRUE(model->canUnlock());

    // Wrong: the sheet stays with its message and an empty field; nothing is saved.
    type(model, "not it", true);
    // The field is already empty while the attempt is still running, not only after it has been
    // refused.
    EXPECT_TRUE(model->password().isEmpty());
    EXPECT_TRUE(coordinator->isRunning());
    ended();
    // The same model must come back, not an equal one, since the open sheet is bound to it.
    EXPECT_EQ(passwordSheet(), model);
    EXPECT_EQ(model->error(), "That password did not unlock the backup.");
    EXPECT_FALSE(model->isUnlocking());
    EXPECT_FALSE(coordinator->failure());
    // Saving happens on a worker, so the count is read only after the workers are done. Read
    // earlier, 0 might just mean not yet.
    settleWorkers();
    EXPECT_EQ(secrets->saveCount(), 0);

    // Right, with remember off: imported, never written.
    type(model, "generated backup", false);
    ended();
    EXPECT_EQ(passwordSheet(), nullptr);
    ASSERT_TRUE(coordinator->lastFinished());
    settleWorkers();
    EXPECT_EQ(secrets->saveCount(), 0);

    // Again with remember on: written once, exactly as typed.
    coordinator->start(descriptor);
    // The sheet appears again because the last run, though it succeeded, saved nothing.
    waitFor([&] { return passwordSheet() != nullptr; });
    type(passwordSheet(), "generated backup", true);
    ended();
    settleWorkers();
    EXPECT_EQ(secrets->saveCount(), 1);
    EXPECT_EQ(bytesOf(keychain->password(descriptor.udid)), utf8("generated backup"));
}

TEST_F(ImportCoordinatorRun, WrongSavedPasswordAsksAgainAndForgettingRemovesIt) {
    const auto descriptor = backup(true);
    keychain->save(*backupkit::SecureBytes::utf8("old password"), descriptor.udid, descriptor.deviceName);
    coordinator->start(descriptor);
    // The saved password is tried without asking. When it fails, the run ends with the sheet open
    // instead of a failure.
    ended();
    auto model = passwordSheet();
    ASSERT_NE(model, nullptr);
    // Remember starts ticked because a password is saved for this backup; with none saved it
    // started off.
    EXPECT_TRUE(model->remember());
    EXPECT_TRUE(model->hasSavedPassword());
    EXPECT_EQ(model->error(),
              "The password saved in the Keychain did not unlock this backup. It may have been changed on the iPhone.");
    EXPECT_FALSE(coordinator->failure());

    // The right password with remember off must not only skip the save but also remove the old
    // entry, which is now known to be wrong.
    type(model, "generated backup", false);
    ended();
    settleWorkers();
    EXPECT_EQ(keychain->password(descriptor.udid), nullptr);
    ASSERT_TRUE(coordinator->lastFinished());
}

TEST_F(ImportCoordinatorRun, ARunThatFailedBeforeTheUnlockProvesNothing) {
    const auto descriptor = backup(true);
    failWith(FailingEngine::Where::beforeUnlock);
    coordinator->start(descriptor);
    waitFor([&] { return passwordSheet() != nullptr; });
    // The password is right and remember is on, so the missing save can only come from the engine
    // failing before it tried the password.
    type(passwordSheet(), "generated backup", true);
    ended();
    settleWorkers();
    EXPECT_EQ(secrets->saveCount(), 0);
    ASSERT_TRUE(coordinator->failure());
    EXPECT_EQ(coordinator->failure()->headline, "The import did not finish");
}

TEST_F(ImportCoordinatorRun, AFailedRunAfterTheUnlockStillSavesAndNamesItsRun) {
    const auto descriptor = backup(true);
    failWith(FailingEngine::Where::contacts);
    coordinator->start(descriptor);
    waitFor([&] { return passwordSheet() != nullptr; });
    type(passwordSheet(), "generated backup", true);
    ended();
    expectFailure("The import did not finish",
                  "Contacts unreadable. Nothing already in the archive was changed; import the backup again to retry.");
    // The run had begun in the archive when contacts failed, so the failure can point to its
    // report. The archive that cannot be opened, in FailuresOfARun, has no run to name.
    EXPECT_TRUE(coordinator->failure()->runID.has_value());
    EXPECT_EQ(passwordSheet(), nullptr);
    settleWorkers();
    // The save depends on the unlock having worked, not on the import finishing.
    EXPECT_EQ(bytesOf(keychain->password(descriptor.udid)), utf8("generated backup"));
    // The archive is announced as changed even after a failure, while importDidSucceed stays
    // silent.
    EXPECT_EQ(archiveChanges, 1);
    EXPECT_EQ(successes, 0);
}

// The failure rows of a run, each with its exact sentences.
TEST_F(ImportCoordinatorRun, FailuresOfARun) {
    // A plain backup that turns out to need a password.
    failWith(FailingEngine::Where::wrongPassword);
    // The descriptor says the backup is plain, so the refusal is reported as a failure and not as
    // a wrong password on a sheet.
    coordinator->start(backup(false));
    ended();
    expectFailure("The backup is encrypted", "A password is needed to import it.");
    // failWith would go on applying to the runs below, so the ordinary engine is put back.
    coordinator->makeEngine = [](archive::Archive& archive, importer::ImportOptions options) {
        return std::make_unique<importer::ImportEngine>(archive, std::move(options));
    };

    // The archive locked by another import.
    const auto plain = backup(false);
    {
        std::filesystem::create_directories(folder / "Archive");
        coordinator->start(plain);  // creates the archive
        ended();
        // Taken only after the first run has ended, since an import needs this lock for itself.
        // The closing brace releases it, so the cases that follow do not meet it.
        importer::ImportLock lock(folder / "Archive");
        coordinator->start(plain);
        ended();
        expectFailure("The import could not start",
                      "Another import is already writing to this archive (perhaps cobaltmere-cli). Wait for it to "
                      "finish, then try again.");
    }

    // A backup still being written (its status missing) that passed the first check.
    auto unfinished = plain;
    // Only the descriptor is altered; the files on disk are complete. A missing status lets the
    // run begin and fail inside it, while one in progress is turned away by start with a notice.
    unfinished.snapshotState = backupkit::SnapshotState::missing();
    coordinator->start(unfinished);
    ended();
    expectFailure("The import could not start",
                  "Finder has not finished this backup. Cobaltmere can import it when Finder finishes.");

    // An archive that cannot be opened: its folder is a file. No report, no reopening.
    const int changesBefore = archiveChanges;
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the run looks for a folder there.
    std::ofstream(folder / "NotAFolder") << "x";
    coordinator->archiveRoot = [this] { return std::optional(folder.path() / "NotAFolder"); };
    coordinator->start(plain);
    ended();
    ASSERT_TRUE(coordinator->failure());
    EXPECT_EQ(coordinator->failure()->headline, "The archive could not be opened");
    EXPECT_FALSE(coordinator->failure()->detail.empty());
    EXPECT_FALSE(coordinator->failure()->runID);
    EXPECT_EQ(archiveChanges, changesBefore);

    // A host that failed refuses every write.
    coordinator->writeRefusal = [] { return std::optional<std::string>("The archive could not be opened: gone."); };
    coordinator->start(plain);
    ended();
    expectFailure("The archive could not be opened", "The archive could not be opened: gone.");
}

// The failure rows and notices of beginImport, by what the location holds.
TEST_F(ImportCoordinatorRun, BeginImportByAvailability) {
    // A row without a headline expects no failure at all, and its detail then goes unread. The
    // notice is compared in each row, so a failure must not come with a notice.
    struct Case {
        const char* what;
        BackupAvailability availability;
        bool custom;
        std::optional<std::string> headline;
        std::string detail;
        bool needsFullDiskAccess;
        std::optional<std::string> notice;
    };
    auto progressing = backup(false);
    progressing.snapshotState = backupkit::SnapshotState::inProgress("uploading");
    const Case cases[] = {
        {"unreadable", BackupAvailability::unreadable("Something odd."), false, "The backup could not be read",
         "Something odd.", false, std::nullopt},
        {"no access", BackupAvailability::needsFullDiskAccess(), false, "Cobaltmere cannot read Finder's backups yet",
         "Finder keeps backups in a folder macOS protects. Turn on Full Disk Access for Cobaltmere in System "
         "Settings, or use Choose Backup Folder for a backup kept somewhere else.",
         true, std::nullopt},
        {"none in the chosen folder", BackupAvailability::noBackups(), true, "No iPhone backup found",
         "The chosen folder holds no backup yet. Make one in Finder, or choose another folder with Choose Backup "
         "Folder.",
         false, std::nullopt},
        {"none in the default folder", BackupAvailability::noBackups(), false, "No iPhone backup found",
         "Make a backup of your iPhone in Finder first, then import it here.", false, std::nullopt},
        {"one being written", BackupAvailability::inProgress(progressing), false, std::nullopt, "", false,
         "Finder is still making the backup. Cobaltmere can import it when Finder finishes."},
    };
    std::filesystem::create_directories(folder / "Chosen");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Settings outlive a row, so each row sets its source anew. Without the removal, the
        // default-folder row would still count as a chosen folder and get the other wording.
        if (test.custom) {
            settings->set(BackupLocation::kSourceKey, "custom");
            settings->set(BackupLocation::kBookmarkKey, FolderBookmark::of(folder / "Chosen")->toJSON());
        } else {
            settings->remove(BackupLocation::kSourceKey);
        }
        coordinator->lookAt = [availability = test.availability](const BackupLocation&) { return availability; };
        coordinator->beginImport();
        ended();
        if (test.headline) {
            ASSERT_TRUE(coordinator->failure()) << test.what;
            EXPECT_EQ(coordinator->failure()->headline, *test.headline) << test.what;
            EXPECT_EQ(coordinator->failure()->detail, test.detail) << test.what;
            EXPECT_EQ(coordinator->failure()->needsFullDiskAccess, test.needsFullDiskAccess) << test.what;
        } else {
            // The row that reaches this comes after four failures, so it also shows that
            // beginImport clears the old failure.
            EXPECT_FALSE(coordinator->failure()) << test.what;
        }
        EXPECT_EQ(coordinator->notice(), test.notice) << test.what;
    }

    // Two ready backups: the picker with both, in the order given.
    const auto a = backup(false, 20);
    const auto b = backup(false, 20);
    // The second backup is given first, so a picker that sorted by name or by creation would be
    // caught.
    coordinator->lookAt = [&](const BackupLocation&) { return BackupAvailability::ready({b, a}, {}); };
    coordinator->beginImport();
    waitFor([&] { return coordinator->sheet().has_value(); });
    EXPECT_EQ(std::get<ImportCoordinator::Picker>(*coordinator->sheet()).backups,
              (std::vector<backupkit::BackupDescriptor>{b, a}));
    coordinator->dismissSheet();

    // A backup being written, started directly, gives the notice about this backup.
    coordinator->start(progressing);
    EXPECT_EQ(coordinator->notice(), "Finder is still making this backup. Cobaltmere can import it when Finder finishes.");
    EXPECT_FALSE(coordinator->isRunning());

    // No archive folder: nothing at all.
    coordinator->archiveRoot = [] { return std::nullopt; };
    // Clears the notice left by the step above, so that finding none afterwards says something
    // about beginImport.
    coordinator->setNotice(std::nullopt);
    coordinator->beginImport();
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_FALSE(coordinator->notice());
}

// An engine that holds its second message batch at its first message until the cancel arrives,
// so the test knows which batch the cancel met.
class HoldingEngine final : public importer::ImportEngine {
public:
    using ImportEngine::ImportEngine;
    using ImportEngine::merge;
    // The using declaration for merge keeps the base class's other overloads visible; without it
    // this override would hide them.
    void merge(const messagesource::SourceMessage& message,
               const std::vector<messagesource::SourceAttachment>& attachments,
               const messagesource::MessageInterpreter::Result& interpreted, importer::RunState& run,
               importer::MessageStatements& statements) override {
        // With a batch size of 500, the 501st message is held: the first batch is complete and the
        // second has just begun. The count is raised before the comparison, so it starts at 1.
        if (++merged_ == options.batchSize + 1) {
            const auto deadline = std::chrono::steady_clock::now() + testing::patience;
            // Waiting ends at the deadline as well, so a cancel that never comes makes the test
            // fail instead of hang.
            while (!cancelFlag->isRaised() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // The held message is still merged, because the batch that a cancel interrupts is to be
        // completed.
        ImportEngine::merge(message, attachments, interpreted, run, statements);
    }

private:
    std::int64_t merged_ = 0;
};

TEST_F(ImportCoordinatorRun, CancelInTheMessageStageEndsWithinABatch) {
    // 3,000 messages make six batches of 500, which leaves plenty unread for a cancel that works.
    const auto descriptor = backup(false, 3'000);
    coordinator->engineOptions = [] {
        importer::ImportOptions options;
        options.batchSize = 500;
        return options;
    };
    coordinator->makeEngine = [](archive::Archive& archive, importer::ImportOptions options) {
        return std::make_unique<HoldingEngine>(archive, std::move(options));
    };
    bool cancelled = false;
    coordinator->eventObserver = [&](const ImportEvent& event) {
        const auto* stage = event.payloadIf<ImportEvent::Stage>();
        // The flag makes this happen once. Progress above 0 passes over an opening event of the
        // stage, so some messages have been handled when the cancel is sent.
        if (!cancelled && stage && stage->stage == ImportStage::messages && stage->progress > 0) {
            cancelled = true;
            coordinator->cancel();
            EXPECT_TRUE(coordinator->progress()->isCancelling);
        }
    };
    coordinator->start(descriptor);
    ended();
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(coordinator->lastFinished());
    EXPECT_EQ(coordinator->lastFinished()->status, archive::ImportReport::Status::cancelled);
    // The cancel met the end of the first batch or the held second one: that batch was
    // finished, and no further one begun.
    EXPECT_GE(coordinator->lastFinished()->messagesNew, 500);
    EXPECT_LE(coordinator->lastFinished()->messagesNew, 1'000);
    // A cancelled run keeps what it imported, and importDidSucceed is called for it as for a
    // completed one.
    EXPECT_EQ(successes, 1);
}

TEST_F(ImportCoordinatorRun, CancelBeforeTheEngineExistsStopsThatRunOnly) {
    const auto descriptor = backup(false);
    std::function<void()> release;
    // Keeping done instead of calling it stops the run between start and the making of the engine,
    // for as long as the test likes.
    coordinator->prepareForImport = [&](std::function<void()> done) { release = std::move(done); };

    // Cancelled while waiting for a capture pass: the engine made afterwards stops at once.
    coordinator->start(descriptor);
    ASSERT_TRUE(release);
    coordinator->cancel();
    EXPECT_TRUE(coordinator->progress()->isCancelling);
    // The exchange empties release before the call, so the next start has to fill it again and an
    // old continuation cannot run twice.
    std::exchange(release, nullptr)();
    ended();
    ASSERT_TRUE(coordinator->lastFinished());
    EXPECT_EQ(coordinator->lastFinished()->status, archive::ImportReport::Status::cancelled);
    EXPECT_EQ(archiveChanges, 1);
    EXPECT_EQ(successes, 1);

    // Cancelled while waiting, then the archive would not open: the cancel ends with that run.
    const auto root = folder.path() / "Archive";
    coordinator->archiveRoot = [&] { return std::optional(folder.path() / "NotAFolder"); };
    std::ofstream(folder / "NotAFolder") << "x";
    coordinator->start(descriptor);
    coordinator->cancel();
    // The cancel is pending when the run goes on, but the archive cannot be opened, so no engine
    // is there to receive it. The run ends as a failure.
    std::exchange(release, nullptr)();
    ended();
    ASSERT_TRUE(coordinator->failure());

    coordinator->archiveRoot = [&] { return std::optional(root); };
    coordinator->prepareForImport = [](std::function<void()> done) { done(); };
    // Nobody cancels this run. If the request from the failed one had been left standing, it would
    // end as cancelled and not as completed.
    coordinator->start(descriptor);
    ended();
    ASSERT_TRUE(coordinator->lastFinished());
    EXPECT_EQ(coordinator->lastFinished()->status, archive::ImportReport::Status::completed);
}

}  // namespace
}  // namespace cobaltmere::app
