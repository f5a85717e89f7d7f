/*
 * Exercises target parsing, the tapback reaction tables and the classification of whole message
 * rows. The row cases are built as plain data by classifyCases, and one test feeds each message,
 * with its optional resolved text, to MessageClassifier::classify and compares the entire result.
 * Many cases set two conflicting signals in one row, so together they fix the order in which the
 * classifier tries its rules. The later tests call the name lookups and the visible-text check
 * directly, because classify exposes only part of their behaviour.
 */
#include "MessageSource/MessageClassifier.h"

#include <gtest/gtest.h>

namespace cobaltmere::messagesource {
namespace {

using Format = AssociatedTarget::Format;

// Expected findings carry these exact reasons, so a change of wording in the classifier has to be
// repeated here.
constexpr std::string_view kUnrecognised = "associated_message_guid has an unrecognised format; stored as written";
constexpr std::string_view kNoEmoji = "custom emoji tapback without associated_message_emoji";
constexpr std::string_view kNoTarget = "tapback without a target message";

ClassifierFinding warning(std::string_view reason) {
    return {ClassifierFinding::Severity::warning, std::string(reason)};
}

// Absent and empty input both give no target at all; other text gives a target, even when its form
// isn't recognised.
TEST(AssociatedTarget, ParsesPartAndBubbleFormsAndKeepsAnythingElseAsWritten) {
    struct Case {
        std::optional<std::string> raw;
        std::optional<AssociatedTarget> expected;
    };
    // An unrecognised string becomes the target text whole, prefix included, so "p:2/" isn't
    // shortened to "2/" and nothing from the row is lost.
    const auto unknown = [](std::string raw) { return AssociatedTarget{raw, std::nullopt, Format::unknown}; };
    // The index ends at the first slash, so "p:12/A/B" gives index 12 and target "A/B". One plus
    // sign is accepted, but a minus sign, a second sign, a space or a value too large for an
    // integer makes the whole string unknown rather than giving a clamped or partial index. An
    // empty target after "p:2/" or "bp:" is unknown too, and the prefix is case-sensitive.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"p:0/GUID-1", AssociatedTarget{"GUID-1", 0, Format::part}},
        {"p:12/A/B", AssociatedTarget{"A/B", 12, Format::part}},
        {"p:+3/G", AssociatedTarget{"G", 3, Format::part}},
        {"p:/GUID", unknown("p:/GUID")},
        {"p:a/GUID", unknown("p:a/GUID")},
        {"p:-1/GUID", unknown("p:-1/GUID")},
        {"p:--1/GUID", unknown("p:--1/GUID")},
        {"p:+-1/GUID", unknown("p:+-1/GUID")},
        {"p: 1/GUID", unknown("p: 1/GUID")},
        {"p:99999999999999999999/GUID", unknown("p:99999999999999999999/GUID")},
        {"p:2/", unknown("p:2/")},
        {"p:2", unknown("p:2")},
        {"bp:GUID-2", AssociatedTarget{"GUID-2", std::nullopt, Format::bubble}},
        {"bp:", unknown("bp:")},
        {"GUID-3", unknown("GUID-3")},
        {"P:0/GUID", unknown("P:0/GUID")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AssociatedTarget::parse(c.raw), c.expected) << c.raw.value_or("(none)");
    }
    EXPECT_EQ(toText(Format::part), "part");
    EXPECT_EQ(toText(Format::bubble), "bubble");
    EXPECT_EQ(toText(Format::unknown), "unknown");
}

TEST(TapbackReaction, NamesGlyphsAndRawValues) {
    // Both arrays are indexed by raw value, so their order is part of the check: index 3 is
    // "Laughed at", which classify reaches from type 2003.
    const char* names[] = {"Loved", "Liked", "Disliked", "Laughed at", "Emphasized", "Questioned", "Reacted to"};
    // The glyphs are written as UTF-8 bytes. The last entry is empty because a custom emoji
    // reaction has no glyph of its own; its emoji comes with the message.
    const std::optional<std::string_view> glyphs[] = {
        "\xE2\x9D\xA4\xEF\xB8\x8F", "\xF0\x9F\x91\x8D", "\xF0\x9F\x91\x8E", "\xF0\x9F\x98\x82",
        "\xE2\x80\xBC\xEF\xB8\x8F", "\xE2\x9D\x93",     std::nullopt,
    };
    // Checks both directions of the mapping, and also that kAllTapbackReactions is ordered by raw
    // value.
    for (int raw = 0; raw < 7; ++raw) {
        const TapbackReaction reaction = kAllTapbackReactions[static_cast<std::size_t>(raw)];
        EXPECT_EQ(rawValue(reaction), raw);
        EXPECT_EQ(tapbackReactionFromRawValue(raw), reaction);
        EXPECT_EQ(name(reaction), names[raw]);
        EXPECT_EQ(glyph(reaction), glyphs[raw]);
    }
    // The values just outside 0 to 6 must give no reaction instead of indexing past the table.
    EXPECT_EQ(tapbackReactionFromRawValue(-1), std::nullopt);
    EXPECT_EQ(tapbackReactionFromRawValue(7), std::nullopt);

    // A Tapback takes its glyph from its own emoji for customEmoji and from the reaction
    // otherwise. The removed flag, true in the last line, has no influence on it.
    EXPECT_EQ((Tapback{TapbackReaction::customEmoji, false, "X"}).glyph(), "X");
    EXPECT_EQ((Tapback{TapbackReaction::customEmoji, false, std::nullopt}).glyph(), std::nullopt);
    EXPECT_EQ((Tapback{TapbackReaction::like, true, std::nullopt}).glyph(), "\xF0\x9F\x91\x8D");
}

// One row for the classifier. The name is printed on failure, which is the only way to tell which
// case of the shared loop broke.
struct ClassifyCase {
    const char* name;
    SourceMessage message;
    // Absent and present differ: without a value the classifier looks at message.text, while a
    // present value decides alone, even if it holds nothing visible.
    std::optional<std::u16string> resolvedText;
    Classification expected;
};

// Gives the smallest row the cases start from. Fields left untouched keep their defaults, so each
// case shows just the signals it depends on.
SourceMessage row(std::int64_t itemType = 0) {
    SourceMessage message;
    message.guid = MessageGUID("m-1");
    message.itemType = itemType;
    return message;
}

std::vector<ClassifyCase> classifyCases() {
    std::vector<ClassifyCase> cases;
    // Message and expectation are taken by value, so a block can add m, change one field and add
    // it again without altering the case already stored.
    const auto add = [&](const char* name, SourceMessage message, std::optional<std::u16string> resolved,
                         Classification expected) {
        cases.push_back({name, std::move(message), std::move(resolved), std::move(expected)});
    };
    const AssociatedTarget partTarget{"T", 0, Format::part};

    {
        SourceMessage m = row();
        // The reaction is the type less the start of its range: 2003 - 2000 = 3, which is laugh.
        m.associatedMessageType = 2003;
        m.associatedMessageGUID = "p:0/T";
        add("laugh with a part target", m, std::nullopt,
            {MessageKind::tapback, partTarget, Tapback{TapbackReaction::laugh, false, std::nullopt}});
    }
    {
        SourceMessage m = row();
        // The range from 3000 means removal: 3006 - 3000 = 6 is customEmoji with the removed flag
        // set.
        m.associatedMessageType = 3006;
        m.associatedMessageGUID = "p:0/T";
        m.associatedMessageEmoji = "E";
        add("removed custom emoji keeps its emoji", m, std::nullopt,
            {MessageKind::tapback, partTarget, Tapback{TapbackReaction::customEmoji, true, "E"}});
    }
    {
        SourceMessage m = row();
        m.associatedMessageType = 2001;
        m.associatedMessageGUID = "bp:T";
        // Only customEmoji carries an emoji. On a like (2001) the column is ignored, and no
        // finding is raised for it.
        m.associatedMessageEmoji = "E";
        add("classic reaction drops an emoji", m, std::nullopt,
            {MessageKind::tapback, AssociatedTarget{"T", std::nullopt, Format::bubble},
             Tapback{TapbackReaction::like, false, std::nullopt}});
    }
    {
        SourceMessage m = row();
        m.associatedMessageType = 2006;
        // An empty emoji counts as a missing one, so the Tapback holds no value instead of an
        // empty string.
        m.associatedMessageEmoji = "";
        Classification expected{MessageKind::tapback, std::nullopt,
                                Tapback{TapbackReaction::customEmoji, false, std::nullopt}};
        // Both problems are reported for one row, the emoji first and the target second.
        expected.findings = {warning(kNoEmoji), warning(kNoTarget)};
        add("custom emoji without emoji or target", m, std::nullopt, expected);
    }
    {
        SourceMessage m = row();
        // "T" has no prefix but still counts as a target, so the row gets the format warning and
        // not the missing-target one. The effect name is worked out for tapbacks as well, not just
        // for ordinary messages.
        m.associatedMessageType = 3000;
        m.associatedMessageGUID = "T";
        m.expressiveSendStyleID = "com.apple.MobileSMS.expressivesend.impact";
        Classification expected{MessageKind::tapback, AssociatedTarget{"T", std::nullopt, Format::unknown},
                                Tapback{TapbackReaction::love, true, std::nullopt}};
        expected.effectName = "Slam";
        expected.findings = {warning(kUnrecognised)};
        add("bare target is unknown and warned", m, std::nullopt, expected);
    }
    // Beyond 32 bits a value must not wrap round into the reaction ranges.
    for (const std::int64_t notReaction : {1999LL, 2007LL, 2999LL, 3007LL, (1LL << 32) + 2001, -(1LL << 32) + 3001}) {
        SourceMessage m = row();
        // The first four values sit directly outside 2000 to 2006 and 3000 to 3006. The last two
        // are chosen for their low 32 bits: 4294969297 would be cut to 2001, a like, and
        // -4294964295 to 3001, a removed like.
        m.associatedMessageType = notReaction;
        add("types beside the reaction ranges", m, std::nullopt, {MessageKind::text});
    }
    {
        // Item type 2 alone would make this a rename event, so the sticker type has to be tested
        // before the item type.
        SourceMessage m = row(2);
        m.associatedMessageType = 1000;
        m.associatedMessageGUID = "p:1/T";
        add("sticker", m, std::nullopt, {MessageKind::sticker, AssociatedTarget{"T", 1, Format::part}});
    }
    {
        // The balloon identifier would otherwise make this an app message; item type 4 settles it
        // first.
        SourceMessage m = row(4);
        m.balloonBundleID = "com.example.anything";
        add("item type 4 is a location", m, std::nullopt, {MessageKind::location});
    }
    {
        // Item type 1 is normally a participant event, so the location balloon must be looked at
        // before the system events.
        SourceMessage m = row(1);
        m.balloonBundleID = "com.apple.messages.LocationBalloonProvider";
        add("location balloon outranks a group event", m, std::nullopt, {MessageKind::location});
    }
    // Builds an expectation that carries only the event. Other keeps the item type and the group
    // action as numbers, so unrecognised events stay distinguishable.
    const auto system = [](SystemEvent event) {
        Classification expected{MessageKind::system};
        expected.systemEvent = std::move(event);
        return expected;
    };
    {
        // The group action is still at its default of 0 here, which means added; 1 means removed,
        // and other values fall through to Other.
        SourceMessage m = row(1);
        m.otherHandle = 9;
        add("participant added", m, std::nullopt, system({SystemEvent::ParticipantAdded{9}}));
        m.groupActionType = 1;
        add("participant removed", m, std::nullopt, system({SystemEvent::ParticipantRemoved{9}}));
        m.groupActionType = 2;
        add("item type 1 with another action", m, std::nullopt, system({SystemEvent::Other{1, 2}}));
    }
    {
        // A row with both a system item type and the audio flag is a system event, so the flag is
        // read later.
        SourceMessage m = row(2);
        m.groupTitle = "Trip";
        m.isAudioMessage = true;
        add("rename outranks the audio flag", m, std::nullopt, system({SystemEvent::GroupRenamed{"Trip"}}));
    }
    {
        SourceMessage m = row(3);
        m.groupActionType = 1;
        add("group photo changed", m, std::nullopt, system({SystemEvent::GroupPhotoChanged{}}));
        m.groupActionType = 2;
        add("group photo removed", m, std::nullopt, system({SystemEvent::GroupPhotoRemoved{}}));
        m.groupActionType = 0;
        add("item type 3 with another action", m, std::nullopt, system({SystemEvent::Other{3, 0}}));
    }
    add("item type 5", row(5), std::nullopt, system({SystemEvent::Other{5, 0}}));
    add("negative item type", row(-1), std::nullopt, system({SystemEvent::Other{-1, 0}}));
    // The full 64-bit value must survive: 4294967297 cut to 32 bits would be 1 and would pass for
    // a participant event.
    add("item type beyond 32 bits", row((1LL << 32) + 1), std::nullopt,
        system({SystemEvent::Other{(1LL << 32) + 1, 0}}));
    {
        SourceMessage m = row();
        m.isAudioMessage = true;
        add("audio", m, std::nullopt, {MessageKind::audio});
    }
    {
        SourceMessage m = row();
        // An empty identifier is treated as no balloon, not as an app with an empty name.
        m.balloonBundleID = "";
        add("empty balloon is text", m, std::nullopt, {MessageKind::text});
    }
    for (const char* balloon : {"com.apple.messages.URLBalloonProvider", "x:com.apple.messages.URLBalloonProvider"}) {
        // The identifier matches either as a whole or after a colon. Such a row stays text even
        // with nothing visible in it, unlike other balloons.
        SourceMessage m = row();
        m.balloonBundleID = balloon;
        add("URL balloon without text is text", m, std::nullopt, {MessageKind::text});
    }
    {
        SourceMessage m = row();
        // Here the known identifier follows an "x" directly, so a plain suffix comparison would
        // match wrongly. The app name then falls back to the last dotted component.
        m.balloonBundleID = "xcom.apple.messages.URLBalloonProvider";
        Classification expected{MessageKind::app};
        expected.appName = "URLBalloonProvider";
        add("only a colon joins a URL balloon suffix", m, std::nullopt, expected);
    }
    {
        SourceMessage m = row();
        // The name is looked up by the part after the last colon, so the plugin prefix in front
        // doesn't hide the known app.
        m.balloonBundleID = "com.apple.messages.MSMessageExtensionBalloonPlugin:0000000000:"
                            "com.apple.PassbookUIService.PeerPaymentMessagesExtension";
        m.text = u"visible in the column";
        Classification app{MessageKind::app};
        app.appName = "Apple Pay";
        // The text column is visible here, yet the resolved text wins although it holds just an
        // object placeholder and white space, so the row is an app message.
        add("placeholders and spaces only make an app message", m, std::u16string{0xFFFC, u' ', u'\n', 0x3000}, app);
        add("visible resolved text makes a text message", m, u"$5", {MessageKind::text});
        add("the text column stands in for an absent resolved text", m, std::nullopt, {MessageKind::text});
        // The column has to be cleared to reach the case where neither source has text.
        m.text = std::nullopt;
        add("no text at all is an app message", m, std::nullopt, app);
    }
    {
        SourceMessage m = row();
        m.balloonBundleID = "com.example.Widgets";
        // Empty is treated like absent here, so expected.effectName stays unset.
        m.expressiveSendStyleID = "";
        Classification expected{MessageKind::app};
        expected.appName = "Widgets";
        add("empty effect identifier has no effect name", m, std::nullopt, expected);
    }
    {
        SourceMessage m = row();
        m.expressiveSendStyleID = "com.apple.messages.effect.CKConfettiEffect";
        Classification expected{MessageKind::text};
        expected.effectName = "Confetti";
        add("effect on an ordinary message", m, std::nullopt, expected);
    }
    return cases;
}

// The whole Classification is compared, so a stray finding, effect name or target fails a case
// even when its kind is right.
TEST(MessageClassifier, ClassifiesRowsByTheRulesInOrder) {
    for (const ClassifyCase& c : classifyCases()) {
        EXPECT_EQ(MessageClassifier::classify(c.message, c.resolvedText), c.expected) << c.name;
    }
}

TEST(MessageClassifier, EffectNames) {
    // Every identifier in the table reads as its own name, whatever other rules say.
    for (const auto& [identifier, name] : MessageClassifier::knownEffects()) {
        EXPECT_EQ(MessageClassifier::effectName(identifier), name) << identifier;
    }
    struct Case {
        std::string_view identifier;
        std::optional<std::string> expected;
    };
    // Identifiers outside the table use their last non-empty dotted component, so
    // "com.example.Rain." still gives "Rain". When no such component exists, as in "...", the
    // identifier itself is returned. Only an empty identifier has no name.
    const Case cases[] = {
        {"", std::nullopt},
        {"com.apple.MobileSMS.expressivesend.invisibleink", "Invisible Ink"},
        {"com.apple.messages.effect.CKHappyBirthdayEffect", "Balloons"},
        {"com.apple.messages.effect.CKSparklesEffect", "Celebration"},
        {"com.example.Rain", "Rain"},
        {"com.example.Rain.", "Rain"},
        {"Rain", "Rain"},
        {"...", "..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageClassifier::effectName(c.identifier), c.expected) << c.identifier;
    }
}

TEST(MessageClassifier, AppNames) {
    for (const auto& [identifier, name] : MessageClassifier::knownApps()) {
        EXPECT_EQ(MessageClassifier::appName(identifier), name) << identifier;
    }
    struct Case {
        std::string_view identifier;
        std::string expected;
    };
    // The last non-empty part between colons is looked up first and then cut at its dots, which is
    // why a trailing colon still finds "Apple Pay". In "a:..." the chosen part has no usable
    // component and is returned alone, while ":::" has no part at all and comes back whole. Unlike
    // effectName, an empty identifier gives an empty string, not an absent value.
    const Case cases[] = {
        {"com.apple.DigitalTouchBalloonProvider", "Digital Touch"},
        {"plugin:team:com.apple.Handwriting.HandwritingProvider", "Handwritten message"},
        {"com.apple.PassbookUIService.PeerPaymentMessagesExtension:", "Apple Pay"},
        {"plugin:team:com.example.Widgets", "Widgets"},
        {"plugin:team:com.example.Widgets.", "Widgets"},
        {"com.example.Widgets", "Widgets"},
        {"a:...", "..."},
        {":::", ":::"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageClassifier::appName(c.identifier), c.expected) << c.identifier;
    }
}

TEST(MessageClassifier, VisiblyEmptyCountsOnlyPlaceholdersAndWhiteSpace) {
    EXPECT_TRUE(MessageClassifier::isVisiblyEmpty(std::nullopt));
    EXPECT_TRUE(MessageClassifier::isVisiblyEmpty(u""));
    // White space includes characters beyond ASCII, such as the no-break space and the line
    // separator; an ASCII-only test would call this text visible.
    EXPECT_TRUE(MessageClassifier::isVisiblyEmpty(std::u16string{0xFFFC, u'\t', u'\r', 0x0085, 0x00A0, 0x2028}));
    EXPECT_FALSE(MessageClassifier::isVisiblyEmpty(std::u16string{0xFFFC, u'.'}));
    EXPECT_FALSE(MessageClassifier::isVisiblyEmpty(std::u16string{0x200B}));  // zero width space is not white space
    EXPECT_FALSE(MessageClassifier::isVisiblyEmpty(std::u16string{0xD83D}));  // an unpaired surrogate shows
    // A proper surrogate pair is one visible character.
    EXPECT_FALSE(MessageClassifier::isVisiblyEmpty(std::u16string{0xD83D, 0xDE00}));
}

}  // namespace
}  // namespace cobaltmere::messagesource
