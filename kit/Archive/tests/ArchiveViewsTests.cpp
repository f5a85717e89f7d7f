/*
 * Checks the archive's SQL views by querying them directly: attachment_current, contact_name,
 * latest_version, backup_import_run and mac_import_run. Each test fills the tables through a
 * FixtureArchive, keeps the ids it returns and compares them with the rows the view gives. Where a
 * test speaks of older and newer, it means the import runs, which are created in that order before
 * the rows that refer to them.
 */
#include "SQLiteKit/Connection.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

namespace cobaltmere::archive {
namespace {

using testsupport::FixtureArchive;
using testsupport::fixtureDigest;

TEST(AttachmentCurrentDigest, IsTheDigestOfTheNewestLink) {
    FixtureArchive fixture;
    const std::int64_t message = fixture.addMessage({.guid = "M-1"});
    const std::int64_t attachment = fixture.addAttachment({.guid = "A-1", .messageID = message});
    const std::int64_t first = fixture.addImportRun();
    const std::int64_t second = fixture.addImportRun();
    fixture.addBlob(fixtureDigest('c'), 1);
    fixture.addBlob(fixtureDigest('d'), 1);
    // The later run's link is inserted first. If the view went by insertion order it would give
    // 'c'; going by import run it gives 'd'.
    fixture.linkBlob(attachment, fixtureDigest('d'), second);
    fixture.linkBlob(attachment, fixtureDigest('c'), first);
    EXPECT_EQ(fixture.connection().query("SELECT sha256 FROM attachment_current").at(0).string("sha256"),
              fixtureDigest('d'));
}

TEST(ContactName, PrefersTheNewestRenameThenTheNewestAddressBook) {
    FixtureArchive fixture;
    const std::int64_t older = fixture.addImportRun();
    const std::int64_t newer = fixture.addImportRun();
    // Three cards share one value. The newer run beats the older one, and within the newer run the
    // card inserted first wins over "second card". The old card is inserted in between, so neither
    // the first nor the last row wins merely through the older run.
    fixture.addContact("1", "Ann (new book)", newer);
    fixture.addContact("1", "Ann (old book)", older);
    fixture.addContact("1", "Ann (second card)", newer);
    fixture.addContact("2", "Bob", newer);
    fixture.addContactOverride("2", "Robert");
    fixture.addContact("3", "Cy", newer);
    fixture.addContactOverride("3", "Cyrus");
    // A null rename takes back the earlier one: the newest entry for "3" is null, so the name
    // returns to "Cy" from the address book and not to "Cyrus".
    fixture.addContactOverride("3", std::nullopt);
    fixture.addContact("4", "Di", newer);
    fixture.addContactOverride("4", "");
    // A rename without any contact still produces a row. With a null rename, as for "6", the row
    // exists but its name is null.
    fixture.addContactOverride("5", "Eve");
    fixture.addContactOverride("6", std::nullopt);

    std::map<std::string, std::optional<std::string>> names;
    for (const auto& row : fixture.connection().query("SELECT normalized_value, display_name FROM contact_name")) {
        // emplace refuses a key that is already there, so this catches a view that returns two
        // rows for one value, which the map alone would hide.
        EXPECT_TRUE(names.emplace(*row.string("normalized_value"), row.string("display_name")).second)
            << "two rows for " << *row.string("normalized_value");
    }
    EXPECT_EQ(names, (std::map<std::string, std::optional<std::string>>{{"1", "Ann (new book)"},
                                                                          {"2", "Robert"},
                                                                          {"3", "Cy"},
                                                                          {"4", "Di"},
                                                                          {"5", "Eve"},
                                                                          {"6", std::nullopt}}));
    // Looking up a single value must give the same answer as reading the whole view.
    EXPECT_EQ(fixture.connection().query("SELECT display_name FROM contact_name WHERE normalized_value = ?", "2")
                  .at(0)
                  .string("display_name"),
              "Robert");
}

TEST(LatestVersion, IsTheVersionOfGreatestSeqForEachMessage) {
    FixtureArchive fixture;
    const std::int64_t edited = fixture.addMessage({.guid = "M-1", .text = u"first"});
    // addMessage has already stored "first" as a version, so this one has the greater seq and must
    // be the one the view picks.
    const std::int64_t second = fixture.addVersion(edited, u"second");
    fixture.addMessage({.guid = "M-2", .text = u"only"});
    // A message without a version has no row in the view, which is why three messages give two
    // rows below.
    fixture.addMessage({.guid = "M-3", .withVersion = false});
    const auto rows = fixture.connection().query(
        "SELECT message_id, version_id, text, body_state FROM latest_version ORDER BY message_id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].int64("message_id"), edited);
    EXPECT_EQ(rows[0].int64("version_id"), second);
    EXPECT_EQ(rows[0].string("text"), "second");
    EXPECT_EQ(rows[1].string("text"), "only");
    EXPECT_EQ(rows[1].string("body_state"), "ok");
}

TEST(RunViews, SplitRunsBySourceAndCarryTheMacHighWaterMark) {
    FixtureArchive fixture;
    const std::int64_t backup = fixture.addImportRun();
    const std::int64_t mac = fixture.addImportRun({.source = "mac_messages",
                                                   .backupPath = "/home/owner/Library/Messages",
                                                   .backupUDID = "mac-messages",
                                                   .highRowID = 4711,
                                                   .highGUID = "G-4711"});
    // Written as plain SQL so that the source column can be left out. Such a run must be listed
    // among the backup runs.
    fixture.connection().run(
        "INSERT INTO import_run (started_at, status, backup_path, backup_udid, backup_encrypted, app_version) "
        "VALUES (1, 'running', '/old', 'old', 0, '0.1')");
    // Must be read before anything else is inserted on this connection.
    const std::int64_t withoutSource = fixture.connection().lastInsertRowID();

    std::vector<std::int64_t> backups;
    for (const auto& row : fixture.connection().query("SELECT * FROM backup_import_run ORDER BY id")) {
        backups.push_back(*row.int64("id"));
        // SELECT * exposes the view's full width, so adding or dropping a column in
        // backup_import_run fails here.
        EXPECT_EQ(row.columns().size(), 15u);
    }
    // The Mac run was created between these two and must not appear.
    EXPECT_EQ(backups, (std::vector<std::int64_t>{backup, withoutSource}));

    const auto macRuns = fixture.connection().query("SELECT id, backup_udid, high_rowid, high_guid FROM mac_import_run");
    ASSERT_EQ(macRuns.size(), 1u);
    EXPECT_EQ(macRuns[0].int64("id"), mac);
    EXPECT_EQ(macRuns[0].string("backup_udid"), "mac-messages");
    EXPECT_EQ(macRuns[0].int64("high_rowid"), 4711);
    EXPECT_EQ(macRuns[0].string("high_guid"), "G-4711");
}

}  // namespace
}  // namespace cobaltmere::archive
