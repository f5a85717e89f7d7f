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
    QStringList announced;
    observeAnnouncements([&](const QString& text) { announced.append(text); });
    AboutView view(releaseBuild());
    view.copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Cobaltmere 0.1.5 (15), commit " + kCommit);
    EXPECT_TRUE(view.isShowingCopied());
    EXPECT_EQ(view.copyButton()->text(), "Copied");
    const auto shots = testing::writeSnapshots(view, QSize(320, view.sizeHint().height()), "about-copied");
    EXPECT_EQ(view.copyButton()->text(), "Copied");  // the appearance change keeps the confirmation
    QTest::qWait(1200);
    view.copyButton()->click();  // a second press does not restart it
    EXPECT_EQ(announced, (QStringList{"Copied", "Copied"}));
    QTest::qWait(1000);
    EXPECT_FALSE(view.isShowingCopied());
    EXPECT_EQ(view.copyButton()->text(), "Copy Version");
    observeAnnouncements(nullptr);
    // Hiding the window ends the confirmation at once.
    view.copyButton()->click();
    view.hide();
    EXPECT_EQ(view.copyButton()->text(), "Copy Version");
}

}  // namespace
}  // namespace cobaltmere::app
