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
// Lives on the GUI thread; each property notifies only when it changes. While the owner types,
// the model only knows that something is typed (no copy per keystroke); the text is taken from
// the field once, at Unlock, and lives here only until the coordinator copies it into a
// wipeable buffer and wipes this copy.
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
    bool canUnlock() const { return (!password_.isEmpty() || typed_) && !isUnlocking_; }
    // The field holds text the model has not taken yet.
    bool hasTyped() const { return typed_; }

    // The field's text is empty or not, told at each keystroke without the text itself.
    void setTyped(bool typed);
    // The field's text at Unlock, moved in so that this model holds the only copy it wipes.
    void takePassword(QString&& password);
    void setPassword(const QString& password);
    void setRemember(bool remember);
    void setError(std::optional<std::string> error);
    void setUnlocking(bool unlocking);
    // Overwrites the typed text where this model holds it, then empties it; nothing is typed then.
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
    bool typed_ = false;
    bool remember_;
    std::optional<std::string> error_;
    bool isUnlocking_ = false;
    const bool hasSavedPassword_;
};

}  // namespace cobaltmere::app
