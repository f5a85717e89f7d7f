// The Conversations section over a fixture archive: the filter's debounce, loads on sort and
// generation, the selection both ways, rename requests, the context menu (with the export that
// takes the row's own conversation), Open in Messages, the subtitle, and rendered pictures.
#include "AppTestEnvironment.h"
#include "ConversationFixture.h"

#include "App/ArchiveFigures.h"
#include "App/ArchiveHost.h"
#include "App/MainWindow.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Conversations/ConversationAvatar.h"
#include "Views/Conversations/ConversationExporter.h"
#include "Views/Conversations/ConversationRowDelegate.h"
#include "Views/Conversations/ConversationsSectionView.h"
#include "Views/Conversations/MessagesLink.h"
#include "Views/Conversations/RenameContactSheet.h"
#include "Views/MainWindowView.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

using archive::ConversationSort;
using testing::ConversationArchive;
using testing::names;
using Kind = ArchiveHost::State::Kind;

using testing::waitFor;

// Stands in for the real export and keeps the ID of each conversation it is given. It says it can
// export, which enables the menu item; a pane with no exporter shows the item disabled.
class RecordingExporter final : public ConversationExporter {
public:
    bool canExport() const override { return true; }
    void exportConversation(const archive::ConversationSummary& conversation) override {
        exported.push_back(conversation.id);
    }
    std::vector<std::int64_t> exported;
};

// Separators become "-", so one comparison checks the items, their order and their grouping.
QStringList titles(const QMenu& menu) {
    QStringList result;
    for (QAction* action : menu.actions()) result << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return result;
}

// Compares the whole text, including a trailing ellipsis, and looks only at the menu's own level,
// not into submenus. The result is null when no item matches, which tests use to check that an
// item is absent.
QAction* item(const QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions())
        if (action->text() == title) return action;
    return nullptr;
}

// The section is built by the first call of section(), not by the constructor. A test can
// therefore add rows, select a chat or queue a rename request first and see how a new section
// picks that up. The services are declared before section_, so they outlive the section that
// refers to them.
class ConversationsSectionTest : public ::testing::Test {
protected:
    // The desktop starts out with handlers for both schemes. Tests clear the set to act as a
    // desktop without them.
    ConversationsSectionTest() { links.handledSchemes = {"imessage", "sms"}; }

    // The host opens the archive in the background, so this waits until it reports the open state.
    void open() {
        host.configure(archive.fixture.root(), false, {});
        waitFor([&] { return host.state().kind() == Kind::open; });
    }
    // The clock is fixed at 1'700'050'000, which is noon UTC on the day after Alice's last
    // message. Relative dates thus come out the same on every run.
    ConversationsSectionView& section() {
        if (!section_) {
            section_ = std::make_unique<ConversationsSectionView>(
                ConversationScreenServices{host, navigation, router, toasts, settings, links, &exporter,
                                           [] { return archive::archiveDate(1'700'050'000); }},
                executor);
        }
        return *section_;
    }
    ConversationListView& pane() { return *section().list(); }
    // Runs the reads queued so far and applies their results.
    void finishReads() {
        executor.runAll();
        QCoreApplication::processEvents();
    }
    // The archive is opened before the section is built, so the section starts one load and this
    // finishes it. The counts of loads in the tests below begin from that 1.
    void shownAndLoaded() {
        open();
        section();
        finishReads();
    }

    ConversationArchive archive;
    ArchiveHost host;
    ToastCenter toasts;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router{navigation, false};
    RecordingDesktopLinks links;
    RecordingExporter exporter;
    ManualReadExecutor executor;
    std::unique_ptr<ConversationsSectionView> section_;
};

TEST_F(ConversationsSectionTest, TypingWithin150MillisecondsLoadsOnceWithTheLastText) {
    shownAndLoaded();
    EXPECT_EQ(section().model().loadsStarted(), 1u);
    // Each change restarts the wait, and none of them loads by itself. The count stays at 1 until
    // the wait after "abc" ends, then goes to 2.
    navigation.setConversationFilter("a");
    navigation.setConversationFilter("ab");
    navigation.setConversationFilter("abc");
    EXPECT_EQ(section().model().loadsStarted(), 1u);
    waitFor([&] { return section().model().loadsStarted() == 2; });
    EXPECT_EQ(pane().loadKey().filter, "abc");
    // No other keystroke's wait ends in a load of its own.
    testing::letTimersRun(std::chrono::milliseconds(ConversationListView::kFilterDelayMilliseconds));
    EXPECT_EQ(section().model().loadsStarted(), 2u);

    // Emptying the filter loads at once, without the wait.
    navigation.setConversationFilter("");
    EXPECT_EQ(section().model().loadsStarted(), 3u);
    EXPECT_EQ(pane().loadKey().filter, "");
}

TEST_F(ConversationsSectionTest, EscapeInTheFieldClearsTheFilterAtOnce) {
    shownAndLoaded();
    navigation.setConversationFilter("hiking");
    // Waits until the text has passed the debounce, so that Escape has an applied filter to clear
    // and not just a pending one.
    waitFor([&] { return pane().debouncedFilter() == "hiking"; });
    QTest::keyClick(pane().filterField(), Qt::Key_Escape);
    EXPECT_EQ(navigation.conversationFilter(), "");
    // Checked without waiting: clearing has to reach the debounced text in the same step as the
    // field.
    EXPECT_EQ(pane().debouncedFilter(), "");
}

// The loads add up as 1 for the opening, 2 for the filter after its wait, 3 for the sort and 4 for
// the generation. The last two are checked without any wait, since only typing is debounced.
TEST_F(ConversationsSectionTest, ASortOrANewGenerationLoadsAtOnceKeepingTheFilter) {
    shownAndLoaded();
    navigation.setConversationFilter("5551230001");
    waitFor([&] { return section().model().loadsStarted() == 2; });
    finishReads();
    navigation.setConversationSort(ConversationSort::name);
    EXPECT_EQ(section().model().loadsStarted(), 3u);
    EXPECT_EQ(pane().loadKey().filter, "5551230001");
    host.raiseGeneration();
    EXPECT_EQ(section().model().loadsStarted(), 4u);
    // Loads 3 and 4 are both still queued here. They run together, and the list shows the result
    // of the newer one.
    finishReads();
    EXPECT_EQ(names(section().model().conversations()), (std::vector<std::string>{"Alice Archer", "Hiking Club"}));
    EXPECT_EQ(section().subtitle(), "2 conversations matching");
}

TEST_F(ConversationsSectionTest, TheSelectionFollowsTheNavigationBothWaysAndIsDroppedOnlyWhenGone) {
    // Selected before the section exists, so the row can become current only once the list has
    // loaded. The group is the oldest of the three chats and sits in row 2.
    navigation.setSelectedChatID(archive.groupChat);
    shownAndLoaded();
    EXPECT_EQ(pane().list()->currentIndex().row(), 2);
    EXPECT_EQ(section().shownConversationID(), archive.groupChat);

    // Now the other way round: the list's current row changes and the navigation has to follow.
    pane().list()->setCurrentIndex(section().model().index(1));
    EXPECT_EQ(navigation.selectedChatID(), archive.bobChat);
    // The name of the detail widget carries the conversation's ID, which tells whose transcript is
    // shown without looking inside it.
    EXPECT_EQ(section().detail()->objectName(), QStringLiteral("transcript-%1").arg(archive.bobChat));

    // Filtered out of view, the selection stays.
    navigation.setConversationFilter("hiking");
    waitFor([&] { return pane().debouncedFilter() == "hiking"; });
    finishReads();
    // The navigation keeps Bob although the detail side falls back to its placeholder. The
    // selected ID and the shown conversation are two things, and only the second depends on the
    // filter.
    EXPECT_EQ(navigation.selectedChatID(), archive.bobChat);
    EXPECT_EQ(section().detail()->objectName(), "noConversationSelected");

    // Gone from the unfiltered list, it is dropped.
    navigation.setConversationFilter("");
    // The ID 9999 belongs to no chat. The filter is emptied first, because a filtered list never
    // drops a selection, and the reads are finished so that the check runs against a complete
    // list.
    navigation.setSelectedChatID(9999);
    finishReads();
    host.raiseGeneration();
    finishReads();
    EXPECT_FALSE(navigation.selectedChatID());
}

// An anchor is the place where a transcript should open. Whether it is kept depends on the
// navigation having a selection, not on a transcript being visible.
TEST_F(ConversationsSectionTest, APendingAnchorIsClearedOnlyWhenNoConversationIsChosen) {
    navigation.setSelectedChatID(archive.bobChat);
    shownAndLoaded();
    // Chosen but filtered out of view: the anchor waits for the conversation to show again.
    navigation.setConversationFilter("hiking");
    waitFor([&] { return pane().debouncedFilter() == "hiking"; });
    finishReads();
    ASSERT_EQ(section().detail()->objectName(), "noConversationSelected");
    navigation.setPendingTranscriptAnchor(archive::TranscriptAnchor::newest());
    EXPECT_TRUE(navigation.pendingTranscriptAnchor());
    // Nothing chosen: no transcript will ever take it.
    navigation.setConversationFilter("");
    finishReads();
    // Clearing the selection clears the waiting anchor too. An anchor set while nothing is
    // selected goes the same way at once, so it can't turn up later in an unrelated conversation.
    navigation.setSelectedChatID(std::nullopt);
    EXPECT_FALSE(navigation.pendingTranscriptAnchor());
    navigation.setPendingTranscriptAnchor(archive::TranscriptAnchor::oldest());
    EXPECT_FALSE(navigation.pendingTranscriptAnchor());
}

TEST_F(ConversationsSectionTest, ARenameRequestWaitsForItsConversationThenOpensTheSheet) {
    open();
    // Requested before the section is built and its list is loaded, as when another screen asks
    // for the rename and switches over.
    navigation.setRenameRequestChatID(archive.groupChat);
    section();
    EXPECT_FALSE(pane().renameSheet());
    finishReads();
    ASSERT_TRUE(pane().renameSheet());
    // The request is used up when the sheet opens; if it stayed, the next load would open the
    // sheet again. For a group the sheet starts with the first participant, here Alice.
    EXPECT_FALSE(navigation.renameRequestChatID());
    EXPECT_EQ(pane().renameSheet()->model().participant().address, "+15551230001");
    pane().renameSheet()->reject();
}

TEST_F(ConversationsSectionTest, ARenameRequestForAConversationWithoutPeopleOpensNothingAndStays) {
    // A chat without handles has no participants, so there is nobody to rename. The row is added
    // before the archive is opened and is in the first list.
    const auto lonely = archive.fixture.addChat({.guid = "iMessage;-;notes", .chatIdentifier = "notes"});
    archive.fixture.addMessage({.guid = "n1", .chatID = lonely, .isFromMe = true, .date = 1'700'000'000,
                                .text = u"Note to self"});
    archive.fixture.rebuildStats();
    open();
    navigation.setRenameRequestChatID(lonely);
    section();
    finishReads();
    ASSERT_TRUE(section().model().conversationContaining(lonely));
    EXPECT_TRUE(section().model().conversationContaining(lonely)->participants.empty());
    EXPECT_FALSE(pane().renameSheet());
    // The request is used up only by a sheet that opens, so it is still pending here.
    EXPECT_EQ(navigation.renameRequestChatID(), lonely);
}

TEST_F(ConversationsSectionTest, SubtitleAndOpenInMessages) {
    shownAndLoaded();
    EXPECT_EQ(section().subtitle(), "4 conversations");
    navigation.setSelectedChatID(archive.aliceChat);
    ASSERT_TRUE(section().selectedMessagesLink());
    // The link is made from the address of the single participant. A group and the
    // pseudo-conversation have no such address, which is why the command is off for them further
    // down.
    EXPECT_EQ(section().selectedMessagesLink()->toString(), "imessage:+15551230001");
    section().show();
    EXPECT_TRUE(router.canPerform(AppCommand::openInMessages));
    router.perform(AppCommand::openInMessages);
    // The links object records what it is asked to open instead of handing it to the desktop.
    ASSERT_EQ(links.opened.size(), 1u);
    ASSERT_TRUE(toasts.current());
    EXPECT_EQ(toasts.current()->text, "Opened in Messages");

    navigation.setSelectedChatID(archive.groupChat);
    EXPECT_FALSE(router.canPerform(AppCommand::openInMessages));
    navigation.setSelectedChatID(-1);
    EXPECT_FALSE(router.canPerform(AppCommand::openInMessages));

    // A desktop without a handler for the scheme: no link, and nothing claims it opened.
    links.handledSchemes.clear();
    navigation.setSelectedChatID(archive.aliceChat);
    EXPECT_FALSE(router.canPerform(AppCommand::openInMessages));
}

// The caller owns the menu that contextMenu() returns, hence the unique pointers. Each menu is
// built for the conversation it is given, whatever is selected at the time.
TEST_F(ConversationsSectionTest, TheContextMenuOfEachKindOfConversation) {
    shownAndLoaded();
    const auto& model = section().model();
    std::unique_ptr<QMenu> group(pane().contextMenu(*model.conversationContaining(archive.groupChat)));
    EXPECT_EQ(titles(*group), (QStringList{"Open in Messages", "Copy Name", "Rename Person", "-",
                                           "Hide from Assistants", "-", "Export\u2026", "Show in Cleanup"}));
    // For a group the item is present but disabled. It is left out only when the desktop can't
    // open such links at all, as checked below.
    EXPECT_FALSE(item(*group, "Open in Messages")->isEnabled());
    QStringList people;
    for (QAction* action : item(*group, "Rename Person")->menu()->actions()) people << action->text();
    // Several participants give a submenu with one entry each. Carol has no contact, so her entry
    // is her number in its formatted form.
    EXPECT_EQ(people, (QStringList{"Alice Archer\u2026", "(555) 123-0003\u2026"}));

    std::unique_ptr<QMenu> bob(pane().contextMenu(*model.conversationContaining(archive.bobChat)));
    // With a single participant, renaming is an item of its own without a submenu. Bob is hidden
    // from assistants, so his menu offers the opposite action.
    EXPECT_EQ(titles(*bob), (QStringList{"Open in Messages", "Copy Name", "Rename\u2026", "-", "Show to Assistants",
                                         "-", "Export\u2026", "Show in Cleanup"}));
    EXPECT_TRUE(item(*bob, "Open in Messages")->isEnabled());

    std::unique_ptr<QMenu> unfiled(pane().contextMenu(*model.conversationContaining(-1)));
    // The pseudo-conversation offers neither export nor cleanup, and the separator before them
    // goes as well.
    EXPECT_EQ(titles(*unfiled),
              (QStringList{"Open in Messages", "Copy Name", "Rename Person", "-", "Hide from Assistants"}));

    links.handledSchemes.clear();
    std::unique_ptr<QMenu> withoutMessages(pane().contextMenu(*model.conversationContaining(archive.bobChat)));
    EXPECT_FALSE(item(*withoutMessages, "Open in Messages"));

    // Uses the menu built before the handlers were cleared; copying doesn't depend on them.
    item(*bob, "Copy Name")->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "bob@example.com");
    EXPECT_EQ(toasts.current()->text, "Copied");
}

// Alice is selected while Bob's menu is used. The export has to take the conversation the menu was
// built for, and the selection moves to that row as well.
TEST_F(ConversationsSectionTest, ExportOnAnotherRowExportsThatRowsConversation) {
    shownAndLoaded();
    navigation.setSelectedChatID(archive.aliceChat);
    std::unique_ptr<QMenu> bob(pane().contextMenu(*section().model().conversationContaining(archive.bobChat)));
    item(*bob, "Export\u2026")->trigger();
    EXPECT_EQ(exporter.exported, std::vector<std::int64_t>{archive.bobChat});
    EXPECT_EQ(navigation.selectedChatID(), archive.bobChat);
}

// A running search would cover the section it switches to, so the action ends the search besides
// changing the section and choosing the chat there.
TEST_F(ConversationsSectionTest, ShowInCleanupEndsTheSearch) {
    shownAndLoaded();
    navigation.setSearchText("trail");
    std::unique_ptr<QMenu> menu(pane().contextMenu(*section().model().conversationContaining(archive.groupChat)));
    item(*menu, "Show in Cleanup")->trigger();
    EXPECT_EQ(navigation.section(), SidebarSection::cleanup);
    EXPECT_EQ(navigation.selectedCleanupChatID(), archive.groupChat);
    EXPECT_FALSE(navigation.isSearchActive());
}

TEST_F(ConversationsSectionTest, HidingAndShowingToAssistants) {
    shownAndLoaded();
    std::unique_ptr<QMenu> group(pane().contextMenu(*section().model().conversationContaining(archive.groupChat)));
    item(*group, "Hide from Assistants")->trigger();
    // The change is saved in the background and the toast appears when that is done. Only then do
    // the reads below find the new mark in the archive.
    waitFor([&] { return toasts.current().has_value(); });
    EXPECT_EQ(toasts.current()->text, "Hidden from assistants");
    finishReads();
    EXPECT_TRUE(section().model().isHidden(*section().model().conversationContaining(archive.groupChat)));

    std::unique_ptr<QMenu> bob(pane().contextMenu(*section().model().conversationContaining(archive.bobChat)));
    item(*bob, "Show to Assistants")->trigger();
    // The first toast may still be current, so waiting for just any toast would end at once. The
    // wait is for a different text.
    waitFor([&] { return toasts.current()->text != "Hidden from assistants"; });
    // The two escapes are Unicode direction isolates. They keep a name written right to left from
    // reordering the sentence around it.
    EXPECT_EQ(toasts.current()->text, QString::fromUtf8("Assistants can see \u2066bob@example.com\u2069 again"));
}

// The whole window runs on its own executor, so this test waits for results instead of running
// reads by hand.
TEST(ConversationsInTheMainWindow, TheListFollowsEachOpeningAndTheTitleCountsIt) {
    ConversationArchive archive;
    ArchiveHost host;
    ArchiveFigures figures(host);
    ToastCenter toasts;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router{navigation, false};
    MainWindow window(MainWindow::Shared{host, toasts, navigation, router, figures, settings, {}, {}});
    host.configure(archive.fixture.root(), false, {});
    // Looks the section up anew on each call, because the window may replace its detail widget
    // while an archive opens. The cast gives null for any other widget, and the waits below check
    // for that.
    const auto section = [&] { return qobject_cast<ConversationsSectionView*>(window.view().detailWidget()); };
    waitFor([&] { return section() && section()->model().conversations().size() == 4; });
    EXPECT_EQ(window.windowTitle(), "Conversations \u2014 4 conversations");

    // What an import leaves behind: new rows, then the host opens the archive again.
    const auto dora = archive.fixture.addHandle({.address = "dora@example.com"});
    const auto chat = archive.fixture.addChat(
        {.guid = "iMessage;-;dora@example.com", .chatIdentifier = "dora@example.com", .handleIDs = {dora}});
    archive.fixture.addMessage(
        {.guid = "d1", .chatID = chat, .senderHandleID = dora, .date = 1'700'000'400, .text = u"Arrived"});
    archive.fixture.rebuildStats();
    host.open();
    waitFor([&] { return section() && section()->model().conversations().size() == 5; });
    // Dora's message at 1'700'000'400 is 100 seconds newer than Alice's, so her conversation comes
    // first. That shows the list was read again and not just recounted.
    EXPECT_EQ(section()->model().conversations().front().name, "dora@example.com");
    EXPECT_EQ(window.windowTitle(), "Conversations \u2014 5 conversations");
}

// The host is never given an archive, while the model is loaded directly from a reader. The pane
// thus has rows to act on but nowhere to save a change.
TEST(ConversationsSectionWithoutArchive, HidingFailsWithTheHostsSentence) {
    ConversationArchive archive;
    ArchiveHost host;
    ToastCenter toasts;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router{navigation, false};
    RecordingDesktopLinks links;
    ManualReadExecutor executor;
    ConversationListModel model(executor);
    ConversationListView pane(model, {host, navigation, router, toasts, settings, links, nullptr, {}});
    model.load(archive.reader, "", ConversationSort::lastMessage);
    executor.runAll();
    QCoreApplication::processEvents();
    std::unique_ptr<QMenu> menu(pane.contextMenu(model.conversations().front()));
    // The pane was built with a null exporter, which leaves the item in the menu but disabled.
    EXPECT_FALSE(item(*menu, "Export\u2026")->isEnabled());
    item(*menu, "Hide from Assistants")->trigger();
    // No wait is needed: without an archive the change fails before any background work starts.
    ASSERT_TRUE(toasts.current());
    EXPECT_EQ(toasts.current()->text,
              "The change could not be saved (No archive is open. Assistants can still read this conversation.).");
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::failure);
    EXPECT_EQ(toasts.current()->seconds, 6);
}

// Covers none, one and several suggestions, since each has its own wording. The count is also
// given as a description for screen readers, who don't get it from a tooltip.
TEST_F(ConversationsSectionTest, TheNamesButtonTellsHowManySuggestionsWait) {
    shownAndLoaded();
    EXPECT_EQ(pane().namesButton()->toolTip(), "Find names for numbers");
    pane().setSuggestionCount(1);
    EXPECT_EQ(pane().namesButton()->toolTip(), "Review 1 suggested name");
    EXPECT_EQ(pane().namesButton()->accessibleDescription(), "1 suggestion");
    pane().setSuggestionCount(3);
    EXPECT_EQ(pane().namesButton()->toolTip(), "Review 3 suggested names");
    pane().namesButton()->click();
    EXPECT_TRUE(navigation.isNamesSheetShown());
}

TEST_F(ConversationsSectionTest, RowsFollowTheDateFormatSettingAtOnce) {
    shownAndLoaded();
    const auto alice = *section().model().conversationContaining(archive.aliceChat);
    EXPECT_FALSE(pane().delegate()->absoluteDates());
    // The spoken text joins name, date, preview and the note on missing attachments. The message
    // is from 22:18 UTC on 14 November and the fixed clock stands at noon on the 15th, hence
    // "Yesterday".
    EXPECT_EQ(pane().delegate()->accessibleText(alice).toStdU16String(),
              u"Alice Archer, Yesterday, See you, 1 attachment missing from backup");
    // The delegate follows the setting as soon as it is stored. No read is run in between, so the
    // rows change without a reload.
    settings.set(ConversationListView::kDateFormatKey, "absolute");
    EXPECT_TRUE(pane().delegate()->absoluteDates());
    // The escape in the expected time is a narrow no-break space, which looks like an ordinary
    // space but doesn't compare equal to one.
    EXPECT_EQ(pane().delegate()->accessibleText(alice).toStdU16String(),
              u"Alice Archer, Nov 14, 2023 at 10:18\u202FPM, See you, 1 attachment missing from backup");
    settings.set(ConversationListView::kDateFormatKey, "relative");
    EXPECT_FALSE(pane().delegate()->absoluteDates());
}

TEST_F(ConversationsSectionTest, RenderedRowsWithSelectionAndHover) {
    // One more row: a number without a name, whose last message runs over two lines.
    const auto carol = archive.fixture.addHandle({.address = "+15551230009", .normalized = "15551230009"});
    const auto carolChat = archive.fixture.addChat(
        {.guid = "SMS;-;+15551230009", .chatIdentifier = "+15551230009", .service = "SMS", .handleIDs = {carol}});
    // The date is older than every chat of the fixture, so this row comes fourth, after the group
    // and before the pseudo-conversation. The rows sampled below keep their places: Alice 0, Bob
    // 1, group 2.
    archive.fixture.addMessage({.guid = "c1",
                                .chatID = carolChat,
                                .senderHandleID = carol,
                                .service = "SMS",
                                .date = 1'699'000'000,
                                .text = u"Could you bring the long folding table to the picnic on Saturday? "
                                        u"Ours broke last summer and nobody fixed it."});
    archive.fixture.rebuildStats();
    navigation.setSelectedChatID(archive.aliceChat);
    open();
    ConversationListModel model(executor);
    // The pane starts its own load when it is built over an open host, so finishing the reads is
    // enough to fill the model.
    ConversationListView pane(model, {host, navigation, router, toasts, settings, links, &exporter,
                                      [] { return archive::archiveDate(1'700'050'000); }});
    finishReads();
    ASSERT_EQ(model.conversations().size(), 5u);
    model.setHoveredID(archive.groupChat);
    // The hover tint has eased in.
    waitFor([&] {
        const auto animations = pane.findChildren<QVariantAnimation*>();
        return std::none_of(animations.begin(), animations.end(),
                            [](const QVariantAnimation* animation) { return animation->state() == QAbstractAnimation::Running; });
    });
    const QSize size(340, 400);
    testing::writeSnapshots(pane, size, "conversation-list");
    const QImage light = testing::renderWidget(pane, size, false);
    // Alice's avatar is tinted (initials), the group's grey, the hovered row has its tint.
    const int headerHeight = pane.header()->height() + 1;
    // The point lies at x = 36, the middle of the avatar, and 15 pixels below the top of the row,
    // close to the avatar's upper edge and clear of the initials. The group is sampled at the same
    // offsets two rows further down.
    const QColor aliceAvatar = light.pixelColor(8 + 10 + 18, headerHeight + 8 + 1 + 6);
    EXPECT_GT(aliceAvatar.hsvSaturationF(), 0.3);
    const QColor groupAvatar =
        light.pixelColor(8 + 10 + 18, headerHeight + 2 * ConversationRowDelegate::kRowHeight + 8 + 1 + 6);
    EXPECT_LT(groupAvatar.hsvSaturationF(), 0.05);
    // Compared with Bob's row at the same offsets. Neither row is selected, so the hover tint is
    // the only thing that can make the two backgrounds differ.
    const QColor hovered = light.pixelColor(300, headerHeight + 2 * ConversationRowDelegate::kRowHeight + 4);
    const QColor plain = light.pixelColor(300, headerHeight + ConversationRowDelegate::kRowHeight + 4);
    EXPECT_NE(hovered, plain);

    // With the list focused in the active window the selection is drawn emphasised.
    pane.list()->setFocus();
    QApplication::setActiveWindow(&pane);
    // Not every platform lets a test activate its window. Where it can't, the emphasised selection
    // isn't drawn and this part is skipped.
    if (pane.list()->hasFocus() && pane.isActiveWindow()) {
        testing::writeSnapshots(pane, size, "conversation-list-focused");
        const QImage focused = testing::renderWidget(pane, size, false);
        // Alice's row is the selected one and comes first, so the point needs no row offset.
        EXPECT_NE(focused.pixelColor(300, headerHeight + 4), light.pixelColor(300, headerHeight + 4));
    }
}

// A preview whose last message holds emoji draws them in colour, as the transcript does.
TEST_F(ConversationsSectionTest, APreviewDrawsItsEmojiInColour) {
    const auto dana = archive.fixture.addHandle({.address = "+15551230010", .normalized = "15551230010"});
    const auto danaChat = archive.fixture.addChat(
        {.guid = "iMessage;-;+15551230010", .chatIdentifier = "+15551230010", .handleIDs = {dana}});
    // The newest message in the archive, which puts this conversation in the first row. One emoji
    // stands far back in the text, so that the second line of the preview is covered too.
    archive.fixture.addMessage({.guid = "d1",
                                .chatID = danaChat,
                                .senderHandleID = dana,
                                .date = 1'700'040'000,
                                .text = u"Lanterns by the pier \U0001F600\U0001F600 and a long tail of words after them "
                                        u"that runs over to the second line \U0001F600 too"});
    archive.fixture.rebuildStats();
    open();
    ConversationListModel model(executor);
    ConversationListView pane(model, {host, navigation, router, toasts, settings, links, &exporter,
                                      [] { return archive::archiveDate(1'700'050'000); }});
    finishReads();
    ASSERT_FALSE(model.conversations().empty());
    // The crop below reads the first row by its position; with another conversation there the
    // pixel count would say nothing.
    ASSERT_EQ(model.conversations().front().id, danaChat);
    const QSize size(340, 400);
    const testing::Snapshots shots = testing::writeSnapshots(pane, size, "conversation-list-emoji");
    // The first row's text column, past its avatar and short of its badge.
    const int top = pane.header()->height() + 1;
    // Covers x from 80 to 300 of the 340 pixels and the height of one row.
    const QRect snippet(80, top, 220, ConversationRowDelegate::kRowHeight);
    for (const bool dark : {false, true}) {
        // Emoji drawn as plain glyphs take the text colour and give next to no yellow. Both
        // appearances are checked because each has its own text colour.
        EXPECT_GT(testing::emojiYellowPixels(shots.of(dark).copy(snippet)), 60) << dark;
    }
}

TEST_F(ConversationsSectionTest, RenderedSectionAtWindowSize) {
    navigation.setSelectedChatID(archive.bobChat);
    shownAndLoaded();
    testing::writeSnapshots(section(), QSize(1000, 560), "conversations-section");
}

// The host has no archive, so the pane starts no load of its own and each state is brought about
// by loading the model directly. The three states follow one another in the same pane, which also
// checks that the placeholder changes its content.
TEST(ConversationListStates, RenderedEmptyAndFailedStates) {
    ArchiveHost host;
    ToastCenter toasts;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router{navigation, false};
    RecordingDesktopLinks links;
    ManualReadExecutor executor;
    {
        testsupport::FixtureArchive empty;
        auto reader = std::make_shared<archive::ArchiveReader>(empty.root());
        ConversationListModel model(executor);
        ConversationListView pane(model, {host, navigation, router, toasts, settings, links, nullptr, {}});
        model.load(reader, "", ConversationSort::lastMessage);
        executor.runAll();
        QCoreApplication::processEvents();
        ASSERT_TRUE(pane.placeholder());
        EXPECT_EQ(pane.placeholder()->shownTitle(), "No conversations yet");
        EXPECT_TRUE(pane.placeholder()->showsBrandMark());
        EXPECT_EQ(pane.placeholder()->shownButtonLabel(), "Import Backup\u2026");
        // With nothing in the archive there is nothing to filter or sort, so the header is
        // disabled. It has to be enabled again once a filter is applied, or the user couldn't
        // clear the text.
        EXPECT_FALSE(pane.header()->isEnabled());
        testing::writeSnapshots(pane, QSize(340, 420), "conversation-list-empty");

        // The spaces are trimmed before the text is quoted in the message. The archive is still
        // empty here, but an applied filter makes it read as no matches.
        model.load(reader, "  zebra ", ConversationSort::lastMessage);
        executor.runAll();
        QCoreApplication::processEvents();
        EXPECT_EQ(pane.placeholder()->shownTitle(), "No matches");
        EXPECT_EQ(pane.placeholder()->shownMessage(), "No conversation matches \u201Czebra\u201D.");
        EXPECT_TRUE(pane.header()->isEnabled());
        reader->close();

        // A failure of the list read itself: a table is renamed away under a fresh reader.
        auto failing = std::make_shared<archive::ArchiveReader>(empty.root());
        sqlitekit::Connection other(
            (empty.root() / "archive.sqlite").string(),
            sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false, 5000));
        other.execute("ALTER TABLE chat_handle RENAME TO chat_handle_away");
        // The model now gets a reader whose list query fails. The placeholder changes to the
        // failure and offers another try in place of an import.
        model.load(failing, "", ConversationSort::lastMessage);
        executor.runAll();
        QCoreApplication::processEvents();
        ASSERT_TRUE(pane.placeholder());
        EXPECT_EQ(pane.placeholder()->shownTitle(), "Couldn't load this");
        EXPECT_EQ(pane.placeholder()->shownButtonLabel(), "Try Again");
        testing::writeSnapshots(pane, QSize(340, 420), "conversation-list-failed");
        failing->close();
    }
}

TEST_F(ConversationsSectionTest, RenderedContextMenu) {
    shownAndLoaded();
    std::unique_ptr<QMenu> menu(pane().contextMenu(*section().model().conversationContaining(archive.bobChat)));
    // The menu is never popped up, so it has no size of its own yet; the hint gives the size it
    // would take.
    const QSize size = menu->sizeHint();
    testing::writeSnapshots(*menu, size, "conversation-context-menu");
    const QImage picture = testing::renderWidget(*menu, size, true);
    EXPECT_EQ(picture.size(), size);
}

// Every kind of avatar at the sizes the screens use, light and dark.
class AvatarSheet final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        // A window colour in the darker half of the range of 0 to 255 counts as dark.
        const bool dark = palette().color(QPalette::Window).lightness() < 128;
        // The name gives the initials and the seed is passed separately, so the two can differ.
        // The later names are edge cases for initials: "ß" has a two-letter upper case, "Zoë Ünal"
        // has accents, and an emoji takes two UTF-16 units that must not be split.
        const struct {
            const char* name;
            const char* seed;
            bool group;
        } avatars[] = {{"Alice Archer", "+15551230001", false},
                       {"bob@example.com", "bob@example.com", false},
                       {"+1 (555) 123-0003", "+15551230003", false},
                       {"Hiking Club", "chat42", true},
                       {"ßtraße", "s", false},
                       {"Zoë Ünal", "zoe", false},
                       {"😀 Smiley", "smile", false},
                       {"Wolfgang Mozart", "mozart", false}};
        int x = 8;
        for (const auto& avatar : avatars) {
            paintConversationAvatar(painter, QRectF(x, 8, 36, 36), avatar.name, avatar.seed, avatar.group, dark);
            // The smaller avatar is centred under the larger one: (36 - 28) / 2 = 4 to the right.
            // Its top is 8 + 36 + 8 = 52.
            paintConversationAvatar(painter, QRectF(x + 4, 52, 28, 28), avatar.name, avatar.seed, avatar.group, dark);
            x += 44;
        }
    }
};

TEST(ConversationAvatarRender, EveryKindLightAndDark) {
    AvatarSheet sheet;
    // Eight columns of 36 + 8 pixels and a margin of 8 make a width of 360. The height is 52 + 28
    // + 8 = 88. Another avatar in the sheet needs a larger factor here and below.
    testing::writeSnapshots(sheet, QSize(8 * 44 + 8, 88), "conversation-avatars");
    const QImage light = testing::renderWidget(sheet, QSize(8 * 44 + 8, 88), false);
    // The initials avatar's rim is coloured; the group's is grey.
    EXPECT_GT(light.pixelColor(8 + 18, 8 + 3).hsvSaturationF(), 0.3);
    // The group is the fourth avatar, so its column starts 3 * 44 pixels further right. Grey has a
    // saturation near 0, and the limit leaves a little room for smoothed edges.
    EXPECT_LT(light.pixelColor(8 + 3 * 44 + 18, 8 + 3).hsvSaturationF(), 0.05);
}

}  // namespace
}  // namespace cobaltmere::app
