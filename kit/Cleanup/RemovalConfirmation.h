#pragma once

#include "Archive/PresenceCheck.h"
#include "Cleanup/BackupFreshness.h"
#include "Cleanup/CleanupChecklistStore.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::cleanup {

// What one closed checklist proved: which messages the phone no longer held at the first
// completed import of the same device after the one the checklist was opened against, the
// attachment bytes that went with them, and whether the archive still holds them whole.
// A plain value.
struct RemovalConfirmation {
    ChecklistRecord checklist;
    // Import A, the one the checklist was opened against.
    ImportRunSummary openedAgainst;
    // Import B, the first completed iPhone-backup import of A's device after A.
    ImportRunSummary closedBy;
    // Messages of the conversation that A saw and B did not, ascending archive ids.
    std::vector<std::int64_t> removedMessageIDs;
    // Declared sizes of their attachments that the phone did not hide and A verified.
    std::int64_t removedBytes = 0;
    // The archive's check of those messages and their stored files.
    archive::PresenceReport presence;

    // A's backup date when recorded, else the checklist's own date.
    Date since() const;
    int removedCount() const { return static_cast<int>(removedMessageIDs.size()); }
    // The presence check is intact and examined every removed message.
    bool allStillArchived() const;

    // The sentence for the owner, with the caller's date and byte formats:
    //   "Nothing in this conversation was removed from the phone since <date>."
    //   "Removed from phone since <date>: <n messages>, <bytes>." then " All still in the
    //   archive." or " <p items are> not intact in the archive. Run Verify archive now in
    //   Settings › Storage."
    // The message count is grouped by the current locale (ICU), "1 message" for one.
    std::string summary(const std::function<std::string(Date)>& formatDate,
                        const std::function<std::string(std::int64_t)>& formatBytes) const;

    friend bool operator==(const RemovalConfirmation&, const RemovalConfirmation&) = default;
};

// The cleanup state of one conversation. A plain value.
struct ChecklistProgress {
    // The newest checklist of the conversation that no completed import of its device has
    // closed yet: it waits for the next backup import.
    std::optional<ChecklistRecord> awaiting;
    // The confirmation of the closed checklist opened against the largest import id.
    std::optional<RemovalConfirmation> confirmation;

    static ChecklistProgress none() { return {}; }
    friend bool operator==(const ChecklistProgress&, const ChecklistProgress&) = default;
};

// A count with the current locale's digit grouping ("1,234" in English).
std::string groupedCount(std::int64_t count);

}  // namespace cobaltmere::cleanup
