/*
 * Turns an archive's ranking and conversation list into rows, gates them, and carries out the two
 * checklist actions on a row. A load replaces the rows in one step and then checks the pending
 * ones in a chain, each result starting the next check. An action gates its row again, reaches the
 * desktop, records checklists and reloads the row's progress before it ends. Work on the executor
 * captures copies, and its results are applied to the members in the callbacks. Loads, gate passes
 * and progress reads share one epoch number, so results from before a newer load or a cancel are
 * dropped.
 */
#include "Views/Cleanup/CleanupModel.h"

#include "App/ArchiveHost.h"
#include "App/ArchiveWriteGate.h"
#include "Archive/Archive.h"
#include "Archive/FileBlobIO.h"
#include "Cleanup/Cleanup.h"
#include "Cleanup/CleanupChecklistStore.h"
#include "Cleanup/CleanupReader.h"
#include "Views/Cleanup/CleanupText.h"
#include "Logging/Log.h"

#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <stdexcept>

namespace cobaltmere::app {

namespace {

const logging::Logger& cleanupLog() {
    static const logging::Logger log("cleanup");
    return log;
}

// Joins the texts with "; ", so {"a", "b"} gives "a; b". The separator depends on what has been
// gathered so far, so empty texts at the front add none.
std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const auto& each : texts) text += (text.empty() ? "" : "; ") + each;
    return text;
}

// Reads done on a connection of their own: the archive opened read-only, with its reader.
struct ReadOnlyArchive {
    // The reader is built on the opened archive, so the archive member has to stay declared before
    // it: members are initialised in declaration order, whatever the order written here.
    explicit ReadOnlyArchive(const std::filesystem::path& root)
        : archive(archive::Archive::open(root, archive::Archive::Mode::readOnly, archive::Archive::currentAppVersion())),
          reader(*archive) {}
    // Closes the reader while the archive is still open. The members are destroyed only after this
    // body, the reader first and then the archive.
    ~ReadOnlyArchive() { reader.close(); }
    std::unique_ptr<archive::Archive> archive;
    cleanup::CleanupReader reader;
};

}  // namespace

// The executor is kept by reference, so it has to outlive the model.
CleanupModel::CleanupModel(std::shared_ptr<const cleanup::BackupFreshnessProbe> freshness, Desktop desktop,
                           ReadExecutor& executor, QObject* parent)
    : QObject(parent), freshness_(std::move(freshness)), desktop_(std::move(desktop)), executor_(executor),
      loads_(this, executor) {
    // Gate passes and actions call the clock without testing it, so an absent one is filled in
    // here. The other two desktop members may stay empty and are tested where they are used.
    if (!desktop_.now) desktop_.now = [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
}

CleanupModel::~CleanupModel() = default;

// Loading shows only while there are no rows, so a reload keeps the earlier content on screen. An
// error comes before rows: after a failed reload the old rows are still held, but the state is
// failed. An error of blanks alone is passed over.
ContentDisplayState CleanupModel::displayState() const {
    if (isLoading_ && rows_.empty()) return ContentDisplayState::loading();
    if (error_ && !QString::fromStdString(*error_).trimmed().isEmpty()) {
        return ContentDisplayState::failed(QString::fromStdString(*error_));
    }
    return rows_.empty() ? ContentDisplayState::empty() : ContentDisplayState::content();
}

QString CleanupModel::backupLine(cleanup::Date now) const {
    return ranking_ ? CleanupText::backupLine(ranking_->phones, now) : QString();
}

// False before a first ranking has arrived, so "not known yet" is not reported as "no import".
bool CleanupModel::hasNoImport() const { return ranking_ && !ranking_->completedRun; }

// Returns copies, so the list outlives a later load that replaces the rows.
std::vector<CleanupRow> CleanupModel::safeRows() const {
    std::vector<CleanupRow> safe;
    for (const auto& row : rows_) {
        if (row.status().kind == CleanupRowStatus::Kind::safe) safe.push_back(row);
    }
    return safe;
}

// The pointer leads into rows_ and holds only until the next setRows. Callers that wait for a read
// keep the id or a copy of the row instead.
const CleanupRow* CleanupModel::row(std::optional<std::int64_t> id) const {
    if (!id) return nullptr;
    const auto found = rowPositions_.find(*id);
    return found == rowPositions_.end() ? nullptr : &rows_[found->second];
}

// The one place where rows are replaced, which keeps the positions and the tally in step with
// them. Both are built from nothing here, and the version rises even when the new rows equal the
// old.
void CleanupModel::setRows(std::vector<CleanupRow> rows) {
    rows_ = std::move(rows);
    ++rowsVersion_;
    rowPositions_.clear();
    tally_ = {};
    // The first row of an id is the one row(id:) finds.
    for (std::size_t position = 0; position < rows_.size(); ++position) {
        // try_emplace leaves an existing entry alone, so a repeated id keeps its first position.
        // The tally still counts the repeated row.
        rowPositions_.try_emplace(rows_[position].id, position);
        count(rows_[position], 1);
    }
}

// Adds a row to the tally with sign 1 and takes it out with -1. With three safe rows of 1700 bytes
// together, taking out one of 500 leaves two and 1200. The figures come from the row's present
// status, so a row has to be taken out before its gate changes and added again afterwards.
void CleanupModel::count(const CleanupRow& row, int sign) {
    const auto kind = row.status().kind;
    if (kind == CleanupRowStatus::Kind::safe) {
        tally_.safeCount += sign;
        tally_.safeBytes += sign * row.onPhoneBytes();
    }
    if (kind == CleanupRowStatus::Kind::checking) tally_.checking += sign;
}

// A row's own id wins over membership, so a chat id that is also a row id finds that row even if
// an earlier row holds the chat. The scan over the chat sets runs only when the id lookup fails.
const CleanupRow* CleanupModel::rowContaining(std::optional<std::int64_t> chatID) const {
    if (const CleanupRow* own = row(chatID)) return own;
    if (!chatID) return nullptr;
    const auto found =
        std::find_if(rows_.begin(), rows_.end(), [&](const CleanupRow& row) { return row.chatIDs.contains(*chatID); });
    return found == rows_.end() ? nullptr : &*found;
}

void CleanupModel::load(const std::filesystem::path& root, std::shared_ptr<archive::ArchiveReader> reader) {
    // Raising the epoch ends the gate pass of the previous load and drops its progress reads,
    // which do not go through loads_.
    const std::uint64_t epoch = ++loadEpoch_;
    // isLoading_ starts out true, so a first load emits nothing here; observers are told only when
    // the value really turns.
    if (!isLoading_) {
        isLoading_ = true;
        emit changed();
    }
    const std::filesystem::path database = root / "archive.sqlite";
    auto probe = freshness_;
    // The read captures no model pointer, only the reader, the path and a shared hold on the
    // probe. The members are touched in the second function alone.
    loads_.start<Loaded>(
        [reader, database, probe]() {
            Loaded loaded;
            loaded.conversations = reader->conversations(archive::ConversationSort::size, std::nullopt, false);
            cleanup::CleanupReader cleanupReader(database);
            // The reader opened here is closed on both ways out; the exception travels on and
            // arrives below as a failed result.
            try {
                loaded.ranking = cleanup::CleanupRanker(cleanupReader, *probe).rank();
                loaded.checklistChats = cleanupReader.chatIDsWithChecklists();
            } catch (...) {
                cleanupReader.close();
                throw;
            }
            cleanupReader.close();
            return loaded;
        },
        [this, epoch, root](ReadResult<Loaded> result) {
            if (epoch != loadEpoch_) return;
            if (!result.succeeded()) {
                const std::string description = readErrorText(result.error);
                cleanupLog().error("cleanup ranking unreadable: {}", {logging::publicArgument(description)});
                // Only the error and the loading flag change on failure. The rows, the ranking and
                // the progress of the last good load stay.
                error_ = "Cleanup could not read the archive (" + description + ").";
                isLoading_ = false;
                emit changed();
                return;
            }
            Loaded& loaded = *result.value;
            // The rows are built from the ranking, so this has to come before the ranking is moved
            // into its member.
            setRows(CleanupRow::rows(loaded.ranking, loaded.conversations, loaded.checklistChats));
            ranking_ = std::move(loaded.ranking);
            error_.reset();
            isLoading_ = false;
            progress_.clear();
            progressError_.clear();
            // Progress belongs to the rows just replaced. Forgetting the read numbers as well
            // leaves a read still under way with no entry to match.
            progressReads_.clear();
            emit changed();
            // Ids are gathered rather than pointers, because the pass runs across many callbacks
            // and the rows may be replaced meanwhile. An observer of changed() that starts another
            // load raises the epoch, and the pass begun below then ends at its first test.
            std::vector<std::int64_t> pending;
            for (const auto& row : rows_) {
                if (row.gate.kind == GateCheck::Kind::pending) pending.push_back(row.id);
            }
            confirmNext(epoch, std::move(pending), 0, root);
        });
}

// Raising the epoch covers the gate pass and the progress reads, which loads_ does not know of. An
// action under way does not compare epochs for its gate and recording, so it runs on to its end.
void CleanupModel::cancel() {
    ++loadEpoch_;
    loads_.cancel();
}

// Checks one row and calls itself from the result with the next position, so a pass has one gate
// run going at a time. For ids {4, 9, 12} the positions 0, 1 and 2 check those rows, and position
// 3 ends the pass.
void CleanupModel::confirmNext(std::uint64_t epoch, std::vector<std::int64_t> ids, std::size_t next,
                               std::filesystem::path root) {
    if (epoch != loadEpoch_ || next >= ids.size()) return;
    const CleanupRow* current = row(ids[next]);
    if (current == nullptr) return;
    // The chats, the probe and the time are taken here, before the work leaves for the executor,
    // which must not read the rows or the desktop.
    const std::set<std::int64_t> chats = current->chatsOnPhone();
    auto probe = freshness_;
    const cleanup::Date now = desktop_.now();
    runRead<GateCheck>(
        this,
        [root, chats, probe, now] {
            archive::PresenceCheckOptions files;
            files.depth = archive::PresenceCheckOptions::Depth::sizeOnly;
            return gateVerdict(root, chats, *probe, now, files);
        },
        [this, epoch, ids = std::move(ids), next, root](ReadResult<GateCheck> result) mutable {
            // A load or cancel may have come while the gate ran. The verdict then belongs to a row
            // that may have been replaced, and stopping here also ends the chain.
            if (epoch != loadEpoch_) return;
            // A read that failed counts as a refusal with the error as its reason, so the row does
            // not stay pending.
            const GateCheck verdict = result.succeeded() ? *result.value
                                                         : GateCheck::refused(
                                                               {CleanupText::unreadableArchiveReason(readErrorText(result.error))});
            if (verdict.kind == GateCheck::Kind::refused) {
                cleanupLog().error("gate refused a conversation the ranker called safe (row {}): {}",
                                   {logging::publicArgument(ids[next]), logging::publicArgument(joined(verdict.reasons))});
            }
            setGate(verdict, ids[next]);
            confirmNext(epoch, std::move(ids), next + 1, root);
        },
        executor_);
}

// The row is taken out of the tally under its old gate and put back under the new one; changing
// the gate outside this pair would leave the figures wrong. An id that is no longer among the rows
// changes nothing and emits nothing.
void CleanupModel::setGate(const GateCheck& gate, std::int64_t rowID) {
    const auto found = rowPositions_.find(rowID);
    if (found == rowPositions_.end()) return;
    CleanupRow& row = rows_[found->second];
    count(row, -1);
    row.gate = gate;
    count(row, 1);
    emit rowChanged(rowID);
}

void CleanupModel::loadProgress(const CleanupRow& row, const std::filesystem::path& root, std::function<void()> done) {
    // Each read takes a new number and leaves it as the row's latest. If reads 7 and 8 run for the
    // same row, the entry says 8, so 7 is dropped even when it finishes last.
    const std::uint64_t read = ++nextProgressRead_;
    progressReads_[row.id] = read;
    const std::uint64_t epoch = loadEpoch_;
    const std::int64_t rowID = row.id;
    runRead<cleanup::ChecklistProgress>(
        this,
        [root, chats = row.chatIDs] {
            ReadOnlyArchive opened(root);
            archive::FileBlobIO io;
            return opened.reader.checklistProgress(chats, *opened.archive, io);
        },
        [this, read, epoch, rowID, done = std::move(done)](ReadResult<cleanup::ChecklistProgress> result) {
            const auto latest = progressReads_.find(rowID);
            const bool current = epoch == loadEpoch_ && latest != progressReads_.end() && latest->second == read;
            if (current) {
                if (result.succeeded()) {
                    // A success clears the row's earlier error. A failure sets the error but
                    // leaves the last progress that was read.
                    progress_[rowID] = *result.value;
                    progressError_.erase(rowID);
                } else {
                    const std::string description = readErrorText(result.error);
                    cleanupLog().error("checklist progress unreadable: {}", {logging::publicArgument(description)});
                    progressError_[rowID] = "The checklist could not be read (" + description + ").";
                }
                emit changed();
            }
            // Runs for a dropped result too. An action waits on this call to give up its busy
            // state, so tying it to the test above could leave the model busy.
            if (done) done();
        },
        executor_);
}

// The gate approves by returning and refuses by throwing GateRefusal, whose reasons become the
// texts shown. Any other exception, such as an archive that does not open, is turned into a
// refusal as well, so approval takes a gate run that came to its end.
GateCheck CleanupModel::gateVerdict(const std::filesystem::path& root, const std::set<std::int64_t>& chats,
                                    const cleanup::BackupFreshnessProbe& probe, cleanup::Date now,
                                    const archive::PresenceCheckOptions& files) {
    try {
        ReadOnlyArchive opened(root);
        const cleanup::DeletionRequest request = opened.reader.wholeConversationRequest(chats);
        archive::FileBlobIO io;
        cleanup::Cleanup::gate(request, opened.reader, probe, now, *opened.archive, io, files);
        return GateCheck::approved();
    } catch (const cleanup::GateRefusal& refusal) {
        return GateCheck::refused(CleanupText::gateReasons(refusal.reasons()));
    } catch (...) {
        return GateCheck::refused({CleanupText::unreadableArchiveReason(readErrorText(std::current_exception()))});
    }
}

int CleanupModel::recordChecklists(const std::filesystem::path& root, const std::set<std::int64_t>& chats,
                                   cleanup::Date now) {
    // A read-write opening starts a new archive where none is: a disk that is not connected
    // leaves an empty mount point behind, and nothing may be created there.
    // A move copying the archive holds the write until it has switched; the pass then names the
    // new place.
    const ArchiveWriteGate::Pass pass = ArchiveWriteGate::shared().enter(root);
    // The path comes from the pass and not from the argument, because the archive may have moved
    // while this call waited to enter.
    if (!std::filesystem::exists(pass.root() / "archive.sqlite")) {
        throw std::runtime_error(ArchiveHost::diskNotConnectedNoticeText(pass.root()));
    }
    auto archive =
        archive::Archive::open(pass.root(), archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
    cleanup::CleanupReader reader(*archive);
    try {
        const auto latest = reader.latestCompletedImport();
        // Thrown before the first record, so without a completed import nothing is written.
        if (!latest) throw cleanup::ChecklistError::noCompletedImport();
        cleanup::CleanupChecklistStore store(*archive);
        int recorded = 0;
        for (const std::int64_t chatID : chats) {
            const auto existing = reader.checklists(chatID);
            const auto opening = store.openingImport(chatID);
            // A chat is skipped when one of its checklists already stands for the import it would
            // open against, which makes repeating an action harmless. If chat 3 has one for import
            // 12 and chat 5 only one for 11, and both would open against 12, only chat 5 is
            // recorded and the result is 1.
            const bool already = std::any_of(existing.begin(), existing.end(), [&](const cleanup::ChecklistRecord& record) {
                return record.importIDAtOpen == opening;
            });
            if (already) continue;
            store.record(chatID, now);
            ++recorded;
        }
        reader.close();
        return recorded;
    } catch (...) {
        reader.close();
        throw;
    }
}

void CleanupModel::perform(ChecklistAction action, const CleanupRow& given, const std::filesystem::path& root,
                           ToastCenter& toasts, std::function<void()> done) {
    // The test is on presence, so a busy row whose id is 0 still blocks. A call turned away runs
    // `done` at once, without a toast or a signal.
    if (busyRowID_ || given.status().kind != CleanupRowStatus::Kind::safe) {
        if (done) done();
        return;
    }
    // The argument may refer to an element of rows_, which a load can replace before the callbacks
    // run, so the action works on its own copy.
    const CleanupRow row = given;
    busyRowID_ = row.id;
    emit changed();
    const std::set<std::int64_t> chats = row.chatsOnPhone();
    auto probe = freshness_;
    const cleanup::Date now = desktop_.now();
    QPointer<ToastCenter> toastCenter(&toasts);
    // Every stored file is read whole now, which takes a while for a conversation of many
    // photos: the reading reports how far it has come, at most a hundred steps.
    QPointer<CleanupModel> self(this);
    // Progress is posted to the GUI thread and can arrive after its action has ended. The number
    // tells such a late report from those of the action now running.
    const std::uint64_t sequence = ++actionSequence_;
    archive::PresenceCheckOptions files;
    files.progress = [self, sequence, lastStep = -1](std::int64_t done, std::int64_t total) mutable {
        // Whole percent, rounded down: 1 of 3 gives 33 and is shown as 0.33. A total of 0 counts
        // as finished and avoids the division. lastStep starts at -1 so that step 0 is reported
        // too.
        const int step = total > 0 ? static_cast<int>(done * 100 / total) : 100;
        if (step == lastStep) return;
        lastStep = step;
        // This function is called where the files are read, so it only passes the pointer on; the
        // model is tested and used on the GUI thread.
        postToGuiThread([self, sequence, step] {
            if (self && self->busyRowID_ && self->actionSequence_ == sequence) self->setActionProgress(step / 100.0);
        });
    };
    runRead<GateCheck>(
        this, [root, chats, probe, now, files] { return gateVerdict(root, chats, *probe, now, files); },
        [this, action, row, root, chats, now, toastCenter, done = std::move(done)](ReadResult<GateCheck> result) mutable {
            const GateCheck verdict = result.succeeded() ? *result.value
                                                         : GateCheck::refused(
                                                               {CleanupText::unreadableArchiveReason(readErrorText(result.error))});
            if (verdict.kind != GateCheck::Kind::approved) {
                // The new verdict goes into the row as well, so its status and the tally follow
                // what the action found.
                setGate(verdict, row.id);
                if (verdict.kind == GateCheck::Kind::refused) {
                    cleanupLog().error("gate refused at the checklist (row {}): {}",
                                       {logging::publicArgument(row.id), logging::publicArgument(joined(verdict.reasons))});
                }
                if (toastCenter) {
                    toastCenter->post(QStringLiteral("Not safe to delete any more. The archive changed, so Cleanup checked again."),
                                      Toast::Kind::failure, 5);
                }
                finishAction(done);
                return;
            }
            // The toast center may be destroyed while the action runs; the guarded pointer is then
            // null and the message is dropped.
            const auto post = [toastCenter](const QString& text, Toast::Kind kind, double seconds) {
                if (toastCenter) toastCenter->post(text, kind, seconds);
            };
            // The opening comes before the recording: a checklist stands for an opening that
            // happened, and nothing claims an opening the desktop did not make.
            if (action == ChecklistAction::openInMessages) {
                const auto url = row.messagesURL();
                const QUrl link = url ? QUrl(QString::fromStdString(*url)) : QUrl();
                // Tested from left to right: without an address or a link service nothing is asked
                // of the desktop. If the opening fails, the action ends here and no checklist is
                // recorded.
                const bool opened = url && desktop_.links != nullptr && desktop_.links->hasHandler(link.scheme()) &&
                                    desktop_.links->open(link);
                if (!opened) {
                    post(QStringLiteral("Messages could not open this conversation."), Toast::Kind::failure, 3);
                    finishAction(done);
                    return;
                }
            } else if (desktop_.copyText) {
                desktop_.copyText(QString::fromStdString(row.name));
            }
            runRead<int>(
                this, [root, chats, now] { return recordChecklists(root, chats, now); },
                [this, action, row, root, post, done = std::move(done)](ReadResult<int> recording) mutable {
                    // A failed recording does not end the action, since the opening or copying has
                    // already happened. It changes the toast, and the progress is read again
                    // either way.
                    const bool recorded = recording.succeeded();
                    if (!recorded) {
                        cleanupLog().error("checklist not recorded: {}",
                                           {logging::publicArgument(readErrorText(recording.error))});
                    }
                    if (action == ChecklistAction::openInMessages) {
                        if (recorded) {
                            post(QStringLiteral("Opened in Messages"), Toast::Kind::success, 3);
                        } else {
                            post(QStringLiteral("Opened in Messages. The checklist could not be saved, so the next import "
                                                "cannot confirm the removal."),
                                 Toast::Kind::failure, 6);
                        }
                    } else if (recorded) {
                        post(QStringLiteral("Copied “") + QString::fromStdString(row.name) + QStringLiteral("”"),
                             Toast::Kind::success, 3);
                    } else {
                        post(QStringLiteral("Copied. The checklist could not be saved, so the next import cannot "
                                            "confirm the removal."),
                             Toast::Kind::failure, 6);
                    }
                    // The row stays busy until its progress has been read again, so the new
                    // checklist state is in place, where the read succeeded and still applies,
                    // before another action can start.
                    loadProgress(row, root, [this, done = std::move(done)]() mutable { finishAction(done); });
                },
                executor_);
        },
        executor_);
}

void CleanupModel::setActionProgress(std::optional<double> progress) {
    // Setting an equal value emits nothing, which also covers actions that end before any progress
    // was reported.
    if (progress == actionProgress_) return;
    actionProgress_ = progress;
    emit actionProgressChanged();
}

// The busy state is given up before `done` runs, so `done` may start the next action. Progress
// reports still queued find no busy row and are ignored.
void CleanupModel::finishAction(std::function<void()>& done) {
    busyRowID_.reset();
    setActionProgress(std::nullopt);
    emit changed();
    if (done) done();
}

}  // namespace cobaltmere::app
