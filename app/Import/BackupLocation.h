#pragma once

#include "BackupKit/BackupDescriptor.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cobaltmere::app {

class SettingsStore;

// Where backups are looked for: the default backup folder, or a folder the owner chose (one
// backup, or a folder of backups). Both carry their folder. Equal when case and folder are.
class BackupLocation {
public:
    enum class Kind { finder, custom };

    // Settings keys: "custom" selects the chosen folder, anything else the default one; the
    // chosen folder's bookmark (a FolderBookmark object).
    static constexpr const char* kSourceKey = "import.backupSource";
    static constexpr const char* kBookmarkKey = "import.customFolderBookmark";

    static BackupLocation finder(std::filesystem::path folder) { return {Kind::finder, std::move(folder)}; }
    static BackupLocation custom(std::filesystem::path folder) { return {Kind::custom, std::move(folder)}; }

    // The location the settings name: the chosen folder when the source is exactly "custom"
    // and its bookmark still resolves, else the default folder `finderRoot`. Never fails and
    // never changes the settings (the next call tries the bookmark again).
    static BackupLocation current(const SettingsStore& defaults, const std::filesystem::path& finderRoot);

    Kind kind() const { return kind_; }
    const std::filesystem::path& folder() const { return folder_; }
    bool operator==(const BackupLocation&) const = default;

private:
    BackupLocation(Kind kind, std::filesystem::path folder) : kind_(kind), folder_(std::move(folder)) {}
    Kind kind_;
    std::filesystem::path folder_;
};

// Turns the stored bookmark of a chosen folder back into a folder.
struct BookmarkAccess {
    BookmarkAccess() = delete;
    // The bookmarked folder when it still is a folder; otherwise nothing, and the error
    // "the chosen backup folder's bookmark no longer resolves" is logged.
    static std::optional<std::filesystem::path> resolve(const std::optional<nlohmann::json>& bookmark);
};

// What a look at a location found. Equal when case and every payload are.
class BackupAvailability {
public:
    enum class Kind { inProgress, ready, unreadable, needsFullDiskAccess, noBackups };

    // No backup is ready, but this one (the first such) is being written or incomplete.
    static BackupAvailability inProgress(backupkit::BackupDescriptor backup);
    // At least one ready backup (newest first) and the others still in progress.
    static BackupAvailability ready(std::vector<backupkit::BackupDescriptor> ready,
                                    std::vector<backupkit::BackupDescriptor> inProgress);
    // Something is there but cannot be read; the sentence is shown to the owner unchanged.
    static BackupAvailability unreadable(std::string text);
    static BackupAvailability needsFullDiskAccess();
    static BackupAvailability noBackups();

    Kind kind() const { return kind_; }
    // The backups of ready (ready ones), or the one of inProgress.
    const std::vector<backupkit::BackupDescriptor>& backups() const { return backups_; }
    // The in-progress backups that come with ready.
    const std::vector<backupkit::BackupDescriptor>& inProgressBackups() const { return inProgress_; }
    const std::string& text() const { return text_; }
    bool operator==(const BackupAvailability&) const = default;

private:
    explicit BackupAvailability(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::vector<backupkit::BackupDescriptor> backups_;
    std::vector<backupkit::BackupDescriptor> inProgress_;
    std::string text_;
};

// The look itself. Blocks on the file system; any thread, and the application calls it off
// the GUI thread where it can.
struct BackupLocator {
    BackupLocator() = delete;

    // The answer of a full-disk-access probe.
    enum class AccessProbe { granted, denied, undetermined };
    using Probe = std::function<AccessProbe()>;

    // Opens the system's privacy database for reading: granted when it opens, denied for EACCES
    // or EPERM, undetermined otherwise (on Linux, where it does not exist, always that).
    static AccessProbe defaultProbe();

    // Never fails: every problem becomes a case.
    static BackupAvailability availability(const BackupLocation& location, const Probe& accessProbe = defaultProbe);

    // One line for a backup in pickers and banners: the device name (or "iPhone"), the backup's
    // date (last backup, else status date) as abbreviated month, day, hour and minute in the
    // current locale, and "encrypted" for an encrypted one, joined by " · ".
    static std::string pickerSummary(const backupkit::BackupDescriptor& backup);
};

}  // namespace cobaltmere::app
