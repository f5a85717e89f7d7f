/*
 * Tests the maintenance of a message archive: rebuilding its search index, telling an old index
 * from a current one, rebuilding bodies and compaction. One fixture is filled by a real capture
 * pass, so that a rebuilt index can be compared with the one the import wrote. Another overwrites
 * the index by hand to look like an older one. Queries then go straight to message_fts, either as
 * raw MATCH syntax or through the sanitizer. The tests at the end run the same table of operations
 * against a held lock, a read-only archive and a free lock.
 */
#include "Importer/ArchiveMaintenance.h"

#include "Archive/Search/FTSQuerySanitizer.h"
#include "Archive/Search/FullTextRow.h"
#include "Archive/Search/SearchFolding.h"
#include "Importer/ImportEngine.h"
#include "Importer/ImportLock.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/MacMessagesFolderBuilder.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include <array>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>
#include <string>
#include <vector>

namespace cobaltmere::importer {
namespace {

using testsupport::MacMessagesFolderBuilder;

// What MATCH finds for each query, in row id order.
std::vector<std::vector<std::int64_t>> matches(sqlitekit::Connection& connection,
                                               const std::vector<std::string>& queries) {
    // One list per query, in the order of the queries, so that comparing two results of this
    // function compares them query by query, empty lists included.
    std::vector<std::vector<std::int64_t>> all;
    for (const std::string& query : queries) {
        std::vector<std::int64_t> ids;
        for (const auto& row :
             connection.query("SELECT rowid AS id FROM message_fts WHERE message_fts MATCH ? ORDER BY rowid", query)) {
            ids.push_back(*row.int64("id"));
        }
        all.push_back(ids);
    }
    return all;
}

// An archive filled by a capture pass, so its index was written by the import itself.
class IndexedArchive : public ::testing::Test {
protected:
    testsupport::FixtureArchive archive;
    testsupport::TempDirectory home;

    // Builds a small Messages database with a direct chat and a group, then captures it. Handles
    // and chats come first because the messages and the join rows refer to the IDs they return.
    void SetUp() override {
        MacMessagesFolderBuilder mac(home.path());
        auto& db = mac.database();
        const auto friendHandle = db.addHandle("+14155550100");
        const auto otherHandle = db.addHandle("river@example.com");
        const auto direct = db.addChat("iMessage;-;+14155550100", {{"chat_identifier", "+14155550100"}});
        db.addChatHandle(direct, friendHandle);
        const auto group = db.addChat("iMessage;+;chat1", {{"chat_identifier", "chat1"}, {"style", 43},
                                                          {"display_name", "Climbing Crew"}});
        db.addChatHandle(group, friendHandle);
        db.addChatHandle(group, otherHandle);
        // Adds the message and joins it to its chat, which are two separate rows in the source
        // database. The ID is returned so that the photo below can be joined to its attachment.
        const auto add = [&](const std::string& guid, const std::string& text, std::int64_t handle, bool fromMe,
                             std::int64_t chat) {
            const auto message = db.addMessage(guid, 700000000, {{"text", text}, {"handle_id", handle},
                                                                 {"is_from_me", fromMe ? 1 : 0}});
            db.addChatMessage(chat, message);
            return message;
        };
        // Accented here and plain in m2, so the query for hello meets both spellings in the
        // comparison.
        add("m1", "Héllo from the crag", friendHandle, false, direct);
        add("m2", "hello back, see you Saturday", 0, true, direct);
        add("m3", "Rope is packed", otherHandle, false, group);
        const auto photo = add("m4", "\xEF\xBF\xBC look at this", friendHandle, false, group);
        const auto attachment = db.addAttachment("A1", {{"filename", "~/Library/Messages/Attachments/a/summit.jpg"},
                                                        {"transfer_name", "summit.jpg"}});
        db.addMessageAttachment(photo, attachment);
        // This one is added without the helper and so gets no chat: an imported message outside
        // any conversation is part of what the rebuild has to reproduce.
        db.addMessage("m5", 700000001, {{"text", "no chat at all"}, {"handle_id", otherHandle}});
        const auto result = ImportEngine(archive.archive(), {}).captureMacMessages(
            messagesource::MacMessagesFolder(mac.folder()));
        // A fatal failure in SetUp keeps the test body from running, so no test compares the index
        // of a failed capture.
        ASSERT_EQ(result.outcome, LiveCaptureResult::Outcome::captured);
    }

    // The form "column : term" is FTS5's filter on a single column, so each indexed column is
    // asked for by itself. The direct chat is given no display name, so a hit for 415 in chat_name
    // has to come from its number, +14155550100.
    const std::vector<std::string> queries = {"hello",        "text : crag",     "sender : 415",
                                              "sender : river", "chat_name : climbing", "attachment_names : summit",
                                              "chat_name : 415", "saturday"};
};

TEST_F(IndexedArchive, ARebuiltIndexFindsWhatTheImportedOneFound) {
    const auto imported = matches(archive.connection(), queries);
    // Checked first because the comparisons below would also hold between two empty results. Each
    // query must find something in the imported index.
    for (std::size_t n = 0; n < queries.size(); ++n) EXPECT_FALSE(imported[n].empty()) << queries[n];

    // The rebuild reports how many message versions it indexed, which is one index row for each
    // row of message_version.
    const auto versions = archive.connection().scalarInt("SELECT count(*) FROM message_version");
    EXPECT_EQ(ArchiveMaintenance::rebuildSearchIndex(archive.archive()), versions);
    EXPECT_EQ(matches(archive.connection(), queries), imported);

    // FTS5 accepts delete-all only for tables that are contentless or keep their content
    // elsewhere. It drops the index entries and leaves message_version alone, so the rebuild still
    // has its source.
    archive.connection().execute("INSERT INTO message_fts(message_fts) VALUES('delete-all')");
    // Proves that the index really is empty; otherwise the comparison after the rebuild could pass
    // on entries that were there before.
    ASSERT_TRUE(matches(archive.connection(), {"hello"})[0].empty());
    ArchiveMaintenance::rebuildSearchIndex(archive.archive());
    EXPECT_EQ(matches(archive.connection(), queries), imported) << "a lost index comes back whole";
}

// Covers the two smallest archives. With one message and an emptied index the rebuild counts 1;
// with no message it counts 0, leaves the index empty and does not throw.
TEST(ArchiveMaintenance, AnArchiveWithoutVersionsGetsAnEmptyIndex) {
    testsupport::FixtureArchive archive;
    archive.addMessage({.guid = "m1", .text = u"hello"});
    archive.connection().execute("INSERT INTO message_fts(message_fts) VALUES('delete-all')");
    EXPECT_EQ(ArchiveMaintenance::rebuildSearchIndex(archive.archive()), 1);
    testsupport::FixtureArchive empty;
    EXPECT_EQ(ArchiveMaintenance::rebuildSearchIndex(empty.archive()), 0);
    EXPECT_EQ(empty.connection().scalarInt("SELECT count(*) FROM message_fts"), 0);
}

// An archive whose index an earlier version wrote: every text folded but no word of Chinese or
// Japanese split apart, and no mark of the index's version.
class OlderIndexArchive : public ::testing::Test {
protected:
    // The body runs after the members below are initialised, so the archive is open and the
    // counter starts at 0. The messages get the guids m1 to m4.
    OlderIndexArchive() {
        // The word 北京 is in the first text, inside an unbroken sentence, and in the last, followed
        // by a space. That difference is what the counts in the tests rest on: 1 before a rebuild
        // and 2 after it.
        for (const char16_t* text : {u"我们明天去北京吃饭", u"東京タワーに行きました", u"hello there", u"北京 is big"}) {
            archive.addMessage({.guid = "m" + std::to_string(++added), .text = text});
        }
        sqlitekit::Connection& db = archive.connection();
        // Adding the messages may already have filled the index, so it is emptied before the old
        // form is written under the same row ids.
        db.execute("INSERT INTO message_fts(message_fts) VALUES('delete-all')");
        for (const auto& row : db.query("SELECT id, text FROM message_version")) {
            // The row id is the version's ID, which ties an index row to its message. The text is
            // folded but not split, and the other columns stay empty because these tests search
            // only the text.
            db.run("INSERT INTO message_fts (rowid, text, sender, chat_name, attachment_names) VALUES (?, ?, '', '', '')",
                   *row.int64("id"), search::foldForSearch(std::string_view(*row.string("text"))));
        }
        // Only the version mark goes. That alone has to be enough for the index to count as old,
        // whatever else archive_meta records.
        db.run("DELETE FROM archive_meta WHERE key = ?", std::string(search::indexVersionKey));
    }

    // Counts the hits for a query as typed. It passes through the sanitizer, unlike the queries
    // given to matches(), which are already MATCH syntax. The sanitizer's result is dereferenced,
    // so a query must leave it something to search for.
    std::int64_t found(const char* query) {
        return *archive.connection().scalarInt("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?",
                                               *search::FTSQuerySanitizer::sanitize(query));
    }
    std::int64_t indexRows() { return *archive.connection().scalarInt("SELECT count(*) FROM message_fts"); }

    testsupport::FixtureArchive archive;
    int added = 0;
};

TEST_F(OlderIndexArchive, IsRebuiltWholeAndThenFindsEveryWord) {
    EXPECT_TRUE(ArchiveMaintenance::searchIndexIsOld(archive.archive()));
    EXPECT_EQ(found("北京"), 1) << "only where it stood between spaces";
    const auto versions = *archive.connection().scalarInt("SELECT count(*) FROM message_version");

    // Each progress call is kept as a pair of done and total, so that the first and last can be
    // checked after the rebuild has returned.
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    EXPECT_EQ(ArchiveMaintenance::rebuildSearchIndex(
                  archive.archive(), [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); }),
              versions);
    // An equal count shows that the old rows were replaced and not added to.
    EXPECT_EQ(indexRows(), versions);
    EXPECT_FALSE(ArchiveMaintenance::searchIndexIsOld(archive.archive()));
    // The first text is found now as well, because its sentence has been split into words.
    EXPECT_EQ(found("北京"), 2);
    EXPECT_EQ(found("タワー"), 1);
    EXPECT_EQ(found("hello"), 1);
    ASSERT_FALSE(reports.empty());
    // Progress starts at zero with the total already known and ends with done equal to total. With
    // four versions that is (0, 4) first and (4, 4) last. What lies between is not pinned down
    // here.
    EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, versions));
    EXPECT_EQ(reports.back(), std::make_pair(versions, versions));
}

// A stop must undo the emptying of the index along with everything written since, and must not
// record the new version. Otherwise the archive would be left with a partial index that counts as
// current.
TEST_F(OlderIndexArchive, AStoppedRebuildLeavesTheOldIndexWholeAndStartsAgain) {
    const auto rowsBefore = indexRows();
    std::stop_source stop;
    // Asked while the rebuild runs: it has already emptied the index when it sees the stop.
    const auto stopAtFirstReport = [&](std::int64_t, std::int64_t) { stop.request_stop(); };
    // The stop is requested from inside the progress callback, which makes the moment certain
    // without a second thread. The token is only looked at by the rebuild, so it ends by throwing
    // at a point of its own choosing.
    EXPECT_THROW(ArchiveMaintenance::rebuildSearchIndex(archive.archive(), stopAtFirstReport, stop.get_token()),
                 IndexRebuildStopped);
    EXPECT_EQ(indexRows(), rowsBefore);
    EXPECT_EQ(found("hello"), 1) << "search works as before";
    EXPECT_TRUE(ArchiveMaintenance::searchIndexIsOld(archive.archive())) << "the next launch rebuilds it";

    // Without a token nothing can stop this run. It has to succeed from the state the stopped one
    // left behind.
    ArchiveMaintenance::rebuildSearchIndex(archive.archive());
    EXPECT_EQ(indexRows(), *archive.connection().scalarInt("SELECT count(*) FROM message_version"));
    EXPECT_EQ(found("北京"), 2);
    EXPECT_FALSE(ArchiveMaintenance::searchIndexIsOld(archive.archive()));
}

// The index records what it was split with. An index split by another version of the splitting,
// or over another ICU's tables, or that records neither, is old; one rebuild splits it again
// and records both, and it is then current.
TEST(ArchiveMaintenance, AnIndexSplitByAnotherVersionOrAnotherICUIsRebuiltOnce) {
    const std::string version = std::to_string(search::currentIndexVersion);
    // What archive_meta holds before the rebuild. An empty optional means that the key has no row
    // at all, which differs from a row with an empty value.
    struct Recorded {
        std::optional<std::string> version;
        std::optional<std::string> icu;
    };
    // Each record differs from the current state in one respect. A version one higher counts as
    // old just as one lower does, so the check is for equality and not for order. The third record
    // needs a build against an ICU other than 71.1.
    const Recorded records[] = {
        {std::to_string(search::currentIndexVersion - 1), U_ICU_VERSION},
        {std::to_string(search::currentIndexVersion + 1), U_ICU_VERSION},
        {version, "71.1"},
        {version, std::nullopt},
        {std::nullopt, U_ICU_VERSION},
    };
    for (const Recorded& recorded : records) {
        SCOPED_TRACE(recorded.version.value_or("none") + " " + recorded.icu.value_or("none"));
        // A new archive for each record, so that what one rebuild writes cannot make the next
        // record look current.
        testsupport::FixtureArchive archive;
        archive.addMessage({.guid = "rice", .text = u"กินข้าวหรือยัง"});
        sqlitekit::Connection& db = archive.connection();
        // What another splitting wrote: the tone mark gone.
        db.execute("INSERT INTO message_fts(message_fts) VALUES('delete-all')");
        // The row ids still match message_version, and only the text differs. The count of index
        // rows would therefore not reveal this index as old; the recorded keys have to.
        db.run("INSERT INTO message_fts (rowid, text, sender, chat_name, attachment_names) "
               "SELECT id, 'กินขาวหรือยัง', '', '', '' FROM message_version");
        // Both rows are deleted first because a new archive already records its index as current.
        // A key is then written back only where the record has a value for it.
        for (const auto& [key, value] : {std::pair{search::indexVersionKey, recorded.version},
                                         std::pair{search::indexUnicodeKey, recorded.icu}}) {
            db.run("DELETE FROM archive_meta WHERE key = ?", std::string(key));
            if (value) db.run("INSERT INTO archive_meta (key, value) VALUES (?, ?)", std::string(key), *value);
        }
        const auto found = [&db](const char* query) {
            return *db.scalarInt("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?",
                                 *search::FTSQuerySanitizer::sanitize(query));
        };
        EXPECT_TRUE(ArchiveMaintenance::searchIndexIsOld(archive.archive()));
        // The word is in the message but not in this index. The zero here makes the one after the
        // rebuild proof that the text was split again.
        EXPECT_EQ(found("ข้าว"), 0);

        EXPECT_EQ(ArchiveMaintenance::rebuildSearchIndex(archive.archive()), 1);
        EXPECT_FALSE(ArchiveMaintenance::searchIndexIsOld(archive.archive()));
        EXPECT_EQ(found("ข้าว"), 1);
        const auto stored = [&db](std::string_view key) {
            return db.scalar("SELECT value FROM archive_meta WHERE key = ?", std::string(key));
        };
        // Checked as stored text. Had only one of the two keys been updated, the index would count
        // as old again at the next check and be rebuilt each time.
        EXPECT_EQ(stored(search::indexVersionKey), sqlitekit::SQLiteValue::text(version));
        EXPECT_EQ(stored(search::indexUnicodeKey), sqlitekit::SQLiteValue::text(U_ICU_VERSION));
    }
}

// The marks are written when the archive is created, so a new one is not sent through a needless
// rebuild.
TEST(ArchiveMaintenance, ANewArchiveStartsWithTheCurrentIndex) {
    testsupport::FixtureArchive archive;
    EXPECT_FALSE(ArchiveMaintenance::searchIndexIsOld(archive.archive()));
}

// One maintenance operation behind a common signature, with a name for the failure messages, so
// that the lock and write rules are tested alike for each.
struct Operation {
    const char* name;
    std::function<void(archive::Archive&)> run;
};

// An operation that takes the import lock belongs in this table; the three tests below then cover
// it without changes.
const std::array<Operation, 3> kOperations = {{
    {"search index", [](archive::Archive& a) { ArchiveMaintenance::rebuildSearchIndex(a); }},
    {"bodies", [](archive::Archive& a) { ArchiveMaintenance::rebuildBodies(a, &messagesource::TypedstreamDecoder::decode); }},
    {"compaction", [](archive::Archive& a) { ArchiveMaintenance::compact(a); }},
}};

// The index is emptied before the lock is taken, so a rebuild that ran in spite of the lock would
// show as rows in message_fts.
TEST_F(IndexedArchive, AHeldLockRefusesEveryOperationAndTouchesNothing) {
    const auto indexRows = archive.connection().scalarInt("SELECT count(*) FROM message_fts");
    archive.connection().execute("INSERT INTO message_fts(message_fts) VALUES('delete-all')");
    // Held by this same process. The operations must be refused all the same, so the lock has to
    // work within a process and not just between two.
    const ImportLock held(archive.root());
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        // Caught by hand and not with EXPECT_THROW, because the error's case has to be looked at
        // as well as its type.
        try {
            operation.run(archive.archive());
            ADD_FAILURE() << "ran beside a held lock";
        } catch (const ImportError& error) {
            EXPECT_EQ(error.errorCase(), ImportError::Case::importAlreadyRunning);
        }
    }
    // Makes the zero below meaningful: the index had rows before this test emptied it.
    EXPECT_GT(indexRows.value_or(0), 0);
    EXPECT_EQ(archive.connection().scalarInt("SELECT count(*) FROM message_fts"), 0);
    // A refused operation leaves no entry in the log of maintenance runs and no copy made ahead of
    // compaction, so both refusals come before those steps.
    EXPECT_EQ(archive.connection().scalarInt("SELECT count(*) FROM maintenance_run"), 0);
    EXPECT_FALSE(std::filesystem::exists(archive.root() / std::string(ArchiveMaintenance::preCompactCopyName)));
}

TEST(ArchiveMaintenance, AReadOnlyArchiveIsRefusedBeforeTheLock) {
    testsupport::FixtureArchive archive;
    // The writable connection is closed before the archive is opened again for reading only.
    archive.close();
    const auto readOnly = archive.openReadOnly();
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        try {
            operation.run(*readOnly);
            ADD_FAILURE();
        } catch (const ImportError& error) {
            EXPECT_EQ(error.errorCase(), ImportError::Case::archiveNotWritable);
        }
    }
    // Taking the lock would have created this file. Its absence shows that the check for a
    // writable archive comes first and that a refusal writes nothing to the folder.
    EXPECT_FALSE(std::filesystem::exists(archive.root() / ImportLock::fileName));
}

TEST(ArchiveMaintenance, ReleasesTheLockAfterEachOperation) {
    testsupport::FixtureArchive archive;
    archive.addMessage({.guid = "m1", .text = u"hello"});
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        operation.run(archive.archive());
        // The constructor throws when the lock is still held. The temporary is gone at the end of
        // the statement, which frees the lock for the next operation in the table.
        EXPECT_NO_THROW(ImportLock{archive.root()});
    }
}

}  // namespace
}  // namespace cobaltmere::importer
