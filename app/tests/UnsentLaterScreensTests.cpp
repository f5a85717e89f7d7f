// A message archived with its text and unsent on the phone before the next import, on the
// screens: the transcript row says the owner unsent it and offers its captured versions (never
// "Edited"), the conversation list previews "Unsent message", and so does its search row.
#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "AppTestEnvironment.h"
#include "TranscriptFixtures.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/UnsentLaterImports.h"
#include "Views/Conversations/MessagesLink.h"
#include "Views/Search/SearchHitRow.h"
#include "Views/Transcript/MessageRowView.h"
#include "Views/Transcript/StandInAttachmentViews.h"
#include "Views/Transcript/TranscriptLayout.h"
#include "Views/Transcript/TranscriptMessageList.h"
#include "Views/Transcript/TranscriptScreen.h"
#include "Views/Transcript/VersionHistoryView.h"

#include <QTest>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

using testing::waitFor;
using testsupport::UnsentLaterImports;

// The archive is filled once and then read by separate routes: a reader opened directly on its
// root gives the conversation preview and the search page, while the screen reads through an
// ArchiveHost configured with the same root. Comparing them shows that list, search and transcript
// agree about one message.
TEST(UnsentLaterOnScreen, TheTranscriptTheListAndTheSearchRowSayItWasUnsent) {
    testsupport::FixtureArchive fixture;
    testsupport::TempDirectory scratch("cobaltmere-unsent-screens");
    UnsentLaterImports::importInto(fixture.archive(), scratch.path());
    // The import assigns the row id, so it is looked up by the message's guid; the transcript row
    // is later found by this id.
    const std::int64_t unsentID = *fixture.connection()
                                       .query("SELECT id FROM message WHERE guid = ?", std::string(UnsentLaterImports::unsentGUID))
                                       .at(0)
                                       .int64("id");
    archive::ArchiveReader reader(fixture.root());
    const archive::ConversationSummary conversation = reader.conversations(archive::ConversationSort::lastMessage).at(0);
    EXPECT_EQ(conversation.preview, "Unsent message");

    // The query carries a flag and no words, so the excerpt cannot owe its text to a matched word.
    // Exactly one hit is required before hits[0] is read.
    search::SearchQuery sent;
    sent.flags = {search::SearchQuery::Flag::sent};
    const search::SearchPage page = reader.searchEngine().search(sent, 0, 10);
    ASSERT_EQ(page.hits.size(), 1u);
    EXPECT_EQ(SearchHitRow::excerpt(page.hits[0]).text, "Unsent message");

    // The label and footer checks compare English wording, so the locale is fixed before the
    // screen is built and stays so until the test ends.
    testing::IcuSettings pinned{"en_US", "UTC"};
    ArchiveHost host;
    host.configure(fixture.root(), false, {});
    // The screen takes the host as a service, so it is built only once the host has a reader to
    // offer.
    waitFor([&] { return host.reader() != nullptr; });
    ToastCenter toasts;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    navigation.setSelectedChatID(conversation.id);
    CommandRouter router{navigation, false};
    RecordingDesktopLinks links;
    // Declared before the screen because options holds only a pointer to it: locals are destroyed
    // in reverse order, so the views outlive the screen.
    StandInAttachmentViews views;
    TranscriptScreenOptions options;
    options.attachments = &views;
    TranscriptScreen screen(conversation, TranscriptScreenServices{host, navigation, router, toasts, links, nullptr},
                            std::move(options));
    screen.resize(900, 520);
    screen.show();
    // The content is tested first, so list() is asked only while the list is what the screen
    // shows; the row is looked up after the list has positioned itself.
    waitFor([&] { return screen.content() == TranscriptScreen::Content::list && screen.list()->hasPositioned(); });
    // The cast gives null both for a missing row and for a row of another type, and the assertion
    // stops the test before either is used.
    auto* row = dynamic_cast<MessageRowView*>(screen.list()->rowWidget(messageRowID(unsentID)));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->accessibleLabel().contains("You unsent a message")) << row->accessibleLabel().toStdString();
    EXPECT_TRUE(row->footerTexts().contains("Captured versions")) << row->footerTexts().join(" | ").toStdString();
    EXPECT_FALSE(row->footerTexts().contains("Edited"));
    // The click below aims at this rectangle's centre, which means nothing unless the rectangle is
    // valid.
    ASSERT_TRUE(row->versionsButtonRect().isValid());

    // The versions hold what it said before it was unsent.
    QTest::mouseClick(row, Qt::LeftButton, {}, row->versionsButtonRect().center().toPoint());
    // The history view may not exist yet or may still be loading, so both are waited for before
    // its texts are read.
    waitFor([&] {
        return row->versionHistory() != nullptr && row->versionHistory()->state() == VersionHistoryView::State::loaded;
    });
    EXPECT_TRUE(row->versionHistory()->shownTexts().contains(QString::fromUtf8(UnsentLaterImports::unsentText)))
        << row->versionHistory()->shownTexts().join(" | ").toStdString();
    testing::writeSnapshots(screen, QSize(900, 520), "transcript-unsent-later");
}

}  // namespace
}  // namespace cobaltmere::app
