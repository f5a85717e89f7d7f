#pragma once

#include "App/LaunchServices.h"
#include "BackupKit/BackupDescriptor.h"
#include "Import/BackupLocation.h"

#include <QObject>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QSocketNotifier;

namespace cobaltmere::app {

class LatestReadGate;
class ReadExecutor;
class SettingsStore;

// Keeps the application's view of the owner's iPhone backups current while it runs: what is at
// the backup location (`availability`), whether a finished backup newer than the archive's
// last import waits (`newerBackup`), and whether access to the default folder, once seen, was
// taken away (`accessRevoked`). With automatic import on, it hands such a backup, once per
// device and date, to the archive's autoImport.
//
// Changes are noticed through inotify on the backup folder and each backup folder in it (one
// check `settle` after the last event of a burst), a poll every `poll`, and check() by its
// owners. Lives on the GUI thread; each property notifies only when it changes. The look at the
// location (listing the folder and reading every backup's property lists) runs on `looks`, off
// the GUI thread; the newest check's result is the one applied, on the GUI thread.
class BackupWatcher final : public QObject, public BackupWatcherService {
    Q_OBJECT
public:
    struct Timing {
        int settleMilliseconds = 2'000;
        int pollMilliseconds = 60'000;
    };
    static constexpr const char* kWatchKey = "import.watchForBackups";
    static constexpr const char* kAutoImportKey = "import.autoImport";

    // `underTestHost` (by default, whether this is a test run) makes start() store its
    // callbacks and do nothing else. `looks` runs the looks at the location; the read pool by
    // default.
    BackupWatcher(SettingsStore& defaults, std::filesystem::path finderRoot, Timing timing, bool underTestHost,
                  ReadExecutor* looks = nullptr, QObject* parent = nullptr);
    BackupWatcher(SettingsStore& defaults, std::filesystem::path finderRoot, QObject* parent = nullptr);
    ~BackupWatcher() override;

    const std::optional<BackupAvailability>& availability() const { return availability_; }
    const std::optional<backupkit::BackupDescriptor>& newerBackup() const { return newerBackup_; }
    bool accessRevoked() const { return accessRevoked_; }

    // "import.watchForBackups" (true when absent) and "import.autoImport" (false), read anew.
    bool isEnabled() const;
    bool isAutoImportOn() const;

    // Stores the callbacks, then starts watching (when enabled), checks again (when running)
    // or stops (when disabled).
    void start(ArchiveFacts facts) override;
    bool isRunning() const override { return running_; }
    // Starts a look at the location; when it ends, and no later check has started meanwhile,
    // updates the three properties on the GUI thread and may hand a backup to autoImport.
    void check() override;
    // Whether a check has started whose result has not been applied yet.
    bool isChecking() const;
    // Stops every source and timer and drops the result of a check still looking; the
    // properties keep their values.
    void stop();
    // The owner declined the offered backup: neither it nor an older one is offered again in
    // this run of the application.
    void dismissNewerBackup();
    // Applies the watch setting again with the callbacks of the last start().
    void restart();

    // The folders being watched; for tests.
    const std::set<std::filesystem::path>& watchedPaths() const { return watchedPaths_; }
    // How many checks have started; for tests.
    int checkCount() const { return checks_; }

    // The look at a location; a seam for tests. Called off the GUI thread, with a copy taken
    // when the check starts.
    std::function<BackupAvailability(const BackupLocation&)> lookAt = [](const BackupLocation& location) {
        return BackupLocator::availability(location);
    };

    // "udid|seconds" with the seconds since 1970 in their shortest exact decimal form, a whole
    // number ending in ".0": the key of a backup handed to automatic import.
    static std::string autoImportKey(const backupkit::BackupDescriptor& backup);

signals:
    void availabilityChanged();
    void newerBackupChanged();
    void accessRevokedChanged();

private:
    struct Look;
    void apply(Look look);
    void changed();
    void watch(const std::set<std::filesystem::path>& folders);
    void closeSources();
    void drainEvents();
    void setNewerBackup(std::optional<backupkit::BackupDescriptor> backup);

    SettingsStore& defaults_;
    const std::filesystem::path finderRoot_;
    const bool underTestHost_;
    ArchiveFacts facts_;
    std::unique_ptr<LatestReadGate> looks_;
    std::optional<BackupAvailability> availability_;
    std::optional<backupkit::BackupDescriptor> newerBackup_;
    bool accessRevoked_ = false;

    int inotify_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::set<std::filesystem::path> watchedPaths_;
    QTimer settle_;
    QTimer poll_;
    std::optional<backupkit::Date> dismissedDate_;
    bool sawAccess_ = false;
    std::set<std::string> autoImported_;
    bool running_ = false;
    int checks_ = 0;
};

}  // namespace cobaltmere::app
