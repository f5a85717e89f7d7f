/*
 * Keeps looking at the backup location and offers a ready backup that is newer than the last
 * imported one, importing it automatically if that is switched on. File system events, gathered by
 * a short settle timer, and a regular poll both lead to check(), which does the slow look on a
 * worker. Its result comes back to apply(), which updates the published state, renews the folder
 * watches and decides on the offer. start() must supply the facts about the archive first, since
 * without them no backup is offered.
 */
#include "Import/BackupWatcher.h"

#include "App/LaunchMode.h"
#include "Logging/Log.h"
#include "Support/BackgroundRead.h"
#include "Support/SettingsStore.h"

#include <QSocketNotifier>

#include <charconv>
#include <sys/inotify.h>
#include <unistd.h>

namespace cobaltmere::app {

namespace {

const logging::Logger& watcherLog() {
    static const logging::Logger log("backups");
    return log;
}

double secondsSince1970(const backupkit::Date& date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

std::optional<backupkit::Date> dateOf(const backupkit::BackupDescriptor& backup) {
    return backup.lastBackupDate ? backup.lastBackupDate : backup.statusDate;
}

// The root and every folder directly in it, hidden ones left out; a root that cannot be
// listed gives itself alone.
std::set<std::filesystem::path> foldersToWatch(const std::filesystem::path& root) {
    // inotify does not report changes deeper than a watched folder's direct entries, so each
    // backup folder needs its own watch besides the root.
    std::set<std::filesystem::path> folders{root};
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return folders;
    for (const auto& entry : entries) {
        if (entry.path().filename().string().starts_with(".")) continue;
        // An entry that vanishes or cannot be examined during the listing is skipped; the others
        // are still watched.
        std::error_code typeError;
        if (entry.is_directory(typeError) && !typeError) folders.insert(entry.path());
    }
    return folders;
}

constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                         IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

// What one look found, off the GUI thread: the location as the check saw it, its availability,
// and the folders to watch there (listed only while running).
struct BackupWatcher::Look {
    BackupLocation location;
    BackupAvailability availability;
    std::optional<std::set<std::filesystem::path>> folders;
};

BackupWatcher::BackupWatcher(SettingsStore& defaults, std::filesystem::path finderRoot, Timing timing,
                             bool underTestHost, ReadExecutor* looks, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      finderRoot_(std::move(finderRoot)),
      underTestHost_(underTestHost),
      looks_(std::make_unique<LatestReadGate>(this, looks != nullptr ? *looks : ReadExecutor::pool())) {
    // Single shot, so a burst of events ends in one check; the poll repeats and also covers
    // folders without a working watch.
    settle_.setSingleShot(true);
    settle_.setInterval(timing.settleMilliseconds);
    poll_.setInterval(timing.pollMilliseconds);
    poll_.setTimerType(Qt::CoarseTimer);
    connect(&settle_, &QTimer::timeout, this, &BackupWatcher::check);
    connect(&poll_, &QTimer::timeout, this, &BackupWatcher::check);
}

BackupWatcher::BackupWatcher(SettingsStore& defaults, std::filesystem::path finderRoot, QObject* parent)
    : BackupWatcher(defaults, std::move(finderRoot), Timing{}, CobaltmereEnvironment::isTesting(), nullptr, parent) {}

BackupWatcher::~BackupWatcher() { closeSources(); }

bool BackupWatcher::isEnabled() const { return defaults_.boolean(kWatchKey).value_or(true); }
bool BackupWatcher::isAutoImportOn() const { return defaults_.boolean(kAutoImportKey).value_or(false); }

void BackupWatcher::start(ArchiveFacts facts) {
    // Stored before the early returns, so restart() and a direct check() have the facts even when
    // watching did not begin.
    facts_ = std::move(facts);
    if (underTestHost_) return;
    if (!isEnabled()) {
        stop();
        return;
    }
    // A second start only looks again with the new facts; the poll timer keeps its rhythm.
    if (running_) {
        check();
        return;
    }
    // Must be set before check(), which lists folders only while running. In the other order the
    // first look would bring no folders, and no watch would exist until a later look.
    running_ = true;
    check();
    poll_.start();
    watcherLog().notice("watching for backups");
}

void BackupWatcher::stop() {
    looks_->cancel();
    poll_.stop();
    settle_.stop();
    closeSources();
    running_ = false;
}

// stop() leaves the current offer standing, so switching the watcher off withdraws it here.
void BackupWatcher::restart() {
    if (isEnabled()) {
        start(facts_);
    } else {
        stop();
        setNewerBackup(std::nullopt);
    }
}

void BackupWatcher::check() {
    ++checks_;
    // Read here and captured by value, like the location function and the root, so the worker does
    // not touch this object's members.
    const bool listFolders = running_;
    auto look = lookAt;
    // A slow disk, a folder of many backups or a stuck network mount holds a worker, never the
    // window; a check that ends after a later one started is dropped. Which folder it is, a
    // chosen one's bookmark looked at on its disk, is found there too.
    looks_->start<Look>(
        [locate = facts_.location, finderRoot = finderRoot_, listFolders, look = std::move(look)] {
            const BackupLocation location = locate ? locate() : BackupLocation::finder(finderRoot);
            Look found{location, look(location), std::nullopt};
            if (listFolders) found.folders = foldersToWatch(location.folder());
            return found;
        },
        [this](ReadResult<Look> result) {
            // A look that ended without a value changes nothing; the last known state stays.
            if (result.value) apply(std::move(*result.value));
        });
}

bool BackupWatcher::isChecking() const { return looks_->isRunning(); }

void BackupWatcher::apply(Look look) {
    const BackupLocation& location = look.location;
    const BackupAvailability& availability = look.availability;
    if (availability_ != availability) {
        availability_ = availability;
        emit availabilityChanged();
    }
    // running_ is tested again because the watcher may have stopped since the look began, and
    // watches must not come back after that.
    if (running_ && look.folders) watch(*look.folders);

    const bool isFinder = location.kind() == BackupLocation::Kind::finder;
    bool revoked = false;
    // Access counts as revoked only if an earlier look at the default folder got a different
    // answer than needsFullDiskAccess. An owner who never granted access therefore sees no
    // revocation, and a chosen folder clears the flag.
    if (availability.kind() == BackupAvailability::Kind::needsFullDiskAccess) {
        revoked = sawAccess_ && isFinder;
    } else if (isFinder) {
        sawAccess_ = true;
    }
    if (accessRevoked_ != revoked) {
        accessRevoked_ = revoked;
        emit accessRevokedChanged();
    }

    if (availability.kind() != BackupAvailability::Kind::ready || availability.backups().empty()) {
        setNewerBackup(std::nullopt);
        return;
    }
    const backupkit::BackupDescriptor& candidate = availability.backups().front();
    const auto date = dateOf(candidate);
    if (!date) {
        setNewerBackup(std::nullopt);
        return;
    }
    const auto lastImported = facts_.lastImportedBackupDate ? facts_.lastImportedBackupDate() : std::nullopt;
    // The margin of 1.0 absorbs small rounding differences in a stored date: against a last import
    // at 1000, a backup at 1000.6 is not newer and one at 1001.5 is.
    const bool newer = !lastImported || secondsSince1970(*date) > lastImported->time_since_epoch().count() + 1.0;
    // Declining covers that backup and older ones; a later backup is offered again.
    const bool declined = dismissedDate_ && *date <= *dismissedDate_;
    const bool hasContent = facts_.hasArchiveContent && facts_.hasArchiveContent();
    // All three conditions must hold, so an archive without content gets no offer, and therefore
    // no automatic import either.
    setNewerBackup(newer && !declined && hasContent ? std::optional(candidate) : std::nullopt);

    if (newerBackup_ && isAutoImportOn()) {
        // Each backup is handed over once per run of the application, also when it was declined.
        if (autoImported_.insert(autoImportKey(*newerBackup_)).second && facts_.autoImport) {
            facts_.autoImport(*newerBackup_);
        }
    }
}

void BackupWatcher::dismissNewerBackup() {
    // The date is taken first, because the next line clears the backup it comes from.
    dismissedDate_ = newerBackup_ ? dateOf(*newerBackup_) : std::nullopt;
    setNewerBackup(std::nullopt);
}

void BackupWatcher::setNewerBackup(std::optional<backupkit::BackupDescriptor> backup) {
    // Comparing first keeps repeated looks at an unchanged backup from signalling again.
    if (newerBackup_ == backup) return;
    newerBackup_ = std::move(backup);
    emit newerBackupChanged();
}

std::string BackupWatcher::autoImportKey(const backupkit::BackupDescriptor& backup) {
    const auto date = dateOf(backup);
    const double seconds = date ? secondsSince1970(*date) : 0;
    char text[64];
    // to_chars writes the shortest text that reads back as the same number, so equal dates give
    // equal keys. 1709542801 is written without a point and becomes "1709542801.0"; a text with a
    // point, an exponent or "nan" stays as it is.
    const auto end = std::to_chars(text, text + sizeof text, seconds).ptr;
    std::string written(text, end);
    if (written.find_first_of(".en") == std::string::npos) written += ".0";
    return backup.udid + "|" + written;
}

// Starting a running timer begins its interval anew, so the check waits until events pause. The
// poll runs independently, so long writing cannot hold off every check.
void BackupWatcher::changed() { settle_.start(); }

void BackupWatcher::watch(const std::set<std::filesystem::path>& folders) {
    // Unchanged folders keep their watches; rebuilding them at each look would lose events
    // arriving in between.
    if (folders == watchedPaths_) return;
    closeSources();
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // watchedPaths_ is still empty here, so the next look tries again.
    if (inotify_ < 0) return;
    for (const auto& folder : folders) {
        // A folder that cannot be watched is left to the poll.
        ::inotify_add_watch(inotify_, folder.c_str(), kWatchedEvents | IN_ONLYDIR);
    }
    notifier_ = new QSocketNotifier(inotify_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &BackupWatcher::drainEvents);
    watchedPaths_ = folders;
}

void BackupWatcher::drainEvents() {
    // What the events say does not matter: any change (an overflow included) means look again.
    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking, so the loop ends once the queue is empty. Unread events
    // would make the notifier fire again.
    while (::read(inotify_, buffer, sizeof buffer) > 0) {
    }
    changed();
}

void BackupWatcher::closeSources() {
    if (notifier_) {
        // The notifier goes before its descriptor is closed, so it cannot watch a number the
        // system may already have given to another file.
        notifier_->setEnabled(false);
        delete notifier_;
        notifier_ = nullptr;
    }
    if (inotify_ >= 0) {
        ::close(inotify_);
        inotify_ = -1;
    }
    // Clearing the set makes a later watch() for the same folders build the watches anew.
    watchedPaths_.clear();
}

}  // namespace cobaltmere::app
