/*
 * Exercises Cleanup::gate, which either approves a deletion request with its items, chats and byte
 * counts or throws a GateRefusal listing the reasons. Each test fills a fixture archive, accounts
 * for its source, and hands the gate a reader, a freshness probe, a fixed time and file access.
 * The cases move from the request and the archive as a whole, through single messages and
 * attachments, to several phones and the stored files. Probe and file access are replaced by
 * counting versions where a test must show that work was skipped or done once.
 */
#include "Archive/FileBlobIO.h"
#include "Cleanup/Cleanup.h"
#include "CleanupTesting.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace cobaltmere::cleanup {
namespace {

using testsupport::FixtureArchive;

// Gives the same answer for every run and counts how often it is asked.
class CountingProbe final : public BackupFreshnessProbe {
public:
    explicit CountingProbe(BackupFreshness answer = BackupFreshness::current()) : answer(std::move(answer)) {}
    BackupFreshness freshness(const ImportRunSummary&) const override {
        ++calls;
        return answer;
    }
    const BackupFreshness answer;
    // Mutable because freshness() is const in the interface; atomic so that counting stays correct
    // if the probe is called from another thread.
    mutable std::atomic<int> calls = 0;
};

// The gate takes the time as an argument, so approvedAt can be compared exactly.
const Date now = testing::at(1'700'100'000.0);

// Holds an archive with one run and one chat, and a probe that reports every backup as current. A
// refusal in a test using this probe therefore comes from the request, the archive or its files.
class DeletionGateTest : public ::testing::Test {
protected:
    // Must be declared before run and chat, whose initialisers use it.
    FixtureArchive fixture;
    std::int64_t run = fixture.defaultImportID();
    std::int64_t chat = fixture.addChat({.guid = "chat"});
    archive::FileBlobIO io;
    CountingProbe probe;
    // Gives each message its own source row ID, counting up from 1.
    int nextRowID = 1;

    // Replaces any GUID or source row ID set in the fields, and puts the message in the shared
    // chat unless the fields name another.
    std::int64_t message(const std::string& guid, testsupport::MessageFixture fields = {}) {
        fields.guid = guid;
        if (!fields.chatID) fields.chatID = chat;
        fields.sourceRowID = nextRowID++;
        return fixture.addMessage(fields);
    }
    // Links no file. Without a state no state row is written, which the gate reports as "state
    // none".
    std::int64_t attachment(std::int64_t messageID, const std::string& guid, std::int64_t totalBytes,
                            std::optional<std::string> state, bool hidden = false) {
        const std::int64_t id =
            fixture.addAttachment({.guid = guid, .messageID = messageID, .totalBytes = totalBytes, .hidden = hidden});
        if (state) fixture.addAttachmentState(id, *state);
        return id;
    }
    // Declares exactly the length of the content, links the file and marks it verified, so the
    // attachment passes until a test damages it.
    std::int64_t stored(std::int64_t messageID, const std::string& guid, const std::string& content) {
        const std::int64_t id = attachment(messageID, guid, static_cast<std::int64_t>(content.size()), "verified");
        fixture.linkBlob(id, fixture.storeBlob(content));
        return id;
    }

    // Accounts for the source only now, after the test has added its rows. Tests that call
    // Cleanup::gate directly on this fixture have to make that call themselves first. The reader
    // is new each time.
    ApprovedDeletionRequest gate(const DeletionRequest& request) {
        fixture.accountForSource();
        CleanupReader reader(fixture.archive());
        return Cleanup::gate(request, reader, probe, now, fixture.archive(), io);
    }
    // Catches only GateRefusal, so another exception still ends the test. An approval is recorded
    // as a failure and yields an empty list.
    std::vector<GateRefusalReason> refusal(const DeletionRequest& request) {
        try {
            gate(request);
        } catch (const GateRefusal& refused) {
            return refused.reasons();
        }
        ADD_FAILURE() << "the gate approved";
        return {};
    }
};

// The archive itself is in order here, so emptiness must be the sole reason.
TEST_F(DeletionGateTest, AnEmptyRequestIsRefusedAlone) {
    EXPECT_EQ(refusal({}), std::vector{GateRefusalReason::emptyRequest()});
}

TEST_F(DeletionGateTest, WithoutACompletedImportNoItemIsLookedUp) {
    // A separate archive, because the shared one already has a completed import.
    FixtureArchive captures;
    captures.addImportRun({.source = "mac_messages"});
    CleanupReader reader(captures.archive());
    try {
        // Neither message exists, yet no reason names them: without a completed import there is
        // nothing to judge items by, and the gate stops at the archive's standing.
        Cleanup::gate({.messages = {MessageGUID("a"), MessageGUID("b")}}, reader, probe, now, captures.archive(), io);
        FAIL() << "approved";
    } catch (const GateRefusal& refused) {
        EXPECT_EQ(refused.reasons(), std::vector{GateRefusalReason::archiveNotCurrent(CleanupBlocker::noCompletedImport())});
    }
    try {
        // Both faults are reported, the request's own before the archive's.
        Cleanup::gate({}, reader, probe, now, captures.archive(), io);
        FAIL() << "approved";
    } catch (const GateRefusal& refused) {
        EXPECT_EQ(refused.reasons(),
                  (std::vector{GateRefusalReason::emptyRequest(),
                               GateRefusalReason::archiveNotCurrent(CleanupBlocker::noCompletedImport())}));
    }
    // Covers both calls above: without a run there is no backup whose freshness could be asked
    // about.
    EXPECT_EQ(probe.calls, 0);
}

TEST_F(DeletionGateTest, ApprovesEachDistinctItemWithItsChatAndBytes) {
    const std::int64_t plain = message("plain");
    const std::int64_t withFiles = message("with-files");
    stored(withFiles, "photo", "twelve bytes");
    // The phone hides these: they never stand in the way, and only what is held counts.
    attachment(withFiles, "hidden-but-recorded", 100, "hidden", true);
    // Not held by the archive, so its 1000 bytes must be missing from the total, and being hidden
    // it must not cause a refusal.
    attachment(withFiles, "hidden-and-lost", 1000, "copy_failed", true);
    const std::int64_t other = message("other");
    stored(other, "other-photo", "seven b");
    (void)plain;

    // Repeats one message and one attachment to show that an item is approved once however often
    // it is named.
    const DeletionRequest request{
        .messages = {MessageGUID("plain"), MessageGUID("with-files"), MessageGUID("plain")},
        .attachments = {AttachmentGUID("other-photo"), AttachmentGUID("other-photo")}};
    const ApprovedDeletionRequest approval = gate(request);
    // The request is kept as given, repeats included; only the items are reduced.
    EXPECT_EQ(approval.request, request);
    EXPECT_EQ(approval.importID, run);
    EXPECT_EQ(approval.approvedAt, now);
    // Messages come first, then attachments, each in the order of first mention. The 112 bytes are
    // 12 for the stored photo plus 100 for the attachment recorded as hidden; "seven b" gives the
    // 7.
    EXPECT_EQ(approval.items, (std::vector<ApprovedDeletionItem>{
                                  {MessageGUID("plain"), chat, 0},
                                  {MessageGUID("with-files"), chat, 112},
                                  {AttachmentGUID("other-photo"), chat, 7},
                              }));
    // Three items share one run, so the probe is asked once, not once per item.
    EXPECT_EQ(probe.calls, 1);
}

TEST_F(DeletionGateTest, GivesEveryReasonInOrder) {
    // A message gets one reason for each bad attachment, not just for the first.
    const std::int64_t twoBad = message("two-bad");
    attachment(twoBad, "first-bad", 10, "copy_failed");
    attachment(twoBad, "second-bad", 10, std::nullopt);
    // Fails in two ways, and both are reported: not seen first, then not archived.
    message("unseen-unreadable", {.bodyState = "no_body", .sighted = false});
    message("versionless", {.withVersion = false});
    const std::int64_t unseen = message("unseen", {.sighted = false});
    // The file is whole and verified, so the unseen message is the only reason left.
    stored(unseen, "verified-but-unseen", "content");
    const std::int64_t seen = message("seen");
    const std::int64_t aliased = attachment(seen, "renamed", 10, std::nullopt);
    // Asked for by its former name, the attachment is reported under that name, so the caller
    // recognises what it requested.
    fixture.addAlias(aliased, "old-name");

    // Seven items give nine reasons: messages in request order, then attachments, with two reasons
    // each for two-bad and unseen-unreadable.
    const auto reasons = refusal({.messages = {MessageGUID("two-bad"), MessageGUID("unseen-unreadable"),
                                               MessageGUID("versionless"), MessageGUID("nowhere")},
                                  .attachments = {AttachmentGUID("verified-but-unseen"), AttachmentGUID("old-name"),
                                                  AttachmentGUID("never-heard-of")}});
    // Compares descriptions rather than reason objects, which pins the wording as well as the
    // order.
    std::vector<std::string> texts;
    for (const GateRefusalReason& reason : reasons) texts.push_back(reason.description());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "message two-bad has attachment first-bad that is not verified (state copy_failed)",
                         "message two-bad has attachment second-bad that is not verified (state none)",
                         "message unseen-unreadable was not in the latest imported backup",
                         "message unseen-unreadable is not archived (body no_body)",
                         "message versionless is not archived (body absent)",
                         "message nowhere is not in the archive",
                         "attachment verified-but-unseen was not in the latest imported backup",
                         "attachment old-name is not verified (state none)",
                         "attachment never-heard-of is not in the archive",
                     }));
}

TEST_F(DeletionGateTest, TheArchivesStandingComesBeforeTheItemsWhichAreStillExamined) {
    message("fine");
    message("broken", {.bodyState = "no_body"});
    // Newer than the default run but failed. It blocks as the latest import, while the items are
    // still judged by the completed run, which is why the next line accounts for that one.
    fixture.addImportRun({.status = "failed"});
    fixture.accountForSource(run);
    CleanupReader reader(fixture.archive());
    const CountingProbe newer(BackupFreshness::newerBackup(testing::at(1'800'000'000.0)));
    try {
        Cleanup::gate({.messages = {MessageGUID("fine"), MessageGUID("broken")}}, reader, newer, now,
                      fixture.archive(), io);
        FAIL() << "approved";
    } catch (const GateRefusal& refused) {
        // Both reasons about the archive stand before the one about an item. The message called
        // fine adds nothing, which shows that it was examined and passed.
        EXPECT_EQ(refused.reasons(),
                  (std::vector{GateRefusalReason::archiveNotCurrent(
                                   CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status::failed)),
                               GateRefusalReason::archiveNotCurrent(
                                   CleanupBlocker::newerBackup(testing::at(1'800'000'000.0))),
                               GateRefusalReason::messageNotArchived(MessageGUID("broken"), "no_body")}));
        // The exception's text joins the same reasons, in the same order, with semicolons.
        EXPECT_EQ(std::string(refused.what()),
                  "deletion refused: The last import did not finish. Import the backup again before deleting "
                  "anything.; A newer backup exists. Import it before deleting anything.; message broken is not "
                  "archived (body no_body)");
    }
}

TEST_F(DeletionGateTest, JudgesEachItemByTheNewestImportOfEveryPhoneThatHeldIt) {
    // The default run is the first phone's; a second phone's import comes after it.
    const std::string firstPhone = "00008110-000A1B2C3D4E5F60";
    // Becomes the latest completed run, although it belongs to another phone than the default one.
    const std::int64_t secondRun =
        fixture.addImportRun({.backupPath = "/backups/second", .backupUDID = "00008030-0011223344556677"});
    const std::int64_t onFirst = message("on-first");
    stored(onFirst, "first-photo", "on the first phone");
    const std::int64_t onBoth = message("on-both");
    // The helper has already sighted the message in the default run; this row makes it a message
    // held by both phones.
    fixture.connection().run("INSERT INTO sighting (import_id, message_id) VALUES (?, ?)", secondRun, onBoth);
    const std::int64_t lostOnSecond = fixture.addAttachment({.guid = "lost-on-second", .messageID = onBoth, .totalBytes = 4});
    fixture.linkBlob(lostOnSecond, fixture.storeBlob("four"));
    fixture.addAttachmentState(lostOnSecond, "verified");
    // The attachment now has two states, verified from the first phone's import and missing from
    // the second's. The later import must win even though the file is still linked and stored.
    fixture.addAttachmentState(lostOnSecond, "missing", secondRun);
    // Accounts for the second run; the helper's own call, made without a run, does not name it.
    fixture.accountForSource(secondRun);

    // Judged by the second phone's import alone, the first phone's message was nowhere; judged
    // by the first phone's alone, the photo the second phone's backup lacked was whole.
    EXPECT_EQ(gate({.messages = {MessageGUID("on-first")}}).items,
              std::vector<ApprovedDeletionItem>({{MessageGUID("on-first"), chat, 18}}));
    EXPECT_EQ(refusal({.messages = {MessageGUID("on-both")}}),
              std::vector{GateRefusalReason::messageAttachmentNotVerified(MessageGUID("on-both"),
                                                                          AttachmentGUID("lost-on-second"), "missing")});
    // The same fault, asked about directly, gives the attachment's own kind of reason, without a
    // message.
    EXPECT_EQ(refusal({.attachments = {AttachmentGUID("lost-on-second")}}),
              std::vector{GateRefusalReason::attachmentNotVerified(AttachmentGUID("lost-on-second"), "missing")});

    // A newer backup of one phone holds back only what that phone held.
    CleanupReader reader(fixture.archive());
    // The second phone never held on-first, so its outdated import must not block that message.
    const testing::OnePhoneBehind secondBehind("00008030-0011223344556677");
    EXPECT_NO_THROW(Cleanup::gate({.messages = {MessageGUID("on-first")}}, reader, secondBehind, now,
                                  fixture.archive(), io));
    // Now the phone that did hold the message is behind, and the same request is refused.
    const testing::OnePhoneBehind firstBehind(firstPhone);
    try {
        Cleanup::gate({.messages = {MessageGUID("on-first")}}, reader, firstBehind, now, fixture.archive(), io);
        FAIL() << "approved";
    } catch (const GateRefusal& refused) {
        EXPECT_EQ(refused.reasons(), std::vector{GateRefusalReason::archiveNotCurrent(
                                         CleanupBlocker::newerBackup(testing::at(1'800'000'000.0)))});
    }
    // A request for the whole conversation gathers messages across phones, including one that the
    // gate would refuse; gathering is not approval.
    EXPECT_EQ(reader.wholeConversationRequest({chat}).messages,
              (std::vector<MessageGUID>{MessageGUID("on-first"), MessageGUID("on-both")}));
    EXPECT_EQ(reader.onPhoneMessageIDs({chat}), (std::set<std::int64_t>{onFirst, onBoth}));
}

TEST_F(DeletionGateTest, RereadsTheStoredFilesOfWhatItApproves) {
    const std::int64_t host = message("host");
    const std::int64_t photo = stored(host, "photo", "the original photo");
    const std::string digest = fixture.connection()
                                   .query("SELECT sha256 FROM attachment_blob_link WHERE attachment_id = ?", photo)
                                   .front()
                                   .string("sha256")
                                   .value();
    // The path follows from the digest, so it stays the same when the contents are changed.
    const auto file = fixture.archive().layout.blob(*messagesource::SHA256Digest::fromHex(digest));
    // Adds write permission first, as the overwrite needs it.
    std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    // Both texts are 18 bytes long, so a check of length alone would pass and only rereading the
    // contents shows the change. The unnamed stream closes at the end of the statement, so the new
    // bytes are on file before the gate runs.
    std::ofstream(file, std::ios::trunc) << "the altered photo!";

    // The damage must be found both through the message and when the attachment itself is
    // requested, and it is reported by digest.
    EXPECT_EQ(refusal({.messages = {MessageGUID("host")}}), std::vector{GateRefusalReason::storedFileDamaged(digest)});
    EXPECT_EQ(refusal({.attachments = {AttachmentGUID("photo")}}),
              std::vector{GateRefusalReason::storedFileDamaged(digest)});
}

// Counts the files opened for reading back, passing everything else to the real file access.
class CountingBlobIO final : public archive::BlobIO {
public:
    std::unique_ptr<archive::BlobWriteHandle> createTemporary(const std::filesystem::path& path) override {
        return files.createTemporary(path);
    }
    std::unique_ptr<archive::BlobReadHandle> openForVerification(const std::filesystem::path& path) override {
        // Counted before the file is opened, so an attempt that fails counts too.
        ++opened;
        return files.openForVerification(path);
    }
    archive::FileBlobIO files;
    int opened = 0;
};

// The look that confirms a ranking runs over every safe conversation on every load: it goes by
// the database and each file's length, and leaves reading the bytes to the moment of acting.
TEST_F(DeletionGateTest, ASizeOnlyLookReadsNoContentsAndTheCheckAtActingCatchesWhatItCannotSee) {
    const std::int64_t host = message("host");
    const std::int64_t photo = stored(host, "photo", "the original photo");
    const std::int64_t other = message("other");
    const std::int64_t clip = stored(other, "clip", "a short clip");
    // Returns the digest, which refusals name, together with the path, which the test overwrites.
    const auto fileOf = [&](std::int64_t attachment) {
        const std::string digest = fixture.connection()
                                       .query("SELECT sha256 FROM attachment_blob_link WHERE attachment_id = ?", attachment)
                                       .front()
                                       .string("sha256")
                                       .value();
        return std::make_pair(digest, fixture.archive().layout.blob(*messagesource::SHA256Digest::fromHex(digest)));
    };
    const auto [photoDigest, photoFile] = fileOf(photo);
    const auto [clipDigest, clipFile] = fileOf(clip);
    for (const auto& file : {photoFile, clipFile}) {
        std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    }
    // The photo altered at its own length; the clip cut short.
    std::ofstream(photoFile, std::ios::trunc) << "the altered photo!";
    // Leaves 7 of the recorded 12 bytes, a change that the length alone gives away.
    std::ofstream(clipFile, std::ios::trunc) << "a short";
    // Needed here because the gate is called directly below, not through the helper.
    fixture.accountForSource();

    archive::PresenceCheckOptions sizeOnly;
    sizeOnly.depth = archive::PresenceCheckOptions::Depth::sizeOnly;
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;
    // Writes into steps by reference, so steps must outlive the calls that use these options.
    sizeOnly.progress = [&](std::int64_t done, std::int64_t total) { steps.emplace_back(done, total); };
    CountingBlobIO counting;
    CleanupReader reader(fixture.archive());
    // Approved despite the altered photo, because its length still agrees; this is the limit of a
    // look by size.
    const ApprovedDeletionRequest approved =
        Cleanup::gate({.messages = {MessageGUID("host")}}, reader, probe, now, fixture.archive(), counting, sizeOnly);
    EXPECT_EQ(approved.items.size(), 1u);
    EXPECT_EQ(counting.opened, 0);
    // Progress is counted in bytes: one report, with all 18 of 18 done, although no file was
    // opened.
    EXPECT_EQ(steps, (std::vector<std::pair<std::int64_t, std::int64_t>>{{18, 18}}));
    try {
        Cleanup::gate({.messages = {MessageGUID("other")}}, reader, probe, now, fixture.archive(), counting, sizeOnly);
        ADD_FAILURE() << "a file of the wrong length passed";
    } catch (const GateRefusal& refused) {
        EXPECT_EQ(refused.reasons(), std::vector{GateRefusalReason::storedFileDamaged(clipDigest)});
    }
    // The wrong length was found without opening the clip either.
    EXPECT_EQ(counting.opened, 0);

    // Acting reads every byte again.
    try {
        // Leaves out the options, and the default depth reads the contents.
        Cleanup::gate({.messages = {MessageGUID("host")}}, reader, probe, now, fixture.archive(), counting);
        ADD_FAILURE() << "a file altered in place passed the check at acting";
    } catch (const GateRefusal& refused) {
        EXPECT_EQ(refused.reasons(), std::vector{GateRefusalReason::storedFileDamaged(photoDigest)});
    }
    // The counter is shared by all three calls, so the one opening belongs to the last: the photo,
    // the only file behind the requested message.
    EXPECT_EQ(counting.opened, 1);
}

}  // namespace
}  // namespace cobaltmere::cleanup
