/*
 * Keeps a sliding window of one conversation's messages together with the rows laid out from them,
 * and moves it with reads that run on an executor and end in callbacks here. Opening, reloading
 * and jumping take a new replaceSequence_ and swap in a whole window through replace. Paging takes
 * no number of its own: it merges a page into the current window and lays the result out in a
 * second executor step. Callbacks compare the counters they captured with the live ones before
 * they apply a window. Changes go in the order messages, rows, flags, and a scroll is requested
 * once the rows it may name are in place.
 */
#include "Views/Transcript/TranscriptLoader.h"

#include "Logging/Log.h"
#include "Views/Transcript/DayCalendar.h"

#include <QGuiApplication>
#include <QScreen>

#include <unicode/calendar.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace cobaltmere::app {

using archive::TranscriptAnchor;
using archive::TranscriptDirection;
using archive::TranscriptMessage;
using archive::TranscriptWindow;
using Placement = TranscriptLoader::ScrollRequest::Placement;

namespace {

// A function-local static is built at the first call, and only once even when several threads
// reach it together.
const logging::Logger& transcriptLog() {
    static const logging::Logger log("transcript");
    return log;
}

QString failureText(const std::exception_ptr& failure) {
    return QStringLiteral("This conversation could not be read from the archive (") +
           QString::fromStdString(readErrorText(failure)) + QStringLiteral(").");
}

// The constructor stores this function rather than its result, so each read asks again and counts
// a screen connected since the last one.
std::vector<double> guiScreenScales() {
    std::vector<double> scales;
    for (const QScreen* screen : QGuiApplication::screens()) scales.push_back(screen->devicePixelRatio());
    return scales;
}

// Keeps chatIDs_ from ever being empty: a conversation with id 7 that lists no chats reads chat 7.
std::vector<std::int64_t> chatsOf(const archive::ConversationSummary& conversation) {
    if (conversation.chatIDs.empty()) return {conversation.id};
    return conversation.chatIDs;
}

}  // namespace

// The executor is held by reference and must outlive the loader. Loading starts out true, so the
// first open emits no isLoadingChanged.
TranscriptLoader::TranscriptLoader(const archive::ConversationSummary& conversation, ReadExecutor& executor,
                                   QObject* parent)
    : QObject(parent),
      chatIDs_(chatsOf(conversation)),
      isGroup_(conversation.isGroup),
      executor_(executor),
      screenScales_(guiScreenScales),
      calendars_(DayCalendar::current) {}

TranscriptLoader::~TranscriptLoader() = default;

// ---- State -------------------------------------------------------------------------------

void TranscriptLoader::setSelectedMessageID(std::optional<std::int64_t> messageID) {
    if (selectedMessageID_ == messageID) return;
    selectedMessageID_ = messageID;
    emit selectedMessageIDChanged();
}

void TranscriptLoader::setMessages(std::vector<TranscriptMessage> messages) {
    // Counted before the equality test, so replacing the window with an identical one still
    // retires a page that is in flight.
    ++windowGeneration_;
    if (messages_ == messages) return;
    messages_ = std::move(messages);
    emit messagesChanged();
}

void TranscriptLoader::setItems(std::vector<TranscriptItem> items) {
    if (items_ == items) return;
    items_ = std::move(items);
    emit itemsChanged();
}

void TranscriptLoader::setFlags(bool hasMoreBefore, bool hasMoreAfter) {
    // The flags change one after the other: a directly connected slot on hasMoreBeforeChanged
    // still sees the old hasMoreAfter_.
    if (hasMoreBefore_ != hasMoreBefore) {
        hasMoreBefore_ = hasMoreBefore;
        emit hasMoreBeforeChanged();
    }
    if (hasMoreAfter_ != hasMoreAfter) {
        hasMoreAfter_ = hasMoreAfter;
        emit hasMoreAfterChanged();
    }
}

void TranscriptLoader::setLoading(bool loading) {
    if (isLoading_ == loading) return;
    isLoading_ = loading;
    emit isLoadingChanged();
}

void TranscriptLoader::setPaging(bool paging) {
    if (isPaging_ == paging) return;
    isPaging_ = paging;
    emit isPagingChanged();
}

void TranscriptLoader::setError(std::optional<QString> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    emit errorChanged();
}

void TranscriptLoader::setDateRange(std::optional<archive::ArchiveReader::DateRange> range) {
    if (dateRange_ == range) return;
    dateRange_ = range;
    emit dateRangeChanged();
}

// Copies the accepted messages in their order. messages_ keeps the hidden ones too, so changing or
// removing the filter needs no read.
std::vector<TranscriptMessage> TranscriptLoader::shown(const std::vector<TranscriptMessage>& messages) const {
    if (!shownFilter_) return messages;
    std::vector<TranscriptMessage> kept;
    for (const TranscriptMessage& message : messages)
        if (shownFilter_(message.id)) kept.push_back(message);
    return kept;
}

std::vector<TranscriptItem> TranscriptLoader::layOut(const std::vector<TranscriptMessage>& shownMessages,
                                                     bool hasMoreBefore) const {
    const std::unique_ptr<icu::Calendar> calendar = calendars_();
    // The third argument is true when nothing older lies before these messages, so the builder
    // knows that they begin the conversation.
    return TranscriptLayoutBuilder::items(shownMessages, isGroup_, !hasMoreBefore, *calendar);
}

void TranscriptLoader::replace(std::vector<TranscriptMessage> messages, bool hasMoreBefore, bool hasMoreAfter) {
    // The rows are built first because setMessages takes the messages by move. During
    // messagesChanged a directly connected slot sees the new messages beside the old rows and
    // flags.
    std::vector<TranscriptItem> rows = layOut(shown(messages), hasMoreBefore);
    setMessages(std::move(messages));
    setItems(std::move(rows));
    setFlags(hasMoreBefore, hasMoreAfter);
}

void TranscriptLoader::replace(WindowRead read) {
    TranscriptWindow& window = read.window;
    // Rows fit only the filter they were built under. If the read began at filter generation 4 and
    // the loader is now at 5, the worker's rows are discarded and built again here. The messages
    // were read unfiltered, so they remain usable.
    if (!read.isLaidOut || read.filterGeneration != filterGeneration_)
        return replace(std::move(window.messages), window.hasMoreBefore, window.hasMoreAfter);
    setMessages(std::move(window.messages));
    setItems(std::move(read.items));
    setFlags(window.hasMoreBefore, window.hasMoreAfter);
}

void TranscriptLoader::logFailure(const char* format, const Failure& failure) {
    if (!failure || isSupersededReadError(failure)) return;
    transcriptLog().error(format, {logging::publicArgument(readErrorText(failure))});
}

void TranscriptLoader::endLoading(std::uint64_t sequence, const Failure& failure) {
    // Without a loading state nothing happens, not even to the error text, so a jump that fails in
    // an open transcript is only logged. If an open takes number 1 and a jump takes 2, the open
    // ends as dropped, and the jump passes this test with 2 and ends the loading.
    if (!isLoading_ || sequence != replaceSequence_) return;
    setError(failure ? std::optional(failureText(failure)) : std::nullopt);
    setLoading(false);
}

// ---- Scroll requests, flashes and places --------------------------------------------------

void TranscriptLoader::requestScroll(const std::string& itemID, Placement placement) {
    // Scrolls, kept places and flashes share this counter, so a scroll with token 7 is followed by
    // a flash with token 8.
    ++scrollToken_;
    scrollRequest_ = ScrollRequest{itemID, placement, scrollToken_, true};
    emit scrollRequestChanged();
}

void TranscriptLoader::keepPlace(const std::optional<std::pair<std::string, Placement>>& place) {
    if (!place) return;
    const auto found = std::find_if(items_.begin(), items_.end(), [&](const TranscriptItem& item) { return item.id == place->first; });
    // The row can be gone after trimming or a filter change. The previous scroll request then
    // stands and no signal is sent.
    if (found == items_.end()) return;
    ++scrollToken_;
    scrollRequest_ = ScrollRequest{place->first, place->second, scrollToken_, false};
    emit scrollRequestChanged();
}

void TranscriptLoader::flashMessage(std::int64_t messageID) {
    ++scrollToken_;
    flash_ = Flash{messageID, scrollToken_};
    emit flashChanged();
}

std::optional<std::string> TranscriptLoader::topRowID() const {
    if (visibleItemIDs_.empty()) return std::nullopt;
    const auto isVisible = [&](std::string_view id) {
        return std::find(visibleItemIDs_.begin(), visibleItemIDs_.end(), id) != visibleItemIDs_.end();
    };
    // Walks the rows rather than visibleItemIDs_, so the result follows transcript order whatever
    // order the list wrote its ids in. Visible ids that no longer belong to a row match nothing.
    for (const TranscriptItem& item : items_)
        if (isVisible(item.id)) return item.id;
    if (items_.empty()) return std::nullopt;
    if (isVisible(olderPageRowID)) return items_.front().id;
    if (isVisible(newerPageRowID)) return items_.back().id;
    return std::nullopt;
}

std::optional<std::int64_t> TranscriptLoader::topMessageID() const {
    const std::optional<std::string> top = topRowID();
    if (!top) return std::nullopt;
    auto row = std::find_if(items_.begin(), items_.end(), [&](const TranscriptItem& item) { return item.id == *top; });
    // Rows without a message are skipped downwards only. If no message row follows the top row,
    // the result is empty even when messages lie above it.
    for (; row != items_.end(); ++row)
        if (const auto* message = row->message()) return message->message.id;
    return std::nullopt;
}

std::optional<std::pair<std::string, Placement>> TranscriptLoader::placeToKeep(bool atOlderEnd) const {
    if (items_.empty()) return std::nullopt;
    // Only rows near the end where the page arrives qualify, because a full window is trimmed at
    // the other end. With 120 rows, paging older considers rows 0 to 49 and paging newer rows 70
    // to 119; a shorter list counts as a whole.
    const std::size_t candidates = std::min(items_.size(), keptPlaceRows);
    const auto first = atOlderEnd ? items_.begin() : items_.end() - static_cast<std::ptrdiff_t>(candidates);
    const auto last = first + static_cast<std::ptrdiff_t>(candidates);
    if (const std::optional<std::string> top = topRowID()) {
        if (std::any_of(first, last, [&](const TranscriptItem& item) { return item.id == *top; }))
            return std::pair{*top, Placement::top};
    }
    // The top row is unknown or too far from the page, so the row next to the incoming page is
    // held instead. In the example of 120 rows, paging newer with row 30 on top keeps row 119 at
    // the bottom edge.
    if (atOlderEnd) return std::pair{items_.front().id, Placement::top};
    return std::pair{items_.back().id, Placement::bottom};
}

// ---- Reading -------------------------------------------------------------------------------

void TranscriptLoader::read(const TranscriptAnchor& anchor, TranscriptDirection direction, bool layOut,
                            std::function<void(ReadResult<WindowRead>)> then) {
    // Requires a source, which is dereferenced on the next line. All that the worker needs is
    // copied here; its closure does not capture the loader, so a later open or filter change
    // cannot alter a read under way, and the shared pointer keeps the source alive until it ends.
    SourcePointer source = source_;
    std::shared_ptr<InlineMediaWarmer> warmer = warmers_ ? warmers_(source->root()) : nullptr;
    const std::vector<double> scales = screenScales_ ? screenScales_() : std::vector<double>{};
    const int pixels = TranscriptWarmup::inlineMediaPixels(scales);
    const TranscriptWarmup::Landing landing = TranscriptWarmup::landing(anchor, direction);
    // A shared pointer keeps the closure that captures it copyable, which a unique one would not.
    // Left null, it tells the worker that no rows are wanted.
    std::shared_ptr<const icu::Calendar> calendar;
    if (layOut) calendar = calendars_();
    runRead<WindowRead>(
        this,
        [source, warmer, chats = chatIDs_, anchor, direction, pixels, landing, calendar, filter = shownFilter_,
         filterGeneration = filterGeneration_, isGroup = isGroup_] {
            WindowRead read;
            read.window = source->transcriptWindow(chats, anchor, direction, windowSize);
            // Warming covers the whole window as read, including messages that the filter is about
            // to hide from the rows.
            if (warmer) {
                warmer->prefetchSizes(TranscriptWarmup::sizeList(read.window));
                warmer->prewarm(TranscriptWarmup::warmList(read.window, landing), pixels, TranscriptWarmup::budget);
            }
            if (calendar) {
                std::vector<TranscriptMessage> shownMessages;
                if (filter) {
                    for (const TranscriptMessage& message : read.window.messages)
                        if (filter(message.id)) shownMessages.push_back(message);
                }
                // Without a filter the span views the window's own messages, which saves a copy.
                // Both vectors it may point at outlive the layout call below.
                const std::span<const TranscriptMessage> laidOut = filter ? std::span<const TranscriptMessage>(shownMessages)
                                                                          : std::span<const TranscriptMessage>(read.window.messages);
                read.items = TranscriptLayoutBuilder::items(laidOut, isGroup, !read.window.hasMoreBefore, *calendar);
                // This is the generation captured when the read began, not the live one. replace
                // compares the two to decide whether the rows still fit.
                read.filterGeneration = filterGeneration;
                read.isLaidOut = true;
            }
            return read;
        },
        std::move(then), executor_);
}

bool TranscriptLoader::turnFilterOffFor(std::int64_t messageID) {
    // False also when no filter is set or when the filter accepts the message, so callers lay out
    // again only when something was really hidden.
    if (!shownFilter_ || shownFilter_(messageID)) return false;
    shownFilter_ = nullptr;
    // The new generation is what makes replace reject rows a worker built under the old filter. A
    // caller that does not go through replace has to lay out the rows itself, as jump does for a
    // loaded message.
    ++filterGeneration_;
    emit filterTurnedOff();
    return true;
}

void TranscriptLoader::loadAround(std::uint64_t sequence, const TranscriptAnchor& anchor,
                                  std::optional<std::int64_t> select, bool flash, std::function<void(ReadEnd)> then) {
    read(anchor, TranscriptDirection::around, true, [this, sequence, anchor, select, flash, then](ReadResult<WindowRead> result) {
        // Checked before the failure, so an overtaken read that also failed ends as dropped: it
        // logs nothing and leaves the loading state to the newer read.
        if (sequence != replaceSequence_ || (result.error && isSupersededReadError(result.error)))
            return then({.dropped = true, .failure = nullptr});
        if (!result.succeeded()) return then({.dropped = false, .failure = result.error});
        const TranscriptWindow& window = result.value->window;
        // The landing message has to be found before replace moves the window's messages away. The
        // index given by the reader comes first, then the date search, then the message asked for.
        std::optional<std::int64_t> landing;
        const auto& messages = window.messages;
        if (window.anchorIndex && *window.anchorIndex >= 0 && static_cast<std::size_t>(*window.anchorIndex) < messages.size()) {
            landing = messages[static_cast<std::size_t>(*window.anchorIndex)].id;
        } else if (const std::optional<Date> date = anchor.date()) {
            // A message dated exactly at the date is at or after it, as the reader counts.
            const auto found = std::find_if(messages.begin(), messages.end(),
                                            [&](const TranscriptMessage& message) { return message.date >= *date; });
            if (found != messages.end()) {
                landing = found->id;
            } else if (!messages.empty()) {
                // Every message in the window is earlier than the date, so the last one is the
                // nearest. With messages dated 10, 20 and 30, the date 15 lands on 20 and the date
                // 40 on 30.
                landing = messages.back().id;
            }
        } else {
            landing = select;
        }
        // Must come before replace. The worker's rows lack the hidden message, and the raised
        // filter generation makes replace build rows that contain it, so the scroll below has a
        // row to find.
        if (select) turnFilterOffFor(*select);
        replace(std::move(*result.value));
        // A date read that returns an empty window has nowhere to land. The window is still
        // applied and the read ends as a success, without a scroll.
        if (!landing) return then({});
        if (select) setSelectedMessageID(select);
        requestScroll(messageRowID(*landing), Placement::center);
        if (flash) flashMessage(*landing);
        then({});
    });
}

void TranscriptLoader::loadEnd(std::uint64_t sequence, bool newest, std::function<void(ReadEnd)> then,
                               std::optional<std::string> bottomRow) {
    read(newest ? TranscriptAnchor::newest() : TranscriptAnchor::oldest(), TranscriptDirection::before, true,
         [this, sequence, newest, then, bottomRow](ReadResult<WindowRead> result) {
             if (sequence != replaceSequence_ || (result.error && isSupersededReadError(result.error)))
                 return then({.dropped = true, .failure = nullptr});
             if (!result.succeeded()) return then({.dropped = false, .failure = result.error});
             replace(std::move(*result.value));
             // An empty conversation, or a filter that hides the whole window, leaves no rows. The
             // read still counts as applied and only the scroll is left out.
             if (!items_.empty()) {
                 if (newest) {
                     // The row may be missing from the new window, for instance when enough
                     // messages arrived to push it out or the filter now hides it. The new last
                     // row then takes its place.
                     const bool holdsRow = bottomRow && std::any_of(items_.begin(), items_.end(), [&](const TranscriptItem& item) {
                                               return item.id == *bottomRow;
                                           });
                     requestScroll(holdsRow ? *bottomRow : items_.back().id, Placement::bottom);
                 } else {
                     requestScroll(items_.front().id, Placement::top);
                 }
             }
             then({});
         });
}

void TranscriptLoader::open(SourcePointer source, std::optional<TranscriptAnchor> anchor, Done done) {
    // source_ is assigned only here and in reload, and both then take a new replaceSequence_. A
    // callback whose number is still the newest can therefore read through source_ and reach the
    // source it began with.
    source_ = std::move(source);
    // The window and any earlier error text stay while loading. endLoading replaces or clears the
    // text when the read ends.
    setLoading(true);
    const std::uint64_t sequence = ++replaceSequence_;
    const std::uint64_t rangeSequence = ++rangeSequence_;
    const auto finish = [this, sequence, done](ReadEnd end) {
        if (!end.dropped) {
            logFailure("transcript unreadable: {}", end.failure);
            endLoading(sequence, end.failure);
        }
        if (done) done();
    };
    SourcePointer reading = source_;
    // The date range is read first and the window only after it succeeds, so a failed range read
    // ends the open without trying the window.
    runRead<std::optional<archive::ArchiveReader::DateRange>>(
        this, [reading, chats = chatIDs_] { return reading->dateRange(chats); },
        [this, sequence, rangeSequence, anchor, finish](ReadResult<std::optional<archive::ArchiveReader::DateRange>> range) {
            // Tested against its own counter, ahead of the check below: if a jump overtakes this
            // open, the window is dropped but the range, which does not depend on the position, is
            // still stored.
            if (range.succeeded() && rangeSequence == rangeSequence_) setDateRange(*range.value);
            if (sequence != replaceSequence_ || (range.error && isSupersededReadError(range.error)))
                return finish({.dropped = true, .failure = nullptr});
            if (!range.succeeded()) return finish({.dropped = false, .failure = range.error});
            const TranscriptAnchor chosen = anchor.value_or(TranscriptAnchor::newest());
            switch (chosen.kind()) {
            case TranscriptAnchor::Kind::newest: return loadEnd(sequence, true, finish);
            case TranscriptAnchor::Kind::oldest: return loadEnd(sequence, false, finish);
            case TranscriptAnchor::Kind::message: return loadAround(sequence, chosen, chosen.messageID(), true, finish);
            case TranscriptAnchor::Kind::date: return loadAround(sequence, chosen, std::nullopt, false, finish);
            }
        },
        executor_);
}

void TranscriptLoader::finishReplacing(std::uint64_t sequence, const ReadEnd& end, const char* failureFormat,
                                       const Done& done) {
    if (!end.dropped) {
        logFailure(failureFormat, end.failure);
        endLoading(sequence, end.failure);
    }
    // Called last, so the callback finds the loading state and the error text already settled.
    if (done) done();
}

void TranscriptLoader::reload(SourcePointer source, Done done) {
    if (messages_.empty()) return open(std::move(source), std::nullopt, std::move(done));
    source_ = std::move(source);
    // The place is taken before the read starts, so scrolling while it runs does not change where
    // the reload lands.
    const std::optional<std::int64_t> top = topMessageID();
    // New messages come in below the last row, which stays at the bottom edge.
    std::optional<std::string> lastRow;
    if (showsEnd_ && !hasMoreAfter_ && !items_.empty()) lastRow = items_.back().id;
    const std::uint64_t sequence = ++replaceSequence_;
    const std::uint64_t rangeSequence = ++rangeSequence_;
    const auto finish = [this, sequence, done](ReadEnd end) {
        // A reload that reads the transcript again shows it: an earlier failure no longer holds.
        if (!end.dropped && !end.failure) setError(std::nullopt);
        // endLoading touches the error text only while an open is still loading. A failed reload
        // of a shown transcript therefore leaves its window and text as they were.
        finishReplacing(sequence, end, "transcript reload failed: {}", done);
    };
    SourcePointer reading = source_;
    runRead<std::optional<archive::ArchiveReader::DateRange>>(
        this, [reading, chats = chatIDs_] { return reading->dateRange(chats); },
        [this, sequence, rangeSequence, top, lastRow, finish](ReadResult<std::optional<archive::ArchiveReader::DateRange>> range) {
            if (range.succeeded() && rangeSequence == rangeSequence_) setDateRange(*range.value);
            if (sequence != replaceSequence_ || (range.error && isSupersededReadError(range.error)))
                return finish({.dropped = true, .failure = nullptr});
            if (!range.succeeded()) return finish({.dropped = false, .failure = range.error});
            // Goes to the newest end when no message row was on top to return to, or when the list
            // stood at its end. In the first case lastRow is empty and loadEnd scrolls to the last
            // row.
            if (!top || lastRow) return loadEnd(sequence, true, finish, lastRow);
            read(TranscriptAnchor::message(*top), TranscriptDirection::around, true,
                 [this, sequence, top, finish](ReadResult<WindowRead> result) {
                     if (sequence != replaceSequence_ || (result.error && isSupersededReadError(result.error)))
                         return finish({.dropped = true, .failure = nullptr});
                     if (!result.succeeded()) return finish({.dropped = false, .failure = result.error});
                     replace(std::move(*result.value));
                     requestScroll(messageRowID(*top), Placement::top);
                     finish({});
                 });
        },
        executor_);
}

// ---- Paging --------------------------------------------------------------------------------

void TranscriptLoader::loadOlder(PageDone done) { loadPage(true, std::move(done)); }

void TranscriptLoader::loadNewer(PageDone done) { loadPage(false, std::move(done)); }

void TranscriptLoader::loadPage(bool older, PageDone done) {
    // Paging goes by messages_ and not by the rows, so it still works when the filter hides the
    // end message or the whole window.
    const bool hasMore = older ? hasMoreBefore_ : hasMoreAfter_;
    if (!source_ || !hasMore || isPaging_ || messages_.empty()) {
        if (done) done(false);
        return;
    }
    setPaging(true);
    const std::int64_t anchorID = older ? messages_.front().id : messages_.back().id;
    // Copied, not advanced: a page never overtakes a replacing read, but a replacing read begun
    // later makes it stale.
    const std::uint64_t sequence = replaceSequence_;
    const std::uint64_t generation = windowGeneration_;
    // No rows are asked for, since they have to be built from the page and the window together,
    // after merging and trimming.
    read(TranscriptAnchor::message(anchorID), older ? TranscriptDirection::before : TranscriptDirection::after, false,
         [this, older, sequence, generation, anchorID, done](ReadResult<WindowRead> result) {
             if (!result.succeeded()) {
                 logFailure(older ? "older page unreadable: {}" : "newer page unreadable: {}", result.error);
                 // isPaging_ refuses further pages while it is set, so each way out of a page read
                 // has to clear it, including failures that logFailure passes over in silence.
                 setPaging(false);
                 if (done) done(false);
                 return;
             }
             applyPage(older, sequence, generation, anchorID, std::move(result.value->window), done);
         });
}

void TranscriptLoader::applyPage(bool older, std::uint64_t sequence, std::uint64_t windowGeneration,
                                 std::int64_t anchorID, TranscriptWindow page, PageDone done) {
    // Only the window it was read for, with its anchor still at the end, takes a page.
    const auto stillFits = [this, older, sequence, windowGeneration, anchorID] {
        return sequence == replaceSequence_ && windowGeneration == windowGeneration_ && !messages_.empty() &&
               (older ? messages_.front().id : messages_.back().id) == anchorID;
    };
    const auto drop = [this, done] {
        setPaging(false);
        if (done) done(false);
    };
    if (!stillFits()) return drop();

    std::unordered_set<std::int64_t> loaded;
    // The page may repeat messages that the window already holds. Only ids not yet loaded are
    // added, so no message appears twice.
    for (const TranscriptMessage& message : messages_) loaded.insert(message.id);
    std::vector<TranscriptMessage> fresh;
    for (TranscriptMessage& message : page.messages)
        if (!loaded.contains(message.id)) fresh.push_back(std::move(message));

    // Taken while items_ still holds the old rows, because topRowID matches the visible ids
    // against them.
    const auto place = placeToKeep(older);
    std::vector<TranscriptMessage> combined;
    combined.reserve(fresh.size() + messages_.size());
    // Copies instead of moving, because messages_ stays on show until the second executor step has
    // ended.
    const auto append = [&](const std::vector<TranscriptMessage>& part) { combined.insert(combined.end(), part.begin(), part.end()); };
    if (older) {
        append(fresh);
        append(messages_);
    } else {
        append(messages_);
        append(fresh);
    }
    // Trimmed from the end away from the page: paging older drops the newest, and so on.
    const bool dropped = combined.size() > maxMessages;
    // With 200 messages loaded and 100 fresh older ones, 300 are combined: indexes 0 to 199 stay
    // and the newest 100 go. Paging newer drops the first 100 instead.
    if (dropped) {
        if (older) {
            combined.erase(combined.begin() + static_cast<std::ptrdiff_t>(maxMessages), combined.end());
        } else {
            combined.erase(combined.begin(), combined.end() - static_cast<std::ptrdiff_t>(maxMessages));
        }
    }
    // The page decides the flag on its own side. On the other side trimming forces the flag to
    // true, since the dropped messages can be read again; otherwise the old flag holds.
    const bool newBefore = older ? page.hasMoreBefore : (dropped || hasMoreBefore_);
    const bool newAfter = older ? (dropped || hasMoreAfter_) : page.hasMoreAfter;

    std::shared_ptr<const icu::Calendar> calendar = calendars_();
    const std::uint64_t filterGeneration = filterGeneration_;
    std::vector<TranscriptMessage> shownMessages = shown(combined);
    runRead<std::vector<TranscriptItem>>(
        this,
        [shownMessages = std::move(shownMessages), calendar, isGroup = isGroup_, newBefore] {
            return TranscriptLayoutBuilder::items(shownMessages, isGroup, !newBefore, *calendar);
        },
        [this, stillFitsNow = [this, sequence, windowGeneration] {
             return sequence == replaceSequence_ && windowGeneration == windowGeneration_;
         },
         drop, combined = std::move(combined), newBefore, newAfter, place, filterGeneration,
         done](ReadResult<std::vector<TranscriptItem>> laidOut) mutable {
            if (!stillFitsNow()) return drop();
            // If the layout failed or the filter changed meanwhile, the rows are built here under
            // the current filter. The page itself is still applied.
            std::vector<TranscriptItem> rows = laidOut.succeeded() && filterGeneration == filterGeneration_
                                                   ? std::move(*laidOut.value)
                                                   : layOut(shown(combined), newBefore);
            setMessages(std::move(combined));
            setItems(std::move(rows));
            setFlags(newBefore, newAfter);
            // Needs the new rows in place, because keepPlace looks the row up in items_.
            keepPlace(place);
            // Cleared after the window is complete, so a slot that calls loadOlder or loadNewer
            // from one of the signals above is still refused.
            setPaging(false);
            if (done) done(true);
        },
        executor_);
}

// ---- Moving through the transcript -------------------------------------------------------

void TranscriptLoader::rememberPosition() {
    std::optional<std::int64_t> place = topMessageID();
    // Nothing is known to be on top, or no message row lies at or below it, so the last message
    // row stands in. Without any message row nothing is remembered.
    if (!place) {
        for (auto row = items_.rbegin(); row != items_.rend(); ++row) {
            if (const auto* message = row->message()) {
                place = message->message.id;
                break;
            }
        }
    }
    if (!place) return;
    // Jumping twice from the same place pushes it once, so going back does not stop there twice.
    if (!backStack_.empty() && backStack_.back() == *place) return;
    backStack_.push_back(*place);
    if (backStack_.size() > maxBackStack)
        backStack_.erase(backStack_.begin(), backStack_.end() - static_cast<std::ptrdiff_t>(maxBackStack));
    emit backStackChanged();
}

void TranscriptLoader::landWithoutReading() {
    // A jump that needs no read still overtakes every read begun before it: an older jump that
    // ends later would otherwise carry the transcript back to where the owner left.
    const std::uint64_t sequence = ++replaceSequence_;
    // If an open was still loading, its read is now stale and will not end that state, so it is
    // ended here as a success.
    endLoading(sequence, nullptr);
}

void TranscriptLoader::jump(std::int64_t messageID, bool remember, Done done) {
    if (remember) rememberPosition();
    // Searches messages_ rather than the rows, so a message hidden by the filter counts as loaded
    // and is shown without a read.
    const bool loaded = std::any_of(messages_.begin(), messages_.end(),
                                    [&](const TranscriptMessage& message) { return message.id == messageID; });
    if (loaded) {
        landWithoutReading();
        // The rows have to include the message before the scroll request names it. If the filter
        // already showed it, they stay as they are.
        if (turnFilterOffFor(messageID)) setItems(layOut(shown(messages_), hasMoreBefore_));
        setSelectedMessageID(messageID);
        requestScroll(messageRowID(messageID), Placement::center);
        flashMessage(messageID);
        if (done) done();
        return;
    }
    if (!source_) {
        if (done) done();
        return;
    }
    const std::uint64_t sequence = ++replaceSequence_;
    loadAround(sequence, TranscriptAnchor::message(messageID), messageID, true, [this, sequence, done](ReadEnd end) {
        finishReplacing(sequence, end, "jump target unreadable: {}", done);
    });
}

void TranscriptLoader::jump(Date date, Done done) {
    rememberPosition();
    if (!source_) {
        if (done) done();
        return;
    }
    const std::uint64_t sequence = ++replaceSequence_;
    // Reads even when the date lies within the loaded window, unlike a jump to a loaded message.
    loadAround(sequence, TranscriptAnchor::date(date), std::nullopt, false, [this, sequence, done](ReadEnd end) {
        finishReplacing(sequence, end, "date jump unreadable: {}", done);
    });
}

void TranscriptLoader::jumpToNewest(Done done) {
    if (!source_) {
        if (done) done();
        return;
    }
    rememberPosition();
    // With no newer messages the last row is already the newest, so a scroll is enough. If the
    // filter hides all loaded messages there is no row to scroll to, and the end is read instead.
    if (!hasMoreAfter_ && !items_.empty()) {
        landWithoutReading();
        requestScroll(items_.back().id, Placement::bottom);
        if (done) done();
        return;
    }
    const std::uint64_t sequence = ++replaceSequence_;
    loadEnd(sequence, true, [this, sequence, done](ReadEnd end) { finishReplacing(sequence, end, "newest unreadable: {}", done); });
}

void TranscriptLoader::jumpToOldest(Done done) {
    if (!source_) {
        if (done) done();
        return;
    }
    rememberPosition();
    if (!hasMoreBefore_ && !items_.empty()) {
        landWithoutReading();
        requestScroll(items_.front().id, Placement::top);
        if (done) done();
        return;
    }
    const std::uint64_t sequence = ++replaceSequence_;
    loadEnd(sequence, false, [this, sequence, done](ReadEnd end) { finishReplacing(sequence, end, "oldest unreadable: {}", done); });
}

void TranscriptLoader::goBack(Done done) {
    if (backStack_.empty()) {
        emit backStackChanged();
        if (done) done();
        return;
    }
    const std::int64_t target = backStack_.back();
    // Popped before the jump, which is told not to remember; otherwise going back would push the
    // place just left and the stack would never run down.
    backStack_.pop_back();
    emit backStackChanged();
    jump(target, false, std::move(done));
}

void TranscriptLoader::moveSelection(int step) {
    std::vector<std::int64_t> candidates;
    for (const TranscriptItem& item : items_) {
        const auto* row = item.message();
        if (!row) continue;
        const MessagePresentation presentation = presentationOf(row->message);
        if (presentation == MessagePresentation::system || presentation == MessagePresentation::orphanTapback) continue;
        candidates.push_back(row->message.id);
    }
    if (candidates.empty()) return;
    // Used when nothing is selected or the selected message is not among the candidates: a step
    // back starts at the last one, any other step at the first.
    std::size_t target = step < 0 ? candidates.size() - 1 : 0;
    if (selectedMessageID_) {
        const auto found = std::find(candidates.begin(), candidates.end(), *selectedMessageID_);
        if (found != candidates.end()) {
            // Signed arithmetic lets the position go below zero before clamping. With 5 candidates
            // and index 3 selected, a step of 4 gives 7 and lands on 4, and a step of -5 gives -2
            // and lands on 0.
            const auto position = static_cast<std::int64_t>(found - candidates.begin()) + step;
            target = static_cast<std::size_t>(std::clamp<std::int64_t>(position, 0, static_cast<std::int64_t>(candidates.size()) - 1));
        }
    }
    setSelectedMessageID(candidates[target]);
    requestScroll(messageRowID(candidates[target]), Placement::center);
}

const TranscriptMessage* TranscriptLoader::selectedMessage() const {
    if (!selectedMessageID_) return nullptr;
    // The selection outlives a change of window, so its message may not be loaded. The pointer
    // goes into messages_ and must not be kept past the next change to it.
    const auto found = std::find_if(messages_.begin(), messages_.end(),
                                    [&](const TranscriptMessage& message) { return message.id == *selectedMessageID_; });
    return found == messages_.end() ? nullptr : &*found;
}

void TranscriptLoader::setHighlight(std::optional<std::int64_t> messageID, std::vector<HighlightTerm> terms) {
    std::optional<Highlight> highlight;
    if (messageID && !terms.empty()) highlight = Highlight{*messageID, std::move(terms)};
    if (highlight_ == highlight) return;
    highlight_ = std::move(highlight);
    emit highlightChanged();
}

void TranscriptLoader::setFilter(std::function<bool(std::int64_t)> accepts) {
    shownFilter_ = std::move(accepts);
    // Raised so that windows and pages being laid out under the old filter are laid out again when
    // they arrive. No message is read or dropped, and the selection stays.
    ++filterGeneration_;
    setItems(layOut(shown(messages_), hasMoreBefore_));
}

std::optional<TranscriptLoader::ScrollRequest> TranscriptLoader::newestScrollRequest() const {
    // With newer messages still unloaded, the last row is not the newest, so there is nothing to
    // offer. The request is only returned: scrollRequest_ stays as it is and no signal is sent.
    if (hasMoreAfter_ || items_.empty()) return std::nullopt;
    return ScrollRequest{items_.back().id, Placement::bottom, scrollToken_, true};
}

}  // namespace cobaltmere::app
