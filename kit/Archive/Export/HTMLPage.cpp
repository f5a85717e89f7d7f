/*
 * Builds a conversation's web page and writes it with copies of its attachments. writeHTML reads
 * the conversation, copies the verified attachments, maps their ids to the places of the copies,
 * and only then has html() assemble the page, because the links depend on where the copies ended
 * up. html() walks the messages in order and compares each with the one before to decide on date
 * separators and name lines; row() lays out one message and bubbles() its content. Text from the
 * conversation is escaped as it is added, and names inside sentences are isolated first.
 */
#include "Archive/Export/ConversationExporter.h"

#include "Archive/AtomicFile.h"
#include "Archive/Export/ExportDates.h"
#include "Archive/Export/ExportNames.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/MessageWording.h"
#include "MessageSource/Body/LinkDetector.h"
#include "MessageSource/UnicodeText.h"

#include <algorithm>

namespace cobaltmere::archive::ConversationExporter {

namespace fs = std::filesystem;
using messagesource::toUTF8;
using ExportNames::Isolation;

namespace {

// Compared with a strict greater-than in html(): on the same day a gap of 3600 seconds adds no
// separator, 3601 does.
constexpr double separatorGapSeconds = 3600;
// The same sender's name is shown again after 121 seconds, not after 120.
constexpr double nameGapSeconds = 120;

std::string escape16(std::u16string_view text) { return escape(toUTF8(text)); }

// An escaped value for an attribute that must stay on one line.
std::string attributeValue(std::string_view text) {
    // escape() turns line breaks into elements, which an attribute would show as literal text, so
    // each becomes a space. A break element typed in the original text is not matched, since its
    // angle brackets are already escaped here.
    std::string escaped = escape(text);
    for (std::size_t at = escaped.find("<br>"); at != std::string::npos; at = escaped.find("<br>", at))
        escaped.replace(at, 4, " ");
    return escaped;
}

// Each "/"-separated piece percent-encoded as a URL path segment. ":" is encoded too, so a
// folder named "a:b attachments" can never read as a link with the scheme "a".
std::string encodedPath(std::string_view path) {
    // The percent sign is not in the list, so a file name holding one gets it encoded as %25 and
    // the link still leads to that name.
    static constexpr std::string_view kept = "-._~!$&'()*+,;=@";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    bool first = true;
    std::size_t start = 0;
    // Empty pieces are skipped, so leading, doubled and trailing slashes vanish: "/tmp//x" gives
    // "tmp/x". linkTarget() relies on the leading slash being gone.
    while (start <= path.size()) {
        // The last piece has no slash after it; the minimum turns npos into the end of the path.
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view piece = path.substr(start, slash - start);
        start = slash + 1;
        if (piece.empty()) {
            if (slash == path.size()) break;
            continue;
        }
        if (!first) encoded += '/';
        first = false;
        for (const char character : piece) {
            // char may be signed, and a negative value would index outside the hex table. The two
            // UTF-8 bytes of "é", C3 and A9, become %C3%A9.
            const auto byte = static_cast<unsigned char>(character);
            if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                kept.find(character) != std::string_view::npos) {
                encoded += character;
            } else {
                encoded += '%';
                encoded += hex[byte >> 4];
                encoded += hex[byte & 0x0F];
            }
        }
    }
    return encoded;
}

// A copy's address on the page: its relative path, or the file URL of an absolute one.
std::string linkTarget(const std::string& path) {
    return attributeValue(path.starts_with('/') ? "file:///" + encodedPath(path) : encodedPath(path));
}

// Page text of a sentence whose names are isolated.
std::string sentence(std::string_view text) { return ExportNames::isolatesAsElements(escape(text)); }

// Senders are compared by handleID, not by name, and two messages without a sender count as the
// same. It does not look at isFromMe, so html() checks that separately.
bool sameSender(const TranscriptMessage& message, const TranscriptMessage& previous) {
    if (message.sender.has_value() != previous.sender.has_value()) return false;
    return !message.sender || message.sender->handleID == previous.sender->handleID;
}

// Images do not get here: a copied image is shown as a picture, and an attachment without a copy
// shows its missing reason instead.
std::string kindLabel(std::string_view kind) {
    if (kind == "video") return "Video";
    if (kind == "audio") return "Audio";
    if (kind == "pdf") return "PDF";
    if (kind == "contact") return "Contact card";
    return "File";
}

// An absent state equals neither literal and so gets the last answer.
std::string missingReason(const std::optional<std::string>& state) {
    if (state == "missing") return std::string(MessageWording::missingAttachment);
    if (state == "not_on_this_mac") return std::string(MessageWording::notOnThisMacAttachment);
    return "Not verified in the archive";
}

// Null means no copy is known for the id. The pointer leads into the map and holds only as long as
// that entry does.
const std::string* lookup(const PathMap& paths, std::int64_t id) {
    const auto found = paths.find(id);
    return found == paths.end() ? nullptr : &found->second;
}

// A null path means there is no copy to link to, which gives a dashed chip with the reason. With a
// path, an image is shown inline and links to its own file, while other kinds become a chip with
// label and size. The motion link appears only beneath a copied image.
void appendAttachment(std::string& out, const AttachmentInfo& attachment, const std::string* path,
                      const std::string* motionPath) {
    const std::string name = escape(AttachmentExport::defaultFileName(attachment));
    if (path) {
        const std::string target = linkTarget(*path);
        if (attachment.kind == "image") {
            out += "<a class=\"img\" href=\"" + target + "\"><img src=\"" + target + "\" alt=\"" + name + "\"></a>\n";
            if (motionPath)
                out += "<a class=\"live\" href=\"" + linkTarget(*motionPath) +
                       "\">Live Photo motion</a>\n";
        } else {
            const std::string size = MessageWording::bytes(attachment.byteCount.value_or(attachment.totalBytes));
            out += "<a class=\"chip\" href=\"" + target + "\"><b>" + name + "</b><br><small>" +
                   kindLabel(attachment.kind) + " · " + size + "</small></a>\n";
        }
    } else {
        out += "<div class=\"chip missing\"><b>" + name + "</b><br><small>" + missingReason(attachment.state) +
               "</small></div>\n";
    }
    // Independent of the path, so this note can follow a copied attachment as well as a missing
    // one.
    if (attachment.state == "archived_not_on_phone") {
        out += "<div class=\"foot\" title=\"" + attributeValue(MessageWording::archivedNotOnPhoneHelp) + "\">" +
               escape(MessageWording::archivedNotOnPhoneAttachment) + "</div>\n";
    }
}

void appendDeletedNote(std::string& out, const DeletedPartInfo& part) {
    out += "<div class=\"foot\">" + escape(MessageWording::deletedPart(part)) + "</div>\n";
}

// The length test must come first, since the subtraction would wrap around for a suffix longer
// than the text.
bool isSuffix(std::string_view text, std::string_view suffix) {
    return suffix.size() <= text.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The special cases come first and return early: an unsent message shows only its notice, and an
// app or location message without content gets a single chip. Otherwise a warning about the body,
// if any, is followed by the pieces and then the stickers.
std::string bubbles(const TranscriptMessage& message, const PathMap& paths, const PathMap& motionPaths) {
    if (message.isUnsent)
        return "<div class=\"b unsent\">" +
               sentence(MessageWording::unsent(ExportNames::shown(message, Isolation::leftToRight))) + "</div>\n";

    const bool hasText = message.text && !message.text->empty();
    // Text or a shown attachment is enough to send an app message through the normal path below.
    if (message.kind == "app" && !hasText && message.shownAttachments().empty()) {
        return "<div class=\"chip\"><b>" + escape(message.appName.value_or("App")) + "</b><br><small>" +
               std::string(MessageWording::appUnavailable) + "</small></div>\n";
    }
    if (message.kind == "location" && !hasText)
        return "<div class=\"chip\"><b>Location</b><br><small>Shared a location</small></div>\n";

    std::string out;
    // No return here: pieces that do exist still follow the warning.
    if (message.bodyState == "undecodable")
        out += "<div class=\"b warn\">" + std::string(MessageWording::undecodable) + "</div>\n";
    else if (message.bodyState == "no_body")
        out += "<div class=\"b warn\">" + std::string(MessageWording::noBody) + "</div>\n";

    std::vector<MessagePiece> pieces = message.pieces();
    // Stickers join the end of the list so that the loop gives them the same links and deleted
    // notes as other attachments.
    for (const AttachmentInfo& sticker : message.stickers) pieces.push_back(MessagePiece::attachment(sticker));
    for (const MessagePiece& piece : pieces) {
        if (const MessagePiece::Text* text = piece.asText()) {
            out += "<div class=\"b\">" + linkify(text->text) + "</div>\n";
            // A part that carries an attachment GUID is left to the attachment branch, even if its
            // index equals this text's.
            const auto deleted = std::find_if(message.deletedParts.begin(), message.deletedParts.end(),
                                              [&](const DeletedPartInfo& part) {
                                                  return part.index == text->partIndex && !part.attachmentGUID;
                                              });
            if (deleted != message.deletedParts.end()) appendDeletedNote(out, *deleted);
        } else {
            const AttachmentInfo& attachment = *piece.asAttachment();
            appendAttachment(out, attachment, lookup(paths, attachment.id), lookup(motionPaths, attachment.id));
            // Matched by ending, because the attachment's GUID may have a prefix in front of the
            // part's: "ABC" matches "x_ABC". Only the first match adds a note.
            const auto deleted = std::find_if(message.deletedParts.begin(), message.deletedParts.end(),
                                              [&](const DeletedPartInfo& part) {
                                                  return part.attachmentGUID &&
                                                         isSuffix(attachment.guid, *part.attachmentGUID);
                                              });
            if (deleted != message.deletedParts.end()) appendDeletedNote(out, *deleted);
        }
    }
    // Reached when there was no warning, piece or sticker, so that the message still shows a
    // bubble.
    if (out.empty()) out = "<div class=\"b empty\">" + std::string(MessageWording::emptyMessage) + "</div>\n";
    return out;
}

// System events and reactions without their message become one centred line and return early.
// Other messages stack in a fixed order: name, quoted reply, reactions, bubbles, foot line,
// versions. The reactions must directly precede the bubbles, because their style pulls the next
// element up beneath them.
std::string row(const TranscriptMessage& message, bool showsName, const MessageVersions* versions,
                const PathMap& paths, const PathMap& motionPaths) {
    const std::string time = escape(ExportDates::shortTime(message.date));
    if (message.kind == "system")
        return "<div class=\"sys\">" + sentence(MessageWording::system(ExportNames::shown(message, Isolation::leftToRight))) +
               " · " + time + "</div>\n";
    if (message.kind == "tapback")
        return "<div class=\"sys\">" +
               sentence(MessageWording::orphanTapback(ExportNames::shown(message, Isolation::leftToRight))) + " · " +
               time + "</div>\n";

    std::string service = message.service;
    // The comparison below is against lower-case names. The lambda takes an unsigned char because
    // tolower is undefined for negative values.
    std::transform(service.begin(), service.end(), service.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // RCS shares the SMS colour, and any service other than these two gets the imessage class.
    const bool isSMS = service == "sms" || service == "rcs";
    std::string out = "<div class=\"msg " + std::string(message.isFromMe ? "me" : "them") + " " +
                      (isSMS ? "sms" : "imessage") + "\">\n";
    if (showsName)
        out += "<div class=\"who\">" + sentence(ExportNames::sender(message, Isolation::leftToRight)) + "</div>\n";
    if (message.replyTo) {
        out += "<div class=\"quote\"><span>" +
               sentence(MessageWording::replyHeader(ExportNames::shown(*message.replyTo, Isolation::leftToRight))) +
               "</span>";
        if (message.replyTo->snippet && !message.replyTo->snippet->empty())
            out += "<br>" + escape16(*message.replyTo->snippet);
        out += "</div>\n";
    }
    if (!message.tapbacks.empty()) {
        std::string groups;
        for (const MessageWording::TapbackGroup& group : MessageWording::tapbackGroups(message.tapbacks)) {
            if (!groups.empty()) groups += " · ";
            groups += group.glyph;
            // The count is written from two upwards: one glyph used twice and another used once
            // read as the first glyph, "2", a dot and the second glyph.
            if (group.count >= 2) groups += " " + std::to_string(group.count);
        }
        // The names go into a title attribute, where elements cannot work, so their isolates stay
        // as characters instead of passing through sentence().
        const std::vector<TapbackInfo> reactions = ExportNames::shown(message.tapbacks, Isolation::leftToRight);
        out += "<div class=\"tap\" title=\"" + attributeValue(MessageWording::tapbacks(reactions)) + "\">" +
               escape(groups) + "</div>\n";
    }
    out += bubbles(message, paths, motionPaths);

    // The join below does not escape, so entries made from message data are escaped as they are
    // added. The time is added unconditionally, which keeps the line from being empty.
    std::vector<std::string> foot;
    if (message.isEdited && !message.isUnsent) foot.emplace_back("Edited");
    if (message.effectName) foot.push_back(escape(MessageWording::effect(*message.effectName)));
    // An error code counts only on the owner's own messages.
    if (message.isFromMe && message.error != 0) foot.emplace_back(MessageWording::notDelivered);
    if (message.recentlyDeleted) foot.push_back(escape(MessageWording::recentlyDeleted(*message.recentlyDeleted)));
    foot.push_back(time);
    out += "<div class=\"foot\">";
    for (std::size_t index = 0; index < foot.size(); ++index) out += (index ? " · " : "") + foot[index];
    out += "</div>\n";

    // A single captured version with no phone history gets no list.
    if (versions && (versions->captured.size() > 1 || !versions->phoneHistory.empty())) {
        out += "<details><summary>";
        out += message.isUnsent ? "Captured versions" : "Versions";
        out += "</summary><ol>";
        for (const MessageVersionInfo& version : versions->captured) {
            // A version without text still takes its numbered place, and one without a capture
            // time is labelled as coming from an import.
            out += "<li>" + (version.text ? escape16(*version.text) : std::string()) + " <small>captured " +
                   (version.capturedAt ? escape(ExportDates::abbreviatedDateAndTime(*version.capturedAt))
                                       : std::string("an import")) +
                   "</small></li>";
        }
        for (const PhoneEditRecord& record : versions->phoneHistory)
            out += "<li>" + (record.text ? escape16(*record.text) : std::string()) +
                   " <small>from the phone's edit history</small></li>";
        out += "</ol></details>\n";
    }
    out += "</div>\n";
    return out;
}

}  // namespace

// A single pass over the input, so the ampersand of an entity just written is not escaped again.
// Both kinds of quote are replaced, which lets the result stand inside an attribute too.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // Byte by byte is code point by code point here: the six characters are ASCII, and no byte
    // of a multi-byte UTF-8 sequence is ASCII.
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char character = text[index];
        switch (character) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\n': out += "<br>"; break;
        case '\r':
            out += "<br>";
            // A carriage return and line feed together make one break: the feed is skipped here,
            // so "a\r\nb" gets one break and "a\n\nb" two.
            if (index + 1 < text.size() && text[index + 1] == '\n') ++index;
            break;
        default: out += character;
        }
    }
    return out;
}

// Link positions count UTF-16 units, so the text is cut in that form and each slice is converted
// to UTF-8 afterwards. Everything between the links is escaped as plain text.
std::string linkify(std::u16string_view text) {
    std::string out;
    std::size_t position = 0;
    for (const messagesource::DetectedLink& link : messagesource::LinkDetector::links(text)) {
        const auto start = static_cast<std::size_t>(link.location);
        const auto end = start + static_cast<std::size_t>(link.length);
        // A link that is empty, overlaps the one before or runs past the end is passed over, and
        // its text comes out with the plain text. With links over 0 to 10 and 5 to 12, the second
        // is dropped and units 10 and 11 appear unlinked.
        if (start < position || end > text.size() || link.length <= 0) continue;
        out += escape16(text.substr(position, start - position));
        out += "<a href=\"" + attributeValue(link.url) + "\">" + escape16(text.substr(start, end - start)) + "</a>";
        position = end;
    }
    // position is at most the text's length, so substr cannot throw; without links this is the
    // whole text.
    out += escape16(text.substr(position));
    return out;
}

// Only the last extension is dropped: "Trip.html" gives "Trip attachments" and "a.b.html" gives
// "a.b attachments".
std::string attachmentsFolderName(const fs::path& page) { return page.stem().string() + " attachments"; }

// Touches no files: the paths are taken as given, and an attachment whose id is not in
// attachmentPaths is shown as missing. Messages are expected oldest first, since the date range
// and the gaps are taken from their order.
std::string html(const ConversationSummary& conversation, const std::vector<TranscriptMessage>& messages,
                 const VersionMap& versions, const PathMap& attachmentPaths, const PathMap& motionPaths,
                 ArchiveDate now) {
    std::string out;
    out.reserve(8192 + messages.size() * 400);
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta name=\"generator\" content=\"Cobaltmere\">\n";
    // A title is plain text (no element works there): its name is isolated by the characters.
    const std::string name = messagesource::cleanedName(conversation.name);
    out += "<title>" + escape(ExportNames::isolated(name)) + "</title>\n<style>";
    out += styleSheet();
    out += "</style>\n</head>\n<body>\n<header>\n";
    // The same isolated name as in the title, but here elements work, so sentence() turns the
    // marks into one.
    out += "<h1>" + sentence(ExportNames::isolated(name)) + "</h1>\n";

    std::string taking;
    // A group lists its participants, any other conversation its services. Each name is isolated
    // on its own, which leaves the commas outside and in order.
    if (conversation.isGroup) {
        for (const Participant& participant : conversation.participants)
            taking += (taking.empty() ? "" : ", ") + sentence(ExportNames::isolated(ExportNames::name(participant)));
    } else {
        for (const std::string& service : conversation.services)
            taking += (taking.empty() ? "" : ", ") + escape(service);
    }
    out += "<p class=\"meta\">" + taking + "</p>\n";
    // The empty case has to be decided first, because front() and back() are undefined on an empty
    // vector.
    const std::string span =
        messages.empty() ? std::string("No messages")
                         : MessageWording::abbreviatedDate(messages.front().date) + " to " +
                               MessageWording::abbreviatedDate(messages.back().date);
    out += "<p class=\"meta\">" + escape(span) + " · " + ExportDates::groupedInteger(std::ssize(messages)) +
           " messages · exported " + escape(ExportDates::abbreviatedDateAndTime(now)) + "</p>\n";
    out += "</header>\n<main>\n";

    // Points into messages, which does not change during the loop. It follows every row, including
    // system lines.
    const TranscriptMessage* previous = nullptr;
    for (const TranscriptMessage& message : messages) {
        const double gap = previous ? secondsSince1970(message.date) - secondsSince1970(previous->date) : 0;
        // A change of day is enough by itself: 23:50 and 00:05 are 15 minutes apart and still get
        // a separator.
        if (!previous || !ExportDates::sameDay(message.date, previous->date) || gap > separatorGapSeconds)
            out += "<div class=\"sep\">" + escape(ExportDates::completeDateAndTime(message.date)) + "</div>\n";
        // isFromMe is compared besides the sender because two messages without a sender look alike
        // to sameSender() even when they lie on opposite sides.
        const bool showsName = !previous || message.isFromMe != previous->isFromMe ||
                               !sameSender(message, *previous) || gap > nameGapSeconds;
        const auto entry = versions.find(message.id);
        out += row(message, showsName, entry == versions.end() ? nullptr : &entry->second, attachmentPaths,
                   motionPaths);
        previous = &message;
    }

    out += "\n</main>\n</body>\n</html>";
    return out;
}

HTMLResult writeHTML(ArchiveReader& reader, const ConversationSummary& conversation, const fs::path& page,
                     ArchiveDate now, AttachmentExport::FileAccess access, const fs::path& attachmentsPlace) {
    const Conversation read = ConversationExporter::read(reader, conversation);

    // Only verified attachments are copied. The others get no path and so appear on the page as
    // missing chips.
    std::vector<AttachmentInfo> toCopy;
    for (const TranscriptMessage& message : read.messages) {
        for (const AttachmentInfo& attachment : message.shownAttachments())
            if (attachment.isVerified) toCopy.push_back(attachment);
        for (const AttachmentInfo& sticker : message.stickers)
            if (sticker.isVerified) toCopy.push_back(sticker);
    }

    HTMLResult result{page, std::nullopt, {}, std::ssize(read.messages)};
    PathMap attachmentPaths;
    PathMap motionPaths;
    // With nothing to copy, no folder is chosen and attachmentsFolder stays empty in the result.
    if (!toCopy.empty()) {
        const std::string folderName = attachmentsFolderName(page);
        const bool beside = attachmentsPlace.empty();
        // Without a given place the folder lies beside the page and links are relative, so the two
        // can be moved together. A given place is made absolute, because linkTarget() recognises a
        // file URL by the leading slash.
        const fs::path folder =
            beside ? page.parent_path() / folderName : fs::absolute(attachmentsPlace).lexically_normal() / folderName;
        result.copied = AttachmentExport::copy(toCopy, ArchiveLayout(fs::weakly_canonical(reader.root())), folder,
                                              AttachmentExport::defaultFileName, access);
        for (const AttachmentExport::Exported& exported : result.copied.exported) {
            // A Live Photo's still and motion copies share one attachment id, so a single map
            // would let one overwrite the other.
            PathMap& paths = exported.companionName ? motionPaths : attachmentPaths;
            // The file name comes from the copy's result, so the link follows the name the copy
            // really has.
            paths[exported.attachmentID] = beside ? folderName + "/" + exported.url.filename().string()
                                                  : (folder / exported.url.filename()).string();
        }
        result.attachmentsFolder = folder;
    }

    // Written after the copying, so a failure while reading, copying or building the page leaves
    // an existing page file untouched. Owner-only access applies to the page as well as to the
    // copies.
    writeFileAtomically(page, html(conversation, read.messages, read.versions, attachmentPaths, motionPaths, now),
                        access == AttachmentExport::FileAccess::ownerOnly ? 0600 : 0644);
    return result;
}

}  // namespace cobaltmere::archive::ConversationExporter
