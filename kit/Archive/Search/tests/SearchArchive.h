#pragma once

#include "TestSupport/FixtureArchive.h"

#include <cstdint>
#include <string>

namespace cobaltmere::search::testing {

// A small archive with one message for each thing a search filter looks at. Message n is
// dated `day(n)`: one day after the one before, in insertion order, so "newest first" is
// descending n. Every fact a test expects is written here, next to the row that holds it.
struct SearchArchive {
    static double day(int n) { return 1'700'000'000.0 + 86'400.0 * n; }  // 2023-11-14 22:13:20 UTC + n days

    testsupport::FixtureArchive fixture;

    // Handles and their contact names.
    std::int64_t anna = 0;   // "+14155550101", contact "Anna Berg"
    std::int64_t maria = 0;  // "maria@example.com", contact "Maria Annan"
    std::int64_t joanna = 0; // "+14155550199", contact "Joanna Smith"
    std::int64_t percent = 0;  // "100%club@example.com", no contact
    std::int64_t hundred = 0;  // "100xclub@example.com", no contact

    // Chats.
    std::int64_t family = 0;      // group "Family" (identifier "family-id"), Anna and Maria
    std::int64_t familyTwin = 0;  // the same conversation recorded again, without a name
    std::int64_t annaChat = 0;    // one-to-one with Anna, no name, identifier "+14155550101"
    std::int64_t work = 0;        // group "Work 50% off"
    std::int64_t fifty = 0;       // group "Work 50 off" (no percent sign)

    // Messages, m[1] to m[16]; m[0] unused.
    std::int64_t m[17] = {};

    SearchArchive() {
        auto& f = fixture;
        anna = f.addHandle({.address = "+14155550101", .normalized = "14155550101"});
        maria = f.addHandle({.address = "maria@example.com"});
        joanna = f.addHandle({.address = "+14155550199", .normalized = "14155550199"});
        percent = f.addHandle({.address = "100%club@example.com"});
        hundred = f.addHandle({.address = "100xclub@example.com"});
        f.addContact("14155550101", "Anna Berg");
        f.addContact("maria@example.com", "Maria Annan", 0, "email");
        f.addContact("14155550199", "Joanna Smith");

        family = f.addChat({.guid = "chat-family", .chatIdentifier = "family-id", .style = 43, .displayName = "Family",
                            .handleIDs = {anna, maria}});
        familyTwin = f.addChat({.guid = "chat-family-2", .chatIdentifier = "family-id", .style = 43});
        annaChat = f.addChat({.guid = "chat-anna", .chatIdentifier = "+14155550101", .handleIDs = {anna}});
        work = f.addChat({.guid = "chat-work", .chatIdentifier = "work-id", .style = 43, .displayName = "Work 50% off"});
        fifty = f.addChat({.guid = "chat-fifty", .chatIdentifier = "fifty-id", .style = 43, .displayName = "Work 50 off"});

        // 1: Anna in Family, iMessage.
        m[1] = f.addMessage({.guid = "m1", .chatID = family, .senderHandleID = anna, .date = day(1),
                             .text = u"Dinner at seven", .sender = "Anna Berg", .chatName = "Family"});
        // 2: me in Family, SMS.
        m[2] = f.addMessage({.guid = "m2", .chatID = family, .isFromMe = true, .service = "SMS", .date = day(2),
                             .text = u"ok see you at dinner", .chatName = "Family"});
        // 3: Anna in her own chat, a photo declared only by its type identifier (no stored copy).
        m[3] = f.addMessage({.guid = "m3", .chatID = annaChat, .senderHandleID = anna, .date = day(3),
                             .text = u"photo \uFFFC attached", .sender = "Anna Berg"});
        f.addAttachment({.guid = "a3", .messageID = m[3], .transferName = "IMG_1.HEIC", .uti = "public.heic",
                         .totalBytes = 2'000'000});
        // 4: my tapback in Anna's chat.
        m[4] = f.addMessage({.guid = "m4", .chatID = annaChat, .isFromMe = true, .date = day(4), .kind = "tapback",
                             .associatedGUID = "m3", .associatedType = 2000, .text = u"Loved \u201Cphoto attached\u201D"});
        // 5: Maria in the Family twin, RCS, a reply to 1.
        m[5] = f.addMessage({.guid = "m5", .chatID = familyTwin, .senderHandleID = maria, .service = "RCS",
                             .date = day(5), .replyToGUID = "m1", .text = u"Running late for dinner",
                             .sender = "Maria Annan"});
        // 6: Joanna, in no chat.
        m[6] = f.addMessage({.guid = "m6", .senderHandleID = joanna, .date = day(6), .text = u"unfiled note"});
        // 7: edited (two readable versions), from me in Work.
        m[7] = f.addMessage({.guid = "m7", .chatID = work, .isFromMe = true, .date = day(7), .text = u"first draft"});
        f.addVersion(m[7], u"second draft");
        // 8: unsent (text, then an empty latest version), from me in Work.
        m[8] = f.addMessage({.guid = "m8", .chatID = work, .isFromMe = true, .date = day(8), .text = u"oops wrong chat"});
        f.addVersion(m[8], u"", 0, "empty");
        // 9: a sticker attachment that is also a PNG: a sticker, never a photo.
        m[9] = f.addMessage({.guid = "m9", .chatID = work, .senderHandleID = percent, .date = day(9), .text = u""});
        f.addAttachment({.guid = "a9", .messageID = m[9], .uti = "public.png", .mimeType = "image/png",
                         .totalBytes = 40'000, .isSticker = true});
        // 10: declared a JPEG, but its stored copy was detected as a video.
        m[10] = f.addMessage({.guid = "m10", .chatID = fifty, .senderHandleID = hundred, .date = day(10),
                              .text = u"clip"});
        const std::int64_t a10 = f.addAttachment({.guid = "a10", .messageID = m[10], .uti = "public.jpeg",
                                                  .mimeType = "image/jpeg", .totalBytes = 5'000'000});
        f.addBlob(testsupport::fixtureDigest('a'), 5'000'000, "video");
        f.linkBlob(a10, testsupport::fixtureDigest('a'));
        f.addAttachmentState(a10, "verified");
        // 11: a hidden PDF, and a visible audio file with no type facts but its MIME type.
        m[11] = f.addMessage({.guid = "m11", .chatID = fifty, .senderHandleID = maria, .date = day(11),
                              .text = u"the contract"});
        f.addAttachment({.guid = "a11", .messageID = m[11], .uti = "com.adobe.pdf", .mimeType = "application/pdf",
                         .totalBytes = 9'000'000, .hidden = true});
        f.addAttachment({.guid = "a11b", .messageID = m[11], .mimeType = "AUDIO/MPEG", .totalBytes = 1'000'000});
        // 12: an attachment the latest run found missing.
        m[12] = f.addMessage({.guid = "m12", .chatID = annaChat, .senderHandleID = anna, .date = day(12),
                              .text = u"old video"});
        const std::int64_t a12 = f.addAttachment({.guid = "a12", .messageID = m[12], .uti = "public.movie",
                                                  .totalBytes = 3'000'000});
        f.addAttachmentState(a12, "missing");
        // 13: a link in its (only) version.
        m[13] = f.addMessage({.guid = "m13", .chatID = family, .senderHandleID = maria, .date = day(13),
                              .text = u"see https://example.com/menu"});
        f.connection().run("INSERT INTO message_link (message_version_id, ordinal, url, host) "
                           "SELECT id, 0, 'https://example.com/menu', 'example.com' FROM message_version "
                           "WHERE message_id = ?",
                           m[13]);
        // 14: no stored version at all.
        m[14] = f.addMessage({.guid = "m14", .chatID = family, .senderHandleID = anna, .date = day(14),
                              .withVersion = false});
        // 15: from the address with a percent sign; text folds to "strasse" and "cafe".
        m[15] = f.addMessage({.guid = "m15", .chatID = work, .senderHandleID = percent, .date = day(15),
                              .text = u"Stra\u00DFe Caf\u00E9 \uFF21\uFF22\uFF23"});
        // 16: a retracted message (the phone recorded the unsend), sticker kind.
        m[16] = f.addMessage({.guid = "m16", .chatID = work, .senderHandleID = hundred, .date = day(16),
                              .kind = "sticker", .dateRetracted = day(16) + 60, .text = u""});
        f.connection().run("INSERT INTO conversation_stats (chat_id, name, last_date, message_count, bytes_verified, "
                           "bytes_on_phone, missing_count) VALUES (?, 'Anna Berg', ?, 3, 0, 0, 1)",
                           annaChat, day(12));
    }
};

}  // namespace cobaltmere::search::testing
