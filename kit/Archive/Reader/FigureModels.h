#pragma once

#include "Archive/Reader/ReaderModels.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>

// The values in which the archive reader reports its import history and its figures: one
// iPhone-backup import run, the archive-wide statistics, the sidebar's counts, the attachment
// counts of one chat and the state of live capture. Plain values sharing nothing: any thread
// may hold, copy and compare them; equal exactly when every field is equal.
namespace cobaltmere::archive {

// One import of an iPhone backup as the import history lists it. Capture passes of the Mac's
// Messages are never listed.
struct ImportRunSummary {
    std::int64_t id = 0;
    ArchiveDate startedAt{};
    // Absent while the run goes on and for a run cut off before it ended.
    std::optional<ArchiveDate> finishedAt{};
    // "running", "completed", "failed" or "cancelled"; empty when the row holds none.
    std::string status{};
    std::string backupPath{};
    std::optional<std::string> deviceName{};
    std::optional<std::string> iosVersion{};
    std::optional<ArchiveDate> backupDate{};
    bool encrypted = false;
    // From the run's stored report: the four counts are present together when the report
    // reads, absent together otherwise (and problemCounts is then empty).
    std::optional<std::int64_t> messagesRead{};
    std::optional<std::int64_t> messagesNew{};
    std::optional<std::int64_t> attachmentsVerified{};
    std::optional<std::int64_t> attachmentsMissing{};
    // Severity word to the number of problems of that severity; no entry for none.
    std::map<std::string, std::int64_t> problemCounts{};

    friend bool operator==(const ImportRunSummary&, const ImportRunSummary&) = default;
};

// Archive-wide counts and sizes.
struct ArchiveStats {
    std::int64_t messages = 0;
    // Listed conversations (the pseudo-conversation of messages without a chat not counted).
    std::int64_t conversations = 0;
    std::int64_t chats = 0;
    // Attachments not marked hidden.
    std::int64_t attachments = 0;
    std::int64_t attachmentsVerified = 0;
    std::int64_t attachmentsMissing = 0;
    std::int64_t attachmentsArchivedNotOnPhone = 0;
    std::int64_t attachmentsNotOnThisMac = 0;
    // Distinct stored files.
    std::int64_t blobs = 0;
    // Bytes of the stored files of attachments not marked hidden (companions included), each
    // stored file once.
    std::int64_t bytesVerified = 0;
    // The sizes of "archive.sqlite" and its write-ahead log added up (archive::databaseBytes).
    std::int64_t databaseBytes = 0;
    // iPhone-backup imports of any status.
    std::int64_t imports = 0;
    // The end of the newest completed iPhone-backup import, and the date of its backup.
    std::optional<ArchiveDate> lastCompletedImport{};
    std::optional<ArchiveDate> lastBackupDate{};

    friend bool operator==(const ArchiveStats&, const ArchiveStats&) = default;
};

// The counts beside the sidebar's sections.
struct SectionCounts {
    std::int64_t conversations = 0;
    std::int64_t attachments = 0;
    // Web links of each message's latest version.
    std::int64_t links = 0;
    std::int64_t imports = 0;

    friend bool operator==(const SectionCounts&, const SectionCounts&) = default;
};

// The attachments of one chat (or, added up, of a conversation) by state. Only attachments
// not marked hidden that have a current state count.
struct AttachmentHealth {
    std::int64_t total = 0;
    std::int64_t verified = 0;
    std::int64_t missing = 0;
    // total - verified - missing - notOnThisMac, never below 0.
    std::int64_t unverified = 0;
    // Verified attachments with a companion file (the motion half of a Live Photo…) that the
    // newest run recording companions for it did not archive.
    std::int64_t partial = 0;
    std::int64_t notOnThisMac = 0;
    std::int64_t archivedNotOnPhone = 0;

    // Something to show, all of it verified, nothing partial.
    bool isAllVerified() const { return total > 0 && verified == total && partial == 0; }

    friend AttachmentHealth operator+(const AttachmentHealth& a, const AttachmentHealth& b) {
        return {a.total + b.total,     a.verified + b.verified,         a.missing + b.missing,
                a.unverified + b.unverified, a.partial + b.partial, a.notOnThisMac + b.notOnThisMac,
                a.archivedNotOnPhone + b.archivedNotOnPhone};
    }
    friend bool operator==(const AttachmentHealth&, const AttachmentHealth&) = default;
};

// How live capture of the Mac's own Messages is doing, from what its passes left in the archive.
struct LiveCaptureStatus {
    // When the latest completed pass finished.
    std::optional<ArchiveDate> lastPassAt{};
    // Messages other than reactions first archived by a pass that started at or after the
    // moment asked about.
    std::int64_t capturedSince = 0;
    // Messages other than reactions first archived by any pass.
    std::int64_t capturedTotal = 0;
    // Attachments not marked hidden whose current state is "not_on_this_mac".
    std::int64_t notOnThisMac = 0;
    // Why the latest pass failed, when it did; absent otherwise.
    std::optional<std::string> lastFailure{};

    friend bool operator==(const LiveCaptureStatus&, const LiveCaptureStatus&) = default;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const ImportRunSummary& run);
std::ostream& operator<<(std::ostream& out, const ArchiveStats& stats);
std::ostream& operator<<(std::ostream& out, const SectionCounts& counts);
std::ostream& operator<<(std::ostream& out, const AttachmentHealth& health);
std::ostream& operator<<(std::ostream& out, const LiveCaptureStatus& status);

}  // namespace cobaltmere::archive
