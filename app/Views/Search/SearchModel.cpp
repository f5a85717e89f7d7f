/*
 * Turns typed text into searches and their outcomes into the fields a results view reads. submit
 * keeps the text and its searcher and starts the timer; when that fires, or at once from refresh
 * and loadMore, run hands the searcher to the executor and later applies the page or the error.
 * Outdated work is handled twice: the stop token asks a running searcher to end, and the sequence
 * number drops its result if one arrives anyway. groups, footerText and issueText work out their
 * answers from the held fields on each call.
 */
#include "Views/Search/SearchModel.h"

#include "Archive/Search/CancellationError.h"
#include "Archive/Search/FullTextRow.h"
#include "Logging/Log.h"

#include <unicode/listformatter.h>
#include <unicode/locid.h>

#include <QLocale>

#include <cmath>
#include <map>

namespace cobaltmere::app {

namespace {

const logging::Logger& searchLog() {
    static const logging::Logger log("search");
    return log;
}

// Rethrowing is the way to learn the type behind an exception_ptr. The pointer must not be null;
// run asks only after a failed result.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const search::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Joins the items by the list rules of ICU's default locale. If ICU cannot make the formatter or
// format the list, the items are joined with plain commas instead.
QString joinedAsList(const std::vector<QString>& items) {
    std::vector<icu::UnicodeString> pieces;
    for (const QString& item : items) {
        // QString and ICU both hold UTF-16 in 16-bit units, so the cast changes no text and the
        // size counts the same units.
        pieces.emplace_back(reinterpret_cast<const UChar*>(item.utf16()), static_cast<int32_t>(item.size()));
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::ListFormatter> formatter(icu::ListFormatter::createInstance(icu::Locale::getDefault(), status));
    icu::UnicodeString joined;
    if (U_SUCCESS(status) && formatter) {
        formatter->format(pieces.data(), static_cast<int32_t>(pieces.size()), joined, status);
    }
    if (U_FAILURE(status) || !formatter) {
        QStringList plain;
        for (const QString& item : items) plain << item;
        return plain.join(QStringLiteral(", "));
    }
    return QString(reinterpret_cast<const QChar*>(joined.getBuffer()), joined.length());
}

}  // namespace

SearchModel::SearchModel(std::chrono::milliseconds debounce, ReadExecutor& executor, QObject* parent)
    : QObject(parent), debounce_(debounce), executor_(executor) {
    debounceTimer_.setSingleShot(true);
    debounceTimer_.setTimerType(Qt::PreciseTimer);
    connect(&debounceTimer_, &QTimer::timeout, this, [this] {
        // The searcher is moved to a local and the member reset, because a moved-from
        // std::function has no specified content and must not be taken for a waiting one.
        Searcher searcher = std::move(waitingSearcher_);
        waitingSearcher_ = {};
        run(pendingText_, 0, std::move(searcher));
    });
}

SearchModel::~SearchModel() {
    // This only asks a running search to end; nothing here waits for it.
    stop_.request_stop();
}

// An empty `{}` takes its type from the field, so assign(error_, {}) compares with and stores an
// empty optional. The result tells the caller whether there is a change to emit.
template <typename T>
bool SearchModel::assign(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

// Leaves isSearching_ alone: submit and refresh, which call this, settle it right afterwards.
void SearchModel::cancelRunning() {
    debounceTimer_.stop();
    waitingSearcher_ = {};
    stop_.request_stop();
    // A result still on its way belongs to an older sequence and is dropped when it arrives.
    ++sequence_;
}

void SearchModel::submit(const std::string& text, Searcher searcher) {
    const std::string trimmed = QString::fromStdString(text).trimmed().toStdString();
    // Compared after trimming, so "cat " after "cat" neither restarts the debounce nor cancels the
    // search. A text whose search failed also returns here when submitted again; refresh is what
    // reruns it.
    if (trimmed == pendingText_) return;
    pendingText_ = trimmed;
    cancelRunning();
    if (trimmed.empty()) {
        clear();
        return;
    }
    // The flag is already on during the debounce, which keeps loadMore from fetching a page of the
    // old text while a new one waits.
    if (assign(isSearching_, true)) emit changed();
    waitingSearcher_ = std::move(searcher);
    // With a debounce of 200 ms, texts submitted at 0, 100 and 150 ms lead to one search, at 350
    // ms, for the last of them.
    debounceTimer_.start(debounce_);
}

void SearchModel::loadMore(Searcher searcher) {
    if (!hasMore_ || isSearching_ || appliedText_.empty()) return;
    isSearching_ = true;
    emit changed();
    // The number of held hits is the next offset: after 500 hits the page from 500 is asked for.
    // It uses the applied text, the one those hits belong to.
    run(appliedText_, static_cast<std::int64_t>(hits_.size()), std::move(searcher));
}

void SearchModel::refresh(Searcher searcher) {
    if (pendingText_.empty()) return;
    // Without this a submit still in its debounce would start a second search for the same text
    // when the timer fires.
    cancelRunning();
    if (assign(isSearching_, true)) emit changed();
    run(pendingText_, 0, std::move(searcher));
}

// Stops no search by itself. submit calls cancelRunning first, so that no late page fills the
// fields again; however many fields change, `changed` goes out once.
void SearchModel::clear() {
    bool moved = false;
    moved |= assign(hits_, {});
    moved |= assign(hasMore_, false);
    moved |= assign(mayBeIncomplete_, false);
    moved |= assign(elapsed_, std::chrono::nanoseconds{0});
    moved |= assign(query_, {});
    moved |= assign(appliedText_, {});
    moved |= assign(error_, {});
    moved |= assign(isSearching_, false);
    if (moved) emit changed();
}

void SearchModel::run(std::string text, std::int64_t offset, Searcher searcher) {
    ++issuedQueries_;
    emit changed();
    // A stop source stays stopped once asked, so each run needs a new one. The worker holds its
    // own token, which stays tied to the source it came from.
    stop_ = std::stop_source();
    // Together with the step in cancelRunning, a refresh during search 4 moves the number to 5 and
    // then 6, and the result carrying 4 no longer matches.
    const std::uint64_t sequence = ++sequence_;
    const std::stop_token stop = stop_.get_token();
    runRead<search::SearchPage>(
        this,
        [text, offset, stop, searcher = std::move(searcher)]() -> search::SearchPage {
            // An empty searcher counts as a cancellation, so it shows no error to the owner.
            if (!searcher || stop.stop_requested()) throw search::CancellationError();
            return searcher(text, offset, stop);
        },
        [this, sequence, text, offset](ReadResult<search::SearchPage> result) {
            // Only the newest search applies, whether it found something or failed.
            if (sequence != sequence_) return;
            if (!result.succeeded()) {
                // A cancelled search, or one whose reader the host closed or replaced, is not a
                // failure: the host's next generation runs the search again.
                if (isCancellation(result.error) || isSupersededReadError(result.error)) return;
                const std::string reason = readErrorText(result.error);
                searchLog().error("search failed: {}", {logging::publicArgument(reason)});
                // The hits and the applied text stay as they were, so earlier results remain
                // beside the error until a search succeeds or clear is called.
                error_ = QStringLiteral("The search could not run (") + QString::fromStdString(reason) + QStringLiteral(").");
                isSearching_ = false;
                emit changed();
                return;
            }
            search::SearchPage& page = *result.value;
            // Offset 0 is a first page and replaces the list; a later page is added behind the
            // hits it continues.
            if (offset == 0) {
                hits_ = std::move(page.hits);
            } else {
                hits_.insert(hits_.end(), std::make_move_iterator(page.hits.begin()), std::make_move_iterator(page.hits.end()));
            }
            hasMore_ = page.hasMore;
            mayBeIncomplete_ = page.mayBeIncomplete;
            elapsed_ = page.elapsed;
            query_ = std::move(page.query);
            appliedText_ = text;
            error_.reset();
            isSearching_ = false;
            emit changed();
        },
        executor_);
}

std::optional<archive::ConversationSummary> SearchModel::conversation(std::optional<std::int64_t> chatID,
                                                                      const std::vector<archive::ConversationSummary>& list) {
    for (const archive::ConversationSummary& summary : list) {
        // Without a chat only the unfiled summary fits; with one, the unfiled summary is passed
        // over even if it lists that chat.
        if (!chatID) {
            if (summary.id == archive::ConversationSummary::unfiledID) return summary;
        } else if (summary.id != archive::ConversationSummary::unfiledID &&
                   std::find(summary.chatIDs.begin(), summary.chatIDs.end(), *chatID) != summary.chatIDs.end()) {
            return summary;
        }
    }
    return std::nullopt;
}

std::vector<SearchResultGroup> SearchModel::groups(const std::vector<archive::ConversationSummary>& conversations) const {
    // The maps point into `conversations`, which is enough because they end with this call; the
    // groups get copies.
    std::map<std::int64_t, const archive::ConversationSummary*> byChat;
    std::map<std::int64_t, const archive::ConversationSummary*> byID;
    const archive::ConversationSummary* unfiled = nullptr;
    for (const archive::ConversationSummary& summary : conversations) {
        if (summary.id == archive::ConversationSummary::unfiledID) {
            if (!unfiled) unfiled = &summary;
            continue;
        }
        for (std::int64_t chat : summary.chatIDs) byChat[chat] = &summary;
        byID.emplace(summary.id, &summary);
    }
    std::vector<SearchResultGroup> result;
    std::map<std::int64_t, std::size_t> position;
    for (const search::SearchHit& hit : hits_) {
        std::int64_t key = archive::ConversationSummary::unfiledID;
        if (hit.chatID) {
            const auto found = byChat.find(*hit.chatID);
            // Chats of one conversation share a key: if conversation 3 holds chats 7 and 9, hits
            // from both land in group 3.
            key = found != byChat.end() ? found->second->id : *hit.chatID;
        }
        // emplace leaves an existing entry alone, so `at` gives the group's index either way.
        // Groups thus keep the order in which their first hits appear in hits_.
        auto [at, inserted] = position.emplace(key, result.size());
        if (inserted) {
            SearchResultGroup group;
            group.id = key;
            if (key == archive::ConversationSummary::unfiledID) {
                if (unfiled) group.conversation = *unfiled;
            } else if (const auto found = byID.find(key); found != byID.end()) {
                group.conversation = *found->second;
            }
            result.push_back(std::move(group));
        }
        result[at->second].hits.push_back(hit);
    }
    return result;
}

QString SearchModel::footerText() const {
    const auto count = static_cast<qlonglong>(hits_.size());
    QString text = QLocale().toString(count);
    if (hasMore_) text += QLatin1Char('+');
    // The singular needs exactly one hit and no further page: one hit with more to load reads "1+
    // results".
    text += (count == 1 && !hasMore_) ? QStringLiteral(" result") : QStringLiteral(" results");
    const double milliseconds = std::chrono::duration<double, std::milli>(elapsed_).count();
    text += QStringLiteral(" \u00B7 ") + QString::number(static_cast<qlonglong>(std::llround(milliseconds))) +
            QStringLiteral(" ms");
    return text;
}

std::optional<QString> SearchModel::issueText() const {
    // No query is held before the first page is applied or after clear, so there is nothing to
    // report.
    if (!query_) return std::nullopt;
    std::vector<QString> items;
    for (const search::SearchQuery::Issue& issue : query_->issues) {
        // Issues of other kinds are left out of the sentence.
        if (issue.kind != search::SearchQuery::Issue::Kind::invalidValue) continue;
        items.push_back(QString::fromUtf8(search::rawValue(issue.key).data()) + QLatin1Char(':') +
                        QString::fromStdString(issue.value));
    }
    QStringList sentences;
    if (!items.empty()) {
        sentences << QStringLiteral("Ignored ") + joinedAsList(items) + QStringLiteral(", which the search does not understand.");
    }
    if (mayBeIncomplete_) {
        sentences << QString::fromUtf8(search::oldIndexNotice.data(), static_cast<qsizetype>(search::oldIndexNotice.size()));
    }
    if (sentences.isEmpty()) return std::nullopt;
    return sentences.join(QLatin1Char(' '));
}

}  // namespace cobaltmere::app
