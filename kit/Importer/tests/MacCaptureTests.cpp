/*
 * Runs whole capture passes from a Mac's chat.db into an archive and checks what each one reads,
 * reports and leaves behind. The fixture keeps one Messages folder and one archive for a test,
 * while each pass gets a new engine, so what one pass knows of an earlier one comes from the
 * archive. That includes a mark, the row number and GUID of the newest message of a completed
 * pass: the next pass starts after it if the row still names that message, and from the beginning
 * if not. Between passes the tests change the database or the files. Two of them subclass the
 * engine to make its closing steps throw.
 */
#include "Importer/ImportEngine.h"
#include "Importer/ImportLock.h"
#include "MessageSource/Readers/MacMessagesSnapshot.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/MacMessagesFolderBuilder.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using messagesource::MacMessagesFolder;
using testsupport::MacMessagesFolderBuilder;

// A Mac's Messages folder beside an archive, and passes of the importer over it.
class CaptureFixture : public ::testing::Test {
protected:
    testsupport::FixtureArchive archive;
    testsupport::TempDirectory home;
    MacMessagesFolderBuilder mac{home.path()};
    std::int64_t chat = 0;
    std::int64_t handle = 0;
    // Holds one set for each call of pass that returned; a pass that throws adds none, so back()
    // is then still the set of an earlier pass.
    std::vector<std::set<ImportStage>> stagesPerPass;

    // A handle and a chat are there before each test begins, so even a database without messages
    // is not without rows.
    void SetUp() override {
        handle = mac.database().addHandle("+14155550100");
        chat = mac.database().addChat("iMessage;-;+14155550100", {{"chat_identifier", "+14155550100"}});
        mac.database().addChatHandle(chat, handle);
    }

    std::int64_t addMessage(const std::string& guid, const std::string& text) {
        // The messages all carry the same date, so a pass can tell new ones from old by row number
        // but not by time. The row number is returned for linking attachments.
        const auto message = mac.database().addMessage(guid, 700000000, {{"text", text}, {"handle_id", handle}});
        mac.database().addChatMessage(chat, message);
        return message;
    }

    // A message with one attachment whose file is (or is not yet) in the folder.
    std::string addMessageWithPhoto(const std::string& guid, const std::string& attachmentGUID, bool filePresent) {
        // The text is U+FFFC, the object replacement character, in UTF-8: the message has no
        // words, just the place where its attachment stands.
        const auto message = addMessage(guid, "\xEF\xBF\xBC");
        const std::string relative = "ab/cd/" + attachmentGUID + "/photo.jpg";
        // A file that is not there yet is still named in the database by the path it will have. A
        // test can later add it under the returned relative path, and the attachment becomes
        // available without any change to chat.db.
        const std::string name = filePresent ? mac.addFile(relative, "JPEG bytes of " + attachmentGUID,
                                                           MacMessagesFolderBuilder::longAgo())
                                             : "~/Library/Messages/Attachments/" + relative;
        // The declared 20 bytes differ from the 16 that "JPEG bytes of A1" holds, and the copy is
        // verified all the same.
        const auto attachment = mac.database().addAttachment(
            attachmentGUID, {{"filename", name}, {"mime_type", "image/jpeg"}, {"transfer_name", "photo.jpg"},
                             {"total_bytes", 20}, {"transfer_state", 5}});
        mac.database().addMessageAttachment(message, attachment);
        return relative;
    }

    // Events are drained once the capture has returned, from the engine that ran it, so the set
    // holds the stages of this pass alone. If the capture throws, the exception goes straight to
    // the test.
    LiveCaptureResult pass(ImportOptions options = {}) {
        ImportEngine engine(archive.archive(), std::move(options));
        LiveCaptureResult result = engine.captureMacMessages(MacMessagesFolder(mac.folder()));
        std::set<ImportStage> stages;
        for (const ImportEvent& event : engine.events().drain()) {
            if (const auto* stage = event.payloadIf<ImportEvent::Stage>()) stages.insert(stage->stage);
        }
        stagesPerPass.push_back(stages);
        return result;
    }

    // A query without a value gives -1, which no count can be, so it fails a comparison instead of
    // passing for zero.
    std::int64_t count(const std::string& sql) { return archive.connection().scalarInt(sql).value_or(-1); }
    std::string text(const std::string& sql) {
        const auto value = archive.connection().scalar(sql);
        return value.asText() ? *value.asText() : "(not text)";
    }

    std::vector<std::string> stagingEntries() {
        std::vector<std::string> names;
        std::error_code error;
        // The error_code forms keep a staging folder that does not exist from throwing; it simply
        // gives an empty list. A range-based for would advance with the throwing form.
        for (std::filesystem::directory_iterator it(archive.archive().layout.staging(), error), end;
             !error && it != end; it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        return names;
    }
};

TEST_F(CaptureFixture, CapturesEverythingThenNothingThenOnlyWhatIsNew) {
    addMessage("m1", "hello");
    addMessageWithPhoto("m2", "A1", true);

    const LiveCaptureResult first = pass();
    ASSERT_EQ(first.outcome, LiveCaptureResult::Outcome::captured);
    ASSERT_TRUE(first.report);
    EXPECT_EQ(first.report->status, ImportReport::Status::completed);
    EXPECT_EQ(first.messagesNew(), 2);
    EXPECT_EQ(first.report->counts.attachmentsVerified, 1);
    EXPECT_EQ(first.report->source, "mac_messages");
    EXPECT_EQ(first.report->backup.udid, "mac-messages");
    // With no mark in the archive the pass is a full rescan, shown as starting from row 0, and it
    // ends at row 2, the newest message.
    EXPECT_EQ(first.report->live, (ImportReport::LivePass{.fromRowID = 0, .toRowID = 2, .fullRescan = true,
                                                           .snapshotAttempts = 1, .attachmentsRechecked = 0}));
    EXPECT_EQ(first.runID(), first.report->runID);
    EXPECT_EQ(count("SELECT count(*) FROM message"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM attachment_current WHERE verified = 1"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM import_run WHERE status = 'completed' AND backup_udid = 'mac-messages' "
                    "AND device_name = 'This Mac'"), 1);
    // This is the mark the later passes depend on. It needs the GUID beside the row number because
    // a row number alone could come to name another message.
    EXPECT_EQ(count("SELECT count(*) FROM mac_import_run WHERE high_rowid = 2 AND high_guid = 'm2'"), 1);
    const auto imports = archive.archive().layout.imports();
    EXPECT_TRUE(!std::filesystem::exists(imports) || std::filesystem::is_empty(imports))
        << "a pass writes no report file";

    // An up-to-date pass must leave no trace, not even a row for the run, so the rows of four
    // tables are added up and compared before and after.
    const auto rowsBefore = count("SELECT (SELECT count(*) FROM import_run) + (SELECT count(*) FROM sighting) + "
                                  "(SELECT count(*) FROM attachment_state) + (SELECT count(*) FROM import_source)");
    const LiveCaptureResult second = pass();
    // An up-to-date result carries no report, so callers have to look at the outcome or test the
    // report before they read from it.
    EXPECT_EQ(second, (LiveCaptureResult{LiveCaptureResult::Outcome::upToDate, std::nullopt, 1}));
    EXPECT_EQ(count("SELECT (SELECT count(*) FROM import_run) + (SELECT count(*) FROM sighting) + "
                    "(SELECT count(*) FROM attachment_state) + (SELECT count(*) FROM import_source)"),
              rowsBefore);
    EXPECT_TRUE(stagesPerPass.back().empty()) << "an up-to-date pass sends nothing";

    addMessage("m3", "later");
    const LiveCaptureResult third = pass();
    ASSERT_TRUE(third.report);
    EXPECT_EQ(third.report->counts.messagesRead, 1);
    EXPECT_EQ(third.messagesNew(), 1);
    // The mark stood at row 2, so reading begins at row 3. Here the start is the first row read,
    // unlike the 0 that stands for a full rescan.
    EXPECT_EQ(third.report->live->fromRowID, 3);
    EXPECT_EQ(third.report->live->toRowID, 3);
    EXPECT_FALSE(third.report->live->fullRescan);
    EXPECT_EQ(count("SELECT count(*) FROM message"), 3);
    // The attachment stage is announced even though the new message has no attachment.
    EXPECT_EQ(stagesPerPass.back(), (std::set<ImportStage>{ImportStage::handlesAndChats, ImportStage::messages,
                                                           ImportStage::attachments, ImportStage::stats,
                                                           ImportStage::verifyAndFinish}));
    EXPECT_TRUE(stagingEntries().empty()) << "every copy of chat.db is discarded";
}

TEST_F(CaptureFixture, AnEmptyDatabaseIsUpToDateWithoutARun) {
    // The handle and chat from SetUp are present, but without a message there is nothing to
    // capture and no run is opened.
    const LiveCaptureResult result = pass();
    EXPECT_EQ(result, (LiveCaptureResult{LiveCaptureResult::Outcome::upToDate, std::nullopt, 1}));
    EXPECT_EQ(count("SELECT count(*) FROM import_run"), 0);
    EXPECT_TRUE(stagingEntries().empty());
}

TEST_F(CaptureFixture, AMarkThatNoLongerNamesItsMessageStartsAgainFromTheBeginning) {
    struct Case {
        const char* name;
        const char* change;
    };
    // After the first pass the mark names row 2 and m2. The first change keeps the row but gives
    // it another GUID. The second removes it, and m4 then takes either row 2 or a later one,
    // depending on how the table numbers its rows; in both cases row 2 no longer names m2.
    const Case cases[] = {
        {"the row now holds another message", "UPDATE message SET guid = 'rebuilt' WHERE ROWID = 2"},
        {"the newest messages were deleted", "DELETE FROM message WHERE ROWID = 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own archive and folder, because the mark left by one would decide
        // where the next begins.
        testsupport::FixtureArchive fresh;
        testsupport::TempDirectory otherHome;
        MacMessagesFolderBuilder folder(otherHome.path());
        folder.database().addMessage("m1", 700000000, {{"text", "one"}});
        folder.database().addMessage("m2", 700000001, {{"text", "two"}});
        ImportEngine(fresh.archive(), {}).captureMacMessages(MacMessagesFolder(folder.folder()));
        folder.database().execute(c.change);
        folder.database().addMessage("m4", 700000002, {{"text", "four"}});

        const LiveCaptureResult result =
            ImportEngine(fresh.archive(), {}).captureMacMessages(MacMessagesFolder(folder.folder()));
        ASSERT_TRUE(result.report);
        EXPECT_TRUE(result.report->live->fullRescan);
        EXPECT_EQ(result.report->live->fromRowID, 0);
        // A full rescan reads m1, the renamed row and m4, which makes 3; after the deletion just
        // m1 and m4 are left, which makes 2.
        EXPECT_EQ(result.report->counts.messagesRead, 3 - (std::string(c.change).starts_with("DELETE") ? 1 : 0));
        EXPECT_EQ(result.report->status, ImportReport::Status::completed);
    }
}

TEST_F(CaptureFixture, ACancelledPassStopsBeforeAttachmentsAndLeavesTheMarkWhereItWas) {
    addMessage("m1", "hello");
    ASSERT_EQ(pass().outcome, LiveCaptureResult::Outcome::captured);
    addMessageWithPhoto("m2", "A1", true);
    addMessage("m3", "more");

    ImportEngine cancelled(archive.archive(), {});
    // The cancel is set before the capture starts. The pass still opens a run and returns a
    // report, so the outcome is captured and the cancellation shows in the report's status.
    cancelled.cancel();
    const LiveCaptureResult stopped = cancelled.captureMacMessages(MacMessagesFolder(mac.folder()));
    ASSERT_EQ(stopped.outcome, LiveCaptureResult::Outcome::captured);
    EXPECT_EQ(stopped.report->status, ImportReport::Status::cancelled);
    std::set<ImportStage> stages;
    for (const ImportEvent& event : cancelled.events().drain()) {
        if (const auto* stage = event.payloadIf<ImportEvent::Stage>()) stages.insert(stage->stage);
    }
    EXPECT_EQ(stages.count(ImportStage::attachments), 0u);
    EXPECT_EQ(stages.count(ImportStage::stats), 0u);
    // No state row may exist for the photo of m2; otherwise the archive would hold a verdict on a
    // file that nobody had looked at.
    EXPECT_EQ(count("SELECT count(*) FROM attachment_state"), 0);

    // The cancelled run left the mark at row 1, so this pass begins at row 2 and reads m2 and m3,
    // however far the cancelled one had got.
    const LiveCaptureResult next = pass();
    ASSERT_TRUE(next.report);
    EXPECT_EQ(next.report->live->fromRowID, 2) << "the next pass starts after the last completed one";
    EXPECT_EQ(next.report->counts.messagesRead, 2);
    EXPECT_EQ(next.report->counts.attachmentsVerified, 1);
}

TEST_F(CaptureFixture, AnAttachmentWhoseFileAppearsLaterIsRecheckedWithoutReadingMessages) {
    const std::string relative = addMessageWithPhoto("m1", "A1", false);
    const LiveCaptureResult first = pass();
    ASSERT_TRUE(first.report);
    // A file that this Mac lacks is counted apart from the other missing ones, although its state
    // is missing as well, so the second count stays at zero.
    EXPECT_EQ(first.report->counts.attachmentsNotOnThisMac, 1);
    EXPECT_EQ(first.report->counts.attachmentsMissing, 0);
    EXPECT_EQ(text("SELECT detail FROM attachment_state"),
              "not_on_this_mac: this Mac has not downloaded it");
    EXPECT_EQ(pass().outcome, LiveCaptureResult::Outcome::upToDate) << "no file yet: nothing to recheck";

    // The old modification time makes the file settled at once, so the next pass can take it
    // without waiting.
    mac.addFile(relative, "JPEG bytes of A1", MacMessagesFolderBuilder::longAgo());
    const LiveCaptureResult second = pass();
    ASSERT_EQ(second.outcome, LiveCaptureResult::Outcome::captured);
    // Empty row bounds mean that no messages were read, which differs from the 0 of a full rescan.
    // The pass still counts as captured, because one attachment was rechecked.
    EXPECT_EQ(second.report->live, (ImportReport::LivePass{.fromRowID = std::nullopt, .toRowID = std::nullopt,
                                                            .fullRescan = false, .snapshotAttempts = 1,
                                                            .attachmentsRechecked = 1}));
    EXPECT_EQ(second.report->counts.attachmentsVerified, 1);
    EXPECT_EQ(second.report->counts.messagesRead, 0);
    EXPECT_EQ(stagesPerPass.back().count(ImportStage::messages), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM attachment_current WHERE verified = 1"), 1);
    // Joining row number and GUID turns each mark into one value. Both completed runs give "1m1",
    // so a single distinct value shows that the recheck neither moved nor cleared the mark.
    EXPECT_EQ(count("SELECT count(DISTINCT high_rowid || high_guid) FROM mac_import_run"), 1)
        << "the mark is written again unchanged";
    // Once verified, the attachment is no longer a candidate, so its file being ready does not
    // start another pass.
    EXPECT_EQ(pass().outcome, LiveCaptureResult::Outcome::upToDate);
}

TEST_F(CaptureFixture, ACandidateKnownToMessagesOnlyByItsAliasIsRechecked) {
    const auto message = archive.addMessage({.guid = "m1"});
    const auto attachment = archive.addAttachment({.guid = "archived-guid", .messageID = message});
    // The archive knows this attachment as missing from a backup, under its own GUID. The Mac's
    // database uses the other GUID, and the alias is the one link between the two.
    archive.addAttachmentState(attachment, "missing", 0, "not in the backup");
    archive.addAlias(attachment, "mac-guid");
    const auto macMessage = mac.database().addMessage("m1", 700000000, {{"text", "x"}});
    const std::string name = mac.addFile("zz/photo.jpg", "the photo", MacMessagesFolderBuilder::longAgo());
    mac.database().addMessageAttachment(macMessage, mac.database().addAttachment("mac-guid", {{"filename", name}}));

    ImportEngine engine(archive.archive(), {});
    const auto candidates = engine.attachmentsWithoutFile();
    ASSERT_EQ(candidates.size(), 1u);
    // The archive's own GUID comes first and the alias after it. A recheck that looked up just the
    // first would not find the attachment in chat.db.
    EXPECT_EQ(candidates[0].guids, (std::vector<std::string>{"archived-guid", "mac-guid"}));

    // The mark is current, so only the recheck has work to do.
    archive.addImportRun({.source = "mac_messages", .highRowID = macMessage, .highGUID = "m1"});
    const LiveCaptureResult result = pass();
    ASSERT_TRUE(result.report);
    EXPECT_EQ(result.report->live->attachmentsRechecked, 1);
    // The file must be recorded against the attachment already in the archive, not against a
    // second one made under the Mac's GUID.
    EXPECT_EQ(count("SELECT verified FROM attachment_current WHERE attachment_id = " + std::to_string(attachment)), 1);
}

// The order under test is a writable archive first, then the lock, then chat.db. Each part breaks
// two conditions at once, or looks for traces of the later step, so the error that comes back
// shows which check ran first.
TEST_F(CaptureFixture, RefusalsComeBeforeTheLockAndTheLockBeforeChatDB) {
    addMessage("m1", "hello");
    {
        // The lock is let go at the end of this block, which has to happen before the same archive
        // is locked again further down.
        const ImportLock held(archive.root());
        try {
            pass();
            ADD_FAILURE() << "a pass ran beside a held lock";
        } catch (const ImportError& error) {
            EXPECT_EQ(error.errorCase(), ImportError::Case::importAlreadyRunning);
        }
        EXPECT_TRUE(stagingEntries().empty()) << "chat.db was copied before the lock was taken";

        // No database at all: the lock still answers first.
        testsupport::TempDirectory empty;
        try {
            ImportEngine(archive.archive(), {}).captureMacMessages(MacMessagesFolder(empty.path()));
            ADD_FAILURE();
        } catch (const ImportError& error) {
            EXPECT_EQ(error.errorCase(), ImportError::Case::importAlreadyRunning);
        }
    }
    archive.close();
    const auto readOnly = archive.openReadOnly();
    // The archive is now open read-only and its lock is held as well; the error must name the
    // archive, which shows that writability is checked before the lock.
    const ImportLock held(archive.root());
    try {
        ImportEngine(*readOnly, {}).captureMacMessages(MacMessagesFolder(mac.folder()));
        ADD_FAILURE();
    } catch (const ImportError& error) {
        EXPECT_EQ(error.errorCase(), ImportError::Case::archiveNotWritable);
    }
}

TEST_F(CaptureFixture, AFailedCountCheckFailsTheRunWithItsOwnReason) {
    class Miscounting : public ImportEngine {
    public:
        using ImportEngine::ImportEngine;
        // The figures are made up, since the source holds one message. They are there to show that
        // the text of a RunFailure comes out word for word as the reason of the ImportError.
        void verifyCounts(RunState&) override { throw RunFailure("messages_read 1 != source_message_count 2"); }
    };
    addMessage("m1", "hello");
    Miscounting engine(archive.archive(), {});
    try {
        engine.captureMacMessages(MacMessagesFolder(mac.folder()));
        ADD_FAILURE();
    } catch (const ImportError& error) {
        EXPECT_EQ(error.errorCase(), ImportError::Case::runFailed);
        EXPECT_EQ(error.reason(), "messages_read 1 != source_message_count 2");
        // The error carries the report of the failed run, so a caller still learns what was done
        // before the failure.
        ASSERT_TRUE(error.report());
        EXPECT_EQ(error.report()->status, ImportReport::Status::failed);
    }
    EXPECT_EQ(text("SELECT status FROM import_run"), "failed");
    // The copy of chat.db has to be discarded on the failing path too.
    EXPECT_TRUE(stagingEntries().empty());
    // A failed pass is no mark: the next one reads everything again.
    const LiveCaptureResult next = pass();
    ASSERT_TRUE(next.report);
    EXPECT_TRUE(next.report->live->fullRescan);
}

// Two failures follow each other: the count check throws, and then closing the run as failed
// throws as well. The caller must still get an ImportError with a full report, and the run must
// not be left open in the archive.
TEST_F(CaptureFixture, APassWhoseFinishingFailsTooThrowsItsOwnReport) {
    class Unfinishable : public ImportEngine {
    public:
        using ImportEngine::ImportEngine;
        void verifyCounts(RunState& run) override {
            // The warning is noted before the throw, so the test can see that problems gathered up
            // to the failure are kept in the report.
            problem(run, ImportStage::verifyAndFinish, ProblemSeverity::warning, std::nullopt, std::nullopt,
                    std::nullopt, "noted before the failure");
            throw std::runtime_error("the disk went away");
        }
        ImportReport finish(RunState& run, ImportReport::Status status, const std::optional<std::string>& failure) override {
            // Just the failed ending is refused; any other status goes to the real finish, so the
            // override touches nothing but the path under test.
            if (status == ImportReport::Status::failed) throw std::runtime_error("cannot finish");
            return ImportEngine::finish(run, status, failure);
        }
    };
    addMessage("m1", "hello");
    addMessage("m2", "again");
    Unfinishable engine(archive.archive(), {});
    try {
        engine.captureMacMessages(MacMessagesFolder(mac.folder()));
        ADD_FAILURE();
    } catch (const ImportError& error) {
        EXPECT_EQ(error.errorCase(), ImportError::Case::runFailed);
        ASSERT_TRUE(error.report());
        const ImportReport& report = *error.report();
        EXPECT_EQ(report.status, ImportReport::Status::failed);
        // The reason is the first error, not the "cannot finish" that came while the run was being
        // closed.
        EXPECT_EQ(report.failureReason, "the disk went away");
        EXPECT_TRUE(report.finishedAt.has_value());
        EXPECT_EQ(report.source, "mac_messages");
        // Both messages were read before the check threw, so the counts and the row range below
        // must be those of the real run and not the zeros of an empty report.
        EXPECT_EQ(report.counts.messagesRead, 2);
        EXPECT_EQ(report.counts.messagesInSource, 2);
        EXPECT_EQ(report.problemCounts.at("warning"), 1);
        EXPECT_EQ(report.live, (ImportReport::LivePass{.fromRowID = 0, .toRowID = 2, .fullRescan = true,
                                                       .snapshotAttempts = 1, .attachmentsRechecked = 0}));
        // The stored JSON must equal the report that was thrown, so the archive and the caller
        // tell the same story even though finish did not complete.
        EXPECT_EQ(text("SELECT report_json FROM import_run"), report.json());
    }
    EXPECT_EQ(text("SELECT status FROM import_run"), "failed");
}

}  // namespace
}  // namespace cobaltmere::importer
