#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MessageSource/Identifiers.h"

// The rows in which the Messages database reader hands the phone's "sms.db" or the Mac's
// "chat.db" to the rest of the system. Values are kept as stored: source row ids, identifiers
// as text, flags as bools, codes as integers, and every time as the raw Apple timestamp (convert
// with AppleDate). Message text is UTF-16 so that offsets into it are exact; other text is UTF-8.
// Plain values compared field by field.
namespace cobaltmere::messagesource {

using Bytes = std::vector<std::uint8_t>;

// One row of "recoverable_message_part": a part of a deleted message that can still be recovered.
struct SourceDeletedPart {
    std::optional<std::int64_t> chatRowID = {};
    std::int64_t partIndex = 0;
    std::optional<std::int64_t> deleteDate = {};
    // The part's archived attributed text; empty when the column is NULL.
    Bytes partText = {};

    friend bool operator==(const SourceDeletedPart&, const SourceDeletedPart&) = default;
};

// One row of "message" plus what the reader attaches. Build it with designated initialisers in
// field order; the last three fields are filled by the reader afterwards.
struct SourceMessage {
    std::int64_t rowID = 0;
    MessageGUID guid = {};
    std::optional<std::u16string> text = {};
    std::optional<Bytes> attributedBody = {};
    // 0 for none.
    std::int64_t handleRowID = 0;
    bool isFromMe = false;
    std::optional<std::string> service = {};
    std::int64_t date = 0;
    std::optional<std::int64_t> dateRead = {};
    std::optional<std::int64_t> dateDelivered = {};
    std::optional<std::int64_t> dateEdited = {};
    // Absent or 0 means not unsent.
    std::optional<std::int64_t> dateRetracted = {};
    std::int64_t error = 0;
    // 0 for an ordinary message; other values mark group events and other system items.
    std::int64_t itemType = 0;
    std::int64_t groupActionType = 0;
    std::optional<std::string> groupTitle = {};
    // Row id of the handle a participant event adds or removes; 0 for none.
    std::int64_t otherHandle = 0;
    // In the stored form ("p:0/GUID", "bp:GUID"); AssociatedTarget::parse reads it.
    std::optional<std::string> associatedMessageGUID = {};
    std::int64_t associatedMessageType = 0;
    std::optional<std::string> associatedMessageEmoji = {};
    std::optional<std::string> balloonBundleID = {};
    std::optional<std::string> expressiveSendStyleID = {};
    std::optional<std::string> threadOriginatorGUID = {};
    std::optional<std::string> threadOriginatorPart = {};
    std::optional<Bytes> messageSummaryInfo = {};
    bool isAudioMessage = false;
    bool cacheHasAttachments = false;
    // From "chat_message_join", in that table's row order.
    std::vector<std::int64_t> chatRowIDs = {};
    // From "chat_recoverable_message_join", in chat id order.
    std::vector<std::int64_t> recoverableChatRowIDs = {};
    // The first non-NULL delete date of those rows.
    std::optional<std::int64_t> recentlyDeletedDate = std::nullopt;
    // By part index, then chat id.
    std::vector<SourceDeletedPart> deletedParts = {};

    bool isInRecentlyDeleted() const { return !recoverableChatRowIDs.empty(); }

    friend bool operator==(const SourceMessage&, const SourceMessage&) = default;
};

// Chat styles as stored.
inline constexpr int kGroupChatStyle = 43;
inline constexpr int kOneToOneChatStyle = 45;

// One row of "chat".
struct SourceChat {
    std::int64_t rowID = 0;
    ChatGUID guid = {};
    std::optional<std::string> chatIdentifier = {};
    std::optional<std::string> serviceName = {};
    // 43 for a group chat, 45 for a one-to-one chat.
    std::int64_t style = 0;
    std::optional<std::string> displayName = {};
    std::optional<std::string> groupID = {};
    // From "chat_handle_join", in that table's row order.
    std::vector<std::int64_t> handleRowIDs = {};

    // Only style 43 is a group; every other value, 45 included, is not.
    bool isGroup() const { return style == kGroupChatStyle; }

    friend bool operator==(const SourceChat&, const SourceChat&) = default;
};

// One row of "handle".
struct SourceHandle {
    std::int64_t rowID = 0;
    // Column "id" as the Messages application wrote it; empty when NULL.
    std::string address = {};
    // Empty when NULL or when the database has no such column.
    std::string service = {};
    std::optional<std::string> country = {};
    std::optional<std::string> uncanonicalizedID = {};

    // The address and service exactly as stored, without normalisation.
    HandleKey key() const { return HandleKey(address, service); }

    friend bool operator==(const SourceHandle&, const SourceHandle&) = default;
};

// One row of "attachment" as joined to one message by "message_attachment_join".
struct SourceAttachment {
    std::int64_t rowID = 0;
    AttachmentGUID guid = {};
    std::int64_t messageRowID = 0;
    // The stored path of the file on the device.
    std::optional<std::string> filename = {};
    std::optional<std::string> transferName = {};
    std::optional<std::string> uti = {};
    std::optional<std::string> mimeType = {};
    // 0 when NULL.
    std::int64_t totalBytes = 0;
    bool isSticker = false;
    bool hideAttachment = false;
    bool isOutgoing = false;
    std::optional<std::int64_t> createdDate = {};
    std::int64_t transferState = 0;
    // Absent when NULL or empty.
    std::optional<AttachmentGUID> originalGUID = {};

    // The file's path inside the backup's media domain, which the importer looks up in the
    // backup's manifest: "~/X" gives "X"; a path containing "/Library/SMS/" gives "Library/SMS/"
    // and what follows its first occurrence (case-sensitive); anything else, absent.
    std::optional<std::string> mediaDomainRelativePath() const;

    friend bool operator==(const SourceAttachment&, const SourceAttachment&) = default;
};

}  // namespace cobaltmere::messagesource
