// The rules behind the attachment views, as tables: what the verification glyph says of each
// state, the frame of a picture, which attachments become chips, the duration text, the audio
// bar's bubble by service and the Live Photo badge's words.
#include "Views/Attachments/AudioMessageBar.h"
#include "Views/Attachments/InlineAttachmentView.h"
#include "Views/Attachments/LivePhotoBadge.h"
#include "Views/Attachments/MediaThumbnail.h"
#include "Views/Attachments/VerificationGlyph.h"

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

using archive::AttachmentInfo;
using archive::CompanionInfo;

// Checks the display rules of the attachment views as pure functions, with no widget drawn. Two
// helpers build attachments and Live Photo motion parts in any mix of state, verified flag and
// digest, including mixes that contradict each other, because the order in which the rules apply
// shows only there. The tables then feed them to the glyph, chip and badge rules. Picture size,
// duration text and bubble style are tested on plain numbers and strings.
const QString kArchivedHelp = QStringLiteral(
    "Cobaltmere has a verified copy. The phone no longer kept this file when it was last backed up, often because it "
    "moved to iCloud.");

// State and verified are set separately, so a row can be "missing" and verified at once. Only a
// verified attachment gets a digest and a byte count; the digest merely has the right length, as
// no file is read here.
AttachmentInfo attachment(std::optional<std::string> state, bool verified, std::string kind = "image",
                          std::vector<CompanionInfo> companions = {}) {
    AttachmentInfo::Fields fields;
    fields.id = 1;
    fields.transferName = "IMG_0001.HEIC";
    fields.state = std::move(state);
    fields.kind = std::move(kind);
    fields.isVerified = verified;
    if (verified) {
        fields.sha256 = std::string(64, 'a');
        fields.byteCount = 10;
    }
    AttachmentInfo info(fields);
    info.companions = std::move(companions);
    return info;
}

// Without a digest even the state "verified" does not count as an archived motion, which is why
// the digest is a parameter of its own. The byte count stays empty in both cases.
CompanionInfo motion(std::string state, bool withDigest) {
    return {"IMG_0001.MOV", "live_photo_motion", std::move(state),
            withDigest ? std::optional<std::string>(std::string(64, 'b')) : std::nullopt, std::nullopt, "video"};
}

// Shows which fact wins when several apply. "missing" and "not_on_this_mac" beat the verified
// flag; "archived_not_on_phone" counts only together with it. A verified still is then marked down
// if its motion is not archived, while an empty motion ("zero_bytes") counts as archived. The
// failure states have their own sentences, and any other word, a capitalised "Missing" included,
// reads as not verified yet.
TEST(VerificationGlyphTest, EachStateHasItsSymbolTintAndSentence) {
    struct Case {
        const char* name;
        AttachmentInfo attachment;
        VerificationDescription expected;
    };
    const Case cases[] = {
        {"missing", attachment("missing", false), {"icloud.slash", ColorToken::warningTint, "Missing from backup"}},
        {"missing though verified", attachment("missing", true), {"icloud.slash", ColorToken::warningTint, "Missing from backup"}},
        {"not on this Mac", attachment("not_on_this_mac", false),
         {"icloud.and.arrow.down", ColorToken::pendingTint, "Not downloaded on the Mac yet"}},
        {"not on this Mac though verified", attachment("not_on_this_mac", true),
         {"icloud.and.arrow.down", ColorToken::pendingTint, "Not downloaded on the Mac yet"}},
        {"archived, not on the phone", attachment("archived_not_on_phone", true),
         {"checkmark.seal.fill", ColorToken::verifiedTint, kArchivedHelp}},
        {"verified", attachment("verified", true), {"checkmark.seal.fill", ColorToken::verifiedTint, "Verified"}},
        {"motion missing", attachment("verified", true, "image", {motion("missing", false)}),
         {"exclamationmark.triangle.fill", ColorToken::warningTint, "Still picture verified, Live Photo motion not archived"}},
        {"motion verified without digest", attachment("verified", true, "image", {motion("verified", false)}),
         {"exclamationmark.triangle.fill", ColorToken::warningTint, "Still picture verified, Live Photo motion not archived"}},
        {"motion empty counts as archived", attachment("verified", true, "image", {motion("zero_bytes", false)}),
         {"checkmark.seal.fill", ColorToken::verifiedTint, "Verified"}},
        {"motion verified", attachment("verified", true, "image", {motion("verified", true)}),
         {"checkmark.seal.fill", ColorToken::verifiedTint, "Verified"}},
        {"empty", attachment("zero_bytes", false), {"xmark.octagon.fill", ColorToken::errorTint, "Empty in the backup, not verified"}},
        {"hash mismatch", attachment("hash_mismatch", false), {"xmark.octagon.fill", ColorToken::errorTint, "Hash mismatch, not verified"}},
        {"copy failed", attachment("copy_failed", false), {"xmark.octagon.fill", ColorToken::errorTint, "Could not be copied, not verified"}},
        {"no state", attachment(std::nullopt, false), {"clock", ColorToken::pendingTint, "Not verified yet"}},
        {"archived but not verified", attachment("archived_not_on_phone", false), {"clock", ColorToken::pendingTint, "Not verified yet"}},
        {"unknown word", attachment("hidden", false), {"clock", ColorToken::pendingTint, "Not verified yet"}},
        {"state words are exact", attachment("Missing", false), {"clock", ColorToken::pendingTint, "Not verified yet"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The three fields are compared one by one so that a failure names the one that differs.
        const VerificationDescription got = VerificationGlyph::describe(test.attachment);
        EXPECT_EQ(got.symbol, test.expected.symbol);
        EXPECT_EQ(got.tint, test.expected.tint);
        EXPECT_EQ(got.label, test.expected.label);
    }
}

// The picture is scaled to fit the longest side, then each side is raised to its own minimum of 80
// wide and 60 high, even if that bends the proportions. So 4000x500 scales by 0.08 to 320x40 and
// ends as 320x60.
TEST(MediaThumbnailTest, DisplaySizeFitsScalesAndKeepsMinimumsPerSide) {
    struct Case {
        std::optional<QSizeF> pixels;
        double maxSide;
        QSizeF expected;
    };
    // 333x1000 scales by 0.32 to 106.56 wide and is rounded to 107. A small picture grows, but not
    // to the full width: 100x50 becomes 160x80. A size that is absent, zero or negative on either
    // side gives the fixed 220x165, which avoids dividing by zero.
    const Case cases[] = {
        {QSizeF(4000, 3000), 320, {320, 240}}, {QSizeF(3000, 4000), 320, {240, 320}},
        {QSizeF(1920, 1080), 320, {320, 180}}, {QSizeF(100, 50), 320, {160, 80}},
        {QSizeF(30, 20), 320, {80, 60}},       {QSizeF(4000, 500), 320, {320, 60}},
        {QSizeF(500, 4000), 320, {80, 320}},   {QSizeF(333, 1000), 320, {107, 320}},
        {std::nullopt, 320, {220, 165}},       {QSizeF(0, 100), 320, {220, 165}},
        {QSizeF(100, -1), 320, {220, 165}},    {QSizeF(1920, 1080), 240, {240, 135}},
    };
    for (const Case& test : cases) {
        // An absent size has no width to print, so it gets a word instead.
        SCOPED_TRACE(test.pixels ? QStringLiteral("%1x%2").arg(test.pixels->width()).arg(test.pixels->height()).toStdString()
                                 : std::string("absent"));
        EXPECT_EQ(MediaThumbnail::displaySize(test.pixels, test.maxSide), test.expected);
    }
}

// Only a verified image, video or audio is drawn in place. The state still matters besides the
// flag: "missing" makes a chip of a verified photo, while "archived_not_on_phone" leaves a
// verified video in place. Kinds match exactly, so "Image" becomes a chip.
TEST(InlineAttachmentViewTest, DrawsAsChipExactlyWithoutAVerifiedPictureOrSound) {
    struct Case {
        const char* name;
        AttachmentInfo attachment;
        bool chip;
    };
    const Case cases[] = {
        {"verified photo", attachment("verified", true, "image"), false},
        {"verified video", attachment("verified", true, "video"), false},
        {"verified audio", attachment("verified", true, "audio"), false},
        {"verified PDF", attachment("verified", true, "pdf"), true},
        {"verified contact", attachment("verified", true, "contact"), true},
        {"verified other", attachment("verified", true, "other"), true},
        {"missing photo", attachment("missing", false, "image"), true},
        {"missing though verified", attachment("missing", true, "image"), true},
        {"unverified audio", attachment(std::nullopt, false, "audio"), true},
        {"archived, not on the phone", attachment("archived_not_on_phone", true, "video"), false},
        {"kind words are exact", attachment("verified", true, "Image"), true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(InlineAttachmentView::drawsAsChip(test.attachment), test.chip);
    }
}

// Seconds are rounded up before they are split into minutes, so 59.01 becomes 60 and reads 1:00,
// never 0:60. 754.5 becomes 755, which is 12 times 60 plus 35. Zero is shown as one second, and
// minutes run on past the hour: 3,599.5 reads 60:00.
TEST(AudioMessageBarTest, DurationTextRoundsUpToWholeSecondsWithoutHours) {
    const std::pair<double, const char*> cases[] = {
        {0.2, "0:01"},     {0, "0:01"},        {1, "0:01"},         {59.01, "1:00"},
        {61, "1:01"},      {754.5, "12:35"},   {3'599.5, "60:00"},  {3'601, "60:01"},
    };
    for (const auto& [seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(AudioMessageBar::format(seconds), QString::fromLatin1(text));
    }
}

// A received message has one style whatever the service. For a sent one, SMS and RCS match in any
// letter case but must match whole: "SMS " with a space at the end, a longer name and the empty
// string all take the iMessage style.
TEST(AudioMessageBarTest, BubbleStyleFollowsDirectionAndService) {
    using Role = BubbleStyle::Role;
    const struct {
        bool isFromMe;
        const char* service;
        Role role;
    } cases[] = {
        {false, "iMessage", Role::received}, {false, "SMS", Role::received},   {false, "rcs", Role::received},
        {true, "SMS", Role::sentSMS},        {true, "sms", Role::sentSMS},     {true, "RCS", Role::sentSMS},
        {true, "rCs", Role::sentSMS},        {true, "iMessage", Role::sentIMessage}, {true, "", Role::sentIMessage},
        {true, "SMS ", Role::sentIMessage},  {true, "iMessageLite", Role::sentIMessage},
    };
    // Each row is checked twice, against the written role and against BubbleStyle, so the audio
    // bar cannot drift from the text bubbles even if both tables are edited.
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.service) + (test.isFromMe ? " sent" : " received"));
        EXPECT_EQ(AudioMessageBar::styleFor(test.isFromMe, QString::fromLatin1(test.service)), test.role);
        // The bar's colours are the bubble's own.
        EXPECT_EQ(AudioMessageBar::styleFor(test.isFromMe, QString::fromLatin1(test.service)),
                  BubbleStyle::roleFor(test.isFromMe, test.service));
    }
}

// One archived motion is enough, even behind a missing one. An attachment without a motion
// companion reads the same as one whose motion is missing.
TEST(LivePhotoBadgeTest, LabelAndTooltipFollowTheMotionAndThePlayAction) {
    const struct {
        const char* name;
        AttachmentInfo attachment;
        QString label;
        QString tooltipWithPlay;
        QString tooltipWithout;
    } cases[] = {
        {"motion archived", attachment("verified", true, "image", {motion("verified", true)}), "Live Photo",
         "Play Live Photo", "Live Photo"},
        {"motion missing", attachment("verified", true, "image", {motion("missing", false)}), "Live Photo, motion not archived",
         "Live Photo: the archive has the still picture but not the motion",
         "Live Photo: the archive has the still picture but not the motion"},
        {"motion verified without digest", attachment("verified", true, "image", {motion("verified", false)}),
         "Live Photo, motion not archived", "Live Photo: the archive has the still picture but not the motion",
         "Live Photo: the archive has the still picture but not the motion"},
        {"first motion missing, second archived",
         attachment("verified", true, "image", {motion("missing", false), motion("verified", true)}), "Live Photo",
         "Play Live Photo", "Live Photo"},
        {"no motion companion", attachment("verified", true), "Live Photo, motion not archived",
         "Live Photo: the archive has the still picture but not the motion",
         "Live Photo: the archive has the still picture but not the motion"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(LivePhotoBadge::label(test.attachment), test.label);
        // The flag says whether playing is on offer. It changes the tooltip only when there is a
        // motion to play; otherwise both calls give the sentence about the missing motion.
        EXPECT_EQ(LivePhotoBadge::tooltip(test.attachment, true), test.tooltipWithPlay);
        EXPECT_EQ(LivePhotoBadge::tooltip(test.attachment, false), test.tooltipWithout);
    }
}

}  // namespace
}  // namespace cobaltmere::app
