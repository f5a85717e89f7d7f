#include "AppTestEnvironment.h"

#include "Support/Accessibility.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Views/About/AboutView.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>

namespace cobaltmere::app {
namespace {

const QString kCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

AboutInfo releaseBuild() {
    return AboutInfo::fromInfoDictionary(
        {{"CFBundleShortVersionString", "0.1.5"}, {"CFBundleVersion", "15"}, {"CobaltmereSourceCommit", kCommit}});
}

TEST(AboutWindow, ShowsTheIdentityOfAReleaseAndADevelopmentBuild) {
    {
        AboutView view(releaseBuild());
        const auto shots = testing::writeSnapshots(view, QSize(320, view.sizeHint().height()), "about-release");
        EXPECT_EQ(view.versionLabel()->text(), "Version 0.1.5 (15)");
        EXPECT_EQ(view.commitLabel()->text(), "Commit 0123456789ab");
        EXPECT_EQ(view.commitLabel()->toolTip(), kCommit);
        for (const bool dark : {false, true}) {
            // The brand mark in the appearance's violet above the name in the primary colour.
            EXPECT_GT(testing::pixelsOf(shots.of(dark), QRect(0, 0, 320, 110), tokenColor(ColorToken::mereViolet, dark)), 500)
                << dark;
            auto* name = view.findChild<QLabel*>(QStringLiteral("aboutName"));
            ASSERT_NE(name, nullptr);
            EXPECT_GT(testing::pixelsOf(shots.of(dark), testing::areaIn(*name, view), systemColors(dark).label), 30) << dark;
        }
    }
    {
        AboutView view(AboutInfo::fromInfoDictionary({{"CFBundleShortVersionString", "0.1.0"}, {"CFBundleVersion", "010"}}));
        testing::writeSnapshots(view, QSize(320, view.sizeHint().height()), "about-development");
        EXPECT_EQ(view.commitLabel()->text(), "Development build");
        EXPECT_EQ(view.commitLabel()->toolTip(), "This build was not made by the release script, so it names no commit.");
    }
}

TEST(AboutWindow, CopyVersionCopiesAndConfirmsForTwoSecondsFromTheFirstPress) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    // The confirmation runs on a real timer, which ends it no sooner than 5% before its time (a
    // coarse timer) and, on a busy machine, any time later. So each check is made only when the
    // moments it needs are known to have held, and a try whose moments came too late to tell is
    // made again; a confirmation that ends early or restarts on the second press fails every try.
    const milliseconds earliestEnd(AboutView::kConfirmationMilliseconds * 95 / 100);
    QStringList announced;
    observeAnnouncements([&](const QString& text) { announced.append(text); });
    bool keptThroughTheAppearanceChange = false;
    bool secondPressLeftTheEnd = false;
    for (int attempt = 0; attempt < 5 && !(keptThroughTheAppearanceChange && secondPressLeftTheEnd); ++attempt) {
        announced.clear();
        AboutView view(releaseBuild());
        const auto pressed = Clock::now();
        view.copyButton()->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "Cobaltmere 0.1.5 (15), commit " + kCommit);
        EXPECT_TRUE(view.isShowingCopied());
        EXPECT_EQ(view.copyButton()->text(), "Copied");
        const auto shots = testing::writeSnapshots(view, QSize(320, view.sizeHint().height()), "about-copied");
        if (Clock::now() - pressed < earliestEnd) {
            EXPECT_EQ(view.copyButton()->text(), "Copied");  // the appearance change keeps the confirmation
            keptThroughTheAppearanceChange = true;
        }
        // A second press 1.2 s in does not restart it: it still ends 2 s after the first.
        testing::waitFor([&] { return Clock::now() - pressed >= milliseconds(1200); });
        const auto again = Clock::now();
        const bool stillShowing = view.isShowingCopied();
        view.copyButton()->click();
        EXPECT_EQ(announced, (QStringList{"Copied", "Copied"}));
        testing::waitFor([&] { return !view.isShowingCopied(); });
        const auto ended = Clock::now();
        EXPECT_GE(ended - pressed, earliestEnd);
        EXPECT_EQ(view.copyButton()->text(), "Copy Version");
        // Restarted, it could not have ended before `again` plus its whole time.
        if (stillShowing && ended - again < earliestEnd) secondPressLeftTheEnd = true;
    }
    EXPECT_TRUE(keptThroughTheAppearanceChange);
    EXPECT_TRUE(secondPressLeftTheEnd) << "every confirmation lasted its whole time after the second press";
    // Hiding the window ends the confirmation at once.
    AboutView view(releaseBuild());
    view.show();
    view.copyButton()->click();
    view.hide();
    EXPECT_FALSE(view.isShowingCopied());
    EXPECT_EQ(view.copyButton()->text(), "Copy Version");
    observeAnnouncements(nullptr);
}

}  // namespace
}  // namespace cobaltmere::app
