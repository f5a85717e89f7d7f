#pragma once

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
// shows nothing. GUI thread only; host and navigation must outlive it.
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

protected:
    void paintEvent(QPaintEvent* event) override;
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

    ArchiveHost& host_;
    NavigationModel& navigation_;
    BackupWatcher* watcher_;
    std::optional<std::int64_t> dismissedResume_;
    Row row_ = Row::none;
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
