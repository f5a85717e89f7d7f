/*
 * Checks that the text dump of an archive depends on the history it holds, not on row ids or on
 * the order rows were written. One helper writes the same small history into a fixture archive
 * forwards or backwards, and the tests compare whole dumps or single sections cut out by heading.
 * Other tests pin how each kind of value is rendered, what an empty archive gives, that one added
 * version changes the dump, and that a database error reaches the caller.
 */
#include "Archive/CanonicalDump.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace cobaltmere::archive {
namespace {

using sqlitekit::SQLiteValue;
using testsupport::FixtureArchive;
using testsupport::fixtureDigest;

// Compared as a whole, so adding, renaming or reordering a section of the dump means changing this
// text too. A section without rows still prints its heading.
const char* const kEmptyDump =
    "## handles\n## chats\n## messages\n## versions\n## parts\n## links\n## attachments\n## recently deleted\n"
    "## deleted parts\n## companions\n## blob links\n## blobs\n## contacts\n## problems\n"
    "## latest completed sightings\n";

TEST(CanonicalDump, OfAnEmptyArchiveIsTheFifteenHeadings) {
    FixtureArchive fixture;
    EXPECT_EQ(CanonicalDump::make(fixture.connection()), kEmptyDump);
}

TEST(CanonicalDump, RendersEachKindOfValue) {
    const auto bytes = [](std::string_view text) { return SQLiteValue::blob(sqlitekit::Bytes(text.begin(), text.end())); };
    struct Case {
        SQLiteValue value;
        std::string expected;
    };
    // Null is a bare sign while empty text is a pair of quotes, so the two stay distinct. Reals
    // get six decimals, and -0.0000004 rounds to zero but keeps its minus. The lowest integer is
    // written as a subtraction because its magnitude does not fit a signed 64-bit literal. The
    // text holding a zero byte needs its explicit length of 9, or it would end at that byte. Valid
    // UTF-8 passes through, while the stray FF byte becomes U+FFFD.
    const Case cases[] = {
        {SQLiteValue::integer(43), "43"},
        {SQLiteValue::integer(-9'223'372'036'854'775'807 - 1), "-9223372036854775808"},
        {SQLiteValue::real(1.5), "1.500000"},
        {SQLiteValue::real(-0.0000004), "-0.000000"},
        {SQLiteValue::real(1'700'000'000.1234567), "1700000000.123457"},
        {SQLiteValue::null(), "\u2205"},
        {SQLiteValue::text(""), "\"\""},
        {SQLiteValue::text("say \"hi\""), "\"say \\\"hi\\\"\""},
        {SQLiteValue::text("it's a\\b"), "\"it\\'s a\\\\b\""},
        {SQLiteValue::text(std::string("a\nb\rc\td\0e", 9)), "\"a\\nb\\rc\\td\\0e\""},
        {SQLiteValue::text("bell\x07 del\x7f"), "\"bell\\u{7} del\\u{7f}\""},
        {SQLiteValue::text("caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {SQLiteValue::text("bad \xFF byte"), "\"bad \xEF\xBF\xBD byte\""},
        // FNV-1a 64 test vectors: no bytes is the offset basis itself.
        {bytes(""), "blob:0:cbf29ce484222325"},
        {bytes("a"), "blob:1:af63dc4c8601ec8c"},
        {bytes("foobar"), "blob:6:85944171f73967e8"},
    };
    for (const Case& testCase : cases) EXPECT_EQ(CanonicalDump::render(testCase.value), testCase.expected);
}

// The same history written in two orders: rows of one kind in reverse, so every row id differs.
void fill(FixtureArchive& fixture, bool reversed) {
    // The steps of one call must not depend on each other, since they may run in either order.
    // Each call finishes before the next begins, so later calls can use ids stored by earlier
    // ones.
    const auto inOrder = [reversed](std::vector<std::function<void()>> steps) {
        if (reversed) std::reverse(steps.begin(), steps.end());
        for (auto& step : steps) step();
    };
    // Both runs are created in the same order for either direction, so only the rows below change
    // places.
    const std::int64_t firstRun = fixture.defaultImportID();
    const std::int64_t secondRun = fixture.addImportRun();
    // Looking up a name not yet stored would quietly yield 0 instead of failing, so an id must be
    // stored before a step reads it.
    std::map<std::string, std::int64_t> ids;
    inOrder({[&] { ids["ann"] = fixture.addHandle({.address = "+14155550100", .normalized = "14155550100"}); },
             [&] { ids["bob"] = fixture.addHandle({.address = "bob@example.com"}); },
             [&] { ids["cy"] = fixture.addHandle({.address = "cy@example.com", .service = "SMS"}); }});
    inOrder({[&] { ids["group"] = fixture.addChat({.guid = "chat-group", .style = 43, .displayName = "Trip"}); },
             [&] { ids["one"] = fixture.addChat({.guid = "chat-one"}); }});
    inOrder({[&] { fixture.addChatMember(ids["group"], ids["ann"]); },
             [&] { fixture.addChatMember(ids["group"], ids["bob"]); },
             [&] { fixture.addChatMember(ids["one"], ids["cy"]); }});
    inOrder({[&] {
                 ids["m1"] = fixture.addMessage({.guid = "m1", .chatID = ids["group"], .senderHandleID = ids["ann"],
                                                 .date = 100.25, .text = u"hello \"all\"", .importID = firstRun});
             },
             [&] {
                 ids["m2"] = fixture.addMessage(
                     {.guid = "m2", .chatID = ids["one"], .isFromMe = true, .text = u"draft", .importID = firstRun});
                 // Stays in the same step as its message because it needs the id just stored.
                 fixture.addVersion(ids["m2"], u"final", secondRun);
             },
             [&] {
                 // Refers to m1 by GUID, not row id, so this step can run before m1 exists, as it
                 // does in reverse.
                 ids["m3"] = fixture.addMessage({.guid = "m3", .date = 50, .kind = "tapback", .associatedGUID = "m1",
                                                 .associatedType = 2000, .text = std::nullopt, .bodyState = "empty",
                                                 .importID = secondRun});
             }});
    fixture.addBlob(fixtureDigest('e'), 12, "image", firstRun);
    inOrder({[&] {
                 const std::int64_t a = fixture.addAttachment(
                     {.guid = "a1", .messageID = ids["m1"], .transferName = "x.jpg", .totalBytes = 12});
                 fixture.linkBlob(a, fixtureDigest('e'), firstRun);
                 fixture.addAttachmentState(a, "verified", firstRun);
                 // Verified in the first run and missing in the second, with its blob linked: the
                 // dump is expected to call this archived_not_on_phone.
                 fixture.addAttachmentState(a, "missing", secondRun);
             },
             [&] {
                 const std::int64_t a = fixture.addAttachment({.guid = "a2", .messageID = ids["m2"], .totalBytes = 5});
                 fixture.addAttachmentState(a, "copy_failed", secondRun, std::string("disk full"));
             }});
    // Ann is recorded under both runs, yet the contacts section is expected to list her once.
    inOrder({[&] { fixture.addContact("14155550100", "Ann", firstRun); },
             [&] { fixture.addContact("14155550100", "Ann", secondRun); },
             [&] { fixture.addContact("bob@example.com", "Bob", secondRun, "email"); }});
}

TEST(CanonicalDump, IsTheSameForOneHistoryWrittenInTwoOrders) {
    FixtureArchive forward;
    FixtureArchive backward;
    fill(forward, false);
    fill(backward, true);
    // Without differing row ids, equal dumps would prove nothing about independence from write
    // order.
    ASSERT_NE(forward.connection().scalarInt("SELECT id FROM message WHERE guid = 'm1'"),
              backward.connection().scalarInt("SELECT id FROM message WHERE guid = 'm1'"));
    const std::string dump = CanonicalDump::make(forward.connection());
    EXPECT_EQ(CanonicalDump::make(backward.connection()), dump);

    // The 4 covers the "## " before the name and the newline after it, so for "chats" the rows
    // start 9 characters past the heading's start. The name must be an existing heading. For the
    // last section no further heading is found, and substr stops at the end of the dump.
    const auto section = [&](const std::string& name) {
        const std::size_t start = dump.find("## " + name + "\n") + name.size() + 4;
        return dump.substr(start, dump.find("## ", start) - start);
    };
    EXPECT_EQ(section("chats"),
              "\"chat-group\" | \"chat-group\" | \"iMessage\" | 43 | \"Trip\" | \u2205 | "
              "\"+14155550100/iMessage,bob@example.com/iMessage\"\n"
              "\"chat-one\" | \"chat-one\" | \"iMessage\" | 45 | \u2205 | \u2205 | \"cy@example.com/SMS\"\n");
    EXPECT_EQ(section("blob links"), "\"a1\" | \"" + fixtureDigest('e') + "\"\n");
    EXPECT_EQ(section("contacts"),
              "\"14155550100\" | \"Ann\" | \"phone\"\n\"bob@example.com\" | \"Bob\" | \"email\"\n");
    EXPECT_NE(section("versions").find("\"m2\" | 1 | \"ok\" | \"final\""), std::string::npos);
    EXPECT_NE(section("attachments").find("\"archived_not_on_phone\" | \"" + fixtureDigest('e') + "\" | 1"),
              std::string::npos);
    EXPECT_EQ(section("latest completed sightings"), "\"m3\"\n");
}

TEST(CanonicalDump, TellsApartArchivesThatDifferInOneValue) {
    FixtureArchive first;
    FixtureArchive second;
    fill(first, false);
    fill(second, false);
    // Both archives were filled in the same order, so this extra version is the only difference
    // between them.
    second.addVersion(*second.connection().scalarInt("SELECT id FROM message WHERE guid = 'm1'"), u"hello all");
    EXPECT_NE(CanonicalDump::make(first.connection()), CanonicalDump::make(second.connection()));
}

TEST(CanonicalDump, PassesTheStatementErrorOn) {
    // A fresh in-memory database has no tables, so the dump's queries cannot succeed.
    sqlitekit::Connection empty(":memory:",
                                sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWriteCreate, false, false, 1000));
    EXPECT_THROW(CanonicalDump::make(empty), sqlitekit::SQLiteError);
}

}  // namespace
}  // namespace cobaltmere::archive
