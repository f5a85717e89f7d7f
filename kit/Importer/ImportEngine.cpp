/*
 * Drives one backup import from lock to final report. A run passes its preconditions, gets its
 * record, goes through the stages in a fixed order and is finished as completed or cancelled; an
 * exception from the stages or from finishing leads to failRun instead, which records the failure
 * before the caller sees it. The stages share one RunState, where each leaves the maps, counts and
 * timings that later ones and the report use. Cancellation is not an exception: the stage sequence
 * returns early with the run's cancelled mark set.
 */
#include "Importer/ImportEngine.h"

#include "BackupKit/BackupKitError.h"
#include "Importer/ImportLock.h"
#include "Importer/ImportRecovery.h"
#include "Importer/ImportInterval.h"
#include "Logging/Log.h"

#include <chrono>
#include <exception>
#include <utility>

namespace cobaltmere::importer {

namespace {

using Clock = std::chrono::steady_clock;
using backupkit::BackupKitError;
using backupkit::SnapshotState;

// Steady time, so a change of the system clock during a stage cannot distort its duration.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wipes the caller's password however run() ends.
class PasswordWipe {
public:
    explicit PasswordWipe(std::shared_ptr<backupkit::SecureBytes> password) : password_(std::move(password)) {}
    ~PasswordWipe() {
        // Wipes the shared buffer itself, so every other holder of the pointer loses the password
        // too; null for a backup without one.
        if (password_) password_->wipe();
    }
    PasswordWipe(const PasswordWipe&) = delete;
    PasswordWipe& operator=(const PasswordWipe&) = delete;

private:
    const std::shared_ptr<backupkit::SecureBytes> password_;
};

// The printed form of an error that ends a run, used as its failure reason.
std::string reasonOf(const std::exception_ptr& error) {
    // An exception pointer can only be inspected by rethrowing it; it must not be null here.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
        return "an unknown error";
    }
}

// Options whose interval sink was taken away still have somewhere to send intervals.
ImportOptions withIntervalSink(ImportOptions options) {
    // run() dereferences the sink without a check, so it must not stay null.
    if (!options.intervals) options.intervals = archive::noIntervals();
    return options;
}

}  // namespace

ImportEngine::ImportEngine(archive::Archive& archive, ImportOptions options)
    : archive(archive), options(withIntervalSink(std::move(options))), cancelFlag(CancelFlag::make()) {}

ImportEngine::~ImportEngine() = default;

void ImportEngine::reportStage(ImportStage stage, double fraction) { events_.send(ImportEvent::stage(stage, fraction)); }

archive::ImportReport ImportEngine::run(const backupkit::BackupDescriptor& backup,
                                        const std::shared_ptr<backupkit::SecureBytes>& password) {
    std::lock_guard<std::mutex> operation(operationLock_);
    // Stands before the first check that can throw, so a refused backup wipes the password as
    // well.
    const PasswordWipe wipe(password);

    if (archive.mode != archive::Archive::Mode::readWrite) throw ImportError::archiveNotWritable();
    const ImportLock lock(archive.layout.root());
    // Must run under the lock: only then is a run still marked as running known to be a leftover
    // and not another engine's work.
    const ImportRecovery::Recovered recovered = ImportRecovery::recover(archive);
    if (!recovered.cancelledRunIDs.empty() || recovered.removedTemporaryFiles > 0) {
        logging::Logger("Import").notice(
            "recovery cancelled {} interrupted runs and removed {} leftover files",
            {logging::publicArgument(static_cast<std::int64_t>(recovered.cancelledRunIDs.size())),
             logging::publicArgument(recovered.removedTemporaryFiles)});
    }

    // These checks come before the run's record is made, so a refused backup leaves no run row
    // behind.
    switch (backup.snapshotState.kind()) {
    case SnapshotState::Kind::finished: break;
    case SnapshotState::Kind::missing: throw ImportError::backupNotReady("missing");
    case SnapshotState::Kind::inProgress: throw ImportError::backupNotReady(backup.snapshotState.description());
    }
    if (!backup.hasManifestDatabase) throw ImportError::backupNotReady(ImportError::noManifestDatabaseReason);
    if (backup.isEncrypted && !password) throw ImportError::passwordRequired();

    const std::unique_ptr<RunState> run = RunState::forBackup(*this, backup);
    events_.send(ImportEvent::started(run->runID));
    // Declared after the lock, so the interval ends before the lock is released.
    const ImportInterval interval(*options.intervals, ImportIntervalName::run);

    std::exception_ptr failure;
    try {
        perform(*run, backup, password);
        // Finishing is inside the try block, so an error while storing a completed run also ends
        // it as failed.
        return finish(*run, run->cancelled ? archive::ImportReport::Status::cancelled
                                           : archive::ImportReport::Status::completed,
                      std::nullopt);
    } catch (const ImportError& error) {
        // A wrong password keeps its own error type, so the caller can tell it from other
        // failures; other import errors are wrapped in runFailed below.
        if (error.errorCase() != ImportError::Case::wrongPassword) {
            failure = std::current_exception();
        } else {
            failRun(*run, "wrong_password");
            throw ImportError::wrongPassword();
        }
    } catch (const RunFailure& error) {
        const std::string reason = error.reason();
        throw ImportError::runFailed(reason, failRun(*run, reason));
    } catch (...) {
        failure = std::current_exception();
    }

    const std::string reason = reasonOf(failure);
    // failRun completes before the exception is thrown, so the caller gets a report that already
    // carries the failed status.
    throw ImportError::runFailed(reason, failRun(*run, reason));
}

archive::ImportReport ImportEngine::failRun(RunState& run, const std::string& reason) {
    // Whatever the failure left half-done inside a transaction must not reach the archive.
    if (connection().isInTransaction()) {
        // SQLite rejects a ROLLBACK with no open transaction, hence the check above. An error here
        // is swallowed so that the original reason is still recorded.
        try {
            connection().execute("ROLLBACK");
        } catch (...) {
        }
    }
    try {
        // This may be the second attempt, when finishing was itself what failed; a further error
        // leads to the stand-by report below.
        return finish(run, archive::ImportReport::Status::failed, reason);
    } catch (...) {
    }
    // The run's own report as far as it got: its counts, problems and pass details still tell
    // the owner what happened.
    archive::ImportReport current = run.report;
    current.status = archive::ImportReport::Status::failed;
    current.failureReason = reason;
    // Wall-clock time, because it is stored as a date and subtracted from the run's start date.
    const archive::Date end = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    current.finishedAt = end;
    current.timing.totalSeconds = std::chrono::duration<double>(end - current.startedAt).count();
    markFailedWith(run, current);
    // Failure reasons may name files in the owner's folders.
    logging::Logger("Import").error("import {} failed and could not be finished: {}",
                                    {logging::publicArgument(run.runID), logging::privateArgument(reason)});
    return current;
}

// Finishing failed too; the row must still not stay "running" (the next recovery would call the
// run cancelled) nor keep a status that says it went well.
void ImportEngine::markFailedWith(RunState& run, const archive::ImportReport& report) noexcept {
    // The function is noexcept, so an exception leaving it would terminate the process.
    try {
        std::optional<std::string> json;
        try {
            // A report that cannot be encoded leaves the JSON empty, and the row still gets its
            // final status.
            json = report.json();
        } catch (...) {
        }
        const double finishedAt =
            std::chrono::duration<double>(report.finishedAt.value_or(run.startedAt).time_since_epoch()).count();
        // The status condition spares a row that finish already stored as failed before a later
        // step, such as writing the report file, threw; its fuller report stays.
        connection().run(
            "UPDATE import_run SET status = 'failed', finished_at = ?, report_json = ? WHERE id = ? AND status <> 'failed'",
            finishedAt, json, run.runID);
    } catch (...) {
    }
}

std::shared_ptr<const backupkit::BackupReader> ImportEngine::openReader(
    const backupkit::BackupDescriptor& descriptor, const std::shared_ptr<backupkit::SecureBytes>& password) {
    try {
        // The pointer is null only for a plain backup, since run() has turned away an encrypted
        // one without a password.
        return backupkit::BackupReader::open(descriptor, password.get());
    } catch (const BackupKitError& error) {
        // Translated because run() recognizes a wrong password only as an ImportError; other
        // errors pass through unchanged.
        if (error.errorCase() == BackupKitError::Case::wrongPassword) throw ImportError::wrongPassword();
        throw;
    }
}

void ImportEngine::perform(RunState& run, const backupkit::BackupDescriptor& descriptor,
                           const std::shared_ptr<backupkit::SecureBytes>& password) {
    archive::ImportReport::Timing& timing = run.report.timing;

    reportStage(ImportStage::discover, 1.0);

    auto started = Clock::now();
    if (descriptor.isEncrypted) reportStage(ImportStage::unlock, 0.0);
    const std::shared_ptr<const backupkit::BackupReader> reader = openReader(descriptor, password);
    timing.unlockSeconds = secondsSince(started);
    if (descriptor.isEncrypted) reportStage(ImportStage::unlock, 1.0);

    started = Clock::now();
    reportStage(ImportStage::stageDatabases, 0.0);
    // Opens the Messages database and stages the address book that the following stages read.
    stageDatabases(run, reader);
    reportStage(ImportStage::stageDatabases, 1.0);
    timing.stageSeconds = secondsSince(started);

    started = Clock::now();
    reportStage(ImportStage::contacts, 0.0);
    // Contacts precede chats, because an unnamed one-to-one chat takes its name from the contact
    // names filled here.
    importContacts(run);
    reportStage(ImportStage::contacts, 1.0);
    timing.contactsSeconds = secondsSince(started);

    reportStage(ImportStage::handlesAndChats, 0.0);
    // Messages are filed under the archive ids and chat names this stage puts in the run, so it
    // has to finish first.
    importHandlesAndChats(run);
    reportStage(ImportStage::handlesAndChats, 1.0);

    started = Clock::now();
    importMessages(run);
    timing.messagesSeconds = secondsSince(started);
    // Guards the division when no time was measured. For example, 12,000 rows in 4 seconds give
    // 3,000 a second.
    if (timing.messagesSeconds > 0) {
        timing.messageRowsPerSecond = static_cast<double>(run.report.counts.messagesRead) / timing.messagesSeconds;
    }
    // Returns normally, after the timings are set, so run() finishes the run as cancelled;
    // statistics and the count check are skipped.
    if (run.cancelled) return;

    started = Clock::now();
    importAttachments(run, *reader);
    timing.attachmentsSeconds = secondsSince(started);
    if (timing.attachmentsSeconds > 0) {
        // Decimal megabytes: 250,000,000 verified bytes in 5 seconds give 50.
        timing.attachmentThroughputMBps =
            static_cast<double>(run.report.counts.bytesVerified) / 1'000'000.0 / timing.attachmentsSeconds;
    }
    if (run.cancelled) return;

    started = Clock::now();
    reportStage(ImportStage::stats, 0.0);
    rebuildStatistics(run);
    timing.statsSeconds = secondsSince(started);
    reportStage(ImportStage::stats, 1.0);

    reportStage(ImportStage::verifyAndFinish, 0.0);
    // A mismatch throws RunFailure and ends the run as failed. The stage's closing event is sent
    // by finish, not here.
    verifyCounts(run);
}

}  // namespace cobaltmere::importer
