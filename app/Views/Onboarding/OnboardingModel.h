#pragma once

#include "Import/BackupLocation.h"
#include "MessageSource/Readers/MacMessagesFolder.h"
#include "Support/ArchiveLocation.h"
#include "Support/BackgroundRead.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace cobaltmere::app {

class ArchiveHost;

// Where the three things a new owner sets up stand: the archive folder, whether the backup
// location can be read, the backup found there, and this computer's Messages. It only probes and
// reports; it writes nothing. GUI thread only; each step property notifies only when its value
// changes, `probes` on every refresh.
//
// refresh() probes on the calling (GUI) thread, for the owner's own actions and for tests. The
// monitoring probes (every interval and when the application becomes active) run on a worker,
// one at a time, and their whole result is applied in one step, so a slow or hung mount never
// freezes the window: while one is still out, further ticks are skipped.
class OnboardingModel final : public QObject {
    Q_OBJECT
public:
    class ArchiveStep {
    public:
        enum class Kind { ready, needsArchive };
        // The folder exists, or does not yet and may be made there.
        static ArchiveStep ready(std::filesystem::path root) { return {Kind::ready, std::move(root), {}}; }
        // The folder does not exist and may not be made there; `message` says why.
        static ArchiveStep needsArchive(std::filesystem::path root, std::string message) {
            return {Kind::needsArchive, std::move(root), std::move(message)};
        }
        Kind kind() const { return kind_; }
        const std::filesystem::path& root() const { return root_; }
        const std::string& message() const { return message_; }
        bool operator==(const ArchiveStep&) const = default;

    private:
        ArchiveStep(Kind kind, std::filesystem::path root, std::string message)
            : kind_(kind), root_(std::move(root)), message_(std::move(message)) {}
        Kind kind_;
        std::filesystem::path root_;
        std::string message_;
    };

    enum class AccessStep { unknown, needsFullDiskAccess, granted, notNeeded };

    class BackupStep {
    public:
        enum class Kind { inProgress, ready, unreadable, unknown, waiting };
        static BackupStep inProgress(backupkit::BackupDescriptor backup) { return {Kind::inProgress, std::move(backup), {}}; }
        static BackupStep ready(backupkit::BackupDescriptor backup) { return {Kind::ready, std::move(backup), {}}; }
        static BackupStep unreadable(std::string text) { return {Kind::unreadable, std::nullopt, std::move(text)}; }
        static BackupStep unknown() { return {Kind::unknown, std::nullopt, {}}; }
        static BackupStep waiting() { return {Kind::waiting, std::nullopt, {}}; }
        Kind kind() const { return kind_; }
        // The backup of inProgress and ready.
        const std::optional<backupkit::BackupDescriptor>& backup() const { return backup_; }
        // The locator's sentence of unreadable.
        const std::string& text() const { return text_; }
        bool operator==(const BackupStep&) const = default;

    private:
        BackupStep(Kind kind, std::optional<backupkit::BackupDescriptor> backup, std::string text)
            : kind_(kind), backup_(std::move(backup)), text_(std::move(text)) {}
        Kind kind_;
        std::optional<backupkit::BackupDescriptor> backup_;
        std::string text_;
    };

    enum class MessagesStep { unknown, needsFullDiskAccess, ready, notSetUp };

    using Access = messagesource::MacMessagesFolder::Access;

    // What the model asks of the machine. `archiveRoot` is asked on the GUI thread; the others
    // may be asked on the monitoring worker, so they must not touch GUI-thread objects.
    struct Probes {
        // The backups at the current backup location, and whether that is a folder the owner
        // chose (not the default one).
        std::function<std::pair<BackupAvailability, bool>()> probe;
        // The archive folder the application uses; none while there is none (or no host).
        std::function<std::optional<std::filesystem::path>()> archiveRoot;
        // How far this computer's Messages can be read; none when that cannot be asked.
        std::function<std::optional<Access>()> messagesAccess;
        // Why a folder may not hold the archive; none when it may.
        std::function<std::optional<ArchiveLocation::Refusal>(const std::filesystem::path&)> checkArchiveLocation =
            [](const std::filesystem::path& folder) { return ArchiveLocation::refusal(folder); };
    };

    // `executor` runs the monitoring probes (tests hold them with a ManualReadExecutor). A host
    // with a root shows it from the start as ready, without touching the file system; the first
    // refresh checks it.
    explicit OnboardingModel(Probes probes, ReadExecutor& executor = ReadExecutor::pool(), QObject* parent = nullptr);
    ~OnboardingModel() override;

    // The production model: backups where the host's import coordinator looks, the host's root,
    // and the Messages folder of the host's live capture.
    static std::unique_ptr<OnboardingModel> live(ArchiveHost& host, QObject* parent = nullptr);

    const ArchiveStep& archive() const { return archive_; }
    AccessStep access() const { return access_; }
    const BackupStep& backup() const { return backup_; }
    MessagesStep messages() const { return messages_; }
    bool isCustomFolder() const { return isCustomFolder_; }
    std::int64_t probes() const { return probes_; }

    // An archive folder is usable, a finished backup is found and its location can be read.
    bool canImport() const;
    // An archive folder is usable and this computer's Messages can be read.
    bool canCapture() const;

    // Probes everything now, on this thread, and applies the result. A monitoring probe still
    // out is dropped (this one is newer).
    void refresh();
    // Probes on the worker and applies the result when it arrives, unless a newer refresh has
    // been applied meanwhile; does nothing while one is still out.
    void refreshInBackground();
    // After a change this window made (a folder chosen, an import ended): a background refresh,
    // and when one is still out, another when it ends, in its place.
    void refreshSoon();
    // A background refresh now, then one every `interval` and whenever the application becomes
    // active. A second call replaces the first.
    void startMonitoring(std::chrono::milliseconds interval);
    // Ends monitoring; a background refresh still out applies nothing. Harmless when idle.
    void stopMonitoring();
    bool isMonitoring() const { return monitoring_; }
    // The application has become active (the platform's notification ends here).
    void applicationBecameActive();

    // The step the mapping gives for an availability, exposed for the window's tests.
    static std::pair<AccessStep, BackupStep> backupSteps(const BackupAvailability& availability, bool isCustom);
    static MessagesStep messagesStep(std::optional<Access> access);

signals:
    void archiveChanged();
    void accessChanged();
    void backupChanged();
    void messagesChanged();
    void isCustomFolderChanged();
    void probesChanged();

private:
    // Everything one refresh learns, gathered before anything is applied.
    struct Reading {
        std::optional<ArchiveStep> archive;
        std::optional<Access> messagesAccess;
        BackupAvailability availability = BackupAvailability::noBackups();
        bool isCustom = false;
    };
    static std::optional<ArchiveStep> readArchive(const Probes& probes, const std::optional<std::filesystem::path>& root);
    static Reading read(const Probes& probes, const std::optional<std::filesystem::path>& root);
    void apply(Reading reading);
    void setArchive(ArchiveStep step);

    const Probes probeFunctions_;
    ReadExecutor& executor_;
    // Raised by every refresh and by stopMonitoring; a background result applies only when it
    // still carries the newest number.
    std::uint64_t sequence_ = 0;
    // A background refresh is on the worker (a hung mount keeps it there; no second one starts).
    bool outstanding_ = false;
    // A background refresh was asked for while one was out.
    bool again_ = false;
    QTimer timer_;
    QMetaObject::Connection activation_;
    bool monitoring_ = false;

    ArchiveStep archive_ = ArchiveStep::ready("/");
    AccessStep access_ = AccessStep::unknown;
    BackupStep backup_ = BackupStep::unknown();
    MessagesStep messages_ = MessagesStep::unknown;
    bool isCustomFolder_ = false;
    std::int64_t probes_ = 0;
};

}  // namespace cobaltmere::app
