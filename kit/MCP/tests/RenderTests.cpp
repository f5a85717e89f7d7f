/*
 * Checks the text cutter and the functions that turn archive records into the JSON and snippets
 * that tools return. Small builders supply a complete photo and a plain message; each table row
 * changes one thing in a fresh copy, renders it and looks at a single member. The tables separate
 * three outcomes: a member with a value, a member that is null, and a member that is not there at
 * all. A golden message then compares a whole rendered object, so an unexpected extra member fails
 * too.
 */
#include "MCP/MCPText.h"
#include "MCP/Render.h"

#include "MessageSource/UnicodeText.h"

#include <gtest/gtest.h>

#include <functional>

namespace cobaltmere::mcp {
namespace {

using archive::archiveDate;
using archive::AttachmentInfo;
using archive::CompanionInfo;
using archive::ConversationSummary;
using archive::Participant;
using archive::TranscriptMessage;

// Repeats a whole unit, which may be several code units long, so a text's length in characters is
// known without counting it.
std::u16string repeated(std::u16string_view unit, std::size_t times) {
    std::u16string text;
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
}

std::string utf8(std::u16string_view text) { return messagesource::toUTF8(text); }

// ---- Cuts at user-perceived characters -------------------------------------------------

TEST(MCPTextCut, CutsAfterTheCapOnlyAndNeverInsideACharacter) {
    struct Character {
        const char* name;
        std::u16string text;
    };
    // Each row is one character to a reader but takes between one and eight UTF-16 units: "a" is
    // 1, the flag 4, and the family 8 (three surrogate pairs and two joiners). A cutter that
    // counted units or code points would stop far too early on these.
    const Character characters[] = {
        {"ASCII letter", u"a"},
        {"family emoji joined by ZWJ", u"\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"flag", u"\U0001F1EB\U0001F1F7"},
        {"letter with two combining marks", u"e\u0301\u0323"},
        {"thumbs up with skin tone", u"\U0001F44D\U0001F3FD"},
    };
    struct Length {
        std::size_t characters;
        bool truncated;
    };
    // One below the cap, exactly at it and one above: a text that just fits must come back whole
    // and unflagged.
    const Length lengths[] = {{3'999, false}, {4'000, false}, {4'001, true}};
    for (const auto& character : characters) {
        for (const auto& length : lengths) {
            SCOPED_TRACE(std::string(character.name) + " × " + std::to_string(length.characters));
            const std::u16string text = repeated(character.text, length.characters);
            // The ellipsis comes on top of the cap: 4,001 characters become 4,000 plus the mark,
            // not 3,999 plus the mark.
            const std::string expected =
                length.truncated ? utf8(repeated(character.text, 4'000)) + "\u2026" : utf8(text);
            const MCPText::Cut fromUTF16 = MCPText::cut(text, 4'000);
            EXPECT_EQ(fromUTF16.text, expected);
            EXPECT_EQ(fromUTF16.truncated, length.truncated);
            const std::string asUTF8 = utf8(text);
            // The explicit string_view selects the UTF-8 overload, which must give the same text
            // and the same flag as the UTF-16 one.
            EXPECT_EQ(MCPText::cut(std::string_view(asUTF8), 4'000), fromUTF16);
        }
    }
}

TEST(MCPTextCut, MixedCharactersCountOneEach) {
    // Four characters: a flag, a letter with its mark, a ZWJ sequence and a plain letter.
    const std::u16string text = u"\U0001F1EF\U0001F1F5e\u0301\U0001F469\u200D\U0001F4BBz";
    // The text is 12 UTF-16 units long but has four characters, so a cap of 4 leaves it whole.
    EXPECT_EQ(MCPText::cut(text, 4), (MCPText::Cut{utf8(text), false}));
    EXPECT_EQ(MCPText::cut(text, 3), (MCPText::Cut{utf8(u"\U0001F1EF\U0001F1F5e\u0301\U0001F469\u200D\U0001F4BB\u2026"), true}));
    // A flag is two regional indicators; a cap of 1 has to keep both, since half a flag shows as a
    // stray letter.
    EXPECT_EQ(MCPText::cut(text, 1), (MCPText::Cut{utf8(u"\U0001F1EF\U0001F1F5\u2026"), true}));
    // Empty input gives empty text with no ellipsis and no flag.
    EXPECT_EQ(MCPText::cut(std::u16string_view(), 5), (MCPText::Cut{"", false}));
}

// ---- Shapes: one row per member, absent against null ---------------------------------

const Participant kSam{.handleID = 7, .address = "+14155550123", .service = "iMessage", .contactName = "Sam Rivera"};
// Without a contact name the address is formatted for display, while the raw address is still
// given in its own member.
const Participant kUnnamed{.handleID = 8, .address = "+14155550199", .service = "SMS", .contactName = std::nullopt};

// The stored size (900) and the declared size (1,000) differ on purpose, so a test can tell which
// one was rendered. isVerified is not set here, yet the unchanged photo renders as verified; it is
// a separate field, so cases that change the state afterwards and depend on it set it themselves.
AttachmentInfo photo(std::int64_t id) {
    return AttachmentInfo({.id = id,
                           .guid = "att-guid-" + std::to_string(id),
                           .messageID = 42,
                           .transferName = "IMG_0001.HEIC",
                           .mimeType = "image/heic",
                           .totalBytes = 1'000,
                           .state = "verified",
                           .sha256 = std::string(64, 'a'),
                           .byteCount = 900,
                           .kind = "image"});
}

// The baseline for the message tables: received from a known sender, readable, and with no edit,
// reply, reaction or attachment. Its date is 2024-06-15 18:04:05 UTC.
TranscriptMessage plainMessage() {
    return TranscriptMessage({.id = 42,
                              .chatID = 3,
                              .date = archiveDate(1'718'474'645),
                              .sender = kSam,
                              .service = "iMessage",
                              .kind = "text",
                              .bodyState = "ok",
                              .text = u"Dinner at eight?"});
}

// nullopt: the member must be absent.
using Expected = std::optional<JSONValue>;

// An expected JSONValue() means the member is there and holds null, which is not the same as
// absent. The encoded shape goes into the failure text so that a wrong member can be seen in
// context.
void expectMember(const JSONValue& shape, std::string_view member, const Expected& expected) {
    const JSONValue* found = shape.member(member);
    if (!expected) {
        EXPECT_EQ(found, nullptr) << member << " should be absent in " << shape.encoded(true);
    } else {
        // The assertion returns from this helper before the pointer is dereferenced. It does not
        // stop the calling test, so the remaining rows still run.
        ASSERT_NE(found, nullptr) << member << " should be present in " << shape.encoded(true);
        EXPECT_EQ(*found, *expected) << member;
    }
}

TEST(Render, PersonNamesTheContactOrShowsTheAddress) {
    struct Case {
        Participant participant;
        JSONValue expected;
    };
    // An empty contact name is kept as it is: it counts as a name and does not fall back to the
    // address. An e-mail address is shown unformatted.
    const Case cases[] = {
        {kSam, JSONValue::object({{"name", "Sam Rivera"}, {"shown_as", "Sam Rivera"}, {"address", "+14155550123"}})},
        {kUnnamed, JSONValue::object({{"name", nullptr}, {"shown_as", "(415) 555-0199"}, {"address", "+14155550199"}})},
        {{.handleID = 9, .address = "sam@example.com"},
         JSONValue::object({{"name", nullptr}, {"shown_as", "sam@example.com"}, {"address", "sam@example.com"}})},
        {{.handleID = 10, .address = "+14155550100", .contactName = ""},
         JSONValue::object({{"name", ""}, {"shown_as", ""}, {"address", "+14155550100"}})},
    };
    for (const auto& c : cases) EXPECT_EQ(Render::person(c.participant), c.expected) << c.participant.address;
}

TEST(Render, ConversationWritesOptionalMembersOnlyWhereTheyApply) {
    // Verified bytes (4,096) and bytes on the phone (8,192) differ so that the row on archived
    // bytes can tell them apart. The preview and the second chat id are filled in so their absence
    // from the output means something.
    ConversationSummary group{.id = 5,
                              .chatIDs = {5, 9},
                              .isGroup = true,
                              .name = "Climbing",
                              .formerNames = {"Boulder crew"},
                              .services = {"iMessage", "SMS"},
                              .participants = {kSam, kUnnamed},
                              .lastDate = archiveDate(1'718'474'645),
                              .preview = "never shown",
                              .messageCount = 12,
                              .bytesVerified = 4'096,
                              .bytesOnPhone = 8'192,
                              .missingCount = 2};
    // Id -1 marks the pseudo-conversation for messages without one. It has no last date and no
    // former names, which gives the null and absent rows their subject.
    ConversationSummary unfiled{.id = -1, .chatIDs = {-1}, .isGroup = true, .name = "Not in a conversation"};
    struct Case {
        const char* name;
        // A reference, not a copy: the two summaries above must outlive the table.
        const ConversationSummary& summary;
        const char* member;
        Expected expected;
    };
    // An unknown date is written as null, because a conversation is expected to have that member,
    // whereas former names and the note are left out where there are none.
    const Case cases[] = {
        {"id", group, "id", JSONValue(5)},
        {"group", group, "is_group", JSONValue(true)},
        {"services in order", group, "services", JSONValue::array({"iMessage", "SMS"})},
        {"dated", group, "last_message_date", JSONValue("2024-06-15T18:04:05.000Z")},
        {"undated", unfiled, "last_message_date", JSONValue()},
        {"count", group, "message_count", JSONValue(12)},
        {"missing", group, "attachments_missing", JSONValue(2)},
        {"verified bytes, not the phone's", group, "archived_attachment_bytes", JSONValue(4'096)},
        {"former names", group, "former_names", JSONValue::array({"Boulder crew"})},
        {"no former names: absent, not empty", unfiled, "former_names", std::nullopt},
        {"note of the pseudo-conversation", unfiled, "note", JSONValue("Messages the phone joined to no conversation.")},
        {"no note elsewhere", group, "note", std::nullopt},
        {"no preview", group, "preview", std::nullopt},
        {"no chat ids", group, "chat_ids", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectMember(Render::conversation(c.summary), c.member, c.expected);
    }
    // The header is compared as a whole object, so adding a fifth member to it fails here.
    EXPECT_EQ(Render::conversationHeader(group),
              JSONValue::object({{"id", 5},
                                 {"name", "Climbing"},
                                 {"is_group", true},
                                 {"participants", JSONValue::array({Render::person(kSam), Render::person(kUnnamed)})}}));
}

TEST(Render, AttachmentMembersFollowStateAndVerification) {
    struct Case {
        const char* name;
        // Applied to a fresh photo just before rendering; an empty function tests the photo
        // unchanged.
        std::function<void(AttachmentInfo&)> change;
        const char* member;
        Expected expected;
    };
    // Fallbacks are tested by removing the preferred value: without a transfer name the guid is
    // used, and without a stored size of 900 the declared 1,000 is. A missing MIME type or state
    // is written as null, while the digest and the Live Photo flag are left out when they do not
    // apply.
    const Case cases[] = {
        {"transfer name", [](AttachmentInfo&) {}, "file_name", JSONValue("IMG_0001.HEIC")},
        {"no transfer name gives the guid", [](AttachmentInfo& a) { a.transferName.reset(); }, "file_name",
         JSONValue("att-guid-1")},
        {"stored size first", [](AttachmentInfo&) {}, "bytes", JSONValue(900)},
        {"declared size without a stored one", [](AttachmentInfo& a) { a.byteCount.reset(); }, "bytes", JSONValue(1'000)},
        {"no MIME type", [](AttachmentInfo& a) { a.mimeType.reset(); }, "mime_type", JSONValue()},
        {"no state", [](AttachmentInfo& a) { a.state.reset(); }, "state", JSONValue()},
        {"verified", [](AttachmentInfo&) {}, "verified", JSONValue(true)},
        {"verified carries the digest", [](AttachmentInfo&) {}, "sha256", JSONValue(std::string(64, 'a'))},
        {"unverified never carries a digest",
         [](AttachmentInfo& a) {
             // The digest stays in the record and only the verification changes, so the row proves
             // that rendering withholds it.
             a.state = "hash_mismatch";
             a.isVerified = false;
         },
         "sha256", std::nullopt},
        {"missing",
         [](AttachmentInfo& a) {
             // Exactly "missing" sets the flag; the rows after this one show that "Missing" and no
             // state at all both give false.
             a.state = "missing";
             a.isVerified = false;
         },
         "missing_from_backup", JSONValue(true)},
        {"Missing with a capital is another word", [](AttachmentInfo& a) { a.state = "Missing"; }, "missing_from_backup",
         JSONValue(false)},
        {"no state is not missing", [](AttachmentInfo& a) { a.state.reset(); }, "missing_from_backup", JSONValue(false)},
        {"not a Live Photo: absent", [](AttachmentInfo&) {}, "live_photo", std::nullopt},
        {"Live Photo",
         [](AttachmentInfo& a) { a.companions.push_back(CompanionInfo{.name = "IMG_0001.MOV", .role = "live_photo_motion"}); },
         "live_photo", JSONValue(true)},
        {"other companions are no Live Photo",
         [](AttachmentInfo& a) { a.companions.push_back(CompanionInfo{.name = "x.pvt", .role = "pvt"}); }, "live_photo",
         std::nullopt},
        {"no uti", [](AttachmentInfo&) {}, "uti", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new photo for each row keeps one row's change from leaking into the next.
        AttachmentInfo attachment = photo(1);
        c.change(attachment);
        expectMember(Render::attachment(attachment), c.member, c.expected);
    }
}

TEST(Render, MessageMembersAreAbsentUnlessTheyApply) {
    // One flag more than the cap of 4,000 passed to the renderer below, so exactly one character
    // is lost.
    const std::u16string longText = repeated(u"\U0001F1EB\U0001F1F7", 4'001);
    // One letter over the reply quote's limit of 160, each made of a base and a combining mark, so
    // the cut has to count characters and not units.
    const std::u16string quote161 = repeated(u"e\u0301", 161);
    struct Case {
        const char* name;
        std::function<void(TranscriptMessage&)> change;
        const char* member;
        Expected expected;
    };
    // Sender and text are written even when unknown, as null, and an empty text stays "" so the
    // two can be told apart. Members for special states are left out of a plain message. The
    // tables capture the long strings above by reference, which holds because they live as long as
    // the rows.
    const Case cases[] = {
        {"sender", [](TranscriptMessage&) {}, "from", Render::person(kSam)},
        {"owner even with a sender", [](TranscriptMessage& m) { m.isFromMe = true; }, "from", JSONValue("me")},
        {"no known sender", [](TranscriptMessage& m) { m.sender.reset(); }, "from", JSONValue()},
        {"text", [](TranscriptMessage&) {}, "text", JSONValue("Dinner at eight?")},
        {"no text: null", [](TranscriptMessage& m) { m.text.reset(); }, "text", JSONValue()},
        {"empty text", [](TranscriptMessage& m) { m.text = u""; }, "text", JSONValue("")},
        {"uncut: no flag", [](TranscriptMessage&) {}, "text_truncated", std::nullopt},
        {"cut text", [&](TranscriptMessage& m) { m.text = longText; }, "text",
         JSONValue(utf8(repeated(u"\U0001F1EB\U0001F1F7", 4'000)) + "\u2026")},
        {"cut: flag", [&](TranscriptMessage& m) { m.text = longText; }, "text_truncated", JSONValue(true)},
        {"body ok: absent", [](TranscriptMessage&) {}, "body_state", std::nullopt},
        {"undecodable body",
         [](TranscriptMessage& m) {
             // The text is dropped too, giving a message whose body could not be read and that has
             // nothing else to show for it.
             m.bodyState = "undecodable";
             m.text.reset();
         },
         "body_state", JSONValue("undecodable")},
        {"unedited: no edited", [](TranscriptMessage&) {}, "edited", std::nullopt},
        {"unedited: no versions", [](TranscriptMessage&) {}, "versions", std::nullopt},
        {"edited", [](TranscriptMessage& m) { m.isEdited = true; }, "edited", JSONValue(true)},
        {"edited: version count",
         [](TranscriptMessage& m) {
             // The flag and the count are separate fields; the count is rendered here as given, 3.
             m.isEdited = true;
             m.versionCount = 3;
         },
         "versions", JSONValue(3)},
        {"not unsent: absent", [](TranscriptMessage&) {}, "unsent_at", std::nullopt},
        {"unsent without a date",
         [](TranscriptMessage& m) {
             // An unsent message whose time is unknown still has the member, with null, so a
             // client can tell it from one that was not unsent.
             m.isUnsent = true;
             m.text.reset();
         },
         "unsent_at", JSONValue()},
        {"unsent with a date",
         [](TranscriptMessage& m) {
             // 55 seconds after the message's own date, hence 18:05:00.
             m.isUnsent = true;
             m.dateRetracted = archiveDate(1'718'474'700);
         },
         "unsent_at", JSONValue("2024-06-15T18:05:00.000Z")},
        {"no reply: absent", [](TranscriptMessage&) {}, "reply_to", std::nullopt},
        {"reply to a message not held",
         [](TranscriptMessage& m) { m.replyTo = archive::ReplyPreview{.guid = "g"}; }, "reply_to",
         JSONValue::object({{"message_id", nullptr}, {"from", nullptr}, {"text", nullptr}})},
        {"reply quote cut at 160",
         [&](TranscriptMessage& m) {
             // The quote has a limit of its own, 160 characters, which does not follow the 4,000
             // passed for the message text.
             m.replyTo = archive::ReplyPreview{.guid = "g", .messageID = 40, .senderName = "Sam", .snippet = quote161};
         },
         "reply_to",
         JSONValue::object({{"message_id", 40}, {"from", "Sam"}, {"text", utf8(repeated(u"e\u0301", 160)) + "\u2026"}})},
        {"reply to the owner",
         [](TranscriptMessage& m) { m.replyTo = archive::ReplyPreview{.guid = "g", .isFromMe = true, .snippet = u"ok"}; },
         "reply_to", JSONValue::object({{"message_id", nullptr}, {"from", "me"}, {"text", "ok"}})},
        {"no reactions: absent", [](TranscriptMessage&) {}, "reactions", std::nullopt},
        {"reaction without a sender",
         [](TranscriptMessage& m) { m.tapbacks.push_back({.type = 2001, .glyph = "\U0001F44D", .name = "Liked"}); },
         "reactions", JSONValue::array({JSONValue::object({{"reaction", "Liked"}, {"emoji", "\U0001F44D"}, {"from", nullptr}})})},
        {"only a hidden attachment: absent",
         [](TranscriptMessage& m) {
             // Hidden attachments are filtered out, and when none is left the member disappears
             // instead of becoming an empty array.
             m.attachments.push_back(photo(1));
             m.attachments.back().isHidden = true;
         },
         "attachments", std::nullopt},
        {"attachment before sticker",
         [](TranscriptMessage& m) {
             // The sticker is added first, yet the attachment must come first in the output: both
             // lists end up in one array, ordinary attachments ahead of stickers.
             m.stickers.push_back(photo(2));
             m.attachments.push_back(photo(1));
         },
         "attachments", JSONValue::array({Render::attachment(photo(1)), Render::attachment(photo(2))})},
        {"no effect", [](TranscriptMessage&) {}, "effect", std::nullopt},
        {"no app", [](TranscriptMessage&) {}, "app", std::nullopt},
        {"no event", [](TranscriptMessage&) {}, "event", std::nullopt},
        {"event without title or person",
         [](TranscriptMessage& m) { m.system = archive::SystemEventInfo{.itemType = 1, .groupActionType = 0}; },
         "event", JSONValue::object({{"item_type", 1}, {"group_title", nullptr}, {"other", nullptr}})},
        {"not recently deleted", [](TranscriptMessage&) {}, "recently_deleted_on_phone", std::nullopt},
        {"recently deleted without a date",
         [](TranscriptMessage& m) { m.recentlyDeleted = archive::RecentlyDeletedInfo{}; }, "recently_deleted_on_phone",
         JSONValue::object({{"deleted_at", nullptr}})},
        {"no guid", [](TranscriptMessage&) {}, "guid", std::nullopt},
        {"no chat id", [](TranscriptMessage&) {}, "chat_id", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so the changes do not add up.
        TranscriptMessage message = plainMessage();
        c.change(message);
        expectMember(Render::message(message, 4'000), c.member, c.expected);
    }
}

TEST(Render, GoldenMessageCarryingEveryMember) {
    TranscriptMessage message = plainMessage();
    // The renderer is called with a cap of 9 below, and "Dinner at" is exactly nine characters,
    // which gives "Dinner at…" and the truncation flag.
    message.text = u"Dinner at eight? \U0001F37D\uFE0F";
    // The states set from here on need not make sense together; they are combined so that many
    // optional members appear in one output.
    message.bodyState = "undecodable";
    message.isEdited = true;
    message.versionCount = 3;
    message.isUnsent = true;
    message.dateRetracted = archiveDate(1'718'474'700);
    // At 13 characters the quote is longer than the cap of 9 but comes out whole, because that cap
    // applies to the message text and not to the quote.
    message.replyTo = archive::ReplyPreview{.guid = "g40", .messageID = 40, .senderName = "Sam Rivera", .snippet = u"Free tonight?"};
    // The first reaction is the owner's and renders as "me"; the second has a sender without a
    // contact name and renders as a full person.
    message.tapbacks = {{.type = 2000, .glyph = "\u2764\uFE0F", .name = "Loved", .isFromMe = true},
                        {.type = 2003, .glyph = "\U0001F602", .name = "Laughed at", .sender = kUnnamed}};
    AttachmentInfo live = photo(1);
    live.companions.push_back(CompanionInfo{.name = "IMG_0001.MOV", .role = "live_photo_motion", .state = "verified"});
    // Photo 2 must leave no trace in the golden text, although a visible attachment and a sticker
    // stand beside it.
    AttachmentInfo hidden = photo(2);
    hidden.isHidden = true;
    // With no transfer name, MIME type or stored size, the sticker shows the fallbacks: the guid
    // as file name, null for the type and the declared 120 bytes. Its message id, 43, is its own
    // and not the 42 of the message that shows it.
    AttachmentInfo sticker({.id = 3, .guid = "sticker-3", .messageID = 43, .totalBytes = 120, .isSticker = true,
                            .state = "missing", .kind = "image"});
    message.attachments = {live, hidden};
    message.stickers = {sticker};
    message.effectName = "Happy Birthday";
    message.appName = "GamePigeon";
    message.system = archive::SystemEventInfo{.itemType = 1, .groupActionType = 0, .groupTitle = "Climbing", .other = kUnnamed};
    // The deletion date is rendered; the import id is set but has no place in the output.
    message.recentlyDeleted = archive::RecentlyDeletedInfo{.deleteDate = archiveDate(1'718'560'000), .lastSeenImportID = 2};

    // Members are in alphabetical order at every level and indented by two spaces, so the
    // comparison is byte for byte. When a member is added to the renderer, insert it at its sorted
    // position here.
    const std::string golden = R"({
  "app": "GamePigeon",
  "attachments": [
    {
      "bytes": 900,
      "file_name": "IMG_0001.HEIC",
      "id": 1,
      "kind": "image",
      "live_photo": true,
      "message_id": 42,
      "mime_type": "image/heic",
      "missing_from_backup": false,
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "state": "verified",
      "verified": true
    },
    {
      "bytes": 120,
      "file_name": "sticker-3",
      "id": 3,
      "kind": "image",
      "message_id": 43,
      "mime_type": null,
      "missing_from_backup": true,
      "state": "missing",
      "verified": false
    }
  ],
  "body_state": "undecodable",
  "date": "2024-06-15T18:04:05.000Z",
  "edited": true,
  "effect": "Happy Birthday",
  "event": {
    "group_title": "Climbing",
    "item_type": 1,
    "other": {
      "address": "+14155550199",
      "name": null,
      "shown_as": "(415) 555-0199"
    }
  },
  "from": {
    "address": "+14155550123",
    "name": "Sam Rivera",
    "shown_as": "Sam Rivera"
  },
  "id": 42,
  "kind": "text",
  "reactions": [
    {
      "emoji": "❤️",
      "from": "me",
      "reaction": "Loved"
    },
    {
      "emoji": "😂",
      "from": {
        "address": "+14155550199",
        "name": null,
        "shown_as": "(415) 555-0199"
      },
      "reaction": "Laughed at"
    }
  ],
  "recently_deleted_on_phone": {
    "deleted_at": "2024-06-16T17:46:40.000Z"
  },
  "reply_to": {
    "from": "Sam Rivera",
    "message_id": 40,
    "text": "Free tonight?"
  },
  "service": "iMessage",
  "text": "Dinner at…",
  "text_truncated": true,
  "unsent": true,
  "unsent_at": "2024-06-15T18:05:00.000Z",
  "versions": 3
})";
    // Passing true asks for the indented form; the other tests in this suite compare values and do
    // not depend on layout.
    EXPECT_EQ(Render::message(message, 9).encoded(true), golden);
}

TEST(Render, SnippetPrefersTheMarkedExcerptAndCutsIt) {
    search::SearchHit hit;
    // Whitespace on both sides, line breaks included, is there to be trimmed off.
    hit.text = u"  \n dinner at eight  \t";
    // With false nothing is returned even though the hit has text, so the flag alone can withhold
    // a snippet.
    EXPECT_EQ(Render::snippet(hit, false), std::nullopt);
    EXPECT_EQ(Render::snippet(hit, true), "dinner at eight");
    hit.text = u" \n ";
    // Text that is blank after trimming gives no snippet at all, not an empty string.
    EXPECT_EQ(Render::snippet(hit, true), std::nullopt);
    // 121 thumbs with skin tones are one over the snippet limit of 120, so one whole emoji goes
    // and an ellipsis takes its place.
    hit.text = repeated(u"\U0001F44D\U0001F3FD", 121);
    EXPECT_EQ(Render::snippet(hit, true), utf8(repeated(u"\U0001F44D\U0001F3FD", 120)) + "\u2026");
    // Exactly 120 characters fit and get no ellipsis.
    hit.text = repeated(u"x", 120);
    EXPECT_EQ(Render::snippet(hit, true), utf8(repeated(u"x", 120)));
}

}  // namespace
}  // namespace cobaltmere::mcp
