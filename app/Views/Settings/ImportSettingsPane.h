#pragma once

#include "Import/BackupPasswordKeychain.h"
#include "Views/Settings/SettingsForm.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

class QButtonGroup;
class QPushButton;
class QRadioButton;

namespace cobaltmere::app {

class BackupWatcher;
class FolderChooser;
class ImportCoordinator;
class MiddleElidedLabel;
class ReadExecutor;
class ToastCenter;

// The Import pane of Settings: where backups are read from, watching for new ones and importing
// them automatically, the backup passwords kept in the keyring, and keeping decrypted staging
// files. The keyring is read and changed on a worker; everything else here.
class ImportSettingsPane final : public QWidget {
    Q_OBJECT
public:
    // `watcher` may be null (nothing then watches). `keyring` runs the keyring's calls (a serial
    // executor of the waiting pool when null).
    ImportSettingsPane(ImportCoordinator& imports, BackupWatcher* watcher, ToastCenter& toasts, FolderChooser& chooser,
                       ReadExecutor* keyring = nullptr, QWidget* parent = nullptr);
    ~ImportSettingsPane() override;

    // The picker's setter: "finder" or "custom".
    void setSource(const QString& value);
    // "Change…".
    void changeFolder();
    // The confirmed removal of every saved password.
    void removeSavedPasswords();

    QRadioButton* sourceButton(int index) const;
    MiddleElidedLabel* folderLabel() const { return folder_; }
    QCheckBox* watchSwitch() const { return watch_; }
    QCheckBox* autoImportSwitch() const { return autoImport_; }
    QCheckBox* keepStagingSwitch() const { return keepStaging_; }
    QWidget* stagingWarning() const { return warning_; }
    QPushButton* removeButton() const { return remove_; }
    const std::vector<BackupPasswordKeychain::SavedItem>& saved() const { return saved_; }
    bool isLoadingSaved() const { return loading_ > 0; }
    QMessageBox* confirmation() const { return confirmation_; }
    static QMessageBox* makeConfirmation(QWidget* parent);

protected:
    // Coming on screen reads the saved passwords and the backup folder again: either may have
    // changed outside the program.
    void showEvent(QShowEvent* event) override;

private:
    void followSettings();
    // The backup folder, resolved on a worker (a folder on a hung network mount would freeze
    // the window); only the newest reading applies.
    void readFolder();
    void followSaved();
    void loadSaved();
    void switchesChanged();

    ImportCoordinator& imports_;
    QPointer<BackupWatcher> watcher_;
    ToastCenter& toasts_;
    FolderChooser& chooser_;
    std::unique_ptr<ReadExecutor> ownKeyring_;
    ReadExecutor& keyring_;
    QButtonGroup* source_ = nullptr;
    MiddleElidedLabel* folder_ = nullptr;
    SettingsForm::Switch* watch_ = nullptr;
    SettingsForm::Switch* autoImport_ = nullptr;
    SettingsForm::Switch* keepStaging_ = nullptr;
    QWidget* warning_ = nullptr;
    SettingsForm::Section passwords_;
    QPushButton* remove_ = nullptr;
    std::vector<BackupPasswordKeychain::SavedItem> saved_;
    int loading_ = 0;
    std::uint64_t folderReading_ = 0;
    QPointer<QMessageBox> confirmation_;
};

}  // namespace cobaltmere::app
