/*
 * Shows one conversation and keeps the archive's reader, the loader's window of messages and the
 * visible page in step. open hands the loader a source made from the current reader, with an
 * anchor when this pane is the one navigated to. The loader's signals come back to followState,
 * which picks the list or a placeholder, and to updateCommands, which enables the menu commands
 * from the selection. The phone filter travels through followPresence into the loader and returns
 * the same way. Quick Look keeps a file list and a current file of its own, filled by reads off
 * the GUI thread.
 */
#include "Views/Transcript/TranscriptScreen.h"

#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Support/BackgroundRead.h"
#include "Support/BidiText.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/Symbols.h"
#include "Support/Toast.h"
#include "Views/Attachments/AttachmentEnvironment.h"
#include "Views/Attachments/AttachmentFiles.h"
#include "Views/Attachments/AttachmentOpener.h"
#include "Views/Attachments/InlineMediaCache.h"
#include "Views/Attachments/MessageAttachmentViews.h"
#include "Views/Attachments/PreviewWindow.h"
#include "Support/LinuxWording.h"
#include "Views/Cleanup/PhonePresence.h"
#include "Views/Conversations/ConversationExporter.h"
#include "Views/Conversations/MessagesLink.h"
#include "Views/Links/LinkOpener.h"
#include "Views/Transcript/LinkText.h"
#include "Views/Transcript/TranscriptHeader.h"
#include "Views/Transcript/TranscriptLaunchAnchor.h"
#include "Views/Transcript/TranscriptMessageList.h"
#include "Views/Transcript/TranscriptSelection.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFrame>
#include <QPainter>
#include <QToolButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace cobaltmere::app {

namespace {

// The inline media cache of an archive as the loader warms it.
class CacheWarmer final : public InlineMediaWarmer {
public:
    // Keeps a reference only, so the cache must outlive the warmer.
    explicit CacheWarmer(InlineMediaCache& cache) : cache_(cache) {}
    void prefetchSizes(const std::vector<archive::AttachmentInfo>& attachments) override { cache_.prefetchSizes(attachments); }
    void prewarm(const std::vector<archive::AttachmentInfo>& attachments, int maxPixel,
                 std::chrono::milliseconds budget) override {
        cache_.prewarm(attachments, maxPixel, budget);
    }

private:
    InlineMediaCache& cache_;
};

class Divider final : public QWidget {
public:
    Divider() { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Read from the palette at each paint, so the line follows a change between light and
        // dark.
        QColor colour = palette().color(QPalette::WindowText);
        colour.setAlphaF(0.12f);
        painter.fillRect(rect(), colour);
    }
};

}  // namespace

TranscriptScreen::TranscriptScreen(archive::ConversationSummary conversation, TranscriptScreenServices services,
                                   TranscriptScreenOptions options, QWidget* parent)
    : QWidget(parent), conversation_(std::move(conversation)), services_(services), options_(std::move(options)) {
    setObjectName(QStringLiteral("transcript-%1").arg(conversation_.id));
    // The loader, both gates and the presence model are given this same executor, so it must
    // outlive the screen.
    ReadExecutor& executor = options_.executor ? *options_.executor : ReadExecutor::pool();
    loader_ = std::make_unique<TranscriptLoader>(conversation_, executor);
    loader_->setMediaWarmers([](const std::filesystem::path& root) -> std::shared_ptr<InlineMediaWarmer> {
        return std::make_shared<CacheWarmer>(InlineMediaCache::shared(root));
    });
    healthGate_ = std::make_unique<LatestReadGate>(this, executor);
    presence_ = std::make_unique<PhonePresenceModel>(executor);
    // quickLook and playLive share this gate, as both end by replacing quickLookURLs_ and
    // quickLookURL_. The health read has its own, so it does not compete with them.
    quickLookGate_ = std::make_unique<LatestReadGate>(this, executor);
    // Filled in once here, so that open can call makeSource without testing it.
    if (!options_.makeSource) {
        options_.makeSource = [](const ArchiveHost::ReaderPointer& reader) -> TranscriptLoader::SourcePointer {
            return std::make_shared<ArchiveTranscriptSource>(reader);
        };
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // A handler for either scheme is enough for the header to offer opening Messages.
    const bool opensMessages = services_.links.hasHandler(QStringLiteral("imessage")) ||
                               services_.links.hasHandler(QStringLiteral("sms"));
    header_ = new TranscriptHeader(conversation_, loader_.get(), services_.router, &services_.navigation, opensMessages);
    header_->setPresence(*presence_);
    layout->addWidget(header_);
    layout->addWidget(new Divider);
    stack_ = new QStackedWidget;
    layout->addWidget(stack_, 1);
    quickLookStrip_ = new QWidget;
    quickLookStrip_->setObjectName(QStringLiteral("quickLookStrip"));
    quickLookStrip_->setAccessibleName(linuxWording(QStringLiteral("Quick Look")));
    {
        auto* row = new QHBoxLayout(quickLookStrip_);
        row->setContentsMargins(16, 4, 16, 4);
        row->setSpacing(4);
        const auto button = [](const QString& name, const QString& help) {
            auto* made = new QToolButton;
            made->setObjectName(name);
            made->setAutoRaise(true);
            made->setToolTip(help);
            made->setAccessibleName(help);
            return made;
        };
        auto* previous = button(QStringLiteral("quickLookPrevious"), QStringLiteral("Previous File"));
        auto* next = button(QStringLiteral("quickLookNext"), QStringLiteral("Next File"));
        auto* close = button(QStringLiteral("quickLookClose"), linuxWording(QStringLiteral("Close Quick Look")));
        auto* place = new QLabel;
        place->setObjectName(QStringLiteral("quickLookPlace"));
        place->setTextFormat(Qt::PlainText);
        // The buttons and the arrow keys of the list go through the same stepQuickLook, which
        // refuses a step past either end.
        connect(previous, &QToolButton::clicked, this, [this] { stepQuickLook(-1); });
        connect(next, &QToolButton::clicked, this, [this] { stepQuickLook(1); });
        connect(close, &QToolButton::clicked, this, &TranscriptScreen::closeQuickLook);
        row->addWidget(previous);
        row->addWidget(place, 1, Qt::AlignCenter);
        row->addWidget(next);
        row->addWidget(close);
    }
    // Stays hidden until showQuickLook has more than one file to step through.
    quickLookStrip_->hide();
    // Must follow the making of the buttons, which it finds by object name.
    drawQuickLookSymbols();
    layout->addWidget(quickLookStrip_);
    PlaceholderOptions placeholderOptions;
    placeholderOptions.emptyTitle = QStringLiteral("No messages");
    placeholderOptions.emptyMessage = QStringLiteral("This conversation has no messages in the archive.");
    placeholderOptions.emptySymbol = QStringLiteral("text.bubble");
    // A retry repeats the whole opening: presence, health counts and messages.
    placeholderOptions.onRetry = [this] { open(); };
    placeholder_ = new ContentStatePlaceholder(ContentDisplayState::loading(), placeholderOptions);
    placeholder_->setAccessibleName(QStringLiteral("Loading messages"));
    // The first page added to a QStackedWidget becomes the current one, so the loading state is
    // what shows before followState has chosen.
    stack_->addWidget(placeholder_);
    PlaceholderOptions onPhoneOptions;
    onPhoneOptions.emptyTitle = QStringLiteral("Nothing still on the phone");
    onPhoneOptions.emptyMessage = QStringLiteral("Every message here was removed from the phone. The archive keeps them all.");
    onPhoneOptions.emptySymbol = QStringLiteral("iphone.slash");
    onPhonePlaceholder_ = new ContentStatePlaceholder(ContentDisplayState::empty(), onPhoneOptions);
    stack_->addWidget(onPhonePlaceholder_);

    // The eight commands, in the order the menus list them.
    const auto add = [this](AppCommand command, std::function<void()> action) {
        handlers_.push_back(new CommandHandler(services_.router, command, this, false, std::move(action)));
    };
    // The order of these calls is also the index updateCommands uses, from 0 for Quick Look to 7
    // for the original of a reply. A command added or moved here has to be added or moved there as
    // well, along with the count it tests.
    add(AppCommand::quickLookAttachment, [this] { quickLook(selectedAttachments()); });
    add(AppCommand::revealAttachment, [this] { reveal(selectedAttachments()); });
    add(AppCommand::jumpToDate, [this] { showDatePicker(); });
    add(AppCommand::exportConversation, [this] { exportConversation(); });
    add(AppCommand::back, [this] { loader_->goBack(); });
    add(AppCommand::copyText, [this] { copyText(); });
    add(AppCommand::copyLink, [this] { copySelectedLink(); });
    add(AppCommand::showOriginal, [this] { showOriginal(); });

    // Whatever can change the visible page. The two hasMore signals belong here because a list
    // whose loaded messages are all filtered out stays up only while more may lie beyond them.
    for (auto signal : {&TranscriptLoader::itemsChanged, &TranscriptLoader::isLoadingChanged,
                        &TranscriptLoader::errorChanged, &TranscriptLoader::hasMoreBeforeChanged,
                        &TranscriptLoader::hasMoreAfterChanged})
        connect(loader_.get(), signal, this, &TranscriptScreen::followState);
    // These change what the commands can act on but not which page is shown.
    for (auto signal : {&TranscriptLoader::selectedMessageIDChanged, &TranscriptLoader::messagesChanged,
                        &TranscriptLoader::backStackChanged})
        connect(loader_.get(), signal, this, &TranscriptScreen::updateCommands);
    // A new generation runs the opening again; a mere change of reader, below, only affects the
    // commands.
    connect(&services_.host, &ArchiveHost::generationChanged, this, &TranscriptScreen::open);
    connect(&services_.host, &ArchiveHost::readerChanged, this, &TranscriptScreen::updateCommands);
    connect(&services_.navigation, &NavigationModel::pendingTranscriptAnchorChanged, this,
            &TranscriptScreen::followPendingAnchor);
    connect(presence_.get(), &PhonePresenceModel::changed, this, &TranscriptScreen::followPresence);
    // A jump to a message the filter hid turned the filter off: the switch follows.
    connect(loader_.get(), &TranscriptLoader::filterTurnedOff, this, [this] {
        // Cleared before the model's switch, so that a followPresence set off by the next line
        // finds both flags off and leaves the loader's filter alone.
        filtersOnPhone_ = false;
        presence_->setShowsOnlyOnPhone(false);
    });
    // Signals tell only of later changes, so the first state is taken by hand. open comes last,
    // when its results will find the connections and handlers in place.
    followState();
    updateCommands();
    open();
}

// Left to QWidget, the children would be deleted after the members are gone, while the list still
// refers to the loader and the presence model. Hence both are deleted by hand, while the members
// live.
TranscriptScreen::~TranscriptScreen() {
    // The list's rows hold the attachment views; they go before the factory does.
    delete stack_;
    stack_ = nullptr;
    // The header's switch is bound to the presence model, which goes with the members.
    delete header_;
    header_ = nullptr;
}

AttachmentViewFactory& TranscriptScreen::attachmentViews() {
    // A factory given in the options wins. Otherwise one is made at the first call and kept, since
    // the rows of the list refer to it as long as they exist.
    if (options_.attachments) return *options_.attachments;
    if (!ownViews_) {
        AttachmentEnvironment environment;
        environment.root = services_.host.root();
        environment.executor = options_.executor;
        // The views' callbacks may run after the screen is gone; the guarded pointer then turns
        // them into no-ops.
        QPointer<TranscriptScreen> self(this);
        environment.actions.quickLook = [self](const archive::AttachmentInfo& attachment) {
            if (self) self->quickLook({attachment});
        };
        environment.actions.reveal = [self](const archive::AttachmentInfo& attachment) {
            if (self) self->reveal({attachment});
        };
        environment.actions.playLive = [self](const archive::AttachmentInfo& attachment) {
            if (self) self->playLive(attachment);
        };
        ownViews_ = std::make_unique<MessageAttachmentViews>(std::move(environment));
    }
    return *ownViews_;
}

// ---- Opening ----------------------------------------------------------------------------------

bool TranscriptScreen::ownsSelection() const {
    // The loader can cover several chats, and a selection of any of them counts: with chats 4 and
    // 9 loaded, a selected 9 belongs to this pane. The conversation's own id is accepted even when
    // it is not among them.
    const auto selected = services_.navigation.selectedChatID();
    if (!selected) return false;
    const auto& chats = loader_->chatIDs();
    return std::find(chats.begin(), chats.end(), *selected) != chats.end() || *selected == conversation_.id;
}

// Must run before the pending anchor is acted on. Only an anchor that names a message can carry
// search terms; a date or an end of the conversation clears the old highlight instead. The terms
// are emptied after being read, so they serve a single opening or jump.
void TranscriptScreen::takeHighlight(const archive::TranscriptAnchor& anchor) {
    if (const auto id = anchor.messageID())
        loader_->setHighlight(*id, services_.navigation.pendingTranscriptHighlightTerms());
    else
        loader_->setHighlight(std::nullopt, {});
    services_.navigation.setPendingTranscriptHighlightTerms({});
}

void TranscriptScreen::open() {
    const ArchiveHost::ReaderPointer reader = services_.host.reader();
    // With no archive open the page stays as it is; the next generation or a retry calls again.
    if (!reader) return;
    const std::vector<std::int64_t> chats = loader_->chatIDs();
    if (const auto root = services_.host.root()) presence_->load(*root, std::set<std::int64_t>(chats.begin(), chats.end()));
    // The worker holds its own copies of the reader and the chat ids, so it touches nothing of the
    // screen. The counts come back as one result and are applied on the screen's side.
    healthGate_->start<archive::AttachmentHealth>(
        [reader, chats] {
            const auto all = reader->attachmentHealth();
            archive::AttachmentHealth sum;
            // Chats without an entry add nothing: with chats 4 and 9 and an entry for 4 only, the
            // sum is that of 4.
            for (const std::int64_t chat : chats)
                if (const auto found = all.find(chat); found != all.end()) sum = sum + found->second;
            return sum;
        },
        [this](ReadResult<archive::AttachmentHealth> result) {
            // A failed read keeps the counts the header shows.
            if (!result.succeeded()) return;
            health_ = *result.value;
            header_->setHealth(health_);
        });

    // The anchor belongs to this pane only when its conversation is the one navigated to. The
    // launch anchor is taken here directly: passed through navigation, this pane's own watch of
    // the pending anchor would turn it into a jump that this opening then overtakes.
    const auto source = options_.makeSource(reader);
    if (options_.ownsPendingAnchor || ownsSelection()) {
        // Taken as a copy, which is still valid after the pending anchor is cleared two lines on.
        // The clearing makes followPendingAnchor run, find no anchor and return, so the anchor is
        // used once.
        if (const auto anchor = services_.navigation.pendingTranscriptAnchor()) {
            takeHighlight(*anchor);
            services_.navigation.setPendingTranscriptAnchor(std::nullopt);
            loader_->open(source, anchor);
            return;
        }
        // Asked only when this pane may take an anchor and none is pending, so a pane beside the
        // selection does not use it up.
        if (auto launch = TranscriptLaunchAnchor::consume()) {
            loader_->setHighlight(launch->first.messageID(), std::move(launch->second));
            loader_->open(source, launch->first);
            return;
        }
    }
    // When messages are already loaded, as after a new generation, the loader is given the new
    // source through reload. A first opening, or one that had brought nothing, starts without an
    // anchor.
    if (!loader_->messages().empty()) loader_->reload(source);
    else loader_->open(source, std::nullopt);
}

void TranscriptScreen::followPendingAnchor() {
    // Serves navigation to a conversation whose pane is already open. The tests below run before
    // anything is changed, so an anchor this pane must not take stays pending for another.
    const auto anchor = services_.navigation.pendingTranscriptAnchor();
    if (!anchor) return;
    // A pane on its way out (replaced, not yet deleted) is no longer shown and takes nothing.
    if (!isVisible()) return;
    if (!options_.ownsPendingAnchor && !ownsSelection()) return;
    // Until a reader opens, the opening takes the anchor.
    if (!services_.host.reader()) return;
    takeHighlight(*anchor);
    // Cleared before the jump, so that the anchor is no longer pending while the jump's own
    // signals run.
    services_.navigation.setPendingTranscriptAnchor(std::nullopt);
    jumpTo(*anchor);
}

void TranscriptScreen::jumpTo(const archive::TranscriptAnchor& anchor) {
    // The kind decides which optional is filled: the message id for a message, the date for a
    // date. Reading either under another kind would dereference an empty value.
    switch (anchor.kind()) {
    case archive::TranscriptAnchor::Kind::message: loader_->jump(*anchor.messageID(), true); break;
    case archive::TranscriptAnchor::Kind::date: loader_->jump(*anchor.date()); break;
    case archive::TranscriptAnchor::Kind::newest: loader_->jumpToNewest(); break;
    case archive::TranscriptAnchor::Kind::oldest: loader_->jumpToOldest(); break;
    }
}

// ---- Still on the phone -----------------------------------------------------------------------

void TranscriptScreen::followPresence() {
    const bool on = presence_->showsOnlyOnPhone();
    // filtersOnPhone_ remembers that this screen has set a filter. Off before and off now leaves
    // the loader alone, on before and off now removes the filter, and on now sets it again at
    // every change, because the set of messages may have been read or renewed in between.
    if (on || filtersOnPhone_) {
        filtersOnPhone_ = on;
        if (!on) {
            // An empty function means no filter at all, unlike the one below that lets every
            // message through but still counts as a filter.
            loader_->setFilter({});
        } else if (const auto& onPhone = presence_->onPhone()) {
            // Judged by a copy: the loader also asks from its worker threads.
            loader_->setFilter([kept = *onPhone](std::int64_t id) { return kept.contains(id); });
        } else {
            // Not read yet: nothing is hidden until it is.
            loader_->setFilter([](std::int64_t) { return true; });
        }
    }
    // Done whether or not the filter is on, as the dates of removal may have changed too.
    if (list_) list_->refreshRemovalMarks();
    // Needed even when the loader's items stay the same: the switch also decides between the two
    // empty pages.
    followState();
}

// ---- Content ----------------------------------------------------------------------------------

void TranscriptScreen::followState() {
    Content next;
    // The order of the tests matters. An error wins over rows already loaded, and loading counts
    // only while there is nothing to show, so paging never replaces the list. With a filter hiding
    // all 50 loaded messages and older ones left, the list stays and pages on; once it has swept
    // both ends, the choice falls to the page for nothing on the phone.
    if (loader_->error()) next = Content::failed;
    else if (loader_->isLoading() && loader_->items().empty()) next = Content::loading;
    // A filter that hides every loaded message keeps the list (and its paging) while more lies
    // beyond the loaded window: the empty state would claim what nobody has read yet.
    else if (!loader_->items().empty() || (loader_->hasFilter() && (loader_->hasMoreBefore() || loader_->hasMoreAfter()) &&
                                            !(list_ && list_->hasSweptBothEnds())))
        next = Content::list;
    else if (presence_->showsOnlyOnPhone()) next = Content::nothingOnPhone;
    else next = Content::empty;

    // One placeholder serves three states and is set before the stack turns to it. The page for
    // nothing on the phone is a widget of its own and needs no state.
    if (next == Content::failed) placeholder_->setState(ContentDisplayState::failed(*loader_->error()));
    else if (next == Content::loading) placeholder_->setState(ContentDisplayState::loading());
    else if (next == Content::empty) placeholder_->setState(ContentDisplayState::empty());

    if (next == Content::list) {
        // Worked out before list_ and content_ change below, as it compares the new page with the
        // one shown until now.
        const bool appearing = content_ != Content::list || !list_;
        // Made once and kept in the stack while another page shows, so its rows need not be built
        // again on return.
        if (!list_) {
            TranscriptMessageList::Actions actions;
            QPointer<TranscriptScreen> self(this);
            actions.openURL = [self](const QString& link) {
                if (self) self->openLink(link);
            };
            ArchiveHost* host = &services_.host;
            QPointer<ArchiveHost> guardedHost(host);
            // The reader is asked for at each call, not captured, so details come from the archive
            // open at that moment. With the archive closed the rows get null.
            actions.details = [guardedHost]() -> std::shared_ptr<MessageDetailSource> {
                if (!guardedHost || !guardedHost->reader()) return nullptr;
                return std::make_shared<ArchiveMessageDetails>(guardedHost->reader());
            };
            actions.executor = options_.executor;
            // A plain pointer will do: the destructor deletes the stack, and the list in it,
            // before the presence model goes.
            PhonePresenceModel* presence = presence_.get();
            actions.removedFromPhone = [presence](std::int64_t id) -> std::optional<archive::ArchiveDate> {
                const auto date = presence->removedOn(id);
                if (!date) return std::nullopt;
                return archive::ArchiveDate(date->time_since_epoch());
            };
            actions.stepQuickLook = [self](int by) { return self && self->stepQuickLook(by); };
            // False, for no screen or no attachments, lets the list pass the key on.
            actions.quickLookSelection = [self]() {
                if (!self) return false;
                const auto attachments = self->selectedAttachments();
                if (attachments.empty()) return false;
                self->quickLook(attachments);
                return true;
            };
            list_ = new TranscriptMessageList(*loader_, attachmentViews(), std::move(actions));
            list_->setAccessibleName(QStringLiteral("Messages with ") + BidiText::isolatedName(conversation_.name));
            stack_->addWidget(list_);
            // The list's rows are made at the width it is about to have.
            list_->setGeometry(stack_->rect());
            // A finished sweep changes no item, so without this signal a list emptied by the
            // filter would stay up instead of giving way to the empty page.
            connect(list_, &TranscriptMessageList::sweepChanged, this, &TranscriptScreen::followState);
        }
        stack_->setCurrentWidget(list_);
        content_ = next;
        // The rows arrive before the loader asks where to scroll and sets its flags: the list
        // positions itself once the change is complete.
        if (appearing) {
            QPointer<TranscriptMessageList> list(list_);
            QTimer::singleShot(0, list_, [list] {
                if (list) list->positionOnAppearance();
            });
        }
    } else {
        stack_->setCurrentWidget(next == Content::nothingOnPhone ? onPhonePlaceholder_ : placeholder_);
        content_ = next;
    }
    updateCommands();
}

// Paints the view colour behind the children, so the margins around them match the list rather
// than the window.
void TranscriptScreen::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
}

// ---- Commands ---------------------------------------------------------------------------------

void TranscriptScreen::updateCommands() {
    // The indices below follow the order of the add calls in the constructor. Until all eight
    // handlers exist nothing is touched, which keeps an early call from reading past the end.
    if (handlers_.size() != 8) return;
    const bool hasAttachments = !selectedAttachments().empty();
    handlers_[0]->setEnabled(hasAttachments);
    handlers_[1]->setEnabled(hasAttachments);
    handlers_[2]->setEnabled(!loader_->messages().empty());
    // The same three tests for reader, conversation id and exporter are repeated in
    // exportConversation, as the menu can be older than the archive's state.
    handlers_[3]->setEnabled(services_.host.reader() && conversation_.id != -1 && services_.exporter &&
                             services_.exporter->canExport());
    handlers_[4]->setEnabled(!loader_->backStack().empty());
    handlers_[5]->setEnabled(selectedText().has_value());
    handlers_[6]->setEnabled(selectedLink().has_value());
    const auto* selected = loader_->selectedMessage();
    // A reply may be known without the id of the message it answers, and then there is nothing to
    // jump to.
    handlers_[7]->setEnabled(selected && selected->replyTo && selected->replyTo->messageID.has_value());
}

std::vector<archive::AttachmentInfo> TranscriptScreen::selectedAttachments() const {
    return TranscriptSelection::selectedAttachments(loader_->selectedMessage());
}

std::optional<QString> TranscriptScreen::selectedText() const {
    const auto text = TranscriptSelection::selectedText(loader_->selectedMessage());
    if (!text) return std::nullopt;
    return QString::fromStdU16String(*text);
}

// Only the first link in the text counts, so a message with three links offers the first for
// copying.
std::optional<QString> TranscriptScreen::selectedLink() const {
    const auto* selected = loader_->selectedMessage();
    if (!selected || !selected->text) return std::nullopt;
    const auto link = LinkText::firstLink(std::u16string_view(*selected->text));
    if (!link) return std::nullopt;
    return QString::fromStdString(*link);
}

namespace {

// Files made for another program to show, and what to tell the owner when there are none.
struct PreviewFiles {
    std::vector<std::filesystem::path> files;
    std::optional<Toast> toast;
};

}  // namespace

void TranscriptScreen::quickLook(const std::vector<archive::AttachmentInfo>& attachments) {
    if (attachments.empty()) return;
    // Preview copies are written to the disk (a video may be large): off the GUI thread.
    quickLookGate_->start<PreviewFiles>(
        [attachments, root = services_.host.root()] {
            // The worker collects its messages in a toast centre of its own, since the shared one
            // belongs to the GUI thread. The last toast travels back with the files and is posted
            // there.
            ToastCenter said;
            PreviewFiles previews;
            previews.files = AttachmentOpener::previewURLs(attachments, root, said);
            previews.toast = said.current();
            return previews;
        },
        [this](ReadResult<PreviewFiles> result) {
            if (!result.succeeded()) return;
            // Posted before the files are looked at, so a message is shown even when some files
            // could be prepared. With no files at all, a Quick Look already open stays as it is.
            if (result.value->toast) services_.toasts.setCurrent(result.value->toast);
            if (result.value->files.empty()) return;
            quickLookURLs_ = std::move(result.value->files);
            // Keeps the rule that stepping and showing rely on: the current file is one of the
            // list.
            quickLookURL_ = quickLookURLs_.front();
            showQuickLook();
        });
}

void TranscriptScreen::drawQuickLookSymbols() {
    const QColor colour = palette().color(QPalette::ButtonText);
    const auto draw = [&](const QString& name, const QString& symbol, bool mirrored) {
        QPixmap icon = symbolPixmap(symbol, 14, colour, devicePixelRatioF());
        if (mirrored) {
            // Previous is the right chevron flipped left to right. The pixel ratio is put back
            // afterwards, because at ratio 2 a symbol of 14 points has 28 pixels and would draw at
            // twice its size if taken for ratio 1.
            const qreal ratio = icon.devicePixelRatio();
            icon = QPixmap::fromImage(icon.toImage().mirrored(true, false));
            icon.setDevicePixelRatio(ratio);
        }
        quickLookStrip_->findChild<QToolButton*>(name)->setIcon(QIcon(icon));
    };
    draw(QStringLiteral("quickLookPrevious"), QStringLiteral("chevron.right"), true);
    draw(QStringLiteral("quickLookNext"), QStringLiteral("chevron.right"), false);
    draw(QStringLiteral("quickLookClose"), QStringLiteral("xmark"), false);
}

void TranscriptScreen::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The symbols are drawn in the palette's colours: a change of appearance draws them again.
    if (event->type() == QEvent::PaletteChange && quickLookStrip_) drawQuickLookSymbols();
}

// Brings the preview window and the strip into line with quickLookURL_. Callers set the list and
// the current file first; with no current file only the strip is hidden.
void TranscriptScreen::showQuickLook() {
    if (!quickLookURL_) {
        quickLookStrip_->hide();
        return;
    }
    const auto at = std::find(quickLookURLs_.begin(), quickLookURLs_.end(), *quickLookURL_);
    const auto index = static_cast<std::size_t>(at - quickLookURLs_.begin());
    // Our own preview window: a stranger's file is never handed to the program its name selects.
    if (options_.showFile) {
        options_.showFile(*quickLookURL_);
    } else {
        PreviewWindow& window = PreviewWindow::shared();
        // The window is shown anew only when it differs from what is wanted. After a step made
        // inside the window, files and index already agree, so the call coming from its signal
        // just updates the strip and does not go round again.
        if (window.files() != quickLookURLs_ || window.index() != index || !window.isVisible()) {
            window.showFiles(quickLookURLs_, index);
        }
        // Connected once per screen; a connection for each call would handle every step several
        // times.
        if (!previewFollowed_) {
            previewFollowed_ = true;
            // Stepping in the window moves the strip along.
            connect(&window, &PreviewWindow::stepped, this, [this](std::size_t stepped) {
                const PreviewWindow& shown = PreviewWindow::shared();
                // The window is shared, so a step may concern files another pane has put there.
                // Those are ignored, as is an index beyond this list.
                if (shown.files() != quickLookURLs_ || stepped >= quickLookURLs_.size()) return;
                quickLookURL_ = quickLookURLs_[stepped];
                showQuickLook();
            });
        }
    }
    const std::size_t count = quickLookURLs_.size();
    auto* label = quickLookStrip_->findChild<QLabel*>(QStringLiteral("quickLookPlace"));
    // Reads like "1 of 3 · photo.jpg" for index 0. The file name is appended after the arguments
    // are filled in, so a percent sign in it is not taken for a placeholder.
    label->setText(QStringLiteral("%1 of %2 \u00B7 ").arg(index + 1).arg(count) +
                   QString::fromStdString(quickLookURL_->filename().string()));
    quickLookStrip_->findChild<QToolButton*>(QStringLiteral("quickLookPrevious"))->setEnabled(index > 0);
    quickLookStrip_->findChild<QToolButton*>(QStringLiteral("quickLookNext"))->setEnabled(index + 1 < count);
    // A single file needs no strip, as there is nowhere to step.
    quickLookStrip_->setVisible(count > 1);
}

// Returns false whenever nothing moved, which lets the list pass an arrow key on. That covers no
// open Quick Look, a single file and a step past either end.
bool TranscriptScreen::stepQuickLook(int by) {
    if (!quickLookURL_ || quickLookURLs_.size() < 2) return false;
    const auto at = std::find(quickLookURLs_.begin(), quickLookURLs_.end(), *quickLookURL_);
    if (at == quickLookURLs_.end()) return false;
    // The difference of iterators is signed, so a step of -1 from the first file gives -1 and is
    // refused below; an unsigned index would wrap round to a huge number.
    const auto index = (at - quickLookURLs_.begin()) + by;
    if (index < 0 || index >= static_cast<std::ptrdiff_t>(quickLookURLs_.size())) return false;
    quickLookURL_ = quickLookURLs_[static_cast<std::size_t>(index)];
    showQuickLook();
    return true;
}

void TranscriptScreen::closeQuickLook() {
    // With no current file stepQuickLook refuses, so the arrow keys are free again although the
    // file list is still there.
    quickLookURL_.reset();
    quickLookStrip_->hide();
}

void TranscriptScreen::playLive(const archive::AttachmentInfo& attachment) {
    // Taken before the read, so that the result can choose its wording: a Live Photo whose motion
    // is missing gets other advice than an attachment that never was one.
    const bool isLivePhoto = attachment.isLivePhoto();
    quickLookGate_->start<std::optional<std::filesystem::path>>(
        [attachment, root = services_.host.root()] { return AttachmentFiles::motionURL(attachment, root); },
        [this, isLivePhoto](ReadResult<std::optional<std::filesystem::path>> result) {
            // A failed read and a read that found no file end alike, in a toast; whatever Quick
            // Look showed before is left alone.
            if (!result.succeeded() || !*result.value) {
                services_.toasts.post(isLivePhoto ? QStringLiteral("The motion of this Live Photo is not in the archive. Keep "
                                                                   "it on the iPhone and import the backup again.")
                                                  : QStringLiteral("That attachment is not a Live Photo."),
                                      Toast::Kind::info, 3);
                return;
            }
            // The first star unwraps the read's result, the second the optional path. A list of
            // one file keeps the strip hidden.
            quickLookURLs_ = {**result.value};
            quickLookURL_ = **result.value;
            showQuickLook();
        });
}

void TranscriptScreen::reveal(const std::vector<archive::AttachmentInfo>& attachments) {
    // Finding the stored files asks the disk: a worker looks, and the GUI thread shows them.
    AttachmentOpener::revealFromWorker(this, attachments, services_.host.root(), services_.toasts,
                                       options_.revealer ? *options_.revealer : FileRevealer::desktop(),
                                       options_.executor ? *options_.executor : ReadExecutor::pool());
}

void TranscriptScreen::copyText() {
    const auto text = selectedText();
    // With no text selected the clipboard keeps what it had, and no toast claims a copy.
    if (!text) return;
    QApplication::clipboard()->setText(*text);
    services_.toasts.post(QStringLiteral("Copied"), Toast::Kind::success, 1.5);
}

void TranscriptScreen::copySelectedLink() {
    // Worked out anew from the selection at the time of the call, not from when the command was
    // enabled.
    const auto link = selectedLink();
    if (!link) return;
    QApplication::clipboard()->setText(*link);
    services_.toasts.post(QStringLiteral("Link copied"), Toast::Kind::success, 1.5);
}

void TranscriptScreen::showOriginal() {
    const auto* selected = loader_->selectedMessage();
    // Repeats the test of updateCommands, because the chain of optionals is dereferenced in the
    // next line.
    if (!selected || !selected->replyTo || !selected->replyTo->messageID) return;
    loader_->jump(*selected->replyTo->messageID, true);
}

void TranscriptScreen::showDatePicker() { header_->showDatePicker(); }

void TranscriptScreen::exportConversation() {
    // The archive may have closed since the menu was drawn.
    if (!services_.host.reader() || conversation_.id == -1 || !services_.exporter) return;
    services_.exporter->exportConversation(conversation_);
}

// A launcher from the options takes the place of the default one; either way the outcome is told
// through the same toasts.
void TranscriptScreen::openLink(const QString& link) {
    // Only a web address with a host is handed on, and "Opened in …" is said only once a program
    // has taken it.
    if (options_.linkLauncher) LinkOpener::open(link, services_.toasts, *options_.linkLauncher);
    else LinkOpener::open(link, services_.toasts);
}

}  // namespace cobaltmere::app
