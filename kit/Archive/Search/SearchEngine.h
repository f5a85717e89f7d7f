#pragma once

#include "Archive/Search/CancellationError.h"
#include "Archive/Search/SearchDate.h"
#include "Archive/Search/SearchHit.h"
#include "Archive/Search/SearchQuery.h"
#include "Archive/Search/SearchSQL.h"
#include "SQLiteKit/Connection.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cobaltmere::search {

// Whose search it is: the owner's own searches go ahead of assistants'.
enum class SearchPriority { owner, assistant };

// Runs searches of the archive on a read-only connection of its own, one statement at a time,
// in the order they were asked for: an owner's search that finds the engine idle runs on its
// caller's thread, every other one on the engine's worker thread. Any search can be abandoned
// midway: cancelling its stop token interrupts the statement that is stepping, or keeps a waiting
// search from ever stepping. A second search waits for the first; the engine never cancels a
// search by itself, so a caller that wants only the newest result cancels the older one.
// The owner's searches never wait behind an assistant's: they are taken from the queue first,
// and one that arrives while an assistant's search is stepping interrupts it; that search
// goes back to the queue and starts again once no owner's search waits.
//
// Threads: search() may be called from any number of threads at once; each call blocks its
// caller until its page is ready. The stop token may fire from any thread at any moment.
//
// Ownership: the connection belongs to the caller (the archive reader's second read-only
// Archive) and must outlive the engine; nothing else may use it while the engine lives. The
// engine never closes it. Destroying the engine interrupts the running search, fails every
// waiting one with CancellationError, and returns once every caller has left search(); a
// search started while the engine is being destroyed fails with CancellationError.
class SearchEngine {
public:
    // The page size the search screen asks for.
    static constexpr std::int64_t pageSize = 500;
    // Larger limits are lowered to this, so that asking for one row more never overflows.
    static constexpr std::int64_t maximumLimit = std::numeric_limits<std::int64_t>::max() - 1;

    explicit SearchEngine(sqlitekit::Connection& connection);
    ~SearchEngine();
    SearchEngine(const SearchEngine&) = delete;
    SearchEngine& operator=(const SearchEngine&) = delete;

    // Runs the query for at most `limit` hits after skipping `offset` (a negative offset counts
    // as 0), each hit with its snippet, in the order of the query's SearchSQL statement (full
    // text is read through SearchSQL::rankOrdered only as far as the page needs). An empty query or a limit below 1 gives
    // SearchPage::empty(query) at once, without touching the connection.
    //
    // Throws CancellationError when `stop` was or becomes stopped before the page is complete,
    // whatever state the statement was in; otherwise the SQLiteError of a failed prepare, bind
    // or step, unchanged.
    SearchPage search(const SearchQuery& query, std::int64_t offset, std::int64_t limit, std::stop_token stop = {},
                      SearchPriority priority = SearchPriority::owner);

    // Parses `text` at `now` in `calendar` (SearchQuery::parse), then the same.
    SearchPage search(std::string_view text, std::int64_t offset, std::int64_t limit, SearchInstant now,
                      const SearchCalendar& calendar, std::stop_token stop = {});

    // Called on the thread that runs the search just before its statement starts stepping, after
    // the last check for an earlier cancellation (a bounded count of the term's matches may
    // come before it; a statement read again after it does not call it again). Nothing in the application sets it; tests use it to
    // cancel at exactly that moment. May be set at any time; applies from the next search.
    void setWillStep(std::function<void()> willStep);

    // For tests only: rewrites each built statement before it is prepared, so that a test can
    // run a statement that takes as long as it needs.
    void setStatementRewriter(std::function<void(SearchSQL&)> rewriter);

    // Searches in the queue that the worker has not taken yet: for a test that must know one
    // search is in line before it queues the next.
    std::size_t waiting();

private:
    // How a run ended. Errors travel as copies, never as a thrown object shared between the
    // worker and the caller.
    struct Outcome {
        std::optional<SearchPage> page;
        std::optional<sqlitekit::SQLiteError> error;
        bool cancelled = false;
        std::exception_ptr other;  // anything else, which the caller rethrows
    };

    struct Job {
        const SearchQuery* query = nullptr;  // the caller's, alive while it waits
        std::int64_t offset = 0;
        std::int64_t limit = 0;
        std::uint64_t token = 0;
        SearchPriority priority = SearchPriority::owner;
        std::promise<Outcome> result{};
    };

    // Thrown inside a run that gave way to an owner's search; the job goes back to the queue.
    struct GaveWay {};

    void work();
    SearchPage run(const Job& job);
    // Runs the job and keeps how it ended; GaveWay passes through.
    Outcome execute(const Job& job);
    // When `token`'s search runs on its caller's thread, has the worker repeat its interrupt.
    void watchIfRunningHere(std::uint64_t token);
    void cancel(std::uint64_t token);
    // Marks and interrupts the running search: only when it is `token`'s, or any with none.
    void interruptIfRunning(std::optional<std::uint64_t> token);
    // Interrupts the running search when it is an assistant's, so that it gives way.
    void makeAssistantGiveWay();
    // Takes the next job: the first owner's, else the first in the queue. Needs queueLock_.
    Job takeNextJob();

    // How often a cancelled search's caller and the destructor repeat their interrupt.
    static constexpr std::chrono::milliseconds reinterruptInterval{10};
    // Removes the token's cancellation mark; true when there was one.
    bool takeMark(std::uint64_t token);

    // The prepared statement for `sql`, from the statements kept or prepared now and kept.
    // Only the thread running a search.
    sqlitekit::Statement& preparedStatement(const std::string& sql);
    // Statements kept prepared, the most recently used last: the screen's searches share one
    // text but for their bound values, and preparing it again costs more than a rare term's hits.
    static constexpr std::size_t keptStatements = 8;
    // Terms with at most this many matches are ranked by SQLite's limited sort (see run).
    static constexpr std::int64_t fewMatches = 32'768;
    std::vector<sqlitekit::Statement> statements_;
    // Whether the index was written by this splitting (indexIsCurrent); once it is, it stays so.
    // Only the thread running a search.
    bool indexKnownCurrent();
    bool indexCurrent_ = false;

    sqlitekit::Connection& connection_;

    // Guards the token fields, the hooks, and the interrupt of the connection.
    std::mutex lock_;
    std::uint64_t nextToken_ = 0;
    std::optional<std::uint64_t> runningToken_;
    SearchPriority runningPriority_ = SearchPriority::owner;
    std::set<std::uint64_t> cancelledTokens_;
    // Running assistants' searches asked to give way.
    std::set<std::uint64_t> givingWayTokens_;
    std::function<void()> willStep_;
    std::function<void(SearchSQL&)> rewriter_;

    // The work queue "cobaltmere.search".
    std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    // A search is running, on the worker or on its caller's thread.
    bool busy_ = false;
    // The search running on its caller's thread, and whether the worker repeats its interrupt.
    std::optional<std::uint64_t> runningHere_;
    bool watching_ = false;
    int callers_ = 0;  // inside search()
    std::condition_variable callersLeft_;
    std::promise<void> workerExit_;
    std::future<void> workerExited_;
    std::thread worker_;
};

}  // namespace cobaltmere::search
