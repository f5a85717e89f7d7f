#pragma once

#include "Archive/ArchiveMover.h"
#include "Archive/ArchiveVerifier.h"
#include "App/ArchiveWriteGate.h"
#include "App/KeptChange.h"
#include "Archive/BodyRebuild.h"
#include "Support/ArchiveLocation.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

class QThreadPool;
class QWidget;

namespace cobaltmere::app {

class ArchiveHost;
class FolderChooser;
class SettingsStore;
class ToastCenter;

// A verify that found problems: never a success with warnings.
class StorageVerificationError : public std::runtime_error {
public:
    explicit StorageVerificationError(archive::ArchiveVerifier::Report report);
    const archive::ArchiveVerifier::Report& report() const { return report_; }

private:
    archive::ArchiveVerifier::Report report_;
};

// The sentences of the maintenance operations. Paths are shown with the home folder as "~".
namespace StorageText {
// The failure line of any operation: a failed verify lists what did not match; a held import
// lock reads "an import is writing to the archive; try again when it finishes"; anything else is
// its own sentence.
QString describe(const std::exception_ptr& error);
QString verified(const archive::ArchiveVerifier::Report& report);
QString bodyRebuildSummary(const archive::BodyRebuild& rebuild);
QString indexRebuilt(std::int64_t versions);
QString compacted(std::int64_t bytesBefore, std::int64_t bytesAfter);
QString moved(const std::filesystem::path& destination, int blobsOK, const std::filesystem::path& home);
QString notMoved(const std::exception_ptr& error, const std::filesystem::path& home = {});
QString notRemembered(const std::filesystem::path& destination, const QString& reason, const std::filesystem::path& home);
QString oldCopyDeleted(const std::filesystem::path& oldCopy, const std::filesystem::path& home);
// Said after a move that failed or was stopped when its copy could not be removed.
QString copyLeft(const std::filesystem::path& copy, const std::filesystem::path& home);
// `path` with `home` at its start written "~", only when `home` is a whole leading part of it.
QString tildePath(const std::filesystem::path& path, const std::filesystem::path& home);
// `text` with each path in it that begins with `home` written as tildePath writes it: for
// sentences that name a folder, such as a mover's or the file system's errors.
QString tildePaths(const QString& text, const std::filesystem::path& home);
}  // namespace StorageText

// The maintenance section's state and its runner: at most one operation at a time, its
// progress, the one outcome line it ends with, a toast for a success, the archive reopened after
// an operation that writes, and `onChange` once every operation has ended. The work runs on a
// worker; everything else, this object included, on the GUI thread.
class StorageOperationsModel final : public QObject {
    Q_OBJECT
public:
    // What the section asks of the application; the host's own, or a test's.
    struct Host {
        std::function<std::optional<std::filesystem::path>()> root;
        // The archive is open (not opening, failed, or waiting for its first run).
        std::function<bool()> isOpen;
        std::function<bool()> importRunning;
        std::function<bool()> captureRunning;
        // Reopens the archive; `then` once it has ended.
        std::function<void(std::function<void()> then)> reopen;
        // Why a write may not open the archive at `root` read-write (an unplugged disk's empty
        // mount point, a folder without "archive.sqlite"), or null when it may.
        std::function<std::exception_ptr(const std::filesystem::path& root)> writeRefusal;
        // Why a folder cannot hold the archive.
        // Asked on a worker within `probeLimit`; a disk that does not answer by then refuses.
        std::function<std::optional<ArchiveLocation::Refusal>(const std::filesystem::path&)> placeRefusal;
        std::chrono::milliseconds probeLimit = ArchiveLocation::kProbeLimit;
        // A folder's bookmark, taken on the move's worker (FolderBookmark::of when empty): the
        // folders of a move lie on disks that may hang.
        std::function<std::optional<FolderBookmark>(const std::filesystem::path&)> bookmark;
        // Remembers the moved archive's folder for later launches by its bookmark; throws when
        // it cannot.
        std::function<void(const FolderBookmark&)> remember;
        // Switches the application to the archive at its new folder.
        std::function<void(const FolderBookmark&)> switchTo;
        std::filesystem::path home;
        // The copy of a move, run on the worker with the source's import lock held;
        // ArchiveMover::copy when empty.
        std::function<archive::ArchiveMover::Result(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    const archive::ArchiveMover::Options& options)>
            copy;
        // The room left on a volume; statvfs when empty.
        archive::ArchiveMover::FreeSpace freeSpace;
        // Holds every write of the owner's decisions to `root` off while a move copies it (on the
        // worker, before the copy); none holds nothing.
        std::function<std::unique_ptr<ArchiveWriteGate::Hold>(const std::filesystem::path& root)> holdWrites;
        // Called on the GUI thread once a move has ended and let writes go again, after the
        // switch to the new folder when there was one: the decisions that waited are made now.
        std::function<void()> writesResumed;
        // The old copies moves left behind, kept for later launches until each is deleted or
        // gone: those remembered, oldest first, and remembering that list. Either may be empty.
        // A folder new to the list is remembered by its bookmark in `taken` (taken on a worker),
        // and left out without one.
        std::function<std::vector<std::filesystem::path>()> rememberedOldCopies;
        std::function<void(const std::vector<std::filesystem::path>&,
                           const std::map<std::filesystem::path, FolderBookmark>& taken)>
            rememberOldCopies;
        // The folder of a stopped move's copy that was left behind (the process ended before it
        // was removed, or removing it failed), removed at the next launch; and remembering one or
        // none. Either may be empty.
        std::function<std::optional<std::filesystem::path>()> rememberedLeftCopy;
        std::function<void(const std::optional<std::filesystem::path>&)> rememberLeftCopy;
        // The sentence said while the folder open is a copy of the archive chosen (an old copy a
        // move left, a copy the owner made), or cannot be told from it; empty otherwise, or when
        // none.
        std::function<std::string()> copyLine;
        // The owner takes the folder open for the archive; the callback gets an error when it
        // could not be. None offers nothing.
        std::function<void(std::function<void(std::exception_ptr)>)> useThisFolder;
        // The changes earlier launches kept that wait for the owner; saving one into the archive
        // open (the callback as for a change made now) and discarding one. None lists nothing.
        std::function<std::vector<KeptChange>()> keptChanges;
        std::function<void(std::uint64_t, std::function<void(std::exception_ptr)>)> saveKeptChange;
        std::function<void(std::uint64_t)> discardKeptChange;

        // The application's host: its root, state, import coordinator and live capture, its
        // reopening and configuring, the bookmark in `defaults`, this machine's places.
        static Host of(ArchiveHost& host, SettingsStore& defaults);
    };

    struct Running {
        QString title;
        int done = 0;
        int total = 0;  // 0 or less: not reported yet
        bool operator==(const Running&) const = default;
    };
    struct Outcome {
        bool succeeded = false;
        QString text;
        bool operator==(const Outcome&) const = default;
    };
    // Reports (done, total) under the operation's title, or (label, done, total) for a phase
    // with its own label; callable from any thread. A phase's first and last reports (a new
    // label, done reaching total, the last before the next label) are always shown; the ones
    // between may be skipped when they come faster than a bar can show them.
    struct Reporter {
        std::function<void(const QString& label, int done, int total)> toPhase;
        void operator()(int done, int total) const {
            if (toPhase) toPhase(QString(), done, total);
        }
        void operator()(const QString& label, int done, int total) const {
            if (toPhase) toPhase(label, done, total);
        }
    };
    // The work of an operation: its success text, or it throws.
    using Work = std::function<QString(const Reporter&)>;

    // `workers` runs the work (the long-work pool when null).
    StorageOperationsModel(Host host, ToastCenter& toasts, QThreadPool* workers = nullptr, QObject* parent = nullptr);
    ~StorageOperationsModel() override;

    // Called after every operation has ended (after the reopening of one that writes). Tests'
    // hook; views connect to `ended`, which comes just before it.
    std::function<void()> onChange;

    const std::optional<Running>& running() const { return running_; }
    // What the progress row shows: the running operation, or, before a move begins, the look at
    // its folder (checkingPlaceLabel, without a figure).
    std::optional<Running> progress() const;
    const std::optional<Outcome>& outcome() const { return outcome_; }
    // Every old copy a move left behind and not yet deleted, oldest first.
    const std::vector<std::filesystem::path>& oldCopies() const { return oldCopies_; }
    // The newest of them.
    std::optional<std::filesystem::path> oldCopy() const {
        return oldCopies_.empty() ? std::nullopt : std::optional(oldCopies_.back());
    }
    const Host& host() const { return host_; }
    // The line said while the folder open is a copy of the archive that changes wait for at its
    // own place (the host's sentence, paths with "~"); empty otherwise.
    QString copyOfTheArchiveText() const;
    // Whether the folder open can be taken for the archive here (a copy line is said).
    bool offersUseThisFolder() const;
    // Takes the folder open for the archive; a failure is said in a toast.
    void useThisFolderAsTheArchive();
    // The changes earlier launches kept that wait for the owner, in the order made.
    std::vector<KeptChange> keptChanges() const;
    // Saves the kept change `id` into the archive open, or discards it; what could not be saved
    // is said in a toast, and stays listed.
    void saveKeptChange(std::uint64_t id);
    void discardKeptChange(std::uint64_t id);

    // An operation runs here or an import runs.
    bool isBusy() const;
    // The operation buttons may be pressed: not busy and the archive open.
    bool canOperate() const;
    // Move also waits for a capture pass, which would write to the old copy only.
    bool canMove() const;
    bool canDeleteOldCopy() const { return !isBusy(); }
    // A move looks at its folder, is copying or verifying its copy, or stopping.
    bool isMoving() const { return checkingPlace_ || moveStop_.has_value(); }
    // A stop was asked of the running move, and its copy is being removed.
    bool isStopping() const { return moveStop_ && moveStop_->stop_requested(); }
    // Stops the running move: the progress says so at once, its copy is undone (the copying
    // worker sees the stop within moments at any phase), the application keeps the archive where
    // it was, and the move ends as failed ("the move was cancelled"). Nothing when none runs.
    void cancelMove();
    // When the stop of the running move was first asked (by the quit question or the exit): the
    // move's time to stop runs from then, whoever waits for it. None while no stop was asked.
    std::optional<std::chrono::steady_clock::time_point> stopAskedAt() const {
        return isStopping() ? stopAskedAt_ : std::nullopt;
    }
    // The process ends without waiting for the running move to undo its copy: the folder the
    // copy began writing in, when it has begun, is remembered, to be removed at the next launch,
    // and the log says where it was left. A copy that has not begun by now never does.
    void leaveCopyBehind();
    // The application opens the archive at `root` (at launch, after a move, after the first-run
    // window's choice): a remembered left copy that is that folder, holds it or lies in it is
    // forgotten, never removed. The first time, once the launch knows its archive, a left copy
    // elsewhere is removed on a worker when it still holds a copy's unfinished mark, and forgotten.
    void archiveChosen(const std::filesystem::path& root);

    // The runner: with nothing running, shows `title` with an indeterminate bar, clears the
    // outcome, runs `work` on a worker and ends with its outcome. Ignored while one runs.
    void perform(const QString& title, bool writes, Work work);

    void verify();
    // Empties the search index and writes it again, with progress; stopIndexRebuild ends it
    // early, leaving the index as it was.
    void rebuildIndex();
    // Once per archive folder and launch: when the open archive's index was written by an
    // earlier version (one that did not split Chinese, Japanese or Thai into words), it is
    // rebuilt as rebuildIndex does; the look runs on a worker. While an import or another
    // operation runs, the next call looks again.
    void rebuildIndexIfOld();
    bool isRebuildingIndex() const;
    void stopIndexRebuild();
    void rebuildBodies();
    void compact();
    // Asks `chooser` for a folder, then copies the archive into its "Cobaltmere Archive" folder
    // (holding the archive's import lock for the copy), verifies it, remembers and uses it.
    void move(FolderChooser& chooser, QWidget* parent);
    // Deletes `which` of the old copies (the newest when none is named), once the archive in use
    // has verified again; it is no longer offered, whatever the outcome.
    void deleteOldCopy(std::optional<std::filesystem::path> which = std::nullopt);

    // The chooser's request of Move Archive….
    static const QString& moveTitle();
    // The progress label of each phase of a move ("database", "copy", "sync", "verify",
    // "databaseCheck"), and of a move being stopped.
    static QString movePhaseLabel(std::string_view phase);
    static const QString& stoppingLabel();
    // Shown while the folder picked for a move is looked at, which takes as long as its disk.
    static const QString& checkingPlaceLabel();

signals:
    // running, outcome or oldCopy changed.
    void changed();
    // The kept changes or the copy line may have changed.
    void keptChangesChanged();
    // An operation has ended (after the reopening of one that writes).
    void ended();

private:
    struct Run;
    void start(const QString& title, std::function<void(const std::shared_ptr<Run>&)> body);
    void report(const std::shared_ptr<Run>& run, Running figures);
    // The copy of a move whose destination has been looked at.
    void startMove(const std::filesystem::path& source, const std::filesystem::path& target);
    // The bookmarks of a move's two folders, taken on its worker once the copy is made.
    struct MoveBookmarks {
        std::optional<FolderBookmark> destination;
        std::optional<FolderBookmark> source;
    };
    void endMove(const std::shared_ptr<Run>& run, const std::filesystem::path& source,
                 std::optional<archive::ArchiveMover::Result> result, std::exception_ptr error,
                 std::shared_ptr<ArchiveWriteGate::Hold> held, MoveBookmarks bookmarks = {});
    // Offers the remembered old copies whose folders are still there, and forgets those that are
    // gone; looked at on a worker. `offer` false only forgets.
    void lookAtRememberedOldCopies(bool offer);
    // Remembers one more old copy, or forgets one.
    void rememberOldCopy(const std::filesystem::path& folder, const std::optional<FolderBookmark>& bookmark);
    void forgetOldCopy(const std::filesystem::path& folder);
    // Removes the copy an earlier process left behind, on a worker, and forgets it once gone or
    // found to be no unfinished copy; never `root`, nor a folder that holds it.
    void removeLeftCopy(const std::filesystem::path& root);
    // Remembers a copy left behind and says so in the log.
    void rememberLeftCopy(const std::filesystem::path& copy);
    // Forgets the remembered left copy when it is `folder`, holds it or lies in it.
    void forgetLeftCopyAt(const std::filesystem::path& folder);
    void finish(const std::shared_ptr<Run>& run, Outcome outcome, bool writes, std::function<void()> after = {});
    void end(bool writes);

    Host host_;
    ToastCenter& toasts_;
    QThreadPool& workers_;
    std::optional<Running> running_;
    std::optional<Outcome> outcome_;
    std::vector<std::filesystem::path> oldCopies_;
    std::uint64_t runs_ = 0;
    std::optional<std::stop_source> moveStop_;
    std::optional<std::chrono::steady_clock::time_point> stopAskedAt_;
    // Where the running move's copy has begun writing, as the copy itself says; shared with its
    // worker.
    struct CopyPlace {
        std::mutex mutex;
        std::optional<std::filesystem::path> at;
        // The process goes on without the copy: one that has not begun must not begin.
        bool leftBehind = false;
    };
    std::shared_ptr<CopyPlace> copyPlace_;
    bool leftCopyLookedAt_ = false;
    // The running index rebuild's stop; none while none runs.
    std::shared_ptr<std::stop_source> indexStop_;
    // The folders whose index this launch has looked at.
    std::set<std::filesystem::path> indexLookedAt_;
    // A move's destination is being looked at, before the move starts.
    bool checkingPlace_ = false;
    std::uint64_t placeChecks_ = 0;
};

}  // namespace cobaltmere::app
