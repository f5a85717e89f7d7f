#pragma once

#include "BackupKit/BackupDescriptor.h"
#include "Import/PasswordSheetModel.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStandardItemModel;

namespace cobaltmere::app {

class ActivitySpinner;

// The sheet that asks for an encrypted backup's password: the field, the error of the last
// try, Remember in Keychain, Cancel and Unlock. A window-modal dialog bound to one
// PasswordSheetModel (a new model needs a new sheet). It keeps no copy of the password: the
// field and the model hold the same text, and when the coordinator empties the model the field
// is emptied at once. While a try is under way nothing can be changed and the sheet refuses to
// close, Escape included. GUI thread only; the model must outlive the sheet.
class PasswordSheet final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 460;

    PasswordSheet(std::shared_ptr<PasswordSheetModel> model, std::function<void()> onUnlock,
                  std::function<void()> onCancel, QWidget* parent = nullptr);

    PasswordSheetModel& model() const { return *model_; }
    QLineEdit* passwordField() const { return field_; }
    QCheckBox* rememberBox() const { return remember_; }
    QLabel* rememberDetail() const { return rememberDetail_; }
    QLabel* errorLabel() const { return error_; }
    QLabel* promptLabel() const { return prompt_; }
    QPushButton* unlockButton() const { return unlock_; }
    QPushButton* cancelButton() const { return cancel_; }
    ActivitySpinner* spinner() const { return spinner_; }

    // Closing by any route other than the buttons (Escape, the window's close) cancels, except
    // while unlocking, when it is refused.
    void reject() override;
    // Closes whatever the model says: the coordinator has moved on to another sheet or none.
    void dismiss();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void follow();
    void paintSymbols();

    std::shared_ptr<PasswordSheetModel> model_;
    std::function<void()> onUnlock_;
    std::function<void()> onCancel_;
    QLabel* symbol_;
    QLabel* prompt_;
    QLineEdit* field_;
    QWidget* errorRow_;
    QLabel* errorIcon_;
    QLabel* error_;
    QCheckBox* remember_;
    QLabel* rememberDetail_;
    QLabel* assuranceIcon_;
    ActivitySpinner* spinner_;
    QPushButton* cancel_;
    QPushButton* unlock_;
    bool dismissing_ = false;
};

// The sheet that offers several backups and hands back the chosen one: a list of backups
// (device, iOS version and date, a lock for encrypted ones) with the first selected, Cancel and
// Import. It starts nothing itself and does not close itself; the coordinator closes it.
// Window-modal. GUI thread only.
class BackupPickerSheet final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 480;

    BackupPickerSheet(std::vector<backupkit::BackupDescriptor> backups,
                      std::function<void(const backupkit::BackupDescriptor&)> onImport, std::function<void()> onCancel,
                      QWidget* parent = nullptr);

    const std::vector<backupkit::BackupDescriptor>& backups() const { return backups_; }
    QListView* list() const { return list_; }
    QPushButton* importButton() const { return import_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The udid of the selected backup, or empty.
    QString selection() const;
    // Imports the selected backup, if any, while importing is allowed.
    void importSelected();
    // While another import runs, Import waits for it: disabled, with its reason as the tooltip.
    void setImportAllowed(bool allowed);

    void reject() override;
    void dismiss();

protected:
    void changeEvent(QEvent* event) override;

private:
    std::vector<backupkit::BackupDescriptor> backups_;
    std::function<void(const backupkit::BackupDescriptor&)> onImport_;
    std::function<void()> onCancel_;
    QStandardItemModel* model_;
    QListView* list_;
    QPushButton* cancel_;
    QPushButton* import_;
    bool dismissing_ = false;
    bool importAllowed_ = true;
};

}  // namespace cobaltmere::app
