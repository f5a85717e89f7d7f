// The rules the transcript's header, commands, bubbles, links, version history and reaction
// badges are drawn from, apart from any widget.
#include "Views/Transcript/ArchiveStatusPill.h"
#include "Views/Transcript/BubbleShape.h"
#include "Views/Transcript/LinkText.h"
#include "Views/Transcript/TapbackBadgeLayout.h"
#include "Views/Transcript/TranscriptSelection.h"
#include "Views/Transcript/VersionHistoryText.h"

#include "TranscriptFixtures.h"

#include "Archive/Search/FTSQuerySanitizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobaltmere::app {
namespace {

using archive::AttachmentHealth;
using archive::TapbackInfo;
using archive::TranscriptMessage;
using testing::at;
using testing::attachment;
using testing::kMondayTen;
using testing::textMessage;

// ---- The archive status pill -------------------------------------------------------------

TEST(ArchiveStatusPill, TheFirstStateThatAppliesWins) {
    // One conversation has stored bytes and its copy has none. Everything else is equal, so the
    // two all-verified cases differ only in whether there is a size to show.
    archive::ConversationSummary conversation;
    conversation.bytesVerified = 1'500'000;
    archive::ConversationSummary nothingStored = conversation;
    nothingStored.bytesVerified = 0;
    struct Case {
        const char* name;
        archive::ConversationSummary conversation;
        // An absent value stands for counts that have not arrived yet, while a default
        // AttachmentHealth stands for counts that arrived and are zero. Neither gives a pill.
        std::optional<AttachmentHealth> health;
        // No value means that no pill is drawn. The order shows in the mixed counts: 3 missing
        // beat 2 unverified, and 1,204 partial ones beat the same 1,204 verified. With 2 of 3
        // verified and 1 not on this Mac, no state applies.
        std::optional<ArchiveStatusPill::Status> expected;
    } cases[] = {
        {"no counts yet", conversation, std::nullopt, std::nullopt},
        {"no attachments", conversation, AttachmentHealth{}, std::nullopt},
        {"missing outranks the rest", conversation, AttachmentHealth{.total = 9, .verified = 4, .missing = 3, .unverified = 2},
         ArchiveStatusPill::Status{"icloud.slash", ColorToken::warningTint, "3 attachments missing"}},
        {"one not verified", conversation, AttachmentHealth{.total = 2, .verified = 1, .unverified = 1},
         ArchiveStatusPill::Status{"xmark.octagon.fill", ColorToken::errorTint, "1 attachment not verified"}},
        {"grouped partial count", conversation, AttachmentHealth{.total = 1204, .verified = 1204, .partial = 1204},
         ArchiveStatusPill::Status{"exclamationmark.triangle.fill", ColorToken::warningTint,
                                   "1,204 attachments not fully archived"}},
        {"all verified", conversation, AttachmentHealth{.total = 2, .verified = 2},
         ArchiveStatusPill::Status{"checkmark.seal.fill", ColorToken::verifiedTint,
                                   QString::fromUtf8("Verified \u00B7 1.5 MB")}},
        {"all verified but nothing stored", nothingStored, AttachmentHealth{.total = 2, .verified = 2}, std::nullopt},
        {"only not on this Mac", conversation, AttachmentHealth{.total = 3, .verified = 2, .notOnThisMac = 1}, std::nullopt},
    };
    // The whole status is compared, so symbol, colour and text must agree together. The size is in
    // decimal units: 1'500'000 bytes read as 1.5 MB.
    for (const auto& c : cases) EXPECT_EQ(ArchiveStatusPill::status(c.conversation, c.health), c.expected) << c.name;
}

// The help is chosen by the symbol name that the status carries, so renaming a symbol in one place
// without the other would lose its sentence.
TEST(ArchiveStatusPill, HelpExplainsTheStateAndWhatIsNoLongerOnThePhone) {
    // A single attachment gone from the phone tests the singular wording of the sentence that is
    // appended after the state's own.
    const AttachmentHealth verified{.total = 2, .verified = 2, .archivedNotOnPhone = 1};
    EXPECT_EQ(ArchiveStatusPill::help("checkmark.seal.fill", verified),
              "Every attachment is archived and hash-verified. The size is what the archive stores; Cleanup shows the "
              "size the iPhone reports. 1 attachment was not on the iPhone at the last backup; Cobaltmere has a "
              "verified copy.");
    // Each sentence takes its own count: 2 missing and 1,500 no longer on the phone. The total of
    // 5000 does not appear in the text.
    EXPECT_EQ(ArchiveStatusPill::help("icloud.slash", AttachmentHealth{.total = 5000, .missing = 2, .archivedNotOnPhone = 1500}),
              "2 attachments were not in the last iPhone backup. The phone may have moved them to iCloud or deleted "
              "them. 1,500 attachments were not on the iPhone at the last backup; Cobaltmere has a verified copy.");
    // Without counts the help still has a general sentence, which names no number.
    EXPECT_EQ(ArchiveStatusPill::help("xmark.octagon.fill", std::nullopt),
              "Some attachments could not be copied or did not match their hash.");
    // For one attachment the verb and both pronouns change too, not just the noun.
    EXPECT_EQ(ArchiveStatusPill::missingHelp(1),
              "1 attachment was not in the last iPhone backup. The phone may have moved it to iCloud or deleted it.");
    // Checking the beginning is enough here: it covers the grouping comma and the plural verb.
    EXPECT_TRUE(ArchiveStatusPill::missingHelp(1200).startsWith("1,200 attachments were not"));
}

// ---- What the commands act on ------------------------------------------------------------

TEST(TranscriptSelection, AttachmentsAndTextComeFromTheSelectedMessage) {
    // The text is empty and the only picture is a sticker, so the stickers have to serve as the
    // attachments and there is no text to copy.
    TranscriptMessage stickered = textMessage(1, kMondayTen, 7, false, u"");
    stickered.stickers = {attachment(8, "image")};
    // The one attachment is marked hidden, and the commands must treat the message as if it had
    // none.
    TranscriptMessage hiddenOnly = textMessage(2, kMondayTen, 7, false, u"");
    hiddenOnly.attachments = {attachment(9, "image")};
    hiddenOnly.attachments[0].isHidden = true;
    // U+FFFC, the object replacement character, holds the attachment's place in the text. It takes
    // up one UTF-16 unit between the two words.
    TranscriptMessage twoPieces = textMessage(3, kMondayTen, 7, false, u"one\uFFFCtwo");
    twoPieces.rawText = u"one\uFFFCtwo";
    // The text parts are ranges over the raw text: "one" covers units 0 to 2, the placeholder is
    // unit 3 and "two" starts at 4.
    twoPieces.parts = {{.index = 0, .kind = "text", .location = 0, .length = 3},
                       {.index = 1, .kind = "attachment", .attachmentGUID = "att-5"},
                       {.index = 2, .kind = "text", .location = 4, .length = 3}};
    twoPieces.attachments = {attachment(5, "image")};

    // A null message stands for nothing being selected and gives an empty list.
    EXPECT_TRUE(TranscriptSelection::selectedAttachments(nullptr).empty());
    EXPECT_EQ(TranscriptSelection::selectedAttachments(&stickered), stickered.stickers);
    EXPECT_TRUE(TranscriptSelection::selectedAttachments(&hiddenOnly).empty());
    EXPECT_EQ(TranscriptSelection::selectedAttachments(&twoPieces), twoPieces.attachments);

    // No text is reported as an absent value rather than an empty string, both for no selection
    // and for a message that has only a sticker.
    EXPECT_EQ(TranscriptSelection::selectedText(nullptr), std::nullopt);
    EXPECT_EQ(TranscriptSelection::selectedText(&stickered), std::nullopt);
    // The placeholder turns into a line break, so the copied words stay apart and no replacement
    // character reaches the clipboard.
    EXPECT_EQ(TranscriptSelection::selectedText(&twoPieces), u"one\ntwo");
}

// ---- Bubbles -------------------------------------------------------------------------------

// The points a path passes through (the ends of its lines and curves).
bool passesThrough(const QPainterPath& path, QPointF point) {
    // The elements are walked by index because telling a control point from an end point needs a
    // look at the element that follows.
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element element = path.elementAt(i);
        // Qt stores a cubic curve as one CurveToElement followed by two CurveToDataElements. A
        // data element with another behind it is therefore the second control point, which the
        // outline need not touch, and is skipped. The last data element is the curve's end.
        if (element.type == QPainterPath::CurveToDataElement && i + 1 < path.elementCount() &&
            path.elementAt(i + 1).type == QPainterPath::CurveToDataElement)
            continue;
        // Coordinates come out of floating-point sums, so they are matched within a millionth
        // instead of exactly.
        if (std::abs(element.x - point.x()) < 1e-6 && std::abs(element.y - point.y()) < 1e-6) return true;
    }
    // An empty path ends here too, since it has no element to match.
    return false;
}

// The body is 6 points narrower than the rectangle. The radii below fit the smallest of 17, half
// the height and half the body: 15 for 40 × 30, 12 for 30 × 40 and 17 for 240 × 200. A tail needs
// a body strictly wider than two radii.
TEST(BubbleShape, TheTailNeedsABodyWiderThanItsCorners) {
    // 40 × 30: body 34, radius 15; the tail starts right below the top corner.
    const QPainterPath small = BubbleShape::trailingPath({40, 30}, true);
    // The tail's tip is the rectangle's lower trailing corner, so passing through that corner is
    // the sign of a tail.
    EXPECT_TRUE(passesThrough(small, {40, 30}));
    // The point lies on the body's edge at x = 40 − 6 and one radius below the top, where the
    // corner ends.
    EXPECT_TRUE(passesThrough(small, {34, 15}));
    EXPECT_DOUBLE_EQ(small.boundingRect().right(), 40);

    // 30 × 40: body 24 = 2 × radius 12, so no tail although one was asked for.
    const QPainterPath narrow = BubbleShape::trailingPath({30, 40}, true);
    EXPECT_FALSE(passesThrough(narrow, {30, 40}));
    // The room for the tail stays reserved when no tail is drawn: 30 − 6 = 24, so bubbles with and
    // without tails line up.
    EXPECT_NEAR(narrow.boundingRect().width(), 24, 1e-6);

    // 240 × 200: radius 17, the straight edge ends at 182 and the last curve at 218.
    const QPainterPath tall = BubbleShape::trailingPath({240, 200}, true);
    EXPECT_TRUE(passesThrough(tall, {234, 182}));
    EXPECT_TRUE(passesThrough(tall, {218, 200}));
    EXPECT_TRUE(passesThrough(tall, {240, 200}));

    // Without a tail the body ends 6 points short of the rectangle.
    EXPECT_NEAR(BubbleShape::trailingPath({240, 200}, false).boundingRect().width(), 234, 1e-6);

    // Narrower than the tail's room: a degenerate outline without a tail.
    const QPainterPath degenerate = BubbleShape::trailingPath({5, 20}, true);
    // 5 − 6 would be a negative body width. It must collapse to zero instead of giving an outline
    // that is turned inside out.
    EXPECT_NEAR(degenerate.boundingRect().width(), 0, 1e-6);
    EXPECT_FALSE(passesThrough(degenerate, {5, 20}));
}

TEST(BubbleShape, AReceivedBubbleIsTheMirrorImageInTheSameRectangle) {
    // The rectangle starts away from the origin on purpose. Mirroring around x = 0 instead of
    // around the rectangle's middle would show up at once.
    const QRectF rect(10, 20, 100, 44);
    const QPainterPath sent = BubbleShape(BubbleShape::Side::trailing, true).path(rect);
    const QPainterPath received = BubbleShape(BubbleShape::Side::leading, true).path(rect);
    // The tail's curve may dip a hair below the rectangle's bottom edge, as the outline is drawn.
    for (const QPainterPath* path : {&sent, &received}) {
        // boundingRect follows the curves themselves and not their control points, so it can be
        // compared with the rectangle so closely.
        const QRectF bounds = path->boundingRect();
        EXPECT_NEAR(bounds.left(), rect.left(), 1e-9);
        EXPECT_NEAR(bounds.right(), rect.right(), 1e-9);
        EXPECT_NEAR(bounds.top(), rect.top(), 1e-9);
        EXPECT_NEAR(bounds.bottom(), rect.bottom(), 0.1);
    }
    // The sent tail ends at x = 10 + 100 and y = 20 + 44, and the received one at the same height
    // on the left edge.
    EXPECT_TRUE(passesThrough(sent, {110, 64}));
    EXPECT_TRUE(passesThrough(received, {10, 64}));
    // The loop below indexes both paths with one bound, so a difference in length has to stop the
    // test here.
    ASSERT_EQ(sent.elementCount(), received.elementCount());
    for (int i = 0; i < sent.elementCount(); ++i) {
        // Mirroring inside the rectangle maps x to left + right − x, here 120 − x. The tail's tip
        // at 110 lands on 10.
        EXPECT_NEAR(received.elementAt(i).x, rect.left() + rect.right() - sent.elementAt(i).x, 1e-9);
        EXPECT_NEAR(received.elementAt(i).y, sent.elementAt(i).y, 1e-9);
    }
}

TEST(BubbleStyle, RolesColoursAndStrokes) {
    using Role = BubbleStyle::Role;
    // The service matters for the owner's messages only: SMS and lower-case rcs share one role,
    // while a received SMS is simply received.
    EXPECT_EQ(BubbleStyle::roleFor(true, "SMS"), Role::sentSMS);
    EXPECT_EQ(BubbleStyle::roleFor(true, "rcs"), Role::sentSMS);
    EXPECT_EQ(BubbleStyle::roleFor(true, "iMessage"), Role::sentIMessage);
    EXPECT_EQ(BubbleStyle::roleFor(false, "SMS"), Role::received);

    // With the first argument true, the blue is the same for both values of the second. The darker
    // blue further down comes with both false.
    EXPECT_EQ(BubbleStyle(Role::sentIMessage).fill(true, false), QColor(10, 122, 255));
    EXPECT_EQ(BubbleStyle(Role::sentIMessage).fill(true, true), QColor(10, 122, 255));
    EXPECT_EQ(BubbleStyle(Role::sentSMS).fill(true, true), QColor(48, 209, 88));
    EXPECT_EQ(BubbleStyle(Role::sentIMessage).fill(false, false), rgbColor(0x0A70DC));
    // These three roles share one grey fill and one link colour. The contrast argument changes
    // nothing for them, and the second argument picks the light or the dark grey.
    for (const Role role : {Role::received, Role::retracted, Role::warning}) {
        for (const bool contrast : {false, true}) {
            EXPECT_EQ(BubbleStyle(role).fill(contrast, false), rgbColor(0xE9E9EB));
            EXPECT_EQ(BubbleStyle(role).fill(contrast, true), rgbColor(0x3B3B3D));
        }
        // With the same arguments a sentSMS bubble gets the brand stroke, as checked below. On
        // these roles the last argument has no effect.
        EXPECT_EQ(BubbleBackground::stroke(role, false, false, true), BubbleBackground::Stroke::none);
        EXPECT_EQ(BubbleStyle(role).link(false), rgbColor(0x6D5BD0));
    }
    // The warning role shares its fill with received bubbles and is told apart by its text colour.
    EXPECT_EQ(BubbleStyle(Role::warning).text(false), rgbColor(0xB07D00));
    EXPECT_EQ(BubbleStyle(Role::sentSMS).text(false), QColor(Qt::black));

    using BubbleBackground::Stroke;
    // The strokes are ranked: dashed wins even when all three conditions hold.
    EXPECT_EQ(BubbleBackground::stroke(Role::sentIMessage, true, true, true), Stroke::dashed);
    EXPECT_EQ(BubbleBackground::stroke(Role::received, false, true, false), Stroke::primary);
    EXPECT_EQ(BubbleBackground::stroke(Role::sentSMS, false, false, true), Stroke::brand);
    EXPECT_EQ(BubbleBackground::stroke(Role::sentSMS, false, false, false), Stroke::none);
    // The tolerance leaves room for an alpha stored in 8 bits: 0.14 becomes 36/255, about 0.1412.
    EXPECT_NEAR(BubbleBackground::selectionWash(true).alphaF(), 0.14, 0.002);
    // rgb() leaves the alpha out, so this compares the wash's base colour alone.
    EXPECT_EQ(BubbleBackground::selectionWash(true).rgb(), QColor(Qt::white).rgb());
    EXPECT_EQ(BubbleBackground::selectionWash(false).rgb(), QColor(Qt::black).rgb());

    // The smaller of the two widths is offered, and without a cap the first one stands.
    EXPECT_EQ(WidthCap::offeredWidth(300, 500.0), 300);
    EXPECT_EQ(WidthCap::offeredWidth(300, 200.0), 200);
    EXPECT_EQ(WidthCap::offeredWidth(300, std::nullopt), 300);
}

// ---- Links -------------------------------------------------------------------------------

// The text a range of a QString covers.
QString covered(const QString& text, std::int64_t location, std::int64_t length) {
    // Link ranges count UTF-16 units, which is also how QString is indexed, so they can be used
    // directly without conversion.
    return text.mid(static_cast<qsizetype>(location), static_cast<qsizetype>(length));
}

TEST(LinkText, FindsWebLinksWithRangesThatFitTheText) {
    struct Case {
        const char* name;
        std::u16string text;
        std::vector<std::string> urls;
        // The range still covers the typed text alone, so nothing that was added for the address
        // is ever underlined.
        std::vector<QString> covered;
    } cases[] = {
        {"empty", u"", {}, {}},
        {"scheme in capitals", u"HTTPS://Example.com/A", {"HTTPS://Example.com/A"}, {"HTTPS://Example.com/A"}},
        {"mail address and phone number", u"ann@example.com or tel:+15550100", {}, {}},
        {"after a CRLF", u"hi\r\nhttps://a.org/x\r\n", {"https://a.org/x"}, {"https://a.org/x"}},
        {"after surrogate pairs", u"\U0001F600\U0001F44D https://b.org/\U0001F600 and www.c.com",
         {"https://b.org/%F0%9F%98%80", "http://www.c.com"}, {QString::fromUtf8("https://b.org/\U0001F600"), "www.c.com"}},
    };
    for (const auto& c : cases) {
        const std::vector<LinkText::URLRange> found = LinkText::links(c.text);
        // char16_t and QChar have the same size and layout, so the units can be read as they are,
        // and this constructor copies them.
        const QString text = QString(reinterpret_cast<const QChar*>(c.text.data()), static_cast<qsizetype>(c.text.size()));
        // A different number of links has to end the test, because the loop indexes the expected
        // lists by what was found.
        ASSERT_EQ(found.size(), c.urls.size()) << c.name;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].url, c.urls[i]) << c.name;
            // Two emoji take four units and the space one, so the first link in the last case
            // starts at 5 and is 16 long. Counting characters instead would put it at 3.
            EXPECT_EQ(covered(text, found[i].location, found[i].length), c.covered[i]) << c.name;
        }
    }
    EXPECT_EQ(LinkText::firstLink(std::nullopt), std::nullopt);
    EXPECT_EQ(LinkText::firstLink(u"no links here"), std::nullopt);
    // The earliest link in the text is the one taken when there are several.
    EXPECT_EQ(LinkText::firstLink(u"https://one.org and https://two.org"), "https://one.org");
}

TEST(LinkText, RemembersTextsUpToItsBoundThenStartsAgain) {
    // The cache belongs to no object, so texts that earlier tests looked up would still be counted
    // without this.
    LinkText::clearCache();
    LinkText::links(u"see https://a.org");
    LinkText::links(u"see https://a.org");
    // Asking twice for one text must leave a single entry.
    EXPECT_EQ(LinkText::cachedCount(), 1u);
    // Each round makes a different one-character ending from 0x4E00 upwards, well below the
    // surrogate range, so there are 4000 new texts besides the first one.
    for (int i = 0; i < 4000; ++i) LinkText::links(u"text " + std::u16string(1, static_cast<char16_t>(0x4E00 + i)));
    EXPECT_EQ(LinkText::cachedCount(), 4001u);
    LinkText::links(u"one more");
    // The next new text finds the cache full. It is emptied as a whole and then takes that text,
    // which leaves exactly 1.
    EXPECT_EQ(LinkText::cachedCount(), 1u);
    // Being dropped from the cache costs a second search and does not change the answer.
    EXPECT_EQ(LinkText::links(u"see https://a.org").size(), 1u);
}

TEST(LinkText, StylesLinksAndMarksMatchedWordsOnly) {
    // The two colours are arbitrary but different, so a format can be recognised by its colour
    // alone.
    const QColor link(1, 2, 3);
    const QColor hit(250, 220, 100);
    const std::u16string text = u"Meet at https://five.example.com now, five o'clock";
    const auto terms = search::FTSQuerySanitizer::highlightTerms("five");

    const LinkText::StyledText plain = LinkText::attributed(text, link, {}, hit);
    // Without terms the link is the only thing styled. "Meet at " takes 8 units and the address
    // 24, so the format ends before the space.
    ASSERT_EQ(plain.formats.size(), 1);
    EXPECT_EQ(plain.formats[0].start, 8);
    EXPECT_EQ(plain.formats[0].length, 24);
    EXPECT_EQ(plain.formats[0].format.anchorHref(), "https://five.example.com");
    EXPECT_EQ(plain.formats[0].format.foreground().color(), link);
    EXPECT_TRUE(plain.formats[0].format.fontUnderline());

    const LinkText::StyledText marked = LinkText::attributed(text, link, terms, hit);
    std::vector<QString> highlighted;
    // The formats are sorted out by background colour, which picks the marked words and leaves out
    // formats that only style the link.
    for (const QTextLayout::FormatRange& range : marked.formats)
        if (range.format.background().color() == hit) highlighted.push_back(marked.text.mid(range.start, range.length));
    // The word inside the link keeps both its background and the link's style.
    EXPECT_EQ(highlighted, (std::vector<QString>{"five", "five"}));
    // The list is not in text order: the link's format is last, although the second marked word
    // stands behind the link in the text.
    EXPECT_EQ(marked.formats.back().format.anchorHref(), "https://five.example.com");

    // An empty text has nothing to style, even when there are terms.
    EXPECT_TRUE(LinkText::attributed(u"", link, terms, hit).formats.isEmpty());
    const auto two = search::FTSQuerySanitizer::highlightTerms("meet at");
    std::vector<QString> words;
    // Each range is written as start:length so that one comparison covers them all. "Meet" matches
    // the lower-case term and gives 0:4.
    for (const auto& range : LinkText::attributed(u"Meet at noon", link, two, hit).formats) words.push_back(QString::number(range.start) + ":" + QString::number(range.length));
    // The space between two matching words is not marked.
    EXPECT_EQ(words, (std::vector<QString>{"0:4", "5:2"}));
}

// ---- Version history -----------------------------------------------------------------------

TEST(VersionHistoryText, CaptionsSayWhenAndWhetherBeforeTheUnsend) {
    // Dates are worded by locale and time zone, so both are fixed for as long as this object
    // lives. Without it the expected strings would depend on the machine.
    testing::IcuSettings pinned("en_US", "UTC");
    archive::MessageVersionInfo version;
    version.capturedAt = at(kMondayTen);
    // Left without a capture date, for the caption that has no time to name.
    archive::MessageVersionInfo undated;
    // Being the latest version outranks the unsend: the second case is unsent too, yet its caption
    // does not mention it.
    struct Case {
        archive::MessageVersionInfo version;
        bool isLatest;
        bool isUnsent;
        const char* expected;
    } cases[] = {
        {version, true, false, "Latest, captured Mar 4, 2024 at 10:00\u202FAM"},
        {version, true, true, "Latest, captured Mar 4, 2024 at 10:00\u202FAM"},
        {version, false, true, "Captured Mar 4, 2024 at 10:00\u202FAM, before it was unsent"},
        {version, false, false, "Captured Mar 4, 2024 at 10:00\u202FAM"},
        {undated, false, false, "Captured by an import"},
    };
    for (const auto& c : cases) EXPECT_EQ(VersionHistoryText::captured(c.version, c.isLatest, c.isUnsent), QString::fromUtf8(c.expected));
    EXPECT_EQ(VersionHistoryText::edited({.text = u"x", .date = at(kMondayTen)}), QString::fromUtf8("Edited Mar 4, 2024 at 10:00\u202FAM"));
    // An edit without a date still gets a label instead of an empty caption.
    EXPECT_EQ(VersionHistoryText::edited({}), "Earlier version");

    using Line = VersionHistoryText::BodyLine;
    // White space at both ends is trimmed. The flag is false for the message's own words and true
    // for a sentence that stands in for them.
    EXPECT_EQ(VersionHistoryText::bodyLine(u"  hi\n", "ok"), (Line{"hi", false}));
    // Text made of nothing but white space counts as no text.
    EXPECT_EQ(VersionHistoryText::bodyLine(u" \n", "empty"), (Line{"No text", true}));
    EXPECT_EQ(VersionHistoryText::bodyLine(std::nullopt, "no_body"), (Line{"Message had no content in the backup", true}));
}

// ---- Reaction badges -----------------------------------------------------------------------

TapbackInfo reaction(std::int64_t type, double date, bool mine = false, std::string glyph = "") {
    // The plain call describes someone else's reaction without a glyph, so a case spells out only
    // what it is about.
    return TapbackInfo{.type = type, .glyph = std::move(glyph), .isFromMe = mine, .date = at(date)};
}

// Puts the badges into one string, such as "type:2000×3+me", so that a single comparison checks
// their order, counts and ownership.
std::string describeBadges(const std::vector<TapbackBadge>& badges) {
    std::string text;
    for (const TapbackBadge& badge : badges) {
        // The space goes between badges only, so an empty list gives an empty string.
        if (!text.empty()) text += ' ';
        text += badge.id + "×" + std::to_string(badge.count) + (badge.isMine ? "+me" : "");
    }
    return text;
}

// Reactions of the emoji types are grouped by glyph, so 2006 and 2099 with one emoji count as 2. A
// classic type keeps its own badge even when its glyph equals an emoji. One reaction of the
// owner's marks the whole badge.
TEST(TapbackBadgeLayout, GroupsCountsAndOrdersByTheNewestReaction) {
    const double t = kMondayTen;
    struct Case {
        const char* name;
        std::vector<TapbackInfo> tapbacks;
        std::string expected;
    } cases[] = {
        {"none", {}, ""},
        {"three hearts, one mine", {reaction(2000, t), reaction(2000, t + 5, true), reaction(2000, t + 2)}, "type:2000×3+me"},
        {"same emoji under several types", {reaction(2006, t, false, "🎉"), reaction(2099, t + 1, false, "🎉")}, "emoji:🎉×2"},
        {"a classic heart and a heart emoji", {reaction(2000, t, false, "❤️"), reaction(2006, t + 1, false, "❤️")},
         "type:2000×1 emoji:❤️×1"},
        {"newest last", {reaction(2001, t + 9), reaction(2003, t + 1)}, "type:2003×1 type:2001×1"},
        {"equal dates keep first appearance", {reaction(2004, t), reaction(2002, t), reaction(2004, t)},
         "type:2004×2 type:2002×1"},
    };
    // Badges run from the oldest to the newest by their latest reaction, and equal dates must keep
    // the order of first appearance. An unstable sort could swap the last case.
    for (const auto& c : cases) EXPECT_EQ(describeBadges(TapbackBadgeLayout::badges(c.tapbacks)), c.expected) << c.name;

    const auto heart = TapbackBadgeLayout::badges({reaction(2000, t), reaction(2000, t + 7)});
    // A group takes the date of its latest reaction, t + 7, and not that of its first.
    EXPECT_EQ(heart[0].newest, at(t + 7));
    EXPECT_EQ(heart[0].mark, (TapbackBadge::Mark{TapbackBadge::Symbol{"heart.fill"}}));
}

TEST(TapbackBadgeLayout, TheNewestBadgeLiesOnTopTowardsTheMiddleWithTheTail) {
    using Tail = TapbackBadgeLayout::Placement::Tail;
    const double t = kMondayTen;
    // The dates rise through the list, so type 2001 is the newest, and the heart, the oldest, is
    // the owner's.
    const std::vector<TapbackInfo> tapbacks{reaction(2000, t, true), reaction(2003, t + 1), reaction(2001, t + 2)};

    // With true the row runs newest first, and with false newest last. Either way the newest badge
    // is at the end facing the middle of the transcript.
    const auto mine = TapbackBadgeLayout::cluster(tapbacks, true);
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0].badge.id, "type:2001");
    EXPECT_EQ(mine[0].zIndex, 3);
    // The tail belongs to the newest badge alone. It points left here and right in the other
    // cluster.
    EXPECT_EQ(mine[0].tail, Tail::left);
    EXPECT_EQ(mine[2].tail, std::nullopt);
    EXPECT_TRUE(mine[2].isOwn);
    EXPECT_TRUE(mine[1].countOnTrailing);

    const auto theirs = TapbackBadgeLayout::cluster(tapbacks, false);
    EXPECT_EQ(theirs.back().badge.id, "type:2001");
    EXPECT_EQ(theirs.back().zIndex, 2);
    EXPECT_EQ(theirs.back().tail, Tail::right);
    EXPECT_FALSE(theirs.back().countOnTrailing);

    // An emoji badge is never the owner's colours and never has the tail, even when newest.
    const auto emoji = TapbackBadgeLayout::cluster({reaction(2000, t), reaction(2006, t + 1, true, "🎉")}, true);
    // The emoji is the newest and the owner's, so it comes first, yet it gets neither the colours
    // nor the tail.
    EXPECT_FALSE(emoji[0].isOwn);
    EXPECT_EQ(emoji[0].tail, std::nullopt);
    // The older heart does not inherit the tail that the emoji cannot carry.
    EXPECT_EQ(emoji[1].tail, std::nullopt);

    using Outline = TapbackBadgeLayout::Colors::Outline;
    EXPECT_EQ(TapbackBadgeLayout::colors(true, true, false, true).fill, QColor(10, 122, 255));
    // The outline follows the bubbles' pattern: the second argument brings the primary one, while
    // the third brings the brand one only when the first is true.
    EXPECT_EQ(TapbackBadgeLayout::colors(false, true, false, false).outline, Outline::primary);
    EXPECT_EQ(TapbackBadgeLayout::colors(false, false, true, false).outline, Outline::none);
    EXPECT_EQ(TapbackBadgeLayout::colors(true, false, true, false).outline, Outline::brand);
    EXPECT_EQ(TapbackBadgeLayout::colors(true, false, false, false).fill, rgbColor(0x0A70DC));

    // The tail hangs below the badge towards its side.
    const QRectF badge(0, 0, 26, 26);
    // The lowest point is the tail's centre plus half its diameter: 13 + 18.72 + 1.69 = 33.41,
    // which is 7.41 below the badge.
    EXPECT_NEAR(TapbackBadgeLayout::shape(badge, Tail::right).boundingRect().bottom(), 13 + 18.72 + 3.38 / 2, 1e-9);
    // On the left the tail reaches 13 − 13.52 − 1.69 = −2.21, slightly outside the badge.
    EXPECT_NEAR(TapbackBadgeLayout::shape(badge, Tail::left).boundingRect().left(), 13 - 13.52 - 3.38 / 2, 1e-9);
    EXPECT_EQ(TapbackBadgeLayout::shape(badge, std::nullopt).boundingRect(), badge);
}

}  // namespace
}  // namespace cobaltmere::app
