#pragma once

#include "Archive/Reader/ReaderModels.h"
#include "Enrichment/Graph/GraphTokenProvider.h"
#include "Enrichment/Network/EnrichmentLog.h"
#include "Enrichment/SuggestionReview.h"
#include "Import/TimerClock.h"
#include "Names/EnrichmentSettings.h"
#include "Names/FindNamesJob.h"

#include <QObject>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cobaltmere::archive {
class Archive;
}

namespace cobaltmere::enrichment {
class DelegatedTokenProvider;
}

namespace cobaltmere::app {

class ArchiveHost;
class ReadExecutor;

// The application's one model of name finding: the review groups built from the archive's
// pending suggestions and the owner's confidence filter over them, the one pass at a time with
// its progress, stall note and result, and the owner's decisions, written through the archive
// host. Lives on the GUI thread for the life of the application (the archive host's `names`);
// reads, grouping, passes and writes run elsewhere and only their results are installed here.
// Each property notifies only when its value changes.
class NamesModel final : public QObject {
    Q_OBJECT
public:
    using Group = enrichment::NameSuggestionGroup;

    class RunState {
    public:
        enum class Kind { idle, running, finished, failed };
        static RunState idle() { return RunState(Kind::idle, std::nullopt, false, {}, {}); }
        static RunState running(std::optional<FindNamesJob::Progress> progress, bool cancelling) {
            return RunState(Kind::running, progress, cancelling, {}, {});
        }
        static RunState finished(FindNamesJob::Summary summary) {
            return RunState(Kind::finished, std::nullopt, false, std::move(summary), {});
        }
        static RunState failed(std::string message) {
            return RunState(Kind::failed, std::nullopt, false, {}, std::move(message));
        }
        Kind kind() const { return kind_; }
        bool isRunning() const { return kind_ == Kind::running; }
        // Of running: the place asked now (none before the first), and whether a stop was asked.
        const std::optional<FindNamesJob::Progress>& progress() const { return progress_; }
        bool isCancelling() const { return cancelling_; }
        // Of finished.
        const FindNamesJob::Summary& summary() const { return summary_; }
        // Of failed: the pass's sentence.
        const std::string& message() const { return message_; }
        friend bool operator==(const RunState&, const RunState&) = default;

    private:
        RunState(Kind kind, std::optional<FindNamesJob::Progress> progress, bool cancelling,
                 FindNamesJob::Summary summary, std::string message)
            : kind_(kind),
              progress_(progress),
              cancelling_(cancelling),
              summary_(std::move(summary)),
              message_(std::move(message)) {}
        Kind kind_;
        std::optional<FindNamesJob::Progress> progress_;
        bool cancelling_;
        FindNamesJob::Summary summary_;
        std::string message_;
    };

    // What the model asks of the machine; tests stand in for the clock, the places and the log.
    struct Environment {
        // Ticks the stall watch every 2 seconds while a pass runs.
        std::shared_ptr<TimerClock> timers;
        // The time a pass's activity and the keyring's waits are measured in.
        std::function<std::chrono::system_clock::time_point()> now;
        // The owner's full name; called on the pass's own thread.
        std::function<std::string()> ownerName;
        FindNamesJob::SourceFactory makeSource;
        FindNamesJob::Options job;
        // Where a pass's log lines go besides its activity recorder.
        std::shared_ptr<enrichment::EnrichmentLog> log;
        // Where loads read and group; the application's read pool when null.
        ReadExecutor* reads = nullptr;
        // The real clock, the password database's name, the application's places, the
        // program's log.
        static Environment standard();
    };

    NamesModel(double minimumConfidence, Environment environment, QObject* parent = nullptr);
    // Stops a running pass and waits for it to end (at most its stop grace and the storing of
    // what it found).
    ~NamesModel() override;

    // Every group of the last load, highest confidence first.
    const std::vector<Group>& allGroups() const { return allGroups_; }
    // allGroups at or above the minimum confidence, same order.
    const std::vector<Group>& groups() const { return groups_; }
    double minimumConfidence() const { return minimumConfidence_; }
    // Filters the groups in memory again; never reads the archive. Clamped into 0…1.
    void setMinimumConfidence(double minimum);
    std::int64_t rejectedCount() const { return rejectedCount_; }
    bool isLoaded() const { return isLoaded_; }
    // "The suggested names could not be read (…)."; cleared by the next load that succeeds.
    const std::optional<std::string>& loadError() const { return loadError_; }
    const RunState& run() const { return run_; }
    const std::optional<std::string>& stallNote() const { return stallNote_; }
    bool isWriting() const { return isWriting_; }
    // "The name could not be saved (…)."; cleared by the next write that succeeds.
    const std::optional<std::string>& writeError() const { return writeError_; }

    // Reloads the groups and the rejection count from the host's reader when the host's
    // generation changed since the last load, nothing was loaded yet, or `force`. Without a
    // reader the groups empty at once. Only the newest load applies: one started before a
    // later load or a decision never lands after it. `then` runs here once this load has
    // applied, was overtaken, or was not needed.
    void load(ArchiveHost& host, bool force, std::function<void()> then = {});

    // Starts one pass over the host's archive folder on a thread of its own, unless one runs
    // or the host knows no folder; returns at once. When the pass ends, the host's names
    // change and the groups reload.
    void findNames(ArchiveHost& host, EnrichmentPlan plan, std::shared_ptr<enrichment::GraphTokenProvider> m365);
    // Asks the running pass to stop; it ends with what the places asked so far found.
    void stopFinding();
    // The panel's Close: back to idle, unless a pass runs.
    void dismissResult();

    // The visible group of each participant of the conversation that has no name yet, in
    // participant order, found under the participant's address as the locale's rules match it.
    std::vector<std::pair<archive::Participant, Group>> suggestions(const archive::ConversationSummary& conversation) const;

    // The owner's decisions, each written through the host on an archive opened for it alone,
    // then the groups reload. `done` gets whether it was stored (acceptAllExact: how many
    // addresses were named; 0 without writing when no visible group qualifies).
    // The last decision was not written yet but waits for a hold on the archive to end (the
    // application has said why): done as far as a screen goes, with no "saved" of its own.
    // Its sentence, as said by the host.
    const std::optional<std::string>& lastWriteKept() const { return lastWriteKept_; }
    void accept(const Group& group, ArchiveHost& host, std::function<void(bool)> done = {});
    void accept(const Group& group, std::string name, ArchiveHost& host, std::function<void(bool)> done = {});
    void reject(const Group& group, ArchiveHost& host, std::function<void(bool)> done = {});
    void acceptAllExact(ArchiveHost& host, std::function<void(std::int64_t)> done = {});
    void forgetRejectedNames(ArchiveHost& host, std::function<void(bool)> done = {});

    // A group as a decision kept for a next launch carries it: what the decisions read of it (its
    // address and key, its name, the record it accepts, its supporting records' ids, names and
    // places).
    static nlohmann::json groupRecord(const Group& group);
    // The group such a record carries; none for anything else.
    static std::optional<Group> groupFromRecord(const nlohmann::json& record);

    // The groups whose confidence is at least `minimum`, in order; all of them for 0 or less.
    static std::vector<Group> visible(const std::vector<Group>& groups, double minimum);

    // What a load installs, prepared off the GUI thread: the groups, the visible ones and the
    // index of the visible ones by handle key and by address.
    struct Installed {
        std::vector<Group> all;
        std::vector<Group> visible;
        std::unordered_map<std::string, std::size_t> byKey;
        double minimum = 0;
    };
    static Installed prepare(std::vector<Group> all, double minimum);

signals:
    void groupsChanged();
    void minimumConfidenceChanged();
    void rejectedCountChanged();
    void isLoadedChanged();
    void loadErrorChanged();
    void runChanged();
    void stallNoteChanged();
    void isWritingChanged();
    void writeErrorChanged();

private:
    struct Loaded;
    struct PassResult;

    void install(Installed installed);
    void loaded(std::uint64_t sequence, Loaded result);
    // `record`: the decision as the host keeps it for a next launch (ArchiveHost::writeNames).
    void perform(ArchiveHost& host, std::function<void(archive::Archive&)> body, std::function<void(bool)> done,
                 std::string record = {});
    void passEnded(std::uint64_t pass, PassResult result, ArchiveHost* host);
    void watch(std::shared_ptr<enrichment::EnrichmentActivity> activity,
               std::shared_ptr<enrichment::DelegatedTokenProvider> keychain, std::filesystem::path root);
    void watchTick(const enrichment::EnrichmentActivity& activity, enrichment::DelegatedTokenProvider* keychain,
                   const std::filesystem::path& root);
    void setRun(RunState run);
    void setStallNote(std::optional<std::string> note);
    void setWriting(bool writing);
    void setWriteError(std::optional<std::string> error);
    void setLoadError(std::optional<std::string> error);
    void setLoaded(bool loaded);
    void setRejectedCount(std::int64_t count);

    const Environment environment_;
    std::vector<Group> allGroups_;
    std::vector<Group> groups_;
    std::unordered_map<std::string, std::size_t> byKey_;
    double minimumConfidence_;
    std::int64_t rejectedCount_ = 0;
    bool isLoaded_ = false;
    std::optional<std::string> loadError_;
    RunState run_ = RunState::idle();
    std::optional<std::string> stallNote_;
    bool isWriting_ = false;
    std::optional<std::string> writeError_;
    std::optional<std::int64_t> loadedGeneration_;
    std::uint64_t loadSequence_ = 0;
    std::uint64_t passSequence_ = 0;
    std::unique_ptr<TimerClock::Timer> watchTimer_;
    // Last, so it is stopped and joined before anything it reports to goes.
    std::jthread runThread_;
    std::optional<std::string> lastWriteKept_;
};

}  // namespace cobaltmere::app
