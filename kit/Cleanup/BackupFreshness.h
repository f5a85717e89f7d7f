#pragma once

#include "MessageSource/AppleDate.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace cobaltmere::cleanup {

using Date = messagesource::Date;

// The cleanup advisor's view of one import run, read from the archive's import_run row.
// A plain value; equal when all five fields are equal.
struct ImportRunSummary {
    // The stored status words, compared exactly.
    enum class Status { running, completed, failed, cancelled };

    std::int64_t id = 0;
    Status status = Status::running;
    // The date of the backup the run imported; absent when the import recorded none.
    std::optional<Date> backupDate;
    // The backup folder the run imported; empty when none was recorded.
    std::string backupPath;
    // The device whose backup it was; empty when none was recorded.
    std::string backupUDID;

    friend bool operator==(const ImportRunSummary&, const ImportRunSummary&) = default;
};

// "running", "completed", "failed", "cancelled".
std::string_view toText(ImportRunSummary::Status status);
// The status of exactly one of the four words; nothing for any other text.
std::optional<ImportRunSummary::Status> importRunStatusFromText(std::string_view text);
std::ostream& operator<<(std::ostream& out, const ImportRunSummary& run);

// Seconds since 1970 as the archive stores dates, and back; to the microsecond.
Date dateFromSeconds(double secondsSince1970);
double secondsSince1970(Date date);

// Whether a backup newer than an imported one exists in that import's backup folder.
class BackupFreshness {
public:
    enum class Kind { current, newerBackup, unknown };

    // No newer backup in the run's folder.
    static BackupFreshness current() { return BackupFreshness(Kind::current, std::nullopt, {}); }
    // The folder holds a backup made after the imported one, made at `date`.
    static BackupFreshness newerBackup(Date date) { return BackupFreshness(Kind::newerBackup, date, {}); }
    // The probe cannot tell; `reason` is a lower-case phrase without a final full stop.
    static BackupFreshness unknown(std::string reason) {
        return BackupFreshness(Kind::unknown, std::nullopt, std::move(reason));
    }

    Kind kind() const { return kind_; }
    // The newer backup's date; only for newerBackup.
    const std::optional<Date>& newerBackupDate() const { return date_; }
    // Why the probe cannot tell; empty unless unknown.
    const std::string& reason() const { return reason_; }
    // Anything but current: an undecidable backup is never treated as fresh.
    bool isStale() const { return kind_ != Kind::current; }

    friend bool operator==(const BackupFreshness&, const BackupFreshness&) = default;

private:
    BackupFreshness(Kind kind, std::optional<Date> date, std::string reason)
        : kind_(kind), date_(date), reason_(std::move(reason)) {}

    Kind kind_;
    std::optional<Date> date_;
    std::string reason_;
};

std::ostream& operator<<(std::ostream& out, const BackupFreshness& freshness);

// How every user of the advisor asks whether an import is still the newest backup. An answer
// never fails: every obstacle is `unknown` with its reason. Implementations must be safe to
// call from several threads at once.
class BackupFreshnessProbe {
public:
    virtual ~BackupFreshnessProbe() = default;
    virtual BackupFreshness freshness(const ImportRunSummary& run) const = 0;
};

// Reads the run's backup folder: "Status.plist" (whether the Finder is still writing a backup,
// and a fallback date) and "Info.plist" ("Last Backup Date", which wins when present). Reads
// the two files afresh on every call, never anything else of the backup, and changes nothing.
// Blocks on the file system; holds no state.
//
// Reasons, in the order they are checked:
//   "the import did not record the backup's date"
//   "the backup folder " + path + " is not reachable"
//   "Finder is making a new backup of this iPhone"
//   "the backup folder's Info.plist and Status.plist could not be read"
class SourceFolderFreshnessProbe final : public BackupFreshnessProbe {
public:
    // A backup counts as newer only when made more than this after the imported one.
    static constexpr std::chrono::duration<double> tolerance{1.0};

    BackupFreshness freshness(const ImportRunSummary& run) const override;

    // The date under `key` of the property list file at `file` (XML or binary), whose top level
    // must be a non-empty dictionary; nothing on any failure (missing, unreadable, not a regular
    // file, over 256 MiB, unparsable, missing key, another kind of value). Never reports.
    static std::optional<Date> date(const std::filesystem::path& file, std::string_view key);
};

// A probe with a fixed answer, whatever the run: for tests and for callers that already know.
class StaticFreshnessProbe final : public BackupFreshnessProbe {
public:
    explicit StaticFreshnessProbe(BackupFreshness value) : value(std::move(value)) {}
    BackupFreshness freshness(const ImportRunSummary&) const override { return value; }

    const BackupFreshness value;
};

}  // namespace cobaltmere::cleanup
