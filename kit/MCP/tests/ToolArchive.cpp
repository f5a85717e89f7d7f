/*
 * Fills a fixture archive with a small message history and runs assistant tools against it. The
 * constructor adds people, chats, messages and attachments, keeping the returned ids in members so
 * tests can refer to rows directly. Some conversations are meant to stay hidden, and their wording
 * overlaps with visible ones, so a leak shows up in ordinary searches. ToolCaller parses the
 * argument text and calls the standard tools, while failure turns a thrown error into its message.
 */
#include "ToolArchive.h"

#include <stdexcept>

namespace cobaltmere::mcp::testing {

namespace {

using testsupport::Bytes;
using testsupport::PropertyListWriter;

// A message summary whose phone edit history holds one earlier text of part 0.
Bytes editHistory(const std::string& earlierText, double secondsSince2001) {
    // Builds the nested property list from the inside out, because each container takes the values
    // returned by earlier add calls. The result has the shape {ec: {"0": [{t: text, d: seconds}]},
    // otr: 1}, where the key "0" is the message part.
    PropertyListWriter writer;
    const auto entry = writer.addDictionary(
        {{writer.addString("t"), writer.addString(earlierText)}, {writer.addString("d"), writer.addReal(secondsSince2001)}});
    const auto history = writer.addDictionary({{writer.addString("0"), writer.addArray({entry})}});
    return writer.finish(writer.addDictionary({{writer.addString("ec"), history}, {writer.addString("otr"), writer.addInt(1)}}));
}

}  // namespace

// Text that occurs only in the hidden rows, so finding any of it in a tool's answer means a leak.
// Both spellings of "secret" are listed because the group name is capitalised while the message
// text is not. The phone number omits its prefix, so it matches the address with or without "+1".
// Visible rows added later must avoid these words.
std::vector<std::string> ToolArchive::hiddenWords() {
    return {"secret", "Secret", "surprise", "Hidden Person", "4155550104", "secret.jpg", "hidden.mov"};
}

// Rows must be added in dependency order, since chats need handle ids, messages need chat ids and
// attachments need message ids. The flag decides only whether the visibility rows are written; the
// conversations meant to be hidden exist either way.
ToolArchive::ToolArchive(bool hidingWritten) {
    auto& f = fixture;
    // The import starts at t0 + 2,000, later than the newest message at t0 + 1,000.
    f.addImportRun({.source = "mac_messages", .status = "completed", .startedAt = t0 + 2'000, .finishedAt = t0 + 2'010,
                    .backupPath = "", .backupUDID = "", .deviceName = std::nullopt, .backupDate = std::nullopt});

    sam = f.addHandle({.address = "+14155550101", .normalized = "14155550101"});
    f.addContact("14155550101", "Sam Rivera");
    ana = f.addHandle({.address = "ana@example.com"});
    // Ana's name comes from an override keyed by her address, whereas Sam's comes from a contact
    // keyed by normalized digits.
    f.addContactOverride("ana@example.com", "Ana Bell");
    // Gets neither a contact nor an override, so there is no name to show for this sender.
    unnamed = f.addHandle({.address = "+14155550103", .service = "SMS", .normalized = "14155550103"});
    hiddenPerson = f.addHandle({.address = "+14155550104", .normalized = "14155550104"});
    f.addContact("14155550104", "Hidden Person");

    samChat = f.addChat({.guid = "iMessage;-;+14155550101", .chatIdentifier = "+14155550101", .handleIDs = {sam}});
    groupChat = f.addChat({.guid = "iMessage;+;chat-climb", .chatIdentifier = "chat-climb", .style = 43,
                           .displayName = "Climbing", .handleIDs = {sam, ana, unnamed}});
    hiddenChat = f.addChat({.guid = "iMessage;-;+14155550104", .chatIdentifier = "+14155550104", .handleIDs = {hiddenPerson}});
    // Its members also belong to the visible group, so hiding has to follow the conversation and
    // not the people in it.
    hiddenGroup = f.addChat({.guid = "iMessage;+;chat-secret", .chatIdentifier = "chat-secret", .style = 43,
                             .displayName = "Secret plans", .handleIDs = {sam, ana}});

    // Sam's chat.
    question = f.addMessage({.guid = "question", .chatID = samChat, .senderHandleID = sam, .date = t0 + 100,
                             .text = u"Dinner at eight?"});
    answer = f.addMessage({.guid = "answer", .chatID = samChat, .isFromMe = true, .date = t0 + 200,
                           .text = u"Yes, dinner works"});
    // The history entry counts seconds from 2001, so 978,307,200, the seconds between 1970 and
    // 2001, is subtracted from the send time. Its earlier text equals the text stored here, and
    // the version added next holds the differing wording.
    edited = f.addMessage({.guid = "edited", .chatID = samChat, .senderHandleID = sam, .date = t0 + 300,
                           .dateEdited = t0 + 310, .text = u"See you at 7",
                           .messageSummaryInfo = editHistory("See you at 7", t0 + 300 - 978'307'200)});
    f.addVersion(edited, u"See you at 8");
    // The message has no text of its own; the withdrawn wording survives only inside the edit
    // history.
    unsent = f.addMessage({.guid = "unsent", .chatID = samChat, .isFromMe = true, .date = t0 + 400,
                           .dateRetracted = t0 + 450, .text = std::nullopt, .bodyState = "empty",
                           .messageSummaryInfo = editHistory("Wrong chat, sorry", t0 + 400 - 978'307'200)});
    // Each U+FFFC character marks the place of one attachment, matching the two added below.
    photos = f.addMessage({.guid = "photos", .chatID = samChat, .senderHandleID = sam, .date = t0 + 500,
                           .text = u"\uFFFC\uFFFC"});
    livePhoto = f.addAttachment({.guid = "att-live", .messageID = photos, .transferName = "IMG_0001.HEIC",
                                 .mimeType = "image/heic", .totalBytes = 11});
    f.linkBlob(livePhoto, f.storeBlob("still image", "image"));
    f.addAttachmentState(livePhoto, "verified");
    // The motion half is a companion of the still image with its own stored blob, not a separate
    // attachment of the message.
    f.addCompanion({.attachmentID = livePhoto, .name = "IMG_0001.MOV", .sha256 = f.storeBlob("motion", "video")});
    // No blob is linked, yet the row still declares a size of 5,000 bytes.
    missingPhoto = f.addAttachment({.guid = "att-missing", .messageID = photos, .transferName = "IMG_0002.JPG",
                                    .uti = "public.jpeg", .mimeType = "image/jpeg", .totalBytes = 5'000});
    f.addAttachmentState(missingPhoto, "missing");
    // Points to its target by guid, not by row id, and its text quotes the question, so "dinner"
    // occurs here too.
    reaction = f.addMessage({.guid = "reaction", .chatID = samChat, .senderHandleID = sam, .date = t0 + 600,
                             .kind = "tapback", .associatedGUID = "question", .associatedType = 2000,
                             .text = u"Loved \u201CDinner at eight?\u201D"});

    // The group, renamed from "Boulder crew" to "Climbing".
    firstRename = f.addMessage({.guid = "rename-1", .chatID = groupChat, .isFromMe = true, .date = t0 + 50,
                                .kind = "system", .itemType = 2, .groupTitle = "Boulder crew", .text = std::nullopt});
    gymQuestion = f.addMessage({.guid = "gym", .chatID = groupChat, .senderHandleID = ana, .date = t0 + 150,
                                .text = u"dinner at the gym?"});
    undecodable = f.addMessage({.guid = "undecodable", .chatID = groupChat, .senderHandleID = unnamed,
                                .date = t0 + 250, .text = u"Climbing at 6"});
    // The message starts with readable text and then gains a version whose body is marked
    // undecodable.
    f.addVersion(undecodable, testsupport::VersionFixture{.text = u"garbled", .bodyState = "undecodable"});
    secondRename = f.addMessage({.guid = "rename-2", .chatID = groupChat, .isFromMe = true, .date = t0 + 350,
                                 .kind = "system", .itemType = 2, .groupTitle = "Climbing", .text = std::nullopt});
    topo = f.addMessage({.guid = "topo", .chatID = groupChat, .isFromMe = true, .date = t0 + 700, .text = u"\uFFFC"});
    topoPDF = f.addAttachment({.guid = "att-topo", .messageID = topo, .transferName = "topo.pdf",
                               .mimeType = "application/pdf", .totalBytes = 9, .isOutgoing = true});
    f.linkBlob(topoPDF, f.storeBlob("%PDF-topo", "pdf"));
    f.addAttachmentState(topoPDF, "verified");

    // No conversation.
    unfiled = f.addMessage({.guid = "unfiled", .senderHandleID = unnamed, .date = t0 + 1'000, .text = u"dinner unfiled"});
    card = f.addAttachment({.guid = "att-card", .messageID = unfiled, .transferName = "card.vcf",
                            .mimeType = "text/vcard", .totalBytes = 10});
    f.linkBlob(card, f.storeBlob("BEGIN:VCARD", "contact"));
    f.addAttachmentState(card, "verified");

    // Hidden from assistants.
    hiddenMessage = f.addMessage({.guid = "hidden-1", .chatID = hiddenChat, .senderHandleID = hiddenPerson,
                                  .date = t0 + 800, .text = u"dinner secret \uFFFC"});
    hiddenPhoto = f.addAttachment({.guid = "att-secret", .messageID = hiddenMessage, .transferName = "secret.jpg",
                                   .mimeType = "image/jpeg", .totalBytes = 6});
    f.linkBlob(hiddenPhoto, f.storeBlob("secret", "image"));
    f.addAttachmentState(hiddenPhoto, "verified");
    hiddenGroupFirst = f.addMessage({.guid = "hidden-2", .chatID = hiddenGroup, .senderHandleID = sam,
                                     .date = t0 + 900, .text = u"dinner surprise"});
    hiddenGroupSecond = f.addMessage({.guid = "hidden-3", .chatID = hiddenGroup, .senderHandleID = ana,
                                      .date = t0 + 950, .text = u"dinner surprise too \uFFFC"});
    hiddenVideo = f.addAttachment({.guid = "att-hidden-video", .messageID = hiddenGroupSecond,
                                   .transferName = "hidden.mov", .mimeType = "video/quicktime", .totalBytes = 70'000});
    f.addAttachmentState(hiddenVideo, "missing");
    if (hidingWritten) {
        // A visibility row names a chat by its identifier and style number, not by its row id; 43
        // is the style given to the hidden group above.
        f.addVisibility("+14155550104", 45, true);
        f.addVisibility("chat-secret", 43, true);
    }

    // Comes last so that the rebuild sees all the rows added above.
    f.rebuildStats();
}

// Empty argument text means the call carries no arguments at all, which differs from passing "{}",
// an object without members. Text that does not parse throws here, before any tool runs.
MCPToolOutput ToolCaller::output(std::string_view tool, std::string_view arguments) const {
    std::optional<JSONValue> parsed;
    if (!arguments.empty()) {
        parsed = JSONValue::parse(arguments);
        if (!parsed) throw std::invalid_argument("not JSON: " + std::string(arguments));
    }
    return ArchiveTools::standard()->call(tool, parsed, context());
}

JSONValue ToolCaller::call(std::string_view tool, std::string_view arguments) const {
    return output(tool, arguments).value;
}

// Returns the message of the error a call throws, or an empty string when it succeeds. Malformed
// argument text also ends up here, as a message beginning "not JSON: ", so compare the wording to
// be sure the tool itself refused.
std::string failure(const ToolCaller& tools, std::string_view tool, std::string_view arguments) {
    try {
        tools.call(tool, arguments);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace cobaltmere::mcp::testing
