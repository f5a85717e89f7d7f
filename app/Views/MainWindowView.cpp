/*
 * Keeps one of three pages in front, first run, failure or browser, and fills the browser's detail
 * column with the screen that fits the host and the navigation. Signals from the host and the
 * figures run followHost, which picks the page and then calls followDetail; section and search
 * changes run followDetail directly. followDetail builds a screen through makeScreen only when the
 * kind of screen changes, and replaceContent swaps it in and disposes of the old one. contentFor
 * and detailScreenFor decide without touching a widget, and contentChanged tells listeners to read
 * the title and subtitle again.
 */
#include "Views/MainWindowView.h"

#include "App/ArchiveFigures.h"
#include "App/CommandRouter.h"
#include "Support/CobaltmereEnvironment.h"
#include "Support/CobaltmereStorage.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/ListDetailSplit.h"
#include "Support/SettingsStore.h"
#include "Views/Attachments/AttachmentOpener.h"
#include "Views/Cleanup/CleanupModel.h"
#include "Views/Cleanup/CleanupRow.h"
#include "Views/Cleanup/CleanupView.h"
#include "Views/Cleanup/PhonePresence.h"
#include "Views/Conversations/ConversationsSectionView.h"
#include "Views/Conversations/MessagesLink.h"
#include "Views/Gallery/GalleryActions.h"
#include "Views/Gallery/GalleryView.h"
#include "Views/Imports/ImportBanner.h"
#include "Views/Imports/ImportFlow.h"
#include "Views/Imports/ImportReportView.h"
#include "Views/Imports/ImportsList.h"
#include "Views/Links/LinkOpener.h"
#include "Views/Links/LinksListView.h"
#include "Views/Search/SearchResultsView.h"
#include "Views/Sidebar/SidebarView.h"
#include "Views/Transcript/ConversationExport.h"
#include "Views/Transcript/TranscriptScreen.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace cobaltmere::app {

namespace {

// An empty container with a vertical layout and no margins. replaceContent relies on that layout
// being there, so a widget used as a swappable slot has to come from here or bring its own.
QWidget* page(QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    return widget;
}

// Leaves content as the page's one laid-out widget; addWidget also reparents it, so it may be made
// under another parent. Deleting a layout item does not delete its widget, hence the two separate
// steps. The old widget goes by deleteLater because the swap can be started from one of its own
// signals, such as a press on Try Again, and it must outlive that call.
void replaceContent(QWidget* page, QWidget* content) {
    QLayout* layout = page->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* old = item->widget()) old->deleteLater();
        delete item;
    }
    layout->addWidget(content);
}

}  // namespace

// The widget pointers have no initial values in the class, so the order here matters: followHost
// touches the sidebar, the pages and the detail slot, and therefore comes last, once they exist
// and the signals are connected.
MainWindowView::MainWindowView(ArchiveHost& host, ArchiveFigures& figures, NavigationModel& navigation,
                               SettingsStore& settings, CommandRouter& router, ToastCenter& toasts, QWidget* parent)
    : QWidget(parent),
      host_(host),
      figures_(figures),
      navigation_(navigation),
      settings_(settings),
      router_(router),
      toasts_(toasts),
      exporter_(std::make_unique<ConversationExport>(host, settings, toasts, this)) {
    setObjectName(QStringLiteral("mainWindowView"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_);

    firstRunPage_ = page(pages_);
    // The import banner sits above the first-run content and above the detail column's screen.
    firstRunPage_->layout()->addWidget(new ImportBanner(host_, navigation_, firstRunPage_));
    // A slot of its own below the banner: replaceContent empties whatever it is given, so swapping
    // content in firstRunPage_ itself would delete the banner too.
    firstRunBody_ = page(firstRunPage_);
    firstRunPage_->layout()->addWidget(firstRunBody_);
    firstRunActions_.importBackup = [this] { router_.perform(AppCommand::importBackup); };
    firstRunActions_.canImportBackup = [this] { return router_.canPerform(AppCommand::importBackup); };
    // done runs as soon as perform returns, whatever came of the command.
    firstRunActions_.chooseBackupFolder = [this](std::function<void()> done) {
        router_.perform(AppCommand::chooseBackupFolder);
        done();
    };
    firstRunActions_.canChooseBackupFolder = [this] { return router_.canPerform(AppCommand::chooseBackupFolder); };
    // The actions above ask the router what can be performed, so a change of its handlers is
    // passed on to the first-run view. That view exists only while setup is needed, hence the
    // check.
    connect(&router_, &CommandRouter::handlersChanged, this, [this] {
        if (firstRunView_) firstRunView_->follow();
    });
    failurePage_ = page(pages_);
    browser_ = page(pages_);
    browser_->setObjectName(QStringLiteral("browser"));
    split_ = new QSplitter(Qt::Horizontal, browser_);
    split_->setObjectName(QStringLiteral("browserSplit"));
    // Dragging the handle cannot squeeze a column to nothing; the sidebar is hidden through
    // setSidebarShown instead.
    split_->setChildrenCollapsible(false);
    split_->setHandleWidth(1);
    sidebar_ = new SidebarView(navigation_, settings_, split_);
    sidebar_->setMinimumWidth(static_cast<int>(NavigationModel::kSidebarMinimumWidth));
    sidebar_->setMaximumWidth(static_cast<int>(NavigationModel::kSidebarMaximumWidth));
    detailColumn_ = page(split_);
    detailColumn_->setObjectName(QStringLiteral("detailColumn"));
    detailColumn_->setMinimumWidth(kDetailMinimumWidth);
    banner_ = new ImportBanner(host_, navigation_, detailColumn_);
    detailColumn_->layout()->addWidget(banner_);
    detailPage_ = page(detailColumn_);
    detailColumn_->layout()->addWidget(detailPage_);
    split_->addWidget(sidebar_);
    split_->addWidget(detailColumn_);
    // The sidebar keeps its width when the window is resized, and the detail column takes up the
    // difference.
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    // The launch width is applied once the split knows its own width (below), so Qt does not
    // scale it with the rest.
    split_->installEventFilter(this);
    browser_->layout()->addWidget(split_);
    // Qt emits this for a moved handle and not for setSizes, so placing the launch width is not
    // recorded as the user's choice. A hidden sidebar's width is no choice either and is skipped.
    connect(split_, &QSplitter::splitterMoved, this, [this] {
        if (sidebar_->isVisible()) navigation_.recordSidebarWidth(sidebar_->width());
    });

    pages_->addWidget(firstRunPage_);
    pages_->addWidget(browser_);
    pages_->addWidget(failurePage_);

    importFlow_ = new ImportFlowController(host_, navigation_, router_, toasts_, this);
    // The figures go to followHost as well, because it is what hands their stats and counts to the
    // sidebar.
    connect(&host_, &ArchiveHost::stateChanged, this, &MainWindowView::followHost);
    connect(&host_, &ArchiveHost::rootChanged, this, &MainWindowView::followHost);
    connect(&figures_, &ArchiveFigures::changed, this, &MainWindowView::followHost);
    connect(&navigation_, &NavigationModel::sectionChanged, this, &MainWindowView::followDetail);
    connect(&navigation_, &NavigationModel::searchTextChanged, this, &MainWindowView::followDetail);
    connect(&navigation_, &NavigationModel::searchTokensChanged, this, &MainWindowView::followDetail);
    // After each new completed import, one toast about the removals it confirmed. The host raises
    // its generation while it is still opening, so the look it asks for must also come once the
    // archive is open: otherwise no opening, the one after an import included, is ever looked at.
    auto* removals = new RemovalConfirmationToasts(host_, toasts_, ReadExecutor::pool(), this);
    connect(&host_, &ArchiveHost::stateChanged, removals, &RemovalConfirmationToasts::check);
    // The host may already be open by now, in which case no stateChanged would bring the first
    // look.
    removals->check();
    followHost();
}

// Defined here because the header only declares ConversationExport, and the unique_ptr needs the
// complete type to delete it.
MainWindowView::~MainWindowView() = default;

// Places the sidebar once, at the first resize that gives the split a width; sidebarPlaced_ keeps
// later resizes from undoing what the user dragged. With a split 1200 wide, a launch width of 240
// and the handle of 1, the detail column gets 1200 - 240 - 1 = 959, and never less than 1. The
// event is not consumed, so the splitter still handles its own resize.
bool MainWindowView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == split_ && event->type() == QEvent::Resize && !sidebarPlaced_ && split_->width() > 0) {
        sidebarPlaced_ = true;
        const int sidebarWidth = static_cast<int>(navigation_.launchSidebarWidth());
        split_->setSizes({sidebarWidth, std::max(1, split_->width() - sidebarWidth - split_->handleWidth())});
    }
    return QWidget::eventFilter(watched, event);
}

// Setup is asked about first, so a host that needs onboarding shows the first run even if its
// state is failed. A host that is neither shows the browser before its archive is open too, and
// the detail column then holds the opening screen.
MainWindowView::Content MainWindowView::contentFor(const ArchiveHost& host) {
    if (host.needsOnboarding()) return Content::firstRun;
    if (host.state().kind() == ArchiveHost::State::Kind::failed) return Content::failure;
    return Content::browser;
}

// The archive's state outranks the search, and the search outranks the section: text typed before
// the archive is open still gives the opening screen, and the results appear once the state
// becomes open.
MainWindowView::DetailScreen MainWindowView::detailScreenFor(const ArchiveHost::State& state, bool isSearchActive,
                                                             SidebarSection section) {
    if (state.kind() != ArchiveHost::State::Kind::open) return DetailScreen::opening;
    if (isSearchActive) return DetailScreen::search;
    switch (section) {
    case SidebarSection::conversations: return DetailScreen::conversations;
    case SidebarSection::attachments: return DetailScreen::attachments;
    case SidebarSection::links: return DetailScreen::links;
    case SidebarSection::cleanup: return DetailScreen::cleanup;
    case SidebarSection::imports: return DetailScreen::imports;
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // can warn when a new section is left out.
    return DetailScreen::conversations;
}

QString MainWindowView::browserTitle(const NavigationModel& navigation) {
    return navigation.isSearchActive() ? QStringLiteral("Search") : title(navigation.section());
}

// The detail widget is kept up to date behind the first-run and failure pages as well, so content_
// is checked first; otherwise a hidden screen could lend its line to those pages. The casts give
// null for other screens, which then have no subtitle.
QString MainWindowView::subtitle() const {
    if (content_ != Content::browser) return {};
    if (const auto* section = qobject_cast<const ConversationsSectionView*>(detailWidget_)) return section->subtitle();
    if (const auto* cleanup = qobject_cast<const CleanupView*>(detailWidget_)) return cleanup->subtitle();
    return {};
}

QWidget* MainWindowView::shownPage() const { return pages_->currentWidget(); }

void MainWindowView::setSidebarShown(bool shown) { sidebar_->setVisible(shown); }

// Asks for isHidden rather than isVisible, because isVisible is also false while the window itself
// is not on screen, which says nothing about the sidebar's setting.
bool MainWindowView::isSidebarShown() const { return !sidebar_->isHidden(); }

// Runs at every change of the host or the figures, so the rebuild functions it calls return early
// when their page already fits. The page is filled before it is brought to the front.
void MainWindowView::followHost() {
    sidebar_->setFacts(host_.state(), figures_.stats(), figures_.counts());
    const Content content = contentFor(host_);
    if (content == Content::firstRun) rebuildFirstRun();
    if (content != Content::firstRun && firstRunView_) dropFirstRun();
    if (content == Content::failure) rebuildFailure();
    pages_->setCurrentWidget(content == Content::firstRun  ? firstRunPage_
                             : content == Content::failure ? failurePage_
                                                           : browser_);
    const bool changed = content != content_;
    // Stored before followDetail runs, because that emits contentChanged and a listener may call
    // content() or subtitle() at once. A change of page emits the signal a second time below, so
    // listeners must cope with repeats.
    content_ = content;
    followDetail();
    if (changed) emit contentChanged();
}

// Compares the kind of screen, not what it shows. Typing more into an active search keeps the same
// results view, and only contentChanged goes out.
void MainWindowView::followDetail() {
    const DetailScreen screen = detailScreenFor(host_.state(), navigation_.isSearchActive(), navigation_.section());
    // detailScreen_ starts as opening before a widget exists, so without hasDetail_ a first call
    // that also asks for opening would leave the column empty.
    if (hasDetail_ && screen == detailScreen_) {
        emit contentChanged();
        return;
    }
    hasDetail_ = true;
    detailScreen_ = screen;
    // The pointer moves to the new screen before the old one is scheduled for deletion, so
    // detailWidget_ does not dangle when the event loop deletes it.
    detailWidget_ = makeScreen(screen);
    replaceContent(detailPage_, detailWidget_);
    emit detailScreenChanged();
    emit contentChanged();
}

// Goes by the type of the current widget. Screens other than the gallery, cleanup and search count
// as not busy, the opening placeholder included.
bool MainWindowView::isDetailBusy() const {
    if (const auto* gallery = qobject_cast<const GalleryView*>(detailWidget_)) return gallery->isBusy();
    // Cleanup is busy while it loads and while its gate pass still checks rows.
    if (auto* cleanup = qobject_cast<CleanupView*>(detailWidget_)) {
        const CleanupModel& model = cleanup->model();
        return model.isLoading() || std::any_of(model.rows().begin(), model.rows().end(), [](const CleanupRow& row) {
                   return row.status().kind == CleanupRowStatus::Kind::checking;
               });
    }
    const auto* search = qobject_cast<const SearchResultsView*>(detailWidget_);
    if (!search) return false;
    // The chosen hit's transcript beside the results is part of what the search shows.
    auto* transcript = qobject_cast<TranscriptScreen*>(search->detail());
    // The pane beside the results may hold something other than a transcript; the cast is then
    // null and the search alone decides.
    return search->isLoading() || (transcript && transcript->loader().isLoading());
}

QWidget* MainWindowView::anchoredTranscript(const archive::ConversationSummary& conversation, QWidget* parent) {
    // A search hit or a link opens its conversation at its message, whatever the list has chosen.
    TranscriptScreenOptions options;
    options.ownsPendingAnchor = true;
    return new TranscriptScreen(
        conversation,
        TranscriptScreenServices{host_, navigation_, router_, toasts_, DesktopLinks::system(), exporter_.get()}, options,
        parent);
}

// Builds a new screen at each call and keeps no reference to it. The detail column is only its
// first parent: followDetail passes it to replaceContent, which moves it into detailPage_.
QWidget* MainWindowView::makeScreen(DetailScreen screen) {
    switch (screen) {
    case DetailScreen::opening: {
        auto* progress = new ContentStatePlaceholder(ContentDisplayState::loading(), {}, detailColumn_);
        progress->setAccessibleName(QStringLiteral("Opening the archive"));
        return progress;
    }
    case DetailScreen::search: {
        SearchResultsView::Options options;
        options.selectsFirstHit = searchSelectsFirstHit_;
        options.detail = [this](const archive::ConversationSummary& conversation, std::int64_t, QWidget* parent) {
            return anchoredTranscript(conversation, parent);
        };
        return new SearchResultsView(host_, navigation_, settings_, options, detailColumn_);
    }
    case DetailScreen::conversations: {
        auto* section = new ConversationsSectionView(
            ConversationScreenServices{host_, navigation_, router_, toasts_, settings_, DesktopLinks::system(), exporter_.get(), {}},
            ReadExecutor::pool(), detailColumn_);
        // The subtitle is drawn from the screen on request, so its change is forwarded as
        // contentChanged. The connection ends when the section is deleted.
        connect(section, &ConversationsSectionView::subtitleChanged, this, &MainWindowView::contentChanged);
        return section;
    }
    case DetailScreen::attachments: {
        GalleryServices services{host_, navigation_, toasts_, ReadExecutor::pool(), FileRevealer::desktop(),
                                 GalleryServices::desktopOpener(), GalleryServices::desktopFolderChooser(this)};
        services.importBackup = [this] { router_.perform(AppCommand::importBackup); };
        // Handed over as a function, so the arguments are read when the gallery asks for them and
        // not when the screen is built.
        services.launchSelection = [] {
            std::vector<std::string> arguments;
            for (const QString& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());
            return GalleryActions::consumeLaunchSelection(arguments, CobaltmereStorage::current().isProbeLaunch(),
                                                          CobaltmereEnvironment::isTesting());
        };
        return new GalleryView(std::move(services), detailColumn_);
    }
    case DetailScreen::links: {
        const LinksServices services{host_, navigation_, toasts_, ReadExecutor::pool(), LinkLauncher::system(),
                                     [this] { router_.perform(AppCommand::importBackup); }};
        // The transcript pane is supplied as a function, so the links screen opens a conversation
        // in the same way as a search hit does, through anchoredTranscript.
        auto* detail = new LinkDetailView(
            services, [this](const archive::ConversationSummary& conversation, const archive::LinkItem&, QWidget* parent) {
                return anchoredTranscript(conversation, parent);
            });
        return new ListDetailSplit(settings_, new LinksListView(services), detail, detailColumn_);
    }
    case DetailScreen::cleanup: {
        auto* cleanup = new CleanupView(
            CleanupScreenServices{host_, navigation_, router_, toasts_, settings_, DesktopLinks::system(), nullptr},
            ReadExecutor::pool(), detailColumn_);
        connect(cleanup, &CleanupView::subtitleChanged, this, &MainWindowView::contentChanged);
        return cleanup;
    }
    case DetailScreen::imports:
        return new ListDetailSplit(settings_, new ImportsListView(host_, navigation_, router_),
                                   new ImportReportView(host_, navigation_, toasts_), detailColumn_);
    }
    // Keeps the result from being null, since followDetail puts it straight into the layout.
    return new QWidget(detailColumn_);
}

// Called from followHost at every change while setup is needed, so it must leave an existing view
// alone.
void MainWindowView::rebuildFirstRun() {
    // One first-run window for as long as setup is needed, so its model and monitoring persist.
    if (firstRunView_) return;
    firstRunView_ = new OnboardingView(host_, settings_, toasts_, firstRunActions_, nullptr, firstRunBody_);
    firstRunView_->setObjectName(QStringLiteral("firstRun"));
    replaceContent(firstRunBody_, firstRunView_);
}

// Without a first-run view the actions are only stored, and the next rebuildFirstRun uses them.
// With one, it has to be dropped before followHost runs, since rebuildFirstRun returns early while
// firstRunView_ is set.
void MainWindowView::setFirstRunActions(FirstRunActions actions) {
    firstRunActions_ = std::move(actions);
    if (!firstRunView_) return;
    // Made anew with the new actions.
    dropFirstRun();
    followHost();
}

// Needs a first-run view; both callers check for one. An empty widget takes its place, and the
// pointer is cleared because the view itself is deleted later by the event loop.
void MainWindowView::dropFirstRun() {
    // Hidden first, so its monitoring stops now rather than when the deletion comes round.
    firstRunView_->hide();
    replaceContent(firstRunBody_, new QWidget(firstRunBody_));
    firstRunView_ = nullptr;
}

// One choice at a time: choosingFolder_ stays set until the outcome arrives, and further presses
// are ignored meanwhile.
void MainWindowView::chooseAnotherArchiveFolder() {
    if (choosingFolder_) return;
    ArchiveFolderChoice::Environment environment;
    // A picker given through setFirstRunActions wins over the ordinary folder dialog.
    environment.pickFolder = [this] {
        return firstRunActions_.pickArchiveFolder ? firstRunActions_.pickArchiveFolder(window())
                                                  : OnboardingView::pickWithDialog(window());
    };
    environment.configure = [this](const std::filesystem::path& root) {
        std::vector<std::string> arguments;
        for (const QString& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());
        host_.configure(root, host_.isProbe(), arguments);
    };
    // No first-run view takes part here; the window follows the new folder through the host's own
    // signals.
    environment.refreshModel = [] {};
    environment.post = [this](const QString& text, Toast::Kind kind, double seconds) { toasts_.post(text, kind, seconds); };
    environment.home = CobaltmereStorage::homeFolder();
    // Set before the call. Were the outcome delivered before choose returns, setting it afterwards
    // would leave the flag on and block later choices.
    choosingFolder_ = true;
    ArchiveFolderChoice::choose(environment, settings_, host_.firstRunMadeFolder(), this,
                                [self = QPointer<MainWindowView>(this)](ArchiveFolderChoice::Outcome) {
                                    // The view may be gone by the time the outcome comes, which
                                    // the QPointer shows.
                                    if (self) self->choosingFolder_ = false;
                                });
}

// Keeps the placeholder while the message is the same, so a change of the figures does not replace
// the button under the user's pointer. The message is remembered in failureMessage_ for that
// comparison.
void MainWindowView::rebuildFailure() {
    const QString message = QString::fromStdString(host_.state().message());
    if (failurePage_->findChild<ContentStatePlaceholder*>() && message == failureMessage_) return;
    failureMessage_ = message;
    PlaceholderOptions options;
    options.onRetry = [this] { host_.open(); };
    // The archive is away: the owner may point at another folder, and only by choosing.
    if (host_.root() && host_.archiveIsAway()) {
        options.failedOtherLabel = QStringLiteral("Choose Another Folder\u2026");
        options.failedOther = [this] { chooseAnotherArchiveFolder(); };
    }
    auto* placeholder = new ContentStatePlaceholder(
        ContentDisplayState::failed(QString::fromStdString(host_.state().message())), options, failurePage_);
    placeholder->setObjectName(QStringLiteral("failure"));
    replaceContent(failurePage_, placeholder);
}

}  // namespace cobaltmere::app
