/*
 * Keeps the archive up to date with this Mac's Messages by running short capture passes. The
 * folder watch, a repeating timer, the application's activation and a retry after trouble all end
 * in `signal`, which goes through the debouncer while there is one and otherwise queues a pass.
 * `pass` checks the conditions on the model's thread and hands the work to a pool thread, whose
 * results return through the mailbox to `finished` and then `passEnded`. `refresh` decides from
 * the settings and the folder's access whether to watch and which state to show. One pass runs at
 * a time, guarded by `passRunning_`, which is touched only on the model's thread.
 */
#include "Import/LiveCaptureModel.h"

#include "App/ArchiveHost.h"
#include "Archive/Archive.h"
#include "BuildInfo.h"
#include "Import/ImportProgress.h"
#include "Importer/Debouncer.h"
#include "Importer/ImportEngine.h"
#include "Importer/ImportError.h"
#include "Importer/MessagesFolderWatcher.h"
#include "Logging/Log.h"
#include "MessageSource/Readers/MacMessagesSnapshot.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"

#include <QGuiApplication>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace cobaltmere::app {

namespace {

using Kind = LiveCaptureModel::State::Kind;

const logging::Logger& liveLog() {
    static const logging::Logger log("live");
    return log;
}

std::string lowercase(std::string text) {
    // The character goes in as unsigned because `tolower` is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// Results of passes come back here; once the model is gone they are dropped.
struct LiveCaptureModel::Mailbox {
    std::mutex mutex;
    // Null from the start of the model's destructor on; read and written under `mutex`.
    LiveCaptureModel* owner = nullptr;

    template <typename Function>
    void post(Function&& function) {
        // The lock covers both the check and the posting, so the destructor cannot clear the owner
        // in between. Qt discards a queued call when its receiver is destroyed, so a function that
        // does run may use `owner` without a check.
        std::lock_guard lock(mutex);
        if (owner) QMetaObject::invokeMethod(owner, std::forward<Function>(function), Qt::QueuedConnection);
    }
};

// The debouncer's thread waits in its fire for the pass to be applied, so that its follow-up
// rule holds; once watching stops the wait is given up, so stopping never waits for a pass.
struct LiveCaptureModel::FireGate {
    std::mutex mutex;
    std::condition_variable changed;
    // Stays true once set; the next start of watching makes a new gate.
    bool abandoned = false;
};

bool LiveCaptureSettings::allowed(bool isProbe, const std::vector<std::string>& arguments) {
    if (!isProbe) return true;
    // The search runs backwards, so the last use of the flag wins. For a reverse iterator
    // `std::prev` is the argument after the flag: in "-cobaltmere.liveCapture YES" it yields
    // "YES". A flag that ends the list has no value and counts as not allowed.
    const auto last = std::find(arguments.rbegin(), arguments.rend(), "-cobaltmere.liveCapture");
    if (last == arguments.rend() || last == arguments.rbegin()) return false;
    const std::string value = lowercase(*std::prev(last));
    return value == "yes" || value == "true" || value == "1";
}

LiveCaptureModel::LiveCaptureModel(messagesource::MacMessagesFolder folder, SettingsStore& defaults,
                                   std::function<Access()> access, bool allowedThisLaunch, Timing timing,
                                   std::shared_ptr<TimerClock> clock, QObject* parent)
    : QObject(parent),
      folder_(std::move(folder)),
      defaults_(defaults),
      access_(std::move(access)),
      allowedThisLaunch_(allowedThisLaunch),
      timing_(timing),
      clock_(clock ? std::move(clock) : std::make_shared<QtTimerClock>()),
      mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->owner = this;
    if (!access_) access_ = [folder = folder_] { return folder.access(); };
    // With nothing stored, capture is on and not paused.
    isEnabled_ = defaults_.boolean(kEnabledKey).value_or(true);
    isPaused_ = defaults_.boolean(kPausedKey).value_or(false);
    // Called on a pool thread, so it works only with its arguments and opens an archive of its
    // own. The engine is declared after the archive it refers to and is therefore destroyed before
    // it.
    runPass = [](const std::filesystem::path& root, const messagesource::MacMessagesFolder& folder) {
        // The archive's connection closes when it goes, whether the pass succeeded or not.
        const auto archive =
            archive::Archive::open(root, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
        importer::ImportEngine engine(*archive, importer::ImportOptions{});
        return engine.captureMacMessages(folder);
    };
    // The returned handle is the watch itself: dropping its last owner destroys the watcher. Null
    // means that watching could not start.
    watchFolder = [folder = folder_, latency = timing_.latencySeconds](std::function<void()> onChange)
        -> std::shared_ptr<void> {
        auto watcher = std::make_shared<importer::MessagesFolderWatcher>(folder, std::move(onChange));
        if (!watcher->start(latency)) return nullptr;
        return watcher;
    };
    refusalOf = [](const std::filesystem::path& root) { return ArchiveLocation::refusal(root); };
}

LiveCaptureModel::~LiveCaptureModel() {
    {
        // The owner is cleared first, so a pass still on the pool can finish with its own copies
        // and the shared mailbox while its results are dropped.
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->owner = nullptr;
    }
    safetyNet_.reset();
    retry_.reset();
    stopWatching();
}

bool LiveCaptureModel::allowed(bool isProbe, const std::vector<std::string>& arguments) const {
    return LiveCaptureSettings::allowed(isProbe, arguments);
}

void LiveCaptureModel::setAllowedThisLaunch(bool allowed) {
    // Allowing only stores the flag; `start` still has to be called. Disallowing stops the
    // triggers but does not interrupt a pass already on the pool.
    allowedThisLaunch_ = allowed;
    if (allowed) return;
    stop();
    setState(State::of(Kind::off));
}

void LiveCaptureModel::install(Hooks hooks) { hooks_ = std::move(hooks); }

void LiveCaptureModel::setState(State state) {
    if (state_ == state) return;
    state_ = std::move(state);
    emit stateChanged();
}

void LiveCaptureModel::setStatus(std::optional<archive::LiveCaptureStatus> status) {
    if (status_ == status) return;
    status_ = std::move(status);
    emit statusChanged();
}

void LiveCaptureModel::start() {
    if (!allowedThisLaunch_) {
        liveLog().notice("live capture not started: probe launch without {} YES",
                         {logging::publicArgument("-cobaltmere.liveCapture")});
        setState(State::of(Kind::off));
        return;
    }
    // A second start would connect the activation signal twice and restart the timer's interval.
    if (started_) return;
    started_ = true;
    // Null under a plain QCoreApplication, which has no activation to follow; the other triggers
    // still work.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        activation_ = connect(application, &QGuiApplication::applicationStateChanged, this,
                              [this](Qt::ApplicationState state) {
                                  if (state == Qt::ApplicationActive) refresh(true);
                              });
    }
    // The first tick comes a whole interval after the start.
    safetyNet_ = clock_->schedule(std::chrono::milliseconds(timing_.safetyNetMilliseconds), TimerClock::Repeat::every,
                                  [this] { signal(); });
    // Asks for a first pass right away instead of waiting for a change in the folder or the first
    // tick.
    refresh(true);
}

void LiveCaptureModel::stop() {
    // Cleared so that a later `refresh` can still update the state but does not begin watching
    // again.
    started_ = false;
    disconnect(activation_);
    safetyNet_.reset();
    retry_.reset();
    stopWatching();
}

void LiveCaptureModel::refresh(bool passIfReady) {
    // The order decides which reason is shown: a capture both switched off and paused reads as
    // off, and the folder's access is asked only when neither holds.
    if (!allowedThisLaunch_ || !isEnabled_) {
        stopWatching();
        setState(State::of(Kind::off));
        return;
    }
    if (isPaused_) {
        stopWatching();
        setState(State::of(Kind::paused));
        return;
    }
    switch (access_()) {
    case Access::needsFullDiskAccess:
        stopWatching();
        setState(State::of(Kind::needsFullDiskAccess));
        return;
    case Access::noDatabase:
        stopWatching();
        setState(State::of(Kind::noMessages));
        return;
    case Access::readable:
        break;
    }
    // Before `start` and after `stop`, a refresh sets the state without a watch.
    if (started_) startWatching();
    // Only a pass moves a state that a pass set.
    switch (state_.kind()) {
    case Kind::off:
    case Kind::paused:
    case Kind::needsFullDiskAccess:
    case Kind::noMessages:
        setState(State::of(Kind::watching));
        break;
    // Capturing, waiting for an import and failed stay as they are, so a refresh in the middle of
    // a pass or after a failure does not hide them.
    default:
        break;
    }
    if (passIfReady) signal();
}

void LiveCaptureModel::setEnabled(bool enabled) {
    if (isEnabled_ != enabled) {
        isEnabled_ = enabled;
        emit isEnabledChanged();
    }
    // Stored even when the value is unchanged, so an explicit choice replaces a missing setting.
    // Switching on also asks for a pass to catch up.
    defaults_.set(kEnabledKey, enabled);
    refresh(enabled);
}

void LiveCaptureModel::pause() {
    if (!isPaused_) {
        isPaused_ = true;
        emit isPausedChanged();
    }
    // Stored, so the next launch starts paused as well. A pass already running goes on to its end.
    defaults_.set(kPausedKey, true);
    refresh(false);
}

void LiveCaptureModel::resume() {
    if (isPaused_) {
        isPaused_ = false;
        emit isPausedChanged();
    }
    defaults_.set(kPausedKey, false);
    refresh(true);
}

void LiveCaptureModel::signal() {
    // The debouncer gathers a burst of signals into fewer passes. Without one, the pass is queued
    // so that it does not run inside the caller; it checks all conditions again, so a signal that
    // comes while capture is off does no harm.
    if (debouncer_) {
        debouncer_->signal();
        return;
    }
    QMetaObject::invokeMethod(this, [this] { pass(true); }, Qt::QueuedConnection);
}

void LiveCaptureModel::captureNow() {
    // Skips the debouncer's quiet time and tells the `archiveRoot` hook that the pass is not
    // automatic. While another pass runs the request is dropped, not queued.
    QMetaObject::invokeMethod(this, [this] { pass(false); }, Qt::QueuedConnection);
}

void LiveCaptureModel::whenIdle(std::function<void()> done) {
    // `done` runs inside this call when no pass is running, otherwise from `passEnded`.
    if (passRunning_) {
        waiters_.push_back(std::move(done));
    } else {
        done();
    }
}

void LiveCaptureModel::refreshStatus() {
    if (!hooks_.statusReader) return;
    // The answer may come after the model is gone, hence the guarded pointer.
    hooks_.statusReader([self = QPointer<LiveCaptureModel>(this)](std::optional<archive::LiveCaptureStatus> status) {
        if (self) self->setStatus(std::move(status));
    });
}

void LiveCaptureModel::startWatching() {
    // Debouncer and watch are made separately: when the folder could not be watched, the next
    // refresh tries again and keeps the debouncer.
    if (!debouncer_) {
        gate_ = std::make_shared<FireGate>();
        debouncer_ = std::make_unique<importer::Debouncer>(
            timing_.quietSeconds, timing_.maxWaitSeconds, std::string(buildinfo::kBundleIdentifier) + ".debounce",
            [mailbox = mailbox_, gate = gate_] {
                // Shared, because the pass may end after watching has stopped and this fire has
                // already returned.
                auto applied = std::make_shared<bool>(false);
                mailbox->post([mailbox, gate, applied] {
                    // `pass` calls this on every way out, also when it declines to run, so the
                    // fire is not left waiting.
                    mailbox->owner->pass(true, [gate, applied] {
                        std::lock_guard lock(gate->mutex);
                        *applied = true;
                        gate->changed.notify_all();
                    });
                });
                // The flag is set under the same mutex, so an end that comes before the wait
                // begins is seen by the first check.
                std::unique_lock lock(gate->mutex);
                // A post dropped because the model is gone is followed by abandonment.
                gate->changed.wait(lock, [&] { return *applied || gate->abandoned; });
            });
    }
    if (folderWatch_) return;
    // A plain pointer is enough because `stopWatching` drops the watch before the debouncer.
    importer::Debouncer* debouncer = debouncer_.get();
    folderWatch_ = watchFolder([debouncer] { debouncer->signal(); });
    if (!folderWatch_) liveLog().error("could not watch the Messages folder; passes run every few minutes instead");
}

void LiveCaptureModel::stopWatching() {
    // The watch goes first: it signals the debouncer from its own thread.
    folderWatch_.reset();
    // The fire must be let go before the debouncer is destroyed: it waits for a pass whose end is
    // applied on this thread, so waiting for it here could last forever.
    if (gate_) {
        std::lock_guard lock(gate_->mutex);
        gate_->abandoned = true;
        gate_->changed.notify_all();
    }
    debouncer_.reset();
    gate_.reset();
}

void LiveCaptureModel::pass(bool automatic, std::function<void()> done) {
    // The running pass stands in for this one; `done`, if given, is called when it ends.
    if (passRunning_) {
        if (done) waiters_.push_back(std::move(done));
        return;
    }
    auto finish = [&] {
        if (done) done();
    };
    // Settings or access may have changed since the signal, so they are checked again, and
    // `refresh` puts the reason into the state.
    if (!allowedThisLaunch_ || !isEnabled_ || isPaused_ || access_() != Access::readable) {
        refresh(false);
        return finish();
    }
    const auto root = hooks_.archiveRoot ? hooks_.archiveRoot(automatic) : std::nullopt;
    if (!root) {
        // False matters here: everything else is ready, so asking for a pass would come straight
        // back to the missing root, over and over.
        refresh(false);
        return finish();
    }
    // The caller is released at once; the retry brings the pass back later.
    if (hooks_.importsBusy && hooks_.importsBusy()) {
        setState(State::of(Kind::waitingForImport));
        scheduleRetry();
        return finish();
    }
    // From here on only `passEnded` clears this, so every path below has to reach it, and the
    // `statusReader` and `didCapture` hooks have to call back. Otherwise no further pass starts.
    passRunning_ = true;
    if (done) waiters_.push_back(std::move(done));
    // Everything is captured by copy and `this` is left out, since the model may be destroyed
    // while the work runs.
    longWorkPool().start([mailbox = mailbox_, runner = runPass, refusalOf = refusalOf, limit = probeLimit,
                          root = *root, folder = folder_, away = hooks_.archiveAway] {
        // The archive's folder is looked at here, within a limit: on a disk that hangs a look
        // sleeps in the kernel for as long as the disk does, and the window must not.
        const auto verdict = ArchiveLocation::askWithin<std::optional<State>>(root, limit, [refusalOf, root, away] {
            const auto refusal = refusalOf(root);
            if ((refusal && refusal->kind() == ArchiveLocation::Refusal::Kind::volumeNotMounted) ||
                (away && away(root))) {
                // A write there would start a new archive in place of the one on the missing disk.
                return std::optional(State::failed(ArchiveHost::diskNotConnectedNoticeText(root)));
            }
            std::error_code error;
            // Any other refusal blocks only when there is nothing at `root`; a folder that exists
            // still gets its pass.
            if (refusal && !std::filesystem::exists(root, error))
                return std::optional(State::failed("Choose where the archive lives first (Settings, Storage)."));
            return std::optional<State>();
        });
        if (!verdict || *verdict) {
            const bool answered = static_cast<bool>(verdict);
            auto state = answered ? **verdict : State::failed(ArchiveHost::diskNotAnsweringText(root));
            mailbox->post([mailbox, state = std::move(state), answered] {
                auto& model = *mailbox->owner;
                model.setState(state);
                // A disk that did not answer may answer soon.
                if (!answered) model.scheduleRetry();
                model.passEnded();
            });
            return;
        }
        // Queued ahead of the result from the same thread, so "capturing" is applied before
        // `finished` sets what follows.
        mailbox->post([mailbox] { mailbox->owner->setState(State::of(Kind::capturing)); });
        std::optional<importer::LiveCaptureResult> result;
        std::exception_ptr failure;
        try {
            result = runner(root, folder);
        } catch (...) {
            // Carried as a pointer so that the model's thread can rethrow it and choose by type.
            failure = std::current_exception();
        }
        mailbox->post([mailbox, result, failure] { mailbox->owner->finished(result, failure); });
    });
}

void LiveCaptureModel::finished(std::optional<importer::LiveCaptureResult> result, std::exception_ptr error) {
    // The pass counts as running until the new status is applied, so whoever waits for its end
    // finds the status already updated.
    auto readStatus = [this] {
        if (!hooks_.statusReader) return passEnded();
        hooks_.statusReader([self = QPointer<LiveCaptureModel>(this)](std::optional<archive::LiveCaptureStatus> status) {
            if (!self) return;
            self->setStatus(std::move(status));
            self->passEnded();
        });
    };
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const importer::ImportError& failure) {
            // Failure texts can name files in the owner's Messages folder: they stay private.
            if (failure.errorCase() == importer::ImportError::Case::importAlreadyRunning) {
                setState(State::of(Kind::waitingForImport));
                scheduleRetry();
                return readStatus();
            }
            liveLog().error("live pass failed: {}", {logging::privateArgument(failure.what())});
        } catch (const messagesource::MacSnapshotError& failure) {
            // No retry is set for a missing permission; a later signal or activation checks the
            // access again.
            if (failure.kind() == messagesource::MacSnapshotError::Kind::needsFullDiskAccess) {
                setState(State::of(Kind::needsFullDiskAccess));
                return readStatus();
            }
            setState(State::failed(describe(error)));
            scheduleRetry();
            return readStatus();
        } catch (const std::exception& failure) {
            liveLog().error("live pass failed: {}", {logging::privateArgument(failure.what())});
        } catch (...) {
            liveLog().error("live pass failed: {}", {logging::publicArgument("an unknown error")});
        }
        // Reached by the handlers that only logged, so the state carries the text made by
        // `describe`.
        setState(State::failed(describe(error)));
        scheduleRetry();
        return readStatus();
    }
    // Without a report there is no run to count, and the `didCapture` hook is not called.
    if (!result->report) {
        setState(State::of(Kind::watching));
        return readStatus();
    }
    const std::int64_t count = result->messagesNew();
    if (lastPassNew_ != count) {
        lastPassNew_ = count;
        emit lastPassNewChanged();
    }
    liveLog().info("live pass {}: {} new",
                   {logging::publicArgument(result->report->runID), logging::publicArgument(count)});
    auto afterCapture = [self = QPointer<LiveCaptureModel>(this), readStatus] {
        // `readStatus` holds a plain `this`, so this check has to come before it is used.
        if (!self) return;
        self->setState(State::of(Kind::watching));
        readStatus();
    };
    if (hooks_.didCapture) {
        // The state stays "capturing" until the hook calls back.
        hooks_.didCapture(afterCapture);
    } else {
        afterCapture();
    }
}

void LiveCaptureModel::passEnded() {
    passRunning_ = false;
    // The list is emptied before the calls, because a waiter may start a pass or add another
    // waiter, which would change the list during the loop.
    auto waiters = std::exchange(waiters_, {});
    for (auto& waiter : waiters) waiter();
}

// One retry at most: a new failure replaces the pending one, which restarts the wait.
void LiveCaptureModel::scheduleRetry() {
    // Goes through `signal`, so the retry meets the same checks as any other trigger; `stop`
    // cancels it by dropping the handle.
    retry_ = clock_->schedule(std::chrono::milliseconds(timing_.retryMilliseconds), TimerClock::Repeat::once,
                              [this] { signal(); });
}

LiveCaptureModel::StatusText LiveCaptureModel::statusText() const {
    switch (state_.kind()) {
    // The one state that brings its own text; the others have a fixed phrase.
    case Kind::failed: return {"exclamationmark.triangle.fill", state_.message()};
    case Kind::off: return {"pause.circle", "Off"};
    case Kind::paused: return {"pause.circle.fill", "Paused"};
    case Kind::needsFullDiskAccess: return {"lock.shield", "Needs Full Disk Access"};
    case Kind::noMessages: return {"exclamationmark.bubble", "Messages is not set up on this Mac"};
    case Kind::waitingForImport: return {"clock", "Waiting for the backup import to finish"};
    case Kind::capturing: return {"arrow.down.circle", "Archiving new messages"};
    case Kind::watching: return {"checkmark.circle.fill", "Up to date, watching for new messages"};
    }
    return {};
}

std::string LiveCaptureModel::describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const messagesource::MacSnapshotError& failure) {
        // A kind outside these three leaves the switch and ends at the general sentence at the
        // bottom.
        switch (failure.kind()) {
        case messagesource::MacSnapshotError::Kind::noDatabase:
            return "Messages is not set up on this Mac.";
        case messagesource::MacSnapshotError::Kind::unstable:
            return "Messages kept writing while Cobaltmere copied its database. It will try again shortly.";
        case messagesource::MacSnapshotError::Kind::needsFullDiskAccess:
            return "Cobaltmere needs Full Disk Access to read this Mac's Messages.";
        }
    } catch (const importer::ImportError& failure) {
        // A failed run carries a stored word, made readable first: "disk_full" gives "The last
        // update did not finish (Disk full)."
        if (failure.errorCase() == importer::ImportError::Case::runFailed) {
            return "The last update did not finish (" + readableWord(failure.reason()) + ").";
        }
        return "The last update did not finish (" + std::string(failure.what()) + ").";
    } catch (const std::exception& failure) {
        return "The last update did not finish (" + std::string(failure.what()) + ").";
    } catch (...) {
    }
    return "The last update did not finish (an unknown error).";
}

}  // namespace cobaltmere::app
