/*
 * Drives the whole transcript pane against a real fixture archive and checks what it shows,
 * scrolls to, copies and hands on. One archive is built on first use and shared by the tests,
 * while each test gets its own host, navigation, router and recorders. A test makes a pane, waits
 * until its reads have reached the GUI thread, then acts through commands, keys or clicks and
 * looks at the loader, the list and the toasts. Where the order of reads matters, a manual
 * executor holds them back until the test runs them. Several tests also write pictures and count
 * pixels in them.
 */
#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "AppTestEnvironment.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Help/HelpTheme.h"
#include "Support/ColorTokens.h"
#include "MessageSource/UnicodeText.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "Views/Attachments/AttachmentOpener.h"
#include "TestSupport/FixtureArchive.h"
#include "TranscriptFixtures.h"
#include "support/MediaFixtures.h"
#include "Views/Conversations/ConversationExporter.h"
#include "Views/Cleanup/PhonePresence.h"
#include "Views/Conversations/MessagesLink.h"
#include "Views/Links/LinkOpener.h"
#include "Views/Transcript/MessageRowView.h"
#include "Views/Transcript/JumpToDatePopover.h"
#include "Views/Transcript/StandInAttachmentViews.h"
#include "Views/Transcript/TranscriptHeader.h"
#include "Views/Transcript/TranscriptLaunchAnchor.h"
#include "Views/Transcript/TranscriptMessageList.h"
#include "Views/Transcript/TranscriptScreen.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

namespace cobaltmere::app {
namespace {

using archive::TranscriptAnchor;
using ScreenContent = TranscriptScreen::Content;

// Tests address messages by number from 0 to 399, so changing this count would move the newest
// message they name, along with its links, reply and photo.
constexpr int kScreenCount = 400;
// In UTC this is 14 November 2023, 22:13:20, so the second calendar day begins less than two hours
// into the conversation.
constexpr double kScreenStart = 1'700'000'000;
// Ten minutes apart, the last message falls 399 × 600 = 239,400 seconds after the first, on 17
// November. The conversation touches four days in UTC.
constexpr double kScreenSpacing = 600;

using testing::waitFor;

// One archive for the whole program: a conversation of 400 messages (every fifth a reply to the
// one before, every seventh with a link, every 11th with a photo), a second one-to-one
// conversation and an empty one.
struct TranscriptArchive {
    testsupport::FixtureArchive fixture;
    // The position in this list is the number in the message's text: ids[397] is "message 397".
    // The tests rely on it throughout.
    std::vector<std::int64_t> ids;
    std::int64_t chat = 0;
    std::int64_t otherChat = 0;
    std::int64_t emptyChat = 0;
    // The only message of the second conversation, used as an anchor that the long conversation's
    // pane must leave alone.
    std::int64_t otherMessage = 0;

    TranscriptArchive() {
        const std::int64_t handle = fixture.addHandle({.address = "+15550001111"});
        chat = fixture.addChat({.guid = "chat-long", .chatIdentifier = "+15550001111"});
        fixture.addChatMember(chat, handle);
        otherChat = fixture.addChat({.guid = "chat-other", .chatIdentifier = "+15550002222"});
        emptyChat = fixture.addChat({.guid = "chat-empty", .chatIdentifier = "+15550003333"});
        fixture.defaultImportID();
        // One transaction covers all the inserts. Otherwise SQLite would commit each of the 400
        // messages separately, which is much slower.
        fixture.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
            for (int i = 0; i < kScreenCount; ++i) {
                std::u16string text = u"message " + messagesource::toUTF16(std::to_string(i));
                // The first link carries the message's number and the second is the same
                // everywhere, so a test can tell which of the two was copied.
                if (i % 7 == 0) text += u" see https://example.com/a" + messagesource::toUTF16(std::to_string(i)) + u" and https://example.org/b";
                // Multiples of 13 wrap onto a second line, so rows differ in height and a scroll
                // position cannot be worked out from a row count.
                if (i % 13 == 0) text += u" with a longer line that wraps onto a second line of the bubble at this width";
                // Messages are added oldest first. Multiples of 3 are the owner's and have no
                // sender. Numbers that leave 1 when divided by 5 reply to the one before, so 396
                // replies to 395.
                ids.push_back(fixture.addMessage(
                    {.guid = "m" + std::to_string(i), .chatID = chat,
                     .senderHandleID = i % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(handle),
                     .isFromMe = i % 3 == 0, .date = kScreenStart + i * kScreenSpacing,
                     .replyToGUID = i % 5 == 1 && i > 0 ? std::optional<std::string>("m" + std::to_string(i - 1)) : std::nullopt,
                     .text = text}));
            }
            otherMessage = fixture.addMessage({.guid = "other-1", .chatID = otherChat, .date = kScreenStart, .text = u"elsewhere"});
        });
        // Message 397 carries a photo that was not in the last backup.
        const std::int64_t photo = fixture.addAttachment({.guid = "photo-397", .messageID = ids[397],
                                                          .transferName = "IMG_0397.HEIC", .mimeType = "image/heic"});
        // Only the state is recorded and no file is stored, so the photo is known to the
        // transcript but cannot be opened or revealed.
        fixture.addAttachmentState(photo, "missing");
    }
    // The id is also the single chat behind the conversation. Name apart, the rest is the same for
    // every id, so tests change just the field they are about.
    archive::ConversationSummary summary(std::int64_t id, std::string name = "Robin") const {
        archive::ConversationSummary summary;
        summary.id = id;
        summary.chatIDs = {id};
        summary.name = std::move(name);
        summary.chatIdentifier = "+15550001111";
        summary.services = {"iMessage"};
        summary.participants = {archive::Participant{.handleID = 1, .address = "+15550001111"}};
        return summary;
    }
};

TranscriptArchive& shared() {
    // Built when first asked for and kept until the program ends. Messages or states that one test
    // added would be seen by those after it.
    static TranscriptArchive archive;
    return archive;
}

// A source that fails its window reads while told to.
class SwitchableSource final : public TranscriptSource {
public:
    // Whether it fails is settled here and never changes. Tests switch from failure to success by
    // having each opening make a new source.
    explicit SwitchableSource(std::shared_ptr<archive::ArchiveReader> reader, bool fails)
        : inner_(std::move(reader)), fails_(fails) {}
    archive::TranscriptWindow transcriptWindow(std::span<const std::int64_t> chats, const TranscriptAnchor& anchor,
                                               archive::TranscriptDirection direction, std::int64_t count) override {
        // It throws before the archive is touched, so the pane sees a failed read and never a
        // partial window.
        if (fails_) throw std::runtime_error("disk I/O error");
        return inner_.transcriptWindow(chats, anchor, direction, count);
    }
    // The date range is still answered when window reads fail, so a failure seen by the pane comes
    // from the messages alone.
    std::optional<archive::ArchiveReader::DateRange> dateRange(std::span<const std::int64_t> chats) override {
        return inner_.dateRange(chats);
    }
    const std::filesystem::path& root() const override { return inner_.root(); }

private:
    ArchiveTranscriptSource inner_;
    const bool fails_;
};

class RecordingScreenExporter final : public ConversationExporter {
public:
    // Export is always possible as far as the exporter goes. A disabled export command must
    // therefore come from the conversation itself.
    bool canExport() const override { return true; }
    void exportConversation(const archive::ConversationSummary& conversation) override { exported.push_back(conversation.id); }
    std::vector<std::int64_t> exported;
};

class TranscriptScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The desktop claims to have a program for Messages links, as the header's button for them
        // depends on one.
        links.handledSchemes = {"imessage", "sms"};
        host.configure(shared().fixture.root(), false, {});
        // The reader is opened in the background after configure, and a pane needs one to read
        // from.
        waitFor([&] { return host.reader() != nullptr; });
        // A pane takes a pending anchor only while its own conversation is selected, so the long
        // one is selected before any test starts.
        navigation.setSelectedChatID(shared().chat);
    }

    // Builds and shows a pane with the fixture's services. The attachment views are set here
    // whatever the options say.
    TranscriptScreen& make(archive::ConversationSummary conversation, TranscriptScreenOptions options = {}) {
        options.attachments = &views;
        // Files are recorded instead of being opened in a viewer, unless the test brought its own
        // function.
        if (!options.showFile) options.showFile = [this](const std::filesystem::path& file) { shown.push_back(file); };
        // The new pane is built before the old one is destroyed, so for a moment both are attached
        // to the same navigation and router.
        screen = std::make_unique<TranscriptScreen>(
            std::move(conversation), TranscriptScreenServices{host, navigation, router, toasts, links, &exporter},
            std::move(options));
        // The size is fixed because row heights, visible rows and pixel counts all depend on it.
        screen->resize(1240, 800);
        screen->show();
        return *screen;
    }
    TranscriptScreen& opened(std::optional<TranscriptAnchor> anchor = std::nullopt) {
        // The anchor is set before the pane exists, so the pane opens at it. Set later, it would
        // be a jump and leave an entry on the back stack.
        if (anchor) navigation.setPendingTranscriptAnchor(anchor);
        make(shared().summary(shared().chat));
        // The content turns to the list before the first scroll is done. Measuring rows is
        // meaningful only once the list has positioned itself.
        waitFor([&] { return screen->content() == ScreenContent::list && screen->list()->hasPositioned(); });
        return *screen;
    }
    TranscriptMessageList& list() { return *screen->list(); }
    // Turns a message's number into the id of its row. The index is not checked and must lie
    // between 0 and 399.
    std::string row(int index) const { return messageRowID(shared().ids[static_cast<std::size_t>(index)]); }

    ArchiveHost host;
    ToastCenter toasts;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    // The router refers to the navigation model and that one to the settings, so the three have to
    // be declared in this order.
    CommandRouter router{navigation, false};
    RecordingDesktopLinks links;
    RecordingScreenExporter exporter;
    StandInAttachmentViews views;
    // The files handed on for viewing, in order, so a test can count how often something was shown
    // as well as what came last.
    std::vector<std::filesystem::path> shown;
    testing::IcuSettings pinned{"en_US", "UTC"};
    // Declared last and therefore destroyed first, while the services that the pane holds
    // references to are still alive.
    std::unique_ptr<TranscriptScreen> screen;
};

// ---- Opening ----------------------------------------------------------------------------------

TEST_F(TranscriptScreenTest, OpensAtTheNewestMessageWithItsLastRowOnTheBottomEdge) {
    opened();
    // The loaded window must end at the newest message, otherwise the bottom row would not be the
    // conversation's last.
    EXPECT_EQ(screen->loader().messages().back().id, shared().ids.back());
    const auto rect = list().viewportRect(row(kScreenCount - 1));
    ASSERT_TRUE(rect);
    // The last row ends at the bottom of the viewport, above the list's bottom padding.
    EXPECT_EQ(rect->bottom() + 1, list().viewport()->height() - TranscriptMessageList::bottomPadding);
    EXPECT_TRUE(list().rowWidget(row(kScreenCount - 1))->isVisible());
    // U+2066 and U+2069 isolate the name, so that a name written right to left cannot reorder the
    // words around it.
    EXPECT_EQ(list().accessibleName(), QString::fromUtf8("Messages with \u2066Robin\u2069"));
}

// Finding nothing is a success: the pane has a state of its own for it, apart from the failed one
// with its button.
TEST_F(TranscriptScreenTest, AConversationWithoutMessagesSaysSo) {
    make(shared().summary(shared().emptyChat));
    waitFor([&] { return screen->content() == ScreenContent::empty; });
    EXPECT_EQ(screen->placeholder()->shownTitle(), QStringLiteral("No messages"));
    EXPECT_EQ(screen->placeholder()->shownMessage(), QStringLiteral("This conversation has no messages in the archive."));
}

TEST_F(TranscriptScreenTest, AFailedReadShowsItsSentenceAndTryAgainOpens) {
    // The flag is shared with the function that the pane keeps, and the pane outlives this test's
    // body, so it cannot be a plain local.
    auto fails = std::make_shared<std::atomic<bool>>(true);
    TranscriptScreenOptions options;
    options.makeSource = [fails](const ArchiveHost::ReaderPointer& reader) -> TranscriptLoader::SourcePointer {
        // The flag is read once for each source, so changing it affects the next opening and not
        // the one under way.
        return std::make_shared<SwitchableSource>(reader, fails->load());
    };
    make(shared().summary(shared().chat), std::move(options));
    // No event has been processed since the pane was made, so the failure cannot have arrived yet.
    EXPECT_EQ(screen->content(), ScreenContent::loading);
    waitFor([&] { return screen->content() == ScreenContent::failed; });
    EXPECT_EQ(screen->placeholder()->shownButtonLabel(), QStringLiteral("Try Again"));
    *fails = false;
    // The flag has to be cleared before this call, because a new opening makes its source from it.
    screen->open();
    waitFor([&] { return screen->content() == ScreenContent::list; });
}

TEST_F(TranscriptScreenTest, AnOpeningOvertakenByANewerOneNeverShowsItsFailure) {
    // Reads wait in a queue until the test runs them, which lets it finish the second opening
    // before the first.
    ManualReadExecutor executor;
    int made = 0;
    TranscriptScreenOptions options;
    options.executor = &executor;
    // The first opening's reads fail; the second one's succeed.
    options.makeSource = [&made](const ArchiveHost::ReaderPointer& reader) -> TranscriptLoader::SourcePointer {
        // made++ gives 0 to the first opening, which fails, and a higher number to each one after
        // it.
        return std::make_shared<SwitchableSource>(reader, made++ == 0);
    };
    make(shared().summary(shared().chat), std::move(options));
    // The queue's length before the second opening marks where the older reads end.
    const std::size_t firstReads = executor.pendingCount();
    screen->open();
    // The newer opening ends first, then the older one fails.
    while (executor.pendingCount() > firstReads) {
        // Taking the latest read each time leaves the first opening's reads untouched. Reads that
        // follow from a result join the end of the queue and run here too.
        executor.runLast();
        QCoreApplication::processEvents();
    }
    // Now the overtaken reads fail, at a time when the list is already showing.
    executor.runAll();
    QCoreApplication::processEvents();
    // Delivering the results may have queued further reads, so the queue is emptied a second time.
    executor.runAll();
    QCoreApplication::processEvents();
    EXPECT_EQ(screen->content(), ScreenContent::list);
    // The late failure must not even be remembered by the loader, where it could surface later.
    EXPECT_FALSE(screen->loader().error().has_value());
}

TEST_F(TranscriptScreenTest, HealthIsTheSumOfTheConversationsChatsAndZeroWithoutEntries) {
    // The empty conversation has a value with zero counts, which differs from health that has not
    // been read yet.
    make(shared().summary(shared().emptyChat));
    waitFor([&] { return screen->health().has_value(); });
    EXPECT_EQ(screen->health()->total, 0);
    EXPECT_EQ(screen->header()->statusPill(), nullptr);

    // The long conversation's one photo is missing: the header says so.
    make(shared().summary(shared().chat));
    waitFor([&] { return screen->health().has_value(); });
    // The count comes from the state stored for message 397's photo, the only attachment in the
    // archive's rows.
    EXPECT_EQ(screen->health()->missing, 1);
    ASSERT_NE(screen->header()->statusPill(), nullptr);
    EXPECT_EQ(screen->header()->statusPill()->text(), QStringLiteral("1 attachment missing"));
}

// ---- Pending anchors --------------------------------------------------------------------------

TEST_F(TranscriptScreenTest, APendingAnchorOpensAtItsMessageWithTheTermsMarkedAndIsCleared) {
    // Message 120 has enough rows on both sides to be centred. Close to an end, the list could not
    // scroll that far.
    const std::int64_t target = shared().ids[120];
    // The terms are set before the anchor. An open pane takes an anchor the moment it is set, so
    // terms that came later would miss it.
    navigation.setPendingTranscriptHighlightTerms(search::FTSQuerySanitizer::highlightTerms("message"));
    opened(TranscriptAnchor::message(target));
    EXPECT_EQ(screen->loader().selectedMessageID(), target);
    ASSERT_TRUE(screen->loader().highlight());
    EXPECT_EQ(screen->loader().highlight()->messageID, target);
    EXPECT_FALSE(screen->loader().highlight()->terms.empty());
    // Both are used up by the opening. If they stayed, the next pane of this conversation would
    // jump to them again.
    EXPECT_FALSE(navigation.pendingTranscriptAnchor());
    EXPECT_TRUE(navigation.pendingTranscriptHighlightTerms().empty());
    // Centred in the viewport, give or take a pixel of rounding.
    const auto rect = list().viewportRect(messageRowID(target));
    ASSERT_TRUE(rect);
    // Halving a height in whole pixels can be off on both sides of the comparison, hence the 2.
    EXPECT_NEAR(rect->center().y(), list().viewport()->height() / 2, 2);
}

TEST_F(TranscriptScreenTest, APendingAnchorIsTakenOnlyByThePaneOfItsOwnConversation) {
    opened();
    // Remembered so that a window that moved by mistake can be noticed.
    const std::int64_t top = screen->loader().messages().front().id;
    // Another conversation is being opened: its anchor is not this pane's to take.
    navigation.setSelectedChatID(shared().otherChat);
    navigation.setPendingTranscriptAnchor(TranscriptAnchor::message(shared().otherMessage));
    // Gives a pane that would react later, through a posted event, the chance to do so before the
    // checks.
    testing::deliverPosted();
    EXPECT_EQ(navigation.pendingTranscriptAnchor(), TranscriptAnchor::message(shared().otherMessage));
    EXPECT_EQ(screen->loader().messages().front().id, top);

    // Back on this conversation, an anchor of its own turns into a jump.
    navigation.setPendingTranscriptAnchor(std::nullopt);
    navigation.setSelectedChatID(shared().chat);
    navigation.setPendingTranscriptAnchor(TranscriptAnchor::message(shared().ids[10]));
    // An open pane takes its anchor at once, while the jump itself still has to read and is waited
    // for.
    EXPECT_FALSE(navigation.pendingTranscriptAnchor());
    waitFor([&] { return screen->loader().selectedMessageID() == shared().ids[10]; });
    // A jump from an open pane remembers where it came from, so Back has one place to return to.
    EXPECT_EQ(screen->loader().backStack().size(), 1u);
}

TEST_F(TranscriptScreenTest, ANewPaneOfAnotherConversationLeavesTheAnchorPending) {
    navigation.setSelectedChatID(shared().otherChat);
    // The message belongs to the long conversation, but the other one is selected. The pane goes
    // by the selection and not by whose message the anchor names.
    navigation.setPendingTranscriptAnchor(TranscriptAnchor::message(shared().ids[5]));
    make(shared().summary(shared().chat));
    waitFor([&] { return screen->content() == ScreenContent::list; });
    EXPECT_TRUE(navigation.pendingTranscriptAnchor());
    // Since the anchor is not taken, the pane opens as usual at its newest message.
    EXPECT_EQ(screen->loader().messages().back().id, shared().ids.back());
}

// ---- Paging -----------------------------------------------------------------------------------

TEST_F(TranscriptScreenTest, PagingOlderAndNewerNeverMovesTheRowsOnScreen) {
    opened();
    auto& loader = screen->loader();
    int pages = 0;
    // Up through the whole conversation, a page at a time: the row at the top stays on its pixel.
    while (loader.hasMoreBefore()) {
        list().setScrollOffset(400);
        QCoreApplication::processEvents();
        // A row from the middle of the visible ones is followed, as it stays laid out while the
        // list scrolls and the page arrives.
        const std::string anchor = loader.visibleItemIDs().at(loader.visibleItemIDs().size() / 2);
        const int before = list().viewportRect(anchor)->top();
        const std::size_t count = loader.messages().size();
        const std::int64_t first = loader.messages().front().id;
        list().setScrollOffset(100);
        // The shift from scrolling is measured before the page arrives. Going from 400 to 100
        // moves the row down by about 300, and the check below then sees nothing but the page's
        // own effect.
        const int moved = list().viewportRect(anchor)->top() - before;
        // An older page shows by a different first message. The last argument names the page if
        // the wait runs out.
        waitFor([&] { return loader.messages().front().id != first; }, testing::patience,
                [&] { return "page " + std::to_string(pages); });
        // New rows above push the content down, so the list has to raise its offset by exactly
        // their height for this row to stay put.
        EXPECT_EQ(list().viewportRect(anchor)->top(), before + moved) << "page " << pages;
        // The window is bounded: beyond the maximum, messages at the far end are let go as older
        // ones come in.
        EXPECT_LE(loader.messages().size(), TranscriptLoader::maxMessages);
        EXPECT_GE(loader.messages().size(), count);
        ++pages;
        // The list's follow-ups of the page (its place kept until the next turn) have run.
        testing::letTimersRun(std::chrono::milliseconds(10));
    }
    // One page would not prove that the place is kept repeatedly, so the loop must have run at
    // least twice.
    EXPECT_GE(pages, 2);
    EXPECT_EQ(loader.messages().front().id, shared().ids.front());
    // Rows that stay are the same widgets; only the page's rows are made.
    const std::size_t made = list().rowsMade();
    // The content's height is more than any offset the list can reach, so this asks for its very
    // end.
    list().setScrollOffset(list().contentHeight());
    const std::int64_t last = loader.messages().back().id;
    // The last message changes because the window had dropped the newest ones on the way up, and
    // they are now read back.
    waitFor([&] { return loader.messages().back().id != last; });
    // Making every row of the window anew would go well past this bound.
    EXPECT_LE(list().rowsMade() - made, 130u);
}

// A list at its newest message stays there whatever changes its height or width, also when a
// reload noted its place before the change and ends after it; a list scrolled elsewhere keeps the
// row at its top.
TEST_F(TranscriptScreenTest, AListAtItsNewestMessageStaysThereAsItsViewportChanges) {
    // Holding the reads back lets the test resize the pane while a reload is still waiting for its
    // result.
    ManualReadExecutor reads;
    TranscriptScreenOptions options;
    options.executor = &reads;
    make(shared().summary(shared().chat), options);
    // The condition also runs the queued reads. Nothing else would, so merely waiting would never
    // end.
    waitFor([&] {
        reads.runAll();
        return screen->content() == ScreenContent::list && list().hasPositioned() && list().settling() == 0;
    });
    // False as well when the newest row has no rectangle, so a list that has lost that row fails
    // the check instead of crashing it.
    const auto newestEndsAtTheBottom = [&] {
        const auto rect = list().viewportRect(row(kScreenCount - 1));
        return rect && rect->bottom() + 1 == list().viewport()->height() - TranscriptMessageList::bottomPadding;
    };
    // The window system may apply a size later, and the list may react through posted events, so
    // both are waited out before measuring.
    const auto resizeTo = [&](QSize size) {
        screen->resize(size);
        waitFor([&] { return screen->size() == size; });
        testing::deliverPosted();
    };
    ASSERT_TRUE(newestEndsAtTheBottom());
    // The steps shrink the height, enlarge it, narrow the pane so that texts wrap anew, and return
    // to the start. The last one would show drift left by the others.
    for (const QSize size : {QSize(1240, 500), QSize(1240, 900), QSize(700, 650), QSize(1240, 800)}) {
        resizeTo(size);
        EXPECT_TRUE(newestEndsAtTheBottom()) << size.width() << "x" << size.height();
    }

    auto& loader = screen->loader();
    // The token tells one scroll request from the next, so a changed one shows that the reload has
    // asked for its place.
    const std::uint64_t token = loader.scrollRequest()->token;
    loader.reload(std::make_shared<ArchiveTranscriptSource>(host.reader()));
    // The resize falls between the reload's start and its end, so the place noted earlier belongs
    // to a viewport of another height.
    resizeTo(QSize(1240, 600));
    EXPECT_TRUE(newestEndsAtTheBottom());
    waitFor([&] {
        reads.runAll();
        // A settled list alone would not do, as it is settled before the reload finishes too. The
        // new token rules that out.
        return loader.scrollRequest()->token != token && list().settling() == 0;
    });
    EXPECT_TRUE(newestEndsAtTheBottom());

    // 300 pixels above the end the list no longer counts as being at its newest message, so the
    // other rule applies.
    list().setScrollOffset(list().verticalScrollBar()->maximum() - 300);
    const std::string top = *loader.topRowID();
    const int before = list().viewportRect(top)->top();
    resizeTo(QSize(1240, 450));
    // The viewport gives up height at its bottom, so the row at the top stays on its pixel.
    EXPECT_EQ(list().viewportRect(top)->top(), before);
    EXPECT_FALSE(newestEndsAtTheBottom());
}

TEST(TranscriptListRules, BubbleWidthAndEdges) {
    // 454.24 equals 0.68 × (700 − 32). By the same sum 326 would give 199.92, just under the
    // smallest width of 200, which then holds for anything narrower.
    EXPECT_NEAR(TranscriptMessageList::maxBubbleWidth(700), 454.24, 1e-9);
    EXPECT_EQ(TranscriptMessageList::maxBubbleWidth(326), 200);
    EXPECT_EQ(TranscriptMessageList::maxBubbleWidth(100), 200);
    struct Case {
        // The figures are the scroll offset, the viewport's height and the content's height. The
        // threshold is the larger of 200 and the viewport's height. For 4700, 150 and 5000, what
        // is left below is 5000 − 4700 − 150 = 150, which is under 200.
        double top, height, content;
        PagingEdge edge;
    } cases[] = {
        {150, 150, 5000, PagingEdge::top},      // threshold 200
        {250, 150, 5000, PagingEdge::none},
        {500, 600, 5000, PagingEdge::top},      // threshold is the height, 600
        {4700, 150, 5000, PagingEdge::bottom},  // ends 150 above the bottom
        {100, 150, 400, PagingEdge::top},       // both: the top wins
        {2000, 600, 3000, PagingEdge::bottom},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TranscriptMessageList::edge(c.top, c.height, c.content), c.edge) << c.top << " " << c.height;
}

// ---- Keys -------------------------------------------------------------------------------------

TEST_F(TranscriptScreenTest, KeysMoveClearAndPassOnWhenThereIsNothingToDo) {
    opened();
    auto& loader = screen->loader();
    const auto& messages = loader.messages();
    // The ids are copied out because the vector belongs to the loader and may change under the
    // test.
    const std::int64_t newest = messages.back().id;
    const std::int64_t beforeNewest = messages[messages.size() - 2].id;
    struct Case {
        const char* what;
        std::optional<std::int64_t> selectedBefore;
        Qt::Key key;
        // Whether the list used the key. A key it does not accept goes on to its parent widgets,
        // which may have their own use for it.
        bool accepted;
        std::optional<std::int64_t> selectedAfter;
    } cases[] = {
        {"down with nothing selected takes the first", std::nullopt, Qt::Key_Down, true, messages.front().id},
        {"up with nothing selected takes the last", std::nullopt, Qt::Key_Up, true, newest},
        {"up moves one older", newest, Qt::Key_Up, true, beforeNewest},
        {"down at the newest stays (clamped)", newest, Qt::Key_Down, true, newest},
        {"escape clears the selection", newest, Qt::Key_Escape, true, std::nullopt},
        {"escape with nothing selected is passed on", std::nullopt, Qt::Key_Escape, false, std::nullopt},
        {"space without attachments is passed on", newest, Qt::Key_Space, false, newest},
        {"space with an attachment opens it", shared().ids[397], Qt::Key_Space, true, shared().ids[397]},
    };
    for (const Case& c : cases) {
        // Each case sets its own starting selection, so the order of the table has no influence.
        loader.setSelectedMessageID(c.selectedBefore);
        QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
        // Qt creates events as accepted. Clearing that first means that an accepted key was really
        // taken by the list.
        press.setAccepted(false);
        QApplication::sendEvent(&list(), &press);
        EXPECT_EQ(press.isAccepted(), c.accepted) << c.what;
        EXPECT_EQ(loader.selectedMessageID(), c.selectedAfter) << c.what;
    }
    // The photo has no file in the archive: Quick Look says why instead of opening anything.
    waitFor([&] { return toasts.current().has_value(); });
    EXPECT_EQ(toasts.current()->text, QStringLiteral("That attachment is not in the archive: it was not in the last backup."));
    // Nothing was handed to the viewer, since there is no file to show.
    EXPECT_TRUE(shown.empty());
}

class TranscriptRevealRecorder final : public FileRevealer {
public:
    // Each call is kept as its own entry, so files revealed together can be told from files
    // revealed one by one.
    void reveal(const std::vector<std::filesystem::path>& files) override { revealed.push_back(files); }
    std::vector<std::vector<std::filesystem::path>> revealed;
};

// Show in Folder asks the disk whether the stored file is there: a worker looks, and only then
// does the GUI thread hand it to the file manager or say why it cannot.
TEST_F(TranscriptScreenTest, ShowInFolderLooksForTheFileOnAWorker) {
    ManualReadExecutor reads;
    TranscriptRevealRecorder revealer;
    TranscriptScreenOptions options;
    options.executor = &reads;
    options.revealer = &revealer;
    make(shared().summary(shared().chat), options);
    waitFor([&] {
        reads.runAll();
        return screen->content() == ScreenContent::list && list().hasPositioned();
    });
    screen->loader().setSelectedMessageID(shared().ids[397]);
    // The command is offered because the selected message has an attachment. Whether its file
    // exists is not asked until the command is run.
    ASSERT_TRUE(router.canPerform(AppCommand::revealAttachment));
    const std::size_t pending = reads.pendingCount();
    router.perform(AppCommand::revealAttachment);
    EXPECT_FALSE(toasts.current().has_value()) << "the file was looked for on the GUI thread";
    // Exactly one new read is queued, and no toast has appeared: the look at the disk is waiting
    // for the worker.
    EXPECT_EQ(reads.pendingCount(), pending + 1);
    // The worker's answer comes back to the GUI thread by an event, so the toast is waited for
    // after the read has run.
    reads.runAll();
    waitFor([&] { return toasts.current().has_value(); });
    EXPECT_EQ(toasts.current()->text, QStringLiteral("That attachment is not in the archive: it was not in the last backup."));
    EXPECT_TRUE(revealer.revealed.empty());
}

// ---- Commands ---------------------------------------------------------------------------------

TEST_F(TranscriptScreenTest, CommandsFollowTheSelectionAndCopyWithTheirToasts) {
    opened();
    auto& loader = screen->loader();
    const auto& messages = loader.messages();
    // The newest message (399) has no link; 392 (a multiple of 7) has two; 396 replies to 395.
    const auto idOf = [&](int index) { return shared().ids[static_cast<std::size_t>(index)]; };
    // The table names each command's expected state, so a message that enables one too many fails
    // as clearly as one that enables too few.
    struct Case {
        const char* what;
        std::optional<std::int64_t> selected;
        bool copyText, copyLink, showOriginal;
    } cases[] = {
        {"nothing selected", std::nullopt, false, false, false},
        {"a plain message", idOf(398), true, false, false},
        {"a message with two links", idOf(392), true, true, false},
        {"a reply", idOf(396), true, false, true},
        {"a message with a photo", idOf(397), true, false, false},
    };
    for (const Case& c : cases) {
        loader.setSelectedMessageID(c.selected);
        EXPECT_EQ(router.canPerform(AppCommand::copyText), c.copyText) << c.what;
        EXPECT_EQ(router.canPerform(AppCommand::copyLink), c.copyLink) << c.what;
        EXPECT_EQ(router.canPerform(AppCommand::showOriginal), c.showOriginal) << c.what;
        // The two attachment commands are expected for message 397 alone, so no column is needed
        // for them.
        EXPECT_EQ(router.canPerform(AppCommand::quickLookAttachment), c.selected == idOf(397)) << c.what;
        EXPECT_EQ(router.canPerform(AppCommand::revealAttachment), c.selected == idOf(397)) << c.what;
        // Back depends on jumps made so far and not on the selection. None has been made yet.
        EXPECT_FALSE(router.canPerform(AppCommand::back)) << c.what;
        // Jumping to a date and exporting concern the conversation, so they stay available with
        // nothing selected.
        EXPECT_TRUE(router.canPerform(AppCommand::jumpToDate)) << c.what;
        EXPECT_TRUE(router.canPerform(AppCommand::exportConversation)) << c.what;
    }
    ASSERT_FALSE(messages.empty());

    loader.setSelectedMessageID(idOf(392));
    router.perform(AppCommand::copyText);
    // 392 is a multiple of 7 but not of 13, so its text has both links and not the long ending.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("message 392 see https://example.com/a392 and https://example.org/b"));
    ASSERT_TRUE(toasts.current());
    EXPECT_EQ(toasts.current()->text, QStringLiteral("Copied"));
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::success);
    EXPECT_EQ(toasts.current()->seconds, 1.5);
    router.perform(AppCommand::copyLink);
    // With two links in the message the first is copied, recognisable by the number at its end.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("https://example.com/a392"));
    EXPECT_EQ(toasts.current()->text, QStringLiteral("Link copied"));

    // Show Original jumps to the replied-to message; Back returns to the reply.
    loader.setSelectedMessageID(idOf(396));
    router.perform(AppCommand::showOriginal);
    // The jump may need a read, so the selection is waited for before Back is asked about.
    waitFor([&] { return loader.selectedMessageID() == idOf(395); });
    EXPECT_TRUE(router.canPerform(AppCommand::back));
    router.perform(AppCommand::back);
    // Back takes the remembered place off the stack, so an empty stack shows that the return went
    // through.
    waitFor([&] { return loader.backStack().empty(); });

    router.perform(AppCommand::exportConversation);
    // The exporter gets the open conversation, whatever message is selected.
    EXPECT_EQ(exporter.exported, std::vector<std::int64_t>{shared().chat});
}

TEST_F(TranscriptScreenTest, ThePseudoConversationCannotBeExported) {
    auto summary = shared().summary(shared().chat, "Not in a conversation");
    // The id −1 marks the messages outside any conversation. The exporter accepts everything, so
    // the refusal has to come from the pane.
    summary.id = -1;
    summary.isGroup = true;
    summary.services.clear();
    make(summary);
    EXPECT_FALSE(router.canPerform(AppCommand::exportConversation));
    EXPECT_EQ(screen->header()->renameButton(), nullptr);
    ASSERT_TRUE(screen->header()->subtitle());
    EXPECT_EQ(screen->header()->subtitle()->text(), QStringLiteral("Messages the iPhone kept outside any conversation"));
    // The caller owns the menu it is given, so it is held in a unique_ptr. It is empty because
    // none of the header's actions apply here.
    std::unique_ptr<QMenu> menu(screen->header()->contextMenu());
    EXPECT_TRUE(menu->isEmpty());
}

TEST_F(TranscriptScreenTest, ListCopyPutsTheSelectedTextOnTheClipboardAndNothingWithoutText) {
    opened();
    // A known text on the clipboard makes it visible whether the first copy left it alone.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    QKeyEvent copyNothing(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    // With nothing selected there is no text, and clearing the clipboard instead would lose what
    // the user had there.
    QApplication::sendEvent(&list(), &copyNothing);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
    screen->loader().setSelectedMessageID(shared().ids[398]);
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(&list(), &copy);
    // Message 398 is a multiple of neither 7 nor 13, so its text is just the two words.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("message 398"));
}

// ---- Header and jump to date ------------------------------------------------------------------

TEST_F(TranscriptScreenTest, JumpToDateOpensOnTheLastDayAndJumpsToTheStartOfThePickedDay) {
    opened();
    router.perform(AppCommand::jumpToDate);
    auto* popover = screen->header()->datePopover();
    ASSERT_TRUE(popover->isVisible());
    // The calendar's limits come from the conversation's own first and last message, here 14 and
    // 17 November 2023.
    const QDate last = JumpToDatePopover::dayOf(archive::archiveDate(kScreenStart + (kScreenCount - 1) * kScreenSpacing));
    const QDate first = JumpToDatePopover::dayOf(archive::archiveDate(kScreenStart));
    EXPECT_EQ(popover->calendar()->selectedDate(), last);
    EXPECT_EQ(popover->calendar()->minimumDate(), first);
    EXPECT_EQ(popover->calendar()->maximumDate(), last);
    // The day is set on the popover and then confirmed with Return. Choosing a date alone does not
    // jump.
    popover->setDate(first.addDays(1));
    QTest::keyClick(popover, Qt::Key_Return);
    EXPECT_FALSE(popover->isVisible());
    // The start of the day is taken in UTC because the fixture pins that time zone for the pane
    // too.
    const double dayStart = static_cast<double>(first.addDays(1).startOfDay(Qt::UTC).toSecsSinceEpoch());
    // The first message at or after that day's start lands in the window, centred; the place is remembered.
    const int index = static_cast<int>(std::ceil((dayStart - kScreenStart) / kScreenSpacing));
    waitFor([&] {
        const auto& ids = screen->loader().visibleItemIDs();
        return std::find(ids.begin(), ids.end(), row(index)) != ids.end();
    });
    // Choosing a date is a jump like any other and leaves one place to go back to.
    EXPECT_EQ(screen->loader().backStack().size(), 1u);
    router.perform(AppCommand::back);
    waitFor([&] { return screen->loader().messages().back().id == shared().ids.back(); });
}

TEST_F(TranscriptScreenTest, HeaderShowsRenameOnlyForOneToOneAndFollowsTheRouter) {
    make(shared().summary(shared().chat));
    auto* header = screen->header();
    ASSERT_NE(header->renameButton(), nullptr);
    // A one-to-one conversation has no subtitle at all, which differs from an empty one.
    EXPECT_EQ(header->subtitle(), nullptr);
    // Nobody handles the command yet, so the button is disabled although the desktop could open
    // the link.
    EXPECT_FALSE(header->openInMessagesButton()->isEnabled());
    // The handler counts for as long as this object lives. The button must follow the router
    // without being told.
    CommandHandler open(router, AppCommand::openInMessages, screen.get(), true, [] {});
    EXPECT_TRUE(header->openInMessagesButton()->isEnabled());
    header->renameButton()->click();
    // The header only records the wish to rename in the navigation model. It does not show a
    // dialog of its own here.
    EXPECT_EQ(navigation.renameRequestChatID(), shared().chat);
    QStringList items;
    // Separators have no text, so they are written as a dash to check their place in the menu as
    // well.
    for (QAction* action : header->jumpMenu()->actions()) items << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(items, (QStringList{"First Message", "Latest Message", "-", QStringLiteral("Choose a Date\u2026")}));

    auto group = shared().summary(shared().chat, "Trip");
    group.isGroup = true;
    // The added participants are blank. Only their number matters for the subtitle.
    group.participants.resize(5);
    TranscriptHeader groupHeader(group, &screen->loader(), router, &navigation);
    EXPECT_EQ(groupHeader.renameButton(), nullptr);
    EXPECT_EQ(groupHeader.subtitle()->text(), QStringLiteral("5 people"));

    // A desktop without a program for Messages links shows no button that would open one.
    TranscriptHeader withoutMessages(shared().summary(shared().chat), &screen->loader(), router, &navigation, false);
    // This header is never shown, so isVisible() would be false in any case. isHidden() tells
    // whether the button itself was hidden.
    EXPECT_TRUE(withoutMessages.openInMessagesButton()->isHidden());
    EXPECT_FALSE(header->openInMessagesButton()->isHidden());
}

// ---- Launch anchor ----------------------------------------------------------------------------

TEST(TranscriptLaunchAnchorRules, ReadsTheAnchorAndTheHighlightFromTheArguments) {
    // Signs are accepted, as in +7 and −3. Letters after the digits, an empty value, a missing one
    // and a number with 20 digits, too large for 64 bits, give no anchor. A highlight option
    // without a value costs only the terms.
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::int64_t> id;
        bool hasTerms;
    } cases[] = {
        {{"app", "-cobaltmere.transcriptAnchor", "42", "-cobaltmere.transcriptHighlight", "hello"}, 42, true},
        {{"app", "-cobaltmere.transcriptAnchor", "42", "-cobaltmere.transcriptHighlight"}, 42, false},
        {{"app", "-cobaltmere.transcriptAnchor", "+7"}, 7, false},
        {{"app", "-cobaltmere.transcriptAnchor", "-3"}, -3, false},
        {{"app", "-cobaltmere.transcriptAnchor", "12a"}, std::nullopt, false},
        {{"app", "-cobaltmere.transcriptAnchor", ""}, std::nullopt, false},
        {{"app", "-cobaltmere.transcriptAnchor", "99999999999999999999"}, std::nullopt, false},
        {{"app", "-cobaltmere.transcriptAnchor"}, std::nullopt, false},
        {{"app"}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto anchor = TranscriptLaunchAnchor::fromArguments(c.arguments);
        // The anchor must be present exactly when an id is expected. Otherwise the lines below
        // would read an empty value.
        ASSERT_EQ(anchor.has_value(), c.id.has_value()) << c.arguments.back();
        if (!anchor) continue;
        EXPECT_EQ(anchor->first, TranscriptAnchor::message(*c.id));
        EXPECT_EQ(!anchor->second.empty(), c.hasTerms);
    }
    const std::vector<std::string> arguments{"app", "-cobaltmere.transcriptAnchor", "42"};
    // The flag is the caller's and is passed from call to call, so that an anchor from the command
    // line is used once.
    bool consumed = false;
    EXPECT_FALSE(TranscriptLaunchAnchor::consume(consumed, false, false, arguments));
    EXPECT_FALSE(TranscriptLaunchAnchor::consume(consumed, true, true, arguments));
    // The two refused calls have left the flag alone, so the anchor is still there for a later
    // call.
    EXPECT_FALSE(consumed);
    EXPECT_TRUE(TranscriptLaunchAnchor::consume(consumed, true, false, arguments));
    // The same arguments give nothing a second time. Without that, panes opened later would jump
    // to the launch anchor as well.
    EXPECT_FALSE(TranscriptLaunchAnchor::consume(consumed, true, false, arguments));
}

TEST_F(TranscriptScreenTest, AFilterThatHidesTheWindowKeepsPagingInsteadOfClaimingNothingIsLeft) {
    // Only the two ends pass the filter; a second run lets nothing through, and then, with both
    // ends read, the pane says there is nothing.
    opened(TranscriptAnchor::message(shared().ids[200]));
    auto& loader = screen->loader();
    // The pane has to start with unread messages on both sides, or the sweep would have only one
    // direction to go.
    ASSERT_TRUE(loader.hasMoreBefore() && loader.hasMoreAfter());
    // Only the oldest and the newest messages pass: everything loaded now is hidden.
    const std::int64_t oldest = shared().ids.front();
    const std::int64_t newest = shared().ids.back();
    // The sweep passes through each end (and on, trimming it away again): what it loaded is
    // recorded as it happens, not polled.
    bool sawOldest = false;
    bool sawNewest = false;
    // The signal is used because the window is bounded: one end can be let go again before a
    // repeated check would see it.
    const QMetaObject::Connection watch = QObject::connect(&loader, &TranscriptLoader::messagesChanged, screen.get(), [&] {
        for (const auto& message : loader.messages()) {
            sawOldest = sawOldest || message.id == oldest;
            sawNewest = sawNewest || message.id == newest;
        }
    });
    // The ids are captured by value, since the loader keeps the filter and calls it for messages
    // read later.
    loader.setFilter([oldest, newest](std::int64_t id) { return id == oldest || id == newest; });
    EXPECT_TRUE(loader.items().empty());
    // An empty window is not an empty conversation while there is more to read, so the pane must
    // not say that nothing is left.
    EXPECT_EQ(screen->content(), ScreenContent::list);
    // Paging goes on to both ends and finds the two messages the filter lets through.
    waitFor([&] { return sawOldest && sawNewest && list().hasSweptBothEnds(); }, testing::patience, [&] {
        // This description is put together to explain a wait that ran out: where the window stands
        // and what the list is doing.
        std::ostringstream state;
        if (!loader.messages().empty()) state << loader.messages().front().id << " " << loader.messages().back().id;
        state << " more " << loader.hasMoreBefore() << loader.hasMoreAfter() << " edge " << int(list().nearEdge())
              << " paging " << loader.isPaging() << " settling " << list().settling() << " content "
              << list().contentHeight() << " offset " << list().scrollOffset();
        return state.str();
    });
    // The connection writes to locals of this test, and the loader lives on after them.
    QObject::disconnect(watch);
    EXPECT_EQ(screen->content(), ScreenContent::list);
    EXPECT_FALSE(loader.items().empty());

    loader.setFilter([](std::int64_t) { return false; });
    // Even with a filter that lets nothing through, the claim waits until the reads have borne it
    // out.
    EXPECT_EQ(screen->content(), ScreenContent::list);
    waitFor([&] { return screen->content() == ScreenContent::empty; });
    // Just one end needs to be in the window at this point, because reaching it may have let go of
    // the messages at the other.
    EXPECT_FALSE(loader.hasMoreBefore() && loader.hasMoreAfter());
}

TEST_F(TranscriptScreenTest, LivePhotoPlaybackSaysWhyItCannotPlay) {
    make(shared().summary(shared().chat));
    // The still has a motion companion without a stored file, so it counts as a Live Photo whose
    // motion cannot be played.
    archive::AttachmentInfo still = testing::attachment(1, "image");
    archive::CompanionInfo motion;
    motion.role = std::string(archive::CompanionInfo::livePhotoMotion);
    still.companions.push_back(motion);
    screen->playLive(still);
    waitFor([&] { return toasts.current().has_value(); });
    EXPECT_EQ(toasts.current()->text, QStringLiteral("The motion of this Live Photo is not in the archive. Keep it on the "
                                                     "iPhone and import the backup again."));
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::info);
    // Without a companion the reason is a different one: the picture is not a Live Photo at all.
    screen->playLive(testing::attachment(2, "image"));
    // The first toast may still be showing, so the wait is for the new text and not just for any
    // toast.
    waitFor([&] { return toasts.current()->text == QStringLiteral("That attachment is not a Live Photo."); });
    EXPECT_TRUE(shown.empty());
}

// ---- Pictures ---------------------------------------------------------------------------------

TEST_F(TranscriptScreenTest, PicturesOfTheStatesTheTranscriptAndTheJumpPopover) {
    {
        // Its reads are never run, which keeps the pane in its loading state for as long as the
        // picture takes.
        ManualReadExecutor never;
        TranscriptScreenOptions options;
        options.executor = &never;
        make(shared().summary(shared().chat), std::move(options));
        EXPECT_EQ(screen->content(), ScreenContent::loading);
        const auto pictures = testing::writeSnapshots(*screen, QSize(900, 500), "transcript-loading");
        EXPECT_FALSE(pictures.light.isNull());
        // The pane uses the executor of this block, so it has to go before the block ends.
        screen.reset();
    }
    {
        TranscriptScreenOptions options;
        options.makeSource = [](const ArchiveHost::ReaderPointer& reader) -> TranscriptLoader::SourcePointer {
            // Each source fails, so the picture shows the failed state however often the pane
            // opens.
            return std::make_shared<SwitchableSource>(reader, true);
        };
        make(shared().summary(shared().chat), std::move(options));
        waitFor([&] { return screen->content() == ScreenContent::failed; });
        testing::writeSnapshots(*screen, QSize(900, 500), "transcript-failed");
    }
    make(shared().summary(shared().emptyChat));
    waitFor([&] { return screen->content() == ScreenContent::empty; });
    testing::writeSnapshots(*screen, QSize(900, 500), "transcript-empty");

    opened();
    // Message 396 is the owner's and a reply, so the picture has a selected bubble with a quoted
    // message.
    screen->loader().setSelectedMessageID(shared().ids[396]);
    QCoreApplication::processEvents();
    const auto pictures = testing::writeSnapshots(*screen, QSize(1240, 800), "transcript-full");
    for (const bool dark : {false, true}) {
        // The owner's iMessage bubbles are drawn in their own blue, in the list's area.
        const QRect area = testing::areaIn(*screen->list()->viewport(), *screen);
        // The count needs to be large enough to mean filled bubbles and not a few blended edge
        // pixels.
        EXPECT_GT(testing::pixelsOf(pictures.of(dark), area, tokenColor(ColorToken::bubbleIMessage, dark)), 2000);
    }

    router.perform(AppCommand::jumpToDate);
    auto* popover = screen->header()->datePopover();
    ASSERT_TRUE(popover->isVisible());
    const auto popoverPictures = testing::writeSnapshots(*popover, popover->size(), "transcript-jump-popover");
    // The jump button's fill has to show inside the button's own area, which proves that it is
    // drawn as the main action.
    EXPECT_GT(testing::pixelsOf(popoverPictures.light, testing::areaIn(*popover->jumpButton(), *popover),
                                tokenColor(ColorToken::mereVioletFill, false)),
              100);
    popover->hide();
}

TEST_F(TranscriptScreenTest, PicturesOfTheHeaderVariants) {
    opened();
    struct Variant {
        const char* name;
        std::int64_t id;
        bool isGroup;
        std::string title;
        std::vector<std::string> services;
        std::int64_t bytesVerified;
        archive::AttachmentHealth health;
        // Only whether a tint is given is used below: it says whether this header should have a
        // status pill.
        std::optional<ColorToken> tint;
    } variants[] = {
        {"one-to-one", shared().chat, false, "Robin Example", {"iMessage", "SMS"}, 0, {}, std::nullopt},
        {"group", shared().chat, true, "Ana, Ben, Chloe, Dev & Eli (formerly Ski Trip 2023)", {"iMessage"}, 0, {}, std::nullopt},
        {"pseudo", -1, true, "Not in a conversation", {}, 0, {.total = 4, .verified = 4}, std::nullopt},
        {"missing", shared().chat, false, "Robin Example", {"iMessage"}, 10,
         {.total = 5, .verified = 0, .missing = 3, .unverified = 2}, ColorToken::warningTint},
        {"not-verified", shared().chat, false, "Robin Example", {"iMessage"}, 10,
         {.total = 5, .verified = 4, .unverified = 1}, ColorToken::errorTint},
        {"verified", shared().chat, false, "Robin Example", {"iMessage"}, 1'500'000,
         {.total = 5, .verified = 5}, ColorToken::verifiedTint},
    };
    for (const Variant& variant : variants) {
        auto summary = shared().summary(variant.id, variant.title);
        summary.isGroup = variant.isGroup;
        summary.services = variant.services;
        summary.bytesVerified = variant.bytesVerified;
        // Five participants make the group's subtitle. Their details are left blank, as in the
        // group header test.
        if (variant.isGroup) summary.participants.resize(5);
        TranscriptHeader header(summary, &screen->loader(), router, &navigation);
        header.setHealth(variant.health);
        // The header has no pane around it here, so it is given its width and its fixed height by
        // hand.
        header.resize(900, TranscriptHeader::height);
        header.show();
        QCoreApplication::processEvents();
        const auto pictures = testing::writeSnapshots(header, QSize(900, TranscriptHeader::height),
                                                      std::string("transcript-header-") + variant.name);
        // The pseudo variant has 4 of 4 verified but 0 bytes stored, so it must come out without a
        // pill.
        EXPECT_EQ(header.statusPill() != nullptr, variant.tint.has_value()) << variant.name;
        QList<HeaderPill*> pills = header.servicePills();
        if (header.statusPill()) pills << header.statusPill();
        for (HeaderPill* pill : pills) {
            for (const bool dark : {false, true}) {
                // The text reads on the pill's own fill: the pixel of the text farthest from the
                // fill (its stems, drawn in full) against the fill at the capsule's middle left.
                const QRect area = testing::areaIn(*pill, header);
                const QImage& image = pictures.of(dark);
                // Three pixels in from the left, at half height, the capsule shows its fill and no
                // text yet.
                const QColor fill = image.pixelColor(area.left() + 3, area.center().y());
                double strongest = 0;
                // Blended edges of the letters have less contrast than their full colour, so the
                // strongest pixel found stands for the text colour.
                for (int y = area.top(); y <= area.bottom(); ++y)
                    for (int x = area.left(); x <= area.right(); ++x)
                        strongest = std::max(strongest, HelpTheme::contrast(image.pixelColor(x, y), fill));
                // 4.5 to 1 is the WCAG AA minimum for text of normal size.
                EXPECT_GE(strongest, 4.5) << variant.name << " \"" << pill->text().toStdString() << "\""
                                          << (dark ? " dark" : " light");
            }
        }
    }
}

// ---- Still on the phone -----------------------------------------------------------------------

namespace {

// Colours of a picture's area that differ from the given one by more than a little.
int pixelsApartFrom(const QImage& image, const QRect& area, const QColor& colour) {
    int count = 0;
    // The area is cut to the picture's bounds, so one that reaches outside, or is empty, is
    // counted without reading invalid pixels.
    for (int y = std::max(0, area.top()); y <= std::min(image.height() - 1, area.bottom()); ++y)
        for (int x = std::max(0, area.left()); x <= std::min(image.width() - 1, area.right()); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // The three channel differences are added up. Grey 233 against grey 210 gives 3 × 23 =
            // 69 and counts, while a shift of 20 in each channel gives 60 and does not.
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                    std::abs(pixel.blue() - colour.blue()) > 60)
                ++count;
        }
    return count;
}

}  // namespace

TEST_F(TranscriptScreenTest, StillOnPhoneToggleFiltersMarksAndSaysWhenNothingIsLeft) {
    opened();
    auto& presence = screen->presence();
    auto& loader = screen->loader();
    // The pane reads the presence itself; this archive has no cleanup, so nothing was removed.
    waitFor([&] { return presence.onPhone().has_value(); });
    auto* toggle = screen->header()->stillOnPhoneToggle();
    ASSERT_NE(toggle, nullptr);
    // With nothing removed, the filter would make no difference, so the toggle is not offered.
    EXPECT_FALSE(toggle->isVisible());

    // The two newest messages were removed from the phone on 14 November 2023.
    const cleanup::Date removedOn{std::chrono::seconds(1'699'963'200)};
    // Stopping two short of the end leaves out messages 398 and 399, the ones published as
    // removed.
    std::set<std::int64_t> onPhone(shared().ids.begin(), shared().ids.end() - 2);
    presence.publish({{shared().ids[398], removedOn}, {shared().ids[399], removedOn}}, onPhone);
    // The toggle appears as soon as something was removed, without the pane being opened again.
    EXPECT_TRUE(toggle->isVisible());
    EXPECT_EQ(toggle->text(), QStringLiteral("Still on phone"));
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Show only messages still on the phone"));
    // Rows of messages are MessageRowViews, which the list returns as plain widgets. The check for
    // null comes before the first use.
    auto* removedRow = static_cast<MessageRowView*>(list().rowWidget(row(399)));
    ASSERT_NE(removedRow, nullptr);
    EXPECT_TRUE(removedRow->footerTexts().contains(QStringLiteral("Removed from the phone on Nov 14, 2023")))
        << removedRow->footerTexts().join(QLatin1Char('|')).toStdString();
    // A message still on the phone must not get the footer, even right beside removed ones.
    EXPECT_FALSE(static_cast<MessageRowView*>(list().rowWidget(row(397)))->footerTexts().join(QString()).contains(
        QStringLiteral("Removed")));
    // The mark is read out as well, at the end of the row's label, so it does not depend on being
    // seen.
    EXPECT_TRUE(removedRow->accessibleLabel().endsWith(QStringLiteral(", Removed from the phone on Nov 14, 2023")));

    // Taken while the toggle is off and kept for the comparison after the click.
    const auto headerOff = testing::writeSnapshots(*screen->header(), screen->header()->size(),
                                                   "transcript-header-still-on-phone-off");
    const auto rowPictures = testing::writeSnapshots(*removedRow, removedRow->size(), "transcript-row-removed-from-phone");
    for (const bool dark : {false, true}) {
        // The marker is drawn beside the row's time, in the row's secondary colour over the background.
        const QImage& picture = rowPictures.of(dark);
        // toAlignedRect rounds outwards to whole pixels, so no part of the footer is cut off.
        const QRect footer = removedRow->footerRect().toAlignedRect();
        // The area is a little wider than the footer is high, at its leading end, where the marker
        // stands before the words. The pixel near the row's corner gives the background.
        EXPECT_GT(pixelsApartFrom(picture, QRect(footer.left(), footer.top(), footer.height() + 2, footer.height()),
                                  picture.pixelColor(2, 2)),
                  6)
            << (dark ? "dark" : "light");
    }

    toggle->click();
    EXPECT_TRUE(presence.showsOnlyOnPhone());
    EXPECT_TRUE(toggle->isChecked());
    // The tip says what the next click would do, so it changes along with the state.
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Show every archived message"));
    // Looks among the items, which have passed the filter. The loader's messages would still
    // include the hidden ones.
    const auto hasRow = [&](const std::string& id) {
        return std::any_of(loader.items().begin(), loader.items().end(), [&](const TranscriptItem& item) { return item.id == id; });
    };
    EXPECT_FALSE(hasRow(row(399)));
    EXPECT_FALSE(hasRow(row(398)));
    // The neighbour that is still on the phone stays, so the filter has not simply emptied the
    // list.
    EXPECT_TRUE(hasRow(row(397)));
    const auto headerOn = testing::writeSnapshots(*screen->header(), screen->header()->size(),
                                                  "transcript-header-still-on-phone-on");
    for (const bool dark : {false, true}) {
        // Switched on, the toggle is drawn pressed: its face is no longer the header's.
        const QRect area = testing::areaIn(*toggle, *screen->header());
        // The colour is sampled just inside the toggle while it is off. Both pictures are measured
        // against it, so the difference comes from the pressed face.
        const QColor background = headerOff.of(dark).pixelColor(area.left() + 2, area.top() + 2);
        EXPECT_GT(pixelsApartFrom(headerOn.of(dark), area, background), pixelsApartFrom(headerOff.of(dark), area, background) + 50)
            << (dark ? "dark" : "light");
        // Its label is legible in both: many pixels of the face are the text and the symbol.
        EXPECT_GT(pixelsApartFrom(headerOff.of(dark), area, background), 40) << (dark ? "dark" : "light");
    }

    toggle->click();
    EXPECT_FALSE(presence.showsOnlyOnPhone());
    // Switching the filter off brings the rows back at once, because the messages had stayed
    // loaded.
    EXPECT_TRUE(hasRow(row(399)));

    // Everything removed: with the filter on, the pane pages through the rest first and only then
    // says there is nothing left on the phone.
    std::map<std::int64_t, cleanup::Date> everything;
    for (const std::int64_t id : shared().ids) everything.emplace(id, removedOn);
    // All messages are removed now and the set of those on the phone is empty.
    presence.publish(everything, {});
    toggle->click();
    // The loaded window says nothing about the messages outside it, so the sentence must not
    // appear before they are read.
    EXPECT_NE(screen->content(), ScreenContent::nothingOnPhone);
    waitFor([&] { return screen->content() == ScreenContent::nothingOnPhone; });
    EXPECT_EQ(screen->nothingOnPhonePlaceholder()->shownTitle(), QStringLiteral("Nothing still on the phone"));
    EXPECT_EQ(screen->nothingOnPhonePlaceholder()->shownMessage(),
              QStringLiteral("Every message here was removed from the phone. The archive keeps them all."));
    testing::writeSnapshots(*screen, QSize(900, 500), "transcript-empty-still-on-phone");
    toggle->click();
    // From the empty state the same toggle leads back to the list, so the user is not stuck there.
    waitFor([&] { return screen->content() == ScreenContent::list; });
}

// ---- Quick Look and links ---------------------------------------------------------------------

TEST_F(TranscriptScreenTest, QuickLookStepsThroughEveryFileOfTheAttachments) {
    opened();
    const std::filesystem::path root = *host.root();
    // Storing a file gives back the string that the attachment then carries as its hash, which is
    // how the archive finds the file again.
    const std::string still = testing::storeBlob(root, "transcript live still");
    const std::string motion = testing::storeBlob(root, "transcript live motion");
    archive::AttachmentInfo live = testing::storedAttachment(901, still, "image", "IMG_0901.HEIC");
    // The motion is a companion of the still and not an attachment by itself. Its size of 22 bytes
    // is the length of the text stored for it.
    live.companions = {archive::CompanionInfo{.name = "IMG_0901.MOV", .role = "live_photo_motion", .state = "verified",
                                              .sha256 = motion, .byteCount = 22, .kind = "video"}};
    const archive::AttachmentInfo document =
        testing::storedAttachment(902, testing::storeBlob(root, "transcript document"), "pdf", "Plan.pdf");

    screen->quickLook({live, document});
    waitFor([&] { return !shown.empty(); });
    // Two attachments give three files: the still, its motion and the document.
    ASSERT_EQ(screen->quickLookURLs().size(), 3u);
    // Opening shows the first file alone. The others wait until they are stepped to.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.back().filename(), "IMG_0901.HEIC");
    auto* strip = screen->quickLookStrip();
    EXPECT_TRUE(strip->isVisible());
    auto* place = strip->findChild<QLabel*>(QStringLiteral("quickLookPlace"));
    // The place is counted from 1 for the reader, while the list behind it starts at 0.
    EXPECT_EQ(place->text(), QStringLiteral("1 of 3 \u00B7 IMG_0901.HEIC"));
    auto* previous = strip->findChild<QToolButton*>(QStringLiteral("quickLookPrevious"));
    auto* next = strip->findChild<QToolButton*>(QStringLiteral("quickLookNext"));
    EXPECT_FALSE(previous->isEnabled());

    // The steps go past both ends. There the key is passed on and the file shown stays the same.
    struct Step {
        Qt::Key key;
        bool accepted;
        const char* showing;
    } steps[] = {
        {Qt::Key_Left, false, "IMG_0901.HEIC"},  // nothing before the first: passed on
        {Qt::Key_Right, true, "IMG_0901.MOV"},
        {Qt::Key_Right, true, "Plan.pdf"},
        {Qt::Key_Right, false, "Plan.pdf"},  // nothing after the last
        {Qt::Key_Left, true, "IMG_0901.MOV"},
    };
    for (const Step& step : steps) {
        QKeyEvent press(QEvent::KeyPress, step.key, Qt::NoModifier);
        // Events start out accepted, so this is cleared to see whether the list took the key.
        press.setAccepted(false);
        QApplication::sendEvent(&list(), &press);
        EXPECT_EQ(press.isAccepted(), step.accepted) << step.showing;
        EXPECT_EQ(screen->quickLookURL()->filename(), step.showing);
        EXPECT_EQ(shown.back().filename(), step.showing);
    }
    // One file from opening and three from accepted keys make 4. The two refused keys showed
    // nothing again.
    EXPECT_EQ(shown.size(), 4u);
    EXPECT_EQ(place->text(), QStringLiteral("2 of 3 \u00B7 IMG_0901.MOV"));
    const auto pictures = testing::writeSnapshots(*strip, strip->size(), "transcript-quick-look-strip");
    for (const bool dark : {false, true}) {
        // The place and the name are written legibly, and both step buttons are drawn.
        const QImage& picture = pictures.of(dark);
        // A pixel near the strip's corner gives its background, which the text and the buttons are
        // measured against.
        const QColor background = picture.pixelColor(1, 1);
        EXPECT_GT(pixelsApartFrom(picture, testing::areaIn(*place, *strip), background), 60) << (dark ? "dark" : "light");
        EXPECT_GT(pixelsApartFrom(picture, testing::areaIn(*previous, *strip), background), 4) << (dark ? "dark" : "light");
        EXPECT_GT(pixelsApartFrom(picture, testing::areaIn(*next, *strip), background), 4) << (dark ? "dark" : "light");
    }
    next->click();
    // The buttons step through the same list as the keys, going on from where the keys left off.
    EXPECT_EQ(shown.back().filename(), "Plan.pdf");
    EXPECT_FALSE(next->isEnabled());
    previous->click();
    EXPECT_EQ(shown.back().filename(), "IMG_0901.MOV");

    // Closing ends the session along with the strip, so a later step has nothing to act on and is
    // refused.
    strip->findChild<QToolButton*>(QStringLiteral("quickLookClose"))->click();
    EXPECT_FALSE(strip->isVisible());
    EXPECT_FALSE(screen->stepQuickLook(1));
    // One file has nothing to step through and no strip.
    screen->quickLook({document});
    // The total is 7: the 4 from before, the 2 shown by the buttons and this document.
    waitFor([&] { return shown.size() == 7u; });
    EXPECT_FALSE(strip->isVisible());
    // A single file refuses to step, which also leaves the arrow keys free for other uses.
    EXPECT_FALSE(screen->stepQuickLook(1));
}

TEST_F(TranscriptScreenTest, LinksSayOpenedOnlyOnceAProgramTookThem) {
    RecordingLinkLauncher launcher;
    launcher.browser = QStringLiteral("Firefox");
    TranscriptScreenOptions options;
    options.linkLauncher = &launcher;
    make(shared().summary(shared().chat), std::move(options));
    struct Case {
        const char* link;
        // What the launcher answers when it is asked to open the link, and so which of the two
        // toasts for web links is due.
        bool opens;
        const char* toast;
        // Whether the launcher is asked at all. Mail addresses, files and web links without a host
        // are turned down before that.
        bool handedOn;
    } cases[] = {
        {"https://example.com/a7", true, "Opened in Firefox", true},
        {"HTTP://Example.org/b", true, "Opened in Firefox", true},
        {"https://example.com/a7", false, "No application could open this link.", true},
        {"mailto:robin@example.com", true, "Only web links can be opened.", false},
        {"https:///no-host", true, "Only web links can be opened.", false},
        {"file:///etc/passwd", true, "Only web links can be opened.", false},
    };
    for (const Case& c : cases) {
        launcher.opens = c.opens;
        // The record is emptied for each case, so the count below is 1 or 0 and not a running
        // total.
        launcher.opened.clear();
        screen->openLink(QString::fromUtf8(c.link));
        ASSERT_TRUE(toasts.current()) << c.link;
        // The same link is tried with both answers. The toast follows what the launcher said and
        // not just that it was asked.
        EXPECT_EQ(toasts.current()->text, QString::fromUtf8(c.toast)) << c.link;
        EXPECT_EQ(launcher.opened.size(), c.handedOn ? 1u : 0u) << c.link;
    }
    // Without a browser's name the toast still waits for the program to take the link.
    launcher.browser.reset();
    launcher.opens = true;
    screen->openLink(QStringLiteral("https://example.com/"));
    EXPECT_EQ(toasts.current()->text, QStringLiteral("Opened in your browser"));
}

}  // namespace
}  // namespace cobaltmere::app
