#pragma once

#include "App/LoginItem.h"
#include "Views/Settings/SettingsForm.h"

#include <QWidget>

#include <array>
#include <optional>
#include <string_view>

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QLabel;

namespace cobaltmere::app {

class ReadExecutor;
class SettingsStore;

namespace GeneralSettings {

// How the conversation list writes its dates, stored under "general.dateFormat".
enum class DateFormat { relative, absolute };
inline constexpr const char* kDateFormatKey = "general.dateFormat";
inline constexpr const char* kShowArchiveStatusKey = "general.showArchiveStatus";
inline constexpr std::array allDateFormats{DateFormat::relative, DateFormat::absolute};
// "relative", "absolute".
std::string_view rawValue(DateFormat format);
// Exactly one of the raw values (case-sensitive); none for any other text.
std::optional<DateFormat> dateFormatFromRaw(std::string_view raw);
// The stored choice; one that names no case reads as relative.
DateFormat storedDateFormat(const SettingsStore& settings);
// "Relative (Yesterday, Monday)", "Absolute (Sep 21, 2026)".
QString label(DateFormat format);

}  // namespace GeneralSettings

// The General pane of Settings: appearance, the conversation list's dates, the archive status
// under the sidebar, and opening at login. The three display choices are written the moment a
// control changes; opening at login is read from and written to the login item, off the GUI
// thread, and the switch shows what was read back.
class GeneralSettingsPane final : public QWidget {
    Q_OBJECT
public:
    GeneralSettingsPane(SettingsStore& settings, LoginItem loginItem, ReadExecutor* executor = nullptr,
                        QWidget* parent = nullptr);

    QAbstractButton* appearanceButton(int index) const;
    QComboBox* datePicker() const { return dates_; }
    QCheckBox* statusSwitch() const { return status_; }
    QCheckBox* loginSwitch() const { return login_; }
    QLabel* loginError() const { return loginError_; }
    // The login item's state and change are being read or made.
    bool isLoginPending() const { return loginPending_; }

    // Asks for the login item on or off, then shows what the item reads back.
    void setOpenAtLogin(bool enabled);
    // The sentence shown under the switch when the change failed.
    static QString loginFailure(const QString& reason);

protected:
    // Every time the pane comes on screen the login item is read again: it may have been
    // changed outside the program (the desktop's startup settings, a file removed).
    void showEvent(QShowEvent* event) override;

private:
    void followSettings();
    void readLoginItem();
    void showLogin(bool enabled, std::optional<QString> error, bool touchError);

    SettingsStore& settings_;
    const LoginItem loginItem_;
    ReadExecutor& executor_;
    QButtonGroup* appearance_ = nullptr;
    QComboBox* dates_ = nullptr;
    SettingsForm::Switch* status_ = nullptr;
    SettingsForm::Switch* login_ = nullptr;
    QLabel* loginError_ = nullptr;
    bool loginPending_ = false;
};

}  // namespace cobaltmere::app
