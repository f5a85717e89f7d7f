#pragma once

#include "Archive/Reader/ReaderModels.h"
#include "Archive/Search/SearchHit.h"
#include "Support/BackgroundRead.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace cobaltmere::app {

// One conversation's hits in the results list.
struct SearchResultGroup {
    // The listed conversation's id; -1 for hits in no chat; the raw chat id when no listed
    // conversation holds the chat.
    std::int64_t id = 0;
    std::optional<archive::ConversationSummary> conversation;
    std::vector<search::SearchHit> hits;
};

// The state of one search screen: debounces the owner's typing, runs one search at a time off
// the GUI thread, keeps only the newest outcome, loads further pages on request and words the
// footer and the line about ignored filters. It knows nothing of how a search runs: each call
// that searches is handed a searcher. GUI thread only; `changed` is emitted once per change of
// any field (setting a field to the value it holds emits nothing).
class SearchModel final : public QObject {
    Q_OBJECT
public:
    // Runs on a worker: the page of `text` from `offset`. Throws search::CancellationError when
    // `stop` is requested (or when there is no reader to search), any other error on failure.
    using Searcher = std::function<search::SearchPage(const std::string& text, std::int64_t offset, std::stop_token stop)>;

    // `executor` must outlive the model.
    explicit SearchModel(std::chrono::milliseconds debounce, ReadExecutor& executor = ReadExecutor::pool(),
                         QObject* parent = nullptr);
    ~SearchModel() override;

    const std::vector<search::SearchHit>& hits() const { return hits_; }
    bool hasMore() const { return hasMore_; }
    std::chrono::nanoseconds elapsed() const { return elapsed_; }
    const std::optional<search::SearchQuery>& query() const { return query_; }
    const std::string& appliedText() const { return appliedText_; }
    bool isSearching() const { return isSearching_; }
    const std::optional<QString>& error() const { return error_; }
    std::int64_t issuedQueries() const { return issuedQueries_; }
    const std::string& pendingText() const { return pendingText_; }
    std::chrono::milliseconds debounce() const { return debounce_; }

    // Asks for the results of a query text (trimmed); an equal pending text changes nothing, an
    // empty one cancels and clears. The search starts once the text has stayed for the debounce.
    void submit(const std::string& text, Searcher searcher);
    // The next page of the applied text, appended: only with more to load, nothing searching
    // and something applied.
    void loadMore(Searcher searcher);
    // The pending text again from its first page, at once; the hits are replaced when it ends.
    void refresh(Searcher searcher);
    // Forgets every result (not the pending text or the count of searches).
    void clear();

    // The held hits by conversation, groups in order of their best hit.
    std::vector<SearchResultGroup> groups(const std::vector<archive::ConversationSummary>& conversations) const;
    // The listed conversation of a chat (or the unfiled one for no chat).
    static std::optional<archive::ConversationSummary> conversation(std::optional<std::int64_t> chatID,
                                                                    const std::vector<archive::ConversationSummary>& list);
    // "1 result · 3 ms", "500+ results · 48 ms".
    QString footerText() const;
    // "Ignored size:abc, which the search does not understand.", and search::oldIndexNotice
    // while the results came from an index that waits for its rebuild; none when neither.
    std::optional<QString> issueText() const;

signals:
    void changed();

private:
    void run(std::string text, std::int64_t offset, Searcher searcher);
    void cancelRunning();
    template <typename T>
    bool assign(T& field, T value);

    const std::chrono::milliseconds debounce_;
    ReadExecutor& executor_;
    QTimer debounceTimer_;
    Searcher waitingSearcher_;
    std::stop_source stop_;
    std::uint64_t sequence_ = 0;

    std::vector<search::SearchHit> hits_;
    bool hasMore_ = false;
    bool mayBeIncomplete_ = false;
    std::chrono::nanoseconds elapsed_{0};
    std::optional<search::SearchQuery> query_;
    std::string appliedText_;
    bool isSearching_ = false;
    std::optional<QString> error_;
    std::int64_t issuedQueries_ = 0;
    std::string pendingText_;
};

}  // namespace cobaltmere::app
