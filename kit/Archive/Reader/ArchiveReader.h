#pragma once

#include "Archive/Archive.h"
#include "Archive/ArchiveLayout.h"
#include "Archive/Reader/ContactNames.h"
#include "Archive/Reader/HandleSearch.h"
#include "Archive/Reader/HiddenConversations.h"
#include "Archive/Reader/IntervalSink.h"
#include "Archive/ImportReport.h"
#include "Archive/Reader/AttachmentModels.h"
#include "Archive/Reader/FigureModels.h"
#include "Archive/Reader/GalleryModels.h"
#include "Archive/Reader/MessageModels.h"
#include "Archive/Reader/ReaderModels.h"
#include "Archive/Reader/TranscriptModels.h"
#include "Archive/Search/SearchEngine.h"
#include "Archive/Search/SearchHit.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "SQLiteKit/Connection.h"
#include "SQLiteKit/Row.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cobaltmere::archive {

// What every operation of a closed reader throws: "the archive reader is closed".
class ArchiveReaderClosed : public std::exception {
public:
    const char* what() const noexcept override { return "the archive reader is closed"; }
};

// The names of the timing intervals that wrap the reader's operations (see IntervalSink).
namespace ReaderInterval {
inline constexpr std::string_view conversations = "conversations";
inline constexpr std::string_view transcriptWindow = "transcriptWindow";
inline constexpr std::string_view versions = "versions";
inline constexpr std::string_view attachments = "attachments";
inline constexpr std::string_view links = "links";
inline constexpr std::string_view importRuns = "importRuns";
inline constexpr std::string_view report = "report";
inline constexpr std::string_view stats = "stats";
inline constexpr std::string_view statsHiding = "statsHiding";
inline constexpr std::string_view hiddenFromAssistants = "hiddenFromAssistants";
inline constexpr std::string_view attachmentHealth = "attachmentHealth";
inline constexpr std::string_view sectionCounts = "sectionCounts";
inline constexpr std::string_view liveCaptureStatus = "liveCaptureStatus";
inline constexpr std::string_view contactNameSources = "contactNameSources";
inline constexpr std::string_view pendingContactSuggestions = "pendingContactSuggestions";
inline constexpr std::string_view rejectedNameCount = "rejectedNameCount";
inline constexpr std::string_view handles = "handles";
inline constexpr std::string_view rawBody = "rawBody";
}  // namespace ReaderInterval

// The read side of one open archive: every browsing question of the program goes through one
// reader, made after each opening of the archive and closed when a new one replaces it.
//
// A reader holds two read-only openings of the archive: the first serves its operations, the
// second belongs to its search engine.
//
// Threads: every public operation takes the reader's turn (one mutex) and runs to the end on
// the calling thread, so operations never overlap and the caches need no lock of their own.
// `root()` and `searchEngine()` are readable without waiting, and `search` does not take the
// turn either: it runs on the engine's own thread and connection, beside any operation. An operation that calls another
// uses the other's "…InTurn" internal, never the public operation: a public operation entered
// while the same thread holds the turn throws std::logic_error instead of deadlocking.
//
// Failures: read operations pass the SQLite layer's SQLiteError on unchanged and never return
// a partial answer. After close(), every operation throws ArchiveReaderClosed.
//
// Operations are grouped by area; each area's bodies live in a .cpp file of their own
// (ArchiveReader.cpp: the reader itself; ArchiveReaderConversations.cpp: the conversation list;
// HiddenConversations.cpp: hidden conversations).
class ArchiveReader {
public:
    // Opens the archive in `root` read-only (Archive::open with Archive::currentAppVersion()).
    using Opener = std::function<std::unique_ptr<Archive>(const std::filesystem::path& root)>;

    using ParticipantMap = std::unordered_map<std::int64_t, Participant>;

    // The page cache of the reader's connection: at most 64 MiB.
    static constexpr std::string_view readerCacheSQL = "PRAGMA cache_size = -65536";

    // Opens `root` read-only twice. Throws the first opening's ArchiveError or SQLiteError
    // unchanged; when the second opening fails, the first is closed before its error is
    // passed on, so a failed construction leaves nothing open. Intervals go to `intervals`
    // (nothing is recorded without one).
    explicit ArchiveReader(std::filesystem::path root, std::shared_ptr<IntervalSink> intervals = {});
    // The same with the opener used for both openings (tests use it to make one fail).
    ArchiveReader(std::filesystem::path root, std::shared_ptr<IntervalSink> intervals, const Opener& open);
    // Closes both connections if close() has not.
    ~ArchiveReader();

    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // ---- The reader itself ---------------------------------------------------------------

    // The folder passed to the constructor. Any thread, without waiting.
    const std::filesystem::path& root() const { return root_; }

    // The layout of the reader's archive.
    ArchiveLayout layout();

    // Runs `body` with the reader's read-only connection, in the reader's turn, and returns its
    // result. The connection must not be kept past the body.
    template <typename Body>
    auto withConnection(Body&& body) -> std::invoke_result_t<Body&, sqlitekit::Connection&> {
        return operation({}, [&] { return body(connectionInTurn()); });
    }

    // The stored file of the content with this hex SHA-256 digest (either case), when such a
    // file exists; absent for a text that is no digest and for a missing file. Never fails
    // for those reasons (it still refuses a closed reader).
    std::optional<std::filesystem::path> blobURL(std::string_view sha256);

    // Waits for the running operation, then closes the reader's connection and the search
    // connection. Harmless when repeated.
    void close();

    // The participants of the given handle ids (duplicates count once), from the cache or by one
    // statement for the ids not cached yet. Ids without a handle row are absent from the result
    // and are asked for again next time.
    ParticipantMap participants(std::span<const std::int64_t> handleIDs);

    // Forgets the cached participants, so that the next lookups read names afresh (after a
    // rename or a capture pass). Stored-file facts stay cached.
    void refreshNames();

    // ---- Conversation list ---------------------------------------------------------------

    // The listed conversations: chats merged by (identifier, style), those without messages
    // left out, named, filtered by `filter` (see matches), given previews and sorted; with
    // `includeUnfiled`, the pseudo-conversation "Not in a conversation" is appended last when
    // it exists and passes the filter. Interval "conversations".
    std::vector<ConversationSummary> conversations(ConversationSort sort,
                                                   const std::optional<std::string>& filter = std::nullopt,
                                                   bool includeUnfiled = false);

    // The pseudo-conversation of the messages without a chat; absent when every message has one.
    std::optional<ConversationSummary> unfiledConversation();

    // Whether `summary` passes `filter`: no filter, or only white space, passes everything;
    // otherwise the trimmed filter must occur, ignoring case and diacritics, in the name, a
    // former name, or a participant's display name or address; a filter with at least three
    // digits also matches a participant whose matching form contains those digits run
    // together. Pure; any thread.
    static bool matches(const ConversationSummary& summary, const std::optional<std::string>& filter);

    // The one-line description of a preview row (columns kind, unsent (the archive's unsent rule,
    // TranscriptSQL::unsent), text, body_state, attachment_kind), or absent when the rules give
    // none. Pure; any thread.
    static std::optional<std::string> previewText(const sqlitekit::Row& row);

    // The statement counting the conversations the unfiltered list shows (without the
    // pseudo-conversation); a NULL identifier counts as empty text and a NULL style as 0, as
    // the list merges them.
    static const std::string& listedConversationCountSQL();

    // An SQL condition on `column` that holds for the given chat ids, -1 standing for the
    // messages without a chat: "(col IN (5,9))", "(col IS NULL)", "(col IN (5) OR col IS NULL)";
    // "0" for no ids. Pure; any thread.
    static std::string chatCondition(std::span<const std::int64_t> chatIDs, std::string_view column);

    // ---- Hidden conversations ------------------------------------------------------------

    // The conversations hidden from assistants, read afresh, with those of `alsoHidden` hidden
    // too (HiddenConversations::read). Interval "hiddenFromAssistants".
    HiddenConversations hiddenFromAssistants(const std::set<std::int64_t>& alsoHidden = {});

    // ---- Transcript windows and message resolution ----------------------------------------
    // Transcript order is ascending message date, then ascending message id. Chat lists name
    // every chat of one conversation; -1 stands for the messages that belong to no chat.

    // The columns every window statement selects and resolve() reads, in this order and under
    // these names: "SELECT m.id AS id, m.guid AS guid, … m.date_retracted AS date_retracted "
    // over the message table under the alias m (ends with one space).
    static const std::string& messageColumnsSQL();

    // One page of the transcript of `chatIDs`, oldest first, with every message resolved.
    // Reactions and stickers placed on a message the archive holds (in any conversation) are
    // no rows of their own; they show on their target.
    //  - newest / oldest: the last / first `count` messages (the direction is ignored).
    //  - before / after a message: the `count` messages just before / after it, without it.
    //  - around a message: ⌊count/2⌋ messages before it, then it and the rest after it.
    //  - a date anchor stands for the instant the date begins: "before" holds messages dated
    //    earlier, "after" and the second half of "around" messages dated at or after it, so a
    //    date taken from a message finds that message again.
    // hasMoreBefore / hasMoreAfter say whether the transcript goes on past the page's ends
    // (learnt by reading one row more than the page keeps); a page read before an anchor always
    // has more after it, and one read after an anchor more before it.
    // anchorIndex is the position of a message anchor in the page (absent when the page does
    // not hold it), or for a date anchor with `around` the position of the first message at or
    // after the date, or of the last message when every message lies before the date (absent
    // only when the page is empty). An empty chat list, a count below 1 and a
    // message anchor that names no message give the empty window. Counts above
    // TranscriptPaging::maxCount read that many. Interval "transcriptWindow".
    TranscriptWindow transcriptWindow(std::span<const std::int64_t> chatIDs, const TranscriptAnchor& anchor,
                                      TranscriptDirection direction, std::int64_t count);

    // The message with this id, resolved, whatever its conversation or kind (reactions included).
    std::optional<TranscriptMessage> message(std::int64_t messageID);

    // The attributed body of the message's latest version as stored, undecoded; absent without
    // a version or body. Interval "rawBody".
    std::optional<sqlitekit::Bytes> rawBody(std::int64_t messageID);

    // The message's date; absent when there is no such message.
    std::optional<ArchiveDate> messageDate(std::int64_t messageID);

    // The first and last message date of the chats, reactions and stickers included; absent for
    // no chats or no messages.
    struct DateRange {
        ArchiveDate first;
        ArchiveDate last;
        friend bool operator==(const DateRange&, const DateRange&) = default;
    };
    std::optional<DateRange> dateRange(std::span<const std::int64_t> chatIDs);

    // Rows with the columns of messageColumnsSQL() become messages, one per row in row order,
    // each with its latest body, parts, Recently Deleted state, attachments, stickers, reactions
    // (take-backs applied), reply quote, group event and people. A page costs a fixed number of
    // statements whatever its size (attachment lookups take 500 ids a statement).
    std::vector<TranscriptMessage> resolve(const std::vector<sqlitekit::Row>& rows);



    // ---- Versions, gallery, import history and statistics ---------------------------------

    // The message's captured versions, newest first, each with the run that captured it, and
    // the phone's own edit history read from the newest version that carries a summary. An
    // unknown message gives two empty lists. Interval "versions".
    MessageVersions versions(std::int64_t messageID);

    // The edit history inside a message's summary property list: the "ec" entries, part keys in
    // ascending text order ("10" before "2"), each entry's text ("t": an attributed body, or
    // plain text) and time ("d": seconds since 1970 above 1,500,000,000, since 2001 otherwise,
    // or a date; none when not finite). Bytes that are no property list or lack that shape give
    // no history; an entry it cannot read gives a record without text or date. Never throws;
    // pure; any thread. Only the binary form is read: the phone writes no other.
    static std::vector<PhoneEditRecord> phoneEdits(std::span<const std::uint8_t> summary);

    // The attachments not marked hidden (stickers included) with their carrying messages, in
    // `sort` order; ties keep message id, then attachment id order. `kind` keeps only one kind
    // word, `missingOnly` only the state "missing" exactly, `chatIDs` (when not empty) only
    // those chats' attachments, -1 standing for the messages without a chat; `limit` keeps the
    // first ones after sorting (none for a negative limit). Interval "attachments".
    std::vector<GalleryItem> attachments(const std::optional<std::string>& kind, GallerySort sort, bool missingOnly,
                                         const std::optional<std::vector<std::int64_t>>& chatIDs,
                                         std::optional<std::int64_t> limit);

    // The web links of every message's latest version, newest message first (ties: higher
    // message id first), a message's links by ordinal. With `host`, only links whose host is
    // that host, lower-cased, or one of its subdomains; the host is matched literally.
    // Interval "links".
    std::vector<LinkItem> links(const std::optional<std::string>& host = std::nullopt);

    // Every iPhone-backup import run, newest first, each with the counts of its stored report
    // (absent when the report is missing or does not read). Capture passes are not listed.
    // Interval "importRuns".
    std::vector<ImportRunSummary> importRuns();

    // The stored report of any run (capture passes included); absent for an unknown run or a
    // run without a report. Throws ImportReportDecodingError for a report that does not read.
    // Interval "report".
    std::optional<ImportReport> report(std::int64_t runID);

    // The run's problems of `minimumSeverity` ("info", "warning" or "error", exactly) or above,
    // in the order recorded; empty for any other word and for an unknown run.
    std::vector<ImportReport::Problem> problems(std::int64_t runID, std::string_view minimumSeverity);

    // Archive-wide figures. Interval "stats".
    ArchiveStats stats();
    // The same with the hidden conversations left out of the counts of messages, conversations,
    // chats, attachments and stored bytes (blobs, database size and imports stay archive-wide).
    // Nothing hidden gives exactly stats(). Intervals "stats", then "statsHiding" when
    // something is hidden.
    ArchiveStats stats(const HiddenConversations& hiding);

    // The attachment counts of every chat that has an attachment not marked hidden, by chat id
    // (-1 for the messages without a chat). Interval "attachmentHealth".
    std::unordered_map<std::int64_t, AttachmentHealth> attachmentHealth();

    // The counts beside the sidebar's sections. Interval "sectionCounts".
    SectionCounts sectionCounts();

    // How live capture is doing; `since` is usually the start of today, for capturedSince.
    // A failed latest pass always has a lastFailure: its report's reason, else
    // failedPassWithoutReason, else (no readable report) failedPassWithoutReport.
    // Interval "liveCaptureStatus".
    LiveCaptureStatus liveCaptureStatus(ArchiveDate since);
    static constexpr std::string_view failedPassWithoutReason = "The capture pass failed without recording a reason.";
    static constexpr std::string_view failedPassWithoutReport = "The capture pass failed, and its report could not be read.";



    // ---- Renames, contact names and suggestions ------------------------------------------
    // (ArchiveReaderNames.cpp; the decisions themselves are written through a read-write
    // Archive: ContactNames.h, ContactSuggestions.h, SuggestionDecisions.h)

    // Where the name of `address` comes from: its matching form, the owner's rename, the
    // phone's contact name and how many renames it has had. Interval "contactNameSources".
    ContactNameSources contactNameSources(std::string_view address);

    // The name suggestions still waiting for the owner's decision, ascending by id (see
    // PendingSuggestionQuery). Interval "pendingContactSuggestions".
    std::vector<PendingContactSuggestion> pendingContactSuggestions();

    // How many addresses have a rejected name that still counts. Interval "rejectedNameCount".
    std::int64_t rejectedNameCount();

    // The people found by `text` (see HandleSearch::run), at most `limit`, with the messages
    // and chats of `hidden` conversations left out. Interval "handles".
    std::vector<HandleMatch> handles(std::string_view text, std::int64_t limit, const HiddenConversations& hidden);



    // ---- Search ---------------------------------------------------------------------------

    // The engine on the reader's second connection, for callers that run their own queries.
    // Any thread, without waiting; it lives as long as the reader.
    search::SearchEngine& searchEngine() { return *searchEngine_; }

    // Parses `text` now, in the current calendar, and runs it on the search engine. A limit
    // below 1, or a text with neither searchable words nor filters, gives the empty page
    // (offset 0, no hits, nothing more, no time spent) without touching the database. Throws
    // search::CancellationError when `stop` is or becomes stopped, the engine's SQLiteError
    // otherwise, and ArchiveReaderClosed after close().
    search::SearchPage search(std::string_view text, std::int64_t offset, std::int64_t limit,
                              std::stop_token stop = {});

private:
    // Runs `body` in the reader's turn: waits for the turn, refuses a closed reader, and wraps
    // the body in the named interval (none for an empty name). The body's result or exception
    // passes through unchanged.
    template <typename Body>
    auto operation(std::string_view interval, Body&& body) -> std::invoke_result_t<Body&> {
        if (turnHolder_.load() == std::this_thread::get_id()) throw nestedOperation();
        std::lock_guard lock(turn_);
        TurnHolder holder(turnHolder_);
        if (closed_.load()) throw ArchiveReaderClosed();
        if (interval.empty()) return body();
        return signpost(interval, body);
    }

    // Wraps `body` in the interval `name`; the interval ends whether the body returns or throws.
    template <typename Body>
    auto signpost(std::string_view name, Body&& body) -> std::invoke_result_t<Body&> {
        IntervalScope scope(*intervals_, name);
        return body();
    }

    class TurnHolder {
    public:
        explicit TurnHolder(std::atomic<std::thread::id>& holder) : holder_(holder) {
            holder_.store(std::this_thread::get_id());
        }
        ~TurnHolder() { holder_.store(std::thread::id()); }
        TurnHolder(const TurnHolder&) = delete;
        TurnHolder& operator=(const TurnHolder&) = delete;

    private:
        std::atomic<std::thread::id>& holder_;
    };

    class IntervalScope {
    public:
        IntervalScope(IntervalSink& sink, std::string_view name)
            : sink_(sink), name_(name), start_(std::chrono::steady_clock::now()) {
            sink_.began(name_);
        }
        ~IntervalScope() { sink_.ended(name_, std::chrono::steady_clock::now() - start_); }
        IntervalScope(const IntervalScope&) = delete;
        IntervalScope& operator=(const IntervalScope&) = delete;

    private:
        IntervalSink& sink_;
        std::string_view name_;
        std::chrono::steady_clock::time_point start_;
    };

    static std::logic_error nestedOperation();

    // ---- Internals: the caller holds the turn ----

    sqlitekit::Connection& connectionInTurn() { return archive_->connection; }
    ParticipantMap participantsInTurn(std::span<const std::int64_t> handleIDs);

    std::vector<ConversationSummary> conversationsInTurn(ConversationSort sort, const std::optional<std::string>& filter,
                                                         bool includeUnfiled);
    std::optional<ConversationSummary> unfiledConversationInTurn();
    std::vector<ConversationSummary> withPreviewsInTurn(std::vector<ConversationSummary> summaries);

    // ---- Internals of transcript windows and message resolution ----

    TranscriptWindow transcriptWindowInTurn(std::span<const std::int64_t> chatIDs, const TranscriptAnchor& anchor,
                                            TranscriptDirection direction, std::int64_t count);
    std::vector<TranscriptMessage> resolveInTurn(const std::vector<sqlitekit::Row>& rows);

    // The attachments matching `whereClause`, a condition on the attachment table under the
    // alias a, ordered by message id then attachment id, each with its current state, stored
    // copy's facts, companions and aliases. The clause is spliced into the SQL unescaped: only
    // the reader's own fixed text with ids written as numbers may reach it, never a caller's.
    std::vector<AttachmentInfo> attachmentInfosInTurn(std::string_view whereClause,
                                                      std::span<const sqlitekit::SQLiteBindable> bindings = {});
    // The newest run's companions of each attachment (ids without any are no keys), by name;
    // 500 ids a statement, one statement for the whole table when more than 10,000 ids are asked
    // for, none when the archive has no companion at all.
    std::unordered_map<std::int64_t, std::vector<CompanionInfo>> companionsInTurn(
        std::span<const std::int64_t> attachmentIDs);
    // The alias guids of each attachment in table order; batched like the companions, none when
    // the archive has no alias at all.
    std::unordered_map<std::int64_t, std::vector<std::string>> aliasesInTurn(std::span<const std::int64_t> attachmentIDs);
    // One row of the attachment statement: digest, size, kind and verification settled from
    // the stored copy the row names.
    static AttachmentInfo attachmentInfo(const sqlitekit::Row& row);



    // ---- Internals of versions, gallery, import history and statistics ----

    ArchiveStats statsInTurn();
    // `all` with the counts that hidden conversations change counted again without them.
    ArchiveStats statsHidingInTurn(const ArchiveStats& all, const HiddenConversations& hiding);



    // ---- Internals of renames, contact names and suggestions ----



    // ---- State ----

    const std::filesystem::path root_;
    const std::shared_ptr<IntervalSink> intervals_;
    std::mutex turn_;
    std::atomic<std::thread::id> turnHolder_{};
    // Set under the turn; read without it by search.
    std::atomic<bool> closed_{false};
    std::unique_ptr<Archive> archive_;
    // The search engine's connection.
    std::unique_ptr<Archive> searchArchive_;
    // Made last, on searchArchive_'s connection; goes first.
    std::unique_ptr<search::SearchEngine> searchEngine_;
    // Participants already read, by handle id; emptied by refreshNames().
    ParticipantMap participantCache_;
};

}  // namespace cobaltmere::archive
