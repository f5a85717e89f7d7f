// The guide's screenshots are pictures of the program's own screens, drawn by the same helper as
// every rendered piece. Running this test with COBALTMERE_HELP_SCREENSHOTS set to
// app/Resources/Help/images writes them there afresh; every run checks the shipped ones.
#include "AppTestEnvironment.h"

#include "Help/HelpContent.h"
#include "Support/Palettes.h"
#include "Views/About/AboutView.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>

namespace cobaltmere::app {
namespace {

// Drawn at twice its size, as the help shows screenshots.
QImage screenshotOf(QWidget& widget, QSize size) {
    testing::renderWidget(widget, size, false);  // lays it out in the light appearance
    const QPalette before = QApplication::palette();
    QApplication::setPalette(applicationPalette(false));
    QApplication::processEvents();
    QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(applicationPalette(false).color(QPalette::Window));
    widget.render(&image);
    QApplication::setPalette(before);
    return image;
}

TEST(HelpScreenshots, AreDrawnFromTheRealScreensTheGuideShows) {
    AboutView about(AboutInfo::fromInfoDictionary({{"CFBundleShortVersionString", "0.1.0"}, {"CFBundleVersion", "010"}}));
    const QImage picture = screenshotOf(about, QSize(320, about.sizeHint().height()));
    QDir(QString::fromStdString(testing::artifactsFolder().string())).mkpath(QStringLiteral("help-screenshots"));
    ASSERT_TRUE(picture.save(QString::fromStdString((testing::artifactsFolder() / "help-screenshots/about-window.png").string())));
    if (const char* folder = std::getenv("COBALTMERE_HELP_SCREENSHOTS")) {
        ASSERT_TRUE(picture.save(QDir(QString::fromUtf8(folder)).filePath(QStringLiteral("about-window.png"))));
    }
    // The shipped picture is found by the name the questions use, and is the About window's width.
    const std::optional<QString> shipped = HelpContent::bundledImagePath(QUrl(QStringLiteral("about-window.png")));
    ASSERT_TRUE(shipped.has_value());
    EXPECT_EQ(QImage(*shipped).width(), 640);
}

}  // namespace
}  // namespace cobaltmere::app
