/*
 * Takes one iPhone backup at a time from lookup to a finished import. State lives on the GUI
 * thread: beginImport() has a worker look at the backup location, start() settles the password,
 * runImport() builds the run's context, and startRunThread() opens the archive and drives the
 * engine on a thread of its own. Worker and run threads hand results back through the mailbox as
 * queued calls, and those from a run carry its token, so results of an earlier run are ignored.
 * The run ends in openFailed() or runEnded(), which clear the progress, settle the password sheet
 * and tell listeners. Passwords are wiped along these paths, and a typed one reaches the keychain
 * only after the run has proven it.
 */
#include "Import/ImportCoordinator.h"

#include "App/ArchiveHost.h"
#include "Archive/Archive.h"
#include "Importer/ImportEngine.h"
#include "Importer/ImportError.h"
#include "Logging/Log.h"
#include "Support/ArchiveLocation.h"
#include "Support/ErrorText.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"
#include "Integrations/CrashCapture.h"

#include <QMetaObject>
#include <QThreadPool>

#include <mutex>
#include <stop_token>

namespace cobaltmere::app {

namespace {

using importer::ImportError;
using importer::ImportEvent;
using importer::ImportStage;

const logging::Logger& importLog() {
    static const logging::Logger log("import");
    return log;
}

// Accepts null, so callers can pass a password that was never there, such as the one of a plain
// backup or a `keep` that was not asked for. The bytes are shared: wiping empties them for every
// holder of the pointer.
void wipe(const std::shared_ptr<backupkit::SecureBytes>& secret) {
    if (secret) secret->wipe();
}

// A keychain may hold a call behind an unlock prompt for as long as the owner takes.
void runOnWorker(std::function<void()> work) { longWorkPool().start(std::move(work)); }

constexpr const char* kStillMakingTheBackup =
    "Finder is still making the backup. Cobaltmere can import it when Finder finishes.";
constexpr const char* kStillMakingThisBackup =
    "Finder is still making this backup. Cobaltmere can import it when Finder finishes.";

}  // namespace

// What one run carries from its start to its end, on the GUI thread.
struct ImportCoordinator::RunContext {
    // Copied into the results the run's thread posts; a handler compares it with the token of
    // `run_` and drops the result when they differ.
    std::uint64_t token = 0;
    std::filesystem::path root;
    backupkit::BackupDescriptor backup;
    // Moved into the run's thread by startRunThread(), so it is null here from then on and the
    // thread does the wiping. Until then, whoever abandons the run must wipe it.
    std::shared_ptr<backupkit::SecureBytes> password;
    PasswordSource source;
    std::string deviceName;
    // Whether the password is proven (a plain backup needs none).
    bool unlocked = false;
    // The archive's row of the run, once the engine has recorded it.
    std::optional<std::int64_t> runID;
    // A copy of a typed password kept only while it may still have to be saved.
    std::shared_ptr<backupkit::SecureBytes> keep;
    std::shared_ptr<Shared> shared;
};

// What the GUI thread and the run's thread share: the engine while it exists, and a cancel
// asked for before it did. One per run, so a cancel never outlives its run.
struct ImportCoordinator::Shared {
    // Guards both fields below. The run's thread holds it while publishing or withdrawing the
    // engine, so a cancel finds either a live engine or none.
    std::mutex mutex;
    importer::ImportEngine* engine = nullptr;
    // Read once, right after the engine is published; a cancel that arrives while the archive is
    // still being opened takes effect there.
    bool cancelRequested = false;
};

// Threads post their results here; once the coordinator is gone, results are dropped.
struct ImportCoordinator::Mailbox {
    // Held while posting and while the destructor clears `owner`, so a post cannot reach a
    // coordinator that is being destroyed.
    std::mutex mutex;
    ImportCoordinator* owner = nullptr;

    // The function runs later on the owner's thread, in the order posted. Qt discards queued calls
    // of a destroyed receiver, which is why the posted lambdas may use `mailbox->owner` without a
    // lock or a null check.
    template <typename Function>
    void post(Function&& function) {
        std::lock_guard lock(mutex);
        if (owner) QMetaObject::invokeMethod(owner, std::forward<Function>(function), Qt::QueuedConnection);
    }
};

ImportCoordinator::ImportCoordinator(std::shared_ptr<BackupPasswordKeychain> keychain, SettingsStore& defaults,
                                     std::filesystem::path finderRoot, QObject* parent)
    : QObject(parent),
      keychain_(std::move(keychain)),
      defaults_(defaults),
      finderRoot_(std::move(finderRoot)),
      mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->owner = this;
    // The three functions set here can be replaced before a run. This one is called on the GUI
    // thread by startRunThread(); `openArchive` and `makeEngine` are copied into the run's thread
    // and called there, so a replacement for those two must not touch GUI state.
    engineOptions = [this] {
        importer::ImportOptions options;
        options.keepStaging = defaults_.boolean("import.keepStaging").value_or(false);
        return options;
    };
    openArchive = [](const std::filesystem::path& root) {
        // A read-write opening would start a new archive in place of one on a disk that is gone.
        const auto refusal = ArchiveLocation::refusal(root);
        // Just the missing volume is turned away here, with a text that names the cause. The
        // exception reaches the owner through openFailed() as the detail of the failure.
        if (refusal && refusal->kind() == ArchiveLocation::Refusal::Kind::volumeNotMounted) {
            throw std::runtime_error(ArchiveHost::diskNotConnectedText(root));
        }
        return archive::Archive::open(root, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
    };
    makeEngine = [](archive::Archive& archive, importer::ImportOptions options) {
        return std::make_unique<importer::ImportEngine>(archive, std::move(options));
    };
}

// The order matters: clearing the mailbox owner first turns later posts into no-ops, then the
// engine is asked to stop, then the thread is joined. Each lock is released before the join,
// because the run's thread takes both mutexes on its way out and would otherwise wait for ever.
ImportCoordinator::~ImportCoordinator() {
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->owner = nullptr;
    }
    if (run_) {
        std::lock_guard lock(run_->shared->mutex);
        if (run_->shared->engine) run_->shared->engine->cancel();
        // Covers a thread that has not made its engine yet: it sees the flag as soon as the engine
        // exists and cancels it, which keeps the join short.
        run_->shared->cancelRequested = true;
    }
    if (runThread_.joinable()) runThread_.join();
}

// Four things count as running: shown progress, a run, a lookup on a worker, and a password sheet
// that is trying a password. beginImport() and start() refuse while any of them holds, so each
// must be cleared on every way out or no further import can begin.
bool ImportCoordinator::isRunning() const {
    if (progress_ || run_ || lookingUp_) return true;
    if (sheet_) {
        if (const auto* model = std::get_if<std::shared_ptr<PasswordSheetModel>>(&*sheet_)) {
            return (*model)->isUnlocking();
        }
    }
    return false;
}

// Call this after any change to what isRunning() reads. It compares with the last value announced,
// so handing over from one kind of work to the next, say from a keychain lookup to a run, emits
// nothing as long as one of them holds at each call.
void ImportCoordinator::notifyRunning() {
    const bool running = isRunning();
    if (running == lastRunning_) return;
    lastRunning_ = running;
    emit isRunningChanged();
}

void ImportCoordinator::setSheet(std::optional<Sheet> sheet) {
    // A sheet always notifies: a new password model is a new sheet even when equal.
    sheet_ = std::move(sheet);
    emit sheetChanged();
    notifyRunning();
}

void ImportCoordinator::setFailure(std::optional<Failure> failure) {
    if (failure_ == failure) return;
    failure_ = std::move(failure);
    emit failureChanged();
}

// An unchanged text emits nothing. beginImport() and start() clear the notice first, so the same
// refusal met twice in a row is still announced the second time.
void ImportCoordinator::setNotice(std::optional<std::string> notice) {
    if (notice_ == notice) return;
    notice_ = std::move(notice);
    emit noticeChanged();
}

void ImportCoordinator::setProgress(std::optional<ImportProgress> progress) {
    if (progress_ == progress) return;
    progress_ = std::move(progress);
    emit progressChanged();
    notifyRunning();
}

void ImportCoordinator::setLastFinished(std::optional<Finished> finished) {
    if (lastFinished_ == finished) return;
    lastFinished_ = std::move(finished);
    emit lastFinishedChanged();
}

ImportCoordinator::Failure ImportCoordinator::makeFailure(std::string headline, std::string detail,
                                                          std::optional<std::int64_t> runID,
                                                          bool needsFullDiskAccess) {
    // The fresh id tells two failures apart even when their texts are the same.
    return Failure{QUuid::createUuid(), std::move(headline), std::move(detail), runID, needsFullDiskAccess};
}

BackupLocation ImportCoordinator::currentLocation() const { return BackupLocation::current(defaults_, finderRoot_); }

// Clears the last failure and notice, then looks at the location on a worker. `lookingUp_` is set
// before the work is queued, so a second call made meanwhile returns at the first check.
void ImportCoordinator::beginImport() {
    if (isRunning()) return;
    if (!archiveRoot()) return;
    setFailure(std::nullopt);
    setNotice(std::nullopt);
    lookingUp_ = true;
    notifyRunning();
    // A chosen folder's bookmark is looked at on its disk, so the worker finds the location too.
    runOnWorker([mailbox = mailbox_, defaults = &defaults_, finderRoot = finderRoot_, lookAt = lookAt] {
        const BackupLocation location = BackupLocation::current(*defaults, finderRoot);
        const BackupAvailability availability = lookAt(location);
        mailbox->post([mailbox, location, availability] { mailbox->owner->availabilityFound(location, availability); });
    });
}

void ImportCoordinator::availabilityFound(const BackupLocation& location, const BackupAvailability& availability) {
    // Must come before the switch: start() returns at once while isRunning() is true, so a single
    // ready backup would otherwise never be imported.
    lookingUp_ = false;
    notifyRunning();
    switch (availability.kind()) {
    case BackupAvailability::Kind::inProgress:
        setNotice(kStillMakingTheBackup);
        return;
    case BackupAvailability::Kind::ready:
        // One backup is imported without asking; with three, say, the picker lists all three and
        // nothing starts until one is chosen.
        if (availability.backups().size() == 1) {
            start(availability.backups().front());
        } else {
            setSheet(Picker{availability.backups()});
        }
        return;
    case BackupAvailability::Kind::unreadable:
        setFailure(makeFailure("The backup could not be read", availability.text()));
        return;
    case BackupAvailability::Kind::needsFullDiskAccess:
        setFailure(makeFailure("Cobaltmere cannot read Finder's backups yet",
                               "Finder keeps backups in a folder macOS protects. Turn on Full Disk Access for "
                               "Cobaltmere in System Settings, or use Choose Backup Folder for a backup kept "
                               "somewhere else.",
                               std::nullopt, true));
        return;
    case BackupAvailability::Kind::noBackups:
        if (location.kind() == BackupLocation::Kind::custom) {
            setFailure(makeFailure("No iPhone backup found",
                                   "The chosen folder holds no backup yet. Make one in Finder, or choose another "
                                   "folder with Choose Backup Folder."));
        } else {
            setFailure(makeFailure("No iPhone backup found",
                                   "Make a backup of your iPhone in Finder first, then import it here."));
        }
        return;
    }
}

// Decides how the password is obtained. A plain backup goes straight to runImport() with no
// password; an encrypted one first has the keychain asked on a worker and continues in
// passwordLookedUp().
void ImportCoordinator::start(const backupkit::BackupDescriptor& backup) {
    if (isRunning()) return;
    setSheet(std::nullopt);
    setFailure(std::nullopt);
    setNotice(std::nullopt);
    // A backup without its snapshot state but with its manifest database passes; the engine
    // then refuses it with its own reason.
    if (backup.snapshotState.kind() == backupkit::SnapshotState::Kind::inProgress || !backup.hasManifestDatabase) {
        setNotice(kStillMakingThisBackup);
        return;
    }
    if (!backup.isEncrypted) {
        runImport(backup, nullptr, PasswordSource{});
        return;
    }
    // The keychain may block (an unlock prompt): it is asked off this thread.
    lookingUp_ = true;
    notifyRunning();
    runOnWorker([mailbox = mailbox_, keychain = keychain_, backup] {
        std::shared_ptr<backupkit::SecureBytes> password;
        std::exception_ptr error;
        // The exception is carried to the GUI thread as a pointer, since one that left the pool's
        // work function would end the process.
        try {
            password = keychain->password(backup.udid);
        } catch (...) {
            error = std::current_exception();
        }
        mailbox->post([mailbox, backup, password, error] {
            mailbox->owner->passwordLookedUp(backup, password, error);
        });
    });
}

void ImportCoordinator::passwordLookedUp(const backupkit::BackupDescriptor& backup,
                                         std::shared_ptr<backupkit::SecureBytes> password, std::exception_ptr error) {
    // Running is not announced here but at the end: runImport() sets `run_` or the progress before
    // it notifies, so listeners see no gap between the lookup and the run.
    lookingUp_ = false;
    if (error) {
        importLog().error("saved backup password unreadable: {}", {logging::publicArgument(errorText(error))});
        // An unreadable keychain is treated like one without a saved password: the owner is asked
        // to type it, and the error goes to the log only.
        password = nullptr;
    }
    if (password) {
        runImport(backup, std::move(password), PasswordSource{PasswordSource::Kind::keychain, {}, {}});
    } else {
        setSheet(std::make_shared<PasswordSheetModel>(backup, false, std::nullopt, false));
    }
    notifyRunning();
}

void ImportCoordinator::unlock(const std::shared_ptr<PasswordSheetModel>& model) {
    if (!model || !model->canUnlock()) return;
    if (progress_ || run_) return;
    // The UTF-8 copy is overwritten once the secure buffer holds the bytes, and the model's own
    // text is cleared before the run begins. After a wrong password the owner therefore types it
    // again.
    QByteArray typed = model->password().toUtf8();
    auto password = backupkit::SecureBytes::utf8(std::string_view(typed.constData(), static_cast<std::size_t>(typed.size())));
    typed.fill('\0');
    model->clearPassword();
    model->setError(std::nullopt);
    model->setUnlocking(true);
    notifyRunning();
    // What to do with the keychain is settled now but carried out only in passwordProved().
    // Remember ticked gives `save`; unticked with a password already saved gives `forget`;
    // unticked with none saved gives `leave`, which touches nothing.
    RememberIntent intent = RememberIntent::leave;
    if (model->remember()) {
        intent = RememberIntent::save;
    } else if (model->hasSavedPassword()) {
        intent = RememberIntent::forget;
    }
    runImport(model->backup(), std::move(password), PasswordSource{PasswordSource::Kind::typed, intent, model});
}

void ImportCoordinator::dismissSheet() {
    if (sheet_) {
        if (const auto* model = std::get_if<std::shared_ptr<PasswordSheetModel>>(&*sheet_)) {
            (*model)->clearPassword();
            (*model)->setUnlocking(false);
        }
    }
    setSheet(std::nullopt);
}

// Marks the shown progress as cancelling and asks the engine to stop. The progress stays up until
// the run's thread reports its end, because the engine may need time to wind down.
void ImportCoordinator::cancel() {
    if (!progress_) return;
    ImportProgress progress = *progress_;
    progress.isCancelling = true;
    setProgress(progress);
    if (!run_) return;
    // Under this lock the engine cannot be withdrawn and destroyed between the test and the call
    // to cancel().
    std::lock_guard lock(run_->shared->mutex);
    if (run_->shared->engine) {
        run_->shared->engine->cancel();
    } else {
        run_->shared->cancelRequested = true;
    }
}

// Takes over the password: both refusals below wipe it before returning. Past them it belongs to
// the run's context, and startRunThread() passes it on to the thread.
void ImportCoordinator::runImport(const backupkit::BackupDescriptor& backup,
                                  std::shared_ptr<backupkit::SecureBytes> password, PasswordSource source) {
    const auto root = archiveRoot();
    if (!root) {
        wipe(password);
        // Nothing runs: the sheet goes back to asking rather than unlocking for ever.
        if (source.model) source.model->setUnlocking(false);
        notifyRunning();
        return;
    }
    if (const auto refusal = writeRefusal()) {
        wipe(password);
        dismissPasswordSheet(source);
        setFailure(makeFailure("The archive could not be opened", *refusal));
        notifyRunning();
        return;
    }
    auto context = std::make_shared<RunContext>();
    // Increased for each run that gets this far, so events still queued from run 4 do not match
    // once run 5 has replaced it.
    context->token = ++lastToken_;
    context->root = *root;
    context->backup = backup;
    context->unlocked = !backup.isEncrypted;
    // A separate copy is needed because the run's thread wipes its password when the engine is
    // done, while saving happens on a worker at a time of its own. The copy has to be taken before
    // `password` is moved away below.
    if (source.kind == PasswordSource::Kind::typed && source.intent == RememberIntent::save && password) {
        context->keep = password->withUnsafeBytes(
            [](std::span<const std::uint8_t> bytes) { return backupkit::SecureBytes::copyOf(bytes); });
    }
    context->password = std::move(password);
    context->deviceName = backup.deviceName.value_or("iPhone");
    context->source = std::move(source);
    context->shared = std::make_shared<Shared>();
    // A typed password shows no progress until it is proven: the sheet shows the try.
    if (context->source.kind != PasswordSource::Kind::typed) {
        setProgress(ImportProgress::starting(context->deviceName, backup.isEncrypted));
    }
    // Set before prepareForImport(), whose callback compares `run_` with this context and would
    // drop the run if it were called at once with `run_` still unset.
    run_ = context;
    notifyRunning();
    prepareForImport([self = QPointer<ImportCoordinator>(this), context] {
        // The preparation may finish after the coordinator is gone or the run was replaced. No
        // thread will then take the password, so it is wiped here.
        if (!self || self->run_ != context) {
            wipe(context->password);
            return;
        }
        self->startRunThread(context);
    });
}

void ImportCoordinator::startRunThread(std::shared_ptr<RunContext> context) {
    importer::ImportOptions options = engineOptions();
    // Assigning to a std::thread that is still joinable would terminate the process.
    if (runThread_.joinable()) runThread_.join();  // the previous run's thread has posted its end
    // Captures copies and the mailbox but not the coordinator itself, so nothing on this thread
    // reads GUI state. An archive that cannot be opened ends in openFailed(); every later outcome
    // ends in runEnded(), with either a report or an error.
    runThread_ = std::thread([mailbox = mailbox_, opener = openArchive, maker = makeEngine, root = context->root,
                              backup = context->backup, password = std::move(context->password),
                              shared = context->shared, token = context->token,
                              options = std::move(options)]() mutable {
        CrashCapture::prepareThread();
        std::unique_ptr<archive::Archive> archive;
        try {
            archive = opener(root);
        } catch (...) {
            wipe(password);
            mailbox->post([mailbox, token, detail = errorText(std::current_exception())] {
                mailbox->owner->openFailed(token, detail);
            });
            return;
        }
        std::optional<archive::ImportReport> report;
        std::exception_ptr error;
        try {
            const std::unique_ptr<importer::ImportEngine> engine = maker(*archive, std::move(options));
            {
                std::lock_guard lock(shared->mutex);
                shared->engine = engine.get();
                // Publishing the engine and reading the flag under one lock leaves no gap: a
                // cancel either set the flag before this point or finds the engine after it.
                if (shared->cancelRequested) engine->cancel();
            }
            // Events reach the GUI thread in the order sent, a waiting handful per queued call.
            std::jthread consumer([&events = engine->events(), mailbox, token](std::stop_token stop) {
                // Waits for an event or the stop request. With one event returned and four more
                // waiting, the five travel in a single queued call, which spares the GUI thread a
                // wakeup per event.
                while (auto first = events.next(stop)) {
                    std::vector<ImportEvent> batch{std::move(*first)};
                    for (auto& event : events.drain()) batch.push_back(std::move(event));
                    mailbox->post([mailbox, token, batch = std::move(batch)] {
                        mailbox->owner->eventsArrived(token, batch);
                    });
                }
            });
            // The engine's error is caught inside, so that the consumer is still stopped, the last
            // events are still sent and the engine is still withdrawn before the failure is
            // reported.
            try {
                report = engine->run(backup, password);
            } catch (...) {
                error = std::current_exception();
            }
            consumer.request_stop();
            // Joined before the drain below: with the consumer gone, nothing else posts events, so
            // the remainder follows its last batch in order.
            consumer.join();
            // What the engine sent last (the end of its last stage) is shown before the outcome,
            // so a finished run's progress reaches its end.
            if (auto rest = engine->events().drain(); !rest.empty()) {
                mailbox->post([mailbox, token, rest = std::move(rest)] { mailbox->owner->eventsArrived(token, rest); });
            }
            std::lock_guard lock(shared->mutex);
            // Withdrawn under the lock while the engine is still alive; it is destroyed just
            // after, at the end of this block and before the archive it was made from.
            shared->engine = nullptr;
        } catch (...) {
            error = std::current_exception();
        }
        wipe(password);
        // Done before the result is posted, so the import's connection is already closed when
        // runEnded() tells others that the archive changed.
        archive.reset();  // closes the import's connection
        mailbox->post([mailbox, token, report = std::move(report), error] {
            mailbox->owner->runEnded(token, report, error);
        });
    });
}

void ImportCoordinator::eventsArrived(std::uint64_t token, const std::vector<ImportEvent>& events) {
    for (const ImportEvent& event : events) {
        // Checked again for every event, since the signals and the observer called in this loop
        // reach other code, which may change `run_`.
        if (!run_ || run_->token != token) return;
        if (const auto* started = event.payloadIf<ImportEvent::Started>()) run_->runID = started->runID;
        if (const auto* stage = event.payloadIf<ImportEvent::Stage>()) {
            // Reaching the copy of the databases, or the end of the unlock, proves the password.
            if (stage->stage == ImportStage::stageDatabases || (stage->stage == ImportStage::unlock && stage->progress >= 1)) {
                // Comes before the progress is updated below: for a typed password this call
                // creates the progress, and the same event is then applied to it. An unlock at 0.5
                // proves nothing yet; at 1 it does.
                markProven(*run_);
            }
        }
        if (progress_) {
            ImportProgress progress = *progress_;
            // A typed password shows progress only after its unlock, long after the run began:
            // the run's row is named, so the screens never take it for one a crash cut off.
            const bool named = progress.runID != run_->runID;
            progress.runID = run_->runID;
            if (progress.apply(event) || named) setProgress(progress);
        }
        if (eventObserver) eventObserver(event);
    }
}

void ImportCoordinator::openFailed(std::uint64_t token, const std::string& detail) {
    if (!run_ || run_->token != token) return;
    // Moving empties `run_`, so the run no longer counts as running while the sheet and progress
    // are cleared. The thread has wiped its password by now; the copy kept for saving is wiped
    // here.
    const auto context = std::move(run_);
    wipe(context->keep);
    setProgress(std::nullopt);
    dismissPasswordSheet(context->source);
    setFailure(makeFailure("The archive could not be opened", detail));
    notifyRunning();
}

// Sorts the end into four outcomes: a report, a run that failed midway, a wrong password, and any
// other error. `run_` stays set until the outcome has been stored, so isRunning() does not turn
// false while the properties are still changing.
void ImportCoordinator::runEnded(std::uint64_t token, std::optional<archive::ImportReport> report,
                                 std::exception_ptr error) {
    if (!run_ || run_->token != token) return;
    const auto context = run_;
    if (report) {
        // Must precede clearing the progress: when a typed password is first proven here,
        // passwordProved() starts a progress, which would otherwise stay up and keep isRunning()
        // true. The failed run below follows the same order.
        markProven(*context);
        setProgress(std::nullopt);
        std::int64_t problems = 0;
        std::int64_t notes = 0;
        // Splits the counts by severity: with 3 under "info", 2 under "warning" and 1 under
        // "error", this gives 3 notes and 3 problems.
        for (const auto& [severity, count] : report->problemCounts) (severity == "info" ? notes : problems) += count;
        setLastFinished(Finished{QUuid::createUuid(), report->runID, report->status, report->counts.messagesNew,
                                 report->counts.attachmentsVerified, problems, notes});
        importLog().notice("import run {} ended {}", {logging::publicArgument(report->runID),
                                                     logging::publicArgument(std::string(archive::toText(report->status)))});
    } else {
        const ImportError* importError = nullptr;
        try {
            std::rethrow_exception(error);
        } catch (const ImportError& thrown) {
            importError = &thrown;
            if (thrown.errorCase() == ImportError::Case::runFailed) {
                // Only a run that got past the unlock proves a password; one that failed before
                // it proved nothing, whatever its report says about the backup.
                if (thrown.report() && thrown.report()->timing.unlockSeconds > 0) {
                    markProven(*context);
                } else {
                    wipe(context->keep);
                }
                dismissPasswordSheet(context->source);
                setProgress(std::nullopt);
                setFailure(makeFailure("The import did not finish",
                                       readableWord(thrown.reason()) +
                                           ". Nothing already in the archive was changed; import the backup again "
                                           "to retry.",
                                       thrown.report() ? std::optional(thrown.report()->runID) : std::nullopt));
            } else if (thrown.errorCase() == ImportError::Case::wrongPassword) {
                wipe(context->keep);
                setProgress(std::nullopt);
                wrongPassword(context->backup, context->source);
            } else {
                // From here on the pointer serves as a flag: null sends the error to the common
                // handling below, together with exceptions that are not an ImportError.
                importError = nullptr;
            }
        } catch (...) {
        }
        if (importError == nullptr) {
            wipe(context->keep);
            setProgress(std::nullopt);
            dismissPasswordSheet(context->source);
            setFailure(makeFailure("The import could not start", describe(error)));
        }
    }
    // Cleared before archiveDidChange(), so code it calls already sees the run as over. The
    // callback guards against a coordinator destroyed meanwhile, and importDidSucceed() follows
    // only when a report came back.
    run_ = nullptr;
    notifyRunning();
    const bool returnedReport = report.has_value();
    archiveDidChange([self = QPointer<ImportCoordinator>(this), returnedReport] {
        if (self && returnedReport) self->importDidSucceed([] {});
    });
}

// Takes effect once per run, though several events and the run's end may call it; a repeat would
// queue the keychain work again. A plain backup starts out unlocked, so this does nothing for it.
void ImportCoordinator::markProven(RunContext& context) {
    if (context.unlocked) return;
    context.unlocked = true;
    passwordProved(context.backup, context.source, std::move(context.keep));
    context.keep = nullptr;
}

// Carries out the remember choice now that the password is known to work, then closes the sheet
// and starts the progress held back until here. `keep` is owned by this call: the worker wipes it
// after saving, and the other paths wipe it at once.
void ImportCoordinator::passwordProved(const backupkit::BackupDescriptor& backup, const PasswordSource& source,
                                       std::shared_ptr<backupkit::SecureBytes> keep) {
    if (source.kind != PasswordSource::Kind::typed) {
        wipe(keep);
        return;
    }
    if (source.intent == RememberIntent::save && keep) {
        runOnWorker([keychain = keychain_, keep, udid = backup.udid, deviceName = backup.deviceName] {
            try {
                keychain->save(*keep, udid, deviceName);
            } catch (const std::exception& error) {
                importLog().error("could not save the backup password: {}", {logging::publicArgument(error.what())});
            }
            keep->wipe();
        });
    } else {
        wipe(keep);
        // Waiting for the proof means that a mistyped password does not cost the owner the one
        // already saved.
        if (source.intent == RememberIntent::forget) {
            runOnWorker([keychain = keychain_, udid = backup.udid] {
                try {
                    keychain->remove(udid);
                } catch (const std::exception& error) {
                    importLog().error("could not forget the backup password: {}",
                                      {logging::publicArgument(error.what())});
                }
            });
        }
    }
    source.model->clearPassword();
    source.model->setUnlocking(false);
    if (sheet_) {
        // Closes the sheet only if it still shows this run's model; another sheet opened meanwhile
        // is left alone.
        if (const auto* shown = std::get_if<std::shared_ptr<PasswordSheetModel>>(&*sheet_); shown && *shown == source.model) {
            setSheet(std::nullopt);
        }
    }
    if (!progress_) setProgress(ImportProgress::starting(backup.deviceName.value_or("iPhone"), true));
    notifyRunning();
}

// The answer depends on where the password came from. A saved one that failed opens a new sheet,
// and its keychain entry stays until a typed password is proven; a typed one goes back to its own
// sheet with an error.
void ImportCoordinator::wrongPassword(const backupkit::BackupDescriptor& backup, const PasswordSource& source) {
    switch (source.kind) {
    case PasswordSource::Kind::none:
        setFailure(makeFailure("The backup is encrypted", "A password is needed to import it."));
        return;
    case PasswordSource::Kind::keychain:
        setSheet(std::make_shared<PasswordSheetModel>(
            backup, true,
            "The password saved in the Keychain did not unlock this backup. It may have been changed on the iPhone.",
            true));
        return;
    case PasswordSource::Kind::typed:
        source.model->setUnlocking(false);
        source.model->setError("That password did not unlock the backup.");
        // setSheet() always notifies, so it is skipped while this model is already on screen. If
        // the sheet was closed during the try, it is shown again with the error.
        if (!sheet_ || !std::holds_alternative<std::shared_ptr<PasswordSheetModel>>(*sheet_) ||
            std::get<std::shared_ptr<PasswordSheetModel>>(*sheet_) != source.model) {
            setSheet(source.model);
        }
        notifyRunning();
        return;
    }
}

// Does nothing for a plain backup or a saved password, since those runs have no sheet. Clearing
// the unlocking state matters even when the sheet is already gone from view, as isRunning() reads
// it from the shown model.
void ImportCoordinator::dismissPasswordSheet(const PasswordSource& source) {
    if (source.kind != PasswordSource::Kind::typed || !source.model) return;
    source.model->clearPassword();
    source.model->setUnlocking(false);
    if (sheet_) {
        if (const auto* shown = std::get_if<std::shared_ptr<PasswordSheetModel>>(&*sheet_); shown && *shown == source.model) {
            setSheet(std::nullopt);
        }
    }
    notifyRunning();
}

// Rethrows the stored exception to learn its type: an ImportError gets a sentence chosen by its
// case, anything else the general errorText(). runEnded() words a failed run and a wrong password
// itself and brings the other errors here.
std::string ImportCoordinator::describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ImportError& importError) {
        switch (importError.errorCase()) {
        case ImportError::Case::backupNotReady:
            return "Finder has not finished this backup. Cobaltmere can import it when Finder finishes.";
        case ImportError::Case::passwordRequired:
            return "The backup is encrypted and needs its password.";
        case ImportError::Case::importAlreadyRunning:
            return "Another import is already writing to this archive (perhaps cobaltmere-cli). Wait for it to "
                   "finish, then try again.";
        case ImportError::Case::archiveNotWritable:
        case ImportError::Case::wrongPassword:
        case ImportError::Case::runFailed:
        case ImportError::Case::locksUnsupported:
            return readableWord(importError.description()) + ".";
        }
        return importError.what();
    } catch (...) {
        return errorText(std::current_exception());
    }
}

}  // namespace cobaltmere::app
