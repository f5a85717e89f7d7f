#pragma once

#include "Archive/Reader/ReaderModels.h"
#include "Views/Settings/SettingsForm.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace cobaltmere::app {

class ArchiveHost;
class ImportCoordinator;
class LiveCaptureModel;
class SettingsStore;

// The Sources pane of Settings: live capture of the Mac's Messages (its switch, state, last pass,
// today's count, pause and an immediate pass) and iPhone backups (the last one imported, an
// import, and the way to the Import pane). Reads everything from the models as they change.
class SourcesSettingsPane final : public QWidget {
    Q_OBJECT
public:
    // `live` may be null (no capture in this launch); `host` gives the archive's figures.
    SourcesSettingsPane(LiveCaptureModel* live, ImportCoordinator& imports, ArchiveHost* host, SettingsStore& settings,
                        QWidget* parent = nullptr);

    // "Not yet" without a date, "Just now" under 60 seconds before `now` (a later date too), else
    // the date relative to now in full words ("5 minutes ago").
    static QString lastUpdate(std::optional<archive::ArchiveDate> date, archive::ArchiveDate now);
    static QString lastUpdate(std::optional<archive::ArchiveDate> date);
    // "1 message", "1234 messages"; "1 attachment", "2 attachments".
    static QString messagesText(std::int64_t count);
    static QString attachmentsText(std::int64_t count);

    QCheckBox* captureSwitch() const { return capture_; }
    QLabel* statusText() const { return statusText_; }
    QLabel* lastUpdateText() const { return lastUpdate_; }
    QLabel* capturedText() const { return captured_; }
    QWidget* notDownloadedRow() const { return notDownloadedRow_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* updateButton() const { return update_; }
    QPushButton* importButton() const { return import_; }
    QPushButton* optionsButton() const { return options_; }
    QLabel* lastBackupText() const { return lastBackup_; }

protected:
    // Coming on screen reads the capture state again (it changes outside the program: the
    // Messages folder, a pass by the timer).
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    QPointer<LiveCaptureModel> live_;
    ImportCoordinator& imports_;
    QPointer<ArchiveHost> host_;
    SettingsStore& settings_;
    SettingsForm::Switch* capture_ = nullptr;
    SettingsForm::SymbolLabel* statusSymbol_ = nullptr;
    QLabel* statusText_ = nullptr;
    QLabel* lastUpdate_ = nullptr;
    QLabel* captured_ = nullptr;
    QWidget* notDownloadedRow_ = nullptr;
    QLabel* notDownloaded_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* update_ = nullptr;
    QPushButton* import_ = nullptr;
    QPushButton* options_ = nullptr;
    QLabel* lastBackup_ = nullptr;
};

}  // namespace cobaltmere::app
