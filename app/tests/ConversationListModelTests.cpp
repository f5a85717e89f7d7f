// The conversation list model over a fixture archive: filter, sorts, the pseudo-conversation,
// health and hidden marks per conversation, failures, late loads, and the selection rules.
#include "Views/Conversations/ConversationListModel.h"

#include "Archive/Reader/ArchiveReader.h"
#include "ConversationFixture.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <string>
#include <vector>

namespace cobaltmere::app {
namespace {

using archive::ConversationSort;
using archive::ConversationSummary;
using testing::ConversationArchive;
using testing::names;

// The executor runs a read, but its result reaches the model through a posted event. Without this
// step the model still shows what it held before the read.
void listDeliverPosted() { QCoreApplication::processEvents(); }

// The executor is declared before the model because the model is constructed with it. Reads run
// only when a test says so, which lets a test look at the model between the request and the
// result.
class ConversationListModelTest : public ::testing::Test {
protected:
    // Takes a load through its three steps: queue the read, run it, deliver the result. Tests
    // about overlapping or cancelled loads call the steps themselves instead.
    void loadAndWait(const std::string& filter, ConversationSort sort = ConversationSort::lastMessage) {
        model.load(archive.reader, filter, sort);
        executor.runAll();
        listDeliverPosted();
    }

    ConversationArchive archive;
    ManualReadExecutor executor;
    ConversationListModel model{executor};
};

TEST_F(ConversationListModelTest, ANewModelIsLoadingAndALoadListsEveryConversationWithThePseudoOneLast) {
    EXPECT_EQ(model.displayState(), ContentDisplayState::loading());
    loadAndWait("");
    EXPECT_FALSE(model.isLoading());
    EXPECT_EQ(model.displayState(), ContentDisplayState::content());
    EXPECT_EQ(names(model.conversations()),
              (std::vector<std::string>{"Alice Archer", "bob@example.com", "Hiking Club", "Not in a conversation"}));
    EXPECT_EQ(model.rowCount(), 4);
    // The fourth row is no chat of the archive, so it carries -1 where the others carry a chat's
    // ID.
    EXPECT_EQ(model.data(model.index(3), ConversationListModel::kConversationIDRole).toLongLong(), -1);
    EXPECT_FALSE(model.isArchiveEmpty());
}

// Only the size sort changes the order here: Bob's 9'000'000 bytes come before Alice's 10 + 10 =
// 20. The unfiled messages have 10 bytes and the group has none, yet the pseudo-conversation stays
// below the group, so its place doesn't come from the sort value.
TEST_F(ConversationListModelTest, EverySortKeepsThePseudoConversationLast) {
    struct Case {
        ConversationSort sort;
        std::vector<std::string> expected;
    } const cases[] = {
        {ConversationSort::lastMessage, {"Alice Archer", "bob@example.com", "Hiking Club", "Not in a conversation"}},
        {ConversationSort::name, {"Alice Archer", "bob@example.com", "Hiking Club", "Not in a conversation"}},
        {ConversationSort::size, {"bob@example.com", "Alice Archer", "Hiking Club", "Not in a conversation"}},
    };
    for (const Case& test : cases) {
        loadAndWait("", test.sort);
        EXPECT_EQ(names(model.conversations()), test.expected) << test.sort;
        EXPECT_EQ(model.conversationContaining(-1)->name, "Not in a conversation");
    }
}

TEST_F(ConversationListModelTest, TheFilterIsTrimmedAndABlankFilterListsEverything) {
    loadAndWait("  hiking \n");
    EXPECT_EQ(names(model.conversations()), std::vector<std::string>{"Hiking Club"});
    // The model reports the trimmed text, not what was passed in. A filter of white space alone
    // therefore counts as no filter.
    EXPECT_EQ(model.appliedFilter(), "hiking");
    loadAndWait(" \n\t ");
    EXPECT_EQ(model.conversations().size(), 4u);
    EXPECT_EQ(model.appliedFilter(), "");
    // A number matches through the participants' matching forms; the group holds Alice too.
    loadAndWait("5551230001");
    EXPECT_EQ(names(model.conversations()), (std::vector<std::string>{"Alice Archer", "Hiking Club"}));
}

// The display state is the same for no matches and for no conversations; isArchiveEmpty() is what
// tells the two apart.
TEST_F(ConversationListModelTest, AFilterWithoutMatchesIsEmptyButNotAnEmptyArchive) {
    loadAndWait("zebra");
    EXPECT_EQ(model.displayState(), ContentDisplayState::empty());
    EXPECT_FALSE(model.isArchiveEmpty());
}

// Uses a bare fixture, because ConversationArchive fills itself on construction.
TEST(ConversationListModelEmpty, AnArchiveWithoutConversationsIsEmpty) {
    testsupport::FixtureArchive fixture;
    auto reader = std::make_shared<archive::ArchiveReader>(fixture.root());
    ManualReadExecutor executor;
    ConversationListModel model(executor);
    model.load(reader, "", ConversationSort::lastMessage);
    executor.runAll();
    listDeliverPosted();
    EXPECT_EQ(model.displayState(), ContentDisplayState::empty());
    EXPECT_TRUE(model.isArchiveEmpty());
    reader->close();
}

TEST_F(ConversationListModelTest, HealthAndHiddenMarksPerConversation) {
    loadAndWait("");
    const auto alice = *model.conversationContaining(archive.aliceChat);
    const auto bob = *model.conversationContaining(archive.bobChat);
    const auto group = *model.conversationContaining(archive.groupChat);
    const auto unfiled = *model.conversationContaining(-1);
    // Alice's two attachments are one verified and one missing, which gives total 2, verified 1,
    // missing 1.
    ASSERT_TRUE(model.healthFor(alice));
    EXPECT_EQ(model.healthFor(alice)->total, 2);
    EXPECT_EQ(model.healthFor(alice)->verified, 1);
    EXPECT_EQ(model.healthFor(alice)->missing, 1);
    EXPECT_EQ(model.healthFor(bob)->verified, 1);
    // A conversation without attachments has no health value at all, rather than one full of
    // zeros. Callers have to check before they read it.
    EXPECT_FALSE(model.healthFor(group));
    ASSERT_TRUE(model.healthFor(unfiled));
    EXPECT_EQ(model.healthFor(unfiled)->total, 1);
    EXPECT_EQ(model.healthFor(unfiled)->verified, 0);

    EXPECT_TRUE(model.isHidden(bob));
    EXPECT_FALSE(model.isHidden(alice));
    EXPECT_FALSE(model.isHidden(unfiled));
}

TEST_F(ConversationListModelTest, ConversationContainingFindsEveryListedIDAndNothingElse) {
    loadAndWait("");
    EXPECT_EQ(model.conversationContaining(archive.groupChat)->name, "Hiking Club");
    EXPECT_EQ(model.conversationContaining(-1)->name, "Not in a conversation");
    // No ID and an unknown ID both give an empty result, so a lookup can be tested directly.
    EXPECT_FALSE(model.conversationContaining(std::nullopt));
    EXPECT_FALSE(model.conversationContaining(9999));
}

// Handle 1 is Alice, the first handle the archive adds. The new chat has her identifier, so the
// list folds it into her conversation instead of adding a fifth.
TEST_F(ConversationListModelTest, AChatMergedIntoAConversationFindsItAndAddsItsHealth) {
    // The same person over SMS: another chat with the same identifier and style.
    const auto sms = archive.fixture.addChat(
        {.guid = "SMS;-;+15551230001", .chatIdentifier = "+15551230001", .service = "SMS", .handleIDs = {1}});
    const auto message = archive.fixture.addMessage(
        {.guid = "s1", .chatID = sms, .senderHandleID = 1, .service = "SMS", .date = 1'700'000'010, .text = u"Old"});
    const auto attachment = archive.fixture.addAttachment({.guid = "at5", .messageID = message, .totalBytes = 10});
    archive.fixture.addAttachmentState(attachment, "verified");
    archive.fixture.linkBlob(attachment, archive.fixture.storeBlob("sms photo"));
    archive.fixture.rebuildStats();
    loadAndWait("");
    ASSERT_EQ(model.conversations().size(), 4u);
    // Looked up by the ID of the added chat, not by the one the archive started with: any chat
    // folded into a conversation leads to it.
    const auto alice = model.conversationContaining(sms);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->name, "Alice Archer");
    EXPECT_EQ(alice->chatIDs.size(), 2u);
    // The health adds up over both chats: 2 + 1 attachments in total, 1 + 1 of them verified.
    EXPECT_EQ(model.healthFor(*alice)->total, 3);
    EXPECT_EQ(model.healthFor(*alice)->verified, 2);
    EXPECT_FALSE(model.dropsSelection(sms));
}

// Three things must hold before a selection is dropped: the list has rows, no filter is applied,
// and the ID is in none of the rows. A filtered list can't tell a deleted conversation from one it
// merely leaves out, so under "hiking" even 9999 is kept.
TEST_F(ConversationListModelTest, SelectionIsDroppedOnlyByAnUnfilteredNonEmptyListWithoutIt) {
    EXPECT_FALSE(model.dropsSelection(archive.aliceChat));  // nothing listed yet
    loadAndWait("");
    EXPECT_FALSE(model.dropsSelection(std::nullopt));
    EXPECT_FALSE(model.dropsSelection(archive.aliceChat));
    EXPECT_FALSE(model.dropsSelection(-1));
    EXPECT_TRUE(model.dropsSelection(9999));
    loadAndWait("hiking");
    EXPECT_FALSE(model.dropsSelection(archive.aliceChat));  // only filtered out of view
    EXPECT_FALSE(model.dropsSelection(9999));
}

TEST_F(ConversationListModelTest, AFailedReloadKeepsTheListAndTheNextSuccessClearsTheError) {
    loadAndWait("");
    // A copy, to compare with the list after the failed reload.
    const auto listed = model.conversations();
    {
        // Another client takes a table away under the open reader: its next list read fails.
        sqlitekit::Connection other(
            (archive.fixture.root() / "archive.sqlite").string(),
            sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false, 5000));
        // The connection lives only in this block, so it is closed again before the model reads.
        other.execute("ALTER TABLE chat_handle RENAME TO chat_handle_away");
    }
    loadAndWait("");
    ASSERT_TRUE(model.error());
    EXPECT_TRUE(model.error()->startsWith("The conversation list could not be read from the archive ("))
        << model.error()->toStdString();
    EXPECT_TRUE(model.error()->endsWith(")."));
    EXPECT_EQ(model.conversations(), listed);
    EXPECT_FALSE(model.isLoading());
    // The rows are still held, but the error decides the display state. A view that wants to keep
    // showing them has to take them from conversations().
    EXPECT_EQ(model.displayState(), ContentDisplayState::failed(*model.error()));

    {
        sqlitekit::Connection other(
            (archive.fixture.root() / "archive.sqlite").string(),
            sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false, 5000));
        other.execute("ALTER TABLE chat_handle_away RENAME TO chat_handle");
    }
    loadAndWait("");
    EXPECT_FALSE(model.error());
    EXPECT_EQ(model.displayState(), ContentDisplayState::content());
}

// Both loads are queued before either runs, then run in reverse order. The "hiking" result arrives
// last and must be discarded, or the list would show matches for a text that is no longer in the
// field.
TEST_F(ConversationListModelTest, ALateLoadForAnOlderFilterNeverReplacesANewerOne) {
    model.load(archive.reader, "hiking", ConversationSort::lastMessage);
    model.load(archive.reader, "bob", ConversationSort::lastMessage);
    executor.runLast();  // the newer load ends first
    listDeliverPosted();
    executor.runNext();  // the older one ends late
    listDeliverPosted();
    EXPECT_EQ(names(model.conversations()), std::vector<std::string>{"bob@example.com"});
    EXPECT_EQ(model.appliedFilter(), "bob");
}

// The fourth argument is the generation of the archive's content. The first load leaves an
// unfiltered list for the pair name and 5, and a later filter with the same pair is answered from
// that list.
TEST_F(ConversationListModelTest, AFilterOfTheSameGenerationFiltersTheListItHoldsWithoutAQuery) {
    model.load(archive.reader, "", ConversationSort::name, 5);
    executor.runAll();
    listDeliverPosted();
    {
        // From here on every list query fails: only a load that reads the archive notices.
        sqlitekit::Connection other(
            (archive.fixture.root() / "archive.sqlite").string(),
            sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false, 5000));
        other.execute("ALTER TABLE chat_handle RENAME TO chat_handle_away");
    }
    model.load(archive.reader, " 5551230001 ", ConversationSort::name, 5);
    executor.runAll();
    listDeliverPosted();
    // The table is gone, so the absence of an error shows that no list query ran. The filter is
    // trimmed and matched against the participants' numbers just as in a load that reads the
    // archive.
    EXPECT_FALSE(model.error());
    EXPECT_EQ(names(model.conversations()), (std::vector<std::string>{"Alice Archer", "Hiking Club"}));
    EXPECT_EQ(model.appliedFilter(), "5551230001");

    // Another generation, another sort, or a forgotten list reads the archive again.
    for (const auto& [sort, generation, forget] :
         {std::tuple{ConversationSort::name, 6, false}, std::tuple{ConversationSort::size, 5, false},
          std::tuple{ConversationSort::name, 5, true}}) {
        // The third case repeats the sort and generation of the very first load, so forgetting the
        // list is all that makes it read the archive.
        if (forget) model.forgetUnfilteredList();
        model.load(archive.reader, "hiking", sort, generation);
        executor.runAll();
        listDeliverPosted();
        EXPECT_TRUE(model.error()) << generation << " " << forget;
        model.load(archive.reader, "", ConversationSort::name, 7);  // fails too, and sets nothing aside
        executor.runAll();
        listDeliverPosted();
    }
}

// Cancelling discards the result but doesn't end the loading state. Whoever cancels without
// starting another load leaves isLoading() true.
TEST_F(ConversationListModelTest, ACancelledLoadChangesNothingNotEvenLoading) {
    loadAndWait("");
    model.load(archive.reader, "hiking", ConversationSort::lastMessage);
    EXPECT_TRUE(model.isLoading());
    EXPECT_EQ(model.displayState(), ContentDisplayState::content());  // a shown list stays shown
    model.cancel();
    executor.runAll();
    listDeliverPosted();
    EXPECT_EQ(model.conversations().size(), 4u);
    EXPECT_TRUE(model.isLoading());
}

// A closed reader means that the archive is being replaced, so the load ends without an error and
// the model goes on waiting for the next one.
TEST_F(ConversationListModelTest, AClosedReaderIsSupersededNotAFailure) {
    auto closing = std::make_shared<archive::ArchiveReader>(archive.fixture.root());
    closing->close();
    model.load(closing, "", ConversationSort::lastMessage);
    executor.runAll();
    listDeliverPosted();
    EXPECT_FALSE(model.error());
    EXPECT_EQ(model.displayState(), ContentDisplayState::loading());
}

TEST_F(ConversationListModelTest, AnEqualReloadNeitherResetsTheRowsNorNotifies) {
    loadAndWait("");
    // The spies are attached after the first load, so they count only what the repeated load
    // emits. A reset would make a view lose its scroll position and current row for no change.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy conversations(&model, &ConversationListModel::conversationsChanged);
    QSignalSpy health(&model, &ConversationListModel::healthChanged);
    loadAndWait("");
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(conversations.count(), 0);
    EXPECT_EQ(health.count(), 0);
    // A load with a different result does reset the rows, which shows that the zeros above don't
    // come from a spy that hears nothing.
    loadAndWait("hiking");
    EXPECT_EQ(resets.count(), 1);
}

// Leaving names the row that was left. A late exit from row 1 is ignored because row 2 holds the
// hover by then; clearing without the comparison would take the hover away from the row under the
// pointer.
TEST_F(ConversationListModelTest, HoverLeavesOnlyWhenItStillNamesTheRow) {
    model.setHoveredID(1);
    model.setHoveredID(2);  // entered B before A's exit arrived
    model.leaveHover(1);
    EXPECT_EQ(model.hoveredID(), 2);
    model.leaveHover(2);
    EXPECT_FALSE(model.hoveredID());
}

}  // namespace
}  // namespace cobaltmere::app
