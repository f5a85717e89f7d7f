/*
 * Checks how conversations are ordered for deletion and what holds each one back. The fixtures
 * write messages, attachments and import runs into a temporary archive, the reader turns them into
 * facts, and the ranker combines those facts with a freshness answer for each phone. Import runs
 * have to be accounted for before ranking, or they alone block every result. Later tests merge
 * several chats into one verdict and add a second phone, where a conversation is judged by the
 * newest import of each phone it is on.
 */
#include "Cleanup/CleanupRanker.h"
#include "CleanupTesting.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

#include <atomic>

namespace cobaltmere::cleanup {
namespace {

using testsupport::FixtureArchive;

// Answers current and counts how often it was asked.
class CountingProbe final : public BackupFreshnessProbe {
public:
    BackupFreshness freshness(const ImportRunSummary&) const override {
        ++calls;
        return BackupFreshness::current();
    }
    // The probe's method is const, so the counter has to be mutable to be raised inside it.
    mutable std::atomic<int> calls = 0;
};

class CleanupRankerTest : public ::testing::Test {
protected:
    FixtureArchive fixture;
    // The completed import that messages added without an import id belong to. It is made together
    // with the fixture, so each test starts with one.
    std::int64_t run = fixture.defaultImportID();
    CountingProbe probe;
    // Raised with each message, so no two messages of a test share a source row.
    int nextRowID = 1;

    std::int64_t chat(const std::string& guid) { return fixture.addChat({.guid = guid}); }
    std::int64_t message(std::int64_t chatID, const std::string& guid, const std::string& bodyState = "ok") {
        return fixture.addMessage({.guid = guid, .chatID = chatID, .sourceRowID = nextRowID++, .bodyState = bodyState});
    }
    // A verified attachment with stored content of exactly its declared size.
    std::int64_t storedAttachment(std::int64_t messageID, const std::string& guid, const std::string& content) {
        // The declared size is taken from the content itself. A difference between the two would
        // make the attachment unverified, which one test below does on purpose.
        const std::int64_t id = fixture.addAttachment(
            {.guid = guid, .messageID = messageID, .totalBytes = static_cast<std::int64_t>(content.size())});
        fixture.linkBlob(id, fixture.storeBlob(content));
        fixture.addAttachmentState(id, "verified");
        return id;
    }
    CleanupRanking rank() {
        // Records that the run accounted for what its source held. Without this step the ranking
        // would carry a global blocker and no chat could be judged on its own.
        fixture.accountForSource();
        CleanupReader reader(fixture.archive());
        return CleanupRanker(reader, probe).rank();
    }
};

TEST_F(CleanupRankerTest, WithoutACompletedImportNothingIsRankedAndTheProbeIsNotAsked) {
    // The test needs an archive of its own because the shared one already holds a completed
    // import. Here the finished run has another source and the backup run failed, so neither can
    // be ranked against.
    FixtureArchive captures;
    captures.addImportRun({.source = "mac_messages"});
    const std::int64_t failed = captures.addImportRun({.status = "failed"});
    CleanupReader reader(captures.archive());
    const CleanupRanking ranking = CleanupRanker(reader, probe).rank();
    // With no completed import there is no backup date to compare, so the probe must not be asked.
    EXPECT_EQ(probe.calls, 0);
    ASSERT_TRUE(ranking.latestRun.has_value());
    // The latest run is still reported although it failed, separately from the completed run,
    // which is absent.
    EXPECT_EQ(ranking.latestRun->id, failed);
    EXPECT_EQ(ranking.completedRun, std::nullopt);
    EXPECT_EQ(ranking.freshness, BackupFreshness::unknown("no completed import"));
    EXPECT_EQ(ranking.globalBlockers, std::vector{CleanupBlocker::noCompletedImport()});
    EXPECT_TRUE(ranking.conversations.empty());
}

TEST_F(CleanupRankerTest, RanksByBytesThenMessagesThenChatID) {
    const std::int64_t small = chat("small");
    const std::int64_t chatty = chat("chatty");
    const std::int64_t alsoChatty = chat("also-chatty");
    const std::int64_t big = chat("big");
    // Five bytes in a single message must outrank the two chats that hold two messages and no
    // bytes, which shows that size is compared before message count.
    storedAttachment(message(small, "s1"), "small-file", "12345");
    for (const std::int64_t id : {chatty, alsoChatty}) {
        // The chat id is part of the message's identifier, since two chats are filled with
        // otherwise equal names.
        message(id, "c1-" + std::to_string(id));
        message(id, "c2-" + std::to_string(id));
    }
    storedAttachment(message(big, "b1"), "big-file", "1234567890");

    const CleanupRanking ranking = rank();
    // One phone has been imported, so one question is enough for all four chats.
    EXPECT_EQ(probe.calls, 1);
    std::vector<std::int64_t> order;
    for (const ConversationCleanup& entry : ranking.conversations) order.push_back(entry.chat.chatID);
    // The sizes are 10, 5, 0 and 0 bytes. The last two also tie on two messages each, and the
    // lower chat id goes first.
    EXPECT_EQ(order, (std::vector<std::int64_t>{big, small, chatty, alsoChatty}));
    EXPECT_EQ(ranking.conversations[0].onPhoneBytes, 10);
    EXPECT_TRUE(ranking.conversations[0].isSafe());
    EXPECT_EQ(ranking.conversations[0].archivedFraction(), 1.0);
}

TEST_F(CleanupRankerTest, CountsWhatIsNotArchivedWithItsSentence) {
    const std::int64_t id = chat("c");
    message(id, "ok");
    message(id, "nobody-1", "no_body");
    message(id, "nobody-2", "no_body");
    const ConversationCleanup entry = rank().conversations.at(0);
    // Both unreadable messages are gathered into one blocker with a count, not one blocker each.
    // The readable message does not lift it.
    EXPECT_EQ(entry.blockers, std::vector{CleanupBlocker::noBodyMessages(2)});
    EXPECT_EQ(entry.blockers[0].message(),
              "2 messages could not be read from the backup. Cobaltmere keeps their raw data; they are listed in "
              "Imports › Problems. They are not counted as archived.");
    EXPECT_TRUE(entry.facts.hasNoBody);
    EXPECT_EQ(entry.status(), (CleanupStatus{CleanupStatus::Kind::notArchived, 2}));
    EXPECT_EQ(entry.status().label(), "2 not archived");
}

TEST_F(CleanupRankerTest, AStillWithoutMotionAndAShortFileAreToldApart) {
    const std::int64_t photos = chat("photos");
    const std::int64_t host = message(photos, "host");
    // The stored still is whole, 10 bytes declared and 10 stored, so the missing companion below
    // is the one thing wrong with this attachment.
    const std::int64_t live = storedAttachment(host, "live", "still part");
    fixture.addCompanion({.attachmentID = live, .state = "missing"});
    const std::int64_t missing = fixture.addAttachment({.guid = "gone", .messageID = host, .totalBytes = 700});
    fixture.addAttachmentState(missing, "missing");
    // Its copy failed, but it is hidden, so it must appear neither as a blocker nor in the
    // attachment count.
    const std::int64_t hiddenByPhone = fixture.addAttachment({.guid = "hid", .messageID = host, .totalBytes = 50, .hidden = true});
    fixture.addAttachmentState(hiddenByPhone, "copy_failed");

    const ConversationCleanup withMotion = rank().conversations.at(0);
    // Counts the stored bytes only. The 700 bytes of the missing attachment are kept in a separate
    // figure.
    EXPECT_EQ(withMotion.onPhoneBytes, 10);
    EXPECT_EQ(withMotion.unverifiedCount, 1);
    EXPECT_EQ(withMotion.missingCount, 1);
    EXPECT_EQ(withMotion.missingBytes, 700);
    // The still and the missing file are counted; the hidden one is not.
    EXPECT_EQ(withMotion.attachmentsOnPhone, 2);
    EXPECT_EQ(withMotion.blockers,
              (std::vector{CleanupBlocker::missingAttachments(1), CleanupBlocker::motionNotArchived(1)}));
    EXPECT_EQ(withMotion.blockers[0].message(),
              "1 attachment is not in the backup. The phone may have moved it to iCloud or deleted it. If it is in "
              "iCloud, open the conversation on the iPhone and tap it to download it, then make a new backup and "
              "import it.");
    // One missing attachment and one without its motion part add up to the 2 in the label.
    EXPECT_EQ(withMotion.status().label(), "2 not archived");
    // The one archived item is the message itself. Neither of its two visible attachments counts
    // as archived.
    EXPECT_EQ(withMotion.itemsArchived(), 1);

    // A file merely shorter than declared is no Live Photo: it could not be verified.
    const std::int64_t documents = chat("documents");
    const std::int64_t short_ = fixture.addAttachment(
        {.guid = "short", .messageID = message(documents, "doc"), .totalBytes = 9999});
    // Nine bytes are stored against 9999 declared. The state below says verified, but the sizes
    // disagree, and that must win.
    fixture.linkBlob(short_, fixture.storeBlob("truncated"));
    fixture.addAttachmentState(short_, "verified");
    const CleanupRanking ranking = rank();
    // Looked up by chat id because the ranking now also holds the photos chat from above.
    const ConversationCleanup* entry = ranking.entry(documents);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->blockers, std::vector{CleanupBlocker::unverifiedAttachments(1)});
    EXPECT_EQ(entry->blockers[0].message(),
              "1 attachment could not be verified. It is listed in Imports › Problems. Import the backup again to "
              "retry it.");
}

TEST_F(CleanupRankerTest, GlobalBlockersComeFirstAndMakeEveryChatAnImportNeeded) {
    message(chat("c"), "m");
    // A second run is under way while the earlier completed one remains the basis for the ranking.
    fixture.addImportRun({.status = "running"});
    // Accounting for the completed run keeps a third blocker, the one for an incomplete import,
    // out of the expected list.
    fixture.accountForSource();
    CleanupReader reader(fixture.archive());
    const StaticFreshnessProbe newer(BackupFreshness::newerBackup(testing::at(1'800'000'000.0)));
    const CleanupRanking ranking = CleanupRanker(reader, newer).rank();
    // The order matters: the state of the latest run is given before the newer backup, and the
    // chat repeats the list in the same order.
    const std::vector<CleanupBlocker> expected = {
        CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status::running),
        CleanupBlocker::newerBackup(testing::at(1'800'000'000.0))};
    EXPECT_EQ(ranking.globalBlockers, expected);
    const ConversationCleanup& entry = ranking.conversations.at(0);
    EXPECT_EQ(entry.blockers, expected);
    EXPECT_FALSE(entry.isSafe());
    EXPECT_EQ(entry.status().label(), "Import needed");
    // The message is archived and is counted as such. The global blockers change the verdict, not
    // the count.
    EXPECT_EQ(entry.archivedCount, 1);
    EXPECT_EQ(expected[0].message(), "An import is running. Wait for it to finish before deleting anything.");
    EXPECT_EQ(CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status::cancelled).message(),
              "The last import did not finish. Import the backup again before deleting anything.");
    // With a count above one the noun takes its plural possessive, so this checks a different
    // wording from the singular cases.
    EXPECT_EQ(CleanupBlocker::storedFilesMissing(3).message(),
              "3 attachments' stored files are missing from the archive. Run Verify archive now in Settings › "
              "Storage.");
}

TEST_F(CleanupRankerTest, ARunThatDidNotRecordItsSourceCountsProvesNothing) {
    message(chat("c"), "m");
    // The reader is built directly, skipping the helper that accounts for the run. The chat itself
    // is whole, so the blocker can come only from the missing counts.
    CleanupReader reader(fixture.archive());
    const CleanupRanking ranking = CleanupRanker(reader, probe).rank();
    EXPECT_EQ(ranking.globalBlockers, std::vector{CleanupBlocker::importIncomplete()});
    EXPECT_EQ(ranking.globalBlockers[0].message(),
              "The last import did not account for every message and attachment in the backup. Import the backup "
              "again before deleting anything.");
    EXPECT_FALSE(ranking.conversations.at(0).facts.latestImportCompleted);
    EXPECT_EQ(ranking.conversations.at(0).status().label(), "Import needed");

    // Only fewer than counted is a gap.
    fixture.accountForSource();
    // The source count becomes 0 while the archive holds 1 message. Holding more than was counted
    // is not a gap, so the blocker must not return.
    fixture.connection().run("UPDATE import_run SET source_message_count = 0 WHERE id = ?", run);
    EXPECT_TRUE(CleanupRanker(reader, probe).rank().globalBlockers.empty());
}

TEST_F(CleanupRankerTest, RowOfAChatWithNothingOnThePhone) {
    ChatSummary summary;
    summary.chatID = 4;
    // The row is built from bare values without an archive. Empty facts and no attachments must
    // give a blocker of their own, or a chat with nothing to check would pass for a fully archived
    // one.
    const ConversationCleanup entry = CleanupRanker::row(summary, std::vector<MessageFact>{}, {}, true, false, {});
    EXPECT_EQ(entry.blockers, std::vector{CleanupBlocker::nothingOnPhone()});
    EXPECT_FALSE(entry.facts.hasMessagesOnPhone);
    EXPECT_FALSE(entry.isSafe());
    EXPECT_EQ(entry.status().label(), "Not on phone");
    // With no items to divide by, the fraction is 0.0 and not 1.0.
    EXPECT_EQ(entry.archivedFraction(), 0.0);
    // Only the second flag differs from the call above. It turns the label into a request for an
    // import, which takes precedence over there being nothing on the phone.
    EXPECT_EQ(CleanupRanker::row(summary, std::vector<MessageFact>{}, {}, true, true, {}).status().label(), "Import needed");
}

TEST_F(CleanupRankerTest, CostsAFixedNumberOfStatementsHoweverManyChats) {
    message(chat("first"), "first");
    fixture.accountForSource();
    CleanupReader reader(fixture.archive());
    // Statements are counted on the reader's own connection, and the difference around one ranking
    // is its cost.
    auto before = reader.connection.preparedStatementCount();
    CleanupRanker(reader, probe).rank();
    const auto forOne = reader.connection.preparedStatementCount() - before;

    for (int index = 0; index < 20; ++index) message(chat("more-" + std::to_string(index)), "more-" + std::to_string(index));
    fixture.accountForSource();
    // Taken again after the 20 chats are added, so the statements that set them up are not charged
    // to the ranking.
    before = reader.connection.preparedStatementCount();
    const CleanupRanking ranking = CleanupRanker(reader, probe).rank();
    EXPECT_EQ(ranking.conversations.size(), 21u);
    // The cost for 21 chats must equal the cost for one. A query made inside a loop over chats
    // would show up here as a difference.
    EXPECT_EQ(reader.connection.preparedStatementCount() - before, forOne);
    // Two run reads, the run's counts, the three of the message counts (messages without a
    // version, newest bodies lost, every sighted message), the attachments, their stored files,
    // and the two reads of the chats.
    EXPECT_LE(forOne, 10u);
}

TEST_F(CleanupRankerTest, AConversationIsSafeOnlyWhenEveryChatOfItIs) {
    // The unsafe chat holds more and ranks first; the safe one comes last.
    const std::int64_t sms = chat("SMS;-;+1555");
    const std::int64_t imessage = chat("iMessage;-;+1555");
    storedAttachment(message(sms, "sms-1"), "sms-photo", "a photo sent by SMS");
    message(sms, "sms-2", "no_body");
    message(imessage, "im-1");
    // This chat has no message, so it is not on the phone. A verdict for several chats leaves it
    // out and must not be blocked by it.
    const std::int64_t elsewhere = chat("elsewhere");

    const CleanupRanking ranking = rank();
    ASSERT_EQ(ranking.conversations.front().chat.chatID, sms);
    ASSERT_TRUE(ranking.entry(imessage)->isSafe());

    // The group takes the blocker of the SMS chat although the other chat has none. A check that
    // let the last chat decide would wrongly report the group as ready.
    const ConversationVerdict verdict = ranking.conversation({sms, imessage, elsewhere});
    EXPECT_FALSE(verdict.isSafe);
    EXPECT_EQ(verdict.chatIDs, (std::vector<std::int64_t>{sms, imessage}));
    EXPECT_EQ(verdict.blockers, std::vector{CleanupBlocker::noBodyMessages(1)});
    EXPECT_EQ(verdict.status.label(), "1 not archived");
    // Two SMS messages and one from the other chat; the single stored photo is 19 bytes long.
    EXPECT_EQ(verdict.messagesOnPhone, 3);
    EXPECT_EQ(verdict.onPhoneBytes, 19);

    EXPECT_TRUE(ranking.conversation({imessage}).isSafe);
    // Several groups can be judged at once. The answers come in the order of the groups and match
    // those given one at a time.
    const auto many = ranking.verdicts({{imessage}, {sms, imessage, elsewhere}});
    ASSERT_EQ(many.size(), 2u);
    EXPECT_TRUE(many[0].isSafe);
    EXPECT_EQ(many[1], verdict);
    // When none of the chats are on the phone, the verdict is the blocker saying so. An empty list
    // of blockers here would read as permission to delete.
    const ConversationVerdict absent = ranking.conversation({elsewhere});
    EXPECT_FALSE(absent.isSafe);
    EXPECT_EQ(absent.blockers, std::vector{CleanupBlocker::nothingOnPhone()});
    EXPECT_EQ(absent.status.label(), "Not on phone");
}

// Two phones imported at different times: the new phone first, the old one later, as an owner
// who reads an old phone's backup after the new one's does. Each conversation must be judged
// by the newest import of the phone it is on.
class TwoPhonesTest : public CleanupRankerTest {
protected:
    // The fixture's default import must carry this same identifier, as the tests expect the first
    // run to be listed under it.
    static constexpr const char* newPhone = "00008110-000A1B2C3D4E5F60";
    static constexpr const char* oldPhone = "00008030-0011223344556677";
    std::int64_t newRun = run;
    // Added after the default run, so this is the newest import overall. Code that judged by the
    // newest run alone would look only at this phone.
    std::int64_t oldRun = fixture.addImportRun(
        {.backupPath = "/backups/old", .backupUDID = oldPhone, .deviceName = "Old iPhone", .backupDate = 1'699'999'500.0});

    std::int64_t messageOn(std::int64_t chatID, const std::string& guid, std::int64_t importID) {
        return fixture.addMessage({.guid = guid, .chatID = chatID, .sourceRowID = nextRowID++, .importID = importID});
    }
    // Adds a sighting of a message that another import already brought in, which puts one message
    // on two phones.
    void alsoSighted(std::int64_t messageID, std::int64_t importID) {
        fixture.connection().run("INSERT INTO sighting (import_id, message_id) VALUES (?, ?)", importID, messageID);
    }
    CleanupRanking rankBoth(const BackupFreshnessProbe& freshness) {
        // Both runs need this, since an import that is not accounted for holds back the
        // conversations of its phone.
        fixture.accountForSource(newRun);
        fixture.accountForSource(oldRun);
        CleanupReader reader(fixture.archive());
        return CleanupRanker(reader, freshness).rank();
    }
};

TEST_F(TwoPhonesTest, EachConversationIsJudgedByItsOwnPhonesNewestImport) {
    // Only on the new phone, whose import is older than the old phone's: judged by the newest
    // import of any phone it read as not on the phone at all.
    const std::int64_t newOnly = chat("new-only");
    storedAttachment(messageOn(newOnly, "n1", newRun), "n-photo", "on the new phone");
    const std::int64_t oldOnly = chat("old-only");
    messageOn(oldOnly, "o1", oldRun);
    // On both phones: whole in the old phone's backup, but the new phone's backup lacked the
    // photo. Judged by the old phone's import alone it read as safe.
    const std::int64_t shared = chat("shared");
    const std::int64_t sharedMessage = messageOn(shared, "s1", oldRun);
    alsoSighted(sharedMessage, newRun);
    alsoSighted(messageOn(shared, "s2", newRun), oldRun);
    const std::int64_t photo = fixture.addAttachment({.guid = "s-photo", .messageID = sharedMessage, .totalBytes = 5});
    fixture.linkBlob(photo, fixture.storeBlob("12345"));
    // The same photo gets one state per import: verified for the old phone and missing for the new
    // one. The result has to weigh both, not just the state written last.
    fixture.addAttachmentState(photo, "verified", oldRun);
    fixture.addAttachmentState(photo, "missing", newRun);

    const CleanupRanking ranking = rankBoth(probe);
    // The probe is asked once for each phone, not once for each chat or run.
    EXPECT_EQ(probe.calls, 2);
    ASSERT_EQ(ranking.phones.size(), 2u);
    // Phones are listed with the newest import first, so the old phone leads.
    EXPECT_EQ(ranking.phones[0].udid, oldPhone);
    EXPECT_EQ(ranking.phones[0].deviceName, "Old iPhone");
    EXPECT_EQ(ranking.phones[1].udid, newPhone);
    EXPECT_EQ(ranking.phones[1].deviceName, "Test iPhone");
    EXPECT_EQ(ranking.completedRun->id, oldRun);
    EXPECT_TRUE(ranking.globalBlockers.empty());

    const ConversationCleanup* onNew = ranking.entry(newOnly);
    ASSERT_NE(onNew, nullptr);
    EXPECT_TRUE(onNew->isSafe());
    // The stored text is 16 characters long. The bytes count although the newest import overall
    // did not see this message.
    EXPECT_EQ(onNew->onPhoneBytes, 16);
    EXPECT_EQ(onNew->phones, std::vector<std::string>{newPhone});
    ASSERT_NE(ranking.entry(oldOnly), nullptr);
    EXPECT_TRUE(ranking.entry(oldOnly)->isSafe());
    EXPECT_EQ(ranking.entry(oldOnly)->phones, std::vector<std::string>{oldPhone});

    const ConversationCleanup* onBoth = ranking.entry(shared);
    ASSERT_NE(onBoth, nullptr);
    EXPECT_FALSE(onBoth->isSafe());
    EXPECT_EQ(onBoth->phones, (std::vector<std::string>{oldPhone, newPhone}));
    // The copy from the old phone's backup does not excuse the new phone, which may hold the photo
    // in a form no import has read.
    EXPECT_EQ(onBoth->blockers, std::vector{CleanupBlocker::missingAttachments(1)});
    EXPECT_EQ(onBoth->status().label(), "1 not archived");
    // Both messages were seen by both imports and are still counted once each, giving 2 and not 4.
    EXPECT_EQ(onBoth->messagesOnPhone, 2);
    EXPECT_EQ(onBoth->archivedCount, 2);
    // The same five bytes appear in both figures: as on the phone through the old import and as
    // missing through the new one.
    EXPECT_EQ(onBoth->onPhoneBytes, 5);
    EXPECT_EQ(onBoth->missingBytes, 5);
    EXPECT_FALSE(onBoth->facts.allVerified);
}

TEST_F(TwoPhonesTest, APhonesOwnStandingHoldsOnlyItsConversationsAndARunningImportHoldsAll) {
    const std::int64_t newOnly = chat("new-only");
    messageOn(newOnly, "n1", newRun);
    const std::int64_t oldOnly = chat("old-only");
    messageOn(oldOnly, "o1", oldRun);
    const std::int64_t shared = chat("shared");
    alsoSighted(messageOn(shared, "s1", oldRun), newRun);

    // Reports a newer backup for the new phone alone, so a blocker on the old phone's chat would
    // mean the answers were mixed up.
    const testing::OnePhoneBehind newPhoneBehind(newPhone);
    const CleanupRanking ranking = rankBoth(newPhoneBehind);
    for (const std::int64_t id : {newOnly, oldOnly, shared}) ASSERT_NE(ranking.entry(id), nullptr) << id;
    const std::vector<CleanupBlocker> behind = {CleanupBlocker::newerBackup(testing::at(1'800'000'000.0))};
    // One phone being behind is not a global matter; it is attached to the chats on that phone.
    EXPECT_TRUE(ranking.globalBlockers.empty());
    EXPECT_TRUE(ranking.entry(oldOnly)->isSafe());
    EXPECT_EQ(ranking.entry(newOnly)->blockers, behind);
    EXPECT_EQ(ranking.entry(newOnly)->status().label(), "Import needed");
    // The shared chat is whole on the old phone, but being on the new one as well is enough to
    // hold it back.
    EXPECT_EQ(ranking.entry(shared)->blockers, behind);
    EXPECT_EQ(ranking.entry(shared)->status().label(), "Import needed");
    const ConversationVerdict verdict = ranking.conversation({oldOnly, shared});
    EXPECT_FALSE(verdict.isSafe);
    EXPECT_EQ(verdict.blockers, behind);
    EXPECT_EQ(verdict.status.label(), "Import needed");

    // A phone whose last run failed holds back its own conversations only; a run going on now
    // holds back every one, whichever phone it reads.
    fixture.addImportRun({.status = "failed", .backupUDID = newPhone});
    // The old phone gets a completed import after the new phone's failed one, so the newest run
    // overall is a good one. The failure must still be found for its own phone.
    const std::int64_t oldAgain = fixture.addImportRun({.backupUDID = oldPhone, .deviceName = "Old iPhone"});
    // The message has to be seen again by this import. Otherwise the chat would count as no longer
    // on the old phone and the check below would test something else.
    alsoSighted(fixture.connection().scalarInt("SELECT id FROM message WHERE guid = 'o1'").value(), oldAgain);
    fixture.accountForSource(oldAgain);
    CleanupReader reader(fixture.archive());
    const CleanupRanking afterFailure = CleanupRanker(reader, probe).rank();
    for (const std::int64_t id : {newOnly, oldOnly}) ASSERT_NE(afterFailure.entry(id), nullptr) << id;
    // The failed run does not appear among the global blockers, unlike the running one added
    // below.
    EXPECT_TRUE(afterFailure.globalBlockers.empty());
    EXPECT_TRUE(afterFailure.entry(oldOnly)->isSafe());
    EXPECT_EQ(afterFailure.entry(newOnly)->blockers,
              std::vector{CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status::failed)});

    // The running import belongs to a third phone that holds none of these chats, and it still
    // blocks them all.
    fixture.addImportRun({.status = "running", .backupUDID = "00008120-AAAABBBBCCCCDDDD"});
    // The same reader is used again after the new run was added, so the ranking has to read the
    // runs afresh each time.
    const CleanupRanking whileRunning = CleanupRanker(reader, probe).rank();
    ASSERT_NE(whileRunning.entry(oldOnly), nullptr);
    EXPECT_EQ(whileRunning.globalBlockers,
              std::vector{CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status::running)});
    EXPECT_EQ(whileRunning.entry(oldOnly)->status().label(), "Import needed");
}

}  // namespace
}  // namespace cobaltmere::cleanup
