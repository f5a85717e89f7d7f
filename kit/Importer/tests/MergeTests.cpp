/*
 * Imports small synthetic phone backups into a fixture's archive and checks the rows, search hits,
 * counters and stored problems that result. In most cases a callback fills a Messages database,
 * its bytes are wrapped in a backup, an engine made for that import runs it, and SQL reads the
 * archive back. The archive belongs to the fixture, so a second import in the same test meets what
 * the first one stored; that is how the tests tell new rows from repeated ones. Two tests skip the
 * backup and call the engine's merge and lookup methods directly.
 */
#include "EngineFixtures.h"

#include "Archive/Search/SearchFolding.h"
#include "Importer/MessageStatements.h"
#include "Importer/RunState.h"
#include "TestSupport/AddressBookBuilder.h"
#include "TestSupport/MessagesDatabaseBuilder.h"
#include "TestSupport/TypedstreamWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using testing::RunFixture;
using testsupport::FixtureValue;
using testsupport::MessagesDatabaseBuilder;

using Fill = std::function<void(MessagesDatabaseBuilder&)>;

// Reads a finished database back as raw bytes, the form in which a synthetic backup takes its
// files. The database must be closed first, so that what was written is in the file.
testsupport::Bytes bytesOf(const std::filesystem::path& file) {
    const std::string text = testsupport::readFile(file);
    return testsupport::Bytes(text.begin(), text.end());
}

// The rows of every table a merge writes, for "nothing was added" checks.
struct ArchiveCounts {
    // The order of these fields matters twice: `counts()` fills them by position, and the
    // designated initializers in the tests must follow the declaration order. A new table needs
    // its field, its query and its output in the same place.
    std::int64_t messages, versions, parts, links, searchRows, sightings, handles, chats, chatHandles, attachments,
        aliases, deleted, deletedParts;
    friend bool operator==(const ArchiveCounts&, const ArchiveCounts&) = default;
};

// Lets a failed comparison print named totals. Without it the test framework would have no
// readable form for the struct, and the difference between two archives would have to be found by
// hand.
std::ostream& operator<<(std::ostream& out, const ArchiveCounts& c) {
    return out << "messages " << c.messages << " versions " << c.versions << " parts " << c.parts << " links "
               << c.links << " fts " << c.searchRows << " sightings " << c.sightings << " handles " << c.handles
               << " chats " << c.chats << " chat_handle " << c.chatHandles << " attachments " << c.attachments
               << " aliases " << c.aliases << " deleted " << c.deleted << " deleted parts " << c.deletedParts;
}

// Adds to the run fixture the steps from a fill callback to a finished import, and the queries
// that look at the result. Imports made through one fixture share its archive, so their order is
// part of what a test says.
class MergeFixture : public RunFixture {
public:
    // A Messages database written by `fill`, as the bytes a backup carries.
    testsupport::Bytes database(const Fill& fill) {
        // Several databases can be built in one test, so each file gets its own number. The
        // counter is shared with `backup()`: the first database is sms-1.db and the backup made
        // from it is backup-2.
        const auto file = scratch.path() / ("sms-" + std::to_string(++built_) + ".db");
        MessagesDatabaseBuilder builder(file);
        // One transaction around the whole fill. Outside it SQLite would commit each insert by
        // itself, which is slow for the test that adds 2500 messages.
        builder.execute("BEGIN");
        fill(builder);
        builder.execute("COMMIT");
        builder.close();
        return bytesOf(file);
    }

    // Without an address book the backup simply lacks that file, so a test that passes none covers
    // the import in which names can come from overrides and addresses alone.
    backupkit::BackupDescriptor backup(const testsupport::Bytes& sms,
                                       const std::optional<testsupport::Bytes>& addressBook = std::nullopt) {
        testsupport::SyntheticBackup source;
        source.addFile("HomeDomain", "Library/SMS/sms.db", sms);
        if (addressBook) source.addFile("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", *addressBook);
        return write(source, "backup-" + std::to_string(++built_));
    }

    // The engine lives for one call, so nothing it holds in memory reaches the next import. What a
    // second run recognises, it must have found in the archive.
    ImportReport import(const backupkit::BackupDescriptor& descriptor, ImportOptions options = {}) {
        ImportEngine engine(archive.archive(), std::move(options));
        return engine.run(descriptor, nullptr);
    }

    ArchiveCounts counts() {
        // Filled by position: a query moved here without moving its field would put one table's
        // total under another table's name and still compile.
        return {count("SELECT count(*) FROM message"),        count("SELECT count(*) FROM message_version"),
                count("SELECT count(*) FROM message_part"),   count("SELECT count(*) FROM message_link"),
                count("SELECT count(*) FROM message_fts"),    count("SELECT count(*) FROM sighting"),
                count("SELECT count(*) FROM handle"),         count("SELECT count(*) FROM chat"),
                count("SELECT count(*) FROM chat_handle"),    count("SELECT count(*) FROM attachment"),
                count("SELECT count(*) FROM attachment_alias"), count("SELECT count(*) FROM recently_deleted"),
                count("SELECT count(*) FROM recently_deleted_part")};
    }

    // Version ids whose search row matches the (folded) query, ascending.
    std::vector<std::int64_t> search(const std::string& query) {
        // The query is folded the way the indexed text is, which is why "CAFE" can find "Café".
        // FTS5 syntax still works after the folding: `sender:ann` looks in one column, words side
        // by side must both occur, and quoted words must stand next to each other.
        std::vector<std::int64_t> ids;
        for (const auto& row : archive.connection().query(
                 "SELECT rowid FROM message_fts WHERE message_fts MATCH ? ORDER BY rowid",
                 search::foldForSearch(std::string_view(query)))) {
            ids.push_back(*row.int64("rowid"));
        }
        return ids;
    }

    // The problems a stage of the run stored, in order.
    std::vector<std::string> reasons(std::int64_t runID, const std::string& stage) {
        // The `coalesce` is needed because joining text with NULL gives NULL in SQL, and a problem
        // without a source table would then have no string to read. Such a problem appears as
        // "warning contacts -: ...".
        std::vector<std::string> all;
        for (const auto& row : archive.connection().query(
                 "SELECT severity || ' ' || stage || ' ' || coalesce(source_table, '-') || ': ' || reason AS r "
                 "FROM import_problem WHERE import_id = ? AND stage = ? ORDER BY id",
                 runID, stage)) {
            all.push_back(*row.string("r"));
        }
        return all;
    }

private:
    // Numbers both the database files and the backups, so no name comes up twice within a fixture.
    int built_ = 0;
};

// Two people, a one-to-one chat, a named group, a link, an attachment with its placeholder.
void conversation(MessagesDatabaseBuilder& db) {
    // The three rows for this number test how handles are told apart. Address and service together
    // make a handle, so `ann` and `annAgain` become one in the archive while `annSMS` stays
    // separate; with `bo` that makes three handles from four rows. `ann` must remain the first
    // handle added, since another test refers to it as row 1.
    const auto ann = db.addHandle("+14155550100", "iMessage");
    const auto annSMS = db.addHandle("+14155550100", "SMS");
    const auto annAgain = db.addHandle("+14155550100", "iMessage");
    const auto bo = db.addHandle("bo@example.com", "iMessage");
    const auto direct = db.addChat("iMessage;-;+14155550100", {{"chat_identifier", "+14155550100"},
                                                               {"service_name", "iMessage"}});
    const auto group = db.addChat("iMessage;+;chat42", {{"style", 43}, {"display_name", "Climbing"}});
    // Neither identifier nor service is given, so the import has to manage with the guid alone.
    const auto bare = db.addChat("SMS;-;+14155550100", {{"chat_identifier", nullptr}, {"service_name", nullptr}});
    db.addChatHandle(direct, ann);
    db.addChatHandle(group, ann);
    db.addChatHandle(group, bo);
    // The two members of this chat share a number but not a service. They stay two memberships,
    // which with one in `direct` and two in `group` gives the five chat_handle rows expected
    // later.
    db.addChatHandle(bare, annSMS);
    db.addChatHandle(bare, annAgain);

    // Carries an accent and full-width letters, so that plain "CAFE lunch" matches only if the
    // text was folded before it was indexed.
    const auto m1 = db.addMessage("m1", 700000000, {{"text", "Café Ｌｕｎｃｈ at noon?"}, {"handle_id", ann}});
    // Sent by the owner and without a handle, so its sender stays NULL. The address in the text is
    // the source of the single link row.
    const auto m2 = db.addMessage("m2", 700000060, {{"text", "see https://example.com/route"}, {"is_from_me", 1}});
    // The three bytes at the end are U+FFFC, the character that holds an attachment's place in the
    // text. They split the message into a text part and an attachment part, so the four messages
    // have five parts.
    const auto m3 = db.addMessage("m3", 700000120, {{"text", "summit photo \xEF\xBF\xBC"}, {"handle_id", bo}});
    const auto m4 = db.addMessage("m4", 700000180, {{"text", "by text"}, {"handle_id", annSMS}});
    db.addChatMessage(direct, m1);
    db.addChatMessage(direct, m2);
    db.addChatMessage(group, m3);
    db.addChatMessage(bare, m4);
    // The backup holds no file for this path. The size given here is therefore what comes back as
    // missing bytes.
    const auto photo = db.addAttachment("at_0_PHOTO", {{"transfer_name", "summit.jpg"}, {"total_bytes", 1234},
                                                       {"filename", "~/Library/SMS/Attachments/ab/summit.jpg"}});
    db.addMessageAttachment(m3, photo);
}

TEST(MessageMerge, ReimportingTheSameDatabaseAddsOneSightingPerMessageAndNothingElse) {
    MergeFixture fixture;
    const auto descriptor = fixture.backup(fixture.database(conversation));

    const ImportReport first = fixture.import(descriptor);
    ASSERT_EQ(first.status, ImportReport::Status::completed) << first.failureReason.value_or("");
    // Kept as the baseline: the second import is compared with these totals instead of a second
    // list of numbers.
    const ArchiveCounts afterFirst = fixture.counts();
    // Same address on two services: two handles; the same pair twice: one.
    EXPECT_EQ(afterFirst, (ArchiveCounts{.messages = 4, .versions = 4, .parts = 5, .links = 1, .searchRows = 4,
                                         .sightings = 4, .handles = 3, .chats = 3, .chatHandles = 5,
                                         .attachments = 1, .aliases = 0, .deleted = 0, .deletedParts = 0}))
        << afterFirst;
    EXPECT_EQ(first.counts.messagesNew, 4);
    EXPECT_EQ(first.counts.messagesSeenBefore, 0);
    EXPECT_EQ(first.counts.handlesNew, 3);
    EXPECT_EQ(first.counts.chatsNew, 3);
    EXPECT_EQ(first.counts.links, 1);
    EXPECT_EQ(first.counts.attachmentsReferenced, 1);
    // With no identifier in the source the guid takes its place, and the missing service is stored
    // as empty text. Had it been NULL, the joined string would be NULL as well and the comparison
    // would fail.
    EXPECT_EQ(fixture.column("SELECT chat_identifier || '|' || service FROM chat WHERE guid = 'SMS;-;+14155550100'"),
              "SMS;-;+14155550100|");
    // Both source rows of the same handle sent nothing different: m4's sender is the SMS handle.
    EXPECT_EQ(fixture.column("SELECT h.service FROM message m JOIN handle h ON h.id = m.sender_handle_id "
                             "WHERE m.guid = 'm4'"),
              "SMS");
    EXPECT_EQ(fixture.column("SELECT sender_handle_id IS NULL FROM message WHERE guid = 'm2'"), "1");
    // The queued attachment has no file in this backup: missing, which is no problem.
    EXPECT_EQ(first.counts.attachmentsVerified, 0);
    EXPECT_EQ(first.counts.attachmentsMissing, 1);
    EXPECT_EQ(first.counts.bytesMissing, 1234);
    EXPECT_EQ(fixture.reasons(first.runID, "attachments"), std::vector<std::string>{});

    const ImportReport second = fixture.import(descriptor);
    ASSERT_EQ(second.status, ImportReport::Status::completed) << second.failureReason.value_or("");
    // Copying the first totals and changing one field makes the check strict: sightings go from 4
    // to 8, and a single extra row in any other counted table fails the test.
    ArchiveCounts expected = afterFirst;
    expected.sightings = 8;
    EXPECT_EQ(fixture.counts(), expected) << fixture.counts();
    EXPECT_EQ(second.counts.messagesRead, 4);
    EXPECT_EQ(second.counts.messagesSeenBefore, second.counts.messagesRead);
    EXPECT_EQ(second.counts.messagesNew, 0);
    EXPECT_EQ(second.counts.versionsAppended, 0);
    EXPECT_EQ(second.counts.handlesNew, 0);
    EXPECT_EQ(second.counts.chatsNew, 0);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM sighting WHERE import_id = " + std::to_string(second.runID)), 4);
    // One distinct value means that the second run did not overwrite the run that first brought in
    // each message.
    EXPECT_EQ(fixture.count("SELECT count(DISTINCT first_import_id) FROM message"), 1);
}

TEST(MessageMerge, AChangedTextAddsTheNextVersionWithItsOwnSearchRow) {
    MergeFixture fixture;
    // Builds the same two messages around a given text. Since m2 never changes, it shows that a
    // new version is added per changed message and not for the whole chat.
    const auto withText = [](const char* text) {
        return [text](MessagesDatabaseBuilder& db) {
            const auto chat = db.addChat("c1");
            db.addChatMessage(chat, db.addMessage("m1", 700000000, {{"text", text}}));
            db.addChatMessage(chat, db.addMessage("m2", 700000001, {{"text", "unchanged"}}));
        };
    };
    const ImportReport first = fixture.import(fixture.backup(fixture.database(withText("meet at the crag"))));
    const ImportReport second = fixture.import(fixture.backup(fixture.database(withText("meet at the gym instead"))));
    ASSERT_EQ(second.status, ImportReport::Status::completed) << second.failureReason.value_or("");
    // A message whose text changed still counts as seen before: two messages are recognised, and
    // one of them gains a version.
    EXPECT_EQ(second.counts.versionsAppended, 1);
    EXPECT_EQ(second.counts.messagesSeenBefore, 2);

    const auto versions = fixture.archive.connection().query(
        "SELECT v.id AS id, v.seq AS seq, v.import_id AS run FROM message_version v JOIN message m ON m.id = "
        "v.message_id WHERE m.guid = 'm1' ORDER BY v.seq");
    ASSERT_EQ(versions.size(), 2u);
    // Sequence numbers start at 0, so the second version has 1. It belongs to the run that brought
    // the new text.
    EXPECT_EQ(versions[1].int64("seq"), 1);
    EXPECT_EQ(versions[1].int64("run"), second.runID);
    // The rowid of a search row is the id of its version. Each wording leads to its own version,
    // so the replaced text can still be found after the edit.
    EXPECT_EQ(fixture.search("gym"), std::vector<std::int64_t>{*versions[1].int64("id")});
    EXPECT_EQ(fixture.search("crag"), std::vector<std::int64_t>{*versions[0].int64("id")});
    EXPECT_EQ(fixture.column("SELECT first_import_id FROM message WHERE guid = 'm1'"), std::to_string(first.runID));
}

TEST(MessageMerge, FoldedSearchesFindTextSenderAndChatNames) {
    MergeFixture fixture;
    const auto book = fixture.scratch.path() / "AddressBook.sqlitedb";
    {
        testsupport::AddressBookBuilder builder(book);
        // The number is written with spaces here and without them in the message database, so the
        // name is found only if both are brought to one form. The accent in the name has to fold
        // away too, or `sender:ann` would find nothing.
        builder.addPhone(builder.addPerson({{"First", "Ánn"}, {"Last", "Lee"}}), "+1 415 555 0100");
        builder.close();
    }
    const auto descriptor = fixture.backup(fixture.database(conversation), bytesOf(book));
    const ImportReport report = fixture.import(descriptor);
    ASSERT_EQ(report.status, ImportReport::Status::completed) << report.failureReason.value_or("");
    EXPECT_EQ(report.counts.contactsSnapshotted, 1);

    // Reads a single value, which is enough because one import leaves each of these messages with
    // one version. After a second import with changed text it would no longer be clear which
    // version is meant.
    const auto versionOf = [&](const std::string& guid) {
        return *fixture.archive.connection().scalarInt(
            "SELECT v.id FROM message_version v JOIN message m ON m.id = v.message_id WHERE m.guid = ?", guid);
    };
    const std::vector<std::int64_t> m1{versionOf("m1")};
    // Diacritics, case and width fold away on both sides.
    EXPECT_EQ(fixture.search("CAFE lunch"), m1);
    EXPECT_EQ(fixture.search("café ＬＵＮＣＨ"), m1);
    // The sender and the one-to-one chat are named from the address book.
    // The same number on SMS is the same person; so is the SMS chat it leads.
    const std::vector<std::int64_t> fromAnn{versionOf("m1"), versionOf("m4")};
    EXPECT_EQ(fixture.search("sender:ann"), fromAnn);
    EXPECT_EQ(fixture.search("chat_name:lee"),
              (std::vector<std::int64_t>{versionOf("m1"), versionOf("m2"), versionOf("m4")}));
    // A group is named by its own name; an unknown sender by the display form of the address.
    EXPECT_EQ(fixture.search("chat_name:climbing"), std::vector<std::int64_t>{versionOf("m3")});
    EXPECT_EQ(fixture.search("sender:\"bo example com\""), std::vector<std::int64_t>{versionOf("m3")});
    // "summit" also occurs in the text of the same message, so the column name is needed to show
    // that the file name summit.jpg was indexed.
    EXPECT_EQ(fixture.search("attachment_names:summit"), std::vector<std::int64_t>{versionOf("m3")});
    // The owner's own message has no sender; the placeholder never reaches the index.
    EXPECT_EQ(fixture.search("sender:lee"), fromAnn);
}

TEST(ContactsAndChats, TheAddressBookNamesWhatNoOverrideNamesAndEveryRunSnapshotsIt) {
    MergeFixture fixture;
    const auto book = fixture.scratch.path() / "AddressBook.sqlitedb";
    {
        testsupport::AddressBookBuilder builder(book);
        // Ann and Annette share a number, the second time written without the country code. The
        // checks below expect the person added first to give the name. Search matches whole words,
        // so `sender:ann` cannot succeed by way of "Annette".
        builder.addPhone(builder.addPerson({{"First", "Ann"}}), "+1 415 555 0100");
        builder.addPhone(builder.addPerson({{"First", "Annette"}}), "(415) 555-0100");
        // One person with two ways to be reached, which makes the contact rows outnumber the
        // people: Ann and Annette have one row each and Bo has two.
        const auto bo = builder.addPerson({{"First", "Bo"}});
        builder.addEmail(bo, "bo@example.com");
        builder.addPhone(bo, "+1 415 555 0199");
        builder.close();
    }
    // A cleared choice keeps the address book's name; a chosen one replaces it.
    fixture.archive.addContactOverride("14155550100", "Climbing Ann");
    fixture.archive.addContactOverride("14155550100", std::nullopt);
    // Two choices for one address: the later one counts, so the sender is found as "boris".
    fixture.archive.addContactOverride("bo@example.com", "Bo");
    fixture.archive.addContactOverride("bo@example.com", "Boris");
    const auto descriptor = fixture.backup(fixture.database(conversation), bytesOf(book));
    const ImportReport first = fixture.import(descriptor);
    ASSERT_EQ(first.status, ImportReport::Status::completed) << first.failureReason.value_or("");
    // Three people, four numbers and addresses: the report counts people.
    EXPECT_EQ(first.counts.contactsSnapshotted, 3);
    // The two are m1 and m4, sent from the same number over iMessage and SMS.
    EXPECT_EQ(fixture.search("sender:ann").size(), 2u);
    EXPECT_TRUE(fixture.search("sender:annette").empty());
    EXPECT_TRUE(fixture.search("sender:climbing").empty());
    EXPECT_EQ(fixture.search("sender:boris").size(), 1u);

    const ImportReport second = fixture.import(descriptor);
    EXPECT_EQ(second.counts.contactsSnapshotted, 3);
    // Each run stores its own four rows, one per number or address, so two runs make eight, while
    // the report still says three people.
    EXPECT_EQ(fixture.count("SELECT count(*) FROM contact"), 8);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM contact WHERE import_id = " + std::to_string(second.runID)), 4);
}

TEST(ContactsAndChats, WithoutNamesChatsAreIndexedByAddressOrIdentifier) {
    MergeFixture fixture;
    const auto descriptor = fixture.backup(fixture.database([](MessagesDatabaseBuilder& db) {
        conversation(db);
        // The row id of the first handle that `conversation` adds. Adding another handle before
        // that one would put someone else into this chat.
        const auto ann = 1;
        // Marked as a group like `group`, but without a display name, so the identifier "chat77"
        // is what is left to index.
        const auto nameless = db.addChat("iMessage;+;chat77", {{"style", 43}, {"chat_identifier", "chat77"}});
        db.addChatHandle(nameless, ann);
        db.addChatMessage(nameless, db.addMessage("in-group", 700000500, {{"text", "hello"}}));
    }));
    const ImportReport report = fixture.import(descriptor);
    ASSERT_EQ(report.status, ImportReport::Status::completed) << report.failureReason.value_or("");
    // The one-to-one chats by the partner's number in display form, "(415) 555-0100".
    EXPECT_EQ(fixture.search("chat_name:\"415 555 0100\"").size(), 3u);
    // Two rather than three, because the message in the nameless group was added without a handle
    // and so has no sender to index.
    EXPECT_EQ(fixture.search("sender:\"415 555 0100\"").size(), 2u);
    EXPECT_EQ(fixture.search("chat_name:chat77").size(), 1u);
}

TEST(ContactsAndChats, AnUnreadableAddressBookIsAWarning) {
    MergeFixture fixture;
    const std::string garbage = "this is not a database";
    const auto descriptor =
        fixture.backup(fixture.database(conversation), testsupport::Bytes(garbage.begin(), garbage.end()));
    const ImportReport report = fixture.import(descriptor);
    ASSERT_EQ(report.status, ImportReport::Status::completed) << report.failureReason.value_or("");
    const auto reasons = fixture.reasons(report.runID, "contacts");
    ASSERT_EQ(reasons.size(), 1u);
    // Only the start and the end are compared, since the text between the brackets is the detail
    // of the read error and may vary.
    EXPECT_TRUE(reasons[0].starts_with("warning contacts -: AddressBook.sqlitedb could not be read (")) << reasons[0];
    EXPECT_TRUE(reasons[0].ends_with("); names come from overrides and addresses only")) << reasons[0];
    EXPECT_EQ(report.counts.contactsSnapshotted, 0);
    // Shows that the import went on without names: m1 and m4 are still indexed under the display
    // form of the number.
    EXPECT_EQ(fixture.search("sender:\"415 555 0100\"").size(), 2u);
}

TEST(MessageMerge, CancellingAfterOneBatchCommitsExactlyThatBatch) {
    MergeFixture fixture;
    const auto descriptor = fixture.backup(fixture.database([](MessagesDatabaseBuilder& db) {
        const auto chat = db.addChat("c1");
        // More than one batch of the default size but less than two: with 2000 messages to a
        // batch, 500 are left when the run is cancelled.
        for (int i = 0; i < 2500; ++i) {
            db.addChatMessage(chat, db.addMessage("m" + std::to_string(i), 700000000 + i, {{"text", "hi"}}));
        }
    }));
    ImportOptions options;
    options.cancelAfterMessageBatches = 1;
    const ImportReport report = fixture.import(descriptor, options);
    EXPECT_EQ(report.status, ImportReport::Status::cancelled);
    EXPECT_EQ(report.counts.messagesRead, 2000);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM message"), 2000);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM sighting"), 2000);
    // Together with the count of 2000 this proves which messages were stored: rows 1 to 2000
    // without a gap, so batches follow the row ids upwards.
    EXPECT_EQ(fixture.count("SELECT max(source_rowid) FROM message"), 2000);
}

// Fails the merge of one message, halfway through the second batch.
class FailingMergeEngine : public ImportEngine {
public:
    using ImportEngine::ImportEngine;
    void merge(const messagesource::SourceMessage& message,
               const std::vector<messagesource::SourceAttachment>& attachments,
               const messagesource::MessageInterpreter::Result& interpreted, RunState& run,
               MessageStatements& statements) override {
        // The real merge runs first, so the rows of m5 are already written in the open transaction
        // when the error is thrown. Throwing before it would leave less to roll back and prove
        // less.
        ImportEngine::merge(message, attachments, interpreted, run, statements);
        if (message.guid.rawValue() == "m5") throw std::runtime_error("disk full");
    }
};

TEST(MessageMerge, ABatchThatFailsLeavesNoneOfItsRows) {
    MergeFixture fixture;
    const auto descriptor = fixture.backup(fixture.database([](MessagesDatabaseBuilder& db) {
        const auto chat = db.addChat("c1");
        for (int i = 1; i <= 7; ++i) {
            db.addChatMessage(chat, db.addMessage("m" + std::to_string(i), 700000000 + i, {{"text", "hi"}}));
        }
    }));
    ImportOptions options;
    // Seven messages in threes make the batches m1 to m3, m4 to m6, and m7. The failure at m5
    // comes after m4 has been merged and before m6.
    options.batchSize = 3;
    // Built here because `fixture.import()` makes a plain engine, which would not fail.
    FailingMergeEngine engine(fixture.archive.archive(), options);
    // The stage syncs its batches less often; the stages after it, and a stage that failed, must
    // find the connection syncing every commit again.
    const std::int64_t synchronous = fixture.count("PRAGMA synchronous");
    // The merge throws a runtime error, but the caller of `run` gets an `ImportError`.
    EXPECT_THROW(engine.run(descriptor, nullptr), ImportError);
    EXPECT_EQ(fixture.count("PRAGMA synchronous"), synchronous);
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"failed"});
    // The first batch was committed and stays. m4 and m5 had been merged too, yet nothing of them
    // remains. There are no handles because these messages name no sender.
    EXPECT_EQ(fixture.counts(), (ArchiveCounts{.messages = 3, .versions = 3, .parts = 3, .links = 0,
                                               .searchRows = 3, .sightings = 3, .handles = 0, .chats = 1,
                                               .chatHandles = 0, .attachments = 0, .aliases = 0, .deleted = 0,
                                               .deletedParts = 0}))
        << fixture.counts();
    EXPECT_EQ(fixture.column("SELECT group_concat(guid) FROM message"), "m1,m2,m3");
}

TEST(MessageMerge, RowIDsAtBothEndsOfTheRangeAreReadOnce) {
    MergeFixture fixture;
    const auto descriptor = fixture.backup(fixture.database([](MessagesDatabaseBuilder& db) {
        const auto chat = db.addChat("c1");
        // Three rows lie at or below zero, so a reader that began after 0 would miss them. With
        // batches of three the second batch must go on from row 0 to the largest 64-bit value,
        // beyond which there is no next number to ask for.
        for (const std::int64_t rowID : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-5}, std::int64_t{0},
                                         std::numeric_limits<std::int64_t>::max()}) {
            db.addChatMessage(chat, db.addMessage("m" + std::to_string(rowID), 700000000, {{"ROWID", rowID}}));
        }
    }));
    ImportOptions options;
    options.batchSize = 3;
    const ImportReport report = fixture.import(descriptor, options);
    ASSERT_EQ(report.status, ImportReport::Status::completed) << report.failureReason.value_or("");
    // Both counts are needed. A row read twice would leave the message table at four, since its
    // guid is already known, but would raise the number read to five.
    EXPECT_EQ(report.counts.messagesRead, 4);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM message"), 4);
}

TEST(MessageMerge, ChatJoinsThatCannotBeFollowedBecomeWarnings) {
    MergeFixture fixture;
    const auto descriptor = fixture.backup(fixture.database([](MessagesDatabaseBuilder& db) {
        const auto a = db.addChat("a");
        const auto b = db.addChat("b");
        const auto twice = db.addMessage("twice", 700000000, {{"text", "x"}});
        db.addChatMessage(a, twice);
        // No chat has row 99. The join still counts, which is why the warning speaks of three
        // chats but names just two.
        db.addChatMessage(99, twice);
        db.addChatMessage(b, twice);
        db.addChatMessage(77, db.addMessage("stray", 700000001, {{"text", "x"}}));
        db.addMessage("alone", 700000002, {{"text", "x"}});
        // Has no ordinary chat join, but a recoverable row that points to chat b. The import takes
        // the chat from there, so this message causes no warning about a missing chat.
        const auto deleted = db.addMessage("deleted", 700000003, {{"text", "oops"}});
        db.addRecoverableMessage(b, deleted, 0);
        db.addRecoverablePart(b, deleted, 0, 0, FixtureValue::blob("not a typedstream"));
    }));
    const ImportReport first = fixture.import(descriptor);
    ASSERT_EQ(first.status, ImportReport::Status::completed) << first.failureReason.value_or("");
    // Archive ids are looked up because they need not equal the row ids of the phone's database,
    // and the warnings quote the archive's own.
    const auto a = fixture.column("SELECT id FROM chat WHERE guid = 'a'").value();
    const auto b = fixture.column("SELECT id FROM chat WHERE guid = 'b'").value();
    const auto reasons = fixture.reasons(first.runID, "messages");
    const std::vector<std::string> expected{
        "warning messages chat_message_join: joined to 3 chats; stored in archive chat " + a + ", also joined to " + b,
        "warning messages chat_message_join: joined to a chat row that sms.db does not have; stored without a chat",
        "warning messages chat_message_join: joined to no chat; stored without one",
    };
    // Stops the test before `reasons[3]` is read from a list that is too short.
    ASSERT_GE(reasons.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(reasons.begin(), reasons.begin() + 3), expected);
    EXPECT_TRUE(reasons[3].starts_with("warning messages recoverable_message_part: deleted part 0 could not be "
                                       "decoded: "))
        << reasons[3];
    EXPECT_TRUE(reasons[3].ends_with("; the raw bytes are kept")) << reasons[3];
    // These are "stray", whose only chat row does not exist, and "alone", which has no join.
    // "twice" and "deleted" both found a chat.
    EXPECT_EQ(first.counts.messagesWithoutChat, 2);
    ASSERT_TRUE(first.counts.recentlyDeleted);
    EXPECT_EQ(*first.counts.recentlyDeleted, (ImportReport::RecentlyDeletedCounts{1, 1, 1, 1}));
    EXPECT_EQ(fixture.column("SELECT chat_id FROM message WHERE guid = 'deleted'"), b);
    // A raw delete date of 0 means no date is known: the converted date is NULL while the raw 0 is
    // kept. Without the `coalesce` that NULL would swallow the whole joined string.
    EXPECT_EQ(fixture.column("SELECT coalesce(delete_date, 'null') || '/' || delete_date_raw || '/' || chat_id "
                             "FROM recently_deleted"),
              "null/0/" + b);
    // The 17 is the length of the text "not a typedstream", so the undecoded bytes were kept in
    // full beside their 64-character hash.
    EXPECT_EQ(fixture.column("SELECT body_state || '/' || length(part_text) || '/' || length(part_hash) FROM "
                             "recently_deleted_part"),
              "undecodable/17/64");

    // Seen again: a recently deleted row for this run, the same part not stored nor warned again;
    // the chat warnings come with every run that reads the message.
    const ImportReport second = fixture.import(descriptor);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM recently_deleted"), 2);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM recently_deleted_part"), 1);
    // Compared with the first run only the last number drops, from 1 to 0: the part was met again,
    // but it was already stored.
    EXPECT_EQ(*second.counts.recentlyDeleted, (ImportReport::RecentlyDeletedCounts{1, 1, 1, 0}));
    // Exactly the three chat warnings and no fourth, so the undecodable part was not reported a
    // second time.
    EXPECT_EQ(fixture.reasons(second.runID, "messages"), expected);
}

// A source can hand the same message over twice in one run; the run still sights it once, and
// a later run sights it again. The first run keeps the filter of archived guids that a stage
// starting on an empty archive keeps, so the second coming must be found through it.
TEST(MessageMerge, OneRunSightsAMessageOnceHoweverOftenItComes) {
    RunFixture fixture;
    messagesource::SourceMessage message;
    message.rowID = 1;
    message.guid = messagesource::MessageGUID("twice");
    message.text = u"hello";
    // Each call makes a new engine and a new run, but both merges inside it share one run state
    // and one set of statements. Separate run states would make them two runs, and two sightings
    // would then be right.
    const auto mergeTwice = [&](bool onAnEmptyArchive) {
        ImportEngine engine(fixture.archive.archive(), {});
        auto run = RunState::forMacCapture(engine, fixture.scratch.path(), std::nullopt, std::nullopt, false);
        MessageStatements statements(fixture.archive.connection());
        // The filter begins without any guid, so the first merge has to enter "twice" in it.
        // Otherwise the second merge would take the message for a new one. The later call leaves
        // the filter unset and covers the other path.
        if (onAnEmptyArchive) statements.archivedGUIDs.emplace(1);
        fixture.archive.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
            engine.merge(message, {}, *run, statements);
            engine.merge(message, {}, *run, statements);
        });
        return run->runID;
    };
    const std::int64_t first = mergeTwice(true);
    const std::int64_t second = mergeTwice(false);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM message"), 1);
    for (const std::int64_t run : {first, second}) {
        EXPECT_EQ(fixture.count("SELECT count(*) FROM sighting WHERE import_id = " + std::to_string(run)), 1) << run;
    }
}

// A removed part as the phone stores it: an archived attributed string.
FixtureValue partBytes(const std::string& text, const std::optional<std::string>& transferGUID = std::nullopt) {
    using Attribute = testsupport::TypedstreamWriter::Attribute;
    // Index 0 is written into the bytes for every part made here; the index a test cares about is
    // the one given to `addRecoverablePart`.
    testsupport::TypedstreamWriter::Attributes set{Attribute::integer("__kIMMessagePartAttributeName", 0)};
    if (transferGUID) set.push_back(Attribute::string("__kIMFileTransferGUIDAttributeName", *transferGUID));
    // The run length counts UTF-16 units, not bytes: the placeholder is three bytes in UTF-8 but
    // one unit. For other text the byte count is used, which is right for plain ASCII such as
    // "hello" with 5, so accented text would need its own length. The 0 points to the one
    // attribute set.
    const auto bytes = testsupport::typedstreamBody(text, {{text == "\xEF\xBF\xBC" ? 1u : text.size(), 0}}, {set});
    return FixtureValue::blob(std::string(bytes.begin(), bytes.end()));
}

TEST(MessageMerge, RemovedPartsKeepTheirChatDateAndTheAttachmentUnderItsCurrentGUID) {
    MergeFixture fixture;
    const auto phone = [](const std::string& replacedText) {
        return [replacedText](MessagesDatabaseBuilder& db) {
            const auto a = db.addChat("a");
            const auto b = db.addChat("b");
            // The message is joined to chat a while its recoverable row names chat b. The two
            // differ on purpose, so that the results show which source a chat came from.
            const auto message = db.addMessage("m", 700000000, {{"text", "\xEF\xBF\xBC hello"}});
            db.addChatMessage(a, message);
            // The phone names the attachment by its original guid inside the removed part.
            db.addMessageAttachment(message, db.addAttachment("at_0_NEW", {{"original_guid", "OLD"},
                                                                           {"transfer_name", "a.jpg"}}));
            db.addRecoverableMessage(b, message, 700000100);
            // A chat row the archive has no chat for: the part falls back to the message's chat.
            db.addRecoverablePart(99, message, 0, 700000200, partBytes("\xEF\xBF\xBC", "OLD"));
            // Index 1 is the part that changes between the two databases. It has no date, so its
            // converted date must be NULL.
            db.addRecoverablePart(b, message, 1, 0, partBytes(replacedText));
        };
    };
    const ImportReport first = fixture.import(fixture.backup(fixture.database(phone("hello"))));
    ASSERT_EQ(first.status, ImportReport::Status::completed) << first.failureReason.value_or("");
    const auto a = fixture.column("SELECT id FROM chat WHERE guid = 'a'").value();
    const auto b = fixture.column("SELECT id FROM chat WHERE guid = 'b'").value();
    // Apple dates count from 2001: 978307200 seconds after 1970.
    EXPECT_EQ(fixture.column("SELECT delete_date || '/' || delete_date_raw || '/' || chat_id FROM recently_deleted"),
              "1678307300.0/700000100/" + b);
    // 700000200 plus 978307200 gives 1678507400 less 200000, that is 1678307400. The chat is a,
    // because row 99 leads nowhere, and the guid "OLD" inside the part has become the attachment's
    // current one, at_0_NEW.
    EXPECT_EQ(fixture.column("SELECT delete_date || '/' || delete_date_raw || '/' || chat_id || '/' || "
                             "attachment_guid || '/' || body_state FROM recently_deleted_part WHERE part_index = 0"),
              "1678307400.0/700000200/" + a + "/at_0_NEW/ok");
    EXPECT_EQ(fixture.column("SELECT coalesce(delete_date, 'null') || '/' || delete_date_raw || '/' || chat_id || "
                             "'/' || text FROM recently_deleted_part WHERE part_index = 1"),
              "null/0/" + b + "/hello");
    EXPECT_EQ(*first.counts.recentlyDeleted, (ImportReport::RecentlyDeletedCounts{1, 0, 2, 2}));

    // The same index with other bytes is another removed part; the unchanged one is not stored again.
    const ImportReport second = fixture.import(fixture.backup(fixture.database(phone("hello again"))));
    // Both parts are met again, but only index 1 has other bytes, so one new part is stored
    // instead of two.
    EXPECT_EQ(*second.counts.recentlyDeleted, (ImportReport::RecentlyDeletedCounts{1, 0, 2, 1}));
    // The inner query sorts by id, so the older text comes first: the changed part was added
    // beside the old one and did not replace it.
    EXPECT_EQ(fixture.column("SELECT group_concat(text, '|') FROM (SELECT text FROM recently_deleted_part "
                             "WHERE part_index = 1 ORDER BY id)"),
              "hello|hello again");
    EXPECT_EQ(fixture.count("SELECT count(*) FROM recently_deleted_part WHERE part_index = 0"), 1);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM recently_deleted_part WHERE first_import_id = " +
                            std::to_string(second.runID)),
              1);
}

TEST(MessageMerge, AnAttachmentUnderANewGUIDIsMatchedToTheArchivedOneByAnAlias) {
    MergeFixture fixture;
    // Only the guid differs between the databases. Message, text and file name stay the same, so a
    // second attachment row could come from nothing but the changed guid.
    const auto withAttachment = [](const char* guid) {
        return [guid](MessagesDatabaseBuilder& db) {
            const auto chat = db.addChat("c1");
            const auto message = db.addMessage("m1", 700000000, {{"text", "\xEF\xBF\xBC"}});
            db.addChatMessage(chat, message);
            db.addMessageAttachment(message, db.addAttachment(guid, {{"transfer_name", "a.jpg"}}));
        };
    };
    fixture.import(fixture.backup(fixture.database(withAttachment("at_0_ABC"))));
    const ImportReport second = fixture.import(fixture.backup(fixture.database(withAttachment("ABC"))));
    const ImportReport third = fixture.import(fixture.backup(fixture.database(withAttachment("ABC"))));
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment"), 1);
    // The attachment keeps its first guid, at_0_ABC, and the new form ABC is recorded as an alias,
    // with the run that made the match. The single row also shows that the third import added no
    // further alias.
    EXPECT_EQ(fixture.column("SELECT guid || '/' || matched_by || '/' || import_id FROM attachment_alias"),
              "ABC/original_guid/" + std::to_string(second.runID));
    EXPECT_EQ(second.counts.attachmentsMatchedAcrossSources, 1);
    // Known by its alias from then on.
    EXPECT_EQ(third.counts.attachmentsMatchedAcrossSources, std::nullopt);
    // The attachment is still counted as referenced, so the absent match count above means no new
    // match was needed, not that the attachment was passed over.
    EXPECT_EQ(third.counts.attachmentsReferenced, 1);
}

TEST(MessageMerge, ExistingAttachmentsAndPlaceholdersAreReadAsArchived) {
    RunFixture fixture;
    auto& archive = fixture.archive;
    const auto message = archive.addMessage({.guid = "m1"});
    // A second message with its own attachment G3, which must not turn up in the lookup for the
    // first message.
    const auto other = archive.addMessage({.guid = "m2", .sourceRowID = 2});
    const auto first = archive.addAttachment({.guid = "G1", .messageID = message, .transferName = "a.jpg",
                                              .totalBytes = 10, .hidden = true});
    const auto second = archive.addAttachment({.guid = "G2", .messageID = message, .isSticker = true});
    archive.addAttachment({.guid = "G3", .messageID = other});
    // Two aliases on one attachment must come back as one entry with both names in the order they
    // were added, not as two entries.
    archive.addAlias(second, "at_0_G2");
    archive.addAlias(second, "G2-mac", 0, "transfer_name");

    ImportEngine engine(archive.archive(), {});
    MessageStatements statements(archive.connection());
    const std::vector<AttachmentIdentity::Existing> expected{
        {.id = first, .guid = "G1", .aliases = {}, .transferName = "a.jpg", .totalBytes = 10, .isHidden = true},
        {.id = second, .guid = "G2", .aliases = {"at_0_G2", "G2-mac"}, .totalBytes = 0, .isHidden = false,
         .isSticker = true},
    };
    EXPECT_EQ(engine.existingAttachments(message, statements), expected);
    // An id without a message gives an empty list and no error.
    EXPECT_TRUE(engine.existingAttachments(message + 100, statements).empty());

    const auto version = archive.connection().scalarInt("SELECT id FROM message_version WHERE message_id = ?", message);
    archive.addPart({.versionID = *version, .partIndex = 0, .kind = "attachment", .textRangeLocation = 0,
                     .textRangeLength = 1, .attachmentGUID = "G1"});
    // Has no text range, so it holds no place in the text and is left out of the result.
    archive.addPart({.versionID = *version, .partIndex = 1, .kind = "attachment", .attachmentGUID = "G2"});
    // Names an attachment and has a range, but its kind is text, so it is left out as well.
    archive.addPart({.versionID = *version, .partIndex = 2, .kind = "text", .textRangeLocation = 1,
                     .textRangeLength = 3, .attachmentGUID = "G9"});
    // Uses part index 0 again at another place in the text. The result has one entry, 0 with
    // "G1-later", so the map is keyed by part index and not by text position, and the later row
    // replaces the earlier one.
    archive.addPart({.versionID = *version, .partIndex = 0, .kind = "attachment", .textRangeLocation = 4,
                     .textRangeLength = 1, .attachmentGUID = "G1-later"});
    EXPECT_EQ(engine.archivedPlaceholders(*version, statements), (std::map<int, std::string>{{0, "G1-later"}}));
}

}  // namespace
}  // namespace cobaltmere::importer
