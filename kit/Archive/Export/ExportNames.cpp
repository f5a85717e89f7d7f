/*
 * Turns the names inside participants, messages, replies and reactions into the form the exports
 * show, and rewrites isolate characters as page elements. The shown overloads each work on a copy,
 * so what the caller passed in stays as it was, and the names in them pass through cleanedName
 * before putIn adds the isolate. Cleaning comes first because the isolate marks are themselves
 * direction controls that belong around the finished name. isolatesAsElements comes last, on text
 * that is already escaped, since the elements it adds must not be escaped.
 */
#include "Archive/Export/ExportNames.h"

#include "Archive/Reader/MessageWording.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"
#include "MessageSource/UnicodeText.h"

namespace cobaltmere::archive::ConversationExporter::ExportNames {

using messagesource::cleanedName;

std::string name(const Participant& participant) {
    // A contact name can be present and still clean down to nothing, so both cases fall through to
    // the formatted address.
    if (participant.contactName) {
        std::string cleaned = cleanedName(*participant.contactName);
        if (!cleaned.empty()) return cleaned;
    }
    return cleanedName(messagesource::PhoneNumberFormatter::format(participant.address));
}

std::string isolated(std::string_view piece) {
    std::string out;
    out.reserve(piece.size() + leftToRightIsolate.size() + popDirectionalIsolate.size());
    out += leftToRightIsolate;
    out += piece;
    out += popDirectionalIsolate;
    return out;
}

namespace {

std::string putIn(std::string name, Isolation isolation) {
    return isolation == Isolation::leftToRight ? isolated(name) : name;
}

void reshow(std::optional<Participant>& participant, Isolation isolation) {
    if (participant) participant = shown(*participant, isolation);
}

}  // namespace

Participant shown(const Participant& participant, Isolation isolation) {
    Participant made = participant;
    // Filled in even when the participant had no contact name; it then holds the address in
    // display form.
    made.contactName = putIn(name(participant), isolation);
    return made;
}

std::string sender(const TranscriptMessage& message, Isolation isolation) {
    // Neither case has a name to put in, so the wording is returned without an isolate.
    if (message.isFromMe || !message.sender) return MessageWording::sender(message);
    return putIn(name(*message.sender), isolation);
}

TranscriptMessage shown(const TranscriptMessage& message, Isolation isolation) {
    TranscriptMessage made = message;
    reshow(made.sender, isolation);
    if (made.system) {
        reshow(made.system->other, isolation);
        if (made.system->groupTitle) {
            std::string title = cleanedName(*made.system->groupTitle);
            // An emptied title stays empty, because a pair of isolate marks around nothing would
            // no longer test as empty.
            made.system->groupTitle = title.empty() ? title : putIn(std::move(title), isolation);
        }
    }
    if (made.orphanTapback) reshow(made.orphanTapback->sender, isolation);
    if (made.replyTo) made.replyTo = shown(*made.replyTo, isolation);
    made.tapbacks = shown(made.tapbacks, isolation);
    return made;
}

ReplyPreview shown(const ReplyPreview& reply, Isolation isolation) {
    ReplyPreview made = reply;
    if (made.senderName) {
        std::string cleaned = cleanedName(*made.senderName);
        // A name that cleans to nothing becomes absent, not an empty string.
        made.senderName = cleaned.empty() ? std::nullopt : std::optional<std::string>(putIn(std::move(cleaned), isolation));
    }
    return made;
}

std::vector<TapbackInfo> shown(const std::vector<TapbackInfo>& reactions, Isolation isolation) {
    std::vector<TapbackInfo> made = reactions;
    for (TapbackInfo& reaction : made) reshow(reaction.sender, isolation);
    return made;
}

std::string isolatesAsElements(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size() + 16);
    // Openers still waiting for their closer. With one opener and two closers the count goes 1, 0,
    // and the second closer writes nothing.
    int open = 0;
    for (std::size_t at = 0; at < escaped.size();) {
        if (escaped.substr(at).starts_with(leftToRightIsolate)) {
            out += "<bdi dir=\"ltr\">";
            ++open;
            at += leftToRightIsolate.size();
        } else if (escaped.substr(at).starts_with(popDirectionalIsolate)) {
            if (open > 0) {
                out += "</bdi>";
                --open;
            }
            at += popDirectionalIsolate.size();
        } else {
            out += escaped[at++];
        }
    }
    for (; open > 0; --open) out += "</bdi>";
    return out;
}

}  // namespace cobaltmere::archive::ConversationExporter::ExportNames
