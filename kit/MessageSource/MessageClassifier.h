#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MessageSource/ClassifierFinding.h"
#include "MessageSource/MessageKind.h"
#include "MessageSource/SourceRecords.h"

// Which kind of item a message row is (ordinary message, reaction, sticker, group event, app
// message, audio, location), what it points at, and the names of its reaction, effect and app.
// Everything here is pure and safe to call from any thread; nothing throws.
namespace cobaltmere::messagesource {

// A reaction. The row's associated-message type is 2000 plus the raw value when the reaction
// is added and 3000 plus the raw value when it is removed.
enum class TapbackReaction { love = 0, like = 1, dislike = 2, laugh = 3, emphasize = 4, question = 5, customEmoji = 6 };

inline constexpr std::array<TapbackReaction, 7> kAllTapbackReactions = {
    TapbackReaction::love,      TapbackReaction::like,     TapbackReaction::dislike,    TapbackReaction::laugh,
    TapbackReaction::emphasize, TapbackReaction::question, TapbackReaction::customEmoji,
};

int rawValue(TapbackReaction reaction);
// 0 to 6, else nothing.
std::optional<TapbackReaction> tapbackReactionFromRawValue(int rawValue);
// "Loved", "Liked", "Disliked", "Laughed at", "Emphasized", "Questioned", "Reacted to".
std::string_view name(TapbackReaction reaction);
// The reaction's emoji in UTF-8; absent for customEmoji, which carries its own.
std::optional<std::string_view> glyph(TapbackReaction reaction);

struct Tapback {
    TapbackReaction reaction = TapbackReaction::love;
    // The associated-message type was 3000 or more.
    bool isRemoval = false;
    // The custom emoji; present only for customEmoji.
    std::optional<std::string> emoji = std::nullopt;

    // The custom emoji for customEmoji (absent when it has none), else the reaction's glyph.
    std::optional<std::string> glyph() const;

    friend bool operator==(const Tapback&, const Tapback&) = default;
};

// The message a reaction or sticker refers to, parsed from associated_message_guid.
struct AssociatedTarget {
    enum class Format { part, bubble, unknown };

    // The target message's GUID, or the whole column text when its form is not recognised.
    std::string guid;
    // The target's message-part number ("p:N/GUID").
    std::optional<std::int64_t> part = std::nullopt;
    Format format = Format::unknown;

    // "p:N/GUID" with N a decimal integer of 0 or more (a sign allowed) and a non-empty GUID
    // gives part; "bp:GUID" with a non-empty GUID gives bubble; any other non-empty text gives
    // unknown with the whole text as GUID; absent or empty text gives nothing.
    static std::optional<AssociatedTarget> parse(const std::optional<std::string>& raw);

    friend bool operator==(const AssociatedTarget&, const AssociatedTarget&) = default;
};

// "part", "bubble", "unknown".
std::string_view toText(AssociatedTarget::Format format);

// A group event (or another system item) that a row records.
struct SystemEvent {
    // Item type 1, group action 0.
    struct ParticipantAdded {
        std::int64_t otherHandleRowID = 0;
        friend bool operator==(const ParticipantAdded&, const ParticipantAdded&) = default;
    };
    // Item type 1, group action 1.
    struct ParticipantRemoved {
        std::int64_t otherHandleRowID = 0;
        friend bool operator==(const ParticipantRemoved&, const ParticipantRemoved&) = default;
    };
    // Item type 2.
    struct GroupRenamed {
        std::optional<std::string> title = std::nullopt;
        friend bool operator==(const GroupRenamed&, const GroupRenamed&) = default;
    };
    // Any other non-zero item type (except 4), and item types 1 and 3 with other group actions.
    struct Other {
        std::int64_t itemType = 0;
        std::int64_t groupActionType = 0;
        friend bool operator==(const Other&, const Other&) = default;
    };
    // Item type 3, group action 1.
    struct GroupPhotoChanged {
        friend bool operator==(const GroupPhotoChanged&, const GroupPhotoChanged&) = default;
    };
    // Item type 3, group action 2.
    struct GroupPhotoRemoved {
        friend bool operator==(const GroupPhotoRemoved&, const GroupPhotoRemoved&) = default;
    };

    std::variant<ParticipantAdded, ParticipantRemoved, GroupRenamed, Other, GroupPhotoChanged, GroupPhotoRemoved> event;

    friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
};

// The interpretation of one row. tapback is present only for the kind tapback, systemEvent only
// for system, appName only for app; associated, effectName and findings may accompany any kind.
struct Classification {
    MessageKind kind = MessageKind::text;
    std::optional<AssociatedTarget> associated = std::nullopt;
    std::optional<Tapback> tapback = std::nullopt;
    std::optional<SystemEvent> systemEvent = std::nullopt;
    std::optional<std::string> appName = std::nullopt;
    std::optional<std::string> effectName = std::nullopt;
    // Warnings about malformed reaction data, in the order they were noticed.
    std::vector<ClassifierFinding> findings = {};

    friend bool operator==(const Classification&, const Classification&) = default;
};

struct MessageClassifier {
    MessageClassifier() = delete;

    static constexpr std::string_view urlBalloon = "com.apple.messages.URLBalloonProvider";
    static constexpr std::string_view locationBalloonPrefix = "com.apple.messages.LocationBalloon";

    // Finding sentences.
    static constexpr std::string_view unrecognisedTargetReason =
        "associated_message_guid has an unrecognised format; stored as written";
    static constexpr std::string_view customEmojiWithoutEmojiReason =
        "custom emoji tapback without associated_message_emoji";
    static constexpr std::string_view tapbackWithoutTargetReason = "tapback without a target message";

    // Expressive-send-style identifier to effect name (13 rows); built once, shared.
    static const std::map<std::string, std::string, std::less<>>& knownEffects();
    // App identifier to app name (3 rows); built once, shared.
    static const std::map<std::string, std::string, std::less<>>& knownApps();

    // resolvedText is the body text with its placeholders removed, absent when the body has no
    // text; when absent, the row's text column stands in for it.
    static Classification classify(const SourceMessage& message, const std::optional<std::u16string>& resolvedText);

    // Absent for the empty identifier; the table's name; else the identifier's last non-empty
    // "."-separated component (the whole identifier when it has none).
    static std::optional<std::string> effectName(std::string_view identifier);
    // The table's name for the identifier's last ":"-separated component or for the whole
    // identifier; else that component's last "."-separated component.
    static std::string appName(std::string_view identifier);
    // True when the text is absent or holds only U+FFFC, white space and line breaks.
    static bool isVisiblyEmpty(const std::optional<std::u16string>& text);
};

}  // namespace cobaltmere::messagesource
