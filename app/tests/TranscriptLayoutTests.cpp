// The rows of a transcript: separators at day changes and pauses over an hour, runs of one
// sender within two minutes, the flags each row draws from, and how each message is presented.
#include "Views/Transcript/DayCalendar.h"
#include "Views/Transcript/TranscriptLayout.h"

#include "TranscriptFixtures.h"

#include <unicode/calendar.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobaltmere::app {
namespace {

using archive::TranscriptMessage;
using testing::kMondayTen;
using testing::textMessage;

// The switch has no default, which lets a compiler warn when an enumerator is added without a word
// for it.
std::string positionWord(RunPosition position) {
    switch (position) {
    case RunPosition::alone: return "alone";
    case RunPosition::first: return "first";
    case RunPosition::middle: return "middle";
    case RunPosition::last: return "last";
    }
    // Reached for a value outside the four enumerators; it shows up as a mismatch in the expected
    // string.
    return "?";
}

// "d1 m1:alone:t m2:first:n": separators by id; message rows with their position and flags
// (n sender name, a avatar, t time).
std::string describeItems(const std::vector<TranscriptItem>& items) {
    // Flattens the rows into one line so that a case can state order, ids, positions and flags in
    // a single comparison. The ids already carry their letter, "d" for a separator and "m" for a
    // message.
    std::string text;
    for (const TranscriptItem& item : items) {
        if (!text.empty()) text += ' ';
        text += item.id;
        // message() is null for a separator, which therefore contributes its id and nothing more.
        if (const auto* row = item.message()) {
            text += ':' + positionWord(row->layout.position);
            std::string flags;
            if (row->layout.showsSenderName) flags += 'n';
            if (row->layout.showsAvatar) flags += 'a';
            if (row->layout.showsTimestamp) flags += 't';
            // The second colon is written only when a flag is set, so "m1:first" means that name,
            // avatar and time are all off. Flags come in the fixed order n, a, t, as in
            // "m1:alone:nat".
            if (!flags.empty()) text += ':' + flags;
        }
    }
    return text;
}

std::vector<TranscriptItem> layOut(const std::vector<TranscriptMessage>& messages, bool isGroup = false,
                                   bool leadingSeparator = false) {
    // Must precede the call to current() so that days are split in UTC. The calendar it returns is
    // a temporary that lives until the end of the full return expression, long enough for items()
    // to use it.
    testing::IcuSettings english("en_US", "UTC");
    return TranscriptLayoutBuilder::items(messages, isGroup, leadingSeparator, *DayCalendar::current());
}

TranscriptMessage fromMe(std::int64_t id, double date) { return textMessage(id, date, 0, true); }
// Sender 0 leaves the participant unset while isFromMe stays false, which makes it different from
// the owner's message above.
TranscriptMessage unknownSender(std::int64_t id, double date) { return textMessage(id, date, 0); }
// kindMessage keeps the fixture's default sender 7, the same as the messages around it in the
// cases. The split an event causes must then come from its kind, not from a change of sender.
TranscriptMessage event(std::int64_t id, double date) { return testing::kindMessage(id, date, "system"); }

struct RowCase {
    const char* name;
    std::vector<TranscriptMessage> messages;
    bool isGroup;
    bool leadingSeparator;
    std::string expected;
};

// A separator needs a new day or a gap above 3600 seconds; a run needs the same sender and a gap
// of at most 120. Between the two limits rows stand alone without a separator, as with exactly
// 3600. A message dated 30 seconds before its predecessor still joins the run.
TEST(TranscriptLayout, SeparatorsAndRunsFollowTheDayAndTheGaps) {
    const double t = kMondayTen;
    // 23:59:30 on Monday, UTC.
    const double lateMonday = kMondayTen + 14 * 3600 - 30;
    // The time sits on the last row of a run. In a group the first row of someone else's run also
    // has the name and the last row the avatar, so a row alone has all three. With dates t, t + 90
    // and t + 211 the gaps are 90 and 121 seconds: the first two join and the third starts again,
    // giving "m1:first:n m2:last:at m3:alone:nat". Events and reactions show no flags, even in a
    // group.
    const RowCase cases[] = {
        {"nothing gives no rows, even with a leading separator", {}, false, true, ""},
        {"one message alone", {textMessage(1, t)}, false, false, "m1:alone:t"},
        {"one message after a leading separator", {textMessage(1, t)}, false, true, "d1 m1:alone:t"},
        {"120 seconds continue a run", {textMessage(1, t), textMessage(2, t + 120)}, false, false, "m1:first m2:last:t"},
        {"121 seconds do not", {textMessage(1, t), textMessage(2, t + 121)}, false, false, "m1:alone:t m2:alone:t"},
        {"three make a middle", {textMessage(1, t), textMessage(2, t + 60), textMessage(3, t + 120)}, false, false,
         "m1:first m2:middle m3:last:t"},
        {"an earlier date still continues a run", {textMessage(1, t), textMessage(2, t - 30)}, false, false,
         "m1:first m2:last:t"},
        {"exactly an hour apart gives no separator", {textMessage(1, t), textMessage(2, t + 3600)}, false, false,
         "m1:alone:t m2:alone:t"},
        {"an hour and a second gives one", {textMessage(1, t), textMessage(2, t + 3601)}, false, false,
         "m1:alone:t d2 m2:alone:t"},
        {"midnight splits 40 seconds", {textMessage(1, lateMonday), textMessage(2, lateMonday + 40)}, false, false,
         "m1:alone:t d2 m2:alone:t"},
        {"a group event splits one sender's run",
         {textMessage(1, t), event(2, t + 10), textMessage(3, t + 20)}, true, false,
         "m1:alone:nat m2:alone m3:alone:nat"},
        {"a reaction of its own splits a run",
         {textMessage(1, t), testing::kindMessage(2, t + 10, "tapback"), textMessage(3, t + 20)}, false, false,
         "m1:alone:t m2:alone m3:alone:t"},
        {"group runs name the first and show the avatar on the last",
         {textMessage(1, t), textMessage(2, t + 90), textMessage(3, t + 211)}, true, false,
         "m1:first:n m2:last:at m3:alone:nat"},
        {"the owner's messages in a group show no name or avatar", {fromMe(1, t), fromMe(2, t + 5)}, true, false,
         "m1:first m2:last:t"},
        {"a one-to-one conversation shows no name or avatar", {textMessage(1, t), textMessage(2, t + 300)}, false,
         false, "m1:alone:t m2:alone:t"},
        {"two messages without a sender continue a run", {unknownSender(1, t), unknownSender(2, t + 5)}, true, false,
         "m1:first:n m2:last:at"},
        {"a sender and no sender do not", {textMessage(1, t), unknownSender(2, t + 5)}, true, false,
         "m1:alone:nat m2:alone:nat"},
        {"two senders do not", {textMessage(1, t, 7), textMessage(2, t + 5, 8)}, true, false,
         "m1:alone:nat m2:alone:nat"},
        {"the owner and a sender do not", {fromMe(1, t), textMessage(2, t + 5)}, false, false, "m1:alone:t m2:alone:t"},
        {"negative ids keep their sign", {textMessage(-4, t)}, false, true, "d-4 m-4:alone:t"},
    };
    for (const RowCase& c : cases) EXPECT_EQ(describeItems(layOut(c.messages, c.isGroup, c.leadingSeparator)), c.expected) << c.name;
}

// The 4000 seconds between the messages exceed an hour, so with the leading separator the rows are
// d1, m1, d2, m2, and index 2 is the second separator.
TEST(TranscriptLayout, RowsCarryTheirMessageTheSeparatorDateAndTheGroupFlag) {
    const std::vector<TranscriptMessage> messages{textMessage(1, kMondayTen), textMessage(2, kMondayTen + 4000)};
    const std::vector<TranscriptItem> items = layOut(messages, true, true);
    // ASSERT rather than EXPECT, here and for the null checks below: going on after a failure
    // would index past the end or dereference null.
    ASSERT_EQ(items.size(), 4u);
    ASSERT_NE(items[2].separator(), nullptr);
    // A separator takes the date of the message it precedes, not that of the one before the pause.
    EXPECT_EQ(items[2].separator()->date, messages[1].date);
    ASSERT_NE(items[3].message(), nullptr);
    EXPECT_EQ(items[3].message()->message, messages[1]);
    EXPECT_TRUE(items[3].message()->layout.isGroup);
}

TEST(TranscriptLayout, ARowKeepsItsIdWhenTheListGrowsAroundIt) {
    std::vector<TranscriptMessage> messages{textMessage(5, kMondayTen), textMessage(6, kMondayTen + 30)};
    const std::vector<TranscriptItem> before = layOut(messages);
    // One message goes in a day earlier and one 25 hours after message 5. Both are separated from
    // the old run by a new day, so m5 and m6 keep ids and positions although their indexes shift.
    // Ids built from an index would fail here.
    messages.insert(messages.begin(), textMessage(4, kMondayTen - 86400));
    messages.push_back(textMessage(7, kMondayTen + 90000));
    const std::vector<TranscriptItem> after = layOut(messages);
    EXPECT_EQ(describeItems(before), "m5:first m6:last:t");
    EXPECT_EQ(describeItems(after), "m4:alone:t d5 m5:first m6:last:t d7 m7:alone:t");
}

TEST(TranscriptLayout, DaysFollowTheCalendarsTimeZone) {
    // 23:30 and 00:30 UTC are the same evening in New York.
    const std::vector<TranscriptMessage> messages{textMessage(1, kMondayTen + 13.5 * 3600),
                                                  textMessage(2, kMondayTen + 14.5 * 3600)};
    UErrorCode status = U_ZERO_ERROR;
    // createInstance adopts the time zone, so the calendar deletes it and no other owner is
    // needed.
    std::unique_ptr<icu::Calendar> newYork(
        icu::Calendar::createInstance(icu::TimeZone::createTimeZone("America/New_York"), icu::Locale("en_US"), status));
    ASSERT_TRUE(U_SUCCESS(status));
    // The messages are exactly 3600 seconds apart, too little for a pause separator, so the day is
    // the one thing that can add "d2". New York is five hours behind UTC on this date: 18:30 and
    // 19:30 share a Monday there, while UTC has 23:30 and 00:30 on two days.
    EXPECT_EQ(describeItems(TranscriptLayoutBuilder::items(messages, false, false, *newYork)), "m1:alone:t m2:alone:t");
    EXPECT_EQ(describeItems(layOut(messages)), "m1:alone:t d2 m2:alone:t");
}

struct PresentationCase {
    const char* name;
    TranscriptMessage message;
    MessagePresentation expected;
};

// Works on its own copy, so `base` can serve many rows without one row's change reaching the next.
TranscriptMessage withChange(TranscriptMessage message, auto change) {
    change(message);
    return message;
}

// Order matters where several rules fit. A reaction or group event keeps its own presentation even
// when unsent, while an unsent sticker becomes `unsent`. A location is recognised before its
// missing body is looked at.
TEST(MessagePresentation, TheFirstMatchingRuleDecides) {
    const auto base = textMessage(1, kMondayTen);
    // The text "hello" from the fixture stays in place, so rows about a message without text must
    // reset or replace it themselves.
    const auto kind = [&](std::string word) { return testing::kindMessage(1, kMondayTen, std::move(word)); };
    // The fixture has no argument for isHidden, so a lambda called on the spot sets it and still
    // leaves `hidden` const.
    const auto hidden = [] {
        auto hiddenAttachment = testing::attachment(9, "audio");
        hiddenAttachment.isHidden = true;
        return hiddenAttachment;
    }();
    // Hidden attachments count as absent. Audio with just a hidden one therefore falls through to
    // `content` because of its text, and to `emptyMessage` once the text is a space. An app
    // message needs neither text nor attachment to be shown as `app`; either one makes it
    // `content`. Spaces, line breaks and U+FFFC placeholders do not count as text.
    const PresentationCase cases[] = {
        {"text", base, MessagePresentation::content},
        {"unsent text", withChange(base, [](auto& m) { m.isUnsent = true; }), MessagePresentation::unsent},
        {"unsent reaction", withChange(kind("tapback"), [](auto& m) { m.isUnsent = true; }), MessagePresentation::orphanTapback},
        {"unsent group event", withChange(kind("system"), [](auto& m) { m.isUnsent = true; }), MessagePresentation::system},
        {"unsent sticker", withChange(kind("sticker"), [](auto& m) { m.isUnsent = true; }), MessagePresentation::unsent},
        {"sticker", kind("sticker"), MessagePresentation::sticker},
        {"location without a body", withChange(kind("location"), [](auto& m) { m.bodyState = "no_body"; m.text.reset(); }),
         MessagePresentation::location},
        {"audio with a shown attachment",
         withChange(kind("audio"), [](auto& m) { m.attachments = {testing::attachment(9, "audio")}; }),
         MessagePresentation::audio},
        {"audio whose attachment is hidden", withChange(kind("audio"), [&](auto& m) { m.attachments = {hidden}; }),
         MessagePresentation::content},
        {"audio with nothing at all", withChange(kind("audio"), [&](auto& m) { m.attachments = {hidden}; m.text = u" "; }),
         MessagePresentation::emptyMessage},
        {"app without text", withChange(kind("app"), [](auto& m) { m.text.reset(); }), MessagePresentation::app},
        {"app with empty text", withChange(kind("app"), [](auto& m) { m.text = u""; }), MessagePresentation::app},
        {"app with text", kind("app"), MessagePresentation::content},
        {"app with an attachment",
         withChange(kind("app"), [](auto& m) { m.text.reset(); m.attachments = {testing::attachment(9, "image")}; }),
         MessagePresentation::content},
        {"undecodable", withChange(base, [](auto& m) { m.bodyState = "undecodable"; m.text.reset(); }),
         MessagePresentation::undecodable},
        {"no body", withChange(base, [](auto& m) { m.bodyState = "no_body"; m.text.reset(); }), MessagePresentation::noBody},
        {"only white space and placeholders", withChange(base, [](auto& m) { m.text = u" \uFFFC\n\u2028 "; }),
         MessagePresentation::emptyMessage},
        {"only a hidden attachment", withChange(base, [&](auto& m) { m.text.reset(); m.attachments = {hidden}; }),
         MessagePresentation::emptyMessage},
        {"only a shown attachment",
         withChange(base, [](auto& m) { m.text.reset(); m.attachments = {testing::attachment(9, "image")}; }),
         MessagePresentation::content},
    };
    for (const PresentationCase& c : cases) EXPECT_EQ(presentationOf(c.message), c.expected) << c.name;
}

// Parts give the order of the segments, and an attachment that no part names, here 6, still gets
// one at the end instead of being dropped.
TEST(MessageSegment, FollowsTheReadersPiecesOneForOne) {
    TranscriptMessage message = textMessage(1, kMondayTen, 7, false, u"look\uFFFC");
    message.rawText = u"look\uFFFC";
    // Location 0 and length 4 cover "look" and leave out the U+FFFC that stands for the
    // attachment, so the placeholder must not appear in the text segment.
    message.parts = {{.index = 0, .kind = "text", .location = 0, .length = 4},
                     {.index = 1, .kind = "attachment", .attachmentGUID = "att-5"}};
    message.attachments = {testing::attachment(5, "image"), testing::attachment(6, "pdf")};
    const std::vector<MessageSegment> segments = MessageSegment::segments(message);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].id(), "t0");
    EXPECT_EQ(segments[0].text()->text, u"look");
    // The number is the attachment's id, 5, not its position among the segments, which is 1.
    EXPECT_EQ(segments[1].id(), "a5");
    EXPECT_EQ(segments[2].id(), "a6");
    // Compares the whole attachment, so the segment must carry the message's own data and not
    // merely a matching id.
    EXPECT_EQ(*segments[2].attachment(), message.attachments[1]);
}

}  // namespace
}  // namespace cobaltmere::app
