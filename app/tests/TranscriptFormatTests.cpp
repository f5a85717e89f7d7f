// The transcript's composed texts in English: counted kind words, raw byte previews, attachment
// summaries, spoken labels, hover times and the two halves of day separators.
#include "Views/Transcript/DayCalendar.h"
#include "Views/Transcript/TranscriptFormat.h"

#include "TranscriptFixtures.h"

#include <unicode/calendar.h>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace cobaltmere::app {
namespace {

using archive::AttachmentInfo;
using archive::TranscriptMessage;
using testing::at;
using testing::attachment;
using testing::kMondayTen;
using testing::textMessage;

// ICU 72 writes a narrow no-break space before "AM" and "PM".
QString english(const char* text) { return QString::fromUtf8(text).replace(QStringLiteral(" AM"), QString::fromUtf8("\u202FAM")).replace(QStringLiteral(" PM"), QString::fromUtf8("\u202FPM")); }

// The singular goes with a count of exactly 1; 0 and -1 both take the plural, so the sign matters.
// Thousands are grouped, 1234 giving "1,234 photos". A kind without a word of its own, here
// "sticker", gets the same "attachment" as "other".
TEST(TranscriptFormat, CountsKindWords) {
    struct Case {
        const char* kind;
        std::int64_t count;
        const char* expected;
    } cases[] = {
        {"image", 1, "1 photo"},         {"image", 0, "0 photos"},          {"image", 1234, "1,234 photos"},
        {"image", -1, "-1 photos"},      {"video", 2, "2 videos"},          {"audio", 1, "1 audio file"},
        {"audio", 3, "3 audio files"},   {"pdf", 1, "1 PDF"},               {"pdf", 2, "2 PDFs"},
        {"contact", 1, "1 contact card"}, {"contact", 5, "5 contact cards"}, {"other", 2, "2 attachments"},
        {"sticker", 1, "1 attachment"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so the kind and count are streamed to tell
    // which row failed.
    for (const Case& c : cases) EXPECT_EQ(TranscriptFormat::kindWord(c.kind, c.count), QString::fromUtf8(c.expected)) << c.kind << c.count;
}

// The heading reports the full length while the dump stops after 64 bytes: 64, 65 and 1200 bytes
// differ in their first line and share the four below it.
TEST(TranscriptFormat, PreviewsAtMostSixtyFourRawBytesSixteenToALine) {
    const auto bytes = [](std::size_t count) {
        std::vector<std::uint8_t> made(count);
        // uint8_t wraps from 255 to 0, so each byte is its index modulo 256 even in the 1200-byte
        // case. The 65th byte is 0x40, which would appear in the text if the cut came one byte
        // late.
        std::iota(made.begin(), made.end(), std::uint8_t{0});
        return made;
    };
    // Newlines stand between the lines, with none after the last and no space at a line's end, so
    // a dump cut at 64 bytes must finish exactly at "3f".
    const QString fourLines = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
                              "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f\n"
                              "20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f\n"
                              "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f";
    const std::vector<std::uint8_t> three{0x04, 0x0B, 0x73};
    // A span does not own its bytes, so these are named locals that outlive the calls reading
    // them. The sizes are one full line, the limit, one past it and far past it.
    const std::vector<std::uint8_t> sixteen = bytes(16), sixtyFour = bytes(64), sixtyFive = bytes(65), many = bytes(1200);
    // A missing buffer and an empty one share this sentence; neither gets a "0 bytes" heading.
    EXPECT_EQ(TranscriptFormat::rawPreview(std::nullopt), "No raw bytes were kept for this message.");
    EXPECT_EQ(TranscriptFormat::rawPreview(std::span<const std::uint8_t>()), "No raw bytes were kept for this message.");
    EXPECT_EQ(TranscriptFormat::rawPreview(three), "3 bytes\n04 0b 73");
    EXPECT_EQ(TranscriptFormat::rawPreview(sixteen), "16 bytes\n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
    EXPECT_EQ(TranscriptFormat::rawPreview(sixtyFour), "64 bytes\n" + fourLines);
    EXPECT_EQ(TranscriptFormat::rawPreview(sixtyFive), "65 bytes\n" + fourLines);
    EXPECT_EQ(TranscriptFormat::rawPreview(many), "1,200 bytes\n" + fourLines);
}

// Kinds are counted first, in order of first appearance, and the states follow, missing before
// archived. A missing attachment still counts under its kind: image, missing video, image gives "2
// photos, 1 video" and then "1 missing from backup". The fixture's default state, "verified", adds
// nothing to the summary.
TEST(TranscriptFormat, SummarisesAttachmentsByKindWithTheirStates) {
    struct Case {
        const char* name;
        std::vector<AttachmentInfo> attachments;
        const char* expected;
    } cases[] = {
        {"none", {}, ""},
        {"kinds in order of first appearance",
         {attachment(1, "image"), attachment(2, "video", "missing"), attachment(3, "image")},
         "2 photos, 1 video, 1 missing from backup"},
        {"one missing contact", {attachment(1, "contact", "missing")}, "1 contact card, 1 missing from backup"},
        {"two missing", {attachment(1, "pdf", "missing"), attachment(2, "other", "missing")},
         "1 PDF, 1 attachment, 2 missing from backup"},
        {"archived and no longer on the phone", {attachment(1, "image", "archived_not_on_phone")},
         "1 photo, 1 archived and not on the iPhone at the last backup"},
        {"both states, plain digits",
         {attachment(1, "image", "missing"), attachment(2, "image", "archived_not_on_phone"),
          attachment(3, "image", "archived_not_on_phone")},
         "3 photos, 1 missing from backup, 2 archived and not on the iPhone at the last backup"},
    };
    // QString compares null and empty as equal, so the "none" row accepts either for an empty
    // list.
    for (const auto& c : cases) EXPECT_EQ(TranscriptFormat::attachmentSummary(c.attachments), QString::fromUtf8(c.expected)) << c.name;
}

// Takes the message by value, so `change` edits a copy and shared bases such as `mine` stay as
// they were for the next row. The lambdas must take their parameter by reference, or the edit
// would be lost.
TranscriptMessage with(TranscriptMessage message, auto change) {
    change(message);
    return message;
}

TEST(TranscriptFormat, SpeaksAMessageWhoWhenWhatAndItsMarks) {
    // Has to stay alive until the loop ends, because the expected times depend on both settings:
    // UTC puts the message at 15:41 and en_US writes that as "3:41 PM".
    testing::IcuSettings pinned("en_US", "UTC");
    // 15:41 UTC.
    const double afternoon = kMondayTen + 5 * 3600 + 41 * 60;
    const auto mine = textMessage(1, afternoon, 0, true, u"See you at five");
    const auto theirs = textMessage(2, afternoon, 7, false, u"hi");
    // Dereferencing `sender` is valid because textMessage fills it for a received message with a
    // nonzero sender; `anonymous` below, built with 0, has none.
    const auto named = with(theirs, [](auto& m) { m.sender->contactName = "Ann"; });
    const auto anonymous = textMessage(3, afternoon, 0, false, u"hi");
    archive::TapbackInfo heart{.type = 2000, .glyph = "\u2764\uFE0F", .name = "Loved", .isFromMe = true};
    struct Case {
        const char* name;
        TranscriptMessage message;
        // Matters here for a received message without a sender: a group says "from Unknown
        // sender", a one-to-one conversation leaves the name out.
        bool isGroup;
        const char* expected;
    } cases[] = {
        {"edited own text with a photo",
         with(mine, [](auto& m) { m.isEdited = true; m.attachments = {attachment(5, "image")}; }), false,
         "Sent 3:41 PM, See you at five, 1 photo, Edited"},
        {"received without a sender, one-to-one", anonymous, false, "Received 3:41 PM, hi"},
        {"received without a sender, in a group", anonymous, true, "Received from Unknown sender 3:41 PM, hi"},
        {"received from a contact", named, false, "Received from Ann 3:41 PM, hi"},
        {"only attachments", with(mine, [](auto& m) { m.text.reset(); m.attachments = {attachment(5, "video")}; }),
         false, "Sent 3:41 PM, 1 video"},
        {"a received failure is not spoken", with(named, [](auto& m) { m.error = 22; }), false,
         "Received from Ann 3:41 PM, hi"},
        {"marks in their order",
         with(mine,
              [&](auto& m) {
                  // The spoken order is fixed and differs from the order of these assignments:
                  // reply, effect, tapback, failed delivery, Recently Deleted, deleted parts. An
                  // error is spoken here because the message is the owner's; the row above sets
                  // one on a received message and expects silence.
                  m.error = 4;
                  m.tapbacks = {heart};
                  m.effectName = "Slam";
                  m.replyTo = archive::ReplyPreview{.guid = "g", .messageID = 9, .isFromMe = true};
                  // A default-constructed value is enough: having the info at all produces the
                  // phrase.
                  m.recentlyDeleted = archive::RecentlyDeletedInfo{};
                  m.deletedParts = {archive::DeletedPartInfo{.index = 0}, archive::DeletedPartInfo{.index = 1}};
              }),
         false,
         "Sent 3:41 PM, See you at five, Replying to you, Sent with Slam, Loved by you, Not delivered, "
         "In Recently Deleted on the phone, 2 parts deleted on the phone"},
        {"one deleted part", with(mine, [](auto& m) { m.deletedParts = {archive::DeletedPartInfo{}}; }), false,
         "Sent 3:41 PM, See you at five, 1 part deleted on the phone"},
        {"unsent", with(mine, [](auto& m) { m.isUnsent = true; m.isEdited = true; }), false, "You unsent a message"},
        {"app message", with(named, [](auto& m) { m.kind = "app"; m.text.reset(); m.appName = "Pay"; }), false,
         "Received from Ann 3:41 PM, Pay message, Content not available in backups"},
        {"app message without a name", with(named, [](auto& m) { m.kind = "app"; m.text.reset(); }), false,
         "Received from Ann 3:41 PM, App message, Content not available in backups"},
        {"location with text", with(mine, [](auto& m) { m.kind = "location"; m.text = u"Pier 39"; }), false,
         "Sent 3:41 PM, Location, Pier 39"},
        {"location without text", with(mine, [](auto& m) { m.kind = "location"; m.text = u""; }), false,
         "Sent 3:41 PM, Location"},
        {"sticker", with(mine, [](auto& m) { m.kind = "sticker"; }), false, "Sent 3:41 PM, Sticker"},
        {"audio", with(mine, [](auto& m) { m.kind = "audio"; m.attachments = {attachment(5, "audio")}; }), false,
         "Sent 3:41 PM, Audio message"},
        {"undecodable", with(mine, [](auto& m) { m.bodyState = "undecodable"; m.text.reset(); }), false,
         "Sent 3:41 PM, Message content could not be read"},
        {"empty", with(mine, [](auto& m) { m.text = u" "; }), false, "Sent 3:41 PM, Empty message"},
    };
    // english() swaps the plain space before AM and PM for ICU's narrow one, so the table can be
    // typed normally. Both sides become std::string, which gtest prints as text when they differ.
    for (const Case& c : cases) EXPECT_EQ(TranscriptFormat::accessibilityLabel(c.message, c.isGroup).toStdString(), english(c.expected).toStdString()) << c.name;
}

TEST(TranscriptFormat, HoverTimeAddsTheReadOrDeliveredTimeOfOwnMessages) {
    testing::IcuSettings pinned("en_US", "UTC");
    const auto mine = textMessage(1, kMondayTen + 5, 0, true);
    // Both dates are set, yet a single "Read" line is expected: the read time replaces the
    // delivered time. It is 3600 seconds after ten, hence 11:00 AM, and has no seconds, unlike the
    // sent time.
    const auto read = with(mine, [](auto& m) { m.dateDelivered = at(kMondayTen + 60); m.dateRead = at(kMondayTen + 3600); });
    const auto delivered = with(mine, [](auto& m) { m.dateDelivered = at(kMondayTen + 60); });
    // A received message may carry a read date too, but its hover text stays at the one sent time.
    const auto theirs = with(textMessage(2, kMondayTen + 5), [](auto& m) { m.dateRead = at(kMondayTen + 60); });
    EXPECT_EQ(TranscriptFormat::hoverTimestamp(mine), english("Mon, Mar 4, 2024, 10:00:05 AM"));
    EXPECT_EQ(TranscriptFormat::hoverTimestamp(read), english("Mon, Mar 4, 2024, 10:00:05 AM\nRead 11:00 AM"));
    EXPECT_EQ(TranscriptFormat::hoverTimestamp(delivered), english("Mon, Mar 4, 2024, 10:00:05 AM\nDelivered 10:01 AM"));
    EXPECT_EQ(TranscriptFormat::hoverTimestamp(theirs), english("Mon, Mar 4, 2024, 10:00:05 AM"));
}

// Calendar days decide, not elapsed hours: 11:50 PM seen at 12:05 AM is "Yesterday" after 15
// minutes. Two to six days back give the weekday, and from seven days on a date is written, as it
// is for a later day. The year is added when it differs from that of `now`, so December 25 seen
// from January 2 shows 2024, while December 30, three days back, is still "Monday". The time half
// gains "at" just where the day half is a date.
TEST(TranscriptFormat, SeparatorsNameTheDayByHowLongAgoItWas) {
    testing::IcuSettings pinned("en_US", "UTC");
    // A fixed length works as a calendar day because the pinned zone, UTC, has no clock changes.
    const double day = 86400;
    // Thursday 2025-01-02 09:00 UTC.
    const double newYear = 1735808400;
    struct Case {
        const char* name;
        double date;
        double now;
        const char* day;
        const char* time;
    } cases[] = {
        {"today", kMondayTen - 3600, kMondayTen, "Today", "9:00 AM"},
        {"yesterday just after midnight", kMondayTen - 10 * 3600 - 600, kMondayTen - 10 * 3600 + 300, "Yesterday",
         "11:50 PM"},
        {"six days back", kMondayTen - 6 * day, kMondayTen, "Tuesday", "10:00 AM"},
        {"seven days back", kMondayTen - 7 * day, kMondayTen, "Mon, Feb 26", "at 10:00 AM"},
        {"last year", kMondayTen - 366 * day, kMondayTen, "Mar 4, 2023", "at 10:00 AM"},
        {"three days back across new year", newYear - 3 * day, newYear, "Monday", "9:00 AM"},
        {"eight days back across new year", newYear - 8 * day, newYear, "Dec 25, 2024", "at 9:00 AM"},
        {"a later day", kMondayTen + 2 * day, kMondayTen, "Wed, Mar 6", "at 10:00 AM"},
    };
    // Created after `pinned`, so that the days are counted in UTC rather than in the zone of the
    // machine running the test.
    const std::unique_ptr<icu::Calendar> calendar = DayCalendar::current();
    for (const Case& c : cases) {
        // `now` is passed in, which keeps the results independent of the clock. Both halves are
        // compared at once, and english() is needed for the time half alone.
        EXPECT_EQ(TranscriptFormat::separator(at(c.date), at(c.now), *calendar),
                  (TranscriptFormat::SeparatorText{QString::fromUtf8(c.day), english(c.time)}))
            << c.name;
    }
}

// Exact wording is compared, so a change of text has to be made here too. Several of these
// sentences also appear inside the spoken labels tested above, among them "Not delivered", "Empty
// message" and "Content not available in backups", and those rows would need the same change.
TEST(TranscriptFormat, StateSentencesAreTheReadersWording) {
    EXPECT_EQ(TranscriptFormat::undecodable(), "Message content could not be read");
    EXPECT_EQ(TranscriptFormat::noBody(), "Message had no content in the backup");
    EXPECT_EQ(TranscriptFormat::emptyMessage(), "Empty message");
    EXPECT_EQ(TranscriptFormat::notDelivered(), "Not delivered");
    EXPECT_EQ(TranscriptFormat::appUnavailable(), "Content not available in backups");
    EXPECT_EQ(TranscriptFormat::notOnThisMac(), "Not downloaded on the Mac yet");
    EXPECT_EQ(TranscriptFormat::archivedNotOnPhone(), "Archived. Not on the iPhone at the last backup.");
    EXPECT_EQ(TranscriptFormat::archivedNotOnPhoneHelp(),
              "Cobaltmere has a verified copy. The phone no longer kept this file when it was last backed up, often "
              "because it moved to iCloud.");
}

}  // namespace
}  // namespace cobaltmere::app
