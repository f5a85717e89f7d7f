/*
 * Checks the JSON form of an exported conversation in both directions. Messages built in memory,
 * or read from a fixture archive in the last test, go through document() to a Document value,
 * through jsonData() to text, and back through decode() or a plain JSON parse for comparison. The
 * helpers message(), attachment() and group() supply valid defaults, which a test adjusts where
 * its case differs. Unusable documents are expected to surface as DocumentError, a failing file
 * system as std::system_error.
 */
#include "Archive/Export/ExportDocument.h"
#include "Archive/Export/tests/ExportFixture.h"
#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>

namespace cobaltmere::archive {
namespace {

using nlohmann::json;
namespace Exporter = ConversationExporter;

// The adjustment runs after the defaults and before the message is built, so it can replace or
// clear any of them.
TranscriptMessage message(std::function<void(TranscriptMessage::Fields&)> adjust) {
    TranscriptMessage::Fields fields;
    fields.id = 7;
    fields.guid = "guid-7";
    fields.date = archiveDate(1'700'000'000.25);
    fields.service = "iMessage";
    // No contact name is given, so the tests expect this sender as the formatted number, (415)
    // 555-0100.
    fields.sender = Participant{3, "+14155550100", "iMessage", std::nullopt};
    adjust(fields);
    return TranscriptMessage(std::move(fields));
}

AttachmentInfo attachment(std::function<void(AttachmentInfo::Fields&)> adjust) {
    AttachmentInfo::Fields fields;
    fields.id = 11;
    // The folders are there to be dropped: the document is expected to name the file IMG_0001.HEIC
    // alone.
    fields.transferName = "a/b/IMG_0001.HEIC";
    fields.totalBytes = 900;
    fields.kind = "image";
    adjust(fields);
    return AttachmentInfo(std::move(fields));
}

// The three participants take the three ways to a display name: a phone number that gets
// formatted, an e-mail address kept as it is, and a contact name that wins over the number.
ConversationSummary group() {
    ConversationSummary summary;
    summary.id = 1;
    summary.chatIDs = {1};
    summary.name = "Trip";
    summary.isGroup = true;
    summary.services = {"iMessage", "SMS"};
    summary.participants = {Participant{3, "+14155550100", "iMessage", std::nullopt},
                            Participant{4, "bob@example.com", "iMessage", std::nullopt},
                            Participant{5, "+442071234567", "SMS", std::string("Cara")}};
    return summary;
}

// Every object of the tree, checked: keys sorted and no null anywhere.
void expectSortedWithoutNull(const json& value, const std::string& where) {
    // A fatal assertion leaves just the current call, so a null ends the walk of its own branch
    // while the callers go on with the siblings.
    ASSERT_FALSE(value.is_null()) << where;
    if (value.is_object()) {
        std::string previous;
        for (const auto& [key, member] : value.items()) {
            // The comparison is strict, so an empty key would fail as well, being equal to the
            // starting value.
            EXPECT_LT(previous, key) << where;
            previous = key;
            expectSortedWithoutNull(member, where + "." + key);
        }
    } else if (value.is_array()) {
        for (const json& element : value) expectSortedWithoutNull(element, where + "[]");
    }
}

// Order is taken from the raw text because nlohmann::json sorts object keys itself once parsed.
// Each key counts at its first occurrence, so the caller cuts the text to start at the messages.
std::vector<std::string> keysInTextOrder(const std::string& text, const std::vector<std::string>& keys) {
    std::vector<std::pair<std::size_t, std::string>> found;
    // The quotes and the colon keep a value that happens to equal the key from matching. An absent
    // key gives npos and sorts last.
    for (const std::string& key : keys) found.emplace_back(text.find("\"" + key + "\":"), key);
    std::sort(found.begin(), found.end());
    std::vector<std::string> ordered;
    for (const auto& [at, key] : found) ordered.push_back(key);
    return ordered;
}

TEST(ExportDocument, WritesEveryObjectWithSortedKeysAndNoNull) {
    const auto photo = attachment([](auto& a) {
        a.state = "archived_not_on_phone";
        a.sha256 = std::string(64, 'a');
        a.byteCount = 812;
        a.isVerified = true;
    });
    // A copy, so that the motion companion can be added while photo itself stays const.
    AttachmentInfo live = photo;
    live.companions.push_back({"Library/SMS/IMG_0001.MOV", "live_photo_motion", "verified", std::string(64, 'b'),
                               std::nullopt, "video"});
    const std::vector<TranscriptMessage> messages = {
        message([&](auto& m) {
            m.text = u"see https://example.com/a/b";
            // One attachment is hidden and the sticker sits in a list of its own; the checks below
            // expect the first to vanish and the second to join the attachments.
            m.attachments = {live, attachment([](auto& a) { a.isHidden = true; a.id = 12; })};
            m.stickers = {attachment([](auto& a) { a.id = 13; a.isSticker = true; a.transferName = "s.png"; })};
            m.tapbacks = {TapbackInfo{2000, "❤️", "Loved", std::nullopt, true, std::nullopt, archiveDate(5)}};
            m.replyTo = ReplyPreview{"target-guid", 4, std::nullopt, false, std::nullopt};
            m.effectName = "Slam";
        }),
        message([](auto& m) {
            m.id = 8;
            m.sender = std::nullopt;
            m.text = std::nullopt;
            m.isUnsent = true;
            // The same error number is set on a message from someone else and, below, on one of
            // ours; notDelivered must come out true for ours alone.
            m.error = 4;
        }),
        message([](auto& m) {
            m.id = 9;
            m.isFromMe = true;
            m.sender = std::nullopt;
            m.error = 4;
            m.isEdited = true;
            m.text = u"final";
        }),
    };
    Exporter::VersionMap versions;
    // The key is the id of the third message. The older version has no text and no capture date,
    // and the second phone record has no text, so each leaves something out of the JSON.
    versions[9] = MessageVersions{{MessageVersionInfo{90, 2, u"final", "ok", 1, std::nullopt, archiveDate(50)},
                                   MessageVersionInfo{89, 1, std::nullopt, "undecodable", 1, std::nullopt, std::nullopt}},
                                  {PhoneEditRecord{u"draft", std::nullopt}, PhoneEditRecord{std::nullopt, std::nullopt}}};

    const std::string text = Exporter::jsonData(Exporter::document(group(), messages, versions, archiveDate(1e9 + 0.5)));
    const json root = json::parse(text);

    expectSortedWithoutNull(root, "document");
    // This searches the whole text, values included, so no sample text or name here may contain
    // that word.
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_NE(text.find("https://example.com/a/b"), std::string::npos) << "slashes are written as they are";
    EXPECT_EQ(root["format"], "cobaltmere.conversation.v1");
    // Halves and quarters are exact in binary, so the dates can be compared with plain equality
    // after the trip through text.
    EXPECT_EQ(root["exportedAt"].get<double>(), 1e9 + 0.5);
    EXPECT_EQ(root["participants"][0], (json{{"address", "+14155550100"}, {"name", "(415) 555-0100"}}));
    EXPECT_EQ(root["participants"][1]["name"], "bob@example.com");
    EXPECT_EQ(root["participants"][2]["name"], "Cara");

    const json& first = root["messages"][0];
    EXPECT_EQ(first.size(), 19u) << "all 21 keys but the caption and the Recently Deleted date";
    EXPECT_EQ(first["date"].get<double>(), 1'700'000'000.25);
    EXPECT_EQ(first["from"], "(415) 555-0100");
    // Fatal on purpose: the checks below index into this array, and a const json must not be
    // indexed past its end.
    ASSERT_EQ(first["attachments"].size(), 2u) << "the hidden attachment is left out, the sticker follows";
    // The byte count of the stored copy, 812, takes precedence over the 900 in totalBytes. The
    // motion companion was given no count and is expected with 0.
    EXPECT_EQ(first["attachments"][0],
              (json{{"bytes", 812},
                    {"isSticker", false},
                    {"kind", "image"},
                    {"livePhotoMotion", {{"bytes", 0}, {"name", "IMG_0001.MOV"}, {"sha256", std::string(64, 'b')}}},
                    {"name", "IMG_0001.HEIC"},
                    {"note", "Archived. Not on the iPhone at the last backup."},
                    {"sha256", std::string(64, 'a')},
                    {"state", "archived_not_on_phone"}}));
    // No byte count was set here, so totalBytes supplies the 900. State, note and sha256 are
    // absent because the sticker has none.
    EXPECT_EQ(first["attachments"][1], (json{{"bytes", 900}, {"isSticker", true}, {"kind", "image"}, {"name", "s.png"}}));
    EXPECT_EQ(first["reactions"][0], (json{{"date", 5.0}, {"from", "You"}, {"glyph", "❤️"}, {"reaction", "Loved"}}));
    EXPECT_EQ(first["replyTo"], "target-guid");
    EXPECT_EQ(first["effect"], "Slam");
    // Lists without entries are written as empty arrays, not left out; decode() relies on that by
    // refusing a message without phoneEditHistory.
    EXPECT_EQ(first["versions"], json::array());
    EXPECT_EQ(first["phoneEditHistory"], json::array());

    const json& unsent = root["messages"][1];
    EXPECT_FALSE(unsent.contains("text"));
    EXPECT_EQ(unsent["from"], "Unknown sender");
    EXPECT_EQ(unsent["caption"], "Unknown sender unsent a message");
    EXPECT_EQ(unsent["notDelivered"], false) << "someone else's error is no delivery failure of ours";

    const json& mine = root["messages"][2];
    EXPECT_EQ(mine["from"], "You");
    EXPECT_EQ(mine["notDelivered"], true);
    // Versions keep the order they were given in, newest first. The undecodable one has neither
    // text nor capturedAt rather than nulls.
    EXPECT_EQ(mine["versions"], (json::parse(R"([{"bodyState":"ok","capturedAt":50.0,"seq":2,"text":"final"},
                                                  {"bodyState":"undecodable","seq":1}])")));
    // Braces around a single string make a one-element array in nlohmann::json. The phone record
    // without text adds no entry.
    EXPECT_EQ(mine["phoneEditHistory"], (json{"draft"}));

    // Keys in the written text follow the sorted order, "attachments" first and "versions" last.
    EXPECT_EQ(keysInTextOrder(text.substr(text.find("\"messages\"")), {"versions", "attachments", "id", "from"}),
              (std::vector<std::string>{"attachments", "from", "id", "versions"}));
}

// The system and tapback rows are marked unsent as well, yet must keep the caption of their kind;
// the unsent sentence is left to ordinary messages. A plain text message gets no caption at all.
TEST(ExportDocument, CaptionsFollowTheKindBeforeTheUnsentRule) {
    const struct {
        const char* kind;
        bool isUnsent;
        bool isFromMe;
        std::optional<std::string> caption;
    } cases[] = {
        {"system", true, false, "(415) 555-0100 joined"},
        {"tapback", true, false, "(415) 555-0100 reacted ❓ to a message not in the archive"},
        {"text", true, true, "You unsent a message"},
        {"text", true, false, "(415) 555-0100 unsent a message"},
        {"text", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto made = message([&](auto& m) {
            m.kind = c.kind;
            m.isUnsent = c.isUnsent;
            m.isFromMe = c.isFromMe;
            if (c.isFromMe) m.sender = std::nullopt;
            // The string_view makes this compare characters; two const char pointers would compare
            // addresses.
            if (std::string_view(c.kind) == "system") m.system = SystemEventInfo{1, 0, std::nullopt, std::nullopt};
        });
        const auto document = Exporter::document(group(), {made}, {}, archiveDate(0));
        EXPECT_EQ(document.messages.at(0).caption, c.caption) << c.kind;
    }
}

TEST(ExportDocument, DecodesWhatItWritesAndDocumentsOfLaterVersions) {
    auto messages = std::vector<TranscriptMessage>{
        message([](auto& m) {
            m.text = u"héllo \"quoted\"\nline";
            m.attachments = {attachment([](auto& a) { a.sha256 = std::string(64, 'c'); })};
        }),
    };
    // Both are set on the finished message rather than through its Fields, which is why the vector
    // is not const. Of the deleted part, the document keeps the index 2.
    messages[0].recentlyDeleted = RecentlyDeletedInfo{archiveDate(77.5), 1};
    messages[0].deletedParts = {DeletedPartInfo{2, std::nullopt, std::nullopt, std::nullopt, "ok"}};
    const Exporter::Document written = Exporter::document(group(), messages, {}, archiveDate(1234.5));
    EXPECT_EQ(Exporter::decode(Exporter::jsonData(written)), written);

    // A later version adds keys, changes the format's name and writes null for missing values.
    json later = json::parse(Exporter::jsonData(written));
    // The format name is read back as it stands: decode() must not refuse a name it does not know.
    later["format"] = "cobaltmere.conversation.v7";
    later["newTopLevel"] = {{"anything", 1}};
    // For an optional value null means the same as a missing key. A required one such as isGroup
    // is refused when null, as the next test shows.
    later["messages"][0]["text"] = nullptr;
    later["messages"][0]["mood"] = "cheerful";
    later["messages"][0]["attachments"][0]["thumbnail"] = "x";
    const Exporter::Document read = Exporter::decode(later.dump());
    EXPECT_EQ(read.format, "cobaltmere.conversation.v7");
    EXPECT_EQ(read.messages.at(0).text, std::nullopt);
    EXPECT_EQ(read.messages.at(0).recentlyDeleted, 77.5);
    EXPECT_EQ(read.messages.at(0).deletedParts, (std::vector<std::int64_t>{2}));
}

TEST(ExportDocument, RefusesDocumentsMissingRequiredKeysOrOfTheWrongTypes) {
    const json good = json::parse(Exporter::jsonData(Exporter::document(group(), {message([](auto&) {})}, {}, archiveDate(0))));
    // The large id is 2 to the power of 63, one above the greatest std::int64_t, so a bare
    // conversion would not keep its value. The services case holds a number where a string
    // belongs.
    const std::vector<std::function<void(json&)>> breakages = {
        [](json& d) { d.erase("messages"); },
        [](json& d) { d["isGroup"] = nullptr; },
        [](json& d) { d["messages"][0]["id"] = 1.5; },
        [](json& d) { d["messages"][0]["id"] = json::parse("9223372036854775808"); },
        [](json& d) { d["messages"][0]["edited"] = "yes"; },
        [](json& d) { d["messages"][0].erase("phoneEditHistory"); },
        [](json& d) { d["services"] = json{1}; },
        [](json& d) { d = json::array(); },
    };
    for (std::size_t index = 0; index < breakages.size(); ++index) {
        // A fresh copy for each case, so a refusal can come from one breakage alone.
        json broken = good;
        breakages[index](broken);
        EXPECT_THROW(Exporter::decode(broken.dump()), Exporter::DocumentError) << index;
    }
    // Text that breaks off must give the same error type as a well-formed document of the wrong
    // shape, not the JSON library's own exception.
    EXPECT_THROW(Exporter::decode("{\"format\": "), Exporter::DocumentError);
    // The unbroken document still decodes, which ties the refusals above to the breakages.
    EXPECT_EQ(Exporter::decode(good.dump()).messages.at(0).id, 7);
}

TEST(ExportDocument, RefusesToWriteADateThatIsNotFinite) {
    auto document = Exporter::document(group(), {}, {}, archiveDate(0));
    // JSON has no number for this, and nlohmann::json would write null in its place, which would
    // break the rule that a document holds no null.
    document.exportedAt = std::nan("");
    EXPECT_THROW(Exporter::jsonData(document), Exporter::DocumentError);
}

TEST(ExportDocument, WritesAConversationFromTheArchiveAndReplacesAnEarlierFile) {
    exporttests::ExportFixture fixture;
    fixture.text(u"one", 100);
    fixture.text(u"two", 200, true);
    ArchiveReader reader(fixture.archive.root());
    testsupport::TempDirectory out;
    const auto file = out / "Ann.json";
    testsupport::writeFile(file, "an older, longer file that must be replaced whole");
    // The fixture makes a single chat, so the first conversation is that one.
    ConversationSummary summary = reader.conversations(ConversationSort::name).at(0);

    // The return value is the number of messages written.
    EXPECT_EQ(Exporter::writeJSON(reader, summary, file, archiveDate(300)), 2);
    const Exporter::Document read = Exporter::decode(testsupport::readFile(file));
    ASSERT_EQ(read.messages.size(), 2u);
    EXPECT_EQ(read.messages[1].text, "two");
    EXPECT_EQ(read.messages[1].from, "You");

    // A folder that is gone: the error comes back and nothing is written.
    EXPECT_THROW(Exporter::writeJSON(reader, summary, out / "gone" / "x.json", archiveDate(0)), std::system_error);
    // The missing parent folder must not be created on the way to the error either.
    EXPECT_FALSE(std::filesystem::exists(out / "gone"));
}

}  // namespace
}  // namespace cobaltmere::archive
