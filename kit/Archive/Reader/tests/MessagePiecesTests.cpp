/*
 * Checks how TranscriptMessage::pieces() turns a message into the ordered text and attachment
 * pieces that are shown. Parts are taken by their index: a text part cuts a range out of the raw
 * text, and an attachment part names an attachment by guid or alias. Text is trimmed and stripped
 * of placeholders, and whatever is then empty gives no piece. Visible attachments that no part
 * placed follow at the end. When no part supplies text, the message's whole text stands in for it.
 */
#include "Archive/Reader/MessageModels.h"

#include <gtest/gtest.h>

#include <limits>

namespace cobaltmere::archive {
namespace {

// Marks the spot of an attachment in the raw text. It takes one UTF-16 unit, so it counts towards
// the ranges of text parts.
constexpr char16_t kPlaceholder = u'\uFFFC';

AttachmentInfo attachment(std::int64_t id, std::string guid, bool hidden = false) {
    return AttachmentInfo({.id = id, .guid = std::move(guid), .isHidden = hidden});
}

// Location and length are optional and unchecked, so that tests can pass incomplete or impossible
// ranges.
MessagePartInfo textPart(std::int64_t index, std::optional<std::int64_t> location, std::optional<std::int64_t> length) {
    return MessagePartInfo{index, "text", location, length, std::nullopt};
}

MessagePartInfo attachmentPart(std::int64_t index, std::optional<std::string> guid) {
    return MessagePartInfo{index, "attachment", std::nullopt, std::nullopt, std::move(guid)};
}

// Derives the text from the raw text by dropping placeholders. Ranges in the parts therefore refer
// to raw, not to the shorter text.
TranscriptMessage message(std::u16string raw, std::vector<MessagePartInfo> parts,
                          std::vector<AttachmentInfo> attachments = {}) {
    std::u16string text;
    for (char16_t unit : raw) {
        if (unit != kPlaceholder) text += unit;
    }
    return TranscriptMessage({.id = 1, .text = text, .rawText = raw, .parts = std::move(parts),
                              .attachments = std::move(attachments)});
}

TEST(MessagePieces, PartsPlaceTextAndAttachmentsInIndexOrder) {
    const AttachmentInfo photo = attachment(10, "photo");
    const AttachmentInfo video = attachment(11, "video");
    // "Look " ￼ " and " ￼: parts stored out of order.
    const std::u16string raw = u"Look \uFFFC and \uFFFC";
    const TranscriptMessage m = message(raw,
                                        {attachmentPart(3, "video"), textPart(0, 0, 5), attachmentPart(1, "photo"),
                                         textPart(2, 6, 5)},
                                        {photo, video});
    // Range 0+5 cuts "Look " and 6+5 cuts " and ", with the placeholders at units 5 and 11. Both
    // are trimmed, and each piece keeps the index of its part.
    const std::vector<MessagePiece> expected = {MessagePiece::text(u"Look", 0), MessagePiece::attachment(photo),
                                                MessagePiece::text(u"and", 2), MessagePiece::attachment(video)};
    EXPECT_EQ(m.pieces(), expected);
}

TEST(MessagePieces, AttachmentsArePlacedOnceAndUnplacedOnesFollow) {
    AttachmentInfo photo = attachment(10, "photo");
    photo.aliases = {"photo-alias"};
    const AttachmentInfo loose = attachment(12, "loose");
    const AttachmentInfo hidden = attachment(13, "hidden", true);
    // Part 0 finds the photo by its alias, so part 1, which names the same photo by guid, adds
    // nothing. Parts 2 to 4 name a hidden attachment, no guid and an unknown guid, and are skipped
    // without an error.
    const TranscriptMessage m = message(u"\uFFFC\uFFFCHi",
                                        {attachmentPart(0, "photo-alias"), attachmentPart(1, "photo"),
                                         attachmentPart(2, "hidden"), attachmentPart(3, std::nullopt),
                                         attachmentPart(4, "nowhere"), textPart(5, 2, 2)},
                                        {loose, photo, hidden});
    const std::vector<MessagePiece> expected = {MessagePiece::attachment(photo), MessagePiece::text(u"Hi", 5),
                                                MessagePiece::attachment(loose)};
    EXPECT_EQ(m.pieces(), expected);
    // Shown attachments keep the order in which the message stores them, not the order of the
    // parts, and leave out the hidden one.
    EXPECT_EQ(m.shownAttachments(), (std::vector<AttachmentInfo>{loose, photo}));
}

TEST(MessagePieces, TextOfNoPartLeadsWhenPartsPlaceNone) {
    const AttachmentInfo photo = attachment(10, "photo");
    // Only attachment parts: the whole cleaned text comes first, as part -1.
    const TranscriptMessage onlyAttachments = message(u" caption \uFFFC", {attachmentPart(1, "photo")}, {photo});
    EXPECT_EQ(onlyAttachments.pieces(),
              (std::vector<MessagePiece>{MessagePiece::text(u"caption", -1), MessagePiece::attachment(photo)}));

    // No parts at all: one text piece of part 0, then the shown attachments.
    const TranscriptMessage noParts = message(u"\uFFFC hello \n", {}, {photo});
    EXPECT_EQ(noParts.pieces(),
              (std::vector<MessagePiece>{MessagePiece::text(u"hello", 0), MessagePiece::attachment(photo)}));

    // No raw text: the text alone decides.
    TranscriptMessage noRaw({.id = 1, .text = u"plain", .parts = {textPart(0, 0, 5)}});
    // Needed because the constructor copies the text into rawText when none is given.
    noRaw.rawText.reset();
    EXPECT_EQ(noRaw.pieces(), (std::vector<MessagePiece>{MessagePiece::text(u"plain", 0)}));

    // Blanks and a placeholder leave nothing after cleaning, so there is not even an empty piece.
    EXPECT_TRUE(message(u" \uFFFC ", {}).pieces().empty());
}

TEST(MessagePieces, TextPartsOutsideTheRawTextGiveNothing) {
    const std::u16string raw = u"abcdef";  // 6 UTF-16 units
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::optional<std::int64_t> location, length;
        std::optional<std::u16string> piece;
    };
    // A range must lie wholly inside the six units. 5+1 ends at 6 and gives "f", while 5+2 ends at
    // 7 and gives nothing, not a shortened "f". A zero length, a negative start or a missing bound
    // gives nothing either.
    const Case cases[] = {
        {0, 6, u"abcdef"},
        {5, 1, u"f"},
        {5, 2, std::nullopt},
        {6, 1, std::nullopt},
        {2, 0, std::nullopt},
        {-1, 2, std::nullopt},
        {std::nullopt, 2, std::nullopt},
        {1, std::nullopt, std::nullopt},
        // Ranges whose end does not fit in 64 bits are refused, not wrapped around.
        {huge, huge, std::nullopt},
        {1, huge, std::nullopt},
        {huge, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        // A second part with text keeps the whole text from standing in for a dropped part.
        const TranscriptMessage m = message(raw, {textPart(0, c.location, c.length), textPart(1, 0, 1)});
        std::vector<MessagePiece> expected;
        if (c.piece) expected.push_back(MessagePiece::text(*c.piece, 0));
        expected.push_back(MessagePiece::text(u"a", 1));
        // The -99 only stands for a missing bound in the failure message.
        EXPECT_EQ(m.pieces(), expected) << c.location.value_or(-99) << "+" << c.length.value_or(-99);
    }
}

TEST(MessagePieces, RangesCountUTF16CodeUnits) {
    // "😀" is two UTF-16 units; "é" one.
    const std::u16string raw = u"\U0001F600 caf\u00E9 \uFFFC x";
    // The emoji fills units 0 and 1, so "café" starts at 3. Counted in whole characters, 3+4 would
    // start at the "a" instead. The last range covers just the placeholder at unit 8 and leaves no
    // piece.
    const TranscriptMessage m = message(raw, {textPart(0, 0, 2), textPart(1, 3, 4), textPart(2, 8, 1)});
    EXPECT_EQ(m.pieces(), (std::vector<MessagePiece>{MessagePiece::text(u"\U0001F600", 0),
                                                     MessagePiece::text(u"caf\u00E9", 1)}));
}

}  // namespace
}  // namespace cobaltmere::archive
