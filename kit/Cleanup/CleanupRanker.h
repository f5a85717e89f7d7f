#pragma once

#include "Cleanup/BackupFreshness.h"
#include "Cleanup/CleanupReader.h"
#include "Cleanup/SafetyRules.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace cobaltmere::cleanup {

// One reason that blocks deleting a chat from the phone. Equal by case and payload; the
// declaration order of the cases is the order they are reported in.
class CleanupBlocker {
public:
    enum class Kind {
        noCompletedImport,         // no iPhone-backup import has completed
        latestImportNotCompleted,  // the newest backup import is running, failed or cancelled
        latestImportUnreadable,    // the newest backup import's row has a status of no known word
        importIncomplete,          // the completed import stored fewer than its source counted
        newerBackup,               // the freshness probe found a newer backup
        freshnessUnknown,          // the freshness probe could not tell
        missingAttachments,        // counted attachments the backup did not hold
        noBodyMessages,            // messages whose newest version is "no_body"
        unarchivedMessages,        // messages without any stored version
        unverifiedAttachments,     // counted attachments neither verified nor missing
        motionNotArchived,         // Live Photos stored without their motion
        storedFilesMissing,        // stored files gone from the attachment store
        nothingOnPhone,            // no message of the chat was on the phone
    };

    static CleanupBlocker noCompletedImport() { return CleanupBlocker(Kind::noCompletedImport); }
    static CleanupBlocker latestImportNotCompleted(ImportRunSummary::Status status);
    static CleanupBlocker latestImportUnreadable() { return CleanupBlocker(Kind::latestImportUnreadable); }
    static CleanupBlocker importIncomplete() { return CleanupBlocker(Kind::importIncomplete); }
    static CleanupBlocker newerBackup(Date date);
    static CleanupBlocker freshnessUnknown(std::string reason);
    // The counted cases.
    static CleanupBlocker missingAttachments(int count) { return counted(Kind::missingAttachments, count); }
    static CleanupBlocker noBodyMessages(int count) { return counted(Kind::noBodyMessages, count); }
    static CleanupBlocker unarchivedMessages(int count) { return counted(Kind::unarchivedMessages, count); }
    static CleanupBlocker unverifiedAttachments(int count) { return counted(Kind::unverifiedAttachments, count); }
    static CleanupBlocker motionNotArchived(int count) { return counted(Kind::motionNotArchived, count); }
    static CleanupBlocker storedFilesMissing(int count) { return counted(Kind::storedFilesMissing, count); }
    static CleanupBlocker nothingOnPhone() { return CleanupBlocker(Kind::nothingOnPhone); }
    static CleanupBlocker counted(Kind kind, int count);

    Kind kind() const { return kind_; }
    // The count of the counted cases; 0 otherwise.
    int count() const { return count_; }
    // The newest run's status of latestImportNotCompleted.
    const std::optional<ImportRunSummary::Status>& status() const { return status_; }
    // The newer backup's date of newerBackup.
    const std::optional<Date>& date() const { return date_; }
    // The probe's reason of freshnessUnknown (not part of the message).
    const std::string& reason() const { return reason_; }
    // True for the cases that hold for every chat alike.
    bool isGlobal() const { return kind_ < Kind::missingAttachments; }

    // The sentence for the owner, e.g. "A newer backup exists. Import it before deleting
    // anything." Counted cases use the singular sentence for 1 and plain digits otherwise.
    std::string message() const;

    friend bool operator==(const CleanupBlocker&, const CleanupBlocker&) = default;

private:
    explicit CleanupBlocker(Kind kind) : kind_(kind) {}

    Kind kind_;
    int count_ = 0;
    std::optional<ImportRunSummary::Status> status_;
    std::optional<Date> date_;
    std::string reason_;
};

std::ostream& operator<<(std::ostream& out, const CleanupBlocker& blocker);

// The verdict on a chat. Equal by case and count.
struct CleanupStatus {
    enum class Kind { safe, importNeeded, notArchived, nothingOnPhone };

    Kind kind = Kind::nothingOnPhone;
    // Items not archived, for notArchived; 0 otherwise.
    int count = 0;

    // "Safe to delete", "Import needed", "<n> not archived", "Not on phone".
    std::string label() const;

    friend bool operator==(const CleanupStatus&, const CleanupStatus&) = default;
};

std::ostream& operator<<(std::ostream& out, const CleanupStatus& status);

// One chat the phone held in the latest completed import. Attachments the phone marks hidden
// take no part in any count, sum or fact; every other attachment of a sighted message is
// "counted". A plain value.
struct ConversationCleanup {
    ChatSummary chat;
    // Declared sizes of the counted attachments the archive holds stored (recorded "verified"
    // with content linked), complete or not: what deleting frees on the phone.
    std::int64_t onPhoneBytes = 0;
    int missingCount = 0;
    std::int64_t missingBytes = 0;
    // Counted attachments of class hidden or unverified.
    int unverifiedCount = 0;
    int messagesOnPhone = 0;
    int archivedCount = 0;
    int noBodyCount = 0;
    int unarchivedCount = 0;
    SafetyFacts facts;
    // The global blockers, then the chat's own.
    std::vector<CleanupBlocker> blockers;
    int attachmentsOnPhone = 0;
    // Backup device identifiers of the phones whose newest import held the chat, newest import
    // first. A chat on several phones is judged against each: safe only when safe on every one,
    // its blockers those of every phone, each count the largest any one phone has.
    std::vector<std::string> phones;

    bool isSafe() const { return SafetyRules::isSafe(facts); }
    CleanupStatus status() const;
    int itemsOnPhone() const { return messagesOnPhone + attachmentsOnPhone; }
    int itemsArchived() const;
    // itemsArchived / itemsOnPhone; 0 when nothing is on the phone.
    double archivedFraction() const;

    friend bool operator==(const ConversationCleanup&, const ConversationCleanup&) = default;
};

// A conversation of one or more chats judged as a whole: safe only when it has a chat on the
// phone and every one of its chats on the phone is safe. Counts and sums add up over those
// chats; blockers are the global ones, then each kind once with its counts added, in
// declaration order. A plain value.
struct ConversationVerdict {
    // The conversation's chats that the phone held, in ranking order.
    std::vector<std::int64_t> chatIDs;
    bool isSafe = false;
    CleanupStatus status;
    std::vector<CleanupBlocker> blockers;
    std::int64_t onPhoneBytes = 0;
    int missingCount = 0;
    std::int64_t missingBytes = 0;
    int unverifiedCount = 0;
    int messagesOnPhone = 0;
    int archivedCount = 0;
    int attachmentsOnPhone = 0;
    int itemsOnPhone = 0;
    int itemsArchived = 0;
    double archivedFraction = 0;

    friend bool operator==(const ConversationVerdict&, const ConversationVerdict&) = default;
};

// Where one phone stands: every conversation on it is judged by its newest completed import,
// never by another phone's. Its blockers, in this order: latestImportNotCompleted /
// latestImportUnreadable (a later run of this phone), importIncomplete, newerBackup /
// freshnessUnknown (its own backup folder).
struct PhoneStanding {
    std::string udid;
    // As the archive records it; empty when no import of the phone recorded one.
    std::string deviceName;
    ImportRunSummary completedRun;
    BackupFreshness freshness = BackupFreshness::unknown("no completed import");
    std::vector<CleanupBlocker> blockers;
    // The phone's newest run is its completed import, which accounted for its whole source.
    bool latestImportCompleted = false;
    // Anything but a current freshness.
    bool stale = true;

    friend bool operator==(const PhoneStanding&, const PhoneStanding&) = default;
};

// Where the archive stands for deleting anything at all. `globalBlockers` hold for every chat,
// in this order: noCompletedImport alone; or latestImportNotCompleted / latestImportUnreadable
// (the newest backup run of any phone), importIncomplete, newerBackup / freshnessUnknown (those
// every phone has). A chat's own standing adds the blockers of the phones it is on.
struct CleanupStanding {
    // The newest backup run of any phone, and the newest completed one.
    std::optional<ImportRunSummary> latestRun;
    std::optional<ImportRunSummary> completedRun;
    // The freshness of the newest completed import.
    BackupFreshness freshness = BackupFreshness::unknown("no completed import");
    std::vector<CleanupBlocker> globalBlockers;
    // The newest backup run of any phone is a completed one, readable.
    bool latestImportCompleted = false;
    // Every phone with a completed import, newest import first.
    std::vector<PhoneStanding> phones;

    // Reads the runs through `reader` (inside the caller's transaction) and asks `probe` once a
    // phone, only for phones with a completed import. Throws the reader's errors.
    static CleanupStanding read(CleanupReader& reader, const BackupFreshnessProbe& probe);

    // The blockers of a chat on these phones (positions in `phones`): the global ones and each
    // phone's, every one once, in declaration order.
    std::vector<CleanupBlocker> blockersOn(const std::vector<std::size_t>& phoneIndexes) const;
};

// The ranking of every chat that a phone's newest completed import held. A plain value.
struct CleanupRanking {
    std::optional<ImportRunSummary> latestRun;
    std::optional<ImportRunSummary> completedRun;
    BackupFreshness freshness = BackupFreshness::unknown("no completed import");
    // By bytes on the phone descending, then messages on the phone descending, then chat id.
    std::vector<ConversationCleanup> conversations;
    std::vector<CleanupBlocker> globalBlockers;
    // Every phone with a completed import, newest import first; each chat was judged by the
    // newest import of the phones it is on.
    std::vector<PhoneStanding> phones;

    // The entry of one chat; null when the phone did not hold it.
    const ConversationCleanup* entry(std::int64_t chatID) const;
    // The verdict on a conversation of these chats. Chats the phone did not hold add nothing;
    // with none held the verdict carries nothingOnPhone and is not safe.
    ConversationVerdict conversation(const std::set<std::int64_t>& chatIDs) const;
    // The verdicts on many conversations at once, in the order given: the entries are indexed
    // once, however many conversations are asked about.
    std::vector<ConversationVerdict> verdicts(const std::vector<std::set<std::int64_t>>& groups) const;

    friend bool operator==(const CleanupRanking&, const CleanupRanking&) = default;

private:
    // The verdict on the entries at these positions, in ascending order.
    ConversationVerdict verdictOf(const std::vector<std::size_t>& held) const;
};

// Ranks the chats of the latest completed import. Besides the database it only looks whether
// each stored file of a counted attachment is still in the attachment store (without reading
// it): a chat it calls safe still has to pass the deletion gate (Cleanup.h), which re-reads
// every stored file, before anything is deleted.
class CleanupRanker {
public:
    CleanupRanker(CleanupReader& reader, const BackupFreshnessProbe& freshnessProbe)
        : reader(reader), freshnessProbe(freshnessProbe) {}

    // Everything in one deferred transaction on the reader's connection, the probe's call
    // and the look at the attachment store included; a fixed handful of statements however
    // many chats there are. Throws the reader's errors (nothing partial is returned). Runs on
    // the caller's thread.
    CleanupRanking rank();

    // The per-chat step: pure. Only the sighted messages count.
    static ConversationCleanup row(const ChatSummary& chat, const std::vector<MessageFact>& messages,
                                   const std::vector<AttachmentFact>& attachments, bool latestImportCompleted,
                                   bool stale, const std::vector<CleanupBlocker>& globalBlockers);
    // The same step from the chat's message counts.
    static ConversationCleanup row(const ChatSummary& chat, const MessageCounts& messages,
                                   const std::vector<AttachmentFact>& attachments, bool latestImportCompleted,
                                   bool stale, const std::vector<CleanupBlocker>& globalBlockers);

    CleanupReader& reader;
    const BackupFreshnessProbe& freshnessProbe;
};

}  // namespace cobaltmere::cleanup
