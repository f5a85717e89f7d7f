// The attachment views of messages over caches and reads the test controls: what each shows
// before and after its load, what it says to assistive technology, the inline view's menu, and
// that no view ever shows another attachment's picture.
#include "Views/Attachments/AttachmentAccessibility.h"
#include "Views/Attachments/AttachmentFiles.h"
#include "Views/Attachments/AudioMessageBar.h"
#include "Views/Attachments/DocumentChip.h"
#include "Views/Attachments/InlineAttachmentView.h"
#include "Views/Attachments/LivePhotoBadge.h"
#include "Views/Attachments/MediaThumbnail.h"
#include "Views/Attachments/MessageAttachmentViews.h"
#include "Views/Attachments/StickerView.h"
#include "Views/Attachments/VerificationGlyph.h"
#include "AttachmentViewFixture.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

using archive::AttachmentInfo;
using testing::AttachmentViewTest;
using testing::settle;

// One flat opaque colour, so a sampled pixel still tells which picture it came from after scaling.
QImage solid(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Shows `widget` offscreen, so its loads start as they would on screen.
void showOffscreen(QWidget& widget) {
    // Has to be set before `show`, or a real window would open.
    widget.setAttribute(Qt::WA_DontShowOnScreen, true);
    widget.show();
}

// Adds nothing to the fixture; it gives these tests a suite name of their own, as do the other
// empty classes below.
class MediaThumbnailViewTest : public AttachmentViewTest {};

// Follows one view from construction to being shown. The frame must not change size on failure, or
// the transcript would jump.
TEST_F(MediaThumbnailViewTest, WithoutAnArchiveItIsTheDefaultFrameAndThenTheKindSymbol) {
    const AttachmentInfo video = stored(1, "video", "clip.mov");
    MediaThumbnail thumbnail(video, false, 320, true, withoutArchive());
    EXPECT_EQ(thumbnail.size(), QSize(220, 165));
    EXPECT_EQ(thumbnail.face(), MediaThumbnail::Face::placeholder);
    showOffscreen(thumbnail);
    // No reads are run in between: without an archive the view gives up as soon as it is shown.
    EXPECT_EQ(thumbnail.face(), MediaThumbnail::Face::failedPlaceholder);
    EXPECT_EQ(thumbnail.size(), QSize(220, 165));
    EXPECT_TRUE(thumbnail.showsPlaySign());
    EXPECT_EQ(executor.pendingCount(), 0u);
}

// The load has two steps, first the pixel size and then the picture. The test runs them one at a
// time to see the frame take its final shape while there is still nothing to draw in it.
TEST_F(MediaThumbnailViewTest, TakesItsShapeFromThePixelSizeBeforeThePictureArrives) {
    const AttachmentInfo photo = stored(1, "image", "beach.jpg");
    pixelSizes[*photo.sha256] = QSize(4000, 3000);
    decodedPictures[*photo.sha256] = solid(400, 300, Qt::green);
    MediaThumbnail thumbnail(photo, false, 320, true, shared());
    showOffscreen(thumbnail);
    EXPECT_EQ(thumbnail.size(), QSize(220, 165));
    // Only the size is queued at first; the picture is asked for once the size has come back.
    ASSERT_EQ(executor.pendingCount(), 1u);
    executor.runNext();  // the size
    QCoreApplication::processEvents();
    // 4000 by 3000 brought down to a longest side of 320 gives 320 by 240, in place of the default
    // 220 by 165.
    EXPECT_EQ(thumbnail.size(), QSize(320, 240));
    EXPECT_EQ(thumbnail.face(), MediaThumbnail::Face::placeholder);
    settle(executor);  // the picture
    EXPECT_EQ(thumbnail.face(), MediaThumbnail::Face::picture);
    EXPECT_EQ(thumbnail.picture()->pixelColor(5, 5), QColor(Qt::green));
    EXPECT_FALSE(thumbnail.showsPlaySign());

    // A second view of the same picture at the same side draws it at once, without a load.
    MediaThumbnail again(photo, false, 320, true, shared());
    // Checked before the view is shown, so both the size and the picture must have come from the
    // cache during construction.
    EXPECT_EQ(again.size(), QSize(320, 240));
    EXPECT_EQ(again.face(), MediaThumbnail::Face::picture);
    showOffscreen(again);
    // Showing the view queues nothing either, as there is nothing left to fetch.
    EXPECT_EQ(executor.pendingCount(), 0u);
}

// Plays out a race: the view moves on to a second attachment while the first one's picture is
// still being read. Red and blue pictures tell the two apart, and the late red one must be
// dropped.
TEST_F(MediaThumbnailViewTest, AViewGivenAnotherAttachmentNeverShowsTheFirstOnesPicture) {
    const AttachmentInfo first = stored(1, "image", "first.png");
    const AttachmentInfo second = stored(2, "image", "second.png");
    pixelSizes[*first.sha256] = QSize(100, 100);
    pixelSizes[*second.sha256] = QSize(200, 100);
    decodedPictures[*first.sha256] = solid(100, 100, Qt::red);
    decodedPictures[*second.sha256] = solid(200, 100, Qt::blue);
    MediaThumbnail thumbnail(first, false, 320, true, shared());
    showOffscreen(thumbnail);
    executor.runNext();  // the first one's size
    QCoreApplication::processEvents();
    ASSERT_EQ(executor.pendingCount(), 1u);  // the first one's picture, not yet decoded

    // The first picture's read is still in the queue at this point, and it stays at the front.
    thumbnail.setAttachment(second);
    // Asks only that no picture is shown, since either kind of placeholder would be right here.
    EXPECT_NE(thumbnail.face(), MediaThumbnail::Face::picture);
    executor.runAt(0);  // the first one's picture arrives late
    QCoreApplication::processEvents();
    EXPECT_NE(thumbnail.face(), MediaThumbnail::Face::picture) << "the first attachment's picture was shown";
    // Now the second attachment's own reads run, size and then picture.
    settle(executor);
    ASSERT_EQ(thumbnail.face(), MediaThumbnail::Face::picture);
    EXPECT_EQ(thumbnail.picture()->pixelColor(1, 1), QColor(Qt::blue));
    // 200 by 100 is enlarged to the longest side of 320, giving 320 by 160.
    EXPECT_EQ(thumbnail.size(), QSize(320, 160));
}

// Neither map has an entry for this photo, so no size and no picture can be had. The view ends on
// its symbol and keeps the default frame.
TEST_F(MediaThumbnailViewTest, APictureThatCannotBeMadeLeavesTheKindSymbol) {
    const AttachmentInfo photo = stored(1, "image", "broken.jpg");
    MediaThumbnail thumbnail(photo, false, 320, true, shared());
    showOffscreen(thumbnail);
    settle(executor);
    EXPECT_EQ(thumbnail.face(), MediaThumbnail::Face::failedPlaceholder);
    EXPECT_EQ(thumbnail.size(), QSize(220, 165));
}

// The spoken name is put together from the kind, the file name and the verification state, in that
// order. It is there from construction, since none of these views is shown.
TEST_F(MediaThumbnailViewTest, SpeaksKindNameAndStateAndOffersLivePhotoPlayback) {
    const AttachmentInfo video = stored(1, "video", "clip.mov");
    MediaThumbnail clip(video, false, 320, true, shared());
    EXPECT_EQ(clip.accessibleName(), QStringLiteral("Video, clip.mov, Verified"));
    EXPECT_EQ(clip.toolTip(), QStringLiteral("clip.mov"));
    EXPECT_EQ(clip.badge(), nullptr);

    const AttachmentInfo photo = stored(2, "image", "IMG_2.jpg");
    EXPECT_EQ(MediaThumbnail(photo, false, 320, true, shared()).accessibleName(), QStringLiteral("Photo, IMG_2.jpg, Verified"));

    // In a message the badge plays; without showsLivePlay it does not, but the spoken action does.
    const AttachmentInfo live = livePhoto(3, "verified");
    MediaThumbnail inMessage(live, false, 320, true, shared());
    EXPECT_EQ(inMessage.accessibleName(), QStringLiteral("Live Photo, IMG_3.HEIC, Verified"));
    ASSERT_NE(inMessage.badge(), nullptr);
    EXPECT_TRUE(inMessage.badge()->isPlayable());
    // The fourth argument is off here, so the badge only labels the photo and cannot be pressed.
    MediaThumbnail inspector(live, false, 240, false, shared());
    ASSERT_NE(inspector.badge(), nullptr);
    EXPECT_FALSE(inspector.badge()->isPlayable());
    EXPECT_EQ(inspector.badge()->toolTip(), QStringLiteral("Live Photo"));
    // The action goes through the accessibility layer to the environment's `playLive`, with the
    // view's own attachment, which is why the log holds id 3.
    EXPECT_TRUE(triggerAccessibleAction(&inspector, QStringLiteral("Play Live Photo")));
    EXPECT_EQ(calls, (std::vector<std::string>{"playLive 3"}));

    // Without the motion the action is offered and does nothing.
    calls.clear();
    const AttachmentInfo still = livePhoto(4, "missing");
    MediaThumbnail stillOnly(still, false, 320, true, shared());
    // Both the kind and the state mention the missing motion, so that the verified still is not
    // taken for a complete Live Photo.
    EXPECT_EQ(stillOnly.accessibleName(),
              QStringLiteral("Live Photo, motion not archived, IMG_4.HEIC, Still picture verified, Live Photo motion not archived"));
    // True here means that the action was found; the empty log on the next line shows that it went
    // no further.
    EXPECT_TRUE(triggerAccessibleAction(&stillOnly, QStringLiteral("Play Live Photo")));
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(stillOnly.badge()->isPlayable());
    EXPECT_EQ(stillOnly.badge()->symbolName(), QStringLiteral("livephoto.slash"));
}

// Goes through real mouse events for the playable badge and calls `press` directly for the other.
// Both count into the same variable, so a stray call from either would show.
TEST_F(AttachmentViewTest, APlayableBadgePlaysOncePerPress) {
    int plays = 0;
    const AttachmentInfo live = livePhoto(1, "verified");
    LivePhotoBadge badge(live, [&] { ++plays; });
    EXPECT_TRUE(badge.isPlayable());
    EXPECT_EQ(badge.symbolName(), QStringLiteral("livephoto"));
    EXPECT_EQ(badge.accessibleName(), QStringLiteral("Play Live Photo"));
    EXPECT_EQ(accessibleRole(&badge), AccessibleRole::button);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(4, 4), QPointF(4, 4), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // On release no button is held any more, hence `NoButton`; the position is the same as for the
    // press, so the pair makes a click inside the badge.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(4, 4), QPointF(4, 4), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&badge, &press);
    QApplication::sendEvent(&badge, &release);
    EXPECT_EQ(plays, 1);

    // Never a button without the motion, even when given an action.
    LivePhotoBadge stillOnly(livePhoto(2, "missing"), [&] { ++plays; });
    EXPECT_FALSE(stillOnly.isPlayable());
    EXPECT_EQ(accessibleRole(&stillOnly), AccessibleRole::graphic);
    EXPECT_EQ(stillOnly.accessibleName(), QStringLiteral("Live Photo, motion not archived"));
    // Pressing is harmless without the motion: the count stays at 1 although this badge was given
    // an action.
    stillOnly.press();
    EXPECT_EQ(plays, 1);
    // The reverse case: the motion is there but no action was given, so the name describes the
    // photo and does not offer to play it.
    LivePhotoBadge withoutAction(live, {});
    EXPECT_EQ(withoutAction.accessibleName(), QStringLiteral("Live Photo"));
    EXPECT_EQ(withoutAction.toolTip(), QStringLiteral("Live Photo"));
}

class DocumentChipViewTest : public AttachmentViewTest {};

// A missing file leaves nothing to read, so the chip is complete when built and showing it must
// not queue anything.
TEST_F(DocumentChipViewTest, AMissingFileSaysSoAndLoadsNothing) {
    const AttachmentInfo report = unstored(1, "pdf", "report.pdf", "missing");
    // Built as selected, so that the border check below has two claims to decide between.
    DocumentChip chip(report, true, true, shared());
    showOffscreen(chip);
    EXPECT_EQ(executor.pendingCount(), 0u);
    EXPECT_EQ(chip.iconSymbol(), QStringLiteral("icloud.slash"));
    EXPECT_EQ(chip.statusText(), QStringLiteral("Not in the last backup"));
    EXPECT_EQ(chip.glyph(), nullptr);
    // Missing wins over selection.
    EXPECT_EQ(chip.border(), DocumentChip::Border::missingDashed);
    EXPECT_EQ(chip.accessibleName(), QStringLiteral("report.pdf, missing from backup, Not in the last backup"));
    EXPECT_EQ(chip.width(), 260);
}

TEST_F(DocumentChipViewTest, StatusLineSizeAndSpokenLabel) {
    AttachmentInfo pdf = stored(1, "pdf", "minutes.pdf");
    // Overwrites the size in the record only, which shows that the text comes from the record and
    // not from the short file on disk.
    pdf.byteCount = 1'234'567;
    DocumentChip verified(pdf, false, true, shared());
    EXPECT_EQ(verified.statusText(), QStringLiteral("1.2 MB"));
    EXPECT_EQ(verified.accessibleName(), QStringLiteral("minutes.pdf, 1.2 MB, Verified"));
    // Stops the test before the glyph is dereferenced.
    ASSERT_NE(verified.glyph(), nullptr);
    EXPECT_EQ(verified.glyph()->description().symbol, QStringLiteral("checkmark.seal.fill"));
    EXPECT_EQ(verified.border(), DocumentChip::Border::plain);
    // Selection changes on a living chip, so the border has to follow without the chip being built
    // again.
    verified.setSelected(true);
    EXPECT_EQ(verified.border(), DocumentChip::Border::selected);

    // Without a stored size the phone's figure is shown and spoken.
    const AttachmentInfo pending = unstored(2, "image", "IMG_2.HEIC", std::nullopt);
    DocumentChip chip(pending, false, true, shared());
    EXPECT_EQ(chip.iconSymbol(), QStringLiteral("photo"));
    // With no state recorded, the glyph is a clock: the check is still to come rather than failed.
    EXPECT_EQ(chip.glyph()->description().symbol, QStringLiteral("clock"));
    // 48,213 bytes in units of a thousand is 48 KB; in units of 1,024 it would read 47.
    EXPECT_EQ(chip.statusText(), QStringLiteral("48 KB"));
    EXPECT_EQ(chip.accessibleName(), QStringLiteral("IMG_2.HEIC, 48 KB, Not verified yet"));
    showOffscreen(chip);
    settle(executor);
    // Still the symbol after all reads have run, because there is no stored file to make a
    // thumbnail from.
    EXPECT_EQ(chip.icon(), DocumentChip::Icon::symbol);

    const AttachmentInfo elsewhere = unstored(3, "video", "movie.mov", "not_on_this_mac");
    DocumentChip notHere(elsewhere, false, true, shared());
    // The reason takes the place of the size, although this attachment also carries a total of
    // 48,213 bytes.
    EXPECT_EQ(notHere.statusText(), QStringLiteral("Not downloaded on the Mac yet"));
    EXPECT_EQ(notHere.glyph()->description().symbol, QStringLiteral("icloud.and.arrow.down"));
}

// What a contact chip shows is settled only after its file has been read: an avatar if a person
// was found in it, and otherwise the thumbnail registered for it.
TEST_F(DocumentChipViewTest, AContactCardShowsThePersonAndOtherwiseItsThumbnail) {
    const AttachmentInfo card = stored(1, "contact", "Ada.vcf", testing::vCard("Ada Lovelace", "Lovelace;Ada;;;"));
    DocumentChip named(card, false, true, shared());
    // Until the read has run, the chip shows the general symbol for contacts.
    EXPECT_EQ(named.iconSymbol(), QStringLiteral("person.crop.square"));
    showOffscreen(named);
    settle(executor);
    EXPECT_EQ(named.icon(), DocumentChip::Icon::avatar);
    EXPECT_EQ(named.contactName(), QStringLiteral("Ada Lovelace"));

    const AttachmentInfo nameless = stored(2, "contact", "card.vcf", testing::vCard("", ""));
    // Registered under the second card's digest before its chip is shown, so it is ready when the
    // chip falls back on it.
    thumbnailPictures[*nameless.sha256] = solid(60, 80, Qt::darkCyan);
    DocumentChip unnamed(nameless, false, true, shared());
    showOffscreen(unnamed);
    settle(executor);
    EXPECT_EQ(unnamed.icon(), DocumentChip::Icon::thumbnail);
}

// The third argument decides whether the caption is built. The same attachment is used twice, so
// that argument is the only difference.
TEST_F(DocumentChipViewTest, TheArchivedCaptionIsShownOnlyWhenAsked) {
    AttachmentInfo pdf = stored(1, "pdf", "old.pdf");
    pdf.state = "archived_not_on_phone";
    DocumentChip inMessage(pdf, false, true, shared());
    ASSERT_NE(inMessage.caption(), nullptr);
    EXPECT_EQ(inMessage.caption()->text(), QStringLiteral("Archived. Not on the iPhone at the last backup."));
    DocumentChip inInspector(pdf, false, false, shared());
    EXPECT_EQ(inInspector.caption(), nullptr);
    // The caption needs room of its own, so the chip grows in height and not in width.
    EXPECT_GT(inMessage.height(), inInspector.height());

    // A very long name is shortened in the middle; the chip keeps its width.
    DocumentChip longName(stored(2, "other", std::string(300, 'n') + ".zip"), false, true, shared());
    // 304 characters would need far more than 260 pixels, so an unshortened name would have
    // widened the chip.
    EXPECT_EQ(longName.width(), 260);
}

class StickerViewTest : public AttachmentViewTest {};

// The symbol is always set, and a picture covers it once it arrives. The test goes through a
// stored sticker, a missing one, a damaged one and one with no archive.
TEST_F(StickerViewTest, ShowsASymbolUntilItsThumbnailArrives) {
    const AttachmentInfo sticker = stored(1, "image", "sticker.png");
    thumbnailPictures[*sticker.sha256] = solid(120, 60, Qt::magenta);
    StickerView view(sticker, 96, shared());
    EXPECT_EQ(view.size(), QSize(96, 96));
    EXPECT_EQ(view.symbolName(), QStringLiteral("face.smiling"));
    // The symbol is four tenths of the side: 96 gives 38.4, and 72 further down gives 28.8.
    EXPECT_DOUBLE_EQ(view.symbolPixels(), 38.4);
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Sticker"));
    showOffscreen(view);
    // Showing the view has only queued the read, so there is no picture yet.
    EXPECT_FALSE(view.hasPicture());
    settle(executor);
    EXPECT_TRUE(view.hasPicture());

    const AttachmentInfo missing = unstored(2, "image", "gone.heic", "missing");
    StickerView gone(missing, 72, shared());
    EXPECT_EQ(gone.symbolName(), QStringLiteral("icloud.slash"));
    EXPECT_DOUBLE_EQ(gone.symbolPixels(), 28.8);
    EXPECT_EQ(gone.accessibleName(), QStringLiteral("Sticker, missing from backup"));
    showOffscreen(gone);
    settle(executor);
    // Checked after all reads have run, so the picture is absent for good and not merely late.
    EXPECT_FALSE(gone.hasPicture());

    const AttachmentInfo broken = unstored(3, "image", "bad.png", "hash_mismatch");
    // A damaged sticker looks and sounds like any other; only a missing one is told apart.
    EXPECT_EQ(StickerView(broken, 72, shared()).symbolName(), QStringLiteral("face.smiling"));
    EXPECT_EQ(StickerView(broken, 72, shared()).accessibleName(), QStringLiteral("Sticker"));

    // No archive open: no load is tried.
    StickerView closed(sticker, 96, withoutArchive());
    showOffscreen(closed);
    EXPECT_EQ(executor.pendingCount(), 0u);
    EXPECT_FALSE(closed.hasPicture());
}

class InlineViewTest : public AttachmentViewTest {};

// Each row of the table sets out everything the inline view decides from an attachment: which view
// presents it, whether a caption is added below, the side it sits on and its menu.
TEST_F(InlineViewTest, ChoosesThePresentationAndTheMenuByKindAndState) {
    AttachmentInfo archivedPDF = stored(3, "pdf", "scan.pdf");
    archivedPDF.state = "archived_not_on_phone";
    AttachmentInfo archivedAudio = stored(4, "audio", "Audio Message.caf");
    archivedAudio.state = "archived_not_on_phone";
    AttachmentInfo unverifiedAudio = unstored(5, "audio", "Audio Message.caf", std::nullopt);
    // The menu is a list of titles, each with whether it can be chosen, in the order the items
    // must appear.
    const struct {
        const char* name;
        AttachmentInfo attachment;
        bool isFromMe;
        const char* presentation;
        bool caption;
        std::vector<std::pair<QString, bool>> menu;
    } cases[] = {
        {"verified photo, sent", stored(1, "image", "IMG_1.jpg"), true, "MediaThumbnail", false,
         {{"Preview", true}, {"Show in Folder", true}}},
        {"missing photo", unstored(2, "image", "IMG_2.jpg", "missing"), false, "DocumentChip", false,
         {{"Preview", false}, {"Show in Folder", false}}},
        {"PDF no longer on the phone", archivedPDF, false, "DocumentChip", false, {{"Preview", true}, {"Show in Folder", true}}},
        {"audio no longer on the phone", archivedAudio, true, "AudioMessageBar", true,
         {{"Preview", true}, {"Show in Folder", true}}},
        {"unverified audio", unverifiedAudio, true, "DocumentChip", false, {{"Preview", false}, {"Show in Folder", false}}},
        {"Live Photo without motion", livePhoto(6, "missing"), false, "MediaThumbnail", false,
         {{"Preview", true}, {"Show in Folder", true}, {"Play Live Photo", false}}},
        {"Live Photo with motion", livePhoto(7, "verified"), false, "MediaThumbnail", false,
         {{"Preview", true}, {"Show in Folder", true}, {"Play Live Photo", true}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        InlineAttachmentView view(test.attachment, test.isFromMe, false, QStringLiteral("iMessage"), shared());
        const bool isThumbnail = dynamic_cast<MediaThumbnail*>(view.presentation()) != nullptr;
        const bool isBar = dynamic_cast<AudioMessageBar*>(view.presentation()) != nullptr;
        const bool isChip = dynamic_cast<DocumentChip*>(view.presentation()) != nullptr;
        // All three types are compared in each case, so a failure tells both which view was
        // expected and which one came.
        EXPECT_EQ(isThumbnail, std::string(test.presentation) == "MediaThumbnail");
        EXPECT_EQ(isBar, std::string(test.presentation) == "AudioMessageBar");
        EXPECT_EQ(isChip, std::string(test.presentation) == "DocumentChip");
        // Expected only for the archived audio. The archived PDF has none here, because its chip
        // carries the caption inside.
        EXPECT_EQ(view.caption() != nullptr, test.caption);
        EXPECT_EQ(view.alignment(), test.isFromMe ? Qt::AlignRight : Qt::AlignLeft);
        std::vector<std::pair<QString, bool>> menu;
        for (const auto& item : view.menuItems()) menu.emplace_back(item.title, item.enabled);
        // Compares whole lists, so an extra item, a missing one or a changed order fails as well
        // as a wrong enabled flag.
        EXPECT_EQ(menu, test.menu);
    }
}

// Two routes lead to the screen's actions, the mouse and the menu. The log must show each call
// once, with the attachment's own id.
TEST_F(InlineViewTest, DoubleClickAndMenuItemsCallTheScreensActions) {
    const AttachmentInfo live = livePhoto(1, "verified");
    InlineAttachmentView view(live, true, false, QStringLiteral("iMessage"), shared());
    showOffscreen(view);
    const QPointF inside(10, 10);
    QMouseEvent doubleClick(QEvent::MouseButtonDblClick, inside, view.mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton,
                            Qt::NoModifier);
    // Sent to the inner view, where a real double click would land, and not to the inline view
    // around it.
    QApplication::sendEvent(view.presentation(), &doubleClick);
    for (const auto& item : view.menuItems()) item.action();
    // The first entry is the double click; the other three are the menu items from top to bottom.
    EXPECT_EQ(calls, (std::vector<std::string>{"quickLook 1", "quickLook 1", "reveal 1", "playLive 1"}));

    // With nobody's actions installed nothing happens, and nothing breaks.
    AttachmentEnvironment bare;
    bare.root = root;
    bare.executor = &executor;
    bare.thumbnails = &thumbnails;
    bare.media = &media;
    InlineAttachmentView quiet(live, true, false, QStringLiteral("iMessage"), std::make_shared<const AttachmentEnvironment>(bare));
    for (const auto& item : quiet.menuItems()) item.action();
    QApplication::sendEvent(quiet.presentation(), &doubleClick);
    // The four calls from before and no more.
    EXPECT_EQ(calls.size(), 4u);
}

// The factory returns the common base type, so the casts check which real view stands behind each
// piece.
TEST_F(InlineViewTest, TheFactoryBuildsTheRealViews) {
    MessageAttachmentViews factory(environment);
    // Each view is made with this row as its parent, so the row deletes them when the test ends.
    QWidget row;
    AttachmentPiece* inlinePiece = factory.inlineView(stored(1, "image", "a.jpg"), false, false, "SMS", &row);
    EXPECT_NE(dynamic_cast<InlineAttachmentView*>(inlinePiece), nullptr);
    EXPECT_EQ(inlinePiece->parent(), &row);
    AttachmentPiece* audio = factory.audioMessage(stored(2, "audio", "a.caf"), true, "SMS", true, false, &row);
    ASSERT_NE(dynamic_cast<AudioMessageBar*>(audio), nullptr);
    // The message was sent and the service is SMS, so the bar takes the sent SMS colours. The
    // plain cast relies on the assertion above.
    EXPECT_EQ(static_cast<AudioMessageBar*>(audio)->style(), BubbleStyle::Role::sentSMS);
    AttachmentPiece* sticker = factory.sticker(stored(3, "image", "s.png"), 72, &row);
    ASSERT_NE(dynamic_cast<StickerView*>(sticker), nullptr);
    EXPECT_EQ(sticker->size(), QSize(72, 72));
    inlinePiece->setSelected(true);
    // Selection set through the base type has to pass through the inline view to the thumbnail
    // inside it.
    EXPECT_TRUE(static_cast<MediaThumbnail*>(static_cast<InlineAttachmentView*>(inlinePiece)->presentation())->isSelected());
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// Unlike the other tests, this one makes a real thumbnail from a real file, with no maps or queued
// reads in between.
TEST(AnimatedStickerTest, AnImageSequenceWithoutAStillIsDrawnFromItsFrames) {
    ::setenv("COBALTMERE_MEDIA_HELPER", COBALTMERE_MEDIA_HELPER_HOOKED, 1);
    testsupport::TempDirectory folder{"cobaltmere-sticker"};
    // A sequence of frames under an image-sequence brand, with no still item for libheif.
    const auto movie = folder.path() / "movie.mp4";
    // 96 by 64 with no rotation, the size the thumbnail must have at the end.
    testing::writeRotatedMP4(movie, 96, 64, 0);
    std::string bytes = testsupport::readFile(movie);
    // An MP4 file opens with a box: four bytes of length, four of type and then the major brand.
    // This makes sure of the layout before bytes are overwritten at a fixed place.
    ASSERT_EQ(bytes.substr(4, 4), "ftyp");
    // Four bytes replace four, so the box length and every offset in the file stay right.
    bytes.replace(8, 4, "msf1");
    const std::filesystem::path root = folder.path() / "archive";
    // Stored only after the brand was changed, so the digest belongs to the altered bytes.
    const AttachmentInfo sticker = testing::storedAttachment(1, testing::storeBlob(root, bytes), "image", "sticker.heics");
    const auto file = AttachmentFiles::blobURL(sticker, root);
    ASSERT_TRUE(file);
    // Calls the generator directly, past the cache and the executor, so the result is there when
    // the call returns.
    const auto thumbnail = ThumbnailCache::generateWithHelper(sticker, *file);
    ASSERT_TRUE(thumbnail);
    // The frame comes through with its own proportions, neither turned nor scaled.
    EXPECT_EQ(thumbnail->size(), QSize(96, 64));
}

}  // namespace
}  // namespace cobaltmere::app
