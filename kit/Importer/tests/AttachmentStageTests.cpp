/*
 * Runs the attachment part of an import against made-up backups and compares the returned report
 * with the rows left in the archive database. Most tests go the whole way: a message database and
 * matching files are written as a backup, an engine imports it, and queries read back states,
 * blobs, links and companions. Others drive a single part directly, such as the folder shortcut
 * for companions, the copy workers, or the accept and flush pair that gathers results into
 * transactions. In those last tests the tally carries results from one call to the next, and they
 * reach the database when a group fills up or flush is called.
 */
#include "EngineFixtures.h"
#include "FakeBlobIO.h"
#include "BackupKit/BackupReader.h"
#include "BackupKit/ManifestDatabase.h"
#include "Importer/AttachmentResults.h"
#include "Archive/BlobStore.h"
#include "Importer/CompanionFiles.h"
#include "Importer/CopyWorkers.h"
#include "TestSupport/MessagesDatabaseBuilder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using cobaltmere::importer::testing::FakeBlobIO;
using cobaltmere::importer::testing::RunFixture;
using testsupport::MessagesDatabaseBuilder;

// Reads in binary mode so no byte is translated. A file that cannot be opened gives an empty
// result rather than an error, because the stream iterator then equals the end at once.
testsupport::Bytes bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return testsupport::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The two remainders keep both inner folders at two digits and the last part keeps the folder
// unique: 12 gives 02/05/F12, and 0 and 70 share 00/00 but end in F0 and F70.
std::string folderOf(int n) { return "Library/SMS/Attachments/0" + std::to_string(n % 10) + "/0" + std::to_string(n % 7) + "/F" + std::to_string(n); }

// Adds building, importing and reading back to the run fixture. One instance can build several
// backups and import them into the same archive, which the reimport and cancel tests rely on.
class StageFixture : public RunFixture {
public:
    // One message with `count` photos, each "photo <n>" in its own folder, and what `more` adds
    // to the database and the backup.
    backupkit::BackupDescriptor backupWith(
        int count, const std::function<void(MessagesDatabaseBuilder&, std::int64_t, testsupport::SyntheticBackup&)>& more = {},
        bool encrypted = false) {
        // The counter goes up here and is used again for the backup's name below, so the first
        // call makes sms-1.db and backup-1 and a later call does not collide with them.
        const auto file = scratch.path() / ("sms-" + std::to_string(++built_) + ".db");
        testsupport::SyntheticBackup backup;
        {
            MessagesDatabaseBuilder db(file);
            // One transaction around all rows spares SQLite a commit for every insert. It stays
            // open while the caller's addition runs, so that function must not begin or commit one
            // itself.
            db.execute("BEGIN");
            const auto chat = db.addChat("iMessage;-;+14155550100");
            const auto message = db.addMessage("m1", 700000000, {{"text", "photos"}});
            db.addChatMessage(chat, message);
            for (int n = 0; n < count; ++n) {
                const std::string path = folderOf(n) + "/photo" + std::to_string(n) + ".jpg";
                // The declared 8 bytes are one more than "photo 0" to "photo 9" really have. The
                // first test still expects all twelve verified, so this difference alone must not
                // fail a copy.
                const auto attachment = db.addAttachment(
                    "P" + std::to_string(n), {{"filename", "~/" + path}, {"mime_type", "image/jpeg"}, {"total_bytes", 8}});
                db.addMessageAttachment(message, attachment);
                backup.addFile("MediaDomain", path, "photo " + std::to_string(n));
            }
            // An empty function tests false and is skipped. The addition runs before the commit
            // and before sms.db is packed, so its rows reach the backup together with the photos.
            if (more) more(db, message, backup);
            db.execute("COMMIT");
            db.close();
        }
        // The database goes in as the plain bytes of its file, so this has to follow the commit
        // and close above; read earlier, the file might lack rows.
        backup.addFile("HomeDomain", "Library/SMS/sms.db", bytesOf(file));
        if (encrypted) backup.encryptWith(cobaltmere::importer::testing::kPassword);
        return write(backup, "backup-" + std::to_string(built_));
    }

    // The flag must match the one given to backupWith, since it alone decides whether the password
    // or a null pointer goes to the engine.
    ImportReport import(const backupkit::BackupDescriptor& descriptor, ImportOptions options, bool encrypted = false) {
        // A new engine for every call means that two imports share just the archive and whatever
        // the options point to, such as the blob IO.
        ImportEngine engine(archive.archive(), std::move(options));
        return engine.run(descriptor, encrypted ? cobaltmere::importer::testing::password() : nullptr);
    }

    // Gives one string per state row of the run, such as "CLIP verified -", sorted by guid so that
    // a test can compare the whole list. The sort is by text, which puts P10 before P2.
    std::vector<std::string> states(std::int64_t runID) {
        std::vector<std::string> all;
        // Joining text with NULL gives NULL in SQL, so a missing detail is turned into a dash;
        // otherwise the whole string would be NULL and the dereference below would have no value
        // to read.
        for (const auto& row : archive.connection().query(
                 "SELECT a.guid || ' ' || s.state || ' ' || coalesce(s.detail, '-') AS r FROM attachment_state s "
                 "JOIN attachment a ON a.id = s.attachment_id WHERE s.import_id = ? ORDER BY a.guid",
                 runID)) {
            all.push_back(*row.string("r"));
        }
        return all;
    }

private:
    // Number of backups built so far, used to name their files.
    int built_ = 0;
};

// The result of a new attachment of `message` whose file the phone did not have.
AttachmentResult missingAttachment(RunFixture& fixture, std::int64_t message, const std::string& guid) {
    AttachmentResult result;
    // The attachment row is created first because the result refers to it by ID. No blob is
    // involved, which lets the accept and flush tests work without copying files.
    result.work.attachmentID = fixture.archive.addAttachment({.guid = guid, .messageID = message});
    result.work.source.guid = messagesource::AttachmentGUID(guid);
    result.state = AttachmentResult::State::missing;
    return result;
}

// Imports the same twelve photos twice into one archive: first with three workers, to check the
// limit and the byte counts, then with one, to check that nothing is copied again.
TEST(AttachmentStage, CopiesEveryAttachmentAtMostWidthAtATimeAndReimportsReadBack) {
    StageFixture fixture;
    const auto descriptor = fixture.backupWith(12);
    auto io = std::make_shared<FakeBlobIO>();
    // Slows the writes so that copies overlap. Without the delay a copy could end before the next
    // began, and the lower bound on the peak below would depend on luck.
    io->writeDelay = std::chrono::milliseconds(20);
    ImportOptions options;
    options.copyConcurrency = 3;
    options.blobIO = io;
    // The options are passed by value, so the same object can be changed and used again for the
    // second run, while both runs share the one blob IO.
    const auto first = fixture.import(descriptor, options);
    ASSERT_EQ(first.status, ImportReport::Status::completed) << first.failureReason.value_or("");
    EXPECT_EQ(first.counts.attachmentsVerified, 12);
    EXPECT_EQ(first.counts.bytesCopied, 12 * 7 + 2 * 1);  // "photo 0".."photo 9" are 7 bytes, 10 and 11 are 8
    EXPECT_EQ(first.counts.bytesVerified, first.counts.bytesCopied);
    // The photos all differ in content, so a store addressed by digest holds twelve blobs, one for
    // each link.
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_blob"), 12);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_blob_link"), 12);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_blob WHERE kind = 'image'"), 12);
    // The upper bound is the configured width; the lower one shows that copies really ran side by
    // side instead of one after another.
    EXPECT_LE(io->peakWriters.load(), 3);
    EXPECT_GE(io->peakWriters.load(), 2);

    // A second run re-reads the stored copies instead of copying, and adds no blob or link.
    io->peakWriters = 0;
    options.copyConcurrency = 0;  // one worker
    const auto second = fixture.import(descriptor, options);
    ASSERT_EQ(second.status, ImportReport::Status::completed) << second.failureReason.value_or("");
    EXPECT_EQ(second.counts.attachmentsVerified, 12);
    // All twelve still count as verified, but the byte counts below stay at zero because they
    // cover new copies and not the re-reading of stored ones.
    EXPECT_EQ(second.counts.attachmentsAlreadyArchived, 12);
    EXPECT_EQ(second.counts.bytesCopied, 0);
    EXPECT_EQ(second.counts.bytesVerified, 0);
    // The peak was set back to zero before this run, so zero here means that no writer was opened.
    EXPECT_EQ(io->peakWriters.load(), 0);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_blob"), 12);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_blob_link"), 12);
    // States belong to a run, unlike blobs and links: 12 rows from the first import and 12 from
    // the second.
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_state"), 24);
    EXPECT_EQ(fixture.states(second.runID).front(), "P0 verified already archived; the stored copy re-read and matched");
}

TEST(AttachmentStage, AnAttachmentRowNoMessageJoinsLeavesTheRunAccountedFor) {
    StageFixture fixture;
    const auto backup = fixture.backupWith(2, [](MessagesDatabaseBuilder& db, std::int64_t, testsupport::SyntheticBackup&) {
        // Adds the attachment row without a row joining it to the message, so a walk from messages
        // to attachments does not meet it.
        db.addAttachment("ORPHAN", {{"filename", "~/Library/SMS/Attachments/00/00/F9/orphan.jpg"}, {"total_bytes", 8}});
    });
    const ImportReport report = fixture.import(backup, ImportOptions());
    ASSERT_EQ(report.status, ImportReport::Status::completed);
    EXPECT_EQ(report.counts.attachmentsInSource, 2);
    const std::string run = std::to_string(report.runID);
    // The source count stored with the run must equal its number of state rows. If the orphan were
    // counted but given no state, this would be 3 against 2.
    EXPECT_EQ(fixture.count("SELECT source_attachment_count FROM import_run WHERE id = " + run),
              fixture.count("SELECT count(*) FROM attachment_state WHERE import_id = " + run));
}

// Covers six attachments of one message that end in different states, and the files beside them
// that are recorded as companions, then imports the same backup again.
TEST(AttachmentStage, SettledAttachmentsLivePhotosAndBundles) {
    StageFixture fixture;
    const auto descriptor = fixture.backupWith(0, [](MessagesDatabaseBuilder& db, std::int64_t message,
                                                      testsupport::SyntheticBackup& backup) {
        // Creates the row and joins it to the message in one step; without the join the attachment
        // would be an orphan as in the test above.
        const auto add = [&](const std::string& guid, const testsupport::FixtureRow& row) {
            db.addMessageAttachment(message, db.addAttachment(guid, row));
        };
        const std::string still = "Library/SMS/Attachments/ab/01/LIVE/IMG_0001.HEIC";
        add("LIVE", {{"filename", "~/" + still}, {"uti", "public.heic"}, {"total_bytes", 5}});
        backup.addFile("MediaDomain", still, "still");
        backup.addFile("MediaDomain", "Library/SMS/Attachments/ab/01/LIVE/IMG_0001.MOV", "motion");
        // A file inside the .pvt folder is a companion under its path relative to the attachment's
        // folder, "IMG_0001.pvt/Info.plist". The directory entry added next gets no companion row
        // of its own.
        backup.addFile("MediaDomain", "Library/SMS/Attachments/ab/01/LIVE/IMG_0001.pvt/Info.plist", "plist");
        backup.addDirectory("MediaDomain", "Library/SMS/Attachments/ab/01/LIVE/IMG_0001.pvt");
        const std::string clip = "Library/SMS/Attachments/ab/02/CLIP/clip.mp4";
        add("CLIP", {{"filename", "~/" + clip}, {"mime_type", "video/mp4"}, {"total_bytes", 4}});
        backup.addFile("MediaDomain", clip, "clip");
        // An empty file is recorded as zero_bytes without a digest. Its name does not match
        // clip.mp4, and it is expected with the role "other" and not as a Live Photo's motion
        // part.
        backup.addFile("MediaDomain", "Library/SMS/Attachments/ab/02/CLIP/other.MOV", "");
        // Too shallow for companions: the file beside it is not looked at.
        const std::string shallow = "Library/SMS/Attachments/ab/flat.jpg";
        add("FLAT", {{"filename", "~/" + shallow}, {"total_bytes", 4}});
        backup.addFile("MediaDomain", shallow, "flat");
        backup.addFile("MediaDomain", "Library/SMS/Attachments/ab/flat.MOV", "flat motion");
        // These three have no file to copy, each for another reason: no file name, a name outside
        // the Messages folder, and a name the backup does not hold. The last is also hidden, which
        // takes precedence over missing.
        add("NOFILE", {{"total_bytes", 9}});
        add("OUTSIDE", {{"filename", "/tmp/elsewhere.jpg"}, {"total_bytes", 3}});
        add("ABSENT", {{"filename", "~/Library/SMS/Attachments/zz/00/X/gone.jpg"}, {"hide_attachment", 1}});
    });
    ImportOptions options;
    options.blobIO = std::make_shared<FakeBlobIO>();
    const auto report = fixture.import(descriptor, options);
    ASSERT_EQ(report.status, ImportReport::Status::completed) << report.failureReason.value_or("");
    EXPECT_EQ(fixture.states(report.runID),
              (std::vector<std::string>{"ABSENT hidden not in the backup", "CLIP verified -", "FLAT verified -",
                                        "LIVE verified -", "NOFILE missing the phone has no file for it",
                                        "OUTSIDE missing its file name is outside the Messages folder"}));
    std::vector<std::string> companions;
    // The last part of the string is 1 when a digest is stored and 0 when not, so the list also
    // proves that the empty file got none.
    for (const auto& row : fixture.archive.connection().query(
             "SELECT a.guid || ' ' || x.name || ' ' || x.role || ' ' || x.state || ' ' || (x.sha256 IS NOT NULL) AS r "
             "FROM attachment_companion x JOIN attachment a ON a.id = x.attachment_id ORDER BY a.guid, x.name")) {
        companions.push_back(*row.string("r"));
    }
    EXPECT_EQ(companions, (std::vector<std::string>{"CLIP other.MOV other zero_bytes 0",
                                                    "LIVE IMG_0001.MOV live_photo_motion verified 1",
                                                    "LIVE IMG_0001.pvt/Info.plist pvt verified 1"}));
    ASSERT_TRUE(report.counts.companions);
    // The three are other.MOV, IMG_0001.MOV and Info.plist. The flat.MOV beside the shallow
    // attachment is not among them.
    EXPECT_EQ(report.counts.companions->found, 3);
    EXPECT_EQ(report.counts.companions->verified, 2);
    EXPECT_EQ(report.counts.companions->zeroBytes, 1);
    EXPECT_EQ(report.counts.companions->livePhotos, 1);
    EXPECT_EQ(report.counts.companions->livePhotosComplete, 1);
    EXPECT_EQ(report.counts.attachmentsMissing, 2);
    // NOFILE declares 9 bytes and OUTSIDE 3, together 12. ABSENT counts as hidden and adds nothing
    // here.
    EXPECT_EQ(report.counts.bytesMissing, 12);
    EXPECT_EQ(report.counts.attachmentsHidden, 1);

    // Imported again: the verified companions are re-read from the store, not copied.
    const auto blobs = fixture.count("SELECT count(*) FROM attachment_blob");
    const auto again = fixture.import(descriptor, options);
    ASSERT_EQ(again.status, ImportReport::Status::completed) << again.failureReason.value_or("");
    ASSERT_TRUE(again.counts.companions);
    EXPECT_EQ(again.counts.companions->found, 3);
    EXPECT_EQ(again.counts.companions->verified, 2);
    // Two out of three, because the empty file has no stored copy to re-read; it is found again
    // and counted under zero bytes again.
    EXPECT_EQ(again.counts.companions->alreadyArchived, 2);
    EXPECT_EQ(again.counts.companions->bytesCopied, 0);
    EXPECT_EQ(again.counts.companions->bytesVerified, 0);
    EXPECT_EQ(again.counts.companions->zeroBytes, 1);
    EXPECT_EQ(again.counts.bytesCopied, 0);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_blob"), blobs);
    // The detail is joined without a fallback here, and group_concat skips NULL, so a verified row
    // lacking its detail would drop out of the text and fail the comparison.
    EXPECT_EQ(fixture.column("SELECT group_concat(r, '|') FROM (SELECT name || ' ' || state || ' ' || detail AS r "
                             "FROM attachment_companion WHERE import_id = " + std::to_string(again.runID) +
                             " AND state = 'verified' ORDER BY name)"),
              "IMG_0001.MOV verified already archived; the stored copy re-read and matched|"
              "IMG_0001.pvt/Info.plist verified already archived; the stored copy re-read and matched");
}

// The largest expected byte count the run announced.
std::int64_t largestExpected(ImportEngine& engine) {
    // Starts below zero so that a run without any byte event gives -1 and cannot be mistaken for
    // one that announced 0.
    std::int64_t largest = -1;
    for (const ImportEvent& event : engine.events().drain()) {
        if (const auto* bytes = event.payloadIf<ImportEvent::Bytes>()) largest = std::max(largest, bytes->expected);
    }
    return largest;
}

// Sums of declared sizes must stop at the largest signed 64-bit count instead of overflowing, both
// in the announced bytes and in the missing bytes.
TEST(AttachmentStage, DeclaredSizesBeyondWhatTotalsHoldStopAtTheLargestCount) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    StageFixture fixture;
    const auto descriptor = fixture.backupWith(0, [&](MessagesDatabaseBuilder& db, std::int64_t message,
                                                       testsupport::SyntheticBackup& backup) {
        // Two rounds are needed for the missing total: the first GONE attachment already reaches
        // the largest count, and the second would push the sum past it.
        for (const std::string name : {"ONE", "TWO"}) {
            const std::string still = "Library/SMS/Attachments/ab/01/" + name + "/IMG_0001.HEIC";
            db.addMessageAttachment(message, db.addAttachment(name, {{"filename", "~/" + still}, {"total_bytes", 5}}));
            // A file record holds sizes up to the largest signed count.
            backup.addFile("MediaDomain", still, "still").declaredSize = static_cast<std::uint64_t>(largest);
            // Half the largest count plus 7, taken twice, is 13 more than the largest count, so
            // the companions' sizes would overflow even without the stills.
            backup.addFile("MediaDomain", "Library/SMS/Attachments/ab/01/" + name + "/IMG_0001.MOV", "motion")
                .declaredSize = static_cast<std::uint64_t>(largest / 2 + 7);
            db.addMessageAttachment(message, db.addAttachment("GONE-" + name,
                                                              {{"filename", "~/Library/SMS/Attachments/zz/" + name},
                                                               {"total_bytes", largest}}));
        }
    });
    ImportOptions options;
    options.blobIO = std::make_shared<FakeBlobIO>();
    // The engine is built here instead of through the fixture's import, because its events are
    // read after the run.
    ImportEngine engine(fixture.archive.archive(), options);
    const ImportReport report = engine.run(descriptor, nullptr);
    ASSERT_EQ(report.status, ImportReport::Status::completed) << report.failureReason.value_or("");
    EXPECT_EQ(largestExpected(engine), largest);
    EXPECT_EQ(report.counts.attachmentsMissing, 2);
    EXPECT_EQ(report.counts.bytesMissing, largest);
    // Both stills hold five bytes against a declared size of the largest count. Their copies fail,
    // yet the run as a whole completes.
    EXPECT_EQ(report.counts.attachmentsCopyFailed, 2);
    // The limit applies to sums; a single companion's declared size is stored unchanged.
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_companion WHERE declared_bytes = " +
                            std::to_string(largest / 2 + 7)),
              2);
}

TEST(AttachmentStage, AFailedListingOfTheFolderLeavesTheAttachmentWithoutCompanionsAndOneWarning) {
    StageFixture fixture;
    // A row beside photo 0 that the manifest cannot read makes the listing of that folder fail,
    // while the attachment's own row still reads; the Live Photo's folder lists normally.
    const auto descriptor = fixture.backupWith(1, [](MessagesDatabaseBuilder& db, std::int64_t message,
                                                      testsupport::SyntheticBackup& backup) {
        // The reference reaches the entry inside the backup, so the two changes below alter what
        // gets written: a row whose ID is malformed and no content for it.
        auto& unreadable = backup.addFile("MediaDomain", folderOf(0) + "/photo0.MOV", "motion");
        unreadable.fileID = "not-a-file-id";
        unreadable.writeContent = false;
        const std::string still = "Library/SMS/Attachments/cd/03/LIVE/IMG_0002.HEIC";
        db.addMessageAttachment(message, db.addAttachment("LIVE", {{"filename", "~/" + still},
                                                                   {"uti", "public.heic"}, {"total_bytes", 5}}));
        backup.addFile("MediaDomain", still, "still");
        backup.addFile("MediaDomain", "Library/SMS/Attachments/cd/03/LIVE/IMG_0002.MOV", "motion");
    });
    ImportOptions options;
    options.blobIO = std::make_shared<FakeBlobIO>();
    const auto report = fixture.import(descriptor, options);
    ASSERT_EQ(report.status, ImportReport::Status::completed) << report.failureReason.value_or("");
    EXPECT_EQ(fixture.states(report.runID), (std::vector<std::string>{"LIVE verified -", "P0 verified -"}));
    // No companion is recorded for P0 although a MOV lies beside it, since that folder could not
    // be listed. The failure must not spread to LIVE, which the next query checks.
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_companion x JOIN attachment a ON a.id = x.attachment_id "
                            "WHERE a.guid = 'P0'"),
              0);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_companion x JOIN attachment a ON a.id = x.attachment_id "
                            "WHERE a.guid = 'LIVE' AND x.name = 'IMG_0002.MOV' AND x.state = 'verified'"),
              1);

    std::vector<std::string> problems;
    // Puts one problem on one line; the closing 1 says that the source row's ID was kept, so the
    // warning can be traced to its attachment.
    for (const auto& row : fixture.archive.connection().query(
             "SELECT p.stage || '|' || p.severity || '|' || coalesce(p.source_table, '-') || '|' || "
             "coalesce(p.guid, '-') || '|' || p.reason || '|' || (p.source_rowid IS NOT NULL) AS r "
             "FROM import_problem p WHERE p.import_id = ? AND p.stage = 'attachments' ORDER BY p.id",
             report.runID)) {
        problems.push_back(*row.string("r"));
    }
    // Exactly one entry is expected, and as a warning: the photo itself was copied, so its
    // verified state stands.
    const std::vector<std::string> expected = {
        "attachments|warning|attachment|P0|manifest lookup of the files beside it failed: "
        "Manifest.db: a Files row has a malformed fileID|1"};
    EXPECT_EQ(problems, expected);
    EXPECT_EQ(report.counts.attachmentsVerified, 2);
    ASSERT_TRUE(report.counts.companions);
    EXPECT_EQ(report.counts.companions->found, 1);
    EXPECT_EQ(report.counts.companions->livePhotosComplete, 1);
}

TEST(AttachmentStage, OnlyFoldersWithMoreThanTheAttachmentAreListedForCompanions) {
    const std::string live = "Library/SMS/Attachments/ab/01/LIVE/IMG_0001.HEIC";
    const std::string alone = "Library/SMS/Attachments/ab/02/ALONE/IMG_0002.HEIC";
    const std::string neighbour = "Library/SMS/Attachments/ab/02/ALONE2/IMG_0003.HEIC";
    // Builds a new backup on every call and returns the answers in the order live, alone,
    // neighbour, flat. The flag adds one unreadable row in a folder unrelated to those four.
    const auto foldersOf = [&](bool unreadableRow) {
        RunFixture fixture;
        testsupport::SyntheticBackup backup = cobaltmere::importer::testing::emptyBackup(fixture.scratch.path());
        for (const auto& path : {live, alone, neighbour}) backup.addFile("MediaDomain", path, "still");
        backup.addFile("MediaDomain", "Library/SMS/Attachments/ab/01/LIVE/IMG_0001.MOV", "motion");
        backup.addFile("MediaDomain", "Library/SMS/Attachments/ab/flat.jpg", "flat");
        if (unreadableRow) {
            auto& row = backup.addFile("MediaDomain", "Library/SMS/Attachments/cd/03/X/x.jpg", "x");
            row.fileID = "not-a-file-id";
            row.writeContent = false;
        }
        const auto reader = backupkit::BackupReader::open(fixture.write(backup), nullptr);
        const auto staging = fixture.scratch.path() / "staging";
        std::filesystem::create_directory(staging);
        const auto manifest = reader->stageManifest(staging);
        const CompanionFolders folders(*manifest);
        std::vector<bool> may;
        for (const auto& path : {live, alone, neighbour, std::string("Library/SMS/Attachments/ab/flat.jpg")}) {
            // True means that the folder has to be listed, not that it holds companions. After a
            // failed listing true is the careful answer, since false would silently skip files.
            may.push_back(folders.mayHoldCompanions(path));
        }
        return may;
    };
    // A folder name that begins another's is a folder of its own.
    EXPECT_EQ(foldersOf(false), (std::vector<bool>{true, false, false, false}));
    // Without a listing every folder is listed on its own, as if there were no shortcut.
    EXPECT_EQ(foldersOf(true), (std::vector<bool>{true, true, true, true}));
}

TEST(AttachmentStage, AnEncryptedBackupsAttachmentsAreDecryptedIntoTheStore) {
    StageFixture fixture;
    const auto descriptor = fixture.backupWith(3, {}, true);
    ImportOptions options;
    options.blobIO = std::make_shared<FakeBlobIO>();
    const auto report = fixture.import(descriptor, options, true);
    ASSERT_EQ(report.status, ImportReport::Status::completed) << report.failureReason.value_or("");
    EXPECT_EQ(report.counts.attachmentsVerified, 3);
    // The digest recorded for P1 leads to its file in the store. Finding the plain text there
    // shows that the blob was decrypted before it was stored.
    const auto digest = fixture.column("SELECT sha256 FROM attachment_blob_link l JOIN attachment a "
                                       "ON a.id = l.attachment_id WHERE a.guid = 'P1'");
    ASSERT_TRUE(digest);
    EXPECT_EQ(testsupport::readFile(fixture.archive.archive().layout.blob(*messagesource::SHA256Digest::fromHex(*digest))),
              "photo 1");
}

TEST(AttachmentStage, CancelLetsRunningCopiesFinishAndStartsNoMore) {
    StageFixture fixture;
    const auto descriptor = fixture.backupWith(6);
    ImportOptions options;
    options.copyConcurrency = 1;
    // With one worker no other copy is running when the second result raises the flag, so exactly
    // two of the six attachments get a state row.
    options.cancelAfterAttachments = 2;
    options.blobIO = std::make_shared<FakeBlobIO>();
    const auto report = fixture.import(descriptor, options);
    EXPECT_EQ(report.status, ImportReport::Status::cancelled);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_state"), 2);
    EXPECT_EQ(report.counts.attachmentsVerified, 2);
}

TEST(AttachmentStage, ACancelAfterSomeResultsStartsAsManyCopiesWhateverTheWidth) {
    StageFixture fixture;
    const auto descriptor = fixture.backupWith(10);
    // Both widths import into the same archive, which is why the rows below are counted by run.
    // Width 1 gives 2 + 1 - 1 = 2 rows and width 3 gives 2 + 3 - 1 = 4.
    for (const int width : {1, 3}) {
        auto io = std::make_shared<FakeBlobIO>();
        ImportOptions options;
        options.copyConcurrency = width;
        options.cancelAfterAttachments = 2;
        options.blobIO = io;
        const auto report = fixture.import(descriptor, options);
        EXPECT_EQ(report.status, ImportReport::Status::cancelled);
        // The two results that raise the flag, and the copies that were running beside the second.
        EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_state WHERE import_id = " + std::to_string(report.runID)),
                  2 + width - 1)
            << width;
    }
}

// Shows that a slow receiver of results does not hold up the copy workers. The mutex guards the
// counter, which the workers raise and the receiver reads.
TEST(AttachmentStage, WorkersGoOnCopyingWhileAResultIsBeingWritten) {
    std::mutex lock;
    std::condition_variable changed;
    int performed = 0;
    const AttachmentWork work;
    std::vector<CopyTask> tasks;
    for (int n = 0; n < 4; ++n) {
        // The task keeps a pointer to the work and references to local variables, so all of these
        // must outlive runCopies.
        tasks.push_back(CopyTask{&work, [&] {
                                     const std::lock_guard<std::mutex> guard(lock);
                                     ++performed;
                                     changed.notify_all();
                                     return AttachmentResult{};
                                 }});
    }
    const auto cancel = CancelFlag::make();
    std::vector<int> seenWhileAccepting;
    runCopies(std::move(tasks), 2, *cancel, [&](AttachmentResult) {
        // The first result is held back, as a slow transaction would; the copies go on.
        std::unique_lock<std::mutex> guard(lock);
        if (seenWhileAccepting.empty()) {
            // Waiting releases the mutex, so the workers can go on counting. If they waited for
            // the receiver instead, the time limit would end the wait with fewer than four and the
            // test would fail rather than hang.
            changed.wait_for(guard, std::chrono::seconds(10), [&] { return performed == 4; });
        }
        seenWhileAccepting.push_back(performed);
    });
    // The first entry is 4 because of the wait, and the later ones because there are no further
    // tasks to raise the counter.
    EXPECT_EQ(seenWhileAccepting, (std::vector<int>{4, 4, 4, 4}));
}

// A result row says that a blob is stored, so the folder holding the blob must be synced first;
// after a crash the row could otherwise outlive the file's directory entry.
TEST(AttachmentStage, FlushMakesThePlacedBlobsFoldersDurableBeforeWritingTheirResults) {
    RunFixture fixture;
    const auto descriptor = fixture.write(cobaltmere::importer::testing::emptyBackup(fixture.scratch.path()));
    ImportEngine engine(fixture.archive.archive(), ImportOptions{});
    const auto run = RunState::forBackup(engine, descriptor);
    const auto message = fixture.archive.addMessage({.guid = "m"});
    archive::DeferredFolderSyncs syncs;
    StageTally tally;
    // The tally holds just a pointer, so the syncs are declared before it and outlive it.
    tally.folderSyncs = &syncs;
    accept(engine, missingAttachment(fixture, message, "A"), tally, *run);

    // A folder that cannot be synced stops the flush before anything is written.
    const auto gone = fixture.scratch.path() / "gone";
    syncs.add(gone);
    EXPECT_THROW(flush(engine, tally, *run), archive::BlobStoreError);
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_state"), 0);

    std::filesystem::create_directory(gone);
    // The same flush succeeds once the folder exists. It writes the earlier result without a new
    // accept, so the failed attempt lost neither the result nor the folder to sync.
    flush(engine, tally, *run);
    EXPECT_TRUE(syncs.pending().empty());
    EXPECT_EQ(fixture.count("SELECT count(*) FROM attachment_state"), 1);
}

// Accepts one result more than a group holds and checks after each one how many rows are in the
// database.
TEST(AttachmentStage, AGroupOfResultsMakesOneTransactionAndOneMoreASecond) {
    RunFixture fixture;
    const auto descriptor = fixture.write(cobaltmere::importer::testing::emptyBackup(fixture.scratch.path()));
    ImportEngine engine(fixture.archive.archive(), ImportOptions{});
    const auto run = RunState::forBackup(engine, descriptor);
    const auto message = fixture.archive.addMessage({.guid = "m"});
    StageTally tally;
    const auto written = [&] { return fixture.count("SELECT count(*) FROM attachment_state"); };
    const auto group = static_cast<std::int64_t>(kResultsPerTransaction);
    for (std::int64_t n = 1; n <= group + 1; ++n) {
        accept(engine, missingAttachment(fixture, message, "A" + std::to_string(n)), tally, *run);
        // Results wait in memory and not in an open transaction, so the connection is free between
        // two calls of accept.
        EXPECT_FALSE(fixture.archive.connection().isInTransaction());
        // Nothing is written before the group's last result; that one writes the whole group.
        ASSERT_EQ(written(), n < group ? 0 : group) << n;
    }
    // The result after the full group is still waiting, and it takes an explicit flush to write
    // it. Leaving out that last call would lose the tail of a run.
    EXPECT_EQ(tally.pending.size(), 1u);
    flush(engine, tally, *run);
    EXPECT_EQ(written(), group + 1);
    flush(engine, tally, *run);  // nothing pending: nothing happens
    EXPECT_EQ(run->report.counts.attachmentsMissing, group + 1);
}

}  // namespace
}  // namespace cobaltmere::importer
