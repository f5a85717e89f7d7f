/*
 * Builds a small archive row by row through a fixture and checks what CleanupReader reports about
 * its messages, attachments, import runs and chats. Tests on the shared class start with one
 * import run, one chat and one message called host, then add the rows they need before asking the
 * reader. Where the reader offers both detailed facts and a condensed form for ranking, the
 * expected condensed answer is computed from the detailed one, so the two queries are held to the
 * same rules. The last test checks that the reader's connection refuses writes.
 */
#include "Cleanup/CleanupReader.h"
#include "CleanupTesting.h"
#include "SQLiteKit/SQLiteError.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

#include <string>

namespace cobaltmere::cleanup {
namespace {

using testsupport::FixtureArchive;
using testsupport::VersionFixture;

// Every test gets a fresh archive. The host message is sighted in the run and belongs to the chat,
// so it has to be included when a test counts messages.
class CleanupReaderTest : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in declaration order, and the three
    // below call into the fixture.
    FixtureArchive fixture;
    std::int64_t run = fixture.defaultImportID();
    std::int64_t chat = fixture.addChat({.guid = "iMessage;-;+15550001111", .chatIdentifier = "+15550001111"});
    std::int64_t host = fixture.addMessage({.guid = "host", .chatID = chat});

    // Adds only the attachment row under host. State, stored file and companions stay absent until
    // the test adds them, which lets a case leave out exactly one of them.
    std::int64_t attachment(const std::string& guid, std::int64_t totalBytes) {
        return fixture.addAttachment({.guid = guid, .messageID = host, .totalBytes = totalBytes});
    }
    // Opens a new reader for each call. A missing attachment is recorded as a failure, but a
    // default fact is returned so that the remaining cases still run.
    AttachmentFact factOf(const std::string& guid) {
        CleanupReader reader(fixture.archive());
        const auto fact = reader.attachment(AttachmentGUID(guid), run);
        EXPECT_TRUE(fact.has_value()) << guid;
        return fact.value_or(AttachmentFact{});
    }
};

TEST_F(CleanupReaderTest, MessageFactsFollowTheNewestVersion) {
    fixture.addMessage({.guid = "undecodable", .chatID = chat, .bodyState = "undecodable"});
    fixture.addMessage({.guid = "empty", .chatID = chat, .bodyState = "empty"});
    fixture.addMessage({.guid = "nobody", .chatID = chat, .bodyState = "no_body"});
    fixture.addMessage({.guid = "noversion", .chatID = chat, .withVersion = false});
    // Starts without a body and gains a readable version on the next line; the later version has
    // to decide.
    const std::int64_t recovered = fixture.addMessage({.guid = "recovered", .chatID = chat, .bodyState = "no_body"});
    fixture.addVersion(recovered, u"read at last");
    fixture.addMessage({.guid = "unseen", .chatID = chat, .sighted = false});

    // Stays open while more rows are added below, and its second listing has to include them.
    CleanupReader reader(fixture.archive());
    std::map<std::string, MessageFact> facts;
    for (const MessageFact& fact : reader.sightedMessages(run)) facts.emplace(fact.guid.rawValue(), fact);
    // The six are host, undecodable, empty, nobody, noversion and recovered.
    EXPECT_EQ(facts.size(), 6u);
    EXPECT_FALSE(facts.contains("unseen"));
    // A body that is empty or could not be decoded still counts as archived; only no_body and a
    // missing version do not.
    for (const char* archived : {"host", "undecodable", "empty", "recovered"}) {
        EXPECT_TRUE(facts.at(archived).isArchived()) << archived;
        EXPECT_FALSE(facts.at(archived).isNoBody()) << archived;
    }
    EXPECT_TRUE(facts.at("nobody").isNoBody());
    EXPECT_FALSE(facts.at("nobody").isArchived());
    // A message without a version is neither archived nor without a body, so the two predicates
    // are not opposites and one must not be replaced by the negation of the other.
    EXPECT_FALSE(facts.at("noversion").isArchived());
    EXPECT_FALSE(facts.at("noversion").isNoBody());
    EXPECT_EQ(facts.at("host").chatID, chat);

    // The ranking counts the same messages in the database, chat by chat; a body read and then
    // lost again in a newer version is lost, and messages the run did not see count nowhere.
    const std::int64_t other = fixture.addChat({.guid = "iMessage;-;+15550002222", .chatIdentifier = "+15550002222"});
    fixture.addMessage({.guid = "other-ok", .chatID = other});
    const std::int64_t lostAgain = fixture.addMessage({.guid = "other-lost", .chatID = other});
    fixture.addVersion(lostAgain, VersionFixture{.text = std::nullopt, .bodyState = "no_body"});
    fixture.addMessage({.guid = "other-noversion", .chatID = other, .withVersion = false});
    fixture.addMessage({.guid = "unseen-nobody", .chatID = chat, .bodyState = "no_body", .sighted = false});
    fixture.addMessage({.guid = "unseen-noversion", .chatID = other, .withVersion = false, .sighted = false});
    // Has no chat, so the grouping below skips it, and the counts from the database must not give
    // it an entry either.
    fixture.addMessage({.guid = "chatless", .bodyState = "no_body"});
    std::map<std::int64_t, std::vector<MessageFact>> byChat;
    for (const MessageFact& fact : reader.sightedMessages(run)) {
        if (fact.chatID) byChat[*fact.chatID].push_back(fact);
    }
    std::map<std::int64_t, MessageCounts> expected;
    for (const auto& [chatID, messages] : byChat) expected.emplace(chatID, MessageCounts::of(messages));
    // Six sighted messages, of which four are archived, one has no body and one has no version.
    // The two unseen ones added to this chat leave the total at six.
    EXPECT_EQ(expected.at(chat), (MessageCounts{6, 4, 1, 1}));
    // other-ok is archived, other-lost has lost its body in its newer version, and other-noversion
    // has none: three in all.
    EXPECT_EQ(expected.at(other), (MessageCounts{3, 1, 1, 1}));
    // Compares whole maps, so an extra chat in the database's answer fails as surely as a wrong
    // count.
    EXPECT_EQ(reader.sightedMessageCounts(run), expected);

    // Unlike the listing, a lookup by GUID returns a message the run did not see and marks it
    // unsighted. An empty result is kept for a GUID the archive does not hold.
    const auto unseen = reader.message(MessageGUID("unseen"), run);
    ASSERT_TRUE(unseen.has_value());
    EXPECT_FALSE(unseen->sighted);
    EXPECT_EQ(reader.message(MessageGUID("never"), run), std::nullopt);
}

TEST_F(CleanupReaderTest, AttachmentFactsWeighStatesFilesAndCompanions) {
    const std::string still = fixture.storeBlob("still picture");
    const std::string motion = fixture.storeBlob("motion of the picture");
    // The lengths are 13 and 21 bytes, so the case with an archived motion part declares 34 in
    // total.
    const auto stillBytes = static_cast<std::int64_t>(std::string("still picture").size());
    const auto motionBytes = static_cast<std::int64_t>(std::string("motion of the picture").size());

    // One attachment to build, followed by the answers expected for it. The fields linked and
    // stored differ on purpose: one says a file is attached to the row, the other what isStored()
    // must answer.
    struct Case {
        const char* guid;
        std::int64_t totalBytes;
        std::optional<std::string> state;
        bool linked;
        std::vector<testsupport::CompanionFixture> companions;
        bool stored, complete;
        AttachmentFact::Class expected;
        std::int64_t companionBytes;
    };
    // Being stored takes both a verified state and a file; being complete is judged apart from the
    // state. With 13 bytes on disk, "short" declares 14 and is stored but incomplete, while "no
    // state" is complete but not stored. A declared size of zero does not count against
    // completeness. A missing companion makes the whole incomplete even when the still alone fills
    // the declared size. A companion with the still's own digest adds no bytes, so one file is not
    // counted twice.
    const std::vector<Case> cases = {
        {"plain", stillBytes, "verified", true, {}, true, true, AttachmentFact::Class::verified, 0},
        {"declared size zero", 0, "verified", true, {}, true, true, AttachmentFact::Class::verified, 0},
        {"short", stillBytes + 1, "verified", true, {}, true, false, AttachmentFact::Class::unverified, 0},
        {"verified without a file", stillBytes, "verified", false, {}, false, false, AttachmentFact::Class::unverified, 0},
        {"no state", stillBytes, std::nullopt, true, {}, false, true, AttachmentFact::Class::unverified, 0},
        {"recorded hidden", stillBytes, "hidden", false, {}, false, false, AttachmentFact::Class::hidden, 0},
        {"missing", stillBytes, "missing", false, {}, false, false, AttachmentFact::Class::missing, 0},
        {"motion archived", stillBytes + motionBytes, "verified", true,
         {{.state = "verified", .sha256 = motion}}, true, true, AttachmentFact::Class::verified, motionBytes},
        {"motion missing", stillBytes, "verified", true, {{.state = "missing"}}, true, false,
         AttachmentFact::Class::unverified, 0},
        {"motion of zero bytes", stillBytes, "verified", true, {{.state = "zero_bytes"}}, true, true,
         AttachmentFact::Class::verified, 0},
        {"motion verified without a stored file", stillBytes, "verified", true,
         {{.state = "verified", .sha256 = testsupport::fixtureDigest('9')}}, true, false,
         AttachmentFact::Class::unverified, 0},
        {"companion is the still itself", stillBytes, "verified", true, {{.state = "verified", .sha256 = still}},
         true, true, AttachmentFact::Class::verified, 0},
    };
    // Writes all cases before reading any, so the facts are also shown not to mix between
    // attachments of one message. The linked ones even share a single stored file.
    for (const Case& c : cases) {
        const std::int64_t id = attachment(c.guid, c.totalBytes);
        if (c.state) fixture.addAttachmentState(id, *c.state);
        if (c.linked) fixture.linkBlob(id, still);
        // Copied rather than referenced, because the attachment's ID is known only now and the
        // case itself is const.
        for (auto companion : c.companions) {
            companion.attachmentID = id;
            fixture.addCompanion(companion);
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guid);
        const AttachmentFact fact = factOf(c.guid);
        EXPECT_EQ(fact.isStored(), c.stored);
        EXPECT_EQ(fact.isComplete(), c.complete);
        EXPECT_EQ(fact.classification(), c.expected);
        EXPECT_EQ(fact.companionBytes, c.companionBytes);
        EXPECT_TRUE(fact.messageSighted);
        EXPECT_EQ(fact.messageGUID, MessageGUID("host"));
    }

    // The ranking's lighter statement weighs every one of them the same, names none, and leaves
    // out an attachment whose message the run did not see.
    const std::int64_t unseen = fixture.addMessage({.guid = "unseen", .chatID = chat, .sighted = false});
    fixture.addAttachmentState(fixture.addAttachment({.guid = "unseen-photo", .messageID = unseen}), "verified");
    CleanupReader reader(fixture.archive());
    std::vector<AttachmentFact> expected = reader.sightedAttachments(run);
    // The unseen photo would make this one more than the number of cases.
    ASSERT_EQ(expected.size(), cases.size());
    // Clears the two names, the only fields in which the lists may differ. The comparison after it
    // covers the remaining fields and the order.
    for (AttachmentFact& fact : expected) {
        fact.guid = AttachmentGUID("");
        fact.messageGUID = MessageGUID("");
    }
    EXPECT_EQ(reader.sightedAttachmentsUnnamed(run), expected);
}

TEST_F(CleanupReaderTest, AttachmentsAreFoundByAliasAndOnlyWithTheirMessage) {
    const std::int64_t id = attachment("current-guid", 10);
    fixture.addAlias(id, "former-guid");
    CleanupReader reader(fixture.archive());
    const auto found = reader.attachment(AttachmentGUID("former-guid"), run);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->attachmentID, id);
    // The alias is another way to the same row and must not make the attachment appear twice under
    // its message.
    EXPECT_EQ(reader.attachments(host, run).size(), 1u);
    EXPECT_EQ(reader.attachment(AttachmentGUID("nothing"), run), std::nullopt);
}

TEST_F(CleanupReaderTest, RunsComeFromBackupImportsOnly) {
    const std::int64_t running = fixture.addImportRun({.status = "running"});
    // Added last, so a lookup that ignored the source would return this run instead of the running
    // backup import.
    fixture.addImportRun({.source = "mac_messages"});
    CleanupReader reader(fixture.archive());
    ASSERT_TRUE(reader.latestRun().has_value());
    EXPECT_EQ(reader.latestRun()->id, running);
    EXPECT_EQ(reader.latestRun()->status, ImportRunSummary::Status::running);
    ASSERT_TRUE(reader.latestCompletedRun().has_value());
    // The running import is newer but unfinished, so the search goes back to the fixture's default
    // run.
    EXPECT_EQ(reader.latestCompletedRun()->id, run);
    EXPECT_EQ(reader.latestCompletedRun()->backupDate, testing::at(1'699'999'000.0));
    EXPECT_EQ(reader.latestCompletedRun()->backupUDID, "00008110-000A1B2C3D4E5F60");

    // A newest row that does not read is not replaced by an older one.
    testing::addRunWithStatus(fixture, "paused");
    EXPECT_EQ(reader.latestRun(), std::nullopt);
    // The lookup for completed runs passes over the unreadable row and still finds the default
    // run.
    EXPECT_EQ(reader.latestCompletedRun()->id, run);
}

// Uses its own archive because the shared class asks for the default import, which would put a
// completed backup run in it.
TEST(CleanupReader, CapturesOfThisComputerAreNoRuns) {
    FixtureArchive fixture;
    fixture.addImportRun({.source = "mac_messages"});
    CleanupReader reader(fixture.archive());
    EXPECT_EQ(reader.latestRun(), std::nullopt);
    EXPECT_EQ(reader.latestCompletedRun(), std::nullopt);
}

TEST_F(CleanupReaderTest, ChatsCarryTheirHandlesInHandleOrder) {
    // Created before the other handle but listed after it in the chat. The expected order, b then
    // a, matches neither that list nor the alphabet, only the order of creation.
    const std::int64_t second = fixture.addHandle({.address = "b@example.com"});
    const std::int64_t first = fixture.addHandle({.address = "a@example.com"});
    const std::int64_t pair = fixture.addChat(
        {.guid = "pair", .chatIdentifier = "chat-pair", .style = 45, .displayName = "", .handleIDs = {first, second}});
    CleanupReader reader(fixture.archive());

    // An empty set of chats must be answered without preparing a statement, which the unchanged
    // count shows.
    const auto before = reader.connection.preparedStatementCount();
    EXPECT_TRUE(reader.chats({}).empty());
    EXPECT_EQ(reader.connection.preparedStatementCount(), before);

    // The unknown ID 999 is left out of the map instead of getting an empty entry, so callers must
    // check before using at().
    const auto chats = reader.chats({pair, chat, 999});
    ASSERT_EQ(chats.size(), 2u);
    const ChatSummary& both = chats.at(pair);
    ASSERT_EQ(both.handles.size(), 2u);
    EXPECT_EQ(both.handles[0].address(), "b@example.com");
    EXPECT_EQ(both.handles[1].address(), "a@example.com");
    EXPECT_TRUE(both.isGroup());
    EXPECT_EQ(both.fallbackName(), "chat-pair");
    EXPECT_TRUE(chats.at(chat).handles.empty());
    EXPECT_FALSE(chats.at(chat).isGroup());
    EXPECT_EQ(reader.chat(pair), both);
    EXPECT_EQ(reader.chat(999), std::nullopt);
}

TEST_F(CleanupReaderTest, CannotWrite) {
    CleanupReader reader(fixture.archive());
    EXPECT_THROW(reader.connection.run("INSERT INTO archive_meta (key, value) VALUES ('x', 'y')"),
                 sqlitekit::SQLiteError);
    // Opening a path with no database throws; the reader does not start an empty one there.
    EXPECT_THROW(CleanupReader(fixture.root() / "absent.sqlite"), sqlitekit::SQLiteError);
}

}  // namespace
}  // namespace cobaltmere::cleanup
