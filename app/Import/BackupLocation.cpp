/*
 * Decides which folder to search for iPhone backups and sums up what is there as one case that
 * callers can switch on. Settings and a stored bookmark give the location. The look then tries a
 * chosen folder as a single backup, asks whether the folder may be read, scans it, and sorts the
 * results into ready and unfinished backups. Errors thrown while reading or scanning backups
 * become sentences for display. Nothing found is kept between calls, so each look reflects the
 * disk at that moment.
 */
#include "Import/BackupLocation.h"

#include "BackupKit/BackupSources.h"
#include "Logging/Log.h"
#include "Support/ArchiveLocation.h"
#include "Support/DateText.h"
#include "Support/SettingsStore.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace cobaltmere::app {

namespace {

const logging::Logger& backupsLog() {
    // A function-local static is built once, on first use, and that is thread-safe, which matters
    // because looks may run on worker threads.
    static const logging::Logger log("backups");
    return log;
}

std::string messageOf(const std::exception& error) { return error.what(); }

// Abbreviated month, day, hour and minute in the current locale ("Mar 4, 9:05 AM"), the year
// added for another year's backup.
std::string shortDate(const backupkit::Date& date) {
    return DateText::skeletonYearIfOther(date, std::chrono::system_clock::now(), "MMMdjmm").toStdString();
}

}  // namespace

BackupLocation BackupLocation::current(const SettingsStore& defaults, const std::filesystem::path& finderRoot) {
    if (defaults.string(kSourceKey) != "custom") return finder(finderRoot);
    const auto bookmark = defaults.object(kBookmarkKey);
    // With no bookmark stored the default folder is taken before resolve() runs, so the error is
    // logged only for a bookmark that exists but leads nowhere.
    if (!bookmark) return finder(finderRoot);
    if (auto folder = BookmarkAccess::resolve(bookmark)) return custom(std::move(*folder));
    return finder(finderRoot);
}

std::optional<std::filesystem::path> BookmarkAccess::resolve(const std::optional<nlohmann::json>& bookmark) {
    if (bookmark) {
        if (const auto parsed = FolderBookmark::fromJSON(*bookmark)) {
            std::error_code error;
            // The error_code overload returns false instead of throwing, so a deleted folder, an
            // unreachable disk and a path that is now a plain file all end in the log line below.
            if (std::filesystem::is_directory(parsed->path, error)) return parsed->path;
        }
    }
    backupsLog().error("the chosen backup folder's bookmark no longer resolves");
    return std::nullopt;
}

BackupAvailability BackupAvailability::inProgress(backupkit::BackupDescriptor backup) {
    BackupAvailability availability(Kind::inProgress);
    availability.backups_.push_back(std::move(backup));
    return availability;
}

BackupAvailability BackupAvailability::ready(std::vector<backupkit::BackupDescriptor> ready,
                                             std::vector<backupkit::BackupDescriptor> inProgress) {
    BackupAvailability availability(Kind::ready);
    availability.backups_ = std::move(ready);
    availability.inProgress_ = std::move(inProgress);
    return availability;
}

BackupAvailability BackupAvailability::unreadable(std::string text) {
    BackupAvailability availability(Kind::unreadable);
    availability.text_ = std::move(text);
    return availability;
}

BackupAvailability BackupAvailability::needsFullDiskAccess() { return BackupAvailability(Kind::needsFullDiskAccess); }
BackupAvailability BackupAvailability::noBackups() { return BackupAvailability(Kind::noBackups); }

BackupLocator::AccessProbe BackupLocator::defaultProbe() {
    // Only whether the open succeeds matters: nothing is read, and the descriptor is closed at
    // once. O_CLOEXEC keeps a process started meanwhile from inheriting it.
    const int descriptor = ::open("/Library/Application Support/com.apple.TCC/TCC.db", O_RDONLY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::close(descriptor);
        return AccessProbe::granted;
    }
    // errno is tested before another call can overwrite it. A missing file gives ENOENT, which
    // says nothing about permission and so ends as undetermined.
    if (errno == EACCES || errno == EPERM) return AccessProbe::denied;
    return AccessProbe::undetermined;
}

BackupAvailability BackupLocator::availability(const BackupLocation& location, const Probe& accessProbe) {
    const std::filesystem::path& root = location.folder();
    const bool custom = location.kind() == BackupLocation::Kind::custom;
    std::error_code error;
    // Either file marks the chosen folder as one backup, so one that lacks the other still gets
    // its own answer here instead of being searched for backups inside it. The default folder
    // skips this test and goes straight to the scan.
    if (custom && (std::filesystem::exists(root / "Info.plist", error) ||
                   std::filesystem::exists(root / "Manifest.plist", error))) {
        try {
            auto backup = backupkit::BackupDescriptor::read(root);
            if (backup.isReady()) return BackupAvailability::ready({std::move(backup)}, {});
            return BackupAvailability::inProgress(std::move(backup));
        } catch (const std::exception& failure) {
            return BackupAvailability::unreadable("This folder does not look like a complete iPhone backup (" +
                                                  messageOf(failure) + ").");
        }
    }

    const backupkit::FinderBackupSource source(root);
    switch (source.probeAccess()) {
    case backupkit::FinderBackupSource::Access::granted:
        break;
    case backupkit::FinderBackupSource::Access::denied:
        // A chosen folder gets a sentence that also suggests choosing again. needsFullDiskAccess
        // stays reserved for the default folder.
        if (custom) {
            return BackupAvailability::unreadable(
                "Cobaltmere cannot read the chosen folder. Choose it again, or give Cobaltmere Full Disk Access.");
        }
        return BackupAvailability::needsFullDiskAccess();
    case backupkit::FinderBackupSource::Access::noBackupFolder:
        // A missing default folder counts as a permission problem only when the privacy
        // database is closed as well.
        if (!custom && accessProbe && accessProbe() == AccessProbe::denied) {
            return BackupAvailability::needsFullDiskAccess();
        }
        // Reached for a chosen folder, for an empty probe function, and when the probe answers
        // granted or undetermined.
        return BackupAvailability::noBackups();
    }

    backupkit::FinderBackupSource::Scan scan;
    try {
        scan = source.scan();
    } catch (const std::exception& failure) {
        return BackupAvailability::unreadable("The backup folder could not be listed (" + messageOf(failure) + ").");
    }
    std::vector<backupkit::BackupDescriptor> ready;
    std::vector<backupkit::BackupDescriptor> others;
    // Both lists keep the scan's order, so the first ready backup of the scan stays at the front,
    // where BackupWatcher takes its candidate.
    for (auto& backup : scan.backups) (backup.isReady() ? ready : others).push_back(std::move(backup));
    if (!ready.empty()) return BackupAvailability::ready(std::move(ready), std::move(others));
    if (!others.empty()) return BackupAvailability::inProgress(std::move(others.front()));
    // Unreadable backups are reported only when no other backup was found. One ready, two
    // unfinished and one unreadable give ready with lists of one and two; the unreadable one alone
    // gives its error text.
    if (!scan.unreadable.empty()) {
        return BackupAvailability::unreadable("A backup in this folder could not be read (" +
                                              messageOf(scan.unreadable.front().error) + ").");
    }
    return BackupAvailability::noBackups();
}

std::string BackupLocator::pickerSummary(const backupkit::BackupDescriptor& backup) {
    std::string summary = backup.deviceName.value_or("iPhone");
    const auto date = backup.lastBackupDate ? backup.lastBackupDate : backup.statusDate;
    if (date) {
        const std::string text = shortDate(*date);
        // The separator is added together with the text, so a missing date or an empty format
        // leaves no stray dot: "iPhone · encrypted".
        if (!text.empty()) summary += " \u00B7 " + text;
    }
    if (backup.isEncrypted) summary += " \u00B7 encrypted";
    return summary;
}

}  // namespace cobaltmere::app
