/*
 * Checks the widget that stands in for content while it is loading, empty or failed, and the
 * overlay that swaps it with a list. A display state and a set of options go in through the
 * constructor, later states through setState, and the results are read from accessors, from child
 * widgets found by object name, or from rendered pixels. The early tests compare texts and
 * callbacks. The later ones show widgets off screen and run the event loop, because visibility and
 * geometry only settle there. The last compares light and dark snapshots with the palette's
 * colours.
 */
#include "AppTestEnvironment.h"

#include "Support/Accessibility.h"
#include "Support/ColorTokens.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/Palettes.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QApplication>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

using DisplayState = ContentDisplayState;

// Each factory call builds a separate value, so equality has to come from the contents. The two
// failed states with different texts show that the kind alone does not decide it.
TEST(ContentDisplayState, EqualityComparesKindAndMessage) {
    EXPECT_EQ(DisplayState::failed(QStringLiteral("The archive is locked.")), DisplayState::failed(QStringLiteral("The archive is locked.")));
    EXPECT_NE(DisplayState::failed(QStringLiteral("The archive is locked.")), DisplayState::failed(QStringLiteral("The disk is full.")));
    EXPECT_NE(DisplayState::loading(), DisplayState::empty());
    EXPECT_EQ(DisplayState::content(), DisplayState::content());
}

// One row of the table below: what goes in, then what each accessor must return. An empty string
// expects that part to be blank. The spinner has no column because its expectation follows from
// the state.
struct FaceCase {
    const char* name;
    DisplayState state;
    PlaceholderOptions options;
    const char* symbol;
    const char* title;
    const char* message;
    const char* button;
    bool brandMark;
};

TEST(ContentStatePlaceholder, DrawsEachFace) {
    const auto nothing = [] {};
    PlaceholderOptions labelOnly;
    labelOnly.emptyActionLabel = QStringLiteral("Import");
    PlaceholderOptions actionOnly;
    actionOnly.emptyAction = nothing;
    PlaceholderOptions both;
    both.emptyActionLabel = QStringLiteral("Import a Backup");
    both.emptyAction = nothing;
    PlaceholderOptions brand;
    // The symbol is set together with the brand mark on purpose: the matching row expects a blank
    // symbol, so the mark takes the symbol's place.
    brand.emptyBrandMark = true;
    brand.emptySymbol = QStringLiteral("info.circle");
    brand.emptyTitle = QStringLiteral("No conversations yet");
    brand.emptyMessage = QStringLiteral("Import an iPhone backup to begin.");
    PlaceholderOptions retry;
    retry.onRetry = nothing;

    // An empty state gets a button only when label and action are both given; rows two and three
    // supply one half each and expect none. The loading row passes the retry options and still
    // expects no button, since retry belongs to the failed state.
    const FaceCase cases[] = {
        {"empty with the defaults", DisplayState::empty(), {}, "tray", "Nothing here yet", "Try a different filter.", "", false},
        {"empty, label without action", DisplayState::empty(), labelOnly, "tray", "Nothing here yet", "Try a different filter.", "", false},
        {"empty, action without label", DisplayState::empty(), actionOnly, "tray", "Nothing here yet", "Try a different filter.", "", false},
        {"empty with an action", DisplayState::empty(), both, "tray", "Nothing here yet", "Try a different filter.", "Import a Backup", false},
        {"empty with the brand mark", DisplayState::empty(), brand, "", "No conversations yet", "Import an iPhone backup to begin.", "", true},
        {"failed without retry", DisplayState::failed(QStringLiteral("The archive could not be read.")), {},
         "exclamationmark.triangle", "Couldn't load this", "The archive could not be read.", "", false},
        {"failed with retry", DisplayState::failed(QStringLiteral("The archive could not be read.")), retry,
         "exclamationmark.triangle", "Couldn't load this", "The archive could not be read.", "Try Again", false},
        {"loading", DisplayState::loading(), retry, "", "", "", "", false},
    };
    for (const FaceCase& item : cases) {
        SCOPED_TRACE(item.name);
        ContentStatePlaceholder placeholder(item.state, item.options);
        EXPECT_EQ(placeholder.shownSymbol(), item.symbol);
        EXPECT_EQ(placeholder.shownTitle(), item.title);
        EXPECT_EQ(placeholder.shownMessage(), item.message);
        EXPECT_EQ(placeholder.shownButtonLabel(), item.button);
        EXPECT_EQ(placeholder.showsBrandMark(), item.brandMark);
        EXPECT_EQ(placeholder.showsSpinner(), item.state == DisplayState::loading());
    }
}

// The counters start at zero and must both end at one, so a click that ran the wrong callback, or
// both, would show up.
TEST(ContentStatePlaceholder, ButtonsRunTheirCallbacks) {
    int retries = 0;
    int actions = 0;
    PlaceholderOptions options;
    options.onRetry = [&] { ++retries; };
    options.emptyActionLabel = QStringLiteral("Import");
    options.emptyAction = [&] { ++actions; };
    ContentStatePlaceholder placeholder(DisplayState::failed(QStringLiteral("No.")), options);
    auto* button = placeholder.findChild<QPushButton*>(QStringLiteral("placeholderButton"));
    ASSERT_NE(button, nullptr);
    button->click();
    // The pointer found in the failed state is clicked again after the change, so the widget has
    // to reuse one button across states and choose the callback by the current state.
    placeholder.setState(DisplayState::empty());
    button->click();
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(actions, 1);
}

// Only onRetry is set, so the empty face has to fall back to its default texts, and the "Try
// Again" label of the failed face must not stay behind.
TEST(ContentStatePlaceholder, AFailedScreenThatEmptiesShowsTheDefaults) {
    PlaceholderOptions retry;
    retry.onRetry = [] {};
    ContentStatePlaceholder placeholder(DisplayState::failed(QStringLiteral("No.")), retry);
    placeholder.setState(DisplayState::empty());
    EXPECT_EQ(placeholder.shownTitle(), "Nothing here yet");
    EXPECT_EQ(placeholder.shownMessage(), "Try a different filter.");
    EXPECT_EQ(placeholder.shownSymbol(), "tray");
    EXPECT_EQ(placeholder.shownButtonLabel(), "");
}

TEST(ContentStateOverlay, CoversTheListWhileItKeepsItsPlace) {
    auto* list = new QListWidget;
    list->addItems({QStringLiteral("One"), QStringLiteral("Two")});
    ContentStateOverlay overlay(list, DisplayState::loading());
    // Lets the overlay count as shown, with layout and isVisible() working, without a window
    // appearing on the screen.
    overlay.setAttribute(Qt::WA_DontShowOnScreen, true);
    overlay.resize(400, 300);
    overlay.show();
    QApplication::processEvents();
    EXPECT_FALSE(list->isVisible());  // out of reach of screen readers and the keyboard
    EXPECT_TRUE(overlay.placeholder()->isVisible());
    // Most Qt layouts skip hidden widgets, so this checks that the covered list still gets the
    // overlay's full area.
    EXPECT_EQ(list->geometry(), overlay.rect());
    EXPECT_EQ(overlay.placeholder()->geometry(), overlay.rect());

    overlay.setState(DisplayState::content());
    QApplication::processEvents();
    EXPECT_TRUE(list->isVisible());
    // Covering the list must leave no mark behind that keeps it from screen readers once it is
    // back.
    EXPECT_FALSE(isHiddenFromAccessibility(list));
    EXPECT_FALSE(overlay.placeholder()->isVisible());
    EXPECT_EQ(list->geometry(), overlay.rect());

    overlay.setState(DisplayState::empty());
    QApplication::processEvents();
    EXPECT_FALSE(list->isVisible());
    EXPECT_EQ(overlay.placeholder()->shownTitle(), "Nothing here yet");
}

// Showing a parent also shows the children that were not hidden explicitly, so the placeholder
// must hide itself on construction to stay invisible here, and show itself again in setState. The
// layout hands it to the holder, which deletes it.
TEST(ContentStatePlaceholder, ContentDrawsNothingAndTakesNoSpace) {
    QWidget holder;
    auto* layout = new QVBoxLayout(&holder);
    auto* placeholder = new ContentStatePlaceholder(DisplayState::content());
    layout->addWidget(placeholder);
    holder.setAttribute(Qt::WA_DontShowOnScreen, true);
    holder.show();
    EXPECT_FALSE(placeholder->isVisible());
    placeholder->setState(DisplayState::loading());
    EXPECT_TRUE(placeholder->isVisible());
}

// Every face, and every change of face, at sizes from roomy to narrower than its column: Qt
// warns of a negative size when a widget is given one.
TEST(ContentStatePlaceholder, NoFaceGivesAWidgetANegativeSize) {
    PlaceholderOptions brand;
    brand.emptyBrandMark = true;
    brand.emptyActionLabel = QStringLiteral("Import a Backup");
    brand.emptyAction = [] {};
    // Every state serves as a starting point, then the placeholder walks through the whole list.
    // With two sizes and two option sets that makes 2 x 2 x 5 = 20 placeholders and 100 calls of
    // setState.
    const DisplayState states[] = {DisplayState::loading(), DisplayState::empty(), DisplayState::failed(QStringLiteral("The disk is full.")),
                            DisplayState::content(), DisplayState::loading()};
    // Declared outside the loops, so the single check at the end covers every combination.
    testing::CapturedQtWarnings warnings;
    for (const QSize size : {QSize(600, 400), QSize(200, 150)}) {
        for (const PlaceholderOptions& options : {PlaceholderOptions{}, brand}) {
            for (const DisplayState& first : states) {
                QWidget holder;
                auto* layout = new QVBoxLayout(&holder);
                auto* placeholder = new ContentStatePlaceholder(first, options);
                layout->addWidget(placeholder);
                holder.setAttribute(Qt::WA_DontShowOnScreen, true);
                holder.resize(size);
                holder.show();
                QApplication::processEvents();
                for (const DisplayState& next : states) {
                    placeholder->setState(next);
                    // Layout changes are handled through posted events; without this the new face
                    // might not be laid out before the next one replaces it, and a warning would
                    // be missed.
                    QApplication::processEvents();
                }
            }
        }
    }
    // Only this warning fails the test; the whole captured text is printed to help find its
    // source.
    EXPECT_EQ(warnings.text().find("Negative sizes"), std::string::npos) << warnings.text();
}

// A point inside a primary button's fill, clear of its label.
QPoint insideTheFill(const QWidget& button, const QWidget& top) {
    // The result is in the coordinates of `top`, matching the snapshot's pixels. An area at (180,
    // 200) of 120 by 30 gives (185, 214), as QRect's centre rounds down. The label must start more
    // than five pixels in.
    const QRect area = testing::areaIn(button, top);
    return {area.left() + 5, area.center().y()};
}

// Positions are read after writeSnapshots, because that call is the one given the size; earlier
// the placeholder has not been laid out for it.
TEST(ContentStatePlaceholder, RendersTheThreeStatesLightAndDark) {
    PlaceholderOptions brand;
    brand.emptyBrandMark = true;
    brand.emptyTitle = QStringLiteral("No conversations yet");
    brand.emptyMessage = QStringLiteral("Import an iPhone backup, or let Cobaltmere capture this Mac's Messages.");
    brand.emptyActionLabel = QStringLiteral("Import a Backup");
    brand.emptyAction = [] {};
    brand.onRetry = [] {};
    const QSize size(480, 320);
    // The object names are shared with the widget: renaming one there makes findChild return null
    // here.
    const auto child = [](const QWidget& placeholder, const char* name) {
        return placeholder.findChild<QWidget*>(QString::fromLatin1(name));
    };
    {
        ContentStatePlaceholder placeholder(DisplayState::loading(), brand);
        const auto shots = testing::writeSnapshots(placeholder, size, "placeholder-loading");
        const QRect spinner = testing::areaIn(*child(placeholder, "placeholderSpinner"), placeholder);
        // The tolerance covers integer rounding: a 32-pixel spinner centred in 480 spans 224 to
        // 255, and its centre comes out as 239, not 240.
        EXPECT_NEAR(spinner.center().x(), size.width() / 2, 1);
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(dark ? "dark" : "light");
            const QColor background = systemColors(dark).windowBackground;
            EXPECT_EQ(shots.of(dark).pixelColor(2, 2), background);
            // The spinner's spokes show on the window's background, and nothing else does.
            EXPECT_LT(testing::pixelsOf(shots.of(dark), spinner, background), spinner.width() * spinner.height() * 9 / 10);
            // The full-width strip above the spinner must be background to the last pixel, so a
            // brand mark or title drawn there while loading would fail; with the spinner's top at
            // 144 that is 480 x 144 = 69120 pixels.
            EXPECT_EQ(testing::pixelsOf(shots.of(dark), QRect(QPoint(0, 0), QSize(size.width(), spinner.top())), background),
                      size.width() * spinner.top());
        }
    }
    {
        ContentStatePlaceholder placeholder(DisplayState::empty(), brand);
        const auto shots = testing::writeSnapshots(placeholder, size, "placeholder-empty-brand");
        const QRect mark = testing::areaIn(*child(placeholder, "placeholderMark"), placeholder);
        const QPoint fill = insideTheFill(*child(placeholder, "placeholderButton"), placeholder);
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(dark ? "dark" : "light");
            // A minimum count rather than an exact one, since smoothed edges blend into other
            // colours.
            EXPECT_GT(testing::pixelsOf(shots.of(dark), mark, tokenColor(ColorToken::mereViolet, dark)), 100);
            EXPECT_EQ(shots.of(dark).pixelColor(fill), tokenColor(ColorToken::mereVioletFill, dark));
        }
    }
    {
        ContentStatePlaceholder placeholder(DisplayState::empty());
        const auto shots = testing::writeSnapshots(placeholder, size, "placeholder-empty-symbol");
        const QRect symbol = testing::areaIn(*child(placeholder, "placeholderSymbol"), placeholder);
        for (const bool dark : {false, true}) {
            EXPECT_GT(testing::pixelsOf(shots.of(dark), symbol, systemColors(dark).secondaryLabel), 20) << dark;
        }
    }
    {
        ContentStatePlaceholder placeholder(
            DisplayState::failed(QStringLiteral("The archive database could not be opened: the disk is not connected.")), brand);
        const auto shots = testing::writeSnapshots(placeholder, size, "placeholder-failed");
        // The whole message shows, wrapped, above the button.
        auto* message = placeholder.findChild<QLabel*>(QStringLiteral("placeholderMessage"));
        ASSERT_NE(message, nullptr);
        // The label is at least as tall as its wrapped text needs, so no line is cut off. The next
        // check shows that the text really takes more than one line; otherwise this one would
        // prove little.
        EXPECT_GE(message->height(), message->heightForWidth(message->width()));
        EXPECT_GT(message->heightForWidth(message->width()), message->fontMetrics().height());
        const QPoint fill = insideTheFill(*child(placeholder, "placeholderButton"), placeholder);
        EXPECT_GT(fill.y(), testing::areaIn(*message, placeholder).bottom());
        for (const bool dark : {false, true}) {
            EXPECT_EQ(shots.of(dark).pixelColor(fill), tokenColor(ColorToken::mereVioletFill, dark)) << dark;
        }
    }
}

}  // namespace
}  // namespace cobaltmere::app
