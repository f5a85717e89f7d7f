/*
 * Compares the English wording that MessageWording builds for transcript lines with exact strings:
 * authors, group events, replies, unsent messages, reactions, deletion notes and byte counts. The
 * tests share constant participants and one helper that wraps a sender and an optional system
 * event in a message. No archive is opened and no test leaves state for another, so they can run
 * in any order.
 */
#include "Archive/Reader/MessageWording.h"

#include <gtest/gtest.h>

#include <limits>

namespace cobaltmere::archive {
namespace {

// Tests run with LANG=en_US.UTF-8 and TZ=UTC.

const Participant ann{1, "+14155550101", "iMessage", "Ann"};
const Participant bob{2, "bob@example.com", "iMessage", std::nullopt};
const Participant unnamed{3, "+14155550100", "SMS", std::nullopt};
// An empty contact name is not the same as a missing one: this participant is worded as "", while
// `unnamed` falls back to a formatted address.
const Participant blank{4, "+14155550102", "SMS", ""};

// The kind stays "system" even when no event is passed, as in the author and unsent tests.
TranscriptMessage from(std::optional<Participant> sender, bool isFromMe = false,
                       std::optional<SystemEventInfo> system = std::nullopt) {
    return TranscriptMessage(
        {.id = 1, .isFromMe = isFromMe, .sender = std::move(sender), .kind = "system", .system = std::move(system)});
}

TEST(MessageWording, AuthorIsYouTheContactNameOrTheFormattedAddress) {
    // The owner flag wins over a known sender, so Ann's contact name does not appear.
    EXPECT_EQ(MessageWording::sender(from(ann, true)), "You");
    EXPECT_EQ(MessageWording::sender(from(std::nullopt)), "Unknown sender");
    EXPECT_EQ(MessageWording::sender(from(ann)), "Ann");
    EXPECT_EQ(MessageWording::sender(from(blank)), "");
    EXPECT_EQ(MessageWording::sender(from(unnamed)), "(415) 555-0100");
    EXPECT_EQ(MessageWording::sender(from(bob)), "bob@example.com");
}

TEST(MessageWording, GroupEvents) {
    // Shares only the shown name with `ann`; id and address differ. Her removal by Ann must still
    // read "Ann left", so the two cannot be matched by id or address.
    const Participant annAgain{9, "ann@example.com", "iMessage", "Ann"};
    struct Case {
        std::optional<SystemEventInfo> event;
        bool fromMe;
        const char* sentence;
    };
    // The two numbers choose the sentence; the last two values supply the group name and the other
    // member. With 1 and 1, a differently named member gives "removed", a missing or same-named
    // one gives "left". A first number of 0 or 5 falls back to "Group updated", even with a name
    // and a member present.
    const Case cases[] = {
        {std::nullopt, false, "Group updated"},
        {SystemEventInfo{1, 1, std::nullopt, bob}, false, "Ann removed bob@example.com"},
        {SystemEventInfo{1, 1, std::nullopt, annAgain}, false, "Ann left"},
        {SystemEventInfo{1, 1, std::nullopt, std::nullopt}, false, "Ann left"},
        {SystemEventInfo{1, 0, std::nullopt, unnamed}, false, "Ann added (415) 555-0100"},
        {SystemEventInfo{1, 0, std::nullopt, unnamed}, true, "You added (415) 555-0100"},
        {SystemEventInfo{1, 3, std::nullopt, std::nullopt}, false, "Ann joined"},
        {SystemEventInfo{2, 0, "Trip", std::nullopt}, false, "Ann named the group \u201CTrip\u201D"},
        {SystemEventInfo{2, 0, "", std::nullopt}, false, "Ann removed the group name"},
        {SystemEventInfo{2, 0, std::nullopt, std::nullopt}, true, "You removed the group name"},
        {SystemEventInfo{3, 2, std::nullopt, std::nullopt}, false, "Ann removed the group photo"},
        {SystemEventInfo{3, 1, std::nullopt, std::nullopt}, false, "Ann changed the group photo"},
        {SystemEventInfo{4, 0, std::nullopt, std::nullopt}, false, "Ann shared their location"},
        {SystemEventInfo{0, 0, std::nullopt, std::nullopt}, false, "Group updated"},
        {SystemEventInfo{5, 1, "x", bob}, false, "Group updated"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageWording::system(from(ann, c.fromMe, c.event)), c.sentence);
    }
    // The owner is never "You" as the other member.
    EXPECT_EQ(MessageWording::system(from(bob, false, SystemEventInfo{1, 0, std::nullopt, ann})),
              "bob@example.com added Ann");
}

TEST(MessageWording, RepliesUnsentEffectsAndOrphanReactions) {
    // The missing message id is tested before authorship, otherwise this would read "Replying to
    // you".
    EXPECT_EQ(MessageWording::replyHeader({.guid = "g", .messageID = std::nullopt, .isFromMe = true}),
              "Reply to a message not in the archive");
    EXPECT_EQ(MessageWording::replyHeader({.guid = "g", .messageID = 3, .senderName = "Ann", .isFromMe = true}),
              "Replying to you");
    EXPECT_EQ(MessageWording::replyHeader({.guid = "g", .messageID = 3, .senderName = "Ann"}), "Replying to Ann");
    EXPECT_EQ(MessageWording::replyHeader({.guid = "g", .messageID = 3}), "Replying to a message");

    EXPECT_EQ(MessageWording::unsent(from(ann, true)), "You unsent a message");
    EXPECT_EQ(MessageWording::unsent(from(unnamed)), "(415) 555-0100 unsent a message");
    EXPECT_EQ(MessageWording::unsent(from(std::nullopt)), "Unknown sender unsent a message");
    EXPECT_EQ(MessageWording::effect("Slam"), "Sent with Slam");

    TranscriptMessage reaction({.id = 1, .sender = ann, .kind = "tapback"});
    // With no reaction details set, a question mark takes the place of the glyph.
    EXPECT_EQ(MessageWording::orphanTapback(reaction), "Ann reacted \u2753 to a message not in the archive");
    reaction.orphanTapback = TapbackInfo{.type = 2001, .glyph = "\U0001F44D", .name = "Liked"};
    EXPECT_EQ(MessageWording::orphanTapback(reaction), "Ann reacted \U0001F44D to a message not in the archive");
}

TEST(MessageWording, ReactionsGroupByGlyphInOrderOfFirstAppearance) {
    const std::string heart = "\u2764\uFE0F";
    const std::string party = "\U0001F389";
    const std::vector<TapbackInfo> reactions = {
        {.type = 2000, .glyph = heart, .name = "Loved", .sender = ann},
        {.type = 2006, .glyph = party, .name = "Reacted to", .sender = bob},
        {.type = 2000, .glyph = heart, .name = "Loved", .sender = ann, .isFromMe = true},
        {.type = 2000, .glyph = heart, .name = "Loved", .sender = std::nullopt},
        {.type = 2000, .glyph = heart, .name = "Loved", .sender = ann},
        {.type = 2006, .glyph = party, .name = "Reacted to", .sender = unnamed},
    };
    // Names keep input order within a group and repeats stay, so Ann appears twice. The owner is a
    // lower-case "you" and a missing sender is "someone".
    EXPECT_EQ(MessageWording::tapbacks(reactions), "Loved by Ann, you, someone, and Ann, Reacted " + party +
                                                       " by bob@example.com and (415) 555-0100");
    // Entries are counted, not people: the heart is at indexes 0, 2, 3 and 4, the party glyph at 1
    // and 5.
    EXPECT_EQ(MessageWording::tapbackGroups(reactions),
              (std::vector<MessageWording::TapbackGroup>{{heart, 4}, {party, 2}}));
    EXPECT_EQ(MessageWording::tapbacks({}), "");
    EXPECT_TRUE(MessageWording::tapbackGroups({}).empty());
    EXPECT_EQ(MessageWording::tapbacks({reactions[2]}), "Loved by you");
}

TEST(MessageWording, DeletedNotesCarryTheAbbreviatedDate) {
    // 2025-03-04 23:30 UTC.
    const ArchiveDate date = archiveDate(1'741'131'000.0);
    EXPECT_EQ(MessageWording::recentlyDeleted({std::nullopt, 4}), "In Recently Deleted on the phone");
    // The instant is half an hour before midnight UTC, so a time zone one hour ahead would print
    // Mar 5.
    EXPECT_EQ(MessageWording::recentlyDeleted({date, 4}), "In Recently Deleted on the phone since Mar 4, 2025");
    EXPECT_EQ(MessageWording::deletedPart(DeletedPartInfo{.index = 1}), "Deleted part");
    EXPECT_EQ(MessageWording::deletedPart(DeletedPartInfo{.index = 1, .deleteDate = date}), "Deleted part, Mar 4, 2025");
}

TEST(MessageWording, ByteCountsInDecimalUnits) {
    // Units step by 1000. KB shows no decimals, MB at most one and larger units at most two,
    // without trailing zeros. Rounding can move to the next unit: 999'499 stays "999 KB", but
    // 999'999 would round to 1000 KB and becomes "1 MB".
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1'000, "1 KB"},
        {1'499, "1 KB"},
        {1'500, "2 KB"},
        {999'499, "999 KB"},
        {999'999, "1 MB"},
        {1'000'000, "1 MB"},
        {1'260'000, "1.3 MB"},
        {12'345'678, "12.3 MB"},
        {1'000'000'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {5'000'000'000'000, "5 TB"},
        {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
        {-1'500'000, "-1.5 MB"},
        {-1, "-1 byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(MessageWording::bytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace cobaltmere::archive
