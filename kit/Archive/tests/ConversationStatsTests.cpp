/*
 * Checks the conversation_stats table that a rebuild derives from chats, messages, attachments,
 * companions and the address book. Tests fill a fixture archive, rebuild for one import run, and
 * read the table back as a map from chat id to row. Small cases fix the naming order and each
 * figure, others cover repeated and failed rebuilds and the query plan. The last test generates an
 * archive from a fixed seed and keeps its own tally during the inserts, so the SQL is compared
 * with plain arithmetic.
 */
#include "Archive/ConversationStats.h"
#include "Archive/ImportSource.h"
#include "RawSQLite.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/QueryPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace cobaltmere::archive {
namespace {

using testsupport::FixtureArchive;
using testsupport::fixtureDigest;

// One row as the tests compare it. Only the name and the last date may be null; the figures must
// be zero instead. Equality is exact, also for the date, so expected dates have to be the very
// values that were inserted.
struct StatsRow {
    std::optional<std::string> name;
    std::optional<double> lastDate;
    std::int64_t messageCount = 0;
    std::int64_t bytesVerified = 0;
    std::int64_t bytesOnPhone = 0;
    std::int64_t missingCount = 0;

    friend bool operator==(const StatsRow&, const StatsRow&) = default;
    // GoogleTest prints rows with this when a comparison fails. Writing null as a word keeps a
    // chat without a date apart from one dated 0.
    friend std::ostream& operator<<(std::ostream& out, const StatsRow& row) {
        return out << "{" << row.name.value_or("<null>") << ", "
                   << (row.lastDate ? std::to_string(*row.lastDate) : "<null>") << ", " << row.messageCount << ", "
                   << row.bytesVerified << ", " << row.bytesOnPhone << ", " << row.missingCount << "}";
    }
};

// Columns are fetched by name, so their order in the table does not matter. The dereferenced ones
// must not be null. A second row for one chat would overwrite the first in the map, so the size of
// the result counts distinct chats.
std::map<std::int64_t, StatsRow> readStats(sqlitekit::Connection& connection) {
    std::map<std::int64_t, StatsRow> stats;
    for (const auto& row : connection.query("SELECT * FROM conversation_stats")) {
        stats[*row.int64("chat_id")] = {row.string("name"),          row.real("last_date"),
                                        *row.int64("message_count"), *row.int64("bytes_verified"),
                                        *row.int64("bytes_on_phone"), *row.int64("missing_count")};
    }
    return stats;
}

// Declares 10 bytes for each companion, while the hand-written tests store a 40-byte blob for it.
// A total that used the declared size instead of the stored one would therefore show.
std::int64_t addCompanion(FixtureArchive& fixture, std::int64_t attachmentID, std::int64_t importID,
                          const std::string& name, const std::string& state, const std::optional<std::string>& sha256) {
    fixture.connection().run(
        "INSERT INTO attachment_companion (attachment_id, import_id, name, role, state, sha256, declared_bytes) "
        "VALUES (?, ?, ?, 'live_photo_motion', ?, ?, 10)",
        attachmentID, importID, name, state, sha256);
    return fixture.connection().lastInsertRowID();
}

// Digests made from a number, so a generated archive can have as many as it needs.
std::string numberedDigest(int number) {
    // Number 37 overwrites the last two characters with "37", so the digest keeps its length. The
    // decimal text must not be longer than the digest, or the subtraction below would wrap around.
    std::string digest = fixtureDigest('0');
    const std::string tail = std::to_string(number);
    return digest.replace(digest.size() - tail.size(), tail.size(), tail);
}

TEST(ConversationStatsNames, FollowDisplayNameParticipantsThenIdentifier) {
    FixtureArchive fixture;
    const std::int64_t ann = fixture.addHandle({.address = "+14155550100", .normalized = "14155550100"});
    const std::int64_t bob = fixture.addHandle({.address = "bob@example.com"});
    std::vector<std::int64_t> six;
    for (int i = 1; i <= 6; ++i) six.push_back(fixture.addHandle({.address = "p" + std::to_string(i) + "@example.com"}));
    fixture.addContact("14155550100", "Ann Example");
    // The second address is looked up in the form the handle table holds, because contacts are
    // matched on that normalized value and the test should not assume how an address is
    // normalized.
    fixture.addContact(*fixture.connection().query("SELECT normalized FROM handle WHERE id = ?", six[1])
                            .at(0)
                            .string("normalized"),
                       "Second Person");

    struct Case {
        const char* what;
        std::int64_t chat;
        std::string expected;
    };
    // Building this table also inserts the chats, so it has to come before the rebuild. The chat
    // "c-two" lists bob first, yet ann was added first and has the lower handle id, so her name is
    // expected. The group of six shows that contacts and plain addresses mix and that the fifth
    // and sixth are left out.
    const Case cases[] = {
        {"empty display name is named by its participant",
         fixture.addChat({.guid = "c-ann", .displayName = "", .handleIDs = {ann}}), "Ann Example"},
        {"participant without a contact is named by address", fixture.addChat({.guid = "c-bob", .handleIDs = {bob}}),
         "bob@example.com"},
        {"one-to-one uses the lowest handle id", fixture.addChat({.guid = "c-two", .handleIDs = {bob, ann}}),
         "Ann Example"},
        {"group is named by its first four", fixture.addChat({.guid = "c-six", .style = 43, .handleIDs = six}),
         "p1@example.com, Second Person, p3@example.com, p4@example.com"},
        {"display name wins", fixture.addChat({.guid = "c-named", .style = 43, .displayName = "Family", .handleIDs = six}),
         "Family"},
        {"no participants, no name: the identifier",
         fixture.addChat({.guid = "c-empty", .chatIdentifier = "chat123456", .style = 43}), "chat123456"},
        {"one-to-one without participants: the identifier", fixture.addChat({.guid = "c-lone", .chatIdentifier = "lone"}),
         "lone"},
    };
    // Names do not depend on an import run, so 0 is enough here.
    ConversationStats::rebuild(fixture.connection(), 0);
    const auto stats = readStats(fixture.connection());
    // Checked with ASSERT, since the lookups below throw for a chat that has no row.
    ASSERT_EQ(stats.size(), std::size(cases));
    for (const Case& testCase : cases) EXPECT_EQ(stats.at(testCase.chat).name, testCase.expected) << testCase.what;
}

TEST(ConversationStatsCounts, EmptyChatHasNullDateAndZeros) {
    FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "c-1"});
    ConversationStats::rebuild(fixture.connection(), fixture.defaultImportID());
    // A chat without messages still gets a row, and its guid is the name expected when nothing
    // else was given.
    EXPECT_EQ(readStats(fixture.connection()).at(chat), (StatsRow{"c-1", std::nullopt, 0, 0, 0, 0}));
}

TEST(ConversationStatsCounts, ReactionsAreNotMessagesButStickersAndRepliesAre) {
    FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "c-1"});
    // The tapback m2 is left out of the count of 3 but still sets the last date, 300.5, as the
    // newest message in the chat. The sticker and the reply count like ordinary messages.
    fixture.addMessage({.guid = "m1", .chatID = chat, .date = 100.0});
    fixture.addMessage({.guid = "m2", .chatID = chat, .date = 300.5, .kind = "tapback", .associatedGUID = "m1"});
    fixture.addMessage({.guid = "m3", .chatID = chat, .date = 200.0, .kind = "sticker", .associatedGUID = "m1"});
    fixture.addMessage({.guid = "m4", .chatID = chat, .date = 150.0, .replyToGUID = "m1"});
    fixture.addMessage({.guid = "m5", .date = 999.0});  // without a chat: in no row
    ConversationStats::rebuild(fixture.connection(), 0);
    const auto stats = readStats(fixture.connection());
    // One row shows that m5 created none for a missing chat. Its date of 999 would also stand out
    // if it leaked into this one.
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats.at(chat).messageCount, 3);
    EXPECT_EQ(stats.at(chat).lastDate, 300.5);
}

// Attachment columns for one chat and one backup run, the cases that matter.
class ConversationStatsBytes : public ::testing::Test {
protected:
    // The order follows the references: the message needs the chat's id, and the helper below
    // needs both the message and the run. GoogleTest builds a new fixture object for each test, so
    // no archive is shared between them.
    void SetUp() override {
        backup = fixture.addImportRun();
        chat = fixture.addChat({.guid = "c-1"});
        message = fixture.addMessage({.guid = "m1", .chatID = chat});
    }
    StatsRow rebuilt(std::int64_t latestImport) {
        ConversationStats::rebuild(fixture.connection(), latestImport);
        return readStats(fixture.connection()).at(chat);
    }
    // Adds an attachment that is complete in each respect: stored blob, link and verified state,
    // all for the backup run. The declared size is one byte more than the stored size, so the
    // verified and on-phone totals can never agree by accident. Give each call its own digest; the
    // test of shared content links its second attachment by hand instead of adding the blob again.
    std::int64_t verifiedAttachment(const std::string& guid, char digest, std::int64_t bytes, bool hidden = false) {
        const std::int64_t id =
            fixture.addAttachment({.guid = guid, .messageID = message, .totalBytes = bytes + 1, .hidden = hidden});
        fixture.addBlob(fixtureDigest(digest), bytes);
        fixture.linkBlob(id, fixtureDigest(digest), backup);
        fixture.addAttachmentState(id, "verified", backup);
        return id;
    }

    // The archive outlives the helpers' calls, and the ids below stay 0 until SetUp has filled
    // them.
    FixtureArchive fixture;
    std::int64_t backup = 0;
    std::int64_t chat = 0;
    std::int64_t message = 0;
};

TEST_F(ConversationStatsBytes, CountsVerifiedStoredAndDeclaredBytes) {
    verifiedAttachment("a1", 'a', 100);
    verifiedAttachment("a2", 'b', 20);
    // Verified bytes are the stored sizes, 100 + 20 = 120. Bytes on the phone are the declared
    // sizes, 101 + 21 = 122. The date is the one the fixture gives a message that names none.
    EXPECT_EQ(rebuilt(backup), (StatsRow{"c-1", 1'700'000'100.0, 1, 120, 122, 0}));
}

TEST_F(ConversationStatsBytes, TwoAttachmentsWithOneContentCountTwice) {
    verifiedAttachment("a1", 'a', 100);
    const std::int64_t second = fixture.addAttachment({.guid = "a2", .messageID = message, .totalBytes = 100});
    fixture.linkBlob(second, fixtureDigest('a'), backup);
    fixture.addAttachmentState(second, "verified", backup);
    // The blob is stored once but linked twice, so the figure adds up attachments, 100 + 100, and
    // not distinct contents.
    EXPECT_EQ(rebuilt(backup).bytesVerified, 200);
}

TEST_F(ConversationStatsBytes, HiddenAttachmentAddsNoBytesButCountsAsMissing) {
    verifiedAttachment("shown", 'a', 100);
    verifiedAttachment("hidden", 'b', 7, true);
    const std::int64_t hiddenMissing =
        fixture.addAttachment({.guid = "hidden-missing", .messageID = message, .totalBytes = 5, .hidden = true});
    fixture.addAttachmentState(hiddenMissing, "missing", backup);
    const std::int64_t missing = fixture.addAttachment({.guid = "missing", .messageID = message, .totalBytes = 9});
    fixture.addAttachmentState(missing, "missing", backup);
    // Of the two verified attachments only the shown one adds bytes: 100 stored and 101 declared.
    // Both missing ones are counted, hidden or not, and neither of their declared sizes, 5 and 9,
    // reaches the on-phone total.
    const StatsRow row = rebuilt(backup);
    EXPECT_EQ(row.bytesVerified, 100);
    EXPECT_EQ(row.bytesOnPhone, 101);
    EXPECT_EQ(row.missingCount, 2);
}

TEST_F(ConversationStatsBytes, OnlyTheGivenRunCountsForThePhone) {
    verifiedAttachment("a1", 'a', 100);
    const std::int64_t later = fixture.addImportRun();
    const std::int64_t gone = fixture.addAttachment({.guid = "gone", .messageID = message, .totalBytes = 3});
    fixture.addAttachmentState(gone, "missing", later);
    // The later run has no state for a1, so nothing of it is on the phone in that run, yet its 100
    // verified bytes remain because they come from the earlier one. For the first run the picture
    // turns round: 101 bytes on the phone and nothing missing.
    EXPECT_EQ(rebuilt(later), (StatsRow{"c-1", 1'700'000'100.0, 1, 100, 0, 1}));
    EXPECT_EQ(rebuilt(backup), (StatsRow{"c-1", 1'700'000'100.0, 1, 100, 101, 0}));
}

TEST_F(ConversationStatsBytes, CompanionsAddTheirDistinctBytesOnce) {
    const std::int64_t photo = verifiedAttachment("photo", 'a', 100);
    fixture.addBlob(fixtureDigest('c'), 40);
    addCompanion(fixture, photo, backup, "IMG_1.MOV", "verified", fixtureDigest('c'));
    addCompanion(fixture, photo, backup, "IMG_1 copy.MOV", "verified", fixtureDigest('c'));  // same content
    addCompanion(fixture, photo, backup, "IMG_1.HEIC", "verified", fixtureDigest('a'));      // its own link
    addCompanion(fixture, photo, backup, "IMG_1.pvt", "missing", std::nullopt);
    // The attachment gives 100 and the content 'c' gives 40 once, though two companions carry it.
    // The HEIC repeats the attachment's own content and the missing companion has no digest, so
    // neither adds anything.
    EXPECT_EQ(rebuilt(backup).bytesVerified, 140);
}

TEST_F(ConversationStatsBytes, ACapturePassWithoutCompletedBackupCountsNothingOnThePhone) {
    const std::int64_t photo = verifiedAttachment("photo", 'a', 100);
    fixture.addBlob(fixtureDigest('c'), 40);
    addCompanion(fixture, photo, backup, "IMG_1.MOV", "verified", fixtureDigest('c'));
    const std::int64_t missing = fixture.addAttachment({.guid = "missing", .messageID = message, .totalBytes = 9});
    fixture.addAttachmentState(missing, "missing", backup);
    // Turns the backup run into a failed one after its states were recorded, so the rows exist but
    // belong to no completed backup.
    fixture.connection().execute("UPDATE import_run SET status = 'failed' WHERE id IN (SELECT id FROM backup_import_run)");
    // A run from another source must not be taken for the latest backup.
    fixture.addImportRun({.source = "mac_messages"});

    const auto latest = ImportSources::latestCompletedBackupRun(fixture.connection());
    EXPECT_EQ(latest, std::nullopt);
    // With no backup the caller passes 0, which is no run's id. The attachment's 100 bytes still
    // count, since they do not depend on the given run. The companion's 40, the on-phone bytes and
    // the missing count do depend on it and drop out.
    EXPECT_EQ(rebuilt(latest.value_or(0)), (StatsRow{"c-1", 1'700'000'100.0, 1, 100, 0, 0}));
}

TEST_F(ConversationStatsBytes, RebuildingTwiceGivesTheSameTable) {
    verifiedAttachment("a1", 'a', 100);
    fixture.addChat({.guid = "c-2"});
    ConversationStats::rebuild(fixture.connection(), backup);
    const auto first = readStats(fixture.connection());
    // The second rebuild has to replace the rows: adding to the figures, or colliding with the
    // chats already in the table, would fail here. The chat without messages is there so that both
    // kinds of row are covered.
    ConversationStats::rebuild(fixture.connection(), backup);
    EXPECT_EQ(readStats(fixture.connection()), first);
    EXPECT_EQ(first.size(), 2u);
}

TEST_F(ConversationStatsBytes, AFailedInsertLeavesThePreviousRows) {
    verifiedAttachment("a1", 'a', 100);
    ConversationStats::rebuild(fixture.connection(), backup);
    const auto before = readStats(fixture.connection());
    // Added after the first rebuild, so the earlier rows do not include this chat and the trigger
    // has a row to refuse.
    const std::int64_t refused = fixture.addChat({.guid = "c-refused"});
    {
        // The trigger is created through a second connection, in its own block so that it is gone
        // before the rebuild starts. It refuses only the new chat, which makes the failure come
        // from the insert itself.
        archive::testing::RawSQLite other(fixture.root() / "archive.sqlite");
        ASSERT_EQ(other.execute("CREATE TRIGGER stats_refuse BEFORE INSERT ON conversation_stats WHEN NEW.chat_id = " +
                                std::to_string(refused) + " BEGIN SELECT RAISE(ABORT, 'refused'); END"),
                  "");
    }
    // RAISE(ABORT) undoes just the statement that raised it and leaves an open transaction open.
    // Rows removed before the insert can therefore return only through a rollback, which the next
    // two checks look for.
    EXPECT_THROW(ConversationStats::rebuild(fixture.connection(), backup), sqlitekit::SQLiteError);
    EXPECT_FALSE(fixture.connection().isInTransaction());
    EXPECT_EQ(readStats(fixture.connection()), before);
}

TEST(ConversationStatsPlan, EachFigureIsOnePassOverItsRowsAndTheChatLoopReadsOnlyNames) {
    FixtureArchive fixture;
    // The plan is taken from the statement the class itself exposes, so the test follows any
    // change to it. The listed scans are the permitted ones, and any other full scan is returned
    // and fails the comparison.
    const auto plan = testsupport::queryPlan(fixture.connection(), ConversationStats::insertSQL);
    // One pass each over messages, attachments and companions, then the loop over chats with
    // the address-book view and the per-chat set of companion digests.
    EXPECT_EQ(testsupport::fullScans(plan, {"SCAN m", "SCAN a", "SCAN co", "SCAN d", "SCAN c", "SCAN o",
                                            "SCAN c USING COVERING INDEX contact_by_value"}),
              std::vector<std::string>{})
        << ::testing::PrintToString(plan);
    // Nothing over messages, attachments or their states once the loop over chats begins: a
    // figure asked per chat would read the chat's rows scattered over the whole table.
    const auto loop = std::find(plan.begin(), plan.end(), "SCAN c");
    // The match is on the whole line, so the scan of contacts, which also starts with "SCAN c", is
    // not mistaken for the loop over chats.
    ASSERT_NE(loop, plan.end()) << ::testing::PrintToString(plan);
    for (auto line = loop; line != plan.end(); ++line) {
        // The spaces make each alias match as a word of its own, not as a letter inside a table or
        // index name.
        for (const char* table : {" m ", " a ", " s ", " co ", " l ", " cur "}) {
            EXPECT_EQ(line->find(table), std::string::npos) << *line << "\n" << ::testing::PrintToString(plan);
        }
    }
}

// A generated archive whose statistics are worked out here, from what was inserted, without
// the archive's SQL.
TEST(ConversationStatsOverAGeneratedArchive, MatchCountsComputedIndependently) {
    FixtureArchive fixture;
    // A fixed seed gives the same archive on each run. The draws depend on their order, so a new
    // call to the generator changes everything generated after it.
    std::mt19937 random(20240229);
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };

    const std::int64_t firstBackup = fixture.addImportRun();
    const std::int64_t latestBackup = fixture.addImportRun();
    const std::int64_t macPass = fixture.addImportRun({.source = "mac_messages"});
    // The runs are created in this order and later serve as map keys, so a greater id means a
    // later run.
    const std::int64_t runs[] = {firstBackup, latestBackup, macPass};

    std::vector<std::int64_t> handles;
    for (int i = 0; i < 8; ++i) handles.push_back(fixture.addHandle({.address = "h" + std::to_string(i) + "@x.org"}));
    fixture.addContact("h1@x.org", "Hana");

    std::map<std::int64_t, StatsRow> expected;
    std::vector<std::int64_t> chats;
    for (int c = 0; c < 6; ++c) {
        // Chat 0 gets handle 1, whose address has the contact "Hana"; the others are named by
        // their address. Handles 0 and 7 belong to no chat.
        const std::int64_t id = fixture.addChat({.guid = "chat-" + std::to_string(c), .handleIDs = {handles[c + 1]}});
        chats.push_back(id);
        expected[id].name = c == 0 ? "Hana" : "h" + std::to_string(c + 1) + "@x.org";
    }

    int digestNumber = 0;
    std::map<std::string, std::int64_t> blobBytes;
    // One transaction spans all the inserts, sparing a commit for each, and ends before the
    // rebuild.
    fixture.connection().execute("BEGIN IMMEDIATE");
    for (int m = 0; m < 300; ++m) {
        const std::int64_t chat = chats[random() % chats.size()];
        const bool withoutChat = chance(5);
        const char* kinds[] = {"text", "text", "text", "tapback", "sticker", "system"};
        const std::string kind = kinds[random() % std::size(kinds)];
        const double date = 1'600'000'000.0 + static_cast<double>(random() % 1'000'000);
        const std::int64_t message = fixture.addMessage(
            {.guid = "m-" + std::to_string(m),
             .chatID = withoutChat ? std::nullopt : std::optional(chat),
             .date = date,
             .kind = kind});
        // Null for a message without a chat. Its attachments are still inserted below, to show
        // that they count in no row.
        StatsRow* row = withoutChat ? nullptr : &expected[chat];
        if (row) {
            if (kind != "tapback") ++row->messageCount;
            row->lastDate = std::max(row->lastDate.value_or(date), date);
        }

        const int attachments = static_cast<int>(random() % 3);
        for (int a = 0; a < attachments; ++a) {
            const bool hidden = chance(15);
            const std::int64_t totalBytes = 1000 + static_cast<std::int64_t>(random() % 9000);
            const std::int64_t attachment =
                fixture.addAttachment({.guid = "a-" + std::to_string(m) + "-" + std::to_string(a),
                                       .messageID = message, .totalBytes = totalBytes, .hidden = hidden});
            const char* words[] = {"", "verified", "missing", "zero_bytes", "hash_mismatch", "copy_failed"};
            std::map<std::int64_t, std::string> states;
            for (const std::int64_t run : runs) {
                // An empty word means that this run recorded no state for the attachment.
                const std::string word = words[random() % std::size(words)];
                if (word.empty()) continue;
                fixture.addAttachmentState(attachment, word, run);
                states[run] = word;
            }
            const bool anyVerified = std::any_of(states.begin(), states.end(),
                                                 [](const auto& entry) { return entry.second == "verified"; });
            std::optional<std::string> digest;
            // About one in ten verified attachments stays without a linked blob and must then add
            // no verified bytes, whatever its states say.
            if (anyVerified && chance(90)) {
                // Some attachments share content with an earlier one.
                digest = (!blobBytes.empty() && chance(20)) ? blobBytes.begin()->first : numberedDigest(++digestNumber);
                if (!blobBytes.count(*digest)) {
                    blobBytes[*digest] = 100 + static_cast<std::int64_t>(random() % 900);
                    fixture.addBlob(*digest, blobBytes[*digest]);
                }
                // The first entry exists because at least one state is verified, though that entry
                // itself may hold another word.
                fixture.linkBlob(attachment, *digest, states.begin()->first);
            }
            if (chance(30)) {
                const std::string companionDigest = chance(25) && digest ? *digest : numberedDigest(++digestNumber);
                if (!blobBytes.count(companionDigest)) {
                    blobBytes[companionDigest] = 10 + static_cast<std::int64_t>(random() % 90);
                    fixture.addBlob(companionDigest, blobBytes[companionDigest]);
                }
                const std::int64_t companionRun = chance(70) ? latestBackup : firstBackup;
                // A missing companion keeps its digest here, so only its state can exclude its
                // bytes.
                const bool companionVerified = chance(80);
                addCompanion(fixture, attachment, companionRun, "motion", companionVerified ? "verified" : "missing",
                             companionDigest);
                // A verified companion of the latest run adds its bytes, unless it is the
                // attachment's own content (each attachment here has at most one companion).
                if (row && !hidden && companionRun == latestBackup && companionVerified && companionDigest != digest)
                    row->bytesVerified += blobBytes.at(companionDigest);
            }
            // Stands after the inserts on purpose: the archive gets the rows, the tally does not.
            if (!row) continue;

            // Held verified: linked, and a verified run with no later mismatch or copy failure.
            bool verified = false;
            if (digest) {
                // One verified run that holds is enough. Verified and then copy_failed does not
                // count; hash_mismatch and then verified does; verified and then missing still
                // does.
                for (const auto& [run, word] : states) {
                    if (word != "verified") continue;
                    // upper_bound starts strictly after this run, so an earlier failure does not
                    // void it.
                    const bool voided = std::any_of(states.upper_bound(run), states.end(), [](const auto& entry) {
                        return entry.second == "hash_mismatch" || entry.second == "copy_failed";
                    });
                    verified = verified || !voided;
                }
            }
            if (!hidden && verified) row->bytesVerified += blobBytes.at(*digest);
            // This needs no linked blob and uses the declared size. Asking count first keeps the
            // index operator from adding an empty state.
            if (!hidden && states.count(latestBackup) && states[latestBackup] == "verified") {
                row->bytesOnPhone += totalBytes;
            }
            if (states.count(latestBackup) && states[latestBackup] == "missing") ++row->missingCount;
        }
    }
    fixture.connection().execute("COMMIT");

    ConversationStats::rebuild(fixture.connection(), latestBackup);
    const auto actual = readStats(fixture.connection());
    // Map equality also compares the keys, so a chat that drew no messages still needs its row.
    // The dates are whole numbers, which a double holds exactly.
    EXPECT_EQ(actual, expected);
    std::int64_t totalMissing = 0;
    for (const auto& [chat, row] : actual) totalMissing += row.missingCount;
    EXPECT_GT(totalMissing, 0);  // the generator did reach every column
}

}  // namespace
}  // namespace cobaltmere::archive
