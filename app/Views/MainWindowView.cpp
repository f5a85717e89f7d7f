#include "Views/MainWindowView.h"

#include "App/ArchiveFigures.h"
#include "App/CommandRouter.h"
#include "Support/ContentStatePlaceholder.h"
#include "Support/ListDetailSplit.h"
#include "Views/Search/SearchResultsView.h"
#include "Support/SettingsStore.h"
#include "Views/Conversations/ConversationsSectionView.h"
#include "Views/Conversations/MessagesLink.h"
#include "Views/Attachments/AttachmentOpener.h"
#include "Views/Gallery/GalleryActions.h"
#include "Views/Gallery/GalleryView.h"
#include "Views/Links/LinkOpener.h"
#include "Views/Links/LinksListView.h"
#include "Support/CobaltmereEnvironment.h"
#include "Support/CobaltmereStorage.h"
#include "Views/SectionPlaceholder.h"
#include "Views/Sidebar/SidebarView.h"
#include "Views/Transcript/ConversationExport.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace {

QString later(const QString& what) { return what + QStringLiteral(" will appear here in a later version of Cobaltmere."); }

QWidget* page(QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    return widget;
}

void replaceContent(QWidget* page, QWidget* content) {
    QLayout* layout = page->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* old = item->widget()) old->deleteLater();
        delete item;
    }
    layout->addWidget(content);
}

}  // namespace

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
    failurePage_ = page(pages_);
    browser_ = page(pages_);
    browser_->setObjectName(QStringLiteral("browser"));
    split_ = new QSplitter(Qt::Horizontal, browser_);
    split_->setObjectName(QStringLiteral("browserSplit"));
    split_->setChildrenCollapsible(false);
    split_->setHandleWidth(1);
    sidebar_ = new SidebarView(navigation_, settings_, split_);
    sidebar_->setMinimumWidth(static_cast<int>(NavigationModel::kSidebarMinimumWidth));
    sidebar_->setMaximumWidth(static_cast<int>(NavigationModel::kSidebarMaximumWidth));
    detailColumn_ = page(split_);
    detailColumn_->setObjectName(QStringLiteral("detailColumn"));
    detailColumn_->setMinimumWidth(kDetailMinimumWidth);
    split_->addWidget(sidebar_);
    split_->addWidget(detailColumn_);
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    // The launch width is applied once the split knows its own width (below), so Qt does not
    // scale it with the rest.
    split_->installEventFilter(this);
    browser_->layout()->addWidget(split_);
    connect(split_, &QSplitter::splitterMoved, this, [this] {
        if (sidebar_->isVisible()) navigation_.recordSidebarWidth(sidebar_->width());
    });

    pages_->addWidget(firstRunPage_);
    pages_->addWidget(browser_);
    pages_->addWidget(failurePage_);

    connect(&host_, &ArchiveHost::stateChanged, this, &MainWindowView::followHost);
    connect(&host_, &ArchiveHost::rootChanged, this, &MainWindowView::followHost);
    connect(&figures_, &ArchiveFigures::changed, this, &MainWindowView::followHost);
    connect(&navigation_, &NavigationModel::sectionChanged, this, &MainWindowView::followDetail);
    connect(&navigation_, &NavigationModel::searchTextChanged, this, &MainWindowView::followDetail);
    connect(&navigation_, &NavigationModel::searchTokensChanged, this, &MainWindowView::followDetail);
    followHost();
}

MainWindowView::~MainWindowView() = default;

bool MainWindowView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == split_ && event->type() == QEvent::Resize && !sidebarPlaced_ && split_->width() > 0) {
        sidebarPlaced_ = true;
        const int sidebarWidth = static_cast<int>(navigation_.launchSidebarWidth());
        split_->setSizes({sidebarWidth, std::max(1, split_->width() - sidebarWidth - split_->handleWidth())});
    }
    return QWidget::eventFilter(watched, event);
}

MainWindowView::Content MainWindowView::contentFor(const ArchiveHost& host) {
    if (host.needsOnboarding()) return Content::firstRun;
    if (host.state().kind() == ArchiveHost::State::Kind::failed) return Content::failure;
    return Content::browser;
}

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
    return DetailScreen::conversations;
}

QString MainWindowView::browserTitle(const NavigationModel& navigation) {
    return navigation.isSearchActive() ? QStringLiteral("Search") : title(navigation.section());
}

QString MainWindowView::subtitle() const {
    if (content_ != Content::browser) return {};
    if (const auto* section = qobject_cast<const ConversationsSectionView*>(detailWidget_)) return section->subtitle();
    return {};
}

QWidget* MainWindowView::shownPage() const { return pages_->currentWidget(); }

void MainWindowView::setSidebarShown(bool shown) { sidebar_->setVisible(shown); }

bool MainWindowView::isSidebarShown() const { return !sidebar_->isHidden(); }

void MainWindowView::followHost() {
    sidebar_->setFacts(host_.state(), figures_.stats(), figures_.counts());
    const Content content = contentFor(host_);
    if (content == Content::firstRun) rebuildFirstRun();
    if (content == Content::failure) rebuildFailure();
    pages_->setCurrentWidget(content == Content::firstRun  ? firstRunPage_
                             : content == Content::failure ? failurePage_
                                                           : browser_);
    const bool changed = content != content_;
    content_ = content;
    followDetail();
    if (changed) emit contentChanged();
}

void MainWindowView::followDetail() {
    const DetailScreen screen = detailScreenFor(host_.state(), navigation_.isSearchActive(), navigation_.section());
    if (hasDetail_ && screen == detailScreen_) {
        emit contentChanged();
        return;
    }
    hasDetail_ = true;
    detailScreen_ = screen;
    detailWidget_ = makeScreen(screen);
    replaceContent(detailColumn_, detailWidget_);
    emit detailScreenChanged();
    emit contentChanged();
}

bool MainWindowView::isDetailBusy() const {
    const auto* search = qobject_cast<const SearchResultsView*>(detailWidget_);
    return search && search->isLoading();
}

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
        return new SearchResultsView(host_, navigation_, settings_, options, detailColumn_);
    }
    case DetailScreen::conversations: {
        auto* section = new ConversationsSectionView(
            ConversationScreenServices{host_, navigation_, router_, toasts_, settings_, DesktopLinks::system(), exporter_.get(), {}},
            ReadExecutor::pool(), detailColumn_);
        connect(section, &ConversationsSectionView::subtitleChanged, this, &MainWindowView::contentChanged);
        return section;
    }
    case DetailScreen::attachments: {
        GalleryServices services{host_, navigation_, toasts_, ReadExecutor::pool(), FileRevealer::desktop(),
                                 GalleryServices::desktopOpener(), GalleryServices::desktopFolderChooser(this)};
        services.importBackup = [this] { router_.perform(AppCommand::importBackup); };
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
        return new ListDetailSplit(settings_, new LinksListView(services), new LinkDetailView(services), detailColumn_);
    }
    case DetailScreen::cleanup:
        return new SectionPlaceholder(title(SidebarSection::cleanup), symbol(SidebarSection::cleanup, false),
                                      later(QStringLiteral("Which conversations are safe to delete from the iPhone")),
                                      detailColumn_);
    case DetailScreen::imports:
        return new ListDetailSplit(
            settings_,
            new SectionPlaceholder(title(SidebarSection::imports), symbol(SidebarSection::imports, true),
                                   later(QStringLiteral("The history of imports"))),
            new SectionPlaceholder(QStringLiteral("No Import Selected"), symbol(SidebarSection::imports, true),
                                   later(QStringLiteral("The report of a chosen import"))),
            detailColumn_);
    }
    return new QWidget(detailColumn_);
}

void MainWindowView::rebuildFirstRun() {
    PlaceholderOptions options;
    options.emptyBrandMark = true;
    options.emptyTitle = QStringLiteral("Welcome to Cobaltmere");
    const QString root = host_.root() ? QString::fromStdString(host_.root()->string()) : QString();
    options.emptyMessage =
        host_.state().kind() == ArchiveHost::State::Kind::needsSetup
            ? QStringLiteral("There is no archive in %1 yet. Setting one up from this window will come in a later "
                             "version of Cobaltmere.")
                  .arg(root)
            : QStringLiteral("The archive in %1 holds no messages yet. Importing from this window will come in a "
                             "later version of Cobaltmere.")
                  .arg(root);
    if (firstRunPage_->findChild<ContentStatePlaceholder*>() && options.emptyMessage == firstRunMessage_) return;
    firstRunMessage_ = options.emptyMessage;
    auto* placeholder = new ContentStatePlaceholder(ContentDisplayState::empty(), options, firstRunPage_);
    placeholder->setObjectName(QStringLiteral("firstRun"));
    replaceContent(firstRunPage_, placeholder);
}

void MainWindowView::rebuildFailure() {
    const QString message = QString::fromStdString(host_.state().message());
    if (failurePage_->findChild<ContentStatePlaceholder*>() && message == failureMessage_) return;
    failureMessage_ = message;
    PlaceholderOptions options;
    options.onRetry = [this] { host_.open(); };
    auto* placeholder = new ContentStatePlaceholder(
        ContentDisplayState::failed(QString::fromStdString(host_.state().message())), options, failurePage_);
    placeholder->setObjectName(QStringLiteral("failure"));
    replaceContent(failurePage_, placeholder);
}

}  // namespace cobaltmere::app
