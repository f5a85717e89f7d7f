/*
 * Follows a deletion from the text of a route ID to the checklist a user sees. Items become an
 * approval, a route turns the approval into a DeletionPlan, and DeletionExecutor runs the plan
 * step by step with execute and then confirm. Some tests build the approval by hand to look at
 * planning alone, while the fixture tests obtain it from the real gate, because the executor
 * checks again before it acts. ScriptedRoute stands in for a route whose answers a test decides,
 * and ManualChecklistRoute is driven with an injected opener and clock. The last tests cover the
 * Messages URL and the wording used when a chat has none.
 */
#include "Archive/FileBlobIO.h"
#include "Cleanup/Cleanup.h"
#include "Cleanup/DeletionRoute.h"
#include "Cleanup/ManualChecklistRoute.h"
#include "CleanupTesting.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

namespace cobaltmere::cleanup {
namespace {

using testsupport::FixtureArchive;

// One fixed instant serves as the approval time throughout, so no result depends on the clock of
// the machine.
const Date now = testing::at(1'700'100'000.0);

// Makes an approval without passing the gate, which is enough where just the plan is examined.
// Such an approval says nothing about what an archive holds.
ApprovedDeletionRequest approvalOf(std::vector<ApprovedDeletionItem> items, std::int64_t importID = 1) {
    return ApprovedDeletionRequest{{}, importID, now, std::move(items)};
}

// m1 and m2 are also the GUIDs that the executor fixture files as messages; SetUp adds no
// attachment a1.
const ApprovedDeletionItem first{MessageGUID("m1"), 3, 10};
const ApprovedDeletionItem second{MessageGUID("m2"), 3, 0};
const ApprovedDeletionItem third{AttachmentGUID("a1"), std::nullopt, 700};

DeletionStep stepFor(int index, const ApprovedDeletionItem& item) { return DeletionStep{index, item, "do it"}; }

// The texts are matched with their case: "manual" is a route and "Manual" gives nullopt. A route
// can have an ID and a text without being shipped, as messages-ui shows.
TEST(DeletionRouteID, TextsAreExact) {
    EXPECT_EQ(deletionRouteIDFromText("manual"), DeletionRouteID::manual);
    EXPECT_EQ(deletionRouteIDFromText("messages-ui"), DeletionRouteID::messagesUIScripting);
    EXPECT_EQ(deletionRouteIDFromText("Manual"), std::nullopt);
    EXPECT_EQ(toText(DeletionRouteID::messagesUIScripting), "messages-ui");
    EXPECT_TRUE(isShipped(DeletionRouteID::manual));
    EXPECT_FALSE(isShipped(DeletionRouteID::messagesUIScripting));
    EXPECT_EQ(shippedDeletionRouteIDs.size(), 1u);
}

TEST(DeletionPlan, CoversEveryApprovedItemExactlyOnce) {
    const auto approval = approvalOf({first, second, third});
    struct Case {
        const char* name;
        std::vector<DeletionStep> steps;
        // Empty means the constructor must accept the steps; otherwise it must throw exactly this
        // error.
        std::optional<DeletionPlanError> error;
    };
    // Same GUID as second but another byte count. A step has to match the approved item as a
    // whole, so equal GUIDs are not enough.
    ApprovedDeletionItem otherBytes = second;
    otherBytes.bytes = 1;
    // Step numbers need be neither ordered nor contiguous: 5, 1, 9 is accepted. The step numbered
    // 41 leaves second uncovered as well, yet the foreign step is the error expected, so that
    // check is reported ahead of coverage. Leaving an item out and naming it twice give the same
    // error, which carries the kind of the item.
    const std::vector<Case> cases = {
        {"in order", {stepFor(0, first), stepFor(1, second), stepFor(2, third)}, std::nullopt},
        {"in any order", {stepFor(5, third), stepFor(1, first), stepFor(9, second)}, std::nullopt},
        {"an item that differs only in bytes", {stepFor(0, first), stepFor(41, otherBytes), stepFor(2, third)},
         DeletionPlanError::stepNotInRequest(41)},
        {"one item left out", {stepFor(0, first), stepFor(2, third)},
         DeletionPlanError::itemNotCoveredOnce(second.kind)},
        {"one item named twice", {stepFor(0, first), stepFor(1, first), stepFor(2, second), stepFor(3, third)},
         DeletionPlanError::itemNotCoveredOnce(first.kind)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The check happens in the constructor, so a plan that exists has already passed it.
            const DeletionPlan plan(DeletionRouteID::manual, approval, c.steps);
            EXPECT_FALSE(c.error.has_value());
            EXPECT_EQ(plan.steps, c.steps);
        } catch (const DeletionPlanError& error) {
            // ASSERT leaves the test function here, which keeps the next lines from dereferencing
            // an empty optional.
            ASSERT_TRUE(c.error.has_value()) << error.what();
            EXPECT_EQ(error, *c.error);
            EXPECT_STREQ(error.what(), c.error->what());
        }
    }
    // The error quotes the step's own number, 41, not its position in the list, which was 1 in the
    // table above.
    EXPECT_STREQ(DeletionPlanError::stepNotInRequest(41).what(),
                 "plan step 41 names an item the approved request does not contain");
    EXPECT_STREQ(DeletionPlanError::itemNotCoveredOnce(third.kind).what(),
                 "the plan does not cover attachment(a1) exactly once");
}

// A route that records what it was asked and answers as told.
class ScriptedRoute final : public DeletionRoute {
public:
    // Writable, so a test can change the route's identity after a plan was made with it.
    DeletionRouteID routeID = DeletionRouteID::manual;
    bool available = true;
    // Answers in the order of the calls to execute, whatever the step numbers are.
    std::vector<DeletionOutcome> outcomes;
    std::vector<int> executed;

    DeletionRouteID id() const override { return routeID; }
    bool isAvailable() const override { return available; }
    // Numbers the steps from 0 in request order, because the size is read before the step is
    // appended.
    DeletionPlan plan(const ApprovedDeletionRequest& request) override {
        std::vector<DeletionStep> steps;
        for (const auto& item : request.items) steps.push_back(stepFor(static_cast<int>(steps.size()), item));
        return DeletionPlan(routeID, request, steps);
    }
    // The call is recorded first, so call number n reads outcomes[n - 1]. Without a scripted
    // answer, at() throws std::out_of_range, so an unexpected execution cannot pass unnoticed.
    DeletionOutcome execute(const DeletionStep& step) override {
        executed.push_back(step.index);
        return outcomes.at(executed.size() - 1);
    }
    // Confirms at once, so a run with this route can be stopped by an execute outcome but not by a
    // confirmation.
    ConfirmationState confirm(const DeletionStep&) override { return ConfirmationState::removed(); }
};

class DeletionExecutorTest : public ::testing::Test {
protected:
    // Has to stay the first member: run and chat are initialised from it, and members are
    // initialised in the order of declaration.
    FixtureArchive fixture;
    std::int64_t run = fixture.defaultImportID();
    std::int64_t chat = fixture.addChat({.guid = "iMessage;-;friend@example.com",
                                         .chatIdentifier = "friend@example.com"});
    archive::FileBlobIO io;
    StaticFreshnessProbe probe{BackupFreshness::current()};

    void SetUp() override {
        fixture.addMessage({.guid = "m1", .chatID = chat, .sourceRowID = 1});
        fixture.addMessage({.guid = "m2", .chatID = chat, .sourceRowID = 2});
        // Comes after both messages, so that the source counts of the import include them.
        fixture.accountForSource();
    }
    // Asks the real gate, so the approval names the import it was checked against. If the gate
    // refuses, GateRefusal ends the test.
    ApprovedDeletionRequest approve(CleanupReader& reader) {
        return Cleanup::gate({.messages = {MessageGUID("m1"), MessageGUID("m2")}}, reader, probe, now,
                             fixture.archive(), io);
    }
};

TEST_F(DeletionExecutorTest, NothingRunsOnTheWrongOrAnUnavailableRoute) {
    CleanupReader reader(fixture.archive());
    ScriptedRoute route;
    const DeletionPlan plan = route.plan(approve(reader));
    DeletionExecutor executor(reader, probe, fixture.archive(), io);

    // The plan keeps the ID it was made with, manual, while the same route object now answers
    // messages-ui.
    route.routeID = DeletionRouteID::messagesUIScripting;
    try {
        executor.run(plan, route);
        FAIL() << "ran";
    } catch (const DeletionExecutorError& error) {
        EXPECT_STREQ(error.what(), "the plan was made for route manual, not messages-ui");
    }
    // The ID matches again, so availability is the one thing left that can make the run throw.
    route.routeID = DeletionRouteID::manual;
    route.available = false;
    EXPECT_THROW(executor.run(plan, route), DeletionExecutorError);
    EXPECT_TRUE(route.executed.empty());
}

TEST_F(DeletionExecutorTest, NoStepRunsOnceTheApprovalIsOutdated) {
    CleanupReader reader(fixture.archive());
    ScriptedRoute route;
    const DeletionPlan plan = route.plan(approve(reader));
    const std::int64_t newer = fixture.addImportRun();
    for (const auto* guid : {"m1", "m2"}) {
        // Both messages are sighted in the newer import too. Otherwise the gate could refuse
        // because they are not on the phone, and the comparison of the two imports would not be
        // what is tested.
        fixture.connection().run("INSERT INTO sighting (import_id, message_id) SELECT ?, id FROM message WHERE guid = ?",
                                 newer, guid);
    }
    fixture.accountForSource(newer);
    try {
        DeletionExecutor(reader, probe, fixture.archive(), io).run(plan, route);
        FAIL() << "ran";
    } catch (const DeletionExecutorError& error) {
        // The error holds both imports, the approved one first.
        EXPECT_EQ(error, DeletionExecutorError::approvalOutdated(run, newer));
        EXPECT_EQ(std::string(error.what()), "the approval was checked against import " + std::to_string(run) +
                                                 " but the latest completed import is " + std::to_string(newer));
    }
    EXPECT_TRUE(route.executed.empty());

    // A refusal of the fresh gate stops it the same way.
    fixture.addImportRun({.status = "running"});
    // The approval is still outdated here, yet GateRefusal comes out and not
    // DeletionExecutorError. The gate therefore speaks before the imports are compared, and its
    // refusal passes through the executor unchanged.
    EXPECT_THROW(DeletionExecutor(reader, probe, fixture.archive(), io).run(plan, route), GateRefusal);
    EXPECT_TRUE(route.executed.empty());
}

TEST_F(DeletionExecutorTest, StopsAtAFailedStep) {
    CleanupReader reader(fixture.archive());
    ScriptedRoute route;
    // The first step is performed and confirmed as removed; the second fails. The run must keep
    // the first in confirmed and name the second as stoppedAt.
    route.outcomes = {DeletionOutcome::performed(), DeletionOutcome::failed("Messages is not running")};
    const DeletionPlan plan = route.plan(approve(reader));
    const DeletionRun result = DeletionExecutor(reader, probe, fixture.archive(), io).run(plan, route);
    EXPECT_EQ(result.confirmed, std::vector{plan.steps[0]});
    EXPECT_EQ(result.stoppedAt, plan.steps[1]);
    // The reason of the failure is carried over word for word. The confirmation is empty because a
    // step that failed is not confirmed.
    EXPECT_EQ(result.stop, (DeletionRun::Stop{DeletionRun::Stop::Kind::executeFailed, "Messages is not running",
                                              std::nullopt}));
    EXPECT_FALSE(result.finished());
}

TEST_F(DeletionExecutorTest, TheManualRouteRecordsAChecklistAndAwaitsTheNextImport) {
    CleanupReader reader(fixture.archive());
    CleanupChecklistStore store(fixture.archive());
    std::vector<std::string> opened;
    // The opener notes the URL and returns false, as if nothing had opened. The checklist must be
    // recorded all the same, and the run must end as it would otherwise.
    ManualChecklistRoute route(reader, store, [&](const std::string& url) { opened.push_back(url); return false; },
                               [] { return testing::at(1'700'200'000.0); });
    const DeletionPlan plan = route.plan(approve(reader));
    ASSERT_EQ(plan.steps.size(), 2u);
    EXPECT_EQ(plan.steps[1].index, 1);
    EXPECT_EQ(plan.steps[1].instruction, ManualChecklistRoute::messageInstruction);

    // The first step is handed to the user and its confirmation waits for the next import, so the
    // run stops there and the second step is not executed.
    const DeletionRun result = DeletionExecutor(reader, probe, fixture.archive(), io).run(plan, route);
    EXPECT_TRUE(result.confirmed.empty());
    EXPECT_EQ(result.stoppedAt, plan.steps[0]);
    EXPECT_EQ(result.stop, (DeletionRun::Stop{DeletionRun::Stop::Kind::notConfirmed, {},
                                              ConfirmationState::awaitingNextImport()}));
    // One URL, since one of the two steps was executed.
    EXPECT_EQ(opened, std::vector<std::string>{"imessage://friend@example.com"});
    const auto checklists = reader.checklists(chat);
    ASSERT_EQ(checklists.size(), 1u);
    // The time comes from the injected clock, 100,000 after the approval time, which tells the two
    // apart.
    EXPECT_EQ(checklists[0].openedAt, testing::at(1'700'200'000.0));
    EXPECT_EQ(checklists[0].importIDAtOpen, run);
}

TEST_F(DeletionExecutorTest, TheManualRouteOpensNothingItCannotRecord) {
    CleanupReader reader(fixture.archive());
    CleanupChecklistStore store(fixture.archive());
    int opened = 0;
    ManualChecklistRoute route(reader, store, [&](const std::string&) { return ++opened > 0; }, {});
    // No message has this GUID and the item's second value is empty. The step still goes to the
    // user, but no checklist is written and the opener is not called.
    EXPECT_EQ(route.execute(stepFor(0, {MessageGUID("unfiled"), std::nullopt, 0})), DeletionOutcome::handedToUser());
    EXPECT_TRUE(reader.checklists(chat).empty());

    // The attachment stands between the messages to show that the instruction follows the kind of
    // each item and not its position.
    const auto approval = approvalOf({first, third, second});
    const DeletionPlan plan = route.plan(approval);
    std::vector<std::string> instructions;
    for (const DeletionStep& step : plan.steps) instructions.push_back(step.instruction);
    EXPECT_EQ(instructions, (std::vector<std::string>{std::string(ManualChecklistRoute::messageInstruction),
                                                      std::string(ManualChecklistRoute::attachmentInstruction),
                                                      std::string(ManualChecklistRoute::messageInstruction)}));

    FixtureArchive empty;
    CleanupReader emptyReader(empty.archive());
    CleanupChecklistStore emptyStore(empty.archive());
    ManualChecklistRoute nowhere(emptyReader, emptyStore, [&](const std::string&) { return ++opened > 0; }, {});
    // Nothing was added to this archive, while the item does carry a second value, 3. Recording
    // fails with ChecklistError, and it must do so before the opener is called.
    EXPECT_THROW(nowhere.execute(stepFor(0, first)), ChecklistError);
    // Both routes count into the same variable, so zero covers the earlier step as well.
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(nowhere.confirm(stepFor(0, first)), ConfirmationState::awaitingNextImport());
}

// Style 45 stands for a one-to-one chat in these tests and 43 for a group. Without handles the
// address has to come from the identifier.
ChatSummary chatWith(int style, std::string identifier, std::string service, std::vector<HandleKey> handles = {},
                     std::optional<std::string> displayName = std::nullopt) {
    ChatSummary chat;
    chat.chatID = 1;
    chat.style = style;
    chat.identifier = std::move(identifier);
    chat.service = std::move(service);
    chat.handles = std::move(handles);
    chat.displayName = std::move(displayName);
    return chat;
}

// The service picks the scheme regardless of case: iMessage gives imessage, SMS and RCS give sms.
// A single handle replaces both the identifier and the service of the chat, so an iMessage chat
// whose handle is on SMS gets an sms URL.
TEST(MessagesURL, OnlyOneToOneChatsOnKnownServicesHaveOne) {
    struct Case {
        const char* name;
        ChatSummary chat;
        std::optional<std::string> url;
    };
    // In the address, a space becomes %20 and the characters / ? # become %2F %3F %23, while +, @
    // and letters such as ü stay as they are. An empty address or one that is not valid UTF-8
    // yields no URL rather than a broken one.
    const std::vector<Case> cases = {
        {"e-mail identifier, service in capitals", chatWith(45, "first.last-x_y@example.com", "iMessage"),
         "imessage://first.last-x_y@example.com"},
        {"RCS in capitals", chatWith(45, "+15551234567", "RCS"), "sms://+15551234567"},
        {"the single handle wins", chatWith(45, "chat-id", "iMessage", {HandleKey("+1 555 123", "SMS")}),
         "sms://+1%20555%20123"},
        {"letters of any script stay", chatWith(45, "jürgen@exämple.de", "imessage"), "imessage://jürgen@exämple.de"},
        {"reserved characters are encoded", chatWith(45, "a/b?c#d", "iMessage"), "imessage://a%2Fb%3Fc%23d"},
        {"a group", chatWith(43, "chat123", "iMessage"), std::nullopt},
        {"two handles", chatWith(45, "x", "iMessage", {HandleKey("a", "iMessage"), HandleKey("b", "iMessage")}),
         std::nullopt},
        {"another service", chatWith(45, "+15551234567", "WhatsApp"), std::nullopt},
        {"an empty address", chatWith(45, "", "SMS"), std::nullopt},
        {"not UTF-8", chatWith(45, std::string("a\xff"), "SMS"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MessagesURL::url(c.chat), c.url);
    }
}

TEST(ManualChecklist, SaysWhyThereIsNoAddress) {
    const ChatSummary group = chatWith(43, "chat123", "iMessage", {}, "Climbing");
    // The second argument is a name that takes precedence when present. Here it is absent, so the
    // display name is used.
    EXPECT_EQ(ManualChecklist(group, std::nullopt).openInMessagesDisabledReason,
              "Groups have no Messages URL; search for \"Climbing\" in Messages");
    // A name that is present but empty still wins over "Climbing", hence the empty quotes.
    EXPECT_EQ(ManualChecklist(group, std::string()).openInMessagesDisabledReason,
              "Groups have no Messages URL; search for \"\" in Messages");
    // An empty display name, unlike an empty argument, counts as none, and the identifier takes
    // its place.
    EXPECT_EQ(ManualChecklist(chatWith(43, "chat123", "iMessage", {}, ""), std::nullopt).openInMessagesDisabledReason,
              "Groups have no Messages URL; search for \"chat123\" in Messages");
    const ManualChecklist plain(chatWith(45, "+15551234567", "Jabber"), std::nullopt);
    EXPECT_EQ(plain.openInMessagesURL, std::nullopt);
    EXPECT_EQ(plain.openInMessagesDisabledReason, "This conversation has no address Messages can open.");
    // URL and reason exclude each other: a chat with an address has no reason, and the one above
    // has a reason but no URL.
    const ManualChecklist reachable(chatWith(45, "+15551234567", "SMS"), std::nullopt);
    EXPECT_EQ(reachable.openInMessagesURL, "sms://+15551234567");
    EXPECT_EQ(reachable.openInMessagesDisabledReason, std::nullopt);
    ASSERT_EQ(reachable.steps.size(), 5u);
    EXPECT_EQ(reachable.steps[1], "Open the conversation in Messages on your iPhone.");
}

}  // namespace
}  // namespace cobaltmere::cleanup
