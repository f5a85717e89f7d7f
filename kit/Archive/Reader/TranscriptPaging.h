#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The arithmetic of transcript windows, apart from the statements that fetch their rows: how a
// page size is bounded, how an `around` page is split at its anchor, and which fetched rows a
// page keeps with which "more" flags. Every statement fetches one row more than the page keeps,
// which is how a page learns whether more lies beyond it without counting. Pure; any thread.
namespace cobaltmere::archive::TranscriptPaging {

// The most messages one window holds. A page's guids are bound one parameter each, so a page
// must stay well inside SQLite's parameter limit (32,766 by default); callers ask for 100 to
// 500. Larger requests get a page of this size, with truthful "more" flags.
inline constexpr std::int64_t maxCount = 10'000;

// A requested page size of at least 1, bounded by maxCount before anything is added to it.
inline std::int64_t pageSize(std::int64_t count) { return std::clamp<std::int64_t>(count, 1, maxCount); }

// An `around` page: ⌊count/2⌋ messages before the anchor, the rest from the anchor on, so a page
// of one message around X is X itself.
struct AroundSplit {
    std::int64_t before = 0;
    std::int64_t fromAnchor = 0;
    friend bool operator==(const AroundSplit&, const AroundSplit&) = default;
};
inline AroundSplit aroundSplit(std::int64_t count) {
    const std::int64_t size = pageSize(count);
    return {size / 2, size - size / 2};
}

// The rows a page keeps, oldest first, with its flags.
template <typename Row>
struct Page {
    std::vector<Row> rows;
    bool hasMoreBefore = false;
    bool hasMoreAfter = false;
    // Where the rows fetched from the anchor on begin (around pages only); absent when none was kept.
    std::optional<std::size_t> anchorPosition;
};

// A page read backwards (newest first, at most count + 1 rows): the `count` rows nearest the
// anchor or the newest end, in ascending order. More lies before when the extra row came back.
template <typename Row>
Page<Row> fromNewestFirst(std::vector<Row> descending, std::int64_t count, bool hasMoreAfter) {
    const auto keep = static_cast<std::size_t>(pageSize(count));
    Page<Row> page;
    page.hasMoreBefore = descending.size() > keep;
    if (page.hasMoreBefore) descending.erase(descending.begin() + static_cast<std::ptrdiff_t>(keep), descending.end());
    std::reverse(descending.begin(), descending.end());
    page.rows = std::move(descending);
    page.hasMoreAfter = hasMoreAfter;
    return page;
}

// A page read forwards (oldest first, at most count + 1 rows): the first `count` rows.
template <typename Row>
Page<Row> fromOldestFirst(std::vector<Row> ascending, std::int64_t count, bool hasMoreBefore) {
    const auto keep = static_cast<std::size_t>(pageSize(count));
    Page<Row> page;
    page.hasMoreAfter = ascending.size() > keep;
    if (page.hasMoreAfter) ascending.erase(ascending.begin() + static_cast<std::ptrdiff_t>(keep), ascending.end());
    page.rows = std::move(ascending);
    page.hasMoreBefore = hasMoreBefore;
    return page;
}

// An `around` page from its two reads: the rows before the anchor, newest first (at most
// split.before + 1), and the rows from the anchor on, oldest first (at most split.fromAnchor + 1).
template <typename Row>
Page<Row> around(std::vector<Row> beforeDescending, std::vector<Row> fromAnchorAscending, AroundSplit split) {
    const auto keepBefore = static_cast<std::size_t>(std::max<std::int64_t>(split.before, 0));
    const auto keepAfter = static_cast<std::size_t>(std::max<std::int64_t>(split.fromAnchor, 0));
    Page<Row> page;
    page.hasMoreBefore = beforeDescending.size() > keepBefore;
    page.hasMoreAfter = fromAnchorAscending.size() > keepAfter;
    // Rows need not be default-constructible, so surplus rows are erased rather than resized away.
    if (page.hasMoreBefore) {
        beforeDescending.erase(beforeDescending.begin() + static_cast<std::ptrdiff_t>(keepBefore), beforeDescending.end());
    }
    if (page.hasMoreAfter) {
        fromAnchorAscending.erase(fromAnchorAscending.begin() + static_cast<std::ptrdiff_t>(keepAfter),
                                  fromAnchorAscending.end());
    }
    std::reverse(beforeDescending.begin(), beforeDescending.end());
    page.rows = std::move(beforeDescending);
    if (!fromAnchorAscending.empty()) page.anchorPosition = page.rows.size();
    page.rows.insert(page.rows.end(), std::make_move_iterator(fromAnchorAscending.begin()),
                     std::make_move_iterator(fromAnchorAscending.end()));
    return page;
}

}  // namespace cobaltmere::archive::TranscriptPaging
