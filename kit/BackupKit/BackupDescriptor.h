#pragma once

#include "BackupKit/WrappedKey.h"
#include "MessageSource/AppleDate.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::backupkit {

using Date = messagesource::Date;

// Status.plist's "SnapshotState": whether the Finder has finished writing the backup.
class SnapshotState {
public:
    enum class Kind { inProgress, finished, missing };

    // Any text other than exactly "finished", kept unchanged ("Finished" is still in progress).
    static SnapshotState inProgress(std::string state) { return SnapshotState(Kind::inProgress, std::move(state)); }
    static SnapshotState finished() { return SnapshotState(Kind::finished, {}); }
    // No Status.plist, or no text under "SnapshotState".
    static SnapshotState missing() { return SnapshotState(Kind::missing, {}); }

    Kind kind() const { return kind_; }
    // The in-progress text itself, "finished" or "missing".
    std::string description() const;

    friend bool operator==(const SnapshotState&, const SnapshotState&) = default;

private:
    SnapshotState(Kind kind, std::string state) : kind_(kind), state_(std::move(state)) {}

    Kind kind_;
    std::string state_;
};

// One local iPhone backup folder as its three property lists describe it. Reading one touches
// only the folder's top level: never Manifest.db's contents, never the password. A plain value,
// equal when every field is equal; the application compares descriptors to notice that a backup
// changed.
struct BackupDescriptor {
    // The oldest manifest version accepted (iOS 10).
    static constexpr double minimumManifestVersion = 10;

    // The folder passed to read(), unchanged.
    std::filesystem::path folder;
    // Info.plist "Unique Identifier" when it is non-empty text, else the folder's name.
    std::string udid;
    std::optional<std::string> deviceName;      // Info.plist "Device Name"
    std::optional<std::string> productType;     // Info.plist "Product Type"
    std::optional<std::string> productVersion;  // Info.plist "Product Version"
    std::optional<std::string> buildVersion;    // Info.plist "Build Version"
    std::optional<Date> lastBackupDate;         // Info.plist "Last Backup Date"
    SnapshotState snapshotState = SnapshotState::missing();
    std::optional<bool> isFullBackup;          // Status.plist "IsFullBackup"
    std::optional<Date> statusDate;            // Status.plist "Date"
    std::optional<std::string> statusVersion;  // Status.plist "Version"
    // Manifest.plist "IsEncrypted"; only a property-list Boolean counts.
    bool isEncrypted = false;
    // Manifest.plist "Version" as text (a number in its shortest decimal form); when it is a
    // number (a leading "+" and values beyond a double's range included), it is at least 10.
    std::optional<std::string> manifestVersion;
    // Manifest.plist "BackupKeyBag" and "ManifestKey": kept only when encrypted; an encrypted
    // descriptor always has a keybag (possibly empty bytes), perhaps no manifest key.
    std::optional<std::vector<std::uint8_t>> keybag;
    std::optional<WrappedKey> manifestKey;
    // Whether an entry "Manifest.db" exists in the folder.
    bool hasManifestDatabase = false;

    // Finished and with its manifest database: a backup that may be opened and imported.
    bool isReady() const { return snapshotState.kind() == SnapshotState::Kind::finished && hasManifestDatabase; }

    // Reads Info.plist and Manifest.plist (both required) and Status.plist (optional) from the
    // folder, XML or binary. A value of the wrong kind under a known key counts as absent.
    // Blocks on the file system; any thread. Throws only BackupKitError, the first refusal met:
    //   manifestFormatUnsupported: "Manifest.mbdb (a backup from iOS 9 or earlier)" when the
    //     folder holds Manifest.mbdb but no Manifest.db; "manifest version V (before iOS 10)";
    //   backupFileMissing: "Info.plist" or "Manifest.plist";
    //   io: "cannot read NAME (ERRNO)";
    //   backupPlistInvalid: NAME with "not a property list dictionary" (Status.plist included:
    //     only its absence is tolerated; a FIFO or device under the name is read as no property
    //     list, never waited on); "Manifest.plist" with "ManifestKey: " and the key's
    //     parse error (whether or not the backup says it is encrypted), or with "encrypted but
    //     has no BackupKeyBag".
    static BackupDescriptor read(const std::filesystem::path& folder);

    friend bool operator==(const BackupDescriptor&, const BackupDescriptor&) = default;
};

}  // namespace cobaltmere::backupkit
