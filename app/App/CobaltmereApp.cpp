#include "App/CobaltmereApp.h"

#include "Agents/AgentAccessModel.h"
#include "App/AppDelegate.h"
#include "App/ArchiveFigures.h"
#include "App/CommandRouter.h"
#include "App/LaunchWarmup.h"
#include "App/MainWindow.h"
#include "App/NavigationModel.h"
#include "App/OrderlyExit.h"
#include "Help/HelpGuide.h"
#include "Help/HelpTopicButton.h"
#include "Help/HelpView.h"
#include "Help/WhatsNewViews.h"
#include "BuildInfo.h"
#include "Logging/Log.h"
#include "Support/ActionToastOverlay.h"
#include "Support/CobaltmereStorage.h"
#include "Support/SettingsStore.h"
#include "Storage/StorageOperationsModel.h"
#include "Updates/AppUpdater.h"
#include "Views/About/AboutView.h"
#include "Views/Cleanup/CleanupProbe.h"
#include "Views/MainWindowView.h"
#include "Views/Names/NamesProbe.h"
#include "Views/Onboarding/FirstRunProbe.h"
#include "Views/Search/SearchProbe.h"
#include "Views/Settings/SettingsProbe.h"
#include "Views/Settings/SettingsView.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStyle>
#include <QProgressBar>
#include <QLabel>
#include <QHBoxLayout>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QTimer>
#include <QVBoxLayout>

#include <X11/ICE/ICElib.h>
// The X headers' words, which nothing here needs and Qt's names may meet.
#undef Bool
#undef Status
#undef True
#undef False

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace cobaltmere::app {

namespace {

const logging::Logger& appLaunchLog() {
    static const logging::Logger log("launch");
    return log;
}

// Both ends of a pipe nobody writes to: a read end that never becomes readable.
int quietPipe[2] = {-1, -1};

void onSessionConnectionLost(IceConn connection) {
    static bool lost = false;
    if (lost) return;
    lost = true;
    // The socket's number now names a read end that never answers: the notifier that watches it
    // would otherwise wake the GUI thread without end, and a write to it fails without a signal.
    const int socket = IceConnectionNumber(connection);
    if (socket >= 0 && quietPipe[0] >= 0) ::dup2(quietPipe[0], socket);
    appLaunchLog().error("the connection to the desktop session's manager broke: the program ends");
    // Called inside the session library's reading; the exit runs from the event loop.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { CobaltmereApp::quitAll(); }, Qt::QueuedConnection);
}

}  // namespace

void CobaltmereApp::endOrderlyWhenTheSessionIsLost() {
    if (quietPipe[0] >= 0) return;
    if (::pipe2(quietPipe, O_CLOEXEC) != 0) quietPipe[0] = quietPipe[1] = -1;
    IceSetIOErrorHandler(onSessionConnectionLost);
}

namespace {

// A plain top-level window around `content`.
QWidget* windowAround(QWidget* content, const QString& title, const char* identifier) {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setObjectName(QString::fromUtf8(identifier));
    window->setWindowTitle(title);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    return window;
}

}  // namespace

CobaltmereApp::CobaltmereApp(AppDelegate& delegate, SettingsStore& settings, Options options, QObject* parent)
    : QObject(parent),
      delegate_(delegate),
      settings_(settings),
      options_(std::move(options)),
      navigation_(std::make_unique<NavigationModel>(settings)),
      router_(std::make_unique<CommandRouter>(*navigation_, options_.isUpdateChannelConfigured,
                                              [] { AppUpdater::shared().checkForUpdates(); })),
      figures_(std::make_unique<ArchiveFigures>(delegate.archiveHost())) {
    // One application a process; a test's next one has not quit.
    quitting_ = false;
    HelpTopicButton::setWindowOpener([this] { openWindow(ApplicationWindow::help); });
    // The storage operations belong to the application: a Settings pane only shows them, and
    // their ending (a move's switch, its toast, the old copy's place) must not go with a pane.
    ArchiveHost& host = delegate.archiveHost();
    if (host.storage() == nullptr) {
        host.setStorage(std::make_unique<StorageOperationsModel>(StorageOperationsModel::Host::of(host, settings),
                                                                 delegate.toasts()));
    }
    // A decision made while the archive is being moved says why it is not saved yet.
    connect(&host, &ArchiveHost::decisionWaitsForMove, this, [this] {
        delegate_.toasts().post(QStringLiteral("The archive is being moved. This change is saved when the move ends."),
                                Toast::Kind::info, 4);
    });
    // So does one that waits for another program's hold on the archive.
    connect(&host, &ArchiveHost::decisionWaits, this,
            [this](const QString& text) { delegate_.toasts().post(text, Toast::Kind::info, 6); });
    // However the application ends (Quit, the last window closed, the session ending, a signal),
    // a move still copying is stopped and undone rather than waited for in silence, and the
    // owner's decisions are written before the process goes.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            // However the end began, nothing the owner presses from now on asks anything again.
            quitting_ = true;
            // The windows are gone; an end that takes longer than a moment says so.
            QuittingNotice::showAfter(kEndingNoticeAfter);
            // A download may take up to an hour; it is stopped, not waited for.
            AppUpdater::shared().cancelDownload();
            ArchiveHost& archiveHost = delegate_.archiveHost();
            OrderlyExit::finish(archiveHost, archiveHost.gate());
        });
        if (auto* gui = qobject_cast<QGuiApplication*>(application)) {
            // The session may end the process soon after asking, or let it go on (a checkpoint, a
            // logout cancelled): the decisions are written or kept now, and a move the owner
            // started goes on; it stops at the quit, when the session really ends the program.
            connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { commitData(); });
        }
        // Closing the last window during a move asks, as Quit does; the session's end does not.
        application->installEventFilter(this);
    }
}

void CobaltmereApp::commitData() { OrderlyExit::save(delegate_.archiveHost()); }

bool CobaltmereApp::eventFilter(QObject* watched, QEvent* event) {
    // The session's end ("die", which Qt turns into a quit event of the application): nobody is
    // there to answer the quit question, so the orderly exit runs without it. The windows would
    // otherwise be asked to close, and the last of them would ask.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance() && !quitting_) {
        StorageOperationsModel* storage = delegate_.archiveHost().storage();
        if (storage != nullptr && storage->isMoving()) {
            appLaunchLog().notice("the desktop session ends while the archive is being moved: the program ends");
            quitAll();
            return true;
        }
        return false;
    }
    // Quit's key reaches its menu item only in the main window, and not even there while a sheet
    // (Names for numbers) is in front of it: from any other window it is heard here.
    if (event->type() == QEvent::KeyPress && !quitting_) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (QKeySequence(key->keyCombination()) == QKeySequence(Qt::CTRL | Qt::Key_Q)) {
            quit();
            return true;
        }
        return false;
    }
    if (event->type() != QEvent::Close || quitting_) return false;
    auto* closing = qobject_cast<QWidget*>(watched);
    if (closing == nullptr || !closing->isWindow() || closing->isHidden()) return false;
    StorageOperationsModel* storage = delegate_.archiveHost().storage();
    if (storage == nullptr || !storage->isMoving() || !QApplication::quitOnLastWindowClosed()) return false;
    if (closing == quitQuestion_.data()) return false;
    for (QWidget* other : QApplication::topLevelWidgets()) {
        if (other == closing || !other->isVisible() || other == quitQuestion_.data()) continue;
        const Qt::WindowType type = other->windowType();
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::Desktop || type == Qt::SplashScreen) continue;
        // Another window stays open: closing this one does not quit.
        return false;
    }
    event->ignore();
    quit();
    return true;
}

CobaltmereApp::~CobaltmereApp() {
    HelpTopicButton::setWindowOpener(nullptr);
    // Windows go before the models and the router they refer to.
    for (auto& [identifier, window] : windows_) delete window.data();
}

namespace {

// Says once in the launch log when the main window first painted, counted from the start of
// the process: the one figure that tells a slow launch from a slow machine.
class FirstPaintWatch final : public QObject {
public:
    FirstPaintWatch(QWidget& window, std::chrono::steady_clock::time_point launchedAt, bool quit)
        : QObject(&window), launchedAt_(launchedAt), quit_(quit) {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            const double milliseconds =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - launchedAt_).count();
            appLaunchLog().notice("main window painted {} ms after the launch began",
                               {logging::publicArgument(LaunchWarmup::oneDecimal(milliseconds))});
            if (quit_) QTimer::singleShot(0, qApp, [] { CobaltmereApp::quitAll(); });
            deleteLater();
        }
        return false;
    }

private:
    const std::chrono::steady_clock::time_point launchedAt_;
    const bool quit_;
};

}  // namespace

void CobaltmereApp::launch() {
    if (options_.isTesting) return;
    // Built at once, the window would pay on the GUI thread for the process's first image plugins
    // and fonts, the longest stretch of a launch without events.
    if (options_.beforeMainWindow) {
        LaunchWarmup::beforeFirstWindow(
            *this,
            [this] {
                // Built and shown in two turns of the event loop, with the thread's due timers
                // between them: the first paint, which lays out and draws every widget the build
                // made, would otherwise follow the build without a pause. A timer, not a posted
                // call: Qt lets posted calls go before timers that have just fired.
                mainWindow();
                QTimer::singleShot(std::chrono::milliseconds(1), this, [this] {
                    if (!mainWindowShown_) showMainWindow();
                });
            },
            options_.beforeMainWindow);
    } else {
        showMainWindow();
    }
    // A probe launch may ask for Settings on a pane ("-cobaltmere.openSettings agents").
    if (CobaltmereStorage::current().isProbeLaunch()) {
        if (const auto pane = requestedSettingsPane(CobaltmereStorage::processArguments())) {
            settings_.set(kSelectedPaneKey, std::string(rawValue(*pane)));
            openWindow(ApplicationWindow::settings);
        }
        // The end-to-end test of the search screen, which types and clicks from outside.
        if (const char* folder = std::getenv("COBALTMERE_TEST_SEARCH_PROBE"); folder != nullptr) {
            SearchProbe::start(delegate_.archiveHost(), *navigation_, QString::fromLocal8Bit(folder));
        }
        // The end-to-end test of the Settings window, which presses through it from outside.
        if (const char* folder = std::getenv("COBALTMERE_TEST_SETTINGS_PROBE"); folder != nullptr) {
            SettingsProbe::start(QString::fromLocal8Bit(folder), delegate_.archiveHost());
        }
        // The end-to-end test of File › Find Names…, which presses through the menu from outside.
        if (const char* folder = std::getenv("COBALTMERE_TEST_NAMES_PROBE"); folder != nullptr) {
            NamesProbe::start(QString::fromLocal8Bit(folder), delegate_.archiveHost(), mainWindow());
        }
        // The end-to-end test of the Cleanup road.
        if (const char* folder = std::getenv("COBALTMERE_TEST_CLEANUP_PROBE"); folder != nullptr) {
            CleanupProbe::start(QString::fromLocal8Bit(folder), delegate_.archiveHost(), *navigation_, delegate_.toasts());
        }
        // The end-to-end test of the first run: its pictures and facts go to this folder, and
        // the folder choosers and the password sheet are answered from the answers file. Only
        // a probe launch, which never touches the owner's settings or archive, honours them.
        if (const char* folder = std::getenv("COBALTMERE_TEST_FIRST_RUN_SHOTS")) {
            const char* answers = std::getenv("COBALTMERE_TEST_CHOOSER_ANSWERS");
            new FirstRunProbe(delegate_.archiveHost(), delegate_.toasts(), mainWindow(), folder,
                              answers != nullptr ? FirstRunProbe::readAnswers(answers) : QStringList(), this);
        }
    }
}

void CobaltmereApp::showMainWindow() {
    QWidget* main = openWindow(ApplicationWindow::main);
    if (options_.launchedAt) new FirstPaintWatch(*main, *options_.launchedAt, options_.quitWhenPainted);
}

QWidget* CobaltmereApp::window(ApplicationWindow window) const {
    const auto found = windows_.find(window);
    return found == windows_.end() ? nullptr : found->second.data();
}

MainWindow& CobaltmereApp::mainWindow() {
    if (window(ApplicationWindow::main) == nullptr) windows_[ApplicationWindow::main] = make(ApplicationWindow::main);
    return static_cast<MainWindow&>(*window(ApplicationWindow::main));
}

QWidget* CobaltmereApp::openWindow(ApplicationWindow identifier) {
    QWidget* shown = identifier == ApplicationWindow::main ? &mainWindow() : window(identifier);
    if (shown == nullptr) {
        shown = make(identifier);
        windows_[identifier] = shown;
    }
    shown->show();
    shown->raise();
    shown->activateWindow();
    if (identifier == ApplicationWindow::main) {
        mainWindowShown_ = true;
        // Once per new version, never in test runs or probe launches.
        WhatsNewAnnouncement::run(*shown, settings_, options_.isTesting, CobaltmereStorage::current().isProbeLaunch(),
                                  QString::fromUtf8(buildinfo::kShortVersion),
                                  [this] { openWindow(ApplicationWindow::help); });
    }
    return shown;
}

QWidget* CobaltmereApp::make(ApplicationWindow identifier) {
    switch (identifier) {
    case ApplicationWindow::main: {
        MainWindow::Shared shared{delegate_.archiveHost(), delegate_.toasts(), *navigation_, *router_, *figures_,
                                  settings_,
                                  [this](ApplicationWindow other) { openWindow(other); },
                                  [this] { quit(); }};
        return new MainWindow(std::move(shared), options_.stage);
    }
    case ApplicationWindow::about: {
        QWidget* window = windowAround(new AboutView(AboutInfo::fromInfoDictionary(AboutInfo::bundleInfoDictionary())),
                                       QStringLiteral("About Cobaltmere"), "about");
        window->setFixedSize(window->sizeHint());
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            window->move(screen->availableGeometry().center() - window->rect().center());
        }
        return window;
    }
    case ApplicationWindow::settings: {
        SettingsView::Context context;
        context.settings = &settings_;
        context.host = &delegate_.archiveHost();
        context.agents = dynamic_cast<AgentAccessModel*>(&delegate_.archiveHost().agents());
        context.toasts = &delegate_.toasts();
        context.navigation = navigation_.get();
        context.showMainWindow = [this] { openWindow(ApplicationWindow::main); };
        auto* content = new SettingsView(std::move(context));
        QWidget* window = windowAround(content, QStringLiteral("Settings"), "settings");
        new ActionToastOverlay(delegate_.toasts(), content);
        window->resize(760, 660);
        return window;
    }
    case ApplicationWindow::help: {
        QWidget* window = windowAround(new HelpView(HelpGuide::bundledTopics(), settings_), QStringLiteral("Cobaltmere Help"), "help");
        window->resize(1000, 680);
        return window;
    }
    }
    return nullptr;
}

void CobaltmereApp::quit() {
    StorageOperationsModel* storage = delegate_.archiveHost().storage();
    if (storage == nullptr || !storage->isMoving()) {
        quitAll();
        return;
    }
    if (quitQuestion_ && quitQuestion_->isVisible()) {
        quitQuestion_->raise();
        quitQuestion_->activateWindow();
        return;
    }
    delete quitQuestion_.data();
    // A move takes minutes; quitting silently would either wait that long or leave half a copy.
    // Over the window in front: a sheet in front of the main window would hide a question asked
    // over the main window and keep its buttons from being pressed.
    QWidget* over = QApplication::activeModalWidget();
    if (over == nullptr) over = QApplication::activeWindow();
    quitQuestion_ = new QuitQuestion(*storage, [] { quitAll(); }, OrderlyExit::Limits{}.move, over);
    quitQuestion_->open();
}

void CobaltmereApp::quitAll() {
    // The windows close because the application quits: nobody is asked again.
    quitting_ = true;
    QuitQuestion::closeAllWindowsButAStoppingOne();
    // Not quit(): it would ask every window again, and a question that stays until the end
    // refuses to close.
    QCoreApplication::exit(0);
}

bool CobaltmereApp::isSettled() {
    using Kind = ArchiveHost::State::Kind;
    // Asked before the launch has built the window, the question would build it on the spot.
    if (!options_.isTesting && !mainWindowShown_) return false;
    const Kind kind = delegate_.archiveHost().state().kind();
    MainWindowView& view = mainWindow().view();
    if (kind == Kind::failed) return true;
    if (kind == Kind::needsSetup) {
        const OnboardingView* firstRun = view.firstRunView();
        return view.content() == MainWindowView::Content::firstRun && firstRun != nullptr && firstRun->isVisible() &&
               firstRun->model() != nullptr && firstRun->model()->probes() > 0;
    }
    const SnapshotStageApplier& stage = mainWindow().snapshotStage();
    return kind == Kind::open && figures_->stats() && (!stage.request() || stage.isApplied()) && !view.isDetailBusy();
}

void CobaltmereApp::screenshotWhenSettled(std::filesystem::path file) {
    auto* poll = new QTimer(this);
    poll->setInterval(100);
    connect(poll, &QTimer::timeout, this, [this, poll, file] {
        if (!isSettled()) return;
        poll->stop();
        // A moment for the last layout and paint. Work may start in that moment (a reload after
        // a late summary refreshes the search): then the picture waits for it to settle again.
        QTimer::singleShot(500, this, [this, poll, file] {
            if (!isSettled()) {
                poll->start();
                return;
            }
            poll->deleteLater();
            const bool written = mainWindow().grab().save(QString::fromStdString(file.string()), "PNG");
            QCoreApplication::exit(written ? 0 : 1);
        });
    });
    poll->start();
}

// ---- QuittingNotice

namespace {

QPointer<QuittingNotice>& theQuittingNotice() {
    static QPointer<QuittingNotice> notice;
    return notice;
}

std::atomic<int> quittingNoticesDue{0};

}  // namespace

QuittingNotice::QuittingNotice(QWidget* parent) : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("quittingNotice"));
    setWindowTitle(QStringLiteral("Quitting Cobaltmere"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(10);
    auto* title = new QLabel(QStringLiteral("Quitting Cobaltmere"), this);
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    column->addWidget(title);
    auto* sentence = new QLabel(QStringLiteral("Cobaltmere is finishing its work and saving your last changes. It "
                                               "closes by itself when it is done."),
                                this);
    sentence->setObjectName(QStringLiteral("quittingNoticeText"));
    sentence->setTextFormat(Qt::PlainText);
    sentence->setWordWrap(true);
    sentence->setMinimumWidth(340);
    column->addWidget(sentence);
    auto* progress = new QProgressBar(this);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedHeight(8);
    column->addWidget(progress);
}

void QuittingNotice::showAfter(std::chrono::milliseconds after) {
    ++quittingNoticesDue;
    QTimer::singleShot(after, QCoreApplication::instance(), [] {
        // However this ends, the moment has come.
        struct Due {
            ~Due() { --quittingNoticesDue; }
        } due;
        if (theQuittingNotice()) return;
        // A quit question that stopped a move says so already, where the owner is looking.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            const auto* question = qobject_cast<QuitQuestion*>(window);
            if (question != nullptr && question->isStopping() && question->isVisible()) return;
        }
        auto* notice = new QuittingNotice;
        notice->adjustSize();
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            notice->move(screen->availableGeometry().center() - notice->rect().center());
        }
        notice->show();
        notice->raise();
        theQuittingNotice() = notice;
    });
}

QuittingNotice* QuittingNotice::shown() { return theQuittingNotice().data(); }

bool QuittingNotice::isDue() { return quittingNoticesDue.load() > 0; }

void QuittingNotice::closeEvent(QCloseEvent* event) { event->ignore(); }

// ---- QuitQuestion

QuitQuestion::QuitQuestion(StorageOperationsModel& storage, std::function<void()> quit,
                           std::chrono::milliseconds stopLimit, QWidget* parent)
    : QDialog(parent), storage_(&storage), quit_(std::move(quit)), stopLimit_(stopLimit) {
    setObjectName(QStringLiteral("quitQuestion"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Quit while the archive is being moved?"));
    // Laid out as the platform's message boxes are: the warning sign, the question in bold, the
    // sentence under it, the buttons at the bottom right.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 20, 20, 16);
    row->setSpacing(16);
    auto* icon = new QLabel(this);
    const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(side, side));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    text_ = new QLabel(QStringLiteral("Quit while the archive is being moved?"), this);
    text_->setTextFormat(Qt::PlainText);
    QFont bold = text_->font();
    bold.setWeight(QFont::DemiBold);
    text_->setFont(bold);
    column->addWidget(text_);
    informative_ = new QLabel(QStringLiteral("Cobaltmere is copying the archive to its new place. If you quit now, "
                                             "the copy is stopped and removed, and the archive stays where it was."),
                              this);
    informative_->setTextFormat(Qt::PlainText);
    informative_->setWordWrap(true);
    informative_->setMinimumWidth(340);
    column->addWidget(informative_);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(8);
    progress_->hide();
    column->addWidget(progress_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    quitAnyway_ = new QPushButton(QStringLiteral("Quit Anyway"), this);
    quitAnyway_->setObjectName(QStringLiteral("quitAnyway"));
    quitAnyway_->setAutoDefault(false);
    keepMoving_ = new QPushButton(QStringLiteral("Keep Moving"), this);
    keepMoving_->setObjectName(QStringLiteral("keepMoving"));
    keepMoving_->setDefault(true);
    buttons->addWidget(quitAnyway_);
    buttons->addWidget(keepMoving_);
    column->addSpacing(6);
    column->addLayout(buttons);
    row->addLayout(column, 1);
    connect(quitAnyway_, &QPushButton::clicked, this, &QuitQuestion::stop);
    connect(keepMoving_, &QPushButton::clicked, this, &QDialog::reject);
    // The move has ended: copied and in use, failed, or stopped. Either way the owner asked to
    // quit, and the question can no longer keep its word.
    connect(&storage, &StorageOperationsModel::ended, this, &QuitQuestion::quitNow);
}

QString QuitQuestion::text() const { return text_->text(); }

QString QuitQuestion::informativeText() const { return informative_->text(); }

void QuitQuestion::stop() {
    if (stopping_) return;
    if (storage_ == nullptr || !storage_->isMoving()) {
        quitNow();
        return;
    }
    // The copy is undone on its worker; the question says so until the program ends, which it
    // does once the move has ended, or, should the stop take too long, at the limit, leaving the
    // rest to the orderly exit's own limits.
    stopping_ = true;
    setWindowTitle(QStringLiteral("Quitting Cobaltmere"));
    text_->setText(QStringLiteral("Quitting Cobaltmere"));
    informative_->setText(StorageOperationsModel::stoppingLabel());
    quitAnyway_->hide();
    keepMoving_->hide();
    progress_->show();
    QTimer::singleShot(stopLimit_, this, &QuitQuestion::quitNow);
    storage_->cancelMove();
}

void QuitQuestion::quitNow() {
    if (quitting_) return;
    quitting_ = true;
    if (quit_) quit_();
}

void QuitQuestion::reject() {
    if (stopping_) return;
    QDialog::reject();
}

void QuitQuestion::closeEvent(QCloseEvent* event) {
    if (stopping_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void QuitQuestion::closeAllWindowsButAStoppingOne() {
    const auto stoppingQuestion = [](QWidget* widget) {
        const auto* question = qobject_cast<QuitQuestion*>(widget);
        return question != nullptr && question->isStopping() && question->isVisible();
    };
    const QWidgetList windows = QApplication::topLevelWidgets();
    if (std::none_of(windows.begin(), windows.end(), stoppingQuestion)) {
        QApplication::closeAllWindows();
        return;
    }
    for (QWidget* window : windows) {
        if (window->isVisible() && !stoppingQuestion(window)) window->close();
    }
}

}  // namespace cobaltmere::app
