#include "Archive/Search/SearchEngine.h"

#include "Archive/Search/FullTextRow.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <numeric>
#include <utility>

namespace cobaltmere::search {

using sqlitekit::Row;
using sqlitekit::SQLiteBindable;
using sqlitekit::SQLiteError;
using sqlitekit::Statement;

namespace {

// A row's rank, from the rank column's position; rows without one (never from the full-text
// index) sort last.
double rankOf(const Row& row, std::size_t position) {
    return row.realAt(position).value_or(std::numeric_limits<double>::infinity());
}

}  // namespace

SearchEngine::SearchEngine(sqlitekit::Connection& connection) : connection_(connection) {
    workerExited_ = workerExit_.get_future();
    worker_ = std::thread([this] {
        work();
        workerExit_.set_value();
    });
}

SearchEngine::~SearchEngine() {
    {
        std::lock_guard guard(queueLock_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    while (workerExited_.wait_for(reinterruptInterval) != std::future_status::ready) interruptIfRunning(std::nullopt);
    worker_.join();
    // A search that runs on its caller's thread is interrupted until its caller has left.
    std::unique_lock guard(queueLock_);
    while (!callersLeft_.wait_for(guard, reinterruptInterval, [this] { return callers_ == 0; })) {
        guard.unlock();
        interruptIfRunning(std::nullopt);
        guard.lock();
    }
}

void SearchEngine::setWillStep(std::function<void()> willStep) {
    std::lock_guard guard(lock_);
    willStep_ = std::move(willStep);
}

void SearchEngine::setStatementRewriter(std::function<void(SearchSQL&)> rewriter) {
    std::lock_guard guard(lock_);
    rewriter_ = std::move(rewriter);
}

SearchPage SearchEngine::search(std::string_view text, std::int64_t offset, std::int64_t limit, SearchInstant now,
                                const SearchCalendar& calendar, std::stop_token stop) {
    return search(SearchQuery::parse(text, now, calendar), offset, limit, std::move(stop));
}

SearchPage SearchEngine::search(const SearchQuery& query, std::int64_t offset, std::int64_t limit, std::stop_token stop,
                                SearchPriority priority) {
    if (stop.stop_requested()) throw CancellationError();
    if (limit < 1 || query.isEmpty()) return SearchPage::empty(query);

    {
        std::lock_guard guard(queueLock_);
        if (stopping_) throw CancellationError();
        ++callers_;
    }
    // The destructor waits until every caller has left, since each touches the engine to the end.
    struct Leave {
        SearchEngine& engine;
        ~Leave() {
            std::lock_guard guard(engine.queueLock_);
            if (--engine.callers_ == 0) engine.callersLeft_.notify_all();
        }
    } leave{*this};

    std::uint64_t token = 0;
    {
        std::lock_guard guard(lock_);
        token = ++nextToken_;
    }
    Outcome outcome;
    {
        // The handler runs at once when the token is already stopped; the run then finds the
        // mark before it steps.
        std::stop_callback onCancel(stop, [this, token] {
            cancel(token);
            watchIfRunningHere(token);
        });
        Job job{&query, offset, limit, token, priority, {}};
        std::future<Outcome> result = job.result.get_future();
        bool runHere = false;
        {
            std::lock_guard guard(queueLock_);
            if (stopping_) {
                takeMark(token);
                throw CancellationError();
            }
            // With nothing running or waiting, the owner's search runs on this thread: handing
            // it to the worker and its page back costs two thread wake-ups, more than a rare
            // term's whole search. An assistant's search, which may have to give way, always
            // goes to the worker.
            if (priority == SearchPriority::owner && !busy_ && jobs_.empty()) {
                busy_ = true;
                runningHere_ = token;
                runHere = true;
            } else {
                jobs_.push_back(std::move(job));
            }
        }
        if (runHere) {
            outcome = execute(job);
            {
                std::lock_guard guard(queueLock_);
                busy_ = false;
                runningHere_.reset();
                watching_ = false;
            }
            // A search queued meanwhile is the worker's now.
            queueChanged_.notify_all();
        } else {
            queueChanged_.notify_one();
            // An interrupt that lands after the run has marked itself running but before SQLite
            // starts the statement is forgotten by SQLite; so while a cancelled search is still
            // running, its caller repeats the interrupt, and an owner's caller repeats its request
            // that an assistant's search give way.
            if (priority == SearchPriority::owner) makeAssistantGiveWay();
            while (result.wait_for(reinterruptInterval) != std::future_status::ready) {
                if (stop.stop_requested()) interruptIfRunning(token);
                if (priority == SearchPriority::owner) makeAssistantGiveWay();
            }
            outcome = result.get();
        }
        // Leaving the scope waits for a handler that is running on another thread right now.
    }
    // A mark that came after the run had finished with the token is of no use to anyone.
    takeMark(token);
    if (outcome.page) return std::move(*outcome.page);
    if (outcome.error) throw std::move(*outcome.error);
    if (outcome.other) std::rethrow_exception(outcome.other);
    throw CancellationError();
}

void SearchEngine::watchIfRunningHere(std::uint64_t token) {
    {
        std::lock_guard guard(queueLock_);
        if (runningHere_ != token) return;
        watching_ = true;
    }
    queueChanged_.notify_all();
}

SearchEngine::Outcome SearchEngine::execute(const Job& job) {
    Outcome outcome;
    try {
        outcome.page = run(job);
    } catch (const GaveWay&) {
        throw;
    } catch (const SQLiteError& error) {
        outcome.error = error;
    } catch (const CancellationError&) {
        outcome.cancelled = true;
    } catch (...) {
        outcome.other = std::current_exception();
    }
    return outcome;
}

void SearchEngine::cancel(std::uint64_t token) {
    std::lock_guard guard(lock_);
    cancelledTokens_.insert(token);
    // Under the lock, so that the run cannot start or finish stepping between the test and
    // the interrupt.
    if (runningToken_ == token) connection_.interrupt();
}

void SearchEngine::interruptIfRunning(std::optional<std::uint64_t> token) {
    std::lock_guard guard(lock_);
    if (!runningToken_ || (token && runningToken_ != token)) return;
    cancelledTokens_.insert(*runningToken_);
    connection_.interrupt();
}

void SearchEngine::makeAssistantGiveWay() {
    std::lock_guard guard(lock_);
    if (!runningToken_ || runningPriority_ != SearchPriority::assistant) return;
    givingWayTokens_.insert(*runningToken_);
    connection_.interrupt();
}

std::size_t SearchEngine::waiting() {
    std::lock_guard guard(queueLock_);
    return jobs_.size();
}

SearchEngine::Job SearchEngine::takeNextJob() {
    auto next = std::find_if(jobs_.begin(), jobs_.end(),
                             [](const Job& job) { return job.priority == SearchPriority::owner; });
    if (next == jobs_.end()) next = jobs_.begin();
    Job job = std::move(*next);
    jobs_.erase(next);
    return job;
}

bool SearchEngine::takeMark(std::uint64_t token) {
    std::lock_guard guard(lock_);
    return cancelledTokens_.erase(token) > 0;
}

void SearchEngine::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock guard(queueLock_);
            queueChanged_.wait(guard, [this] { return stopping_ || (!jobs_.empty() && !busy_) || watching_; });
            // A cancelled search running on its caller's thread: its caller cannot repeat the
            // interrupt (see search), so the idle worker does, until that search has ended.
            if (watching_ && !stopping_) {
                const std::optional<std::uint64_t> watched = runningHere_;
                while (watching_ && runningHere_ == watched) {
                    guard.unlock();
                    if (watched) interruptIfRunning(*watched);
                    guard.lock();
                    queueChanged_.wait_for(guard, reinterruptInterval);
                }
                watching_ = false;
                continue;
            }
            if (jobs_.empty()) return;
            job = takeNextJob();
            if (stopping_) {
                guard.unlock();
                takeMark(job.token);
                job.result.set_value(Outcome{.page = {}, .error = {}, .cancelled = true, .other = {}});
                continue;
            }
            busy_ = true;
        }
        Outcome outcome;
        try {
            outcome = execute(job);
        } catch (const GaveWay&) {
            // Back to the front of the assistants' turn: the owner's searches waiting go first.
            {
                std::lock_guard guard(queueLock_);
                busy_ = false;
                const auto firstAssistant = std::find_if(jobs_.begin(), jobs_.end(), [](const Job& waiting) {
                    return waiting.priority == SearchPriority::assistant;
                });
                jobs_.insert(firstAssistant, std::move(job));
            }
            continue;
        }
        {
            std::lock_guard guard(queueLock_);
            busy_ = false;
        }
        job.result.set_value(std::move(outcome));
    }
}

Statement& SearchEngine::preparedStatement(const std::string& sql) {
    const auto kept = std::find_if(statements_.begin(), statements_.end(),
                                   [&](const Statement& statement) { return statement.sql() == sql; });
    if (kept != statements_.end()) {
        std::rotate(kept, kept + 1, statements_.end());
        return statements_.back();
    }
    Statement prepared = connection_.prepare(sql);
    if (statements_.size() >= keptStatements) statements_.erase(statements_.begin());
    statements_.push_back(std::move(prepared));
    return statements_.back();
}

bool SearchEngine::indexKnownCurrent() {
    if (indexCurrent_) return true;
    try {
        indexCurrent_ = indexIsCurrent(connection_);
    } catch (const SQLiteError&) {
        // An archive whose marks cannot be read is searched as it is; the search itself says
        // what is wrong with it.
        return true;
    }
    return indexCurrent_;
}

SearchPage SearchEngine::run(const Job& job) {
    const SearchQuery& query = *job.query;
    std::int64_t offset = job.offset;
    std::int64_t limit = job.limit;
    const std::uint64_t token = job.token;
    const auto start = std::chrono::steady_clock::now();
    limit = std::min(limit, maximumLimit);
    offset = std::max<std::int64_t>(offset, 0);

    // Full text is read in the index's rank order and only as far as the page needs (see
    // SearchSQL::rankOrdered); the window is then cut here, in the statement's full order.
    const std::optional<std::string> expression = query.ftsExpression();
    const bool inRankOrder = expression.has_value();
    const bool mayBeIncomplete = inRankOrder && !indexKnownCurrent();
    const bool onlyOlderVersionsDrop = !query.hasFilters() && query.excludedChatIDs.empty() && !query.excludesUnfiled;
    // The rows up to the end of the window and the one after it, which tells whether more follow.
    const std::int64_t needed = offset > std::numeric_limits<std::int64_t>::max() - limit - 1
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : offset + limit + 1;
    std::function<void()> willStep;
    std::function<void(SearchSQL&)> rewriter;
    {
        std::lock_guard guard(lock_);
        willStep = willStep_;
        rewriter = rewriter_;
    }

    // A term with few enough matches is ranked by SQLite's limited sort, which keeps only the
    // best rows and works each score out once; its read is complete unless the page's last
    // group of equal rank reaches the sort's limit, when it is read again whole. A term with
    // more matches is ranked by the index's own sort, whose cost does not grow with the page.
    std::int64_t matches = 0;
    std::int64_t best = -1;
    const auto prepared = [this](const SearchSQL& text) -> Statement& {
        Statement& statement = preparedStatement(text.sql);
        const std::vector<SQLiteBindable> bindings(text.bindings.begin(), text.bindings.end());
        statement.bind(bindings);
        return statement;
    };
    const auto statementFor = [&](std::int64_t bound) {
        SearchSQL text = inRankOrder ? *SearchSQL::rankOrdered(query, bound) : SearchSQL(query, limit + 1, offset);
        if (rewriter) rewriter(text);
        return text;
    };

    Statement* statement = nullptr;
    try {
        if (inRankOrder) {
            Statement& counting = preparedStatement(
                "SELECT count(*) AS matches FROM (SELECT 1 FROM message_fts WHERE message_fts MATCH ? LIMIT ?)");
            counting.bind(*expression, fewMatches + 1);
            const auto counted = counting.step();
            matches = counted ? counted->int64("matches").value_or(0) : 0;
            counting.reset();
            // Room beyond the rows needed for the rows the statement drops and for the rest of
            // the page's last group of equal rank: filters may drop many, so four times; where
            // only older versions drop out, twice, since a smaller sort costs less to keep.
            if (matches <= fewMatches) best = std::min(needed, fewMatches) * (onlyOlderVersionsDrop ? 2 : 4);
        }
        statement = &prepared(statementFor(best));
    } catch (const SQLiteError&) {
        // A failure that comes after the cancellation is still a cancellation to the caller.
        if (takeMark(token)) throw CancellationError();
        throw;
    }

    {
        std::lock_guard guard(lock_);
        if (cancelledTokens_.erase(token) > 0) throw CancellationError();
        runningToken_ = token;
        runningPriority_ = job.priority;
    }
    // From here on every way out clears the running token and the token's mark.
    struct Finish {
        SearchEngine& engine;
        std::uint64_t token;
        ~Finish() {
            std::lock_guard guard(engine.lock_);
            if (engine.runningToken_ == token) engine.runningToken_.reset();
            engine.cancelledTokens_.erase(token);
            engine.givingWayTokens_.erase(token);
        }
    } finish{*this, token};
    // Leaves the running state and says why it should stop, as one step: a cancellation
    // throws CancellationError, a request to give way throws GaveWay.
    const auto stopRunning = [this, token] {
        std::lock_guard guard(lock_);
        runningToken_.reset();
        if (cancelledTokens_.erase(token) > 0) throw CancellationError();
        if (givingWayTokens_.erase(token) > 0) throw GaveWay{};
    };
    const auto isMarked = [this, token] {
        std::lock_guard guard(lock_);
        return cancelledTokens_.contains(token) || givingWayTokens_.contains(token);
    };

    // The hits read so far, without their snippets, and each one's place in the statement's
    // full order (best rank first, then newest, then highest id), read once per row rather
    // than once per comparison.
    struct Key {
        double rank;
        double date;
        std::int64_t messageID;
    };
    std::vector<SearchHit> hits;
    std::vector<Key> keys;
    // Room for a page's rows; a deeper or larger page grows it.
    hits.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(needed, 0, 2 * pageSize)));
    // Where the rows hold each column a hit reads, found from the first row read.
    std::optional<SearchHit::Columns> columns;
    // Steps the statement into `hits`; true when it stopped at a row of worse rank than the
    // page's last group, which the hits then hold whole.
    const auto read = [&](Statement& stepping) {
        try {
            // Row by row, so that a cancellation whose interrupt found no statement active yet
            // still stops a statement that produces rows.
            double lastRank = 0;
            Row row;
            while (stepping.step(row)) {
                if (!columns) columns.emplace(row);
                const double rank = inRankOrder ? rankOf(row, columns->rank) : 0;
                // Past the rows needed, only the rest of the last rank's group still counts.
                if (inRankOrder && static_cast<std::int64_t>(hits.size()) >= needed && rank != lastRank) {
                    stepping.reset();
                    return true;
                }
                lastRank = rank;
                if (inRankOrder) {
                    keys.push_back({rank, row.realAt(columns->date).value_or(0), row.int64At(columns->messageID).value_or(0)});
                }
                hits.push_back(SearchHit::read(row, *columns));
                if (isMarked()) {
                    stepping.reset();
                    stopRunning();
                }
            }
            stepping.reset();
        } catch (const SQLiteError& error) {
            stepping.reset();
            stopRunning();
            if (error.isInterrupted()) throw CancellationError();
            throw;
        }
        return false;
    };

    if (willStep) willStep();

    // A row of worse rank than the last group shows that the limited sort held that group
    // whole; without one, only a sort that held every match did.
    if (!read(*statement) && best >= 0 && matches > best) {
        if (isMarked()) stopRunning();
        hits.clear();
        keys.clear();
        columns.reset();
        try {
            statement = &prepared(statementFor(-1));
        } catch (const SQLiteError&) {
            stopRunning();
            throw;
        }
        read(*statement);
    }
    stopRunning();

    // The hits in the statement's full order.
    std::vector<std::size_t> order(hits.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::size_t skipped = 0;
    if (inRankOrder) {
        std::stable_sort(order.begin(), order.end(), [&keys](std::size_t leftRow, std::size_t rightRow) {
            const Key& left = keys[leftRow];
            const Key& right = keys[rightRow];
            if (left.rank != right.rank) return left.rank < right.rank;
            if (left.date != right.date) return left.date > right.date;
            return left.messageID > right.messageID;
        });
        skipped = static_cast<std::size_t>(std::min<std::int64_t>(offset, static_cast<std::int64_t>(hits.size())));
    }

    std::vector<FTSQuerySanitizer::HighlightTerm> terms;
    if (inRankOrder) terms = FTSQuerySanitizer::highlightTerms(query.freeText);

    SearchPage page;
    page.query = query;
    page.offset = offset;
    const std::size_t available = hits.size() - skipped;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(limit, static_cast<std::int64_t>(available)));
    page.hits.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        page.hits.push_back(std::move(hits[order[skipped + i]]));
        page.hits.back().makeSnippet(terms);
    }
    page.hasMore = available > wanted;
    page.mayBeIncomplete = mayBeIncomplete;
    page.elapsed = std::chrono::steady_clock::now() - start;
    return page;
}

}  // namespace cobaltmere::search
