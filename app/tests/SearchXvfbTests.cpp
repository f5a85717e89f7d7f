// The search screen in the real program on a virtual X display: a probe launch staged at the
// search, over a generated archive, takes the owner's typed words through the toolbar field
// and pictures the result once the search has settled.
#include "AppTestEnvironment.h"

#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "TestSupport/FixtureArchive.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdlib>

namespace cobaltmere::app {
namespace {

// Pixels of `area` within `tolerance` of `color` in every channel.
int pixelsNear(const QImage& image, const QRect& area, const QColor& color, int tolerance) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - color.red()) <= tolerance && std::abs(pixel.green() - color.green()) <= tolerance &&
                std::abs(pixel.blue() - color.blue()) <= tolerance) {
                ++count;
            }
        }
    }
    return count;
}

QColor over(const QColor& top, const QColor& under) {
    const double alpha = top.alphaF();
    return QColor::fromRgbF(static_cast<float>(top.redF() * alpha + under.redF() * (1 - alpha)),
                            static_cast<float>(top.greenF() * alpha + under.greenF() * (1 - alpha)),
                            static_cast<float>(top.blueF() * alpha + under.blueF() * (1 - alpha)));
}

TEST(RealProgramUnderXvfb, TypedFiltersBecomeATokenAndGroupedResults) {
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth); the search is not run in the real program";
    }
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    const auto sam = fixture.addHandle({.address = "+15555550001"});
    const auto ana = fixture.addHandle({.address = "+15555550002"});
    fixture.addContact("+15555550001", "Sam Smith");
    fixture.addContact("+15555550002", "Ana Lee");
    const auto samChat = fixture.addChat({.guid = "iMessage;-;+15555550001", .handleIDs = {sam}});
    const auto anaChat = fixture.addChat({.guid = "iMessage;-;+15555550002", .handleIDs = {ana}});
    const auto group = fixture.addChat({.guid = "iMessage;+;chat9", .style = 43, .displayName = "Book club", .handleIDs = {sam, ana}});
    std::int64_t row = 1;
    const auto add = [&](std::int64_t chat, std::int64_t sender, std::u16string text) {
        fixture.addMessage({.guid = "m" + std::to_string(row), .chatID = chat, .senderHandleID = sender,
                            .date = 1'700'000'000.0 + static_cast<double>(row), .sourceRowID = row, .text = std::move(text)});
        ++row;
    };
    add(samChat, sam, u"Dinner at eight?");
    add(group, sam, u"Who brings dessert to the dinner");
    add(anaChat, ana, u"dinner is on me");
    add(samChat, sam, u"see you soon");

    const std::filesystem::path picture = testing::artifactsFolder() / "search-xvfb.png";
    std::filesystem::create_directories(testing::artifactsFolder());
    std::filesystem::remove(picture);

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("COBALTMERE_TEST_SCREENSHOT"), QString::fromStdString(picture.string()));
    environment.remove(QStringLiteral("XCTestConfigurationFilePath"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1440x960x24"),
                            QStringLiteral(COBALTMERE_EXECUTABLE), QStringLiteral("-cobaltmere.defaultsSuite"),
                            QStringLiteral("xvfb-search"), QStringLiteral("-cobaltmere.archive"),
                            QString::fromStdString(fixture.root().string()), QStringLiteral("-cobaltmere.snapshotStage"),
                            QStringLiteral("search"), QStringLiteral("-cobaltmere.snapshotValue"),
                            QStringLiteral("dinner from:Sam")});
    ASSERT_TRUE(program.waitForStarted(10'000));
    const bool ended = program.waitForFinished(60'000);
    if (!ended) program.kill();
    const QString output = QString::fromUtf8(program.readAll());
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();

    const QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull()) << "no screenshot at " << picture << "\n" << output.toStdString();
    const bool dark = isDarkAppearance(QPalette(image.pixelColor(image.width() - 4, image.height() - 4)));
    const SystemColors& colors = systemColors(dark);
    const QRect toolbar(image.width() - 360, 0, 360, 70);
    // The results list, right of the sidebar (220 wide by default), whose own selected row would
    // otherwise count as the hit's.
    const QRect list(222, 70, 318, image.height() - 70);
    // "from:Sam" became a chip in the field.
    QColor chip = tokenColor(ColorToken::mereViolet, dark);
    chip.setAlphaF(dark ? 0.35f : 0.16f);
    EXPECT_GT(pixelsNear(image, toolbar, over(chip, colors.controlBackground), 3), 100);
    // Sam's two hits came back, the first chosen: the selection shows in the list, and the
    // other hit's word sits on the search-hit colour.
    EXPECT_GT(pixelsNear(image, list, colors.selection, 1), 500);
    EXPECT_GT(pixelsNear(image, list, over(tokenColor(ColorToken::searchHit, dark), colors.controlBackground), 3), 40);
}

}  // namespace
}  // namespace cobaltmere::app
