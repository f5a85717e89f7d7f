#pragma once

// The kit's headers reach standard headers that moc cannot parse; it needs none of them.
#ifndef Q_MOC_RUN
#include "Archive/PresenceCheckOptions.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Cleanup/BackupFreshness.h"
#include "Cleanup/CleanupRanker.h"
#include "Cleanup/RemovalConfirmation.h"
#include "Views/Cleanup/CleanupRow.h"
#endif
#include "Support/BackgroundRead.h"
#include "Support/ContentDisplayState.h"
#include "Support/Toast.h"
#include "Views/Conversations/MessagesLink.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cobaltmere::app {

// The Cleanup screen's model: the advisor's ranking turned into conversation rows, the deletion
// gate run once more on every row the advisor calls safe (only an approved row shows safe), the
// checklist progress of a row, and the two checklist actions. GUI thread; every read, gate run
// and write runs on the executor with connections of its own, closed before it returns.
class CleanupModel final : public QObject {
    Q_OBJECT
public:
    enum class ChecklistAction { openInMessages, copyName };

    // What the actions reach outside the archive; tests give their own.
    struct Desktop {
        DesktopLinks* links = nullptr;
        std::function<void(const QString&)> copyText;
        std::function<cleanup::Date()> now;
    };

    CleanupModel(std::shared_ptr<const cleanup::BackupFreshnessProbe> freshness, Desktop desktop,
                 ReadExecutor& executor = ReadExecutor::pool(), QObject* parent = nullptr);
    ~CleanupModel() override;

    const std::vector<CleanupRow>& rows() const { return rows_; }
    const std::optional<cleanup::CleanupRanking>& ranking() const { return ranking_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::map<std::int64_t, cleanup::ChecklistProgress>& progress() const { return progress_; }
    const std::map<std::int64_t, std::string>& progressError() const { return progressError_; }
    std::optional<std::int64_t> busyRowID() const { return busyRowID_; }
    // How far the running action's reading of the stored files has come, 0 to 1; absent before
    // that reading starts and when no action runs.
    std::optional<double> actionProgress() const { return actionProgress_; }

    // The summary's figures over every row, kept as gate checks arrive rather than counted again.
    struct Tally {
        std::int64_t safeCount = 0;
        std::int64_t safeBytes = 0;
        std::int64_t checking = 0;
        friend bool operator==(const Tally&, const Tally&) = default;
    };
    const Tally& tally() const { return tally_; }
    // Counts the loads whose rows replaced the ones before, equal or not.
    std::uint64_t rowsVersion() const { return rowsVersion_; }

    // The summary bar's note on the backups the counts come from, naming each phone when the
    // archive holds imports of more than one (CleanupText::backupLine); empty before a ranking.
    QString backupLine(cleanup::Date now) const;

    // Loading with no rows yet; then a failure; then content or empty.
    ContentDisplayState displayState() const;
    // A ranking is loaded and no backup import has completed.
    bool hasNoImport() const;
    std::vector<CleanupRow> safeRows() const;
    const CleanupRow* row(std::optional<std::int64_t> id) const;
    // The row of that id, else the first row holding that chat.
    const CleanupRow* rowContaining(std::optional<std::int64_t> chatID) const;

    // Reads the conversation list and the ranking, then checks the ranked-safe rows one at a
    // time. Only the newest load applies; starting one stops the gate pass of the one before.
    void load(const std::filesystem::path& root, std::shared_ptr<archive::ArchiveReader> reader);
    // Stops every load and gate pass started so far from changing anything.
    void cancel();
    // Reads the checklist progress of a row; `done` runs once it is applied or dropped.
    void loadProgress(const CleanupRow& row, const std::filesystem::path& root, std::function<void()> done = {});
    // Runs the gate again, records the checklists, then opens Messages or copies the name and
    // posts one toast. Does nothing while another action runs or for a row that is not safe.
    void perform(ChecklistAction action, const CleanupRow& row, const std::filesystem::path& root, ToastCenter& toasts,
                 std::function<void()> done = {});

    // The gate on every message the latest completed import saw of these chats: approved, or
    // refused with the reasons. `files` says how closely the stored files are examined: the
    // pass after a load looks at their sizes, an action reads them whole. Any thread.
    static GateCheck gateVerdict(const std::filesystem::path& root, const std::set<std::int64_t>& chats,
                                 const cleanup::BackupFreshnessProbe& probe, cleanup::Date now,
                                 const archive::PresenceCheckOptions& files = {});
    // Records a checklist for each chat without one against the newest import of its phone, in
    // ascending id order; the first failure ends it. Refuses a disk that is not connected
    // rather than start an archive in its place. Any thread.
    static int recordChecklists(const std::filesystem::path& root, const std::set<std::int64_t>& chats,
                                cleanup::Date now);

signals:
    // Any of the properties above changed, rows replaced included.
    void changed();
    // Only the gate check (and so the status) of the row with this id changed; changed() is
    // not emitted for it, so a long gate pass costs its observers one row at a time.
    void rowChanged(std::int64_t rowID);
    // actionProgress() changed.
    void actionProgressChanged();

private:
    struct Loaded {
        cleanup::CleanupRanking ranking;
        std::vector<archive::ConversationSummary> conversations;
        std::set<std::int64_t> checklistChats;
    };

    void confirmNext(std::uint64_t load, std::vector<std::int64_t> ids, std::size_t next, std::filesystem::path root);
    void setGate(const GateCheck& gate, std::int64_t rowID);
    void setRows(std::vector<CleanupRow> rows);
    void count(const CleanupRow& row, int sign);
    void finishAction(std::function<void()>& done);
    void setActionProgress(std::optional<double> progress);

    std::shared_ptr<const cleanup::BackupFreshnessProbe> freshness_;
    Desktop desktop_;
    ReadExecutor& executor_;
    LatestReadGate loads_;
    // Raised by every load and cancel: a gate pass or progress read of an older one stops.
    std::uint64_t loadEpoch_ = 0;
    std::map<std::int64_t, std::uint64_t> progressReads_;
    std::uint64_t nextProgressRead_ = 0;

    std::vector<CleanupRow> rows_;
    std::map<std::int64_t, std::size_t> rowPositions_;
    Tally tally_;
    std::uint64_t rowsVersion_ = 0;
    std::optional<double> actionProgress_;
    std::optional<cleanup::CleanupRanking> ranking_;
    bool isLoading_ = true;
    std::optional<std::string> error_;
    std::map<std::int64_t, cleanup::ChecklistProgress> progress_;
    std::map<std::int64_t, std::string> progressError_;
    std::optional<std::int64_t> busyRowID_;
    std::uint64_t actionSequence_ = 0;
};

}  // namespace cobaltmere::app
