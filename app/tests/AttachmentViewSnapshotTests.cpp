// Every attachment view drawn as it appears in a transcript, light and dark, into the
// artifacts folder, each picture checked for what matters in it.
#include "Views/Attachments/AudioMessageBar.h"
#include "Views/Attachments/DocumentChip.h"
#include "Views/Attachments/InlineAttachmentView.h"
#include "Views/Attachments/LivePhotoBadge.h"
#include "Views/Attachments/MediaThumbnail.h"
#include "Views/Attachments/StickerView.h"
#include "Views/Attachments/VerificationGlyph.h"
#include "Views/Transcript/BubbleShape.h"
#include "AppTestEnvironment.h"
#include "AttachmentViewFixture.h"
#include "TestSupport/TempDirectory.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace cobaltmere::app {
namespace {

using archive::AttachmentInfo;
using testing::AttachmentViewTest;
using testing::settle;

// A text message bubble, for the pieces around the attachments to sit among.
class TextBubble final : public QWidget {
public:
    TextBubble(QString text, bool isFromMe, QString service, QWidget* parent = nullptr)
        : QWidget(parent), text_(std::move(text)), isFromMe_(isFromMe), service_(std::move(service)) {
        // The 34 extra pixels cover the two text insets, 12 and 18, and leave 4 to spare so the
        // text is not cut.
        setFixedSize(QFontMetrics(font()).horizontalAdvance(text_) + 34, 34);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // Read at each paint rather than stored, so the same bubble can be drawn in both light and
        // dark.
        const bool dark = isDarkAppearance(palette());
        const BubbleStyle style(BubbleStyle::roleFor(isFromMe_, service_.toStdString()));
        const BubbleShape shape(isFromMe_ ? BubbleShape::Side::trailing : BubbleShape::Side::leading, true);
        painter.fillPath(shape.path(QRectF(rect())), style.fill(false, dark));
        painter.setPen(style.text(dark));
        // The wider inset, 18 pixels, is on the side the bubble belongs to: the right for a sent
        // message and the left for a received one.
        painter.drawText(rect().adjusted(isFromMe_ ? 12 : 18, 0, isFromMe_ ? -18 : -12, 0), Qt::AlignVCenter, text_);
    }

private:
    QString text_;
    bool isFromMe_;
    QString service_;
};

// A transcript-like column: each piece on the side its message came from.
class Transcript final : public QWidget {
public:
    explicit Transcript(int width) {
        setAutoFillBackground(true);
        // With the width fixed, only the height is left for the pieces to decide, which is what
        // `finished` reports.
        setFixedWidth(width);
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(16, 16, 16, 16);
        layout_->setSpacing(10);
    }
    // Returns the piece with its own type, so a test can build it in the call and still question
    // it later. Adding the row to the column's layout makes the column the parent of the piece,
    // which is why callers use plain `new` and do not delete.
    template <typename Piece>
    Piece* add(Piece* piece, bool isFromMe) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        // A stretch before the piece pushes it to the right edge, one after it to the left. A row
        // gets exactly one of the two.
        if (isFromMe) row->addStretch(1);
        row->addWidget(piece);
        if (!isFromMe) row->addStretch(1);
        layout_->addLayout(row);
        return piece;
    }
    void addSideBySide(std::vector<QWidget*> pieces) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        // Top alignment lets pieces of different heights keep their own height instead of being
        // centred in the row.
        for (QWidget* piece : pieces) row->addWidget(piece, 0, Qt::AlignTop);
        row->addStretch(1);
        layout_->addLayout(row);
    }
    // Closes the column and gives the size to draw it at. It adds a stretch each time, so call it
    // once, after the last piece. Events are handled first so that pending size changes count, and
    // then the layout drops its cached hints and lays out again; otherwise the height could still
    // be the one from before the pictures arrived.
    QSize finished() {
        layout_->addStretch(1);
        QCoreApplication::processEvents();
        layout_->invalidate();
        layout_->activate();
        return QSize(width(), layout_->sizeHint().height());
    }

private:
    QVBoxLayout* layout_;
};

// Adds drawn pictures and a way to run the loads to the common fixture, so that each snapshot
// starts from settled views.
class AttachmentSnapshotTest : public AttachmentViewTest {
protected:
    // Files the pixel size and the decoded picture under the one digest. The two are separate on
    // purpose: a photo can claim 4000 by 3000 pixels while the test only draws 400 by 300, as long
    // as the proportions agree.
    AttachmentInfo photo(std::int64_t id, const std::string& name, QSize pixels, QImage picture) {
        AttachmentInfo info = stored(id, "image", name);
        pixelSizes[*info.sha256] = pixels;
        decodedPictures[*info.sha256] = std::move(picture);
        return info;
    }
    // Draws a simple landscape whose parts scale with the size. At 400 by 300 the horizon falls
    // near y 186 and the sun is centred at 288, 84 with a radius of 33.
    static QImage scene(QSize size, QColor sky, QColor ground) {
        QImage image(size, QImage::Format_RGB32);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QLinearGradient gradient(0, 0, 0, size.height());
        gradient.setColorAt(0, sky);
        gradient.setColorAt(0.62, sky.lighter(130));
        // Placed a hundredth after the sky's last stop, so the colour changes almost at once and
        // reads as a horizon rather than a blend.
        gradient.setColorAt(0.63, ground);
        gradient.setColorAt(1, ground.darker(130));
        painter.fillRect(image.rect(), gradient);
        painter.setBrush(QColor(255, 214, 92));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(size.width() * 0.72, size.height() * 0.28), size.height() * 0.11, size.height() * 0.11);
        return image;
    }
    // Showing the widget is what starts the loads, so it must come before `settle`. The size is
    // adjusted last, because the views may change shape once their pixel sizes are known.
    void load(QWidget& widget) {
        widget.setAttribute(Qt::WA_DontShowOnScreen, true);
        widget.show();
        settle(executor);
        widget.adjustSize();
    }
};

// Thumbnails of many shapes and states share one column. The views checked afterwards are kept in
// variables; the others are there for the written pictures.
TEST_F(AttachmentSnapshotTest, ThumbnailsInAConversation) {
    Transcript transcript(720);
    transcript.add(new TextBubble(QStringLiteral("The view from the ridge"), false, "iMessage"), false);
    const AttachmentInfo landscape = photo(1, "ridge.jpg", QSize(4000, 3000), scene(QSize(400, 300), QColor(90, 150, 220), QColor(70, 120, 60)));
    transcript.add(new InlineAttachmentView(landscape, false, false, "iMessage", shared()), false);
    const AttachmentInfo portrait = photo(2, "tower.jpg", QSize(3000, 4000), scene(QSize(300, 400), QColor(240, 160, 120), QColor(60, 60, 80)));
    // Sent and selected at once. The pointer is kept because the ring and the verification disc
    // are looked for in this view.
    auto* selected = transcript.add(new InlineAttachmentView(portrait, true, true, "iMessage", shared()), true);
    AttachmentInfo video = stored(3, "video", "clip.mov");
    pixelSizes[*video.sha256] = QSize(1920, 1080);
    // A video's frame comes from the thumbnail map, whereas the photos above are filled from the
    // decoded pictures.
    thumbnailPictures[*video.sha256] = scene(QSize(320, 180), QColor(30, 30, 40), QColor(180, 60, 60));
    // Changing the state after storing leaves the digest alone, so the map entries above still
    // match.
    video.state = "archived_not_on_phone";
    transcript.add(new InlineAttachmentView(video, true, false, "iMessage", shared()), true);
    const AttachmentInfo live = livePhoto(4, "verified");
    pixelSizes[*live.sha256] = QSize(1000, 1000);
    decodedPictures[*live.sha256] = scene(QSize(300, 300), QColor(160, 200, 240), QColor(200, 180, 140));
    // The still is stored and has a picture, but its motion is not there, which gives the badge
    // its warning form.
    const AttachmentInfo stillOnly = livePhoto(5, "missing");
    pixelSizes[*stillOnly.sha256] = QSize(1000, 750);
    decodedPictures[*stillOnly.sha256] = scene(QSize(400, 300), QColor(40, 40, 90), QColor(20, 60, 40));
    auto* liveView = new MediaThumbnail(live, false, 200, true, shared());
    auto* stillView = new MediaThumbnail(stillOnly, false, 200, true, shared());
    // Built here but given to the transcript only after `load`, so showing the transcript does not
    // start its read along with the others.
    auto* loading = new MediaThumbnail(stored(6, "image", "still-loading.heic"), false, 200, true, shared());
    auto* closed = new MediaThumbnail(stored(9, "image", "no-archive.heic"), false, 200, true, withoutArchive());
    transcript.addSideBySide({liveView, stillView});
    // Nearly nine times as wide as high, to show how the frame copes with an extreme shape.
    const AttachmentInfo panorama = photo(7, "panorama.jpg", QSize(8000, 900), scene(QSize(800, 90), QColor(250, 180, 90), QColor(90, 70, 60)));
    transcript.add(new MediaThumbnail(panorama, false, 320, true, shared()), false);
    // A video whose frame could not be made: the play sign alone on the placeholder.
    transcript.add(new MediaThumbnail(stored(8, "video", "broken.mov"), false, 200, true, shared()), true);
    load(transcript);
    // Its load never runs here: the plain placeholder. Without an archive: the kind symbol.
    transcript.addSideBySide({loading, closed});
    // Must follow the last pieces added, since its pass over the events and its new layout take
    // them in as well.
    const QSize size = transcript.finished();
    const auto shots = testing::writeSnapshots(transcript, size, "attachment-thumbnails");

    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const QImage& picture = shots.of(dark);
        // The cast holds because a stored, verified photo is presented as a thumbnail.
        auto* thumbnail = static_cast<MediaThumbnail*>(selected->presentation());
        EXPECT_EQ(thumbnail->face(), MediaThumbnail::Face::picture);
        // Areas are given in the transcript's coordinates, which are also those of the picture, so
        // they can be used to look up pixels directly.
        const QRect ring = testing::areaIn(*thumbnail, transcript);
        // The selected picture wears the brand ring along its edge, in the middle of its left side.
        const QRect leftEdge(ring.left(), ring.center().y() - 20, 2, 40);
        // The strip is 2 by 40, or 80 pixels, so more than half of it must have the ring's colour.
        EXPECT_GT(testing::pixelsOf(picture, leftEdge, tokenColor(ColorToken::mereViolet, dark)), 40);
        // The verification disc in the bottom-right corner.
        const QRect glyph = testing::areaIn(*thumbnail->glyph(), transcript);
        EXPECT_GT(testing::pixelsOf(picture, glyph, tokenColor(ColorToken::verifiedTint, dark)), 60);
        // The Live Photo badge without motion speaks in the warning colour.
        EXPECT_EQ(loading->face(), MediaThumbnail::Face::placeholder);
        EXPECT_EQ(closed->face(), MediaThumbnail::Face::failedPlaceholder);
        // An assertion that stops the test, because the badge is dereferenced on the next line.
        ASSERT_NE(stillView->badge(), nullptr);
        EXPECT_GT(testing::pixelsOf(picture, testing::areaIn(*stillView->badge(), transcript),
                                    tokenColor(ColorToken::warningTint, dark)), 5);
    }
}

// Each chip is in a different state or of a different kind, so the written picture can be compared
// row by row. Only the archived one is examined in code, for its caption.
TEST_F(AttachmentSnapshotTest, ChipsInEveryState) {
    Transcript transcript(620);
    transcript.add(new TextBubble(QStringLiteral("Here are the papers"), true, "SMS"), true);
    AttachmentInfo pdf = stored(1, "pdf", "Quarterly report.pdf");
    // Only the figure shown to the reader; the stored file itself is a few bytes long.
    pdf.byteCount = 1'234'567;
    thumbnailPictures[*pdf.sha256] = [] {
        QImage page(120, 160, QImage::Format_RGB32);
        page.fill(Qt::white);
        QPainter painter(&page);
        painter.fillRect(QRect(10, 10, 100, 14), Qt::black);
        // Eight grey lines of text with widths 90, 75 and 60 in turn, the last starting at y 132,
        // well inside the page of 160.
        for (int line = 0; line < 8; ++line) painter.fillRect(QRect(10, 34 + line * 14, 90 - (line % 3) * 15, 5), Qt::gray);
        return page;
    }();
    transcript.add(new InlineAttachmentView(pdf, true, false, "SMS", shared()), true);
    // Missing and selected together, so the picture shows which of the two borders is drawn.
    transcript.add(new InlineAttachmentView(unstored(2, "pdf", "report.pdf", "missing"), false, true, "iMessage", shared()), false);
    // This one needs real card contents, because the chip reads the person's name from the stored
    // file.
    AttachmentInfo card = stored(3, "contact", "Ada Lovelace.vcf", testing::vCard("Ada Lovelace", "Lovelace;Ada;;;"));
    card.byteCount = 2'140;
    transcript.add(new InlineAttachmentView(card, false, false, "iMessage", shared()), false);
    transcript.add(new InlineAttachmentView(unstored(4, "image", "IMG_0042.HEIC", std::nullopt), false, false, "iMessage", shared()), false);
    transcript.add(new InlineAttachmentView(unstored(5, "video", "Birthday.mov", "not_on_this_mac"), true, false, "iMessage", shared()), true);
    AttachmentInfo archived = stored(6, "other", "Notes.pages");
    archived.state = "archived_not_on_phone";
    archived.byteCount = 389'120;
    auto* archivedView = transcript.add(new InlineAttachmentView(archived, false, false, "iMessage", shared()), false);
    // A name far too long for the chip, combined with a failed check, to see that both still fit.
    transcript.add(new InlineAttachmentView(unstored(7, "other", "A very long file name that goes on and on about the holiday plans.zip",
                                                     "hash_mismatch"), true, false, "iMessage", shared()), true);
    transcript.add(new InlineAttachmentView(unstored(8, "audio", "Audio Message.caf", "copy_failed"), false, false, "iMessage", shared()), false);
    load(transcript);
    const QSize size = transcript.finished();
    // Here the snapshots are written only to be looked at. The checks below are about positions
    // and do not read pixels.
    const auto shots = testing::writeSnapshots(transcript, size, "attachment-chips");

    auto* chip = static_cast<DocumentChip*>(archivedView->presentation());
    // Stops the test if there is no caption, since the loop below dereferences it.
    ASSERT_NE(chip->caption(), nullptr);
    EXPECT_EQ(archivedView->caption(), nullptr) << "the caption is shown once, inside the chip";
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // The caption wraps inside the chip rather than running past it.
        const QRect caption = testing::areaIn(*chip->caption(), transcript);
        // Both rectangles are in transcript coordinates, so their right edges can be compared.
        EXPECT_LE(caption.right(), testing::areaIn(*chip, transcript).right());
        // At least one line high, which rules out a caption squeezed to nothing passing the width
        // check.
        EXPECT_GE(caption.height(), chip->caption()->fontMetrics().height());
        (void)shots;
    }
}

TEST_F(AttachmentSnapshotTest, AudioBarsAndStickers) {
    Transcript transcript(520);
    // Set before any bar is loaded, and the same for every attachment. It is a fraction on
    // purpose: the bar is expected to read 0:13, so the duration is rounded up and not to the
    // nearest second.
    duration = 12.4;
    const AttachmentInfo received = stored(1, "audio", "Audio Message.caf");
    const AttachmentInfo sent = stored(2, "audio", "Reply.caf");
    const AttachmentInfo sms = stored(3, "audio", "Voice.amr");
    auto* receivedBar = transcript.add(new AudioMessageBar(received, false, "iMessage", true, false, shared()), false);
    auto* sentBar = transcript.add(new AudioMessageBar(sent, true, "iMessage", true, false, shared()), true);
    auto* smsBar = transcript.add(new AudioMessageBar(sms, true, "SMS", false, true, shared()), true);
    // A bar for a sound that is not stored, drawn beside the ones that can play.
    transcript.add(new AudioMessageBar(unstored(4, "audio", "Lost.caf", "missing"), false, "iMessage", true, false, shared()), false);
    const AttachmentInfo sticker = stored(5, "image", "sticker.png");
    thumbnailPictures[*sticker.sha256] = [] {
        // Needs an alpha channel, so that the transcript shows through around the sticker. The 6
        // pixel outline reaches from 5 to 155 across, inside the width of 160.
        QImage image(160, 120, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setBrush(QColor(255, 140, 60));
        painter.setPen(QPen(Qt::white, 6));
        painter.drawRoundedRect(QRectF(8, 8, 144, 104), 30, 30);
        return image;
    }();
    // Three cases side by side: a sticker with its picture, one whose thumbnail cannot be made,
    // and one whose file is missing.
    transcript.addSideBySide({new StickerView(sticker, 96, shared()), new StickerView(stored(6, "image", "s.png"), 96, shared()),
                              new StickerView(unstored(7, "image", "gone.png", "missing"), 72, shared())});
    load(transcript);
    // Starts playback only after the loads, under the sent attachment's id, so that its bar is
    // drawn as playing. The path need not exist, because the fake player only records it.
    playback.toggle("/played.caf", sent.id);
    const QSize size = transcript.finished();
    const auto shots = testing::writeSnapshots(transcript, size, "attachment-audio-and-stickers");

    EXPECT_EQ(sentBar->buttonSymbol(), QStringLiteral("pause.circle.fill"));
    EXPECT_EQ(receivedBar->durationText(), QStringLiteral("0:13"));
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const QImage& picture = shots.of(dark);
        // Each bar is filled with its bubble's colour.
        EXPECT_GT(testing::pixelsOf(picture, testing::areaIn(*sentBar, transcript), BubbleStyle(BubbleStyle::Role::sentIMessage).fill(false, dark)), 200);
        EXPECT_GT(testing::pixelsOf(picture, testing::areaIn(*receivedBar, transcript), BubbleStyle(BubbleStyle::Role::received).fill(false, dark)), 200);
        // The selected SMS bar wears the selection wash, not the plain fill.
        EXPECT_LT(testing::pixelsOf(picture, testing::areaIn(*smsBar, transcript), BubbleStyle(BubbleStyle::Role::sentSMS).fill(false, dark)), 20);
    }
}

// Nothing here loads, so the sheet is drawn without `load` or `settle`. Each state appears twice,
// as a disc for use on media and as a plain glyph for use in text.
TEST_F(AttachmentSnapshotTest, GlyphsOfEveryStateAndTheBadges) {
    QWidget sheet;
    sheet.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&sheet);
    // The order matters: the checks below pick discs by position, 0 for missing, 3 for verified
    // and 5 for zero bytes.
    const std::vector<AttachmentInfo> states = {
        unstored(1, "image", "a", "missing"),
        unstored(2, "image", "b", "not_on_this_mac"),
        [&] { AttachmentInfo a = stored(3, "image", "c"); a.state = "archived_not_on_phone"; return a; }(),
        stored(4, "image", "d"),
        livePhoto(5, "missing"),
        unstored(6, "image", "f", "zero_bytes"),
        unstored(7, "image", "g", "hash_mismatch"),
        unstored(8, "image", "h", "copy_failed"),
        unstored(9, "image", "i", std::nullopt),
    };
    auto* onMedia = new QHBoxLayout;
    auto* inText = new QHBoxLayout;
    std::vector<VerificationGlyph*> discs;
    for (const AttachmentInfo& state : states) {
        discs.push_back(new VerificationGlyph(state, true));
        onMedia->addWidget(discs.back());
        auto* glyph = new VerificationGlyph(state, false);
        inText->addWidget(glyph);
    }
    onMedia->addStretch(1);
    inText->addStretch(1);
    layout->addLayout(onMedia);
    layout->addLayout(inText);
    auto* badges = new QHBoxLayout;
    // Three forms of the badge: motion with an action, motion without one, and an action with no
    // motion to play.
    badges->addWidget(new LivePhotoBadge(livePhoto(10, "verified"), [] {}));
    badges->addWidget(new LivePhotoBadge(livePhoto(11, "verified"), {}));
    badges->addWidget(new LivePhotoBadge(livePhoto(12, "missing"), [] {}));
    badges->addStretch(1);
    layout->addLayout(badges);
    auto* caption = new ArchivedNotOnPhoneCaption;
    // Narrow enough to force the wrapping that the last two checks measure.
    caption->setFixedWidth(150);
    layout->addWidget(caption);
    const auto shots = testing::writeSnapshots(sheet, QSize(260, 120), "attachment-glyphs");
    for (const bool dark : {false, true}) {
        const QImage& picture = shots.of(dark);
        // A missing file is a warning, while a file of zero bytes, checked next, is an error; the
        // two must not share a colour.
        EXPECT_GT(testing::pixelsOf(picture, testing::areaIn(*discs[0], sheet), tokenColor(ColorToken::warningTint, dark)), 100);
        EXPECT_GT(testing::pixelsOf(picture, testing::areaIn(*discs[5], sheet), tokenColor(ColorToken::errorTint, dark)), 100);
        // A white symbol in the disc.
        EXPECT_GT(testing::pixelsOf(picture, testing::areaIn(*discs[3], sheet), Qt::white), 8);
    }
    // The caption wraps onto a second line at that width, and never to a third.
    EXPECT_GT(caption->height(), caption->fontMetrics().lineSpacing());
    // The extra pixel allows for rounding in the font's measurements.
    EXPECT_LE(caption->height(), 2 * caption->fontMetrics().lineSpacing() + 1);
}

// The pictures go where the user running the tests can write: a build folder they cannot write
// in (another user's, or one under a file, which not even root can make) is passed over.
TEST(SnapshotFolder, IsTheFirstThisUserCanWriteInElseAFreshOne) {
    namespace fs = std::filesystem;
    const testsupport::TempDirectory folder{"cobaltmere-snapshot-folder"};
    // A folder cannot be made beneath a device file, whoever asks.
    const fs::path unmakeable = "/dev/null/artifacts";
    const fs::path given = folder / "given";
    // Tried in both orders, so a function that just took the first or the last candidate would
    // fail one of the two.
    EXPECT_EQ(testing::writableFolderAmong({unmakeable, given}), given);
    EXPECT_EQ(testing::writableFolderAmong({given, unmakeable}), given);
    const fs::path fresh = testing::writableFolderAmong({unmakeable});
    // Stops here if the folder is not there, because the next steps write into it and then remove
    // it.
    ASSERT_TRUE(fs::is_directory(fresh)) << fresh;
    EXPECT_EQ(fresh.parent_path(), fs::temp_directory_path());
    EXPECT_NO_THROW(testsupport::writeFile(fresh / "picture.png", "x"));
    // The fresh folder lies beside `folder`, not inside it, so it is removed by hand.
    fs::remove_all(fresh);
    // Root may write regardless of permission bits, so this part only means something for an
    // ordinary user.
    if (::geteuid() != 0) {
        const fs::path readOnly = folder / "read-only";
        fs::create_directory(readOnly);
        fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
        const fs::path another = testing::writableFolderAmong({readOnly});
        EXPECT_NE(another, readOnly);
        fs::remove_all(another);
        // Gives the rights back before `folder` goes, so that no read-only directory is left for
        // its removal to deal with.
        fs::permissions(readOnly, fs::perms::owner_all);
    }
}

}  // namespace
}  // namespace cobaltmere::app
