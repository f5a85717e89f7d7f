#pragma once

#include <QVariantAnimation>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace cobaltmere::app {

class ArchiveHost;
class BackupWatcher;
class NavigationModel;

// The strip at the top of a window that says, one row at a time, what the import side is doing
// or needs: an import running, a failure, a notice, an interrupted import to resume, lost access
// to the backups, a newer backup. Each row carries the buttons that settle it. It owns nothing:
// it reads the host's coordinator and watcher and calls them back. It takes no room when it
// shows nothing. A row that comes or goes while the banner is on screen slides in from the top
// edge and fades, in 0.2 seconds, and each new stage of a running import fades in, unless the
// desktop asks for reduced motion; then everything changes at once. GUI thread only; host and navigation must outlive it.
class ImportBanner final : public QWidget {
    Q_OBJECT
public:
    enum class Row { none, running, failed, notice, resume, accessRevoked, newerBackup };

    // What decides the row.
    struct Facts {
        bool hasProgress = false;
        bool hasFailure = false;
        bool hasNotice = false;
        // The newest run, when there is one.
        std::optional<std::int64_t> lastRunID;
        std::string lastRunStatus;
        std::optional<std::int64_t> dismissedResume;
        bool needsOnboarding = false;
        bool accessRevoked = false;
        bool hasNewerBackup = false;
    };
    // The first row whose condition holds, in the order of Row; in the first run only the first
    // three can show.
    static Row rowFor(const Facts& facts);

    ImportBanner(ArchiveHost& host, NavigationModel& navigation, QWidget* parent = nullptr);

    Row row() const { return row_; }
    // The texts shown now (title first), for tests and assistive descriptions.
    QString shownTitle() const;
    QString shownDetail() const;

    // Whether motion is reduced: the desktop's setting (or a style that animates nothing) unless
    // a test overrides it.
    void setReduceMotion(std::optional<bool> reduceMotion) { reduceMotionOverride_ = reduceMotion; }
    bool reduceMotion() const;
    // A row is sliding in or out now.
    bool isAnimating() const { return transition_.state() == QAbstractAnimation::Running; }
    // The row's own widget (the one leaving while a row goes), for tests.
    QWidget* rowWidget() const { return leaving_ ? leaving_ : content_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Facts facts() const;
    void follow();
    void rebuild();
    void updateRunning();
    void resume();
    QPushButton* button(const QString& text, const char* name, bool prominent);
    QPushButton* dismissButton();
    void addTexts(const QString& title, const QString& detail, bool selectableDetail);
    // Height of the row shown (or leaving) at `width` when it has fully entered, divider included.
    int settledHeight(const QWidget* row, int width) const;
    // Height at `width` (zero or less: by the size hints) at this point of the transition.
    int shownHeight(int width) const;
    void placeRow();
    void transitionTo(double presence);
    void transitionEnded();
    // Brings the running row's new stage phrase in with a fade.
    void fadeInStage(const QString& previous);

    ArchiveHost& host_;
    NavigationModel& navigation_;
    BackupWatcher* watcher_;
    std::optional<std::int64_t> dismissedResume_;
    Row row_ = Row::none;
    // The row whose widget is built; a change of it is what slides.
    Row builtRow_ = Row::none;
    QWidget* leaving_ = nullptr;
    // How far the row has come in: 0 out of sight above the top edge, 1 in place.
    double presence_ = 1;
    // The banner's height when the row began to come in (the previous row's, or 0).
    int fromHeight_ = 0;
    QVariantAnimation transition_;
    std::optional<bool> reduceMotionOverride_;
    // The stage the running row shows (as its number), none before the row shows one.
    std::optional<int> shownStage_;
    QString builtKey_;
    QWidget* content_ = nullptr;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* percent_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace cobaltmere::app
