// The Cleanup screen drawn over fixture archives and the checklist pane in each of its states,
// written as pictures (light and dark) and checked for what they must show.
#include "Views/Cleanup/CleanupView.h"

#include "Help/HelpTopicButton.h"
#include "Help/HelpWindowModel.h"

#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "AppTestEnvironment.h"
#include "Cleanup/BackupFreshness.h"
#include "Cleanup/CleanupChecklistStore.h"
#include "Cleanup/CleanupReader.h"
#include "Support/ColorTokens.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"
#include "Views/Cleanup/ChecklistDetailView.h"
#include "Views/Cleanup/CleanupModel.h"
#include "Views/Cleanup/CleanupRow.h"
#include "Views/Cleanup/CleanupText.h"
#include "Views/Conversations/MessagesLink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QTableView>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace cobaltmere::app {
namespace {

using testsupport::FixtureArchive;

using testing::waitFor;

// Ana (safe), the group "Climbing" (safe), Kim with a missing photo, Lee with nothing archived
// of one message; all seen by one completed backup import.
struct ScreenArchive {
    FixtureArchive fixture;
    // One counter feeds both the date and the source row number of each message, so later calls
    // get later dates and no two of them share a row number.
    int nextRow = 1;
    // Kept because the tests select Ana's conversation by its ID. It stays 0 when the archive is
    // built without conversations.
    std::int64_t anaChat = 0;

    // The members of a braced list are evaluated from left to right, so the date uses the counter
    // before it is raised. The first message gets date 1,699,000,001 and source row 1, the second
    // 1,699,000,002 and 2. Moving the increment to an earlier member would shift the dates. The
    // returned ID is what attachment() takes.
    std::int64_t message(std::int64_t chatID, const std::string& guid, bool withVersion = true) {
        return fixture.addMessage({.guid = guid, .chatID = chatID, .date = 1'699'000'000.0 + nextRow,
                                   .sourceRowID = nextRow++, .withVersion = withVersion});
    }
    void attachment(std::int64_t messageID, const std::string& guid, std::size_t bytes, char fill, bool missing = false) {
        const std::int64_t id = fixture.addAttachment(
            {.guid = guid, .messageID = messageID, .totalBytes = static_cast<std::int64_t>(bytes)});
        // A missing attachment keeps its declared size but gets no stored file, so `fill` goes
        // unused here. That is how Kim's second photo can count 100 bytes that the archive does
        // not hold.
        if (missing) {
            fixture.addAttachmentState(id, "missing");
            return;
        }
        // The file has to be stored first, because linking needs the digest that storing returns.
        // Its length equals the size declared above, so record and file agree.
        fixture.linkBlob(id, fixture.storeBlob(std::string(bytes, fill)));
        fixture.addAttachmentState(id, "verified");
    }
    // Without an import, the archive holds one run from another source and no conversations. The
    // screen does not take that run for a backup import, and tests that need an empty backup add a
    // run of their own.
    explicit ScreenArchive(bool withImport = true) {
        if (!withImport) {
            fixture.addImportRun({.source = "mac_messages"});
            return;
        }
        const auto ana = fixture.addHandle({.address = "ana@example.com"});
        const auto sam = fixture.addHandle({.address = "+14155550101", .normalized = "14155550101"});
        const auto kim = fixture.addHandle({.address = "+14155550109", .normalized = "14155550109"});
        const auto lee = fixture.addHandle({.address = "lee@example.com"});
        // The contact is filed under the normalized number, the same digits as Kim's handle. That
        // is why this row is titled "Kim Park", while Ana's and Lee's rows go by their addresses.
        fixture.addContact("14155550109", "Kim Park");
        anaChat = fixture.addChat({.guid = "iMessage;-;ana@example.com", .chatIdentifier = "ana@example.com", .handleIDs = {ana}});
        // The sizes fix the ranking the tests rely on: Ana's 4.2 MB come first, then the group's
        // 2.0 MB, then Kim's 0.9 MB. The first two are the safe ones, and their sum is the 6.2 MB
        // in the headline.
        attachment(message(anaChat, "a1"), "a1-photo", 4'200'000, 'a');
        const auto group = fixture.addChat({.guid = "iMessage;+;chat-g", .chatIdentifier = "chat-g", .style = 43,
                                            .displayName = "Climbing", .handleIDs = {ana, sam}});
        attachment(message(group, "g1"), "g1-photo", 2'000'000, 'g');
        const auto kimChat = fixture.addChat({.guid = "iMessage;-;+14155550109", .chatIdentifier = "+14155550109", .handleIDs = {kim}});
        attachment(message(kimChat, "k1"), "k1-photo", 900'000, 'k');
        attachment(message(kimChat, "k2"), "k2-photo", 100, 'm', true);
        const auto leeChat = fixture.addChat({.guid = "iMessage;-;lee@example.com", .chatIdentifier = "lee@example.com", .handleIDs = {lee}});
        message(leeChat, "l1");
        message(leeChat, "l2", false);
        // These two calls come after the last message, since they work on what has been added so
        // far. A test that adds more conversations to the finished archive has to account for them
        // again.
        fixture.accountForSource();
        fixture.rebuildStats();
    }
};

// The executor holds each read until a test runs it, so a test decides how far loading and
// checking have come. show() brings the screen to rest in one go; tests about the states in
// between build the view themselves and step through the reads.
class CleanupScreenTest : public ::testing::Test {
protected:
    // The default probe reports the imported backup as current, so nothing is held back for being
    // out of date. A test passes another probe to see the screen with a newer backup waiting.
    void show(ScreenArchive& archive, std::shared_ptr<const cleanup::BackupFreshnessProbe> probe =
                                          std::make_shared<cleanup::StaticFreshnessProbe>(cleanup::BackupFreshness::current())) {
        // Opening the archive does not finish within configure(), so the host's state is polled
        // until it is open. Only then is the view built, and its first load finds an open archive.
        host.configure(archive.fixture.root(), false, {});
        waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
        view = std::make_unique<CleanupView>(CleanupScreenServices{host, navigation, router, toasts, settings, links, probe},
                                             executor);
        settle();
    }
    void settle() {
        // The first round runs even with nothing pending, because a changed selection may reach
        // the view through an event and queue its read only then. Later rounds go on while
        // finished reads lead to new ones. The limit of 100 rounds ends the loop if reads keep
        // queueing others.
        for (int round = 0; round < 100 && (executor.pendingCount() > 0 || round == 0); ++round) {
            executor.runAll();
            QCoreApplication::processEvents();
        }
    }

    ArchiveHost host;
    ToastCenter toasts;
    // The order of these members matters: navigation is built from the settings and the router
    // from navigation, so each has to be declared after what it takes.
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router{navigation, false};
    // It handles no scheme until a test names one, and the pane then has no Open button. Tests
    // that need the button set the scheme before the view is built.
    RecordingDesktopLinks links;
    ManualReadExecutor executor;
    // Declared last and so destroyed first, while the host, settings and executor it was built
    // with still exist. It stays empty until a test has its archive ready.
    std::unique_ptr<CleanupView> view;
};

// The summary bar ends in the help button of the Cleanup topic, which asks the help window for it.
TEST_F(CleanupScreenTest, TheSummaryBarsHelpButtonAsksForTheCleanupTopic) {
    ScreenArchive archive;
    show(archive);
    auto* button = view->summaryBar()->findChild<HelpTopicButton*>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->toolTip(), QStringLiteral("Help with Cleanup"));
    int opened = 0;
    // The opener is shared by the whole class and refers to a local counter. It is therefore
    // installed after the assertion that could end the test early, and cleared right after the
    // click.
    HelpTopicButton::setWindowOpener([&] { ++opened; });
    button->click();
    HelpTopicButton::setWindowOpener({});
    EXPECT_EQ(opened, 1);
    // The button does not hand the topic to the opener, which takes no arguments. The topic
    // travels through the settings, under the key named here.
    EXPECT_EQ(settings.string(HelpWindowModel::kRequestedTopicKey), "cleanup-deleting-safely");
}

// Follows one selection through the screen: it is set in the navigation model, and the table's
// current row and the checklist pane have to follow it, also after a reload.
TEST_F(CleanupScreenTest, TheScreenRanksConversationsAndShowsTheSelectedOnesChecklist) {
    ScreenArchive archive;
    links.handledSchemes = {"imessage"};
    show(archive);
    ASSERT_EQ(view->model().rows().size(), 4u);
    EXPECT_EQ(view->subtitle(), QStringLiteral("4 conversations"));
    // 4,200,000 and 2,000,000 bytes make 6.2 MB, counted in millions. Kim's and Lee's
    // conversations are listed but add nothing, since neither is safe.
    EXPECT_EQ(view->headlineText(), QStringLiteral("2 conversations safe to delete · 6.2 MB"));
    navigation.setSelectedCleanupChatID(archive.anaChat);
    settle();
    ASSERT_NE(view->detail()->openButton(), nullptr);
    EXPECT_TRUE(view->detail()->openButton()->isEnabled());
    EXPECT_EQ(view->table()->currentIndex().row(), 0);
    // A reload keeps the chosen conversation chosen.
    host.raiseGeneration();
    settle();
    EXPECT_EQ(navigation.selectedCleanupChatID(), archive.anaChat);
    EXPECT_EQ(view->table()->currentIndex().row(), 0);

    const auto pictures = testing::writeSnapshots(*view, QSize(1100, 620), "cleanup-screen");
    for (const bool dark : {false, true}) {
        // The summary's seal is drawn in the verified tint.
        const QRect summary = testing::areaIn(*view->summaryBar(), *view);
        // Pixels are counted within the summary bar's area, so the same tint elsewhere in the
        // picture cannot satisfy the check. More than five shows that the colour was drawn and
        // says nothing about the shape.
        EXPECT_GT(testing::pixelsOf(pictures.of(dark), summary, tokenColor(ColorToken::verifiedTint, dark)), 5) << dark;
    }
}

// Most Linux desktops have no program for Messages links: the pane offers no Open, the menu
// command stays off, and asking for it anyway opens nothing and records no checklist.
TEST_F(CleanupScreenTest, WithoutAProgramForMessagesLinksNothingOffersToOpenThem) {
    ScreenArchive archive;
    show(archive);
    navigation.setSelectedCleanupChatID(archive.anaChat);
    settle();
    ASSERT_NE(view->detail()->copyButton(), nullptr);
    EXPECT_TRUE(view->detail()->copyButton()->isEnabled());
    EXPECT_EQ(view->detail()->openButton(), nullptr);
    EXPECT_FALSE(router.canPerform(AppCommand::openInMessages));
    // The command is performed although it is reported as unavailable, to show that the refusal
    // does not depend on the menu asking first. The checks below look for the three traces it
    // could leave: an opened link, a toast and a recorded checklist.
    router.perform(AppCommand::openInMessages);
    settle();
    EXPECT_TRUE(links.opened.empty());
    EXPECT_FALSE(toasts.current().has_value());
    // The database is read afresh from disk, not through the view, so a checklist written without
    // the screen showing it would be found too.
    EXPECT_TRUE(cleanup::CleanupReader(archive.fixture.root() / "archive.sqlite").chatIDsWithChecklists().empty());
    // A group has no address of its own; without any program for Messages addresses it offers
    // no Open either, not even a disabled one.
    for (const auto& row : view->model().rows()) {
        // The archive keeps only Ana's chat ID, so the group is found by its name and selected by
        // the first of its chat IDs.
        if (row.name == "Climbing") navigation.setSelectedCleanupChatID(*row.chatIDs.begin());
    }
    settle();
    ASSERT_NE(view->detail()->copyButton(), nullptr);
    EXPECT_EQ(view->detail()->openButton(), nullptr);
}

// What the table's cells say beyond their text: a size for a conversation without attachments,
// a size that counts what the backup lacked, and the reasons button's tooltip and spoken label.
TEST_F(CleanupScreenTest, TheTableSaysTextOnlyCountsMissingAttachmentsAndNamesItsReasonsButton) {
    ScreenArchive archive;
    show(archive);
    // This is the model the table shows, in displayed order, so rows are looked up by the text of
    // their first column and no position is assumed.
    QAbstractItemModel* table = view->table()->model();
    const auto rowNamed = [&](const QString& name) {
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->index(row, 0).data().toString() == name) return row;
        }
        // A name that is not found fails the test without ending it. The checks that follow then
        // run on row 0 and may fail as well, so the first failure is the one to read.
        ADD_FAILURE() << name.toStdString();
        return 0;
    };
    const int lee = rowNamed(QStringLiteral("lee@example.com"));
    const int kim = rowNamed(QStringLiteral("Kim Park"));
    const int ana = rowNamed(QStringLiteral("ana@example.com"));
    const int onPhone = 1;
    const int status = table->columnCount() - 1;
    EXPECT_EQ(table->index(lee, onPhone).data().toString(), QStringLiteral("Text only"));
    // The exact byte count comes from the view's model, as the cell holds formatted text. The loop
    // checks nothing if no row has this name, but the lookup of Kim Park above has failed by then.
    for (const auto& row : view->model().rows()) {
        // Kim's photo of 900,000 bytes is archived; the 100-byte one the backup lacked still counts.
        if (row.name == "Kim Park") {
            EXPECT_EQ(row.onPhoneBytes(), 900'100);
        }
    }
    // The tooltip can leave out the name because the pointer is on the row. The spoken description
    // includes it, so a listener knows which conversation is meant.
    EXPECT_EQ(table->index(kim, status).data(Qt::ToolTipRole).toString(), QStringLiteral("Why this is not safe to delete"));
    EXPECT_EQ(table->index(kim, status).data(Qt::AccessibleDescriptionRole).toString(),
              QStringLiteral("Why Kim Park is not safe to delete"));
    // A safe row has no reasons and so no button.
    EXPECT_FALSE(table->index(ana, status).data(Qt::ToolTipRole).isValid());
}

// Every status a row can have beside a fresh, completed import, in one table: safe, still being
// checked, refused by the second check (a stored file damaged since the import), not archived,
// and no longer on the phone. (Import needed holds back every row at once: the banner pictures.)
TEST_F(CleanupScreenTest, TheTableShowsEveryStatusOfARow) {
    ScreenArchive archive;
    // Ranked second: its stored file is cut short after the import, which only the gate sees.
    const auto mia = archive.fixture.addHandle({.address = "mia@example.com"});
    const auto miaChat = archive.fixture.addChat(
        {.guid = "iMessage;-;mia@example.com", .chatIdentifier = "mia@example.com", .handleIDs = {mia}});
    // Built step by step and not through the archive's helper, because the helper keeps the digest
    // to itself and the test needs it to find the stored file. Its 3.0 MB rank it between Ana's
    // 4.2 and the group's 2.0.
    const std::int64_t photo = archive.fixture.addAttachment(
        {.guid = "m1-photo", .messageID = archive.message(miaChat, "m1"), .totalBytes = 3'000'000});
    const std::string digest = archive.fixture.storeBlob(std::string(3'000'000, 'p'));
    archive.fixture.linkBlob(photo, digest);
    archive.fixture.addAttachmentState(photo, "verified");
    // Cleaned up earlier: a checklist keeps its row although the latest backup holds none of it.
    const auto joe = archive.fixture.addHandle({.address = "joe@example.com"});
    const auto joeChat = archive.fixture.addChat(
        {.guid = "iMessage;-;joe@example.com", .chatIdentifier = "joe@example.com", .handleIDs = {joe}});
    // Row number 900 lies well clear of the counter, which has handed out 1 to 7 by now. The date
    // is earlier than those of the other messages, and the checklist below is dated after it.
    archive.fixture.addMessage({.guid = "j1", .chatID = joeChat, .date = 1'698'000'000.0, .sourceRowID = 900, .sighted = false});
    // The archive's constructor did this before Mia's and Joe's conversations existed, so it is
    // repeated now that they are in.
    archive.fixture.accountForSource();
    archive.fixture.rebuildStats();
    cleanup::CleanupChecklistStore(archive.fixture.archive()).record(joeChat, cleanup::dateFromSeconds(1'699'500'000.0));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(archive.fixture.root())) {
        if (entry.is_regular_file() && entry.path().filename().string().starts_with(digest)) {
            // Write permission is added first, so that the rewrite also works on a file stored as
            // read-only. A stream that cannot open its file reports nothing here, and the file
            // would simply stay whole.
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add);
            // The file keeps 2,000,000 of its 3,000,000 bytes, while its records still call it
            // verified. The stream is a temporary, so it is closed at the end of this statement,
            // before the view reads anything.
            std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << std::string(2'000'000, 'p');
        }
    }

    // show() is not used here because it runs the reads to the end, and the group's row would then
    // no longer be in the checking state.
    host.configure(archive.fixture.root(), false, {});
    waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
    view = std::make_unique<CleanupView>(
        CleanupScreenServices{host, navigation, router, toasts, settings, links,
                              std::make_shared<cleanup::StaticFreshnessProbe>(cleanup::BackupFreshness::current())},
        executor);
    // An unknown name gives notOnPhone. While the rows are still loading, the wait below therefore
    // just goes on. Joe's check could pass without his row, which is why the kinds are also
    // gathered from the rows themselves further down.
    const auto statusOf = [&](const std::string& name) {
        for (const auto& row : view->model().rows()) {
            if (row.name == name) return row.status().kind;
        }
        return CleanupRowStatus::Kind::notOnPhone;
    };
    // The load, then the second check of the two largest safe rows; the group waits its turn.
    waitFor(
        [&] {
            // One read per round, so the wait can stop as soon as Mia's verdict is in. Running all
            // pending reads at once could carry out the group's check too.
            if (executor.pendingCount() > 0) executor.runNext();
            QCoreApplication::processEvents();
            return statusOf("mia@example.com") == CleanupRowStatus::Kind::notSafe;
        },
        testing::patience,
        [&] {
            // Lists each row with its status label, which shows how far the checks had come if the
            // wait runs out.
            std::string text;
            for (const auto& row : view->model().rows()) text += row.name + ": " + row.status().label().toStdString() + "\n";
            return text;
        });
    using Kind = CleanupRowStatus::Kind;
    EXPECT_EQ(statusOf("ana@example.com"), Kind::safe);
    EXPECT_EQ(statusOf("Climbing"), Kind::checking);
    EXPECT_EQ(statusOf("Kim Park"), Kind::notArchived);
    EXPECT_EQ(statusOf("joe@example.com"), Kind::notOnPhone);
    // Six rows share the kinds, and a set drops the repeats. The comparison asks that each of the
    // five appears at least once and that no other does.
    std::set<Kind> shown;
    for (const auto& row : view->model().rows()) shown.insert(row.status().kind);
    EXPECT_EQ(shown, (std::set<Kind>{Kind::safe, Kind::checking, Kind::notSafe, Kind::notArchived, Kind::notOnPhone}));

    const auto pictures = testing::writeSnapshots(*view, QSize(1100, 620), "cleanup-screen-every-status");
    for (const bool dark : {false, true}) {
        // The refused row's status is drawn in the error tint.
        EXPECT_GT(testing::pixelsOf(pictures.of(dark), pictures.of(dark).rect(), tokenColor(ColorToken::errorTint, dark)), 5)
            << dark;
    }
    // Runs what is still queued, the group's check included, while the archive is still in scope.
    // It comes after the pictures because they need a row that is being checked.
    settle();
}

// A pass over thousands of conversations turns them safe one at a time: each verdict repaints its
// own row only, and the checklist the owner is reading is rebuilt only when its own row changes,
// at the same scroll position and with the same control in focus.
TEST_F(CleanupScreenTest, EachVerdictRepaintsItsRowAndTheOpenChecklistStaysWhereItWas) {
    ScreenArchive archive;
    links.handledSchemes = {"imessage"};
    host.configure(archive.fixture.root(), false, {});
    waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
    view = std::make_unique<CleanupView>(
        CleanupScreenServices{host, navigation, router, toasts, settings, links,
                              std::make_shared<cleanup::StaticFreshnessProbe>(cleanup::BackupFreshness::current())},
        executor);
    // A short window, so that the checklist scrolls.
    view->resize(1100, 240);
    // The view is really shown, so that it is laid out at this size and the checklist's scroll bar
    // gets a range.
    view->show();
    // The load and the rows, every ranked-safe one still being checked.
    waitFor([&] {
        // Reads run only until the rows are there. The wait then ends with one read pending, the
        // first verdict, which the test releases later.
        if (executor.pendingCount() > 0 && view->model().rows().empty()) executor.runNext();
        QCoreApplication::processEvents();
        return view->model().rows().size() == 4 && executor.pendingCount() == 1;
    });
    // The table sits on a sorting proxy. Listening to the model beneath it gives the rows exactly
    // as the screen reported them changed, untouched by the proxy. The connections are made after
    // the load, so its own signals are not recorded.
    const auto* source = static_cast<QSortFilterProxyModel*>(view->table()->model())->sourceModel();
    std::vector<std::pair<int, int>> repainted;
    int resets = 0;
    QObject::connect(source, &QAbstractItemModel::dataChanged, view.get(),
                     [&](const QModelIndex& top, const QModelIndex& bottom) { repainted.emplace_back(top.row(), bottom.row()); });
    QObject::connect(source, &QAbstractItemModel::modelReset, view.get(), [&] { ++resets; });

    navigation.setSelectedCleanupChatID(archive.anaChat);
    QCoreApplication::processEvents();
    // One is the verdict held back since the load, the other the checklist read that the selection
    // queued. Running the last one fills the pane while Ana's row is still being checked.
    ASSERT_EQ(executor.pendingCount(), 2u);
    executor.runLast();  // the chosen row's checklist progress, read before the pass goes on
    QCoreApplication::processEvents();
    ChecklistDetailView& detail = *view->detail();
    ASSERT_EQ(detail.cardTitles(), std::vector<QString>{QStringLiteral("Checking")});
    QScrollBar& scroll = *detail.verticalScrollBar();
    // Without a range to scroll, the position would be 0 before and after, and the checks on it
    // would prove nothing.
    ASSERT_GT(scroll.maximum(), 0);
    scroll.setValue(scroll.maximum());
    const int readTo = scroll.value();
    auto* showButton = detail.widget()->findChild<QPushButton*>(QStringLiteral("showConversation"));
    ASSERT_NE(showButton, nullptr);
    showButton->setFocus();
    // The window is asked for its focus widget, not the application, because the application has
    // none while no window is active, as can happen in a test run.
    ASSERT_EQ(view->window()->focusWidget(), showButton);

    const auto verdict = [&] {
        executor.runNext();
        QCoreApplication::processEvents();
    };
    verdict();  // Ana's: the row shown turns safe
    EXPECT_EQ(repainted, (std::vector<std::pair<int, int>>{{0, 0}}));
    // The Open button belongs to the steps of a safe row, so its presence shows that the pane was
    // rebuilt. That makes the unchanged scroll position and focus below meaningful.
    EXPECT_EQ(detail.openButton() != nullptr, true);
    EXPECT_EQ(scroll.value(), readTo);
    ASSERT_NE(view->window()->focusWidget(), nullptr);
    // Compared by object name, as the rebuild may have replaced the button and the pointer taken
    // earlier must not be relied on.
    EXPECT_EQ(view->window()->focusWidget()->objectName(), QStringLiteral("showConversation"));

    // Taken after the first verdict's rebuild. The same pointer after the second verdict shows
    // that the pane's content was left alone when another row changed.
    const QWidget* body = detail.widget();
    verdict();  // the group's, another row
    EXPECT_EQ(repainted, (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}}));
    EXPECT_EQ(detail.widget(), body);
    EXPECT_EQ(scroll.value(), readTo);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(view->headlineText(), QStringLiteral("2 conversations safe to delete · 6.2 MB"));
}

// The archive is the same one that gives two safe conversations elsewhere. The probe's newer
// backup alone takes the headline to none and replaces Ana's steps with a card.
TEST_F(CleanupScreenTest, ABannerTellsWhatHoldsBackEveryConversation) {
    ScreenArchive archive;
    show(archive, std::make_shared<cleanup::StaticFreshnessProbe>(
                      cleanup::BackupFreshness::newerBackup(cleanup::dateFromSeconds(1'700'000'000.0))));
    // The view has not been shown, so isVisible() would be false for its children whatever their
    // state. isVisibleTo() asks whether the banner would appear along with the view.
    ASSERT_TRUE(view->banner()->isVisibleTo(view.get()));
    EXPECT_EQ(view->banner()->actionButton()->text(), QStringLiteral("Import Backup…"));
    EXPECT_EQ(view->headlineText(), QStringLiteral("No conversation is safe to delete yet"));
    navigation.setSelectedCleanupChatID(archive.anaChat);
    settle();
    EXPECT_EQ(view->detail()->cardTitles(), std::vector<QString>{"Import the latest backup first"});
    testing::writeSnapshots(*view, QSize(1100, 620), "cleanup-screen-newer-backup");

    // Adds a second reason to wait while the probe still reports a newer backup. The banner then
    // loses its button, as an import is already under way.
    archive.fixture.addImportRun({.status = "running"});
    host.raiseGeneration();
    settle();
    EXPECT_TRUE(view->banner()->actionButton()->isHidden());
    testing::writeSnapshots(*view, QSize(1100, 620), "cleanup-screen-import-running");
}

// A second phone's import: the summary bar names each phone with the date of its backup, in full
// at the screen's usual width; one phone keeps the plain "Backup of".
TEST_F(CleanupScreenTest, TheSummaryBarNamesEachPhoneOfAnArchiveOfTwo) {
    ScreenArchive archive;
    show(archive);
    EXPECT_TRUE(view->backupText().startsWith(QStringLiteral("Backup of Nov 14"))) << view->backupText().toStdString();

    // The date is 50,000 seconds after 1,700,000,000, which moves it from the evening of November
    // 14 to about noon on November 15 in UTC. The later backup is named first in the summary.
    const std::int64_t second = archive.fixture.addImportRun({.backupPath = "/backups/second",
                                                              .backupUDID = "00008030-0011223344556677",
                                                              .deviceName = "Ana's iPhone 15",
                                                              .backupDate = 1'700'050'000.0});
    const std::int64_t lena = archive.fixture.addChat({.guid = "iMessage;-;lena@example.com", .chatIdentifier = "lena@example.com"});
    // The message belongs to the second run, which puts Lena's conversation on the second phone
    // and brings the list from four rows to five.
    archive.fixture.addMessage({.guid = "n1", .chatID = lena, .date = 1'700'040'000.0, .sourceRowID = 90, .importID = second});
    archive.fixture.accountForSource(second);
    host.raiseGeneration();
    settle();
    const QString text = view->backupText();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Ana's iPhone 15: Nov 15, 2023"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(" · Test iPhone: Nov 14, 2023"))) << text.toStdString();
    EXPECT_EQ(view->model().rows().size(), 5u);

    // Wide enough, the whole note shows; the tooltip always holds each phone.
    const auto pictures = testing::writeSnapshots(*view, QSize(1400, 620), "cleanup-screen-two-phones");
    const QRect bar = testing::areaIn(*view->summaryBar(), *view);
    for (const bool dark : {false, true}) {
        const std::filesystem::path file =
            testing::artifactsFolder() / (std::string("cleanup-summary-two-phones") + (dark ? "-dark.png" : "-light.png"));
        EXPECT_TRUE(pictures.of(dark).copy(bar).save(QString::fromStdString(file.string()), "PNG"));
    }
    const auto labels = view->summaryBar()->findChildren<QLabel*>();
    // Matching the whole text already shows that the label was not given a shortened one. The
    // width check below adds that the label has room to draw it.
    const auto note = std::find_if(labels.begin(), labels.end(), [&](const QLabel* label) { return label->text() == text; });
    ASSERT_NE(note, labels.end());
    EXPECT_GE((*note)->width(), (*note)->fontMetrics().horizontalAdvance(text));
    EXPECT_TRUE((*note)->toolTip().startsWith(
        QStringLiteral("The latest imported backup of each phone, which every count here comes from:\nAna's iPhone 15: ")));
}

// A backup import that saw no conversation: nothing to list, and the window's subtitle empty.
TEST_F(CleanupScreenTest, ABackupWithoutConversationsShowsTheEmptyState) {
    ScreenArchive archive(false);
    // The archive already has a run from another source, which does not count as a backup import.
    // This one does, and it makes the difference between "nothing on the phone" and being asked
    // for an import.
    archive.fixture.addImportRun();
    show(archive);
    EXPECT_FALSE(view->model().hasNoImport());
    EXPECT_TRUE(view->model().rows().empty());
    EXPECT_TRUE(view->subtitle().isEmpty());
    testing::writeSnapshots(*view, QSize(900, 520), "cleanup-empty");
    const auto labels = view->findChildren<QLabel*>();
    for (const QString& text : {QStringLiteral("Nothing on the phone"),
                               QStringLiteral("The latest backup has no conversations to clean up.")}) {
        // The search also returns labels that are hidden at the moment, so the text has to match
        // on one that would be visible.
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](const QLabel* label) {
            return label->isVisibleTo(view.get()) && label->text() == text;
        })) << text.toStdString();
    }
}

TEST_F(CleanupScreenTest, WithoutABackupImportTheScreenAsksForOne) {
    ScreenArchive archive(false);
    show(archive);
    EXPECT_TRUE(view->model().hasNoImport());
    const auto pictures = testing::writeSnapshots(*view, QSize(900, 520), "cleanup-no-import");
    (void)pictures;
    const auto labels = view->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](const QLabel* label) {
        return label->isVisibleTo(view.get()) && label->text() == QStringLiteral("Nothing to clean up yet");
    }));
}

// ---- The checklist pane in each state --------------------------------------------------------

cleanup::ConversationCleanup part(std::int64_t chatID, cleanup::CleanupStatus::Kind kind, const std::string& address) {
    // Starts as a fully archived, verified and current conversation. The branches below spoil it
    // for two kinds, and other kinds leave it as it is.
    cleanup::ConversationCleanup entry;
    entry.chat.chatID = chatID;
    entry.chat.service = "iMessage";
    entry.chat.style = 45;
    entry.chat.identifier = address;
    entry.chat.handles.push_back({address, "iMessage"});
    entry.onPhoneBytes = 48'300'000;
    entry.messagesOnPhone = 1'234;
    entry.attachmentsOnPhone = 80;
    entry.archivedCount = 1'234;
    entry.facts = {.allArchived = true, .allVerified = true, .hasMissing = false, .hasNoBody = false, .stale = false,
                   .latestImportCompleted = true, .hasMessagesOnPhone = true};
    // The fact and the blocker are set together, so that the status and the reason shown for it
    // agree. The same holds for the branch below, where the count of 3 also appears in the
    // blocker.
    if (kind == cleanup::CleanupStatus::Kind::importNeeded) {
        entry.facts.stale = true;
        entry.blockers.push_back(cleanup::CleanupBlocker::newerBackup(cleanup::dateFromSeconds(1.7e9)));
    }
    if (kind == cleanup::CleanupStatus::Kind::notArchived) {
        entry.missingCount = 3;
        entry.facts.hasMissing = true;
        entry.blockers.push_back(cleanup::CleanupBlocker::missingAttachments(3));
        entry.blockers.push_back(cleanup::CleanupBlocker::motionNotArchived(1));
    }
    return entry;
}

// Builds a row of one conversation. The archive status and the gate's answer are given separately,
// because a row with status safe can still be pending or refused.
CleanupRow rowOf(cleanup::CleanupStatus::Kind kind, GateCheck gate, bool group = false) {
    CleanupRow row;
    row.id = 7;
    row.name = group ? "Weekend climbing crew" : "Ana Bell";
    row.chatIdentifier = group ? "chat-g" : "ana@example.com";
    row.isGroup = group;
    row.chatIDs = {7};
    row.parts = {part(7, kind, "ana@example.com")};
    // A group differs by its style, 43 in place of 45, and by a second handle, so that it has no
    // single address to open.
    if (group) {
        row.parts[0].chat.style = 43;
        row.parts[0].chat.handles.push_back({"+14155550101", "iMessage"});
    }
    row.gate = gate;
    return row;
}

// Both variants checked three removed messages. Intact, 3 are present; otherwise 2 are present and
// message 2 is absent, so present and absent still add up to 3. The closing backup is dated
// 900,000 seconds, a good ten days, after the opening one.
cleanup::ChecklistProgress confirmed(bool intact) {
    cleanup::RemovalConfirmation confirmation;
    confirmation.openedAgainst.backupDate = cleanup::dateFromSeconds(1'700'000'000.0);
    confirmation.closedBy.backupDate = cleanup::dateFromSeconds(1'700'900'000.0);
    confirmation.removedMessageIDs = {1, 2, 3};
    confirmation.removedBytes = 5'300'000;
    confirmation.presence.messagesChecked = 3;
    confirmation.presence.messagesPresent = intact ? 3 : 2;
    if (!intact) confirmation.presence.absentMessages = {2};
    return {std::nullopt, confirmation};
}

// Each case gives the pane a row, progress and error directly, without an archive or executor. The
// steps are recognized by the copy button. A row whose status is safe still gets none while the
// gate is pending or has refused it.
TEST(ChecklistPane, EachStateShowsItsCardsAndOnlyASafeRowItsSteps) {
    using Kind = cleanup::CleanupStatus::Kind;
    const auto safe = GateCheck::approved();
    using Reason = cleanup::GateRefusalReason;
    const std::vector<std::string> sentences = CleanupText::gateReasons({
        Reason::messageNotArchived(cleanup::MessageGUID("m1"), "no_body"),
        Reason::messageNotOnPhone(cleanup::MessageGUID("m2")),
        Reason::attachmentNotVerified(cleanup::AttachmentGUID("a3"), std::nullopt),
        Reason::storedFileMissing("0a1b"),
        Reason::unknownMessage(cleanup::MessageGUID("m5")),
        Reason::unknownAttachment(cleanup::AttachmentGUID("a6")),
        Reason::messageNotWhole(cleanup::MessageGUID("m7")),
    });
    // One sentence for each of the seven reasons. If some were merged, counting five shown at the
    // end would not prove that the pane cuts the list.
    ASSERT_EQ(sentences.size(), 7u);
    const GateCheck sevenReasons = GateCheck::refused(sentences);
    cleanup::ChecklistProgress waiting;
    waiting.awaiting = cleanup::ChecklistRecord{1, 7, cleanup::dateFromSeconds(1'700'300'000.0), 1};
    struct Case {
        const char* name;
        CleanupRow row;
        std::optional<cleanup::ChecklistProgress> progress;
        std::optional<std::string> error;
        std::vector<QString> cards;
        bool steps;
        int width = 380;
    } cases[] = {
        {"safe", rowOf(Kind::safe, safe), cleanup::ChecklistProgress{}, {}, {}, true},
        {"safe-group", rowOf(Kind::safe, safe, true), cleanup::ChecklistProgress{}, {}, {}, true},
        {"checking", rowOf(Kind::safe, GateCheck::pending()), {}, {}, {"Checking"}, false},
        {"not-safe", rowOf(Kind::safe, sevenReasons), {}, {}, {"Not safe to delete"}, false},
        {"import-needed", rowOf(Kind::importNeeded, GateCheck::notNeeded()), {}, {}, {"Import the latest backup first"}, false},
        {"not-archived", rowOf(Kind::notArchived, GateCheck::notNeeded()), {}, {}, {"Not safe to delete yet"}, false},
        {"waiting", rowOf(Kind::safe, safe), waiting, {}, {"Waiting for the next import"}, true},
        {"confirmed", rowOf(Kind::safe, safe), confirmed(true), {}, {"Removal confirmed"}, true},
        {"problems", rowOf(Kind::safe, safe), confirmed(false), {}, {"Removal found problems"}, true},
        {"error", rowOf(Kind::safe, safe), {}, "The checklist could not be read (database is locked).",
         {"Could not check the last cleanup"}, true},
        {"narrow", rowOf(Kind::notArchived, GateCheck::notNeeded()), {}, {}, {"Not safe to delete yet"}, false, 280},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChecklistDetailView pane;
        pane.show(c.row, c.progress, c.error, false, true);
        EXPECT_EQ(pane.cardTitles(), c.cards);
        EXPECT_EQ(pane.copyButton() != nullptr, c.steps);
        testing::writeSnapshots(pane, QSize(c.width, 760), std::string("cleanup-detail-") + c.name);
    }
    // Seven refusals, five shown.
    ChecklistDetailView refused;
    refused.show(rowOf(Kind::safe, sevenReasons), {}, {}, false, true);
    const auto labels = refused.findChildren<QLabel*>();
    // A label counts only if its text is exactly one of the sentences, so headings and any note
    // about further reasons are left out.
    const auto shown = std::count_if(labels.begin(), labels.end(), [&](const QLabel* label) {
        return std::find(sentences.begin(), sentences.end(), label->text().toStdString()) != sentences.end();
    });
    EXPECT_EQ(shown, 5);

    // A group has no address: Open is offered disabled with the group explanation; a desktop
    // without a program for the address gets no Open at all.
    ChecklistDetailView group;
    group.show(rowOf(Kind::safe, safe, true), {}, {}, false, true);
    ASSERT_NE(group.openButton(), nullptr);
    EXPECT_FALSE(group.openButton()->isEnabled());
    EXPECT_TRUE(group.copyButton()->isEnabled());
    ChecklistDetailView linux;
    linux.show(rowOf(Kind::safe, safe), {}, {}, false, false);
    EXPECT_EQ(linux.openButton(), nullptr);
}

}  // namespace
}  // namespace cobaltmere::app
