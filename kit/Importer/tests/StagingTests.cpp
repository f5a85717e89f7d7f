/*
 * Checks how an import copies the databases of a backup into the run's staging folder, and what it
 * records when one is missing, broken or not as declared. Each test builds a synthetic backup, has
 * the fixture write it to disk and hands it to an engine. The parameterised test calls the staging
 * step itself, while the others drive a whole run and judge it by the returned report or thrown
 * error, the archive's tables and the folder on disk. Tests that look at staged files after a run
 * set keepStaging.
 */
#include "EngineFixtures.h"

#include "MessageSource/Readers/AddressBookReader.h"
#include "TestSupport/MessagesDatabaseBuilder.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using testing::RunFixture;
using testing::TestEngine;
using testsupport::Bytes;
using testsupport::thrown;

// Whole contents as Bytes, so that one comparison with an expected plaintext covers length and
// content alike.
Bytes stagedBytesOf(const std::filesystem::path& file) {
    const std::string text = testsupport::readFile(file);
    return Bytes(text.begin(), text.end());
}

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A set, because directory iteration has no defined order. Subfolders are not entered, and a
// missing folder throws.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// A backup with every database the importer stages, the Messages log large enough to take
// several decryption chunks.
testsupport::SyntheticBackup fullBackup(const std::filesystem::path& scratch, bool encrypted) {
    testsupport::SyntheticBackup backup;
    const auto book = testing::addressBookInItsLog(scratch);
    // This text is no SQLite file, which is enough for the direct staging test: it compares bytes
    // and opens no database.
    backup.addFile("HomeDomain", "Library/SMS/sms.db", textBytes("the messages database"));
    // 3,145,733 bytes, 5 more than a whole number of MiB, so the log does not end on a chunk
    // boundary. Callers index files() by the order of these calls: the log is files()[1].
    backup.addPatternFile("HomeDomain", "Library/SMS/sms.db-wal", 3 * 1024 * 1024 + 5, 7);
    backup.addFile("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", book.database);
    backup.addFile("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb-wal", book.log);
    // Encryption covers the whole backup and may also be asked for before files are added, as
    // BadPaddingFailsTheRun does.
    if (encrypted) backup.encryptWith(testing::kPassword);
    return backup;
}

// The parameter says whether the backup is encrypted.
class StagingOf : public ::testing::TestWithParam<bool> {};

TEST_P(StagingOf, EveryDatabaseAndLogIsStagedByteForByte) {
    const bool encrypted = GetParam();
    RunFixture fixture;
    const testsupport::SyntheticBackup source = fullBackup(fixture.scratch.path(), encrypted);
    const auto backup = fixture.write(source);
    TestEngine engine(fixture.archive.archive(), ImportOptions());
    const auto run = RunState::forBackup(engine, backup);
    const auto reader = backupkit::BackupReader::open(backup, encrypted ? testing::password().get() : nullptr);
    // The test does not go through run(), so it makes the run's folder itself before anything is
    // staged into it.
    std::filesystem::create_directories(run->staging);
    // The manifest is staged first because each stage call below takes it as an argument.
    const auto manifest = reader->stageManifest(run->staging);

    // The fifth argument is true for sms.db alone, the one database whose absence fails a run.
    const auto messages = engine.stage(*run, *reader, *manifest, "Library/SMS/sms.db", true, std::nullopt);
    // A log is given the staged path of its database as the last argument, so the database has to
    // be staged first.
    const auto messagesLog = engine.stage(*run, *reader, *manifest, "Library/SMS/sms.db-wal", false, messages);
    const auto book =
        engine.stage(*run, *reader, *manifest, "Library/AddressBook/AddressBook.sqlitedb", false, std::nullopt);
    const auto bookLog =
        engine.stage(*run, *reader, *manifest, "Library/AddressBook/AddressBook.sqlitedb-wal", false, book);

    // An assertion that stops the test, because the optionals are dereferenced below.
    ASSERT_TRUE(messages && messagesLog && book && bookLog);
    EXPECT_EQ(*messages, run->staging / "sms.db");
    // SQLite looks for a log at the database's own path with "-wal" added, so a log staged under
    // another name or in another folder would be ignored.
    EXPECT_EQ(*messagesLog, run->staging / "sms.db-wal");
    EXPECT_EQ(*bookLog, run->staging / "AddressBook.sqlitedb-wal");
    // In the order fullBackup added them: messages, its log, address book, its log.
    const auto& files = source.files();
    EXPECT_EQ(stagedBytesOf(*messages), files[0].plaintext());
    EXPECT_EQ(stagedBytesOf(*messagesLog), files[1].plaintext());
    EXPECT_EQ(stagedBytesOf(*book), files[2].plaintext());
    EXPECT_EQ(stagedBytesOf(*bookLog), files[3].plaintext());
    struct stat info {};
    ASSERT_EQ(::stat(messages->c_str(), &info), 0);
    // The mask drops the file type bits of st_mode; what remains must let the owner read and write
    // and give nobody else access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(run->report.problems.empty());
}

// The lambda turns the parameter into the last part of the test's name, "Plain" or "Encrypted", in
// place of an index.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, StagingOf, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// Leaves the address book alone, so that staging can be looked at whatever the contacts stage
// makes of it.
class StagingOnlyEngine : public TestEngine {
public:
    using TestEngine::TestEngine;
    // Staging and the later stages still run, so the run completes with the address book and its
    // log left as they were staged.
    void importContacts(RunState&) override {}
};

TEST(Staging, ARunStagesTheLogsBesideTheirDatabasesAndTheAddressBookReadsFromItsLog) {
    RunFixture fixture;
    testsupport::SyntheticBackup source;
    // Both fixtures keep their content in the log, so a log that was lost or misplaced would show
    // as missing tables or people.
    const auto messages = testing::messagesDatabaseInItsLog(fixture.scratch.path());
    const auto book = testing::addressBookInItsLog(fixture.scratch.path());
    source.addFile("HomeDomain", "Library/SMS/sms.db", messages.database);
    source.addFile("HomeDomain", "Library/SMS/sms.db-wal", messages.log);
    source.addFile("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", book.database);
    source.addFile("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb-wal", book.log);
    source.encryptWith(testing::kPassword);
    const auto backup = fixture.write(source);
    ImportOptions options;
    // Without this the staged files would not be there to list after the run.
    options.keepStaging = true;
    StagingOnlyEngine engine(fixture.archive.archive(), options);
    // The run must then create the staging root itself, which lets its mode be checked below. This
    // call deletes a folder only when it is empty and throws otherwise.
    std::filesystem::remove(fixture.archive.archive().layout.staging());

    const ImportReport report = engine.run(backup, testing::password());

    EXPECT_EQ(report.status, ImportReport::Status::completed);
    EXPECT_TRUE(report.backup.walPresent);
    // Zero is a real count here: the tables came from the log and hold no messages.
    EXPECT_EQ(report.counts.messagesInSource, 0);
    const auto staging = fixture.archive.archive().layout.staging() / ("run-" + std::to_string(report.runID));
    // Opening the Messages database folded its log in (its tables lived only there) and removed it.
    EXPECT_EQ(namesIn(staging),
              (std::set<std::string>{"Manifest.db", "sms.db", "AddressBook.sqlitedb", "AddressBook.sqlitedb-wal"}));
    // Both levels are checked, the run's own folder and the staging root that the run had to
    // create.
    for (const auto& folder : {staging, staging.parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    // The people exist only in the log; reading them proves it was staged beside its database.
    messagesource::AddressBookReader reader(staging / "AddressBook.sqlitedb");
    EXPECT_EQ(reader.contacts(messagesource::ContactNormalizer::localPhones()).size(), 2u);
    // In SQL, joining with NULL gives NULL, so "0/0" also shows that both counts were written.
    EXPECT_EQ(fixture.column("SELECT source_message_count || '/' || source_attachment_count FROM import_run"), "0/0");

    // The next run's recovery removes what this one kept.
    TestEngine next(fixture.archive.archive(), ImportOptions());
    // Written under a second name, apart from the first backup, but imported into the same
    // archive, where the kept folder lies.
    next.run(fixture.write(testing::emptyBackup(fixture.scratch.path()), "second"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST(Staging, AMissingAddressBookAndMissingLogsAreNotedNotFatal) {
    RunFixture fixture;
    // This backup has neither an address book nor a log for either database.
    const auto backup = fixture.write(testing::emptyBackup(fixture.scratch.path()));
    TestEngine engine(fixture.archive.archive(), ImportOptions());

    const ImportReport report = engine.run(backup, nullptr);

    EXPECT_EQ(report.status, ImportReport::Status::completed);
    EXPECT_FALSE(report.backup.walPresent);
    // The members left out keep their defaults, so the comparison also requires that no source row
    // is named.
    const ImportReport::Problem expected{
        .stage = "contacts",
        .severity = "info",
        .reason = "the backup has no AddressBook.sqlitedb; names come from overrides and addresses only"};
    // The whole list is compared: the address book gives one note, and the missing logs give none.
    EXPECT_EQ(report.problems, std::vector<ImportReport::Problem>{expected});
    // The stored row must agree with the report, with NULL for the source table, row and guid.
    EXPECT_EQ(fixture.count("SELECT count(*) FROM import_problem WHERE stage = 'contacts' AND severity = 'info' AND "
                            "source_table IS NULL AND source_rowid IS NULL AND guid IS NULL"),
              1);
}

TEST(Staging, OnlyARegularFileCountsAsTheMessagesLog) {
    struct Case {
        const char* what;
        std::function<void(testsupport::SyntheticBackup&)> addLog;
        bool walPresent;
    };
    // Presence goes by the kind of entry, not its size: a folder or a link at the log's path does
    // not count, while a regular file of zero bytes does. The link is made by setting flags on an
    // added file.
    const Case cases[] = {
        {"a folder", [](auto& b) { b.addDirectory("HomeDomain", "Library/SMS/sms.db-wal"); }, false},
        {"a link", [](auto& b) { b.addFile("HomeDomain", "Library/SMS/sms.db-wal", Bytes{}).flags = 4; }, false},
        {"an empty file", [](auto& b) { b.addFile("HomeDomain", "Library/SMS/sms.db-wal", Bytes{}); }, true},
    };
    // The cases share one archive, so each run follows the earlier ones there.
    RunFixture fixture;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new backup for each case, so that the entries of one do not carry over into the next.
        testsupport::SyntheticBackup source = testing::emptyBackup(fixture.scratch.path());
        c.addLog(source);
        // The names backup0, backup1 and backup2 keep the written backups apart in the shared
        // fixture.
        const auto backup = fixture.write(source, "backup" + std::to_string(index++));
        TestEngine engine(fixture.archive.archive(), ImportOptions());

        const ImportReport report = engine.run(backup, nullptr);

        EXPECT_EQ(report.status, ImportReport::Status::completed);
        EXPECT_EQ(report.backup.walPresent, c.walPresent);
    }
}

TEST(Staging, AnOlderMessagesDatabaseIsNotedWithTheColumnsItLacks) {
    RunFixture fixture;
    const auto file = fixture.scratch.path() / "old-sms.db";
    {
        // The builder lives in its own block and is closed there, so the file is complete before
        // its bytes are read for the backup.
        auto layout = testsupport::MessagesDatabaseBuilder::currentLayout();
        layout.withoutColumn("message", "date_edited").withoutColumn("message", "date_retracted");
        testsupport::MessagesDatabaseBuilder builder(file, layout);
        builder.close();
    }
    testsupport::SyntheticBackup source;
    source.addFile("HomeDomain", "Library/SMS/sms.db", stagedBytesOf(file));
    TestEngine engine(fixture.archive.archive(), ImportOptions());

    const ImportReport report = engine.run(fixture.write(source), nullptr);

    // One row names both missing columns, in the order they were dropped above, rather than one
    // row for each.
    EXPECT_EQ(fixture.column("SELECT stage || '|' || severity || '|' || source_table || '|' || reason FROM "
                             "import_problem WHERE stage = 'stage'"),
              "stage|info|message|sms.db has no date_edited, date_retracted column; read as NULL");
    // The second note is the one about the missing address book, which this backup also lacks.
    EXPECT_EQ(report.problemCounts.at("info"), 2);
}

TEST(Staging, BadPaddingFailsTheRun) {
    RunFixture fixture;
    testsupport::SyntheticBackup source = testing::emptyBackup(fixture.scratch.path());
    source.encryptWith(testing::kPassword);
    // Padding exists only in encrypted files, so the backup has to be encrypted for this flag to
    // matter.
    source.addFile("HomeDomain", "Library/SMS/sms.db-wal", textBytes("a log whose padding is broken")).invalidPadding =
        true;
    const auto backup = fixture.write(source);
    TestEngine engine(fixture.archive.archive(), ImportOptions());

    const ImportError error = thrown<ImportError>([&] { engine.run(backup, testing::password()); });

    EXPECT_EQ(error.errorCase(), ImportError::Case::runFailed);
    // what() puts "the import failed: " in front; the report's failureReason below is the bare
    // reason.
    EXPECT_STREQ(error.what(), "the import failed: sms.db-wal did not decrypt cleanly (padding_invalid)");
    // Stops here when there is no report, because the lines below dereference it.
    ASSERT_TRUE(error.report());
    EXPECT_EQ(error.report()->status, ImportReport::Status::failed);
    EXPECT_EQ(error.report()->failureReason, "sms.db-wal did not decrypt cleanly (padding_invalid)");
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"failed"});
    // The report carried by the error and the one stored with the run must be the same text.
    EXPECT_EQ(fixture.column("SELECT report_json FROM import_run"), error.report()->json());
}

TEST(Staging, ASizeOtherThanDeclaredGivesOneWarningAndKeepsTheFileWhole) {
    RunFixture fixture;
    testsupport::SyntheticBackup source;
    const Bytes database = testing::emptyMessagesDatabase(fixture.scratch.path());
    // Only the declared size changes, not the content: a database of 4,096 bytes would be declared
    // as 3,996.
    source.addFile("HomeDomain", "Library/SMS/sms.db", database).declaredSize = database.size() - 100;
    source.encryptWith(testing::kPassword);
    const auto backup = fixture.write(source);
    ImportOptions options;
    options.keepStaging = true;
    TestEngine engine(fixture.archive.archive(), options);

    const ImportReport report = engine.run(backup, testing::password());

    EXPECT_EQ(report.status, ImportReport::Status::completed);
    const std::string reason = "size_mismatch: sms.db decrypted to " + std::to_string(database.size()) +
                               " bytes, the manifest says " + std::to_string(database.size() - 100) + "; kept whole";
    // Counted over all stages, so the mismatch may be reported only once in the whole run.
    EXPECT_EQ(fixture.count("SELECT count(*) FROM import_problem WHERE severity = 'warning'"), 1);
    EXPECT_EQ(fixture.column("SELECT stage || '|' || reason FROM import_problem WHERE severity = 'warning'"),
              "stage|" + reason);
    EXPECT_EQ(report.problemCounts.at("warning"), 1);
    const auto staged = fixture.archive.archive().layout.staging() / ("run-" + std::to_string(report.runID)) / "sms.db";
    // The staged file keeps its real length and is not cut to the declared one, which would lose
    // the last 100 bytes.
    EXPECT_EQ(std::filesystem::file_size(staged), database.size());
}

TEST(Staging, ABackupWithoutAMessagesDatabaseFails) {
    RunFixture fixture;
    testsupport::SyntheticBackup source;
    // One unrelated file, so the backup is readable and fails for want of sms.db, not for being
    // empty.
    source.addFile("HomeDomain", "Library/Notes/notes.db", textBytes("not messages"));
    const auto backup = fixture.write(source);
    TestEngine engine(fixture.archive.archive(), ImportOptions());

    const ImportError error = thrown<ImportError>([&] { engine.run(backup, nullptr); });

    EXPECT_STREQ(error.what(), "the import failed: the backup has no Library/SMS/sms.db");
    EXPECT_EQ(fixture.runStatuses(), std::vector<std::string>{"failed"});
    // With keepStaging at its default of false, a failed run leaves no folder of its own behind.
    EXPECT_FALSE(std::filesystem::exists(fixture.archive.archive().layout.staging() /
                                         ("run-" + std::to_string(error.report()->runID))));
}

}  // namespace
}  // namespace cobaltmere::importer
