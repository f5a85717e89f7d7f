/*
 * Holds the state of one password request and reports each change through signals. The typed flag
 * and the password text share one signal, because both decide whether unlocking is possible.
 * Replacing a password goes through clearPassword first, so the old characters are overwritten
 * before the new ones are stored.
 */
#include "Import/PasswordSheetModel.h"

namespace cobaltmere::app {

PasswordSheetModel::PasswordSheetModel(backupkit::BackupDescriptor backup, bool remember,
                                       std::optional<std::string> error, bool hasSavedPassword, QObject* parent)
    : QObject(parent),
      id_(QUuid::createUuid()),
      backup_(std::move(backup)),
      remember_(remember),
      error_(std::move(error)),
      hasSavedPassword_(hasSavedPassword) {}

void PasswordSheetModel::setPassword(const QString& password) {
    if (password_ == password) return;
    // This also resets the typed flag. If text was held or typed, listeners hear two signals: one
    // for the emptied password, one for the new one.
    clearPassword();
    password_ = password;
    emit passwordChanged();
}

void PasswordSheetModel::setTyped(bool typed) {
    if (typed_ == typed) return;
    typed_ = typed;
    emit passwordChanged();
}

void PasswordSheetModel::takePassword(QString&& password) {
    clearPassword();
    password_ = std::move(password);
    typed_ = false;
    emit passwordChanged();
}

void PasswordSheetModel::clearPassword() {
    // With nothing held and nothing typed there is no wipe and no signal.
    if (password_.isEmpty() && !typed_) return;
    // Only the characters this model holds can be overwritten; a copy shared with the field
    // is detached first and the field empties its own.
    password_.fill(QChar(0));
    password_.clear();
    typed_ = false;
    emit passwordChanged();
}

void PasswordSheetModel::setRemember(bool remember) {
    if (remember_ == remember) return;
    remember_ = remember;
    emit rememberChanged();
}

void PasswordSheetModel::setError(std::optional<std::string> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    emit errorChanged();
}

void PasswordSheetModel::setUnlocking(bool unlocking) {
    if (isUnlocking_ == unlocking) return;
    isUnlocking_ = unlocking;
    emit isUnlockingChanged();
}

}  // namespace cobaltmere::app
