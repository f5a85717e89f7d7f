#pragma once

#include "BackupKit/BackupDescriptor.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>
#include <string>

namespace cobaltmere::app {

// The state of one password request for an encrypted backup: what the owner typed, whether to
// keep it in the keychain, the message shown with the field and whether a try is under way.
// Lives on the GUI thread; each property notifies only when it changes. The typed text lives
// here only until the coordinator copies it into a wipeable buffer and empties the field.
class PasswordSheetModel final : public QObject {
    Q_OBJECT
public:
    PasswordSheetModel(backupkit::BackupDescriptor backup, bool remember, std::optional<std::string> error,
                       bool hasSavedPassword, QObject* parent = nullptr);

    // New for every model: the sheet's identity.
    const QUuid& id() const { return id_; }
    const backupkit::BackupDescriptor& backup() const { return backup_; }
    const QString& password() const { return password_; }
    bool remember() const { return remember_; }
    const std::optional<std::string>& error() const { return error_; }
    bool isUnlocking() const { return isUnlocking_; }
    // The keychain holds a password for this device that did not work.
    bool hasSavedPassword() const { return hasSavedPassword_; }
    // Something is typed (a single space counts; nothing is trimmed) and no try is under way.
    bool canUnlock() const { return !password_.isEmpty() && !isUnlocking_; }

    void setPassword(const QString& password);
    void setRemember(bool remember);
    void setError(std::optional<std::string> error);
    void setUnlocking(bool unlocking);
    // Overwrites the typed text where this model holds it, then empties it.
    void clearPassword();

signals:
    void passwordChanged();
    void rememberChanged();
    void errorChanged();
    void isUnlockingChanged();

private:
    const QUuid id_;
    const backupkit::BackupDescriptor backup_;
    QString password_;
    bool remember_;
    std::optional<std::string> error_;
    bool isUnlocking_ = false;
    const bool hasSavedPassword_;
};

}  // namespace cobaltmere::app
