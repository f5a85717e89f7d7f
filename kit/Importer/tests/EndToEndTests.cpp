// Whole generated backups through the whole engine: every count of the report against what the
// generator wrote, the attachment store on disk, the run's leftovers, and a second import.
#include "EngineFixtures.h"
#include "GeneratedImportDigest.h"

#include "Importer/ImportReportFile.h"
#include "TestSupport/FixtureSize.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/SHA256Hex.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using testing::RunFixture;
using testsupport::GeneratedBackup;
using testsupport::GeneratedBackupFacts;
using testsupport::GeneratedBackupPlan;

GeneratedBackupPlan smallPlan() {
    GeneratedBackupPlan plan;
    // Every kind of message the generator writes comes many times over either way.
    plan.messages = testsupport::fixtureSize(3'000, 1'000);
    plan.chats = 12;
    plan.attachments = 60;
    plan.seed = 25;
    return plan;
}

// One backup and one archive that a test can import into repeatedly. Members are initialised in
// the order they are declared, and that order matters: the facts need the scratch folder and the
// plan, and the descriptor can be read only once writing the facts has put the backup on disk.
struct GeneratedImport {
    RunFixture fixture;
    GeneratedBackupPlan plan = smallPlan();
    GeneratedBackupFacts facts;
    backupkit::BackupDescriptor backup;

    GeneratedImport()
        : facts(GeneratedBackup::write(plan, fixture.scratch / "backup", fixture.scratch / "work")),
          backup(backupkit::BackupDescriptor::read(fixture.scratch / "backup")) {}

    // Each call makes a new engine over the same archive and backup, so a second call is a true
    // re-import with nothing carried over in the engine. The password is dereferenced unchecked,
    // so the plan must have one.
    ImportReport importOnce() {
        ImportOptions options;
        // Messages in more than one batch either way.
        options.batchSize = testsupport::fixtureSize(options.batchSize, 400);
        // When both sizes take their second value, 1,000 messages in batches of 400 make three
        // batches: 400, 400 and 200.
        testing::TestEngine engine(fixture.archive.archive(), options);
        return engine.run(backup, testing::password(*plan.password));
    }

    // The table name is pasted into the SQL as it is, so pass only fixed names.
    std::int64_t rows(const std::string& table) { return fixture.count("SELECT count(*) FROM " + table); }
};

// Every file under the blob store, by its name, with its content's digest and mode; fails the
// test for a file that does not lie at "ab/cd/<digest>".
std::map<std::string, std::string> storedFiles(const std::filesystem::path& store) {
    std::map<std::string, std::string> files;
    // A store that was never created reads as one without files; the iterator would throw on a
    // missing folder.
    if (!std::filesystem::exists(store)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store)) {
        if (entry.is_directory()) continue;
        const auto relative = std::filesystem::relative(entry.path(), store).string();
        const std::string name = entry.path().filename().string();
        // A file named "3fa9…" has to lie at "3f/a9/3fa9…": the first two characters name the
        // outer folder and the next two the inner one.
        EXPECT_EQ(relative, name.substr(0, 2) + "/" + name.substr(2, 2) + "/" + name) << relative;
        EXPECT_TRUE(entry.is_regular_file()) << relative;
        struct stat status {};
        EXPECT_EQ(::stat(entry.path().c_str(), &status), 0);
        // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must
        // be exactly read and write for the owner.
        EXPECT_EQ(status.st_mode & 07777, 0600u) << relative;
        // Hashes the bytes on disk again instead of trusting the name, so a truncated or altered
        // file fails here even when it lies in the right place.
        EXPECT_EQ(testsupport::sha256Hex(testsupport::readFile(entry.path())), name) << relative;
        files.emplace(name, relative);
    }
    return files;
}

bool isEmptyFolder(const std::filesystem::path& folder) {
    // A missing folder counts as empty. It has to be tested first, because is_empty throws when
    // the path does not exist.
    return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
}

TEST(EndToEnd, AGeneratedEncryptedBackupArrivesWholeAndOnce) {
    GeneratedImport generated;
    const GeneratedBackupFacts& facts = generated.facts;
    // Without this, a generator that wrote a plain backup could still match the counts below, and
    // decryption would go untested.
    ASSERT_TRUE(generated.backup.isEncrypted);

    const ImportReport report = generated.importOnce();

    // Stops here on a failed run, so that its reason is shown and not buried under dozens of wrong
    // counts.
    ASSERT_EQ(report.status, ImportReport::Status::completed) << report.failureReason.value_or("");
    const ImportReport::Counts& counts = report.counts;
    EXPECT_EQ(counts.messagesInSource, facts.messages);
    EXPECT_EQ(counts.messagesRead, facts.messages);
    EXPECT_EQ(counts.messagesNew, facts.messages);
    EXPECT_EQ(counts.messagesSeenBefore, 0);
    EXPECT_EQ(counts.versionsAppended, 0);
    EXPECT_EQ(counts.chatsNew, facts.chats);
    EXPECT_EQ(counts.handlesNew, facts.handles);
    EXPECT_EQ(counts.tapbacks, facts.tapbacks);
    EXPECT_EQ(counts.systemEvents, facts.groupEvents);
    EXPECT_EQ(counts.replies, facts.replies);
    EXPECT_EQ(counts.links, facts.links);
    // Group events and unsent messages have no body; only the unsent were retracted.
    EXPECT_EQ(counts.bodiesEmpty, facts.groupEvents + facts.unsent);
    EXPECT_EQ(counts.bodiesRetracted, facts.unsent);
    EXPECT_EQ(counts.bodiesMissing, 0);
    EXPECT_EQ(counts.bodiesUndecodable, 0);
    EXPECT_EQ(counts.messagesWithoutChat, 0);
    // The group is optional, so its presence is asserted before it is dereferenced; the companions
    // further down are handled the same way.
    ASSERT_TRUE(counts.recentlyDeleted.has_value());
    EXPECT_EQ(counts.recentlyDeleted->messages, facts.recentlyDeleted);
    EXPECT_EQ(counts.recentlyDeleted->chatFromRecentlyDeleted, facts.recentlyDeleted);

    EXPECT_EQ(counts.attachmentsInSource, facts.attachments);
    EXPECT_EQ(counts.attachmentsReferenced, facts.attachments);
    // Only shown attachments count as verified. Hidden ones have a count of their own, which takes
    // them whether their file is present or absent.
    EXPECT_EQ(counts.attachmentsVerified, facts.attachmentsShownPresent);
    EXPECT_EQ(counts.attachmentsHidden, facts.attachmentsHiddenPresent + facts.attachmentsHiddenAbsent);
    EXPECT_EQ(counts.attachmentsMissing, facts.attachmentsMissing);
    EXPECT_EQ(counts.bytesMissing, facts.bytesMissing);
    EXPECT_EQ(counts.attachmentsDeduplicated, facts.attachmentsSharingContent);
    EXPECT_EQ(counts.attachmentsAlreadyArchived, 0);
    EXPECT_EQ(counts.attachmentsZeroBytes, 0);
    EXPECT_EQ(counts.attachmentsHashMismatch, 0);
    EXPECT_EQ(counts.attachmentsCopyFailed, 0);
    EXPECT_EQ(counts.bytesVerified, facts.attachmentBytes);
    ASSERT_TRUE(counts.companions.has_value());
    EXPECT_EQ(counts.companions->found, facts.livePhotos);
    EXPECT_EQ(counts.companions->verified, facts.livePhotos);
    EXPECT_EQ(counts.companions->livePhotos, facts.livePhotos);
    EXPECT_EQ(counts.companions->livePhotosComplete, facts.livePhotos);
    EXPECT_EQ(counts.companions->bytesVerified, facts.livePhotoMotionBytes);

    // The archive's rows against the same facts.
    EXPECT_EQ(generated.rows("message"), facts.messages);
    // On a first import each message has one version, one search row and one sighting, so these
    // tables all have as many rows as the message table.
    EXPECT_EQ(generated.rows("message_version"), facts.messages);
    EXPECT_EQ(generated.rows("message_fts"), facts.messages);
    EXPECT_EQ(generated.rows("sighting"), facts.messages);
    EXPECT_EQ(generated.rows("attachment"), facts.attachments);
    EXPECT_EQ(generated.rows("recently_deleted"), facts.recentlyDeleted);
    // Counts distinct contents, not attachments: attachments with the same bytes share one row.
    EXPECT_EQ(generated.rows("attachment_blob"), static_cast<std::int64_t>(facts.contents.size()));

    // Each content once, at its digest's place, with that content and private to the owner.
    const archive::ArchiveLayout& layout = generated.fixture.archive.archive().layout;
    const auto files = storedFiles(layout.blobStore());
    std::set<std::string> stored;
    for (const auto& [name, relative] : files) stored.insert(name);
    std::set<std::string> expected;
    for (const auto& [digest, size] : facts.contents) expected.insert(digest);
    // Comparing whole sets catches both a content that is missing from the store and a file that
    // no content accounts for.
    EXPECT_EQ(stored, expected);
    for (const auto& [digest, size] : facts.contents) {
        // A digest without a row gives -1 from the count helper, which no size can equal, so a
        // missing row fails as a wrong size does.
        EXPECT_EQ(generated.fixture.count("SELECT byte_count FROM attachment_blob WHERE sha256 = '" + digest + "'"), size);
    }

    // The report as stored in the run's row and in the imports folder, and nothing left behind.
    const std::string json = report.json();
    // Both stored copies are compared as text with the same string, so a difference in formatting
    // or key order fails too.
    EXPECT_EQ(generated.fixture.column("SELECT report_json FROM import_run WHERE id = " + std::to_string(report.runID)),
              json);
    EXPECT_EQ(testsupport::readFile(layout.imports() / ImportReportFile::name(report)), json);
    // The staging folder carries the run's id, so run 1 would have used "run-1".
    EXPECT_FALSE(std::filesystem::exists(layout.staging() / ("run-" + std::to_string(report.runID))));
    EXPECT_TRUE(isEmptyFolder(layout.inFlight()));
}

TEST(EndToEnd, ASecondImportOfTheSameBackupAddsOnlySightings) {
    GeneratedImport generated;
    const GeneratedBackupFacts& facts = generated.facts;
    const ImportReport first = generated.importOnce();
    ASSERT_EQ(first.status, ImportReport::Status::completed) << first.failureReason.value_or("");
    // The tables that a repeated import must leave at the same size. Sightings and recently
    // deleted entries are left out because they grow with each run; they are checked at the end.
    const std::vector<std::string> unchanged = {"message",         "message_version", "message_part",
                                                "message_link",    "message_fts",     "attachment",
                                                "attachment_blob", "attachment_blob_link", "handle",
                                                "chat",            "chat_handle"};
    std::map<std::string, std::int64_t> before;
    for (const auto& table : unchanged) before[table] = generated.rows(table);
    // Gathering the files also checks each one's place, mode and digest. The call after the second
    // import therefore repeats those checks, beyond comparing names.
    const auto filesBefore = storedFiles(generated.fixture.archive.archive().layout.blobStore());

    const ImportReport second = generated.importOnce();

    ASSERT_EQ(second.status, ImportReport::Status::completed) << second.failureReason.value_or("");
    // Only row counts are compared, so a row replaced by another would not show here; the counts
    // of new messages, versions, chats and handles below narrow that gap.
    for (const auto& table : unchanged) EXPECT_EQ(generated.rows(table), before[table]) << table;
    EXPECT_EQ(storedFiles(generated.fixture.archive.archive().layout.blobStore()), filesBefore);
    EXPECT_EQ(second.counts.messagesNew, 0);
    EXPECT_EQ(second.counts.messagesSeenBefore, facts.messages);
    EXPECT_EQ(second.counts.versionsAppended, 0);
    EXPECT_EQ(second.counts.chatsNew, 0);
    EXPECT_EQ(second.counts.handlesNew, 0);
    // What was stored is re-read and matched, not copied again.
    EXPECT_EQ(second.counts.attachmentsAlreadyArchived, facts.attachmentsShownPresent + facts.attachmentsHiddenPresent);
    EXPECT_EQ(second.counts.bytesCopied, 0);
    EXPECT_EQ(second.counts.attachmentsMissing, facts.attachmentsMissing);
    // One sighting per message for each run.
    EXPECT_EQ(generated.fixture.count("SELECT count(*) FROM sighting WHERE import_id = " + std::to_string(second.runID)),
              facts.messages);
    // The plain count could still match if one message were sighted twice and another not at all;
    // counting distinct messages rules that out.
    EXPECT_EQ(generated.fixture.count("SELECT count(DISTINCT message_id) FROM sighting WHERE import_id = " +
                                      std::to_string(second.runID)),
              facts.messages);
    // The first run's sightings stay beside the second's: 1,000 messages leave 2,000 rows.
    EXPECT_EQ(generated.rows("sighting"), 2 * facts.messages);
    // Being in Recently Deleted is seen again by each run, like the message itself.
    EXPECT_EQ(generated.rows("recently_deleted"), 2 * facts.recentlyDeleted);
}

}  // namespace
}  // namespace cobaltmere::importer
