#include "Importer/ArchiveMaintenance.h"

#include "Importer/ImportEngine.h"
#include "Importer/ImportLock.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/MacMessagesFolderBuilder.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace cobaltmere::importer {
namespace {

using testsupport::MacMessagesFolderBuilder;

// What MATCH finds for each query, in row id order.
std::vector<std::vector<std::int64_t>> matches(sqlitekit::Connection& connection,
                                               const std::vector<std::string>& queries) {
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
        const auto add = [&](const std::string& guid, const std::string& text, std::int64_t handle, bool fromMe,
                             std::int64_t chat) {
            const auto message = db.addMessage(guid, 700000000, {{"text", text}, {"handle_id", handle},
                                                                 {"is_from_me", fromMe ? 1 : 0}});
            db.addChatMessage(chat, message);
            return message;
        };
        add("m1", "Héllo from the crag", friendHandle, false, direct);
        add("m2", "hello back, see you Saturday", 0, true, direct);
        add("m3", "Rope is packed", otherHandle, false, group);
        const auto photo = add("m4", "\xEF\xBF\xBC look at this", friendHandle, false, group);
        const auto attachment = db.addAttachment("A1", {{"filename", "~/Library/Messages/Attachments/a/summit.jpg"},
                                                        {"transfer_name", "summit.jpg"}});
        db.addMessageAttachment(photo, attachment);
        db.addMessage("m5", 700000001, {{"text", "no chat at all"}, {"handle_id", otherHandle}});
        const auto result = ImportEngine(archive.archive(), {}).captureMacMessages(
            messagesource::MacMessagesFolder(mac.folder()));
        ASSERT_EQ(result.outcome, LiveCaptureResult::Outcome::captured);
    }

    const std::vector<std::string> queries = {"hello",        "text : crag",     "sender : 415",
                                              "sender : river", "chat_name : climbing", "attachment_names : summit",
                                              "chat_name : 415", "saturday"};
};

TEST_F(IndexedArchive, ARebuiltIndexFindsWhatTheImportedOneFound) {
    const auto imported = matches(archive.connection(), queries);
    for (std::size_t n = 0; n < queries.size(); ++n) EXPECT_FALSE(imported[n].empty()) << queries[n];

    const auto versions = archive.connection().scalarInt("SELECT count(*) FROM message_version");
    EXPECT_EQ(ArchiveMaintenance::rebuildSearchIndex(archive.archive()), versions);
    EXPECT_EQ(matches(archive.connection(), queries), imported);

    archive.connection().execute("INSERT INTO message_fts(message_fts) VALUES('delete-all')");
    ASSERT_TRUE(matches(archive.connection(), {"hello"})[0].empty());
    ArchiveMaintenance::rebuildSearchIndex(archive.archive());
    EXPECT_EQ(matches(archive.connection(), queries), imported) << "a lost index comes back whole";
}

TEST(ArchiveMaintenance, AnArchiveWithoutVersionsGetsAnEmptyIndex) {
    testsupport::FixtureArchive archive;
    archive.addMessage({.guid = "m1", .text = u"hello"});
    archive.connection().execute("INSERT INTO message_fts(message_fts) VALUES('delete-all')");
    EXPECT_EQ(ArchiveMaintenance::rebuildSearchIndex(archive.archive()), 1);
    testsupport::FixtureArchive empty;
    EXPECT_EQ(ArchiveMaintenance::rebuildSearchIndex(empty.archive()), 0);
    EXPECT_EQ(empty.connection().scalarInt("SELECT count(*) FROM message_fts"), 0);
}

struct Operation {
    const char* name;
    std::function<void(archive::Archive&)> run;
};

const std::array<Operation, 3> kOperations = {{
    {"search index", [](archive::Archive& a) { ArchiveMaintenance::rebuildSearchIndex(a); }},
    {"bodies", [](archive::Archive& a) { ArchiveMaintenance::rebuildBodies(a, &messagesource::TypedstreamDecoder::decode); }},
    {"compaction", [](archive::Archive& a) { ArchiveMaintenance::compact(a); }},
}};

TEST_F(IndexedArchive, AHeldLockRefusesEveryOperationAndTouchesNothing) {
    const auto indexRows = archive.connection().scalarInt("SELECT count(*) FROM message_fts");
    archive.connection().execute("INSERT INTO message_fts(message_fts) VALUES('delete-all')");
    const ImportLock held(archive.root());
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        try {
            operation.run(archive.archive());
            ADD_FAILURE() << "ran beside a held lock";
        } catch (const ImportError& error) {
            EXPECT_EQ(error.errorCase(), ImportError::Case::importAlreadyRunning);
        }
    }
    EXPECT_GT(indexRows.value_or(0), 0);
    EXPECT_EQ(archive.connection().scalarInt("SELECT count(*) FROM message_fts"), 0);
    EXPECT_EQ(archive.connection().scalarInt("SELECT count(*) FROM maintenance_run"), 0);
    EXPECT_FALSE(std::filesystem::exists(archive.root() / std::string(ArchiveMaintenance::preCompactCopyName)));
}

TEST(ArchiveMaintenance, AReadOnlyArchiveIsRefusedBeforeTheLock) {
    testsupport::FixtureArchive archive;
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
    EXPECT_FALSE(std::filesystem::exists(archive.root() / ImportLock::fileName));
}

TEST(ArchiveMaintenance, ReleasesTheLockAfterEachOperation) {
    testsupport::FixtureArchive archive;
    archive.addMessage({.guid = "m1", .text = u"hello"});
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        operation.run(archive.archive());
        EXPECT_NO_THROW(ImportLock{archive.root()});
    }
}

}  // namespace
}  // namespace cobaltmere::importer
