/*
 * Checks that rows of history cannot be deleted, changed or replaced, at two levels: triggers
 * stored in the database file, and an authorizer on the archive's own connections. The shared
 * fixture puts one row into every protected table before each test. Tests of the triggers close
 * the fixture and reopen the file with a plain SQLite connection, while the others go through the
 * guarded writing or read-only connection. Two further tests stand apart: one empties and rebuilds
 * the search index, the other looks for temporary files during a large import.
 */
#include "Archive/Archive.h"
#include "Archive/ProtectedTables.h"
#include "Archive/Search/SearchFolding.h"
#include "RawSQLite.h"
#include "SQLiteKit/SQLiteError.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace cobaltmere::archive {
namespace {

using testing::RawSQLite;
using testsupport::FixtureArchive;
using testsupport::fixtureDigest;

// One row in every append-only table, written the way the archive's writers write them.
void populateEveryProtectedTable(FixtureArchive& fixture) {
    const std::int64_t run = fixture.defaultImportID();
    // The order matters: each id is passed on to the next row, from handle to chat to message to
    // attachment.
    const std::int64_t handle = fixture.addHandle({.address = "+15555550100"});
    const std::int64_t chat = fixture.addChat({.guid = "iMessage;-;+15555550100", .handleIDs = {handle}});
    const std::int64_t message =
        fixture.addMessage({.guid = "M-1", .chatID = chat, .senderHandleID = handle, .text = u"hello"});
    const std::int64_t attachment = fixture.addAttachment({.guid = "A-1", .messageID = message, .totalBytes = 5});
    fixture.addBlob(fixtureDigest('a'), 5, "image");
    fixture.linkBlob(attachment, fixtureDigest('a'));
    fixture.addAttachmentState(attachment, "verified");
    fixture.addContact("15555550100", "Ann");
    fixture.addContactOverride("15555550100", "Annie");
    sqlitekit::Connection& db = fixture.connection();
    // Read without a WHERE clause, which works because the single message added above has the only
    // version in the archive.
    const std::string versionID = std::to_string(*db.scalarInt("SELECT id FROM message_version"));
    const std::string ids = std::to_string(run);
    // The literal 1s used as ids count on every table having been empty, so that its first row got
    // id 1. Rows that are pointed at come before those pointing at them, such as a suggestion
    // before its rejection. A newly protected table needs a row here too, or the count of exactly
    // one in the first test fails.
    db.execute(
        "INSERT INTO maintenance_run (kind, started_at, finished_at, examined_count, appended_count, "
        "  still_undecodable_count, app_version) VALUES ('rebuild_bodies', 1, 2, 3, 0, 3, '1');"
        "INSERT INTO import_problem (import_id, stage, severity, source_table, source_rowid, guid, reason)"
        "  VALUES (" + ids + ", 'messages', 'warning', 'message', 7, 'M-1', 'a reason');"
        "INSERT INTO contact_suggestion (normalized_value, display_name, source, evidence, confidence, exact_match,"
        "  run_id, created_at) VALUES ('15555550100', 'Ann B', 'text', 'signed Ann B', 0.5, 0, 'run-1', 1);"
        "INSERT INTO contact_suggestion_rejection (suggestion_id, created_at) VALUES (1, 2);"
        "INSERT INTO contact_suggestion_rejection_reset (last_rejection_id, created_at) VALUES (1, 3);"
        "INSERT INTO assistant_visibility (chat_identifier, style, hidden, created_at) VALUES ('+15555550100', 45, 1, 4);"
        "INSERT INTO cleanup_checklist (chat_id, opened_at, import_id_at_open) VALUES (1, 5, " + ids + ");"
        "INSERT INTO message_part (message_version_id, part_index, kind, text_range_location, text_range_length,"
        "  attachment_guid) VALUES (" + versionID + ", 0, 'text', 0, 5, NULL);"
        "INSERT INTO message_link (message_version_id, ordinal, url, host) VALUES (" + versionID +
        ", 0, 'https://example.com', 'example.com');"
        "INSERT INTO attachment_alias (guid, attachment_id, import_id, matched_by) VALUES ('A-0', 1, " + ids +
        ", 'original_guid');"
        "INSERT INTO attachment_companion (attachment_id, import_id, name, role, state, sha256, declared_bytes, detail)"
        "  VALUES (1, " + ids + ", 'IMG_0001.MOV', 'live_photo_motion', 'missing', NULL, 9, NULL);"
        "INSERT INTO recently_deleted (message_id, import_id, chat_id, delete_date, delete_date_raw)"
        "  VALUES (1, " + ids + ", 1, 10, 20);"
        "INSERT INTO recently_deleted_part (message_id, first_import_id, chat_id, part_index, delete_date,"
        "  delete_date_raw, part_text, part_hash, text, attachment_guid, body_state)"
        "  VALUES (1, " + ids + ", 1, 0, 10, 20, x'00', 'h', 'hello', NULL, 'ok');");
}

// GoogleTest builds a new object for each test, so every test starts from its own freshly filled
// archive and may damage or close it freely.
class AppendOnly : public ::testing::Test {
protected:
    void SetUp() override { populateEveryProtectedTable(fixture); }

    std::map<std::string, long long> rowCounts(RawSQLite& raw) {
        std::map<std::string, long long> counts;
        for (const std::string_view table : ProtectedTables::all) {
            // Table names are joined into the SQL because SQLite cannot bind an identifier as a
            // parameter.
            counts[std::string(table)] = raw.integer("SELECT count(*) FROM " + std::string(table));
        }
        return counts;
    }

    FixtureArchive fixture;
};

TEST_F(AppendOnly, TheDatabaseItselfRefusesToDeleteChangeOrReplaceHistory) {
    // With the guarded connection gone, whatever refuses the statements below has to be stored in
    // the file itself.
    fixture.close();
    RawSQLite raw(fixture.root() / "archive.sqlite");  // no authorizer, recursive triggers off
    const auto before = rowCounts(raw);
    for (const std::string_view name : ProtectedTables::all) {
        const std::string table(name);
        // The row must be there for the refusals to mean anything: SQLite triggers run once per
        // affected row, so a DELETE on an empty table would succeed without firing one.
        ASSERT_EQ(before.at(table), 1) << table;
        const std::string prefix = "cobaltmere: " + table + " is append-only ";
        EXPECT_EQ(raw.execute("DELETE FROM " + table), prefix + "(DELETE denied)");
        EXPECT_EQ(raw.execute("UPDATE " + table + " SET id = id + 1000"), prefix + "(UPDATE denied)");
        // Copying the table onto itself makes each row collide with its own keys. REPLACE removes
        // the old row without firing delete triggers while recursive triggers are off, so the
        // delete trigger alone would not stop this.
        EXPECT_EQ(raw.execute("INSERT OR REPLACE INTO " + table + " SELECT * FROM " + table),
                  prefix + "(REPLACE denied)");
    }
    EXPECT_EQ(rowCounts(raw), before);
}

TEST_F(AppendOnly, TheDatabaseLetsARunBeFinishedButNothingElseOfItChange) {
    fixture.close();
    RawSQLite raw(fixture.root() / "archive.sqlite");
    // An empty string from execute means no error. These five columns are the ones that finishing
    // a run fills in.
    EXPECT_EQ(raw.execute("UPDATE import_run SET status = 'failed', finished_at = 2, report_json = '{}', "
                          "source_message_count = 10, source_attachment_count = 3"),
              "");
    EXPECT_EQ(raw.execute("UPDATE import_run SET backup_path = '/elsewhere'"),
              "cobaltmere: import_run is append-only (UPDATE denied)");
    // NULL is a case of its own: in SQL, comparing a value with NULL using <> gives NULL, not
    // true, and a trigger condition that is NULL does not fire. The guard has to notice this
    // change all the same.
    EXPECT_EQ(raw.execute("UPDATE import_run SET started_at = NULL"),
              "cobaltmere: import_run is append-only (UPDATE denied)");
    // Still the value from the allowed update, so the refused statements after it left the row as
    // it was.
    EXPECT_EQ(raw.integer("SELECT source_message_count FROM import_run"), 10);
}

TEST_F(AppendOnly, TheDatabaseRefusesAnInsertThatWouldReplaceARowByItsKey) {
    fixture.close();
    RawSQLite raw(fixture.root() / "archive.sqlite");
    // No id is given and the other columns differ, so the guid is what collides with the stored
    // chat. The replace guard has to look at such keys as well as at the id.
    EXPECT_EQ(raw.execute("INSERT OR REPLACE INTO chat (guid, chat_identifier, service, style, first_import_id) "
                          "VALUES ('iMessage;-;+15555550100', 'x', 'SMS', 45, 1)"),
              "cobaltmere: chat is append-only (REPLACE denied)");
    EXPECT_EQ(raw.execute("INSERT OR REPLACE INTO attachment_blob (sha256, byte_count, stored_at, verified_at, kind) "
                          "VALUES ('" + fixtureDigest('a') + "', 1, 1, 1, 'other')"),
              "cobaltmere: attachment_blob is append-only (REPLACE denied)");
    // The fixture stored 5 bytes and the refused row claimed 1, so 5 shows that the original row
    // survived.
    EXPECT_EQ(raw.integer("SELECT byte_count FROM attachment_blob"), 5);
}

// SQLite consults an authorizer while it compiles a statement, before any trigger can run. That is
// why these messages can name the column, as in "UPDATE of service denied", where the triggers say
// only "UPDATE denied".
TEST_F(AppendOnly, TheWritingConnectionRefusesWhatTheAuthorizerForbids) {
    struct Case {
        const char* sql;
        const char* denial;  // empty: allowed
    };
    const Case cases[] = {
        {"UPDATE message SET service = 'SMS'", "cobaltmere: message is append-only (UPDATE of service denied)"},
        {"DELETE FROM message", "cobaltmere: message is append-only (DELETE denied)"},
        {"UPDATE import_run SET backup_path = '/x'", "cobaltmere: import_run is append-only (UPDATE of backup_path denied)"},
        {"UPDATE import_run SET status = 'cancelled', finished_at = 9 WHERE status = 'completed'", ""},
        {"DELETE FROM conversation_stats", ""},
        {"INSERT INTO archive_meta (key, value) VALUES ('schema_version', '4') "
         "ON CONFLICT(key) DO UPDATE SET value = excluded.value", ""},
        {"INSERT INTO message_fts(message_fts) VALUES('delete-all')", ""},
        {"DROP TRIGGER message_no_delete", "cobaltmere: DROP of message_no_delete denied outside a migration"},
        {"ALTER TABLE message ADD COLUMN extra TEXT", "cobaltmere: ALTER TABLE message denied outside a migration"},
        {"PRAGMA recursive_triggers = OFF", "cobaltmere: PRAGMA recursive_triggers = OFF denied"},
        {"PRAGMA foreign_keys = 0", "cobaltmere: PRAGMA foreign_keys = 0 denied"},
    };
    for (const Case& testCase : cases) {
        try {
            fixture.connection().execute(testCase.sql);
            // Reached only when the statement ran, so it passes just for cases with an empty
            // denial. An allowed case that throws fails both checks in the handler.
            EXPECT_STREQ(testCase.denial, "") << testCase.sql << " was allowed";
        } catch (const sqlitekit::SQLiteError& error) {
            EXPECT_TRUE(error.isAuthorizationDenied()) << error.what();
            EXPECT_EQ(error.message(), testCase.denial) << testCase.sql;
        }
    }
    EXPECT_EQ(fixture.connection().scalarInt("SELECT count(*) FROM message"), 1);
}

// To the authorizer this is an insert, which a writer may do. The refusal comes from the trigger,
// hence a constraint error and not an authorization denial.
TEST_F(AppendOnly, TheWritingConnectionCannotReplaceARowEither) {
    try {
        fixture.connection().execute(
            "INSERT OR REPLACE INTO handle (id, address, service, normalized, first_import_id) "
            "VALUES (1, 'someone@example.com', 'iMessage', 'someone@example.com', 1)");
        ADD_FAILURE() << "the handle was replaced";
    } catch (const sqlitekit::SQLiteError& error) {
        EXPECT_TRUE(error.isConstraint());
        EXPECT_EQ(error.message(), "cobaltmere: handle is append-only (REPLACE denied)");
    }
    EXPECT_EQ(fixture.connection().query("SELECT address FROM handle").at(0).string("address"), "+15555550100");
}

TEST_F(AppendOnly, AReadOnlyArchiveWritesNothingAtAll) {
    fixture.close();
    const auto reader = fixture.openReadOnly();
    struct Case {
        const char* sql;
        const char* denial;
    };
    // The two wordings show which rule answers first. Deleting from or updating a protected table
    // is reported as append-only even here, while an insert, or any write to an unprotected table,
    // is refused because the connection is read-only.
    const Case cases[] = {
        {"INSERT INTO archive_meta (key, value) VALUES ('schema_version', '4') "
         "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
         "cobaltmere: read-only connection (INSERT into archive_meta denied)"},
        {"INSERT INTO contact_override (normalized_value, display_name, created_at) VALUES ('1', 'x', 1)",
         "cobaltmere: read-only connection (INSERT into contact_override denied)"},
        {"DELETE FROM conversation_stats", "cobaltmere: read-only connection (DELETE on conversation_stats denied)"},
        {"DELETE FROM message", "cobaltmere: message is append-only (DELETE denied)"},
        {"UPDATE conversation_stats SET name = 'x'",
         "cobaltmere: read-only connection (UPDATE on conversation_stats denied)"},
        // Even the columns a writer may set are history to a reader.
        {"UPDATE import_run SET status = 'failed'", "cobaltmere: import_run is append-only (UPDATE of status denied)"},
    };
    for (const Case& testCase : cases) {
        try {
            reader->connection.execute(testCase.sql);
            ADD_FAILURE() << testCase.sql << " was allowed";
        } catch (const sqlitekit::SQLiteError& error) {
            EXPECT_EQ(error.message(), testCase.denial) << testCase.sql;
        }
    }
}

TEST(SearchIndex, HoldsNoTextOfItsOwnAndRebuildsWithoutTouchingHistory) {
    FixtureArchive fixture;
    const std::int64_t message = fixture.addMessage({.guid = "M-1", .text = u"Café au lait with ＡＢＣ"});
    fixture.addVersion(message, u"Second thoughts");
    sqlitekit::Connection& db = fixture.connection();
    // The term goes through the same folding as the indexed text, so "CAFE" finds "Café" and "abc"
    // finds the full-width letters.
    const auto matches = [&](std::string_view term) {
        return *db.scalarInt("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?",
                             search::foldForSearch(term));
    };
    EXPECT_EQ(matches("CAFE"), 1);
    EXPECT_EQ(matches("abc"), 1);
    EXPECT_EQ(matches("thoughts"), 1);
    // A match is found although the column reads back as NULL: the index keeps the words for
    // searching but not the text, which lives in message_version.
    EXPECT_TRUE(db.query("SELECT text FROM message_fts").at(0).isNull("text"));

    const auto versionsBefore = db.query("SELECT * FROM message_version ORDER BY id");
    // The special FTS5 command that empties the whole index. The zero matches that follow prove
    // that the later hit comes from the rebuild.
    db.execute("INSERT INTO message_fts(message_fts) VALUES('delete-all')");
    EXPECT_EQ(matches("cafe"), 0);
    for (const auto& row : versionsBefore) {
        // The rowid has to be the version's id, since it is the only link from a hit back to its
        // text. The text must be folded again here, or folded search terms would miss it.
        db.run("INSERT INTO message_fts (rowid, text, sender, chat_name, attachment_names) VALUES (?, ?, '', '', '')",
               *row.int64("id"), search::foldForSearch(std::string_view(*row.string("text"))));
    }
    EXPECT_EQ(matches("cafe"), 1);
    EXPECT_EQ(db.query("SELECT * FROM message_version ORDER BY id"), versionsBefore);
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM message"), 1);
}

// SQLite's temporary files, open in this process: statement journals, temporary tables and
// sorts that spilled. They are unlinked at once, so only the open descriptors show them.
int openTemporaryFiles() {
    int count = 0;
    std::error_code error;
    // Both the constructor and increment report through the error code and do not throw. Where
    // /proc is absent the loop never runs and the count is 0.
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(it->path(), linkError);
        // "etilqs_" is the prefix SQLite gives its temporary files. Linux adds " (deleted)" to the
        // link of an unlinked file, so the name is searched and not compared whole. A link that
        // cannot be read is skipped.
        if (!linkError && target.filename().string().find("etilqs_") != std::string::npos) ++count;
    }
    return count;
}

// Every insert into a guarded table needs a statement journal (its trigger may abort the
// statement); on disk that is several writes per row.
TEST(ArchiveConnections, WriteNoStatementJournalFileWhileImporting) {
    FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "chat"});
    fixture.defaultImportID();
    // Starts at -1 so that a transaction body that never ran fails the check instead of passing as
    // zero files.
    int duringTheTransaction = -1;
    fixture.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        for (int n = 0; n < 3000; ++n) {
            fixture.addMessage({.guid = "m" + std::to_string(n), .chatID = chat, .date = 1'700'000'000.0 + n,
                                .text = u"a message long enough to fill pages of the journal quickly"});
        }
        // Counted after 3000 messages but before the commit, while files the transaction holds
        // would still be open.
        duringTheTransaction = openTemporaryFiles();
    });
    EXPECT_EQ(duringTheTransaction, 0);
}

}  // namespace
}  // namespace cobaltmere::archive
