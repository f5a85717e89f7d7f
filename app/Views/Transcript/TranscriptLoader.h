#pragma once

// moc reads only the signals; the kit's headers use language features it cannot parse.
#ifndef Q_MOC_RUN
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ReaderModels.h"
#include "Archive/Reader/TranscriptModels.h"
#include "Archive/Search/FTSQuerySanitizer.h"
#include "Support/BackgroundRead.h"
#include "Views/Transcript/TranscriptLayout.h"
#include "Views/Transcript/TranscriptSource.h"
#include "Views/Transcript/TranscriptWarmup.h"
#endif

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::app {

// The model of one open conversation in the transcript pane: a window of at most 200 of its
// messages in date order, the rows laid out from the shown ones, and what the screen draws
// from: whether more lies before and after, loading and paging, the failure text, the
// conversation's date range, the selection, the back stack of jumps, the search highlight, the
// row that flashes next and the latest request to scroll the list.
//
// It reads windows of 100 messages through a TranscriptSource on a ReadExecutor (the thread
// pool in the application, a manual executor in tests) and applies results on the GUI thread:
//  - every read that replaces the window (open, reload, a jump) takes a sequence number, and
//    so does a jump that lands without reading; a read applies only while its number is the
//    newest, so an older one that ends last never overrides a newer one or carries the
//    transcript back from a later jump;
//  - a page applies only while no replacing read began after it, the window is the one it was
//    read for and its anchor is still the end message; otherwise it is dropped, never glued to
//    another window;
//  - a failure because the host closed or replaced the reader is superseded, not shown.
// Windows and pages are laid out on the executor as well; only a filter change (and a window
// whose filter changed while it was read) is laid out on the GUI thread, at once.
//
// GUI thread only. Every property has its own change signal, emitted only when the value
// changed (scroll requests and flashes carry a fresh token, so each one is a change; the back
// stack notifies on every push and pop). Asynchronous operations call their `done` on the GUI
// thread once they have finished, whether they applied, were dropped or failed; results that
// arrive after the loader is destroyed are dropped.
class TranscriptLoader : public QObject {
    Q_OBJECT

public:
    using Date = archive::ArchiveDate;
    using SourcePointer = std::shared_ptr<TranscriptSource>;
    using Done = std::function<void()>;
    // Whether a page was read and applied.
    using PageDone = std::function<void(bool applied)>;
    using HighlightTerm = search::FTSQuerySanitizer::HighlightTerm;

    static constexpr std::int64_t windowSize = 100;
    static constexpr std::size_t maxMessages = 200;
    static constexpr std::size_t maxBackStack = 50;
    // How many rows at each end count as the place to keep when a page arrives.
    static constexpr std::size_t keptPlaceRows = 50;

    struct ScrollRequest {
        enum class Placement { center, bottom, top };
        std::string itemID;
        Placement placement = Placement::center;
        std::uint64_t token = 0;
        // The list repeats the scroll once its rows have settled.
        bool settles = false;
        friend bool operator==(const ScrollRequest&, const ScrollRequest&) = default;
    };
    struct Flash {
        std::int64_t messageID = 0;
        std::uint64_t token = 0;
        friend bool operator==(const Flash&, const Flash&) = default;
    };
    struct Highlight {
        std::int64_t messageID = 0;
        std::vector<HighlightTerm> terms;
        friend bool operator==(const Highlight&, const Highlight&) = default;
    };

    // Reads nothing. The chats are the conversation's, or its own id when it lists none.
    explicit TranscriptLoader(const archive::ConversationSummary& conversation,
                              ReadExecutor& executor = ReadExecutor::pool(), QObject* parent = nullptr);
    ~TranscriptLoader() override;

    // The media caches that warm each window before it is shown; none by default.
    void setMediaWarmers(InlineMediaWarmerFactory warmers) { warmers_ = std::move(warmers); }
    // The backing scale factors of the connected screens; the GUI's screens by default.
    void setScreenScales(std::function<std::vector<double>()> scales) { screenScales_ = std::move(scales); }
    // The calendar that decides what a day is; the user's current one by default.
    void setCalendarSource(std::function<std::unique_ptr<icu::Calendar>()> calendars) { calendars_ = std::move(calendars); }

    const std::vector<std::int64_t>& chatIDs() const { return chatIDs_; }
    bool isGroup() const { return isGroup_; }
    const std::vector<archive::TranscriptMessage>& messages() const { return messages_; }
    const std::vector<TranscriptItem>& items() const { return items_; }
    bool hasMoreBefore() const { return hasMoreBefore_; }
    bool hasMoreAfter() const { return hasMoreAfter_; }
    bool isLoading() const { return isLoading_; }
    bool isPaging() const { return isPaging_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<archive::ArchiveReader::DateRange>& dateRange() const { return dateRange_; }
    std::optional<std::int64_t> selectedMessageID() const { return selectedMessageID_; }
    void setSelectedMessageID(std::optional<std::int64_t> messageID);
    // The ids of the rows now on screen, written by the list; not observed.
    const std::vector<std::string>& visibleItemIDs() const { return visibleItemIDs_; }
    void setVisibleItemIDs(std::vector<std::string> ids) { visibleItemIDs_ = std::move(ids); }
    // Whether the list is scrolled to its end, written by the list; not observed.
    bool showsEnd() const { return showsEnd_; }
    void setShowsEnd(bool showsEnd) { showsEnd_ = showsEnd; }
    const std::optional<ScrollRequest>& scrollRequest() const { return scrollRequest_; }
    const std::optional<Flash>& flash() const { return flash_; }
    const std::vector<std::int64_t>& backStack() const { return backStack_; }
    const std::optional<Highlight>& highlight() const { return highlight_; }
    bool hasFilter() const { return static_cast<bool>(shownFilter_); }

    // ---- Loading ---------------------------------------------------------------------------

    // Reads the date range, then the first window at `anchor` (the newest when none): the
    // newest or oldest end scrolled to its last or first row, a message selected, centred and
    // flashed, a date centred on its landing message. Loading until it ends; a failure sets the
    // error text and logs "transcript unreadable: …"; the window stays as it was.
    void open(SourcePointer source, std::optional<archive::TranscriptAnchor> anchor, Done done = {});
    // A page of 100 older (newer) messages, trimmed to 200 from the other end, keeping the top
    // visible row in place. Calls `done(false)` at once without reading unless a source is held,
    // more exists at that end, no page is being read and messages are loaded.
    void loadOlder(PageDone done = {});
    void loadNewer(PageDone done = {});
    // Reads again from a new source after the archive changed: around the message at the top of
    // the screen (scrolled back to the top), else the newest; as `open` when nothing is loaded.
    // A list scrolled to its end with nothing newer reads the newest and keeps its last row at
    // the bottom edge instead: the list's height may change before the read ends, and a row
    // kept at the top would then push the newest message out of view.
    // A failure is logged only; a success clears an earlier failure text.
    void reload(SourcePointer source, Done done = {});

    // The id of the row at the top of the screen: the first row of `items` that is visible,
    // else the first row when only "page-older" is, else the last row when only "page-newer" is.
    std::optional<std::string> topRowID() const;
    // The message of the top row, or of the first message row below it.
    std::optional<std::int64_t> topMessageID() const;

    // ---- Moving through the transcript -------------------------------------------------------

    // Selects, centres and flashes a message, reading a window around it when it is not loaded;
    // `remember` first pushes the current place on the back stack. A message hidden by the
    // filter turns the filter off first (filterTurnedOff), so nothing invisible is selected.
    void jump(std::int64_t messageID, bool remember, Done done = {});
    // Remembers the place, then centres the first message at or after `date` (the last message
    // when none is), reading a window around it. Selects and flashes nothing.
    void jump(Date date, Done done = {});
    void jumpToNewest(Done done = {});
    void jumpToOldest(Done done = {});
    // Pops the back stack and jumps there without remembering; nothing more on an empty stack.
    void goBack(Done done = {});
    // Moves the selection through the shown messages that are not group events or reactions of
    // their own, clamped at both ends, and scrolls it into view.
    void moveSelection(int step);
    // The loaded message that is selected, or nullptr.
    const archive::TranscriptMessage* selectedMessage() const;
    // Marks the terms in one message; none without an id or without terms.
    void setHighlight(std::optional<std::int64_t> messageID, std::vector<HighlightTerm> terms);
    // Shows only the loaded messages the predicate accepts (all without one), from now on; the
    // rows are laid out again at once. Later windows are laid out on the executor, so the
    // predicate is also called from worker threads: it must judge by values it holds (a copy of
    // the ids still on the phone), never by GUI state.
    void setFilter(std::function<bool(std::int64_t)> accepts);
    // A scroll to the newest row while it is loaded (token not advanced), else none.
    std::optional<ScrollRequest> newestScrollRequest() const;

signals:
    void messagesChanged();
    void itemsChanged();
    void hasMoreBeforeChanged();
    void hasMoreAfterChanged();
    void isLoadingChanged();
    void isPagingChanged();
    void errorChanged();
    void dateRangeChanged();
    void selectedMessageIDChanged();
    void scrollRequestChanged();
    void flashChanged();
    void backStackChanged();
    void highlightChanged();
    // A jump to a message the filter hid turned the filter off; the screen's switch follows.
    void filterTurnedOff();

private:
    struct ReadRequest;
    enum class TrimEnd { older, newer };
    using Failure = std::exception_ptr;
    // How a read ended: dropped (overtaken, or its reader closed), failed, or applied.
    struct ReadEnd {
        bool dropped = false;
        Failure failure;
    };

    // A window as read on the executor, with its rows when they were laid out there too.
    struct WindowRead {
        archive::TranscriptWindow window;
        std::vector<TranscriptItem> items;
        // The filter the rows were laid out under; rows of an older filter are laid out again.
        std::uint64_t filterGeneration = 0;
        bool isLaidOut = false;
    };
    // One window read on the executor, warmed before it returns and, with `layOut`, laid out
    // under the current filter; `then` runs here.
    void read(const archive::TranscriptAnchor& anchor, archive::TranscriptDirection direction, bool layOut,
              std::function<void(ReadResult<WindowRead>)> then);
    // Lands around a message or date with a replacing read.
    void loadAround(std::uint64_t sequence, const archive::TranscriptAnchor& anchor, std::optional<std::int64_t> select,
                    bool flash, std::function<void(ReadEnd)> then);
    // A replacing read of the newest or oldest end, scrolled to its last or first row.
    // At the newest end, `bottomRow` is the row scrolled to the bottom when the window holds it;
    // the last row otherwise.
    void loadEnd(std::uint64_t sequence, bool newest, std::function<void(ReadEnd)> then,
                 std::optional<std::string> bottomRow = std::nullopt);
    // Ends a replacing read begun by a jump or a reload: logs a failure, ends a loading state.
    void finishReplacing(std::uint64_t sequence, const ReadEnd& end, const char* failureFormat, const Done& done);
    void loadPage(bool older, PageDone done);
    void applyPage(bool older, std::uint64_t sequence, std::uint64_t windowGeneration, std::int64_t anchorID,
                   archive::TranscriptWindow page, PageDone done);

    void replace(std::vector<archive::TranscriptMessage> messages, bool hasMoreBefore, bool hasMoreAfter);
    // Applies a window read with its rows, laying it out again only when the filter changed.
    void replace(WindowRead read);
    std::vector<archive::TranscriptMessage> shown(const std::vector<archive::TranscriptMessage>& messages) const;
    std::vector<TranscriptItem> layOut(const std::vector<archive::TranscriptMessage>& shownMessages,
                                       bool hasMoreBefore) const;
    void setMessages(std::vector<archive::TranscriptMessage> messages);
    void setItems(std::vector<TranscriptItem> items);
    void setFlags(bool hasMoreBefore, bool hasMoreAfter);
    void setLoading(bool loading);
    void setPaging(bool paging);
    void setError(std::optional<QString> error);
    void setDateRange(std::optional<archive::ArchiveReader::DateRange> range);

    void requestScroll(const std::string& itemID, ScrollRequest::Placement placement);
    void keepPlace(const std::optional<std::pair<std::string, ScrollRequest::Placement>>& place);
    std::optional<std::pair<std::string, ScrollRequest::Placement>> placeToKeep(bool atOlderEnd) const;
    void flashMessage(std::int64_t messageID);
    void rememberPosition();
    // Begins a jump that lands within the loaded window: it takes a sequence number like a
    // replacing read, so every read begun before it is dropped.
    void landWithoutReading();
    // Turns the filter off when it hides `messageID`, without laying out again; true when it did.
    bool turnFilterOffFor(std::int64_t messageID);
    // Ends the loading state that an open began when the replacing read ending now is the
    // newest, whichever kind it is: an open overtaken by a jump ends with the jump.
    void endLoading(std::uint64_t sequence, const Failure& failure);
    // Logs a failure at error level; superseded failures are not failures and are not logged.
    static void logFailure(const char* format, const Failure& failure);

    const std::vector<std::int64_t> chatIDs_;
    const bool isGroup_;
    ReadExecutor& executor_;
    InlineMediaWarmerFactory warmers_;
    std::function<std::vector<double>()> screenScales_;
    std::function<std::unique_ptr<icu::Calendar>()> calendars_;

    std::vector<archive::TranscriptMessage> messages_;
    std::vector<TranscriptItem> items_;
    bool hasMoreBefore_ = false;
    bool hasMoreAfter_ = false;
    bool isLoading_ = true;
    bool isPaging_ = false;
    std::optional<QString> error_;
    std::optional<archive::ArchiveReader::DateRange> dateRange_;
    std::optional<std::int64_t> selectedMessageID_;
    std::vector<std::string> visibleItemIDs_;
    bool showsEnd_ = false;
    std::optional<ScrollRequest> scrollRequest_;
    std::uint64_t scrollToken_ = 0;
    std::optional<Flash> flash_;
    std::vector<std::int64_t> backStack_;
    SourcePointer source_;
    std::optional<Highlight> highlight_;
    std::function<bool(std::int64_t)> shownFilter_;

    // The newest replacing read begun; a result applies only while its number is this one.
    std::uint64_t replaceSequence_ = 0;
    // The newest open or reload begun: a date range applies while no newer one began, even when
    // a jump overtook the window read it came with.
    std::uint64_t rangeSequence_ = 0;
    // Counts every assignment of the window, so a page laid out on a worker knows whether the
    // window it was made from is still the one shown.
    std::uint64_t windowGeneration_ = 0;
    // Counts filter changes, so a page laid out under an older filter is laid out again.
    std::uint64_t filterGeneration_ = 0;
};

}  // namespace cobaltmere::app
