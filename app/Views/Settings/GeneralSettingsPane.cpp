/*
 * Builds a settings page with display choices and an open-at-login switch, and keeps its controls
 * in step with what is stored. Display controls write to the settings store on a user action, and
 * followSettings reads the store back into them, both at construction and when one of the three
 * keys changes. The login state is not kept in that store: it is asked of the login item through
 * the executor, and showLogin puts the answer on screen. One pending flag covers both reading and
 * changing the login item, and the switch stays disabled until the answer arrives.
 */
#include "Views/Settings/GeneralSettingsPane.h"

#include "Support/Appearance.h"
#include "Support/BackgroundRead.h"
#include "Support/ColorTokens.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace cobaltmere::app {

namespace GeneralSettings {

// These strings are what gets stored, so they must match the ones dateFormatFromRaw accepts; a
// mismatch would make a saved choice read back as relative.
std::string_view rawValue(DateFormat format) { return format == DateFormat::absolute ? "absolute" : "relative"; }

std::optional<DateFormat> dateFormatFromRaw(std::string_view raw) {
    if (raw == "relative") return DateFormat::relative;
    if (raw == "absolute") return DateFormat::absolute;
    return std::nullopt;
}

// A missing key and an unrecognised value both end as relative: a stored "iso", for instance,
// parses to nullopt and falls through value_or.
DateFormat storedDateFormat(const SettingsStore& settings) {
    const auto stored = settings.string(kDateFormatKey);
    return stored ? dateFormatFromRaw(*stored).value_or(DateFormat::relative) : DateFormat::relative;
}

QString label(DateFormat format) {
    return format == DateFormat::absolute ? QStringLiteral("Absolute (Sep 21, 2026)")
                                          : QStringLiteral("Relative (Yesterday, Monday)");
}

}  // namespace GeneralSettings

namespace {

QWidget* controlRow(const QString& title, QWidget* control) {
    return SettingsForm::labelledRow(SettingsForm::plain(title), control);
}

}  // namespace

// A null executor selects the shared pool from ReadExecutor::pool().
GeneralSettingsPane::GeneralSettingsPane(SettingsStore& settings, LoginItem loginItem, ReadExecutor* executor,
                                         QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      loginItem_(std::move(loginItem)),
      executor_(executor != nullptr ? *executor : ReadExecutor::pool()) {
    QVBoxLayout* layout = SettingsForm::scrollingBody(*this);

    SettingsForm::Section display = SettingsForm::section(QStringLiteral("Display"));
    {
        auto* segments = new QWidget;
        auto* line = new QHBoxLayout(segments);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(0);
        appearance_ = new QButtonGroup(this);
        // An exclusive group would refuse to uncheck its last checked button, but followSettings
        // must be able to leave all segments unselected. It therefore sets each button's state
        // itself.
        appearance_->setExclusive(false);
        int index = 0;
        for (const AppearanceSetting setting : allAppearanceSettings()) {
            auto* button = new QPushButton(QString::fromUtf8(label(setting).data(), static_cast<int>(label(setting).size())));
            button->setCheckable(true);
            button->setObjectName(QStringLiteral("appearance-") + QString::fromUtf8(rawValue(setting).data()));
            button->setMinimumWidth(70);
            button->setFocusPolicy(Qt::TabFocus);
            // The chosen segment in the brand colour, so it reads on both appearances. Only that
            // button carries a style sheet: the others keep following the palette, light or dark.
            appearance_->addButton(button, index++);
            line->addWidget(button);
        }
        connect(appearance_, &QButtonGroup::idClicked, this, [this](int id) {
            const auto& all = allAppearanceSettings();
            settings_.set(kAppearanceKey, std::string(rawValue(all[static_cast<std::size_t>(id)])));
            // A click has already toggled the button, so clicking the chosen segment unchecks it.
            // Reading the store back here selects it again, whether or not the write reported a
            // change.
            followSettings();
        });
        SettingsForm::addRow(display, controlRow(QStringLiteral("Appearance"), segments));
    }
    {
        dates_ = new QComboBox;
        for (const auto format : GeneralSettings::allDateFormats) {
            dates_->addItem(GeneralSettings::label(format), QString::fromUtf8(GeneralSettings::rawValue(format).data()));
        }
        // The activated signal comes from a user's choice and not from setCurrentIndex, so
        // followSettings can move the selection without writing to the store.
        connect(dates_, &QComboBox::activated, this, [this](int index) {
            settings_.set(GeneralSettings::kDateFormatKey, dates_->itemData(index).toString().toStdString());
        });
        SettingsForm::addRow(display, controlRow(QStringLiteral("Dates in the conversation list"), dates_));
    }
    {
        status_ = new SettingsForm::Switch;
        status_->setAccessibleName(QStringLiteral("Show archive status in the sidebar"));
        connect(status_, &QCheckBox::clicked, this, [this](bool on) {
            settings_.set(GeneralSettings::kShowArchiveStatusKey, on);
        });
        SettingsForm::addRow(display, controlRow(QStringLiteral("Show archive status in the sidebar"), status_));
    }
    layout->addWidget(display.widget);

    SettingsForm::Section startup = SettingsForm::section(QStringLiteral("Startup"));
    {
        auto* stack = new QWidget;
        auto* column = new QVBoxLayout(stack);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        login_ = new SettingsForm::Switch;
        login_->setAccessibleName(QStringLiteral("Open at login"));
        login_->setObjectName(QStringLiteral("openAtLogin"));
        column->addWidget(controlRow(QStringLiteral("Open at login"), login_));
        loginError_ = SettingsForm::caption(QString());
        loginError_->setObjectName(QStringLiteral("loginError"));
        QPalette palette = loginError_->palette();
        // Only this label's palette is changed, so other captions keep their usual colour.
        palette.setColor(QPalette::PlaceholderText, tokenColor(ColorToken::errorTint, palette));
        loginError_->setPalette(palette);
        loginError_->hide();
        column->addWidget(loginError_);
        // The switch moves only once the login item has answered.
        connect(login_, &QCheckBox::clicked, this, [this](bool requested) {
            const QSignalBlocker block(login_);
            // By the time clicked arrives the switch has already moved, so it is put back first.
            // Turning it on gives requested = true, the switch returns to off, and showLogin sets
            // the final position. setOpenAtLogin relies on this when it gets no answer.
            login_->setChecked(!requested);
            setOpenAtLogin(requested);
        });
        SettingsForm::addRow(startup, stack);
    }
    layout->addWidget(startup.widget);
    layout->addStretch(1);

    // Catches writes made elsewhere as well as the pane's own, so the controls do not go stale
    // while the pane exists.
    connect(&settings_, &SettingsStore::changed, this, [this](const QString& key) {
        if (key == QLatin1String(kAppearanceKey) || key == QLatin1String(GeneralSettings::kDateFormatKey) ||
            key == QLatin1String(GeneralSettings::kShowArchiveStatusKey)) {
            followSettings();
        }
    });
    followSettings();
    readLoginItem();
}

QAbstractButton* GeneralSettingsPane::appearanceButton(int index) const { return appearance_->button(index); }

// Copies the store into the display controls without writing anything. With no stored value the
// appearance is "system", the date format relative and the archive status on.
void GeneralSettingsPane::followSettings() {
    const auto stored = settings_.string(kAppearanceKey);
    const auto chosen = appearanceSettingFromRaw(stored.value_or("system"));
    const auto& all = allAppearanceSettings();
    for (std::size_t index = 0; index < all.size(); ++index) {
        QAbstractButton* button = appearance_->button(static_cast<int>(index));
        const QSignalBlocker block(button);
        // A stored value that names none of the three leaves every segment unselected.
        const bool checked = chosen && *chosen == all[index];
        button->setChecked(checked);
        // The chosen segment in the brand colour, so it reads on both appearances. Only that
        // button carries a style sheet: the others keep following the palette, light or dark.
        button->setStyleSheet(checked ? QStringLiteral("QPushButton { background-color: %1; color: white; border: 1px "
                                                       "solid %1; border-radius: 4px; padding: 3px 10px; }")
                                            .arg(tokenColor(ColorToken::mereVioletFill, false).name())
                                      : QString());
    }
    {
        const QSignalBlocker block(dates_);
        // Positions 0 and 1 rely on the combo box being filled with relative first and absolute
        // second; reordering allDateFormats means changing this line too.
        dates_->setCurrentIndex(GeneralSettings::storedDateFormat(settings_) == GeneralSettings::DateFormat::absolute ? 1 : 0);
    }
    const QSignalBlocker block(status_);
    status_->setChecked(settings_.boolean(GeneralSettings::kShowArchiveStatusKey).value_or(true));
}

// The reason is joined on between the two linuxWording calls, so only the fixed sentences are
// reworded and the error text appears as it was reported.
QString GeneralSettingsPane::loginFailure(const QString& reason) {
    return linuxWording(QStringLiteral("macOS did not accept the change (")) + reason +
           linuxWording(QStringLiteral("). You can also add Cobaltmere in System Settings, General, Login Items."));
}

void GeneralSettingsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The reading the pane began when it was made is still under way at its first showing.
    if (!loginPending_) readLoginItem();
}

// Runs at construction and again on later showings, which picks up a login item changed outside
// the pane. The lambda captures its own copy of loginItem_, so the work does not reach into the
// widget. A read that yields no value shows the switch as off, and an earlier error message is
// left in place.
void GeneralSettingsPane::readLoginItem() {
    loginPending_ = true;
    login_->setEnabled(false);
    runRead<bool>(
        this, [item = loginItem_] { return item.isEnabled(); },
        [this](ReadResult<bool> result) { showLogin(result.value.value_or(false), std::nullopt, false); }, executor_);
}

void GeneralSettingsPane::setOpenAtLogin(bool enabled) {
    // A second request during a pending read or change is dropped, not queued.
    if (loginPending_) return;
    loginPending_ = true;
    login_->setEnabled(false);
    struct Answer {
        bool enabled = false;
        std::optional<QString> error;
    };
    runRead<Answer>(
        this,
        [item = loginItem_, enabled] {
            Answer answer;
            try {
                item.setEnabled(enabled);
            } catch (const std::exception& failure) {
                answer.error = QString::fromStdString(failure.what());
            }
            // The state is read back even after setEnabled throws, so the switch shows what is
            // really in force. If turning it on fails with "denied" and the item is still off, the
            // answer is off plus that text.
            answer.enabled = item.isEnabled();
            return answer;
        },
        [this](ReadResult<Answer> result) {
            if (!result.value) {
                // Without an answer the real state is unknown, so the switch keeps the position it
                // had before the click.
                showLogin(login_->isChecked(), readErrorText(result.error).c_str(), true);
                return;
            }
            showLogin(result.value->enabled, result.value->error, true);
        },
        executor_);
}

// Ends both kinds of login request, clearing the pending flag and enabling the switch again. With
// touchError false the message is left alone; with it true, an error is shown and an empty one
// clears and hides the label.
void GeneralSettingsPane::showLogin(bool enabled, std::optional<QString> error, bool touchError) {
    loginPending_ = false;
    {
        const QSignalBlocker block(login_);
        login_->setChecked(enabled);
    }
    login_->setEnabled(true);
    if (!touchError) return;
    loginError_->setText(error ? loginFailure(*error) : QString());
    loginError_->setVisible(error.has_value());
}

}  // namespace cobaltmere::app
