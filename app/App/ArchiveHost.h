#pragma once

#include "App/KeptChange.h"
#include "App/LaunchServices.h"
#include "Archive/Reader/FigureModels.h"
#include "Enrichment/Graph/GraphTokenProvider.h"
#include "Import/ImportCoordinator.h"
#include "Names/EnrichmentSettings.h"
#include "Names/M365Account.h"
#include "Names/ModelKeyStore.h"
#include "Names/NamesModel.h"
#include "Support/ArchiveLocation.h"

#include <QObject>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::archive {
class Archive;
class ArchiveReader;
}

namespace cobaltmere::app {

class ArchiveWriteGate;
class KeptDecisionJournal;
class SettingsStore;
class StorageOperationsModel;

// The application's one owner of the archive: which folder is shown, whether it is open, the
// one reader every screen reads through, and the generation that tells screens to reload.
// Lives on the GUI thread; opening and reading run on worker threads and post their results
// back. Each property notifies only when its value changes (the reader on every assignment).
class ArchiveHost final : public QObject {
    Q_OBJECT
public:
    class State {
    public:
        enum class Kind { unconfigured, opening, needsSetup, open, failed };
        static State unconfigured() { return State(Kind::unconfigured, {}); }
        static State opening() { return State(Kind::opening, {}); }
        static State needsSetup() { return State(Kind::needsSetup, {}); }
        // `problem`: a line about the owner's changes that wait (the archive cannot be written now).
        static State open(std::string problem = {}) { return State(Kind::open, std::move(problem)); }
        static State failed(std::string message) { return State(Kind::failed, std::move(message)); }
        Kind kind() const { return kind_; }
        // The failure text, or the open archive's problem line; empty otherwise.
        const std::string& message() const { return message_; }
        bool operator==(const State&) const = default;

    private:
        State(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
        Kind kind_;
        std::string message_;
    };

    using ReaderPointer = std::shared_ptr<archive::ArchiveReader>;

    // Why the host did not write one of the owner's changes. what() is the sentence shown.
    class RenameError : public std::exception {
    public:
        enum class Kind {
            noArchive,
            diskNotConnected,
            diskNotAnswering,
            otherArchive,
            folderMissing,
            identityMissing,
            placeUnknown,
            copyOfTheArchive,
            // The archive's disk refused the write: read-only, full, or failing.
            notWritable,
        };
        static RenameError noArchive() { return RenameError(Kind::noArchive, "No archive is open."); }
        static RenameError diskNotConnected(const std::filesystem::path& root) {
            return RenameError(Kind::diskNotConnected, diskNotConnectedNoticeText(root));
        }
        // The archive's disk did not answer a look at its folder in time.
        static RenameError diskNotAnswering(const std::filesystem::path& root) {
            return RenameError(Kind::diskNotAnswering, diskNotAnsweringText(root));
        }
        // The archive's folder is gone from a disk that is connected.
        static RenameError folderMissing(const std::filesystem::path& root) {
            return RenameError(Kind::folderMissing, folderMissingNoticeText(root));
        }
        // The folder holds an archive without its identity file, which is not taken for the
        // archive expected there.
        static RenameError identityMissing(const std::filesystem::path& root) {
            return RenameError(Kind::identityMissing, identityMissingText(root));
        }
        // The folder holds another archive than the one the change was made for.
        static RenameError otherArchive() {
            return RenameError(Kind::otherArchive, "The archive open now is not the one this change was made for.");
        }
        // Whether the folder open is the archive or a copy of it cannot be told, for `why` where known.
        static RenameError placeUnknown(std::optional<ArchiveLocation::Untold> why = std::nullopt) {
            return RenameError(Kind::placeUnknown, placeUnknownText(why));
        }
        // The folder open is a copy of the archive, not the archive itself.
        static RenameError copyOfTheArchive() { return RenameError(Kind::copyOfTheArchive, copyOfTheArchiveText()); }
        static RenameError notWritable(std::string text) { return RenameError(Kind::notWritable, std::move(text)); }
        // The same refusal with `more` said after it.
        RenameError followedBy(const std::string& more) const { return RenameError(kind_, text_ + " " + more); }
        Kind kind() const { return kind_; }
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        RenameError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
        Kind kind_;
        std::string text_;
    };
    // What a change's completion gets when it is accepted but waits: another program holds the
    // archive, or this program's own import writes. It is tried again while the program runs,
    // and what is still unwritten at its end is kept for the archive open now. The caller treats
    // it as done, not failed; what() is the sentence the application shows for it.
    class DecisionWaits : public std::exception {
    public:
        explicit DecisionWaits(std::string text) : text_(std::move(text)) {}
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        std::string text_;
    };
    // Whether `error` is a DecisionWaits.
    static bool waits(const std::exception_ptr& error);
    // Called on the GUI thread once per change: no error when written, DecisionWaits when it
    // waits, else the refusal (RenameError or the archive's own).
    using Completion = std::function<void(std::exception_ptr)>;

    // What the host asks of the machine and the archive; tests stand in for any of them.
    struct Environment {
        // Opens a reader on a root (throws what the reader throws).
        std::function<ReaderPointer(const std::filesystem::path&)> openReader;
        // Opens the archive for one of the owner's decisions (throws what the archive throws: a
        // read-only or full disk, a locked database). None opens it read-write as the program does.
        std::function<std::unique_ptr<archive::Archive>(const std::filesystem::path&)> openForWriting;
        // Opens the archive once for writing, which applies pending migrations, and closes it.
        std::function<void(const std::filesystem::path&)> migrate;
        // Why a folder cannot hold the archive (only volumeNotMounted stops an opening). Asked on
        // a worker's thread of its own, never on the GUI thread, and waited for at most
        // `probeLimit`: a disk that does not answer by then is "not answering".
        std::function<std::optional<ArchiveLocation::Refusal>(const std::filesystem::path&)> refusal;
        std::chrono::milliseconds probeLimit = ArchiveLocation::kProbeLimit;
        // The id of the archive at a root ("ARCHIVE_INFO.json"), nullopt when none can be read;
        // none knows no ids, and decisions then follow the root's path. Asked on a worker.
        std::function<std::optional<std::string>(const std::filesystem::path&)> archiveID;
        // Whether the archive expected at a root is away (ArchiveLocation::isAway); none never is.
        // Asked on a worker within `probeLimit`.
        std::function<bool(const std::filesystem::path&, const ArchiveLocation::Expected&)> away;
        // Which absence an archive `away` says is away is (ArchiveLocation::absence); none says
        // its disk is not connected. Asked on a worker within `probeLimit`.
        std::function<ArchiveLocation::Absence(const std::filesystem::path&, const ArchiveLocation::Expected&)> absence;
        // The three readings of the summary, in the order they are made (each throws what the
        // reader throws): the archive-wide figures, the sidebar's counts, the import runs newest
        // first.
        std::function<archive::ArchiveStats(archive::ArchiveReader&)> readStats;
        std::function<archive::SectionCounts(archive::ArchiveReader&)> readSectionCounts;
        std::function<std::vector<archive::ImportRunSummary>(archive::ArchiveReader&)> readImportRuns;
        // Makes the reader forget the names it holds (off the GUI thread).
        std::function<void(archive::ArchiveReader&)> refreshNames;
        // The door the owner's decisions go through; a move holds it (the process's own).
        ArchiveWriteGate* gate = nullptr;
        // Where changes the process could not write before it ended are kept for the archive
        // open, to be written by a later launch that proves its place; none keeps nothing (a test
        // run's).
        std::filesystem::path unwrittenDecisionsFile;
        static Environment standard();
    };

    // The long-lived models the host owns and wires together. The coordinator is declared first
    // so that it outlives the models whose callbacks reach it.
    struct Services {
        // The settings the models read; none gives a suite in memory.
        std::shared_ptr<SettingsStore> defaults = nullptr;
        // None makes a coordinator over `defaults` with an in-memory keychain.
        std::unique_ptr<ImportCoordinator> imports = nullptr;
        std::unique_ptr<AgentAccess> agents = AgentAccess::none();
        std::unique_ptr<BackupWatcherService> watcher = BackupWatcherService::none();
        std::unique_ptr<LiveCaptureService> live = LiveCaptureService::none();
        // None makes one with the application's places, filtered by the stored minimum
        // confidence.
        std::unique_ptr<NamesModel> names = nullptr;
        // None makes one without a registration, which never signs in.
        std::unique_ptr<M365Account> m365 = nullptr;
        // None keeps the language model's key in memory.
        std::shared_ptr<ModelKeyStore> modelKeys = nullptr;
        // The application's models, made in this order: the import coordinator (with the
        // desktop's keychain, or one in memory in a test run), the backup watcher, live capture,
        // the names model, the Microsoft 365 account (the build's registration, on the same
        // keychain), the language-model key store (in memory in a test run).
        // A test run's models read the suite "cobaltmere-test-host".
        static Services standard();
    };

    explicit ArchiveHost(QObject* parent = nullptr);
    ArchiveHost(Environment environment, Services services, QObject* parent = nullptr);
    ~ArchiveHost() override;
    // Called once the program quits: the archive's write-ahead log is folded back into it on a
    // worker (never waiting on another program that holds it); the program's end waits for it.
    void foldLogAtQuit();

    const std::optional<std::filesystem::path>& root() const { return root_; }
    bool isProbe() const { return isProbe_; }
    const State& state() const { return state_; }
    const ReaderPointer& reader() const { return reader_; }
    std::int64_t generation() const { return generation_; }
    // The summary of the open archive, read after each opening and on refreshSummary(). A
    // reading that fails part-way keeps what it had read and the rest of the previous values;
    // an opening that fails, or a disk that is gone, clears stats and counts but keeps lastRun.
    const std::optional<archive::ArchiveStats>& stats() const { return stats_; }
    const std::optional<archive::SectionCounts>& counts() const { return counts_; }
    // The newest import run of an iPhone backup (capture passes are not runs of this kind).
    const std::optional<archive::ImportRunSummary>& lastRun() const { return lastRun_; }
    // The first-run window is shown while this holds: the root holds no archive, or the open
    // archive has no messages and no completed import.
    bool needsOnboarding() const;

    AgentAccess& agents() { return *services_.agents; }
    ImportCoordinator& imports() { return *services_.imports; }
    BackupWatcherService& watcher() { return *services_.watcher; }
    LiveCaptureService& live() { return *services_.live; }
    // The one names model, Microsoft 365 account and language-model key store, kept for the
    // host's life.
    NamesModel& names() { return *services_.names; }
    M365Account& m365() { return *services_.m365; }
    const std::shared_ptr<ModelKeyStore>& modelKeys() const { return services_.modelKeys; }

    // Sets the root and probe flag, decides whether live capture may run, and starts opening;
    // returns at once. Once that opening ends the backup watcher (and live capture) start.
    void configure(std::filesystem::path root, bool isProbe, const std::vector<std::string>& arguments);
    // Opens (or reopens) the archive at the root; returns at once. Overlapping calls resolve to
    // the newest: an older opening that ends later is let go of and changes nothing.
    void open();
    // The same, with `then` called here once this opening (or a newer one) has ended.
    void open(std::function<void()> then);
    // After a capture pass: with the archive open, the reader forgets its names, screens reload
    // and the summary is read again; otherwise the archive is opened. Then `done`.
    void liveCaptured(std::function<void()> done = {});
    // Rereads the summary of the open reader (stats, counts, lastRun, in that order); returns
    // at once. Then, when the backup watcher runs, it looks for new backups.
    void refreshSummary();
    // Writes the owner's name for an address across the archive (none clears it) through an
    // archive opened for this write alone; then the reader forgets its names, screens reload
    // (the generation grows), and only then `done` runs. The name is stored cleaned as a name
    // from outside is (messagesource::cleanedName); one of which nothing shows writes nothing,
    // and `done` gets an error in its turn.
    void rename(std::string address, std::optional<std::string> displayName, Completion done);
    // Hides a conversation (every chat of it) from assistants, or lets it back in; screens do
    // not reload, the assistant server rereads its hidden set. A hiding is in force for
    // assistants from this call on, also while it waits; a refused one says that assistants can
    // still read the conversation.
    //
    // Every change of the owner's (these, and writeNames) is written into the archive open now,
    // or refused at once with its reason (RenameError: the disk not connected or not answering,
    // read-only, full, the folder a copy of the archive or not to be told from one); what the
    // owner sees stays as it was. Only a move holding the writes, or another program's lock
    // (DecisionWaits), makes one wait.
    // `shownAs`: the conversations' names as the owner sees them, which a change kept past the
    // quit is listed by in Settings › Storage.
    void setHiddenFromAssistants(std::vector<std::int64_t> chatIDs, bool hidden, Completion done,
                                 std::vector<std::string> shownAs = {});

    // The names screens' one way to write: `write` runs on a worker over an archive opened
    // read-write for it alone (refused, as rename is, without a root, on a disk that is gone, or
    // where no archive is); after a success the names changed (namesChanged) and then `done` gets
    // null; after a failure `done` gets the error. Both on the GUI thread.
    // `record`: the decision as JSON, when the next launch can make it again (see writeDecision).
    void writeNames(std::function<void(archive::Archive&)> write, Completion done, std::string record = {});
    // After an import that succeeded: a pass that asks nobody for permission, when name finding
    // is on, "enrichment.runAfterImport" holds a Boolean true, no pass runs and the plan has a
    // place. The model key is read on a worker; the pass starts here.
    void findNamesAfterImport(std::shared_ptr<SettingsStore> defaults);
    // The Microsoft 365 token provider a plan needs: the account's, when the plan holds a
    // Microsoft 365 place and the account has one; else null.
    std::shared_ptr<enrichment::GraphTokenProvider> m365Provider(const EnrichmentPlan& plan);

    // The owner's changes (renames, names, hiding) are written one at a time, in the order they
    // were made; while a move holds the archive's writes they wait here. Called when a move has
    // ended and let writes go: the waiting changes are written now, in the archive's place at
    // this moment.
    void heldWritesGo();
    // The program's own move has put the archive at `root`: the changes waiting for the move are
    // made for it there. Called before configure(root).
    void carryDecisionsTo(const FolderBookmark& root);
    // Whether a change made now waits for a move to end before it is written.
    bool writesWaitForMove() const;
    ArchiveWriteGate& gate() const;
    // Changes asked for and not yet written (waiting or on their way).
    std::size_t unwrittenDecisions() const { return decisions_.size() + (writing_ ? 1 : 0); }
    // Whether the latest hiding from assistants of any of `chatIDs` that is accepted and not in
    // the archive yet (waiting, or kept by an earlier launch for this archive's id) hides them;
    // none when there is none.
    std::optional<bool> pendingHiddenFromAssistants(const std::vector<std::int64_t>& chatIDs) const;
    // The changes earlier launches kept that wait for the owner, in the order made.
    std::vector<KeptChange> keptChanges() const;
    // Writes the kept change `id` into the archive open now, as a change made now is; `done`
    // as for rename. One that cannot be written stays in the list.
    void saveKeptChange(std::uint64_t id, Completion done);
    // Lets the kept change `id` go for good.
    void discardKeptChange(std::uint64_t id);
    // The folder open is a copy of the archive chosen, or cannot be told from it: the sentence
    // that says so (with what to do about it), empty otherwise.
    std::string copyLine() const;
    // The owner takes the folder open for the archive: it is remembered as chosen (on a worker),
    // and changes are written into it from now on. `done` gets an error when it could not be.
    void useThisFolderAsTheArchive(Completion done);
    // The opening failed because the archive is away (its disk, its folder or its identity file):
    // the owner may choose another folder.
    bool archiveIsAway() const { return state_.kind() == State::Kind::failed && absence_.has_value(); }
    // Keeps every change not yet written in the unwritten-decisions file (on a worker), for the
    // next launch to write where it proves the archive to be, should this process end first;
    // each is struck from it once written. `then` gets here how many were kept and how many
    // could not be (a change kept in memory only).
    void keepUnwrittenDecisions(std::function<void(std::size_t kept, std::size_t notKept)> then);
    // A keep asked for has not yet written its file.
    bool keepingDecisions() const;
    // The application's storage operations (move, verify, rebuilds, compaction), which outlive
    // any pane that shows them; none until the application gives them (setStorage).
    StorageOperationsModel* storage() const { return storage_.get(); }
    void setStorage(std::unique_ptr<StorageOperationsModel> storage);
    // The archive folder the first-run window made for the owner's latest choice, while it may
    // still be empty: kept here, since that window is made anew whenever the host's state changes.
    std::optional<std::filesystem::path>& firstRunMadeFolder() { return firstRunMadeFolder_; }

    // Screens reload: the names changed, or a capture pass wrote to the open archive.
    void raiseGeneration();
    // The names changed: the open reader forgets the names it holds (in its own turn, off this
    // thread), and only then the generation grows, so a screen that reloads reads the new
    // names; without a reader the generation grows at once. `then` runs after the raise.
    void namesChanged(std::function<void()> then = {});

    // The reader, or the error it failed with; off the GUI thread. An archive that needs
    // migrating is opened once for writing, then the reader is tried once more.
    static ReaderPointer openReader(const std::filesystem::path& root, const Environment& environment);
    // The sentence shown for an opening that failed.
    static std::string diagnosis(const std::exception_ptr& error);
    // The sentence shown for a root on a disk that is not connected.
    static std::string diskNotConnectedText(const std::filesystem::path& root);
    // The same, said where no Try Again is offered (an import, a capture pass, a cleanup step).
    static std::string diskNotConnectedNoticeText(const std::filesystem::path& root);
    // The sentences said when this program's own import holds the archive: a change is written
    // once the import ends, which reopens the archive and writes what waits.
    static std::string importWritingText();
    // The change refused was a hiding: assistants still read the conversation.
    static std::string stillReadableText();
    // Whether the folder open is the archive or a copy of it cannot be told: why, where known,
    // and how the owner takes it for the archive.
    static std::string placeUnknownText(std::optional<ArchiveLocation::Untold> why = std::nullopt);
    // The folder open is a copy of the archive, not the archive itself.
    static std::string copyOfTheArchiveText();
    // The failure of a root whose folder is gone from a disk that is connected, said where Try
    // Again is; and the same said elsewhere.
    static std::string folderMissingText(const std::filesystem::path& root);
    static std::string folderMissingNoticeText(const std::filesystem::path& root);
    // The failure of a folder that holds an archive without its identity file.
    static std::string identityMissingText(const std::filesystem::path& root);
    // The line said while `waiting` changes wait for the archive to be written (`forImport`: for
    // this program's import to end).
    static std::string waitingText(std::size_t waiting, bool forImport = false);
    // The line said while `listed` changes earlier launches kept wait for the owner.
    static std::string keptChangesText(std::size_t listed);
    // The sentence shown for a root on a disk that does not answer.
    static std::string diskNotAnsweringText(const std::filesystem::path& root);
    // Why a write must not open the archive at `root` read-write, which would make a new archive
    // in a missing or empty folder: RenameError diskNotConnected for a root on a disk that is not
    // connected (by `refusal`), noArchive without "archive.sqlite"; null when it may. Any thread.
    static std::exception_ptr writeRefusal(
        const std::filesystem::path& root,
        const std::function<std::optional<ArchiveLocation::Refusal>(const std::filesystem::path&)>& refusal);
    // Midnight of `now`'s day on this computer's clock, where live capture's "today" begins,
    // also on a day when summer time begins or ends.
    static archive::ArchiveDate startOfToday(archive::ArchiveDate now);

signals:
    void rootChanged();
    void isProbeChanged();
    void stateChanged();
    void readerChanged();
    void generationChanged();
    void statsChanged();
    void countsChanged();
    void lastRunChanged();
    // Once after a reading of the summary, or its clearing, changed any of stats, counts and
    // lastRun (after their own signals): for views that redraw from all three.
    void summaryChanged();
    // A change was asked for while a move holds the archive's writes: it is written when the
    // move ends.
    void decisionWaitsForMove();
    // A change waits for another program's (or this one's import's) hold on the archive: `text`
    // is the sentence to show.
    void decisionWaits(const QString& text);
    // Every change asked for has been written (or has been refused).
    void decisionsWritten();
    // The list of changes earlier launches kept for the owner changed.
    void keptChangesChanged();

private:
    struct Mailbox;
    struct SummaryReading;

    void setState(State state);
    void setReader(ReaderPointer reader);
    // Each notifies and answers true when the value changed.
    bool setStats(std::optional<archive::ArchiveStats> stats);
    bool setCounts(std::optional<archive::SectionCounts> counts);
    bool setLastRun(std::optional<archive::ImportRunSummary> lastRun);
    // Drops stats and counts (an archive that is not open has none).
    void clearFigures();
    // What an opening read of the folder besides its reader: the archive's id, the folder's
    // bookmark, and whether it is the place the owner chose (none where nothing was chosen).
    struct FolderRead {
        std::optional<std::string> archiveID;
        std::optional<FolderBookmark> folder;
        std::optional<ArchiveLocation::PlaceMatch> chosenPlace;
        // Why it cannot be told, where it cannot.
        std::optional<ArchiveLocation::Untold> untold;
    };
    void opened(std::uint64_t request, ReaderPointer reader, std::exception_ptr error, FolderRead read = {});
    // Reads the summary of `reader` on a worker; `then` runs here after it has been applied.
    void readSummary(std::uint64_t request, ReaderPointer reader, std::function<void()> then);
    void summaryRead(std::uint64_t request, const ReaderPointer& reader, SummaryReading reading);
    void openingEnded();
    // Lets go of a reader on a worker; it closes when its last user lets go too.
    void closeLater(ReaderPointer reader);
    void startWatching();
    // Installs the callbacks through which the models reach the archive and each other.
    void wireModels();
    // Where a change comes from: made now for the archive open; kept by an earlier launch and
    // proven to be this folder's (written without asking where the owner chose the archive); or
    // kept and saved by the owner into whichever archive is open.
    enum class Origin { madeNow, proven, savedByOwner };
    struct Decision {
        std::function<void(archive::Archive&)> write;
        std::function<void(Completion)> then;
        Completion done;
        std::uint64_t id = 0;
        // Its kind and that kind's members as JSON text; empty for one that cannot be kept
        // beyond this process.
        std::string what;
        // When the owner made it, in seconds since 1970.
        double madeAt = 0;
        // The archive it was made for: its id when known, the root it was made at, and where
        // that folder is, when known.
        std::string archiveID;
        std::string archiveRoot;
        std::optional<ArchivePlace> archivePlace;
        // For a hiding: the chats and whether it hides them.
        std::vector<std::int64_t> chatIDs;
        std::optional<bool> hides;
        Origin origin = Origin::madeNow;
        // Its caller has been told it waits; later endings only reach the log.
        bool told = false;
        // The one record of it, from which a later launch makes it again (what is kept in the
        // file): its kind and members, "madeAt", and the archive's "archiveID", "archiveRoot" and
        // place, each when known. Empty for one that cannot be kept.
        std::string record() const;
    };
    // Queues `decision` behind every earlier one; one made now is made for the archive at the
    // root (its id and place).
    void submit(Decision decision);
    // A write ended (with `error`, or none): the change is done, waits for a lock, or is refused.
    void decisionEnded(Decision decision, std::exception_ptr error, std::uint64_t rootChanges);
    // The list of kept changes changed: the assistant server, the open state and the panes hear.
    void keptChangesSaid();
    // The hidings kept for this archive's id that are listed, in the order made.
    std::vector<std::pair<std::vector<std::int64_t>, bool>> listedHides() const;
    // The change a record describes (its write and what follows it), or none for a record this
    // version does not know.
    std::optional<Decision> decisionFrom(const nlohmann::json& record);
    // The sentence for a write the archive's disk refused (read-only, full, failing), or another
    // program's lock; `busy` says which.
    static std::string faultText(const std::exception_ptr& error);
    static bool isBusy(const std::exception_ptr& error);
    // Whether a write that failed with `error` can never succeed (the record itself is at fault).
    static bool failsForGood(const std::exception_ptr& error);
    // Tells `decision`'s caller, once, that it waits, with `text`.
    void tellWaits(Decision& decision, const std::string& text);
    // Keeps every unwritten and listed change in the file now (on a thread of its own).
    void keepNow();
    // The open state with its lines: changes waiting, the folder a copy, kept changes listed.
    State openState() const;
    // The failure of an opening (not a disk away).
    State failedState() const;
    // Reads what an earlier process kept: each is listed until an opening proves its place.
    void readKeptDecisions();
    // The kept changes whose place is the folder open and whose archive is the one open there
    // are written now, before any made since (looked at on a worker); the rest stay listed.
    void proveKeptChanges();
    // Lists a kept change for the owner again (one proven that could not be written).
    void listAgain(const Decision& decision);
    // The failure of an archive away as `absence_` says.
    std::string archiveMissingText(const std::filesystem::path& root) const;
    // What a kept change's writing ends with: only the log hears of it.
    static Completion keptDecisionDone();
    // Now, in seconds since 1970, as a change records when it was made.
    static double madeNow();
    // Starts the oldest queued change when none is being written, no move holds the writes and
    // no lock is being waited out.
    void writeNextDecision();
    // Hands the assistant server the hidings accepted and not in the archive yet.
    void publishPendingHides();
    // The id and place changes made now are for.
    std::string targetArchiveID() const;
    std::optional<ArchivePlace> targetPlace() const;
    // What name finding needs of the Microsoft 365 account; `refresh` asks it to read its
    // sign-in state again first.
    struct NamesAccount {
        bool configured = false;
        bool signedIn = false;
        std::shared_ptr<enrichment::GraphTokenProvider> provider;
    };
    NamesAccount namesAccount(bool refresh);

    Environment environment_;
    Services services_;
    std::shared_ptr<Mailbox> mailbox_;

    std::optional<std::filesystem::path> root_;
    bool isProbe_ = false;
    State state_ = State::unconfigured();
    ReaderPointer reader_;
    std::int64_t generation_ = 0;
    std::optional<archive::ArchiveStats> stats_;
    std::optional<archive::SectionCounts> counts_;
    std::optional<archive::ImportRunSummary> lastRun_;

    std::vector<std::function<void()>> openingWaiters_;
    std::deque<Decision> decisions_;
    // The change on its way, while one is (its id, record and hiding).
    std::optional<Decision> writing_;
    // Another program's lock was met: the queue waits for the retry.
    bool waitingOutLock_ = false;
    // Why changes wait while they do (another program's lock, this program's import).
    std::string waitReason_;
    // The id of the archive last opened at the root (kept while it is away).
    std::optional<std::string> archiveID_;
    // What the settings remember of the archive at the root; shared with workers that write.
    struct Expectation;
    std::shared_ptr<Expectation> expectation_;
    // The sentence of the last opening that failed (not for a disk away); empty otherwise.
    std::string failure_;
    // Why the last opening found the archive away, while that is the host's failure.
    std::optional<ArchiveLocation::Absence> absence_;
    // The place of the folder at the root as its last opening read it.
    std::optional<ArchivePlace> place_;
    // Whether that folder is the place the owner chose, as its last opening read it.
    std::optional<ArchiveLocation::PlaceMatch> chosenPlace_;
    // Why that cannot be told, where it cannot.
    std::optional<ArchiveLocation::Untold> chosenUntold_;
    // The owner took the folder at the root for the archive in this launch.
    bool folderTakenForTheArchive_ = false;
    // Counts the roots configured: a write's ending knows whether the root changed meanwhile.
    std::uint64_t rootChanges_ = 0;
    std::uint64_t decisionsMade_ = 0;
    std::shared_ptr<KeptDecisionJournal> journal_;
    bool keptDecisionsRead_ = false;
    bool readingKeptDecisions_ = false;
    // A look at the kept changes' places is under way.
    bool proving_ = false;
    std::unique_ptr<StorageOperationsModel> storage_;
    std::optional<std::filesystem::path> firstRunMadeFolder_;
    std::uint64_t latestRequest_ = 0;
    bool watchAfterOpening_ = false;
    bool liveAllowed_ = false;
};

}  // namespace cobaltmere::app
