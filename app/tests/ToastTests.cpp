/*
 * Exercises short messages shown over a window's content. A ToastCenter holds the current toast
 * and signals when it changes; overlays built on that center show the toast, announce it and time
 * it out by themselves. Tests post through the center, then read the overlay's state or grab the
 * content as an image and compare pixels. An overlay ignores what was posted before it was built,
 * so the window has to exist before the post it should show. The announcement observer and the
 * desktop appearance are installed globally and must be taken out again before the objects behind
 * them go.
 */
#include "AppTestEnvironment.h"

#include "Support/Accessibility.h"
#include "Support/ActionToastOverlay.h"
#include "Support/Appearance.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Toast.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <thread>

namespace cobaltmere::app {
namespace {

// Records what was announced to assistive technology, for the life of one test.
class Announcements {
public:
    Announcements() {
        observeAnnouncements([this](const QString& text) { texts_.push_back(text); });
    }
    // The observer holds this object's address, so it has to go before the object does.
    ~Announcements() { observeAnnouncements(nullptr); }
    const QStringList& texts() const { return texts_; }

private:
    QStringList texts_;
};

// A window's content with an overlay on it, shown offscreen.
struct Window {
    // The content is declared first because the overlay is created as its child, and the content
    // then deletes it. The center is only referred to, so it must be declared before the window.
    explicit Window(ToastCenter& center, QSize size = QSize(600, 300)) : overlay(new ActionToastOverlay(center, &content)) {
        // Lets show() lay out the widgets and make them visible without putting a window on the
        // screen.
        content.setAttribute(Qt::WA_DontShowOnScreen, true);
        content.resize(size);
        // Without a fade, a dismissed toast is hidden at once, so tests need not wait for an
        // animation.
        overlay->setReduceMotion(true);
        content.show();
    }
    QWidget content;
    ActionToastOverlay* overlay;
};

TEST(ToastCenter, NotifiesOnlyForADifferentToast) {
    ToastCenter center;
    QSignalSpy spy(&center, &ToastCenter::currentChanged);
    const Toast first(QStringLiteral("Link copied"), Toast::Kind::success, 3);
    center.setCurrent(first);
    center.setCurrent(first);  // the same toast: stored silently
    EXPECT_EQ(spy.count(), 1);
    center.post(QStringLiteral("Link copied"), Toast::Kind::success, 3);  // same text, new toast
    EXPECT_EQ(spy.count(), 2);
    EXPECT_NE(center.current()->id, first.id);
    // Each toast gets its own id when it is made, so equal text, kind and duration do not make two
    // toasts equal.
    EXPECT_NE(Toast(QStringLiteral("a"), Toast::Kind::info, 3), Toast(QStringLiteral("a"), Toast::Kind::info, 3));
}

TEST(ToastCenter, PostsFromOtherThreadsArriveOnItsOwn) {
    ToastCenter center;
    std::thread worker([&] { center.postFromAnyThread(QStringLiteral("Backup imported"), Toast::Kind::success, 3); });
    worker.join();
    // The worker has finished, yet nothing has arrived: the post waits for this thread's event
    // loop, which has not run since.
    EXPECT_FALSE(center.current());
    testing::waitFor([&] { return center.current().has_value(); });
    EXPECT_EQ(center.current()->text, "Backup imported");
}

TEST(ActionToastOverlay, RedrawsWhenTheDesktopChangesTransparency) {
    FixedDesktopAppearance desktop;
    installDesktopAppearance(&desktop);
    ToastCenter center;
    QWidget content;
    content.setAttribute(Qt::WA_DontShowOnScreen, true);
    content.resize(600, 300);
    QPalette magenta = applicationPalette(false);
    // Magenta beneath the bubble tints it while it is translucent, so it cannot match the opaque
    // colour by chance.
    magenta.setColor(QPalette::Window, QColor(255, 0, 255));
    content.setPalette(magenta);
    content.setAutoFillBackground(true);
    auto* overlay = new ActionToastOverlay(center, &content);
    overlay->setPalette(applicationPalette(false));
    overlay->setReduceMotion(true);
    content.show();
    center.post(QStringLiteral("Link copied"), Toast::Kind::success, 3);
    // The overlay's geometry has a margin of 13 around the bubble. From the bubble's corner the
    // point lies just past the rounding and 4 down, clear of the text.
    const QPoint inside = overlay->geometry().topLeft() + QPoint(13 + ActionToastOverlay::kCornerRadius + 2, 13 + 4);
    EXPECT_NE(content.grab().toImage().pixelColor(inside), tokenColor(ColorToken::chromeOpaque, false));
    // No event loop runs between this and the next grab, so the overlay has to take up the change
    // during the call.
    desktop.setPreferences({.prefersDark = std::nullopt, .reduceMotion = false, .reduceTransparency = true});
    EXPECT_EQ(content.grab().toImage().pixelColor(inside), tokenColor(ColorToken::chromeOpaque, false));
    // The desktop is a local of this test and must not stay installed after it.
    installDesktopAppearance(nullptr);
}

TEST(ToastCenter, KindsHaveTheirSymbols) {
    EXPECT_EQ(symbolName(Toast::Kind::success), "checkmark.circle.fill");
    EXPECT_EQ(symbolName(Toast::Kind::info), "info.circle");
    EXPECT_EQ(symbolName(Toast::Kind::failure), "exclamationmark.triangle.fill");
}

TEST(ActionToastOverlay, ShowsReplacesAndAnnounces) {
    Announcements announcements;
    ToastCenter center;
    center.post(QStringLiteral("Posted before the window opened"), Toast::Kind::info, 3);
    Window window(center);
    EXPECT_FALSE(window.overlay->shown());
    EXPECT_FALSE(window.overlay->isVisible());

    center.post(QStringLiteral("Exporting Family"), Toast::Kind::info, 30);
    ASSERT_TRUE(window.overlay->shown());
    EXPECT_EQ(window.overlay->shown()->text, "Exporting Family");
    EXPECT_TRUE(window.overlay->isVisible());
    // Durations are given in seconds and timed in milliseconds: 30 becomes 30000.
    EXPECT_EQ(window.overlay->dismissMilliseconds(), 30000);

    center.post(QStringLiteral("Exported Family"), Toast::Kind::success, 3);
    EXPECT_EQ(window.overlay->shown()->text, "Exported Family");
    EXPECT_TRUE(window.overlay->isDismissPending());
    // The new toast brings its own time-out; what was left of the 30 seconds is dropped.
    EXPECT_EQ(window.overlay->dismissMilliseconds(), 3000);

    // Clearing the center leaves the shown toast to its own time-out; re-assigning it does nothing.
    const Toast shown = *center.current();
    center.setCurrent(std::nullopt);
    EXPECT_EQ(window.overlay->shown(), shown);
    center.setCurrent(shown);  // differs from nil: shown again, announced again
    center.setCurrent(shown);  // equal: nothing
    // Neither the toast posted before the window opened nor the clearing is announced. The repeat
    // of the last text comes from setting it again after the clear.
    EXPECT_EQ(announcements.texts(), QStringList({"Exporting Family", "Exported Family", "Exported Family"}));
}

TEST(ActionToastOverlay, AReplacedToastsTimeOutNeverHidesItsSuccessor) {
    ToastCenter center;
    Window window(center);
    center.post(QStringLiteral("first"), Toast::Kind::info, 0.15);
    // Started before the second post, so the time measured can only be longer than the toast's
    // own.
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    center.post(QStringLiteral("second"), Toast::Kind::info, 1.5);
    // Past the first toast's time-out, and well before the second's: a timer of the test's own
    // runs after the one and before the other, however late a busy machine delivers them.
    testing::letTimersRun(std::chrono::milliseconds(400));
    ASSERT_TRUE(window.overlay->shown());
    EXPECT_EQ(window.overlay->shown()->text, "second");
    testing::waitFor([&] { return !window.overlay->shown(); });
    // The 20 ms allow for a timer that fires slightly early. A toast hidden by its predecessor's
    // time-out would be gone after about 150.
    EXPECT_GE(sinceSecond.elapsed(), 1500 - 20);
    // With reduced motion it leaves at once, without a fade.
    EXPECT_FALSE(window.overlay->isVisible());
}

TEST(ActionToastOverlay, FadesOutOnlyWhenMotionIsAllowed) {
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduced motion" : "motion allowed");
        ToastCenter center;
        Window window(center);
        // Overrides the setting the window helper makes for the other tests.
        window.overlay->setReduceMotion(reduceMotion);
        // Empty until the signal comes, which keeps "not dismissed yet" apart from "dismissed
        // while hidden".
        std::optional<bool> visibleWhenDismissed;
        QObject::connect(window.overlay, &ActionToastOverlay::dismissed,
                         [&] { visibleWhenDismissed = window.overlay->isVisible(); });
        center.post(QStringLiteral("Saved"), Toast::Kind::success, 0.05);
        testing::waitFor([&] { return visibleWhenDismissed.has_value(); });
        EXPECT_EQ(visibleWhenDismissed, !reduceMotion);  // still fading out, or gone at once
        // With motion allowed, this waits for the fade to end and checks that the overlay is
        // really hidden after it.
        testing::waitFor([&] { return !window.overlay->isVisible(); });
    }
}

TEST(ActionToastOverlay, EveryOpenWindowShowsAndAnnouncesEachToast) {
    Announcements announcements;
    ToastCenter center;
    Window main(center);
    Window settings(center);
    center.post(QStringLiteral("Diagnostics saved to /tmp/x.txt"), Toast::Kind::success, 3);
    EXPECT_TRUE(main.overlay->shown());
    EXPECT_TRUE(settings.overlay->shown());
    EXPECT_TRUE(main.overlay->isDismissPending());
    EXPECT_TRUE(settings.overlay->isDismissPending());
    // One post gives two announcements, because each overlay makes its own.
    EXPECT_EQ(announcements.texts().size(), 2);
}

TEST(ActionToastOverlay, LongTextIsCutToThreeLines) {
    ToastCenter center;
    Window window(center, QSize(900, 400));
    center.post(QStringLiteral("Short"), Toast::Kind::info, 3);
    EXPECT_EQ(window.overlay->shownLineCount(), 1);
    QString longText;
    for (int word = 0; word < 80; ++word) longText += QStringLiteral("sentence ");
    center.post(longText, Toast::Kind::failure, 6);
    EXPECT_EQ(window.overlay->shownLineCount(), ActionToastOverlay::kMaximumLines);
    // The widest label, the inset on both sides and the 13-pixel margin on both sides.
    EXPECT_LE(window.overlay->width(),
              ActionToastOverlay::kMaximumLabelWidth + 2 * ActionToastOverlay::kHorizontalInset + 2 * 13);
}

TEST(ActionToastOverlay, ClicksReachTheContentBeneath) {
    ToastCenter center;
    Window window(center);
    auto* button = new QPushButton(QStringLiteral("Beneath"), &window.content);
    button->setGeometry(window.content.rect());
    // A new child is stacked above its older siblings, so without this the button would cover the
    // overlay and take the click anyway.
    button->lower();
    // Children added after their parent was shown stay hidden until shown themselves.
    button->show();
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    center.post(QStringLiteral("Link copied"), Toast::Kind::success, 3);
    const QPoint middle = window.overlay->geometry().center();
    EXPECT_EQ(window.content.childAt(middle), button);
    // Sent to the window and not to the button, so that Qt's own hit testing decides who receives
    // it. Clicking the button directly would succeed even with the overlay in the way.
    QTest::mouseClick(window.content.window()->windowHandle(), Qt::LeftButton, Qt::NoModifier, middle);
    EXPECT_EQ(clicks, 1);
}

TEST(ActionToastOverlay, ReducedTransparencyDrawsAnOpaqueBackground) {
    ToastCenter center;
    Window window(center);
    center.post(QStringLiteral("Link copied"), Toast::Kind::success, 3);
    for (const bool dark : {false, true}) {
        window.content.setPalette(applicationPalette(dark));
        window.content.setAutoFillBackground(true);
        QPalette stripes = applicationPalette(dark);
        stripes.setColor(QPalette::Window, QColor(255, 0, 255));  // what lies beneath
        window.content.setPalette(stripes);
        // Set on the overlay itself, because a child otherwise inherits its parent's palette and
        // the bubble would be drawn from the magenta one.
        window.overlay->setPalette(applicationPalette(dark));
        // A point inside the bubble, clear of its corners, border and text.
        const QRect bubble = window.overlay->geometry().adjusted(13, 13, -13, -13);
        const QPoint inside = bubble.topLeft() + QPoint(ActionToastOverlay::kCornerRadius + 2, 4);
        window.overlay->setReduceTransparency(true);
        EXPECT_EQ(window.content.grab().toImage().pixelColor(inside), tokenColor(ColorToken::chromeOpaque, dark));
        window.overlay->setReduceTransparency(false);
        const QColor translucent = window.content.grab().toImage().pixelColor(inside);
        EXPECT_NE(translucent, tokenColor(ColorToken::chromeOpaque, dark));
        EXPECT_GT(translucent.red(), translucent.green());  // some of the magenta shows through
    }
}

TEST(ActionToastOverlay, RendersLightAndDark) {
    ToastCenter center;
    QWidget content;
    auto* layout = new QVBoxLayout(&content);
    auto* label = new QLabel(QStringLiteral("Window content"), &content);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    auto* overlay = new ActionToastOverlay(center, &content);
    overlay->setReduceMotion(true);
    overlay->setReduceTransparency(false);
    content.setAttribute(Qt::WA_DontShowOnScreen, true);
    content.resize(560, 200);
    content.show();
    // Thirty seconds, so that the toast cannot time out while its snapshots are taken.
    center.post(QStringLiteral("Link copied"), Toast::Kind::success, 30);
    const auto success = testing::writeSnapshots(content, QSize(560, 200), "toast-success");
    EXPECT_EQ(overlay->shownLineCount(), 1);
    center.post(QStringLiteral("The export did not finish: the disk is full. Free some space on the disk that holds "
                               "the export folder, then export the conversation again."),
                Toast::Kind::failure, 30);
    const auto failure = testing::writeSnapshots(content, QSize(560, 200), "toast-failure");
    EXPECT_EQ(overlay->shownLineCount(), 3);
    center.post(QStringLiteral("Exporting Family"), Toast::Kind::info, 30);
    const auto info = testing::writeSnapshots(content, QSize(560, 200), "toast-info");
    const QRect all(0, 0, 560, 200);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Only a failure's symbol is drawn in the error tint; the toast lies over the content.
        const QColor error = tokenColor(ColorToken::errorTint, dark);
        // Counts exact matches of the tint. The smoothed edges of the symbol blend into other
        // colours, so only a modest number is asked for.
        EXPECT_GT(testing::pixelsOf(failure.of(dark), all, error), 10);
        EXPECT_EQ(testing::pixelsOf(success.of(dark), all, error), 0);
        EXPECT_EQ(testing::pixelsOf(info.of(dark), all, error), 0);
        // The toast sits in the middle near the bottom edge, so this point falls on it, while the
        // one in the top left corner must still show plain window background.
        EXPECT_NE(success.of(dark).pixelColor(280, 185), systemColors(dark).windowBackground);
        EXPECT_EQ(success.of(dark).pixelColor(5, 5), systemColors(dark).windowBackground);
    }
}

}  // namespace
}  // namespace cobaltmere::app
