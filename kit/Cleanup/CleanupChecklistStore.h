#pragma once

#include "Archive/Archive.h"
#include "Cleanup/BackupFreshness.h"

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

namespace cobaltmere::cleanup {

// One row of the archive's append-only cleanup_checklist table: the moment the owner started
// deleting a chat from the phone by hand, and the latest completed iPhone-backup import at
// that moment. A plain value.
struct ChecklistRecord {
    std::int64_t id = 0;
    std::int64_t chatID = 0;
    Date openedAt;
    std::int64_t importIDAtOpen = 0;

    friend bool operator==(const ChecklistRecord&, const ChecklistRecord&) = default;
};

std::ostream& operator<<(std::ostream& out, const ChecklistRecord& record);

// Why a checklist was not recorded. what() is the sentence:
//   unknownChat: "chat <id> is not in the archive"
//   archiveNotWritable: "the archive is open read-only, so the checklist cannot be recorded"
//   noCompletedImport: "no import has completed, so there is nothing to confirm against"
class ChecklistError : public std::runtime_error {
public:
    enum class Kind { unknownChat, archiveNotWritable, noCompletedImport };

    static ChecklistError unknownChat(std::int64_t chatID);
    static ChecklistError archiveNotWritable();
    static ChecklistError noCompletedImport();

    Kind kind() const { return kind_; }
    // The chat of unknownChat; 0 otherwise.
    std::int64_t chatID() const { return chatID_; }

    friend bool operator==(const ChecklistError& a, const ChecklistError& b) {
        return a.kind_ == b.kind_ && a.chatID_ == b.chatID_;
    }

private:
    ChecklistError(Kind kind, std::int64_t chatID, const std::string& sentence);

    Kind kind_;
    std::int64_t chatID_;
};

// The only writer of cleanup checklists. It writes through the archive's own connection and
// never closes it: whoever opened the archive (read-write) closes it after use. Used by one
// caller at a time; blocks on the database.
class CleanupChecklistStore {
public:
    // Throws ChecklistError::archiveNotWritable for an archive opened read-only.
    explicit CleanupChecklistStore(archive::Archive& archive);
    CleanupChecklistStore(const CleanupChecklistStore&) = delete;
    CleanupChecklistStore& operator=(const CleanupChecklistStore&) = delete;

    // The import a checklist of the chat opens against: the newest completed import of the phone
    // whose newest import saw the chat (the newest such when several did), else the newest
    // completed iPhone-backup import; absent when none completed.
    std::optional<std::int64_t> openingImport(std::int64_t chatID);

    // Appends one checklist for the chat, against openingImport(chatID), in one immediate
    // transaction: the whole row or nothing. Throws noCompletedImport (checked
    // first), then unknownChat; database errors pass through unchanged. Recording twice gives
    // two rows. The returned record carries `openedAt` unchanged.
    ChecklistRecord record(std::int64_t chatID, Date openedAt);

    archive::Archive& archive;
};

}  // namespace cobaltmere::cleanup
