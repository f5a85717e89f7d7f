#pragma once

#include "Archive/Archive.h"
#include "Archive/BlobIO.h"
#include "Cleanup/BackupFreshness.h"
#include "Cleanup/CleanupChecklistStore.h"
#include "Cleanup/DeletionRequest.h"
#include "Cleanup/RemovalConfirmation.h"
#include "MessageSource/Identifiers.h"
#include "SQLiteKit/Connection.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace cobaltmere::cleanup {

using messagesource::ChatGUID;
using messagesource::HandleKey;

// One message as the advisor sees it for one import run. A plain value.
struct MessageFact {
    std::int64_t messageID = 0;
    MessageGUID guid;
    std::optional<std::int64_t> chatID;
    // The run sighted the message: it was in the phone's Messages database.
    bool sighted = false;
    // Body state of the newest stored version; absent when the message has no version.
    std::optional<std::string> latestBodyState;

    // Has a version whose body is anything but "no_body".
    bool isArchived() const { return latestBodyState && *latestBodyState != "no_body"; }
    bool isNoBody() const { return latestBodyState && *latestBodyState == "no_body"; }

    friend bool operator==(const MessageFact&, const MessageFact&) = default;
};

std::ostream& operator<<(std::ostream& out, const MessageFact& fact);

// One attachment as the advisor sees it for one import run. A plain value.
struct AttachmentFact {
    enum class Class { verified, hidden, missing, unverified };

    std::int64_t attachmentID = 0;
    AttachmentGUID guid;
    std::int64_t messageID = 0;
    MessageGUID messageGUID;
    std::optional<std::int64_t> chatID;
    // The size the phone declares; 0 when the archive holds none.
    std::int64_t totalBytes = 0;
    // The phone marks the attachment hidden.
    bool isHidden = false;
    // The state the run recorded: "verified", "missing", "hidden", "zero_bytes",
    // "hash_mismatch", "copy_failed"; absent when it recorded none.
    std::optional<std::string> state;
    // At least one stored content file is linked to the attachment.
    bool hasBlob = false;
    bool messageSighted = false;
    // The largest stored content file linked to it; absent when none.
    std::optional<std::int64_t> storedBytes;
    // Companion files (the motion of a Live Photo) the run recorded, and of those the ones
    // archived: "zero_bytes", or "verified" with stored content.
    int companionsFound = 0;
    int companionsArchived = 0;
    // Bytes of the run's verified companions stored apart from the attachment's own content.
    std::int64_t companionBytes = 0;
    // A stored file of the attachment or of its companions is not in the attachment store.
    // Only the ranking looks (CleanupReader::storedFiles); the reader's facts leave it false.
    bool storedFileMissing = false;

    // Recorded "verified" with stored content linked.
    bool isStored() const;
    // Every companion archived, and the stored bytes reach the declared size.
    bool isComplete() const;
    bool isVerified() const { return isStored() && isComplete(); }
    // No state: unverified; verified; the run's "hidden"; "missing"; anything else unverified.
    Class classification() const;

    friend bool operator==(const AttachmentFact&, const AttachmentFact&) = default;
};

std::ostream& operator<<(std::ostream& out, const AttachmentFact& fact);

// One chat as the advisor sees it. A plain value.
struct ChatSummary {
    static constexpr int groupStyle = 43;
    static constexpr int oneToOneStyle = 45;

    std::int64_t chatID = 0;
    ChatGUID guid;
    // Empty when the archive holds none.
    std::string identifier;
    std::string service;
    // 0 when none.
    int style = 0;
    std::optional<std::string> displayName;
    // Participants in ascending handle id.
    std::vector<HandleKey> handles;

    // Style 43, or more than one handle.
    bool isGroup() const { return style == groupStyle || handles.size() > 1; }
    // The display name when not empty, else the identifier.
    std::string fallbackName() const;

    friend bool operator==(const ChatSummary&, const ChatSummary&) = default;
};

std::ostream& operator<<(std::ostream& out, const ChatSummary& chat);

// How the messages of one chat that a run sighted stand: each is archived (a newest version
// whose body is not "no_body"), no-body, or without any version. A plain value.
struct MessageCounts {
    int onPhone = 0;
    int archived = 0;
    int noBody = 0;
    int unarchived = 0;

    // The counts of the sighted facts among `messages`.
    static MessageCounts of(const std::vector<MessageFact>& messages);
    friend bool operator==(const MessageCounts&, const MessageCounts&) = default;
};

// Whether a run accounted for everything its source held: a message the importer could not
// turn into a row would otherwise be invisible to every other check. A plain value.
struct RunCompleteness {
    // What the run counted in the phone's Messages database; absent when it recorded nothing.
    std::optional<std::int64_t> sourceMessages;
    std::optional<std::int64_t> sourceAttachments;
    // Sightings and attachment states the run stored.
    std::int64_t sightings = 0;
    std::int64_t attachmentStates = 0;

    // Both counts recorded, and the run stored at least as many as it counted.
    bool isComplete() const;
    friend bool operator==(const RunCompleteness&, const RunCompleteness&) = default;
};

// One phone's newest completed iPhone-backup import, and the newest run of any status the
// phone has (absent when that run's row does not read). A plain value.
struct PhoneRuns {
    ImportRunSummary completedRun;
    std::optional<ImportRunSummary> latestRun;
    // The phone's name as its newest import that recorded one has it; empty when none did.
    std::string deviceName;

    friend bool operator==(const PhoneRuns&, const PhoneRuns&) = default;
};

// The cleanup advisor's only way into the archive: its own read-only connection on the
// archive database (foreign keys on, 5-second busy timeout, the archive's reader policy, so it
// can never write), answering fixed questions with plain values.
//
// Runs come only from iPhone-backup imports (the view backup_import_run): nothing a capture of
// this computer's Messages recorded ever counts as on the phone or as verified. "Sighted in a
// run" means a sighting row of that run: the message was in the phone's Messages database when
// the backup was made; an attachment is on the phone when its message is.
//
// Every operation runs on the caller's thread and throws the connection's SQLiteError
// unchanged, never returning a partial list. Operations that must agree with each other run
// inside one deferred transaction on `connection` (the ranking and the gate open their own);
// in write-ahead-log mode that sees one snapshot while an import writes. A reader keeps no
// answers (only the compiled statements of its per-message questions), so a reader kept across
// an import sees the new run; it is used by one caller at a time: open one per load or call and
// close it (or let it go, which closes it).
class CleanupReader {
public:
    // Opens the database file read-only; throws SQLiteError (nothing stays open).
    explicit CleanupReader(const std::filesystem::path& databaseFile);
    // The same on "archive.sqlite" of an open archive: a second connection, not the archive's.
    explicit CleanupReader(const archive::Archive& archive);
    CleanupReader(const CleanupReader&) = delete;
    CleanupReader& operator=(const CleanupReader&) = delete;
    ~CleanupReader() { close(); }

    // Releases the reader's statements and closes the connection.
    void close();

    // The newest iPhone-backup run of any status; absent when there is none or its row does not
    // read (a status other than the four words): an older row is never taken instead.
    std::optional<ImportRunSummary> latestRun();
    // The newest iPhone-backup run whose status is "completed".
    std::optional<ImportRunSummary> latestCompletedRun();
    // Every phone (backup device identifier) with a completed import, newest completed import
    // first: one statement, and one more for each phone whose newest run is not that import.
    std::vector<PhoneRuns> phoneRuns();
    // Any run by id (of any source); absent when missing or unreadable.
    std::optional<ImportRunSummary> run(std::int64_t importID);
    // The run's source counts against what it stored.
    RunCompleteness completeness(std::int64_t importID);

    // Every message sighted in the run, in one statement.
    std::vector<MessageFact> sightedMessages(std::int64_t importID);
    // The same messages counted per chat, for the ranking: three statements, whatever the number
    // of chats, inside one deferred transaction (the caller's when it has one). Messages without
    // a chat are left out.
    std::map<std::int64_t, MessageCounts> sightedMessageCounts(std::int64_t importID);
    // Every attachment whose message was sighted in the run, in one statement.
    std::vector<AttachmentFact> sightedAttachments(std::int64_t importID);
    // The same facts without identifiers (guid and messageGUID left empty), for the ranking,
    // which counts and never names: a lighter statement.
    std::vector<AttachmentFact> sightedAttachmentsUnnamed(std::int64_t importID);
    // The stored files of the counted attachments of the run's sighted messages (those the
    // phone does not hide), and of their companions the run verified: attachment id and digest
    // text, in one statement.
    std::vector<std::pair<std::int64_t, std::string>> storedFiles(std::int64_t importID);
    // The archive folder of the database this reader opened.
    const std::filesystem::path& archiveRoot() const { return archiveRoot_; }

    // One message by guid with its facts for the run (sighted false when the run did not see
    // it); absent when the archive has no such message.
    std::optional<MessageFact> message(const MessageGUID& guid, std::int64_t importID);
    // Every attachment of one message (archive id) with its facts for the run.
    std::vector<AttachmentFact> attachments(std::int64_t messageID, std::int64_t importID);
    // One attachment by its own guid or by an alias guid; absent when none.
    std::optional<AttachmentFact> attachment(const AttachmentGUID& guid, std::int64_t importID);

    // The chats among the ids that the archive holds; empty without a query for an empty set.
    std::map<std::int64_t, ChatSummary> chats(const std::set<std::int64_t>& ids);
    // One chat, read in one deferred transaction.
    std::optional<ChatSummary> chat(std::int64_t id);

    // Checklists of one chat, oldest first; one deferred transaction.
    std::vector<ChecklistRecord> checklists(std::int64_t chatID);

    // The operations below take the chats of one conversation (or a single chat): their
    // checklists and messages count together. Each runs in one deferred transaction, and
    // answers empty, without reading the chats, when there is no completed import or no chat
    // id. A checklist is closed by the first completed backup import of the same phone (the
    // same device identifier) after the one it was opened against: another phone's backup
    // never shows what left this one.

    // latestCompletedRun() in its own transaction.
    std::optional<ImportRunSummary> latestCompletedImport();
    // Chats that have at least one checklist.
    std::set<std::int64_t> chatIDsWithChecklists();
    // Chats with a checklist that the given import closed (the first completed import of the
    // checklist's phone after the one it was opened against): the only conversations whose
    // removals that import can confirm.
    std::set<std::int64_t> chatIDsWithChecklistsClosedBy(std::int64_t importID);
    // Every message of the chats that a phone's newest completed import saw, in message id
    // order; no attachments (the gate finds each message's attachments itself).
    DeletionRequest wholeConversationRequest(const std::set<std::int64_t>& chatIDs);
    // Ids of the chats' messages that a phone's newest completed import saw.
    std::set<std::int64_t> onPhoneMessageIDs(const std::set<std::int64_t>& chatIDs);
    // Messages that a closed checklist shows removed and that the phone has not shown again
    // since (no phone's newest completed import saw them),
    // each with the earliest backup date it was found removed (1970 when B recorded none).
    std::map<std::int64_t, Date> removedFromPhone(const std::set<std::int64_t>& chatIDs);
    // The conversation's waiting checklist and the confirmation of its newest closed one. The
    // presence check runs after the transaction, on `archive`'s own connection (open in any
    // mode; the caller closes it), reading every stored file of the removed messages through
    // `io`; its errors pass through.
    ChecklistProgress checklistProgress(const std::set<std::int64_t>& chatIDs, archive::Archive& archive,
                                        archive::BlobIO& io);

    // The chat ids written into SQL text: ascending decimal joined by ", ".
    static std::string idList(const std::set<std::int64_t>& chatIDs);

    sqlitekit::Connection connection;

private:
    struct ClosedChecklist {
        ChecklistRecord checklist;
        ImportRunSummary openedAgainst;
        ImportRunSummary closedBy;
    };

    std::vector<ChecklistRecord> checklistRows(const std::set<std::int64_t>& chatIDs);
    std::optional<std::int64_t> closingImport(std::int64_t openedAgainst);
    std::vector<ClosedChecklist> closedChecklists(const std::set<std::int64_t>& chatIDs);
    std::vector<std::int64_t> removedMessageIDs(const std::set<std::int64_t>& chatIDs, std::int64_t before,
                                                std::int64_t after);
    std::int64_t removedBytes(const std::set<std::int64_t>& chatIDs, std::int64_t before, std::int64_t after);
    // The newest completed import of each phone, as SQL text for an IN list; empty when none.
    std::string phoneImportList();
    std::optional<ImportRunSummary> firstRun(const std::string& sql, const std::vector<sqlitekit::SQLiteBindable>& values);
    // A statement compiled on first use and kept: the gate asks the same two questions for
    // every message of a conversation.
    sqlitekit::Statement& kept(std::optional<sqlitekit::Statement>& slot, const std::string& sql);

    std::filesystem::path archiveRoot_;
    std::optional<sqlitekit::Statement> messageByGUID_;
    std::optional<sqlitekit::Statement> attachmentsByMessage_;
};

}  // namespace cobaltmere::cleanup
