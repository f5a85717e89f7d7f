#pragma once

#include "Archive/Reader/MessageModels.h"

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

// How the messages of a transcript become the rows of its list: day separators, runs of one
// sender's messages with the flags a row draws from, how each message is presented, and the
// segments its bubbles draw. Pure functions of their arguments; any thread.
namespace cobaltmere::app {

// A message's place in a run of consecutive messages from one sender.
enum class RunPosition { alone, first, middle, last };

// What one message row draws besides its bubbles.
struct MessageLayout {
    RunPosition position = RunPosition::alone;
    bool showsSenderName = false;
    bool showsAvatar = false;
    bool showsTimestamp = false;
    bool isGroup = false;

    friend bool operator==(const MessageLayout&, const MessageLayout&) = default;
};

// How a message is drawn.
enum class MessagePresentation {
    content,
    undecodable,
    noBody,
    emptyMessage,
    unsent,
    system,
    orphanTapback,
    app,
    location,
    audio,
    sticker,
};

// The presentation of one message: an unsent message (but an unsent group event or reaction
// stays one), then reactions, group events, stickers, locations, audio with a shown attachment,
// app messages with neither text nor a shown attachment, then by its body: unreadable, no
// body, no segments at all, or content.
MessagePresentation presentationOf(const archive::TranscriptMessage& message);

// One piece of a message body as a bubble draws it: a run of text with the index of the part
// it came from, or one attachment.
class MessageSegment {
public:
    struct Text {
        std::u16string text;
        std::int64_t index = 0;
        friend bool operator==(const Text&, const Text&) = default;
    };

    explicit MessageSegment(Text text) : value_(std::move(text)) {}
    explicit MessageSegment(archive::AttachmentInfo attachment) : value_(std::move(attachment)) {}

    // Exactly one segment per piece of the message's content, in the reader's display order.
    static std::vector<MessageSegment> segments(const archive::TranscriptMessage& message);

    // The segment's text, or nullptr for an attachment.
    const Text* text() const { return std::get_if<Text>(&value_); }
    // The segment's attachment, or nullptr for a text.
    const archive::AttachmentInfo* attachment() const { return std::get_if<archive::AttachmentInfo>(&value_); }
    // "t" and the part index for a text, "a" and the attachment id for an attachment.
    std::string id() const;

    friend bool operator==(const MessageSegment&, const MessageSegment&) = default;

private:
    std::variant<Text, archive::AttachmentInfo> value_;
};

// Row ids: "m" and the message id for a message row, "d" and the id of the message after it for
// a day separator (a negative id keeps its minus sign).
std::string messageRowID(std::int64_t messageID);
std::string separatorRowID(std::int64_t messageID);
// The list's two page sentinels, above the first row and below the last.
inline constexpr std::string_view olderPageRowID = "page-older";
inline constexpr std::string_view newerPageRowID = "page-newer";

// One row of the transcript list.
struct TranscriptItem {
    struct Separator {
        // The date of the message that follows.
        archive::ArchiveDate date;
        friend bool operator==(const Separator&, const Separator&) = default;
    };
    struct Message {
        archive::TranscriptMessage message;
        MessageLayout layout;
        friend bool operator==(const Message&, const Message&) = default;
    };

    std::string id;
    std::variant<Separator, Message> content;

    const Separator* separator() const { return std::get_if<Separator>(&content); }
    const Message* message() const { return std::get_if<Message>(&content); }

    friend bool operator==(const TranscriptItem&, const TranscriptItem&) = default;
};

namespace TranscriptLayoutBuilder {

// A run continues while messages come from one sender (the owner, or the same sender handle, or
// both without a sender) no more than this many seconds apart on the same day.
inline constexpr double runGapSeconds = 120;
// A pause longer than this, or a change of day, starts a new section with a separator.
inline constexpr double sectionGapSeconds = 3600;

// The rows of `messages` (oldest first): a separator before the first message when
// `leadingSeparator` (the loader passes true when nothing older exists), before every message
// that begins a new day or follows a pause of more than an hour; one row per message with its
// run position and flags. Group events and reactions shown on their own break runs and show no
// name, avatar or time. `calendar` decides what a day is; it is cloned, never changed, so the
// caller may keep using it (but not from another thread at the same time).
std::vector<TranscriptItem> items(std::span<const archive::TranscriptMessage> messages, bool isGroup,
                                  bool leadingSeparator, const icu::Calendar& calendar);

}  // namespace TranscriptLayoutBuilder

}  // namespace cobaltmere::app
