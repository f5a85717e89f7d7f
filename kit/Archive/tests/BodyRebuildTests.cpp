/*
 * Checks that rebuildBodies decodes stored undecodable bodies again and appends a readable version
 * without altering the old one. The tests seed an archive, mostly through addUndecodable, run the
 * pass and read the tables back over the fixture's own connection. Versions, parts, links,
 * full-text rows and the maintenance run must agree with the returned counts. Where nothing may
 * change, a CanonicalDump and the full-text document count are taken before the pass and compared
 * afterwards. The last tests cover a read-only archive and the JSON form of the result.
 */
#include "Archive/BodyRebuild.h"
#include "Archive/CanonicalDump.h"
#include "MessageSource/Body/TypedstreamDecoder.h"
#include "MessageSource/UnicodeText.h"
#include "RawSQLite.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TypedstreamWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace cobaltmere::archive {
namespace {

using messagesource::BodyResolver;
using messagesource::Bytes;
using messagesource::TypedstreamDecoder;
using testsupport::FixtureArchive;
using testsupport::TypedstreamWriter;

const BodyResolver::Decoder decoder = &TypedstreamDecoder::decode;

// Encodes the text as one run covering all of it, marked as message part 0. The run's length is in
// UTF-16 units, not bytes, so text outside ASCII must be converted before it is measured.
Bytes readableBody(const std::string& text) {
    return testsupport::typedstreamBody(
        text, {{static_cast<std::uint64_t>(messagesource::toUTF16(text).size()), 0}},
        {{TypedstreamWriter::Attribute::integer(std::string(BodyResolver::messagePartKey), 0)}});
}

// The stream's opening name and two more bytes, with no content after them. The tests expect the
// decoder to fail on it in every pass.
const Bytes damagedBody = {0x04, 0x0B, 's', 't', 'r', 'e', 'a', 'm', 't', 'y', 'p', 'e', 'd', 0x81, 0xFF};
// Stored with every undecodable row, so the tests can check that a rebuilt version carries the
// same bytes along.
const Bytes summaryBytes = {'b', 'p', 'l', 'i', 's', 't', 0x00, 0x01, 0x02};

// A message whose only version is undecodable, kept with its raw bytes as the importer does,
// with a full-text row of its own.
struct Undecodable {
    std::string guid{};
    // Left empty, the column becomes NULL: there are no raw bytes to decode, so the message stays
    // undecodable.
    std::optional<Bytes> attributedBody{};
    std::optional<std::int64_t> chatID{};
    std::optional<std::int64_t> senderHandleID{};
    bool isFromMe = false;
    std::optional<double> dateRetracted{};
};

// Returns the message's id, not the version's. The fixture is told to add no version, because the
// row inserted here must be the message's first, with seq 0.
std::int64_t addUndecodable(FixtureArchive& fixture, const Undecodable& message) {
    const std::int64_t id = fixture.addMessage({.guid = message.guid,
                                                .chatID = message.chatID,
                                                .senderHandleID = message.senderHandleID,
                                                .isFromMe = message.isFromMe,
                                                .dateRetracted = message.dateRetracted,
                                                .withVersion = false});
    fixture.connection().run(
        "INSERT INTO message_version (message_id, import_id, seq, text, body_state, attributed_body, "
        "message_summary_info, text_hash) VALUES (?, ?, 0, NULL, 'undecodable', ?, ?, 'old-hash')",
        id, fixture.defaultImportID(), message.attributedBody, summaryBytes);
    // Must directly follow the version insert, since lastInsertRowID has to yield that version's
    // id. The full-text row shares this id, which is how the tests tell which version matched.
    fixture.connection().run(
        "INSERT INTO message_fts (rowid, text, sender, chat_name, attachment_names) VALUES (?, '', '', '', '')",
        fixture.connection().lastInsertRowID());
    return id;
}

// A table name cannot be a bound parameter, so it is joined into the statement. The callers pass
// literals.
std::int64_t count(FixtureArchive& fixture, const std::string& table) {
    return *fixture.connection().scalarInt("SELECT count(*) FROM " + table);
}

// Runs a full-text query and returns the row ids in ascending order, which here are version ids.
// An expression may name a column, as in "text : ...".
std::vector<std::int64_t> matches(FixtureArchive& fixture, const std::string& expression) {
    std::vector<std::int64_t> rows;
    for (const auto& row : fixture.connection().query(
             "SELECT rowid FROM message_fts WHERE message_fts MATCH ? ORDER BY rowid", expression)) {
        rows.push_back(*row.int64("rowid"));
    }
    return rows;
}

TEST(RebuildBodies, WithNothingUndecodableRecordsAnEmptyPass) {
    FixtureArchive fixture;
    fixture.addMessage({.guid = "ok", .text = u"fine"});
    std::vector<std::pair<int, int>> progress;
    const BodyRebuild result = rebuildBodies(fixture.archive(), "1.2.3", decoder,
                                             [&](int done, int total) { progress.emplace_back(done, total); });
    // Progress is reported once even with nothing to do, as 0 of 0. The run is still recorded,
    // with all its counts at zero.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_EQ(result.examined, 0);
    EXPECT_EQ(result.appended, 0);
    EXPECT_EQ(result.stillUndecodable, 0);
    const auto runs = fixture.connection().query("SELECT * FROM maintenance_run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].int64("id"), result.maintenanceID);
    EXPECT_EQ(runs[0].string("kind"), "rebuild_bodies");
    EXPECT_EQ(runs[0].int64("examined_count"), 0);
    EXPECT_EQ(runs[0].int64("appended_count"), 0);
    EXPECT_EQ(runs[0].int64("still_undecodable_count"), 0);
    EXPECT_EQ(runs[0].string("app_version"), "1.2.3");
    EXPECT_LE(*runs[0].real("started_at"), *runs[0].real("finished_at"));
    // The bound suits a present-day clock counting seconds from 1970. A zero or a reading of time
    // since startup would fail it.
    EXPECT_GT(*runs[0].real("started_at"), 1'700'000'000.0);
    EXPECT_EQ(count(fixture, "message_version"), 1);
}

// Seeds four messages that began as undecodable. Three are still so when a pass starts: one with a
// readable body, one with no body and one with a damaged body. The first pass should therefore
// examine 3, append 1 and leave 2.
class RebuildBodiesPass : public ::testing::Test {
protected:
    void SetUp() override {
        const std::int64_t ann = fixture.addHandle({.address = "+14155550100", .normalized = "14155550100"});
        fixture.addContact("14155550100", "Ann Example");
        chat = fixture.addChat({.guid = "chat-1", .displayName = "Book Club", .handleIDs = {ann}});
        readable = addUndecodable(fixture, {.guid = "readable", .attributedBody = readableBody(text),
                                            .chatID = chat, .senderHandleID = ann});
        // The file name must reach the rebuilt version's full-text row, and the guid its
        // attachment part.
        fixture.addAttachment({.guid = "att-1", .messageID = readable, .transferName = "photo.jpg"});
        retracted = addUndecodable(fixture, {.guid = "retracted", .chatID = chat, .dateRetracted = 1'700'000'500.0});
        damaged = addUndecodable(fixture, {.guid = "damaged", .attributedBody = damagedBody, .chatID = chat});
        // Undecodable once, readable since: never examined again.
        const std::int64_t fixedEarlier = addUndecodable(fixture, {.guid = "fixed", .attributedBody = damagedBody});
        // Gives the message a newer, readable version. Its old row still says undecodable, so a
        // pass that looked at all versions would count 4 instead of 3.
        fixture.addVersion(fixedEarlier, u"fixed text");
    }

    FixtureArchive fixture;
    // 26 UTF-16 units with a link in them, so one body exercises the part range and the link table
    // together.
    const std::string text = "Look https://example.com/a";
    std::int64_t chat = 0;
    std::int64_t readable = 0;
    std::int64_t retracted = 0;
    std::int64_t damaged = 0;
};

TEST_F(RebuildBodiesPass, AppendsAVersionOnlyWhereDecodingNowSucceeds) {
    const std::int64_t versionsBefore = count(fixture, "message_version");
    std::vector<std::pair<int, int>> progress;
    // Taken outside the call, so the measured span encloses the pass and is an upper limit for the
    // seconds it reports.
    const auto started = std::chrono::steady_clock::now();
    const BodyRebuild result = rebuildBodies(fixture.archive(), "9.9", decoder,
                                             [&](int done, int total) { progress.emplace_back(done, total); });
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.examined, 3);
    EXPECT_EQ(result.appended, 1);
    EXPECT_EQ(result.stillUndecodable, 2);
    // The pass's own time: more than nothing, within the call.
    EXPECT_GT(result.seconds, 0.0);
    EXPECT_LE(result.seconds, elapsed);
    // One call before the first message and one after each, whether or not it could be decoded.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(count(fixture, "message_version"), versionsBefore + 1);

    const auto run = fixture.connection().query("SELECT * FROM maintenance_run").at(0);
    EXPECT_EQ(run.int64("id"), result.maintenanceID);
    EXPECT_EQ(run.int64("examined_count"), 3);
    EXPECT_EQ(run.int64("appended_count"), 1);
    EXPECT_EQ(run.int64("still_undecodable_count"), 2);

    const auto versions = fixture.connection().query(
        "SELECT * FROM message_version WHERE message_id = ? ORDER BY seq", readable);
    ASSERT_EQ(versions.size(), 2u);
    const sqlitekit::Row& added = versions[1];
    EXPECT_EQ(added.int64("seq"), 1);
    // The version is tied to the maintenance run instead of an import, which shows where it came
    // from.
    EXPECT_TRUE(added.isNull("import_id"));
    EXPECT_EQ(added.int64("maintenance_id"), result.maintenanceID);
    EXPECT_EQ(added.string("body_state"), "ok");
    EXPECT_EQ(added.string("text"), text);
    // The raw body and the summary bytes are copied unchanged to the new version, so it holds its
    // source as well as the text.
    EXPECT_EQ(added.data("attributed_body"), versions[0].data("attributed_body"));
    EXPECT_EQ(added.data("message_summary_info"), summaryBytes);
    EXPECT_EQ(added.string("text_hash"), BodyResolver::textHash(messagesource::toUTF16(text), std::nullopt));
    // The latest version must now be the appended one. The next pass depends on this to leave the
    // message out.
    EXPECT_EQ(fixture.connection().query("SELECT version_id FROM latest_version WHERE message_id = ?", readable)
                  .at(0)
                  .int64("version_id"),
              added.int64("id"));

    const std::int64_t versionID = *added.int64("id");
    std::vector<std::string> parts;
    for (const auto& part : fixture.connection().query(
             "SELECT part_index, kind, text_range_location, text_range_length, attachment_guid FROM message_part "
             "WHERE message_version_id = ? ORDER BY part_index",
             versionID)) {
        // Joins the columns of a row into one string with a space after each value, so the
        // expected lines end in a space too. Types are part of the text, so a NULL cannot pass for
        // a zero.
        std::string line;
        for (const auto& value : part.values()) line += value.description() + " ";
        parts.push_back(line);
    }
    // The text part covers all 26 units from 0. The attachment follows as part 1 with no range,
    // because the body has no place for it and it is known only by its guid.
    EXPECT_EQ(parts, (std::vector<std::string>{"integer(0) text(\"text\") integer(0) integer(26) null ",
                                               "integer(1) text(\"attachment\") null null text(\"att-1\") "}));
    const auto links = fixture.connection().query(
        "SELECT ordinal, url, host FROM message_link WHERE message_version_id = ?", versionID);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].int64("ordinal"), 0);
    EXPECT_EQ(links[0].string("url"), "https://example.com/a");
    EXPECT_EQ(links[0].string("host"), "example.com");

    // Each query must find the new version alone. The old version's row was inserted with empty
    // columns and has nothing to match.
    EXPECT_EQ(matches(fixture, "text : \"look\""), std::vector<std::int64_t>{versionID});
    EXPECT_EQ(matches(fixture, "sender : \"ann\""), std::vector<std::int64_t>{versionID});
    EXPECT_EQ(matches(fixture, "chat_name : \"book\" \"club\""), std::vector<std::int64_t>{versionID});
    EXPECT_EQ(matches(fixture, "attachment_names : \"photo\""), std::vector<std::int64_t>{versionID});

    // The messages that failed again must still have a single version: a failed attempt adds no
    // row.
    for (const std::int64_t unchanged : {retracted, damaged}) {
        EXPECT_EQ(fixture.connection().scalarInt("SELECT count(*) FROM message_version WHERE message_id = ?", unchanged),
                  1);
    }
}

// The first pass gave the readable message a good latest version, so 2 of the 3 remain. The dump
// must not change although a second run is recorded, so that growth is checked by counting
// maintenance_run.
TEST_F(RebuildBodiesPass, ASecondPassExaminesOnlyWhatStillFailsAndAppendsNothing) {
    rebuildBodies(fixture.archive(), "9.9", decoder);
    const std::string before = CanonicalDump::make(fixture.connection());
    // FTS5 keeps one docsize row per indexed document, so this count shows whether the pass added
    // or removed any full-text rows.
    const std::int64_t ftsBefore = *fixture.connection().scalarInt("SELECT count(*) FROM message_fts_docsize");

    std::vector<std::pair<int, int>> progress;
    const BodyRebuild second = rebuildBodies(fixture.archive(), "9.9", decoder,
                                             [&](int done, int total) { progress.emplace_back(done, total); });
    EXPECT_EQ(second.examined, 2);
    EXPECT_EQ(second.appended, 0);
    EXPECT_EQ(second.stillUndecodable, 2);
    EXPECT_EQ(progress.back(), (std::pair<int, int>{2, 2}));
    EXPECT_EQ(CanonicalDump::make(fixture.connection()), before);
    EXPECT_EQ(fixture.connection().scalarInt("SELECT count(*) FROM message_fts_docsize"), ftsBefore);
    EXPECT_EQ(count(fixture, "maintenance_run"), 2);
}

TEST_F(RebuildBodiesPass, AFailureOnTheSecondVersionLeavesTheArchiveAsItWas) {
    // A second readable message, appended after the first.
    addUndecodable(fixture, {.guid = "readable-2", .attributedBody = readableBody("second")});
    const std::int64_t secondID =
        *fixture.connection().scalarInt("SELECT id FROM message WHERE guid = 'readable-2'");
    {
        archive::testing::RawSQLite other(fixture.root() / "archive.sqlite");
        ASSERT_EQ(other.execute("CREATE TRIGGER refuse_second BEFORE INSERT ON message_version WHEN NEW.message_id = " +
                                std::to_string(secondID) + " BEGIN SELECT RAISE(ABORT, 'refused'); END"),
                  "");
    }
    const std::string before = CanonicalDump::make(fixture.connection());
    const std::int64_t ftsBefore = *fixture.connection().scalarInt("SELECT count(*) FROM message_fts_docsize");

    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open. The pass
    // itself must roll back the first message's version and its own run record, as the checks
    // below require.
    EXPECT_THROW(rebuildBodies(fixture.archive(), "9.9", decoder), sqlitekit::SQLiteError);
    EXPECT_FALSE(fixture.connection().isInTransaction());
    EXPECT_EQ(count(fixture, "maintenance_run"), 0);
    EXPECT_EQ(CanonicalDump::make(fixture.connection()), before);
    EXPECT_EQ(fixture.connection().scalarInt("SELECT count(*) FROM message_fts_docsize"), ftsBefore);
}

// The exception does not come from SQLite, yet the pass must roll back just the same and let it
// through with its type intact.
TEST_F(RebuildBodiesPass, ADecoderThatThrowsRollsThePassBack) {
    const BodyResolver::Decoder failing = [](std::span<const std::uint8_t>) -> TypedstreamDecoder::Result {
        throw std::runtime_error("decoder broke");
    };
    EXPECT_THROW(rebuildBodies(fixture.archive(), "9.9", failing), std::runtime_error);
    EXPECT_EQ(count(fixture, "maintenance_run"), 0);
    EXPECT_FALSE(fixture.connection().isInTransaction());
}

// The message has a sender handle but is marked as the owner's, so the handle's address must not
// become searchable as its sender. It also belongs to no chat, which leaves the chat name empty.
TEST(RebuildBodies, GivesOwnerMessagesNoSenderAndUnfiledMessagesNoChatName) {
    FixtureArchive fixture;
    const std::int64_t bob = fixture.addHandle({.address = "bob@example.com"});
    const std::int64_t mine = addUndecodable(
        fixture, {.guid = "mine", .attributedBody = readableBody("from me"), .senderHandleID = bob, .isFromMe = true});
    rebuildBodies(fixture.archive(), "9.9", decoder);
    const std::int64_t versionID =
        *fixture.connection().scalarInt("SELECT version_id FROM latest_version WHERE message_id = ?", mine);
    EXPECT_EQ(matches(fixture, "text : \"from\""), std::vector<std::int64_t>{versionID});
    EXPECT_EQ(matches(fixture, "sender : \"bob\""), std::vector<std::int64_t>{});
    // Nothing but the text column holds a token for this row.
    EXPECT_EQ(matches(fixture, "{sender chat_name attachment_names} : \"example\""), std::vector<std::int64_t>{});
}

TEST(RebuildBodies, RefusesAReadOnlyArchiveBeforeReadingAnything) {
    FixtureArchive fixture;
    addUndecodable(fixture, {.guid = "readable", .attributedBody = readableBody("text")});
    // The writing connection is closed first, so the read-only archive is the only one open from
    // the fixture.
    fixture.close();
    const auto readOnly = fixture.openReadOnly();
    bool decoded = false;
    // Notes any call before passing it on. The flag must stay false even though a readable body is
    // waiting, so the refusal has to come before the first decode.
    const BodyResolver::Decoder watching = [&](std::span<const std::uint8_t> bytes) {
        decoded = true;
        return TypedstreamDecoder::decode(bytes);
    };
    try {
        rebuildBodies(*readOnly, "9.9", watching);
        // Reached only if nothing was thrown. An exception of another type is not caught below and
        // fails the test as well.
        FAIL() << "a read-only archive was rebuilt";
    } catch (const RebuildBodiesError& error) {
        EXPECT_EQ(error.kind(), RebuildBodiesError::Kind::notWritable);
        EXPECT_STREQ(error.what(), "the archive was opened read-only");
    }
    EXPECT_FALSE(decoded);
}

TEST(BodyRebuildJSON, UsesTheFieldNamesAndRequiresEveryOne) {
    // 0.25 has an exact binary form, so the comparison with the parsed text needs no tolerance.
    const BodyRebuild result{.maintenanceID = 4, .examined = 3, .appended = 1, .stillUndecodable = 2, .seconds = 0.25};
    const nlohmann::json json = result;
    EXPECT_EQ(json, nlohmann::json::parse(
                        R"({"maintenanceID":4,"examined":3,"appended":1,"stillUndecodable":2,"seconds":0.25})"));
    EXPECT_EQ(json.get<BodyRebuild>(), result);
    for (const char* key : {"maintenanceID", "examined", "appended", "stillUndecodable", "seconds"}) {
        // Each round removes one key from a fresh copy, so the failure can be due to that key
        // alone. A missing field must throw and not fall back to a default.
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(missing.get<BodyRebuild>(), nlohmann::json::exception) << key;
    }
    // Counts are integers of their own range: a float or a number beyond it is refused, never converted.
    for (const char* key : {"maintenanceID", "examined", "appended", "stillUndecodable"}) {
        // 3.0 is refused although its value is whole, because it is stored as a float. The
        // unsigned value is 2^64 - 1, beyond a signed 64-bit integer. Seconds is left out of this
        // loop because it is a floating-point field.
        for (const nlohmann::json& value : {nlohmann::json(3.0), nlohmann::json(1e300), nlohmann::json(-1e300),
                                            nlohmann::json(std::uint64_t{18446744073709551615u}), nlohmann::json("3")}) {
            nlohmann::json mistyped = json;
            mistyped[key] = value;
            EXPECT_THROW(mistyped.get<BodyRebuild>(), nlohmann::json::type_error) << key << " = " << value.dump();
        }
    }
    nlohmann::json beyondAnInt = json;
    // 2^31 is one more than a 32-bit int can hold. It must be refused, not wrapped to a negative
    // count.
    beyondAnInt["examined"] = 2147483648;
    EXPECT_THROW(beyondAnInt.get<BodyRebuild>(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace cobaltmere::archive
