/*
 * Converts a conversation to a JSON document and back, with the plain Document structure between
 * the two. On the way out, archive models become Document values with their wording settled, and
 * these are then encoded; writing a file happens only after all of that has succeeded. On the way
 * in, small checked accessors pull each key out of the parsed tree and throw a DocumentError that
 * names the key at fault. Encoder and decoder must agree on key names and on which keys may be
 * absent, so a change to one needs the same change in the other.
 */
#include "Archive/Export/ExportDocument.h"

#include "Archive/AtomicFile.h"
#include "Archive/Export/ExportNames.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/MessageWording.h"
#include "MessageSource/UnicodeText.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace cobaltmere::archive::ConversationExporter {

using nlohmann::json;
using messagesource::toUTF8;

namespace {

// A document's names are cleaned and never isolated: its readers are programs.
constexpr ExportNames::Isolation plain = ExportNames::Isolation::none;

// The owner's own reactions are decided first, so their sender is not consulted. A reaction from
// someone else without a sender still gets a text, because the decoder requires "from".
std::string reactor(const TapbackInfo& reaction) {
    if (reaction.isFromMe) return std::string(MessageWording::you);
    return reaction.sender ? ExportNames::name(*reaction.sender) : "Unknown sender";
}

// Keeps a missing text apart from an empty one: the first leaves the key out of the document, the
// second writes "".
std::optional<std::string> utf8(const std::optional<std::u16string>& text) {
    return text ? std::optional<std::string>(toUTF8(*text)) : std::nullopt;
}

Document::Attachment attachmentOf(const AttachmentInfo& attachment) {
    // The values follow the member order of Document::Attachment, so reordering its fields would
    // break this list. The name is the default export name, without any number a copied file may
    // get, and the size falls back to totalBytes when byteCount is absent.
    Document::Attachment made{AttachmentExport::defaultFileName(attachment),
                              attachment.kind,
                              attachment.byteCount.value_or(attachment.totalBytes),
                              attachment.sha256,
                              attachment.state,
                              attachment.isSticker,
                              std::nullopt,
                              std::nullopt};
    if (attachment.state == "archived_not_on_phone") made.note = std::string(MessageWording::archivedNotOnPhoneAttachment);
    // A motion file without a digest is left out altogether, since "sha256" is required inside
    // "livePhotoMotion". A missing size becomes 0.
    if (const std::optional<CompanionInfo> motion = attachment.livePhotoMotion(); motion && motion->sha256)
        made.livePhotoMotion = Document::Motion{motion->fileName(), motion->byteCount.value_or(0), *motion->sha256};
    return made;
}

Document::Message messageOf(const TranscriptMessage& message, const VersionMap& versions) {
    Document::Message made;
    made.id = message.id;
    made.guid = message.guid;
    made.date = secondsSince1970(message.date);
    made.from = ExportNames::sender(message, plain);
    made.isFromMe = message.isFromMe;
    made.service = message.service;
    made.kind = message.kind;
    made.bodyState = message.bodyState;
    made.text = utf8(message.text);
    // The first match wins, so an unsent message of kind "system" gets the system caption. A
    // message that fits none of the three cases has no caption, and its key is left out.
    if (message.kind == "system")
        made.caption = MessageWording::system(ExportNames::shown(message, plain));
    else if (message.kind == "tapback")
        made.caption = MessageWording::orphanTapback(ExportNames::shown(message, plain));
    else if (message.isUnsent)
        made.caption = MessageWording::unsent(ExportNames::shown(message, plain));
    // Shown attachments and stickers share one list, stickers last; the isSticker flag is copied
    // from each record.
    for (const AttachmentInfo& attachment : message.shownAttachments()) made.attachments.push_back(attachmentOf(attachment));
    for (const AttachmentInfo& sticker : message.stickers) made.attachments.push_back(attachmentOf(sticker));
    for (const TapbackInfo& reaction : message.tapbacks)
        made.reactions.push_back({reaction.name, reaction.glyph, reactor(reaction), secondsSince1970(reaction.date)});
    if (message.replyTo) made.replyTo = message.replyTo->guid;
    made.edited = message.isEdited;
    made.unsent = message.isUnsent;
    made.effect = message.effectName;
    // An error code on a received message does not set this flag.
    made.notDelivered = message.isFromMe && message.error != 0;
    // A deletion record without a date leaves no trace in the document, as the field holds nothing
    // but the date.
    if (message.recentlyDeleted && message.recentlyDeleted->deleteDate)
        made.recentlyDeleted = secondsSince1970(*message.recentlyDeleted->deleteDate);
    for (const DeletedPartInfo& part : message.deletedParts) made.deletedParts.push_back(part.index);
    // The map passed in decides this. A message without an entry keeps two empty lists, which are
    // still written.
    if (const auto entry = versions.find(message.id); entry != versions.end()) {
        for (const MessageVersionInfo& version : entry->second.captured) {
            made.versions.push_back({version.seq, utf8(version.text), version.bodyState,
                                     version.capturedAt ? std::optional<double>(secondsSince1970(*version.capturedAt))
                                                        : std::nullopt});
        }
        // Records without text are skipped, so positions in this list need not match those in the
        // phone's history.
        for (const PhoneEditRecord& record : entry->second.phoneHistory)
            if (record.text) made.phoneEditHistory.push_back(toUTF8(*record.text));
    }
    return made;
}

// ---- Encoding ----

json date(double seconds) {
    // JSON has no form for NaN or infinity, and the library would write null, which the decoder
    // treats as a missing key. Throwing here stops the export before such a document exists.
    if (!std::isfinite(seconds)) throw DocumentError("a date of the conversation is not a finite number");
    return seconds;
}

// An absent value leaves no key at all instead of a null; the decoder reads both the same way.
template <typename Value>
void putOptional(json& object, const char* key, const std::optional<Value>& value) {
    if (value) object[key] = *value;
}

// The keys set in the initializer are the ones decodeAttachment requires; those added afterwards
// are the ones it accepts as absent.
json encode(const Document::Attachment& attachment) {
    json object{{"name", attachment.name},
                {"kind", attachment.kind},
                {"bytes", attachment.bytes},
                {"isSticker", attachment.isSticker}};
    putOptional(object, "sha256", attachment.sha256);
    putOptional(object, "state", attachment.state);
    putOptional(object, "note", attachment.note);
    if (attachment.livePhotoMotion) {
        const Document::Motion& motion = *attachment.livePhotoMotion;
        object["livePhotoMotion"] = json{{"name", motion.name}, {"bytes", motion.bytes}, {"sha256", motion.sha256}};
    }
    return object;
}

json encode(const Document::Message& message) {
    // Lists are written even when empty, because decodeMessage requires their keys. Each inner
    // pair becomes a key and its value only because every pair starts with a string; one that did
    // not would turn the whole into an array.
    json object{{"id", message.id},
                {"guid", message.guid},
                {"date", date(message.date)},
                {"from", message.from},
                {"isFromMe", message.isFromMe},
                {"service", message.service},
                {"kind", message.kind},
                {"bodyState", message.bodyState},
                {"attachments", json::array()},
                {"reactions", json::array()},
                {"edited", message.edited},
                {"unsent", message.unsent},
                {"notDelivered", message.notDelivered},
                {"deletedParts", message.deletedParts},
                {"versions", json::array()},
                {"phoneEditHistory", message.phoneEditHistory}};
    putOptional(object, "text", message.text);
    putOptional(object, "caption", message.caption);
    putOptional(object, "replyTo", message.replyTo);
    putOptional(object, "effect", message.effect);
    if (message.recentlyDeleted) object["recentlyDeleted"] = date(*message.recentlyDeleted);
    for (const Document::Attachment& attachment : message.attachments) object["attachments"].push_back(encode(attachment));
    for (const Document::Reaction& reaction : message.reactions) {
        object["reactions"].push_back(json{{"reaction", reaction.reaction},
                                           {"glyph", reaction.glyph},
                                           {"from", reaction.from},
                                           {"date", date(reaction.date)}});
    }
    for (const Document::Version& version : message.versions) {
        // The sequence number and body state are in every entry, while the text and the capture
        // time appear only when known.
        json entry{{"seq", version.seq}, {"bodyState", version.bodyState}};
        putOptional(entry, "text", version.text);
        if (version.capturedAt) entry["capturedAt"] = date(*version.capturedAt);
        object["versions"].push_back(std::move(entry));
    }
    return object;
}

// ---- Decoding ----

[[noreturn]] void refuse(std::string_view key, std::string_view why) {
    // Gives messages such as: the document's "guid" is missing. Only the key is named, not which
    // message or attachment held it. Since this never returns, the accessors need no value after
    // calling it.
    throw DocumentError("the document's \"" + std::string(key) + "\" " + std::string(why));
}

// A null counts as missing. The reference points into the parsed tree and is valid only while that
// tree lives. Callers check the owner with object() first, so that a wrong type is reported as
// such and not as a missing key.
const json& required(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) refuse(key, "is missing");
    return *found;
}

// Returns null both for a missing key and for a JSON null. The type is not checked here; that is
// left to the caller.
const json* optional(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::string text(const json& value, const char* key) {
    if (!value.is_string()) refuse(key, "is not a text");
    return value.get<std::string>();
}

// Only true and false pass; 0, 1 and "true" are refused instead of converted.
bool boolean(const json& value, const char* key) {
    if (!value.is_boolean()) refuse(key, "is not true or false");
    return value.get<bool>();
}

// Whole numbers pass too, so a date written as 0 reads as 0.0.
double number(const json& value, const char* key) {
    if (!value.is_number()) refuse(key, "is not a number");
    return value.get<double>();
}

std::int64_t integer(const json& value, const char* key) {
    // The parser stores 5 as unsigned, -5 as signed, and 5.0 or 5e0 as floating point, hence three
    // branches. The unsigned test comes first because is_number_integer is true for unsigned
    // values as well, and 9223372036854775808 would then turn negative unnoticed.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            refuse(key, "is out of range");
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    // Accepts 5.0 as 5 and refuses 5.5. A literal too large for 64 bits, such as
    // 20000000000000000000, also arrives here as a double and fails the range test.
    if (value.is_number_float()) {
        const double real = value.get<double>();
        // 2^63 itself does not fit; every double below it that is whole does.
        if (std::isfinite(real) && std::trunc(real) == real && real >= -9223372036854775808.0 &&
            real < 9223372036854775808.0)
            return static_cast<std::int64_t>(real);
    }
    refuse(key, "is not a whole number");
}

const json& object(const json& value, const char* key) {
    if (!value.is_object()) refuse(key, "is not an object");
    return value;
}

// Hands back the same reference, so a loop can run over the checked list in place without copying
// it or outliving a temporary.
const json& array(const json& value, const char* key) {
    if (!value.is_array()) refuse(key, "is not a list");
    return value;
}

// Optional covers absence only: a key that is present with a number or a list still throws.
std::optional<std::string> optionalText(const json& owner, const char* key) {
    const json* value = optional(owner, key);
    return value ? std::optional<std::string>(text(*value, key)) : std::nullopt;
}

std::optional<double> optionalNumber(const json& owner, const char* key) {
    const json* value = optional(owner, key);
    return value ? std::optional<double>(number(*value, key)) : std::nullopt;
}

Document::Attachment decodeAttachment(const json& value) {
    // Called for its check alone; the result is not used. The key given is that of the enclosing
    // list, since a list entry has no key of its own.
    object(value, "attachments");
    Document::Attachment attachment;
    attachment.name = text(required(value, "name"), "name");
    attachment.kind = text(required(value, "kind"), "kind");
    attachment.bytes = integer(required(value, "bytes"), "bytes");
    attachment.sha256 = optionalText(value, "sha256");
    attachment.state = optionalText(value, "state");
    attachment.isSticker = boolean(required(value, "isSticker"), "isSticker");
    attachment.note = optionalText(value, "note");
    // The motion as a whole may be absent, but once present it must carry all three of its keys.
    if (const json* motion = optional(value, "livePhotoMotion")) {
        object(*motion, "livePhotoMotion");
        attachment.livePhotoMotion = Document::Motion{text(required(*motion, "name"), "name"),
                                                      integer(required(*motion, "bytes"), "bytes"),
                                                      text(required(*motion, "sha256"), "sha256")};
    }
    return attachment;
}

// Reads the keys encode writes and ignores others. Kind, service and body state are accepted as
// any text. The first bad value throws, so no half-filled message is returned.
Document::Message decodeMessage(const json& value) {
    object(value, "messages");
    Document::Message message;
    message.id = integer(required(value, "id"), "id");
    message.guid = text(required(value, "guid"), "guid");
    message.date = number(required(value, "date"), "date");
    message.from = text(required(value, "from"), "from");
    message.isFromMe = boolean(required(value, "isFromMe"), "isFromMe");
    message.service = text(required(value, "service"), "service");
    message.kind = text(required(value, "kind"), "kind");
    message.bodyState = text(required(value, "bodyState"), "bodyState");
    message.text = optionalText(value, "text");
    message.caption = optionalText(value, "caption");
    for (const json& attachment : array(required(value, "attachments"), "attachments"))
        message.attachments.push_back(decodeAttachment(attachment));
    for (const json& reaction : array(required(value, "reactions"), "reactions")) {
        object(reaction, "reactions");
        // Braced values follow the member order of Document::Reaction, as do those for
        // Document::Version below; the strings and numbers must stay in that order.
        message.reactions.push_back({text(required(reaction, "reaction"), "reaction"),
                                     text(required(reaction, "glyph"), "glyph"),
                                     text(required(reaction, "from"), "from"),
                                     number(required(reaction, "date"), "date")});
    }
    message.replyTo = optionalText(value, "replyTo");
    message.edited = boolean(required(value, "edited"), "edited");
    message.unsent = boolean(required(value, "unsent"), "unsent");
    message.effect = optionalText(value, "effect");
    message.notDelivered = boolean(required(value, "notDelivered"), "notDelivered");
    message.recentlyDeleted = optionalNumber(value, "recentlyDeleted");
    // Each element is checked on its own, so one fractional index refuses the whole document.
    for (const json& index : array(required(value, "deletedParts"), "deletedParts"))
        message.deletedParts.push_back(integer(index, "deletedParts"));
    for (const json& version : array(required(value, "versions"), "versions")) {
        object(version, "versions");
        message.versions.push_back({integer(required(version, "seq"), "seq"), optionalText(version, "text"),
                                    text(required(version, "bodyState"), "bodyState"),
                                    optionalNumber(version, "capturedAt")});
    }
    for (const json& entry : array(required(value, "phoneEditHistory"), "phoneEditHistory"))
        message.phoneEditHistory.push_back(text(entry, "phoneEditHistory"));
    return message;
}

}  // namespace

// Works only on what it is given and reads nothing from the archive. Messages keep the order of
// the input, and the version map may lack entries for messages without a history.
Document document(const ConversationSummary& conversation, const std::vector<TranscriptMessage>& messages,
                  const VersionMap& versions, ArchiveDate now) {
    Document made;
    made.exportedAt = secondsSince1970(now);
    made.conversation = messagesource::cleanedName(conversation.name);
    made.isGroup = conversation.isGroup;
    made.services = conversation.services;
    for (const Participant& participant : conversation.participants)
        made.participants.push_back({ExportNames::name(participant), participant.address});
    made.messages.reserve(messages.size());
    for (const TranscriptMessage& message : messages) made.messages.push_back(messageOf(message, versions));
    return made;
}

// Throws DocumentError if any date is not finite, before any text is produced. The output is
// indented by two spaces, keeps characters beyond ASCII as UTF-8, and has invalid UTF-8 replaced
// by U+FFFD where the library would otherwise throw.
std::string jsonData(const Document& document) {
    json root{{"format", document.format},
              {"exportedAt", date(document.exportedAt)},
              {"conversation", document.conversation},
              {"isGroup", document.isGroup},
              {"services", document.services},
              {"participants", json::array()},
              {"messages", json::array()}};
    for (const Document::Person& person : document.participants)
        root["participants"].push_back(json{{"name", person.name}, {"address", person.address}});
    // The reference is taken once all top-level keys exist, and each message is encoded straight
    // into the tree.
    json& messages = root["messages"];
    for (const Document::Message& message : document.messages) messages.push_back(encode(message));
    // nlohmann's objects are ordered maps, so every object's keys come out sorted.
    std::string bytes = root.dump(2, ' ', false, json::error_handler_t::replace);
    bytes += '\n';
    return bytes;
}

std::int64_t writeJSON(ArchiveReader& reader, const ConversationSummary& conversation,
                       const std::filesystem::path& file, ArchiveDate now) {
    // The qualified call is needed: the variable of the same name is already in scope in its own
    // initializer and hides the function.
    const Conversation read = ConversationExporter::read(reader, conversation);
    // The complete text exists before the file is touched, so a reader error or a date that is not
    // finite leaves an earlier file of that name as it was.
    const std::string bytes = jsonData(document(conversation, read.messages, read.versions, now));
    writeFileAtomically(file, bytes, 0644);
    return std::ssize(read.messages);
}

Document decode(std::string_view bytes) {
    json root;
    try {
        // Only the parse sits in the try block, so its library exception becomes a DocumentError,
        // while the more exact errors thrown below pass through unchanged.
        root = json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception&) {
        throw DocumentError("the document is not valid JSON");
    }
    // Text such as [] or 5 is valid JSON but not a document, and is refused here before any key is
    // looked up.
    object(root, "document");
    Document made;
    made.format = text(required(root, "format"), "format");
    made.exportedAt = number(required(root, "exportedAt"), "exportedAt");
    made.conversation = text(required(root, "conversation"), "conversation");
    made.isGroup = boolean(required(root, "isGroup"), "isGroup");
    for (const json& service : array(required(root, "services"), "services"))
        made.services.push_back(text(service, "services"));
    for (const json& person : array(required(root, "participants"), "participants")) {
        object(person, "participants");
        made.participants.push_back(
            {text(required(person, "name"), "name"), text(required(person, "address"), "address")});
    }
    // One bad message refuses the whole document; a partial one is never returned.
    for (const json& message : array(required(root, "messages"), "messages"))
        made.messages.push_back(decodeMessage(message));
    return made;
}

}  // namespace cobaltmere::archive::ConversationExporter
