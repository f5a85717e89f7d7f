#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "AppTestEnvironment.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/ColorTokens.h"
#include "MessageSource/UnicodeText.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"
#include "TranscriptFixtures.h"
#include "Views/Conversations/ConversationExporter.h"
#include "Views/Conversations/MessagesLink.h"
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

namespace cobaltmere::app {
namespace {

using archive::TranscriptAnchor;
using Content = TranscriptScreen::Content;

constexpr int kCount = 400;
constexpr double kStart = 1'700'000'000;
constexpr double kSpacing = 600;

template <typename Predicate>
bool waitFor(Predicate done, int milliseconds = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return true;
}

// One archive for the whole program: a conversation of 400 messages (every fifth a reply to the
// one before, every seventh with a link, every 11th with a photo), a second one-to-one
// conversation and an empty one.
struct Archive {
    testsupport::FixtureArchive fixture;
    std::vector<std::int64_t> ids;
    std::int64_t chat = 0;
    std::int64_t otherChat = 0;
    std::int64_t emptyChat = 0;
    std::int64_t otherMessage = 0;

    Archive() {
        const std::int64_t handle = fixture.addHandle({.address = "+15550001111"});
        chat = fixture.addChat({.guid = "chat-long", .chatIdentifier = "+15550001111"});
        fixture.addChatMember(chat, handle);
        otherChat = fixture.addChat({.guid = "chat-other", .chatIdentifier = "+15550002222"});
        emptyChat = fixture.addChat({.guid = "chat-empty", .chatIdentifier = "+15550003333"});
        fixture.defaultImportID();
        fixture.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
            for (int i = 0; i < kCount; ++i) {
                std::u16string text = u"message " + messagesource::toUTF16(std::to_string(i));
                if (i % 7 == 0) text += u" see https://example.com/a" + messagesource::toUTF16(std::to_string(i)) + u" and https://example.org/b";
                if (i % 13 == 0) text += u" with a longer line that wraps onto a second line of the bubble at this width";
                ids.push_back(fixture.addMessage(
                    {.guid = "m" + std::to_string(i), .chatID = chat,
                     .senderHandleID = i % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(handle),
                     .isFromMe = i % 3 == 0, .date = kStart + i * kSpacing,
                     .replyToGUID = i % 5 == 1 && i > 0 ? std::optional<std::string>("m" + std::to_string(i - 1)) : std::nullopt,
                     .text = text}));
            }
            otherMessage = fixture.addMessage({.guid = "other-1", .chatID = otherChat, .date = kStart, .text = u"elsewhere"});
        });
        // Message 397 carries a photo that was not in the last backup.
        const std::int64_t photo = fixture.addAttachment({.guid = "photo-397", .messageID = ids[397],
                                                          .transferName = "IMG_0397.HEIC", .mimeType = "image/heic"});
        fixture.addAttachmentState(photo, "missing");
    }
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

Archive& shared() {
    static Archive archive;
    return archive;
}

// A source that fails its window reads while told to.
class SwitchableSource final : public TranscriptSource {
public:
    explicit SwitchableSource(std::shared_ptr<archive::ArchiveReader> reader, bool fails)
        : inner_(std::move(reader)), fails_(fails) {}
    archive::TranscriptWindow transcriptWindow(std::span<const std::int64_t> chats, const TranscriptAnchor& anchor,
                                               archive::TranscriptDirection direction, std::int64_t count) override {
        if (fails_) throw std::runtime_error("disk I/O error");
        return inner_.transcriptWindow(chats, anchor, direction, count);
    }
    std::optional<archive::ArchiveReader::DateRange> dateRange(std::span<const std::int64_t> chats) override {
        return inner_.dateRange(chats);
    }
    const std::filesystem::path& root() const override { return inner_.root(); }

private:
    ArchiveTranscriptSource inner_;
    const bool fails_;
};

class RecordingExporter final : public ConversationExporter {
public:
    bool canExport() const override { return true; }
    void exportConversation(const archive::ConversationSummary& conversation) override { exported.push_back(conversation.id); }
    std::vector<std::int64_t> exported;
};

class TranscriptScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        links.handledSchemes = {"imessage", "sms"};
        host.configure(shared().fixture.root(), false, {});
        ASSERT_TRUE(waitFor([&] { return host.reader() != nullptr; }));
        navigation.setSelectedChatID(shared().chat);
    }

    TranscriptScreen& make(archive::ConversationSummary conversation, TranscriptScreenOptions options = {}) {
        options.attachments = &views;
        if (!options.showFiles) options.showFiles = [this](const std::vector<std::filesystem::path>& files) { shown = files; };
        screen = std::make_unique<TranscriptScreen>(
            std::move(conversation), TranscriptScreenServices{host, navigation, router, toasts, links, &exporter},
            std::move(options));
        screen->resize(1240, 800);
        screen->show();
        return *screen;
    }
    TranscriptScreen& opened(std::optional<TranscriptAnchor> anchor = std::nullopt) {
        if (anchor) navigation.setPendingTranscriptAnchor(anchor);
        make(shared().summary(shared().chat));
        EXPECT_TRUE(waitFor([&] { return screen->content() == Content::list && screen->list()->hasPositioned(); }));
        return *screen;
    }
    TranscriptMessageList& list() { return *screen->list(); }
    std::string row(int index) const { return messageRowID(shared().ids[static_cast<std::size_t>(index)]); }

    ArchiveHost host;
    ToastCenter toasts;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router{navigation, false};
    RecordingDesktopLinks links;
    RecordingExporter exporter;
    StandInAttachmentViews views;
    std::vector<std::filesystem::path> shown;
    testing::IcuSettings pinned{"en_US", "UTC"};
    std::unique_ptr<TranscriptScreen> screen;
};

// ---- Opening ----------------------------------------------------------------------------------

TEST_F(TranscriptScreenTest, OpensAtTheNewestMessageWithItsLastRowOnTheBottomEdge) {
    opened();
    EXPECT_EQ(screen->loader().messages().back().id, shared().ids.back());
    const auto rect = list().viewportRect(row(kCount - 1));
    ASSERT_TRUE(rect);
    // The last row ends at the bottom of the viewport, above the list's bottom padding.
    EXPECT_EQ(rect->bottom() + 1, list().viewport()->height() - TranscriptMessageList::bottomPadding);
    EXPECT_TRUE(list().rowWidget(row(kCount - 1))->isVisible());
    EXPECT_EQ(list().accessibleName(), QStringLiteral("Messages with Robin"));
}

TEST_F(TranscriptScreenTest, AConversationWithoutMessagesSaysSo) {
    make(shared().summary(shared().emptyChat));
    ASSERT_TRUE(waitFor([&] { return screen->content() == Content::empty; }));
    EXPECT_EQ(screen->placeholder()->shownTitle(), QStringLiteral("No messages"));
    EXPECT_EQ(screen->placeholder()->shownMessage(), QStringLiteral("This conversation has no messages in the archive."));
}

TEST_F(TranscriptScreenTest, AFailedReadShowsItsSentenceAndTryAgainOpens) {
    auto fails = std::make_shared<std::atomic<bool>>(true);
    TranscriptScreenOptions options;
    options.makeSource = [fails](const ArchiveHost::ReaderPointer& reader) -> TranscriptLoader::SourcePointer {
        return std::make_shared<SwitchableSource>(reader, fails->load());
    };
    make(shared().summary(shared().chat), std::move(options));
    EXPECT_EQ(screen->content(), Content::loading);
    ASSERT_TRUE(waitFor([&] { return screen->content() == Content::failed; }));
    EXPECT_EQ(screen->placeholder()->shownButtonLabel(), QStringLiteral("Try Again"));
    *fails = false;
    screen->open();
    ASSERT_TRUE(waitFor([&] { return screen->content() == Content::list; }));
}

TEST_F(TranscriptScreenTest, AnOpeningOvertakenByANewerOneNeverShowsItsFailure) {
    ManualReadExecutor executor;
    int made = 0;
    TranscriptScreenOptions options;
    options.executor = &executor;
    // The first opening's reads fail; the second one's succeed.
    options.makeSource = [&made](const ArchiveHost::ReaderPointer& reader) -> TranscriptLoader::SourcePointer {
        return std::make_shared<SwitchableSource>(reader, made++ == 0);
    };
    make(shared().summary(shared().chat), std::move(options));
    const std::size_t firstReads = executor.pendingCount();
    screen->open();
    // The newer opening ends first, then the older one fails.
    while (executor.pendingCount() > firstReads) {
        executor.runLast();
        QCoreApplication::processEvents();
    }
    executor.runAll();
    QCoreApplication::processEvents();
    executor.runAll();
    QCoreApplication::processEvents();
    EXPECT_EQ(screen->content(), Content::list);
    EXPECT_FALSE(screen->loader().error().has_value());
}

TEST_F(TranscriptScreenTest, HealthIsTheSumOfTheConversationsChatsAndZeroWithoutEntries) {
    make(shared().summary(shared().emptyChat));
    ASSERT_TRUE(waitFor([&] { return screen->health().has_value(); }));
    EXPECT_EQ(screen->health()->total, 0);
    EXPECT_EQ(screen->header()->statusPill(), nullptr);

    // The long conversation's one photo is missing: the header says so.
    make(shared().summary(shared().chat));
    ASSERT_TRUE(waitFor([&] { return screen->health().has_value(); }));
    EXPECT_EQ(screen->health()->missing, 1);
    ASSERT_NE(screen->header()->statusPill(), nullptr);
    EXPECT_EQ(screen->header()->statusPill()->text(), QStringLiteral("1 attachment missing"));
}

// ---- Pending anchors --------------------------------------------------------------------------

TEST_F(TranscriptScreenTest, APendingAnchorOpensAtItsMessageWithTheTermsMarkedAndIsCleared) {
    const std::int64_t target = shared().ids[120];
    navigation.setPendingTranscriptHighlightTerms(search::FTSQuerySanitizer::highlightTerms("message"));
    opened(TranscriptAnchor::message(target));
    EXPECT_EQ(screen->loader().selectedMessageID(), target);
    ASSERT_TRUE(screen->loader().highlight());
    EXPECT_EQ(screen->loader().highlight()->messageID, target);
    EXPECT_FALSE(screen->loader().highlight()->terms.empty());
    EXPECT_FALSE(navigation.pendingTranscriptAnchor());
    EXPECT_TRUE(navigation.pendingTranscriptHighlightTerms().empty());
    // Centred in the viewport, give or take a pixel of rounding.
    const auto rect = list().viewportRect(messageRowID(target));
    ASSERT_TRUE(rect);
    EXPECT_NEAR(rect->center().y(), list().viewport()->height() / 2, 2);
}

TEST_F(TranscriptScreenTest, APendingAnchorIsTakenOnlyByThePaneOfItsOwnConversation) {
    opened();
    const std::int64_t top = screen->loader().messages().front().id;
    // Another conversation is being opened: its anchor is not this pane's to take.
    navigation.setSelectedChatID(shared().otherChat);
    navigation.setPendingTranscriptAnchor(TranscriptAnchor::message(shared().otherMessage));
    QTest::qWait(50);
    EXPECT_EQ(navigation.pendingTranscriptAnchor(), TranscriptAnchor::message(shared().otherMessage));
    EXPECT_EQ(screen->loader().messages().front().id, top);

    // Back on this conversation, an anchor of its own turns into a jump.
    navigation.setPendingTranscriptAnchor(std::nullopt);
    navigation.setSelectedChatID(shared().chat);
    navigation.setPendingTranscriptAnchor(TranscriptAnchor::message(shared().ids[10]));
    EXPECT_FALSE(navigation.pendingTranscriptAnchor());
    ASSERT_TRUE(waitFor([&] { return screen->loader().selectedMessageID() == shared().ids[10]; }));
    EXPECT_EQ(screen->loader().backStack().size(), 1u);
}

TEST_F(TranscriptScreenTest, ANewPaneOfAnotherConversationLeavesTheAnchorPending) {
    navigation.setSelectedChatID(shared().otherChat);
    navigation.setPendingTranscriptAnchor(TranscriptAnchor::message(shared().ids[5]));
    make(shared().summary(shared().chat));
    ASSERT_TRUE(waitFor([&] { return screen->content() == Content::list; }));
    EXPECT_TRUE(navigation.pendingTranscriptAnchor());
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
        const std::string anchor = loader.visibleItemIDs().at(loader.visibleItemIDs().size() / 2);
        const int before = list().viewportRect(anchor)->top();
        const std::size_t count = loader.messages().size();
        const std::int64_t first = loader.messages().front().id;
        list().setScrollOffset(100);
        const int moved = list().viewportRect(anchor)->top() - before;
        ASSERT_TRUE(waitFor([&] { return loader.messages().front().id != first; })) << "page " << pages;
        EXPECT_EQ(list().viewportRect(anchor)->top(), before + moved) << "page " << pages;
        EXPECT_LE(loader.messages().size(), TranscriptLoader::maxMessages);
        EXPECT_GE(loader.messages().size(), count);
        ++pages;
        QTest::qWait(10);
    }
    EXPECT_GE(pages, 2);
    EXPECT_EQ(loader.messages().front().id, shared().ids.front());
    // Rows that stay are the same widgets; only the page's rows are made.
    const std::size_t made = list().rowsMade();
    list().setScrollOffset(list().contentHeight());
    const std::int64_t last = loader.messages().back().id;
    ASSERT_TRUE(waitFor([&] { return loader.messages().back().id != last; }));
    EXPECT_LE(list().rowsMade() - made, 130u);
}

TEST(TranscriptListRules, BubbleWidthAndEdges) {
    EXPECT_NEAR(TranscriptMessageList::maxBubbleWidth(700), 454.24, 1e-9);
    EXPECT_EQ(TranscriptMessageList::maxBubbleWidth(326), 200);
    EXPECT_EQ(TranscriptMessageList::maxBubbleWidth(100), 200);
    struct Case {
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
    const std::int64_t newest = messages.back().id;
    const std::int64_t beforeNewest = messages[messages.size() - 2].id;
    struct Case {
        const char* what;
        std::optional<std::int64_t> selectedBefore;
        Qt::Key key;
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
        loader.setSelectedMessageID(c.selectedBefore);
        QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
        press.setAccepted(false);
        QApplication::sendEvent(&list(), &press);
        EXPECT_EQ(press.isAccepted(), c.accepted) << c.what;
        EXPECT_EQ(loader.selectedMessageID(), c.selectedAfter) << c.what;
    }
    // The photo has no file in the archive: Quick Look says why instead of opening anything.
    ASSERT_TRUE(toasts.current());
    EXPECT_EQ(toasts.current()->text, QStringLiteral("That attachment is not in the archive: it was not in the last backup."));
    EXPECT_TRUE(shown.empty());
}

// ---- Commands ---------------------------------------------------------------------------------

TEST_F(TranscriptScreenTest, CommandsFollowTheSelectionAndCopyWithTheirToasts) {
    opened();
    auto& loader = screen->loader();
    const auto& messages = loader.messages();
    // The newest message (399) has no link; 392 (a multiple of 7) has two; 396 replies to 395.
    const auto idOf = [&](int index) { return shared().ids[static_cast<std::size_t>(index)]; };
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
        EXPECT_EQ(router.canPerform(AppCommand::quickLookAttachment), c.selected == idOf(397)) << c.what;
        EXPECT_EQ(router.canPerform(AppCommand::revealAttachment), c.selected == idOf(397)) << c.what;
        EXPECT_FALSE(router.canPerform(AppCommand::back)) << c.what;
        EXPECT_TRUE(router.canPerform(AppCommand::jumpToDate)) << c.what;
        EXPECT_TRUE(router.canPerform(AppCommand::exportConversation)) << c.what;
    }
    ASSERT_FALSE(messages.empty());

    loader.setSelectedMessageID(idOf(392));
    router.perform(AppCommand::copyText);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("message 392 see https://example.com/a392 and https://example.org/b"));
    ASSERT_TRUE(toasts.current());
    EXPECT_EQ(toasts.current()->text, QStringLiteral("Copied"));
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::success);
    EXPECT_EQ(toasts.current()->seconds, 1.5);
    router.perform(AppCommand::copyLink);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("https://example.com/a392"));
    EXPECT_EQ(toasts.current()->text, QStringLiteral("Link copied"));

    // Show Original jumps to the replied-to message; Back returns to the reply.
    loader.setSelectedMessageID(idOf(396));
    router.perform(AppCommand::showOriginal);
    ASSERT_TRUE(waitFor([&] { return loader.selectedMessageID() == idOf(395); }));
    EXPECT_TRUE(router.canPerform(AppCommand::back));
    router.perform(AppCommand::back);
    ASSERT_TRUE(waitFor([&] { return loader.backStack().empty(); }));

    router.perform(AppCommand::exportConversation);
    EXPECT_EQ(exporter.exported, std::vector<std::int64_t>{shared().chat});
}

TEST_F(TranscriptScreenTest, ThePseudoConversationCannotBeExported) {
    auto summary = shared().summary(shared().chat, "Not in a conversation");
    summary.id = -1;
    summary.isGroup = true;
    summary.services.clear();
    make(summary);
    EXPECT_FALSE(router.canPerform(AppCommand::exportConversation));
    EXPECT_EQ(screen->header()->renameButton(), nullptr);
    ASSERT_TRUE(screen->header()->subtitle());
    EXPECT_EQ(screen->header()->subtitle()->text(), QStringLiteral("Messages the iPhone kept outside any conversation"));
    std::unique_ptr<QMenu> menu(screen->header()->contextMenu());
    EXPECT_TRUE(menu->isEmpty());
}

TEST_F(TranscriptScreenTest, ListCopyPutsTheSelectedTextOnTheClipboardAndNothingWithoutText) {
    opened();
    QApplication::clipboard()->setText(QStringLiteral("before"));
    QKeyEvent copyNothing(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(&list(), &copyNothing);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
    screen->loader().setSelectedMessageID(shared().ids[398]);
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(&list(), &copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("message 398"));
}

// ---- Header and jump to date ------------------------------------------------------------------

TEST_F(TranscriptScreenTest, JumpToDateOpensOnTheLastDayAndJumpsToTheStartOfThePickedDay) {
    opened();
    router.perform(AppCommand::jumpToDate);
    auto* popover = screen->header()->datePopover();
    ASSERT_TRUE(popover->isVisible());
    const QDate last = JumpToDatePopover::dayOf(archive::archiveDate(kStart + (kCount - 1) * kSpacing));
    const QDate first = JumpToDatePopover::dayOf(archive::archiveDate(kStart));
    EXPECT_EQ(popover->calendar()->selectedDate(), last);
    EXPECT_EQ(popover->calendar()->minimumDate(), first);
    EXPECT_EQ(popover->calendar()->maximumDate(), last);
    popover->setDate(first.addDays(1));
    QTest::keyClick(popover, Qt::Key_Return);
    EXPECT_FALSE(popover->isVisible());
    const double dayStart = static_cast<double>(first.addDays(1).startOfDay(Qt::UTC).toSecsSinceEpoch());
    // The first message at or after that day's start lands in the window, centred; the place is remembered.
    const int index = static_cast<int>(std::ceil((dayStart - kStart) / kSpacing));
    ASSERT_TRUE(waitFor([&] {
        const auto& ids = screen->loader().visibleItemIDs();
        return std::find(ids.begin(), ids.end(), row(index)) != ids.end();
    }));
    EXPECT_EQ(screen->loader().backStack().size(), 1u);
    router.perform(AppCommand::back);
    ASSERT_TRUE(waitFor([&] { return screen->loader().messages().back().id == shared().ids.back(); }));
}

TEST_F(TranscriptScreenTest, HeaderShowsRenameOnlyForOneToOneAndFollowsTheRouter) {
    make(shared().summary(shared().chat));
    auto* header = screen->header();
    ASSERT_NE(header->renameButton(), nullptr);
    EXPECT_EQ(header->subtitle(), nullptr);
    EXPECT_FALSE(header->openInMessagesButton()->isEnabled());
    CommandHandler open(router, AppCommand::openInMessages, screen.get(), true, [] {});
    EXPECT_TRUE(header->openInMessagesButton()->isEnabled());
    header->renameButton()->click();
    EXPECT_EQ(navigation.renameRequestChatID(), shared().chat);
    QStringList items;
    for (QAction* action : header->jumpMenu()->actions()) items << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(items, (QStringList{"First Message", "Latest Message", "-", QStringLiteral("Choose a Date\u2026")}));

    auto group = shared().summary(shared().chat, "Trip");
    group.isGroup = true;
    group.participants.resize(5);
    TranscriptHeader groupHeader(group, &screen->loader(), router, &navigation);
    EXPECT_EQ(groupHeader.renameButton(), nullptr);
    EXPECT_EQ(groupHeader.subtitle()->text(), QStringLiteral("5 people"));

    // A desktop without a program for Messages links shows no button that would open one.
    TranscriptHeader withoutMessages(shared().summary(shared().chat), &screen->loader(), router, &navigation, false);
    EXPECT_TRUE(withoutMessages.openInMessagesButton()->isHidden());
    EXPECT_FALSE(header->openInMessagesButton()->isHidden());
}

// ---- Launch anchor ----------------------------------------------------------------------------

TEST(TranscriptLaunchAnchorRules, ReadsTheAnchorAndTheHighlightFromTheArguments) {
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
        ASSERT_EQ(anchor.has_value(), c.id.has_value()) << c.arguments.back();
        if (!anchor) continue;
        EXPECT_EQ(anchor->first, TranscriptAnchor::message(*c.id));
        EXPECT_EQ(!anchor->second.empty(), c.hasTerms);
    }
    const std::vector<std::string> arguments{"app", "-cobaltmere.transcriptAnchor", "42"};
    bool consumed = false;
    EXPECT_FALSE(TranscriptLaunchAnchor::consume(consumed, false, false, arguments));
    EXPECT_FALSE(TranscriptLaunchAnchor::consume(consumed, true, true, arguments));
    EXPECT_FALSE(consumed);
    EXPECT_TRUE(TranscriptLaunchAnchor::consume(consumed, true, false, arguments));
    EXPECT_FALSE(TranscriptLaunchAnchor::consume(consumed, true, false, arguments));
}

TEST_F(TranscriptScreenTest, AFilterThatHidesTheWindowKeepsPagingInsteadOfClaimingNothingIsLeft) {
    // Only the two ends pass the filter; a second run lets nothing through, and then, with both
    // ends read, the pane says there is nothing.
    opened(TranscriptAnchor::message(shared().ids[200]));
    auto& loader = screen->loader();
    ASSERT_TRUE(loader.hasMoreBefore() && loader.hasMoreAfter());
    // Only the oldest and the newest messages pass: everything loaded now is hidden.
    const std::int64_t oldest = shared().ids.front();
    const std::int64_t newest = shared().ids.back();
    loader.setFilter([oldest, newest](std::int64_t id) { return id == oldest || id == newest; });
    EXPECT_TRUE(loader.items().empty());
    EXPECT_EQ(screen->content(), Content::list);
    // Paging goes on to both ends and finds the two messages the filter lets through.
    ASSERT_TRUE(waitFor([&] {
        const auto& messages = loader.messages();
        return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.id == oldest; });
    }, 10000)) << loader.messages().front().id << " more " << loader.hasMoreBefore() << loader.hasMoreAfter() << " edge "
                << int(list().nearEdge()) << " paging " << loader.isPaging() << " settling " << list().settling()
                << " positioned " << list().hasPositioned() << " content " << list().contentHeight();
    ASSERT_TRUE(waitFor([&] {
        const auto& messages = loader.messages();
        return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.id == newest; });
    }, 10000)) << loader.messages().front().id << " " << loader.messages().back().id << " more " << loader.hasMoreBefore()
                << loader.hasMoreAfter() << " edge " << int(list().nearEdge()) << " paging " << loader.isPaging()
                << " settling " << list().settling() << " content " << list().contentHeight() << " offset " << list().scrollOffset();
    EXPECT_EQ(screen->content(), Content::list);
    EXPECT_FALSE(loader.items().empty());

    loader.setFilter([](std::int64_t) { return false; });
    EXPECT_EQ(screen->content(), Content::list);
    ASSERT_TRUE(waitFor([&] { return screen->content() == Content::empty; }, 10000));
    EXPECT_FALSE(loader.hasMoreBefore() && loader.hasMoreAfter());
}

TEST_F(TranscriptScreenTest, LivePhotoPlaybackSaysWhyItCannotPlay) {
    make(shared().summary(shared().chat));
    archive::AttachmentInfo still = testing::attachment(1, "image");
    archive::CompanionInfo motion;
    motion.role = std::string(archive::CompanionInfo::livePhotoMotion);
    still.companions.push_back(motion);
    screen->playLive(still);
    ASSERT_TRUE(toasts.current());
    EXPECT_EQ(toasts.current()->text, QStringLiteral("The motion of this Live Photo is not in the archive. Keep it on the "
                                                     "iPhone and import the backup again."));
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::info);
    screen->playLive(testing::attachment(2, "image"));
    EXPECT_EQ(toasts.current()->text, QStringLiteral("That attachment is not a Live Photo."));
    EXPECT_TRUE(shown.empty());
}

// ---- Pictures ---------------------------------------------------------------------------------

TEST_F(TranscriptScreenTest, PicturesOfTheStatesTheTranscriptAndTheJumpPopover) {
    {
        ManualReadExecutor never;
        TranscriptScreenOptions options;
        options.executor = &never;
        make(shared().summary(shared().chat), std::move(options));
        EXPECT_EQ(screen->content(), Content::loading);
        const auto pictures = testing::writeSnapshots(*screen, QSize(900, 500), "transcript-loading");
        EXPECT_FALSE(pictures.light.isNull());
        screen.reset();
    }
    {
        TranscriptScreenOptions options;
        options.makeSource = [](const ArchiveHost::ReaderPointer& reader) -> TranscriptLoader::SourcePointer {
            return std::make_shared<SwitchableSource>(reader, true);
        };
        make(shared().summary(shared().chat), std::move(options));
        ASSERT_TRUE(waitFor([&] { return screen->content() == Content::failed; }));
        testing::writeSnapshots(*screen, QSize(900, 500), "transcript-failed");
    }
    make(shared().summary(shared().emptyChat));
    ASSERT_TRUE(waitFor([&] { return screen->content() == Content::empty; }));
    testing::writeSnapshots(*screen, QSize(900, 500), "transcript-empty");

    opened();
    screen->loader().setSelectedMessageID(shared().ids[396]);
    QCoreApplication::processEvents();
    const auto pictures = testing::writeSnapshots(*screen, QSize(1240, 800), "transcript-full");
    for (const bool dark : {false, true}) {
        // The owner's iMessage bubbles are drawn in their own blue, in the list's area.
        const QRect area = testing::areaIn(*screen->list()->viewport(), *screen);
        EXPECT_GT(testing::pixelsOf(pictures.of(dark), area, tokenColor(ColorToken::bubbleIMessage, dark)), 2000);
    }

    router.perform(AppCommand::jumpToDate);
    auto* popover = screen->header()->datePopover();
    ASSERT_TRUE(popover->isVisible());
    const auto popoverPictures = testing::writeSnapshots(*popover, popover->size(), "transcript-jump-popover");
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
        if (variant.isGroup) summary.participants.resize(5);
        TranscriptHeader header(summary, &screen->loader(), router, &navigation);
        header.setHealth(variant.health);
        header.resize(900, TranscriptHeader::height);
        header.show();
        QCoreApplication::processEvents();
        const auto pictures = testing::writeSnapshots(header, QSize(900, TranscriptHeader::height),
                                                      std::string("transcript-header-") + variant.name);
        EXPECT_EQ(header.statusPill() != nullptr, variant.tint.has_value()) << variant.name;
        if (!variant.tint) continue;
        for (const bool dark : {false, true}) {
            // The pill's text and symbol are drawn in its tint.
            const QRect pill = testing::areaIn(*header.statusPill(), header);
            const QImage& image = pictures.of(dark);
            int tinted = 0;
            const QColor tint = tokenColor(*variant.tint, dark);
            for (int y = pill.top(); y <= pill.bottom(); ++y)
                for (int x = pill.left(); x <= pill.right(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    if (std::abs(pixel.red() - tint.red()) < 40 && std::abs(pixel.green() - tint.green()) < 40 &&
                        std::abs(pixel.blue() - tint.blue()) < 40)
                        ++tinted;
                }
            EXPECT_GT(tinted, 10) << variant.name << (dark ? " dark" : " light");
        }
    }
}

}  // namespace
}  // namespace cobaltmere::app
