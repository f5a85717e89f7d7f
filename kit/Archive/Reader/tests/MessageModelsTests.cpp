/*
 * Pins down the value types that the reader hands out: messages, attachments, companions,
 * tapbacks, pieces, replies, anchors and windows. No archive is opened; each test builds values
 * directly and asks them questions. Some fields are filled in at construction from others, such as
 * a guid from the id or the verified flag from the state, and afterwards they are plain fields
 * that can be changed on their own. State, role and name comparisons are exact and case-sensitive.
 * Equality takes in optional fields and the order of lists, so two values that differ only there
 * are unequal.
 */
#include "Archive/Reader/AttachmentModels.h"
#include "Archive/Reader/MessageModels.h"
#include "Archive/Reader/TranscriptModels.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace cobaltmere::archive {
namespace {

// Leaves the guid unset, so it becomes "att-" followed by the id.
AttachmentInfo attachment(std::int64_t id, std::optional<std::string> state = std::nullopt) {
    return AttachmentInfo({.id = id, .state = std::move(state)});
}

// Fixes the name, size and kind, so that companions differ only by role, state and digest.
CompanionInfo companion(std::string role, std::string state, std::optional<std::string> sha = std::nullopt) {
    return CompanionInfo{.name = "IMG.MOV", .role = std::move(role), .state = std::move(state), .sha256 = std::move(sha),
                         .byteCount = std::nullopt, .kind = "video"};
}

TEST(MessageModels, InitialisersSupplyTheirDefaults) {
    // A missing guid is derived from the id, sign included, so -7 gives two hyphens.
    EXPECT_EQ(TranscriptMessage({.id = 42}).guid, "guid-42");
    EXPECT_EQ(TranscriptMessage({.id = -7}).guid, "guid--7");
    EXPECT_EQ(TranscriptMessage({.id = 1, .guid = ""}).guid, "");

    const TranscriptMessage onlyText({.id = 1, .text = u"hi"});
    // Raw text falls back to the text when it is not given. Code that needs a message without raw
    // text has to reset the field after construction.
    EXPECT_EQ(onlyText.rawText, u"hi");
    const TranscriptMessage neither({.id = 1});
    EXPECT_EQ(neither.text, std::nullopt);
    EXPECT_EQ(neither.rawText, std::nullopt);
    const TranscriptMessage both({.id = 1, .text = u"a b", .rawText = u"a\uFFFCb"});
    EXPECT_EQ(both.text, u"a b");
    EXPECT_EQ(both.rawText, u"a\uFFFCb");
    EXPECT_EQ(neither.recentlyDeleted, std::nullopt);
    EXPECT_TRUE(neither.deletedParts.empty());
    EXPECT_EQ(TapbackInfo{}.part, std::nullopt);

    EXPECT_EQ(attachment(7).guid, "att-7");
    EXPECT_EQ(AttachmentInfo({.id = 7, .guid = "g"}).guid, "g");
    EXPECT_TRUE(attachment(7).companions.empty());
    EXPECT_TRUE(attachment(7).aliases.empty());
}

TEST(MessageModels, AttachmentIsVerifiedFromItsStateUnlessGiven) {
    EXPECT_TRUE(attachment(1, "verified").isVerified);
    EXPECT_FALSE(attachment(1, "Verified").isVerified);
    EXPECT_FALSE(attachment(1, "archived_not_on_phone").isVerified);
    EXPECT_FALSE(attachment(1).isVerified);
    // An explicit flag wins over the state in both directions.
    EXPECT_TRUE(AttachmentInfo({.id = 1, .state = "missing", .isVerified = true}).isVerified);
    EXPECT_FALSE(AttachmentInfo({.id = 1, .state = "verified", .isVerified = false}).isVerified);
}

TEST(MessageModels, AttachmentStateTests) {
    struct Case {
        std::optional<std::string> state;
        bool missing, archivedNotOnPhone, notOnThisMac;
    };
    // At most one of the three tests holds for a state. No state, a state in different case, or
    // "verified" satisfies none of them.
    const Case cases[] = {
        {std::nullopt, false, false, false},
        {"missing", true, false, false},
        {"archived_not_on_phone", false, true, false},
        {"not_on_this_mac", false, false, true},
        {"Missing", false, false, false},
        {"verified", false, false, false},
    };
    for (const Case& c : cases) {
        const AttachmentInfo info = attachment(1, c.state);
        EXPECT_EQ(info.isMissing(), c.missing) << c.state.value_or("(none)");
        EXPECT_EQ(info.isArchivedNotOnPhone(), c.archivedNotOnPhone) << c.state.value_or("(none)");
        EXPECT_EQ(info.isNotOnThisMac(), c.notOnThisMac) << c.state.value_or("(none)");
    }
}

TEST(MessageModels, LivePhotoAndFullArchiving) {
    // Parentheses matter here: with braces the string would hold two characters, the one with code
    // 64 and 'a', instead of 64 of them.
    const std::string sha(64, 'a');
    AttachmentInfo photo = attachment(1, "verified");
    EXPECT_FALSE(photo.isLivePhoto());
    EXPECT_TRUE(photo.isFullyArchived());

    // The role alone makes it a live photo, even when the motion file is missing.
    // livePhotoMotion() asks for more and gives nothing for this companion, and the photo no
    // longer counts as fully archived.
    photo.companions = {companion("live_photo_motion", "missing")};
    EXPECT_TRUE(photo.isLivePhoto());
    EXPECT_EQ(photo.livePhotoMotion(), std::nullopt);
    EXPECT_FALSE(photo.isFullyArchived());

    // livePhotoMotion() skips index 0 for its role and index 1 for its missing digest, and so
    // returns index 2.
    photo.companions = {companion("pvt", "verified", sha), companion("live_photo_motion", "verified"),
                        companion("live_photo_motion", "verified", sha)};
    // Stops the test here if there is no motion file, before the value is compared.
    ASSERT_TRUE(photo.livePhotoMotion());
    EXPECT_EQ(photo.livePhotoMotion(), photo.companions[2]);
    // The second companion is verified but names no copy.
    EXPECT_FALSE(photo.isFullyArchived());

    // Two equal companions collapse into one, while the third differs only by having no digest and
    // stays separate, so equality includes the digest.
    std::unordered_set<CompanionInfo, CompanionInfoHash> distinct{companion("pvt", "verified", sha),
                                                                  companion("pvt", "verified", sha),
                                                                  companion("pvt", "verified")};
    EXPECT_EQ(distinct.size(), 2u);

    // Not every companion has to be verified: one with role "other" and state "zero_bytes" does
    // not hold back full archiving.
    photo.companions = {companion("live_photo_motion", "verified", sha), companion("other", "zero_bytes")};
    EXPECT_TRUE(photo.isFullyArchived());
    AttachmentInfo unverified = photo;
    // The state still says "verified", but full archiving follows the flag, which is not
    // recomputed.
    unverified.isVerified = false;
    EXPECT_FALSE(unverified.isFullyArchived());
}

TEST(MessageModels, AttachmentNamesAndCompanionFileNames) {
    AttachmentInfo info = AttachmentInfo({.id = 3, .guid = "at_0_ABC", .transferName = ""});
    EXPECT_EQ(info.displayName(), "");
    // Without a transfer name the guid is shown.
    EXPECT_EQ(AttachmentInfo({.id = 3, .guid = "at_0_ABC"}).displayName(), "at_0_ABC");
    // isNamed accepts the guid or any alias, in exact case.
    info.aliases = {"alias-1", "alias-2"};
    EXPECT_TRUE(info.isNamed("at_0_ABC"));
    EXPECT_TRUE(info.isNamed("alias-2"));
    EXPECT_FALSE(info.isNamed("AT_0_ABC"));
    EXPECT_FALSE(info.isNamed(""));

    AttachmentInfo reordered = info;
    // The same aliases in another order make the attachments unequal, so a loader must fill them
    // in a stable order.
    reordered.aliases = {"alias-2", "alias-1"};
    EXPECT_NE(info, reordered);

    const struct {
        const char* name;
        // The file name is the last path component. A trailing slash is ignored, so a package
        // directory "Folder/Package.pvt/" gives "Package.pvt".
        const char* file;
    } names[] = {{"Library/SMS/Attachments/IMG_1.MOV", "IMG_1.MOV"}, {"IMG_1.MOV", "IMG_1.MOV"},
                 {"Folder/Package.pvt/", "Package.pvt"}, {"", ""}};
    for (const auto& n : names) {
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // commas inside the braces.
        EXPECT_EQ((CompanionInfo{.name = n.name, .role = "", .state = "", .sha256 = {}, .byteCount = {}, .kind = ""}.fileName()),
                  n.file);
    }
}

TEST(MessageModels, IsEmptyTextNeedsAnOkTextMessageWithNothingToShow) {
    struct Case {
        std::string kind, state;
        std::optional<std::u16string> text;
        bool withAttachment;
        bool expected;
    };
    // White space includes the no-break space and the line separator, so the first row is empty.
    // The row with an attachment is not, although that attachment is hidden. A kind other than
    // "text" or a body state other than "ok" gives false whatever the text is.
    const Case cases[] = {
        {"text", "ok", u" \n\t\u00A0\u2028", false, true},
        {"text", "ok", std::nullopt, false, true},
        {"text", "ok", u"", true, false},
        {"text", "ok", u" x ", false, false},
        // A placeholder is not white space: the text is not empty.
        {"text", "ok", u"\uFFFC", false, false},
        {"app", "ok", u"", false, false},
        {"text", "empty", u"", false, false},
    };
    for (const Case& c : cases) {
        TranscriptMessage message({.id = 1, .kind = c.kind, .bodyState = c.state, .text = c.text});
        if (c.withAttachment) message.attachments = {AttachmentInfo({.id = 9, .isHidden = true})};
        EXPECT_EQ(message.isEmptyText(), c.expected) << c.kind << " " << c.state;
    }
    // Stickers, unlike attachments, do not stop a message from being empty. Kind and body state
    // are left out, so this also relies on their defaults being the ones that qualify.
    TranscriptMessage withSticker({.id = 1, .text = u""});
    withSticker.stickers = {attachment(4)};
    EXPECT_TRUE(withSticker.isEmptyText());
}

TEST(MessageModels, EqualityCoversEveryStoredField) {
    const TranscriptMessage plain({.id = 5, .text = u"x"});
    TranscriptMessage withDeletedPart = plain;
    withDeletedPart.deletedParts = {DeletedPartInfo{.index = 0}};
    EXPECT_NE(plain, withDeletedPart);
    TranscriptMessage recentlyDeleted = plain;
    recentlyDeleted.recentlyDeleted = RecentlyDeletedInfo{std::nullopt, 3};
    EXPECT_NE(plain, recentlyDeleted);

    const TapbackInfo like{.type = 2001, .glyph = "L", .name = "Liked"};
    TapbackInfo likeOnPart = like;
    likeOnPart.part = 1;
    EXPECT_NE(like, likeOnPart);
    // A difference inside a nested tapback carries through to the message that holds it.
    EXPECT_NE(TranscriptMessage({.id = 5, .tapbacks = {like}}), TranscriptMessage({.id = 5, .tapbacks = {likeOnPart}}));
    // Three insertions leave two entries: the repeated like is dropped, and the one with a part is
    // kept apart.
    std::unordered_set<TapbackInfo, TapbackInfoHash> set{like, likeOnPart, like};
    EXPECT_EQ(set.size(), 2u);

    const MessagePiece first = MessagePiece::text(u"a", 0);
    EXPECT_EQ(first, MessagePiece::text(u"a", 0));
    // The same text from another part is a different piece.
    EXPECT_NE(first, MessagePiece::text(u"a", 1));
    EXPECT_NE(first, MessagePiece::attachment(attachment(1)));
    EXPECT_EQ(MessagePiece::attachment(attachment(1)), MessagePiece::attachment(attachment(1)));
    EXPECT_NE(MessagePiece::attachment(attachment(1)), MessagePiece::attachment(attachment(2)));
}

TEST(MessageModels, ReplyIsInArchiveOnlyWithAMessageID) {
    // A sender and a snippet are not enough: only the message id decides.
    EXPECT_FALSE((ReplyPreview{.guid = "g", .messageID = std::nullopt, .senderName = "Ann", .snippet = u"hi"}.isInArchive()));
    EXPECT_TRUE((ReplyPreview{.guid = "g", .messageID = 4}.isInArchive()));
}

TEST(TranscriptModels, AnchorsCompareByKindAndExactPayload) {
    const ArchiveDate date = archiveDate(1'700'000'000.25);
    EXPECT_EQ(TranscriptAnchor::message(1), TranscriptAnchor::message(1));
    EXPECT_NE(TranscriptAnchor::message(1), TranscriptAnchor::message(2));
    EXPECT_NE(TranscriptAnchor::message(1), TranscriptAnchor::date(date));
    EXPECT_EQ(TranscriptAnchor::date(date), TranscriptAnchor::date(archiveDate(1'700'000'000.25)));
    // Dates are compared without rounding, so a difference of one millisecond separates two
    // anchors.
    EXPECT_NE(TranscriptAnchor::date(date), TranscriptAnchor::date(archiveDate(1'700'000'000.251)));
    EXPECT_EQ(TranscriptAnchor::newest(), TranscriptAnchor::newest());
    EXPECT_NE(TranscriptAnchor::newest(), TranscriptAnchor::oldest());
    EXPECT_EQ(TranscriptAnchor::date(date).date(), date);
    // Asking an anchor for the payload of another kind gives nullopt.
    EXPECT_EQ(TranscriptAnchor::date(date).messageID(), std::nullopt);
}

TEST(TranscriptModels, WindowsDifferByTheirAnchorIndex) {
    const TranscriptWindow plain{{TranscriptMessage({.id = 1})}, true, false, std::nullopt};
    TranscriptWindow anchored = plain;
    // Index 0 is a real position, the first message, and must not be confused with having no
    // anchor.
    anchored.anchorIndex = 0;
    EXPECT_NE(plain, anchored);
    EXPECT_TRUE(TranscriptWindow{}.isEmpty());
    EXPECT_FALSE(plain.isEmpty());
}

}  // namespace
}  // namespace cobaltmere::archive
