#pragma once

#include "Views/Conversations/RenameContactModel.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace cobaltmere::app {

class ArchiveHost;
class ConversationAvatar;
class ToastCenter;

// The sheet that renames one address for the whole archive, or takes the owner's name away
// again: avatar and title, the name field, the address book's name, an explanation, the error
// of a failed read or save, and Use Contacts Name / Show Number, Cancel and Rename. A
// window-modal dialog over its parent window; it loads the name sources when shown and closes
// with a toast after a successful save, or at once while the archive is being moved, with a toast
// that says the name is saved when the move ends. GUI thread only; host and toasts must outlive
// it.
class RenameContactSheet final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;

    // Takes ownership of `model`.
    RenameContactSheet(RenameContactModel* model, ArchiveHost& host, ToastCenter& toasts, QWidget* parent = nullptr);

    RenameContactModel& model() const { return *model_; }
    QLineEdit* nameField() const { return nameField_; }
    QPushButton* renameButton() const { return renameButton_; }
    QPushButton* removeButton() const { return removeButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* addressLabel() const { return address_; }
    QLabel* contactsLabel() const { return contacts_; }
    QLabel* errorLabel() const { return error_; }
    ConversationAvatar* avatar() const { return avatar_; }

    // Saves the trimmed name (the Rename button and Return), or with none removes the owner's
    // name (the remove button).
    void save(std::optional<QString> name);

    // Ignored while a save is under way (the host ends it within its limit).
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void follow();

    RenameContactModel* model_;
    ArchiveHost& host_;
    ToastCenter& toasts_;
    ConversationAvatar* avatar_;
    QLabel* title_;
    QLabel* address_;
    QLineEdit* nameField_;
    QLabel* contacts_;
    QLabel* explanation_;
    QLabel* errorIcon_;
    QLabel* error_;
    QWidget* errorRow_;
    QPushButton* removeButton_;
    QPushButton* cancelButton_;
    QPushButton* renameButton_;
    bool loaded_ = false;
};

}  // namespace cobaltmere::app
