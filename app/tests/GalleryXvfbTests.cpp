// The Attachments section in the real program on a virtual X display: a probe launch over an
// archive holding a HEIC photo stored turned, a phone's portrait video and a two-page PDF, all
// encoded here from their formats, with "-cobaltmere.gallerySelect 0". The picture must show
// the photo and the video frame upright, in their tiles and in the inspector's preview, and the
// PDF's first page. Needs Xvfb; skipped with a note without it.
#include "AppTestEnvironment.h"
#include "MediaFixtures.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QBuffer>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace cobaltmere::app {
namespace {

// The PDF's pages, each filled with a colour of its own, so the picture tells which one it shows.
const QColor kFirstPage(0, 170, 0);
const QColor kSecondPage(230, 0, 230);

std::string twoPagePDF() {
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A6));
        writer.setResolution(72);
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        const QRect page(0, 0, painter.device()->width(), painter.device()->height());
        painter.fillRect(page, kFirstPage);
        writer.newPage();
        painter.fillRect(page, kSecondPage);
    }
    return encoded.toStdString();
}

std::string readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool isRed(QRgb pixel) { return qRed(pixel) > 150 && qGreen(pixel) < 90 && qBlue(pixel) < 90; }
bool isBlue(QRgb pixel) { return qBlue(pixel) > 150 && qRed(pixel) < 90 && qGreen(pixel) < 90; }
bool near(QRgb pixel, const QColor& colour) {
    return std::abs(qRed(pixel) - colour.red()) < 40 && std::abs(qGreen(pixel) - colour.green()) < 40 &&
           std::abs(qBlue(pixel) - colour.blue()) < 40;
}

// The bounding boxes of the red areas of at least `minimumArea` pixels.
std::vector<QRect> redAreas(const QImage& image, int minimumArea) {
    const int width = image.width();
    const int height = image.height();
    std::vector<bool> seen(static_cast<std::size_t>(width * height), false);
    std::vector<QRect> areas;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (seen[static_cast<std::size_t>(y * width + x)] || !isRed(image.pixel(x, y))) continue;
            QRect box(x, y, 1, 1);
            int area = 0;
            std::vector<QPoint> stack{{x, y}};
            seen[static_cast<std::size_t>(y * width + x)] = true;
            while (!stack.empty()) {
                const QPoint point = stack.back();
                stack.pop_back();
                ++area;
                box = box.united(QRect(point, QSize(1, 1)));
                for (const QPoint step : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                    const QPoint next = point + step;
                    if (next.x() < 0 || next.y() < 0 || next.x() >= width || next.y() >= height) continue;
                    const auto index = static_cast<std::size_t>(next.y() * width + next.x());
                    if (seen[index] || !isRed(image.pixel(next))) continue;
                    seen[index] = true;
                    stack.push_back(next);
                }
            }
            if (area >= minimumArea) areas.push_back(box);
        }
    }
    return areas;
}

double blueShare(const QImage& image, const QRect& area) {
    const QRect inside = area.intersected(image.rect());
    if (inside.isEmpty()) return 0;
    int blue = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) blue += isBlue(image.pixel(x, y)) ? 1 : 0;
    return static_cast<double>(blue) / (inside.width() * inside.height());
}

TEST(RealProgramUnderXvfb, TheAttachmentsSectionShowsPhotoAndVideoUprightAndThePDFsFirstPage) {
    if (!testing::hasVirtualDisplay()) {
        GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth); no screenshot of the real program";
    }
    // Red on top and blue below as stored; both are shown turned a quarter clockwise, so upright
    // the red half is on the right.
    const std::string photo = testing::heic(640, 480, 6, 240);
    const testsupport::TempDirectory scratch;
    testing::writeRotatedMP4(scratch.path() / "clip.mp4", 320, 240, -90);
    const std::string video = readWhole(scratch.path() / "clip.mp4");
    ASSERT_FALSE(video.empty());
    const std::string pdf = twoPagePDF();

    testsupport::FixtureArchive fixture;
    const auto ana = fixture.addHandle({.address = "+15550007", .normalized = "15550007"});
    fixture.addContact("15550007", "Ana Lima");
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550007", .chatIdentifier = "+15550007", .handleIDs = {ana}});
    // Newest first: the photo is the first listed attachment, the one the launch selects.
    const auto attach = [&](const std::string& guid, double date, const std::string& name, const std::string& uti,
                            const std::string& mime, const std::string& content, const std::string& kind) {
        const auto message = fixture.addMessage({.guid = guid, .chatID = chat, .senderHandleID = ana, .date = date, .text = u""});
        const auto id = fixture.addAttachment({.guid = guid + "-file", .messageID = message, .transferName = name, .uti = uti,
                                               .mimeType = mime, .totalBytes = static_cast<std::int64_t>(content.size())});
        fixture.linkBlob(id, fixture.storeBlob(content, kind));
        fixture.addAttachmentState(id, "verified");
    };
    attach("p1", 1'700'000'300, "IMG_0001.HEIC", "public.heic", "image/heic", photo, "image");
    attach("v1", 1'700'000'200, "IMG_0002.MP4", "public.mpeg-4", "video/mp4", video, "video");
    attach("d1", 1'700'000'100, "Menu.pdf", "com.adobe.pdf", "application/pdf", pdf, "pdf");
    fixture.rebuildStats();

    const std::filesystem::path picture = testing::artifactsFolder() / "gallery-xvfb.png";
    std::filesystem::create_directories(testing::artifactsFolder());
    std::filesystem::remove(picture);
    const testing::ProgramRun run = testing::runRealProgram(
        {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-gallery"), QStringLiteral("-cobaltmere.archive"),
         QString::fromStdString(fixture.root().string()), QStringLiteral("-navigation.section"),
         QStringLiteral("attachments"), QStringLiteral("-cobaltmere.gallerySelect"), QStringLiteral("0")},
        {{QStringLiteral("COBALTMERE_TEST_SCREENSHOT"), QString::fromStdString(picture.string())}});
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const QImage image = QImage(QString::fromStdString(picture.string())).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(image.isNull()) << "no screenshot at " << picture << "\n" << run.output;

    // Three red halves: the photo's tile, the video's tile and the photo in the inspector. Each
    // has its blue half on its left, never below it.
    const auto areas = redAreas(image, 600);
    EXPECT_EQ(areas.size(), 3U) << run.output;
    for (const QRect& red : areas) {
        const QRect left(red.left() - red.width() / 2, red.top() + red.height() / 4, red.width() / 3, red.height() / 2);
        const QRect below(red.left() + red.width() / 4, red.bottom() + 4, red.width() / 2, red.height() / 4);
        EXPECT_GT(blueShare(image, left), 0.6) << "red area at " << red.x() << "," << red.y() << " " << red.width() << "x"
                                               << red.height();
        EXPECT_LT(blueShare(image, below), 0.1) << "red area at " << red.x() << "," << red.y();
    }
    // The PDF's tile shows its first page, not its second.
    int firstPage = 0;
    int secondPage = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            firstPage += near(image.pixel(x, y), kFirstPage) ? 1 : 0;
            secondPage += near(image.pixel(x, y), kSecondPage) ? 1 : 0;
        }
    }
    EXPECT_GT(firstPage, 2000);
    EXPECT_LT(secondPage, 50);
}

}  // namespace
}  // namespace cobaltmere::app
