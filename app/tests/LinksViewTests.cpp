// The Links panes over a fixture archive: the domain filter and menu, the rows' origin line,
// selection asking the transcript to open at the link's message, the detail's faces and its
// buttons, and the rendered panes light and dark.
#include "Views/Links/LinkOpener.h"
#include "Views/Links/LinksListView.h"
#include "Views/Links/LinksModel.h"

#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "AppTestEnvironment.h"
#include "MessageSource/UnicodeText.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"
#include "Views/Conversations/MessagesLink.h"
#include "Views/Transcript/TranscriptScreen.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QListView>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

using Kind = ArchiveHost::State::Kind;

using testing::waitFor;

// Alice (one-to-one) sent two links and the owner one; the group "Hiking Club" has one; one
// message without a chat has a link that is not a web address.
struct LinksArchive {
    // Dates rise by 100 seconds from link to link, so newest first is the reverse of the order
    // here: the ftp link is row 0, maps.site.net row 1, other.org row 2, news.example.com row 3
    // and the trail map row 4. The tests pick links by these row numbers, so a new link or date
    // here shifts them.
    LinksArchive() {
        const auto alice = fixture.addHandle({.address = "+15551230001", .normalized = "15551230001"});
        const auto carol = fixture.addHandle({.address = "carol@example.com"});
        fixture.addContact("15551230001", "Alice Archer");
        aliceChat = fixture.addChat({.guid = "iMessage;-;+15551230001", .chatIdentifier = "+15551230001", .handleIDs = {alice}});
        groupChat = fixture.addChat({.guid = "iMessage;+;chat7", .chatIdentifier = "chat7", .style = 43, .displayName = "Hiking Club",
                                     .handleIDs = {alice, carol}});
        add(aliceChat, alice, false, 1'700'000'000, "https://www.example.com/trail/map?day=2#top", "www.example.com");
        add(aliceChat, alice, false, 1'700'000'100, "https://news.example.com/", "news.example.com");
        // The sender of 0 is not stored, because fromMe makes add leave the sender handle empty.
        add(aliceChat, 0, true, 1'700'000'200, "https://other.org/a%20b", "other.org");
        add(groupChat, carol, false, 1'700'000'300, "http://maps.site.net/x", "maps.site.net");
        add(std::nullopt, carol, false, 1'700'000'400, "ftp://files.example.com/f", std::nullopt);
        fixture.rebuildStats();
    }
    // Adds a message and then its link, in that order because the link hangs on the message's
    // latest version. The count makes each guid different (m1 to m5), and ordinal 0 is enough
    // since a message here has one link.
    void add(std::optional<std::int64_t> chat, std::int64_t sender, bool fromMe, double date, const std::string& url,
             std::optional<std::string> host) {
        const auto message = fixture.addMessage({.guid = "m" + std::to_string(++count),
                                                 .chatID = chat,
                                                 .senderHandleID = fromMe ? std::optional<std::int64_t>() : sender,
                                                 .isFromMe = fromMe,
                                                 .date = date,
                                                 .text = u"see " + messagesource::toUTF16(url)});
        fixture.addLink({.versionID = fixture.latestVersionID(message), .ordinal = 0, .url = url, .host = std::move(host)});
    }
    testsupport::FixtureArchive fixture;
    std::int64_t aliceChat = 0, groupChat = 0;
    int count = 0;
};

class LinksViewTest : public ::testing::Test {
protected:
    // The archive must be open before the views are made, and configure can return before it is,
    // hence the wait. The views' first reads then sit in the manual executor until a round runs
    // them.
    void SetUp() override {
        host.configure(archive.fixture.root(), false, {});
        waitFor([&] { return host.state().kind() == Kind::open; });
        list = std::make_unique<LinksListView>(services());
        detail = std::make_unique<LinkDetailView>(services());
        // A read's result may come back through the event loop and lead to another read, so
        // running the reads and processing events take turns.
        for (int round = 0; round < 4; ++round) {
            executor.runAll();
            QCoreApplication::processEvents();
        }
    }
    // Both views are given the same navigation model, toasts and launcher, so a selection in the
    // list can reach the detail and a test can see what either view did.
    LinksServices services() { return LinksServices{host, navigation, toasts, executor, launcher}; }
    std::vector<QString> hostsShown() {
        std::vector<QString> shown;
        for (int row = 0; row < list->rows().rowCount(); ++row) shown.push_back(LinksModel::displayHost(list->rows().link(row)));
        return shown;
    }

    // Members are destroyed from the last up, so the views go first, before the services they were
    // made with, and the archive on disk goes last. Navigation also needs settings to be declared
    // above it.
    LinksArchive archive;
    ArchiveHost host;
    ToastCenter toasts;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    ManualReadExecutor executor;
    RecordingLinkLauncher launcher;
    std::unique_ptr<LinksListView> list;
    std::unique_ptr<LinkDetailView> detail;
};

TEST_F(LinksViewTest, ListsEveryLinkNewestFirstAndFiltersByDomain) {
    // A link stored without a host is shown under its address's host, but no domain keeps it.
    EXPECT_EQ(hostsShown(), (std::vector<QString>{"files.example.com", "maps.site.net", "other.org", "news.example.com",
                                                  "example.com"}));
    EXPECT_EQ(list->subtitle(), "5 links");
    // The spaces and the capital letter do not matter to the match, but the subtitle repeats the
    // text as it was given, which is why two spaces follow "on" below.
    list->setDomain(QStringLiteral(" Example.com "));
    EXPECT_EQ(hostsShown(), (std::vector<QString>{"news.example.com", "example.com"}));
    EXPECT_EQ(list->subtitle(), "2 links on  Example.com ");
    list->setDomain(QStringLiteral("nowhere"));
    EXPECT_EQ(list->rows().rowCount(), 0);
    // Drawn while no row matches, so the picture shows the list's empty face.
    const auto shots = testing::writeSnapshots(*list, QSize(360, 300), "links-list-no-matches");
    list->setDomain(QString());
    // Entries after the separator are in alphabetical order, not by date. The link stored without
    // a host has an entry too, under the host of its address.
    EXPECT_EQ(list->domainMenuTitles(),
              (QStringList{"All Domains", "-", "example.com  (1)", "files.example.com  (1)", "maps.site.net  (1)",
                           "news.example.com  (1)", "other.org  (1)"}));
}

// One row for each form of the line: without a chat the sender stands alone, a group puts its name
// before the sender, the owner's own message names the person it went to, and a received
// one-to-one message needs just the sender.
TEST_F(LinksViewTest, OriginLinesNameTheSenderAndTheConversation) {
    std::vector<QString> origins;
    for (int row = 0; row < list->rows().rowCount(); ++row) {
        const auto& link = list->rows().link(row);
        origins.push_back(linkOrigin(link, list->model().conversation(link)));
    }
    EXPECT_EQ(origins, (std::vector<QString>{"carol@example.com", "Hiking Club \u00B7 carol@example.com", "You to Alice Archer",
                                             "Alice Archer", "Alice Archer"}));
}

// Goes through the two faces a selected link can give: first one in a conversation with a web
// address, then one with neither. The detail is never told of the selection directly; it has to
// follow the list's.
TEST_F(LinksViewTest, SelectingALinkOpensTheTranscriptAtItsMessageAndTheDetailFollows) {
    EXPECT_EQ(detail->face(), "none");
    // Row 3 is the news.example.com link that Alice sent in the one-to-one chat.
    const auto& link = list->rows().link(3);
    list->select(link.id);
    QCoreApplication::processEvents();
    EXPECT_EQ(navigation.selectedLinkID(), link.id);
    // An ASSERT, since the next line dereferences the anchor.
    ASSERT_TRUE(navigation.pendingTranscriptAnchor());
    EXPECT_EQ(*navigation.pendingTranscriptAnchor(), archive::TranscriptAnchor::message(link.messageID));
    EXPECT_EQ(detail->face(), "conversation");
    EXPECT_TRUE(detail->isOpenEnabled());
    detail->openShown();
    // The launcher only records what it was asked to open, so no browser starts.
    ASSERT_EQ(launcher.opened.size(), 1U);
    EXPECT_EQ(toasts.current()->text, "Opened in Firefox");
    // Drawn while row 3 is still selected; the pixel counts below depend on that. At a width of
    // 360, 2000 pixels are less than six full lines, so a filled row passes easily and a thin
    // outline or a few stray pixels do not.
    const auto rows = testing::writeSnapshots(*list, QSize(360, 420), "links-list");
    // The chosen row is filled with the selection colour of each appearance.
    EXPECT_GT(testing::pixelsOf(rows.light, rows.light.rect(), applicationPalette(false).color(QPalette::Highlight)), 2000);
    EXPECT_GT(testing::pixelsOf(rows.dark, rows.dark.rect(), applicationPalette(true).color(QPalette::Highlight)), 2000);
    testing::writeSnapshots(*detail, QSize(640, 300), "link-detail");

    // Row 0 is the ftp link without a chat. It cannot be opened, as it is not a web address, but
    // it can still be copied in full.
    list->select(list->rows().link(0).id);
    QCoreApplication::processEvents();
    EXPECT_EQ(detail->face(), "noConversation");
    EXPECT_FALSE(detail->isOpenEnabled());
    detail->copyShown();
    EXPECT_EQ(QApplication::clipboard()->text(), "ftp://files.example.com/f");
    EXPECT_EQ(toasts.current()->text, "Link copied");
    testing::writeSnapshots(*detail, QSize(640, 300), "link-detail-no-conversation");
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// As in the main window: the detail holds the conversation's own transcript, opened at the
// link's message, under the bar with the link.
TEST_F(LinksViewTest, RenderedDetailShowsTheTranscriptAtTheLinksMessage) {
    // The router, the desktop links and the options are declared before the detail, so they are
    // still there when it and the transcript inside it are destroyed.
    CommandRouter router(navigation, false);
    RecordingDesktopLinks desktop;
    TranscriptScreenOptions options;
    // The transcript reads through the same manual executor as the panes, so the rounds below
    // drive its reads too.
    options.executor = &executor;
    options.ownsPendingAnchor = true;
    // The detail calls this for the conversation of the selected link and places the widget it
    // gets back. Passing the parent on makes the transcript the detail's child, which findChild
    // relies on below and which lets Qt delete it with the detail.
    LinkDetailView shown(services(), [&](const archive::ConversationSummary& conversation, const archive::LinkItem&,
                                         QWidget* parent) -> QWidget* {
        return new TranscriptScreen(conversation, TranscriptScreenServices{host, navigation, router, toasts, desktop}, options,
                                    parent);
    });
    for (int round = 0; round < 4; ++round) {
        executor.runAll();
        QCoreApplication::processEvents();
    }
    list->select(list->rows().link(3).id);
    // More rounds than before the selection: the transcript is made only once there is a
    // conversation to show, and its own reads come after that.
    for (int round = 0; round < 8; ++round) {
        executor.runAll();
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(shown.face(), "conversation");
    ASSERT_NE(shown.findChild<TranscriptScreen*>(), nullptr);
    const auto shots = testing::writeSnapshots(shown, QSize(640, 420), "link-detail-transcript");
    // The received message's bubble is drawn below the bar in the received bubbles' colour, and
    // the Open Link button in the brand's fill above it.
    EXPECT_GT(testing::pixelsOf(shots.light, QRect(0, 60, 640, 360), tokenColor(ColorToken::bubbleReceived, false)), 300);
    EXPECT_GT(testing::pixelsOf(shots.dark, QRect(0, 60, 640, 360), tokenColor(ColorToken::bubbleReceived, true)), 300);
    EXPECT_GT(testing::pixelsOf(shots.light, QRect(0, 0, 640, 60), tokenColor(ColorToken::mereVioletFill, false)), 100);
}

}  // namespace
}  // namespace cobaltmere::app
