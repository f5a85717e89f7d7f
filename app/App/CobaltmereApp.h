#pragma once

#include "App/ApplicationWindow.h"
#include "App/LaunchWarmup.h"
#include "App/SnapshotStage.h"

#include <QDialog>
#include <QObject>
#include <QMessageBox>
#include <QPointer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>


class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace cobaltmere::app {

class AppDelegate;
class ArchiveFigures;
class CommandRouter;
class MainWindow;
class NavigationModel;
class SettingsStore;
class StorageOperationsModel;

// The question Quit and closing the last window ask while the archive is being moved. Keep
// Moving goes on. Quit Anyway stops the move and removes its copy: the question then stays where
// the owner is looking and says so, without buttons, until the program ends, and the program
// quits once the move has ended (or the stop has taken `stopLimit`). A move that ends while the
// question waits for an answer leaves nothing to stop: the question goes and the program quits,
// as the owner asked, rather than promise what can no longer happen. A dialog of its own, not a
// message box, which would close on any of its buttons. GUI thread only.
class QuitQuestion final : public QDialog {
    Q_OBJECT
public:
    // `quit` ends the program.
    QuitQuestion(StorageOperationsModel& storage, std::function<void()> quit, std::chrono::milliseconds stopLimit,
                 QWidget* parent = nullptr);

    QPushButton* quitAnywayButton() const { return quitAnyway_; }
    QPushButton* keepMovingButton() const { return keepMoving_; }
    QString text() const;
    QString informativeText() const;
    // Quit Anyway was pressed: the move is being stopped.
    bool isStopping() const { return stopping_; }

    // Closes every window for the program's end, except a question that says the move is being
    // stopped: it stays on screen until the process has gone.
    static void closeAllWindowsButAStoppingOne();

public slots:
    // Once stopping, neither Escape nor the window's close button closes the question.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void stop();
    void quitNow();

    QPointer<StorageOperationsModel> storage_;
    std::function<void()> quit_;
    std::chrono::milliseconds stopLimit_;
    QLabel* text_;
    QLabel* informative_;
    QProgressBar* progress_;
    QPushButton* quitAnyway_;
    QPushButton* keepMoving_;
    bool stopping_ = false;
    bool quitting_ = false;
};

// "Quitting Cobaltmere", in a window of its own, for an end that takes longer than a moment
// (a move to stop, decisions to write, background work to finish, a disk that does not answer):
// without it the program would look gone while it still runs. No buttons; it cannot be closed,
// and it stays until the process has ended. GUI thread only.
class QuittingNotice final : public QWidget {
    Q_OBJECT
public:
    explicit QuittingNotice(QWidget* parent = nullptr);

    // Shows the notice once `after` has passed from now, unless a quit question already says that
    // the program is ending; it shows while the GUI thread turns its events (OrderlyExit's waits).
    // Called when the program begins to end. Nothing when a notice is on screen already.
    static void showAfter(std::chrono::milliseconds after);
    // The notice on screen, or nullptr.
    static QuittingNotice* shown();
    // A notice was asked for and its moment has not come yet. Any thread may ask.
    static bool isDue();

protected:
    void closeEvent(QCloseEvent* event) override;
};

// The application's windows: "main" (1240 by 800), "about" (fixed to its content, centred),
// "settings" (760 by 660, with toasts) and "help", each a single window opened by identifier;
// opening one that is open brings it to the front. Holds the navigation model and the command
// router beside the delegate's host and toasts, and gives each window what it needs. Windows
// are made when first opened and kept, hidden, when closed. GUI thread only.
class CobaltmereApp final : public QObject {
    Q_OBJECT
public:
    struct Options {
        // A test run: the main window is not opened at launch.
        bool isTesting = false;
        bool isUpdateChannelConfigured = false;
        std::optional<SnapshotStage::Request> stage{};
        // When the process began, for the launch log's line about the main window's first paint.
        std::optional<std::chrono::steady_clock::time_point> launchedAt{};
        // A probe launch that only measures how long the window takes: it quits once the main
        // window has painted.
        bool quitWhenPainted = false;
        // What launch() runs on a worker before it builds the main window (see
        // LaunchWarmup::beforeFirstWindow); a seam for tests.
        std::function<void()> beforeMainWindow = LaunchWarmup::warmForFirstWindow;
    };

    // `delegate` and `settings` (the application's settings store) must outlive this object.
    CobaltmereApp(AppDelegate& delegate, SettingsStore& settings, Options options, QObject* parent = nullptr);
    ~CobaltmereApp() override;

    NavigationModel& navigation() const { return *navigation_; }
    CommandRouter& router() const { return *router_; }
    ArchiveFigures& figures() const { return *figures_; }

    // Opens the main window, except in a test run: once the process's first uses of image
    // plugins and fonts have been paid on a worker (Options::beforeMainWindow), so that building
    // the window never holds the GUI thread long. Returns before the window exists.
    void launch();
    // Shows the window (made on first use), brings it to the front and activates it.
    QWidget* openWindow(ApplicationWindow window);
    // The window when it has been made; nullptr otherwise.
    QWidget* window(ApplicationWindow window) const;
    // The main window, made on first use (not shown).
    MainWindow& mainWindow();

    // Writes a PNG of the main window to `file` once it shows what the archive has settled to,
    // then quits with 0, or 1 when the file could not be written. For the screenshot test of the
    // real program in a probe launch.
    void screenshotWhenSettled(std::filesystem::path file);
    // Whether the main window shows a settled archive (never before launch() has shown it, in a
    // launch that is not a test run): failed; open with its figures read, the
    // staged state applied and the detail column idle; or needing setup with the first-run
    // window on screen and its first look at the computer answered (before that its cards
    // still read "Checking").
    bool isSettled();

    // Closes every window and ends the event loop.
    static void quitAll();
    // Quit Cobaltmere: at once, except while the archive is being moved, when it asks first
    // (Quit Anyway stops and undoes the copy, then quits; the archive stays where it was).
    void quit();
    // That question while it is shown.
    QuitQuestion* quitQuestion() const { return quitQuestion_; }
    // How long an end goes before the quitting notice says that it is under way.
    static constexpr std::chrono::milliseconds kEndingNoticeAfter{1'000};
    // The desktop's request to save (QGuiApplication::commitDataRequest), after which the session
    // may end the process or let it go on: the owner's decisions are written or kept, and a
    // running move goes on (see OrderlyExit::save).
    void commitData();
    // The program's own handler of a broken connection to the session's manager (ICE's default
    // ends the process at once): the manager gone, the program ends as it does at the session's
    // end, through the orderly exit. Once per process, after the application exists.
    static void endOrderlyWhenTheSessionIsLost();

protected:
    // Closing the last window while the archive is being moved asks the quit question first.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* make(ApplicationWindow window);
    void showMainWindow();

    AppDelegate& delegate_;
    SettingsStore& settings_;
    const Options options_;
    std::unique_ptr<NavigationModel> navigation_;
    std::unique_ptr<CommandRouter> router_;
    std::unique_ptr<ArchiveFigures> figures_;
    std::map<ApplicationWindow, QPointer<QWidget>> windows_;
    bool mainWindowShown_ = false;
    QPointer<QuitQuestion> quitQuestion_;
    // Set once the application quits for good.
    static inline bool quitting_ = false;
};

}  // namespace cobaltmere::app
