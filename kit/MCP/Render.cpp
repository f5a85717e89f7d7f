/*
 * Turns archive records into JSON values, building the larger shapes out of the smaller ones: a
 * message holds its sender, reply, reactions, attachments and event, and a conversation extends
 * its own header. A date that is present goes through clockDate, which keeps it within the clock's
 * range, and then through MCPDates::format. Message texts, reply quotes and search excerpts pass
 * through MCPText::cut before they leave. Nothing is kept between calls.
 */
#include "MCP/Render.h"

#include "Archive/Reader/ReaderText.h"
#include "MCP/MCPText.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"
#include "MessageSource/UnicodeText.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace cobaltmere::mcp::Render {

const std::string_view unfiledNote = "Messages the phone joined to no conversation.";

namespace {

using Object = JSONValue::Object;
using Array = JSONValue::Array;

// Whole seconds the clock's nanoseconds hold, with room to spare on both sides.
constexpr double kLatestSecond = 9'200'000'000.0;

std::chrono::system_clock::time_point clockDate(double secondsSince1970) {
    // Must come before the clamp, which returns a NaN unchanged, and casting a NaN to the clock's
    // integer is undefined. An infinity becomes 1970 as well, not the nearest limit.
    if (!std::isfinite(secondsSince1970)) secondsSince1970 = 0;
    // A 64-bit count of nanoseconds holds about 9.223e9 seconds either way. A date in the year
    // 3000, some 3.25e10 seconds, comes out as 9.2e9, which is in 2261.
    const double clamped = std::clamp(secondsSince1970, -kLatestSecond, kLatestSecond);
    using Clock = std::chrono::system_clock;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(clamped)));
}

// "me" for the owner, else the person, else null.
JSONValue sender(bool isFromMe, const std::optional<archive::Participant>& participant) {
    // Tested first, so a participant recorded on one of the owner's own messages is ignored.
    if (isFromMe) return "me";
    if (participant) return person(*participant);
    return nullptr;
}

JSONValue replyTo(const archive::ReplyPreview& reply) {
    Object shape;
    shape["message_id"] = JSONValue::optionalInt(reply.messageID);
    // Another person is given here as a plain name, not as the person shape that a message's own
    // "from" holds.
    shape["from"] = reply.isFromMe ? JSONValue("me") : JSONValue::optionalString(reply.senderName);
    shape["text"] = reply.snippet ? JSONValue(MCPText::cut(*reply.snippet, replyQuoteChars).text) : JSONValue();
    return shape;
}

JSONValue reaction(const archive::TapbackInfo& tapback) {
    return JSONValue::object(
        {{"reaction", tapback.name}, {"emoji", tapback.glyph}, {"from", sender(tapback.isFromMe, tapback.sender)}});
}

JSONValue event(const archive::SystemEventInfo& system) {
    return JSONValue::object({{"item_type", system.itemType},
                              {"group_title", JSONValue::optionalString(system.groupTitle)},
                              {"other", system.other ? person(*system.other) : JSONValue()}});
}

JSONValue people(const std::vector<archive::Participant>& participants) {
    Array shapes;
    shapes.reserve(participants.size());
    for (const auto& participant : participants) shapes.push_back(person(participant));
    return shapes;
}

JSONValue strings(const std::vector<std::string>& texts) { return Array(texts.begin(), texts.end()); }

}  // namespace

std::chrono::system_clock::time_point instant(archive::ArchiveDate date) {
    return clockDate(archive::secondsSince1970(date));
}

JSONValue date(archive::ArchiveDate date) { return MCPDates::format(instant(date)); }

// The parameter hides the function of the same name, so the call needs its namespace.
JSONValue date(const std::optional<archive::ArchiveDate>& date) { return date ? Render::date(*date) : JSONValue(); }

JSONValue date(search::SearchHit::Instant date) {
    // Going through seconds as a double gives a hit's date the same clamping as an archive date.
    return MCPDates::format(clockDate(std::chrono::duration<double>(date.time_since_epoch()).count()));
}

JSONValue person(const archive::Participant& participant) {
    return JSONValue::object(
        {{"name", JSONValue::optionalString(participant.contactName)},
         {"shown_as", participant.contactName ? *participant.contactName
                                              : messagesource::PhoneNumberFormatter::format(participant.address)},
         {"address", participant.address}});
}

JSONValue conversationHeader(const archive::ConversationSummary& summary) {
    return JSONValue::object({{"id", summary.id},
                              {"name", summary.name},
                              {"is_group", summary.isGroup},
                              {"participants", people(summary.participants)}});
}

JSONValue conversation(const archive::ConversationSummary& summary) {
    // The header's object is copied before the temporary that owns it ends, then extended, so the
    // four shared members are written in one place.
    Object shape = *conversationHeader(summary).objectValue();
    shape["services"] = strings(summary.services);
    shape["last_message_date"] = date(summary.lastDate);
    shape["message_count"] = summary.messageCount;
    shape["attachments_missing"] = summary.missingCount;
    shape["archived_attachment_bytes"] = summary.bytesVerified;
    if (!summary.formerNames.empty()) shape["former_names"] = strings(summary.formerNames);
    if (summary.isUnfiled()) shape["note"] = unfiledNote;
    return shape;
}

JSONValue attachment(const archive::AttachmentInfo& attachment) {
    // A transfer name that is empty names nothing; the guid at least tells files apart.
    const bool named = attachment.transferName && !attachment.transferName->empty();
    Object shape;
    shape["id"] = attachment.id;
    shape["message_id"] = attachment.messageID;
    shape["file_name"] = named ? *attachment.transferName : attachment.guid;
    shape["kind"] = attachment.kind;
    shape["mime_type"] = JSONValue::optionalString(attachment.mimeType);
    // A stored size of zero is still a size: value_or falls back to the declared one only when
    // none is stored.
    shape["bytes"] = attachment.byteCount.value_or(attachment.totalBytes);
    shape["state"] = JSONValue::optionalString(attachment.state);
    shape["verified"] = attachment.isVerified;
    // An absent state never equals an optional that holds a value, so it gives false without a
    // check of its own.
    shape["missing_from_backup"] = attachment.state == std::optional<std::string>("missing");
    if (attachment.isLivePhoto()) shape["live_photo"] = true;
    if (attachment.isVerified && attachment.sha256) shape["sha256"] = *attachment.sha256;
    return shape;
}

// The cap applies to the message's own text alone; the quote inside "reply_to" is cut at
// replyQuoteChars.
JSONValue message(const archive::TranscriptMessage& message, std::size_t textCap) {
    Object shape;
    shape["id"] = message.id;
    shape["date"] = date(message.date);
    shape["from"] = sender(message.isFromMe, message.sender);
    shape["service"] = message.service;
    shape["kind"] = message.kind;
    if (message.text) {
        MCPText::Cut text = MCPText::cut(*message.text, textCap);
        shape["text"] = std::move(text.text);
        if (text.truncated) shape["text_truncated"] = true;
    } else {
        shape["text"] = nullptr;
    }
    if (message.bodyState != "ok") shape["body_state"] = message.bodyState;
    if (message.isEdited) {
        shape["edited"] = true;
        shape["versions"] = message.versionCount;
    }
    if (message.isUnsent) {
        shape["unsent"] = true;
        // Written whenever "unsent" is, and null when the retraction date is unknown.
        shape["unsent_at"] = date(message.dateRetracted);
    }
    if (message.replyTo) shape["reply_to"] = replyTo(*message.replyTo);
    if (!message.tapbacks.empty()) {
        Array reactions;
        for (const auto& tapback : message.tapbacks) reactions.push_back(reaction(tapback));
        shape["reactions"] = std::move(reactions);
    }
    Array attachments;
    for (const auto* list : {&message.attachments, &message.stickers}) {
        for (const auto& item : *list) {
            if (!item.isHidden) attachments.push_back(attachment(item));
        }
    }
    // Tested after the filter, so a message whose attachments are all hidden has no such member
    // rather than an empty list.
    if (!attachments.empty()) shape["attachments"] = std::move(attachments);
    if (message.effectName) shape["effect"] = *message.effectName;
    if (message.appName) shape["app"] = *message.appName;
    if (message.system) shape["event"] = event(*message.system);
    if (message.recentlyDeleted) {
        shape["recently_deleted_on_phone"] = JSONValue::object({{"deleted_at", date(message.recentlyDeleted->deleteDate)}});
    }
    return shape;
}

std::optional<std::string> snippet(const search::SearchHit& hit, bool fullText) {
    // Returned whatever fullText says: a caller without the full text still gets the words around
    // its match.
    if (hit.snippet.hasMatch()) return MCPText::cut(hit.snippet.marked(), markedExcerptChars).text;
    if (!fullText || !hit.text) return std::nullopt;
    const std::string trimmed = archive::ReaderText::trimmedWhitespace(messagesource::toUTF8(*hit.text));
    if (trimmed.empty()) return std::nullopt;
    return MCPText::cut(std::string_view(trimmed), plainExcerptChars).text;
}

}  // namespace cobaltmere::mcp::Render
