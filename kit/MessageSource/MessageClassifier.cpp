/*
 * Works out what one message row is and gathers the details that go with it. The target and the
 * effect name are read first, because they can accompany a row of any kind. The kinds are then
 * tried in a fixed order, and the first match returns: reaction, sticker, location, group event,
 * audio, text, and an app message when nothing else fits. Malformed reaction data adds a warning
 * to the findings and does not stop the classification. The parsing helpers work on views into the
 * caller's strings, and the results hold their own copies. The only shared state is a pair of
 * constant name tables, each built on first use.
 */
#include "MessageSource/MessageClassifier.h"

#include <charconv>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf16.h>

namespace cobaltmere::messagesource {

namespace {

constexpr int kAddedReactionBase = 2000;
constexpr int kRemovedReactionBase = 3000;
constexpr int kStickerAssociation = 1000;
constexpr int kLocationItemType = 4;
constexpr char16_t kObjectReplacementCharacter = 0xFFFC;

// The last component between separators that is not empty; nothing when every one is empty.
std::optional<std::string_view> lastNonEmptyComponent(std::string_view text, char separator) {
    // Searches backwards, moving end to the separator just found whenever the piece after it is
    // empty. For "a.b.." and '.', end goes 5, 4, 3, and then the piece from 2 to 3 gives "b". The
    // result is a view into text, so it lasts only as long as the caller's characters do.
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t separatorAt = text.rfind(separator, end - 1);
        const std::size_t start = separatorAt == std::string_view::npos ? 0 : separatorAt + 1;
        if (start < end) {
            return text.substr(start, end - start);
        }
        if (separatorAt == std::string_view::npos) {
            break;
        }
        end = separatorAt;
    }
    return std::nullopt;
}

// A decimal integer with one optional sign, nothing else; nothing on overflow.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Unsigned, so that a second sign is refused rather than read.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Stopping before the end means trailing characters, so "12a" is refused. The limit on the
    // magnitude keeps the cast and the negation below from overflowing. It also refuses the lowest
    // 64-bit value, whose magnitude is one more than the highest.
    if (error != std::errc() || end != text.data() + text.size() ||
        magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

// Accepts 2000 to 2006 and 3000 to 3006. The ranges must stay in step with
// tapbackReactionFromRawValue, because classify dereferences that function's result without a
// check once this has returned true.
bool isReactionType(std::int64_t type) {
    return (type >= kAddedReactionBase && type <= kAddedReactionBase + 6) ||
           (type >= kRemovedReactionBase && type <= kRemovedReactionBase + 6);
}

// A known item type with an unlisted group action leaves the switch and is kept as Other with both
// raw numbers, so item type 1 with action 5 becomes Other{1, 5}. Item types 0 and 4 do not get
// here, since classify deals with them beforehand.
SystemEvent systemEventFor(const SourceMessage& message) {
    switch (message.itemType) {
        case 1:
            if (message.groupActionType == 0) return {SystemEvent::ParticipantAdded{message.otherHandle}};
            if (message.groupActionType == 1) return {SystemEvent::ParticipantRemoved{message.otherHandle}};
            break;
        case 2:
            return {SystemEvent::GroupRenamed{message.groupTitle}};
        case 3:
            if (message.groupActionType == 1) return {SystemEvent::GroupPhotoChanged{}};
            if (message.groupActionType == 2) return {SystemEvent::GroupPhotoRemoved{}};
            break;
        default:
            break;
    }
    return {SystemEvent::Other{message.itemType, message.groupActionType}};
}

// Matches the bare identifier or one that ends in ':' and the identifier. The colon test stops a
// longer name that merely ends in the same letters from matching, and the size test before it
// keeps the index from going below zero.
bool isURLBalloon(std::string_view balloon) {
    constexpr std::string_view kURLBalloon = MessageClassifier::urlBalloon;
    return balloon == kURLBalloon ||
           (balloon.size() > kURLBalloon.size() && balloon.ends_with(kURLBalloon) &&
            balloon[balloon.size() - kURLBalloon.size() - 1] == ':');
}

}  // namespace

int rawValue(TapbackReaction reaction) { return static_cast<int>(reaction); }

std::optional<TapbackReaction> tapbackReactionFromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue > 6) {
        return std::nullopt;
    }
    return static_cast<TapbackReaction>(rawValue);
}

std::string_view name(TapbackReaction reaction) {
    switch (reaction) {
        case TapbackReaction::love: return "Loved";
        case TapbackReaction::like: return "Liked";
        case TapbackReaction::dislike: return "Disliked";
        case TapbackReaction::laugh: return "Laughed at";
        case TapbackReaction::emphasize: return "Emphasized";
        case TapbackReaction::question: return "Questioned";
        case TapbackReaction::customEmoji: return "Reacted to";
    }
    return "Reacted to";
}

// The heart and the double exclamation mark are followed by U+FE0F, which asks for the emoji form,
// because Unicode gives those two characters a plain text form by default. The other glyphs are
// emoji by default and need no selector.
std::optional<std::string_view> glyph(TapbackReaction reaction) {
    switch (reaction) {
        case TapbackReaction::love: return "\u2764\uFE0F";
        case TapbackReaction::like: return "\U0001F44D";
        case TapbackReaction::dislike: return "\U0001F44E";
        case TapbackReaction::laugh: return "\U0001F602";
        case TapbackReaction::emphasize: return "\u203C\uFE0F";
        case TapbackReaction::question: return "\u2753";
        case TapbackReaction::customEmoji: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> Tapback::glyph() const {
    if (reaction == TapbackReaction::customEmoji) {
        return emoji;
    }
    // The dereference relies on the early return above, since customEmoji is the one reaction for
    // which the free function has no glyph.
    return std::string(*messagesource::glyph(reaction));
}

std::optional<AssociatedTarget> AssociatedTarget::parse(const std::optional<std::string>& raw) {
    if (!raw || raw->empty()) {
        return std::nullopt;
    }
    const std::string_view text = *raw;
    // Prepared once for every malformed form below, with the whole text kept as the GUID so that
    // nothing from the row is lost.
    const AssociatedTarget unknown{*raw, std::nullopt, Format::unknown};
    constexpr std::string_view kPartPrefix = "p:";
    constexpr std::string_view kBubblePrefix = "bp:";
    // The first slash ends the number, so "p:0/ABC" gives part 0 and "ABC", and any later slash
    // stays in the GUID. "p:/ABC" and "p:-1/ABC" fail the number test and become unknown. Text
    // with "p:" but no slash skips this branch and ends as unknown too.
    if (text.starts_with(kPartPrefix) && text.find('/') != std::string_view::npos) {
        const std::size_t slash = text.find('/');
        const std::string_view number = text.substr(kPartPrefix.size(), slash - kPartPrefix.size());
        const std::string_view guid = text.substr(slash + 1);
        const std::optional<std::int64_t> part = parseDecimal(number);
        if (part && *part >= 0 && !guid.empty()) {
            return AssociatedTarget{std::string(guid), part, Format::part};
        }
        return unknown;
    }
    if (text.starts_with(kBubblePrefix)) {
        const std::string_view guid = text.substr(kBubblePrefix.size());
        if (!guid.empty()) {
            return AssociatedTarget{std::string(guid), std::nullopt, Format::bubble};
        }
        return unknown;
    }
    return unknown;
}

std::string_view toText(AssociatedTarget::Format format) {
    switch (format) {
        case AssociatedTarget::Format::part: return "part";
        case AssociatedTarget::Format::bubble: return "bubble";
        case AssociatedTarget::Format::unknown: return "unknown";
    }
    return "unknown";
}

const std::map<std::string, std::string, std::less<>>& MessageClassifier::knownEffects() {
    // The transparent comparator std::less<> lets find take a string_view without building a
    // string. A function-local static is initialised once even when several threads call at the
    // same time.
    static const std::map<std::string, std::string, std::less<>> effects = {
        {"com.apple.MobileSMS.expressivesend.impact", "Slam"},
        {"com.apple.MobileSMS.expressivesend.loud", "Loud"},
        {"com.apple.MobileSMS.expressivesend.gentle", "Gentle"},
        {"com.apple.MobileSMS.expressivesend.invisibleink", "Invisible Ink"},
        {"com.apple.messages.effect.CKConfettiEffect", "Confetti"},
        {"com.apple.messages.effect.CKEchoEffect", "Echo"},
        {"com.apple.messages.effect.CKFireworksEffect", "Fireworks"},
        {"com.apple.messages.effect.CKHappyBirthdayEffect", "Balloons"},
        {"com.apple.messages.effect.CKHeartEffect", "Love"},
        {"com.apple.messages.effect.CKLasersEffect", "Lasers"},
        {"com.apple.messages.effect.CKShootingStarEffect", "Shooting Star"},
        {"com.apple.messages.effect.CKSparklesEffect", "Celebration"},
        {"com.apple.messages.effect.CKSpotlightEffect", "Spotlight"},
    };
    return effects;
}

const std::map<std::string, std::string, std::less<>>& MessageClassifier::knownApps() {
    static const std::map<std::string, std::string, std::less<>> apps = {
        {"com.apple.PassbookUIService.PeerPaymentMessagesExtension", "Apple Pay"},
        {"com.apple.DigitalTouchBalloonProvider", "Digital Touch"},
        {"com.apple.Handwriting.HandwritingProvider", "Handwritten message"},
    };
    return apps;
}

std::optional<std::string> MessageClassifier::effectName(std::string_view identifier) {
    if (identifier.empty()) {
        return std::nullopt;
    }
    const auto& effects = knownEffects();
    if (const auto found = effects.find(identifier); found != effects.end()) {
        return found->second;
    }
    // An effect missing from the table still gets a readable name: "com.example.NewEffect" gives
    // "NewEffect".
    return std::string(lastNonEmptyComponent(identifier, '.').value_or(identifier));
}

std::string MessageClassifier::appName(std::string_view identifier) {
    // The part after the last colon is looked up first, so
    // "x:y:com.apple.DigitalTouchBalloonProvider" gives "Digital Touch". An app the table lacks
    // falls through to the last dotted piece, so "x:com.example.Game" gives "Game".
    const std::string_view tail = lastNonEmptyComponent(identifier, ':').value_or(identifier);
    const auto& apps = knownApps();
    if (const auto found = apps.find(tail); found != apps.end()) {
        return found->second;
    }
    if (const auto found = apps.find(identifier); found != apps.end()) {
        return found->second;
    }
    const std::string_view last = lastNonEmptyComponent(tail, '.').value_or(tail);
    return std::string(last.empty() ? identifier : last);
}

bool MessageClassifier::isVisiblyEmpty(const std::optional<std::u16string>& text) {
    if (!text) {
        return true;
    }
    const char16_t* units = text->data();
    const auto length = static_cast<std::int32_t>(text->size());
    // The loop has no increment because U16_NEXT moves index itself, by two units for a surrogate
    // pair. An unpaired surrogate comes back as its own value, which is not white space, so it
    // counts as visible.
    for (std::int32_t index = 0; index < length;) {
        UChar32 scalar = 0;
        U16_NEXT(units, index, length, scalar);
        if (scalar != kObjectReplacementCharacter && !u_isUWhiteSpace(scalar)) {
            return false;
        }
    }
    return true;
}

Classification MessageClassifier::classify(const SourceMessage& message,
                                           const std::optional<std::u16string>& resolvedText) {
    Classification result;
    result.associated = AssociatedTarget::parse(message.associatedMessageGUID);
    if (result.associated && result.associated->format == AssociatedTarget::Format::unknown) {
        result.findings.push_back({ClassifierFinding::Severity::warning, std::string(unrecognisedTargetReason)});
    }
    if (message.expressiveSendStyleID) {
        result.effectName = effectName(*message.expressiveSendStyleID);
    }

    const std::int64_t association = message.associatedMessageType;
    // The association is tested before the item type and the balloon, so a row with a reaction
    // code is a tapback whatever those fields hold.
    if (isReactionType(association)) {
        const bool isRemoval = association >= kRemovedReactionBase;
        // Subtracting the matching base leaves 0 to 6: 2003 becomes 3, an added laugh, and 3006
        // becomes 6, a removed custom emoji.
        const auto reaction =
            *tapbackReactionFromRawValue(static_cast<int>(association - (isRemoval ? kRemovedReactionBase : kAddedReactionBase)));
        std::optional<std::string> emoji;
        // An empty emoji column counts as missing, so it leads to the same warning as an absent
        // one.
        if (message.associatedMessageEmoji && !message.associatedMessageEmoji->empty()) {
            emoji = message.associatedMessageEmoji;
        }
        if (reaction == TapbackReaction::customEmoji && !emoji) {
            result.findings.push_back(
                {ClassifierFinding::Severity::warning, std::string(customEmojiWithoutEmojiReason)});
        }
        if (!result.associated) {
            result.findings.push_back({ClassifierFinding::Severity::warning, std::string(tapbackWithoutTargetReason)});
        }
        result.kind = MessageKind::tapback;
        // An emoji on one of the six fixed reactions is dropped here, which keeps the rule that
        // Tapback::emoji is present only for customEmoji.
        result.tapback = Tapback{reaction, isRemoval, reaction == TapbackReaction::customEmoji ? emoji : std::nullopt};
        return result;
    }
    if (association == kStickerAssociation) {
        result.kind = MessageKind::sticker;
        return result;
    }

    const std::string_view balloon = message.balloonBundleID ? std::string_view(*message.balloonBundleID) : "";
    // This must come before the test for a non-zero item type, which would otherwise report item
    // type 4 as a system event.
    if (message.itemType == kLocationItemType || balloon.starts_with(locationBalloonPrefix)) {
        result.kind = MessageKind::location;
        return result;
    }
    if (message.itemType != 0) {
        result.kind = MessageKind::system;
        result.systemEvent = systemEventFor(message);
        return result;
    }
    if (message.isAudioMessage) {
        result.kind = MessageKind::audio;
        return result;
    }
    // A link balloon accompanies an ordinary message, so the row is text even when its body is
    // empty.
    if (balloon.empty() || isURLBalloon(balloon)) {
        result.kind = MessageKind::text;
        return result;
    }
    // A balloon row with something to read in its body is shown as text, and only one with nothing
    // visible becomes an app message. A resolved text that is present but empty is still used
    // here, and the row's own column is not consulted.
    if (!isVisiblyEmpty(resolvedText ? resolvedText : message.text)) {
        result.kind = MessageKind::text;
        return result;
    }
    result.kind = MessageKind::app;
    result.appName = appName(balloon);
    return result;
}

}  // namespace cobaltmere::messagesource
