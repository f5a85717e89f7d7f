#include "Archive/Reader/TranscriptPaging.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace cobaltmere::archive {
namespace {

namespace Paging = TranscriptPaging;

// Rows 1..n, in the order a statement would give them.
std::vector<int> ascending(int from, int count) {
    std::vector<int> rows(static_cast<std::size_t>(count));
    std::iota(rows.begin(), rows.end(), from);
    return rows;
}
std::vector<int> descending(int from, int count) {
    std::vector<int> rows = ascending(from - count + 1, count);
    std::reverse(rows.begin(), rows.end());
    return rows;
}

TEST(TranscriptPaging, AroundSplitPutsTheAnchorInTheWindow) {
    const struct {
        std::int64_t count, before, fromAnchor;
    } cases[] = {
        {1, 0, 1}, {2, 1, 1}, {3, 1, 2}, {100, 50, 50}, {101, 50, 51}, {500, 250, 250},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Paging::aroundSplit(c.count), (Paging::AroundSplit{c.before, c.fromAnchor})) << c.count;
    }
}

TEST(TranscriptPaging, PageSizesAreBoundedBeforeAnythingIsAdded) {
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(Paging::pageSize(100), 100);
    EXPECT_EQ(Paging::pageSize(Paging::maxCount + 1), Paging::maxCount);
    EXPECT_EQ(Paging::pageSize(largest), Paging::maxCount);
    EXPECT_EQ(Paging::pageSize(0), 1);
    // The limit bound for one more row never overflows.
    EXPECT_EQ(Paging::pageSize(largest) + 1, Paging::maxCount + 1);
    EXPECT_EQ(Paging::aroundSplit(largest).before + Paging::aroundSplit(largest).fromAnchor, Paging::maxCount);
}

TEST(TranscriptPaging, BackwardPagesKeepTheRowsNearestTheAnchorOldestFirst) {
    // 101 rows came back for a page of 100: more lies before; rows 100..1 of 101..1 are kept.
    auto page = Paging::fromNewestFirst(descending(101, 101), 100, true);
    EXPECT_EQ(page.rows, ascending(2, 100));
    EXPECT_TRUE(page.hasMoreBefore);
    EXPECT_TRUE(page.hasMoreAfter);

    page = Paging::fromNewestFirst(descending(50, 50), 100, false);
    EXPECT_EQ(page.rows, ascending(1, 50));
    EXPECT_FALSE(page.hasMoreBefore);
    EXPECT_FALSE(page.hasMoreAfter);
}

TEST(TranscriptPaging, ForwardPagesKeepTheFirstRows) {
    auto page = Paging::fromOldestFirst(ascending(1, 101), 100, true);
    EXPECT_EQ(page.rows, ascending(1, 100));
    EXPECT_TRUE(page.hasMoreAfter);
    EXPECT_TRUE(page.hasMoreBefore);

    page = Paging::fromOldestFirst(ascending(1, 3), 100, false);
    EXPECT_EQ(page.rows, ascending(1, 3));
    EXPECT_FALSE(page.hasMoreAfter);
}

TEST(TranscriptPaging, AroundPagesJoinBothReadsAtTheAnchor) {
    // 3 rows before the anchor, 51 from it on: 3 + 50 kept, the anchor at position 3.
    auto page = Paging::around(descending(3, 3), ascending(4, 51), Paging::aroundSplit(100));
    EXPECT_EQ(page.rows, ascending(1, 53));
    EXPECT_FALSE(page.hasMoreBefore);
    EXPECT_TRUE(page.hasMoreAfter);
    EXPECT_EQ(page.anchorPosition, 3u);

    // A page of one around row 5: the anchor itself; more on both sides.
    page = Paging::around(descending(4, 1), ascending(5, 2), Paging::aroundSplit(1));
    EXPECT_EQ(page.rows, std::vector<int>{5});
    EXPECT_TRUE(page.hasMoreBefore);
    EXPECT_TRUE(page.hasMoreAfter);
    EXPECT_EQ(page.anchorPosition, 0u);

    // Nothing from the anchor on: no anchor position.
    page = Paging::around(descending(60, 51), {}, Paging::aroundSplit(100));
    EXPECT_EQ(page.rows, ascending(11, 50));
    EXPECT_TRUE(page.hasMoreBefore);
    EXPECT_FALSE(page.hasMoreAfter);
    EXPECT_EQ(page.anchorPosition, std::nullopt);
}

}  // namespace
}  // namespace cobaltmere::archive
