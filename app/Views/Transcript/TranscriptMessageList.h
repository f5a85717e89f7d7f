#pragma once

#include "Views/Transcript/MessageDetailSource.h"
#include "Views/Transcript/MessageRowView.h"
#include "Views/Transcript/TranscriptLoader.h"

#include <QAbstractScrollArea>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace cobaltmere::app {

class ActivitySpinner;
class AttachmentViewFactory;
class ReadExecutor;

// Which end of the list the viewport is near.
enum class PagingEdge { none, top, bottom };

// The transcript's scrolling list: one real row widget per laid-out item of the loader, kept by
// row id, so a page adds and removes rows without rebuilding the others. Rows are placed by a
// prefix sum of their heights, cached per width, so every scroll target is known at once.
// Before a new set of rows applies, each visible row's offset from the top of the viewport is
// recorded and restored afterwards: a page moves nothing on screen. The list pages older and
// newer messages in near its ends, carries out the loader's scroll requests (settling ones
// twice more, after 0.06 and 0.2 s), reports its visible rows and handles the keys of the
// transcript. GUI thread only; the loader and the factory must outlive the list.
class TranscriptMessageList final : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int pageRowHeight = 36;
    static constexpr int bottomPadding = 12;
    static constexpr double visibleFraction = 0.01;
    static constexpr int firstSettleMilliseconds = 60;
    static constexpr int secondSettleMilliseconds = 200;
    static constexpr int recheckMilliseconds = 50;

    // What the rows and keys call back into the screen.
    struct Actions {
        std::function<void(const QString&)> openURL;
        CurrentDetailSource details;
        ReadExecutor* executor = nullptr;
        // Space: Quick Look of the selection's attachments; false when it has none (the key is
        // passed on).
        std::function<bool()> quickLookSelection;
        // Left and right arrows: the previous or next file of an open Quick Look; false when
        // there is none (the key is passed on).
        std::function<bool(int)> stepQuickLook;
        // The date a message was removed from the phone, when it is known.
        std::function<std::optional<archive::ArchiveDate>(std::int64_t)> removedFromPhone;
    };

    TranscriptMessageList(TranscriptLoader& loader, AttachmentViewFactory& factory, Actions actions,
                          QWidget* parent = nullptr);
    ~TranscriptMessageList() override;

    // The bubble width cap for a column width: 32 points off, 68% of the rest, at least 200.
    static double maxBubbleWidth(double columnWidth);
    // Which end a viewport [top, top + height) of a list `contentHeight` tall is near: within
    // max(200, height) of the top first, then of the bottom.
    static PagingEdge edge(double top, double height, double contentHeight);

    // Performs the loader's scroll request, or its scroll to the newest row; with neither, the
    // list counts as positioned. The screen calls this each time the list comes on screen.
    void positionOnAppearance();

    PagingEdge nearEdge() const { return nearEdge_; }
    int settling() const { return settling_; }
    bool hasPositioned() const { return hasPositioned_; }
    // The width the bubbles are capped by: the list's own, scroll bar included.
    int columnWidth() const { return static_cast<int>(bubbleColumnWidth()); }
    int contentHeight() const { return contentHeight_; }
    int scrollOffset() const;
    void setScrollOffset(int offset);
    // Scrolled to its end, once positioned: the last row and the padding under it on screen. A
    // list at its end stays there when its height changes; any other keeps its top row in place.
    bool showsEnd() const;
    // The row of an item id (messages and separators), or null when the id has no row.
    QWidget* rowWidget(const std::string& itemID) const;
    // Where a row (or a page row) stands in the content, when it is laid out.
    std::optional<QRect> contentRect(const std::string& itemID) const;
    // Where a row stands in the viewport now.
    std::optional<QRect> viewportRect(const std::string& itemID) const;
    // How many row widgets exist (kept by id); the page rows are not counted.
    std::size_t rowCount() const { return widgets_.size(); }
    // Row widgets made since the list was built, for tests that check reuse.
    std::size_t rowsMade() const { return rowsMade_; }
    // Runs the paging check now.
    void page();
    // Asks again which messages were removed from the phone and marks their rows.
    void refreshRemovalMarks();

    // A list too short to fill its viewport has paged to both ends and found nothing more.
    bool hasSweptBothEnds() const { return sweptOldest_ && sweptNewest_; }

signals:
    void nearEdgeChanged(PagingEdge edge);
    // hasSweptBothEnds() changed.
    void sweepChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    struct Row {
        std::string id;
        QWidget* widget = nullptr;
        bool isMessage = false;
    };

    MessageRowInputs inputsFor(const TranscriptItem::Message& item) const;
    QWidget* makeRow(const TranscriptItem& item);
    void syncItems();
    void refreshRow(std::optional<std::int64_t> messageID);
    void followSelection();
    void followFlash();
    void followHighlight();
    void followScrollRequest();
    int heightOf(const Row& row, int width);
    double bubbleColumnWidth() const;
    // Whether the list knows the width it will be shown at; sends a resize still pending.
    bool takeWidth();
    void relayout();
    void placeRows();
    void updateRange();
    void followGeometry();
    void reportVisible();
    void scrollTo(const std::string& itemID, TranscriptLoader::ScrollRequest::Placement placement);
    void perform(const TranscriptLoader::ScrollRequest& request);
    std::optional<std::size_t> indexOf(const std::string& itemID) const;

    TranscriptLoader& loader_;
    AttachmentViewFactory& factory_;
    const Actions actions_;

    std::vector<Row> rows_;
    std::unordered_map<std::string, QWidget*> widgets_;
    // Heights per width, per row id; a row whose inputs change is measured again.
    std::map<int, std::unordered_map<std::string, int>> heights_;
    // offsets_[i] is the top of rows_[i] in the content.
    std::vector<int> offsets_;
    std::vector<int> rowHeights_;
    int topRowHeight_ = 1;
    int bottomRowHeight_ = 0;
    int contentHeight_ = 0;
    int laidOutWidth_ = -1;
    double laidOutCap_ = -1;
    bool hasWidth_ = false;
    // Rows arrived before the list had a width; they are made at the first resize.
    bool pendingSync_ = false;
    ActivitySpinner* olderSpinner_;
    ActivitySpinner* newerSpinner_;

    std::optional<std::int64_t> shownSelection_;
    std::optional<std::int64_t> shownFlash_;
    std::optional<std::int64_t> shownHighlight_;
    std::vector<std::string> visible_;
    PagingEdge nearEdge_ = PagingEdge::none;
    int settling_ = 0;
    bool hasPositioned_ = false;
    // A page just kept the place itself; the loader's own request to keep it is not needed.
    bool placeKept_ = false;
    std::optional<std::uint64_t> performedToken_;
    bool sweptOldest_ = false;
    bool sweptNewest_ = false;
    std::size_t rowsMade_ = 0;
};

}  // namespace cobaltmere::app
