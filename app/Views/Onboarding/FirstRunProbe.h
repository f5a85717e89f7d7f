#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QFileDialog;
class QTimer;
class QWidget;

namespace cobaltmere::app {

class ArchiveHost;
class MainWindow;
class OnboardingModel;
class ToastCenter;

// For the end-to-end test of the first run with the real program on a virtual display; only a
// probe launch honours it. It goes the road a new owner goes, through the window's own buttons
// (QAbstractButton::click, queued so that a modal chooser runs in its own loop as it would for
// a person), and keeps a picture of each step in `folder`:
//
// With answers (a text file, one answer a line, each given to the next folder chooser or
// password sheet that asks, in that order): Change… and the first answer, Choose Backup Folder…
// and the second, Import Backup… and the password, then the main window. A chooser's answer is
// typed into the real folder dialog, which is then accepted; the password is typed into the
// sheet's field key by key and Unlock is clicked.
//
// Without answers it clicks nothing: it waits for the main window to show the archive (a
// relaunch, or a capture that starts by itself), taking a picture of the first-run window when
// it shows.
//
// At the end it writes "facts.json" (what it saw: whether the first-run window showed, and
// whether it showed a capture under way, the
// archive folder, the conversations counted in the sidebar, the toasts, the banner while
// importing) and quits with 0; when a step does not come within its time, it writes the step's
// name into the facts and quits with 1.
class FirstRunProbe final : public QObject {
    Q_OBJECT
public:
    FirstRunProbe(ArchiveHost& host, ToastCenter& toasts, MainWindow& window, std::filesystem::path folder,
                  QStringList answers, QObject* parent = nullptr);

    // Reads the answers file (an empty list when there is none or it cannot be read).
    static QStringList readAnswers(const std::filesystem::path& file);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Stage {
        const char* name;
        std::function<bool()> ready;
        std::function<void()> act;
    };
    void tick();
    void followContent();
    // The first-run window showing a capture under way, once.
    void pictureCapturing();
    void finish(bool succeeded, const char* failedStage = nullptr);
    bool firstRunHasLooked() const;
    bool browserShowsTheArchive() const;
    QFileDialog* shownFolderDialog() const;
    QWidget* shownPasswordSheet() const;
    void answerFolderDialog(QFileDialog& dialog);
    void answerPasswordSheet();
    QString nextAnswer();
    void saveWindow(const char* name);
    void saveScreen(const char* name);

    ArchiveHost& host_;
    ToastCenter& toasts_;
    MainWindow& window_;
    const std::filesystem::path folder_;
    QStringList answers_;
    // Given answers, it goes the main road; without, it only watches.
    const bool drives_;
    std::vector<Stage> stages_;
    std::size_t stage_ = 0;
    // When the current stage's condition first held; it must hold a moment (for the paint)
    // before the stage acts.
    std::optional<std::chrono::steady_clock::time_point> heldSince_;
    std::chrono::steady_clock::time_point stageStarted_;
    QTimer* poll_;
    bool sawFirstRun_ = false;
    bool sawCapturing_ = false;
    QPointer<OnboardingModel> watchedModel_;
    QPointer<QObject> watchedView_;
    bool firstRunPictured_ = false;
    bool importPictured_ = false;
    QStringList toastTexts_;
    QString bannerWhileImporting_;
    // The archive folder chooser's title and message.
    QString archiveChooser_;
    QString archiveCardPath_;
    QString backupCardStatus_;
    bool failedToSave_ = false;
};

}  // namespace cobaltmere::app
