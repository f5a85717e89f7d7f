#pragma once

#include "Views/Onboarding/ArchiveFolderChoice.h"
#include "Views/Onboarding/OnboardingModel.h"
#include "Views/Onboarding/OnboardingSteps.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace cobaltmere::app {

class ActivitySpinner;
class ArchiveHost;
class LiveCaptureModel;
class MiddleElidedLabel;
class OnboardingStepCard;
class SettingsStore;
class ToastCenter;
class ToneLabel;

// What the first-run window asks of the rest of the application. Each may be left empty: the
// window then disables (or hides) what needs it, except pickArchiveFolder and startArchiving,
// which have working defaults.
struct FirstRunActions {
    // The chooser of the archive folder, run modally; none when cancelled. Default: a folder
    // dialog with the window's title and message.
    std::function<std::optional<std::filesystem::path>(QWidget* parent)> pickArchiveFolder;
    // The import side's "Choose Backup Folder…" flow, without importing; `done` runs when it has
    // ended (chosen or cancelled), and the window then probes again.
    std::function<void(std::function<void()> done)> chooseBackupFolder;
    // Whether chooseBackupFolder may run now (none: whenever it is given).
    std::function<bool()> canChooseBackupFolder;
    // Begins importing the newest backup (the import command).
    std::function<void()> importBackup;
    // Whether importBackup may run now.
    std::function<bool()> canImportBackup;
    // Turns live capture on (clearing a pause) and runs a pass now. Default: through the host's
    // live capture model.
    std::function<void()> startArchiving;
    // The import banner placed above the content; none leaves the place empty.
    std::function<QWidget*(QWidget* parent)> makeBanner;
};

// The content the main window shows while the archive host needs setup: a welcome, three step
// cards (where the archive lives, this computer's Messages, an optional iPhone backup), a
// footnote and one start button. It reads every state from its model, the import coordinator
// and live capture, and acts only through them, the host, the settings and `actions`. Without a
// model it makes one (OnboardingModel::live) when first shown; it monitors while shown. GUI
// thread only; everything given must outlive the view.
class OnboardingView final : public QWidget {
    Q_OBJECT
public:
    // The desktop's folder dialog for the archive's folder, opened at home; none when cancelled.
    static std::optional<std::filesystem::path> pickWithDialog(QWidget* parent);
    OnboardingView(ArchiveHost& host, SettingsStore& settings, ToastCenter& toasts, FirstRunActions actions,
                   std::unique_ptr<OnboardingModel> model = nullptr, QWidget* parent = nullptr);
    ~OnboardingView() override;

    OnboardingModel* model() const { return model_.get(); }
    OnboardingStepCard* archiveCard() const { return archiveCard_; }
    OnboardingStepCard* messagesCard() const { return messagesCard_; }
    OnboardingStepCard* backupCard() const { return backupCard_; }
    QPushButton* startButton() const { return startButton_; }
    MiddleElidedLabel* archivePath() const { return archivePath_; }
    QPushButton* changeButton() const { return changeButton_; }
    QPushButton* importButton() const { return importButton_; }
    QPushButton* chooseBackupButton() const { return chooseBackupButton_; }
    QString footnote() const;

    // "Change…": choose the archive folder.
    void chooseArchiveFolder();
    // Brings every part up to date with the model and live capture (also done on every change).
    void follow();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    void attachModel();
    void messagesMayHaveChanged();
    std::optional<OnboardingSteps::LiveState> liveState() const;
    LiveCaptureModel* liveModel() const;

    ArchiveHost& host_;
    SettingsStore& settings_;
    ToastCenter& toasts_;
    FirstRunActions actions_;
    std::unique_ptr<OnboardingModel> model_;
    // The Messages step last seen, to notice it turning readable (none before the first).
    std::optional<OnboardingModel::MessagesStep> lastMessages_;
    // A folder chosen with Change… is being looked at on a worker.
    bool lookingAtFolder_ = false;

    QScrollArea* scroll_ = nullptr;
    QWidget* stack_ = nullptr;
    OnboardingStepCard* archiveCard_ = nullptr;
    OnboardingStepCard* messagesCard_ = nullptr;
    OnboardingStepCard* backupCard_ = nullptr;
    MiddleElidedLabel* archivePath_ = nullptr;
    ToneLabel* archiveText_ = nullptr;
    QPushButton* changeButton_ = nullptr;
    ActivitySpinner* captureSpinner_ = nullptr;
    ToneLabel* messagesText_ = nullptr;
    ToneLabel* messagesReason_ = nullptr;
    QWidget* accessActions_ = nullptr;
    ToneLabel* backupText_ = nullptr;
    QPushButton* importButton_ = nullptr;
    QPushButton* chooseBackupButton_ = nullptr;
    ToneLabel* footnote_ = nullptr;
    QPushButton* startButton_ = nullptr;
};

}  // namespace cobaltmere::app
