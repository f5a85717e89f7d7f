#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Archive/Reader/ReaderModels.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// The plain values in which the archive reader hands out one message as a transcript shows it:
// the message with its reactions, reply quote, group event, body parts and Recently Deleted
// state, and the pieces of its content in display order. Self-contained copies: any thread may
// hold, copy and compare them; assigning a field changes only that copy.
//
// Message text is UTF-16, as the body decoders store it, so that part ranges are exact in
// UTF-16 code units. Names, words and identifiers are UTF-8.
namespace cobaltmere::archive {

// One reaction on a message.
struct TapbackInfo {
    // 2000 to 2006; 2006 is a reaction with a freely chosen emoji.
    std::int64_t type = 0;
    // The symbol that shows the reaction.
    std::string glyph{};
    // The verb used in sentences: "Loved", "Liked", … "Reacted to".
    std::string name{};
    // Who reacted; absent when the archive has no sender handle for it.
    std::optional<Participant> sender{};
    bool isFromMe = false;
    // The index of the target's part the reaction applies to; absent unless set.
    std::optional<std::int64_t> part{};
    ArchiveDate date{};

    friend bool operator==(const TapbackInfo&, const TapbackInfo&) = default;
};

// Hashes all seven fields, consistent with equality.
struct TapbackInfoHash {
    std::size_t operator()(const TapbackInfo& tapback) const;
};

// The quote of a replied-to message.
struct ReplyPreview {
    std::string guid{};
    // Absent when the archive does not hold the replied-to message.
    std::optional<std::int64_t> messageID{};
    // Absent for the owner's messages and when the message or its sender is not held.
    std::optional<std::string> senderName{};
    bool isFromMe = false;
    // Its text, without placeholder characters.
    std::optional<std::u16string> snippet{};

    // The replied-to message is in the archive, so the quote can lead to it.
    bool isInArchive() const { return messageID.has_value(); }

    friend bool operator==(const ReplyPreview&, const ReplyPreview&) = default;
};

// A group event.
struct SystemEventInfo {
    std::int64_t itemType = 0;
    std::int64_t groupActionType = 0;
    // The name a rename set.
    std::optional<std::string> groupTitle{};
    // The other person the event concerns (added or removed).
    std::optional<Participant> other{};

    friend bool operator==(const SystemEventInfo&, const SystemEventInfo&) = default;
};

// One body part of a message's latest version.
struct MessagePartInfo {
    std::int64_t index = 0;
    // "text" or "attachment".
    std::string kind{};
    // The part's range in the raw text, in UTF-16 code units.
    std::optional<std::int64_t> location{};
    std::optional<std::int64_t> length{};
    // For an attachment part: its attachment's guid or one of its aliases.
    std::optional<std::string> attachmentGUID{};

    friend bool operator==(const MessagePartInfo&, const MessagePartInfo&) = default;
};

// The message's place in the phone's Recently Deleted list.
struct RecentlyDeletedInfo {
    // As the phone recorded it.
    std::optional<ArchiveDate> deleteDate{};
    // The latest import run that found it there.
    std::int64_t lastSeenImportID = 0;

    friend bool operator==(const RecentlyDeletedInfo&, const RecentlyDeletedInfo&) = default;
};

// One part of a message as a Recently Deleted record holds it.
struct DeletedPartInfo {
    std::int64_t index = 0;
    std::optional<ArchiveDate> deleteDate{};
    std::optional<std::u16string> text{};
    std::optional<std::string> attachmentGUID{};
    // "ok", "empty", "undecodable" or "no_body".
    std::string bodyState = "ok";

    friend bool operator==(const DeletedPartInfo&, const DeletedPartInfo&) = default;
};

// One piece of a message's content in display order: a run of text with the index of the part
// it came from (-1 or 0 for a text that no part placed), or one attachment.
class MessagePiece {
public:
    struct Text {
        std::u16string text;
        std::int64_t partIndex = 0;
        friend bool operator==(const Text&, const Text&) = default;
    };

    static MessagePiece text(std::u16string text, std::int64_t partIndex) {
        MessagePiece piece;
        piece.text_ = Text{std::move(text), partIndex};
        return piece;
    }
    static MessagePiece attachment(AttachmentInfo attachment) {
        MessagePiece piece;
        piece.attachment_ = std::move(attachment);
        return piece;
    }

    bool isText() const { return !attachment_.has_value(); }
    // The piece's text, or nullptr for an attachment piece.
    const Text* asText() const { return attachment_ ? nullptr : &text_; }
    // The piece's attachment, or nullptr for a text piece.
    const AttachmentInfo* asAttachment() const { return attachment_ ? &*attachment_ : nullptr; }

    // Same case and equal payload; a text piece never equals an attachment piece.
    friend bool operator==(const MessagePiece& lhs, const MessagePiece& rhs) {
        return lhs.attachment_ == rhs.attachment_ && (lhs.attachment_ || lhs.text_ == rhs.text_);
    }

private:
    MessagePiece() = default;
    // One of the two cases: an attachment when present, else the text.
    Text text_;
    std::optional<AttachmentInfo> attachment_{};
};

// One message as a transcript shows it. Identified by `id`; two records with the same id and
// different contents are different values.
struct TranscriptMessage {
    // What the one initialiser takes: every field but the two filled in afterwards.
    struct Fields {
        std::int64_t id = 0;
        // "guid-" and the id when absent.
        std::optional<std::string> guid{};
        std::optional<std::int64_t> chatID{};
        ArchiveDate date{};
        std::optional<ArchiveDate> dateDelivered{};
        std::optional<ArchiveDate> dateRead{};
        bool isFromMe = false;
        std::optional<Participant> sender{};
        std::string service{};
        std::string kind = "text";
        std::string bodyState = "ok";
        std::optional<std::u16string> text{};
        // The value of `text` when absent.
        std::optional<std::u16string> rawText{};
        std::vector<MessagePartInfo> parts{};
        std::vector<AttachmentInfo> attachments{};
        std::vector<AttachmentInfo> stickers{};
        std::vector<TapbackInfo> tapbacks{};
        std::optional<ReplyPreview> replyTo{};
        std::optional<std::string> replyToPart{};
        std::int64_t versionCount = 0;
        bool isEdited = false;
        bool isUnsent = false;
        std::optional<ArchiveDate> dateEdited{};
        std::optional<ArchiveDate> dateRetracted{};
        std::optional<std::string> effectName{};
        std::optional<std::string> balloonBundleID{};
        std::optional<std::string> appName{};
        std::optional<SystemEventInfo> system{};
        std::optional<TapbackInfo> orphanTapback{};
        std::optional<std::string> associatedGUID{};
        std::int64_t error = 0;
    };

    // Never fails and checks nothing; recentlyDeleted starts absent and deletedParts empty.
    explicit TranscriptMessage(Fields fields);

    std::int64_t id;
    std::string guid{};
    // Absent for a message that belongs to no chat.
    std::optional<std::int64_t> chatID{};
    ArchiveDate date{};
    std::optional<ArchiveDate> dateDelivered{};
    std::optional<ArchiveDate> dateRead{};
    bool isFromMe;
    // Absent when the archive has no sender handle for it.
    std::optional<Participant> sender{};
    // "iMessage", "SMS", "RCS"… as stored.
    std::string service{};
    // "text", "tapback", "sticker", "system", "app", "audio" or "location".
    std::string kind{};
    // The state of the latest captured body: "ok", "empty", "undecodable" or "no_body".
    std::string bodyState{};
    // The latest text without placeholder characters; only when the body is "ok".
    std::optional<std::u16string> text{};
    // The latest text as stored, placeholders included; part ranges count its UTF-16 units.
    std::optional<std::u16string> rawText{};
    std::vector<MessagePartInfo> parts{};
    // The message's own attachments, hidden ones included.
    std::vector<AttachmentInfo> attachments{};
    // Stickers other messages placed on this one, in the order they were sent.
    std::vector<AttachmentInfo> stickers{};
    std::vector<TapbackInfo> tapbacks{};
    std::optional<ReplyPreview> replyTo{};
    // The reference to the replied-to part as stored; not interpreted.
    std::optional<std::string> replyToPart{};
    std::int64_t versionCount;
    bool isEdited;
    bool isUnsent;
    std::optional<ArchiveDate> dateEdited{};
    std::optional<ArchiveDate> dateRetracted{};
    // The send effect's display name.
    std::optional<std::string> effectName{};
    std::optional<std::string> balloonBundleID{};
    // The app's display name, for messages of kind "app".
    std::optional<std::string> appName{};
    std::optional<SystemEventInfo> system{};
    // For a reaction shown on its own, the reaction it carries.
    std::optional<TapbackInfo> orphanTapback{};
    // For a reaction or sticker, the guid of the message it targets.
    std::optional<std::string> associatedGUID{};
    // The Messages application's error code; 0 when none.
    std::int64_t error;
    // Present when an import found the message in the phone's Recently Deleted list.
    std::optional<RecentlyDeletedInfo> recentlyDeleted{};
    // The message's parts as the phone's Recently Deleted records hold them.
    std::vector<DeletedPartInfo> deletedParts{};

    // A text message in state "ok" whose text is empty after trimming white space and line
    // breaks, with no attachments (hidden ones count; stickers do not).
    bool isEmptyText() const;
    // The attachments that are not hidden, in their order.
    std::vector<AttachmentInfo> shownAttachments() const;
    // The content in display order: text runs where the parts place them, each shown
    // attachment exactly once (where a part names it, else at the end).
    std::vector<MessagePiece> pieces() const;

    friend bool operator==(const TranscriptMessage&, const TranscriptMessage&) = default;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const TapbackInfo& tapback);
std::ostream& operator<<(std::ostream& out, const ReplyPreview& reply);
std::ostream& operator<<(std::ostream& out, const MessagePartInfo& part);
std::ostream& operator<<(std::ostream& out, const DeletedPartInfo& part);
std::ostream& operator<<(std::ostream& out, const MessagePiece& piece);
std::ostream& operator<<(std::ostream& out, const TranscriptMessage& message);

}  // namespace cobaltmere::archive
