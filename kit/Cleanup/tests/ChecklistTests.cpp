/*
 * Follows a deletion checklist from the moment it is recorded to the import that shows what left
 * the phone. The store ties a checklist to the import that was newest for the conversation's
 * phone, and the reader waits for a later completed backup import of that same phone. The messages
 * seen by the first import but not by the second are the removed ones, and the archive's stored
 * files are then checked for them. Most scenarios share one fixture with three messages and vary
 * which imports come next and what they saw.
 */
#include "Archive/FileBlobIO.h"
#include "Cleanup/CleanupChecklistStore.h"
#include "Cleanup/CleanupReader.h"
#include "Cleanup/RemovalConfirmation.h"
#include "CleanupTesting.h"
#include "SQLiteKit/SQLiteError.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

namespace cobaltmere::cleanup {
namespace {

using testsupport::FixtureArchive;
using testsupport::ImportRunFixture;

const std::string phone = "00008110-000A1B2C3D4E5F60";
const std::string otherPhone = "00008030-0011223344556677";

// A count that cannot be read becomes -1, so it cannot pass for the 0 rows that the refusal tests
// expect.
std::int64_t checklistRows(FixtureArchive& fixture) {
    return fixture.connection().scalarInt("SELECT count(*) FROM cleanup_checklist").value_or(-1);
}

// Chat 12345 does not exist either, so the error that comes back shows which check runs first. A
// running import does not count, and neither does one whose source is not a phone backup.
TEST(CleanupChecklistStore, RefusesWithoutACompletedImportBeforeLookingAtTheChat) {
    FixtureArchive fixture;
    fixture.addImportRun({.status = "running"});
    fixture.addImportRun({.source = "mac_messages"});
    CleanupChecklistStore store(fixture.archive());
    try {
        store.record(12345, testing::at(1'700'000'000.0));
        // Reaching this line means no exception came, and the test must fail here; otherwise the
        // catch block with its checks would simply be skipped.
        FAIL() << "recorded";
    } catch (const ChecklistError& error) {
        EXPECT_EQ(error, ChecklistError::noCompletedImport());
        EXPECT_STREQ(error.what(), "no import has completed, so there is nothing to confirm against");
    }
    EXPECT_EQ(checklistRows(fixture), 0);
}

TEST(CleanupChecklistStore, RefusesAChatTheArchiveDoesNotHold) {
    FixtureArchive fixture;
    // Supplies the completed import, so that the unknown chat is the one thing left to refuse.
    fixture.defaultImportID();
    CleanupChecklistStore store(fixture.archive());
    try {
        store.record(77, testing::at(1'700'000'000.0));
        FAIL() << "recorded";
    } catch (const ChecklistError& error) {
        EXPECT_EQ(error, ChecklistError::unknownChat(77));
        EXPECT_STREQ(error.what(), "chat 77 is not in the archive");
    }
    EXPECT_EQ(checklistRows(fixture), 0);
}

TEST(CleanupChecklistStore, RefusesAReadOnlyArchive) {
    FixtureArchive fixture;
    // The writable archive is closed before the same archive is opened read-only.
    fixture.close();
    const auto readOnly = fixture.openReadOnly();
    try {
        // The refusal comes from the constructor, before there is a store on which to record
        // anything.
        CleanupChecklistStore store(*readOnly);
        FAIL() << "made a store";
    } catch (const ChecklistError& error) {
        EXPECT_EQ(error, ChecklistError::archiveNotWritable());
        EXPECT_STREQ(error.what(), "the archive is open read-only, so the checklist cannot be recorded");
    }
}

TEST(CleanupChecklistStore, AppendsRowsAgainstTheLatestCompletedBackupImport) {
    FixtureArchive fixture;
    fixture.addImportRun();
    const std::int64_t completed = fixture.addImportRun();
    const std::int64_t chat = fixture.addChat({.guid = "chat", .firstImportID = completed});
    // These two runs are newer than the completed one but must be passed over: the first has not
    // finished and the second did not read a phone backup. Taking simply the highest run id would
    // tie the checklist to the wrong import.
    fixture.addImportRun({.status = "running"});
    fixture.addImportRun({.source = "mac_messages"});

    CleanupChecklistStore store(fixture.archive());
    // Quarter and half seconds have exact binary values, so the equality checks below can show
    // that fractions survive storage without a rounding allowance.
    const ChecklistRecord first = store.record(chat, testing::at(1'700'000'000.25));
    const ChecklistRecord second = store.record(chat, testing::at(1'700'000'100.5));
    EXPECT_EQ(first.importIDAtOpen, completed);
    EXPECT_EQ(first.chatID, chat);
    EXPECT_EQ(first.openedAt, testing::at(1'700'000'000.25));
    EXPECT_GT(second.id, first.id);

    CleanupReader reader(fixture.archive());
    // Recording twice for one chat adds a second row and leaves the first alone, and the reader
    // returns them in the order they were recorded.
    EXPECT_EQ(reader.checklists(chat), (std::vector{first, second}));
    EXPECT_TRUE(reader.checklists(chat + 1).empty());
    EXPECT_EQ(reader.chatIDsWithChecklists(), std::set<std::int64_t>{chat});

    // History of what the owner set out to delete is never rewritten.
    EXPECT_THROW(fixture.connection().run("UPDATE cleanup_checklist SET opened_at = 0"), sqlitekit::SQLiteError);
    EXPECT_THROW(fixture.connection().run("DELETE FROM cleanup_checklist"), sqlitekit::SQLiteError);
    // Both refused statements must have left the rows in place.
    EXPECT_EQ(checklistRows(fixture), 2);
}

// A phone's conversation imported once, then deleted in part by the owner, then imported again.
class RemovalTest : public ::testing::Test {
protected:
    // The members below are initialised in the order they are declared: the archive must exist
    // before the import is added, and the import before the chat that names it. Moving a
    // declaration can break this without any change to the initialisers.
    FixtureArchive fixture;
    archive::FileBlobIO io;
    std::int64_t importA = fixture.addImportRun({.backupDate = 1'700'000'000.0});
    std::int64_t chat = fixture.addChat({.guid = "chat", .firstImportID = importA});
    std::int64_t kept = 0;
    std::int64_t gone = 0;
    std::int64_t goneWithPhoto = 0;
    std::string photoDigest;

    // All three messages count as seen by the first import. A later import that lists fewer of
    // them makes the rest look removed.
    void SetUp() override {
        kept = fixture.addMessage({.guid = "kept", .chatID = chat, .sourceRowID = 1, .importID = importA});
        gone = fixture.addMessage({.guid = "gone", .chatID = chat, .sourceRowID = 2, .importID = importA});
        goneWithPhoto = fixture.addMessage({.guid = "gone-photo", .chatID = chat, .sourceRowID = 3, .importID = importA});
        // The text is exactly 25 characters long, matching the declared size below. The expected
        // removed bytes rest on this number.
        const std::string content = "a photo of 25 bytes......";
        const std::int64_t photo = fixture.addAttachment(
            {.guid = "photo", .messageID = goneWithPhoto, .totalBytes = 25, .importID = importA});
        photoDigest = fixture.storeBlob(content, importA);
        fixture.linkBlob(photo, photoDigest, importA);
        fixture.addAttachmentState(photo, "verified", importA);
        // A hidden attachment on the same message. Its 400 bytes must stay out of the totals, so
        // the removal comes to 25 bytes and not 425.
        const std::int64_t hidden = fixture.addAttachment(
            {.guid = "hidden", .messageID = goneWithPhoto, .totalBytes = 400, .hidden = true, .importID = importA});
        fixture.addAttachmentState(hidden, "hidden", importA);
    }

    // The default time is 500 seconds after the first import's backup date, which lets a test tell
    // the two dates apart in a result.
    ChecklistRecord recordChecklist(double openedAt = 1'700'000'500.0) {
        CleanupChecklistStore store(fixture.archive());
        return store.record(chat, testing::at(openedAt));
    }
    // A completed backup import of `udid` that saw only the given messages.
    std::int64_t importSeeing(const std::vector<std::int64_t>& messages, const std::string& udid = phone,
                              std::optional<double> backupDate = 1'700'086'400.0) {
        // The run is added first because the sighting rows refer to its id. An empty message list
        // describes a backup in which none of the messages were found.
        const std::int64_t id = fixture.addImportRun({.backupUDID = udid, .backupDate = backupDate});
        for (const std::int64_t message : messages) {
            fixture.connection().run("INSERT INTO sighting (import_id, message_id) VALUES (?, ?)", id, message);
        }
        return id;
    }
    ChecklistProgress progress() {
        // The answer is worked out from the archive on each call, so a test can add an import or
        // remove a file and ask again.
        CleanupReader reader(fixture.archive());
        return reader.checklistProgress({chat}, fixture.archive(), io);
    }
};

TEST_F(RemovalTest, AChecklistWaitsUntilACompletedImportOfTheSamePhone) {
    const ChecklistRecord record = recordChecklist();
    // The record is returned as awaiting and there is no confirmation yet: the import it was
    // opened against cannot also close it.
    EXPECT_EQ(progress(), (ChecklistProgress{record, std::nullopt}));

    // None of these may close the checklist. The first three did not complete, and the last has
    // another source. If one of them counted, it would report all three messages as removed,
    // having seen none.
    fixture.addImportRun({.status = "running"});
    fixture.addImportRun({.status = "failed"});
    fixture.addImportRun({.status = "cancelled"});
    fixture.addImportRun({.source = "mac_messages"});
    EXPECT_EQ(progress(), (ChecklistProgress{record, std::nullopt}));

    // Another phone never held these messages; its backup proves nothing about this one.
    importSeeing({}, otherPhone);
    EXPECT_EQ(progress(), (ChecklistProgress{record, std::nullopt}));
    CleanupReader reader(fixture.archive());
    // The other phone's empty backup must not mark messages as removed here either, as this answer
    // does not depend on a checklist.
    EXPECT_TRUE(reader.removedFromPhone({chat}).empty());
}

TEST_F(RemovalTest, TheNextImportOfThePhoneConfirmsWhatLeftAndThatItIsIntact) {
    const ChecklistRecord record = recordChecklist();
    // An import of another phone lies between the two that matter. The closing import must be the
    // one after it.
    importSeeing({}, otherPhone);
    const std::int64_t importB = importSeeing({kept});

    const ChecklistProgress found = progress();
    EXPECT_EQ(found.awaiting, std::nullopt);
    ASSERT_TRUE(found.confirmation.has_value());
    const RemovalConfirmation& confirmation = *found.confirmation;
    EXPECT_EQ(confirmation.checklist, record);
    EXPECT_EQ(confirmation.openedAgainst.id, importA);
    EXPECT_EQ(confirmation.closedBy.id, importB);
    // What the first import saw, less what the second saw: three messages without the kept one
    // leaves two, listed in ascending id order.
    EXPECT_EQ(confirmation.removedMessageIDs, (std::vector{gone, goneWithPhoto}));
    EXPECT_EQ(confirmation.removedBytes, 25);
    EXPECT_TRUE(confirmation.allStillArchived());
    // One stored file is checked, the photo. The hidden attachment has no stored file and is not
    // reported as missing.
    EXPECT_EQ(confirmation.presence.blobsOK, 1);
    // The date is that of the backup the checklist was opened against, not the opening time 500
    // seconds later. Messages may have been deleted at any point after that backup was made.
    EXPECT_EQ(confirmation.since(), testing::at(1'700'000'000.0));
    // The formatters are passed in, so the sentence can be checked against fixed text without
    // depending on a time zone or locale.
    const auto date = [](Date) { return std::string("14 Nov 2023"); };
    const auto bytes = [](std::int64_t count) { return std::to_string(count) + " bytes"; };
    EXPECT_EQ(confirmation.summary(date, bytes),
              "Removed from phone since 14 Nov 2023: 2 messages, 25 bytes. All still in the archive.");

    CleanupReader reader(fixture.archive());
    EXPECT_EQ(reader.onPhoneMessageIDs({chat}), std::set<std::int64_t>{kept});
    EXPECT_EQ(reader.wholeConversationRequest({chat}).messages, std::vector{MessageGUID("kept")});
    // Each removed message carries the backup date of the import that first lacked it, here 86,400
    // seconds, or one day, after the first backup.
    EXPECT_EQ(reader.removedFromPhone({chat}),
              (std::map<std::int64_t, Date>{{gone, testing::at(1'700'086'400.0)},
                                            {goneWithPhoto, testing::at(1'700'086'400.0)}}));

    // A file lost from the store since is reported, and the confirmation no longer says intact.
    std::filesystem::remove(fixture.archive().layout.blob(*messagesource::SHA256Digest::fromHex(photoDigest)));
    // Nothing in the database changed, so this result differs only because the stored file is
    // looked for again on disk.
    const RemovalConfirmation damaged = *progress().confirmation;
    EXPECT_FALSE(damaged.allStillArchived());
    EXPECT_EQ(damaged.presence.blobsMissing, std::vector{photoDigest});
    EXPECT_EQ(damaged.summary(date, bytes),
              "Removed from phone since 14 Nov 2023: 2 messages, 25 bytes. 1 item is not intact in the archive. Run "
              "Verify archive now in Settings › Storage.");
}

// Another phone imported since: the checklist still opens against the import of the phone the
// conversation is on, so that phone's next backup is what confirms the removal.
TEST_F(RemovalTest, AChecklistOpensAgainstTheNewestImportOfThePhoneTheConversationIsOn) {
    // This import is now the newest of all, yet none of the conversation's messages were seen in
    // it, so the checklist must not open against it.
    importSeeing({}, otherPhone);
    const ChecklistRecord record = recordChecklist();
    EXPECT_EQ(record.importIDAtOpen, importA);
    CleanupChecklistStore store(fixture.archive());
    // The same choice can be asked for without recording anything, and it must agree with what a
    // record gets.
    EXPECT_EQ(store.openingImport(chat), importA);
    const std::int64_t importB = importSeeing({kept});
    const ChecklistProgress found = progress();
    ASSERT_TRUE(found.confirmation.has_value());
    EXPECT_EQ(found.confirmation->closedBy.id, importB);
    EXPECT_EQ(found.confirmation->removedMessageIDs, (std::vector{gone, goneWithPhoto}));
}

TEST_F(RemovalTest, AMessageSeenAgainIsNoLongerMarkedRemoved) {
    recordChecklist();
    importSeeing({kept});
    // The message is back in a later backup of the same phone, for example after a restore.
    // Current answers must drop it, while the confirmation below keeps what was true when the
    // checklist closed.
    importSeeing({kept, gone}, phone, 1'700'200'000.0);
    CleanupReader reader(fixture.archive());
    EXPECT_EQ(reader.removedFromPhone({chat}),
              (std::map<std::int64_t, Date>{{goneWithPhoto, testing::at(1'700'086'400.0)}}));
    // The confirmation compares the checklist's two imports only.
    EXPECT_EQ(progress().confirmation->removedMessageIDs, (std::vector{gone, goneWithPhoto}));
}

TEST_F(RemovalTest, TheNewestClosedChecklistIsConfirmedAndANewerOneWaits) {
    recordChecklist(1'700'000'500.0);
    const ChecklistRecord later = recordChecklist(1'700'000'900.0);
    // This import closes both checklists above. It saw the photo message, so one message is gone,
    // and it has no backup date of its own.
    const std::int64_t importB = importSeeing({kept, goneWithPhoto}, phone, std::nullopt);
    CleanupChecklistStore store(fixture.archive());
    // Opened after the closing import, so it is tied to that one and stays open until the phone's
    // next backup.
    const ChecklistRecord waiting = store.record(chat, testing::at(1'700'100'000.0));
    EXPECT_EQ(waiting.importIDAtOpen, importB);

    const ChecklistProgress found = progress();
    EXPECT_EQ(found.awaiting, waiting);
    ASSERT_TRUE(found.confirmation.has_value());
    // Two checklists were closed by the same import, and the one recorded last is reported.
    EXPECT_EQ(found.confirmation->checklist, later);
    EXPECT_EQ(found.confirmation->removedMessageIDs, std::vector{gone});
    // The removed message has no attachment, so no bytes are counted although a message left.
    EXPECT_EQ(found.confirmation->removedBytes, 0);
    // A closing import without a backup date marks the removal at 1970.
    CleanupReader reader(fixture.archive());
    EXPECT_EQ(reader.removedFromPhone({chat}), (std::map<std::int64_t, Date>{{gone, Date{}}}));
}

// After an import only the conversations it can confirm are looked at again: those whose
// checklist was opened against the import of the same phone before it.
TEST_F(RemovalTest, AnImportClosesOnlyTheChecklistsOfItsOwnPhoneOpenedBeforeIt) {
    const std::int64_t otherChat = fixture.addChat({.guid = "other", .firstImportID = importA});
    const std::int64_t laterChat = fixture.addChat({.guid = "later", .firstImportID = importA});
    recordChecklist();
    CleanupChecklistStore(fixture.archive()).record(otherChat, testing::at(1'700'000'600.0));
    const std::int64_t otherPhoneImport = importSeeing({kept}, otherPhone);
    // This chat has no messages, so no phone can be read from it. Its checklist opens against the
    // newest completed import, which at this point is the other phone's.
    CleanupChecklistStore(fixture.archive()).record(laterChat, testing::at(1'700'000'700.0));
    const std::int64_t importB = importSeeing({kept});
    const std::int64_t importC = importSeeing({kept}, phone, 1'700'200'000.0);

    CleanupReader reader(fixture.archive());
    // Both checklists open at that time were tied to the first phone's import, so the other
    // phone's import closes neither.
    EXPECT_TRUE(reader.chatIDsWithChecklistsClosedBy(otherPhoneImport).empty());
    // The import from the other phone in between does not hide the two checklists opened earlier
    // against this phone.
    EXPECT_EQ(reader.chatIDsWithChecklistsClosedBy(importB), (std::set<std::int64_t>{chat, otherChat}));
    // Opened against the other phone's import: only that phone's next backup closes it.
    EXPECT_TRUE(reader.chatIDsWithChecklistsClosedBy(importC).empty());
    // Now the chat recorded against the other phone's import is closed, and the two chats of the
    // first phone are not returned a second time.
    const std::int64_t otherPhoneAgain = importSeeing({}, otherPhone, 1'700'300'000.0);
    EXPECT_EQ(reader.chatIDsWithChecklistsClosedBy(otherPhoneAgain), std::set<std::int64_t>{laterChat});
}

TEST(RemovalAnswers, AreEmptyWithoutACompletedImportOrChats) {
    FixtureArchive fixture;
    const std::int64_t running = fixture.addImportRun({.status = "running"});
    const std::int64_t chat = fixture.addChat({.guid = "chat", .firstImportID = running});
    // The message was seen, but by an import that is still running. Such a sighting does not place
    // it on the phone, so the answers below stay empty.
    fixture.addMessage({.guid = "m", .chatID = chat, .importID = running});
    archive::FileBlobIO io;
    CleanupReader reader(fixture.archive());
    EXPECT_EQ(reader.latestCompletedImport(), std::nullopt);
    EXPECT_TRUE(reader.wholeConversationRequest({chat}).isEmpty());
    EXPECT_TRUE(reader.onPhoneMessageIDs({chat}).empty());
    EXPECT_TRUE(reader.removedFromPhone({chat}).empty());
    EXPECT_EQ(reader.checklistProgress({chat}, fixture.archive(), io), ChecklistProgress::none());
    // Ids come out in ascending order however they were given, so the same set gives the same
    // text.
    EXPECT_EQ(CleanupReader::idList({12, 3, 7}), "3, 7, 12");
}

TEST(RemovalConfirmation, SummaryCountsAndProblems) {
    RemovalConfirmation confirmation;
    // The import it was opened against has no backup date here, so the sentences fall back to the
    // time the checklist was opened, 1700000000.
    confirmation.checklist.openedAt = testing::at(1'700'000'000.0);
    const auto date = [](Date when) { return std::to_string(static_cast<long long>(secondsSince1970(when))); };
    const auto bytes = [](std::int64_t count) { return std::to_string(count) + " B"; };
    // With no messages removed the sentence says so and makes no claim about the archive.
    EXPECT_EQ(confirmation.summary(date, bytes),
              "Nothing in this conversation was removed from the phone since 1700000000.");

    confirmation.removedMessageIDs = {1};
    // The claim that all is still archived needs these counts to match the removed messages: one
    // removed, one checked, one present.
    confirmation.presence.messagesChecked = 1;
    confirmation.presence.messagesPresent = 1;
    EXPECT_EQ(confirmation.summary(date, bytes),
              "Removed from phone since 1700000000: 1 message, 0 B. All still in the archive.");

    confirmation.removedMessageIDs.assign(1234, 5);
    // Now 1234 messages are removed but only one was checked. No problem is listed, and still the
    // answer must be false, because unchecked messages prove nothing.
    EXPECT_FALSE(confirmation.allStillArchived());
    confirmation.presence.blobsMissing = {"a", "b"};
    confirmation.presence.absentMessages = {9};
    confirmation.removedBytes = 2048;
    // Two missing files and one absent message make 3 items. The message count gets a thousands
    // separator, while the byte text is used as the formatter returned it.
    EXPECT_EQ(confirmation.summary(date, bytes),
              "Removed from phone since 1700000000: 1,234 messages, 2048 B. 3 items are not intact in the archive. "
              "Run Verify archive now in Settings › Storage.");
}

}  // namespace
}  // namespace cobaltmere::cleanup
