/*
 * Builds transcript messages, works out the pieces a message shows, and gives the models their
 * hash and printed forms. Pieces come from cutting the raw text along the stored parts, cleaning
 * each cut, and setting attachments where their parts name them; what the parts leave out is added
 * from the whole text and the attachment list. Part positions count UTF-16 units of the raw text,
 * so cutting has to come before any cleaning.
 */
#include "Archive/Reader/MessageModels.h"

#include "MessageSource/Body/BodyResolver.h"
#include "MessageSource/UnicodeText.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>

namespace cobaltmere::archive {

namespace {

// Folds one more value into `hash` in place. The result depends on the order of the calls, so
// equal values must be mixed in the same order.
void mix(std::size_t& hash, std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); }

// White space and line breaks: the separators (category Z), the tab, U+000A to U+000D and
// U+0085. All of them are in the basic plane, so a surrogate is never one.
bool isSpaceOrLineBreak(char16_t unit) {
    // These are tested by hand because Unicode files them under control characters, not under the
    // separators checked below.
    if (unit == u'\t' || (unit >= 0x000A && unit <= 0x000D) || unit == 0x0085) return true;
    const auto type = static_cast<UCharCategory>(u_charType(unit));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The result is a view into the caller's text and lives no longer than that; text of nothing but
// white space gives an empty view.
std::u16string_view trimmed(std::u16string_view text) {
    while (!text.empty() && isSpaceOrLineBreak(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpaceOrLineBreak(text.back())) text.remove_suffix(1);
    return text;
}

// Without placeholder characters and trimmed: what a text piece shows.
std::u16string cleaned(std::u16string_view text) {
    // Placeholders go first, so that white space beside one is trimmed too: a placeholder, a space
    // and "Hi" give "Hi". The trimmed view points into this local string, hence the copy in the
    // return.
    const std::u16string withoutPlaceholders = messagesource::BodyResolver::removingPlaceholders(text);
    return std::u16string(trimmed(withoutPlaceholders));
}

// The part's range in a text of `size` UTF-16 units, when it lies wholly inside it.
std::optional<std::u16string_view> rangeOf(const MessagePartInfo& part, std::u16string_view text) {
    if (!part.location || !part.length) return std::nullopt;
    const std::int64_t location = *part.location;
    const std::int64_t length = *part.length;
    // In a text of 10 units, location 8 with length 2 fits, while length 3 is refused because only
    // 10 - 8 = 2 units remain. Location 10 passes its own test, but then no length of 1 or more
    // fits.
    const auto size = static_cast<std::int64_t>(text.size());
    // Compared without adding, so no location or length can overflow.
    if (location < 0 || length < 1 || location > size || length > size - location) return std::nullopt;
    return text.substr(static_cast<std::size_t>(location), static_cast<std::size_t>(length));
}

// For values that can be streamed as they are. UTF-16 text and dates take the plain overloads
// below, which C++ prefers over a template that matches equally well.
template <typename T>
void printOptional(std::ostream& out, const std::optional<T>& value) {
    if (value) {
        out << *value;
    } else {
        out << "none";
    }
}

void printOptional(std::ostream& out, const std::optional<std::u16string>& value) {
    if (value) {
        out << '"' << messagesource::toUTF8(*value) << '"';
    } else {
        out << "none";
    }
}

void printOptional(std::ostream& out, const std::optional<ArchiveDate>& value) {
    if (value) {
        out << secondsSince1970(*value);
    } else {
        out << "none";
    }
}

}  // namespace

// Equal tapbacks must give equal hashes, so only what counts for equality may be mixed in.
std::size_t TapbackInfoHash::operator()(const TapbackInfo& tapback) const {
    std::size_t hash = std::hash<std::int64_t>{}(tapback.type);
    mix(hash, std::hash<std::string>{}(tapback.glyph));
    mix(hash, std::hash<std::string>{}(tapback.name));
    mix(hash, tapback.sender ? 1 : 0);
    if (tapback.sender) mix(hash, ParticipantHash{}(*tapback.sender));
    mix(hash, tapback.isFromMe ? 1 : 0);
    // Presence is mixed in apart from the value, so that an absent part and part 0 take different
    // paths through the hash.
    mix(hash, tapback.part ? 1 : 0);
    if (tapback.part) mix(hash, std::hash<std::int64_t>{}(*tapback.part));
    // Equal dates are equal doubles; -0.0 and 0.0 are the one instant and must hash alike.
    const double seconds = secondsSince1970(tapback.date);
    mix(hash, std::hash<double>{}(seconds == 0.0 ? 0.0 : seconds));
    return hash;
}

// A message without a guid gets one made from its id, "guid-57" for id 57. The fallback for
// rawText reads the member `text`, since fields.text has been moved from by then; members are
// initialized in declaration order, so `text` must stay declared before `rawText`.
TranscriptMessage::TranscriptMessage(Fields fields)
    : id(fields.id),
      guid(fields.guid ? std::move(*fields.guid) : "guid-" + std::to_string(fields.id)),
      chatID(fields.chatID),
      date(fields.date),
      dateDelivered(fields.dateDelivered),
      dateRead(fields.dateRead),
      isFromMe(fields.isFromMe),
      sender(std::move(fields.sender)),
      service(std::move(fields.service)),
      kind(std::move(fields.kind)),
      bodyState(std::move(fields.bodyState)),
      text(std::move(fields.text)),
      rawText(fields.rawText ? std::move(fields.rawText) : text),
      parts(std::move(fields.parts)),
      attachments(std::move(fields.attachments)),
      stickers(std::move(fields.stickers)),
      tapbacks(std::move(fields.tapbacks)),
      replyTo(std::move(fields.replyTo)),
      replyToPart(std::move(fields.replyToPart)),
      versionCount(fields.versionCount),
      isEdited(fields.isEdited),
      isUnsent(fields.isUnsent),
      dateEdited(fields.dateEdited),
      dateRetracted(fields.dateRetracted),
      effectName(std::move(fields.effectName)),
      balloonBundleID(std::move(fields.balloonBundleID)),
      appName(std::move(fields.appName)),
      system(std::move(fields.system)),
      orphanTapback(std::move(fields.orphanTapback)),
      associatedGUID(std::move(fields.associatedGUID)),
      error(fields.error) {}

// True only for a readable text message with nothing in it. Absent text counts as blank, but a
// placeholder character does not, as only white space is trimmed here. A hidden attachment also
// keeps the message from being empty.
bool TranscriptMessage::isEmptyText() const {
    if (kind != "text" || bodyState != "ok") return false;
    if (!trimmed(text ? std::u16string_view(*text) : std::u16string_view()).empty()) return false;
    return attachments.empty();
}

std::vector<AttachmentInfo> TranscriptMessage::shownAttachments() const {
    std::vector<AttachmentInfo> shown;
    std::copy_if(attachments.begin(), attachments.end(), std::back_inserter(shown),
                 [](const AttachmentInfo& attachment) { return !attachment.isHidden; });
    return shown;
}

// Walks the parts by index, then adds the attachments no part has placed. When the parts give no
// text at all, the whole text stands in for them.
std::vector<MessagePiece> TranscriptMessage::pieces() const {
    const std::vector<AttachmentInfo> shown = shownAttachments();
    // Ids of the attachments already placed. It stops two parts from showing the same one twice
    // and tells the last loop what is left over.
    std::set<std::int64_t> used;
    std::vector<MessagePiece> result;

    if (rawText && !parts.empty()) {
        // Sorts a copy, since the method is const; parts with equal indexes keep their stored
        // order.
        std::vector<MessagePartInfo> ordered = parts;
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const MessagePartInfo& a, const MessagePartInfo& b) { return a.index < b.index; });
        bool placedText = false;
        for (const MessagePartInfo& part : ordered) {
            if (part.kind == "attachment") {
                // Nothing is lost by skipping: a shown attachment that no part names is added at
                // the end.
                if (!part.attachmentGUID) continue;
                const auto found = std::find_if(shown.begin(), shown.end(), [&](const AttachmentInfo& attachment) {
                    return attachment.isNamed(*part.attachmentGUID);
                });
                // insert reports false for an id placed before, so a second part naming the same
                // attachment adds nothing. A hidden attachment is not in `shown` and is not found
                // here.
                if (found != shown.end() && used.insert(found->id).second) {
                    result.push_back(MessagePiece::attachment(*found));
                }
                continue;
            }
            // Any kind other than "attachment" is treated as text. A range that does not fit the
            // raw text is skipped and leaves the other parts alone.
            const auto range = rangeOf(part, *rawText);
            if (!range) continue;
            // Cleaned after the cut: with "Hi", a placeholder and "there", the second text part
            // starts at 3, and removing the placeholder first would shift it by one.
            std::u16string piece = cleaned(*range);
            // A part of white space or placeholders only shows nothing and does not count as
            // placed text.
            if (piece.empty()) continue;
            result.push_back(MessagePiece::text(std::move(piece), part.index));
            placedText = true;
        }
        if (!placedText && text) {
            std::u16string whole = cleaned(*text);
            if (!whole.empty()) {
                // The whole text goes ahead of the attachments already placed, and -1 marks it as
                // belonging to no single part.
                std::vector<MessagePiece> withText{MessagePiece::text(std::move(whole), -1)};
                withText.insert(withText.end(), std::make_move_iterator(result.begin()),
                                std::make_move_iterator(result.end()));
                result = std::move(withText);
            }
        }
    } else if (text) {
        std::u16string whole = cleaned(*text);
        // Without parts the whole text counts as part 0, unlike the -1 given when parts exist but
        // yield no text.
        if (!whole.empty()) result.push_back(MessagePiece::text(std::move(whole), 0));
    }

    // Keeps the order of the message's attachment list; a message without parts gets its
    // attachments here, after the text.
    for (const AttachmentInfo& attachment : shown) {
        if (!used.contains(attachment.id)) result.push_back(MessagePiece::attachment(attachment));
    }
    return result;
}

std::ostream& operator<<(std::ostream& out, const TapbackInfo& tapback) {
    out << "TapbackInfo{" << tapback.type << " " << tapback.glyph << " " << tapback.name << ", sender ";
    // Prints only the sender's handle id, not the name.
    if (tapback.sender) {
        out << tapback.sender->handleID;
    } else {
        out << "none";
    }
    out << (tapback.isFromMe ? ", from me" : "") << ", part ";
    printOptional(out, tapback.part);
    return out << ", date " << secondsSince1970(tapback.date) << "}";
}

std::ostream& operator<<(std::ostream& out, const ReplyPreview& reply) {
    out << "ReplyPreview{" << reply.guid << ", message ";
    printOptional(out, reply.messageID);
    out << ", sender ";
    printOptional(out, reply.senderName);
    out << (reply.isFromMe ? ", from me" : "") << ", snippet ";
    printOptional(out, reply.snippet);
    return out << "}";
}

std::ostream& operator<<(std::ostream& out, const MessagePartInfo& part) {
    out << "MessagePartInfo{" << part.index << " " << part.kind << " ";
    printOptional(out, part.location);
    out << "+";
    printOptional(out, part.length);
    out << " ";
    printOptional(out, part.attachmentGUID);
    return out << "}";
}

std::ostream& operator<<(std::ostream& out, const DeletedPartInfo& part) {
    out << "DeletedPartInfo{" << part.index << ", date ";
    printOptional(out, part.deleteDate);
    out << ", text ";
    printOptional(out, part.text);
    out << ", attachment ";
    printOptional(out, part.attachmentGUID);
    return out << ", " << part.bodyState << "}";
}

std::ostream& operator<<(std::ostream& out, const MessagePiece& piece) {
    if (const auto* text = piece.asText()) {
        return out << "text(\"" << messagesource::toUTF8(text->text) << "\", part " << text->partIndex << ")";
    }
    // Relies on a piece that is not text being an attachment, as the pointer is used without a
    // test.
    return out << "attachment(" << *piece.asAttachment() << ")";
}

// Lists are printed as counts, so a failure message stays short even for a message with many
// parts.
std::ostream& operator<<(std::ostream& out, const TranscriptMessage& message) {
    out << "TranscriptMessage{id " << message.id << ", " << message.guid << ", chat ";
    printOptional(out, message.chatID);
    out << ", date " << secondsSince1970(message.date) << ", " << message.kind << ", " << message.bodyState
        << ", text ";
    printOptional(out, message.text);
    out << ", " << message.parts.size() << " parts, " << message.attachments.size() << " attachments, "
        << message.stickers.size() << " stickers, " << message.tapbacks.size() << " reactions, versions "
        << message.versionCount << (message.isEdited ? ", edited" : "") << (message.isUnsent ? ", unsent" : "")
        << (message.recentlyDeleted ? ", recently deleted" : "") << "}";
    return out;
}

}  // namespace cobaltmere::archive
