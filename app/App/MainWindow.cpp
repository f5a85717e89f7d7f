/*
 * Builds the main window's menu bar, toolbar, content and command handlers once, in the
 * constructor, and from then on only reacts. Signals of the content view and the command router
 * lead to small slots that bring the title, the toolbar, the import button or the search focus up
 * to date by asking those objects for their present state. The objects in shared_ are borrowed,
 * while the widgets and helpers made here hang on Qt parents that delete them. Clicks on the
 * import button go out through the router, and the handlers for Settings and Report a Problem come
 * back from it.
 */
#include "App/MainWindow.h"
#include "Support/DiagnosticsExport.h"

#include "App/ArchiveFigures.h"
#include "App/ArchiveHost.h"
#include "App/CobaltmereCommands.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Support/ActionToastOverlay.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"
#include "Views/MainWindowView.h"
#include "Views/Names/NamesSheetPresenter.h"
#include "Views/Search/SearchField.h"
#include "Views/Search/SearchFilterButton.h"

#include <QAction>
#include <QEvent>
#include <QIcon>
#include <QLineEdit>
#include <QMenuBar>
#include <QSizePolicy>
#include <QToolBar>
#include <QToolButton>

namespace cobaltmere::app {

namespace {

// The result is a fixed picture in the colour and pixel ratio the widget has at this moment. It
// doesn't follow a later change of appearance, so paintIcons() has to make it again.
QIcon symbolIcon(const QString& name, const QWidget& widget) {
    const QColor color = systemColors(isDarkAppearance(widget.palette())).label;
    return QIcon(symbolPixmap(name, 18, color, widget.devicePixelRatioF()));
}

}  // namespace

// The order counts: view_ comes first because the overlay and handlers take it, and the slots run
// last because they use view_, toolbar_ and importButton_.
MainWindow::MainWindow(Shared shared, std::optional<SnapshotStage::Request> stage, QWidget* parent)
    : QMainWindow(parent), shared_(std::move(shared)) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Cobaltmere"));
    resize(kDefaultWidth, kDefaultHeight);

    view_ = new MainWindowView(shared_.host, shared_.figures, shared_.navigation, shared_.settings, shared_.router,
                               shared_.toasts, this);
    // A probe launch staged at the search chooses the first hit, so its picture shows one.
    view_->setSearchSelectsFirstHit(stage && stage->stage == SnapshotStage::Stage::search);
    setCentralWidget(view_);

    CobaltmereCommands::Actions actions;
    actions.openWindow = shared_.openWindow;
    actions.quit = shared_.quit;
    // Both sidebar callbacks ask view_ when they are called, so the menu keeps no state of its own
    // that could drift from the sidebar.
    actions.toggleSidebar = [this] { view_->setSidebarShown(!view_->isSidebarShown()); };
    actions.isSidebarShown = [this] { return view_->isSidebarShown(); };
    commands_ = new CobaltmereCommands(shared_.router, shared_.settings, std::move(actions), menuBar());

    toolbar_ = new QToolBar(QStringLiteral("Toolbar"), this);
    toolbar_->setObjectName(QStringLiteral("toolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    // followContent() alone decides whether the toolbar shows. QMainWindow would otherwise offer
    // this action in its context menu, where the owner could hide the toolbar.
    toolbar_->toggleViewAction()->setVisible(false);
    // Unlike NoContextMenu, this policy doesn't pass the right click on to the parent, so the main
    // window's own menu stays away as well.
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    // Takes all the spare width and so pushes what is added after it to the far end; it has to be
    // the first widget in the toolbar.
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    importButton_ = new QToolButton(toolbar_);
    importButton_->setObjectName(QStringLiteral("importBackupButton"));
    importButton_->setText(title(AppCommand::importBackup));
    importButton_->setToolTip(QStringLiteral("Import a backup of your iPhone"));
    importButton_->setAccessibleName(title(AppCommand::importBackup));
    importButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    importButton_->setAutoRaise(true);
    connect(importButton_, &QToolButton::clicked, this, [this] { shared_.router.perform(AppCommand::importBackup); });
    toolbar_->addWidget(importButton_);
    filterButton_ = new SearchFilterButton(shared_.host, shared_.navigation, shared_.router, ReadExecutor::pool(), toolbar_);
    toolbar_->addWidget(filterButton_);
    searchBox_ = new SearchField(shared_.host, shared_.navigation, ReadExecutor::pool(), toolbar_);
    // With a fixed size, a wider window stretches the spacer and not the field.
    searchBox_->setFixedSize(320, 28);
    toolbar_->addWidget(searchBox_);
    addToolBar(Qt::TopToolBarArea, toolbar_);

    toastOverlay_ = new ActionToastOverlay(shared_.toasts, view_);
    // `stage` is moved away here, so the check for a staged search above must stay ahead of this
    // line.
    stage_ = new SnapshotStageApplier(shared_.host, shared_.navigation, shared_.router, shared_.openWindow,
                                      std::move(stage), this);
    settingsHandler_ = new CommandHandler(shared_.router, AppCommand::settings, view_, true, [this] {
        // Calling an empty std::function throws, so a window made without openWindow ignores the
        // command instead.
        if (shared_.openWindow) shared_.openWindow(ApplicationWindow::settings);
    });
    namesSheets_ = new NamesSheetPresenter({shared_.host, shared_.navigation, shared_.router, shared_.settings,
                                            [this] {
                                                if (shared_.openWindow) shared_.openWindow(ApplicationWindow::settings);
                                            }},
                                           view_);
    // Report a Problem… is always there while this window is: it saves the diagnostics report.
    new CommandHandler(shared_.router, AppCommand::reportProblem, view_, true,
                       [this] { DiagnosticsExport::run(shared_.host, shared_.toasts, shared_.settings, this); });

    connect(view_, &MainWindowView::contentChanged, this, &MainWindow::followContent);
    // The signal comes for whichever command changed its handlers; only the import command bears
    // on the button.
    connect(&shared_.router, &CommandRouter::handlersChanged, this, [this](AppCommand command) {
        if (command == AppCommand::importBackup) followImportCommand();
    });
    connect(&shared_.router, &CommandRouter::focusSearchRequestChanged, this, &MainWindow::focusSearch);
    // The connections report later changes only, so the first title, toolbar, button state and
    // icon are set by hand.
    followContent();
    followImportCommand();
    paintIcons();
}

// The null signal and slot stand for every connection between the two objects. That takes in the
// lambda on handlersChanged, since `this` is its context.
MainWindow::~MainWindow() {
    // Tearing down the window hides its children first, and a command handler that leaves the
    // screen tells the router, whose signal would reach this window's slots after its own part
    // of it is gone: what is connected to this window is cut before that.
    disconnect(&shared_.router, nullptr, this, nullptr);
    disconnect(view_, nullptr, this, nullptr);
}

QLineEdit* MainWindow::searchField() const {
    return searchBox_->input();
}

// Apart from the constructor, only contentChanged leads here, so a new section or subtitle reaches
// the title when view_ emits that signal. With a browser title of "Links" and a subtitle of "12
// items" the window reads "Links — 12 items"; outside the browser the subtitle is dropped.
void MainWindow::followContent() {
    const bool browser = view_->content() == MainWindowView::Content::browser;
    toolbar_->setVisible(browser);
    // Linux windows have no subtitle: it follows the title after a dash.
    const QString subtitle = view_->subtitle();
    setWindowTitle(browser ? MainWindowView::browserTitle(shared_.navigation) +
                                 (subtitle.isEmpty() ? QString() : QStringLiteral(" — ") + subtitle)
                           : QStringLiteral("Cobaltmere"));
}

// Asks the router each time and doesn't count handlers itself, so the button agrees with what
// perform() would find.
void MainWindow::followImportCommand() {
    importButton_->setEnabled(shared_.router.canPerform(AppCommand::importBackup));
}

void MainWindow::paintIcons() {
    importButton_->setIcon(symbolIcon(QStringLiteral("iphone.and.arrow.forward"), *this));
}

void MainWindow::changeEvent(QEvent* event) {
    // The symbols are drawn in the label colour of the appearance.
    if (event->type() == QEvent::PaletteChange) paintIcons();
    // The base class has its own work to do on change events, so each one is passed on, palette
    // changes included.
    QMainWindow::changeEvent(event);
}

void MainWindow::focusSearch() {
    // Without the browser there is no search field on screen, and nothing changes.
    if (view_->content() != MainWindowView::Content::browser) return;
    searchBox_->input()->setFocus(Qt::ShortcutFocusReason);
    // With the old text selected, the next key typed replaces it.
    searchBox_->input()->selectAll();
}

}  // namespace cobaltmere::app
