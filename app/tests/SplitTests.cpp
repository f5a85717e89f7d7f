/*
 * Checks a list and detail split whose list width lives in the settings, first as plain
 * arithmetic, then on live widgets that are dragged and double-clicked, and last in rendered
 * pixels. A drag writes the width to the shared store, and splits built on that store lay
 * themselves out from it. The limits are applied again at layout, so the stored number and the
 * width on screen may differ, and several tests check both.
 */
#include "AppTestEnvironment.h"

#include "Support/Accessibility.h"
#include "Support/ListDetailSplit.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cobaltmere::app {
namespace {

TEST(ListDetailSplit, ListWidthKeepsItsLimits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The default is 320 and the limits are 280 and 420. With 781 available, a stored 400 gives
    // 300, leaving 481 for the divider and the detail. With 700 the same sum leaves 219, so the
    // minimum of 280 wins. A stored NaN counts as missing, but an available NaN gives the minimum,
    // unlike a missing one.
    const struct {
        std::optional<double> stored;
        std::optional<double> available;
        double expected;
    } cases[] = {
        {std::nullopt, std::nullopt, 320}, {std::nullopt, 1200, 320}, {100, std::nullopt, 280},
        {900, std::nullopt, 420},          {320, 700, 280},           {420, 1000, 420},
        {400, 781, 300},                   {300, 781, 300},           {nan, 1000, 320},
        {350, nan, 280},                   {350, 0, 280},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(::testing::Message() << item.stored.value_or(-1) << " in " << item.available.value_or(-1));
        EXPECT_EQ(ListDetailSplit::listWidth(item.stored, item.available), item.expected);
    }
}

class SplitTest : public ::testing::Test {
protected:
    // The attribute has to be set before show, so that the split is laid out without appearing on
    // screen. The fixture owns the split and destroys it before settings_, which is declared
    // first; callers must not delete it.
    ListDetailSplit* makeSplit(int width) {
        auto* split = new ListDetailSplit(settings_, new QLabel(QStringLiteral("List")), new QLabel(QStringLiteral("Detail")));
        split->setAttribute(Qt::WA_DontShowOnScreen, true);
        split->resize(width, 400);
        split->show();
        QApplication::processEvents();
        splits_.emplace_back(split);
        return split;
    }

    // Drags the grip horizontally by each of `steps` from where it starts.
    void drag(ListDetailSplit* split, std::initializer_list<int> steps) {
        QWidget* grip = split->grip();
        const QPoint start(ListDetailSplit::kGripWidth / 2, 100);
        QTest::mousePress(grip, Qt::LeftButton, Qt::NoModifier, start);
        // Steps are offsets from the press point, not from one another: {10, 200, 500} ends 500 to
        // the right, not 710. At least one is needed, because the release reads the last.
        for (const int step : steps) QTest::mouseMove(grip, start + QPoint(step, 0));
        QTest::mouseRelease(grip, Qt::LeftButton, Qt::NoModifier, start + QPoint(*(steps.end() - 1), 0));
    }

    SettingsStore settings_{std::filesystem::path{}};
    std::vector<std::unique_ptr<ListDetailSplit>> splits_;
};

TEST_F(SplitTest, StoredWidthsAreLimitedButNotRewritten) {
    ListDetailSplit* split = makeSplit(1200);
    EXPECT_EQ(split->list()->width(), 320);
    EXPECT_EQ(split->detail()->x(), 321);
    EXPECT_EQ(split->detail()->width(), 1200 - 321);
    settings_.set(ListDetailSplit::kWidthKey, 100);
    // No events are processed after the store changes, so the split must follow it at once.
    EXPECT_EQ(split->list()->width(), 280);
    settings_.set(ListDetailSplit::kWidthKey, 900);
    EXPECT_EQ(split->list()->width(), 420);
    EXPECT_EQ(settings_.number(ListDetailSplit::kWidthKey), 900);
}

TEST_F(SplitTest, ANarrowWindowKeepsTheListAtItsMinimum) {
    ListDetailSplit* split = makeSplit(700);
    EXPECT_EQ(split->list()->width(), 280);
    EXPECT_EQ(split->detail()->width(), 419);
}

TEST_F(SplitTest, DraggingStoresTheLimitedWidth) {
    ListDetailSplit* split = makeSplit(1200);
    // Each drag starts from the limited width the last one left: 320 + 500 stops at 420, 420 - 600
    // stops at 280, and 280 + 15 gives 295.
    drag(split, {10, 200, 500});
    EXPECT_EQ(settings_.number(ListDetailSplit::kWidthKey), 420);
    drag(split, {-10, -600});
    EXPECT_EQ(settings_.number(ListDetailSplit::kWidthKey), 280);
    drag(split, {15});
    EXPECT_EQ(settings_.number(ListDetailSplit::kWidthKey), 295);
    EXPECT_EQ(split->list()->width(), 295);
}

TEST_F(SplitTest, ADragStartsFromTheWidthOnScreen) {
    settings_.set(ListDetailSplit::kWidthKey, 400);
    ListDetailSplit* split = makeSplit(781);
    EXPECT_EQ(split->list()->width(), 300);
    drag(split, {10});
    // The drag counts from the 300 shown, not the 400 stored, so the result is 310 and not 410. It
    // is stored although a width of 781 has room for only 300.
    EXPECT_EQ(settings_.number(ListDetailSplit::kWidthKey), 310);
}

TEST_F(SplitTest, DoubleClickRestoresTheDefault) {
    settings_.set(ListDetailSplit::kWidthKey, 400);
    ListDetailSplit* split = makeSplit(1200);
    QTest::mouseDClick(split->grip(), Qt::LeftButton, Qt::NoModifier, QPoint(4, 50));
    // The double click's own press is still held in QTest's eyes until a release ends it.
    QTest::mouseRelease(split->grip(), Qt::LeftButton, Qt::NoModifier, QPoint(4, 50));
    EXPECT_EQ(settings_.number(ListDetailSplit::kWidthKey), 320);
}

TEST_F(SplitTest, EverySplitSharesTheWidth) {
    ListDetailSplit* links = makeSplit(1200);
    ListDetailSplit* conversations = makeSplit(1200);
    drag(links, {60});
    EXPECT_EQ(links->list()->width(), 380);
    // This split was never touched; it follows the store from 320 to 380.
    EXPECT_EQ(conversations->list()->width(), 380);
}

TEST_F(SplitTest, TheGripIsDecorationWithAResizeCursor) {
    ListDetailSplit* split = makeSplit(1000);
    EXPECT_TRUE(isHiddenFromAccessibility(split->grip()));
    EXPECT_EQ(split->grip()->cursor().shape(), Qt::SplitHCursor);
    // The grip is wider than the one-pixel divider at 320 and centred on it, covering 316 to 324,
    // so it overlaps four pixels of each pane.
    EXPECT_EQ(split->grip()->geometry(), QRect(320 - 4, 0, 9, 400));
}

TEST_F(SplitTest, RendersLightAndDark) {
    auto* list = new QLabel(QStringLiteral("Conversations"));
    list->setAlignment(Qt::AlignCenter);
    auto* detail = new QLabel(QStringLiteral("Transcript"));
    detail->setAlignment(Qt::AlignCenter);
    // The detail fills its own background; the list does not, so the window's colour shows through
    // it. Centred text keeps clear of the pixels sampled near the corners.
    detail->setAutoFillBackground(true);
    detail->setBackgroundRole(QPalette::Base);
    ListDetailSplit split(settings_, list, detail);
    const auto shots = testing::writeSnapshots(split, QSize(900, 300), "list-detail-split");
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const SystemColors& colors = systemColors(dark);
        // The list on the window's colour, a one-pixel divider at its default 320, the detail on its own.
        EXPECT_EQ(shots.of(dark).pixelColor(10, 10), colors.windowBackground);
        EXPECT_EQ(shots.of(dark).pixelColor(320, 10), colors.separator);
        EXPECT_EQ(shots.of(dark).pixelColor(321, 10), colors.controlBackground);
        EXPECT_EQ(shots.of(dark).pixelColor(890, 290), colors.controlBackground);
    }
}

}  // namespace
}  // namespace cobaltmere::app
