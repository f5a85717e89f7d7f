/*
 * Brings new messages from this Mac's chat.db into the archive, working on a private copy so that
 * Messages can go on writing. captureMacMessages works out what is new from the mark of the last
 * completed run, looks for attachments whose file has turned up since, and records a run only if
 * there is either. performLive then does the stages in order: handles and chats, messages in
 * batches, attachments, statistics and the final count check. A raised cancel flag ends the work
 * between steps, while an exception ends the run as failed.
 */
#include "Archive/ConversationStats.h"
#include "Archive/ImportSource.h"
#include "Archive/Joined.h"
#include "Importer/ImportEngine.h"
#include "Importer/ImportLock.h"
#include "Importer/ImportRecovery.h"
#include "MessageSource/Readers/MacMessagesSnapshot.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace cobaltmere::importer {

namespace {

using Clock = std::chrono::steady_clock;
using messagesource::MacMessagesSnapshot;
using messagesource::SourceAttachment;
using messagesource::SourceMessage;

// Only completed runs set the mark. After a cancelled or failed pass the next one starts from the
// older mark and reads the same messages again.
const std::string kLastMark = "SELECT high_rowid, high_guid FROM " + std::string(archive::ImportSources::macRuns) +
                              " WHERE status = 'completed' ORDER BY id DESC LIMIT 1";
// Unverified attachments recorded as having no file. The aliases come as one text joined by
// spaces, which attachmentsWithoutFile splits again.
constexpr const char* kRecheckCandidates =
    "SELECT a.id AS id, a.guid AS guid, m.guid AS message_guid,\n"
    "       (SELECT group_concat(x.guid, ' ') FROM attachment_alias x WHERE x.attachment_id = a.id) AS aliases\n"
    "FROM attachment a JOIN message m ON m.id = a.message_id\n"
    "JOIN attachment_current cur ON cur.attachment_id = a.id\n"
    "WHERE cur.verified = 0 AND cur.state IN ('not_on_this_mac', 'missing')\n"
    "ORDER BY a.id";
constexpr const char* kKnownNames =
    "SELECT normalized_value, display_name FROM contact_name WHERE display_name IS NOT NULL";

double captureSecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// At least 1, because the message loop takes an empty batch for the end of the data; at most what
// an int holds, so that the cast keeps the value.
int captureBatchLimit(std::int64_t batchSize) {
    return static_cast<int>(std::clamp<std::int64_t>(batchSize, 1, std::numeric_limits<int>::max()));
}

// The copy of chat.db goes before the lock is released, however the pass ends; the guard is
// declared after the lock so that it is destroyed first.
class SnapshotDiscard {
public:
    explicit SnapshotDiscard(MacMessagesSnapshot& snapshot) : snapshot_(snapshot) {}
    ~SnapshotDiscard() { snapshot_.discard(); }
    SnapshotDiscard(const SnapshotDiscard&) = delete;
    SnapshotDiscard& operator=(const SnapshotDiscard&) = delete;

private:
    MacMessagesSnapshot& snapshot_;
};

}  // namespace

// Each candidate carries its own guid first and its aliases after it, and the caller looks them up
// in that order. An attachment without aliases has just the one; a row lacking an id or a guid is
// skipped.
std::vector<ImportEngine::RecheckCandidate> ImportEngine::attachmentsWithoutFile() {
    std::vector<RecheckCandidate> candidates;
    for (const sqlitekit::Row& row : connection().query(kRecheckCandidates)) {
        const auto id = row.int64("id");
        const auto guid = row.string("guid");
        const auto messageGUID = row.string("message_guid");
        if (!id || !guid || !messageGUID) continue;
        RecheckCandidate candidate{*id, {*guid}, *messageGUID};
        if (const auto aliases = row.string("aliases")) {
            std::istringstream pieces(*aliases);
            std::string alias;
            while (std::getline(pieces, alias, ' ')) {
                if (!alias.empty()) candidate.guids.push_back(alias);
            }
        }
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

// The order of the first steps matters: both locks are held before recovery and before the staging
// folder is used. An exception thrown before the run is recorded passes to the caller as it is; a
// later one is recorded with the run and rethrown as ImportError::runFailed.
LiveCaptureResult ImportEngine::captureMacMessages(const messagesource::MacMessagesFolder& folder) {
    std::lock_guard<std::mutex> operation(operationLock_);

    if (archive.mode != archive::Archive::Mode::readWrite) throw ImportError::archiveNotWritable();
    const ImportLock lock(archive.layout.root());
    // Recovery takes a run still marked "running" for one that was cut short, so it must come
    // after the lock.
    ImportRecovery::recover(archive);

    const std::unique_ptr<MacMessagesSnapshot> snapshot =
        MacMessagesSnapshot::take(folder, archive.layout.staging(), LiveCapture::snapshotAttempts);
    // Declared after the snapshot it refers to, so the discard happens while that object still
    // exists.
    const SnapshotDiscard discard(*snapshot);
    messagesource::SMSDatabase& chatDB = snapshot->database();
    const auto attempts = static_cast<std::int64_t>(snapshot->attempts());

    // Where the last completed pass ended, if that message is still where it was.
    std::int64_t start = std::numeric_limits<std::int64_t>::min();
    // The row id alone is not proof, as a rebuilt chat.db may number its messages anew, so the
    // guid must match too. With a mark of 500 and the same guid there, start is 501. With another
    // guid, or no message 500, everything is read again from the lowest possible id.
    bool rescan = true;
    const std::vector<sqlitekit::Row> mark = connection().query(kLastMark);
    if (!mark.empty()) {
        const auto highRowID = mark.front().int64("high_rowid");
        const auto highGUID = mark.front().string("high_guid");
        // The largest row id is refused because adding 1 to it would overflow.
        if (highRowID && highGUID && *highRowID < std::numeric_limits<std::int64_t>::max()) {
            if (const auto guid = chatDB.messageGUID(*highRowID); guid && *guid == *highGUID) {
                start = *highRowID + 1;
                rescan = false;
            }
        }
    }
    const std::optional<std::int64_t> top = chatDB.maxMessageRowID();
    // With the mark at 500 and top at 520 there are new messages; with top still at 500 there are
    // none. An empty chat.db has no top and so nothing new.
    const bool newMessages = top && *top >= start;

    std::vector<AttachmentWork> recheck;
    const std::vector<RecheckCandidate> candidates = attachmentsWithoutFile();
    if (!candidates.empty()) {
        const auto known = chatDB.attachmentsByGUID();
        const auto now = options.wallClock();
        for (const RecheckCandidate& candidate : candidates) {
            for (const std::string& guid : candidate.guids) {
                const auto found = known.find(messagesource::AttachmentGUID(guid));
                if (found == known.end()) continue;
                if (macFileIsReady(found->second, folder, now)) {
                    recheck.push_back(AttachmentWork{candidate.attachmentID, found->second,
                                                     messagesource::MessageGUID(candidate.messageGUID)});
                }
                // The first guid that chat.db knows settles the candidate, ready or not. Later
                // aliases are not tried, so an attachment is added at most once.
                break;
            }
        }
    }

    // Must stay ahead of the creation of the RunState, so that an idle pass leaves no run behind.
    if (!newMessages && recheck.empty()) {
        return LiveCaptureResult{LiveCaptureResult::Outcome::upToDate, std::nullopt, attempts};
    }

    // The run gets top and its guid even when only attachments are rechecked, whereas performLive
    // is then given no top and skips the messages.
    const std::optional<std::string> topGUID = top ? chatDB.messageGUID(*top) : std::nullopt;
    const std::unique_ptr<RunState> run =
        RunState::forMacCapture(*this, folder.url(), top, topGUID, snapshot->walBytes() > 0);
    // Borrowed: the snapshot owns the database and closes it when it is discarded.
    run->sms = std::shared_ptr<messagesource::SMSDatabase>(std::shared_ptr<void>(), &chatDB);
    archive::ImportReport::LivePass live;
    if (newMessages) {
        // A full rescan starts at the lowest 64-bit value, which the report shows as 0.
        live.fromRowID = std::max<std::int64_t>(start, 0);
        live.toRowID = top;
        live.fullRescan = rescan;
    }
    live.snapshotAttempts = attempts;
    live.attachmentsRechecked = static_cast<std::int64_t>(recheck.size());
    run->report.live = live;
    events_.send(ImportEvent::started(run->runID));

    // The run exists from here on, so every exception has to pass through failRun. That includes
    // one thrown by finish, which is why it is called inside the block.
    try {
        performLive(*run, folder, start, newMessages ? top : std::nullopt, recheck);
        archive::ImportReport report = finish(
            *run, run->cancelled ? archive::ImportReport::Status::cancelled : archive::ImportReport::Status::completed,
            std::nullopt);
        return LiveCaptureResult{LiveCaptureResult::Outcome::captured, std::move(report), attempts};
    } catch (const RunFailure& failure) {
        const std::string reason = failure.reason();
        throw ImportError::runFailed(reason, failRun(*run, reason));
    } catch (const std::exception& error) {
        const std::string reason = error.what();
        throw ImportError::runFailed(reason, failRun(*run, reason));
    } catch (...) {
        // The row must not stay "running", or the next recovery would call the pass cancelled.
        const std::string reason = "an unknown error";
        throw ImportError::runFailed(reason, failRun(*run, reason));
    }
}

// Without a top the message stage is skipped and the rest still runs. When cancelled it returns
// early with run.cancelled set, and the caller finishes the run with that status.
void ImportEngine::performLive(RunState& run, const messagesource::MacMessagesFolder& folder, std::int64_t start,
                               std::optional<std::int64_t> top, const std::vector<AttachmentWork>& recheck) {
    if (!run.sms) return;
    messagesource::SMSDatabase& chatDB = *run.sms;
    archive::ImportReport::Counts& counts = run.report.counts;

    if (const auto& missing = chatDB.missingMessageColumns(); !missing.empty()) {
        problem(run, ImportStage::stageDatabases, ProblemSeverity::info, std::string("message"), std::nullopt,
                std::nullopt, "chat.db has no " + archive::joined(missing, ", ") + " column; read as NULL");
    }
    if (top) counts.messagesInSource = chatDB.messageCount(start, *top);
    counts.attachmentsInSource = chatDB.attachmentCount();

    // This pass reads no contacts of its own, so names come from those already in the archive. If
    // a value occurs twice, the later row wins.
    for (const sqlitekit::Row& row : connection().query(kKnownNames)) {
        const auto value = row.string("normalized_value");
        const auto name = row.string("display_name");
        if (value && name) run.contactNames.insert_or_assign(*value, *name);
    }

    reportStage(ImportStage::handlesAndChats, 0.0);
    importHandlesAndChats(run);
    reportStage(ImportStage::handlesAndChats, 1.0);

    if (top) {
        const auto started = Clock::now();
        reportStage(ImportStage::messages, 0.0);
        MessageStatements statements(connection());
            const std::vector<SourceAttachment> noAttachments;
        std::int64_t cursor = start;
        // With start 501, top 520 and a limit of 10, and no gaps in the ids, the batches are 501
        // to 510 and 511 to 520, and the second ends the loop.
        for (;;) {
            if (cancelFlag->isRaised() || cursor > *top) break;
            std::vector<SourceMessage> batch = chatDB.messages(cursor, captureBatchLimit(options.batchSize));
            std::erase_if(batch, [&](const SourceMessage& message) { return message.rowID > *top; });
            if (batch.empty()) break;
            const std::int64_t last = batch.back().rowID;
            const auto attachments = chatDB.attachments({batch.front().rowID, last});
            // One transaction for each batch: a batch is merged whole or not at all, and a cancel
            // takes effect only between batches. Search rows are held during the merge and written
            // at its end, still inside the transaction, so they are committed with their messages.
            connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
                statements.holdSearchRows();
                for (const SourceMessage& message : batch) {
                    const auto joinedAttachments = attachments.find(message.rowID);
                    merge(message, joinedAttachments == attachments.end() ? noAttachments : joinedAttachments->second,
                          run, statements);
                }
                statements.writeHeldSearchRows();
            });
            counts.messagesRead += static_cast<std::int64_t>(batch.size());
            // The divisor is at least 1, so a count of 0 does not divide by zero.
            reportStage(ImportStage::messages,
                 std::clamp(static_cast<double>(counts.messagesRead) /
                                static_cast<double>(std::max<std::int64_t>(counts.messagesInSource, 1)),
                            0.0, 1.0));
            // top is at most the largest row id, so the cursor cannot pass it by overflowing.
            if (last >= *top) break;
            cursor = last + 1;
            std::this_thread::yield();
        }
        // Asked again after the loop, so a cancel raised during the last batch also counts, though
        // its messages are already stored.
        if (cancelFlag->isRaised()) {
            run.cancelled = true;
            return;
        }
        run.report.timing.messagesSeconds = captureSecondsSince(started);
    }

    // Comes after the messages because merging them is what supplies the run's new attachment
    // work.
    const auto attachmentsStarted = Clock::now();
    importMacAttachments(run, folder, recheck);
    run.report.timing.attachmentsSeconds = captureSecondsSince(attachmentsStarted);
    if (run.cancelled) return;

    const auto statsStarted = Clock::now();
    reportStage(ImportStage::stats, 0.0);
    // Stands after the messages so that the statistics include them. Without a completed backup
    // run, 0 is passed as its id.
    archive::ConversationStats::rebuild(connection(),
                                        archive::ImportSources::latestCompletedBackupRun(connection()).value_or(0));
    run.report.timing.statsSeconds = captureSecondsSince(statsStarted);
    reportStage(ImportStage::stats, 1.0);

    reportStage(ImportStage::verifyAndFinish, 0.0);
    verifyCounts(run);
}

}  // namespace cobaltmere::importer
