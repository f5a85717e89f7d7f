#pragma once

#include "Archive/Archive.h"
#include "Archive/ImportReport.h"
#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/BackupReader.h"
#include "BackupKit/ManifestDatabase.h"
#include "BackupKit/SecureBytes.h"
#include "Archive/BlobStore.h"
#include "Importer/AttachmentIdentity.h"
#include "Importer/AttachmentJob.h"
#include "Importer/CancelFlag.h"
#include "Importer/ImportError.h"
#include "Importer/ImportEventStream.h"
#include "Importer/ImportOptions.h"
#include "Importer/ImportProblem.h"
#include "Importer/ImportStage.h"
#include "Importer/LiveCapture.h"
#include "Importer/MessageStatements.h"
#include "Importer/RunState.h"
#include "MessageSource/Body/MessageInterpreter.h"
#include "MessageSource/Readers/MacMessagesFolder.h"
#include "SQLiteKit/Connection.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::importer {

// Imports one local iPhone backup into an open archive: the lock, recovery of interrupted runs,
// the run's record, staging the backup's databases, contacts, handles and chats, messages,
// attachments, conversation statistics, the count check and the run's report.
//
// One engine per run: its cancel flag, once raised, stays raised. The archive belongs to the
// caller, must be opened read-write for the run and must outlive the engine; every statement of
// the run goes through its one connection.
//
// Threads: run() (and every stage) holds the engine's operation lock, so a second call on the
// same engine waits for the first. cancel() and events() may be used from any thread at any
// time. Runs of different engines or processes on one archive exclude each other through the
// archive's lock file, without waiting.
//
// The stages are virtual so that tests can make one fail; the application uses the engine as it
// is.
class ImportEngine {
public:
    // The driver's own failure: the run ends "failed" with this text as its reason. Staging and
    // the count check throw it.
    class RunFailure : public std::runtime_error {
    public:
        explicit RunFailure(const std::string& reason) : std::runtime_error(reason) {}
        std::string reason() const { return what(); }
    };

    ImportEngine(archive::Archive& archive, ImportOptions options);
    virtual ~ImportEngine();
    ImportEngine(const ImportEngine&) = delete;
    ImportEngine& operator=(const ImportEngine&) = delete;

    archive::Archive& archive;
    const ImportOptions options;
    const std::shared_ptr<CancelFlag> cancelFlag;

    sqlitekit::Connection& connection() { return archive.connection; }

    // Raises the cancel flag; from any thread, also before run(). A backup import then stops
    // after its current message batch or attachment and returns its report as "cancelled".
    void cancel() { cancelFlag->raise(); }

    // The events of this engine's runs (see ImportEvent for their order). Sending never waits
    // for the consumer; the newest 256 are kept.
    ImportEventStream& events() { return events_; }

    // Imports the backup and returns the run's final report: "completed", or "cancelled" after
    // cancel(). The password (null for a plain backup) is wiped on every way out; keep a copy
    // first if you need it afterwards. In order:
    //   - an archive opened read-only: ImportError::archiveNotWritable (nothing touched);
    //   - the archive lock: ImportError::importAlreadyRunning or locksUnsupported;
    //   - recovery of interrupted runs (its SQLiteError passes through);
    //   - a backup still being written or without its snapshot state: backupNotReady with the
    //     state's text or "missing"; a finished one without Manifest.db: backupNotReady with
    //     "no Manifest.db yet"; an encrypted one without password: passwordRequired;
    //   - the run's row (its SQLiteError passes through, and no row remains).
    // From then on the run ends with a row whose status is final: a wrong password as "failed"
    // with "wrong_password", thrown as ImportError::wrongPassword; any other failure as
    // "failed" with its reason, thrown as ImportError::runFailed with the reason and the run's
    // report (a stand-by report when even finishing the failed run failed). An open
    // transaction is rolled back before a failed run is finished. The "import" interval (sent
    // to options.intervals) spans the run from its record on and ends before the lock is
    // released, which happens on every way out.
    archive::ImportReport run(const backupkit::BackupDescriptor& backup,
                              const std::shared_ptr<backupkit::SecureBytes>& password);

    // One capture pass of this Mac's Messages folder, run like run() under the archive lock:
    //   - an archive opened read-only: ImportError::archiveNotWritable (nothing touched);
    //   - the archive lock: ImportError::importAlreadyRunning or locksUnsupported, before
    //     chat.db is touched;
    //   - recovery of interrupted runs, then a consistent copy of chat.db in the archive's
    //     staging folder (MacSnapshotError, filesystem errors), the last completed pass's mark,
    //     the reads of the copy and the run's row: their errors pass through and no run
    //     remains.
    // With no message past the mark and no earlier missing attachment whose file is now ready,
    // returns upToDate and records nothing. Otherwise records one "mac_messages" run that reads
    // the new messages (all of them when the mark no longer names the same message), copies
    // the attachment files on this Mac, rebuilds conversation statistics, checks the counts and
    // ends "completed" ("cancelled" after cancel()); its report is in the run's row only. A
    // failure once the run is recorded ends it "failed" and throws ImportError::runFailed with
    // the reason and the run's report. The copy of chat.db is removed before the lock is
    // released, on every way out.
    LiveCaptureResult captureMacMessages(const messagesource::MacMessagesFolder& folder);

    // An attachment the archive holds without its file: its id, the guids under which Messages
    // may know it (its own first, then its aliases) and its message's guid.
    struct RecheckCandidate {
        std::int64_t attachmentID = 0;
        std::vector<std::string> guids;
        std::string messageGUID;
        friend bool operator==(const RecheckCandidate&, const RecheckCandidate&) = default;
    };
    // Every attachment not verified whose current state is "not_on_this_mac" or "missing", in
    // id order. Throws SQLiteError.
    std::vector<RecheckCandidate> attachmentsWithoutFile();

    // Copies one attachment file of this Mac into the store and verifies it. Never throws: a
    // file that is absent, outside the folder, still downloading (transfer state other than 0
    // or 5, or changed less than 2 seconds before `now`) or changed while read becomes a
    // not-on-this-Mac result ("missing", or "hidden" for an attachment Messages hides); a link,
    // FIFO or device is refused without blocking. Safe on several threads at once.
    static AttachmentResult copyFromMac(const AttachmentWork& work, const messagesource::MacMessagesFolder& folder,
                                        const archive::BlobStore& store,
                                        const std::function<std::chrono::system_clock::time_point()>& now);
    // Whether an attachment's file on this Mac can be copied now: transfer state 0 or 5, a place
    // inside the folder, a regular file of at least one byte last changed 2 seconds or more
    // before `now`. Never throws.
    static bool macFileIsReady(const messagesource::SourceAttachment& attachment,
                               const messagesource::MacMessagesFolder& folder,
                               std::chrono::system_clock::time_point now);

    // Records one import problem of the run: its import_problem row, its count in the report,
    // and, while fewer than 1,000 are listed, its entry in the report's list. Throws the
    // SQLiteError of the insert, and then records nothing.
    virtual void problem(RunState& run, ImportStage stage, ProblemSeverity severity,
                         const std::optional<std::string>& table, std::optional<std::int64_t> rowid,
                         const std::optional<std::string>& guid, const std::string& reason);

    // Compares the messages read with the source's count, then with the sightings stored for
    // the run; throws RunFailure naming the difference, or SQLiteError.
    virtual void verifyCounts(RunState& run);

    // Ends the run with its final status and optional failure reason: closes the Messages
    // database, removes the staging folder (unless keepStaging), completes the report, stores
    // status, finish time and report in the run's row, writes the report file for backup runs,
    // sends stage(verifyAndFinish, 1) and finished(report), logs "import {} {}: {} messages
    // read" (run id, status word, messages read; category "Import") and returns the report.
    // Throws what the encoding, the update or the report file throw; nothing done before the
    // failure is undone.
    virtual archive::ImportReport finish(RunState& run, archive::ImportReport::Status status,
                                         const std::optional<std::string>& failure);

    // Merges one source message, with the attachments joined to it in join order, into the
    // archive's history; must run inside a transaction on the archive's connection. A message
    // new to the archive gets its row and version 0; one already archived gets a new version
    // only when its text hash changed. Either way the run sights it once, records its recently
    // deleted state and parts, and resolves each attachment (by guid, alias, or a match with
    // one the message already has, else a new row) and queues it in run.attachmentWork.
    // Findings and chat warnings become problems. Throws the first SQLiteError; the caller's
    // transaction must then roll back.
    void merge(const messagesource::SourceMessage& message,
               const std::vector<messagesource::SourceAttachment>& attachments, RunState& run,
               MessageStatements& statements);
    // The same, with the message already interpreted (its attachments' guids in join order).
    virtual void merge(const messagesource::SourceMessage& message,
                       const std::vector<messagesource::SourceAttachment>& attachments,
                       const messagesource::MessageInterpreter::Result& interpreted, RunState& run,
                       MessageStatements& statements);

    // The message's archived attachments in ascending id, each with its aliases. Throws
    // SQLiteError.
    virtual std::vector<AttachmentIdentity::Existing> existingAttachments(std::int64_t messageID,
                                                                          MessageStatements& statements);
    // Part index to attachment guid of the version's attachment placeholders (parts with a
    // location and a guid); a later row for the same index wins. Throws SQLiteError.
    virtual std::map<int, std::string> archivedPlaceholders(std::int64_t versionID, MessageStatements& statements);

    // Writes one version of a message: its row, parts, links and search row (sender, chat name
    // and attachment names from the run's maps). Adds the links to counts.links. Throws the first
    // SQLiteError; rows already written stay for the caller's transaction to roll back.
    virtual void insertVersion(std::int64_t messageID, std::int64_t seq, const messagesource::SourceMessage& message,
                               const messagesource::ResolvedBody& body, std::optional<std::int64_t> chatID,
                               const std::vector<messagesource::SourceAttachment>& attachments, RunState& run,
                               MessageStatements& statements, archive::ImportReport::Counts& counts);

protected:
    // Sends stage(stage, fraction).
    void reportStage(ImportStage stage, double fraction);

    // The stage sequence of one run, from discover to the count check.
    virtual void perform(RunState& run, const backupkit::BackupDescriptor& descriptor,
                         const std::shared_ptr<backupkit::SecureBytes>& password);

    // Opens the backup with its password: the unlock stage's work.
    virtual std::shared_ptr<const backupkit::BackupReader> openReader(
        const backupkit::BackupDescriptor& descriptor, const std::shared_ptr<backupkit::SecureBytes>& password);

    // Stages Manifest.db, sms.db and the address book, each with its write-ahead log, into the
    // run's staging folder, opens the Messages database and records the source's counts.
    virtual void stageDatabases(RunState& run, std::shared_ptr<const backupkit::BackupReader> reader);

    // Stages one file of the domain "HomeDomain"; gives the staged copy, or nothing when an
    // optional file is absent. A sidecar (a "-wal") goes beside the staged file it belongs to.
    virtual std::optional<std::filesystem::path> stage(RunState& run, const backupkit::BackupReader& reader,
                                                       const backupkit::Manifest& manifest,
                                                       std::string_view relativePath, bool required,
                                                       const std::optional<std::filesystem::path>& sidecarOf);

    // Snapshots the staged address book into contact rows and fills run.contactNames, owner's
    // overrides winning. An address book that cannot be opened is a warning.
    virtual void importContacts(RunState& run);
    // Adds the source's handles, chats and their links where the archive lacks them, and fills
    // the run's id and name maps. One transaction; throws its SQLiteError.
    virtual void importHandlesAndChats(RunState& run);
    // Merges every source message, in batches of options.batchSize by row id, each batch one
    // IMMEDIATE transaction; the next batches are read and interpreted on another thread
    // meanwhile. A raised cancel flag stops it between batches (run.cancelled).
    virtual void importMessages(RunState& run);
    virtual void importAttachments(RunState& run, const backupkit::BackupReader& reader);
    // Rebuilds conversation statistics for the run.
    virtual void rebuildStatistics(RunState& run);

    // The body of a recorded capture pass: counts, handles and chats, the messages from `start`
    // to `top` (none when `top` is absent) in batches, the attachment stage, statistics and the
    // count check. A raised cancel flag stops it after a batch (run.cancelled).
    virtual void performLive(RunState& run, const messagesource::MacMessagesFolder& folder, std::int64_t start,
                             std::optional<std::int64_t> top, const std::vector<AttachmentWork>& recheck);
    // The attachment stage of a capture pass: the run's queued attachments, then `recheck`,
    // each attachment once and none the archive already holds verified or hidden, copied on at
    // most four workers and recorded through accept and flush. Throws the archive's errors.
    virtual void importMacAttachments(RunState& run, const messagesource::MacMessagesFolder& folder,
                                      const std::vector<AttachmentWork>& recheck);

private:
    void recordRecentlyDeleted(const messagesource::SourceMessage& message,
                               const std::vector<messagesource::SourceAttachment>& attachments,
                               std::int64_t messageID, std::optional<std::int64_t> chatID, RunState& run,
                               MessageStatements& statements);
    archive::ImportReport failRun(RunState& run, const std::string& reason);
    void markFailedWith(RunState& run, const archive::ImportReport& report) noexcept;

    std::mutex operationLock_;
    ImportEventStream events_;
};

}  // namespace cobaltmere::importer
