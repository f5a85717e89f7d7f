#pragma once

#include "App/LaunchServices.h"
#include "Import/TimerClock.h"
#include "Support/ArchiveLocation.h"
#include "Archive/Reader/FigureModels.h"
#include "Importer/LiveCapture.h"
#include "MessageSource/Readers/MacMessagesFolder.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::importer {
class Debouncer;
class MessagesFolderWatcher;
}

namespace cobaltmere::app {

class SettingsStore;

// Whether live capture may run in this launch.
struct LiveCaptureSettings {
    LiveCaptureSettings() = delete;
    // True outside probe launches; in one, only when the last "-cobaltmere.liveCapture" is
    // followed by "yes", "true" or "1" in any case.
    static bool allowed(bool isProbe, const std::vector<std::string>& arguments);
};

// The intervals of live capture: the retry after a failure, the safety-net pass, the
// debouncer's quiet period and longest wait, and the folder watcher's latency. The retry and the
// safety net run on the model's TimerClock; the debouncer and the watcher keep real time.
struct LiveCaptureTiming {
    int retryMilliseconds = 15'000;
    int safetyNetMilliseconds = 300'000;
    double quietSeconds = 1.5;
    double maxWaitSeconds = 10;
    double latencySeconds = 0.5;
};

// Keeps the archive current with this computer's own Messages while the application runs:
// watches the Messages folder, coalesces bursts of changes, runs one capture pass at a time
// through the importer off the GUI thread, shows each pass's outcome as a state, retries after
// passing failures and rereads the capture status after every pass.
//
// Lives on the GUI thread; each property notifies only when it changes. The host installs its
// hooks (LiveCaptureService::Hooks); until then the model works, idle, with harmless defaults.
class LiveCaptureModel final : public QObject, public LiveCaptureService {
    Q_OBJECT
public:
    class State {
    public:
        enum class Kind { failed, off, paused, needsFullDiskAccess, noMessages, waitingForImport, capturing, watching };
        static State failed(std::string message) { return State(Kind::failed, std::move(message)); }
        static State of(Kind kind) { return State(kind, {}); }
        Kind kind() const { return kind_; }
        const std::string& message() const { return message_; }
        bool operator==(const State&) const = default;

    private:
        State(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
        Kind kind_;
        std::string message_;
    };

    struct StatusText {
        std::string symbol;
        std::string text;
        bool operator==(const StatusText&) const = default;
    };

    using Timing = LiveCaptureTiming;

    static constexpr const char* kEnabledKey = "sources.liveCapture";
    static constexpr const char* kPausedKey = "sources.livePaused";

    using Access = messagesource::MacMessagesFolder::Access;
    // One pass over the archive at `root`; runs off the GUI thread and throws what it meets.
    using PassRunner = std::function<importer::LiveCaptureResult(const std::filesystem::path& root,
                                                                 const messagesource::MacMessagesFolder& folder)>;

    // `clock` runs the retry and the safety net (null: real time through QTimers).
    LiveCaptureModel(messagesource::MacMessagesFolder folder, SettingsStore& defaults,
                     std::function<Access()> access, bool allowedThisLaunch, Timing timing = {},
                     std::shared_ptr<TimerClock> clock = nullptr, QObject* parent = nullptr);
    ~LiveCaptureModel() override;

    const State& state() const { return state_; }
    bool isEnabled() const { return isEnabled_; }
    bool isPaused() const { return isPaused_; }
    const std::optional<archive::LiveCaptureStatus>& status() const { return status_; }
    std::int64_t lastPassNew() const { return lastPassNew_; }
    const messagesource::MacMessagesFolder& folder() const { return folder_; }
    bool allowedThisLaunch() const { return allowedThisLaunch_; }
    // Whether a pass runs now.
    bool isCapturing() const { return passRunning_; }
    StatusText statusText() const;

    // LiveCaptureService
    bool allowed(bool isProbe, const std::vector<std::string>& arguments) const override;
    void setAllowedThisLaunch(bool allowed) override;
    void install(Hooks hooks) override;
    void start() override;
    void stop() override;
    void signal() override;
    void whenIdle(std::function<void()> done) override;
    void refreshStatus() override;

    void setStatus(std::optional<archive::LiveCaptureStatus> status);
    void refresh(bool passIfReady);
    void setEnabled(bool enabled);
    void pause();
    void resume();
    // A pass now, past the debouncer (the first-run window's start: it may create the archive).
    void captureNow();
    // Runs one pass, or waits for the running one; `done` runs once it has been applied.
    void pass(bool automatic, std::function<void()> done = {});

    // The sentence shown for a pass that failed.
    static std::string describe(const std::exception_ptr& error);

    // Seams for tests: the pass itself, and the watch of the Messages folder, which calls
    // `onChange` from any thread and stops when its handle goes (null: it could not start).
    PassRunner runPass;
    // Why the archive folder is refused, if it is (by default ArchiveLocation's answer).
    // Asked on the pass's worker, within `probeLimit`: a disk that does not answer by then fails
    // the pass as not answering, and it is tried again later.
    std::function<std::optional<ArchiveLocation::Refusal>(const std::filesystem::path&)> refusalOf;
    std::chrono::milliseconds probeLimit = ArchiveLocation::kProbeLimit;
    std::function<std::shared_ptr<void>(std::function<void()> onChange)> watchFolder;

signals:
    void stateChanged();
    void isEnabledChanged();
    void isPausedChanged();
    void statusChanged();
    void lastPassNewChanged();

private:
    struct Mailbox;
    void setState(State state);
    void startWatching();
    void stopWatching();
    void finished(std::optional<importer::LiveCaptureResult> result, std::exception_ptr error);
    void passEnded();
    void scheduleRetry();

    const messagesource::MacMessagesFolder folder_;
    SettingsStore& defaults_;
    std::function<Access()> access_;
    bool allowedThisLaunch_;
    const Timing timing_;
    const std::shared_ptr<TimerClock> clock_;
    Hooks hooks_;
    std::shared_ptr<Mailbox> mailbox_;

    State state_ = State::of(State::Kind::off);
    bool isEnabled_ = true;
    bool isPaused_ = false;
    std::optional<archive::LiveCaptureStatus> status_;
    std::int64_t lastPassNew_ = 0;

    bool started_ = false;
    bool passRunning_ = false;
    std::vector<std::function<void()>> waiters_;
    struct FireGate;
    std::unique_ptr<importer::Debouncer> debouncer_;
    std::shared_ptr<FireGate> gate_;
    std::shared_ptr<void> folderWatch_;
    std::unique_ptr<TimerClock::Timer> safetyNet_;
    std::unique_ptr<TimerClock::Timer> retry_;
    QMetaObject::Connection activation_;
};

}  // namespace cobaltmere::app
