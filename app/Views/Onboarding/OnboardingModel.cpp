/*
 * Keeps the first-run steps (archive folder, Messages access, backup) in line with the machine and
 * signals what changed. A reading is gathered by `read`, which works only on its arguments and so
 * can run on the executor; `apply` then turns it into steps, stores them and emits. `refresh` does
 * both in the caller's turn, while `refreshSoon`, the timer and the application's activation go
 * through `refreshInBackground`. `outstanding_` allows one background reading at a time, and
 * `sequence_` tells whether a finished one is still wanted.
 */
#include "Views/Onboarding/OnboardingModel.h"

#include "App/ArchiveHost.h"
#include "Import/LiveCaptureModel.h"

#include <QGuiApplication>
#include <QPointer>

#include <system_error>
#include <utility>

namespace cobaltmere::app {

// The repeating timer is only set up here; nothing is probed until a refresh or `startMonitoring`.
// `archive_` is written directly, since no observer can be connected yet to hear a signal.
OnboardingModel::OnboardingModel(Probes probes, ReadExecutor& executor, QObject* parent)
    : QObject(parent), probeFunctions_(std::move(probes)), executor_(executor) {
    timer_.setSingleShot(false);
    connect(&timer_, &QTimer::timeout, this, &OnboardingModel::refreshInBackground);
    // The folder is shown at once, but not looked at here: a hung mount must not hold up the
    // window that makes this model. The first refresh says whether it may be used.
    if (const auto root = probeFunctions_.archiveRoot ? probeFunctions_.archiveRoot() : std::nullopt)
        archive_ = ArchiveStep::ready(*root);
}

OnboardingModel::~OnboardingModel() { stopMonitoring(); }

std::unique_ptr<OnboardingModel> OnboardingModel::live(ArchiveHost& host, QObject* parent) {
    Probes probes;
    SettingsStore& defaults = host.imports().defaults();
    const std::filesystem::path finderRoot = host.imports().finderRoot();
    // The location is worked out anew on each probe, so a changed setting is seen by the next
    // reading. `defaults` is held by reference and must outlive any reading still running.
    probes.probe = [&defaults, finderRoot] {
        const BackupLocation location = BackupLocation::current(defaults, finderRoot);
        return std::make_pair(BackupLocator::availability(location), location.kind() == BackupLocation::Kind::custom);
    };
    QPointer<ArchiveHost> weakHost(&host);
    probes.archiveRoot = [weakHost]() -> std::optional<std::filesystem::path> {
        if (!weakHost) return std::nullopt;
        return weakHost->root();
    };
    // The folder is a value, so the worker asks it without reaching the host.
    std::optional<messagesource::MacMessagesFolder> folder;
    // With another kind of live capture the folder stays empty, the access has no value,
    // `messagesStep` gives unknown and `canCapture` stays false.
    if (auto* capture = dynamic_cast<LiveCaptureModel*>(&host.live())) folder = capture->folder();
    probes.messagesAccess = [folder]() -> std::optional<Access> {
        if (!folder) return std::nullopt;
        return folder->access();
    };
    return std::make_unique<OnboardingModel>(std::move(probes), ReadExecutor::pool(), parent);
}

// A backup still in progress is not enough. Access counts as settled when it was granted or when a
// custom folder makes it unnecessary.
bool OnboardingModel::canImport() const {
    return archive_.kind() == ArchiveStep::Kind::ready && backup_.kind() == BackupStep::Kind::ready &&
           (access_ == AccessStep::granted || access_ == AccessStep::notNeeded);
}

bool OnboardingModel::canCapture() const {
    return archive_.kind() == ArchiveStep::Kind::ready && messages_ == MessagesStep::ready;
}

// No value means no root is known, and `apply` then leaves the archive step as it was. The error
// code keeps `exists` from throwing: a folder that cannot be examined counts as one still to be
// made and goes to the location check.
std::optional<OnboardingModel::ArchiveStep> OnboardingModel::readArchive(const Probes& probes,
                                                                         const std::optional<std::filesystem::path>& root) {
    if (!root) return std::nullopt;
    std::error_code error;
    // An existing folder is used wherever it lies; only a folder still to be made is checked.
    if (std::filesystem::exists(*root, error)) return ArchiveStep::ready(*root);
    const auto refusal = probes.checkArchiveLocation ? probes.checkArchiveLocation(*root) : std::nullopt;
    if (!refusal) return ArchiveStep::ready(*root);
    return ArchiveStep::needsArchive(*root, refusal->description());
}

OnboardingModel::Reading OnboardingModel::read(const Probes& probes, const std::optional<std::filesystem::path>& root) {
    Reading reading;
    reading.archive = readArchive(probes, root);
    if (probes.messagesAccess) reading.messagesAccess = probes.messagesAccess();
    if (probes.probe) {
        auto [availability, isCustom] = probes.probe();
        reading.availability = std::move(availability);
        reading.isCustom = isCustom;
    }
    return reading;
}

OnboardingModel::MessagesStep OnboardingModel::messagesStep(std::optional<Access> access) {
    if (!access) return MessagesStep::unknown;
    switch (*access) {
    case Access::readable: return MessagesStep::ready;
    case Access::needsFullDiskAccess: return MessagesStep::needsFullDiskAccess;
    case Access::noDatabase: return MessagesStep::notSetUp;
    }
    return MessagesStep::unknown;
}

// An empty list gives waiting even when the kind is ready or in progress, because `front()` needs
// an element. Missing disk access outranks `isCustom`: a custom folder that reports it gets
// needsFullDiskAccess and an unknown backup, not notNeeded.
std::pair<OnboardingModel::AccessStep, OnboardingModel::BackupStep>
OnboardingModel::backupSteps(const BackupAvailability& availability, bool isCustom) {
    const AccessStep readable = isCustom ? AccessStep::notNeeded : AccessStep::granted;
    switch (availability.kind()) {
    case BackupAvailability::Kind::inProgress:
        if (availability.backups().empty()) return {readable, BackupStep::waiting()};
        return {readable, BackupStep::inProgress(availability.backups().front())};
    case BackupAvailability::Kind::ready:
        if (availability.backups().empty()) return {readable, BackupStep::waiting()};
        return {readable, BackupStep::ready(availability.backups().front())};
    case BackupAvailability::Kind::unreadable: return {readable, BackupStep::unreadable(availability.text())};
    case BackupAvailability::Kind::needsFullDiskAccess: return {AccessStep::needsFullDiskAccess, BackupStep::unknown()};
    case BackupAvailability::Kind::noBackups: return {readable, BackupStep::waiting()};
    }
    return {readable, BackupStep::waiting()};
}

void OnboardingModel::setArchive(ArchiveStep step) {
    if (step == archive_) return;
    archive_ = std::move(step);
    emit archiveChanged();
}

void OnboardingModel::apply(Reading reading) {
    if (reading.archive) setArchive(std::move(*reading.archive));
    const MessagesStep messages = messagesStep(reading.messagesAccess);
    // Counts applied readings, not changes: `probesChanged` goes out each time, so an observer can
    // tell that a look has finished even if it found nothing new.
    ++probes_;
    const auto [access, backup] = backupSteps(reading.availability, reading.isCustom);
    // Every value is stored before anyone is told, so an observer never sees half a refresh.
    const bool messagesChanged = messages != messages_;
    const bool customChanged = reading.isCustom != isCustomFolder_;
    const bool accessChanged = access != access_;
    const bool backupChanged = !(backup == backup_);
    messages_ = messages;
    isCustomFolder_ = reading.isCustom;
    access_ = access;
    if (backupChanged) backup_ = backup;
    // `this->` is needed where a local flag has the same name as the signal.
    if (messagesChanged) emit this->messagesChanged();
    emit probesChanged();
    if (customChanged) emit isCustomFolderChanged();
    if (accessChanged) emit this->accessChanged();
    if (backupChanged) emit this->backupChanged();
}

// Blocks the caller until the probes return. Moving the sequence on makes an older background
// reading stale: if that one took 5, this makes it 6, and the late result is dropped instead of
// overwriting the newer one.
void OnboardingModel::refresh() {
    ++sequence_;
    apply(read(probeFunctions_, probeFunctions_.archiveRoot ? probeFunctions_.archiveRoot() : std::nullopt));
}

void OnboardingModel::refreshSoon() {
    // What changed may not be in the reading still out: another follows it, in its place.
    if (outstanding_) {
        // Several requests during one reading fold into a single follow-up.
        again_ = true;
        return;
    }
    refreshInBackground();
}

void OnboardingModel::refreshInBackground() {
    // On a disk that hangs, timer ticks end here instead of piling up more readings.
    if (outstanding_) return;
    outstanding_ = true;
    const std::uint64_t sequence = ++sequence_;
    // The root is asked for before the work is handed over, because it comes from the host, which
    // the worker must not reach.
    std::optional<std::filesystem::path> root = probeFunctions_.archiveRoot ? probeFunctions_.archiveRoot() : std::nullopt;
    runRead<Reading>(
        this, [probes = probeFunctions_, root = std::move(root)] { return read(probes, root); },
        [this, sequence](ReadResult<Reading> result) {
            // Cleared first, or the follow-up below would return at once. A failed or stale
            // reading leaves the last values standing.
            outstanding_ = false;
            if (std::exchange(again_, false)) return refreshInBackground();
            if (sequence != sequence_ || !result.value) return;
            apply(std::move(*result.value));
        },
        executor_);
}

void OnboardingModel::startMonitoring(std::chrono::milliseconds interval) {
    // Stopping first keeps a second start from connecting to the activation signal twice.
    stopMonitoring();
    monitoring_ = true;
    refreshInBackground();
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        activation_ = connect(application, &QGuiApplication::applicationStateChanged, this,
                              [this](Qt::ApplicationState state) {
                                  if (state == Qt::ApplicationActive) applicationBecameActive();
                              });
    }
    timer_.start(interval);
}

void OnboardingModel::stopMonitoring() {
    if (activation_) disconnect(activation_);
    activation_ = {};
    timer_.stop();
    // A reading still out is then not applied when it returns. Without monitoring the sequence
    // stays, so a reading begun by `refreshSoon` survives the stop at the head of
    // `startMonitoring`.
    if (monitoring_) ++sequence_;
    monitoring_ = false;
}

// Looks at once when the owner comes back from another application, rather than at the next tick.
void OnboardingModel::applicationBecameActive() {
    if (monitoring_) refreshInBackground();
}

}  // namespace cobaltmere::app
