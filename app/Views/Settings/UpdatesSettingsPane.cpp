/*
 * Builds the Updates page of Settings and keeps one line on it, the last check, up to date. The
 * constructor lays out every row once and settles, from the build's information table, whether the
 * switch and button can be used and which explanation is shown. The switch writes straight to the
 * store and the button asks the updater for a check. The result comes back through the store's
 * change signal rather than from the updater.
 */
#include "Views/Settings/UpdatesSettingsPane.h"

#include "Support/InfoDictionary.h"
#include "Support/SettingsStore.h"
#include "Updates/AppUpdater.h"
#include "Views/Settings/SettingsForm.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace cobaltmere::app {

// The information table is copied into the pane, while the updater and store are held by
// reference. Whether there is an update channel is worked out once here, so the controls never
// change between enabled and disabled later.
UpdatesSettingsPane::UpdatesSettingsPane(AppUpdater& updater, SettingsStore& store, const QVariantMap& info,
                                         QWidget* parent)
    : QWidget(parent), updater_(updater), store_(store), info_(info), configured_(UpdateChannel::isConfigured(info)) {
    setObjectName(QStringLiteral("updatesPane"));
    QVBoxLayout* layout = SettingsForm::scrollingBody(*this);

    SettingsForm::Section updates = SettingsForm::section(QStringLiteral("Updates"));
    switch_ = new SettingsForm::Switch;
    switch_->setObjectName(QStringLiteral("automaticUpdateChecks"));
    switch_->setAccessibleName(QStringLiteral("Check for updates automatically"));
    switch_->setEnabled(configured_);
    // With a channel, a missing setting counts as on: nothing stored shows on, a stored false
    // shows off. Without a channel the switch shows off whatever is stored.
    switch_->setChecked(configured_ && store_.boolean(UpdaterSettings::kAutomaticChecksKey).value_or(true));
    // Connected only after the initial state is set, so opening the pane does not write the
    // default into the store.
    if (configured_) {
        connect(switch_, &QCheckBox::toggled, this,
                [this](bool on) { store_.set(UpdaterSettings::kAutomaticChecksKey, on); });
    }
    SettingsForm::addRow(updates, SettingsForm::labelledRow(
                                      SettingsForm::plain(QStringLiteral("Check for updates automatically")), switch_));
    checkNow_ = new QPushButton(QStringLiteral("Check Now"));
    checkNow_->setObjectName(QStringLiteral("checkNow"));
    // Inside a dialog an auto-default button could be pressed by Return meant for something else.
    checkNow_->setAutoDefault(false);
    checkNow_->setEnabled(configured_);
    connect(checkNow_, &QPushButton::clicked, this, [this] { updater_.checkForUpdates(); });
    SettingsForm::addRow(updates, SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Check now")), checkNow_));
    lastCheck_ = SettingsForm::secondary(QString());
    lastCheck_->setObjectName(QStringLiteral("lastCheck"));
    lastCheck_->setWordWrap(false);
    SettingsForm::addRow(updates,
                         SettingsForm::labelledRow(SettingsForm::plain(QStringLiteral("Last check")), lastCheck_));
    layout->addWidget(updates.widget);

    explanation_ = SettingsForm::secondary(
        configured_ ? QStringLiteral("Cobaltmere checks cobaltmere.app for a new version and downloads it only when "
                                     "you agree. You install it with your package manager.")
                    : QStringLiteral("Automatic updates are not available yet. When they are, Cobaltmere will check "
                                     "cobaltmere.app and download a new version only when you agree. Until then, new "
                                     "versions are on cobaltmere.app."));
    layout->addWidget(explanation_);
    layout->addStretch(1);
    refreshLastCheck();
    // A check ends later; its time shows once it is recorded.
    connect(&store_, &SettingsStore::changed, this, [this](const QString& key) {
        // The store reports changes to other settings through the same signal; only the recorded
        // check time affects this line.
        if (key == QString::fromUtf8(UpdaterSettings::kLastCheckTimeKey)) refreshLastCheck();
    });
}

// The text is worked out afresh at each showing, even when no stored value has changed since the
// last one.
void UpdatesSettingsPane::showEvent(QShowEvent* event) {
    refreshLastCheck();
    QWidget::showEvent(event);
}

// Made without a parent, so the caller has to place it in a widget tree or delete it.
QWidget* makeUpdatesPane() {
    return new UpdatesSettingsPane(AppUpdater::shared(), UpdaterSettings::store(), infoDictionary());
}

void UpdatesSettingsPane::refreshLastCheck() { lastCheck_->setText(UpdaterSettings::lastCheckText(info_, store_)); }

}  // namespace cobaltmere::app
