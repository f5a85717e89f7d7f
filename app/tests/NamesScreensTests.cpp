// The names screens over fixture archives through a real archive host: the Names sheet's state
// and decisions, the find-names panel's faces, the suggested-name banner and menu, the sheet's
// presenter and the Find Names… command; and their renderings, light and dark.
#include "App/ArchiveHost.h"
#include "Enrichment/Network/GraphAuth.h"
#include "Keychain/SecretStore.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"
#include "Views/Conversations/ConversationsSectionView.h"
#include "Views/Conversations/MessagesLink.h"
#include "Views/Names/FindNamesPanel.h"
#include "Views/Names/NameSuggestionList.h"
#include "Views/Names/NamesSheet.h"
#include "Views/Names/NamesSheetModel.h"
#include "Views/Names/NamesSheetPresenter.h"
#include "Views/Names/NamesText.h"
#include "Views/Names/SuggestedNameBanner.h"
#include "Views/Transcript/TranscriptLayout.h"
#include "Views/Transcript/TranscriptMessageList.h"
#include "Views/Transcript/TranscriptScreen.h"
#include "AppTestEnvironment.h"
#include "NamesFixtures.h"
#include "DrawnOrder.h"
#include "Support/BidiText.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include "App/ArchiveWriteGate.h"

#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QHelpEvent>
#include <QToolTip>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

namespace cobaltmere::app {
namespace {

using enrichment::ContactSourceID;
using namesfixtures::HostWithNames;
using testing::waitFor;
using testsupport::FixtureArchive;
using Group = NamesModel::Group;
using RunState = NamesModel::RunState;

// Four addresses with pending names: Dee exact from the backup's book, Bo from the messages with
// a disagreeing card, Ann from a language model, and one short code.
struct ScreenSuggestions {
    // Each test declares this struct before the host opened on its root, so destruction in reverse
    // order takes the host down first and the archive outlives it.
    FixtureArchive fixture;
    // The six suggestions come to three groups, one per address: Dee has one, Ann has one, and
    // Bo's three are gathered under his number. Tests count on 3 as the starting number of groups.
    // The flag adds one conversation and one message.
    explicit ScreenSuggestions(bool withMessages = false) {
        // The id is kept because the chat and the message below refer to it. The suggestions do
        // not use it: they find their address by the normalized value, which for a number is its
        // digits without the plus and for Ann is the address as it stands.
        const auto dee = fixture.addHandle({.address = "+14155550101", .normalized = "14155550101"});
        fixture.addHandle({.address = "+14155550102", .normalized = "14155550102"});
        fixture.addHandle({.address = "ann@example.com"});
        // This is the only suggestion marked as an exact match, so the bulk accept has one number
        // to name: exactMatchCount is 1 and the outcome reads "Named 1 number".
        fixture.addSuggestion({.normalizedValue = "14155550101", .displayName = "Dee Lane", .source = "addressbook",
                               .evidence = "On the contact card “Dee Lane” in the iPhone’s address book",
                               .confidence = 0.95, .exactMatch = true});
        // This and the language model's suggestion give the same name, so they become one group
        // with two sources. The banner lists both, "Message text, Language model", and calls the
        // confidence medium for the pair 0.62 and 0.7.
        fixture.addSuggestion({.normalizedValue = "14155550102", .displayName = "Bo Lind", .source = "text",
                               .evidence = "“Hi, it’s Bo Lind from the sailing club, this is my new number”",
                               .confidence = 0.62});
        fixture.addSuggestion({.normalizedValue = "14155550102", .displayName = "Bo Lind", .source = "llm",
                               .evidence = "The model read the last 30 messages and answered “Bo Lind”.",
                               .confidence = 0.7});
        // A different name for Bo's number makes his group a conflicted one. The banner then adds
        // "Also suggested" and hides its Accept, and the menu offers only the review. Without this
        // row those cases would have nothing to show.
        fixture.addSuggestion({.normalizedValue = "14155550102", .displayName = "Robert Lind", .source = "vcard",
                               .evidence = "A contact card sent on 3 March", .confidence = 0.5});
        fixture.addSuggestion({.normalizedValue = "ann@example.com", .displayName = "Ann Berg", .source = "llm",
                               .evidence = "Signed “Ann” in three messages", .confidence = 0.49});
        if (withMessages) {
            const auto chat = fixture.addChat({.guid = "iMessage;-;+14155550101", .chatIdentifier = "+14155550101",
                                               .handleIDs = {dee}});
            fixture.addMessage({.guid = "m1", .chatID = chat, .senderHandleID = dee, .date = 1'700'000'000,
                                .text = u"Hi"});
            // The rebuild comes after the message is in, so that what is worked out from the
            // messages takes it into account.
            fixture.rebuildStats();
        }
    }
};

// Takes a table the reads of the names need away, past the archive's guard, so the next read
// fails as a damaged archive's would.
void dropRejections(FixtureArchive& fixture) {
    // A connection of its own is opened on the same file, beside the fixture's. A failed ASSERT
    // returns from this helper alone, which is why it is void. The calling test goes on and then
    // fails at its own wait for the read error.
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open((fixture.root() / "archive.sqlite").c_str(), &database), SQLITE_OK);
    // An EXPECT, so that a failed drop is reported and the connection below is still closed.
    EXPECT_EQ(sqlite3_exec(database, "DROP TABLE contact_suggestion_rejection", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(database);
    sqlite3_close(database);
}

// The caller gets a reference to a group found by its suggested name. Tests that need it after a
// decision copy it into a Group of their own, since a decision takes the group out of the model's
// list.
const Group& groupNamed(NamesModel& names, const std::string& name) {
    for (const Group& group : names.groups())
        if (group.name == name) return group;
    // There is no group to refer to when the name is missing. The exception ends the test as a
    // failure that says which name was looked for.
    throw std::runtime_error("no group " + name);
}

// ---------------------------------------------------------------------------------------------
// The sheet's state and decisions, without a screen.

TEST(NamesSheetModel, DecisionsSayWhatTheyStored) {
    // The three groups are used up one after another, so the steps depend on their order: the bulk
    // accept takes Dee (3 to 2), the edit takes Bo (2 to 1) and the rejection takes Ann (1 to 0),
    // which leaves the empty content for the last part.
    ScreenSuggestions archive;
    HostWithNames setup(archive.fixture.root());
    setup.loadNow();
    NamesSheetModel sheet(*setup.host, std::nullopt);
    NamesModel& names = setup.names();
    ASSERT_EQ(names.groups().size(), 3u);
    EXPECT_EQ(sheet.content(), NamesSheetModel::Content::list);
    EXPECT_EQ(sheet.exactMatchCount(), 1);

    sheet.acceptAllExact();
    // The write finishes later, so the test waits for the outcome's text. By the time it is said
    // the groups are already the new ones, which is why the count can be checked straight after.
    waitFor([&] { return sheet.status() == QStringLiteral("Named 1 number"); });
    EXPECT_EQ(names.groups().size(), 2u);

    // A blank name writes nothing and keeps the editor open; a name with spaces around it is
    // stored trimmed.
    const Group bo = groupNamed(names, "Bo Lind");
    sheet.beginEdit(bo);
    EXPECT_EQ(sheet.editingKey(), bo.handleKey);
    EXPECT_EQ(sheet.editText(), "Bo Lind");
    sheet.setEditText(QStringLiteral(" \n  "));
    sheet.saveEdit(bo);
    // A save that is accepted turns isWriting on before it returns, so finding it off here shows
    // that no write was begun, not merely that none has ended.
    EXPECT_FALSE(names.isWriting());
    EXPECT_EQ(sheet.editingKey(), bo.handleKey);
    sheet.setEditText(QStringLiteral("  Bob Lind \n"));
    sheet.saveEdit(bo);
    // The name stands between U+2066 and U+2069, the Unicode marks that isolate a run of text, so
    // a right-to-left name cannot reorder the words around it. The stored name is trimmed, while
    // the editor's text checked below keeps its spaces and line break.
    waitFor([&] { return sheet.status() == QString::fromUtf8("Named \u2066Bob Lind\u2069"); });
    EXPECT_EQ(sheet.editingKey(), std::nullopt);
    // The text stays for the next Edit, which replaces it.
    EXPECT_EQ(sheet.editText(), "  Bob Lind \n");

    const Group ann = groupNamed(names, "Ann Berg");
    sheet.reject(ann);
    waitFor([&] { return sheet.status() == QString::fromUtf8("\u2066Ann Berg\u2069 will not be suggested for \u2066ann@example.com\u2069 again"); });
    // Rejecting takes the whole group away, as accepting does. With no group left the content
    // turns to empty, but the footer goes on showing the outcome of the last decision.
    EXPECT_TRUE(names.groups().empty());
    EXPECT_EQ(sheet.content(), NamesSheetModel::Content::empty);
    EXPECT_EQ(sheet.footerKind(), NamesSheetModel::FooterKind::status);

    // Nothing exact left: nothing written, nothing said.
    bool everWriting = false;
    // The signal is listened to because a write could begin and end before isWriting is looked at
    // again. The flag stays true once any write has begun.
    QObject::connect(&names, &NamesModel::isWritingChanged, [&] { everWriting |= names.isWriting(); });
    sheet.acceptAllExact();
    testing::deliverPosted();
    EXPECT_FALSE(everWriting);
    // The rejection's text is still there, so accepting all with a count of zero did not replace
    // it with something like "Named 0 numbers".
    EXPECT_EQ(sheet.status(), QString::fromUtf8("\u2066Ann Berg\u2069 will not be suggested for \u2066ann@example.com\u2069 again"));
}

TEST(NamesSheetModel, AFailedWriteSaysNothingAndTheFooterShowsTheError) {
    // A host given no archive makes the write fail for a known reason. It has no groups either, so
    // one is filled in by hand with the fields an edit needs: the key, the address and the name.
    HostWithNames setup(std::nullopt);
    NamesSheetModel sheet(*setup.host, std::nullopt);
    Group group;
    group.handleKey = "14155550101";
    group.address = "+14155550101";
    group.name = "Dee Lane";
    sheet.beginEdit(group);
    sheet.saveEdit(group);
    waitFor([&] { return setup.names().writeError().has_value(); });
    EXPECT_EQ(sheet.status(), std::nullopt);
    // The editor stays on the row after a failure, so what was typed is not lost and can be saved
    // again. Only a write that succeeds closes it.
    EXPECT_EQ(sheet.editingKey(), group.handleKey);
    EXPECT_EQ(sheet.footerKind(), NamesSheetModel::FooterKind::writeError);
    EXPECT_EQ(sheet.footerText(), "The name could not be saved (No archive is open.).");
}

// For both halves to pass, a message has to last longer than 3.2 s and no longer than 4.2 s. At
// the first check the second text is 3.2 s old and must still be there; at the last check the
// first timer is 4.2 s old and must have fired.
TEST(NamesSheetModel, AnOutcomeClearsOnlyItsOwnText) {
    HostWithNames setup(std::nullopt);
    NamesSheetModel sheet(*setup.host, std::nullopt);
    EXPECT_EQ(sheet.footerKind(), NamesSheetModel::FooterKind::hint);
    // Two different messages 1 s apart: the first timer leaves the second alone.
    sheet.say(QStringLiteral("Named Dee Lane"));
    testing::letTimersRun(std::chrono::milliseconds(1000));
    sheet.say(QStringLiteral("Named Bo Lind"));
    testing::letTimersRun(std::chrono::milliseconds(3200));
    EXPECT_EQ(sheet.status(), QStringLiteral("Named Bo Lind"));
    // The second text then goes by its own timer. Waiting for that also leaves the status empty
    // for the next half, with no earlier timer still to come.
    waitFor([&] { return !sheet.status(); });
    // The same message twice: the first timer clears it.
    sheet.say(QStringLiteral("Named Dee Lane"));
    testing::letTimersRun(std::chrono::milliseconds(1000));
    sheet.say(QStringLiteral("Named Dee Lane"));
    testing::letTimersRun(std::chrono::milliseconds(3200));
    // A timer compares texts, not occasions: the second "Named Dee Lane" is only 3.2 s old here,
    // yet it is gone because the first one's timer found the same words.
    EXPECT_EQ(sheet.status(), std::nullopt);
}

TEST(NamesSheetModel, WhatTheContentAndTheButtonsShow) {
    ScreenSuggestions archive;
    HostWithNames setup(archive.fixture.root());
    // The archive is not read in advance here, so the model starts with nothing held and its
    // content is loading. The focus key is Bo's.
    NamesSheetModel sheet(*setup.host, std::string("14155550102"));
    EXPECT_EQ(sheet.content(), NamesSheetModel::Content::loading);
    sheet.shown(true);
    // Opening with finding requested shows the panel at once.
    EXPECT_TRUE(sheet.showStartPanel());
    EXPECT_TRUE(sheet.showsPanel());
    waitFor([&] { return setup.names().isLoaded(); });
    EXPECT_EQ(sheet.subtitle(), "3 numbers have a suggested name. None is used until you accept it.");
    // The header's find button and the panel take turns: the button is hidden while the start
    // panel is up and comes back when it is put away, so there are never two ways to start side by
    // side.
    EXPECT_FALSE(sheet.showsFindButton());
    sheet.setShowStartPanel(false);
    EXPECT_TRUE(sheet.showsFindButton());
    EXPECT_FALSE(sheet.showsPanel());

    // A failed read replaces the list, even with groups held; Try Again reads again.
    dropRejections(archive.fixture);
    // Dropping the table changes nothing about the groups already in memory. The failure is met
    // only by reading once more, which is what this call asks for.
    sheet.load(true);
    waitFor([&] { return setup.names().loadError().has_value(); });
    EXPECT_EQ(sheet.content(), NamesSheetModel::Content::failed);
    // Only the fixed beginning is compared, since the words inside the brackets are the reason the
    // failed read gave.
    EXPECT_TRUE(setup.names().loadError()->starts_with("The suggested names could not be read ("));

    // With no groups the offer to find names moves into the empty content: showsEmptyFindButton is
    // true and the header's showsFindButton is false, so again only one of the two is shown.
    HostWithNames empty(std::nullopt);
    NamesSheetModel nothing(*empty.host, std::nullopt);
    empty.names().load(*empty.host, false);
    EXPECT_EQ(nothing.subtitle(), "Suggested names for numbers and addresses that have none.");
    EXPECT_TRUE(nothing.showsEmptyFindButton());
    EXPECT_FALSE(nothing.showsFindButton());
    EXPECT_EQ(nothing.emptyDescription(),
              "Find Names looks for the names of numbers and addresses in your archive that have none: in your "
              "contacts, in cards people sent you and in the messages themselves.");
}

// ---------------------------------------------------------------------------------------------
// The find-names panel.

EnrichmentPlan localPlan() {
    // No source here asks anything outside this computer and nothing is unavailable, so the panel
    // can start with it once an archive is open. Tests about the run's faces use it as a plain
    // background.
    EnrichmentPlan plan;
    plan.sources = {ContactSourceID::addressBook, ContactSourceID::vCard, ContactSourceID::messageText};
    return plan;
}

// Each field brings out one part of the start face: the language model at another host gives the
// list of what leaves, applyExact adds the sentence about names used without asking, and the
// unavailable entry gives a reason in place of a source.
EnrichmentPlan networkPlan() {
    EnrichmentPlan plan;
    plan.sources = {ContactSourceID::addressBook, ContactSourceID::messageText, ContactSourceID::llm};
    plan.llm = enrichment::LLMConfiguration("https://models.example.com/v1", "llama3", std::nullopt, 30);
    plan.applyExact = true;
    plan.unavailable = {{ContactSourceID::m365Mail, EnrichmentPlan::signInFirstReason(ContactSourceID::m365Mail)}};
    return plan;
}

// The language model at a loopback address, beside the places that read this computer, and
// with the Microsoft 365 contacts too.
EnrichmentPlan loopbackPlan(bool withMicrosoft365) {
    EnrichmentPlan plan;
    plan.sources = {ContactSourceID::addressBook, ContactSourceID::messageText, ContactSourceID::llm};
    // The contacts go in right after the address book, so the order becomes address book,
    // Microsoft 365 contacts, messages, model. Inserting at begin() + 1 relies on the list above
    // not being empty.
    if (withMicrosoft365) plan.sources.insert(plan.sources.begin() + 1, ContactSourceID::m365Contacts);
    // The 30 is the number of messages the panel's line gives: "up to the last 30 messages of each
    // conversation looked up".
    plan.llm = enrichment::LLMConfiguration("http://127.0.0.1:8000/v1", "llama3", std::nullopt, 30);
    return plan;
}

EnrichmentPlan offPlan() {
    // Only the switch differs from a default plan. The panel then shows where to turn it on and
    // keeps Start off, whatever the archive.
    EnrichmentPlan plan;
    plan.isEnabled = false;
    return plan;
}

EnrichmentPlan unavailablePlan() {
    // This plan stays enabled but names no source, only reasons, so Start is off here because
    // there is nowhere to look and not because matching is off.
    EnrichmentPlan plan;
    plan.unavailable = {{ContactSourceID::m365Contacts, EnrichmentPlan::notSetUpReason(ContactSourceID::m365Contacts)},
                        {ContactSourceID::m365Mail, EnrichmentPlan::notSetUpReason(ContactSourceID::m365Mail)},
                        {ContactSourceID::llm, EnrichmentPlan::fillInModelReason()}};
    return plan;
}

TEST(FindNamesPanel, TheStartFaceTellsThePlacesAndWhatLeaves) {
    ScreenSuggestions archive;
    HostWithNames setup(archive.fixture.root());
    // One panel goes through all the plans, so each setPlan must also take away what the plan
    // before it showed. The archive is open, so in this part Start follows the plan alone.
    FindNamesPanel panel(*setup.host, offPlan(), {});
    EXPECT_EQ(panel.face(), FindNamesPanel::Face::start);
    EXPECT_EQ(panel.startTexts(),
              (QStringList{"Matching numbers to names is off. Turn it on in Settings, Names.",
                           "Nothing leaves this computer. Every place above is read on this computer."}));
    EXPECT_FALSE(panel.startButton()->isEnabled());

    panel.setPlan(unavailablePlan());
    // The reasons are the second to fourth texts, in the order in which the plan lists them.
    EXPECT_EQ(panel.startTexts().mid(1, 3),
              (QStringList{"This build has no Microsoft 365 sign-in, so Microsoft 365 contacts cannot be used; use a "
                           "build made with a Microsoft 365 registration.",
                           "This build has no Microsoft 365 sign-in, so Microsoft 365 mail cannot be used; use a "
                           "build made with a Microsoft 365 registration.",
                           "Fill in the language model's address and model name (Settings \u203A Names) to use it."}));
    EXPECT_FALSE(panel.startButton()->isEnabled());

    panel.setPlan(localPlan());
    EXPECT_EQ(panel.startTexts().last(), "Nothing leaves this computer. Every place above is read on this computer.");
    // The local plan leaves applyExact off. The sentence has to be missing here for its presence
    // under the network plan to mean anything.
    EXPECT_FALSE(panel.startTexts().join('\n').contains("exact address book match"));
    EXPECT_TRUE(panel.startButton()->isEnabled());

    panel.setPlan(networkPlan());
    const QStringList texts = panel.startTexts();
    EXPECT_TRUE(texts.contains("What leaves this computer"));
    EXPECT_TRUE(texts.contains("Everything else stays on this computer."));
    EXPECT_TRUE(texts.contains("When an exact address book match has nothing disagreeing with it, Cobaltmere uses "
                               "that name without asking, as set in Settings, Names."));
    // Every text of the fullest start face is searched for words that fit only the Mac, so wording
    // carried over from there would be caught.
    for (const QString& text : texts)
        for (const QString& word : macOnlyWords()) EXPECT_FALSE(text.contains(word)) << text.toStdString();

    // Start does nothing without an open archive, and says so by being off.
    HostWithNames closed(std::nullopt);
    FindNamesPanel closedPanel(*closed.host, localPlan(), {});
    EXPECT_FALSE(closedPanel.startButton()->isEnabled());
    // The call goes past the disabled button, so this checks the guard inside start() itself:
    // without an archive the run stays idle.
    closedPanel.start();
    EXPECT_EQ(closed.names().run().kind(), RunState::Kind::idle);
}

// A model at a loopback address is asked, but nothing it is sent leaves this computer: it is
// listed as staying here, never under what leaves.
TEST(FindNamesPanel, AModelOnThisComputerIsListedAsStayingHere) {
    // Only the wording is looked at, and the start face can be built without an open archive.
    HostWithNames setup(std::nullopt);
    const QString here = "The language model at \u2066127.0.0.1\u2069 is on this computer: up to the last 30 messages "
                         "of each conversation looked up stay here.";
    FindNamesPanel panel(*setup.host, loopbackPlan(false), {});
    QStringList texts = panel.startTexts();
    EXPECT_FALSE(texts.contains("What leaves this computer")) << texts.join('\n').toStdString();
    EXPECT_TRUE(panel.findChildren<QLabel*>(QStringLiteral("disclosureLine")).isEmpty());
    // The line about the model comes after the one that says nothing leaves, and they are the last
    // two texts. It qualifies the sentence before it, so their order matters as much as their
    // presence.
    EXPECT_EQ(texts.mid(texts.size() - 2),
              (QStringList{"Nothing leaves this computer. Every place above is read on this computer.", here}));

    panel.setPlan(loopbackPlan(true));
    texts = panel.startTexts();
    EXPECT_TRUE(texts.contains("What leaves this computer"));
    QStringList lines;
    // The lines are read by the names that assistive technology is given. Comparing whole lists
    // checks their order too, and shows that the model here has no line among them although it is
    // in the plan.
    for (const QLabel* line : panel.findChildren<QLabel*>(QStringLiteral("disclosureLine"))) lines << line->accessibleName();
    EXPECT_EQ(lines, (QStringList{"login.microsoftonline.com receives your Microsoft 365 sign-in, to get access.",
                                  "graph.microsoft.com receives a request for your contact list; no numbers are sent."}));
    EXPECT_EQ(texts.mid(texts.size() - 2), (QStringList{"Everything else stays on this computer.", here}));

    // A model elsewhere is listed as leaving, and the line of a model here goes.
    panel.setPlan(networkPlan());
    EXPECT_FALSE(panel.startTexts().contains(here));
    // The label has to be gone as soon as setPlan returns, not only hidden: nothing here lets the
    // event loop run before it is looked for.
    EXPECT_TRUE(panel.findChild<QLabel*>(QStringLiteral("modelOnThisComputer")) == nullptr);
}

// The headline's mark: a check only when every place ran to its end; a warning when any place
// did not run or finish, the stopped pass's included; the stop mark for a pass stopped early
// without a problem.
TEST(FindNamesPanel, TheResultsMarkWarnsWhenAPlaceFailed) {
    HostWithNames setup(std::nullopt);
    FindNamesPanel panel(*setup.host, localPlan(), {});
    const std::string failed = "Contact card in a message: did not finish. The card store could not be read.";
    struct Case {
        const char* name;
        bool wasCancelled;
        std::vector<std::string> problems;
        const char* symbol;
    };
    // The last case settles the order of precedence. A pass both stopped and with a problem shows
    // the warning, so a problem outranks the stop, and the stop outranks the check.
    const Case cases[] = {
        {"every place ran", false, {}, "checkmark.circle.fill"},
        {"a place failed", false, {failed}, "exclamationmark.triangle.fill"},
        {"stopped early", true, {}, "stop.circle"},
        {"stopped early after a place failed", true, {failed}, "exclamationmark.triangle.fill"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FindNamesJob::Summary summary;
        // The same for every case, so that only the stop and the problems can change the mark.
        summary.unnamed = 3;
        summary.wasCancelled = c.wasCancelled;
        summary.problems = c.problems;
        // A finished run is handed straight to the panel, with no pass behind it. As the panel is
        // reused, each mark also has to replace the one before, such as the stop mark after the
        // warning.
        panel.showRun(RunState::finished(summary), std::nullopt);
        EXPECT_EQ(panel.resultSymbol(), QString::fromUtf8(c.symbol));
    }
}

// A sign-in page the owner never finishes; the panel never asks for one.
class UnfinishedSignIn final : public enrichment::AuthorizationSessionPresenter {
public:
    std::string authorize(const std::string&, const std::string&) override {
        // It throws instead of returning an answer, so a sign-in begun by mistake would fail at
        // once and not leave the test waiting for someone.
        throw enrichment::GraphAuthError::signInCancelled();
    }
};

// What leaves this computer names the hosts the registration points at, which are where a pass
// signs in and reads mail and contacts, not the public cloud's.
TEST(FindNamesPanel, WhatLeavesNamesTheRegistrationsHosts) {
    M365Account::Parts parts;
    // The account is given its own presenter and store of secrets, so neither a real sign-in page
    // nor the owner's saved sign-in plays a part.
    parts.presenter = std::make_shared<UnfinishedSignIn>();
    parts.keyring = std::make_shared<keychain::MemorySecretStore>();
    // The address has a scheme and port 8443, while the expected line names the host alone. This
    // shows that the panel takes the host out of the address and does not print it whole.
    parts.endpoints.authority = "https://login.contoso.example:8443";
    parts.endpoints.graph = "https://graph.contoso.example";
    HostWithNames setup(std::nullopt, nullptr, 0,
                        std::make_unique<M365Account>("client", "common", std::nullopt, std::move(parts)));
    EnrichmentPlan plan;
    // The contacts come first here, but the expected lines give the sign-in, then the mail, then
    // the contacts. The panel's order is its own and does not follow the plan's. The sign-in is
    // listed once though two sources need it.
    plan.sources = {ContactSourceID::m365Contacts, ContactSourceID::m365Mail};
    FindNamesPanel panel(*setup.host, plan, {});
    QStringList lines;
    for (const QLabel* line : panel.findChildren<QLabel*>(QStringLiteral("disclosureLine"))) lines << line->accessibleName();
    EXPECT_EQ(lines, (QStringList{
                         "login.contoso.example receives your Microsoft 365 sign-in, to get access.",
                         "graph.contoso.example receives one number or email address per search, to look through your mail.",
                         "graph.contoso.example receives a request for your contact list; no numbers are sent.",
                     }));
    for (const QString& line : lines) EXPECT_FALSE(line.contains("microsoft.com")) << line.toStdString();
}

TEST(FindNamesPanel, TheRunningFaceShowsTheStepAndTheNote) {
    HostWithNames setup(std::nullopt);
    FindNamesPanel panel(*setup.host, localPlan(), {});
    // A run without progress has not reached a place yet. The headline then speaks of the archive,
    // the bar has no range and the row that holds the note is hidden, which is why the note's
    // parent is asked.
    panel.showRun(RunState::running(std::nullopt, false), std::nullopt);
    EXPECT_EQ(panel.face(), FindNamesPanel::Face::running);
    EXPECT_EQ(panel.runningHeadline()->text(), "Reading the archive");
    EXPECT_EQ(panel.progressBar()->maximum(), 0);  // indeterminate
    EXPECT_TRUE(panel.runningNote()->parentWidget()->isHidden());

    // The progress counts places already done: 2 of 7. The headline speaks of the place being
    // looked in, so it says 3 of 7, while the bar stays at 2 because only two are complete.
    panel.showRun(RunState::running(FindNamesJob::Progress{ContactSourceID::m365Mail, 2, 7}, false),
                  std::string("No progress from Microsoft 365 mail for 25 seconds. Stop works at any time, and what "
                              "the places already read found is kept."));
    EXPECT_EQ(panel.runningHeadline()->text(), "Looking in Microsoft 365 mail (3 of 7)");
    EXPECT_EQ(panel.progressBar()->maximum(), 7);
    EXPECT_EQ(panel.progressBar()->value(), 2);
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(panel.progressBar());
    ASSERT_NE(bar, nullptr);
    // The spoken value follows the headline and not the bar's number, so that someone who hears it
    // and someone who sees it are told the same step.
    EXPECT_EQ(bar->text(QAccessible::Value), "3 of 7");
    EXPECT_TRUE(panel.runningNote()->text().startsWith("No progress from Microsoft 365 mail"));
    EXPECT_TRUE(panel.stopButton()->isEnabled());

    // The same step with the stop asked for: "Stopping" replaces the place, and Stop goes off so
    // it cannot be asked twice. With no stall to tell, the note returns to the usual one for a
    // Microsoft 365 place.
    panel.showRun(RunState::running(FindNamesJob::Progress{ContactSourceID::m365Mail, 2, 7}, true), std::nullopt);
    EXPECT_EQ(panel.runningHeadline()->text(), "Stopping");
    EXPECT_FALSE(panel.stopButton()->isEnabled());
    EXPECT_EQ(panel.runningNote()->text(), "Asking Microsoft 365. This can take a few minutes for a large archive.");

    FindNamesJob::Summary summary;
    // Four digits, so the headline has to group them: 1204 becomes "1,204".
    summary.added = 1204;
    summary.unnamed = 2000;
    summary.wasCancelled = true;
    summary.problems = {"Sign in to Microsoft 365 (Settings \u203A Names) to use Microsoft 365 mail."};
    panel.showRun(RunState::finished(summary), std::nullopt);
    EXPECT_EQ(panel.face(), FindNamesPanel::Face::result);
    EXPECT_EQ(panel.resultHeadline()->text(), "Stopped early. 1,204 new suggestions from the places read.");
    EXPECT_EQ(panel.problemTexts(),
              QStringList{"Sign in to Microsoft 365 (Settings \u203A Names) to use Microsoft 365 mail."});

    // A failed run has a face of its own with the reason word for word. It differs from a finished
    // run with problems, which still tells what was found.
    panel.showRun(RunState::failed("The archive could not be opened for writing (disk I/O error)."), std::nullopt);
    EXPECT_EQ(panel.face(), FindNamesPanel::Face::failure);
    EXPECT_EQ(panel.failureMessage()->text(), "The archive could not be opened for writing (disk I/O error).");
}

// ---------------------------------------------------------------------------------------------
// The banner and the menu.

archive::ConversationSummary conversationWith(std::vector<archive::Participant> participants, bool isGroup) {
    // Whether it is a group is told apart from how many participants there are, because the banner
    // words its headline by it. The id is a filler that no test here looks at.
    archive::ConversationSummary conversation;
    conversation.id = 1;
    conversation.isGroup = isGroup;
    conversation.participants = std::move(participants);
    return conversation;
}

// The first three have no name and use the addresses that have suggestions in the fixture, so each
// leads to a group. The fourth has a name already and stands for someone the banner and the menu
// must pass over.
const archive::Participant kDee{1, "+14155550101", "SMS", std::nullopt};
const archive::Participant kBo{2, "+14155550102", "SMS", std::nullopt};
const archive::Participant kAnn{3, "ann@example.com", "iMessage", std::nullopt};
const archive::Participant kNamed{4, "+14155550199", "SMS", std::string("Eve")};

// What the banner reaches besides the host.
struct BannerServices {
    // Members are built in the order they are declared, and the navigation is made with the
    // settings, so the settings have to come first.
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    ToastCenter toasts;
};

TEST(SuggestedNameBanner, HeadlinesAndButtonsFollowTheConversation) {
    ScreenSuggestions archive;
    HostWithNames setup(archive.fixture.root());
    setup.loadNow();
    BannerServices services;
    NavigationModel& navigation = services.navigation;
    ToastCenter& toasts = services.toasts;
    SuggestedNameBanner banner(*setup.host, navigation, toasts);

    // The only person here is named already, so there is nothing to suggest and the banner takes
    // no room.
    banner.setConversation(conversationWith({kNamed}, false));
    EXPECT_TRUE(banner.isHidden());

    // Four people, one of them named, gives 3 in the headline. The detail below it describes the
    // first one, Dee, since several groups cannot share one source and confidence.
    banner.setConversation(conversationWith({kNamed, kDee, kBo, kAnn}, true));
    EXPECT_FALSE(banner.isHidden());
    EXPECT_EQ(banner.headline()->text(), "3 people here have a suggested name");
    EXPECT_EQ(banner.detail()->text(), "From Backup contacts, high confidence.");
    EXPECT_TRUE(banner.acceptButton()->isHidden());
    // Review sends the first suggested person's key and the request to show the sheet through the
    // navigation model. No presenter exists in this test, so both can be read from it as they were
    // left.
    banner.reviewButton()->click();
    EXPECT_EQ(navigation.namesSheetFocusKey(), "14155550101");
    EXPECT_TRUE(navigation.isNamesSheetShown());

    banner.setConversation(conversationWith({kBo}, false));
    EXPECT_EQ(banner.headline()->text(), "Suggested name: \u2066Bo Lind\u2069");
    EXPECT_EQ(banner.detail()->text(), "From Message text, Language model, medium confidence. Also suggested: \u2066Robert Lind\u2069.");
    // Accept is hidden because another name was suggested for the number. One press must not
    // choose between Bo Lind and Robert Lind; that is left to the sheet.
    EXPECT_TRUE(banner.acceptButton()->isHidden());

    // The named participant does not count, so one suggestion is left and Accept is offered. In a
    // group the headline adds the number, as the name alone would not say who is meant; in the
    // conversation with Bo it does not.
    banner.setConversation(conversationWith({kNamed, kDee}, true));
    EXPECT_EQ(banner.headline()->text(), "Suggested name for \u2066(415) 555-0101\u2069: \u2066Dee Lane\u2069");
    EXPECT_FALSE(banner.acceptButton()->isHidden());
    banner.acceptButton()->click();
    // The write ends later. The toast says that the name is stored, and the banner goes once the
    // names no longer hold a suggestion for Dee, which is waited for separately below.
    waitFor([&] { return toasts.current().has_value(); });
    EXPECT_EQ(toasts.current()->text, "Named \u2066Dee Lane\u2069");
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::success);
    waitFor([&] { return banner.isHidden(); });
}

// A transcript read to its newest message stays at it when the banner comes above it and when it
// goes, instead of keeping its top row and losing its bottom under the window's edge.
TEST(SuggestedNameBanner, ATranscriptAtItsNewestMessageStaysThereAsTheBannerComesAndGoes) {
    // The steps are: settle at the newest message, let the banner come, then let it go. Each time
    // the last row must end at the same distance from the bottom of the list, whatever height the
    // list was left with.
    FixtureArchive fixture;
    const auto dee = fixture.addHandle({.address = "+14155550101", .normalized = "14155550101"});
    fixture.addSuggestion({.normalizedValue = "14155550101", .displayName = "Dee Lane", .source = "text",
                           .evidence = "“Hi, this is Dee Lane”", .confidence = 0.7});
    const auto chat = fixture.addChat({.guid = "iMessage;-;+14155550101", .chatIdentifier = "+14155550101",
                                       .handleIDs = {dee}});
    std::int64_t newest = 0;
    // Sixty messages a minute apart, every third one sent by the owner, are meant to be more than
    // the window can show. The variable is overwritten on each turn and so ends with the id of the
    // last message.
    for (int at = 0; at < 60; ++at)
        newest = fixture.addMessage({.guid = "m" + std::to_string(at), .chatID = chat, .senderHandleID = dee,
                                     .isFromMe = at % 3 == 0, .date = 1'700'000'000.0 + at * 60,
                                     .text = u"A message long enough to take a line of its own"});
    fixture.rebuildStats();
    // The names are read when the test says, after the transcript has settled at its newest message.
    ManualReadExecutor nameReads;
    HostWithNames setup(fixture.root(), &nameReads);
    BannerServices services;
    CommandRouter router(services.navigation, false);
    RecordingDesktopLinks links;
    // The last service answers a fixed date, 50,000 s after the first message and 46,460 s after
    // the newest, so the result does not hang on the day the test runs.
    ConversationsSectionView section(ConversationScreenServices{*setup.host, services.navigation, router,
                                                                services.toasts, services.settings, links, nullptr,
                                                                [] { return archive::archiveDate(1'700'050'000); }});
    section.resize(1000, 600);
    section.show();
    // Choosing the chat in the navigation model is what makes the section build the transcript.
    // Nothing in the test creates it directly.
    services.navigation.setSelectedChatID(chat);
    TranscriptMessageList* list = nullptr;
    // The list is looked up anew on each try, because the section's detail is not a transcript
    // screen at first. The wait ends only when the list has taken its first position, since any
    // earlier measurement would mean nothing.
    waitFor([&] {
        auto* screen = qobject_cast<TranscriptScreen*>(section.detail());
        list = screen ? screen->list() : nullptr;
        return list && list->hasPositioned();
    });
    // QRect::bottom() is the last row of pixels inside, one less than the edge: a row at 500 with
    // height 40 gives 539, and its edge is 540. The edge must meet the viewport's height less the
    // padding below the last row. A row that is not laid out counts as a failure.
    const auto newestRowEndsAtTheBottom = [&] {
        const auto rect = list->viewportRect(messageRowID(newest));
        return rect && rect->bottom() + 1 == list->viewport()->height() - TranscriptMessageList::bottomPadding;
    };
    // The list must really scroll. If every message fitted in the window, a change of height would
    // not put the newest row at risk and the test would prove nothing.
    ASSERT_GT(list->verticalScrollBar()->maximum(), 0);
    ASSERT_TRUE(newestRowEndsAtTheBottom());
    ASSERT_TRUE(section.banner()->isHidden());

    const int before = list->viewport()->height();
    // The reads are run on every try and not once, because a read may be queued after the wait has
    // begun.
    waitFor([&] {
        nameReads.runAll();
        return section.banner()->isVisible();
    });
    // Layout work still waiting in the event queue is done before anything is measured. The list
    // is then shorter than before, as the banner took its height from it.
    testing::deliverPosted();
    EXPECT_LT(list->viewport()->height(), before);
    EXPECT_TRUE(newestRowEndsAtTheBottom());

    // This was the only suggestion in the archive, so rejecting it leaves the banner nothing to
    // show. The height must then return exactly to what it was, and the newest row with it.
    setup.names().reject(setup.names().groups().front(), *setup.host);
    waitFor([&] {
        nameReads.runAll();
        return section.banner()->isHidden();
    });
    testing::deliverPosted();
    EXPECT_EQ(list->viewport()->height(), before);
    EXPECT_TRUE(newestRowEndsAtTheBottom());
}

TEST(SuggestedNameMenu, OneSubmenuPerSuggestedPerson) {
    ScreenSuggestions archive;
    HostWithNames setup(archive.fixture.root());
    setup.loadNow();
    std::vector<std::string> accepted, reviewed;
    const auto accept = [&](const Group& group) { accepted.push_back(group.name); };
    const auto review = [&](const Group& group) { reviewed.push_back(group.handleKey); };

    QMenu none;
    // With nobody to suggest, nothing is added at all, not even a separator, which would otherwise
    // be left hanging at the end of the menu.
    addSuggestedNameItems(none, conversationWith({kNamed}, false), setup.names(), accept, review);
    EXPECT_TRUE(none.actions().isEmpty());

    QMenu menu;
    addSuggestedNameItems(menu, conversationWith({kDee, kBo}, true), setup.names(), accept, review);
    const auto items = menu.actions();
    // A separator and one submenu for each of the two people make three. Each submenu's title
    // gives a single source in brackets, so Bo's says "Message text" though the language model
    // agreed.
    ASSERT_EQ(items.size(), 3);
    EXPECT_TRUE(items[0]->isSeparator());
    EXPECT_EQ(items[1]->text(), "Suggested Name: \u2066Dee Lane\u2069 (Backup contacts)");
    EXPECT_EQ(items[2]->text(), "Suggested Name: \u2066Bo Lind\u2069 (Message text)");
    const auto dee = items[1]->menu()->actions();
    ASSERT_EQ(dee.size(), 2);
    EXPECT_EQ(dee[0]->text(), "Accept \u2066Dee Lane\u2069 for \u2066(415) 555-0101\u2069");
    EXPECT_EQ(dee[1]->text(), "Review Suggested Names\u2026");
    // Triggering runs the function handed in, with the group the item was built for. The two lists
    // below thus show both that the right function was called and that it was given the right
    // person.
    dee[0]->trigger();
    // A conflicted suggestion offers only the review.
    const auto bo = items[2]->menu()->actions();
    ASSERT_EQ(bo.size(), 1);
    bo[0]->trigger();
    EXPECT_EQ(accepted, std::vector<std::string>{"Dee Lane"});
    EXPECT_EQ(reviewed, std::vector<std::string>{"14155550102"});
}

// ---------------------------------------------------------------------------------------------
// The presenter and the Find Names… command.

TEST(NamesSheetPresenter, FindNamesOpensTheSheetOnlyWithAnOpenArchive) {
    // The host starts without an archive and is given this one later, so the command can be seen
    // off first and then on.
    ScreenSuggestions archive(true);
    HostWithNames setup(std::nullopt);
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router{navigation, false};
    QWidget window;
    NamesSheetPresenter presenter({*setup.host, navigation, router, settings, {}}, &window);
    window.show();
    // The command is registered some time after the window is shown. Waiting for it means that the
    // next check finds it off for want of an archive and not because it does not exist yet.
    waitFor([&] { return presenter.findNamesCommand().isRegistered(); });
    EXPECT_FALSE(router.canPerform(AppCommand::findNames));

    // The archive opens in its own time, and the command turns on by itself once it is open.
    setup.host->configure(archive.fixture.root(), false, {});
    waitFor([&] { return router.canPerform(AppCommand::findNames); });
    // A key left over from elsewhere. The command opens the sheet with no one in particular in
    // mind, so it has to clear the key, and the sheet's model must not have it.
    navigation.setNamesSheetFocusKey(std::string("14155550102"));
    router.perform(AppCommand::findNames);
    EXPECT_TRUE(navigation.isNamesSheetShown());
    ASSERT_NE(presenter.sheet(), nullptr);
    EXPECT_EQ(presenter.sheet()->model().focusKey(), std::nullopt);
    // Modal to its window: the sheet blocks the archive window behind it and no other window.
    EXPECT_EQ(presenter.sheet()->windowModality(), Qt::WindowModal);
    EXPECT_GE(presenter.sheet()->minimumWidth(), 660);
    EXPECT_GE(presenter.sheet()->minimumHeight(), 540);
    // Closing goes back through the navigation model. If its flag stayed true, the next request to
    // show the sheet would be no change and nothing would open.
    presenter.sheet()->doneButton()->click();
    EXPECT_FALSE(navigation.isNamesSheetShown());

    // Opened from elsewhere with a focus and finding asked for: the key holds while it is open,
    // goes when it closes, and the request for finding is taken once.
    navigation.setNamesSheetOpensFinding(true);
    navigation.setNamesSheetFocusKey(std::string("14155550102"));
    navigation.setNamesSheetShown(true);
    ASSERT_NE(presenter.sheet(), nullptr);
    EXPECT_EQ(presenter.sheet()->model().focusKey(), "14155550102");
    EXPECT_TRUE(presenter.sheet()->model().showStartPanel());
    // The request for finding is used up by this opening, so the next one does not start with the
    // panel unless it is asked for again.
    EXPECT_FALSE(navigation.namesSheetOpensFinding());
    // The other way out beside the Done button has to leave the navigation model in the same
    // state, with the key cleared as well.
    presenter.sheet()->reject();
    EXPECT_FALSE(navigation.isNamesSheetShown());
    EXPECT_EQ(navigation.namesSheetFocusKey(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Renderings, light and dark.

TEST(NamesRenderings, ThePanelInEveryState) {
    ScreenSuggestions archive;
    HostWithNames setup(archive.fixture.root());
    // The counts are chosen for the words they call for: 1 for the singular, 1204 for grouped
    // digits, and an empty summary in the table for zero.
    FindNamesJob::Summary one;
    one.added = 1;
    one.unnamed = 4;
    one.skipped = 1;
    FindNamesJob::Summary many;
    many.added = 1204;
    many.unnamed = 2310;
    many.skipped = 12;
    many.applied = 40;
    many.problems = {"Sign in to Microsoft 365 (Settings \u203A Names) to use Microsoft 365 mail.",
                     "The contacts folder could not be read; check that it is still there and look again."};
    FindNamesJob::Summary failedPlace;
    failedPlace.unnamed = 4;
    failedPlace.problems = {"Contacts folder: did not finish. The folder could not be read."};
    // The copy keeps the large counts, and clearing the problems leaves only the stop. With them
    // the picture would show the warning mark instead.
    FindNamesJob::Summary early = many;
    early.wasCancelled = true;
    early.problems.clear();
    const std::string stall = "No progress from Microsoft 365 mail for 25 seconds. Stop works at any time, and what "
                              "the places already read found is kept.";
    struct Shot {
        const char* name;
        EnrichmentPlan plan;
        RunState run;
        std::optional<std::string> stall;
    };
    const FindNamesJob::Progress step{ContactSourceID::messageText, 1, 5};
    // While the run is idle the face depends on the plan, so those entries vary the plan. All the
    // others keep the local plan and vary the run. Only one has a stall text.
    const Shot shots[] = {
        {"names-panel-off", offPlan(), RunState::idle(), std::nullopt},
        {"names-panel-unavailable", unavailablePlan(), RunState::idle(), std::nullopt},
        {"names-panel-local", localPlan(), RunState::idle(), std::nullopt},
        {"names-panel-disclosures", networkPlan(), RunState::idle(), std::nullopt},
        {"names-panel-model-here", loopbackPlan(false), RunState::idle(), std::nullopt},
        {"names-panel-model-here-and-microsoft", loopbackPlan(true), RunState::idle(), std::nullopt},
        {"names-panel-running", localPlan(), RunState::running(step, false), std::nullopt},
        {"names-panel-reading", localPlan(), RunState::running(std::nullopt, false), std::nullopt},
        {"names-panel-stall", localPlan(),
         RunState::running(FindNamesJob::Progress{ContactSourceID::m365Mail, 3, 5}, false), stall},
        {"names-panel-stopping", localPlan(), RunState::running(step, true), std::nullopt},
        {"names-panel-result-0", localPlan(), RunState::finished({}), std::nullopt},
        {"names-panel-result-1", localPlan(), RunState::finished(one), std::nullopt},
        {"names-panel-result-1204", localPlan(), RunState::finished(many), std::nullopt},
        {"names-panel-result-place-failed", localPlan(), RunState::finished(failedPlace), std::nullopt},
        {"names-panel-stopped-early", localPlan(), RunState::finished(early), std::nullopt},
        {"names-panel-failure", localPlan(),
         RunState::failed("The archive could not be opened for writing (database disk image is malformed)."),
         std::nullopt},
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        // A new panel for each picture, so nothing from the state before can show in it.
        FindNamesPanel panel(*setup.host, shot.plan, {});
        panel.showRun(shot.run, shot.stall);
        // The width is set first because the texts wrap and the height follows from it; the 10 is
        // only a start. A widget whose height does not depend on its width answers -1, and then
        // its size hint is used.
        panel.resize(612, 10);
        const int height = panel.heightForWidth(612) > 0 ? panel.heightForWidth(612) : panel.sizeHint().height();
        const auto images = testing::writeSnapshots(panel, QSize(612, height), shot.name);
        // More than four colours shows that something was drawn and not a blank area. How it looks
        // is for a person to judge from the pictures, so no finer comparison is made.
        EXPECT_GT(testing::distinctColours(images.light), 4u);
        EXPECT_GT(testing::distinctColours(images.dark), 4u);
    }
}

// The order of the members matters: the host opens the archive above it, and the sheet is made
// from the host and the settings. The sheet is last and so is destroyed first, while everything it
// refers to still exists.
struct SheetStage {
    ScreenSuggestions archive;
    HostWithNames setup{archive.fixture.root()};
    SettingsStore settings{std::filesystem::path()};
    std::unique_ptr<NamesSheet> sheet;

    // The names are read before the sheet is built, so most tests start with the three rows in
    // place. Passing false for load gives a sheet that is still waiting for its first read.
    explicit SheetStage(std::optional<std::string> focusKey = std::nullopt, bool load = true) {
        if (load) setup.loadNow();
        sheet = std::make_unique<NamesSheet>(NamesSheet::Services{*setup.host, settings, {}, [] { return true; }},
                                             std::move(focusKey));
        sheet->resize(720, 640);
    }
    void shoot(const std::string& name) {
        // The sheet has to be shown and its waiting layout done before it is pictured, or the
        // picture could catch it at sizes it does not keep.
        sheet->show();
        testing::deliverPosted();
        const auto images = testing::writeSnapshots(*sheet, QSize(720, 640), name);
        EXPECT_GT(testing::distinctColours(images.light), 4u);
    }
};

// The painted Accept and Reject answer a click of the mouse on the list, press and release, as
// a person gives it, down to the last row.
TEST(NamesSheet, APaintedButtonActsOnAClickOfItsRow) {
    SheetStage stage;
    stage.sheet->show();
    testing::deliverPosted();
    QListView* list = stage.sheet->list();
    NameSuggestionListModel* rows = stage.sheet->listModel();
    // The row is looked for by name on each click, since rows move up after a decision and a
    // remembered number would hit someone else. The button's place comes from the same layout code
    // the row is painted by, fed with the row's rectangle as it is now.
    const auto click = [&](const std::string& name, NameSuggestionRowLayout::Button button) {
        for (int row = 0; row < rows->rowCount(); ++row) {
            if (rows->group(row).name != name) continue;
            const auto layout = NameSuggestionRowLayout::make(rows->group(row), list->visualRect(rows->index(row, 0)),
                                                              list->font(), false);
            const QRect area = button == NameSuggestionRowLayout::Button::accept ? layout.accept : layout.reject;
            QTest::mouseMove(list->viewport(), area.center());
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, area.center());
            return;
        }
        // FAIL returns from this lambda only. The test goes on to wait for an outcome that cannot
        // come.
        FAIL() << "no row " << name;
    };
    const auto says = [&](const QString& text) {
        waitFor([&] { return stage.sheet->model().status() == text; });
        // Paints and layouts of the list that were waiting run against the new rows.
        stage.sheet->repaint();
        testing::deliverPosted();
    };
    click("Dee Lane", NameSuggestionRowLayout::Button::accept);
    says(QString::fromUtf8("Named \u2066Dee Lane\u2069"));
    click("Ann Berg", NameSuggestionRowLayout::Button::reject);
    says(QString::fromUtf8("\u2066Ann Berg\u2069 will not be suggested for \u2066ann@example.com\u2069 again"));
    // Bo's group is conflicted, but here its Accept works, unlike in the banner: the row shows
    // both names, so the choice is made with the other one in sight. It is the last row left, and
    // accepting it empties the list.
    click("Bo Lind", NameSuggestionRowLayout::Button::accept);
    says(QString::fromUtf8("Named \u2066Bo Lind\u2069"));
    EXPECT_TRUE(stage.setup.names().groups().empty());
}

// The place label's help on a row says where its suggestion was looked up, as stored with it:
// a model asked outside this computer is not said to be here once Settings points at this
// computer, nor the other way round.
TEST(NamesSheet, APlaceLabelKeepsWhereItsSuggestionWasLookedUp) {
    FixtureArchive fixture;
    fixture.addHandle({.address = "+14155550101", .normalized = "14155550101"});
    fixture.addHandle({.address = "+14155550102", .normalized = "14155550102"});
    // The two suggestions differ only in where the evidence says the model was, outside this
    // computer or at its own loopback address. Nothing else in them could make the two labels
    // differ.
    fixture.addSuggestion({.normalizedValue = "14155550101", .displayName = "Ann Berg", .source = "llm",
                           .evidence = "Model fake-model at 192.0.2.2: Signs as Ann.", .confidence = 0.2});
    fixture.addSuggestion({.normalizedValue = "14155550102", .displayName = "Bo Lind", .source = "llm",
                           .evidence = "Model fake-model at 127.0.0.1: Signs as Bo.", .confidence = 0.2});
    HostWithNames setup{fixture.root()};
    setup.loadNow();
    // The expected texts are fixed before the loop and are the same for both settings. A label
    // that followed the settings would be right for one row and wrong for the other on each turn.
    const std::map<std::string, QString> expected{
        {"Ann Berg", QStringLiteral("Language model. Looked up outside this computer.")},
        {"Bo Lind", QStringLiteral("Language model. Looked up on this computer.")}};
    for (const char* configured : {"http://127.0.0.1:11434/v1", "http://192.0.2.2:11434/v1"}) {
        SCOPED_TRACE(configured);
        SettingsStore settings{std::filesystem::path()};
        settings.set(EnrichmentSettings::kLLMURLKey, configured);
        settings.set(EnrichmentSettings::kLLMModelKey, "fake-model");
        // A new sheet is made on each turn, after the settings are filled in, so it has seen the
        // configured address from its start.
        NamesSheet sheet(NamesSheet::Services{*setup.host, settings, {}, [] { return true; }}, std::nullopt);
        sheet.resize(720, 640);
        sheet.show();
        testing::deliverPosted();
        QListView* list = sheet.list();
        NameSuggestionListModel* rows = sheet.listModel();
        ASSERT_EQ(rows->rowCount(), 2);
        for (int row = 0; row < rows->rowCount(); ++row) {
            const Group& group = rows->group(row);
            const auto layout = NameSuggestionRowLayout::make(group, list->visualRect(rows->index(row, 0)), list->font(), false);
            ASSERT_FALSE(layout.chips.empty());
            const QPoint at = layout.chips.front().center();
            // The help is asked for directly with an event and not by resting the pointer, so no
            // delay has to be waited out. The event needs the point twice, in the viewport's
            // coordinates and in the screen's.
            QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
            QApplication::sendEvent(list->viewport(), &help);
            // The text is compared in its escaped form because a tool tip may be read as rich
            // text, where a stored name or evidence with markup in it would otherwise be taken for
            // formatting.
            EXPECT_EQ(QToolTip::text(), expected.at(group.name).toHtmlEscaped()) << group.name;
            QToolTip::hideText();
        }
    }
}

// While a move holds the archive's writes, the row whose Accept was pressed, and only that row,
// says its name is saved when the move ends; once the move lets writes go, the name is written
// and the row goes.
TEST(NamesSheet, TheRowPressedDuringAMoveSaysItsNameWaitsForTheMove) {
    SheetStage stage;
    stage.sheet->show();
    testing::deliverPosted();
    QListView* list = stage.sheet->list();
    NameSuggestionListModel* rows = stage.sheet->listModel();
    ASSERT_GE(rows->rowCount(), 2);
    // The second row is pressed; the first is under the pointer afterwards, as the owner moves on.
    const int pressed = 1;
    // The key and the name are copied now, as the row will be gone by the time the outcome is
    // checked.
    const std::string pressedKey = rows->group(pressed).handleKey;
    const std::string pressedName = rows->group(pressed).name;
    // While this object lives, writes to this archive wait. The check after it makes sure that the
    // host sees the hold, without which the name would be written at once and the row would never
    // wait.
    auto hold = ArchiveWriteGate::shared().hold(stage.archive.fixture.root());
    ASSERT_TRUE(stage.setup.host->writesWaitForMove());

    const auto layout = NameSuggestionRowLayout::make(rows->group(pressed), list->visualRect(rows->index(pressed, 0)),
                                                      list->font(), false);
    QTest::mouseMove(list->viewport(), layout.accept.center());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, layout.accept.center());
    // The pointer goes to the first row, so that the row under it and the row that was pressed are
    // different. If the waiting text followed the pointer, it would now be on the wrong one.
    QTest::mouseMove(list->viewport(), list->visualRect(rows->index(0, 0)).center());
    testing::deliverPosted();
    EXPECT_EQ(stage.sheet->model().pendingKey(), pressedKey);
    EXPECT_TRUE(stage.sheet->model().pendingWaitsForMove());
    EXPECT_EQ(NamesSheetModel::pendingText(true).toStdString(), "Saved when the move ends");
    // A picture to look at: the pressed row's words stand where its buttons were.
    stage.shoot("names-sheet-row-waits-for-move");
    for (auto* actions : list->findChildren<NameSuggestionActions*>()) {
        // Each row's buttons must be visible exactly when the row is not the pressed one. The
        // first row proves that a waiting write does not take away the buttons of others.
        for (auto* button : actions->findChildren<QPushButton*>()) {
            EXPECT_EQ(button->isVisible(), actions->group().handleKey != pressedKey) << button->text().toStdString();
        }
    }
    // A write that waits for the move counts as being written, so the model reports itself busy
    // the whole time and not only once the file is touched.
    EXPECT_TRUE(stage.setup.names().isWriting());

    // The gate is let go first and the host is told afterwards. Only then does the waiting name
    // get written, and the outcome reads as for any other accept.
    hold.reset();
    stage.setup.host->heldWritesGo();
    waitFor([&] {
        return stage.sheet->model().status() == QString::fromUtf8("Named \u2066" + pressedName + "\u2069");
    });
    EXPECT_FALSE(stage.sheet->model().pendingKey());
}

// The keyboard reaches the current row's buttons, and assistive technology sees them as buttons:
// Tab from the list, Space or Return presses them. After a decision the focus waits on the list,
// on the row that moved up, so the next Tab reaches its buttons.
TEST(NamesSheet, TheKeyboardReachesARowsButtons) {
    SheetStage stage;
    stage.sheet->show();
    // Qt has a focus widget only in an active window, and no one clicks on this one to activate
    // it.
    QApplication::setActiveWindow(stage.sheet.get());
    testing::deliverPosted();
    QListView* list = stage.sheet->list();
    NameSuggestionListModel* rows = stage.sheet->listModel();
    NamesSheetModel& sheet = stage.sheet->model();
    // The key goes to whatever has the focus at that moment, looked up for each press, so the test
    // follows the focus as a person at the keyboard would.
    const auto press = [](Qt::Key key) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClick(focus, key);
        testing::deliverPosted();
    };
    // What assistive technology says of the focused control.
    const auto focusedButton = []() -> std::string {
        // Something other than a button gives a text of its own and not an empty one, so a failed
        // comparison tells at once that the focus was elsewhere. A button must also have a
        // description, since "Accept" alone does not say whose name is accepted.
        auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
        if (!button) return "(not a button)";
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(button);
        EXPECT_EQ(spoken->role(), QAccessible::Button);
        EXPECT_FALSE(spoken->text(QAccessible::Description).isEmpty());
        return spoken->text(QAccessible::Name).toStdString();
    };
    // The lambda returns a copy of the group, so it can still be compared after the decision has
    // taken its row out of the list.
    const auto currentGroup = [&] { return rows->group(list->currentIndex().row()); };

    // Arriving by Tab has to give the list a current row by itself; without one the next Tab would
    // have no buttons to reach.
    list->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(list->currentIndex().isValid());
    EXPECT_FALSE(list->currentIndex().data(Qt::AccessibleDescriptionRole).toString().isEmpty());
    press(Qt::Key_Down);
    ASSERT_EQ(list->currentIndex().row(), 1);
    const Group second = currentGroup();

    press(Qt::Key_Tab);
    ASSERT_EQ(focusedButton(), "Accept");
    press(Qt::Key_Space);
    waitFor([&] { return sheet.status() == QString::fromUtf8("Named \u2066" + second.name + "\u2069"); });
    // The pressed button went with its row. The focus comes back to the list, and row 1 is now the
    // group that was in row 2 before, as three rows have become two.
    EXPECT_EQ(QApplication::focusWidget(), list);
    ASSERT_EQ(list->currentIndex().row(), 1);

    const Group next = currentGroup();
    // The buttons come in the order Accept, Edit…, Reject, so from the list one Tab reaches the
    // first, two the second and three the third.
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    ASSERT_EQ(focusedButton(), "Edit\u2026");
    press(Qt::Key_Return);
    EXPECT_EQ(sheet.editingKey(), next.handleKey);
    ASSERT_NE(stage.sheet->editor(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), static_cast<NameSuggestionEditor*>(stage.sheet->editor())->field());
    // Escape ends the edit alone. It must not go on to the sheet, which would close on it; the
    // last check of the test makes sure the sheet is still there.
    press(Qt::Key_Escape);
    EXPECT_EQ(sheet.editingKey(), std::nullopt);
    EXPECT_EQ(QApplication::focusWidget(), list);

    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    ASSERT_EQ(focusedButton(), "Reject");
    press(Qt::Key_Space);
    waitFor([&] { return sheet.status() == NamesText::rejectedMessage(next); });
    // Two of the three groups are decided, one accepted and one rejected.
    EXPECT_EQ(stage.setup.names().groups().size(), 1u);
    EXPECT_TRUE(stage.sheet->isVisible());
}

// A pass's result stays in the sheet until its Close, and the panel is as tall as what it says,
// not as the start face it replaced. The result is the names model's, not the sheet's: a sheet
// opened later shows it too, until Close puts it away.
TEST(NamesSheet, AResultStaysUntilItsCloseAndTakesOnlyItsOwnHeight) {
    SheetStage stage;
    stage.sheet->show();
    // True asks for the start panel on opening. The sheets opened later pass false, so if they
    // show the panel it can only be for the result.
    stage.sheet->cameOnScreen(true);
    testing::deliverPosted();
    FindNamesPanel* panel = stage.sheet->panel();
    ASSERT_EQ(panel->face(), FindNamesPanel::Face::start);
    ASSERT_TRUE(panel->startButton()->isEnabled());
    panel->startButton()->click();
    // The pass starts once the language model's key has been read again.
    waitFor([&] { return !stage.sheet->model().showStartPanel(); });
    NamesModel& names = stage.setup.names();
    // The test's places answer only when stopped.
    waitFor([&] { return names.run().progress().has_value(); });
    EXPECT_EQ(panel->face(), FindNamesPanel::Face::running);
    panel->stopButton()->click();
    waitFor([&] { return names.run().kind() == RunState::Kind::finished; });
    testing::deliverPosted();
    ASSERT_EQ(panel->face(), FindNamesPanel::Face::result);
    EXPECT_FALSE(stage.sheet->panelFrame()->isHidden());
    EXPECT_TRUE(stage.sheet->findButton()->isHidden());
    // The panel was laid out for the start face before. Its height must now be exactly what the
    // result needs at this width, with nothing left over from the taller face.
    EXPECT_EQ(panel->height(), panel->heightForWidth(panel->width()));
    // Close sits on the face's bottom inset, not below a gap.
    QPushButton* close = panel->closeButton();
    // The button's lower edge is put into the panel's coordinates and taken from the panel's
    // height: what is left must be the inset of 16. A larger number would mean an empty strip
    // below the button.
    EXPECT_EQ(panel->height() - close->mapTo(panel, QPoint(0, close->height())).y(), 16);
    testing::writeSnapshots(*stage.sheet, QSize(720, 640), "names-sheet-result");

    // It builds a new sheet over the same host and settings, as opening it again would. What the
    // new one knows of the earlier pass can only have come from the names model.
    const auto reopened = [&] {
        auto sheet = std::make_unique<NamesSheet>(
            NamesSheet::Services{*stage.setup.host, stage.settings, {}, [] { return true; }}, std::nullopt);
        sheet->resize(720, 640);
        sheet->show();
        sheet->cameOnScreen(false);
        testing::deliverPosted();
        return sheet;
    };
    // The first sheet is closed and destroyed, and its panel with it, so from here on the panel is
    // reached through the new sheet. The names model belongs to the host and stays.
    stage.sheet->accept();
    stage.sheet.reset();
    auto again = reopened();
    EXPECT_FALSE(again->panelFrame()->isHidden());
    EXPECT_EQ(again->panel()->face(), FindNamesPanel::Face::result);
    EXPECT_EQ(again->panel()->height(), again->panel()->heightForWidth(again->panel()->width()));
    again->panel()->closeButton()->click();
    testing::deliverPosted();
    // Close sets the shared run back to idle. That is why the header's find button returns here
    // and why the third sheet, opened below, has no panel.
    EXPECT_EQ(names.run(), RunState::idle());
    EXPECT_TRUE(again->panelFrame()->isHidden());
    EXPECT_FALSE(again->findButton()->isHidden());
    again->accept();
    again.reset();
    EXPECT_TRUE(reopened()->panelFrame()->isHidden());
}

// The language model's key is read again when Start is pressed: a key saved in Settings while
// the sheet is open is the one the pass uses.
TEST(NamesSheet, StartUsesTheModelKeySavedWhileTheSheetIsOpen) {
    ScreenSuggestions archive;
    HostWithNames setup(archive.fixture.root());
    setup.loadNow();
    SettingsStore settings{std::filesystem::path()};
    // The source has to be on and have an address and a model name, or the plan would have no
    // language model to carry a key.
    settings.set("enrichment.source.llm", true);
    settings.set("enrichment.llm.url", "http://10.0.0.2/v1");
    settings.set("enrichment.llm.model", "m");
    setup.host->modelKeys()->save("sk-first");
    NamesSheet sheet({*setup.host, settings, {}, [] { return true; }}, std::nullopt);
    sheet.show();
    sheet.cameOnScreen(true);
    // The key is read out of the plan the panel holds now. No model or no key gives an empty text,
    // which equals neither of the saved keys.
    const auto shownKey = [&]() -> std::string {
        const auto& llm = sheet.panel()->plan().llm;
        return llm && llm->apiKey ? std::string(llm->apiKey->exposed()) : "";
    };
    // The sheet reads the key in its own time. Waiting until the first one is in the plan makes
    // sure there is an old key that Start could wrongly use.
    waitFor([&] { return shownKey() == "sk-first"; });
    setup.host->modelKeys()->save("sk-later");
    ASSERT_TRUE(sheet.panel()->startButton()->isEnabled());
    sheet.panel()->startButton()->click();
    // Off while the key is read, so a second press cannot start a second pass.
    EXPECT_FALSE(sheet.panel()->startButton()->isEnabled());
    // The recorder tells what the pass itself was given. The panel's plan is checked as well,
    // since it must agree with what was used.
    waitFor([&] { return setup.recorded->llmKey().has_value(); });
    EXPECT_EQ(setup.recorded->llmKey(), "sk-later");
    EXPECT_EQ(shownKey(), "sk-later");
    // The pass is stopped and seen to end before the test leaves, as the places used here do not
    // answer until they are stopped and the sheet and host are about to go.
    setup.names().stopFinding();
    waitFor([&] { return setup.names().run().kind() == RunState::Kind::finished; });
}

// Return in the name editor while the name is being written does not write it again.
TEST(NamesSheet, ReturnWhileANameIsBeingWrittenDoesNothing) {
    SheetStage stage;
    stage.sheet->show();
    testing::deliverPosted();
    NamesModel& names = stage.setup.names();
    stage.sheet->model().beginEdit(groupNamed(names, "Bo Lind"));
    ASSERT_NE(stage.sheet->editor(), nullptr);
    QLineEdit* field = static_cast<NameSuggestionEditor*>(stage.sheet->editor())->field();
    stage.sheet->model().setEditText(QStringLiteral("Bob Lind"));
    QTest::keyClick(field, Qt::Key_Return);
    // The write has to be under way still, otherwise the two presses below would not meet the case
    // at all. Both the main Return key and the keypad's Enter are tried, as Qt reports them as
    // different keys.
    ASSERT_TRUE(names.isWriting());
    QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClick(field, Qt::Key_Enter);
    waitFor([&] { return !names.isWriting() && !stage.sheet->model().editingKey(); });
    testing::deliverPosted();
    // The count comes from the table itself, so it tells what was stored and not what the model
    // believes.
    EXPECT_EQ(stage.archive.fixture.connection().scalarInt(
                  "SELECT count(*) FROM contact_override WHERE display_name = 'Bob Lind'"),
              1);
}

// A name typed in the Edit… field is cleaned as a card's name is: one of which nothing shows is
// no name (Save Name stays off and Return writes nothing), and what is stored is the cleaned name.
TEST(NamesSheet, ANameOfNothingVisibleIsNoNameAndTheNameStoredIsCleaned) {
    struct Case {
        QString typed;
        std::optional<std::string> stored;
    };
    // The first two are made only of spaces and characters that draw nothing, so nothing is left
    // of them. In the third the outer spaces and the zero-width space go, the two no-break spaces
    // become one plain space and the direction override at the end is dropped: "Bob Lind".
    const Case cases[] = {
        {QString::fromUtf8("\u200B\u2060\u200F"), std::nullopt},
        {QString::fromUtf8("\u3164 \uFEFF\u00AD"), std::nullopt},
        {QString::fromUtf8(" \u200B Bob\u00A0\u00A0Lind\u202E "), "Bob Lind"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.typed.toStdString());
        // Every case gets an archive of its own, so a count of zero names means that this case
        // stored none.
        SheetStage stage;
        stage.sheet->show();
        testing::deliverPosted();
        NamesModel& names = stage.setup.names();
        stage.sheet->model().beginEdit(groupNamed(names, "Bo Lind"));
        ASSERT_NE(stage.sheet->editor(), nullptr);
        auto* editor = static_cast<NameSuggestionEditor*>(stage.sheet->editor());
        editor->field()->clear();
        // The text goes in as typing and not through setText, because QLineEdit reports only a
        // user's edits as textEdited. The model keeps it exactly as typed; the cleaning is for the
        // button's state and for what is stored.
        testing::typeInto(*editor->field(), test.typed);
        EXPECT_EQ(stage.sheet->model().editText(), test.typed);
        EXPECT_EQ(editor->saveButton()->isEnabled(), test.stored.has_value());
        QTest::keyClick(editor->field(), Qt::Key_Return);
        auto& connection = stage.archive.fixture.connection();
        // Return is pressed even when the button is off, since the field could save without it.
        // The editor stays open on Bo's row, and the table has no entry.
        if (!test.stored) {
            EXPECT_FALSE(names.isWriting());
            EXPECT_EQ(stage.sheet->model().editingKey(), std::optional<std::string>("14155550102"));
            EXPECT_EQ(connection.scalarInt("SELECT count(*) FROM contact_override"), 0);
            continue;
        }
        waitFor([&] { return !names.isWriting() && !stage.sheet->model().editingKey(); });
        EXPECT_EQ(connection.query("SELECT display_name FROM contact_override WHERE normalized_value = '14155550102'")
                      .front()
                      .string("display_name"),
                  test.stored);
    }
}

// The Edit… field shows a name in the order its row shows it, left to right from the field's left
// edge, whatever script the name opens with; pictured light and dark.
TEST(NamesSheet, ARightToLeftNameReadsInTheEditFieldAsInItsRow) {
    // The name opens with a right-to-left mark, and an override stands before " Smith". Left in
    // place, either could change the order in which the field draws it. The field's text is
    // expected without both.
    const std::string card = "\u200F\u0645\u062D\u0645\u062F\u202E Smith";
    FixtureArchive fixture;
    fixture.addHandle({.address = "+19714548864", .normalized = "19714548864"});
    fixture.addSuggestion({.normalizedValue = "19714548864", .displayName = card, .source = "vcard",
                           .evidence = "On the card \u201C" + card + "\u201D in a message", .confidence = 0.95});
    HostWithNames setup(fixture.root());
    SettingsStore settings{std::filesystem::path()};
    setup.loadNow();
    NamesSheet sheet({*setup.host, settings, {}, [] { return true; }}, std::nullopt);
    sheet.resize(720, 640);
    sheet.show();
    testing::deliverPosted();
    ASSERT_EQ(setup.names().groups().size(), 1u);
    sheet.model().beginEdit(setup.names().groups().front());
    ASSERT_NE(sheet.editor(), nullptr);
    QLineEdit* field = static_cast<NameSuggestionEditor*>(sheet.editor())->field();
    const QString arabic = QString::fromUtf8("\u0645\u062D\u0645\u062F");
    const QString latin = QStringLiteral("Smith");
    EXPECT_EQ(field->text(), arabic + QStringLiteral(" Smith"));
    // The row draws the name so.
    ASSERT_TRUE(testing::drawnLeftOf(BidiText::isolatedName(card), arabic, latin, field->font()));
    const testing::FieldDrawing drawn = testing::fieldDrawing(*field, arabic, latin);
    EXPECT_TRUE(drawn.leftOf);
    // The order alone would also hold for a name pushed to the right edge, as a field does with a
    // right-to-left text. The drawing must therefore begin in the left quarter: below 100 in a
    // field 400 wide.
    EXPECT_LT(drawn.leftmost, field->width() / 4);
    const auto images = testing::writeSnapshots(sheet, QSize(720, 640), "names-sheet-editing-right-to-left");
    EXPECT_GT(testing::distinctColours(images.light), 4u);
}

TEST(NamesRenderings, TheSheetInEveryState) {
    {
        // Without the first read the sheet has no rows and no error, which is the one way to see
        // its loading placeholder.
        SheetStage stage(std::nullopt, false);
        EXPECT_EQ(stage.sheet->currentContent()->objectName(), "loadingPlaceholder");
        stage.shoot("names-sheet-loading");
    }
    {
        SheetStage stage;
        // The names were read when the stage was built, so the sheet holds three groups when the
        // second read fails. The failure has to replace the list all the same.
        dropRejections(stage.archive.fixture);
        stage.sheet->model().load(true);
        // The placeholder may not exist at first, so the pointer is tested before its name is
        // asked for.
        waitFor([&] { return stage.sheet->placeholder() && stage.sheet->placeholder()->objectName() == "failedPlaceholder"; });
        EXPECT_EQ(stage.sheet->placeholder()->shownButtonLabel(), "Try Again");
        stage.shoot("names-sheet-failed");
    }
    {
        FixtureArchive nothing;
        HostWithNames empty(nothing.root());
        SettingsStore settings{std::filesystem::path()};
        empty.loadNow();
        NamesSheet sheet({*empty.host, settings, {}, [] { return true; }}, std::nullopt);
        sheet.show();
        EXPECT_EQ(sheet.currentContent()->objectName(), "emptyPlaceholder");
        // The empty content offers its own button to find names, so the one in the header is
        // hidden.
        EXPECT_TRUE(sheet.findButton()->isHidden());
        testing::writeSnapshots(sheet, QSize(720, 640), "names-sheet-empty");
    }
    {
        // A focused row with a conflict, the exact match above it and the bulk bar.
        SheetStage stage(std::string("14155550102"));
        // False leaves the start panel closed, so the picture shows the list. The bulk bar is
        // there because Dee's exact match has no other name against it; Bo's conflict does not
        // count against her.
        stage.sheet->cameOnScreen(false);
        EXPECT_FALSE(stage.sheet->bulkBar()->isHidden());
        EXPECT_EQ(stage.sheet->bulkText()->text(),
                  "1 number is on one of your own contact cards, and nothing suggests a different name.");
        EXPECT_EQ(stage.sheet->subtitleLabel()->text(),
                  "3 numbers have a suggested name. None is used until you accept it.");
        stage.shoot("names-sheet-list");
    }
    {
        SheetStage stage;
        NamesModel& names = stage.setup.names();
        stage.sheet->show();
        stage.sheet->model().beginEdit(groupNamed(names, "Bo Lind"));
        ASSERT_NE(stage.sheet->editor(), nullptr);
        auto* editor = static_cast<NameSuggestionEditor*>(stage.sheet->editor());
        EXPECT_EQ(editor->field()->text(), "Bo Lind");
        editor->field()->setText(QStringLiteral("   "));
        // QLineEdit::setText does not emit textEdited, so the signal is sent by hand. Without it
        // the sheet would not learn of the new text and the button would keep its earlier state.
        emit editor->field()->textEdited(editor->field()->text());
        EXPECT_FALSE(editor->saveButton()->isEnabled());
        editor->field()->setText(QStringLiteral("Robert Lind"));
        emit editor->field()->textEdited(editor->field()->text());
        EXPECT_TRUE(editor->saveButton()->isEnabled());
        stage.shoot("names-sheet-editing");
        // Only the edited row has widgets of its own.
        EXPECT_EQ(stage.sheet->list()->viewport()->findChildren<QLineEdit*>().size(), 1);
        stage.sheet->model().cancelEdit();
        // The editor exists only while a row is edited. Anyone who holds the pointer must look it
        // up again after a cancel or a save.
        EXPECT_EQ(stage.sheet->editor(), nullptr);
    }
    {
        SheetStage stage;
        stage.sheet->model().setShowStartPanel(true);
        EXPECT_FALSE(stage.sheet->panelFrame()->isHidden());
        // With the panel open, Done gives up its place as the default button, so that Return does
        // not close the sheet under someone about to start. It takes it back when the panel
        // closes.
        EXPECT_FALSE(stage.sheet->doneButton()->isDefault());
        stage.shoot("names-sheet-panel");
        stage.sheet->model().setShowStartPanel(false);
        EXPECT_TRUE(stage.sheet->panelFrame()->isHidden());
        EXPECT_TRUE(stage.sheet->doneButton()->isDefault());
    }
}

TEST(NamesRenderings, TheBannerAndTheMenu) {
    ScreenSuggestions archive;
    HostWithNames setup(archive.fixture.root());
    setup.loadNow();
    BannerServices services;
    for (const auto& [name, conversation] :
         std::vector<std::pair<std::string, archive::ConversationSummary>>{
             {"names-banner-one", conversationWith({kNamed, kDee}, true)},
             {"names-banner-conflict", conversationWith({kBo}, false)},
             {"names-banner-many", conversationWith({kDee, kBo, kAnn}, true)}}) {
        // A new banner for each picture, sized by its own hint, since the headline and detail
        // differ in length and in the buttons shown.
        SuggestedNameBanner banner(*setup.host, services.navigation, services.toasts);
        banner.setConversation(conversation);
        testing::writeSnapshots(banner, QSize(640, banner.sizeHint().height()), name);
    }
    QMenu menu;
    // An item before the suggestions gives the separator something to divide, as in a real menu.
    // Nothing is triggered here, so the two functions passed below do nothing.
    menu.addAction(QStringLiteral("Copy Name"));
    addSuggestedNameItems(menu, conversationWith({kDee, kBo}, true), setup.names(), [](const Group&) {},
                          [](const Group&) {});
    testing::writeSnapshots(menu, menu.sizeHint(), "names-menu");
    // The actions are now Copy Name at 0, the separator at 1 and the first person's submenu at 2,
    // which is Dee's, with both Accept and the review in it.
    QMenu* submenu = menu.actions()[2]->menu();
    testing::writeSnapshots(*submenu, submenu->sizeHint(), "names-menu-submenu");
}

}  // namespace
}  // namespace cobaltmere::app
