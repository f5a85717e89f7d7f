#pragma once

#include "Archive/ImportReport.h"
#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/SecureBytes.h"
#include "Import/BackupLocation.h"
#include "Import/BackupPasswordKeychain.h"
#include "Import/ImportProgress.h"
#include "Import/PasswordSheetModel.h"
#include "Importer/ImportEvent.h"
#include "Importer/ImportOptions.h"

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace cobaltmere::archive {
class Archive;
}
namespace cobaltmere::importer {
class ImportEngine;
}

namespace cobaltmere::app {

class SettingsStore;

// The application's one driver of iPhone-backup imports: finds the backups, offers a picker or
// asks for a password, runs the importer on one backup at a time on a thread of its own, turns
// its events into progress here, lets the owner cancel, and ends with a failure to show or a
// summary of the run, then tells the host that the archive changed.
//
// Lives on the GUI thread, like everything it publishes. Keychain calls, looks at the backup
// folder, the archive's opening and the run itself happen on other threads; their results come
// back through queued calls, events in the order the engine sent them. It never writes to the
// archive itself: each run opens its own read-write archive and closes it when it ends.
class ImportCoordinator final : public QObject {
    Q_OBJECT
public:
    struct Failure {
        // New for every failure: two equal texts are still two failures.
        QUuid id;
        std::string headline;
        std::string detail;
        // The archive's run, when the run had been recorded (the banner offers its report).
        std::optional<std::int64_t> runID;
        bool needsFullDiskAccess = false;
        friend bool operator==(const Failure&, const Failure&) = default;
    };

    struct Finished {
        QUuid id;
        std::int64_t runID = 0;
        archive::ImportReport::Status status = archive::ImportReport::Status::completed;
        std::int64_t messagesNew = 0;
        std::int64_t attachmentsVerified = 0;
        // Warnings and errors; the importer's "info" rows are notes.
        std::int64_t problemCount = 0;
        std::int64_t noteCount = 0;
        friend bool operator==(const Finished&, const Finished&) = default;
    };

    // The backup picker (newest first) or the password sheet.
    struct Picker {
        std::vector<backupkit::BackupDescriptor> backups;
        friend bool operator==(const Picker&, const Picker&) = default;
    };
    using Sheet = std::variant<Picker, std::shared_ptr<PasswordSheetModel>>;

    // What happens to the keychain once a typed password is proven.
    enum class RememberIntent { leave, save, forget };

    // A callback that ends by calling `done` (at once or later) on the GUI thread.
    using Step = std::function<void(std::function<void()> done)>;

    // Opens the archive for a run, refusing a disk that is not connected; runs off the GUI
    // thread. Throws what opening throws.
    using ArchiveOpener = std::function<std::unique_ptr<archive::Archive>(const std::filesystem::path&)>;
    // Makes the run's engine over the open archive; runs off the GUI thread.
    using EngineMaker =
        std::function<std::unique_ptr<importer::ImportEngine>(archive::Archive&, importer::ImportOptions)>;

    ImportCoordinator(std::shared_ptr<BackupPasswordKeychain> keychain, SettingsStore& defaults,
                      std::filesystem::path finderRoot, QObject* parent = nullptr);
    // Cancels a run in flight and waits for its thread.
    ~ImportCoordinator() override;

    const std::optional<Sheet>& sheet() const { return sheet_; }
    const std::optional<ImportProgress>& progress() const { return progress_; }
    const std::optional<Failure>& failure() const { return failure_; }
    const std::optional<std::string>& notice() const { return notice_; }
    const std::optional<Finished>& lastFinished() const { return lastFinished_; }
    // A run is shown, a typed password is being tried, or a start is looking up its password.
    bool isRunning() const;

    // The screens dismiss what they showed.
    void setSheet(std::optional<Sheet> sheet);
    void setFailure(std::optional<Failure> failure);
    void setNotice(std::optional<std::string> notice);

    // Looks at the backup location (off this thread) and starts the one ready backup, offers
    // the picker for several, or publishes a failure or notice. Nothing while running or
    // without an archive folder.
    void beginImport();
    // Imports the backup, with its saved password or by asking for one. Nothing while running.
    void start(const backupkit::BackupDescriptor& backup);
    // Asks the run in flight to stop after its current batch. Nothing without progress.
    void cancel();
    // Tries the password typed into `model`: empties the field at once and runs the backup.
    void unlock(const std::shared_ptr<PasswordSheetModel>& model);
    // The owner closed the sheet. A try already under way goes on.
    void dismissSheet();

    // Where backups are looked for now, by the settings this coordinator reads.
    BackupLocation currentLocation() const;
    const std::shared_ptr<BackupPasswordKeychain>& keychain() const { return keychain_; }
    SettingsStore& defaults() const { return defaults_; }
    // The default backup folder this coordinator looks in.
    const std::filesystem::path& finderRoot() const { return finderRoot_; }

    // The detail line for an error a run ended with that is not handled otherwise.
    static std::string describe(const std::exception_ptr& error);

    // Installed by the archive host; each has a harmless default.
    std::function<std::optional<std::filesystem::path>()> archiveRoot = [] { return std::nullopt; };
    // Why the archive may not be written now (the host failed), or none.
    std::function<std::optional<std::string>()> writeRefusal = [] { return std::nullopt; };
    // Awaited after every run that opened the archive.
    Step archiveDidChange = [](std::function<void()> done) { done(); };
    // Awaited after every run that returned a report.
    Step importDidSucceed = [](std::function<void()> done) { done(); };
    // Awaited before the archive is opened for a run (a capture pass ends first).
    Step prepareForImport = [](std::function<void()> done) { done(); };
    // Called once per run on this thread; the default reads "import.keepStaging" anew.
    std::function<importer::ImportOptions()> engineOptions;
    // Called with every event after it was applied; the application never sets it.
    std::function<void(const importer::ImportEvent&)> eventObserver;
    // Seams for tests.
    std::function<BackupAvailability(const BackupLocation&)> lookAt = [](const BackupLocation& location) {
        return BackupLocator::availability(location);
    };
    ArchiveOpener openArchive;
    EngineMaker makeEngine;

signals:
    void sheetChanged();
    void progressChanged();
    void failureChanged();
    void noticeChanged();
    void lastFinishedChanged();
    void isRunningChanged();

private:
    struct PasswordSource {
        enum class Kind { typed, none, keychain };
        Kind kind = Kind::none;
        RememberIntent intent = RememberIntent::leave;
        std::shared_ptr<PasswordSheetModel> model;
    };
    struct RunContext;
    struct Shared;
    struct Mailbox;

    void availabilityFound(const BackupLocation& location, const BackupAvailability& availability);
    void passwordLookedUp(const backupkit::BackupDescriptor& backup, std::shared_ptr<backupkit::SecureBytes> password,
                          std::exception_ptr error);
    void runImport(const backupkit::BackupDescriptor& backup, std::shared_ptr<backupkit::SecureBytes> password,
                   PasswordSource source);
    void startRunThread(std::shared_ptr<RunContext> context);
    void eventsArrived(std::uint64_t token, const std::vector<importer::ImportEvent>& events);
    void openFailed(std::uint64_t token, const std::string& detail);
    void runEnded(std::uint64_t token, std::optional<archive::ImportReport> report, std::exception_ptr error);
    void markProven(RunContext& context);
    void passwordProved(const backupkit::BackupDescriptor& backup, const PasswordSource& source,
                        std::shared_ptr<backupkit::SecureBytes> keep);
    void wrongPassword(const backupkit::BackupDescriptor& backup, const PasswordSource& source);
    void dismissPasswordSheet(const PasswordSource& source);
    void setProgress(std::optional<ImportProgress> progress);
    void setLastFinished(std::optional<Finished> finished);
    void notifyRunning();
    static Failure makeFailure(std::string headline, std::string detail, std::optional<std::int64_t> runID = {},
                               bool needsFullDiskAccess = false);

    const std::shared_ptr<BackupPasswordKeychain> keychain_;
    SettingsStore& defaults_;
    const std::filesystem::path finderRoot_;
    std::shared_ptr<Mailbox> mailbox_;

    std::optional<Sheet> sheet_;
    std::optional<ImportProgress> progress_;
    std::optional<Failure> failure_;
    std::optional<std::string> notice_;
    std::optional<Finished> lastFinished_;

    // The run in flight (from its start until its end was applied), and its token: results of
    // another token belong to a run that is over and are dropped.
    std::shared_ptr<RunContext> run_;
    std::uint64_t lastToken_ = 0;
    bool lookingUp_ = false;
    bool lastRunning_ = false;
    std::thread runThread_;
};

}  // namespace cobaltmere::app
